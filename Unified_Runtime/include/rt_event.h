// Events: the record of one command, its lists and its life cycle.
#pragma once

#include <pthread.h>
#include <stdint.h>

#include <CL/cl.h>

#include "rt_event_list.h"
#include "rt_worker.h"

// The cell behind the cl_event given to applications.
struct _cl_event {
  uint64_t handle;
};

typedef void(CL_CALLBACK* rt_event_notify_fn)(cl_event event, cl_int status, void* user_data);

struct _rt_event_callback {
  rt_event_notify_fn func;
  int32_t type;  // 0 CL_COMPLETE, 1 CL_RUNNING, 2 CL_SUBMITTED
  void* user_data;
};

struct _rt_event_callback_node {
  _rt_event_callback* callback;
  _rt_event_callback_node* prev;
  _rt_event_callback_node* next;
};

struct _rt_event_callback_list {
  _rt_event_callback_node* head;
  _rt_event_callback_node* tail;
};

// Marker kinds of CL_COMMAND_USER queue commands.
enum rt_marker_kind : uint32_t {
  RT_MARKER_NONE = 0,
  RT_MARKER_WAIT_EVENTS = 1,  // clEnqueueWaitForEvents
  RT_MARKER_FINISH = 3,       // clFinish
};

constexpr int32_t RT_EVENT_STATUS_NEW = 5;  // made, not yet queued

struct _rt_event {
  uint64_t handle;
  uint32_t ref_cnt;
  uint32_t lock_line;  // source line of the mutex holder, 0 when free
  char tag[4];         // "VEQI" while alive, "XXXX" once released
  cl_context context;
  cl_command_queue queue;
  int32_t cmd_exec_status;
  int32_t propagated_err;  // the failure of an awaited event; becomes the final status
  uint32_t cmd_type;
  uint32_t marker_kind;
  uint64_t args_size;
  void* args;
  uint64_t queued_time;
  uint64_t submit_time;
  uint64_t start_time;
  uint64_t end_time;
  pthread_mutex_t* mutex;
  pthread_cond_t* cond;  // broadcast on every status change
  _cl_event_list* wait_list;
  _cl_event_list* notify_list;
  _rt_event_callback_list* callback_list;
  _rt_msg saved_msg;
  uint32_t hw_stamp;
  uint8_t sync_flag;
};

int rtEventLock(_rt_event* e, const char* caller, int line);
void rtEventUnlock(_rt_event* e, const char* caller, int line);
#define RT_EVENT_LOCK(e) rtEventLock((e), __func__, __LINE__)
#define RT_EVENT_UNLOCK(e) rtEventUnlock((e), __func__, __LINE__)

bool rtValidEvent(cl_event event);
// The record behind a registered event, else NULL.
_rt_event* rtGetEvent(cl_event event);
cl_event rtCreateCmdEvent(cl_context context, cl_command_queue queue, uint32_t cmd_type, cl_int* errcode);
cl_int rtRetainEvent(cl_event event);
cl_int rtReleaseEvent(cl_event event);
cl_int rtAddEventToList(cl_event event, _cl_event_list* list);
cl_int rtRemoveEventFromList(cl_event event, _cl_event_list* list);
// True when a callback is registered; takes the event mutex.
bool rtHasCallbacks(_rt_event* e);
