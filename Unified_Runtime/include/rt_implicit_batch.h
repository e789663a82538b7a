// Implicit batches: the batch of a command queue into which standard kernel launches, buffer
// copies and fills are recorded.
#pragma once

#include <CL/cl.h>
#include <CL/cl_ext_zrv.h>

// A new implicit batch named "implicit_<n>" from the context's counter; NULL and *errcode on
// failure.
cl_batch_zrv rtCreateImplicitBatch(cl_context context, cl_device_id device, cl_int* errcode);
