// Contexts (placeholder until the context objects land: only what programs need).
#include "rt_context.h"

#include <stdlib.h>
#include <string.h>

#include "rt_handle.h"
#include "rt_os.h"

namespace {
_rt_context* _rtCtx(cl_context context) {
  return context ? static_cast<_rt_context*>(rtGetObjOfType(rtHandleOf(context), HDL_TYPE_CONTEXT)) : nullptr;
}
}  // namespace

cl_context rtCreateContextWrapper(const cl_context_properties* properties, cl_uint num_devices,
                                  const cl_device_id* devices, RtContextNotify pfn_notify,
                                  void* user_data, cl_int* errcode_ret) {
  (void)properties;
  (void)pfn_notify;
  (void)user_data;
  if (num_devices == 0 || !devices) {
    if (errcode_ret) *errcode_ret = CL_INVALID_VALUE;
    return nullptr;
  }
  auto* rec = static_cast<_rt_context*>(rtMemAlloc(sizeof(_rt_context)));
  auto* cell = static_cast<_cl_context*>(rtMemAlloc(sizeof(_cl_context)));
  rec->devices = static_cast<cl_device_id*>(rtMemAlloc(sizeof(cl_device_id) * num_devices));
  memcpy(rec->devices, devices, sizeof(cl_device_id) * num_devices);
  rec->num_devices = num_devices;
  rec->ref_count = 1;
  rec->hdl = rtAllocateHandle(rec, HDL_TYPE_CONTEXT);
  cell->hdl = rec->hdl;
  if (errcode_ret) *errcode_ret = CL_SUCCESS;
  return reinterpret_cast<cl_context>(cell);
}

cl_int rtRetainContext(cl_context context) {
  _rt_context* c = _rtCtx(context);
  if (!c) return CL_INVALID_CONTEXT;
  ++c->ref_count;
  return CL_SUCCESS;
}

cl_int rtReleaseContext(cl_context context) {
  _rt_context* c = _rtCtx(context);
  if (!c) return CL_INVALID_VALUE;
  if (--c->ref_count > 0) return CL_SUCCESS;
  rtReleaseHandle(c->hdl);
  free(c->devices);
  free(c);
  free(context);
  return CL_SUCCESS;
}

bool rtValidContext(cl_context context) { return context && rtIsHandleValid(rtHandleOf(context)); }

bool rtCheckDeviceInContext(cl_context context, const cl_device_id* device, uint32_t* index) {
  _rt_context* c = _rtCtx(context);
  if (!c || !device) return false;
  for (uint32_t i = 0; i < c->num_devices; ++i) {
    if (c->devices[i] == *device) {
      if (index) *index = i;
      return true;
    }
  }
  return false;
}

uint32_t rtGetContextDeviceNum(cl_context context) {
  _rt_context* c = _rtCtx(context);
  return c ? c->num_devices : 0;
}

cl_int rtContextAddProgram(cl_context context, cl_program program) {
  (void)program;
  _rt_context* c = _rtCtx(context);
  if (!c) return CL_INVALID_CONTEXT;
  ++c->attached;
  return CL_SUCCESS;
}

cl_int rtContextRemoveProgram(cl_context context, cl_program program) {
  (void)program;
  _rt_context* c = _rtCtx(context);
  if (!c) return CL_INVALID_CONTEXT;
  if (c->attached == 0) return CL_INVALID_VALUE;
  --c->attached;
  return CL_SUCCESS;
}
