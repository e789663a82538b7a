// HSE links between commands: the hand-over of a user batch event's wait property to the
// commands that wait for it, and the internal sync links between commands of different batches.
#pragma once

#include <CL/cl.h>

#include "rt_event.h"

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
