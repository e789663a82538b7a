// Waiting for events, user-event status and event callbacks.
#include "rt_wait.h"

#include <stdlib.h>

#include "api_frame.h"
#include "rt_debug.h"
#include "rt_enqueue_implicit.h"
#include "rt_os.h"
#include "rt_worker.h"

namespace {

// One condition wait on the event; the caller holds its mutex. The holder line is the
// waiter's again once the wait returns.
void _rtEventCondWait(_rt_event* ev, const char* caller, int line) {
  __atomic_store_n(&ev->signaled, uint8_t{0}, __ATOMIC_RELAXED);
  _condWait(ev->cond, ev->mutex, caller, line);
  ev->lock_line = static_cast<uint32_t>(line);
}

// A reference for the time an operation runs without the event mutex (a callback may release
// the application's reference on its own event).
bool _rtHoldEvent(_rt_event* ev) {
  if (ev->ref_cnt == 0) return false;
  ++ev->ref_cnt;
  return true;
}

}  // namespace

// ---- Waiting ---------------------------------------------------------------------------------
cl_int rtWaitEventSettled(_rt_event* ev) {
  if (RT_EVENT_LOCK(ev) != 0) return CL_EXEC_STATUS_ERROR_FOR_EVENTS_IN_WAIT_LIST;
  cl_int status = ev->cmd_exec_status;
  RT_EVENT_UNLOCK(ev);
  if (status <= 0) return status;

  // The API mutex goes back before the event mutex is taken and is taken again only after
  // the event mutex is free: the API mutex always comes first.
  RtApiWaitRelease release;
  if (RT_EVENT_LOCK(ev) != 0) return CL_EXEC_STATUS_ERROR_FOR_EVENTS_IN_WAIT_LIST;
  // A while of watching the signal flag without the mutex first: a command that completes within
  // a few microseconds is seen without a sleep and a wake-up. The caller's reference keeps the
  // record, as it does across the condition wait.
  const uint64_t start = rtMonotonicNs();
  while (ev->cmd_exec_status > 0) {
    const uint64_t spent = rtMonotonicNs() - start;
    if (spent >= RT_SPIN_NS) break;
    __atomic_store_n(&ev->signaled, uint8_t{0}, __ATOMIC_RELAXED);
    RT_EVENT_UNLOCK(ev);
    rtSpinUntil([ev] { return __atomic_load_n(&ev->signaled, __ATOMIC_ACQUIRE) != 0; }, RT_SPIN_NS - spent);
    if (RT_EVENT_LOCK(ev) != 0) return CL_EXEC_STATUS_ERROR_FOR_EVENTS_IN_WAIT_LIST;
  }
  while (ev->cmd_exec_status > 0) _rtEventCondWait(ev, __func__, __LINE__);
  status = ev->cmd_exec_status;
  RT_EVENT_UNLOCK(ev);
  return status;
}

cl_int rtWaitForEvents(cl_uint num_events, const cl_event* event_list) {
  if (num_events == 0 || !event_list) return CL_INVALID_VALUE;
  if (!rtValidEvent(event_list[0])) return CL_INVALID_EVENT;

  // The events are held for the wait: while the API mutex is given back another thread may
  // release them.
  auto* held = static_cast<cl_event*>(rtMemAlloc(sizeof(cl_event) * uint64_t{num_events}));
  if (!held) return CL_OUT_OF_HOST_MEMORY;
  cl_uint count = 0;
  auto releaseHeld = [&]() {
    for (cl_uint i = 0; i < count; ++i) rtReleaseEvent(held[i]);
    free(held);
  };

  cl_context context = nullptr;
  for (cl_uint i = 0; i < num_events; ++i) {
    _rt_event* ev = rtGetEventRecord(event_list[i]);
    if (!ev) {
      releaseHeld();
      return CL_INVALID_EVENT;
    }
    if (RT_EVENT_LOCK(ev) != 0) {
      releaseHeld();
      return CL_INVALID_EVENT;
    }
    if (i == 0) context = ev->context;
    if (ev->context != context) {
      RT_EVENT_UNLOCK(ev);
      releaseHeld();
      return CL_INVALID_CONTEXT;
    }
    bool ok = _rtHoldEvent(ev);
    RT_EVENT_UNLOCK(ev);
    if (!ok) {
      releaseHeld();
      return CL_INVALID_EVENT;
    }
    held[count++] = event_list[i];
  }

  cl_int result = CL_SUCCESS;
  for (cl_uint i = 0; i < count; ++i) {
    if (rtWaitEventSettled(rtGetEventRecord(held[i])) < 0) result = CL_EXEC_STATUS_ERROR_FOR_EVENTS_IN_WAIT_LIST;
  }
  releaseHeld();
  return result;
}

// ---- User events -----------------------------------------------------------------------------
cl_int rtSetUserEventStatus(cl_event event, cl_int execution_status) {
  _rt_event* ev = rtGetEventRecord(event);
  if (!ev) return CL_INVALID_EVENT;
  if (execution_status > 0) return CL_INVALID_VALUE;

  // Kernels recorded on the event's queue go to the device before what waits for the event.
  if (execution_status == CL_COMPLETE && ev->queue) {
    cl_int rc = rtEnqueueImplicitBatch(ev->queue, 0, nullptr, nullptr);
    if (rc != CL_SUCCESS) return RT_FAIL(rc, "rtEnqueueImplicitBatch failed: cmdq=%p\n", static_cast<void*>(ev->queue));
  }

  if (RT_EVENT_LOCK(ev) != 0) return CL_INVALID_EVENT;
  // Markers of clFinish and clEnqueueWaitForEvents share the type but are the runtime's own.
  if (ev->cmd_type != CL_COMMAND_USER || ev->marker_kind != RT_EVENT_MARKER_NONE) {
    RT_EVENT_UNLOCK(ev);
    return CL_INVALID_EVENT;
  }
  if (ev->cmd_exec_status != CL_SUBMITTED) {
    RT_EVENT_UNLOCK(ev);
    return CL_INVALID_OPERATION;
  }

  ev->cmd_exec_status = execution_status;
  RT_EVENT_SIGNAL(ev);

  _rt_event_callback_node* callbacks = nullptr;
  // Waiters to release (the mutex is dropped to post their drain tasks) or callbacks to run (one
  // may release the event) need a reference of this call's; without either there is nothing more
  // to do.
  const bool work = (ev->notify_list && ev->notify_list->head) || (ev->callback_list && ev->callback_list->head);
  bool held = work && _rtHoldEvent(ev);
  if (held) {
    // Take each waiter off the head: the mutex is dropped to post a drain task, and the list
    // must stay whole while it is.
    while (ev->notify_list && ev->notify_list->head) {
      _cl_event_node* node = ev->notify_list->head;
      ev->notify_list->head = node->next;
      if (node->next)
        node->next->prev = nullptr;
      else
        ev->notify_list->tail = nullptr;

      _rt_event* waiter = rtGetEventRecord(node->event);
      if (waiter && RT_EVENT_LOCK(waiter) == 0) {
        if (rtRemoveEventFromList(event, waiter->wait_list) != CL_SUCCESS)
          RT_ERROR("cannot find event in wait_list\n");
        if (execution_status < 0 && waiter->propagated_error == 0) waiter->propagated_error = execution_status;
        bool ready = waiter->wait_list && !waiter->wait_list->head && waiter->cmd_exec_status == CL_QUEUED;
        cl_command_queue queue = waiter->queue;
        RT_EVENT_UNLOCK(waiter);
        if (ready) {
          RT_EVENT_UNLOCK(ev);
          cl_int rc = rtAddTaskToQ(queue);
          if (rc != CL_SUCCESS) RT_ERROR("ret:%s\n", rtGetErrorString(rc));
          RT_EVENT_LOCK(ev);
        }
      }
      free(node);
    }
    callbacks = rtEventTakeCallbacks(ev, execution_status);
  }
  RT_EVENT_UNLOCK(ev);

  if (held) {
    rtEventRunCallbacks(callbacks, event, execution_status);
    rtReleaseEvent(event);
  }
  return CL_SUCCESS;
}

// ---- Callbacks -------------------------------------------------------------------------------
cl_int rtSetEventCallback(cl_event event, cl_int callback_type, rt_event_notify_fn pfn_notify, void* user_data) {
  _rt_event* ev = rtGetEventRecord(event);
  if (!ev) return CL_INVALID_EVENT;
  if (callback_type != CL_COMPLETE && callback_type != CL_RUNNING && callback_type != CL_SUBMITTED)
    return CL_INVALID_VALUE;
  if (!pfn_notify) return CL_INVALID_VALUE;
  if (RT_EVENT_LOCK(ev) != 0) return CL_INVALID_VALUE;

  if (ev->ref_cnt == 0) {
    RT_EVENT_UNLOCK(ev);
    return CL_SUCCESS;
  }

  cl_int status = ev->cmd_exec_status;
  if (status <= callback_type) {
    // Already reached: the callback runs here, without the mutex, and may release the event.
    _rtHoldEvent(ev);
    RT_EVENT_UNLOCK(ev);
    pfn_notify(event, status, user_data);
    rtReleaseEvent(event);
    return CL_SUCCESS;
  }

  cl_int rc = rtEventPushCallback(ev, pfn_notify, callback_type, user_data);
  RT_EVENT_UNLOCK(ev);
  return rc;
}

void CL_CALLBACK rtCondCallback(cl_event /*event*/, cl_int /*status*/, void* wakeup) {
  auto* w = static_cast<_rt_cond_wakeup*>(wakeup);
  if (!w) return;
  bool locked = RT_MUTEX_LOCK(w->mutex) == 0;
  __atomic_store_n(&w->done, 1u, __ATOMIC_RELEASE);
  // Blocked callers of several threads may share one memory object's condition, each waiting
  // for its own flag: a signal could wake the wrong one and leave the right one asleep.
  RT_COND_BROADCAST(w->cond);
  if (locked) RT_MUTEX_UNLOCK(w->mutex);
}

void rtWaitForWakeup(_rt_cond_wakeup* wakeup) {
  if (!wakeup) return;
  RtApiWaitRelease release;
  rtSpinUntil([wakeup] { return __atomic_load_n(&wakeup->done, __ATOMIC_ACQUIRE) != 0; });
  if (RT_MUTEX_LOCK(wakeup->mutex) == 0) {
    while (!wakeup->done) RT_COND_WAIT(wakeup->cond, wakeup->mutex);
    RT_MUTEX_UNLOCK(wakeup->mutex);
    return;
  }
  // The record lives on the caller's stack: the callback must have run before it goes.
  while (__atomic_load_n(&wakeup->done, __ATOMIC_ACQUIRE) == 0) rtSleep(1);
}
