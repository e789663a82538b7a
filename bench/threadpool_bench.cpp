// Thread pools: the cost of ThreadPool_AddTask to a running pool, the time from posting a task to
// its start (beside a plain std::thread + condition-variable hand-off), and the throughput of
// empty tasks with 1, 4 and 8 workers.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <ozel_config_control.h>

#include "rt_config.h"
#include "threadpool.h"

namespace {
using Clock = std::chrono::steady_clock;

// Must run before a pool is constructed: a runtime flag can select pools without threads, which
// would run tasks inside the post.
void quiet() {
  ozCfgSetU32(CFG_KEY_LOG_MASK, 0);
  ozCfgSetU32(CFG_KEY_RUNTIME_FLAGS, 0);
}

// Allocates the task with malloc and leaves it to the pool once posted; the benchmarks here never
// free one.
_Task* newTask(_TaskFunc fn, void* arg) {
  auto* t = static_cast<_Task*>(malloc(sizeof(_Task)));
  Task_Constructor(t, fn, arg);
  return t;
}

// Only the number matters and no other data is published through it, so relaxed increments are
// enough.
std::atomic<uint64_t> g_ran{0};
void* countTask(void*) {
  g_ran.fetch_add(1, std::memory_order_relaxed);
  return nullptr;
}

// Returns once n task bodies have counted themselves, which may be before the workers are done
// with those tasks. The counter has to be reset before the first post.
void waitForRan(uint64_t n) {
  while (g_ran.load(std::memory_order_acquire) < n) std::this_thread::yield();
}

// One task start: the task notes when it began and wakes the poster.
struct StartProbe {
  std::mutex m;
  std::condition_variable cv;
  bool started = false;
  Clock::time_point at;
  void mark() {
    // The time is taken before the lock, so waiting for the mutex does not count as start latency.
    Clock::time_point now = Clock::now();
    std::lock_guard<std::mutex> lock(m);
    at = now;
    started = true;
    // Notifying under the lock keeps the poster inside waitStarted until this call is made, so the
    // probe cannot go away before it.
    cv.notify_one();
  }
  Clock::time_point waitStarted() {
    std::unique_lock<std::mutex> lock(m);
    // The predicate also covers a task that started before the poster began to wait.
    cv.wait(lock, [&] { return started; });
    // Resetting the flag makes the probe reusable, for one outstanding task at a time.
    started = false;
    return at;
  }
};
void* startTask(void* arg) {
  static_cast<StartProbe*>(arg)->mark();
  return nullptr;
}
}  // namespace

static void BM_AddTaskToRunningPool(benchmark::State& state) {
  quiet();
  _ThreadPool pool;
  ThreadPool_Constructor(&pool, 4);
  g_ran = 0;
  uint64_t posted = 0;
  for (auto _ : state) {
    ThreadPool_AddTask(&pool, newTask(countTask, nullptr));
    ++posted;
  }
  // Outside the timed loop: posting is what is measured, but every task must have run before the
  // pool is destroyed.
  waitForRan(posted);
  ThreadPool_Destructor(&pool);
}
BENCHMARK(BM_AddTaskToRunningPool)->UseRealTime();

static void BM_TaskStartLatency_ThreadPool(benchmark::State& state) {
  quiet();
  _ThreadPool pool;
  ThreadPool_Constructor(&pool, static_cast<uint32_t>(state.range(0)));
  StartProbe probe;
  for (auto _ : state) {
    Clock::time_point posted = Clock::now();
    // The clock is already running, so allocating and constructing the task is part of the
    // measured time.
    ThreadPool_AddTask(&pool, newTask(startTask, &probe));
    Clock::time_point started = probe.waitStarted();
    state.SetIterationTime(std::chrono::duration<double>(started - posted).count());
  }
  ThreadPool_Destructor(&pool);
}
// Manual time ends at the task's own time stamp and so leaves out waking the poster again.
BENCHMARK(BM_TaskStartLatency_ThreadPool)->Arg(1)->Arg(4)->UseManualTime();

// The reference: one std::thread waiting on a condition variable for a flag.
static void BM_TaskStartLatency_StdThreadCondVar(benchmark::State& state) {
  std::mutex m;
  std::condition_variable cv;
  bool work = false, quit = false;
  StartProbe probe;
  std::thread worker([&] {
    std::unique_lock<std::mutex> lock(m);
    for (;;) {
      cv.wait(lock, [&] { return work || quit; });
      if (quit) return;
      work = false;
      // The lock is dropped around mark, so the worker never holds its own mutex and the probe's
      // together.
      lock.unlock();
      probe.mark();
      lock.lock();
    }
  });
  for (auto _ : state) {
    Clock::time_point posted = Clock::now();
    {
      std::lock_guard<std::mutex> lock(m);
      work = true;
    }
    cv.notify_one();
    Clock::time_point started = probe.waitStarted();
    state.SetIterationTime(std::chrono::duration<double>(started - posted).count());
  }
  {
    std::lock_guard<std::mutex> lock(m);
    // Set under the mutex, so the worker cannot miss it between testing its predicate and going to
    // sleep.
    quit = true;
  }
  cv.notify_one();
  worker.join();
}
BENCHMARK(BM_TaskStartLatency_StdThreadCondVar)->UseManualTime();

// Posting a burst of empty tasks and waiting until all have run.
static void BM_EmptyTaskThroughput(benchmark::State& state) {
  quiet();
  constexpr uint64_t kBurst = 10000;
  _ThreadPool pool;
  ThreadPool_Constructor(&pool, static_cast<uint32_t>(state.range(0)));
  for (auto _ : state) {
    // Resetting is possible here because the previous round waited for all of its 10,000 tasks, so
    // no late increment can arrive.
    g_ran = 0;
    for (uint64_t i = 0; i < kBurst; ++i) ThreadPool_AddTask(&pool, newTask(countTask, nullptr));
    waitForRan(kBurst);
  }
  // Each iteration counts as a whole burst: 50 iterations report 500,000 items.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBurst));
  ThreadPool_Destructor(&pool);
}
BENCHMARK(BM_EmptyTaskThroughput)->Arg(1)->Arg(4)->Arg(8)->UseRealTime();
