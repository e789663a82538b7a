// Implicit batches: the batch of a command queue into which standard kernel launches, buffer
// copies and fills are recorded.
#pragma once

#include <CL/cl.h>
#include <CL/cl_ext_zrv.h>

// A new implicit batch named "implicit_<n>" from the context's counter; NULL and *errcode on
// failure.
cl_batch_zrv rtCreateImplicitBatch(cl_context context, cl_device_id device, cl_int* errcode);

struct _rt_command_queue;
// The queue's implicit batch. When the last flush could not make the next one (its name taken by
// an application batch, memory), a new one is made now, so the queue can record again; NULL and
// *errcode when that fails too.
cl_batch_zrv rtQueueImplicitBatch(_rt_command_queue* queue, cl_int* errcode);
