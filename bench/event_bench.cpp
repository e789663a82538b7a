// Event costs with log mask 0: making and releasing a user event, the status query and a
// retain/release pair through the exported functions, and list append and removal beside a
// std::list doing the same.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <sys/time.h>

#include <list>
#include <mutex>
#include <vector>

#include <ozel_config_control.h>

#include "rt_config.h"
#include "rt_event.h"
#include "rt_global.h"
#include "rt_handle.h"

namespace {
struct BenchContext {
  cl_context ctx = nullptr;
  BenchContext() {
    if (!pRtGbl) rtRuntimeInit();
    ozCfgSetU32(CFG_KEY_LOG_MASK, 0);
    cl_platform_id platform = nullptr;
    cl_device_id device = nullptr;
    clGetPlatformIDs(1, &platform, nullptr);
    clGetDeviceIDs(platform, CL_DEVICE_TYPE_ALL, 1, &device, nullptr);
    ctx = clCreateContext(nullptr, 1, &device, nullptr, nullptr, nullptr);
  }
  ~BenchContext() { clReleaseContext(ctx); }
  cl_context get() { return ctx; }
};
}  // namespace

static void BM_CreateReleaseUserEvent(benchmark::State& state) {
  BenchContext ctx;
  for (auto _ : state) {
    cl_event ev = clCreateUserEvent(ctx.get(), nullptr);
    benchmark::DoNotOptimize(ev);
    clReleaseEvent(ev);
  }
}
BENCHMARK(BM_CreateReleaseUserEvent);

static void BM_UserEventCreateSetRelease(benchmark::State& state) {
  BenchContext ctx;
  for (auto _ : state) {
    cl_event ev = clCreateUserEvent(ctx.get(), nullptr);
    clSetUserEventStatus(ev, CL_COMPLETE);
    clReleaseEvent(ev);
  }
}
BENCHMARK(BM_UserEventCreateSetRelease);

// The same with n other user events of the context live, released oldest first: the context's
// event list grows with them.
static void BM_UserEventCreateSetReleaseLive(benchmark::State& state) {
  BenchContext ctx;
  std::vector<cl_event> live(static_cast<size_t>(state.range(0)));
  for (cl_event& e : live) e = clCreateUserEvent(ctx.get(), nullptr);
  for (auto _ : state) {
    cl_event ev = clCreateUserEvent(ctx.get(), nullptr);
    clSetUserEventStatus(ev, CL_COMPLETE);
    clReleaseEvent(ev);
  }
  for (cl_event e : live) clReleaseEvent(e);
}
BENCHMARK(BM_UserEventCreateSetReleaseLive)->Arg(0)->Arg(100)->Arg(10000);

// What a user event must cost at least: the nine recursive-mutex lock and unlock pairs of the three
// calls (the API mutex three times, the handle registry's mutex at registration and release, the
// context's at linking and unlinking, the event's at completion and release), the log mask read
// once by each call and the handle each call names looked up, one allocation of the record, its
// mutex and condition made and destroyed, and the time stamp. (The context-list node lives in the
// event's block.)
static void BM_UserEventMandatedWorkReference(benchmark::State& state) {
  BenchContext ctx;
  std::recursive_mutex m[4];
  const uint64_t named = rtHandleOf(ctx.get());
  for (auto _ : state) {
    for (int call = 0; call < 3; ++call) {
      benchmark::DoNotOptimize(cfgReadKeyU32(CFG_KEY_LOG_MASK));
      _hdl_obj_type_ type = HDL_TYPE_NONE;
      benchmark::DoNotOptimize(rtIsHandleValidWithType(named, &type, nullptr));
      benchmark::DoNotOptimize(type);
    }
    void* record = malloc(sizeof(_rt_event) + sizeof(pthread_mutex_t) + sizeof(pthread_cond_t) + 64);
    benchmark::DoNotOptimize(record);
    pthread_mutex_t* em = reinterpret_cast<pthread_mutex_t*>(static_cast<char*>(record) + sizeof(_rt_event));
    pthread_cond_t* ec = reinterpret_cast<pthread_cond_t*>(em + 1);
    pthread_mutex_init(em, nullptr);
    pthread_cond_init(ec, nullptr);
    timeval tv;
    gettimeofday(&tv, nullptr);
    benchmark::DoNotOptimize(tv);
    const int order[9] = {0, 1, 2, 0, 3, 0, 3, 2, 1};
    for (int i : order) {
      m[i].lock();
      benchmark::ClobberMemory();
      m[i].unlock();
    }
    pthread_cond_destroy(ec);
    pthread_mutex_destroy(em);
    free(record);
  }
}
BENCHMARK(BM_UserEventMandatedWorkReference);

static void BM_GetEventStatus(benchmark::State& state) {
  BenchContext ctx;
  cl_event ev = clCreateUserEvent(ctx.get(), nullptr);
  cl_int status = 0;
  for (auto _ : state) {
    clGetEventInfo(ev, CL_EVENT_COMMAND_EXECUTION_STATUS, sizeof(status), &status, nullptr);
    benchmark::DoNotOptimize(status);
  }
  clReleaseEvent(ev);
}
BENCHMARK(BM_GetEventStatus);

static void BM_RetainReleaseEvent(benchmark::State& state) {
  BenchContext ctx;
  cl_event ev = clCreateUserEvent(ctx.get(), nullptr);
  for (auto _ : state) {
    clRetainEvent(ev);
    clReleaseEvent(ev);
  }
  clReleaseEvent(ev);
}
BENCHMARK(BM_RetainReleaseEvent);

// A list of n events: append one more and remove the first, as a queue does.
static void BM_EventListAppendRemoveHead(benchmark::State& state) {
  BenchContext ctx;
  std::vector<cl_event> events;
  _cl_event_list list{};
  for (int64_t i = 0; i < state.range(0); ++i) {
    events.push_back(clCreateUserEvent(ctx.get(), nullptr));
    rtAddEventToList(events.back(), &list);
  }
  cl_event extra = clCreateUserEvent(ctx.get(), nullptr);
  rtAddEventToList(extra, &list);
  for (auto _ : state) {
    cl_event first = list.head->event;
    rtRemoveEventFromList(first, &list);
    rtAddEventToList(first, &list);
  }
  rtFreeEventListNodes(&list);
  for (cl_event ev : events) clReleaseEvent(ev);
  clReleaseEvent(extra);
}
BENCHMARK(BM_EventListAppendRemoveHead)->Arg(1)->Arg(64);

static void BM_StdListAppendRemoveHead(benchmark::State& state) {
  std::list<void*> list;
  for (int64_t i = 0; i <= state.range(0); ++i) list.push_back(reinterpret_cast<void*>(i + 1));
  for (auto _ : state) {
    void* first = list.front();
    list.pop_front();
    list.push_back(first);
    benchmark::DoNotOptimize(list.back());
  }
}
BENCHMARK(BM_StdListAppendRemoveHead)->Arg(1)->Arg(64);
