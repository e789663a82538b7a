// The standard enqueue path: range arithmetic of the buffer commands, rectangle pitches, bounds
// and row walks, and the wait lists.
#include <gtest/gtest.h>

#include <stdint.h>

#include <vector>

#include "enqueue_test_env.h"
#include "rt_enqueue.h"
#include "rt_event.h"
#include "rt_mem.h"

namespace {

// A plain test of offset + size against the total would accept wrapped sums: 1 + UINT64_MAX is 0
// in 64 bits, which is below 64. An empty range may start at the very end, as 64 + 0 in 64 does,
// but not beyond it.
TEST(EnqueueRange, FitsUpToTheEndAndNeverWraps) {
  struct Case {
    uint64_t offset, size, total;
    bool fits;
  } cases[] = {
      {0, 64, 64, true},           {1, 63, 64, true},          {64, 0, 64, true},
      {1, 64, 64, false},          {65, 0, 64, false},         {0, 65, 64, false},
      {1, UINT64_MAX, 64, false},  {UINT64_MAX, 2, 64, false}, {UINT64_MAX, 1, UINT64_MAX, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(rtRangeFits(c.offset, c.size, c.total), c.fits) << c.offset << "+" << c.size << " in " << c.total;
}

// Builds a geometry with both origins at zero. A pitch left at 0 means that rtRectApplyPitches has
// to fill it in.
_rt_rect_geometry rect(uint64_t r0, uint64_t r1, uint64_t r2, uint64_t brow = 0, uint64_t bslice = 0,
                       uint64_t hrow = 0, uint64_t hslice = 0) {
  _rt_rect_geometry g{};
  g.region[0] = r0;
  g.region[1] = r1;
  g.region[2] = r2;
  g.buffer_row_pitch = brow;
  g.buffer_slice_pitch = bslice;
  g.host_row_pitch = hrow;
  g.host_slice_pitch = hslice;
  return g;
}

TEST(EnqueueRect, PitchDefaultsAndRules) {
  // A row defaults to region[0], 16 bytes, and a slice to row pitch times region[1], which is 16 x
  // 4 = 64.
  _rt_rect_geometry g = rect(16, 4, 2);
  ASSERT_EQ(rtRectApplyPitches(&g), CL_SUCCESS);
  EXPECT_EQ(g.buffer_row_pitch, 16u);
  EXPECT_EQ(g.buffer_slice_pitch, 64u);
  EXPECT_EQ(g.host_row_pitch, 16u);
  EXPECT_EQ(g.host_slice_pitch, 64u);

  // A slice pitch is refused only when it is both below row pitch times region[1] and no multiple
  // of the row pitch. With a host row of 20 that product is 80, so 40 passes as a multiple, 50
  // fails and 81 passes for being larger.
  struct Case {
    uint64_t brow, bslice, hrow, hslice;
    cl_int expected;
  } cases[] = {
      {15, 0, 0, 0, CL_INVALID_VALUE},   // row pitch below region[0]
      {0, 0, 15, 0, CL_INVALID_VALUE},
      {16, 32, 0, 0, CL_SUCCESS},        // below row x r1, but a multiple of the row pitch
      {16, 40, 0, 0, CL_INVALID_VALUE},  // below and not a multiple
      {16, 70, 0, 0, CL_SUCCESS},        // larger, not a multiple
      {0, 0, 20, 40, CL_SUCCESS},
      {0, 0, 20, 50, CL_INVALID_VALUE},
      {0, 0, 20, 81, CL_SUCCESS},
  };
  for (const Case& c : cases) {
    _rt_rect_geometry h = rect(16, 4, 2, c.brow, c.bslice, c.hrow, c.hslice);
    EXPECT_EQ(rtRectApplyPitches(&h), c.expected) << c.brow << " " << c.bslice << " " << c.hrow << " " << c.hslice;
  }
}

TEST(EnqueueRect, DefaultSlicePitchThatWrapsIsRefused) {
  // The default slice pitch would be 2 to the power of 30 times 2 to the power of 40, which is 0
  // in 64 bits. The row pitch is valid, so the product is what has to be refused.
  _rt_rect_geometry g = rect(1, 1ull << 40, 1, 1ull << 30);
  EXPECT_EQ(rtRectApplyPitches(&g), CL_INVALID_VALUE);
}

TEST(EnqueueRect, BoundsUseTheLastByte) {
  // 16 x 4 x 2 with default pitches spans exactly 128 bytes.
  _rt_rect_geometry g = rect(16, 4, 2);
  ASSERT_EQ(rtRectApplyPitches(&g), CL_SUCCESS);
  // The end is the last slice, the last row in it and the row's width: 1 x 64 + 3 x 16 + 16 = 128.
  // The bound is inclusive, so a buffer of exactly this size passes.
  EXPECT_EQ(rtRectCheckBounds(&g, 128), CL_SUCCESS);
  EXPECT_EQ(rtRectCheckBounds(&g, 127), CL_INVALID_VALUE);
  // One byte of x origin moves the end to 129.
  g.buffer_origin[0] = 1;
  EXPECT_EQ(rtRectCheckBounds(&g, 128), CL_INVALID_VALUE);
  EXPECT_EQ(rtRectCheckBounds(&g, 129), CL_SUCCESS);
  g.buffer_origin[0] = 0;
  // One slice of z origin adds the slice pitch, so the end becomes 128 + 64 = 192.
  g.buffer_origin[2] = 1;
  EXPECT_EQ(rtRectCheckBounds(&g, 192), CL_SUCCESS);
  EXPECT_EQ(rtRectCheckBounds(&g, 191), CL_INVALID_VALUE);
}

TEST(EnqueueRect, WrappingOriginsAndPitchesAreRefused) {
  // A multiple of 16 times this value is 0 in 64 bits, and so is 16 times a quarter of it. A
  // wrapped product would therefore look like a small offset.
  const uint64_t big = 1ull << 63;
  struct Case {
    uint64_t bo[3], ho[3], brow, bslice, hrow, hslice;
  } cases[] = {
      {{UINT64_MAX, 0, 0}, {0, 0, 0}, 16, 64, 16, 64},     // origin x + region wraps
      {{0, big, 0}, {0, 0, 0}, 16, 64, 16, 64},            // origin y x row pitch wraps
      {{0, 0, UINT64_MAX}, {0, 0, 0}, 16, 64, 16, 64},     // origin z + region wraps
      {{0, 0, 0}, {0, 0, 0}, big, 64, 16, 64},             // row pitch x rows wraps
      {{0, 0, 0}, {0, big / 4, 0}, 16, 64, 16, 64},        // host side wraps
      {{0, 0, 0}, {0, 0, 0}, 16, 64, 16, UINT64_MAX / 2},  // host slice pitch wraps
  };
  for (const Case& c : cases) {
    // The pitches are given in full and rtRectApplyPitches is not called, so the bounds check has
    // to catch each wrap by itself.
    _rt_rect_geometry g = rect(16, 4, 3, c.brow, c.bslice, c.hrow, c.hslice);
    for (int i = 0; i < 3; ++i) {
      g.buffer_origin[i] = c.bo[i];
      g.host_origin[i] = c.ho[i];
    }
    // With the largest possible total, any end that did not wrap would fit. Only the detection of
    // a wrap can give this result.
    EXPECT_EQ(rtRectCheckBounds(&g, UINT64_MAX), CL_INVALID_VALUE);
  }
}

// Keeps the arguments of one callback call, so the walk can be compared row by row afterwards.
struct Row {
  uint64_t buffer_pos, host_pos, bytes;
};

// ctx is the vector to fill. Returning CL_SUCCESS keeps the walk going to the next row.
cl_int collect(uint64_t b, uint64_t h, uint64_t n, void* ctx) {
  static_cast<std::vector<Row>*>(ctx)->push_back({b, h, n});
  return CL_SUCCESS;
}

TEST(EnqueueRect, RowWalkVisitsEveryRowWithItsPitches) {
  // The buffer and host pitches all differ, so a walk that mixed up the two sides would give wrong
  // positions.
  _rt_rect_geometry g = rect(16, 4, 2, 32, 256, 20, 100);
  g.buffer_origin[0] = 1;
  g.buffer_origin[1] = 2;
  g.buffer_origin[2] = 1;
  g.host_origin[0] = 3;
  g.host_origin[1] = 1;
  ASSERT_EQ(rtRectApplyPitches(&g), CL_SUCCESS);
  std::vector<Row> rows;
  ASSERT_EQ(rtRectForEachRow(&g, collect, &rows), CL_SUCCESS);
  ASSERT_EQ(rows.size(), 8u);
  for (uint64_t z = 0; z < 2; ++z)
    for (uint64_t y = 0; y < 4; ++y) {
      // Rows come slice by slice, with y running fastest, so row y of slice z is entry z * 4 + y.
      const Row& r = rows[z * 4 + y];
      // For z = 1 and y = 3 the buffer position is 1 + 5 x 32 + 2 x 256 = 673, and the host
      // position is 3 + 4 x 20 + 100 = 183.
      EXPECT_EQ(r.buffer_pos, 1 + (2 + y) * 32 + (1 + z) * 256);
      EXPECT_EQ(r.host_pos, 3 + (1 + y) * 20 + z * 100);
      EXPECT_EQ(r.bytes, 16u);
    }
}

TEST(EnqueueRect, RowWalkStopsAtTheFirstFailure) {
  _rt_rect_geometry g = rect(4, 3, 3);
  ASSERT_EQ(rtRectApplyPitches(&g), CL_SUCCESS);
  int calls = 0;
  // The lambda captures nothing, so it converts to the plain function pointer the walk takes. The
  // counter travels through ctx.
  auto failSecond = [](uint64_t, uint64_t, uint64_t, void* ctx) -> cl_int {
    return ++*static_cast<int*>(ctx) == 2 ? CL_OUT_OF_RESOURCES : CL_SUCCESS;
  };
  EXPECT_EQ(rtRectForEachRow(&g, failSecond, &calls), CL_OUT_OF_RESOURCES);
  // The region has 3 x 3 = 9 rows, so a count of 2 shows that nothing was called after the
  // failure.
  EXPECT_EQ(calls, 2);
}

// ---- Wait lists through the exported API ---------------------------------------------------------

class WaitLists : public enqueue_test::QueueEnv {
 protected:
  // Writes the 16 bytes of host_ to a buffer made on first use and shared by later calls in the
  // same test. The source is a fixture member because a non-blocking command may read it after
  // this returns, and TearDown finishes the queues before the fixture goes away.
  cl_int write(cl_uint n, const cl_event* list, cl_event* out = nullptr, cl_bool blocking = CL_FALSE) {
    if (!buf_) buf_ = buffer(0, 16);
    return clEnqueueWriteBuffer(queue_, buf_, blocking, 0, 16, host_, n, list, out);
  }
  _rt_event* record(cl_event e) { return rtGetEventRecord(e); }
  cl_mem buf_ = nullptr;
  uint8_t host_[16] = {};
};

TEST_F(WaitLists, CountAndPointerMustAgree) {
  cl_event u = userEvent();
  // A list with a count of 0 is refused as well as a count with no list, so a caller cannot pass a
  // pointer and have it silently ignored.
  EXPECT_EQ(write(0, &u), CL_INVALID_EVENT_WAIT_LIST);
  EXPECT_EQ(write(2, nullptr), CL_INVALID_EVENT_WAIT_LIST);
  EXPECT_EQ(rtCheckEventWaitList(nullptr, 0, nullptr, false), CL_INVALID_COMMAND_QUEUE);
  EXPECT_EQ(rtCheckEventWaitList(queue_, 0, nullptr, true), CL_SUCCESS);
}

TEST_F(WaitLists, BadEntriesAreRefusedAndNothingIsLinked) {
  cl_event u = userEvent();
  cl_event with_null[2] = {u, nullptr};
  EXPECT_EQ(write(2, with_null), CL_INVALID_EVENT_WAIT_LIST);
  // A live handle of another kind is used, so the entry has to be refused for its type and not
  // merely for being null.
  cl_event with_stranger[2] = {u, reinterpret_cast<cl_event>(queue_)};
  EXPECT_EQ(write(2, with_stranger), CL_INVALID_EVENT_WAIT_LIST);
  // This event is valid but belongs to a second context, hence the separate error code.
  cl_event foreign = userEvent(makeContext());
  cl_event mixed[2] = {u, foreign};
  EXPECT_EQ(write(2, mixed), CL_INVALID_CONTEXT);
  // The valid event before the bad ones gained no waiter and its mutex is free again.
  _rt_event* rec = record(u);
  EXPECT_EQ(rec->notify_list->head, nullptr);
  // A trylock returns 0 only when nobody holds the mutex, so a check that returned early without
  // unlocking would fail here.
  EXPECT_EQ(pthread_mutex_trylock(rec->mutex), 0);
  pthread_mutex_unlock(rec->mutex);
}

TEST_F(WaitLists, AFailedEventIsRefusedForBlockingAndNonBlockingCommands) {
  cl_event u = userEvent();
  // A negative status marks the user event as failed.
  setUser(u, -5);
  EXPECT_EQ(write(1, &u), CL_EXEC_STATUS_ERROR_FOR_EVENTS_IN_WAIT_LIST);
  EXPECT_EQ(write(1, &u, nullptr, CL_TRUE), CL_EXEC_STATUS_ERROR_FOR_EVENTS_IN_WAIT_LIST);
}

TEST_F(WaitLists, ACompletedEventIsAcceptedAndNotWaitedFor) {
  cl_event u = userEvent();
  setUser(u, CL_COMPLETE);
  cl_event e = nullptr;
  // Without an event to attach the list to, the call is refused even though the list itself is
  // valid.
  ASSERT_EQ(rtSetupWaitList(nullptr, 1, &u), CL_INVALID_EVENT);
  ASSERT_EQ(write(1, &u, &e), CL_SUCCESS);
  keep(e);
  // An event that has already completed gets no waiter entry, as no later completion would come to
  // wake the command.
  EXPECT_EQ(record(u)->notify_list->head, nullptr);
  EXPECT_EQ(waitFor(e), CL_COMPLETE);
}

TEST_F(WaitLists, ACommandWaitsForAnOpenEventAndRunsAfterIt) {
  cl_event u = userEvent();
  cl_event e = nullptr;
  ASSERT_EQ(write(1, &u, &e), CL_SUCCESS);
  keep(e);
  _rt_event* waiter = record(e);
  // The link has two sides: the command's wait list names the event it waits for, and that event's
  // notify list names the command. Both are read while u is still open.
  ASSERT_NE(waiter->wait_list->head, nullptr);
  EXPECT_EQ(waiter->wait_list->head->event, u);
  EXPECT_EQ(record(u)->notify_list->head->event, e);
  // The command may not start before u completes, so its status stays at CL_QUEUED.
  EXPECT_EQ(status(e), CL_QUEUED);
  setUser(u, CL_COMPLETE);
  EXPECT_EQ(waitFor(e), CL_COMPLETE);
}

// ---- The undo of a failed enqueue ----------------------------------------------------------------

class HostCmdUndo : public enqueue_test::QueueEnv {};

// Plays a step that fails once the event has been set up, so rtEnqueueHostCmd has to undo what it
// did before.
cl_int failAfterSetup(cl_event, void*, void*) { return CL_OUT_OF_RESOURCES; }

TEST_F(HostCmdUndo, AFailureAfterTheEventExistsLeavesNothingBehind) {
  cl_mem b = buffer(0, 16);
  cl_event u = userEvent();
  uint8_t host[16];
  _rt_cmd_rw_buffer rec = {b, 16, host, 0};
  // The second retain fails on a value that is no memory object, after the buffer was listed
  // and retained.
  cl_mem retained[2] = {b, reinterpret_cast<cl_mem>(queue_)};
  // With one retained object the failure comes from the callback. With two there is no callback,
  // and the retain of the queue handle is what fails. Each way is tried blocking and non-blocking.
  struct Case {
    bool blocking;
    cl_int (*after)(cl_event, void*, void*);
    uint32_t num_retained;
    cl_int expected;
  } cases[] = {{false, failAfterSetup, 1, CL_OUT_OF_RESOURCES},
               {true, failAfterSetup, 1, CL_OUT_OF_RESOURCES},
               {false, nullptr, 2, CL_INVALID_MEM_OBJECT},
               {true, nullptr, 2, CL_INVALID_MEM_OBJECT}};
  // u and b are shared by all four cases, so anything one case left behind would also show up in
  // the next.
  for (const Case& k : cases) {
    _rt_host_cmd c = {};
    c.queue = queue_;
    c.cmd_type = CL_COMMAND_WRITE_BUFFER;
    c.args = &rec;
    c.args_size = sizeof(rec);
    c.num_events = 1;
    c.wait_list = &u;
    c.blocking = k.blocking;
    c.wait_mem = b;
    // The same buffer is both listed and retained, so a failure has to take back a list entry as
    // well as a reference.
    c.listed = &b;
    c.num_listed = 1;
    c.retained = retained;
    c.num_retained = k.num_retained;
    c.after_setup = k.after;
    cl_event out = nullptr;
    EXPECT_EQ(rtEnqueueHostCmd(c, &out), k.expected);
    // No event is handed out on failure, so the caller has nothing to release.
    EXPECT_EQ(out, nullptr);
    // The wait list link, the pending list and the reference are undone.
    EXPECT_EQ(rtGetEventRecord(u)->notify_list->head, nullptr);
    EXPECT_EQ(rtMemRecord(b)->events->head, nullptr);
    // The one reference left is the one the test got when it made the buffer.
    EXPECT_EQ(memInfoU32(b, CL_MEM_REFERENCE_COUNT), 1u);
  }
}

}  // namespace
