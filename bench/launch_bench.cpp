// Kernel launches on the device model: an empty kernel launched N times through
// clEnqueueNDRangeKernel and finished (each launch records, finalizes and runs a batch of its own)
// beside N tasks handed to a plain worker thread and waited for; one launch + clFinish beside a
// thread ping-pong; and a recorded batch group replayed N times beside the same group recorded,
// finalized and released anew for every run. Times are wall clock: the runs end on the device
// model's thread.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include <CL/cl.h>
#include <CL/cl_ext_zrv.h>
#include <ozel_config_control.h>
#include <ozel_engine_control.h>

#include "bench_kernel_env.h"
#include "oz_build_fields.h"
#include "rt_batch.h"
#include "rt_batch_enqueue.h"
#include "rt_batch_finalize.h"
#include "rt_batch_group.h"
#include "rt_config.h"
#include "rt_event.h"
#include "rt_ndrange_cmd.h"

// Sets the cost of handing work to the device model beside that of a bare thread hand-off.
// LaunchEnv builds the context, queue, program and kernel that the launch and group benchmarks run
// on; PlainWorker is the reference they are compared with. Each benchmark builds its own LaunchEnv
// or PlainWorker before its loop, so setup and teardown stay out of the times. Inside the loop
// work is submitted first and waited for afterwards, with clFinish or finish(), so a figure covers
// completion as well as submission.
OZ_HOST_KERNEL void ozbench_empty(void* const*, const uint32_t*, uint32_t, const size_t*, const size_t*,
                                  const size_t*, const size_t*, const size_t*) {}

namespace {

// Serves as both global and local size, so a launch is a single work-group of 64 items; the plain
// tasks loop the same number of times.
constexpr size_t kWorkItems = 64;

// Handles start null and ok starts false, so a constructor that returns early leaves an object the
// destructor can still take apart. Callers test ok before they launch.
struct LaunchEnv {
  cl_device_id device = nullptr;
  cl_context context = nullptr;
  cl_command_queue queue = nullptr;
  cl_program program = nullptr;
  cl_kernel kernel = nullptr;
  bool ok = false;
  uint64_t recorded = 0;

  LaunchEnv() {
    ozCfgSetU32(CFG_KEY_LOG_MASK, 0);
    device = ozBenchDevice();
    // Starts as a value other than CL_SUCCESS, so a call that left it unwritten would count as a
    // failure.
    cl_int err = 1;
    context = clCreateContext(nullptr, 1, &device, nullptr, nullptr, &err);
    if (err != CL_SUCCESS) return;
    queue = clCreateCommandQueue(context, device, 0, &err);
    if (err != CL_SUCCESS) return;
    ozfix::KernelDesc k;
    k.name = "empty";
    OzHostKernelLayout layout;
    layout.header_size = 48;
    layout.body_size = 64;
    k.code = ozHostKernelCode("ozbench_empty", &layout);
    // The argument table sizes come from the same layout that was passed with the host code, 48
    // and 64 bytes, so the two descriptions cannot drift apart.
    k.words = {{OZ_KBI_ARGTBL_HEADER, 4, layout.header_size}, {OZ_KBI_ARGTBL_BODY, 4, layout.body_size}};
    program = ozBenchProgram(context, device, k);
    kernel = clCreateKernel(program, "empty", &err);
    ok = err == CL_SUCCESS;
  }
  // Releases in reverse order of creation, the context last, and skips whatever was never made.
  ~LaunchEnv() {
    if (kernel) clReleaseKernel(kernel);
    if (program) clReleaseProgram(program);
    if (queue) clReleaseCommandQueue(queue);
    if (context) clReleaseContext(context);
  }
  // Asks for no event, so clFinish on the queue is how a caller learns that the launch has ended.
  cl_int launch() {
    const size_t global = kWorkItems, local = kWorkItems;
    return clEnqueueNDRangeKernel(queue, kernel, 1, nullptr, &global, &local, 0, nullptr, nullptr);
  }
  // A group of one batch holding one launch, finalized. Batch names are unique while the batch
  // lives, and a run keeps its batch alive.
  cl_batch_group_zrv recordGroup(cl_batch_zrv* batch_out) {
    cl_int err = 1;
    // The counter gives recorded_0, recorded_1 and so on, which matters when many recorded batches
    // are still waiting to run.
    const std::string name = "recorded_" + std::to_string(recorded++);
    cl_batch_zrv b = rtCreateBatch(context, device, name.c_str(), nullptr, &err);
    const size_t global = kWorkItems, local = kWorkItems;
    // The order is fixed by the short-circuit: record the launch, finalize the batch, and only
    // then add it to a group, which is finalized last. batch_out is written on success alone, and
    // the caller then releases both the group and the batch.
    if (!b || rtBatchNDRangeKernel(b, kernel, 1, nullptr, &global, &local, 0, nullptr, nullptr, nullptr) != CL_SUCCESS ||
        rtFinalizeBatch(b) != CL_SUCCESS)
      return nullptr;
    cl_batch_group_zrv g = rtCreateBatchGroup(context, "replay", nullptr, &err);
    if (!g || rtAddBatchToBatchGroup(g, b, 0, nullptr, nullptr) != CL_SUCCESS || rtFinalizeBatchGroup(g) != CL_SUCCESS)
      return nullptr;
    *batch_out = b;
    return g;
  }
};

// One worker thread running posted tasks in order: the plain hand-off a launch also makes.
class PlainWorker {
 public:
  PlainWorker() : thread_([this] { loop(); }) {}
  ~PlainWorker() {
    {
      // Setting the flag under the mutex keeps the worker from missing it between testing its
      // condition and going to sleep.
      std::lock_guard<std::mutex> hold(m_);
      stop_ = true;
    }
    cv_.notify_all();
    // The worker leaves only once the queue is empty, so tasks still queued at this point run
    // before join returns.
    thread_.join();
  }
  void post(std::function<void()> task) {
    {
      std::lock_guard<std::mutex> hold(m_);
      tasks_.push_back(std::move(task));
      // Counted under the same lock as the push, so finish() cannot see a queued task that is
      // missing from the count.
      ++posted_;
    }
    cv_.notify_all();
  }
  void finish() {
    std::unique_lock<std::mutex> hold(m_);
    // The counters run on for the worker's whole life: after two rounds of 100 tasks both stand at
    // 200. With nothing posted the wait ends at once.
    done_cv_.wait(hold, [this] { return done_ == posted_; });
  }

 private:
  void loop() {
    std::unique_lock<std::mutex> hold(m_);
    for (;;) {
      cv_.wait(hold, [this] { return stop_ || !tasks_.empty(); });
      // The wait ends on a stop or on a task, so an empty queue here means stop.
      if (tasks_.empty()) return;
      std::function<void()> task = std::move(tasks_.front());
      tasks_.pop_front();
      // The task runs unlocked, so post() can go on queueing meanwhile. done_ rises only after the
      // task has returned, which makes finish() wait for the work itself and not just for an empty
      // queue.
      hold.unlock();
      task();
      hold.lock();
      ++done_;
      done_cv_.notify_all();
    }
  }
  std::mutex m_;
  std::condition_variable cv_, done_cv_;
  std::deque<std::function<void()>> tasks_;
  uint64_t posted_ = 0, done_ = 0;
  bool stop_ = false;
  // Declared last because members are initialized in this order: the thread starts in loop() at
  // once and uses the mutex, conditions, queue and counters above.
  std::thread thread_;
};

void BM_EmptyKernelLaunchesFinished(benchmark::State& state) {
  LaunchEnv env;
  if (!env.ok) return state.SkipWithError("no kernel");
  const int64_t n = state.range(0);
  for (auto _ : state) {
    // One clFinish closes all n launches, so Arg(1) shows the full round trip while Arg(10000)
    // spreads the wait over many launches.
    for (int64_t i = 0; i < n; ++i)
      if (env.launch() != CL_SUCCESS) return state.SkipWithError("launch failed");
    clFinish(env.queue);
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_EmptyKernelLaunchesFinished)->Arg(1)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_PlainWorkerTasksFinished(benchmark::State& state) {
  PlainWorker worker;
  const int64_t n = state.range(0);
  // Volatile keeps the compiler from folding the 64 increments into one. The tasks hold it by
  // reference, and finish() ends them before it goes out of scope.
  volatile uint64_t sink = 0;
  for (auto _ : state) {
    for (int64_t i = 0; i < n; ++i)
      worker.post([&sink] {
        for (size_t w = 0; w < kWorkItems; ++w) sink = sink + 1;
      });
    worker.finish();
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_PlainWorkerTasksFinished)->Arg(1)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_OneLaunchAndFinish(benchmark::State& state) {
  LaunchEnv env;
  if (!env.ok) return state.SkipWithError("no kernel");
  for (auto _ : state) {
    env.launch();
    clFinish(env.queue);
  }
}
BENCHMARK(BM_OneLaunchAndFinish)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_PlainWorkerOneTaskAndFinish(benchmark::State& state) {
  PlainWorker worker;
  for (auto _ : state) {
    // The task is empty, so what is timed is the queueing and the two thread wake-ups.
    worker.post([] {});
    worker.finish();
  }
}
BENCHMARK(BM_PlainWorkerOneTaskAndFinish)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_RecordedGroupReplayed(benchmark::State& state) {
  LaunchEnv env;
  cl_batch_zrv b = nullptr;
  // Recorded once, ahead of the timed loop. A failed environment and a failed recording both give
  // null, so one test covers them.
  cl_batch_group_zrv g = env.ok ? env.recordGroup(&b) : nullptr;
  if (!g) return state.SkipWithError("no group");
  const int64_t n = state.range(0);
  for (auto _ : state) {
    for (int64_t i = 0; i < n; ++i)
      if (rtEnqueueBatchGroup(env.queue, g, 0, nullptr, nullptr, 0) != CL_SUCCESS)
        return state.SkipWithError("enqueue failed");
    clFinish(env.queue);
  }
  state.SetItemsProcessed(state.iterations() * n);
  // The last pass ended with clFinish, so no run is pending when the group and batch go, and both
  // go before env releases the context.
  rtReleaseBatchGroup(g);
  rtReleaseBatch(b);
}
BENCHMARK(BM_RecordedGroupReplayed)->Arg(1)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_GroupRecordedAnewForEveryRun(benchmark::State& state) {
  LaunchEnv env;
  if (!env.ok) return state.SkipWithError("no kernel");
  const int64_t n = state.range(0);
  for (auto _ : state) {
    for (int64_t i = 0; i < n; ++i) {
      cl_batch_zrv b = nullptr;
      cl_batch_group_zrv g = env.recordGroup(&b);
      if (!g || rtEnqueueBatchGroup(env.queue, g, 0, nullptr, nullptr, 0) != CL_SUCCESS)
        return state.SkipWithError("record or enqueue failed");
      // Released right after the enqueue, before clFinish: the pending run keeps its batch alive.
      // With n at 100, up to 100 batches can therefore be alive together, each needing its own
      // name.
      rtReleaseBatchGroup(g);
      rtReleaseBatch(b);
    }
    clFinish(env.queue);
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_GroupRecordedAnewForEveryRun)->Arg(1)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
