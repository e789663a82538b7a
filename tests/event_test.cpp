// Events through the exported functions: user events, information queries, retain and
// release, callbacks pending at release, and objects that are not events.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "event_test_env.h"
#include "log_capture.h"
#include "rt_context.h"

using event_test::EventEnv;
using event_test::mutexFree;
using event_test::recordOf;

namespace {

// Goes through the same formatter as the expected entry lines further down, so a pointer has one
// spelling in all of these comparisons.
std::string hex(const void* p) { return android_string_format("%p", p); }

// The variable passed in sets the buffer size: a cl_int offers 4 bytes, a cl_context 8 on a 64-bit
// build. Tests that need a wrong size call clGetEventInfo directly.
template <typename T>
cl_int query(cl_event ev, cl_event_info param, T* value, size_t* size_ret = nullptr) {
  return clGetEventInfo(ev, param, sizeof(T), value, size_ret);
}

// Adds nothing to the base and exists to name the suite. Each test runs on a new fixture object,
// so it starts with its own context in ctx_.
class Events : public EventEnv {};

}  // namespace

TEST_F(Events, UserEventAnswersItsFields) {
  // Starts at 1 because CL_SUCCESS is 0: the check after the call then proves that err was really
  // written.
  cl_int err = 1;
  cl_event ev = clCreateUserEvent(ctx_, &err);
  ASSERT_EQ(err, CL_SUCCESS);
  ASSERT_NE(ev, nullptr);

  cl_command_type type = 0;
  cl_int status = 0;
  cl_uint refs = 0;
  cl_context ctx = nullptr;
  // Starts non-null so that the null answer below can be told from a query that wrote nothing.
  cl_command_queue queue = reinterpret_cast<cl_command_queue>(1);
  size_t size = 0;
  EXPECT_EQ(query(ev, CL_EVENT_COMMAND_TYPE, &type, &size), CL_SUCCESS);
  EXPECT_EQ(type, static_cast<cl_command_type>(CL_COMMAND_USER));
  EXPECT_EQ(size, 4u);
  EXPECT_EQ(query(ev, CL_EVENT_COMMAND_EXECUTION_STATUS, &status), CL_SUCCESS);
  EXPECT_EQ(status, CL_SUBMITTED);
  EXPECT_EQ(query(ev, CL_EVENT_CONTEXT, &ctx, &size), CL_SUCCESS);
  EXPECT_EQ(ctx, ctx_);
  EXPECT_EQ(size, 8u);
  EXPECT_EQ(query(ev, CL_EVENT_COMMAND_QUEUE, &queue), CL_SUCCESS);
  EXPECT_EQ(queue, nullptr);
  EXPECT_EQ(query(ev, CL_EVENT_REFERENCE_COUNT, &refs), CL_SUCCESS);
  EXPECT_EQ(refs, 1u);

  // The count goes from 1 to 2 and back to 1, so this first release must leave the event alive;
  // the second one ends it.
  EXPECT_EQ(clRetainEvent(ev), CL_SUCCESS);
  EXPECT_EQ(query(ev, CL_EVENT_REFERENCE_COUNT, &refs), CL_SUCCESS);
  EXPECT_EQ(refs, 2u);
  EXPECT_EQ(clReleaseEvent(ev), CL_SUCCESS);
  EXPECT_EQ(query(ev, CL_EVENT_REFERENCE_COUNT, &refs), CL_SUCCESS);
  EXPECT_EQ(refs, 1u);
  // The context lists its user events until they are released.
  EXPECT_EQ(clReleaseEvent(ev), CL_SUCCESS);
  // CL_INVALID_VALUE means the context has no such event in its list any more, so the final
  // release had already taken it out. ev is a stale pointer by now and must not be used as an
  // event.
  EXPECT_EQ(rtContextRemoveEvent(ctx_, ev), CL_INVALID_VALUE);
}

TEST_F(Events, UserEventInAnInvalidContextIsRefused) {
  cl_int err = 0;
  EXPECT_EQ(clCreateUserEvent(nullptr, &err), nullptr);
  EXPECT_EQ(err, CL_INVALID_CONTEXT);
  // The error pointer is optional, so the refusal path must also work without a place to store the
  // code.
  EXPECT_EQ(clCreateUserEvent(nullptr, nullptr), nullptr);
}

TEST_F(Events, CommandNeverQueuedReportsStatusFive) {
  cl_event ev = cmdEvent(CL_COMMAND_READ_BUFFER);
  cl_int status = 0;
  EXPECT_EQ(query(ev, CL_EVENT_COMMAND_EXECUTION_STATUS, &status), CL_SUCCESS);
  // The standard statuses run from CL_COMPLETE, 0, to CL_QUEUED, 3. An event that was created but
  // never enqueued answers a value outside that range, so code that compares statuses has to allow
  // for it.
  EXPECT_EQ(status, 5);
  EXPECT_EQ(clReleaseEvent(ev), CL_SUCCESS);
}

TEST_F(Events, EntryAndReleaseLines) {
  cl_event ev = userEvent();
  // Opened after the event is created, so the captured text starts with the release.
  LogCapture log(0x1F);
  EXPECT_EQ(clReleaseEvent(ev), CL_SUCCESS);
  EXPECT_TRUE(log.has("[RT_API] clReleaseEvent(" + hex(ev) + ")\n")) << log.dump();
  EXPECT_TRUE(log.has("[RT_INFO] rtReleaseEvent ret = 0\n")) << log.dump();
  // Looks for a fragment, without the prefix and line end that the two checks above spell out, so
  // the failure message is caught in whatever line it appears.
  EXPECT_FALSE(log.contains("rtReleaseHandle return fail")) << log.dump();
}

TEST_F(Events, RefusedQueriesLeaveTheMutexFree) {
  cl_event ev = userEvent();
  _rt_event* rec = recordOf(ev);
  struct Case {
    cl_event_info param;
    // For the first five cases this is one less than needed: 7 for an 8-byte handle, 3 for a
    // 4-byte number. The rest offer all 64 bytes of buf, so a short buffer cannot be what gets
    // them refused.
    size_t size;
  };
  // A buffer one byte short of each answer, an unknown parameter, and the HSE properties of
  // an event that has none.
  const std::vector<Case> cases = {
      {CL_EVENT_COMMAND_QUEUE, 7},
      {CL_EVENT_COMMAND_TYPE, 3},
      {CL_EVENT_REFERENCE_COUNT, 3},
      {CL_EVENT_COMMAND_EXECUTION_STATUS, 3},
      {CL_EVENT_CONTEXT, 7},
      {CL_PROFILING_COMMAND_QUEUED, 64},
      {0x11D5, 64},
      {CL_EVENT_PROPERTY_WAIT_ZRV, 64},
      {CL_EVENT_PROPERTY_WAKE_ZRV, 64},
  };
  for (const Case& c : cases) {
    unsigned char buf[64];
    // The 0xAB fill and the 99 below are marks: a refused query must leave both the buffer and the
    // returned size as they were.
    memset(buf, 0xAB, sizeof(buf));
    size_t size_ret = 99;
    EXPECT_EQ(clGetEventInfo(ev, c.param, c.size, buf, &size_ret), CL_INVALID_VALUE) << std::hex << c.param;
    EXPECT_EQ(size_ret, 99u) << std::hex << c.param;
    EXPECT_EQ(buf[0], 0xAB) << std::hex << c.param;
    // Checked after each case, since an error path that returns without unlocking would otherwise
    // show up only as a later call that hangs.
    EXPECT_TRUE(mutexFree(rec)) << std::hex << c.param;
  }
  // The event stays usable.
  cl_int status = 0;
  EXPECT_EQ(query(ev, CL_EVENT_COMMAND_EXECUTION_STATUS, &status), CL_SUCCESS);
  EXPECT_EQ(clReleaseEvent(ev), CL_SUCCESS);
}

TEST_F(Events, SizeOnlyQueries) {
  cl_event ev = userEvent();
  const std::vector<std::pair<cl_event_info, size_t>> sizes = {
      {CL_EVENT_COMMAND_QUEUE, 8}, {CL_EVENT_COMMAND_TYPE, 4}, {CL_EVENT_REFERENCE_COUNT, 4},
      {CL_EVENT_COMMAND_EXECUTION_STATUS, 4}, {CL_EVENT_CONTEXT, 8}};
  for (auto [param, expected] : sizes) {
    size_t size = 0;
    // Size 0 with a null buffer asks just for the length, so the size check that refuses short
    // buffers must not apply here.
    EXPECT_EQ(clGetEventInfo(ev, param, 0, nullptr, &size), CL_SUCCESS) << std::hex << param;
    EXPECT_EQ(size, expected) << std::hex << param;
  }
  // A larger buffer takes the answer and keeps the rest.
  unsigned char buf[16];
  memset(buf, 0xAB, sizeof(buf));
  EXPECT_EQ(clGetEventInfo(ev, CL_EVENT_COMMAND_EXECUTION_STATUS, sizeof(buf), buf, nullptr), CL_SUCCESS);
  cl_int status = 0;
  memcpy(&status, buf, 4);
  EXPECT_EQ(status, CL_SUBMITTED);
  // The status fills bytes 0 to 3 of the 16, so byte 4 is the first one that must keep its mark.
  EXPECT_EQ(buf[4], 0xAB);
  EXPECT_EQ(clReleaseEvent(ev), CL_SUCCESS);
}

TEST_F(Events, HsePropertiesAreAnsweredAsTheApplicationsLayout) {
  cl_event ev = userEvent();
  _rt_event* rec = recordOf(ev);
  // The property and both of its arrays come from rtMemAlloc because the event's release frees
  // them; stack memory or new would not match that.
  auto* wake = static_cast<_rt_event_hse_property*>(rtMemAlloc(sizeof(_rt_event_hse_property)));
  wake->owners = 1;
  wake->prop.num_wait = 1;
  wake->prop.vid_ready = static_cast<cl_uint*>(rtMemAlloc(4));
  wake->prop.vid = static_cast<cl_uint*>(rtMemAlloc(4));
  wake->prop.vid[0] = 77;
  // From here the event owns the property, so the test must not free it.
  rec->properties.wake_property = wake;

  cl_event_wake_properties_zrv got{};
  size_t size = 0;
  EXPECT_EQ(query(ev, CL_EVENT_PROPERTY_WAKE_ZRV, &got, &size), CL_SUCCESS);
  EXPECT_EQ(size, 24u);
  EXPECT_EQ(got.num_wake, 1u);
  // The answer holds the record's own array pointer and not a copy, so got.vid is good only until
  // the event is released.
  EXPECT_EQ(got.vid, wake->prop.vid);
  EXPECT_EQ(got.vid[0], 77u);
  // One byte short of the 24 reported above.
  EXPECT_EQ(clGetEventInfo(ev, CL_EVENT_PROPERTY_WAKE_ZRV, 23, &got, nullptr), CL_INVALID_VALUE);
  // Only the wake side was filled in, and having one property must not make the other answerable.
  EXPECT_EQ(query(ev, CL_EVENT_PROPERTY_WAIT_ZRV, &got), CL_INVALID_VALUE);
  EXPECT_TRUE(mutexFree(rec));
  // The release frees the property with its arrays.
  EXPECT_EQ(clReleaseEvent(ev), CL_SUCCESS);
}

TEST_F(Events, BatchGroupEventAnswersTheImplicitCommandType) {
  cl_event kernel = cmdEvent(CL_COMMAND_BATCH_GROUP_ZRV);
  cl_event copy = cmdEvent(CL_COMMAND_BATCH_GROUP_ZRV);
  cl_event group = cmdEvent(CL_COMMAND_BATCH_GROUP_ZRV);
  // All three events are created with the same type; this entry in the context is what makes the
  // type query answer differently for two of them.
  ASSERT_EQ(rtContextAddImplicitEnqueueEvent(ctx_, kernel, CL_COMMAND_NDRANGE_KERNEL), CL_SUCCESS);
  ASSERT_EQ(rtContextAddImplicitEnqueueEvent(ctx_, copy, CL_COMMAND_COPY_BUFFER), CL_SUCCESS);

  cl_command_type type = 0;
  EXPECT_EQ(query(kernel, CL_EVENT_COMMAND_TYPE, &type), CL_SUCCESS);
  EXPECT_EQ(type, static_cast<cl_command_type>(CL_COMMAND_NDRANGE_KERNEL));
  EXPECT_EQ(query(copy, CL_EVENT_COMMAND_TYPE, &type), CL_SUCCESS);
  EXPECT_EQ(type, static_cast<cl_command_type>(CL_COMMAND_COPY_BUFFER));
  // A group enqueued by the application has no entry and answers its own type.
  EXPECT_EQ(query(group, CL_EVENT_COMMAND_TYPE, &type), CL_SUCCESS);
  EXPECT_EQ(type, static_cast<cl_command_type>(CL_COMMAND_BATCH_GROUP_ZRV));

  // The final release takes the entry out.
  EXPECT_EQ(clReleaseEvent(kernel), CL_SUCCESS);
  uint32_t recorded = 1;
  // The entry is looked up by event, so one left behind could later match a new event that happens
  // to get the same address.
  EXPECT_EQ(rtContextFindCmdFromImplicitEvent(ctx_, kernel, &recorded), CL_INVALID_VALUE);
  EXPECT_EQ(clReleaseEvent(copy), CL_SUCCESS);
  EXPECT_EQ(clReleaseEvent(group), CL_SUCCESS);
}

namespace {
// Passed to the callbacks as user data. They only record what they see, and the test asserts on it
// once the release has returned.
struct Fired {
  std::vector<std::pair<int, cl_int>> calls;  // (callback id, status)
  // Combined with AND on each call, so a single callback that finds the mutex held leaves it false
  // for good.
  bool mutexWasFree = true;
  // Four raw bytes with no terminator, so it has to be compared with an explicit length.
  char tag[4] = {};
  // This result and the two below start at 0, which is CL_SUCCESS, so a call that never happened
  // cannot pass for a refused one.
  cl_int infoOnOwnEvent = 0;
  cl_int retainOwnEvent = 0;
  cl_int releaseOwnEvent = 0;
};

// Each Id gives a separate function with the same body, which lets callbacks sharing one Fired be
// told apart by the number they record.
template <int Id>
void CL_CALLBACK onRelease(cl_event ev, cl_int status, void* user) {
  auto* f = static_cast<Fired*>(user);
  f->calls.emplace_back(Id, status);
  // recordOf converts the handle without checking it, which is needed here because the event is
  // already invalid while its record still exists.
  _rt_event* rec = recordOf(ev);
  f->mutexWasFree = f->mutexWasFree && mutexFree(rec);
  memcpy(f->tag, rec->tag, 4);
  cl_int status_now = 0;
  f->infoOnOwnEvent = clGetEventInfo(ev, CL_EVENT_COMMAND_EXECUTION_STATUS, 4, &status_now, nullptr);
  f->retainOwnEvent = clRetainEvent(ev);
  f->releaseOwnEvent = clReleaseEvent(ev);
}
}  // namespace

TEST_F(Events, PendingCallbacksFireAtReleaseNewestFirst) {
  cl_event ev = userEvent();
  _rt_event* rec = recordOf(ev);
  Fired fired;
  ASSERT_EQ(rtEventPushCallback(rec, onRelease<1>, CL_COMPLETE, &fired), CL_SUCCESS);
  ASSERT_EQ(rtEventPushCallback(rec, onRelease<2>, CL_RUNNING, &fired), CL_SUCCESS);

  EXPECT_EQ(clReleaseEvent(ev), CL_SUCCESS);
  // The event is still CL_SUBMITTED, so neither callback has run before the release. Callback 1
  // was pushed first and 2 second, so 2 comes out first, and both get -1 instead of the
  // CL_COMPLETE and CL_RUNNING they were registered for.
  EXPECT_EQ(fired.calls, (std::vector<std::pair<int, cl_int>>{{2, -1}, {1, -1}}));
}

// A callback may use its own event: it runs without the event's mutex, and the event is
// already invalid, so every call on it is refused instead of deadlocking or touching freed
// memory.
TEST_F(Events, CallbackAtReleaseRunsUnlockedAndSeesAReleasedEvent) {
  cl_event ev = userEvent();
  Fired fired;
  ASSERT_EQ(rtEventPushCallback(recordOf(ev), onRelease<1>, CL_COMPLETE, &fired), CL_SUCCESS);
  EXPECT_EQ(clReleaseEvent(ev), CL_SUCCESS);
  ASSERT_EQ(fired.calls.size(), 1u);
  EXPECT_TRUE(fired.mutexWasFree);
  // The tag is overwritten before the callbacks run, and the record is still readable at that
  // point, so it must be freed after them.
  EXPECT_EQ(std::string(fired.tag, 4), "XXXX");
  EXPECT_EQ(fired.infoOnOwnEvent, CL_INVALID_EVENT);
  EXPECT_EQ(fired.retainOwnEvent, CL_INVALID_EVENT);
  EXPECT_EQ(fired.releaseOwnEvent, CL_INVALID_EVENT);
}

TEST_F(Events, ObjectsThatAreNotEventsAreRefused) {
  // A registered handle of another kind, and one of no kind that is registered at all.
  struct Cell {
    uint64_t handle;
  };
  uint64_t record[8] = {};
  // Registered properly but as a kernel, so it is the kind of the handle that has to be checked,
  // not just its presence.
  Cell other{rtAllocateHandle(record, HDL_TYPE_KERNEL)};
  Cell unknown{0x1234};
  cl_event notEvents[] = {nullptr, reinterpret_cast<cl_event>(&other), reinterpret_cast<cl_event>(&unknown),
                          reinterpret_cast<cl_event>(ctx_)};
  for (cl_event ev : notEvents) {
    cl_int status = 0;
    EXPECT_EQ(query(ev, CL_EVENT_COMMAND_EXECUTION_STATUS, &status), CL_INVALID_EVENT);
    EXPECT_EQ(clRetainEvent(ev), CL_INVALID_EVENT);
    EXPECT_EQ(clReleaseEvent(ev), CL_INVALID_EVENT);
  }
  // The refused retain and release must not have counted in a record that belongs to another kind
  // of object.
  EXPECT_EQ(record[0], 0u);
  // The record lives on the stack, so its handle has to be withdrawn before the test returns.
  rtReleaseHandle(other.handle);
}

// The cell of a released event is freed with it; what remains to test is a registered record
// whose tag has been overwritten, as it is while its release runs.
TEST_F(Events, RecordWithAReleasedTagIsRefused) {
  _rt_event fake{};
  // Registered with the right kind, so the handle lookup has no reason to fail and the refusal
  // must come from the tag.
  fake.handle = rtAllocateHandle(&fake, HDL_TYPE_EVENT);
  memcpy(fake.tag, "XXXX", 4);
  _cl_event cell{fake.handle};
  cl_int status = 0;
  EXPECT_EQ(query(&cell, CL_EVENT_COMMAND_EXECUTION_STATUS, &status), CL_INVALID_EVENT);
  EXPECT_EQ(clRetainEvent(&cell), CL_INVALID_EVENT);
  EXPECT_EQ(clReleaseEvent(&cell), CL_INVALID_EVENT);
  rtReleaseHandle(fake.handle);
}

// A user event outlives its context (here released with its last queue): it answers its queries
// (its context query gives the value it had), is set, runs its callback once and is released,
// without reading anything of the context. A queue of a later context refuses it.
TEST_F(Events, UserEventOutlivesItsContextAndItsQueue) {
  cl_int err = 1;
  cl_device_id device = nullptr;
  // Fetched while the context is alive, because the queue in the later context needs the device as
  // well.
  ASSERT_EQ(clGetContextInfo(ctx_, CL_CONTEXT_DEVICES, sizeof(device), &device, nullptr), CL_SUCCESS);
  cl_command_queue q = clCreateCommandQueue(ctx_, device, 0, &err);
  ASSERT_EQ(err, CL_SUCCESS);
  cl_event ev = clCreateUserEvent(ctx_, &err);
  ASSERT_EQ(err, CL_SUCCESS);
  std::vector<cl_int> statuses;
  auto note = [](cl_event, cl_int status, void* user) { static_cast<std::vector<cl_int>*>(user)->push_back(status); };
  ASSERT_EQ(clSetEventCallback(ev, CL_COMPLETE, note, &statuses), CL_SUCCESS);
  // Kept only to compare with the later answer; once the context is gone it must not be passed to
  // any call.
  const cl_context was = ctx_;
  LogCapture log(RT_LOG_MASK_ERROR | RT_LOG_MASK_WARNING);
  EXPECT_EQ(clReleaseContext(ctx_), CL_SUCCESS);
  // Stops TearDown from releasing the context a second time.
  ctx_ = nullptr;
  EXPECT_EQ(clReleaseCommandQueue(q), CL_SUCCESS);  // the context's last reference

  cl_context ctx = nullptr;
  cl_int status = 1;
  EXPECT_EQ(query(ev, CL_EVENT_CONTEXT, &ctx), CL_SUCCESS);
  EXPECT_EQ(ctx, was);
  EXPECT_EQ(query(ev, CL_EVENT_COMMAND_EXECUTION_STATUS, &status), CL_SUCCESS);
  EXPECT_EQ(status, CL_SUBMITTED);
  // The end of the context neither completes the event nor runs its callback.
  EXPECT_TRUE(statuses.empty());

  cl_context later = event_test::makeContext();
  cl_command_queue lq = clCreateCommandQueue(later, device, 0, &err);
  ASSERT_EQ(err, CL_SUCCESS);
  // The refused wait must leave the event untouched: it can still be set to complete just below.
  EXPECT_EQ(clEnqueueMarkerWithWaitList(lq, 1, &ev, nullptr), CL_INVALID_CONTEXT);

  EXPECT_EQ(clSetUserEventStatus(ev, CL_COMPLETE), CL_SUCCESS);
  EXPECT_EQ(statuses, std::vector<cl_int>{CL_COMPLETE});
  EXPECT_EQ(clReleaseEvent(ev), CL_SUCCESS);
  // The callback was used up when the status was set, so the release finds nothing pending and
  // adds no -1 to the list.
  EXPECT_EQ(statuses, std::vector<cl_int>{CL_COMPLETE});
  EXPECT_EQ(clReleaseCommandQueue(lq), CL_SUCCESS);
  EXPECT_EQ(clReleaseContext(later), CL_SUCCESS);
  // Compares the complete list of errors and warnings since the capture began, so every other call
  // on the orphaned event, including the context query, must have logged none.
  EXPECT_EQ(log.texts(),
            (std::vector<std::string>{
                "[RT_ERROR][rtCheckEventWaitList] event and command queue are in different contexts\n",
                "[RT_ERROR][clEnqueueMarkerWithWaitList] Error code : CL_INVALID_CONTEXT(-34)\n"}));
}

// A callback still pending when the event is released runs then, once, with -1.
TEST_F(Events, PendingCallbackOfAnEventOutlivingItsContextRunsAtItsRelease) {
  cl_int err = 1;
  cl_event ev = clCreateUserEvent(ctx_, &err);
  ASSERT_EQ(err, CL_SUCCESS);
  std::vector<cl_int> statuses;
  auto note = [](cl_event, cl_int status, void* user) { static_cast<std::vector<cl_int>*>(user)->push_back(status); };
  ASSERT_EQ(clSetEventCallback(ev, CL_COMPLETE, note, &statuses), CL_SUCCESS);
  // No queue was created here, so this drops the last reference to the context.
  EXPECT_EQ(clReleaseContext(ctx_), CL_SUCCESS);
  ctx_ = nullptr;
  EXPECT_TRUE(statuses.empty());
  EXPECT_EQ(clReleaseEvent(ev), CL_SUCCESS);
  // The braces make a list with one element, -1, so a second run of the callback would fail the
  // comparison too.
  EXPECT_EQ(statuses, std::vector<cl_int>{-1});
}

TEST_F(Events, EntryLines) {
  cl_event ev = userEvent();
  cl_int status = 0;
  cl_int err = 0;
  LogCapture log(RT_LOG_MASK_API);
  clGetEventInfo(ev, CL_EVENT_COMMAND_EXECUTION_STATUS, sizeof(status), &status, nullptr);
  // Raises the count to 2, which is why the test ends with two releases of ev.
  clRetainEvent(ev);
  cl_event other = clCreateUserEvent(ctx_, &err);
  const std::vector<std::string> entries = {
      android_string_format("[RT_API] clGetEventInfo(%p, %d, %zu, %p, %p)\n", static_cast<void*>(ev),
                            CL_EVENT_COMMAND_EXECUTION_STATUS, sizeof(status), static_cast<void*>(&status),
                            static_cast<void*>(nullptr)),
      android_string_format("[RT_API] clRetainEvent(%p)\n", static_cast<void*>(ev)),
      android_string_format("[RT_API] clCreateUserEvent(%p, %p)\n", static_cast<void*>(ctx_),
                            static_cast<void*>(&err)),
  };
  for (const std::string& e : entries) EXPECT_TRUE(log.has(e)) << e << log.dump();
  EXPECT_EQ(clReleaseEvent(other), CL_SUCCESS);
  EXPECT_EQ(clReleaseEvent(ev), CL_SUCCESS);
  EXPECT_EQ(clReleaseEvent(ev), CL_SUCCESS);
}
