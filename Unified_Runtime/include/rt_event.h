// Events: the record of one command (queue command, batch command, batch or pattern instance
// of a group, user event), its wait, notify and callback lists, and its life cycle.
#pragma once

#include <pthread.h>
#include <stdint.h>

#include <vector>

#include <CL/cl.h>
#include <CL/cl_ext_zrv.h>

#include "rt_event_list.h"
#include "rt_os.h"

// ---- Callbacks -------------------------------------------------------------------------------
typedef void(CL_CALLBACK* rt_event_notify_fn)(cl_event event, cl_int status, void* user_data);

struct _rt_event_callback {
  rt_event_notify_fn func;
  cl_int type;  // CL_COMPLETE, CL_RUNNING or CL_SUBMITTED
  void* user_data;
};

struct _rt_event_callback_node {
  _rt_event_callback* cb;
  _rt_event_callback_node* prev;
  _rt_event_callback_node* next;
};

// New callbacks go in at the head, so they run newest first.
struct _rt_event_callback_list {
  _rt_event_callback_node* head;
  _rt_event_callback_node* tail;
};

// ---- HSE records -----------------------------------------------------------------------------
// The runtime's copy of a wait or wake property. The application's layout comes first, so a
// query hands out the first sizeof(cl_event_wait_properties_zrv) bytes as they are. A wait
// property can be shared between a user batch event and the commands that take it over; the
// owner count makes the last holder free it. The record and its arrays come from rtMemAlloc;
// the record starts with one owner, and every further slot that refers to it adds one.
struct _rt_event_hse_property {
  cl_event_wait_properties_zrv prop;  // num, vid_ready[num], vid[num]
  uint32_t owners;
};
static_assert(sizeof(cl_event_wait_properties_zrv) == sizeof(cl_event_wake_properties_zrv),
              "wait and wake properties share one runtime record");

struct _cl_event_properties_zrv {
  _rt_event_hse_property* wait_property;
  _rt_event_hse_property* wake_property;
};

struct _rt_event;

// Events of other batches of the same group this command waits for, and those it wakes.
struct _rt_internal_sync {
  std::vector<_rt_event*> wait_events;
  std::vector<_rt_event*> wake_events;
};

struct rt_vid_info {
  _rt_event* peer;  // NULL for an external entry
  bool vid_ready;
  uint32_t vid;  // 0xFFFF until assigned
};

struct _rt_hse_one_direction {
  uint32_t cursor;  // next entry the back end emits
  std::vector<rt_vid_info> vids;
};

struct rt_hse_property {
  _rt_hse_one_direction wait;
  _rt_hse_one_direction wake;
};

// ---- Worker message --------------------------------------------------------------------------
struct _rt_msg {
  uint32_t msg_type;
  uint32_t msg_cmd;
  uint32_t cmd_type;
  void* obj;
  uint64_t extra;
};

// ---- The event record ------------------------------------------------------------------------
constexpr uint32_t RT_EVENT_STATUS_CREATED = 5;  // made, not yet queued

enum rt_event_marker_kind : uint32_t {
  RT_EVENT_MARKER_NONE = 0,
  RT_EVENT_MARKER_WAIT_FOR_EVENTS = 1,
  RT_EVENT_MARKER_FINISH = 3,
};

struct _rt_event {
  uint64_t handle;
  uint32_t ref_cnt;
  uint32_t lock_line;  // source line of the mutex holder, 0 when free
  uint8_t signaled;    // set with each broadcast; a waiter clears it before waiting; atomic
  char tag[4];         // "VEQI" while alive, "XXXX" once released
  cl_context context;
  cl_command_queue queue;  // NULL for user, batch and batch-group events
  cl_int cmd_exec_status;
  cl_int propagated_error;  // negative status of an awaited event, 0 otherwise
  uint32_t cmd_type;
  uint32_t marker_kind;
  uint64_t args_size;
  void* args;
  uint64_t queued_time;
  uint64_t submit_time;
  uint64_t start_time;
  uint64_t end_time;
  pthread_mutex_t* mutex;
  pthread_cond_t* cond;
  _cl_event_list* wait_list;    // events this one still waits for
  _cl_event_list* notify_list;  // events waiting for this one
  _rt_event_callback_list* callback_list;
  uint8_t hse_en;
  uint8_t hse_has_wait;
  uint8_t hse_has_wake;
  _cl_event_properties_zrv properties;
  _rt_internal_sync internal_sync;
  rt_hse_property hse_property;
  void* parent_batch;  // the batch (cl_batch_zrv) of a batch command event
  void* batch_group;   // the group of a batch or pattern instance event
  void* ozel_cmd_info;  // owned by the back end
  void* ozel_hse_info;  // owned by the back end
  _rt_msg saved_msg;
  uint32_t hw_stamp;
  uint8_t sync_flag;
  cl_event self;  // the instance event's own cell, for its group's release
  // Set (atomically, under the event mutex) by its context's final release: the context is gone
  // and the event never uses it again.
  uint8_t context_gone;
};

// True once the event's context has been finally released.
inline bool rtEventContextGone(const _rt_event* ev) { return __atomic_load_n(&ev->context_gone, __ATOMIC_ACQUIRE); }

// The application's cl_event.
struct _cl_event {
  uint64_t handle;
};

// The event mutex, with the holder's line written beside it.
inline int _rtEventLock(_rt_event* ev, const char* caller, int line) {
  int rc = _mutexLock(ev->mutex, caller, line);
  if (rc == 0) ev->lock_line = static_cast<uint32_t>(line);
  return rc;
}

inline void _rtEventUnlock(_rt_event* ev, const char* caller, int line) {
  ev->lock_line = 0;
  _mutexUnlock(ev->mutex, caller, line);
}
#define RT_EVENT_LOCK(ev) _rtEventLock((ev), __func__, __LINE__)
#define RT_EVENT_UNLOCK(ev) _rtEventUnlock((ev), __func__, __LINE__)
// Destroys an event mutex after its last unlock. Another thread may still be leaving it, so a
// busy mutex is retried a bounded number of times; one that stays busy is logged and false is
// returned, and the caller leaves it allocated rather than free it under its holder.
bool rtEventDestroyMutex(pthread_mutex_t* mutex);
// Broadcasts a status change and sets the signalled flag; the caller holds the mutex.
void _rtEventSignal(_rt_event* ev, const char* caller, int line);
#define RT_EVENT_SIGNAL(ev) _rtEventSignal((ev), __func__, __LINE__)

// ---- Validity, creation, reference counts ----------------------------------------------------
bool rtValidEvent(cl_event event);
// The record of a valid event, else NULL.
_rt_event* rtGetEventRecord(cl_event event);

// The common maker: a record in state 5 with empty lists and count 1, no command type.
cl_event rtCreateEvent(cl_context context, cl_int* errcode);
cl_event rtCreateCmdEvent(cl_context context, cl_command_queue queue, uint32_t cmd_type, cl_int* errcode);
cl_event rtCreateUserEvent(cl_context context, cl_int* errcode);
cl_event rtCreateBatchCmdEvent(cl_context context, void* batch, uint32_t cmd_type, cl_int* errcode);
cl_event rtCreateBatchGroupCmdEvent(cl_context context, void* batch_group, cl_int cmd_type, cl_int* errcode);

cl_int rtRetainEvent(cl_event event);
cl_int rtReleaseEvent(cl_event event);
cl_int rtRetainBatchEvent(cl_event event);
cl_int rtReleaseBatchEvent(cl_event event);
cl_int rtRetainBatchGroupEvent(cl_event event);
cl_int rtReleaseBatchGroupEvent(cl_event event);

// ---- Information -----------------------------------------------------------------------------
cl_int rtGetEventInfo(cl_event event, cl_event_info param_name, size_t param_value_size, void* param_value,
                      size_t* param_value_size_ret);
cl_int rtGetBatchEventInfo(cl_event event, cl_uint param_name, size_t param_value_size, void* param_value,
                           size_t* param_value_size_ret);
cl_int _rtGetEventInfo(cl_event event, _rt_event* ev, uint32_t param_name, size_t param_value_size,
                       void* param_value, size_t* param_value_size_ret);
cl_int rtUpdateEventCmdType(_rt_event* ev, uint32_t cmd_type);

// ---- Lists (the caller holds the mutex of the event that owns the list) -----------------------
cl_int rtAddEventToList(cl_event event, _cl_event_list* list);
cl_int rtRemoveEventFromList(cl_event event, _cl_event_list* list);
// Unlinks the event from the events it waited for, after its queueing failed.
cl_int rtCleanupEventWaitList(cl_event event);
// The non-NULL events of the wait list in order, in an array from rtMemAlloc the caller frees.
cl_int rtGetEventWaitEventArray(_rt_event* ev, cl_event** array_out, uint32_t* count_out);
_cl_event_list* rtGetEventWaitEventList(_rt_event* ev);
_cl_event_list* rtGetEventNotifyEventList(_rt_event* ev);
// Frees every node of a list, not the head; the events are not touched.
void rtFreeEventListNodes(_cl_event_list* list);

// ---- Callbacks -------------------------------------------------------------------------------
// Puts a callback at the head of the event's list; the caller holds the event mutex. -6 when
// the record or its node cannot be allocated.
cl_int rtEventPushCallback(_rt_event* ev, rt_event_notify_fn func, cl_int type, void* user_data);
// Unlinks, under the event mutex the caller holds, the callbacks whose type is not below
// status (all of them for a status of 0 or below), in list order. The chain is run with
// rtEventRunCallbacks once the mutex is released, so a callback may use its own event.
_rt_event_callback_node* rtEventTakeCallbacks(_rt_event* ev, cl_int status);
// Calls and frees a chain from rtEventTakeCallbacks; no event mutex may be held.
void rtEventRunCallbacks(_rt_event_callback_node* chain, cl_event event, cl_int status);

// ---- HSE properties --------------------------------------------------------------------------
// Gives up one holder's claim on a property in a slot and empties the slot; the last holder
// frees the arrays and the record.
void _rtReleaseEventWaitProperty(_rt_event_hse_property** slot);
