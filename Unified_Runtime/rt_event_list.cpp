// Event lists and callback chains. No locks here: the caller holds the mutex of the event that
// owns the list.
#include <stdlib.h>

#include "rt_debug.h"
#include "rt_event.h"
#include "rt_list.h"

// Appends at the tail, so a walk sees events in the order they were added. The node stores the
// handle without raising the event's reference count, and duplicates are not looked for: adding
// one event twice makes two nodes.
cl_int rtAddEventToList(cl_event event, _cl_event_list* list) {
  if (!rtValidEvent(event)) return CL_INVALID_EVENT;
  if (!list) return CL_INVALID_VALUE;
  auto* node = static_cast<_cl_event_node*>(rtMemAlloc(sizeof(_cl_event_node)));
  if (!node) return CL_OUT_OF_HOST_MEMORY;
  node->event = event;
  node->prev = list->tail;
  node->next = nullptr;
  if (list->tail)
    list->tail->next = node;
  else
    list->head = node;
  list->tail = node;
  return CL_SUCCESS;
}

// Removes the first node that holds the event; a second node for it would stay. The event must
// still be valid, so this cannot be used once its last release has marked the record dead.
cl_int rtRemoveEventFromList(cl_event event, _cl_event_list* list) {
  if (!rtValidEvent(event)) return CL_INVALID_EVENT;
  if (!list) return RT_FAIL(CL_INVALID_VALUE, "event_list = NULL \n");
  if (!list->head) return RT_FAIL(CL_INVALID_VALUE, "event_list is empty \n");
  for (_cl_event_node* node = list->head; node; node = node->next) {
    if (node->event != event) continue;
    rtListUnlink(list, node);
    free(node);
    return CL_SUCCESS;
  }
  return RT_FAIL(CL_INVALID_VALUE, "cannot find event to be removed \n");
}

void rtFreeEventListNodes(_cl_event_list* list) {
  if (!list) return;
  _cl_event_node* node = list->head;
  while (node) {
    _cl_event_node* next = node->next;
    free(node);
    node = next;
  }
  list->head = list->tail = nullptr;
}

// Counts first and fills afterwards, so the list must not change between the two walks. An empty
// list gives a null array, a count of 0 and CL_SUCCESS; a failed allocation leaves both outputs
// untouched. The array is the caller's to free.
cl_int rtGetEventWaitEventArray(_rt_event* ev, cl_event** array_out, uint32_t* count_out) {
  if (!ev || !array_out || !count_out) return CL_INVALID_VALUE;
  uint32_t count = 0;
  if (ev->wait_list)
    for (_cl_event_node* node = ev->wait_list->head; node; node = node->next)
      if (node->event) ++count;
  cl_event* array = nullptr;
  if (count) {
    array = static_cast<cl_event*>(rtMemAlloc(sizeof(cl_event) * uint64_t{count}));
    if (!array) return CL_OUT_OF_HOST_MEMORY;
    uint32_t i = 0;
    for (_cl_event_node* node = ev->wait_list->head; node; node = node->next)
      if (node->event) array[i++] = node->event;
  }
  *array_out = array;
  *count_out = count;
  return CL_SUCCESS;
}

_cl_event_list* rtGetEventWaitEventList(_rt_event* ev) { return ev ? ev->wait_list : nullptr; }

_cl_event_list* rtGetEventNotifyEventList(_rt_event* ev) { return ev ? ev->notify_list : nullptr; }

// New callbacks go in at the head, so the one registered last is called first.
cl_int rtEventPushCallback(_rt_event* ev, rt_event_notify_fn func, cl_int type, void* user_data) {
  if (!ev || !ev->callback_list || !func) return CL_INVALID_VALUE;
  auto* cb = static_cast<_rt_event_callback*>(rtMemAlloc(sizeof(_rt_event_callback)));
  auto* node = static_cast<_rt_event_callback_node*>(rtMemAlloc(sizeof(_rt_event_callback_node)));
  if (!cb || !node) {
    free(cb);
    free(node);
    return CL_OUT_OF_HOST_MEMORY;
  }
  cb->func = func;
  cb->type = type;
  cb->user_data = user_data;
  _rt_event_callback_list* list = ev->callback_list;
  node->cb = cb;
  node->prev = nullptr;
  node->next = list->head;
  if (list->head)
    list->head->prev = node;
  else
    list->tail = node;
  list->head = node;
  return CL_SUCCESS;
}

// Moves the due callbacks to a chain of their own, in list order. With status CL_RUNNING (1),
// types 2 and 1 are taken and type 0 stays for completion; zero or a negative status, such as the
// -1 of a final release, takes them all.
_rt_event_callback_node* rtEventTakeCallbacks(_rt_event* ev, cl_int status) {
  if (!ev || !ev->callback_list) return nullptr;
  _rt_event_callback_list* list = ev->callback_list;
  _rt_event_callback_node* first = nullptr;
  _rt_event_callback_node* last = nullptr;
  _rt_event_callback_node* node = list->head;
  while (node) {
    _rt_event_callback_node* next = node->next;
    if (status <= 0 || node->cb->type >= status) {
      rtListUnlink(list, node);
      node->prev = last;
      node->next = nullptr;
      if (last)
        last->next = node;
      else
        first = node;
      last = node;
    }
    node = next;
  }
  return first;
}

// Consumes the chain: each callback is called once, then freed with its node. The chain must
// already be detached from the event, and every callback gets the same status, whatever type it
// was registered for.
void rtEventRunCallbacks(_rt_event_callback_node* chain, cl_event event, cl_int status) {
  while (chain) {
    _rt_event_callback_node* next = chain->next;
    _rt_event_callback* cb = chain->cb;
    if (cb && cb->func) cb->func(event, status, cb->user_data);
    free(cb);
    free(chain);
    chain = next;
  }
}
