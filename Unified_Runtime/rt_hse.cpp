// HSE links between commands made while commands are recorded.
#include "rt_hse.h"

#include <algorithm>
#include <vector>

#include "rt_debug.h"

namespace {

void _rtEraseAll(std::vector<_rt_event*>& v, _rt_event* ev) { v.erase(std::remove(v.begin(), v.end(), ev), v.end()); }

void _rtEraseLast(std::vector<_rt_event*>& v, _rt_event* ev) {
  auto it = std::find(v.rbegin(), v.rend(), ev);
  if (it != v.rend()) v.erase(std::next(it).base());
}

}  // namespace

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
    if (l) RT_EVENT_UNLOCK(w);
  }
  for (_rt_event* x : waiters) {
    if (x == ev) continue;
    const bool l = RT_EVENT_LOCK(x) == 0;
    _rtEraseAll(x->internal_sync.wait_events, ev);
    if (l) RT_EVENT_UNLOCK(x);
  }
}
