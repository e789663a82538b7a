// Contexts (placeholder until the context objects land: only what programs need).
#pragma once

#include <stdint.h>

#include <CL/cl.h>

struct _cl_context {
  uint64_t hdl;
};

struct _rt_context {
  uint64_t hdl;
  uint32_t ref_count;
  uint32_t num_devices;
  cl_device_id* devices;
  uint32_t attached;  // objects on the context's lists
};

using RtContextNotify = void(CL_CALLBACK*)(const char*, const void*, size_t, void*);

cl_context rtCreateContextWrapper(const cl_context_properties* properties, cl_uint num_devices,
                                  const cl_device_id* devices, RtContextNotify pfn_notify,
                                  void* user_data, cl_int* errcode_ret);
cl_int rtRetainContext(cl_context context);
cl_int rtReleaseContext(cl_context context);
bool rtValidContext(cl_context context);
bool rtCheckDeviceInContext(cl_context context, const cl_device_id* device, uint32_t* index);
uint32_t rtGetContextDeviceNum(cl_context context);
cl_int rtContextAddProgram(cl_context context, cl_program program);
cl_int rtContextRemoveProgram(cl_context context, cl_program program);
