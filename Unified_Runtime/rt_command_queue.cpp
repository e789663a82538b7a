// Command queues: creation, reference counting, information, and the command list the workers
// walk.
#include "rt_command_queue.h"

#include <errno.h>
#include <stdlib.h>
#include <unistd.h>

#include <new>

#include "api_frame.h"
#include "rt_batch.h"
#include "rt_config.h"
#include "rt_context.h"
#include "rt_debug.h"
#include "rt_device.h"
#include "rt_device_hooks.h"
#include "rt_event.h"
#include "rt_flush.h"
#include "rt_handle.h"
#include "rt_implicit_batch.h"
#include "rt_info.h"
#include "rt_os.h"
#include "rt_worker.h"
#include "rt_list.h"

namespace {
// Keeps command queues from creation to teardown and maintains the linked list of pending events
// that workers walk. A public queue is a small cell holding a handle, which leads to the real
// record through the handle table. rtPushCmdToQ appends an event and posts a drain task;
// rtRemoveCmdFromQ takes one out and can pass it to the device. The queue mutex guards the list,
// the reference count and the fence mark, and an event's mutex is taken after it. The final
// release waits for an empty list and a zero use count before freeing the queue.
constexpr uint64_t kQueuePropsMax = CL_QUEUE_OUT_OF_ORDER_EXEC_MODE_ENABLE | CL_QUEUE_PROFILING_ENABLE;
constexpr uint32_t kFlagAllOutOfOrder = 0x1;  // key 0x25 bit 0

// Accepts a half-built queue, as null pointers are skipped or passed to free. It does not destroy
// the mutex, so an initialised one must be destroyed first.
void _rtFreeQueueParts(_rt_command_queue* q, _cl_command_queue* cell) {
  if (q) {
    free(q->event_list);
    free(q->mutex);
  }
  free(q);
  free(cell);
}
// A worker may still be on its way out of the unlock that ended its walk, so a busy mutex is
// tried again, a bounded number of times; one that stays busy is left allocated rather than
// freed under its holder.
bool _rtCmdQDestroyMutex(pthread_mutex_t* mutex) {
  constexpr int kTries = 100;
  for (int i = 0; i < kTries; ++i) {
    int rc = pthread_mutex_destroy(mutex);
    if (rc == 0) return true;
    RT_ERROR_AS("_mutexDestroy", "[%s:%d] %s fail\n", "rtReleaseCommandQueue", __LINE__, "MUTEX_DESTROY");
    RT_ERROR_AS("rtReleaseCommandQueue", "[rtReleaseCommandQueue()], mutex destroy fail mutex=%p\n", (void*)mutex);
    // Only a busy mutex is worth another try. The 100 tries with 100 microseconds between them
    // bound the wait at roughly 10 ms.
    if (rc != EBUSY) return false;
    usleep(100);
  }
  return false;
}

bool _rtCmdQIdle(_rt_command_queue* q) {
  // The answer is a snapshot that can be out of date once the mutex is released, so
  // rtReleaseCommandQueue tests both conditions again under the lock.
  bool locked = RT_CMDQ_LOCK(q) == 0;
  bool idle = q->event_list->head == nullptr && rtCmdQUseCount(q) == 0;
  if (locked) RT_CMDQ_UNLOCK(q);
  return idle;
}
}  // namespace

int rtCmdQLock(_rt_command_queue* q, const char* caller, int line) {
  int rc = _mutexLock(q->mutex, caller, line);
  if (rc == 0) q->lock_line = static_cast<uint32_t>(line);
  return rc;
}

void rtCmdQUnlock(_rt_command_queue* q, const char* caller, int line) {
  // Cleared while the mutex is still held; after the unlock it could wipe out the line stored by
  // the next holder.
  q->lock_line = 0;
  _mutexUnlock(q->mutex, caller, line);
}

_rt_command_queue* rtGetCmdQ(cl_command_queue queue) {
  if (!queue) return nullptr;
  return static_cast<_rt_command_queue*>(rtGetObjOfType(rtHandleOf(queue), HDL_TYPE_COMMAND_QUEUE));
}

bool rtIsCmdQInOrder(const _rt_command_queue* q) {
  if (q->properties & CL_QUEUE_OUT_OF_ORDER_EXEC_MODE_ENABLE) return false;
  // Bit 0 of the runtime flags overrides the queue: with it set, even a queue created without the
  // out-of-order property is not in order.
  return (rtCfgU32(CFG_KEY_RUNTIME_FLAGS) & kFlagAllOutOfOrder) == 0;
}

bool rtValidCmdQ(cl_command_queue queue) {
  if (!queue) return false;
  uint64_t h = rtHandleOf(queue);
  if (!rtIsHandleValid(h)) {
    RT_ERROR("command queue %p is not registered\n", (void*)queue);
    return false;
  }
  // Any other registered object handed in as a queue would be read as a queue record.
  if (rtGetHandleType(h) != HDL_TYPE_COMMAND_QUEUE) {
    RT_ERROR("handle of %p is not a command queue\n", (void*)queue);
    return false;
  }
  auto* q = static_cast<_rt_command_queue*>(rtGetObjFromHandle(h));
  if (!q) return false;
  return rtValidContext(q->context);
}

cl_command_queue rtCreateCommandQueue(cl_context context, cl_device_id device, cl_command_queue_properties properties,
                                      cl_int* errcode_ret) {
  auto fail = [&](cl_int code) -> cl_command_queue {
    if (errcode_ret) *errcode_ret = code;
    return nullptr;
  };
  if (!rtValidContext(context)) return fail(CL_INVALID_CONTEXT);
  if (!rtIsValidDeviceID(device)) return fail(CL_INVALID_DEVICE);
  // The two accepted flags are the lowest two bits, so the maximum is 3 and this one comparison
  // refuses every other bit.
  if (properties > kQueuePropsMax) return fail(CL_INVALID_VALUE);

  auto* q = static_cast<_rt_command_queue*>(rtMemAlloc(sizeof(_rt_command_queue)));
  _cl_command_queue* cell = nullptr;
  if (q) {
    q->event_list = static_cast<_cl_event_list*>(rtMemAlloc(sizeof(_cl_event_list)));
    q->mutex = static_cast<pthread_mutex_t*>(rtMemAlloc(sizeof(pthread_mutex_t)));
    cell = static_cast<_cl_command_queue*>(rtMemAlloc(sizeof(_cl_command_queue)));
  }
  if (!q || !q->event_list || !q->mutex || !cell) {
    _rtFreeQueueParts(q, cell);
    return fail(CL_OUT_OF_HOST_MEMORY);
  }

  uint64_t handle = rtAllocateHandle(q, HDL_TYPE_COMMAND_QUEUE);
  if (handle == RT_INVALID_HANDLE) {
    _rtFreeQueueParts(q, cell);
    return fail(CL_OUT_OF_RESOURCES);
  }
  RT_MUTEX_INIT(q->mutex);
  q->event_list->head = nullptr;
  q->event_list->tail = nullptr;
  q->context = context;
  q->device = device;
  q->properties = properties;

  auto undo = [&](cl_int code) -> cl_command_queue {
    if (q->implicit_batch) (void)rtReleaseBatch(q->implicit_batch);
    (void)rtReleaseHandle(handle);
    RT_MUTEX_DESTROY_BOUNDED(q->mutex);
    _rtFreeQueueParts(q, cell);
    return fail(code);
  };

  cl_int err = CL_SUCCESS;
  // The batch record is shared-pointer owned: a failed allocation of its owner is a failed
  // creation, not an exception through the queue's.
  try {
    q->implicit_batch = rtCreateImplicitBatch(context, device, &err);
  } catch (const std::bad_alloc&) {
    q->implicit_batch = nullptr;
    err = CL_OUT_OF_HOST_MEMORY;
  }
  // A null batch with err still at CL_SUCCESS is reported as out of memory, so the caller does not
  // get a null queue marked as success.
  if (!q->implicit_batch) return undo(err != CL_SUCCESS ? err : CL_OUT_OF_HOST_MEMORY);

  q->ref_cnt = 1;
  q->use_cnt = 0;
  q->handle = handle;
  cell->handle = handle;

  // The context is retained after this has succeeded, so undo has no context reference to give
  // back; the matching release is the last step of rtReleaseCommandQueue.
  err = rtContextAddCmdQ(context, reinterpret_cast<cl_command_queue>(cell));
  if (err != CL_SUCCESS) {
    RT_INFO("Context can not add CmdQ\n");
    return undo(err);
  }
  (void)rtRetainContext(context);
  if (errcode_ret) *errcode_ret = CL_SUCCESS;
  return reinterpret_cast<cl_command_queue>(cell);
}

cl_int rtRetainCommandQueue(cl_command_queue queue) {
  if (!rtValidCmdQ(queue)) return CL_INVALID_VALUE;
  _rt_command_queue* q = rtGetCmdQ(queue);
  if (RT_CMDQ_LOCK(q) != 0) return CL_SUCCESS;
  ++q->ref_cnt;
  RT_CMDQ_UNLOCK(q);
  return CL_SUCCESS;
}

cl_int rtReleaseCommandQueue(cl_command_queue queue) {
  cl_int err = rtFlush(queue);
  if (err != CL_SUCCESS) return err;
  _rt_command_queue* q = rtGetCmdQ(queue);
  if (!q) return CL_INVALID_COMMAND_QUEUE;

  bool locked = RT_CMDQ_LOCK(q) == 0;
  if (q->ref_cnt == 1) {
    // The mutex is given up before finishing and waiting, because workers need it to empty the
    // list.
    if (locked) RT_CMDQ_UNLOCK(q);
    if (rtFinish(queue) != CL_SUCCESS) return CL_OUT_OF_RESOURCES;
    for (;;) {
      {
        // Drain tasks need no API mutex, but a command may wait on a user event that another
        // application thread completes through an exported call. The API mutex is taken back
        // with the queue mutex free, as the lock order wants.
        RtApiWaitRelease wait;
        while (!_rtCmdQIdle(q)) rtSleep(1);
      }
      // A push may slip in between the idle test and this lock, so the conditions are tested
      // again. The break leaves the loop with the mutex held, and the teardown below runs under
      // it.
      locked = RT_CMDQ_LOCK(q) == 0;
      if (q->event_list->head == nullptr && rtCmdQUseCount(q) == 0) break;
      if (locked) RT_CMDQ_UNLOCK(q);
    }
  }
  uint32_t was = q->ref_cnt--;
  if (was != 1) {
    if (locked) RT_CMDQ_UNLOCK(q);
    return CL_SUCCESS;
  }

  free(q->event_list);
  q->event_list = nullptr;
  if (q->implicit_batch && rtReleaseBatch(q->implicit_batch) != CL_SUCCESS) RT_ERROR("rtReleaseBatch failed\n");
  // The context and the handle table forget the queue while the mutex is still held, before the
  // record and the cell are freed.
  cl_int unlink = rtContextRemoveCmdQ(q->context, queue);
  if (unlink != CL_SUCCESS) RT_ERROR("fail to detach CmdQ from Context");
  cl_int hdl = rtReleaseHandle(q->handle);
  if (unlink != CL_SUCCESS || hdl != CL_SUCCESS) RT_ERROR("rtReleaseHandle return fail! \n");
  if (locked) RT_CMDQ_UNLOCK(q);

  if (_rtCmdQDestroyMutex(q->mutex)) free(q->mutex);
  if (rtCmdQUseCount(q) != 0)
    RT_ERROR("[rtReleaseCommandQueue()], cmd_q->use_cnt != 0 after mutex destroy, cmd_q=%p use_cnt=%d\n", (void*)q,
             rtCmdQUseCount(q));
  cl_context context = q->context;
  free(q);
  free(queue);
  cl_int ctx = rtReleaseContext(context);
  if (ctx != CL_SUCCESS) RT_ERROR("rtReleaseContext return fail! \n");
  // Non-zero if unlinking, the handle release or the context release failed; a failed batch
  // release is only logged.
  return unlink | hdl | ctx;
}

cl_int rtGetCommandQueueInfo(cl_command_queue queue, cl_command_queue_info param_name, size_t param_value_size,
                             void* param_value, size_t* param_value_size_ret) {
  if (!rtValidCmdQ(queue)) return CL_INVALID_COMMAND_QUEUE;
  _rt_command_queue* q = rtGetCmdQ(queue);
  if (RT_CMDQ_LOCK(q) != 0) return CL_INVALID_COMMAND_QUEUE;
  union {
    cl_context context;
    cl_device_id device;
    cl_uint count;
    cl_command_queue_properties props;
  } v;
  size_t size = 0;
  switch (param_name) {
    case CL_QUEUE_CONTEXT:
      v.context = q->context;
      size = sizeof v.context;
      break;
    case CL_QUEUE_DEVICE:
      v.device = q->device;
      size = sizeof v.device;
      break;
    case CL_QUEUE_REFERENCE_COUNT:
      v.count = q->ref_cnt;
      size = sizeof v.count;
      break;
    case CL_QUEUE_PROPERTIES:
      v.props = q->properties;
      size = sizeof v.props;
      break;
    default:
      RT_CMDQ_UNLOCK(q);
      return CL_INVALID_VALUE;
  }
  // The value was copied into v under the lock, so the caller's buffer is filled without holding
  // the mutex.
  RT_CMDQ_UNLOCK(q);
  return rtAnswerInfo(&v, size, param_value_size, param_value, param_value_size_ret);
}

cl_int rtPushCmdToQ(cl_command_queue queue, cl_event event, uint32_t flags) {
  if (!rtValidCmdQ(queue)) return CL_INVALID_COMMAND_QUEUE;
  if (!rtValidEvent(event)) return CL_INVALID_EVENT;
  auto* node = static_cast<_cl_event_node*>(rtMemAlloc(sizeof(_cl_event_node)));
  if (!node) return CL_OUT_OF_HOST_MEMORY;
  // Bit 0 asks for an event reference on behalf of the queue; the failure paths after this point
  // have to give it back.
  if (flags & 0x1) {
    cl_int err = rtRetainEvent(event);
    if (err != CL_SUCCESS) {
      free(node);
      RT_ERROR("ret:%s\n", rtGetErrorString(err));
      return err;
    }
  }
  _rt_event* e = rtGetEventRecord(event);
  // The status is set before the node is linked, since a worker may take the command as soon as it
  // is in the list, and a later write would overwrite its progress.
  if (RT_EVENT_LOCK(e) == 0) {
    e->cmd_exec_status = CL_QUEUED;
    e->queued_time = rtGetTimeStamp();
    RT_EVENT_SIGNAL(e);
    RT_EVENT_UNLOCK(e);
  }

  _rt_command_queue* q = rtGetCmdQ(queue);
  bool appended = false;
  if (RT_CMDQ_LOCK(q) == 0) {
    if (q->ref_cnt != 0) {
      node->event = event;
      node->next = nullptr;
      node->prev = q->event_list->tail;
      if (q->event_list->tail)
        q->event_list->tail->next = node;
      else
        q->event_list->head = node;
      q->event_list->tail = node;
      if (flags & RT_PUSH_FENCE) rtCmdQSetFence(q, event);
      appended = true;
      RT_THREAD("PushCmdToQ, cmdq= %p event= %p cmd=0x%04x\n\n", (void*)queue, (void*)event, e->cmd_type);
    }
    RT_CMDQ_UNLOCK(q);
  }
  // A queue that accepts no more commands must not swallow the command silently: the caller
  // still owns it and undoes the enqueue.
  if (!appended) {
    free(node);
    if (flags & 0x1) (void)rtReleaseEvent(event);
    return CL_INVALID_COMMAND_QUEUE;
  }
  cl_int posted = rtAddTaskToQ(queue);
  if (posted == CL_SUCCESS) return CL_SUCCESS;
  // Without a drain task nothing may ever run the command, and a wait on it would not end: it
  // leaves the queue again, unless a walk already took it (then it runs).
  bool taken = true;
  if (RT_CMDQ_LOCK(q) == 0) {
    if (RT_EVENT_LOCK(e) == 0) {
      // Still CL_QUEUED means no walk has taken the command, so its node is in the list and can be
      // removed. Holding both mutexes keeps that true until the status is changed.
      if (e->cmd_exec_status == CL_QUEUED) {
        rtCmdQUnlinkNode(q, node);
        e->cmd_exec_status = RT_EVENT_STATUS_CREATED;
        taken = false;
      }
      RT_EVENT_UNLOCK(e);
    }
    RT_CMDQ_UNLOCK(q);
  }
  if (taken) return CL_SUCCESS;
  if (flags & 0x1) (void)rtReleaseEvent(event);
  return RT_FAIL(posted, "no drain task for event %p, taken out of queue %p\n", (void*)event, (void*)queue);
}

// Searches back from the tail and returns the fence's own node: in A, F, B, C with F as the fence
// it passes C and B and returns F. Without a fence in the list the result is the head, which is
// null for an empty queue. It takes no lock, so the caller must keep the list from changing.
_cl_event_node* rtCmdQSinceLastFence(_rt_command_queue* q) {
  if (q->last_fence)
    for (_cl_event_node* n = q->event_list->tail; n; n = n->prev)
      if (n->event == q->last_fence) return n;
  return q->event_list->head;
}

// The caller holds the queue mutex and must not use node afterwards. The event's reference is left
// alone; forgetting the fence keeps rtCmdQSinceLastFence from looking for an event that has left.
void rtCmdQUnlinkNode(_rt_command_queue* q, _cl_event_node* node) {
  if (node->event == q->last_fence) q->last_fence = nullptr;
  ++q->unlinked;
  rtListUnlink(q->event_list, node);
  free(node);
}

cl_int rtRemoveCmdFromQ(cl_command_queue queue, cl_event event, uint32_t flags) {
  if (!rtValidCmdQ(queue)) return CL_INVALID_COMMAND_QUEUE;
  if (!rtValidEvent(event)) return CL_INVALID_EVENT;
  _rt_command_queue* q = rtGetCmdQ(queue);
  if (RT_CMDQ_LOCK(q) != 0) return CL_INVALID_VALUE;
  _cl_event_node* node = q->event_list->head;
  while (node && node->event != event) node = node->next;
  if (!node) {
    RT_CMDQ_UNLOCK(q);
    return CL_INVALID_VALUE;
  }
  rtCmdQUnlinkNode(q, node);
  cl_int err = CL_SUCCESS;
  // Here bit 0 means removal without a hand-over, unlike in rtPushCmdToQ. The hand-over runs under
  // the queue mutex; if it fails, the node is already gone from the queue.
  if ((flags & 0x1) == 0) err = rtAddJobToDevice(event);
  RT_CMDQ_UNLOCK(q);
  RT_THREAD("Removed command event %p from queue %p\n", (void*)event, (void*)queue);
  return err;
}

cl_int rtRetireCmd(cl_command_queue queue, cl_event event) {
  if (!rtValidEvent(event)) return CL_INVALID_EVENT;
  if (!rtValidCmdQ(queue)) return CL_INVALID_COMMAND_QUEUE;
  // Gives back the event reference that a push with bit 0 took, so it belongs once to such a push.
  // The queue is checked but not changed.
  cl_int err = rtReleaseEvent(event);
  if (err != CL_SUCCESS) RT_ERROR("ret:%s\n", rtGetErrorString(err));
  return err;
}
