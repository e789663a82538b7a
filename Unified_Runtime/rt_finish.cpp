// Flush and finish of a command queue.
#include "rt_finish.h"

#include <stdlib.h>

#include "api_frame.h"
#include "rt_command_queue.h"
#include "rt_debug.h"
#include "rt_device_hooks.h"
#include "rt_enqueue_implicit.h"
#include "rt_event.h"
#include "rt_os.h"
#include "rt_worker.h"

// Submits a queue's work and waits for it to end. rtFlush hands over the implicit batch; rtFinish
// flushes, lets the device finish its jobs and returns early if the queue is empty. Otherwise it
// appends a marker event linked to the unfinished commands, posts a task for the queue and sleeps
// until the marker is no longer pending. The queue mutex is held from the emptiness check until
// the marker is in the list, and released before the wait.
cl_int rtFlush(cl_command_queue queue) {
  if (!rtValidCmdQ(queue)) return CL_INVALID_COMMAND_QUEUE;
  return rtEnqueueImplicitBatch(queue, 0, nullptr, nullptr);
}

namespace {
// Collects the queue's unfinished commands into the marker's wait list. Queue mutex held.
void _rtCollectUnfinished(_rt_command_queue* q, cl_event marker, _rt_event* m) {
  for (_cl_event_node* n = q->event_list->head; n; n = n->next) {
    _rt_event* e = rtGetEventRecord(n->event);
    if (!e || RT_EVENT_LOCK(e) != 0) continue;
    // OpenCL status values fall as a command advances: queued 3, submitted 2, running 1, complete
    // 0, errors negative. This test therefore picks the commands that have not ended.
    if (e->cmd_exec_status >= CL_RUNNING) {
      cl_int err = CL_SUCCESS;
      if (RT_EVENT_LOCK(m) == 0) {
        err = rtAddEventToList(n->event, m->wait_list);
        RT_EVENT_UNLOCK(m);
      }
      if (err != CL_SUCCESS)
        RT_ERROR_AS("rtFinish", "rtAddEventToList waiting_event_list fail, ret:%s\n", rtGetErrorString(err));
      // The link goes both ways: the marker lists what it waits for, and the command lists whom to
      // notify.
      err = rtAddEventToList(marker, e->notify_list);
      if (err != CL_SUCCESS) {
        RT_ERROR_AS("rtFinish", "rtAddEventToList notify_event_list fail, ret:%s\n", rtGetErrorString(err));
        RT_EVENT_UNLOCK(e);
        return;
      }
    }
    RT_EVENT_UNLOCK(e);
  }
}

// Waits until the marker is no longer pending; false when the wait could not be made.
bool wait_event_pass_status(cl_event marker, _rt_event* m) {
  // Commands may wait on user events that other application threads complete through
  // exported calls, which need the API mutex.
  RtApiWaitRelease release;
  if (RT_EVENT_LOCK(m) != 0) return false;
  // Tested again after each wake-up, as a condition wait may return early. The wait gives up the
  // mutex while it sleeps.
  while (m->cmd_exec_status >= CL_RUNNING) {
    m->signaled = 0;
    RT_COND_WAIT(m->cond, m->mutex);
  }
  RT_EVENT_UNLOCK(m);
  // Gives back the reference rtFinish took with rtRetainEvent, which kept the marker's record
  // alive during the wait.
  cl_int err = rtReleaseEvent(marker);
  if (err != CL_SUCCESS) {
    RT_ERROR_AS("rtFinish", "ret:%s\n", rtGetErrorString(err));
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

  RT_CMDQ_LOCK(q);
  if (q->event_list->head == nullptr) {
    RT_CMDQ_UNLOCK(q);
    rtFlushDeviceCache();
    return result;
  }
  cl_event event = rtCreateCmdEvent(q->context, queue, CL_COMMAND_USER, nullptr);
  RT_CHECK_NOTNULL_AT(event, "Unified_Runtime/rt_finish", __LINE__, RT_FATAL_TAG);
  cl_event marker = event;
  cl_int err = rtRetainEvent(marker);
  if (err != CL_SUCCESS) {
    RT_ERROR("rtRetainEvent fail, ret:%s\n", rtGetErrorString(err));
    err = rtReleaseEvent(marker);
    if (err != CL_SUCCESS) RT_ERROR("ret:%s\n", rtGetErrorString(err));
    RT_CMDQ_UNLOCK(q);
    RT_ERROR("wait_event_pass_status retrun RT_FALSE!\n");
    rtFlushDeviceCache();
    return result;
  }
  _rt_event* m = rtGetEventRecord(marker);
  m->marker_kind = RT_EVENT_MARKER_FINISH;
  // Runs before the marker joins the list, so it cannot end up waiting for itself.
  _rtCollectUnfinished(q, marker, m);

  auto* event_node = static_cast<_cl_event_node*>(rtMemAlloc(sizeof(_cl_event_node)));
  RT_CHECK_NOTNULL_AT(event_node, "Unified_Runtime/rt_finish", __LINE__, RT_FATAL_TAG);
  _cl_event_node* node = event_node;
  node->event = marker;
  if (RT_EVENT_LOCK(m) == 0) {
    m->cmd_exec_status = CL_QUEUED;
    m->queued_time = rtGetTimeStamp();
    RT_EVENT_SIGNAL(m);
    RT_EVENT_UNLOCK(m);
  }
  if (q->ref_cnt != 0) {
    node->prev = q->event_list->tail;
    if (q->event_list->tail)
      q->event_list->tail->next = node;
    else
      q->event_list->head = node;
    q->event_list->tail = node;
  } else {
    // A queue that takes no more commands would never complete the marker.
    free(node);
    RT_CMDQ_UNLOCK(q);
    (void)rtReleaseEvent(marker);
    (void)rtReleaseEvent(marker);
    rtFlushDeviceCache();
    return result;
  }
  // Unlocked before the wait, so the queue can be worked on while this thread sleeps.
  RT_CMDQ_UNLOCK(q);
  (void)rtAddTaskToQ(queue);

  if (!wait_event_pass_status(marker, m)) RT_ERROR("wait_event_pass_status retrun RT_FALSE!\n");
  rtFlushDeviceCache();
  return result;
}
