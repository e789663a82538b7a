// Enqueue of a command queue's implicit batch.
#pragma once

#include <CL/cl.h>

// Finalizes and enqueues the queue's implicit batch when it holds commands, then gives the
// queue a fresh one; 0 and nothing done when it holds none.
cl_int rtEnqueueImplicitBatch(cl_command_queue queue, cl_uint num_events_in_wait_list, const cl_event* event_wait_list,
                              cl_event* event);
