// Growable array, linked queue and thread pools. Pool tests synchronise through latches and joins
// only, so their results do not depend on timing; pauses only choose whether workers are spinning
// or asleep when a task comes.
#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>
#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <ozel_config_control.h>

#include "log_capture.h"
#include "rt_config.h"
#include "threadpool.h"

namespace {

// Counts down to zero; wait() returns once it got there.
class Latch {
 public:
  // A count of zero or less lets wait() return at once, and count-downs past zero do no harm,
  // because both tests use <= 0.
  explicit Latch(int n) : left_(n) {}
  void countDown() {
    std::lock_guard<std::mutex> lock(m_);
    // Notifying while the lock is held matters for latches on a test's stack: the waiter cannot
    // leave wait(), and let the latch go out of scope, while notify_all is still using cv_.
    if (--left_ <= 0) cv_.notify_all();
  }
  void wait() {
    std::unique_lock<std::mutex> lock(m_);
    // The predicate covers a count that reached zero before the wait began, and spurious wake-ups.
    cv_.wait(lock, [&] { return left_ <= 0; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  int left_;
};

// Callers hand the record over with ThreadPool_AddTask and never free it themselves, not even
// where the call returns -1. It therefore has to be a separate heap block for each task, not a
// local.
_Task* newTask(_TaskFunc fn, void* arg) {
  auto* t = static_cast<_Task*>(malloc(sizeof(_Task)));
  Task_Constructor(t, fn, arg);
  return t;
}

// A task that notes the thread it ran on and counts the latch down.
struct Probe {
  Latch done{1};
  std::atomic<int> runs{0};
  std::atomic<pthread_t> thread{};
};
void* probeTask(void* arg) {
  auto* p = static_cast<Probe*>(arg);
  // The thread and run count are stored before the count-down, so whoever returns from done.wait()
  // sees both. The task does not touch the Probe after countDown(), which lets the test drop it
  // then.
  p->thread = pthread_self();
  ++p->runs;
  p->done.countDown();
  return nullptr;
}

// Log tests compare whole lines, so the thread id must be printed here exactly as the pool prints
// it, as a signed long.
std::string threadLine(const char* what, pthread_t t) {
  return android_string_format("[RT_THREAD] %s %ld\n", what, static_cast<long>(t));
}

}  // namespace

TEST(Vector, GrowsByEightAndKeepsItsElements) {
  _Vector v;
  Vector_Constructor(&v, sizeof(uint64_t));
  EXPECT_EQ(v.capacity, 0u);
  EXPECT_EQ(v.data, nullptr);
  std::vector<uint32_t> capacities;
  for (uint64_t i = 0; i < 9; ++i) {
    // The same local is overwritten for the next element, so the later reads of 0x1000 to 0x1008
    // pass only if the array copies the bytes and does not keep the pointer.
    uint64_t value = 0x1000 + i;
    Vector_PushBack(&v, &value);
    capacities.push_back(v.capacity);
  }
  // One entry per push: the first push allocates 8 slots, pushes 2 to 8 fit in them, and the ninth
  // grows the array to 16.
  EXPECT_EQ(capacities, (std::vector<uint32_t>{8, 8, 8, 8, 8, 8, 8, 8, 16}));
  ASSERT_EQ(v.count, 9u);
  for (uint32_t i = 0; i < 9; ++i) EXPECT_EQ(*static_cast<uint64_t*>(Vector_Get(&v, i)), 0x1000u + i);
  // Index 9 lies within the capacity of 16 but past the 9 elements, so the bound is the count.
  // UINT32_MAX would slip past a check that adds 1 to the index and wraps to 0.
  EXPECT_EQ(Vector_Get(&v, 9), nullptr);
  EXPECT_EQ(Vector_Get(&v, UINT32_MAX), nullptr);

  // Clearing resets the count alone. The unchanged pointer after the next push shows that the old
  // 16-slot block is used again.
  uint8_t* storage = v.data;
  Vector_Clear(&v);
  EXPECT_EQ(v.count, 0u);
  EXPECT_EQ(v.capacity, 16u);
  EXPECT_EQ(Vector_Get(&v, 0), nullptr);
  uint64_t value = 7;
  Vector_PushBack(&v, &value);
  EXPECT_EQ(v.data, storage);
  EXPECT_EQ(*static_cast<uint64_t*>(Vector_Get(&v, 0)), 7u);

  Vector_Destructor(&v);
  EXPECT_EQ(v.capacity, 0u);
  EXPECT_EQ(v.count, 0u);
  EXPECT_EQ(v.data, nullptr);
  Vector_Destructor(&v);  // an empty array is destroyed again harmlessly
}

TEST(VectorDeathTest, GrowthThatCannotBeMadeIsFatal) {
  // The block runs in a child process, so pointing data at a stack array never leads to a free of
  // it. With a capacity of 4294967292, adding 8 would wrap to 4 in 32 bits.
  EXPECT_DEATH(
      {
        uint8_t slot[4] = {};
        _Vector v;
        Vector_Constructor(&v, 1);
        // Full at a capacity that cannot grow by 8 within its u32.
        v.data = slot;
        v.capacity = v.count = UINT32_MAX - 3;
        Vector_PushBack(&v, slot);
      },
      "Unified_Runtime/rt_lib:[0-9]+ Check failed: \\(new_ptr\\) != nullptr ");
}

TEST(Queue, FirstInFirstOutAndEmptyQueue) {
  _Queue q;
  Queue_Constructor(&q, 3);
  EXPECT_TRUE(Queue_Empty(&q));
  EXPECT_EQ(Queue_Front(&q), nullptr);
  // Popping an empty queue must be a no-op, not a null dereference.
  Queue_PopFront(&q);
  EXPECT_TRUE(Queue_Empty(&q));

  const char items[][3] = {{'a', 'b', 'c'}, {'d', 'e', 'f'}, {'g', 'h', 'i'}};
  for (const auto& it : items) ASSERT_TRUE(Queue_PushBack(&q, it));
  for (const auto& it : items) {
    ASSERT_FALSE(Queue_Empty(&q));
    // The items are three bytes with no terminating zero, so both strings are built with an
    // explicit length.
    EXPECT_EQ(std::string(static_cast<char*>(Queue_Front(&q)), 3), std::string(it, 3));
    Queue_PopFront(&q);
  }
  EXPECT_TRUE(Queue_Empty(&q));
  // Usable again after it ran empty.
  ASSERT_TRUE(Queue_PushBack(&q, items[1]));
  // Reading 'd' here shows that running empty reset both ends of the list. A push linked to the
  // freed last node would not show up at the front.
  EXPECT_EQ(static_cast<char*>(Queue_Front(&q))[0], 'd');
  ASSERT_TRUE(Queue_PushBack(&q, items[2]));
  Queue_Destructor(&q);  // frees the nodes still queued
  EXPECT_TRUE(Queue_Empty(&q));
  EXPECT_EQ(Queue_Front(&q), nullptr);
}

TEST(Queue, NodeThatCannotBeAllocatedIsLoggedAndNotQueued) {
  LogCapture log(RT_LOG_MASK_ERROR);
  _Queue q;
  // No allocation can satisfy this element size. The one-byte source is enough because the push
  // has to fail before it copies anything.
  Queue_Constructor(&q, UINT64_MAX);
  char byte = 0;
  EXPECT_FALSE(Queue_PushBack(&q, &byte));
  EXPECT_TRUE(Queue_Empty(&q));
  EXPECT_EQ(log.texts(),
            std::vector<std::string>{"[RT_ERROR][Queue_PushBack] Queue_PushBack allocation fail!!!\n"});
}

TEST(ThreadPool, RunsTasksOnItsWorkersWithThreadLines) {
  // Capturing starts before the pool is made, so the constructor's line and the workers' start
  // lines are in the log.
  LogCapture log(RT_LOG_MASK_INFO);
  _ThreadPool pool;
  ASSERT_EQ(ThreadPool_Constructor(&pool, 4), 0);
  EXPECT_EQ(pool.thread_count, 4u);
  EXPECT_EQ(pool.threads.count, 4u);
  EXPECT_EQ(pool.stop, 0u);
  Probe p;
  ASSERT_EQ(ThreadPool_AddTask(&pool, newTask(probeTask, &p)), 0);
  p.done.wait();
  // The worker writes its "Done executing" line after the task has already counted the latch down.
  // Only the join in the destructor guarantees that the line is there to be counted below.
  ThreadPool_Destructor(&pool);
  EXPECT_EQ(p.runs, 1);
  EXPECT_FALSE(pthread_equal(p.thread, pthread_self()));

  EXPECT_EQ(log.count("[RT_THREAD] Constructed ThreadPool of size 4\n"), 1u) << log.dump();
  const pthread_t worker = p.thread;
  for (const char* what : {"Starting thread", "Executing thread", "Done executing thread"})
    EXPECT_EQ(log.count(threadLine(what, worker)), 1u) << what << "\n" << log.dump();
  // A worker may take the lock many times, so this line is looked for and not counted.
  EXPECT_TRUE(log.has(threadLine("Locking:", worker))) << log.dump();
  // Every worker started and was joined.
  size_t starting = 0;
  // rfind with position 0 matches only at the start of the line, so this adds 1 for each line with
  // that prefix.
  for (const std::string& line : log.texts()) starting += line.rfind("[RT_THREAD] Starting thread ", 0) == 0;
  EXPECT_EQ(starting, 4u);
  EXPECT_EQ(pool.threads.data, nullptr);
}

TEST(ThreadPool, RuntimeFlagsChooseTheThreadCount) {
  // The shifted counts are unsigned because 63 << 26 does not fit a signed int. As an example,
  // 0x200 | (3u << 26) is 0x0C000200: bit 9 is set and the top six bits hold 3, which replaces the
  // requested 8.
  struct Case {
    uint32_t flags, requested, expected;
  } cases[] = {
      {0, 2, 2},
      {0x100, 4, 0},                  // bit 8: thread-less
      {0x200 | (3u << 26), 8, 3},     // bit 9: bits 26..31 override
      {0x300 | (3u << 26), 1, 3},     // bit 9 wins over bit 8
      {0x200 | (63u << 26), 1, 63},
  };
  for (const Case& c : cases) {
    // The flags must be set before the constructor runs, since that is where the thread count is
    // chosen.
    ozCfgSetU32(CFG_KEY_RUNTIME_FLAGS, c.flags);
    LogCapture log(RT_LOG_MASK_INFO);
    _ThreadPool pool;
    ASSERT_EQ(ThreadPool_Constructor(&pool, c.requested), 0);
    EXPECT_EQ(pool.thread_count, c.expected) << std::hex << c.flags;
    EXPECT_EQ(pool.threads.count, c.expected) << std::hex << c.flags;
    EXPECT_TRUE(log.has(android_string_format("[RT_THREAD] Constructed ThreadPool of size %u\n", c.expected)))
        << log.dump();
    ThreadPool_Destructor(&pool);
  }
}

TEST(ThreadPool, BitNineRunsThreeTasksAtOnce) {
  ozCfgSetU32(CFG_KEY_RUNTIME_FLAGS, 0x200 | (3u << 26));
  _ThreadPool pool;
  // One thread is requested, so the three workers can come only from the flags. With fewer, the
  // tasks would block in arrived.wait() and the test would hang instead of failing.
  ASSERT_EQ(ThreadPool_Constructor(&pool, 1), 0);
  // Each task waits until all three have started: only three concurrent workers let them end.
  struct Rendezvous {
    Latch arrived{3};
    Latch finished{3};
  } r;
  // A lambda without captures converts to a plain function pointer, which is what a task takes.
  // All its state therefore comes through arg.
  auto meet = [](void* arg) -> void* {
    auto* rv = static_cast<Rendezvous*>(arg);
    rv->arrived.countDown();
    rv->arrived.wait();
    rv->finished.countDown();
    return nullptr;
  };
  for (int i = 0; i < 3; ++i) ASSERT_EQ(ThreadPool_AddTask(&pool, newTask(meet, &r)), 0);
  r.finished.wait();
  ThreadPool_Destructor(&pool);
}

TEST(ThreadPool, ThreadlessPoolRunsTheTaskBeforeAddTaskReturns) {
  struct Case {
    uint32_t flags, requested;
  } cases[] = {
      {0x100, 4},  // bit 8
      {0x200, 4},  // bit 9 with a count of 0: tasks would otherwise be queued forever
      {0, 0},      // a pool asked for no thread
  };
  for (const Case& c : cases) {
    ozCfgSetU32(CFG_KEY_RUNTIME_FLAGS, c.flags);
    _ThreadPool pool;
    ASSERT_EQ(ThreadPool_Constructor(&pool, c.requested), 0);
    EXPECT_EQ(pool.threads.count, 0u);
    Probe p;
    EXPECT_EQ(ThreadPool_AddTask(&pool, newTask(probeTask, &p)), 0);
    // There is deliberately no wait on the latch before this check: the run must already be
    // complete when AddTask returns, on the calling thread.
    EXPECT_EQ(p.runs, 1) << std::hex << c.flags;
    EXPECT_TRUE(pthread_equal(p.thread, pthread_self()));
    ThreadPool_Destructor(&pool);
  }
}

TEST(ThreadPool, SingleWorkerRunsTasksInQueueOrder) {
  _ThreadPool pool;
  ASSERT_EQ(ThreadPool_Constructor(&pool, 1), 0);
  struct Order {
    std::mutex m;
    std::vector<int> seen;
    Latch done{100};
  } order;
  struct Item {
    Order* order;
    int index;
  };
  // Sized once and never resized, so the addresses passed to the tasks stay valid.
  std::vector<Item> items(100);
  for (int i = 0; i < 100; ++i) {
    items[i] = {&order, i};
    auto note = [](void* arg) -> void* {
      auto* it = static_cast<Item*>(arg);
      {
        std::lock_guard<std::mutex> lock(it->order->m);
        it->order->seen.push_back(it->index);
      }
      it->order->done.countDown();
      return nullptr;
    };
    ASSERT_EQ(ThreadPool_AddTask(&pool, newTask(note, &items[i])), 0);
  }
  // Destroying the pool drops tasks still queued, so all 100 must have run first. After the join,
  // seen can be read without its mutex.
  order.done.wait();
  ThreadPool_Destructor(&pool);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(order.seen[i], i);
}

TEST(ThreadPool, TaskMayAddATaskToItsOwnPool) {
  _ThreadPool pool;
  ASSERT_EQ(ThreadPool_Constructor(&pool, 1), 0);
  struct Chain {
    _ThreadPool* pool;
    Probe second;
    // Starts at 1, so the final check for 0 passes only if the first task stored a successful
    // result.
    int added = 1;
  } chain{&pool, {}, 1};
  auto first = [](void* arg) -> void* {
    auto* c = static_cast<Chain*>(arg);
    // This runs on the pool's only worker, and would deadlock if the pool held its queue lock
    // while running a task. The second task can start only once this one has returned, so waiting
    // for the second covers both.
    c->added = ThreadPool_AddTask(c->pool, newTask(probeTask, &c->second));
    return nullptr;
  };
  ASSERT_EQ(ThreadPool_AddTask(&pool, newTask(first, &chain)), 0);
  chain.second.done.wait();
  ThreadPool_Destructor(&pool);
  EXPECT_EQ(chain.added, 0);
  EXPECT_EQ(chain.second.runs, 1);
}

TEST(ThreadPool, ManyProducersEveryTaskRunsExactlyOnce) {
  constexpr int kProducers = 8;
  constexpr int kPerProducer = 2000;
  constexpr int kTotal = kProducers * kPerProducer;
  _ThreadPool pool;
  ASSERT_EQ(ThreadPool_Constructor(&pool, 4), 0);
  struct Shared {
    // Atomics cannot be copied or moved, so the vector is built at its full size and never grows.
    std::vector<std::atomic<int>> runs;
    Latch done{kTotal};
    explicit Shared(int n) : runs(n) {}
  } shared(kTotal);
  struct Item {
    Shared* shared;
    int index;
  };
  std::vector<Item> items(kTotal);
  for (int i = 0; i < kTotal; ++i) items[i] = {&shared, i};
  std::atomic<int> refused{0};

  std::vector<std::thread> producers;
  // p is captured by value because the loop changes it while earlier producers run. Each producer
  // owns its own range: p = 3 posts items 6000 to 7999.
  for (int p = 0; p < kProducers; ++p)
    producers.emplace_back([&, p] {
      for (int i = p * kPerProducer; i < (p + 1) * kPerProducer; ++i) {
        auto bump = [](void* arg) -> void* {
          auto* it = static_cast<Item*>(arg);
          it->shared->runs[it->index].fetch_add(1);
          it->shared->done.countDown();
          return nullptr;
        };
        if (ThreadPool_AddTask(&pool, newTask(bump, &items[i])) != 0) ++refused;
      }
    });
  for (auto& t : producers) t.join();
  // Checked before the wait, because a refused task never counts down and shared.done.wait() would
  // then block forever.
  ASSERT_EQ(refused, 0);
  shared.done.wait();
  ThreadPool_Destructor(&pool);
  for (int i = 0; i < kTotal; ++i) ASSERT_EQ(shared.runs[i].load(), 1) << i;
}

// Workers out of work spin a while and then sleep. Tasks posted with gaps shorter and longer
// than the spin, one at a time and in bursts, are each run exactly once: none is taken twice by
// spinners racing for it, and none is left queued while every worker sleeps.
TEST(ThreadPool, TasksPostedAroundTheSpinEachRunOnce) {
  _ThreadPool pool;
  ASSERT_EQ(ThreadPool_Constructor(&pool, 4), 0);
  constexpr int kRounds = 60;
  constexpr int kBurst = 5;
  // Each round owns five slots, of which a single-task round uses just the first. Round 3, task 2
  // is slot 17. In all, 30 single rounds and 30 bursts of five post 180 tasks.
  std::vector<std::atomic<int>> runs(kRounds * kBurst);
  const std::chrono::microseconds gaps[] = {std::chrono::microseconds(0), std::chrono::microseconds(3),
                                            std::chrono::microseconds(40), std::chrono::microseconds(2000)};
  struct Item {
    std::atomic<int>* runs;
    Latch* done;
  };
  std::vector<Item> items(runs.size());
  for (int round = 0; round < kRounds; ++round) {
    const int burst = round % 2 ? kBurst : 1;
    // The latch lives for one round. done.wait() keeps it alive until every task of the round has
    // counted down, and the items pointing to it are not used again.
    Latch done(burst);
    for (int i = 0; i < burst; ++i) {
      items[round * kBurst + i] = {&runs[round * kBurst + i], &done};
      auto bump = [](void* arg) -> void* {
        auto* it = static_cast<Item*>(arg);
        it->runs->fetch_add(1);
        it->done->countDown();
        return nullptr;
      };
      ASSERT_EQ(ThreadPool_AddTask(&pool, newTask(bump, &items[round * kBurst + i])), 0);
    }
    done.wait();
    // Burst and gap are both picked from the round number, so bursts (odd rounds) follow pauses of
    // 0 or 40 microseconds, and single tasks follow 3 or 2000, apart from the very first.
    std::this_thread::sleep_for(gaps[round % 4]);
  }
  ThreadPool_Destructor(&pool);
  for (int round = 0; round < kRounds; ++round)
    for (int i = 0; i < (round % 2 ? kBurst : 1); ++i) ASSERT_EQ(runs[round * kBurst + i].load(), 1) << round << "/" << i;
}

// Once the spin ends an idle worker sleeps: over an idle second the process uses next to no CPU
// time (a worker spinning on would use the whole second).
TEST(ThreadPool, IdleWorkersUseNoProcessorTime) {
  _ThreadPool pool;
  ASSERT_EQ(ThreadPool_Constructor(&pool, 4), 0);
  Latch done(40);
  for (int i = 0; i < 40; ++i)
    ASSERT_EQ(ThreadPool_AddTask(&pool, newTask([](void* arg) -> void* {
                                   static_cast<Latch*>(arg)->countDown();
                                   return nullptr;
                                 }, &done)),
              0);
  done.wait();
  // Processor time in milliseconds, summed over all threads of the process, so several spinning
  // workers would add up to more than the elapsed time.
  auto cpu = [] {
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec * 1000.0 + ts.tv_nsec / 1e6;
  };
  // Lets the workers finish spinning after the last task, so that the spin is not charged to the
  // idle second.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const double before = cpu();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_LT(cpu() - before, 50.0) << "ms of processor time while idle";
  ThreadPool_Destructor(&pool);
}

TEST(ThreadPool, DestroyDropsQueuedTasksAfterTheRunningOneEnds) {
  _ThreadPool pool;
  ASSERT_EQ(ThreadPool_Constructor(&pool, 1), 0);
  struct Blocker {
    _ThreadPool* pool = nullptr;
    Latch started{1};
    std::atomic<bool> sawStop{false};
  } blocker;
  blocker.pool = &pool;
  // Holds the only worker until the destructor has set the stop flag.
  auto hold = [](void* arg) -> void* {
    auto* b = static_cast<Blocker*>(arg);
    b->started.countDown();
    while (!__atomic_load_n(&b->pool->stop, __ATOMIC_ACQUIRE)) sched_yield();
    // Set only after the stop flag was seen, so a true value after the destructor shows that it
    // waited for the running task to end.
    b->sawStop = true;
    return nullptr;
  };
  ASSERT_EQ(ThreadPool_AddTask(&pool, newTask(hold, &blocker)), 0);
  // Without this wait, the blocker could still be queued when the pool is destroyed, and be
  // dropped like the probes.
  blocker.started.wait();
  Probe never[2];
  // Both are accepted, but the only worker is held until stop is set, so neither can start before
  // the destructor begins.
  for (Probe& p : never) ASSERT_EQ(ThreadPool_AddTask(&pool, newTask(probeTask, &p)), 0);
  ThreadPool_Destructor(&pool);
  EXPECT_TRUE(blocker.sawStop);
  for (Probe& p : never) EXPECT_EQ(p.runs, 0);
  EXPECT_TRUE(Queue_Empty(&pool.tasks));
}

TEST(ThreadPool, SecondDestroyAndLaterTasksAreRefusedQuietlyOrLogged) {
  _ThreadPool pool;
  ASSERT_EQ(ThreadPool_Constructor(&pool, 2), 0);
  ThreadPool_Destructor(&pool);
  EXPECT_EQ(pool.stop, 1u);
  EXPECT_EQ(pool.threads.count, 0u);

  // Capturing starts after the first destroy, so the lines of its joins do not count against the
  // silence expected from the second.
  LogCapture log(0x1F);
  ThreadPool_Destructor(&pool);
  EXPECT_TRUE(log.texts().empty()) << log.dump();

  // A task for a destroyed pool is refused, never run, and its record is freed.
  Probe p;
  EXPECT_EQ(ThreadPool_AddTask(&pool, newTask(probeTask, &p)), -1);
  EXPECT_EQ(p.runs, 0);
  // Comparing the whole list also shows that nothing but this one line was logged.
  EXPECT_EQ(log.texts(), std::vector<std::string>{android_string_format(
                             "[RT_ERROR][ThreadPool_AddTask] thread pool %p is destroyed, task not queued\n",
                             static_cast<void*>(&pool))});
}

TEST(ThreadPool, TaskThatCannotBeQueuedIsReportedAndFreed) {
  _ThreadPool pool;
  ASSERT_EQ(ThreadPool_Constructor(&pool, 1), 0);
  LogCapture log(RT_LOG_MASK_ERROR);
  // Saved so that the queue can be put right again before the next task is added.
  const uint64_t elementSize = pool.tasks.element_size;
  pool.tasks.element_size = UINT64_MAX;  // no node of that size can be made
  Probe lost;
  EXPECT_EQ(ThreadPool_AddTask(&pool, newTask(probeTask, &lost)), -1);
  pool.tasks.element_size = elementSize;
  EXPECT_EQ(log.texts(),
            std::vector<std::string>{"[RT_ERROR][Queue_PushBack] Queue_PushBack allocation fail!!!\n"});

  Probe next;
  // The failed push must leave the queue and its lock usable, so the same pool has to accept and
  // run another task.
  EXPECT_EQ(ThreadPool_AddTask(&pool, newTask(probeTask, &next)), 0);
  next.done.wait();
  ThreadPool_Destructor(&pool);
  // Read after the workers are joined, when a wrongly queued task would have had its chance to
  // run.
  EXPECT_EQ(lost.runs, 0);
  EXPECT_EQ(next.runs, 1);
}

TEST(ThreadPool, DestroyFromItsOwnWorkerIsRefused) {
  LogCapture log(RT_LOG_MASK_ERROR);
  _ThreadPool pool;
  ASSERT_EQ(ThreadPool_Constructor(&pool, 2), 0);
  struct Self {
    _ThreadPool* pool = nullptr;
    Latch done{1};
  } self;
  self.pool = &pool;
  auto destroyOwn = [](void* arg) -> void* {
    auto* s = static_cast<Self*>(arg);
    // Going on here would make the worker join itself. The refusal must return normally, so that
    // the task can still count down.
    ThreadPool_Destructor(s->pool);
    s->done.countDown();
    return nullptr;
  };
  ASSERT_EQ(ThreadPool_AddTask(&pool, newTask(destroyOwn, &self)), 0);
  self.done.wait();
  // The workers are still running, so the flag is read atomically.
  EXPECT_EQ(__atomic_load_n(&pool.stop, __ATOMIC_ACQUIRE), 0u);
  EXPECT_EQ(log.texts(), std::vector<std::string>{android_string_format(
                             "[RT_ERROR][ThreadPool_Destructor] called from a worker of thread pool %p, refused\n",
                             static_cast<void*>(&pool))});

  // The pool still works and is destroyed normally.
  Probe p;
  ASSERT_EQ(ThreadPool_AddTask(&pool, newTask(probeTask, &p)), 0);
  p.done.wait();
  ThreadPool_Destructor(&pool);
  EXPECT_EQ(p.runs, 1);
}

TEST(ThreadPool, NullTaskOrFunctionIsRefused) {
  LogCapture log(RT_LOG_MASK_ERROR);
  ozCfgSetU32(CFG_KEY_RUNTIME_FLAGS, 0x100);  // even where tasks would run inline
  _ThreadPool pool;
  ASSERT_EQ(ThreadPool_Constructor(&pool, 1), 0);
  EXPECT_EQ(ThreadPool_AddTask(&pool, nullptr), -1);
  // Here the record itself is valid and only its function is null, a separate case from the null
  // record above. Each refusal logs one line, hence the two expected.
  EXPECT_EQ(ThreadPool_AddTask(&pool, newTask(nullptr, nullptr)), -1);
  EXPECT_EQ(log.texts().size(), 2u) << log.dump();
  ThreadPool_Destructor(&pool);
}
