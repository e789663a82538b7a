// Ring-buffer sizes and usage through the device.
#pragma once

#include <stddef.h>

#include <CL/cl.h>

// CL_INVALID_DEVICE unless device is the device; otherwise as ozSetRingBufferSize.
cl_int rtSetRingBufferSize(cl_device_id device, cl_uint type, cl_uint size);
// CL_INVALID_DEVICE as above; the query's error; CL_INVALID_VALUE for a value buffer below 4
// bytes; otherwise the cl_uint answer and its size.
cl_int rtGetRingBufferInfo(cl_device_id device, cl_uint param, size_t size, void* value, size_t* size_ret);
