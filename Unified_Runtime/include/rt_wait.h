// Waiting for events, the status of user events, and event callbacks.
#pragma once

#include <pthread.h>
#include <stdint.h>

#include <CL/cl.h>

#include "rt_event.h"

// The wake-up record of a blocking caller, handed to rtCondCallback as its user data. It lives
// on the caller's stack until the wait is over.
struct _rt_cond_wakeup {
  pthread_mutex_t* mutex;
  pthread_cond_t* cond;
  uint32_t done;  // 0 until the callback ran
};

// Waits until every listed event has completed or failed; -14 when one of them failed. The
// API mutex is given back while the call waits, so other threads' exported calls (a user
// event's status, a callback's own calls) can run meanwhile.
cl_int rtWaitForEvents(cl_uint num_events, const cl_event* event_list);

// Gives a user event its final status, once: releases the commands that wait for it and runs
// its callbacks.
cl_int rtSetUserEventStatus(cl_event event, cl_int execution_status);

// Registers a callback for CL_COMPLETE, CL_RUNNING or CL_SUBMITTED; one whose status has
// already been reached runs at once on the calling thread.
cl_int rtSetEventCallback(cl_event event, cl_int callback_type, rt_event_notify_fn pfn_notify, void* user_data);

// Callback that wakes a blocking caller: sets the record's done flag and wakes the waiters of
// its condition.
void CL_CALLBACK rtCondCallback(cl_event event, cl_int status, void* wakeup);

// Waits, with the API mutex given back, until rtCondCallback has run for the record.
void rtWaitForWakeup(_rt_cond_wakeup* wakeup);

// Waits until the event's status is no longer positive and returns it; the API mutex is given
// back only while there is something to wait for. The caller holds a reference on the event.
cl_int rtWaitEventSettled(_rt_event* ev);
