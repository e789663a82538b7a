// Command queues through the exported API: creation and its checks, reference counting and the
// last release that waits for queued work, information queries, the implicit batch, and the
// command list operations the workers use.
#include <gtest/gtest.h>

#include <sched.h>

#include <thread>

#include "log_capture.h"
#include "queue_fixture.h"
#include "rt_batch.h"
#include "rt_context.h"
#include "rt_flush.h"
#include "rt_handle.h"
#include "rt_worker.h"

using namespace qtest;

namespace {

// Uses EXPECT because gtest's fatal assertions cannot stand in a function that returns a value. A
// failed query is recorded and the caller goes on with whatever n holds.
uint32_t queueRefCount(cl_command_queue q) {
  cl_uint n = 0;
  EXPECT_EQ(clGetCommandQueueInfo(q, CL_QUEUE_REFERENCE_COUNT, sizeof n, &n, nullptr), CL_SUCCESS);
  return n;
}

// Returns a std::string of its own, so the name can still be compared after the batch is gone.
std::string batchName(cl_command_queue q) { return rtGetBatch(rtGetCmdQ(q)->implicit_batch)->name; }

}  // namespace

// The rows with several bad arguments fix the order of the checks. A null context wins over a null
// device and bit 4, and a null device wins over bit 4, so the context comes first, then the
// device, then the property bits.
TEST(CommandQueue, CreationChecksInOrder) {
  cl_context c = makeContext();
  cl_device_id d = device();
  struct Case {
    const char* name;
    cl_context context;
    cl_device_id device;
    cl_command_queue_properties props;
    cl_int err;
  } const cases[] = {
      {"in order", c, d, 0, CL_SUCCESS},
      {"out of order", c, d, CL_QUEUE_OUT_OF_ORDER_EXEC_MODE_ENABLE, CL_SUCCESS},
      {"both bits", c, d, 3, CL_SUCCESS},
      {"unknown bit", c, d, 4, CL_INVALID_VALUE},
      {"not the device", c, reinterpret_cast<cl_device_id>(c), 0, CL_INVALID_DEVICE},
      {"no device", c, nullptr, 4, CL_INVALID_DEVICE},
      {"no context", nullptr, nullptr, 4, CL_INVALID_CONTEXT},
  };
  for (const Case& k : cases) {
    // Neither CL_SUCCESS nor an OpenCL error code has the value 1, so a creation that leaves err
    // unwritten fails the comparison.
    cl_int err = 1;
    cl_command_queue q = clCreateCommandQueue(k.context, k.device, k.props, &err);
    EXPECT_EQ(err, k.err) << k.name;
    EXPECT_EQ(q != nullptr, k.err == CL_SUCCESS) << k.name;
    if (!q) continue;
    // No row uses 99, so a query that reports success without writing the value is noticed.
    cl_command_queue_properties props = 99;
    EXPECT_EQ(clGetCommandQueueInfo(q, CL_QUEUE_PROPERTIES, sizeof props, &props, nullptr), CL_SUCCESS);
    EXPECT_EQ(props, k.props) << k.name;
    EXPECT_EQ(clReleaseCommandQueue(q), CL_SUCCESS) << k.name;
  }
  EXPECT_EQ(clReleaseContext(c), CL_SUCCESS);
}

TEST(CommandQueue, QueueHoldsAContextReferenceUntilItsLastRelease) {
  cl_context c = makeContext();
  cl_command_queue q = makeQueue(c);
  EXPECT_EQ(rtContextAttachedCount(c), 2u);  // the queue and its implicit batch
  cl_uint n = 0;
  ASSERT_EQ(clGetContextInfo(c, CL_CONTEXT_REFERENCE_COUNT, sizeof n, &n, nullptr), CL_SUCCESS);
  EXPECT_EQ(n, 3u);  // the application, the queue and the batch
  // Handle values are saved while the objects are alive, so that their validity can be asked about
  // later without going through the pointers.
  uint64_t hc = rtHandleOf(c);
  // The count goes from 3 to 2. The queue and its batch still hold the context, so its handle has
  // to stay valid.
  EXPECT_EQ(clReleaseContext(c), CL_SUCCESS);
  EXPECT_TRUE(rtIsHandleValid(hc));
  uint64_t h = rtHandleOf(q);
  // This one call ends the queue, its batch and, with their two references gone, the context as
  // well.
  EXPECT_EQ(clReleaseCommandQueue(q), CL_SUCCESS);
  EXPECT_FALSE(rtIsHandleValid(h));
  EXPECT_FALSE(rtIsHandleValid(hc));
}

TEST(CommandQueue, RetainAndReleaseCodes) {
  LogCapture log(0);
  cl_context c = makeContext();
  cl_command_queue q = makeQueue(c);
  // A registered object of another kind is no queue.
  auto notQueue = reinterpret_cast<cl_command_queue>(c);
  // Retain and release answer a bad queue with different codes, CL_INVALID_VALUE and
  // CL_INVALID_COMMAND_QUEUE. Null and an object of another kind are treated alike in both.
  EXPECT_EQ(clRetainCommandQueue(nullptr), CL_INVALID_VALUE);
  EXPECT_EQ(clRetainCommandQueue(notQueue), CL_INVALID_VALUE);
  EXPECT_EQ(clReleaseCommandQueue(nullptr), CL_INVALID_COMMAND_QUEUE);
  EXPECT_EQ(clReleaseCommandQueue(notQueue), CL_INVALID_COMMAND_QUEUE);
  cl_uint n = 0;
  EXPECT_EQ(clGetCommandQueueInfo(notQueue, CL_QUEUE_REFERENCE_COUNT, sizeof n, &n, nullptr),
            CL_INVALID_COMMAND_QUEUE);
  EXPECT_FALSE(rtValidCmdQ(notQueue));

  // The count runs 1, 2, 1 and then to its end. Only the release that drops the last reference
  // makes the handle invalid.
  EXPECT_EQ(clRetainCommandQueue(q), CL_SUCCESS);
  EXPECT_EQ(queueRefCount(q), 2u);
  EXPECT_EQ(clReleaseCommandQueue(q), CL_SUCCESS);
  EXPECT_EQ(queueRefCount(q), 1u);
  uint64_t h = rtHandleOf(q);
  EXPECT_EQ(clReleaseCommandQueue(q), CL_SUCCESS);
  EXPECT_FALSE(rtIsHandleValid(h));
  EXPECT_EQ(clReleaseContext(c), CL_SUCCESS);
}

TEST(CommandQueue, InformationValuesAndSizes) {
  cl_context c = makeContext();
  cl_command_queue q = makeQueue(c, CL_QUEUE_PROFILING_ENABLE);
  // The sizes are those of a 64-bit build, where context and device pointers take 8 bytes. The
  // property bits are a 64-bit field on every platform.
  struct Case {
    cl_command_queue_info param;
    size_t size;
  } const cases[] = {{CL_QUEUE_CONTEXT, 8}, {CL_QUEUE_DEVICE, 8}, {CL_QUEUE_REFERENCE_COUNT, 4},
                     {CL_QUEUE_PROPERTIES, 8}};
  for (const Case& k : cases) {
    size_t size = 0;
    EXPECT_EQ(clGetCommandQueueInfo(q, k.param, 0, nullptr, &size), CL_SUCCESS) << k.param;
    EXPECT_EQ(size, k.size) << k.param;
    unsigned char buf[16];
    // One byte too few is refused and the exact size is accepted, so for the reference count 3
    // bytes fail and 4 pass.
    EXPECT_EQ(clGetCommandQueueInfo(q, k.param, k.size - 1, buf, nullptr), CL_INVALID_VALUE) << k.param;
    EXPECT_EQ(clGetCommandQueueInfo(q, k.param, k.size, buf, nullptr), CL_SUCCESS) << k.param;
  }
  cl_context qc = nullptr;
  cl_device_id qd = nullptr;
  cl_command_queue_properties props = 0;
  ASSERT_EQ(clGetCommandQueueInfo(q, CL_QUEUE_CONTEXT, sizeof qc, &qc, nullptr), CL_SUCCESS);
  ASSERT_EQ(clGetCommandQueueInfo(q, CL_QUEUE_DEVICE, sizeof qd, &qd, nullptr), CL_SUCCESS);
  ASSERT_EQ(clGetCommandQueueInfo(q, CL_QUEUE_PROPERTIES, sizeof props, &props, nullptr), CL_SUCCESS);
  EXPECT_EQ(qc, c);
  EXPECT_EQ(qd, device());
  EXPECT_EQ(props, CL_QUEUE_PROFILING_ENABLE);
  cl_uint n = 0;
  EXPECT_EQ(clGetCommandQueueInfo(q, CL_QUEUE_REFERENCE_COUNT, 2, &n, nullptr), CL_INVALID_VALUE);
  // An unknown parameter shares its code with a short buffer, while a null queue has a code of its
  // own.
  EXPECT_EQ(clGetCommandQueueInfo(q, 0x1094, sizeof n, &n, nullptr), CL_INVALID_VALUE);
  EXPECT_EQ(clGetCommandQueueInfo(nullptr, CL_QUEUE_REFERENCE_COUNT, sizeof n, &n, nullptr),
            CL_INVALID_COMMAND_QUEUE);
  EXPECT_EQ(clReleaseCommandQueue(q), CL_SUCCESS);
  EXPECT_EQ(clReleaseContext(c), CL_SUCCESS);
}

TEST(CommandQueue, EntryLinesCarryTheArguments) {
  cl_context c = makeContext();
  LogCapture log(0x4);
  cl_int err = 0;
  cl_command_queue q = clCreateCommandQueue(c, device(), 3, &err);
  cl_uint n = 0;
  clGetCommandQueueInfo(q, CL_QUEUE_REFERENCE_COUNT, sizeof n, &n, nullptr);
  // The expected lines are built from the live pointers, since addresses differ from run to run.
  // In the next one 0x1092 is CL_QUEUE_REFERENCE_COUNT, 4 is sizeof n, and (nil) is how glibc
  // prints a null pointer.
  EXPECT_TRUE(log.has(android_string_format("[RT_API] clCreateCommandQueue(%p, %p, 0x3, %p)\n", (void*)c,
                                            (void*)device(), (void*)&err)))
      << log.dump();
  EXPECT_TRUE(log.has(android_string_format("[RT_API] clGetCommandQueueInfo(%p, 0x1092, 4, %p, (nil))\n", (void*)q,
                                            (void*)&n)))
      << log.dump();
  clReleaseCommandQueue(q);
  // After the release q serves only as a number to print and is not passed to the runtime again.
  EXPECT_TRUE(log.has(android_string_format("[RT_API] clReleaseCommandQueue(%p)\n", (void*)q))) << log.dump();
  clReleaseContext(c);
}

TEST(CommandQueue, ImplicitBatchesAreNumberedPerContextAndReleasedWithTheQueue) {
  cl_context c = makeContext();
  cl_command_queue q0 = makeQueue(c);
  cl_command_queue q1 = makeQueue(c);
  EXPECT_EQ(batchName(q0), "implicit_0");
  EXPECT_EQ(batchName(q1), "implicit_1");
  EXPECT_EQ(rtGetBatch(rtGetCmdQ(q0)->implicit_batch)->implicit, 1);
  uint64_t b0 = rtHandleOf(rtGetCmdQ(q0)->implicit_batch);
  // Number 0 does not come free with its queue: the next creation on this context tries
  // implicit_2.
  EXPECT_EQ(clReleaseCommandQueue(q0), CL_SUCCESS);
  EXPECT_FALSE(rtIsHandleValid(b0));

  // An application batch that takes the next name makes that queue's creation fail; the
  // number is used up and the following queue gets the one after it.
  cl_int err = 1;
  cl_batch_zrv taken = rtCreateBatch(c, device(), "implicit_2", nullptr, &err);
  ASSERT_EQ(err, CL_SUCCESS);
  cl_command_queue bad = clCreateCommandQueue(c, device(), 0, &err);
  EXPECT_EQ(bad, nullptr);
  EXPECT_EQ(err, CL_INVALID_VALUE);
  cl_command_queue q3 = makeQueue(c);
  EXPECT_EQ(batchName(q3), "implicit_3");
  EXPECT_EQ(rtReleaseBatch(taken), CL_SUCCESS);
  EXPECT_EQ(clReleaseCommandQueue(q1), CL_SUCCESS);
  EXPECT_EQ(clReleaseCommandQueue(q3), CL_SUCCESS);
  // Zero also shows that the refused creation left no reference of a half-made queue or batch
  // behind.
  EXPECT_EQ(rtContextAttachedCount(c), 0u);
  EXPECT_EQ(clReleaseContext(c), CL_SUCCESS);
}

TEST(CommandQueue, PushGivesTheApplicationItsOwnReference) {
  ozCfgSetU32(CFG_KEY_RUNTIME_FLAGS, kInlinePools);
  cl_context c = makeContext();
  cl_command_queue q = makeQueue(c);
  cl_event u = userEvent(c);
  cl_event m = enqueue(q, CL_COMMAND_MARKER, {u});
  // One reference belongs to the caller and the other to the queue, which keeps the event while it
  // is listed.
  EXPECT_EQ(refCount(m), 2u);
  EXPECT_EQ(status(m), CL_QUEUED);
  // With kInlinePools set, the marker runs before this call returns, which is why the status is
  // read below without a wait.
  setUserStatus(u, CL_COMPLETE);
  EXPECT_EQ(status(m), CL_COMPLETE);
  EXPECT_EQ(refCount(m), 1u);  // the queue dropped its own
  EXPECT_EQ(queued(q), 0u);
  EXPECT_EQ(rtReleaseEvent(m), CL_SUCCESS);
  EXPECT_EQ(rtReleaseEvent(u), CL_SUCCESS);
  EXPECT_EQ(clReleaseCommandQueue(q), CL_SUCCESS);
  EXPECT_EQ(clReleaseContext(c), CL_SUCCESS);
}

TEST(CommandQueue, ListOperationCodes) {
  LogCapture log(0);
  cl_context c = makeContext();
  cl_command_queue q = makeQueue(c);
  // The event is created for the queue but never pushed, so a removal with valid arguments finds
  // nothing to take out.
  cl_event ev = rtCreateCmdEvent(c, q, CL_COMMAND_MARKER, nullptr);
  auto notQueue = reinterpret_cast<cl_command_queue>(c);
  auto notEvent = reinterpret_cast<cl_event>(c);
  EXPECT_EQ(rtPushCmdToQ(notQueue, ev, 0), CL_INVALID_COMMAND_QUEUE);
  EXPECT_EQ(rtPushCmdToQ(q, notEvent, 0), CL_INVALID_EVENT);
  EXPECT_EQ(rtRemoveCmdFromQ(notQueue, ev, 1), CL_INVALID_COMMAND_QUEUE);
  EXPECT_EQ(rtRemoveCmdFromQ(q, notEvent, 1), CL_INVALID_EVENT);
  EXPECT_EQ(rtRemoveCmdFromQ(q, ev, 1), CL_INVALID_VALUE);  // not in the queue
  // With both arguments wrong the event's code comes back, so retiring checks the event before the
  // queue.
  EXPECT_EQ(rtRetireCmd(notQueue, notEvent), CL_INVALID_EVENT);
  EXPECT_EQ(rtRetireCmd(notQueue, ev), CL_INVALID_COMMAND_QUEUE);
  uint64_t h = rtHandleOf(ev);
  // Retiring drops the event's only reference and thereby ends it, so no rtReleaseEvent follows.
  EXPECT_EQ(rtRetireCmd(q, ev), CL_SUCCESS);
  EXPECT_FALSE(rtIsHandleValid(h));
  EXPECT_EQ(clReleaseCommandQueue(q), CL_SUCCESS);
  EXPECT_EQ(clReleaseContext(c), CL_SUCCESS);
}

TEST(CommandQueue, PushToAQueueThatTakesNoMoreCommandsIsRefused) {
  cl_context c = makeContext();
  cl_command_queue q = makeQueue(c);
  cl_event ev = rtCreateCmdEvent(c, q, CL_COMMAND_MARKER, nullptr);
  _rt_command_queue* r = rtGetCmdQ(q);
  // Zero is the count a queue has once its last reference is dropped. Writing it by hand gives
  // that state while the queue itself stays alive.
  r->ref_cnt = 0;
  EXPECT_EQ(rtPushCmdToQ(q, ev, 1), CL_INVALID_COMMAND_QUEUE);
  EXPECT_EQ(refCount(ev), 1u);  // the reference the push took is given back
  EXPECT_EQ(queued(q), 0u);
  EXPECT_EQ(useCount(q), 0u);  // and no drain task was posted
  // The count has to be back at 1 before the release at the end, which counts it down in the
  // normal way.
  r->ref_cnt = 1;
  EXPECT_EQ(rtReleaseEvent(ev), CL_SUCCESS);
  EXPECT_EQ(clReleaseCommandQueue(q), CL_SUCCESS);
  EXPECT_EQ(clReleaseContext(c), CL_SUCCESS);
}

TEST(CommandQueue, ReleaseWithTwoReferencesLeavesCommandsRunning) {
  cl_context c = makeContext();
  cl_command_queue q = makeQueue(c);
  cl_event u = userEvent(c);
  cl_event m = enqueue(q, CL_COMMAND_MARKER, {u});
  ASSERT_EQ(clRetainCommandQueue(q), CL_SUCCESS);
  // This release only lowers the count from 2 to 1 and must not wait. If it did, the test would
  // hang, because the user event is completed further down on this same thread.
  EXPECT_EQ(clReleaseCommandQueue(q), CL_SUCCESS);
  EXPECT_EQ(queueRefCount(q), 1u);
  EXPECT_EQ(status(m), CL_QUEUED);
  setUserStatus(u, CL_COMPLETE);
  // The marker may still be on its way when setUserStatus returns, so its status is read only
  // after the wait.
  wait(m);
  EXPECT_EQ(status(m), CL_COMPLETE);
  EXPECT_EQ(clReleaseCommandQueue(q), CL_SUCCESS);
  rtReleaseEvent(m);
  rtReleaseEvent(u);
  EXPECT_EQ(clReleaseContext(c), CL_SUCCESS);
}

// The last release finishes the queue: it returns only once the command waiting for a user
// event, completed from a second application thread, has run and left the queue.
TEST(CommandQueue, LastReleaseWaitsForQueuedWork) {
  // Runs once with no runtime flags and once with kInlinePools, since the release has to wait in
  // both modes.
  for (uint32_t flags : {0u, kInlinePools}) {
    ozCfgSetU32(CFG_KEY_RUNTIME_FLAGS, flags);
    cl_context c = makeContext();
    cl_command_queue q = makeQueue(c);
    cl_event u = userEvent(c);
    cl_event m = enqueue(q, CL_COMMAND_MARKER, {u});
    _rt_command_queue* r = rtGetCmdQ(q);
    // A second thread is needed because the release below blocks this one until the user event is
    // completed.
    std::thread completer([&] {
      // The finish marker of the release joins the waiting marker in the queue.
      for (;;) {
        // The releasing thread adds to the list at the same time, so head and tail are read
        // together under the queue's lock. Reading r is allowed here because the release cannot
        // end before this thread completes u.
        RT_CMDQ_LOCK(r);
        // A single entry is head and tail at once. Two different ends mean that at least two
        // commands are listed, so the release has got as far as its finish marker.
        bool finishing = r->event_list->head && r->event_list->head != r->event_list->tail;
        RT_CMDQ_UNLOCK(r);
        if (finishing) break;
        sched_yield();
      }
      setUserStatus(u, CL_COMPLETE);
    });
    EXPECT_EQ(clReleaseCommandQueue(q), CL_SUCCESS) << flags;
    // The test's own reference keeps the event readable after its queue is gone.
    EXPECT_EQ(status(m), CL_COMPLETE) << flags;
    EXPECT_EQ(refCount(m), 1u) << flags;
    // The join comes before u is released, because the other thread may still be inside
    // setUserStatus with it.
    completer.join();
    rtReleaseEvent(m);
    rtReleaseEvent(u);
    EXPECT_EQ(clReleaseContext(c), CL_SUCCESS);
  }
}

TEST(CommandQueue, FlushAndFinish) {
  cl_context c = makeContext();
  cl_command_queue q = makeQueue(c);
  auto notQueue = reinterpret_cast<cl_command_queue>(c);
  EXPECT_EQ(rtFlush(notQueue), CL_INVALID_COMMAND_QUEUE);
  EXPECT_EQ(rtFinish(notQueue), CL_INVALID_COMMAND_QUEUE);
  EXPECT_EQ(rtFlush(q), CL_SUCCESS);
  // An empty queue needs no finish marker.
  uint32_t attached = rtContextAttachedCount(c);
  EXPECT_EQ(rtFinish(q), CL_SUCCESS);
  EXPECT_EQ(rtContextAttachedCount(c), attached);
  EXPECT_EQ(useCount(q), 0u);

  // A failed command does not fail the finish; its event keeps the status.
  ozCfgSetU32(CFG_KEY_RUNTIME_FLAGS, kInlinePools);
  cl_event u = userEvent(c);
  cl_event m = enqueue(q, CL_COMMAND_MARKER, {u});
  // Waits until the finish marker stands beside m, so two entries, before it fails the user event.
  // Otherwise the queue could be empty before the finish begins and nothing would be waited for.
  std::thread completer([&] {
    while (queued(q) < 2) sched_yield();
    setUserStatus(u, CL_OUT_OF_RESOURCES);
  });
  EXPECT_EQ(rtFinish(q), CL_SUCCESS);
  completer.join();
  // The error of the user event passes on to the marker that waited for it, although rtFinish
  // itself reports success.
  EXPECT_EQ(status(m), CL_OUT_OF_RESOURCES);
  EXPECT_EQ(queued(q), 0u);
  rtReleaseEvent(m);
  rtReleaseEvent(u);
  EXPECT_EQ(clReleaseCommandQueue(q), CL_SUCCESS);
  EXPECT_EQ(clReleaseContext(c), CL_SUCCESS);
}
