// HSE event properties through the exported functions: the count rules of both directions, a
// second setting in place, events made by the setters and who owns them, clearing, the batch
// form's rules, the hand-over of a wait property to the commands that wait for a user batch
// event, and user batch events that outlive their batch.
#include <gtest/gtest.h>

#include <vector>

#include "batch_env.h"
#include "log_capture.h"
#include "rt_batch_copy.h"
#include "rt_context.h"
#include "rt_event.h"
#include "rt_handle.h"
#include "rt_hse.h"

namespace {

// A property of either direction with its own arrays.
struct Prop {
  // The vectors come before p because p stores raw pointers into them. A copied Prop would still
  // point at the arrays of its source, so keep the original alive and hand out ptr() instead of
  // copying.
  std::vector<cl_uint> ready, vid;
  cl_event_wait_properties_zrv p{};
  Prop(std::vector<cl_uint> r, std::vector<cl_uint> v) : ready(std::move(r)), vid(std::move(v)) {
    p = {static_cast<cl_uint>(vid.size()), ready.data(), vid.data()};
  }
  // The wait struct is passed for wake settings too, which relies on both structs holding the
  // count, the ready flags and the ids in the same order.
  void* ptr() { return &p; }
};

// Ready flags alternate from 0 and ids count up from first: props(3, 20) gives flags 0, 1, 0 and
// ids 20, 21, 22. With n = 0 both arrays are empty and the count is 0, which is the case the
// setters must refuse.
Prop props(cl_uint n, cl_uint first = 40) {
  std::vector<cl_uint> r, v;
  for (cl_uint i = 0; i < n; ++i) {
    r.push_back(i % 2);
    v.push_back(first + i);
  }
  return Prop(r, v);
}

// Helpers shared by the tests below: plain user events, the property as a query answers it, the
// reference count, and a copy command that can wait for other events.
class HseProperties : public BatchEnv {
 protected:
  cl_event userEvent() {
    // Starts at a value other than CL_SUCCESS, so a call that never writes it fails the check.
    cl_int err = 1;
    cl_event e = clCreateUserEvent(ctx_, &err);
    EXPECT_EQ(err, CL_SUCCESS);
    return e;
  }
  // The property a query answers: its count and copies of its arrays.
  static std::vector<cl_uint> answered(cl_event e, cl_uint param, cl_uint* num = nullptr) {
    // The result is one flat list, ids first and ready flags after them: ids 10, 11 with flags 0,
    // 1 come back as {10, 11, 0, 1}. The event must have the property, otherwise the query itself
    // fails the test.
    cl_event_wait_properties_zrv p{};
    size_t size = 0;
    EXPECT_EQ(clGetEventInfo(e, param, sizeof p, &p, &size), CL_SUCCESS);
    EXPECT_EQ(size, sizeof p);
    // The flat list holds two values per entry, so a caller that wants the count as the query
    // reported it asks for it here.
    if (num) *num = p.num_wait;
    std::vector<cl_uint> out;
    for (cl_uint i = 0; i < p.num_wait; ++i) out.push_back(p.vid[i]);
    for (cl_uint i = 0; i < p.num_wait; ++i) out.push_back(p.vid_ready[i]);
    return out;
  }
  static cl_uint refs(cl_event e) {
    cl_uint n = 0;
    EXPECT_EQ(clGetEventInfo(e, CL_EVENT_REFERENCE_COUNT, sizeof n, &n, nullptr), CL_SUCCESS);
    return n;
  }
  cl_int copyIn(cl_batch_zrv b, cl_mem src, cl_mem dst, std::vector<cl_event> waits, cl_event* out) {
    cl_copy_buffer_desc_zrv d{CL_COPY_CMD_DESC_COPY_BUF_ZRV, CL_DMA_EDMA, src, dst, 0, 0, 16};
    // An empty wait list goes in as count 0 with a null pointer. The caller may pass a null out
    // when it expects no event; an event it does receive has to be released with
    // rtReleaseBatchEvent.
    return rtBatchCopyBufferAdvance(b, CL_COMMAND_COPY_BUFFER, &d, static_cast<uint32_t>(waits.size()),
                                    waits.empty() ? nullptr : waits.data(), out, nullptr);
  }
};

}  // namespace

// The table sits on both sides of each limit: a wait takes 1 to 4 entries, a wake exactly 1.
TEST_F(HseProperties, CountsOfEachDirection) {
  struct Case {
    cl_uint type;
    cl_uint num;
    cl_int expected;
    const char* line;
  };
  const Case cases[] = {
      {CL_EVENT_PROPERTY_WAIT_ZRV, 0, CL_INVALID_VALUE,
       "[RT_ERROR][_rtSetEventWaitPropertyZRV] cl_event_wait_properties_zrv: num_wait is 0.\n"},
      {CL_EVENT_PROPERTY_WAIT_ZRV, 1, CL_SUCCESS, "[RT_INFO] HSE USR2RT: wait number = 1 to event.\n"},
      {CL_EVENT_PROPERTY_WAIT_ZRV, 4, CL_SUCCESS, "[RT_INFO] HSE USR2RT: wait number = 4 to event.\n"},
      {CL_EVENT_PROPERTY_WAIT_ZRV, 5, CL_INVALID_VALUE,
       "[RT_ERROR][_rtSetEventWaitPropertyZRV] cl_event_wait_properties_zrv: num_wait > 4 is not supported.\n"},
      {CL_EVENT_PROPERTY_WAKE_ZRV, 0, CL_INVALID_VALUE,
       "[RT_ERROR][_rtSetEventWakePropertyZRV] cl_event_wake_properties_zrv: num_wake is 0.\n"},
      {CL_EVENT_PROPERTY_WAKE_ZRV, 1, CL_SUCCESS, "[RT_INFO] HSE USR2RT: wake number = 1 to event.\n"},
      {CL_EVENT_PROPERTY_WAKE_ZRV, 2, CL_INVALID_VALUE,
       "[RT_ERROR][_rtSetEventWakePropertyZRV] cl_event_wake_properties_zrv: num_wake > 1 is not supported.\n"},
  };
  for (const Case& c : cases) {
    // A fresh event per case, so that after a refusal an empty slot can only mean that nothing was
    // stored, not that an earlier property was kept.
    cl_event e = userEvent();
    Prop p = props(c.num);
    LogCapture log;
    EXPECT_EQ(clSetEventPropertyZRV(ctx_, &e, c.type, p.ptr()), c.expected) << std::hex << c.type << " " << c.num;
    EXPECT_TRUE(log.has(c.line)) << log.dump();
    if (c.expected == CL_SUCCESS) {
      // Built in the order answered() uses, ids and then flags: four entries give {40, 41, 42, 43,
      // 0, 1, 0, 1}.
      std::vector<cl_uint> want(p.vid);
      want.insert(want.end(), p.ready.begin(), p.ready.end());
      EXPECT_EQ(answered(e, c.type), want);
    } else {
      // A refused setting leaves the event without the property.
      cl_event_wait_properties_zrv out{};
      // An empty slot shows up as CL_INVALID_VALUE from the query, which is how these tests
      // recognise a missing property.
      EXPECT_EQ(clGetEventInfo(e, c.type, sizeof out, &out, nullptr), CL_INVALID_VALUE);
    }
    EXPECT_EQ(clReleaseEvent(e), CL_SUCCESS);
  }
}

TEST_F(HseProperties, SecondSettingReplacesTheArraysOfTheSameRecord) {
  cl_event e = userEvent();
  Prop first = props(2, 10);
  LogCapture log;
  ASSERT_EQ(clSetEventPropertyZRV(ctx_, &e, CL_EVENT_PROPERTY_WAIT_ZRV, first.ptr()), CL_SUCCESS);
  // Borrowed from the event and valid only while some event holds it. Its address is kept to prove
  // that the next setting reuses the record, which matters once commands share it.
  _rt_event_hse_property* rec = rtGetEventRecord(e)->properties.wait_property;
  EXPECT_TRUE(log.contains("Event Property: HSE wait_property " + android_string_format("%p", (void*)rec) +
                           " created.")) << log.dump();
  // The application's arrays are copied, not kept.
  first.vid[0] = 99;
  EXPECT_EQ(answered(e, CL_EVENT_PROPERTY_WAIT_ZRV), (std::vector<cl_uint>{10, 11, 0, 1}));

  // Longer than the first setting, three entries against two, so the old arrays cannot simply be
  // overwritten in place.
  Prop second = props(3, 20);
  ASSERT_EQ(clSetEventPropertyZRV(ctx_, &e, CL_EVENT_PROPERTY_WAIT_ZRV, second.ptr()), CL_SUCCESS);
  EXPECT_EQ(rtGetEventRecord(e)->properties.wait_property, rec);
  EXPECT_TRUE(log.contains("Event Property: HSE wait_property " + android_string_format("%p", (void*)rec) +
                           " updated.")) << log.dump();
  cl_uint num = 0;
  EXPECT_EQ(answered(e, CL_EVENT_PROPERTY_WAIT_ZRV, &num), (std::vector<cl_uint>{20, 21, 22, 0, 1, 0}));
  EXPECT_EQ(num, 3u);
  // A refused update keeps what was there.
  Prop bad = props(5);
  // The count has to be checked before the old arrays are given up; otherwise the refused update
  // would lose the ids 20 to 22.
  EXPECT_EQ(clSetEventPropertyZRV(ctx_, &e, CL_EVENT_PROPERTY_WAIT_ZRV, bad.ptr()), CL_INVALID_VALUE);
  EXPECT_EQ(answered(e, CL_EVENT_PROPERTY_WAIT_ZRV), (std::vector<cl_uint>{20, 21, 22, 0, 1, 0}));
  EXPECT_EQ(clReleaseEvent(e), CL_SUCCESS);
}

TEST_F(HseProperties, RefusedArguments) {
  cl_event e = userEvent();
  Prop p = props(1);
  LogCapture log;
  EXPECT_EQ(clSetEventPropertyZRV(ctx_, nullptr, CL_EVENT_PROPERTY_WAIT_ZRV, p.ptr()), CL_INVALID_EVENT);
  EXPECT_TRUE(log.has("[RT_ERROR][rtSetEventPropertyZRV] event should not be NULL.\n")) << log.dump();
  // A live object of the wrong kind: the pointer is neither null nor stale, so only a check of
  // what the handle refers to can refuse it.
  cl_event bogus = reinterpret_cast<cl_event>(ctx_);
  EXPECT_EQ(clSetEventPropertyZRV(ctx_, &bogus, CL_EVENT_PROPERTY_WAIT_ZRV, p.ptr()), CL_INVALID_EVENT);
  EXPECT_TRUE(log.has("[RT_ERROR][rtSetEventPropertyZRV] batch_event is not NULL but invalid.\n")) << log.dump();
  // 0x2202 is 8706 in decimal, the form the log line uses.
  EXPECT_EQ(clSetEventPropertyZRV(ctx_, &e, 0x2202, p.ptr()), CL_INVALID_VALUE);
  EXPECT_TRUE(log.has("[RT_ERROR][_rtSetEventPropertyZRV] cl_event_property_type: type 8706 is unknown.\n"))
      << log.dump();
  // A missing property or missing arrays are refused, never read.
  EXPECT_EQ(clSetEventPropertyZRV(ctx_, &e, CL_EVENT_PROPERTY_WAIT_ZRV, nullptr), CL_INVALID_VALUE);
  // A count of 1 passes the wake limit, so the refusal has to come from the null arrays.
  cl_event_wake_properties_zrv no_arrays{1, nullptr, nullptr};
  EXPECT_EQ(clSetEventPropertyZRV(ctx_, &e, CL_EVENT_PROPERTY_WAKE_ZRV, &no_arrays), CL_INVALID_VALUE);
  // Read from the record itself, after every refusal above, to show that none of them left a
  // half-made property behind.
  EXPECT_EQ(rtGetEventRecord(e)->properties.wait_property, nullptr);
  EXPECT_EQ(rtGetEventRecord(e)->properties.wake_property, nullptr);
  EXPECT_EQ(clReleaseEvent(e), CL_SUCCESS);
}

// The event made for a NULL *event is the application's with one reference: one release ends it.
TEST_F(HseProperties, NullEventMakesAUserEventTheApplicationOwns) {
  // The context may already have objects attached, so the test compares against this starting
  // count rather than a fixed number.
  const uint32_t listed = rtContextAttachedCount(ctx_);
  cl_event e = nullptr;
  Prop p = props(2);
  ASSERT_EQ(clSetEventPropertyZRV(ctx_, &e, CL_EVENT_PROPERTY_WAIT_ZRV, p.ptr()), CL_SUCCESS);
  ASSERT_NE(e, nullptr);
  // Zero is CL_COMPLETE, so a query that wrote nothing could not pass for CL_SUBMITTED.
  cl_int status = 0;
  cl_command_type type = 0;
  EXPECT_EQ(clGetEventInfo(e, CL_EVENT_COMMAND_EXECUTION_STATUS, sizeof status, &status, nullptr), CL_SUCCESS);
  EXPECT_EQ(clGetEventInfo(e, CL_EVENT_COMMAND_TYPE, sizeof type, &type, nullptr), CL_SUCCESS);
  EXPECT_EQ(status, CL_SUBMITTED);
  EXPECT_EQ(type, static_cast<cl_command_type>(CL_COMMAND_USER));
  EXPECT_EQ(refs(e), 1u);
  EXPECT_EQ(rtContextAttachedCount(ctx_), listed + 1);
  EXPECT_EQ(answered(e, CL_EVENT_PROPERTY_WAIT_ZRV).size(), 4u);
  // Taken while the event is alive, because e must not be used after the release; the saved handle
  // can still be asked about.
  const uint64_t handle = rtHandleOf(e);
  EXPECT_EQ(clReleaseEvent(e), CL_SUCCESS);
  EXPECT_FALSE(rtIsHandleValid(handle));
  EXPECT_EQ(rtContextAttachedCount(ctx_), listed);

  // A refused property still hands out the event it made.
  cl_event made = nullptr;
  Prop bad = props(5);
  // The event is made before the property is checked, so a caller has to release it even when the
  // call returns an error.
  EXPECT_EQ(clSetEventPropertyZRV(ctx_, &made, CL_EVENT_PROPERTY_WAIT_ZRV, bad.ptr()), CL_INVALID_VALUE);
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(refs(made), 1u);
  EXPECT_EQ(clReleaseEvent(made), CL_SUCCESS);
  // An invalid context makes nothing.
  cl_event none = nullptr;
  // The context is checked before any event is made, so this failure leaves nothing to release.
  EXPECT_EQ(clSetEventPropertyZRV(nullptr, &none, CL_EVENT_PROPERTY_WAIT_ZRV, p.ptr()), CL_INVALID_CONTEXT);
  EXPECT_EQ(none, nullptr);
}

TEST_F(HseProperties, ClearEmptiesBothSlots) {
  cl_event e = userEvent();
  // Clearing an event that has no property succeeds, and clear needs no property pointer in this
  // form.
  EXPECT_EQ(clSetEventPropertyZRV(ctx_, &e, CL_EVENT_PROPERTY_CLEAR_ZRV, nullptr), CL_SUCCESS);
  Prop w = props(2), k = props(1);
  ASSERT_EQ(clSetEventPropertyZRV(ctx_, &e, CL_EVENT_PROPERTY_WAIT_ZRV, w.ptr()), CL_SUCCESS);
  ASSERT_EQ(clSetEventPropertyZRV(ctx_, &e, CL_EVENT_PROPERTY_WAKE_ZRV, k.ptr()), CL_SUCCESS);
  EXPECT_EQ(clSetEventPropertyZRV(ctx_, &e, CL_EVENT_PROPERTY_CLEAR_ZRV, nullptr), CL_SUCCESS);
  cl_event_wait_properties_zrv out{};
  EXPECT_EQ(clGetEventInfo(e, CL_EVENT_PROPERTY_WAIT_ZRV, sizeof out, &out, nullptr), CL_INVALID_VALUE);
  EXPECT_EQ(clGetEventInfo(e, CL_EVENT_PROPERTY_WAKE_ZRV, sizeof out, &out, nullptr), CL_INVALID_VALUE);
  EXPECT_EQ(clReleaseEvent(e), CL_SUCCESS);
}

// Unlike the plain setter, the batch form ties the new event to a batch, gives it the created
// status instead of CL_SUBMITTED and leaves the context's count unchanged.
TEST_F(HseProperties, BatchFormMakesAUserBatchEventOfItsBatch) {
  cl_batch_zrv b = batch("hse_user");
  const uint32_t listed = rtContextAttachedCount(ctx_);
  cl_event u = nullptr;
  Prop p = props(2);
  LogCapture log;
  ASSERT_EQ(clSetBatchEventPropertyZRV(ctx_, b, &u, CL_EVENT_PROPERTY_WAIT_ZRV, p.ptr()), CL_SUCCESS);
  _rt_event* ev = rtGetEventRecord(u);
  ASSERT_NE(ev, nullptr);
  EXPECT_EQ(ev->cmd_type, static_cast<uint32_t>(CL_COMMAND_USER));
  // This back pointer is what must be reset when the batch goes first, as the last test checks.
  EXPECT_EQ(ev->parent_batch, static_cast<void*>(b));
  EXPECT_EQ(ev->cmd_exec_status, static_cast<cl_int>(RT_EVENT_STATUS_CREATED));
  EXPECT_EQ(refs(u), 1u);
  // Not listed in the context: the application's release is its end.
  EXPECT_EQ(rtContextAttachedCount(ctx_), listed);

  // A NULL property is refused after the event is made; the event stays the application's.
  cl_event u2 = nullptr;
  EXPECT_EQ(clSetBatchEventPropertyZRV(ctx_, b, &u2, CL_EVENT_PROPERTY_WAKE_ZRV, nullptr), CL_INVALID_VALUE);
  EXPECT_TRUE(log.has("[RT_ERROR][rtSetBatchEventPropertyZRV] property ptr is NULL.\n")) << log.dump();
  ASSERT_NE(u2, nullptr);
  EXPECT_EQ(rtReleaseBatchEvent(u2), CL_SUCCESS);

  cl_event none = nullptr;
  // A missing batch is refused before an event is made, while a null event pointer is refused
  // outright because there is nowhere to return one.
  EXPECT_EQ(clSetBatchEventPropertyZRV(ctx_, nullptr, &none, CL_EVENT_PROPERTY_WAIT_ZRV, p.ptr()),
            CL_INVALID_BATCH_OBJECT_ZRV);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(clSetBatchEventPropertyZRV(ctx_, b, nullptr, CL_EVENT_PROPERTY_WAIT_ZRV, p.ptr()), CL_INVALID_EVENT);
  EXPECT_TRUE(log.has("[RT_ERROR][rtSetBatchEventPropertyZRV] batch_event should not be NULL.\n")) << log.dump();
  EXPECT_EQ(rtReleaseBatchEvent(u), CL_SUCCESS);
}

// A command's own event takes a wake property directly, but a wait can reach it only through a
// user batch event in its wait list, as the next test shows.
TEST_F(HseProperties, WaitPropertyGoesOnlyToUserBatchEvents) {
  cl_batch_zrv b = batch("hse_cmds");
  cl_mem a = buffer(64), c = buffer(64);
  cl_event cmd = nullptr;
  ASSERT_EQ(copyIn(b, a, c, {}, &cmd), CL_SUCCESS);
  Prop w = props(1), k = props(1, 7);
  LogCapture log;
  EXPECT_EQ(clSetBatchEventPropertyZRV(ctx_, b, &cmd, CL_EVENT_PROPERTY_WAIT_ZRV, w.ptr()), CL_INVALID_VALUE);
  EXPECT_TRUE(log.has("[RT_ERROR][rtSetBatchEventPropertyZRV] batch_event: wait property should not be directly "
                      "assigned to a setup batch event.\n"))
      << log.dump();
  EXPECT_EQ(rtGetEventRecord(cmd)->properties.wait_property, nullptr);
  EXPECT_EQ(clSetBatchEventPropertyZRV(ctx_, b, &cmd, CL_EVENT_PROPERTY_WAKE_ZRV, k.ptr()), CL_SUCCESS);
  EXPECT_EQ(answered(cmd, CL_EVENT_PROPERTY_WAKE_ZRV), (std::vector<cl_uint>{7, 0}));
  EXPECT_EQ(rtReleaseBatchEvent(cmd), CL_SUCCESS);
}

// Both commands that wait for the user batch event refer to its one record, and later updates
// reach them; the record outlives every holder but the last.
TEST_F(HseProperties, HandOverToTwoCommandsSharesTheRecord) {
  cl_batch_zrv b = batch("hse_share");
  cl_mem a = buffer(64), c = buffer(64);
  cl_event u = nullptr;
  Prop p = props(2, 30);
  ASSERT_EQ(clSetBatchEventPropertyZRV(ctx_, b, &u, CL_EVENT_PROPERTY_WAIT_ZRV, p.ptr()), CL_SUCCESS);
  cl_event c1 = nullptr, c2 = nullptr;
  ASSERT_EQ(copyIn(b, a, c, {u}, &c1), CL_SUCCESS);
  ASSERT_EQ(copyIn(b, c, a, {u}, &c2), CL_SUCCESS);
  _rt_event_hse_property* rec = rtGetEventRecord(u)->properties.wait_property;
  EXPECT_EQ(rtGetEventRecord(c1)->properties.wait_property, rec);
  EXPECT_EQ(rtGetEventRecord(c2)->properties.wait_property, rec);
  // One owner each for u, c1 and c2.
  EXPECT_EQ(rec->owners, 3u);

  Prop update = props(1, 50);
  ASSERT_EQ(clSetBatchEventPropertyZRV(ctx_, b, &u, CL_EVENT_PROPERTY_WAIT_ZRV, update.ptr()), CL_SUCCESS);
  // The update went to u alone, yet c2 answers id 50 with flag 0, because the shared record was
  // changed in place and not replaced by a new one.
  EXPECT_EQ(answered(c2, CL_EVENT_PROPERTY_WAIT_ZRV), (std::vector<cl_uint>{50, 0}));

  // Clearing the user event leaves the commands theirs.
  ASSERT_EQ(clSetBatchEventPropertyZRV(ctx_, b, &u, CL_EVENT_PROPERTY_CLEAR_ZRV, p.ptr()), CL_SUCCESS);
  // Clear gives up only the hold of u, taking the owners from 3 to 2. Reading rec is still valid
  // here because c1 and c2 keep it alive; after the releases below it is not.
  EXPECT_EQ(rec->owners, 2u);
  EXPECT_EQ(answered(c1, CL_EVENT_PROPERTY_WAIT_ZRV), (std::vector<cl_uint>{50, 0}));
  for (cl_event e : {c1, c2, u}) EXPECT_EQ(rtReleaseBatchEvent(e), CL_SUCCESS);
}

// The application may keep a user batch event after its batch is gone; listing it then is
// refused like any event without a batch, and nothing reads the freed batch.
TEST_F(HseProperties, UserBatchEventOutlivesItsBatch) {
  cl_batch_zrv gone = batch("hse_gone");
  cl_event u = nullptr;
  Prop p = props(1);
  ASSERT_EQ(clSetBatchEventPropertyZRV(ctx_, gone, &u, CL_EVENT_PROPERTY_WAIT_ZRV, p.ptr()), CL_SUCCESS);
  // The batch keeps a set of its user events, so that on its own release it can find them and
  // reset their parent_batch.
  EXPECT_EQ(rtGetBatch(gone)->user_events.count(rtGetEventRecord(u)), 1u);
  EXPECT_EQ(rtReleaseBatch(gone), CL_SUCCESS);
  released(gone);
  EXPECT_EQ(rtGetEventRecord(u)->parent_batch, nullptr);

  cl_batch_zrv other = batch("hse_other");
  cl_mem a = buffer(64), c = buffer(64);
  // The event still has its wait property, but without a batch it cannot be listed. No event is
  // asked for, since the copy is expected to fail.
  EXPECT_EQ(copyIn(other, a, c, {u}, nullptr), CL_INVALID_EVENT_WAIT_LIST);
  // Releasing the event now has to work without its batch, which no longer exists.
  EXPECT_EQ(rtReleaseBatchEvent(u), CL_SUCCESS);

  // Released first, the event leaves its batch's set.
  cl_event u2 = nullptr;
  ASSERT_EQ(clSetBatchEventPropertyZRV(ctx_, other, &u2, CL_EVENT_PROPERTY_WAIT_ZRV, p.ptr()), CL_SUCCESS);
  EXPECT_EQ(rtReleaseBatchEvent(u2), CL_SUCCESS);
  // The opposite order: if the event stayed in the set, the batch's later release would reach a
  // freed event. The set is empty also because the refused copy above never added u to this batch.
  EXPECT_TRUE(rtGetBatch(other)->user_events.empty());
}
