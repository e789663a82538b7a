// Event costs with log mask 0: making and releasing a user event, the status query and a
// retain/release pair through the exported functions, and list append and removal beside a
// std::list doing the same.
#include <benchmark/benchmark.h>

#include <list>

#include <ozel_config_control.h>

#include "rt_config.h"
#include "rt_event.h"
#include "rt_global.h"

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
