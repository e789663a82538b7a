// Batch groups: creation, validity, properties, adding batch and pattern instances, the member
// walks, retain and release.
#include "rt_batch_group.h"

#include <stdlib.h>
#include <string.h>

#include <deque>
#include <new>
#include <unordered_map>
#include <unordered_set>

#include "oz_exec.h"
#include "oz_ringbuf.h"
#include "rt_context.h"
#include "rt_debug.h"
#include "rt_event.h"
#include "rt_global.h"
#include "rt_handle.h"
#include "rt_id_set.h"
#include "rt_os.h"
#include "rt_record_check.h"

namespace {

// Counted in characters without the terminator, so a name of 127 passes and one of 128 does not.
constexpr size_t kGroupNameMax = 127;

// Ids live groups hold: the back end keys a group's engine state by it.
RtIdSet g_liveGroupIds;

// rtGroupEventInstance depends on this test before it reads an event's args as an rt_cmd_batch.
bool _rtIsInstanceType(uint32_t type) { return type == CL_COMMAND_BATCH_ZRV || type == CL_COMMAND_PATTERN_ZRV; }

// The separately allocated parts of a group record, freed together by a creation that fails.
struct GroupParts {
  // Its address becomes the cl_batch_group_zrv handle given to the application, and it carries the
  // registry handle that leads to the record.
  _cl_batch_group_zrv* holder = nullptr;
  pthread_mutex_t* mutex = nullptr;
  char* name = nullptr;

  // The extra byte is for the terminator: a 5-character name takes 6. One failed allocation does
  // not stop the others, and nothing is freed here on false; the caller does that through freeAll,
  // which copes with a partial result because free accepts null.
  bool allocate(size_t name_length) {
    holder = static_cast<_cl_batch_group_zrv*>(rtMemAlloc(sizeof(_cl_batch_group_zrv)));
    mutex = static_cast<pthread_mutex_t*>(rtMemAlloc(sizeof(pthread_mutex_t)));
    name = static_cast<char*>(rtMemAlloc(name_length + 1));
    return holder && mutex && name;
  }
  // There is no destructor, because on success the three blocks pass to the group record and
  // _rtDestroyBatchGroup frees them. The members keep their old values afterwards, so this may run
  // only once per object.
  void freeAll() {
    free(holder);
    free(mutex);
    free(name);
  }
};

// The group events an event notifies: only instance events of the same group (an enqueue wait
// list may also have put a command event there).
void _rtGroupSuccessors(const _rt_batch_group* g, _rt_event* ev, std::vector<_rt_event*>& out) {
  // getEventList passes the same vector for each event it visits, so the successors of the
  // previous event must go first.
  out.clear();
  // The result is kept so that only a mutex that was really taken is unlocked at the end.
  const bool locked = RT_EVENT_LOCK(ev) == 0;
  for (_cl_event_node* n = ev->notify_list ? ev->notify_list->head : nullptr; n; n = n->next) {
    _rt_event* next = rtGetEventRecord(n->event);
    if (next && next->batch_group == g && _rtIsInstanceType(next->cmd_type)) out.push_back(next);
  }
  if (locked) RT_EVENT_UNLOCK(ev);
}

// How many group events of the same group the event waits for.
uint32_t _rtGroupPredecessorCount(const _rt_batch_group* g, _rt_event* ev) {
  // The membership test must stay the same as in _rtGroupSuccessors. getEventList starts from this
  // count and takes off one for each successor link it meets, so a link seen from one side only
  // would leave the count above 0 or bring it there too early.
  uint32_t n = 0;
  const bool locked = RT_EVENT_LOCK(ev) == 0;
  for (_cl_event_node* w = ev->wait_list ? ev->wait_list->head : nullptr; w; w = w->next) {
    _rt_event* prev = rtGetEventRecord(w->event);
    if (prev && prev->batch_group == g && _rtIsInstanceType(prev->cmd_type)) ++n;
  }
  if (locked) RT_EVENT_UNLOCK(ev);
  return n;
}

// The wait-list rules of an add: every entry a live event of this group that has not failed.
cl_int _rtCheckGroupWaitList(const _rt_batch_group* g, uint32_t num_events, const cl_batch_group_event_zrv* list) {
  // Count and pointer must agree: 0 events need a null list and a non-zero count needs a list. A
  // count of 0 with a non-null list is refused, just like a count of 2 with null.
  if ((num_events == 0) != (list == nullptr)) return CL_INVALID_EVENT_WAIT_LIST;
  for (uint32_t i = 0; i < num_events; ++i) {
    _rt_event* w = rtGetEventRecord(list[i]);
    if (!w) return CL_INVALID_EVENT_WAIT_LIST;
    // Group, type and status are copied under one lock and judged after the unlock, so no return
    // below leaves the mutex held.
    const bool locked = RT_EVENT_LOCK(w) == 0;
    const bool member = w->batch_group == g && _rtIsInstanceType(w->cmd_type);
    const cl_int status = w->cmd_exec_status;
    if (locked) RT_EVENT_UNLOCK(w);
    if (!member) return CL_INVALID_EVENT_WAIT_LIST;
    // OpenCL reports a command that ended in error as a negative status. CL_COMPLETE, which is 0,
    // and the positive pending states pass; a complete event is accepted here and then skipped
    // when the links are made.
    if (status < 0) return CL_EXEC_STATUS_ERROR_FOR_EVENTS_IN_WAIT_LIST;
  }
  return CL_SUCCESS;
}

// Links the new event after every listed event that is not complete; the number of links made
// goes to *linked. The listed event's mutex is taken before the new one's.
cl_int _rtLinkGroupWaitList(cl_event event, _rt_event* ev, uint32_t num_events,
                            const cl_batch_group_event_zrv* list, uint32_t* linked) {
  *linked = 0;
  // A failure part-way keeps the links made so far: if the third of three entries fails, the first
  // two stay until the caller's undo cleans up the new event's wait list.
  for (uint32_t i = 0; i < num_events; ++i) {
    _rt_event* w = rtGetEventRecord(list[i]);
    if (!w) return CL_INVALID_EVENT_WAIT_LIST;
    const bool w_locked = RT_EVENT_LOCK(w) == 0;
    cl_int err = CL_SUCCESS;
    // The status test and both list changes happen under the listed event's mutex, so other code
    // that takes this mutex sees either no link or a whole one.
    if (w->cmd_exec_status != CL_COMPLETE) {
      const bool e_locked = RT_EVENT_LOCK(ev) == 0;
      // A link has two halves: the new event's wait list feeds _rtGroupPredecessorCount, and the
      // listed event's notify list feeds _rtGroupSuccessors. If the second half fails the first is
      // removed again, since a predecessor without a matching successor entry would never be
      // counted down in the walk.
      err = rtAddEventToList(list[i], ev->wait_list);
      if (err == CL_SUCCESS) {
        err = rtAddEventToList(event, w->notify_list);
        if (err != CL_SUCCESS) (void)rtRemoveEventFromList(list[i], ev->wait_list);
      }
      if (err == CL_SUCCESS) ++*linked;
      if (e_locked) RT_EVENT_UNLOCK(ev);
    }
    if (w_locked) RT_EVENT_UNLOCK(w);
    if (err != CL_SUCCESS) return err;
  }
  return CL_SUCCESS;
}

// Does nothing for an event that is not a root, such as one linked behind another or one whose add
// failed before it was pushed. Only the pointers are compared.
void _rtEraseRoot(_rt_batch_group* g, _rt_event* ev) {
  for (auto it = g->root_events.begin(); it != g->root_events.end(); ++it)
    if (*it == ev) {
      g->root_events.erase(it);
      return;
    }
}

// Takes a group event back out of its group: its place among the roots, its wait links, its
// instance; then the group's reference on it is released.
void _rtTakeBackGroupEvent(_rt_batch_group* g, cl_event event) {
  _rt_event* ev = rtGetEventRecord(event);
  if (!ev) return;
  // The root entry goes while the pointer is still good: the release at the end may free the
  // record, and getEventList would then start from a dangling root.
  _rtEraseRoot(g, ev);
  (void)rtCleanupEventWaitList(event);
  // Deleting the command also drops its shared pointer to the instance. A null args is harmless
  // here.
  delete static_cast<rt_cmd_batch*>(ev->args);
  ev->args = nullptr;
  ev->args_size = 0;
  ev->batch_group = nullptr;
  (void)rtReleaseBatchGroupEvent(event);
}

// Steps 3 and 4 of a group's destruction: every event gives back its instance and its wait links,
// then is released. False when any step failed (all still run).
bool _rtDestroyBatchGroupEventList(_rt_batch_group* g) {
  bool ok = true;
  std::vector<_rt_event*> events;
  try {
    // The whole list is collected before any wait link is cut, because events that are not roots
    // can be found only through those links.
    events = g->getEventList();
  } catch (const std::bad_alloc&) {
    // The walk needs memory; without it the events stay (a leak, not a crash).
    RT_ERROR_AS("_rtDestroyBatchGroupEventList", "no memory to walk the group's events\n");
    return false;
  }
  for (_rt_event* ev : events) {
    RT_LOG_LINE(RT_LOG_MASK_INFO, ANDROID_LOG_DEBUG, "[%s][%s] Destroy CMD: 0x%x\n", "RT_INFO",
                "_rtDestroyBatchGroupEventList", ev->cmd_type);
    if (auto* cmd = static_cast<rt_cmd_batch*>(ev->args)) {
      if (cmd->instance) {
        // The instance's ring buffer and kept command are given back first, since the delete below
        // drops the command's shared pointer to the instance, perhaps the last one.
        ozRingBufRelease(cmd->instance->buffer_info);
        ozDestroyKeptCmd(cmd->instance);
      }
      delete cmd;
    }
    ev->args = nullptr;
    ev->args_size = 0;
    cl_int err = rtCleanupEventWaitList(ev->self);
    if (err != CL_SUCCESS) {
      RT_ERROR_AS("_rtDestroyBatchGroupEventList", "_rtCleanupBatchGroupEventWaitList return fail: %s \n",
                  rtGetErrorString(err));
      ok = false;
    }
  }
  // This is a second loop so that every event has lost its links before the first one is released.
  // Releasing inside the loop above could free an event that a later one still names in its wait
  // list.
  for (_rt_event* ev : events) {
    // The application may still hold the event: it no longer names this group.
    const bool locked = RT_EVENT_LOCK(ev) == 0;
    ev->batch_group = nullptr;
    if (locked) RT_EVENT_UNLOCK(ev);
    cl_int err = rtReleaseBatchGroupEvent(ev->self);
    if (err != CL_SUCCESS) {
      RT_ERROR_AS("_rtDestroyBatchGroupEventList", "rtReleaseBatchGroupEvent return fail: %s \n",
                  rtGetErrorString(err));
      ok = false;
    }
  }
  if (!ok) RT_ERROR_AS("_rtDestroyBatchGroup", "_rtDestroyBatchGroupEventList returned fail \n");
  return ok;
}

// The final release, with the group mutex held. Every step runs; any failure gives -504.
cl_int _rtDestroyBatchGroup(_rt_batch_group* g, bool locked) {
  // The registry holds the record's owner: keep the record until the end.
  std::shared_ptr<void> keep = rtGetSharedPrtFromHandle(g->handle);
  cl_int first = CL_SUCCESS;
  // Only the first error is kept, and it only reaches the log; the caller gets the same group
  // error whichever step failed.
  auto note = [&first](cl_int err) {
    if (first == CL_SUCCESS) first = err;
  };
  // Members are released before the events, because both member lists are derived from the
  // instances that _rtDestroyBatchGroupEventList deletes. After that step the batches and patterns
  // could no longer be found and their references would leak.
  for (_rt_batch* b : g->getBatchList()) {
    cl_int err = rtReleaseBatch(reinterpret_cast<cl_batch_zrv>(b->holder));
    if (err != CL_SUCCESS) {
      RT_ERROR_AS("_rtDestroyBatchGroup", "rtReleaseBatch returned fail \n");
      note(err);
    }
  }
  for (_rt_pattern* p : g->getPatternList()) {
    cl_int err = rtReleasePattern(reinterpret_cast<cl_batch_zrv>(p->holder));
    if (err != CL_SUCCESS) {
      RT_ERROR_AS("_rtDestroyBatchGroup", "rtReleasePattern returned fail \n");
      note(err);
    }
  }
  if (!_rtDestroyBatchGroupEventList(g)) note(CL_INVALID_BATCH_GROUP_OBJECT_ZRV);
  g->root_events.clear();

  cl_int err = rtReleaseHandle(g->handle);
  if (err != CL_SUCCESS) {
    RT_ERROR_AS("_rtDestroyBatchGroup", "rtReleaseHandle return fail \n");
    note(err);
  }
  err = rtReleaseContext(g->context);
  if (err != CL_SUCCESS) {
    RT_ERROR_AS("_rtDestroyBatchGroup", "rtReleaseContext return fail \n");
    note(err);
  }
  // The id goes back only after the events and their kept commands have been dealt with; earlier,
  // a new group could take the same id while this one still had engine state under it.
  rtGiveBackBatchGroupId(g->group_id);
  // The mutex was locked by rtReleaseBatchGroup. It has to be unlocked before it is destroyed, and
  // destroyed before its memory is freed.
  if (locked) RT_MUTEX_UNLOCK(g->mutex);
  RT_MUTEX_DESTROY_BOUNDED(g->mutex);
  free(g->mutex);
  free(g->name);
  free(g->holder);
  // The record outlives these blocks, at least until the local shared pointer goes out of scope,
  // so it must not keep pointers to freed memory.
  g->mutex = nullptr;
  g->name = nullptr;
  g->holder = nullptr;
  if (first != CL_SUCCESS) {
    RT_ERROR_AS("rtReleaseBatchGroup", "_rtDestroyBatchGroup returned fail %s \n", rtGetErrorString(first));
    return CL_INVALID_BATCH_GROUP_OBJECT_ZRV;
  }
  return CL_SUCCESS;
}

}  // namespace

// ---- Ids ---------------------------------------------------------------------------------------
bool rtTakeBatchGroupId(uint16_t* id) {
  // The counter lives in the runtime's global state and the set of live ids in this file. An id
  // has 16 bits, so at most 65536 groups can hold one at the same time; false means none was free.
  RT_CHECK_NOTNULL(pRtGbl);
  return g_liveGroupIds.take(&pRtGbl->batch_group_id, id);
}

// Every successful take needs exactly one give-back, either from the group's destruction or from a
// creation step that fails after the take.
void rtGiveBackBatchGroupId(uint16_t id) { g_liveGroupIds.giveBack(id); }

// ---- Member walks ------------------------------------------------------------------------------
std::vector<_rt_event*> _rt_batch_group::getEventList() const {
  // Breadth-first, but an event comes only after every group event it waits for: a run adds
  // each instance's sub-command after those it depends on. An empty group takes no memory.
  if (root_events.empty()) return {};
  std::vector<_rt_event*> order;
  std::vector<_rt_event*> discovered;
  std::unordered_map<_rt_event*, uint32_t> pending;  // waited-for events not yet in order
  std::deque<_rt_event*> queue;
  // A root listed twice is queued once, because emplace refuses the second. Roots enter with count
  // 0, and the test for a count above 0 further down keeps them from being queued again if they
  // also turn up as successors.
  for (_rt_event* r : root_events)
    if (pending.emplace(r, 0).second) queue.push_back(r);
  std::vector<_rt_event*> next;
  // Example: A and B are roots, C waits for both and D waits for C. Taking A meets C, sets its
  // count to 2 and lowers it to 1; taking B lowers it to 0 and queues C; C then does the same for
  // D. The order is A, B, C, D.
  while (!queue.empty()) {
    _rt_event* ev = queue.front();
    queue.pop_front();
    order.push_back(ev);
    _rtGroupSuccessors(this, ev, next);
    for (_rt_event* n : next) {
      auto it = pending.find(n);
      if (it == pending.end()) {
        // Predecessors are counted once, at the first meeting. The link that led here is part of
        // the count and is taken off just below, so an event with a single predecessor goes from 1
        // to 0 and is queued at once.
        it = pending.emplace(n, _rtGroupPredecessorCount(this, n)).first;
        discovered.push_back(n);
      }
      if (it->second > 0 && --it->second == 0) queue.push_back(n);
    }
  }
  // Counts that never reach 0 (a list changed under the walk) still list their event.
  for (_rt_event* n : discovered)
    if (pending[n] > 0) order.push_back(n);
  return order;
}

// Gives null for a null event, for another command type and for an event without args. The type is
// tested before the cast because args is untyped and is an rt_cmd_batch only for instance events.
_rt_batch_instance* rtGroupEventInstance(const _rt_event* ev) {
  if (!ev || !_rtIsInstanceType(ev->cmd_type) || !ev->args) return nullptr;
  return static_cast<const rt_cmd_batch*>(ev->args)->instance;
}

namespace {

// The instances of one command type among group events, in their order.
std::vector<_rt_batch_instance*> _rtInstancesOfType(const std::vector<_rt_event*>& events, uint32_t cmd_type) {
  std::vector<_rt_batch_instance*> out;
  for (_rt_event* ev : events) {
    _rt_batch_instance* inst = rtGroupEventInstance(ev);
    if (inst && inst->cmd_type == cmd_type) out.push_back(inst);
  }
  return out;
}

}  // namespace

// There is one entry per instance, in event order, so a batch added three times is listed three
// times. The group's destruction depends on this: it gives up one reference per entry, matching
// the one taken by each add.
std::vector<_rt_batch*> rtBatchesOfEvents(const std::vector<_rt_event*>& events) {
  std::vector<_rt_batch*> out;
  for (_rt_batch_instance* inst : _rtInstancesOfType(events, CL_COMMAND_BATCH_ZRV)) out.push_back(inst->batch);
  return out;
}

// Each call repeats the event walk with its locking; a caller that already has the event list can
// use rtBatchesOfEvents instead, as finalization does.
std::vector<_rt_batch*> _rt_batch_group::getBatchList() const { return rtBatchesOfEvents(getEventList()); }

std::vector<_rt_pattern*> _rt_batch_group::getPatternList() const {
  std::vector<_rt_pattern*> out;
  for (_rt_batch_instance* inst : _rtInstancesOfType(getEventList(), CL_COMMAND_PATTERN_ZRV))
    out.push_back(inst->pattern);
  return out;
}

// ---- Validity ----------------------------------------------------------------------------------
_rt_batch_group* rtGetBatchGroup(cl_batch_group_zrv group) {
  if (!group) return nullptr;
  return static_cast<_rt_batch_group*>(rtGetObjOfType(rtHandleOf(group), HDL_TYPE_BATCH_GROUP));
}

// The context is tested as well as the record, since adds create their events in it. The public
// calls run this first and then use the result of rtGetBatchGroup without a null test.
bool rtValidBatchGroup(cl_batch_group_zrv group) {
  auto* g = static_cast<_rt_batch_group*>(rtCheckedRecordOfType(group, HDL_TYPE_BATCH_GROUP, __func__, "batch_group"));
  if (!g) return false;
  if (!rtValidContext(g->context)) {
    RT_ERROR("context of batch_group is invalid!!!\n");
    return false;
  }
  return true;
}

bool rtCheckValidPatternName(_rt_context* context, uint32_t length, const char* name) {
  if (!name || length == 0 || length > kGroupNameMax) return false;
  return rtCheckBatchNameInContext(context, length, name);
}

// ---- Creation ----------------------------------------------------------------------------------
cl_batch_group_zrv rtCreateBatchGroup(cl_context context, const char* name, const uint64_t* properties,
                                      cl_int* errcode_ret) {
  // This only reports the error, and errcode_ret may be null. Each failing exit has to give back
  // what it holds before it comes here.
  auto fail = [&](cl_int code) -> cl_batch_group_zrv {
    if (errcode_ret) *errcode_ret = code;
    return nullptr;
  };
  // Measuring stops one past the limit, so a 500-character name measures 128 and is refused
  // without reading the rest. A null name measures 0 and is refused too.
  const size_t length = name ? strnlen(name, kGroupNameMax + 1) : 0;
  _rt_context* ctx = rtValidContext(context) ? rtGetContextObj(context) : nullptr;
  if (!ctx) return fail(CL_INVALID_CONTEXT);
  if (!rtCheckValidPatternName(ctx, static_cast<uint32_t>(length), name)) return fail(CL_INVALID_VALUE);
  // Only the first word is read, and null properties count as 0.
  const uint64_t word = properties ? *properties : 0;

  GroupParts parts;
  std::shared_ptr<_rt_batch_group> sp;
  try {
    // The shared pointer's own block can fail too; its constructor then frees the record.
    sp.reset(new (std::nothrow) _rt_batch_group());
  } catch (const std::bad_alloc&) {
    sp.reset();
  }
  // The record belongs to the shared pointer, so only the three raw blocks need freeing by hand.
  // If the record itself failed, allocate never ran and freeAll sees three nulls.
  if (!sp || !parts.allocate(length)) {
    parts.freeAll();
    return fail(CL_OUT_OF_HOST_MEMORY);
  }
  uint16_t group_id = 0;
  if (!rtTakeBatchGroupId(&group_id)) {
    parts.freeAll();
    return fail(RT_FAIL(CL_OUT_OF_RESOURCES, "every batch group id is in use\n"));
  }
  _rt_batch_group* g = sp.get();
  // From here the registry shares ownership, which keeps the record alive after the local shared
  // pointer is gone.
  const uint64_t h = rtAllocateHandleWithSharedPrt(sp, HDL_TYPE_BATCH_GROUP);
  if (h == RT_INVALID_HANDLE) {
    rtGiveBackBatchGroupId(group_id);
    parts.freeAll();
    return fail(CL_OUT_OF_RESOURCES);
  }

  RT_MUTEX_INIT(parts.mutex);
  memcpy(parts.name, name, length);
  parts.holder->handle = h;
  g->handle = h;
  const bool locked = RT_MUTEX_LOCK(parts.mutex) == 0;
  // This is the creator's reference: without a retain in between, a single rtReleaseBatchGroup
  // destroys the group.
  g->ref_cnt = 1;
  if (locked) RT_MUTEX_UNLOCK(parts.mutex);
  g->mutex = parts.mutex;
  g->context = context;
  g->name = parts.name;
  g->group_id = group_id;
  g->properties_word = word;
  g->holder = parts.holder;
  g->validate_status = RT_BATCH_GROUP_VALIDATE_OPEN;
  g->enqueue_mode = 0;

  // The context is retained last, so no earlier failure has a context reference to give back. If
  // it fails, the mutex, id, handle and blocks are undone here.
  cl_int err = rtRetainContext(context);
  if (err != CL_SUCCESS) {
    RT_MUTEX_DESTROY_BOUNDED(parts.mutex);
    rtGiveBackBatchGroupId(group_id);
    (void)rtReleaseHandle(h);
    parts.freeAll();
    return fail(err);
  }
  if (errcode_ret) *errcode_ret = CL_SUCCESS;
  return reinterpret_cast<cl_batch_group_zrv>(parts.holder);
}

// ---- Properties --------------------------------------------------------------------------------
cl_int rtSetBatchGroupProperty(cl_batch_group_zrv group, uint32_t property, size_t value) {
  if (!rtValidBatchGroup(group)) return CL_INVALID_BATCH_GROUP_OBJECT_ZRV;
  // Key into the group's property map. Key 3 cannot be set from here; finalization writes key 3 in
  // the separate map of each instance.
  uint32_t key = 0;
  switch (property) {
    case CL_BATCH_GROUP_PRIORITY_ZRV:
      // The value is unsigned, so the upper bound is enough: 31 passes and 32 fails. The other
      // properties take any value.
      if (value > 31) return RT_FAIL(CL_INVALID_VALUE, "CL_BATCH_GROUP_PRIORITY_ZRV property value should be 0~31.\n");
      key = 0;
      break;
    case CL_BATCH_GROUP_CMD_PARAM_1_ZRV: key = 1; break;
    case CL_BATCH_GROUP_CMD_PARAM_2_ZRV: key = 2; break;
    case CL_BATCH_GROUP_CMD_PARAM_4_ZRV: key = 4; break;
    default: return RT_FAIL(CL_INVALID_VALUE, "Unknown cl_batch_group_property_type.\n");
  }
  rtGetBatchGroup(group)->properties[key] = value;
  return CL_SUCCESS;
}

// ---- Adding instances --------------------------------------------------------------------------
cl_int rtAddBatchOrPatternToBatchGroup(cl_batch_group_zrv group, uint32_t cmd_type, _rt_batch* batch,
                                       _rt_pattern* pattern, uint32_t num_events,
                                       const cl_batch_group_event_zrv* wait_list,
                                       cl_batch_group_event_zrv* event_out) {
  if (!rtValidBatchGroup(group))
    return RT_FAIL(CL_INVALID_BATCH_GROUP_OBJECT_ZRV, "error %d: CL_INVALID_BATCH_GROUP_OBJECT_ZRV.\n",
                   CL_INVALID_BATCH_GROUP_OBJECT_ZRV);
  _rt_batch_group* g = rtGetBatchGroup(group);
  // Finalization computes TCM addresses and HSE settings from the events present at that moment;
  // an instance added later would have neither.
  if (g->validate_status != RT_BATCH_GROUP_VALIDATE_OPEN)
    return RT_FAIL(CL_INVALID_BATCH_GROUP_OBJECT_ZRV,
                   "Cannot clAddBatchToBatchGroup after clFinalizeBatchGroup has been called. \n");
  // The list is checked before the event exists, so a bad list needs no undo.
  cl_int err = _rtCheckGroupWaitList(g, num_events, wait_list);
  if (err != CL_SUCCESS) return err;

  cl_event event = rtCreateBatchGroupCmdEvent(g->context, g, static_cast<cl_int>(cmd_type), &err);
  if (!event) return err;
  _rt_event* ev = rtGetEventRecord(event);
  // Once the event exists, every failing exit must go through this, which also cuts the wait links
  // already made.
  auto undo = [&](cl_int code) {
    _rtTakeBackGroupEvent(g, event);
    return code;
  };

  uint32_t linked = 0;
  err = _rtLinkGroupWaitList(event, ev, num_events, wait_list, &linked);
  if (err != CL_SUCCESS) return undo(err);

  std::shared_ptr<_rt_batch_instance> inst;
  rt_cmd_batch* cmd = nullptr;
  try {
    inst = std::make_shared<_rt_batch_instance>();
    // The event's args will own this object, and it is deleted when the event is taken back or the
    // group is destroyed.
    cmd = new rt_cmd_batch{inst, inst.get()};
  } catch (const std::bad_alloc&) {
    return undo(CL_OUT_OF_HOST_MEMORY);
  }
  inst->group = g;
  inst->cmd_type = cmd_type;
  inst->batch = batch;
  inst->pattern = pattern;
  if (cmd_type == CL_COMMAND_BATCH_ZRV) {
    inst->identity_word = rtBatchIdentityWord(batch);
    inst->multi_core_id = batch ? batch->related_id_sum : 0;
  } else if (pattern) {
    inst->identity_word = pattern->info[0];
    inst->multi_core_id = pattern->info[1];
  }
  ev->args = cmd;
  ev->args_size = sizeof(rt_cmd_batch);
  // The walks return records, while cleanup and release take handles; destruction gets from one to
  // the other through this field.
  ev->self = event;

  // An event with nothing to wait for is a root, also when every listed event was already
  // complete: the walks start from the roots, so no event may stand outside them.
  if (linked == 0) {
    // Example: with two listed events, both complete, linked is 0 and the event becomes a root.
    // With one complete and one still queued, linked is 1 and the walk reaches it through the
    // queued one's notify list.
    try {
      g->root_events.push_back(ev);
    } catch (const std::bad_alloc&) {
      return undo(CL_OUT_OF_HOST_MEMORY);
    }
  }
  // The group keeps the reference from creation, so the caller gets one of its own and must
  // release it.
  if (event_out) {
    (void)rtRetainBatchGroupEvent(event);
    *event_out = event;
  }
  return CL_SUCCESS;
}

cl_int rtAddBatchToBatchGroup(cl_batch_group_zrv group, cl_batch_zrv batch, uint32_t num_events,
                              const cl_batch_group_event_zrv* wait_list, cl_batch_group_event_zrv* event) {
  if (!rtValidBatch(batch))
    return RT_FAIL(CL_INVALID_BATCH_OBJECT_ZRV, "error %d: CL_INVALID_BATCH_OBJECT_ZRV.\n",
                   CL_INVALID_BATCH_OBJECT_ZRV);
  _rt_batch* b = rtGetBatch(batch);
  if (b->scheduler.validate_status != RT_BATCH_VALIDATE_FINALIZED)
    return RT_FAIL(CL_INVALID_BATCH_OBJECT_ZRV, "Please clFinalizeBatchZRV() the batch \"%s\" (%p) first.\n",
                   b->name, reinterpret_cast<void*>(b->handle));
  // The handle travels with the record because retaining and releasing a batch take the handle.
  return rtAddMemberToBatchGroup(group, batch, b, nullptr, num_events, wait_list, event);
}

cl_int rtAddMemberToBatchGroup(cl_batch_group_zrv group, cl_batch_zrv member, _rt_batch* batch, _rt_pattern* pattern,
                               uint32_t num_events, const cl_batch_group_event_zrv* wait_list,
                               cl_batch_group_event_zrv* event) {
  // The caller passes exactly one of batch and pattern. A non-null batch decides the type, and
  // otherwise the pattern is read without a test.
  const uint32_t cmd_type = batch ? CL_COMMAND_BATCH_ZRV : CL_COMMAND_PATTERN_ZRV;
  // The event is requested even when the caller wants none, because the new instance is reached
  // through it. The reference that comes with it is handed on or released at the end.
  cl_event made = nullptr;
  cl_int err = rtAddBatchOrPatternToBatchGroup(group, cmd_type, batch, pattern, num_events, wait_list, &made);
  if (err != CL_SUCCESS) return err;
  _rt_batch_group* g = rtGetBatchGroup(group);
  _rt_batch_instance* inst = rtGroupEventInstance(rtGetEventRecord(made));

  // The group holds one reference per instance.
  err = batch ? rtRetainBatch(member) : rtRetainPatternRef(member);
  if (err == CL_SUCCESS) {
    try {
      // The instance gets its own copies, so what finalization writes into its property map does
      // not reach the batch, the pattern or their other instances.
      inst->properties = batch ? batch->properties : pattern->properties;
      inst->args = batch ? batch->args : pattern->args;
    } catch (const std::bad_alloc&) {
      (void)(batch ? rtReleaseBatch(member) : rtReleasePattern(member));
      err = CL_OUT_OF_HOST_MEMORY;
    }
  }
  if (err != CL_SUCCESS) {
    (void)rtReleaseBatchGroupEvent(made);
    // Two references stood on the event: the one meant for the caller, just released, and the
    // group's, which this call gives up after removing the event from the group.
    _rtTakeBackGroupEvent(g, made);
    return err;
  }
  if (event)
    *event = made;
  else
    (void)rtReleaseBatchGroupEvent(made);
  return CL_SUCCESS;
}

// ---- Reference counts --------------------------------------------------------------------------
cl_int rtRetainBatchGroup(cl_batch_group_zrv group) {
  if (!rtValidBatchGroup(group)) return CL_INVALID_BATCH_GROUP_OBJECT_ZRV;
  _rt_batch_group* g = rtGetBatchGroup(group);
  // Retain and release both change the count under the group mutex, so concurrent calls do not
  // lose an update.
  const bool locked = RT_MUTEX_LOCK(g->mutex) == 0;
  ++g->ref_cnt;
  if (locked) RT_MUTEX_UNLOCK(g->mutex);
  return CL_SUCCESS;
}

cl_int rtReleaseBatchGroup(cl_batch_group_zrv group) {
  if (!rtValidBatchGroup(group)) return CL_INVALID_BATCH_GROUP_OBJECT_ZRV;
  _rt_batch_group* g = rtGetBatchGroup(group);
  const bool locked = RT_MUTEX_LOCK(g->mutex) == 0;
  // The old value is tested: going from 2 to 1 returns here, going from 1 to 0 falls through to
  // the destruction. The mutex stays held on that path and _rtDestroyBatchGroup unlocks it.
  if (g->ref_cnt-- > 1) {
    if (locked) RT_MUTEX_UNLOCK(g->mutex);
    return CL_SUCCESS;
  }
  return _rtDestroyBatchGroup(g, locked);
}
