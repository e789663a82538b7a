// Event lists, wait-list clean-up, the makers of batch events, command-type changes, callback
// chains and shared wait properties.
#include <gtest/gtest.h>

#include "sanitizer.h"

#include <sched.h>
#include <stdlib.h>
#include <string.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include "event_test_env.h"
#include "log_capture.h"

using event_test::EventEnv;
using event_test::mutexFree;
using event_test::recordOf;

namespace {

// Walks the next links from the head. A node whose event is null is still listed, as a null entry.
std::vector<cl_event> contents(const _cl_event_list* list) {
  std::vector<cl_event> out;
  for (_cl_event_node* n = list->head; n; n = n->next) out.push_back(n->event);
  return out;
}

// The back links agree with the forward ones.
std::vector<cl_event> contentsBackwards(const _cl_event_list* list) {
  std::vector<cl_event> out;
  for (_cl_event_node* n = list->tail; n; n = n->prev) out.insert(out.begin(), n->event);
  return out;
}

class EventLists : public EventEnv {};

}  // namespace

TEST_F(EventLists, AppendAtTailRemoveFirstMatch) {
  cl_event a = userEvent(), b = userEvent(), c = userEvent();
  // Value-initialised, so head and tail are null, which is how an empty list looks.
  _cl_event_list list{};
  // a is added twice because a list may hold the same event more than once.
  for (cl_event e : {a, b, a, c}) ASSERT_EQ(rtAddEventToList(e, &list), CL_SUCCESS);
  EXPECT_EQ(contents(&list), (std::vector<cl_event>{a, b, a, c}));

  EXPECT_EQ(rtRemoveEventFromList(a, &list), CL_SUCCESS);
  // Only the first a is gone. The second keeps its place.
  EXPECT_EQ(contents(&list), (std::vector<cl_event>{b, a, c}));
  // c is the tail, so removing it and then the remaining a moves the tail back twice. The backward
  // walk below checks that it ended on b.
  EXPECT_EQ(rtRemoveEventFromList(c, &list), CL_SUCCESS);
  EXPECT_EQ(rtRemoveEventFromList(a, &list), CL_SUCCESS);
  EXPECT_EQ(contents(&list), (std::vector<cl_event>{b}));
  EXPECT_EQ(contentsBackwards(&list), (std::vector<cl_event>{b}));
  EXPECT_EQ(rtRemoveEventFromList(b, &list), CL_SUCCESS);
  EXPECT_EQ(list.head, nullptr);
  EXPECT_EQ(list.tail, nullptr);

  for (cl_event e : {a, b, c}) ASSERT_EQ(rtAddEventToList(e, &list), CL_SUCCESS);
  // b is in the middle, so both neighbours have to be joined again. Walking backwards checks the
  // prev link, which a forward walk would miss.
  EXPECT_EQ(rtRemoveEventFromList(b, &list), CL_SUCCESS);
  EXPECT_EQ(contentsBackwards(&list), (std::vector<cl_event>{a, c}));
  // Frees the nodes and not the events, so the references are still the test's to release.
  rtFreeEventListNodes(&list);
  EXPECT_EQ(list.head, nullptr);
  for (cl_event e : {a, b, c}) rtReleaseEvent(e);
}

TEST_F(EventLists, RefusalsOfAddAndRemove) {
  cl_event a = userEvent(), b = userEvent();
  _cl_event_list empty{};
  _cl_event_list holdsA{};
  ASSERT_EQ(rtAddEventToList(a, &holdsA), CL_SUCCESS);

  LogCapture log(RT_LOG_MASK_ERROR);
  EXPECT_EQ(rtAddEventToList(a, nullptr), CL_INVALID_VALUE);
  EXPECT_EQ(rtAddEventToList(nullptr, &empty), CL_INVALID_EVENT);
  EXPECT_EQ(rtRemoveEventFromList(nullptr, &holdsA), CL_INVALID_EVENT);
  // Drops what the first refusals logged, so the comparison below sees only the three removals
  // that follow.
  log.clear();
  EXPECT_EQ(rtRemoveEventFromList(b, nullptr), CL_INVALID_VALUE);
  EXPECT_EQ(rtRemoveEventFromList(b, &empty), CL_INVALID_VALUE);
  // The list is not empty but does not hold b. The code is the same as for a null or an empty
  // list, and only the log text tells them apart.
  EXPECT_EQ(rtRemoveEventFromList(b, &holdsA), CL_INVALID_VALUE);
  EXPECT_EQ(log.texts(), (std::vector<std::string>{
                             "[RT_ERROR][rtRemoveEventFromList] event_list = NULL \n",
                             "[RT_ERROR][rtRemoveEventFromList] event_list is empty \n",
                             "[RT_ERROR][rtRemoveEventFromList] cannot find event to be removed \n"}));
  EXPECT_EQ(contents(&holdsA), (std::vector<cl_event>{a}));
  rtFreeEventListNodes(&holdsA);
  rtReleaseEvent(a);
  rtReleaseEvent(b);
}

TEST_F(EventLists, WaitEventArrayAndListGetters) {
  cl_event w = userEvent(), a = userEvent(), b = userEvent();
  _rt_event* rec = recordOf(w);
  EXPECT_EQ(rtGetEventWaitEventList(rec), rec->wait_list);
  EXPECT_EQ(rtGetEventNotifyEventList(rec), rec->notify_list);
  EXPECT_EQ(rtGetEventWaitEventList(nullptr), nullptr);
  EXPECT_EQ(rtGetEventNotifyEventList(nullptr), nullptr);

  // Both outputs start with values that cannot be results, so the checks show that an empty list
  // writes 0 and null instead of leaving them alone.
  cl_event* array = reinterpret_cast<cl_event*>(1);
  uint32_t count = 9;
  EXPECT_EQ(rtGetEventWaitEventArray(rec, &array, &count), CL_SUCCESS);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(array, nullptr);

  // A node without an event is skipped.
  ASSERT_EQ(rtAddEventToList(a, rec->wait_list), CL_SUCCESS);
  ASSERT_EQ(rtAddEventToList(b, rec->wait_list), CL_SUCCESS);
  ASSERT_EQ(rtAddEventToList(a, rec->wait_list), CL_SUCCESS);
  // This clears the middle of three nodes. The count drops to 2, and the array is packed without a
  // gap.
  rec->wait_list->head->next->event = nullptr;
  EXPECT_EQ(rtGetEventWaitEventArray(rec, &array, &count), CL_SUCCESS);
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(array[0], a);
  EXPECT_EQ(array[1], a);
  // The array is allocated for the caller, who has to free it.
  free(array);
  EXPECT_EQ(rtGetEventWaitEventArray(nullptr, &array, &count), CL_INVALID_VALUE);
  for (cl_event e : {w, a, b}) rtReleaseEvent(e);
}

// Links w to wait for each of the given events, as the enqueue code does.
static void linkWaits(cl_event w, std::initializer_list<cl_event> awaited) {
  for (cl_event e : awaited) {
    // Both sides have to be linked for clean-up to find them. A failed assertion returns only from
    // this helper, not from the test that called it.
    ASSERT_EQ(rtAddEventToList(e, recordOf(w)->wait_list), CL_SUCCESS);
    ASSERT_EQ(rtAddEventToList(w, recordOf(e)->notify_list), CL_SUCCESS);
  }
}

TEST_F(EventLists, CleanupUnlinksBothSides) {
  cl_event w = cmdEvent(CL_COMMAND_READ_BUFFER), other = cmdEvent(CL_COMMAND_READ_BUFFER);
  cl_event a = userEvent(), b = userEvent();
  linkWaits(w, {a, b});
  // a now has two waiters, so the check below can show that clean-up removes w and leaves other in
  // place.
  linkWaits(other, {a});

  EXPECT_EQ(rtCleanupEventWaitList(w), CL_SUCCESS);
  EXPECT_EQ(recordOf(w)->wait_list->head, nullptr);
  EXPECT_EQ(recordOf(w)->wait_list->tail, nullptr);
  EXPECT_EQ(contents(recordOf(a)->notify_list), (std::vector<cl_event>{other}));
  EXPECT_EQ(recordOf(b)->notify_list->head, nullptr);
  // Clean-up takes several mutexes on its way, and none of them may stay locked.
  for (cl_event e : {w, other, a, b}) EXPECT_TRUE(mutexFree(recordOf(e)));

  // A null event and an event with an empty wait list both count as nothing to do.
  EXPECT_EQ(rtCleanupEventWaitList(nullptr), CL_SUCCESS);
  EXPECT_EQ(rtCleanupEventWaitList(w), CL_SUCCESS);
  for (cl_event e : {w, other, a, b}) rtReleaseEvent(e);
}

TEST_F(EventLists, CleanupReportsTheLastRemoval) {
  cl_event w = cmdEvent(CL_COMMAND_READ_BUFFER), a = userEvent(), b = userEvent();
  linkWaits(w, {a, b});
  // b has already dropped w from its notify list.
  ASSERT_EQ(rtRemoveEventFromList(w, recordOf(b)->notify_list), CL_SUCCESS);
  LogCapture log(RT_LOG_MASK_ERROR);
  // The removal from a succeeds and the one from b, which comes last, fails, so the failure is
  // what is returned.
  EXPECT_EQ(rtCleanupEventWaitList(w), CL_INVALID_VALUE);
  EXPECT_TRUE(log.has("[RT_ERROR][rtRemoveEventFromList] event_list is empty \n")) << log.dump();
  // The failed removal does not cut the work short: the wait list of w is emptied and a no longer
  // lists it.
  EXPECT_EQ(recordOf(w)->wait_list->head, nullptr);
  EXPECT_EQ(recordOf(a)->notify_list->head, nullptr);
  for (cl_event e : {w, a, b}) rtReleaseEvent(e);
}

// Completion takes an awaited event's mutex before its waiter's. The clean-up must never hold
// the waiter's mutex while it waits for the awaited one's: here the test holds the awaited
// event (as a completing worker would) and then needs the waiter's mutex, which it gets only
// when the clean-up has let go of it.
TEST_F(EventLists, CleanupNeverHoldsTheWaiterWhileTakingTheAwaited) {
  cl_event w = cmdEvent(CL_COMMAND_READ_BUFFER), a = userEvent();
  linkWaits(w, {a});
  _rt_event* rw = recordOf(w);
  _rt_event* ra = recordOf(a);

  // With this mutex held, the clean-up thread cannot take w off the notify list of a and has to
  // wait there.
  ASSERT_EQ(pthread_mutex_lock(ra->mutex), 0);
  cl_int result = 1;
  std::thread cleanup([&] { result = rtCleanupEventWaitList(w); });
  // Polls until the clean-up has emptied the wait list of w and let go of its mutex. If it kept
  // that mutex while waiting for a, the trylock would fail on every round and the test would hang
  // here.
  for (;;) {
    if (pthread_mutex_trylock(rw->mutex) == 0) {
      // Read while holding the mutex of w, as the clean-up thread changes this list.
      bool detached = rw->wait_list->head == nullptr;
      pthread_mutex_unlock(rw->mutex);
      if (detached) break;
    }
    sched_yield();
  }
  // Must come before the join, because the clean-up cannot end until it gets this mutex.
  pthread_mutex_unlock(ra->mutex);
  cleanup.join();
  EXPECT_EQ(result, CL_SUCCESS);
  EXPECT_EQ(ra->notify_list->head, nullptr);
  rtReleaseEvent(w);
  rtReleaseEvent(a);
}

TEST_F(EventLists, ReleaseFreesOnlyItsOwnListNodes) {
  cl_event w = cmdEvent(CL_COMMAND_READ_BUFFER), a = userEvent();
  linkWaits(w, {a});
  // The other events' lists are not touched: a still lists w until its own owner cleans up.
  EXPECT_EQ(rtReleaseEvent(w), CL_SUCCESS);
  // The entry left behind names a released event, so it is only counted and not followed.
  EXPECT_EQ(contents(recordOf(a)->notify_list).size(), 1u);
  // Drops the stale entry before a is released.
  rtFreeEventListNodes(recordOf(a)->notify_list);
  rtReleaseEvent(a);
}

TEST_F(EventLists, CommandTypeChanges) {
  struct Case {
    uint32_t from, to;
    cl_int result;
    uint32_t after;
  };
  // A user event may take on another type, and a change to the same type is accepted. Any other
  // change tried here is refused and leaves the type as it was.
  const std::vector<Case> cases = {
      {CL_COMMAND_USER, CL_COMMAND_NDRANGE_KERNEL, CL_SUCCESS, CL_COMMAND_NDRANGE_KERNEL},
      {CL_COMMAND_NDRANGE_KERNEL, CL_COMMAND_NDRANGE_KERNEL, CL_SUCCESS, CL_COMMAND_NDRANGE_KERNEL},
      {CL_COMMAND_NDRANGE_KERNEL, CL_COMMAND_COPY_BUFFER, CL_INVALID_VALUE, CL_COMMAND_NDRANGE_KERNEL},
      {CL_COMMAND_BATCH_GROUP_ZRV, CL_COMMAND_USER, CL_INVALID_VALUE, CL_COMMAND_BATCH_GROUP_ZRV},
  };
  for (const Case& c : cases) {
    cl_event ev = cmdEvent(c.from);
    LogCapture log(RT_LOG_MASK_ERROR);
    EXPECT_EQ(rtUpdateEventCmdType(recordOf(ev), c.to), c.result) << std::hex << c.from << "->" << c.to;
    EXPECT_EQ(recordOf(ev)->cmd_type, c.after);
    // An accepted change must log no error, so the expected list stays empty for it.
    std::vector<std::string> lines;
    if (c.result) lines.push_back("[RT_ERROR][rtUpdateEventCmdType] cmd_type of event change is not allowed.\n");
    EXPECT_EQ(log.texts(), lines);
    rtReleaseEvent(ev);
  }
  EXPECT_EQ(rtUpdateEventCmdType(nullptr, CL_COMMAND_USER), CL_INVALID_VALUE);
}

TEST_F(EventLists, FreshRecordFields) {
  cl_event ev = userEvent();
  _rt_event* rec = recordOf(ev);
  EXPECT_EQ(rec->handle, rtHandleOf(ev));
  EXPECT_EQ(rtGetHandleType(rec->handle), HDL_TYPE_EVENT);
  EXPECT_EQ(std::string(rec->tag, 4), "VEQI");
  EXPECT_EQ(rec->ref_cnt, 1u);
  EXPECT_EQ(rec->lock_line, 0u);
  EXPECT_EQ(rec->signaled, 0u);
  EXPECT_EQ(rec->context, ctx_);
  // Of the two times checked here, submit_time is already set at creation while queued_time is
  // still 0.
  EXPECT_NE(rec->submit_time, 0u);
  EXPECT_EQ(rec->queued_time, 0u);
  EXPECT_EQ(rec->marker_kind, 0u);
  EXPECT_EQ(rec->hw_stamp, 0u);
  EXPECT_EQ(rec->properties.wait_property, nullptr);
  EXPECT_EQ(rec->parent_batch, nullptr);
  EXPECT_EQ(rec->self, nullptr);

  // The holder's line is written while the mutex is held.
  ASSERT_EQ(RT_EVENT_LOCK(rec), 0);
  EXPECT_NE(rec->lock_line, 0u);
  // The signal is given while the mutex is held, and it leaves signaled at 1.
  RT_EVENT_SIGNAL(rec);
  EXPECT_EQ(rec->signaled, 1u);
  RT_EVENT_UNLOCK(rec);
  // Unlocking clears the line again, so a non-zero value means that the mutex is held.
  EXPECT_EQ(rec->lock_line, 0u);
  rtReleaseEvent(ev);
}

TEST_F(EventLists, CommandEventKeepsItsQueue) {
  // A made-up address is enough because the queue is only stored and handed back. Creating,
  // querying and releasing the event must not read through it.
  auto* queue = reinterpret_cast<cl_command_queue>(0x5000);
  cl_int err = 1;
  cl_event ev = rtCreateCmdEvent(ctx_, queue, CL_COMMAND_MARKER, &err);
  ASSERT_EQ(err, CL_SUCCESS);
  cl_command_queue got = nullptr;
  EXPECT_EQ(rtGetEventInfo(ev, CL_EVENT_COMMAND_QUEUE, sizeof(got), &got, nullptr), CL_SUCCESS);
  EXPECT_EQ(got, queue);
  EXPECT_EQ(recordOf(ev)->cmd_exec_status, 5);
  // Not a user event: no context list to leave.
  LogCapture log(0x1F);
  EXPECT_EQ(rtReleaseEvent(ev), CL_SUCCESS);
  // Leaving a context list that the event was never on would log a failure, so these texts must
  // not appear.
  EXPECT_FALSE(log.contains("rtReleaseEvent ret")) << log.dump();
  EXPECT_FALSE(log.contains("fail")) << log.dump();

  EXPECT_EQ(rtCreateCmdEvent(nullptr, queue, CL_COMMAND_MARKER, &err), nullptr);
  EXPECT_EQ(err, CL_INVALID_CONTEXT);
}

TEST_F(EventLists, BatchEventMakers) {
  // Plain integers stand for the batch and the group, as the test only compares their addresses
  // with what the events keep.
  int batch = 0, group = 0;
  cl_int err = 1;
  cl_event bev = rtCreateBatchCmdEvent(ctx_, &batch, CL_COMMAND_NDRANGE_KERNEL, &err);
  ASSERT_EQ(err, CL_SUCCESS);
  EXPECT_EQ(recordOf(bev)->parent_batch, &batch);
  EXPECT_EQ(recordOf(bev)->cmd_type, static_cast<uint32_t>(CL_COMMAND_NDRANGE_KERNEL));
  // A batch event is tied to its batch and not to a queue.
  EXPECT_EQ(recordOf(bev)->queue, nullptr);

  LogCapture log(0x1F);
  cl_event gev = rtCreateBatchGroupCmdEvent(ctx_, &group, CL_COMMAND_PATTERN_ZRV, &err);
  ASSERT_EQ(err, CL_SUCCESS);
  EXPECT_EQ(recordOf(gev)->batch_group, &group);
  EXPECT_TRUE(log.has(android_string_format("[RT_INFO][rtCreateBatchGroupCmdEvent] Event=%p, batch_group=%p, "
                                            "cmd_type=0x00002142\n",
                                            static_cast<void*>(gev), static_cast<void*>(&group))))
      << log.dump();

  // Every failure of the batch makers is reported as -6.
  EXPECT_EQ(rtCreateBatchCmdEvent(nullptr, &batch, CL_COMMAND_NDRANGE_KERNEL, &err), nullptr);
  EXPECT_EQ(err, CL_OUT_OF_HOST_MEMORY);
  // A null context is CL_INVALID_CONTEXT in rtCreateCmdEvent. The batch makers replace that code,
  // so a caller cannot learn the cause from it.
  EXPECT_EQ(rtCreateBatchGroupCmdEvent(nullptr, &group, CL_COMMAND_BATCH_ZRV, &err), nullptr);
  EXPECT_EQ(err, CL_OUT_OF_HOST_MEMORY);

  // The batch variants of retain and release; a failed release is still reported as success.
  EXPECT_EQ(rtRetainBatchEvent(bev), CL_SUCCESS);
  EXPECT_EQ(recordOf(bev)->ref_cnt, 2u);
  // The event was made with one reference and retained once, so two releases are due. The group
  // event below is balanced the same way.
  EXPECT_EQ(rtReleaseBatchEvent(bev), CL_SUCCESS);
  EXPECT_EQ(rtReleaseBatchEvent(bev), CL_SUCCESS);
  EXPECT_EQ(rtRetainBatchGroupEvent(gev), CL_SUCCESS);
  EXPECT_EQ(rtReleaseBatchGroupEvent(gev), CL_SUCCESS);
  EXPECT_EQ(rtReleaseBatchGroupEvent(gev), CL_SUCCESS);
  EXPECT_EQ(rtReleaseBatchEvent(nullptr), CL_INVALID_EVENT);
  EXPECT_EQ(rtReleaseBatchGroupEvent(nullptr), CL_INVALID_EVENT);
  EXPECT_EQ(rtRetainBatchEvent(nullptr), CL_INVALID_EVENT);
}

TEST_F(EventLists, BatchEventInfoNamesAnInvalidEvent) {
  LogCapture log(RT_LOG_MASK_ERROR);
  cl_int status = 0;
  EXPECT_EQ(rtGetBatchEventInfo(nullptr, CL_EVENT_COMMAND_EXECUTION_STATUS, 4, &status, nullptr), CL_INVALID_EVENT);
  EXPECT_TRUE(log.has("[RT_ERROR][rtGetBatchEventInfo] batch_event is invalid.\n")) << log.dump();
  // With a valid event, the batch query gives the execution status just as the ordinary one does.
  cl_event ev = cmdEvent(CL_COMMAND_BATCH_ZRV);
  EXPECT_EQ(rtGetBatchEventInfo(ev, CL_EVENT_COMMAND_EXECUTION_STATUS, 4, &status, nullptr), CL_SUCCESS);
  EXPECT_EQ(status, 5);
  rtReleaseEvent(ev);
}

TEST_F(EventLists, GroupEventOfAnotherTypeIsFatal) {
  int group = 0;
  // The statement runs in a child process, so the abort does not end the test program. The bars
  // are escaped because the expected text is a regular expression.
  EXPECT_DEATH(
      {
        cl_int err = 0;
        rtCreateBatchGroupCmdEvent(ctx_, &group, CL_COMMAND_BATCH_GROUP_ZRV, &err);
      },
      "F/ozel_edma_s: Unified_Runtime/rt_event:[0-9]+ Check failed: cmd_type == CL_COMMAND_BATCH_ZRV \\|\\| "
      "cmd_type == CL_COMMAND_PATTERN_ZRV ");
}

namespace {
// The callbacks are plain functions, so they find the vector of the running test through this
// pointer. It has to be set before any of them runs.
std::vector<int>* g_order = nullptr;
// Each Id makes a separate function, so the callbacks can be told apart by address. The entry is
// Id * 10 plus the status: callback 3 run at CL_RUNNING, which is 1, notes 31. A negative status
// is noted as 9.
template <int Id>
void CL_CALLBACK note(cl_event, cl_int status, void*) {
  g_order->push_back(Id * 10 + (status < 0 ? 9 : status));
}
}  // namespace

TEST_F(EventLists, TakingCallbacksByStatus) {
  cl_event ev = userEvent();
  _rt_event* rec = recordOf(ev);
  std::vector<int> order;
  g_order = &order;
  // Registered 1, 2, 3: the list runs 3, 2, 1.
  ASSERT_EQ(rtEventPushCallback(rec, note<1>, CL_COMPLETE, nullptr), CL_SUCCESS);
  ASSERT_EQ(rtEventPushCallback(rec, note<2>, CL_SUBMITTED, nullptr), CL_SUCCESS);
  ASSERT_EQ(rtEventPushCallback(rec, note<3>, CL_RUNNING, nullptr), CL_SUCCESS);
  // A null function is refused, so running a chain never meets one from here.
  EXPECT_EQ(rtEventPushCallback(rec, nullptr, CL_COMPLETE, nullptr), CL_INVALID_VALUE);

  // Reaching CL_RUNNING takes the callbacks of type RUNNING and SUBMITTED, in list order.
  _rt_event_callback_node* chain = rtEventTakeCallbacks(rec, CL_RUNNING);
  // Taking has already unlinked the chain from the record, so the callbacks run apart from the
  // list that the next checks look at.
  rtEventRunCallbacks(chain, ev, CL_RUNNING);
  EXPECT_EQ(order, (std::vector<int>{31, 21}));
  ASSERT_NE(rec->callback_list->head, nullptr);
  EXPECT_EQ(rec->callback_list->head, rec->callback_list->tail);
  // Statuses count down towards CL_COMPLETE, which is 0. The first callback waits for that value
  // and is not due at CL_RUNNING, so it stays on the list as the single node.
  EXPECT_EQ(rec->callback_list->head->cb->func, note<1>);

  order.clear();
  rtEventRunCallbacks(rtEventTakeCallbacks(rec, CL_COMPLETE), ev, CL_COMPLETE);
  EXPECT_EQ(order, (std::vector<int>{10}));
  EXPECT_EQ(rec->callback_list->head, nullptr);
  EXPECT_EQ(rec->callback_list->tail, nullptr);
  // With nothing left to take the result is null, so a callback cannot be run twice.
  EXPECT_EQ(rtEventTakeCallbacks(rec, CL_COMPLETE), nullptr);
  rtReleaseEvent(ev);
}

namespace {
// Builds a property with one owner and consecutive ids from first_vid. The memory comes from
// rtMemAlloc because the runtime's own release code frees it. Whoever shares the property has to
// raise owners.
_rt_event_hse_property* newProperty(uint32_t num, uint32_t first_vid) {
  auto* p = static_cast<_rt_event_hse_property*>(rtMemAlloc(sizeof(_rt_event_hse_property)));
  p->owners = 1;
  p->prop.num_wait = num;
  p->prop.vid_ready = static_cast<cl_uint*>(rtMemAlloc(4ull * num));
  p->prop.vid = static_cast<cl_uint*>(rtMemAlloc(4ull * num));
  for (uint32_t i = 0; i < num; ++i) p->prop.vid[i] = first_vid + i;
  return p;
}
}  // namespace

// A wait property handed from a user batch event to its commands is freed by its last holder
// only, whichever is released first.
TEST_F(EventLists, SharedWaitPropertyIsFreedOnce) {
  // Both orders are tried, since either event may turn out to be the last holder.
  for (bool userFirst : {true, false}) {
    cl_event user = cmdEvent(CL_COMMAND_USER), node = cmdEvent(CL_COMMAND_NDRANGE_KERNEL);
    _rt_event_hse_property* p = newProperty(2, 40);
    recordOf(user)->properties.wait_property = p;
    recordOf(node)->properties.wait_property = p;
    // The two records now point at one property, and the count has to say so by hand. Left at 1,
    // the first release would free it under the second event.
    p->owners = 2;

    cl_event first = userFirst ? user : node;
    cl_event second = userFirst ? node : user;
    EXPECT_EQ(rtReleaseEvent(first), CL_SUCCESS);
    // p may still be read here only because the second event keeps it alive.
    EXPECT_EQ(p->owners, 1u);
    cl_event_wait_properties_zrv got{};
    EXPECT_EQ(rtGetEventInfo(second, CL_EVENT_PROPERTY_WAIT_ZRV, sizeof(got), &got, nullptr), CL_SUCCESS);
    EXPECT_EQ(got.num_wait, 2u);
    // The ids start at 40, so the second one is 41. Reading it shows that the arrays survived the
    // first release along with the property.
    EXPECT_EQ(got.vid[1], 41u);
    // The sanitizer build reports the record if it were freed twice or left behind.
    EXPECT_EQ(rtReleaseEvent(second), CL_SUCCESS);
  }
}

TEST_F(EventLists, ReleasingAnEmptyPropertySlot) {
  _rt_event_hse_property* slot = nullptr;
  // A slot that holds nothing, and a null pointer in place of a slot, are both accepted without
  // effect.
  _rtReleaseEventWaitProperty(&slot);
  _rtReleaseEventWaitProperty(nullptr);
  slot = newProperty(1, 7);
  _rtReleaseEventWaitProperty(&slot);
  // The slot is cleared on release, so a second release of it finds nothing to free.
  EXPECT_EQ(slot, nullptr);
}

// A mutex another thread still holds is tried a bounded number of times, then logged once and
// left to its holder.
TEST(EventMutex, BusyDestroyIsBoundedAndLogged) {
  // ThreadSanitizer reports an attempt to destroy a mutex that is still locked, which is what this
  // test provokes.
  OZ_SKIP_UNDER_TSAN();
  LogCapture log(RT_LOG_MASK_ERROR);
  pthread_mutex_t m;
  pthread_mutex_init(&m, nullptr);
  // locked tells the test that the holder has the mutex, and release tells the holder to let go.
  // Without the first, the destroy could run before the lock and succeed.
  std::promise<void> locked, release;
  std::thread holder([&] {
    pthread_mutex_lock(&m);
    locked.set_value();
    release.get_future().wait();
    pthread_mutex_unlock(&m);
  });
  locked.get_future().wait();
  // The holder cannot unlock until release is set further down, so every try meets a busy mutex
  // and the call has to give up by itself.
  EXPECT_FALSE(rtEventDestroyMutex(&m));
  const std::vector<std::string> lines = log.texts();
  ASSERT_EQ(lines.size(), 2u) << log.dump();
  // A result of 0 from rfind with position 0 means that the line starts with this text. What
  // follows the colon is left open.
  EXPECT_EQ(lines[0].rfind("[RT_ERROR][_mutexDestroy] [rtReleaseEvent:", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find("] MUTEX_DESTROY fail\n"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[1], android_string_format("[RT_ERROR][rtReleaseEvent] [rtReleaseEvent()], mutex destroy fail, "
                                            "mutex=%p\n",
                                            static_cast<void*>(&m)));
  // Has to be set before the join, as the holder waits for it while keeping the mutex.
  release.set_value();
  holder.join();
  // The failed attempt left the mutex intact, so it can be destroyed once its holder has unlocked
  // it.
  EXPECT_TRUE(rtEventDestroyMutex(&m));
}
