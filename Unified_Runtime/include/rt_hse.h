// HSE (hardware sync between engines) on the event side: the wait and wake properties an
// application sets on events, the hand-over of a user batch event's wait property to the
// commands that wait for it, and the internal sync links between commands of different batches.
#pragma once

#include <CL/cl.h>
#include <CL/cl_ext_zrv.h>

#include "rt_event.h"

// ---- Event properties ----------------------------------------------------------------------------
// Sets a property on *event; with *event NULL a user event is made first (listed in the context)
// and handed out with the application's one reference.
cl_int rtSetEventPropertyZRV(cl_context context, cl_event* event, uint32_t type, void* property);
// The same for batch events: with *event NULL a user batch event of `batch` is made first (-500
// for an invalid batch). A wait property only goes to user batch events.
cl_int rtSetBatchEventPropertyZRV(cl_context context, cl_batch_zrv batch, cl_batch_event_zrv* event, uint32_t type,
                                  void* property);
// Wait (0x2200), wake (0x2201) or clear (0x2210); -30 for any other type.
cl_int _rtSetEventPropertyZRV(_rt_event* event, uint32_t type, void* property);
// A record already in the slot keeps its identity (holders that share it see the update); the
// new arrays are made before the old ones go, so a failure changes nothing. -30 for a NULL
// property or arrays, or a count outside 1..4 (wait) or other than 1 (wake).
cl_int _rtSetEventWaitPropertyZRV(_rt_event_hse_property** slot, const cl_event_wait_properties_zrv* property);
cl_int _rtSetEventWakePropertyZRV(_rt_event_hse_property** slot, const cl_event_wake_properties_zrv* property);

// A user batch event made for a batch is known to it, so that the batch's release can cut the
// event's link to it (the application may keep the event longer than the batch).
void rtForgetUserBatchEvent(_rt_event* ev);

// ---- Links made while commands are recorded ------------------------------------------------------
// The node's slot takes the user event's wait property (the same record, one holder more). -30
// when the node already has one; 0 and nothing done when the user event has none.
cl_int rtShiftWaitPropertyToNode(_rt_event_hse_property** node_slot, _rt_event_hse_property** user_slot);
// Records that waiter waits for waker through hardware sync. A repeated pair is recorded again.
void rtSetupInternalSyncEvents(_rt_event* waker, _rt_event* waiter);
// Removes the last record of that pair, for a recording that is taken back.
void rtUndoInternalSyncEvents(_rt_event* waker, _rt_event* waiter);
// Takes the event out of the sync links of all its peers and empties its own, so that no peer
// keeps a pointer to an event that goes.
void rtCleanupInternalSyncEvents(_rt_event* ev);
