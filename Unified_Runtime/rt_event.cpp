// Event records: creation, validity, reference counts, release and information queries.
#include "rt_event.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <new>

#include "rt_context.h"
#include "rt_debug.h"
#include "rt_handle.h"
#include "rt_hse.h"
#include "rt_info.h"
#include "rt_os.h"

namespace {

constexpr char kLiveTag[4] = {'V', 'E', 'Q', 'I'};
constexpr char kDeadTag[4] = {'X', 'X', 'X', 'X'};
constexpr int kDestroyTries = 100;

// An event's record with the parts that live exactly as long as it, in one allocation: its mutex
// and condition, its three list heads and its cell.
struct EventBlock {
  _rt_event ev;  // first: the handle is the block's address
  pthread_mutex_t mutex;
  pthread_cond_t cond;
  _cl_event_list wait_list;
  _cl_event_list notify_list;
  _rt_event_callback_list callback_list;
  _cl_event cell;
  _rt_obj_node list_node;  // a user event's node in its context's event list
};

// Blocks are made with malloc (see _rtNewEvent).
void _rtFreeEventBlock(EventBlock* b) {
  b->~EventBlock();
  free(b);
}
void _rtFreeEventBlock(_rt_event* ev) { _rtFreeEventBlock(reinterpret_cast<EventBlock*>(ev)); }

// Takes a freshly made event apart again, for a maker whose later step failed.
void _rtDiscardNewEvent(cl_event event) {
  _rt_event* ev = rtGetEventRecord(event);
  if (!ev) return;
  rtReleaseHandle(ev->handle);
  pthread_mutex_destroy(ev->mutex);
  pthread_cond_destroy(ev->cond);
  _rtFreeEventBlock(ev);
}

cl_int _rtRetain(cl_event event) {
  _rt_event* ev = rtGetEventRecord(event);
  if (!ev) return CL_INVALID_EVENT;
  if (RT_EVENT_LOCK(ev) != 0) return CL_SUCCESS;
  ++ev->ref_cnt;
  RT_EVENT_UNLOCK(ev);
  return CL_SUCCESS;
}

// The bytes a query answers.
struct InfoValue {
  const void* data = nullptr;
  size_t size = 0;
};

}  // namespace

// ---- Mutex, lock line and signal -----------------------------------------------------------
bool rtEventDestroyMutex(pthread_mutex_t* mutex) {
  int rc = 0;
  for (int i = 0; i < kDestroyTries; ++i) {
    rc = pthread_mutex_destroy(mutex);
    if (rc != EBUSY) break;
    usleep(100);
  }
  if (rc == 0) return true;
  RT_ERROR_AS("_mutexDestroy", "[%s:%d] %s fail\n", "rtReleaseEvent", __LINE__, "MUTEX_DESTROY");
  RT_ERROR_AS("rtReleaseEvent", "[rtReleaseEvent()], mutex destroy fail, mutex=%p\n", static_cast<void*>(mutex));
  return false;
}

void _rtEventSignal(_rt_event* ev, const char* caller, int line) {
  __atomic_store_n(&ev->signaled, uint8_t{1}, __ATOMIC_RELEASE);
  _condBroadcast(ev->cond, caller, line);
}

// ---- Validity --------------------------------------------------------------------------------
_rt_event* rtGetEventRecord(cl_event event) {
  if (!event) return nullptr;
  auto* ev = static_cast<_rt_event*>(rtGetObjOfType(rtHandleOf(event), HDL_TYPE_EVENT));
  if (!ev || memcmp(ev->tag, kLiveTag, 3) != 0) return nullptr;
  return ev;
}

bool rtValidEvent(cl_event event) { return rtGetEventRecord(event) != nullptr; }

// ---- Makers ----------------------------------------------------------------------------------
namespace {

// The block of a new event, registered, its mutex and condition made; NULL with *errcode set.
EventBlock* _rtNewEvent(cl_context context, cl_int* errcode) {
  if (!rtValidContext(context)) {
    *errcode = CL_INVALID_CONTEXT;
    return nullptr;
  }

  // Zero-filled: the record, its list heads and its cell start empty. Filled by the library's
  // memset (rtMemSet), not by the string store the compiler makes of an inline one this size.
  void* p = malloc(sizeof(EventBlock));
  if (!p) {
    *errcode = CL_OUT_OF_HOST_MEMORY;
    return nullptr;
  }
  rtMemSet(p, 0, sizeof(EventBlock));
  EventBlock* b = new (p) EventBlock;

  uint64_t handle = rtAllocateHandle(&b->ev, HDL_TYPE_EVENT);
  if (handle == RT_INVALID_HANDLE) {
    _rtFreeEventBlock(b);
    *errcode = CL_OUT_OF_RESOURCES;
    return nullptr;
  }

  _rt_event* ev = &b->ev;
  ev->ref_cnt = 1;
  memcpy(ev->tag, kLiveTag, sizeof(ev->tag));
  ev->context = context;
  ev->cmd_exec_status = RT_EVENT_STATUS_CREATED;
  ev->mutex = &b->mutex;
  ev->cond = &b->cond;
  ev->wait_list = &b->wait_list;
  ev->notify_list = &b->notify_list;
  ev->callback_list = &b->callback_list;

  // Creation goes on without them: the failure is logged for diagnosis.
  int rc = pthread_mutex_init(ev->mutex, nullptr);
  if (rc != 0) {
    RT_ERROR_AS("_mutexInit", "[%s:%d] %s fail\n", "rtCreateEvent", __LINE__, "MUTEX_INIT");
    RT_ERROR_AS("rtCreateEvent", "assert 1!!!, ret = %s\n", strerror(rc));
  }
  rc = pthread_cond_init(ev->cond, nullptr);
  if (rc != 0) {
    RT_ERROR_AS("_condInit", "[%s:%d] %s fail\n", "rtCreateEvent", __LINE__, "COND_INIT");
    RT_ERROR_AS("rtCreateEvent", "assert 2!!!, ret = %s\n", strerror(rc));
  }

  ev->handle = handle;
  b->cell.handle = handle;
  *errcode = CL_SUCCESS;
  return b;
}

}  // namespace

// The maker every kind of event starts from.
cl_event rtCreateEvent(cl_context context, cl_int* errcode) {
  cl_int unused;
  EventBlock* b = _rtNewEvent(context, errcode ? errcode : &unused);
  return b ? &b->cell : nullptr;
}

cl_event rtCreateCmdEvent(cl_context context, cl_command_queue queue, uint32_t cmd_type, cl_int* errcode) {
  cl_int unused;
  EventBlock* b = _rtNewEvent(context, errcode ? errcode : &unused);
  if (!b) return nullptr;
  b->ev.queue = queue;
  b->ev.cmd_type = cmd_type;
  return &b->cell;
}

cl_event rtCreateUserEvent(cl_context context, cl_int* errcode) {
  cl_int err = CL_SUCCESS;
  EventBlock* b = _rtNewEvent(context, &err);
  cl_event event = nullptr;
  if (b) {
    event = &b->cell;
    _rt_event* ev = &b->ev;
    ev->queue = nullptr;
    ev->cmd_type = CL_COMMAND_USER;
    ev->cmd_exec_status = CL_SUBMITTED;
    ev->submit_time = rtGetTimeStamp();
    // A user event the context does not list would outlive its context unseen.
    err = rtContextAddEvent(context, event, &b->list_node);
    if (err != CL_SUCCESS) {
      _rtDiscardNewEvent(event);
      event = nullptr;
    }
  }
  if (errcode) *errcode = err;
  return event;
}

cl_event rtCreateBatchCmdEvent(cl_context context, void* batch, uint32_t cmd_type, cl_int* errcode) {
  cl_int err = CL_SUCCESS;
  cl_event event = rtCreateEvent(context, &err);
  if (errcode) *errcode = event ? CL_SUCCESS : CL_OUT_OF_HOST_MEMORY;
  if (!event) return nullptr;
  _rt_event* ev = rtGetEventRecord(event);
  ev->cmd_type = cmd_type;
  ev->parent_batch = batch;
  return event;
}

cl_event rtCreateBatchGroupCmdEvent(cl_context context, void* batch_group, cl_int cmd_type, cl_int* errcode) {
  RT_CHECK_AT(cmd_type == CL_COMMAND_BATCH_ZRV || cmd_type == CL_COMMAND_PATTERN_ZRV, "Unified_Runtime/rt_event",
              __LINE__, RT_FATAL_TAG);
  cl_int err = CL_SUCCESS;
  cl_event event = rtCreateEvent(context, &err);
  if (errcode) *errcode = event ? CL_SUCCESS : CL_OUT_OF_HOST_MEMORY;
  if (!event) return nullptr;
  _rt_event* ev = rtGetEventRecord(event);
  ev->cmd_type = static_cast<uint32_t>(cmd_type);
  ev->batch_group = batch_group;
  RT_LOG_LINE(RT_LOG_MASK_INFO, ANDROID_LOG_DEBUG, "[%s][%s] Event=%p, batch_group=%p, cmd_type=0x%08x\n", "RT_INFO",
              __func__, static_cast<void*>(event), batch_group, ev->cmd_type);
  return event;
}

// ---- Reference counts ------------------------------------------------------------------------
cl_int rtRetainEvent(cl_event event) { return _rtRetain(event); }
cl_int rtRetainBatchEvent(cl_event event) { return _rtRetain(event); }
cl_int rtRetainBatchGroupEvent(cl_event event) { return _rtRetain(event); }

cl_int rtReleaseEvent(cl_event event) {
  _rt_event* ev = rtGetEventRecord(event);
  if (!ev) return CL_INVALID_EVENT;
  if (!ev->mutex) return RT_FAIL(CL_INVALID_EVENT, "mutex is NULL!!!\n");
  if (RT_EVENT_LOCK(ev) != 0) return CL_INVALID_EVENT;

  if (ev->ref_cnt-- != 1) {
    RT_EVENT_UNLOCK(ev);
    return CL_SUCCESS;
  }

  memcpy(ev->tag, kDeadTag, sizeof(ev->tag));

  // Read under the event mutex, which the context's final release takes to set it.
  const bool has_context = !rtEventContextGone(ev);
  if (has_context && ev->cmd_type == CL_COMMAND_BATCH_GROUP_ZRV &&
      rtContextRemoveImplicitEnqueueEvent(ev->context, event) != CL_SUCCESS)
    RT_ERROR("rtContextRemoveImplicitEnqueueEvent returned fail");

  // The list heads live in the event's block. Most events end with nothing on them, nor
  // properties or a batch, so each step is tried only when it has something to do.
  if (ev->notify_list && ev->notify_list->head) rtFreeEventListNodes(ev->notify_list);
  if (ev->wait_list && ev->wait_list->head) rtFreeEventListNodes(ev->wait_list);
  ev->notify_list = nullptr;
  ev->wait_list = nullptr;

  // Pending callbacks are called once the mutex is released, so that a callback may use its
  // own event (it is already invalid and is refused with -58).
  _rt_event_callback_node* callbacks =
      ev->callback_list && ev->callback_list->head ? rtEventTakeCallbacks(ev, -1) : nullptr;
  ev->callback_list = nullptr;

  if (ev->properties.wait_property) _rtReleaseEventWaitProperty(&ev->properties.wait_property);
  if (ev->properties.wake_property) _rtReleaseEventWaitProperty(&ev->properties.wake_property);
  if (ev->parent_batch) rtForgetUserBatchEvent(ev);

  cl_int unlinked = CL_SUCCESS;
  if (has_context && ev->cmd_type == CL_COMMAND_USER && ev->marker_kind == RT_EVENT_MARKER_NONE) {
    unlinked = rtContextRemoveEvent(ev->context, event, &reinterpret_cast<EventBlock*>(ev)->list_node);
    RT_INFO("rtReleaseEvent ret = %d\n", unlinked);
  }

  // An event that is no longer listed has nothing to unlink: not a failure.
  if (unlinked == CL_INVALID_VALUE) unlinked = CL_SUCCESS;
  cl_int released = rtReleaseHandle(ev->handle);
  if (released != CL_SUCCESS || unlinked != CL_SUCCESS)
    RT_ERROR("rtReleaseHandle return fail! %d\n", released | unlinked);

  RT_EVENT_UNLOCK(ev);
  if (callbacks) rtEventRunCallbacks(callbacks, event, -1);

  // A mutex another thread still holds (on its way out of an unlock) is not freed under it: the
  // block is left then.
  if (!rtEventDestroyMutex(ev->mutex)) return CL_SUCCESS;
  RT_COND_DESTROY(ev->cond);
  _rtFreeEventBlock(ev);
  return CL_SUCCESS;
}

cl_int rtReleaseBatchEvent(cl_event event) {
  if (!rtValidEvent(event)) return CL_INVALID_EVENT;
  if (rtReleaseEvent(event) != CL_SUCCESS) RT_ERROR("rtReleaseEvent return fail! \n");
  return CL_SUCCESS;
}

cl_int rtReleaseBatchGroupEvent(cl_event event) {
  if (!rtValidEvent(event)) return CL_INVALID_EVENT;
  if (rtReleaseEvent(event) != CL_SUCCESS) RT_ERROR("return fail! \n");
  return CL_SUCCESS;
}

// ---- Information -----------------------------------------------------------------------------
cl_int _rtGetEventInfo(cl_event event, _rt_event* ev, uint32_t param_name, size_t param_value_size,
                       void* param_value, size_t* param_value_size_ret) {
  if (!ev) return CL_INVALID_EVENT;
  bool locked = RT_EVENT_LOCK(ev) == 0;
  auto refuse = [&](cl_int code) {
    if (locked) _rtEventUnlock(ev, "_rtGetEventInfo", __LINE__);
    return code;
  };

  uint32_t type = ev->cmd_type;
  InfoValue v;
  switch (param_name) {
    case CL_EVENT_COMMAND_QUEUE:
      v = {&ev->queue, sizeof(cl_command_queue)};
      break;
    case CL_EVENT_COMMAND_TYPE:
      if (type == CL_COMMAND_BATCH_GROUP_ZRV && !rtEventContextGone(ev)) {
        // An implicitly batched enqueue answers the command the application asked for.
        uint32_t recorded = 0;
        cl_int rc = rtContextFindCmdFromImplicitEvent(ev->context, event, &recorded);
        if (rc == CL_SUCCESS)
          type = recorded;
        else if (rc != CL_INVALID_VALUE)
          return refuse(CL_INVALID_VALUE);
      }
      v = {&type, sizeof(cl_command_type)};
      break;
    case CL_EVENT_REFERENCE_COUNT:
      v = {&ev->ref_cnt, sizeof(cl_uint)};
      break;
    case CL_EVENT_COMMAND_EXECUTION_STATUS:
      v = {&ev->cmd_exec_status, sizeof(cl_int)};
      break;
    case CL_EVENT_CONTEXT:
      v = {&ev->context, sizeof(cl_context)};
      break;
    case CL_EVENT_PROPERTY_WAIT_ZRV:
      if (!ev->properties.wait_property) return refuse(CL_INVALID_VALUE);
      v = {&ev->properties.wait_property->prop, sizeof(cl_event_wait_properties_zrv)};
      break;
    case CL_EVENT_PROPERTY_WAKE_ZRV:
      if (!ev->properties.wake_property) return refuse(CL_INVALID_VALUE);
      v = {&ev->properties.wake_property->prop, sizeof(cl_event_wake_properties_zrv)};
      break;
    default:
      return refuse(CL_INVALID_VALUE);
  }
  cl_int rc = rtAnswerInfo(v.data, v.size, param_value_size, param_value, param_value_size_ret);
  if (locked) RT_EVENT_UNLOCK(ev);
  return rc;
}

cl_int rtGetEventInfo(cl_event event, cl_event_info param_name, size_t param_value_size, void* param_value,
                      size_t* param_value_size_ret) {
  _rt_event* ev = rtGetEventRecord(event);
  if (!ev) return CL_INVALID_EVENT;
  return _rtGetEventInfo(event, ev, param_name, param_value_size, param_value, param_value_size_ret);
}

cl_int rtGetBatchEventInfo(cl_event event, cl_uint param_name, size_t param_value_size, void* param_value,
                           size_t* param_value_size_ret) {
  _rt_event* ev = rtGetEventRecord(event);
  if (!ev) return RT_FAIL(CL_INVALID_EVENT, "batch_event is invalid.\n");
  return _rtGetEventInfo(event, ev, param_name, param_value_size, param_value, param_value_size_ret);
}

cl_int rtUpdateEventCmdType(_rt_event* ev, uint32_t cmd_type) {
  if (!ev) return CL_INVALID_VALUE;
  if (ev->cmd_type == cmd_type) return CL_SUCCESS;
  if (ev->cmd_type == CL_COMMAND_USER) {
    ev->cmd_type = cmd_type;
    return CL_SUCCESS;
  }
  return RT_FAIL(CL_INVALID_VALUE, "cmd_type of event change is not allowed.\n");
}

// ---- Undoing a wait list ---------------------------------------------------------------------
cl_int rtCleanupEventWaitList(cl_event event) {
  _rt_event* ev = rtGetEventRecord(event);
  if (!ev) return CL_SUCCESS;

  // The list is taken off under this event's mutex, and each awaited event's mutex is then
  // taken alone: completion takes an awaited event before its waiters, never the reverse.
  bool locked = RT_EVENT_LOCK(ev) == 0;
  _cl_event_node* node = nullptr;
  if (ev->wait_list) {
    node = ev->wait_list->head;
    ev->wait_list->head = ev->wait_list->tail = nullptr;
  }
  if (locked) RT_EVENT_UNLOCK(ev);

  cl_int result = CL_SUCCESS;
  while (node) {
    _cl_event_node* next = node->next;
    _rt_event* awaited = rtGetEventRecord(node->event);
    if (awaited) {
      bool held = RT_EVENT_LOCK(awaited) == 0;
      result = rtRemoveEventFromList(event, awaited->notify_list);
      if (held) RT_EVENT_UNLOCK(awaited);
    } else {
      result = CL_INVALID_EVENT;
    }
    free(node);
    node = next;
  }
  return result;
}

// ---- HSE properties --------------------------------------------------------------------------
void _rtReleaseEventWaitProperty(_rt_event_hse_property** slot) {
  if (!slot || !*slot) return;
  _rt_event_hse_property* p = *slot;
  *slot = nullptr;
  if (p->owners > 1) {
    --p->owners;
    return;
  }
  free(p->prop.vid_ready);
  free(p->prop.vid);
  free(p);
}
