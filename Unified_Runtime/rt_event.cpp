// Events: the record, validity, reference counting and the event lists.
#include "rt_event.h"

#include <stdlib.h>
#include <string.h>

#include "rt_context.h"
#include "rt_debug.h"
#include "rt_handle.h"
#include "rt_os.h"

namespace {
void _rtFreeList(_cl_event_list* list) {
  if (!list) return;
  for (_cl_event_node* n = list->head; n;) {
    _cl_event_node* next = n->next;
    free(n);
    n = next;
  }
  free(list);
}

void _rtFreeEventParts(_rt_event* e, _cl_event* cell) {
  if (e) {
    free(e->mutex);
    free(e->cond);
    _rtFreeList(e->wait_list);
    _rtFreeList(e->notify_list);
    free(e->callback_list);
  }
  free(e);
  free(cell);
}
}  // namespace

int rtEventLock(_rt_event* e, const char* caller, int line) {
  int rc = _mutexLock(e->mutex, caller, line);
  if (rc == 0) e->lock_line = static_cast<uint32_t>(line);
  return rc;
}

void rtEventUnlock(_rt_event* e, const char* caller, int line) {
  e->lock_line = 0;
  _mutexUnlock(e->mutex, caller, line);
}

_rt_event* rtGetEvent(cl_event event) {
  if (!event) return nullptr;
  return static_cast<_rt_event*>(rtGetObjOfType(rtHandleOf(event), HDL_TYPE_EVENT));
}

bool rtValidEvent(cl_event event) {
  _rt_event* e = rtGetEvent(event);
  return e && memcmp(e->tag, "VEQ", 3) == 0;
}

cl_event rtCreateCmdEvent(cl_context context, cl_command_queue queue, uint32_t cmd_type, cl_int* errcode) {
  auto fail = [&](cl_int code) -> cl_event {
    if (errcode) *errcode = code;
    return nullptr;
  };
  if (!rtValidContext(context)) return fail(CL_INVALID_CONTEXT);
  auto* e = static_cast<_rt_event*>(rtMemAlloc(sizeof(_rt_event)));
  _cl_event* cell = nullptr;
  if (e) {
    e->mutex = static_cast<pthread_mutex_t*>(rtMemAlloc(sizeof(pthread_mutex_t)));
    e->cond = static_cast<pthread_cond_t*>(rtMemAlloc(sizeof(pthread_cond_t)));
    e->wait_list = static_cast<_cl_event_list*>(rtMemAlloc(sizeof(_cl_event_list)));
    e->notify_list = static_cast<_cl_event_list*>(rtMemAlloc(sizeof(_cl_event_list)));
    e->callback_list = static_cast<_rt_event_callback_list*>(rtMemAlloc(sizeof(_rt_event_callback_list)));
    cell = static_cast<_cl_event*>(rtMemAlloc(sizeof(_cl_event)));
  }
  if (!e || !e->mutex || !e->cond || !e->wait_list || !e->notify_list || !e->callback_list || !cell) {
    _rtFreeEventParts(e, cell);
    return fail(CL_OUT_OF_HOST_MEMORY);
  }
  uint64_t h = rtAllocateHandle(e, HDL_TYPE_EVENT);
  if (h == RT_INVALID_HANDLE) {
    _rtFreeEventParts(e, cell);
    return fail(CL_OUT_OF_RESOURCES);
  }
  e->handle = h;
  cell->handle = h;
  e->ref_cnt = 1;
  memcpy(e->tag, "VEQI", 4);
  e->context = context;
  e->queue = queue;
  e->cmd_type = cmd_type;
  e->cmd_exec_status = RT_EVENT_STATUS_NEW;
  RT_MUTEX_INIT(e->mutex);
  RT_COND_INIT(e->cond);
  if (errcode) *errcode = CL_SUCCESS;
  return reinterpret_cast<cl_event>(cell);
}

cl_int rtRetainEvent(cl_event event) {
  if (!rtValidEvent(event)) return CL_INVALID_EVENT;
  _rt_event* e = rtGetEvent(event);
  if (RT_EVENT_LOCK(e) != 0) return CL_SUCCESS;
  ++e->ref_cnt;
  RT_EVENT_UNLOCK(e);
  return CL_SUCCESS;
}

cl_int rtReleaseEvent(cl_event event) {
  if (!rtValidEvent(event)) return CL_INVALID_EVENT;
  _rt_event* e = rtGetEvent(event);
  if (RT_EVENT_LOCK(e) != 0) return CL_INVALID_EVENT;
  if (e->ref_cnt-- != 1) {
    RT_EVENT_UNLOCK(e);
    return CL_SUCCESS;
  }
  memset(e->tag, 'X', 4);
  for (_rt_event_callback_node* n = e->callback_list->head; n;) {
    _rt_event_callback_node* next = n->next;
    n->callback->func(event, -1, n->callback->user_data);
    free(n->callback);
    free(n);
    n = next;
  }
  e->callback_list->head = e->callback_list->tail = nullptr;
  (void)rtReleaseHandle(e->handle);
  RT_EVENT_UNLOCK(e);
  RT_MUTEX_DESTROY_BOUNDED(e->mutex);
  RT_COND_DESTROY(e->cond);
  _rtFreeEventParts(e, reinterpret_cast<_cl_event*>(event));
  return CL_SUCCESS;
}

cl_int rtAddEventToList(cl_event event, _cl_event_list* list) {
  if (!rtValidEvent(event)) return CL_INVALID_EVENT;
  if (!list) return CL_INVALID_VALUE;
  auto* node = static_cast<_cl_event_node*>(rtMemAlloc(sizeof(_cl_event_node)));
  if (!node) return CL_OUT_OF_HOST_MEMORY;
  node->event = event;
  node->prev = list->tail;
  if (list->tail)
    list->tail->next = node;
  else
    list->head = node;
  list->tail = node;
  return CL_SUCCESS;
}

cl_int rtRemoveEventFromList(cl_event event, _cl_event_list* list) {
  if (!rtValidEvent(event)) return CL_INVALID_EVENT;
  if (!list) return RT_FAIL(CL_INVALID_VALUE, "event_list = NULL \n");
  if (!list->head) return RT_FAIL(CL_INVALID_VALUE, "event_list is empty \n");
  _cl_event_node* n = list->head;
  while (n && n->event != event) n = n->next;
  if (!n) return RT_FAIL(CL_INVALID_VALUE, "cannot find event to be removed \n");
  if (n->prev)
    n->prev->next = n->next;
  else
    list->head = n->next;
  if (n->next)
    n->next->prev = n->prev;
  else
    list->tail = n->prev;
  free(n);
  return CL_SUCCESS;
}
