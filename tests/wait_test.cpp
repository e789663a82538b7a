// Waiting for events, user-event status and callbacks through the exported functions.
#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "api_frame.h"
#include "event_test_env.h"
#include "log_capture.h"
#include "rt_context.h"
#include "rt_wait.h"

using event_test::EventEnv;
using event_test::makeContext;
using event_test::mutexFree;
using event_test::recordOf;

namespace {

std::string hex(const void* p) { return android_string_format("%p", p); }

cl_int statusOf(cl_event ev) {
  cl_int status = 99;
  EXPECT_EQ(clGetEventInfo(ev, CL_EVENT_COMMAND_EXECUTION_STATUS, sizeof(status), &status, nullptr), CL_SUCCESS);
  return status;
}

cl_uint refsOf(cl_event ev) {
  cl_uint refs = 0;
  EXPECT_EQ(clGetEventInfo(ev, CL_EVENT_REFERENCE_COUNT, sizeof(refs), &refs, nullptr), CL_SUCCESS);
  return refs;
}

// Blocks until some thread waits on the event: the waiter clears the signalled flag just before
// it spins for a change and again before each condition wait.
void awaitWaiter(cl_event ev) {
  _rt_event* rec = recordOf(ev);
  while (__atomic_load_n(&rec->signaled, __ATOMIC_ACQUIRE) != 0) sched_yield();
}

// Arms awaitWaiter: the flag is set as a broadcast would set it.
void armWaiterProbe(cl_event ev) {
  _rt_event* rec = recordOf(ev);
  pthread_mutex_lock(rec->mutex);
  __atomic_store_n(&rec->signaled, uint8_t{1}, __ATOMIC_RELEASE);
  pthread_mutex_unlock(rec->mutex);
}

// Makes `waiter` wait for `awaited` as an enqueue links them.
void link(cl_event waiter, cl_event awaited) {
  ASSERT_EQ(rtAddEventToList(awaited, recordOf(waiter)->wait_list), CL_SUCCESS);
  ASSERT_EQ(rtAddEventToList(waiter, recordOf(awaited)->notify_list), CL_SUCCESS);
}

struct Calls {
  std::vector<std::pair<int, cl_int>> seen;  // (callback id, status)
  cl_event event = nullptr;
  bool mutex_free = false;
};

template <int Id>
void CL_CALLBACK record(cl_event ev, cl_int status, void* data) {
  auto* calls = static_cast<Calls*>(data);
  calls->seen.emplace_back(Id, status);
  calls->event = ev;
  calls->mutex_free = mutexFree(recordOf(ev));
}

class Wait : public EventEnv {
 protected:
  cl_event user() {
    cl_int err = 1;
    cl_event ev = clCreateUserEvent(ctx_, &err);
    EXPECT_EQ(err, CL_SUCCESS);
    return ev;
  }
};

}  // namespace

// ---- clWaitForEvents ---------------------------------------------------------------------------
TEST_F(Wait, BadListsAreRefusedBeforeAnyWait) {
  cl_event pending = user();  // never set: a wait on it would not return
  cl_event done = user();
  ASSERT_EQ(clSetUserEventStatus(done, CL_COMPLETE), CL_SUCCESS);

  cl_context other = makeContext();
  cl_int err = 1;
  cl_event foreign = clCreateUserEvent(other, &err);
  ASSERT_EQ(err, CL_SUCCESS);

  struct Case {
    const char* what;
    cl_uint count;
    std::vector<cl_event> list;
    cl_int expected;
  };
  const std::vector<Case> cases = {
      {"count 0", 0, {done}, CL_INVALID_VALUE},
      {"NULL list", 1, {}, CL_INVALID_VALUE},
      {"NULL first", 1, {nullptr}, CL_INVALID_EVENT},
      {"not an event", 1, {reinterpret_cast<cl_event>(ctx_)}, CL_INVALID_EVENT},
      {"NULL later", 2, {pending, nullptr}, CL_INVALID_EVENT},
      {"two contexts", 2, {pending, foreign}, CL_INVALID_CONTEXT},
      {"two contexts, second first", 2, {foreign, pending}, CL_INVALID_CONTEXT},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(clWaitForEvents(c.count, c.list.empty() ? nullptr : c.list.data()), c.expected) << c.what;
    // Nothing stays held or locked.
    EXPECT_EQ(refsOf(pending), 1u) << c.what;
    EXPECT_TRUE(mutexFree(recordOf(pending))) << c.what;
    EXPECT_EQ(rtApiHoldDepth(), 0u) << c.what;
  }

  EXPECT_EQ(clReleaseEvent(foreign), CL_SUCCESS);
  EXPECT_EQ(clReleaseContext(other), CL_SUCCESS);
  EXPECT_EQ(clReleaseEvent(pending), CL_SUCCESS);
  EXPECT_EQ(clReleaseEvent(done), CL_SUCCESS);
}

TEST_F(Wait, CompletedEventsReturnAtOnce) {
  cl_event a = user();
  cl_event b = user();
  ASSERT_EQ(clSetUserEventStatus(a, CL_COMPLETE), CL_SUCCESS);
  ASSERT_EQ(clSetUserEventStatus(b, CL_COMPLETE), CL_SUCCESS);
  cl_event list[] = {a, b, a};
  EXPECT_EQ(clWaitForEvents(3, list), CL_SUCCESS);
  EXPECT_EQ(refsOf(a), 1u);
  EXPECT_EQ(clReleaseEvent(a), CL_SUCCESS);
  EXPECT_EQ(clReleaseEvent(b), CL_SUCCESS);
}

// A failed event makes the result -14, and the wait still covers the events after it; the
// status that completes them comes from another thread while this one waits inside the frame.
TEST_F(Wait, FailedEventReportedAfterWaitingForTheRest) {
  cl_event failed = user();
  cl_event later = user();
  ASSERT_EQ(clSetUserEventStatus(failed, -5), CL_SUCCESS);
  armWaiterProbe(later);

  std::thread setter([&] {
    awaitWaiter(later);
    EXPECT_EQ(clSetUserEventStatus(later, CL_COMPLETE), CL_SUCCESS);
  });
  cl_event list[] = {failed, later};
  EXPECT_EQ(clWaitForEvents(2, list), CL_EXEC_STATUS_ERROR_FOR_EVENTS_IN_WAIT_LIST);
  setter.join();

  EXPECT_EQ(statusOf(later), CL_COMPLETE);
  EXPECT_EQ(refsOf(later), 1u);
  EXPECT_EQ(rtApiHoldDepth(), 0u);
  EXPECT_EQ(clReleaseEvent(failed), CL_SUCCESS);
  EXPECT_EQ(clReleaseEvent(later), CL_SUCCESS);
}

// The waiter holds its own reference: the application may release the event from another
// thread while the wait goes on.
TEST_F(Wait, EventReleasedByAnotherThreadDuringTheWait) {
  cl_event ev = user();
  armWaiterProbe(ev);
  std::thread other([&] {
    awaitWaiter(ev);
    EXPECT_EQ(clSetUserEventStatus(ev, -9), CL_SUCCESS);
    EXPECT_EQ(clReleaseEvent(ev), CL_SUCCESS);
  });
  EXPECT_EQ(clWaitForEvents(1, &ev), CL_EXEC_STATUS_ERROR_FOR_EVENTS_IN_WAIT_LIST);
  other.join();
  // The wait's reference was the last one.
  EXPECT_EQ(rtContextRemoveEvent(ctx_, ev), CL_INVALID_VALUE);
}

// Many threads wait on one user event that a further thread sets.
TEST_F(Wait, ManyWaitersOneSetter) {
  cl_event gate = user();
  constexpr int kWaiters = 6;
  std::atomic<int> returned{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < kWaiters; ++i)
    waiters.emplace_back([&] {
      EXPECT_EQ(clWaitForEvents(1, &gate), CL_SUCCESS);
      returned.fetch_add(1);
    });
  std::thread setter([&] { EXPECT_EQ(clSetUserEventStatus(gate, CL_COMPLETE), CL_SUCCESS); });
  setter.join();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(returned.load(), kWaiters);
  EXPECT_EQ(refsOf(gate), 1u);
  EXPECT_EQ(clReleaseEvent(gate), CL_SUCCESS);
}

// ---- clSetUserEventStatus ----------------------------------------------------------------------
TEST_F(Wait, UserStatusRefusals) {
  cl_event ev = user();
  EXPECT_EQ(clSetUserEventStatus(ev, CL_RUNNING), CL_INVALID_VALUE);
  EXPECT_EQ(clSetUserEventStatus(ev, CL_SUBMITTED), CL_INVALID_VALUE);
  EXPECT_EQ(statusOf(ev), CL_SUBMITTED);
  EXPECT_EQ(clSetUserEventStatus(nullptr, CL_COMPLETE), CL_INVALID_EVENT);
  EXPECT_EQ(clSetUserEventStatus(reinterpret_cast<cl_event>(ctx_), CL_COMPLETE), CL_INVALID_EVENT);

  EXPECT_EQ(clSetUserEventStatus(ev, CL_COMPLETE), CL_SUCCESS);
  EXPECT_EQ(clSetUserEventStatus(ev, CL_COMPLETE), CL_INVALID_OPERATION);
  EXPECT_EQ(clSetUserEventStatus(ev, -3), CL_INVALID_OPERATION);
  EXPECT_EQ(statusOf(ev), CL_COMPLETE);
  EXPECT_TRUE(mutexFree(recordOf(ev)));
  EXPECT_EQ(clReleaseEvent(ev), CL_SUCCESS);

  // A command's event, and the runtime's own markers, which share the user type.
  cl_event cmd = cmdEvent(CL_COMMAND_READ_BUFFER);
  EXPECT_EQ(clSetUserEventStatus(cmd, CL_COMPLETE), CL_INVALID_EVENT);
  cl_event marker = cmdEvent(CL_COMMAND_USER);
  recordOf(marker)->marker_kind = RT_EVENT_MARKER_FINISH;
  recordOf(marker)->cmd_exec_status = CL_SUBMITTED;
  EXPECT_EQ(clSetUserEventStatus(marker, CL_COMPLETE), CL_INVALID_EVENT);
  EXPECT_EQ(statusOf(marker), CL_SUBMITTED);
  EXPECT_TRUE(mutexFree(recordOf(cmd)));
  EXPECT_EQ(clReleaseEvent(cmd), CL_SUCCESS);
  EXPECT_EQ(clReleaseEvent(marker), CL_SUCCESS);
}

// The waiters are unlinked both ways; a failure becomes their propagated error, but only
// when they have none yet.
TEST_F(Wait, StatusReleasesWaitersAndPropagatesAFailure) {
  cl_event ev = user();
  cl_event fresh = cmdEvent(CL_COMMAND_READ_BUFFER);
  cl_event earlier = cmdEvent(CL_COMMAND_WRITE_BUFFER);
  cl_event other = user();
  link(fresh, ev);
  link(earlier, ev);
  link(earlier, other);
  recordOf(earlier)->propagated_error = -5;

  ASSERT_EQ(clSetUserEventStatus(ev, -14), CL_SUCCESS);
  EXPECT_EQ(statusOf(ev), -14);
  EXPECT_EQ(recordOf(ev)->notify_list->head, nullptr);
  EXPECT_EQ(recordOf(fresh)->wait_list->head, nullptr);
  EXPECT_EQ(recordOf(fresh)->propagated_error, -14);
  EXPECT_EQ(recordOf(earlier)->propagated_error, -5);
  // Only the link to this event goes.
  ASSERT_NE(recordOf(earlier)->wait_list->head, nullptr);
  EXPECT_EQ(recordOf(earlier)->wait_list->head->event, other);
  EXPECT_EQ(recordOf(earlier)->wait_list->head->next, nullptr);

  ASSERT_EQ(clSetUserEventStatus(other, CL_COMPLETE), CL_SUCCESS);
  EXPECT_EQ(recordOf(earlier)->wait_list->head, nullptr);
  EXPECT_EQ(recordOf(earlier)->propagated_error, -5);
  for (cl_event e : {ev, fresh, earlier, other}) EXPECT_EQ(clReleaseEvent(e), CL_SUCCESS);
}

// ---- clSetEventCallback ------------------------------------------------------------------------
TEST_F(Wait, CallbackRefusals) {
  cl_event ev = user();
  Calls calls;
  EXPECT_EQ(clSetEventCallback(ev, 3, record<1>, &calls), CL_INVALID_VALUE);
  EXPECT_EQ(clSetEventCallback(ev, -1, record<1>, &calls), CL_INVALID_VALUE);
  EXPECT_EQ(clSetEventCallback(ev, CL_COMPLETE, nullptr, &calls), CL_INVALID_VALUE);
  EXPECT_EQ(clSetEventCallback(nullptr, CL_COMPLETE, record<1>, &calls), CL_INVALID_EVENT);
  EXPECT_EQ(recordOf(ev)->callback_list->head, nullptr);
  EXPECT_TRUE(calls.seen.empty());
  EXPECT_EQ(clReleaseEvent(ev), CL_SUCCESS);
}

// Newest first, each once, all with the final status (also for a failure), without the event
// mutex held.
TEST_F(Wait, CallbacksRunNewestFirstWithTheFinalStatus) {
  for (cl_int final_status : {CL_COMPLETE, -5}) {
    cl_event ev = user();
    Calls calls;
    ASSERT_EQ(clSetEventCallback(ev, CL_COMPLETE, record<1>, &calls), CL_SUCCESS);
    ASSERT_EQ(clSetEventCallback(ev, CL_RUNNING, record<2>, &calls), CL_SUCCESS);
    ASSERT_EQ(clSetEventCallback(ev, CL_COMPLETE, record<3>, &calls), CL_SUCCESS);
    EXPECT_TRUE(calls.seen.empty());

    ASSERT_EQ(clSetUserEventStatus(ev, final_status), CL_SUCCESS);
    const std::vector<std::pair<int, cl_int>> expected = {{3, final_status}, {2, final_status}, {1, final_status}};
    EXPECT_EQ(calls.seen, expected) << final_status;
    EXPECT_EQ(calls.event, ev);
    EXPECT_TRUE(calls.mutex_free);
    EXPECT_EQ(recordOf(ev)->callback_list->head, nullptr);
    EXPECT_EQ(clReleaseEvent(ev), CL_SUCCESS);
    EXPECT_EQ(calls.seen.size(), 3u) << "fired again at release";
  }
}

// A status already reached calls the callback at once, on this thread, with the current
// status; a user event starts submitted, so CL_SUBMITTED is reached at creation.
TEST_F(Wait, ReachedStatusCallsAtOnce) {
  cl_event ev = user();
  Calls calls;
  ASSERT_EQ(clSetEventCallback(ev, CL_SUBMITTED, record<1>, &calls), CL_SUCCESS);
  const std::vector<std::pair<int, cl_int>> submitted = {{1, CL_SUBMITTED}};
  EXPECT_EQ(calls.seen, submitted);
  EXPECT_TRUE(calls.mutex_free);
  EXPECT_EQ(recordOf(ev)->callback_list->head, nullptr);

  ASSERT_EQ(clSetUserEventStatus(ev, CL_COMPLETE), CL_SUCCESS);
  calls.seen.clear();
  std::thread::id caller;
  struct Ctx {
    std::thread::id* caller;
  } cx{&caller};
  ASSERT_EQ(clSetEventCallback(
                ev, CL_COMPLETE,
                [](cl_event, cl_int status, void* d) {
                  *static_cast<Ctx*>(d)->caller = std::this_thread::get_id();
                  EXPECT_EQ(status, CL_COMPLETE);
                },
                &cx),
            CL_SUCCESS);
  EXPECT_EQ(caller, std::this_thread::get_id());
  EXPECT_EQ(clReleaseEvent(ev), CL_SUCCESS);
}

// A callback may use its own event and drop the application's last reference on it: the call
// that runs it holds a reference until it returns.
TEST_F(Wait, CallbackReleasesItsOwnEvent) {
  auto releaseSelf = [](cl_event e, cl_int status, void* d) {
    cl_int now = 99;
    EXPECT_EQ(clGetEventInfo(e, CL_EVENT_COMMAND_EXECUTION_STATUS, sizeof(now), &now, nullptr), CL_SUCCESS);
    EXPECT_EQ(now, status);
    EXPECT_EQ(clReleaseEvent(e), CL_SUCCESS);
    ++*static_cast<int*>(d);
  };
  int fired = 0;

  // Fired by the status.
  cl_event a = user();
  ASSERT_EQ(clSetEventCallback(a, CL_COMPLETE, releaseSelf, &fired), CL_SUCCESS);
  ASSERT_EQ(clSetEventCallback(a, CL_COMPLETE, [](cl_event, cl_int, void* d) { ++*static_cast<int*>(d); },
                               &fired),
            CL_SUCCESS);
  EXPECT_EQ(clSetUserEventStatus(a, CL_COMPLETE), CL_SUCCESS);
  EXPECT_EQ(fired, 2);
  EXPECT_EQ(rtContextRemoveEvent(ctx_, a), CL_INVALID_VALUE);

  // Fired at registration.
  cl_event b = user();
  ASSERT_EQ(clSetUserEventStatus(b, -2), CL_SUCCESS);
  EXPECT_EQ(clSetEventCallback(b, CL_COMPLETE, releaseSelf, &fired), CL_SUCCESS);
  EXPECT_EQ(fired, 3);
  EXPECT_EQ(rtContextRemoveEvent(ctx_, b), CL_INVALID_VALUE);
}

// A callback that completes another user event from inside the status call.
TEST_F(Wait, CallbackSetsAnotherUserEvent) {
  cl_event first = user();
  cl_event second = user();
  Calls calls;
  ASSERT_EQ(clSetEventCallback(second, CL_COMPLETE, record<2>, &calls), CL_SUCCESS);
  ASSERT_EQ(clSetEventCallback(
                first, CL_COMPLETE,
                [](cl_event, cl_int status, void* d) {
                  EXPECT_EQ(clSetUserEventStatus(static_cast<cl_event>(d), status), CL_SUCCESS);
                },
                second),
            CL_SUCCESS);
  ASSERT_EQ(clSetUserEventStatus(first, -7), CL_SUCCESS);
  const std::vector<std::pair<int, cl_int>> expected = {{2, -7}};
  EXPECT_EQ(calls.seen, expected);
  EXPECT_EQ(statusOf(second), -7);
  EXPECT_EQ(clReleaseEvent(first), CL_SUCCESS);
  EXPECT_EQ(clReleaseEvent(second), CL_SUCCESS);
}

// ---- Waking a blocking caller ------------------------------------------------------------------
TEST_F(Wait, CondCallbackWakesTheBlockedCallerOutsideTheApiMutex) {
  cl_event ev = user();
  pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t cond = PTHREAD_COND_INITIALIZER;
  _rt_cond_wakeup wakeup{&mutex, &cond, 0};
  ASSERT_EQ(clSetEventCallback(ev, CL_COMPLETE, rtCondCallback, &wakeup), CL_SUCCESS);

  // The blocked caller sits inside an exported call; the status comes through the frame of
  // another thread, which must get the API mutex.
  ASSERT_EQ(rtApiLock("test", __LINE__), 0);
  std::thread setter([&] { EXPECT_EQ(clSetUserEventStatus(ev, CL_COMPLETE), CL_SUCCESS); });
  rtWaitForWakeup(&wakeup);
  EXPECT_EQ(wakeup.done, 1u);
  EXPECT_EQ(rtApiHoldDepth(), 1u);
  setter.join();
  ASSERT_EQ(rtApiUnlock("test", __LINE__), 0);
  EXPECT_EQ(clReleaseEvent(ev), CL_SUCCESS);
  pthread_cond_destroy(&cond);
  pthread_mutex_destroy(&mutex);
}

// ---- Spinning before the sleep -------------------------------------------------------------------
// A waiter watches for the event a while before it sleeps on a condition. Whether the user event
// is set at once (within the spin) or long after it (the waiter asleep by then), clWaitForEvents,
// a blocking read and clFinish behind it all return with the command done.
TEST_F(Wait, WaitersAreWokenDuringAndAfterTheirSpin) {
  cl_device_id device = nullptr;
  ASSERT_EQ(clGetContextInfo(ctx_, CL_CONTEXT_DEVICES, sizeof(device), &device, nullptr), CL_SUCCESS);
  cl_int err = 1;
  cl_command_queue queue = clCreateCommandQueue(ctx_, device, 0, &err);
  ASSERT_EQ(err, CL_SUCCESS);
  cl_mem buf = clCreateBuffer(ctx_, 0, 64, nullptr, &err);
  ASSERT_EQ(err, CL_SUCCESS);

  enum Waiter { kWaitForEvents, kBlockingRead, kFinish };
  for (Waiter waiter : {kWaitForEvents, kBlockingRead, kFinish}) {
    for (int delay_ms : {0, 30}) {
      SCOPED_TRACE(testing::Message() << "waiter " << waiter << ", set after " << delay_ms << " ms");
      std::vector<uint8_t> in(64, static_cast<uint8_t>(0x40 + waiter * 2 + (delay_ms != 0)));
      std::vector<uint8_t> out(64, 0);
      ASSERT_EQ(clEnqueueWriteBuffer(queue, buf, CL_TRUE, 0, in.size(), in.data(), 0, nullptr, nullptr), CL_SUCCESS);
      cl_event gate = user();
      armWaiterProbe(gate);
      std::thread setter([&] {
        if (waiter == kWaitForEvents) awaitWaiter(gate);
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
        EXPECT_EQ(clSetUserEventStatus(gate, CL_COMPLETE), CL_SUCCESS);
      });
      cl_event marker = nullptr;
      switch (waiter) {
        case kWaitForEvents:
          EXPECT_EQ(clWaitForEvents(1, &gate), CL_SUCCESS);
          break;
        case kBlockingRead:
          EXPECT_EQ(clEnqueueReadBuffer(queue, buf, CL_TRUE, 0, out.size(), out.data(), 1, &gate, nullptr), CL_SUCCESS);
          EXPECT_EQ(out, in);
          break;
        case kFinish:
          ASSERT_EQ(clEnqueueMarkerWithWaitList(queue, 1, &gate, &marker), CL_SUCCESS);
          EXPECT_EQ(clFinish(queue), CL_SUCCESS);
          EXPECT_EQ(statusOf(marker), CL_COMPLETE);
          EXPECT_EQ(clReleaseEvent(marker), CL_SUCCESS);
          break;
      }
      setter.join();
      EXPECT_EQ(statusOf(gate), CL_COMPLETE);
      EXPECT_EQ(rtApiHoldDepth(), 0u);
      EXPECT_EQ(clReleaseEvent(gate), CL_SUCCESS);
    }
  }
  EXPECT_EQ(clReleaseMemObject(buf), CL_SUCCESS);
  EXPECT_EQ(clReleaseCommandQueue(queue), CL_SUCCESS);
}

// ---- Entry lines -------------------------------------------------------------------------------
TEST_F(Wait, EntryLines) {
  cl_event ev = user();
  Calls calls;
  LogCapture log(0x1F);
  EXPECT_EQ(clSetEventCallback(ev, CL_COMPLETE, record<1>, &calls), CL_SUCCESS);
  EXPECT_EQ(clSetUserEventStatus(ev, CL_COMPLETE), CL_SUCCESS);
  EXPECT_EQ(clWaitForEvents(1, &ev), CL_SUCCESS);
  EXPECT_EQ(clWaitForEvents(0, nullptr), CL_INVALID_VALUE);
  EXPECT_TRUE(log.has("[RT_API] clSetEventCallback(" + hex(ev) + ", 0, " +
                      hex(reinterpret_cast<void*>(record<1>)) + ", " + hex(&calls) + ")\n"))
      << log.dump();
  EXPECT_TRUE(log.has("[RT_API] clSetUserEventStatus(" + hex(ev) + ", 0)\n")) << log.dump();
  EXPECT_TRUE(log.has("[RT_API] clWaitForEvents(1, " + hex(&ev) + ")\n")) << log.dump();
  EXPECT_TRUE(log.has("[RT_ERROR][clWaitForEvents] Error code : CL_INVALID_VALUE(-30)\n")) << log.dump();
  EXPECT_EQ(clReleaseEvent(ev), CL_SUCCESS);
}
