// Command queues: one marker enqueued, waited for and released; and a chain of 1,000 markers
// released by one user event, each waiting for the one before it.
#include <benchmark/benchmark.h>

#include <vector>

#include <CL/cl.h>

#include <ozel_config_control.h>

#include "rt_command_queue.h"
#include "rt_config.h"
#include "rt_event.h"
#include "rt_exec.h"
#include "rt_os.h"

namespace {

// Ties the runtime flags to the lifetime of one context and queue. The flags key is written before
// the first OpenCL call and cleared only after queue and context are released, so the next
// benchmark starts without it.
struct Env {
  cl_context context = nullptr;
  cl_command_queue queue = nullptr;
  explicit Env(uint32_t flags) {
    ozCfgSetU32(CFG_KEY_RUNTIME_FLAGS, flags);
    cl_platform_id p = nullptr;
    clGetPlatformIDs(1, &p, nullptr);
    cl_device_id d = nullptr;
    clGetDeviceIDs(p, CL_DEVICE_TYPE_ALL, 1, &d, nullptr);
    context = clCreateContext(nullptr, 1, &d, nullptr, nullptr, nullptr);
    queue = clCreateCommandQueue(context, d, 0, nullptr);
  }
  ~Env() {
    clReleaseCommandQueue(queue);
    clReleaseContext(context);
    ozCfgClear(CFG_KEY_RUNTIME_FLAGS);
  }
};

// Sleeps until the status is no longer positive. In OpenCL, CL_COMPLETE is 0 and errors are
// negative, so a failed event ends the wait too.
void waitFor(cl_event ev) {
  _rt_event* e = rtGetEventRecord(ev);
  RT_EVENT_LOCK(e);
  // The status is tested again after each wake-up, so waking early only leads to another wait.
  while (e->cmd_exec_status > 0) {
    e->signaled = 0;
    RT_COND_WAIT(e->cond, e->mutex);
  }
  RT_EVENT_UNLOCK(e);
}

// Links waiter behind awaited, as an enqueue with a wait list does.
void link(cl_event waiter, cl_event awaited) {
  _rt_event* a = rtGetEventRecord(awaited);
  _rt_event* w = rtGetEventRecord(waiter);
  RT_EVENT_LOCK(a);
  // Test and insertion share the awaited event's lock, so a completion made under that lock cannot
  // slip in between. An event that is already complete gets no link, as there is nothing left to
  // wait for.
  if (a->cmd_exec_status > 0) {
    // Lock order is awaited first, then waiter; code that nests these two locks must keep it.
    RT_EVENT_LOCK(w);
    rtAddEventToList(awaited, w->wait_list);
    RT_EVENT_UNLOCK(w);
    rtAddEventToList(waiter, a->notify_list);
  }
  RT_EVENT_UNLOCK(a);
}

void markerRoundTrip(benchmark::State& state, uint32_t flags) {
  Env env(flags);
  for (auto _ : state) {
    cl_event ev = rtCreateCmdEvent(env.context, env.queue, CL_COMMAND_MARKER, nullptr);
    rtPushCmdToQ(env.queue, ev, 1);
    waitFor(ev);
    rtReleaseEvent(ev);
  }
}

void BM_MarkerEnqueueWaitRelease(benchmark::State& state) { markerRoundTrip(state, 0); }
// Real time is measured because the calling thread sleeps while the marker is completed elsewhere.
BENCHMARK(BM_MarkerEnqueueWaitRelease)->UseRealTime();

// With thread-less pools the marker completes inside the enqueue: the cost without thread hops.
void BM_MarkerEnqueueWaitReleaseInline(benchmark::State& state) { markerRoundTrip(state, 1u << 8); }
BENCHMARK(BM_MarkerEnqueueWaitReleaseInline);

void BM_UserEventChain1000(benchmark::State& state) {
  constexpr int kMarkers = 1000;
  Env env(0);
  std::vector<cl_event> chain(kMarkers);
  for (auto _ : state) {
    cl_event user = rtCreateUserEvent(env.context, nullptr);
    cl_event prev = user;
    for (int i = 0; i < kMarkers; ++i) {
      chain[i] = rtCreateCmdEvent(env.context, env.queue, CL_COMMAND_MARKER, nullptr);
      // The link is made before the push, so the queue never sees a marker without its dependency.
      // Marker 0 waits for the user event, marker 1 for marker 0, and so on.
      link(chain[i], prev);
      rtPushCmdToQ(env.queue, chain[i], 1);
      prev = chain[i];
    }
    _rt_event* u = rtGetEventRecord(user);
    RT_EVENT_LOCK(u);
    u->cmd_exec_status = CL_COMPLETE;
    RT_EVENT_SIGNAL(u);
    RT_EVENT_UNLOCK(u);
    // The list can be read without the lock here: link adds nothing once the status is
    // CL_COMPLETE.
    rtEmitNotifyEvents(user, u->notify_list);
    // The last marker depends on all the others, so waiting for it alone covers the chain.
    waitFor(chain.back());
    for (cl_event e : chain) rtReleaseEvent(e);
    rtReleaseEvent(user);
  }
}
BENCHMARK(BM_UserEventChain1000)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
