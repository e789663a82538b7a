// Waiting and user-event costs with log mask 0: a user event's whole life with one callback,
// clWaitForEvents on completed events, and a wake-up handed to a thread that waits through
// clWaitForEvents, beside the same hand-over with a plain mutex and condition; clFinish on an
// empty queue and behind one marker command.
#include <benchmark/benchmark.h>

#include <pthread.h>

#include <atomic>
#include <thread>
#include <vector>

#include <ozel_config_control.h>

#include "rt_command_queue.h"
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

void CL_CALLBACK count(cl_event, cl_int, void* data) { ++*static_cast<int*>(data); }
}  // namespace

// Create, register a CL_COMPLETE callback, complete, release.
static void BM_UserEventLifeWithCallback(benchmark::State& state) {
  BenchContext ctx;
  int fired = 0;
  for (auto _ : state) {
    cl_event ev = clCreateUserEvent(ctx.get(), nullptr);
    clSetEventCallback(ev, CL_COMPLETE, count, &fired);
    clSetUserEventStatus(ev, CL_COMPLETE);
    clReleaseEvent(ev);
  }
  benchmark::DoNotOptimize(fired);
}
BENCHMARK(BM_UserEventLifeWithCallback);

// clWaitForEvents over n completed events: validation, holding and the status reads.
static void BM_WaitForCompletedEvents(benchmark::State& state) {
  BenchContext ctx;
  std::vector<cl_event> events;
  for (int64_t i = 0; i < state.range(0); ++i) {
    events.push_back(clCreateUserEvent(ctx.get(), nullptr));
    clSetUserEventStatus(events.back(), CL_COMPLETE);
  }
  for (auto _ : state) benchmark::DoNotOptimize(clWaitForEvents(static_cast<cl_uint>(events.size()), events.data()));
  for (cl_event ev : events) clReleaseEvent(ev);
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_WaitForCompletedEvents)->Arg(1)->Arg(16)->Arg(256);

// One thread waits in clWaitForEvents on a fresh user event that this thread then completes;
// the round trip includes the waiter giving the API mutex back and taking it again.
static void BM_WakeWaiterThroughUserEvent(benchmark::State& state) {
  BenchContext ctx;
  std::atomic<cl_event> next{nullptr};
  std::atomic<bool> stop{false};
  std::atomic<int> woken{0};
  std::thread waiter([&] {
    int seen = 0;
    while (!stop.load()) {
      cl_event ev = next.exchange(nullptr);
      if (!ev) continue;
      clWaitForEvents(1, &ev);
      clReleaseEvent(ev);
      woken.store(++seen);
    }
  });
  int sent = 0;
  for (auto _ : state) {
    cl_event ev = clCreateUserEvent(ctx.get(), nullptr);
    clRetainEvent(ev);  // the waiter's
    next.store(ev);
    clSetUserEventStatus(ev, CL_COMPLETE);
    clReleaseEvent(ev);
    ++sent;
    while (woken.load() != sent) {
    }
  }
  stop.store(true);
  waiter.join();
}
BENCHMARK(BM_WakeWaiterThroughUserEvent)->UseRealTime();

// The same hand-over with a plain flag, mutex and condition.
static void BM_WakeWaiterPlainCondition(benchmark::State& state) {
  pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t c = PTHREAD_COND_INITIALIZER;
  std::atomic<bool> stop{false};
  std::atomic<int> woken{0};
  int posted = 0;
  std::thread waiter([&] {
    int seen = 0;
    while (!stop.load()) {
      pthread_mutex_lock(&m);
      while (posted == seen && !stop.load()) pthread_cond_wait(&c, &m);
      if (posted != seen) seen = posted;
      pthread_mutex_unlock(&m);
      woken.store(seen);
    }
  });
  int sent = 0;
  for (auto _ : state) {
    pthread_mutex_lock(&m);
    posted = ++sent;
    pthread_cond_broadcast(&c);
    pthread_mutex_unlock(&m);
    while (woken.load() != sent) {
    }
  }
  pthread_mutex_lock(&m);
  stop.store(true);
  pthread_cond_broadcast(&c);
  pthread_mutex_unlock(&m);
  waiter.join();
}
BENCHMARK(BM_WakeWaiterPlainCondition)->UseRealTime();

namespace {
struct BenchQueue {
  BenchContext ctx;
  cl_command_queue queue = nullptr;
  BenchQueue() {
    cl_device_id device = nullptr;
    clGetContextInfo(ctx.get(), CL_CONTEXT_DEVICES, sizeof(device), &device, nullptr);
    queue = clCreateCommandQueue(ctx.get(), device, 0, nullptr);
  }
  ~BenchQueue() { clReleaseCommandQueue(queue); }
};
}  // namespace

// clFinish with nothing queued: flush, device jobs and the empty check.
static void BM_FinishEmptyQueue(benchmark::State& state) {
  BenchQueue bq;
  for (auto _ : state) benchmark::DoNotOptimize(clFinish(bq.queue));
}
BENCHMARK(BM_FinishEmptyQueue);

// A marker command queued, then clFinish: the finish marker, a drain task on a worker and the
// wake-up of the waiting call.
static void BM_FinishAfterOneMarker(benchmark::State& state) {
  BenchQueue bq;
  for (auto _ : state) {
    cl_event ev = rtCreateCmdEvent(bq.ctx.get(), bq.queue, CL_COMMAND_MARKER, nullptr);
    rtPushCmdToQ(bq.queue, ev, 0);
    clFinish(bq.queue);
  }
}
BENCHMARK(BM_FinishAfterOneMarker)->UseRealTime();
