// Flush and finish of a command queue.
#pragma once

#include <CL/cl.h>

// Enqueues the queue's implicit batch; its result.
cl_int rtFlush(cl_command_queue queue);
// Flushes, collects the device jobs in flight, then waits for every command of the queue that
// was unfinished at the call, with the API mutex given back while it waits. Returns the
// flush's result, or -6 when the finish marker or its links cannot be allocated.
cl_int rtFinish(cl_command_queue queue);
