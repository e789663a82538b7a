// HSE event properties, the hand-over of wait properties and the internal sync links between
// commands of different batches.
#include "rt_hse.h"

#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <new>
#include <vector>

#include "rt_batch.h"
#include "rt_context.h"
#include "rt_debug.h"
#include "rt_os.h"

namespace {

// One direction's setter: its function name for error lines, its word ("wait" or "wake") in
// the texts, and its count limit.
struct HsePropertyKind {
  const char* fn;
  const char* word;
  uint32_t max;
};

constexpr HsePropertyKind kWaitKind = {"_rtSetEventWaitPropertyZRV", "wait", 4};
constexpr HsePropertyKind kWakeKind = {"_rtSetEventWakePropertyZRV", "wake", 1};

// Both directions have the same layout: a count and two arrays of that many ids.
cl_int _rtSetHseProperty(_rt_event_hse_property** slot, const cl_event_wait_properties_zrv* in,
                         const HsePropertyKind& kind) {
  if (!slot || !in) return RT_FAIL_AS(kind.fn, CL_INVALID_VALUE, "property ptr is NULL.\n");
  if (in->num_wait == 0)
    return RT_FAIL_AS(kind.fn, CL_INVALID_VALUE, "cl_event_%s_properties_zrv: num_%s is 0.\n", kind.word, kind.word);
  if (in->num_wait > kind.max)
    return RT_FAIL_AS(kind.fn, CL_INVALID_VALUE, "cl_event_%s_properties_zrv: num_%s > %u is not supported.\n",
                      kind.word, kind.word, kind.max);
  if (!in->vid_ready || !in->vid) return RT_FAIL_AS(kind.fn, CL_INVALID_VALUE, "property ptr is NULL.\n");

  // Everything new is made before anything old goes: a failure leaves the slot as it was.
  const uint64_t bytes = sizeof(cl_uint) * in->num_wait;
  auto* ready = static_cast<cl_uint*>(rtMemAlloc(bytes));
  auto* vid = static_cast<cl_uint*>(rtMemAlloc(bytes));
  _rt_event_hse_property* rec = *slot;
  const bool fresh = rec == nullptr;
  if (fresh) rec = static_cast<_rt_event_hse_property*>(rtMemAlloc(sizeof(_rt_event_hse_property)));
  if (!ready || !vid || !rec) {
    free(ready);
    free(vid);
    if (fresh) free(rec);
    return RT_FAIL_AS(kind.fn, CL_INVALID_VALUE, "cannot create cl_event_%s_properties_zrv\n", kind.word);
  }
  memcpy(ready, in->vid_ready, bytes);
  memcpy(vid, in->vid, bytes);

  if (fresh) {
    rec->owners = 1;
    *slot = rec;
    RT_INFO("Event Property: HSE %s_property %p created.\n", kind.word, static_cast<void*>(rec));
  } else {
    free(rec->prop.vid_ready);
    free(rec->prop.vid);
    RT_INFO("Event Property: HSE %s_property %p updated.\n", kind.word, static_cast<void*>(rec));
  }
  rec->prop.num_wait = in->num_wait;
  rec->prop.vid_ready = ready;
  rec->prop.vid = vid;
  return CL_SUCCESS;
}

void _rtEraseAll(std::vector<_rt_event*>& v, _rt_event* ev) { v.erase(std::remove(v.begin(), v.end(), ev), v.end()); }

void _rtEraseLast(std::vector<_rt_event*>& v, _rt_event* ev) {
  auto it = std::find(v.rbegin(), v.rend(), ev);
  if (it != v.rend()) v.erase(std::next(it).base());
}

// The first checks of both setters: the place for the event must be given, and an event already
// in it must be valid. *ev is NULL when the place holds no event yet.
cl_int _rtPropertyEvent(cl_event* event, const char* fn, const char* what, _rt_event** ev) {
  *ev = nullptr;
  if (!event) return RT_FAIL_AS(fn, CL_INVALID_EVENT, "%s should not be NULL.\n", what);
  if (!*event) return CL_SUCCESS;
  *ev = rtGetEventRecord(*event);
  return *ev ? CL_SUCCESS : RT_FAIL_AS(fn, CL_INVALID_EVENT, "batch_event is not NULL but invalid.\n");
}

// A user batch event of the batch, known to the batch until either goes.
cl_int _rtMakeUserBatchEvent(cl_context context, cl_batch_zrv batch, cl_event* out) {
  *out = nullptr;
  // The event names its batch, so the batch must be one.
  if (!rtValidBatch(batch)) return CL_INVALID_BATCH_OBJECT_ZRV;
  cl_int err = CL_SUCCESS;
  cl_event made = rtCreateBatchCmdEvent(context, batch, CL_COMMAND_USER, &err);
  if (!made) return CL_OUT_OF_HOST_MEMORY;
  _rt_event* ev = rtGetEventRecord(made);
  try {
    rtGetBatch(batch)->user_events.insert(ev);
  } catch (const std::bad_alloc&) {
    ev->parent_batch = nullptr;
    (void)rtReleaseEvent(made);
    return CL_OUT_OF_HOST_MEMORY;
  }
  *out = made;
  return CL_SUCCESS;
}

// A peer's snapshot names the event too: it must not keep a pointer to an event that goes.
void _rtScrubSnapshot(_rt_event* peer, _rt_event* ev) {
  for (_rt_hse_one_direction* d : {&peer->hse_property.wait, &peer->hse_property.wake}) {
    auto& v = d->vids;
    v.erase(std::remove_if(v.begin(), v.end(), [ev](const rt_vid_info& i) { return i.peer == ev; }), v.end());
    if (d->cursor > v.size()) d->cursor = static_cast<uint32_t>(v.size());
  }
}

}  // namespace

// ---- Setting properties --------------------------------------------------------------------------
cl_int _rtSetEventWaitPropertyZRV(_rt_event_hse_property** slot, const cl_event_wait_properties_zrv* property) {
  return _rtSetHseProperty(slot, property, kWaitKind);
}

cl_int _rtSetEventWakePropertyZRV(_rt_event_hse_property** slot, const cl_event_wake_properties_zrv* property) {
  static_assert(sizeof(cl_event_wait_properties_zrv) == sizeof(cl_event_wake_properties_zrv) &&
                    offsetof(cl_event_wake_properties_zrv, vid) == offsetof(cl_event_wait_properties_zrv, vid),
                "the two directions share one layout");
  return _rtSetHseProperty(slot, reinterpret_cast<const cl_event_wait_properties_zrv*>(property), kWakeKind);
}

cl_int _rtSetEventPropertyZRV(_rt_event* event, uint32_t type, void* property) {
  if (!event) return CL_INVALID_EVENT;
  switch (type) {
    case CL_EVENT_PROPERTY_WAIT_ZRV:
    case CL_EVENT_PROPERTY_WAKE_ZRV: {
      const bool wait = type == CL_EVENT_PROPERTY_WAIT_ZRV;
      _rt_event_hse_property** slot = wait ? &event->properties.wait_property : &event->properties.wake_property;
      const HsePropertyKind& kind = wait ? kWaitKind : kWakeKind;
      const cl_int err = _rtSetHseProperty(slot, static_cast<const cl_event_wait_properties_zrv*>(property), kind);
      if (err == CL_SUCCESS) RT_INFO("HSE USR2RT: %s number = %u to event.\n", kind.word, (*slot)->prop.num_wait);
      return err;
    }
    case CL_EVENT_PROPERTY_CLEAR_ZRV:
      // A record shared with other events stays theirs; the last holder frees it.
      _rtReleaseEventWaitProperty(&event->properties.wait_property);
      _rtReleaseEventWaitProperty(&event->properties.wake_property);
      return CL_SUCCESS;
    default:
      return RT_FAIL(CL_INVALID_VALUE, "cl_event_property_type: type %u is unknown.\n", type);
  }
}


cl_int rtSetEventPropertyZRV(cl_context context, cl_event* event, uint32_t type, void* property) {
  _rt_event* ev = nullptr;
  cl_int err = _rtPropertyEvent(event, __func__, "event", &ev);
  if (err != CL_SUCCESS) return err;
  if (!ev) {
    // The application owns the one reference of the event made here; it stays made (and
    // handed out) when the property is refused.
    *event = rtCreateUserEvent(context, &err);
    if (!*event) return err;
    ev = rtGetEventRecord(*event);
  }
  return _rtSetEventPropertyZRV(ev, type, property);
}

cl_int rtSetBatchEventPropertyZRV(cl_context context, cl_batch_zrv batch, cl_batch_event_zrv* event, uint32_t type,
                                  void* property) {
  _rt_event* ev = nullptr;
  cl_int err = _rtPropertyEvent(event, __func__, "batch_event", &ev);
  if (err != CL_SUCCESS) return err;
  if (!ev) {
    // As above, the application owns the event's one reference.
    err = _rtMakeUserBatchEvent(context, batch, event);
    if (err != CL_SUCCESS) return err;
    ev = rtGetEventRecord(*event);
  }
  if (!property) return RT_FAIL(CL_INVALID_VALUE, "property ptr is NULL.\n");
  if (type == CL_EVENT_PROPERTY_WAIT_ZRV && ev->cmd_type != CL_COMMAND_USER)
    return RT_FAIL(CL_INVALID_VALUE,
                   "batch_event: wait property should not be directly assigned to a setup batch event.\n");
  return _rtSetEventPropertyZRV(ev, type, property);
}

void rtForgetUserBatchEvent(_rt_event* ev) {
  if (!ev || ev->cmd_type != CL_COMMAND_USER || !ev->parent_batch) return;
  // A batch that goes first cuts the link, so a linked batch is alive.
  if (_rt_batch* b = rtGetBatch(static_cast<cl_batch_zrv>(ev->parent_batch))) b->user_events.erase(ev);
  ev->parent_batch = nullptr;
}

// ---- Links made while commands are recorded ------------------------------------------------------
cl_int rtShiftWaitPropertyToNode(_rt_event_hse_property** node_slot, _rt_event_hse_property** user_slot) {
  if (!node_slot || !user_slot) return CL_INVALID_VALUE;
  if (*node_slot)
    return RT_FAIL(CL_INVALID_VALUE,
                   "HSE RT: One event connects with multiple nodes having wait property is not supported yet.\n");
  _rt_event_hse_property* prop = *user_slot;
  if (!prop) return CL_SUCCESS;
  ++prop->owners;
  *node_slot = prop;
  RT_INFO("HSE RT: wait property with wait_num = %u from wait_event to current event.\n", prop->prop.num_wait);
  return CL_SUCCESS;
}

void rtSetupInternalSyncEvents(_rt_event* waker, _rt_event* waiter) {
  if (!waker || !waiter) return;
  waker->internal_sync.wake_events.push_back(waiter);
  waiter->internal_sync.wait_events.push_back(waker);
}

void rtUndoInternalSyncEvents(_rt_event* waker, _rt_event* waiter) {
  if (!waker || !waiter) return;
  _rtEraseLast(waker->internal_sync.wake_events, waiter);
  _rtEraseLast(waiter->internal_sync.wait_events, waker);
}


void rtCleanupInternalSyncEvents(_rt_event* ev) {
  if (!ev) return;
  std::vector<_rt_event*> wakers, waiters;
  const bool locked = RT_EVENT_LOCK(ev) == 0;
  wakers.swap(ev->internal_sync.wait_events);
  waiters.swap(ev->internal_sync.wake_events);
  if (locked) RT_EVENT_UNLOCK(ev);
  // One peer mutex at a time: peers are events of other batches, in no fixed order.
  for (_rt_event* w : wakers) {
    if (w == ev) continue;
    const bool l = RT_EVENT_LOCK(w) == 0;
    _rtEraseAll(w->internal_sync.wake_events, ev);
    _rtScrubSnapshot(w, ev);
    if (l) RT_EVENT_UNLOCK(w);
  }
  for (_rt_event* x : waiters) {
    if (x == ev) continue;
    const bool l = RT_EVENT_LOCK(x) == 0;
    _rtEraseAll(x->internal_sync.wait_events, ev);
    _rtScrubSnapshot(x, ev);
    if (l) RT_EVENT_UNLOCK(x);
  }
}
