// Flush and finish of a command queue.
#include "rt_flush.h"

#include <stdlib.h>

#include "api_frame.h"
#include "rt_command_queue.h"
#include "rt_debug.h"
#include "rt_device_hooks.h"
#include "rt_enqueue_implicit.h"
#include "rt_event.h"
#include "rt_os.h"
#include "rt_wait.h"
#include "rt_worker.h"
#include "rt_list.h"

cl_int rtFlush(cl_command_queue queue) {
  if (!rtValidCmdQ(queue)) return CL_INVALID_COMMAND_QUEUE;
  return rtEnqueueImplicitBatch(queue, 0, nullptr, nullptr);
}

namespace {

// Takes apart a finish marker that never reached the queue: its links to the commands it
// collected, then both its references.
void _rtDropFinishMarker(cl_event marker) {
  rtCleanupEventWaitList(marker);
  rtReleaseEvent(marker);
  rtReleaseEvent(marker);
}

// Makes the marker wait for every unfinished command of the queue (those since the last command
// that waits for the whole queue, and that one); the queue mutex is held. A command that could
// not be linked both ways would leave the marker waiting for a notification that never comes, so
// collecting stops with the failure's code.
cl_int _rtCollectUnfinished(_rt_command_queue* q, cl_event marker, _rt_event* m) {
  for (_cl_event_node* node = rtCmdQSinceLastFence(q); node; node = node->next) {
    _rt_event* e = rtGetEventRecord(node->event);
    if (!e || RT_EVENT_LOCK(e) != 0) continue;
    if (e->cmd_exec_status < CL_RUNNING) {
      RT_EVENT_UNLOCK(e);
      continue;
    }
    cl_int rc = CL_INVALID_EVENT;
    if (RT_EVENT_LOCK(m) == 0) {
      rc = rtAddEventToList(node->event, m->wait_list);
      RT_EVENT_UNLOCK(m);
    }
    if (rc != CL_SUCCESS) {
      RT_ERROR_AS("rtFinish", "rtAddEventToList waiting_event_list fail, ret:%s\n", rtGetErrorString(rc));
      RT_EVENT_UNLOCK(e);
      return rc;
    }
    rc = rtAddEventToList(marker, e->notify_list);
    if (rc != CL_SUCCESS) {
      RT_ERROR_AS("rtFinish", "rtAddEventToList notify_event_list fail, ret:%s\n", rtGetErrorString(rc));
      RT_EVENT_UNLOCK(e);
      // This command is in the marker's wait list alone; the others are undone by the caller.
      if (RT_EVENT_LOCK(m) == 0) {
        rtRemoveEventFromList(node->event, m->wait_list);
        RT_EVENT_UNLOCK(m);
      }
      return rc;
    }
    RT_EVENT_UNLOCK(e);
  }
  return CL_SUCCESS;
}

// Unlinks the marker's queue node while the marker is still CL_QUEUED: no walk has it then,
// since a walk takes a command under the queue mutex. True when it was unlinked.
bool _rtTakeBackQueuedMarker(_rt_command_queue* q, _cl_event_node* node, _rt_event* m) {
  if (RT_CMDQ_LOCK(q) != 0) return false;
  bool queued = false;
  if (RT_EVENT_LOCK(m) == 0) {
    queued = m->cmd_exec_status == CL_QUEUED;
    RT_EVENT_UNLOCK(m);
  }
  if (queued) rtCmdQUnlinkNode(q, node);
  RT_CMDQ_UNLOCK(q);
  return queued;
}

// True when the queue holds no command (or its mutex cannot be had: the caller finds out).
bool _rtQueueEmpty(_rt_command_queue* q) {
  if (RT_CMDQ_LOCK(q) != 0) return true;
  const bool empty = !q->event_list || !q->event_list->head;
  RT_CMDQ_UNLOCK(q);
  return empty;
}

// Commands that complete within a few microseconds need no finish marker and no hand-off: the
// queue is watched a while first, without the API mutex (as the marker's wait goes without it),
// looking every so often so as not to keep the walk from the queue mutex. True when it drained.
bool _rtSpinForDrain(_rt_command_queue* q) {
  RtApiWaitRelease release;
  uint32_t tries = 0;
  return rtSpinUntil([&] { return (++tries & 31) == 0 && _rtQueueEmpty(q); });
}

// Waits until the worker completed the marker, then drops the call's reference.
bool wait_event_pass_status(cl_event marker, _rt_event* m) {
  (void)rtWaitEventSettled(m);
  cl_int rc = rtReleaseEvent(marker);
  if (rc != CL_SUCCESS) {
    RT_ERROR_AS("rtFinish", "ret:%s\n", rtGetErrorString(rc));
    return false;
  }
  return true;
}

}  // namespace

cl_int rtFinish(cl_command_queue queue) {
  if (!rtValidCmdQ(queue)) return CL_INVALID_COMMAND_QUEUE;
  _rt_command_queue* q = rtGetCmdQ(queue);
  cl_int result = rtFlush(queue);
  rtFinishAllDeviceJob();
  // Kernels the walk handed to the device meanwhile left the queue but may still run.
  if (!_rtQueueEmpty(q) && _rtSpinForDrain(q)) rtFinishAllDeviceJob();

  if (RT_CMDQ_LOCK(q) != 0) {
    rtFlushDeviceCache();
    return result;
  }
  if (!q->event_list || !q->event_list->head) {
    RT_CMDQ_UNLOCK(q);
    // A run may have left the list for the device after the finish above: a command leaves
    // the list and joins the device's in one hold of the queue mutex, so this one catches it.
    rtFinishAllDeviceJob();
    rtFlushDeviceCache();
    return result;
  }

  // Running out of memory here is the application's error to handle, not a reason to stop.
  cl_int err = CL_SUCCESS;
  cl_event marker = rtCreateCmdEvent(q->context, queue, CL_COMMAND_USER, &err);
  if (!marker) {
    RT_CMDQ_UNLOCK(q);
    rtFlushDeviceCache();
    return RT_FAIL(CL_OUT_OF_HOST_MEMORY, "finish marker allocation failed, ret:%s\n", rtGetErrorString(err));
  }
  err = rtRetainEvent(marker);
  if (err != CL_SUCCESS) {
    RT_ERROR("rtRetainEvent fail, ret:%s\n", rtGetErrorString(err));
    cl_int rc = rtReleaseEvent(marker);
    if (rc != CL_SUCCESS) RT_ERROR("ret:%s\n", rtGetErrorString(rc));
    RT_CMDQ_UNLOCK(q);
    RT_ERROR("wait_event_pass_status retrun RT_FALSE!\n");
    rtFlushDeviceCache();
    return result;
  }
  _rt_event* m = rtGetEventRecord(marker);
  m->marker_kind = RT_EVENT_MARKER_FINISH;

  err = _rtCollectUnfinished(q, marker, m);
  _cl_event_node* node = nullptr;
  if (err == CL_SUCCESS) {
    node = static_cast<_cl_event_node*>(rtMemAlloc(sizeof(_cl_event_node)));
    if (!node) err = RT_FAIL(CL_OUT_OF_HOST_MEMORY, "finish marker node allocation failed\n");
  }
  // A queue in its final release takes no command; the marker would never be walked.
  if (err == CL_SUCCESS && q->ref_cnt == 0) err = CL_INVALID_COMMAND_QUEUE;
  if (err != CL_SUCCESS) {
    free(node);
    RT_CMDQ_UNLOCK(q);
    _rtDropFinishMarker(marker);
    rtFlushDeviceCache();
    return err;
  }

  if (RT_EVENT_LOCK(m) == 0) {
    m->cmd_exec_status = CL_QUEUED;
    m->queued_time = rtGetTimeStamp();
    RT_EVENT_SIGNAL(m);
    RT_EVENT_UNLOCK(m);
  }
  node->event = marker;
  node->next = nullptr;
  node->prev = q->event_list->tail;
  if (q->event_list->tail)
    q->event_list->tail->next = node;
  else
    q->event_list->head = node;
  q->event_list->tail = node;
  rtCmdQSetFence(q, marker);
  RT_CMDQ_UNLOCK(q);

  err = rtAddTaskToQ(queue);
  if (err != CL_SUCCESS) {
    RT_ERROR("ret:%s\n", rtGetErrorString(err));
    // No walk was posted for the marker. Unless a walk already took it, take it back rather
    // than wait for a walk that may never come.
    if (_rtTakeBackQueuedMarker(q, node, m)) {
      _rtDropFinishMarker(marker);
      rtFlushDeviceCache();
      return err;
    }
  }

  if (!wait_event_pass_status(marker, m)) RT_ERROR("wait_event_pass_status retrun RT_FALSE!\n");
  rtFlushDeviceCache();
  return result;
}
