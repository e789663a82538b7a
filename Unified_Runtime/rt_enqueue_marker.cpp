// Markers, barriers, the wait-for-events command and the native-kernel enqueue.
#include "rt_enqueue_marker.h"

#include <stdlib.h>

#include "rt_command_queue.h"
#include "rt_debug.h"
#include "rt_enqueue.h"
#include "rt_event.h"
#include "rt_handle.h"
#include "rt_mem.h"
#include "rt_os.h"

namespace {

// Which list a link of a new command to an awaited one is made in first.
enum class LinkOrder { WaitFirst, NotifyFirst };

// Makes `waiter` wait for `awaited`: waiter into awaited's notify list, awaited into waiter's
// wait list. The caller holds awaited's mutex; waiter's mutex is taken around its own list.
cl_int _rtLink(cl_event awaited, _rt_event* aw, cl_event waiter, _rt_event* w, LinkOrder order) {
  auto intoWait = [&]() {
    RT_EVENT_LOCK(w);
    cl_int rc = rtAddEventToList(awaited, w->wait_list);
    RT_EVENT_UNLOCK(w);
    return rc;
  };
  auto intoNotify = [&]() { return rtAddEventToList(waiter, aw->notify_list); };
  const bool wait_first = order == LinkOrder::WaitFirst;
  cl_int rc = wait_first ? intoWait() : intoNotify();
  if (rc != CL_SUCCESS) return rc;
  rc = wait_first ? intoNotify() : intoWait();
  if (rc == CL_SUCCESS) return rc;
  // Half a link would outlive the failed command: take the first half out again.
  if (wait_first) {
    RT_EVENT_LOCK(w);
    rtRemoveEventFromList(awaited, w->wait_list);
    RT_EVENT_UNLOCK(w);
  } else {
    rtRemoveEventFromList(waiter, aw->notify_list);
  }
  return rc;
}

// A command that already failed has released its waiters and will not do so again: a link to
// it would never be undone. The new command takes its error over instead, as a link would have
// given it.
void _rtTakeOverFailure(_rt_event* w, cl_int status) {
  RT_EVENT_LOCK(w);
  if (w->propagated_error == 0) w->propagated_error = status;
  RT_EVENT_UNLOCK(w);
}

// Links a new command to every unfinished command of its queue: to those queued since the last
// command that waited for the whole queue, and to that one, which waits for the rest.
cl_int _rtWaitOnWholeQueue(_rt_command_queue* q, cl_event event, LinkOrder order) {
  _rt_event* w = rtGetEventRecord(event);
  if (!w) return CL_INVALID_EVENT;
  if (RT_CMDQ_LOCK(q) != 0) return CL_SUCCESS;
  cl_int rc = CL_SUCCESS;
  for (_cl_event_node* n = rtCmdQSinceLastFence(q); n && rc == CL_SUCCESS; n = n->next) {
    _rt_event* aw = rtGetEventRecord(n->event);
    if (!aw || aw == w || RT_EVENT_LOCK(aw) != 0) continue;
    const cl_int status = aw->cmd_exec_status;
    if (status > CL_COMPLETE)
      rc = _rtLink(n->event, aw, event, w, order);
    else if (status < CL_COMPLETE)
      _rtTakeOverFailure(w, status);
    RT_EVENT_UNLOCK(aw);
  }
  RT_CMDQ_UNLOCK(q);
  return rc;
}

// Undoes a command whose enqueue failed after its event was made: the OR of the clean-up, the
// failure and the release.
cl_int _rtFailEnqueue(cl_event event, cl_int code) {
  return rtCleanupEventWaitList(event) | code | rtReleaseEvent(event);
}

cl_int _rtEnqueueSync(cl_command_queue queue, cl_uint n, const cl_event* list, cl_event* event, uint32_t type) {
  if (!rtValidCmdQ(queue)) return CL_INVALID_COMMAND_QUEUE;
  cl_int rc = rtCheckEventWaitList(queue, n, list, false);
  if (rc != CL_SUCCESS) return rc;
  _rt_command_queue* q = rtGetCmdQ(queue);
  if (!q) return CL_INVALID_COMMAND_QUEUE;
  cl_event ev = rtCreateCmdEvent(q->context, queue, type, &rc);
  if (!ev) return rc;
  if (rc != CL_SUCCESS) return _rtFailEnqueue(ev, rc);
  if (!rtValidEvent(ev)) return _rtFailEnqueue(ev, CL_INVALID_EVENT);
  rc = list ? rtSetupWaitList(ev, n, list) : _rtWaitOnWholeQueue(q, ev, LinkOrder::WaitFirst);
  if (rc != CL_SUCCESS) return _rtFailEnqueue(ev, rc);
  rtEnqueueCmdLine(queue, ev, nullptr);
  rc = rtPushCmdToQ(queue, ev, (event ? 1 : 0) | (list ? 0 : RT_PUSH_FENCE));
  if (rc != CL_SUCCESS) return _rtFailEnqueue(ev, rc);
  if (event) *event = ev;
  return CL_SUCCESS;
}

// What a native-kernel command holds on its memory objects, so a failed enqueue gives back
// exactly what it took.
struct NativeHolds {
  cl_event event = nullptr;
  const cl_mem* mems = nullptr;
  cl_uint listed = 0;    // objects whose pending list holds the event
  cl_uint retained = 0;  // objects with the command's reference

  void undo() {
    for (cl_uint i = 0; i < listed; ++i) {
      auto* m = static_cast<_rt_mem*>(rtGetObjFromHandle(rtHandleOf(mems[i])));
      if (!m || RT_MUTEX_LOCK(&m->mutex) != 0) continue;
      rtRemoveEventFromList(event, m->events);
      RT_MUTEX_UNLOCK(&m->mutex);
    }
    for (cl_uint i = 0; i < retained; ++i) rtReleaseMemObject(mems[i]);
    listed = retained = 0;
  }
};

}  // namespace

cl_int rtEnqueueMarkerWithWaitList(cl_command_queue queue, cl_uint num_events_in_wait_list,
                                   const cl_event* event_wait_list, cl_event* event) {
  return _rtEnqueueSync(queue, num_events_in_wait_list, event_wait_list, event, CL_COMMAND_MARKER);
}

cl_int rtEnqueueBarrierWithWaitList(cl_command_queue queue, cl_uint num_events_in_wait_list,
                                    const cl_event* event_wait_list, cl_event* event) {
  return _rtEnqueueSync(queue, num_events_in_wait_list, event_wait_list, event, CL_COMMAND_BARRIER);
}

cl_int rtEnqueueMarker(cl_command_queue queue, cl_event* event) {
  _rt_command_queue* q = rtValidCmdQ(queue) ? rtGetCmdQ(queue) : nullptr;
  if (!q) return CL_INVALID_COMMAND_QUEUE;
  if (!event) return CL_INVALID_VALUE;
  cl_int rc = CL_SUCCESS;
  cl_event ev = rtCreateCmdEvent(q->context, queue, CL_COMMAND_MARKER, &rc);
  if (!ev) return rc;
  if (rc != CL_SUCCESS) return _rtFailEnqueue(ev, rc);
  if (!rtValidEvent(ev)) return _rtFailEnqueue(ev, CL_INVALID_EVENT);
  rc = _rtWaitOnWholeQueue(q, ev, LinkOrder::NotifyFirst);
  if (rc != CL_SUCCESS) return _rtFailEnqueue(ev, rc);
  rtEnqueueCmdLine(queue, ev, nullptr);
  rc = rtPushCmdToQ(queue, ev, 1 | RT_PUSH_FENCE);
  if (rc != CL_SUCCESS) return _rtFailEnqueue(ev, rc);
  *event = ev;
  return CL_SUCCESS;
}

cl_int rtEnqueueBarrier(cl_command_queue queue) {
  RT_ERROR("This API has been deprecated!!!");
  // Still a barrier: on an out-of-order queue later commands must not pass it.
  return rtEnqueueBarrierWithWaitList(queue, 0, nullptr, nullptr);
}

cl_int rtEnqueueWaitForEvents(cl_command_queue queue, cl_uint num_events, const cl_event* event_list) {
  _rt_command_queue* q = rtValidCmdQ(queue) ? rtGetCmdQ(queue) : nullptr;
  if (!q) return CL_INVALID_COMMAND_QUEUE;
  if (num_events == 0 || !event_list) return CL_INVALID_VALUE;
  for (cl_uint i = 0; i < num_events; ++i) {
    _rt_event* listed = rtGetEventRecord(event_list[i]);
    if (!listed) return CL_INVALID_EVENT;
    if (listed->context != q->context) return CL_INVALID_CONTEXT;
  }
  cl_int rc = CL_SUCCESS;
  cl_event ev = rtCreateCmdEvent(q->context, queue, CL_COMMAND_USER, &rc);
  if (!ev) return rc;
  if (rc != CL_SUCCESS) return _rtFailEnqueue(ev, rc);
  _rt_event* w = rtGetEventRecord(ev);
  if (!w) return _rtFailEnqueue(ev, CL_INVALID_EVENT);
  w->marker_kind = RT_EVENT_MARKER_WAIT_FOR_EVENTS;
  for (cl_uint i = 0; i < num_events; ++i) {
    _rt_event* aw = rtGetEventRecord(event_list[i]);
    if (!aw || RT_EVENT_LOCK(aw) != 0) continue;
    const cl_int status = aw->cmd_exec_status;
    if (status > CL_COMPLETE)
      rc = _rtLink(event_list[i], aw, ev, w, LinkOrder::WaitFirst);
    else if (status < CL_COMPLETE)
      _rtTakeOverFailure(w, status);
    RT_EVENT_UNLOCK(aw);
    if (rc != CL_SUCCESS) return _rtFailEnqueue(ev, rc);
  }
  rtEnqueueCmdLine(queue, ev, nullptr);
  rc = rtPushCmdToQ(queue, ev, 0);
  if (rc != CL_SUCCESS) return _rtFailEnqueue(ev, rc);
  return CL_SUCCESS;
}

cl_int rtEnqueueNativeKernel(cl_command_queue queue, rt_native_kernel_fn user_func, void* args, size_t cb_args,
                             cl_uint num_mem_objects, const cl_mem* mem_list, const void** args_mem_loc,
                             cl_uint num_events_in_wait_list, const cl_event* event_wait_list, cl_event* event) {
  _rt_command_queue* q = rtValidCmdQ(queue) ? rtGetCmdQ(queue) : nullptr;
  if (!q) return CL_INVALID_COMMAND_QUEUE;
  cl_int rc = rtCheckNativeKernelArgs(user_func, args, cb_args, num_mem_objects, mem_list, args_mem_loc);
  if (rc != CL_SUCCESS) return rc;
  rc = rtCheckEventWaitList(queue, num_events_in_wait_list, event_wait_list, false);
  if (rc != CL_SUCCESS) return rc;

  cl_event ev = rtCreateCmdEvent(q->context, queue, CL_COMMAND_NATIVE_KERNEL, &rc);
  if (!ev) return rc;
  if (rc != CL_SUCCESS) return _rtFailEnqueue(ev, rc);
  _rt_event* rec = rtGetEventRecord(ev);
  if (!rec) return _rtFailEnqueue(ev, CL_INVALID_EVENT);
  _rt_cmd_native_kernel* block = nullptr;
  uint64_t size = 0;
  rc = rtNewNativeKernelBlock(user_func, args, cb_args, num_mem_objects, mem_list, args_mem_loc, &block, &size);
  if (rc != CL_SUCCESS) return _rtFailEnqueue(ev, rc);

  NativeHolds holds;
  holds.event = ev;
  holds.mems = block->mem_list;
  auto fail = [&](cl_int code) {
    holds.undo();
    rec->args = nullptr;
    rec->args_size = 0;
    free(block);
    return _rtFailEnqueue(ev, code);
  };
  for (cl_uint i = 0; i < num_mem_objects; ++i) {
    auto* m = static_cast<_rt_mem*>(rtGetObjFromHandle(rtHandleOf(block->mem_list[i])));
    if (!m) return fail(CL_INVALID_MEM_OBJECT);
    if (RT_MUTEX_LOCK(&m->mutex) == 0) {
      rc = rtAddEventToList(ev, m->events);
      RT_MUTEX_UNLOCK(&m->mutex);
      if (rc != CL_SUCCESS) return fail(rc);
    }
    // Counted also when the lock failed: undoing a removal that finds nothing is harmless.
    holds.listed = i + 1;
    rc = rtRetainMemObject(block->mem_list[i]);
    if (rc != CL_SUCCESS) return fail(rc);
    holds.retained = i + 1;
  }
  rec->args_size = size;
  rec->args = block;

  rc = rtSetupWaitList(ev, num_events_in_wait_list, event_wait_list);
  if (rc != CL_SUCCESS) return fail(rc);
  rtEnqueueCmdLine(queue, ev, nullptr);
  rc = rtPushCmdToQ(queue, ev, event ? 1 : 0);
  if (rc != CL_SUCCESS) return fail(rc);
  if (event) *event = ev;
  return CL_SUCCESS;
}
