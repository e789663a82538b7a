// Host executors of the queued buffer commands, and the kernel-argument walk with its memory
// preparation and release callbacks.
#pragma once

#include <stdint.h>

#include <CL/cl.h>

struct _rt_mem;

// Each returns the command's result, which becomes its status.
cl_int rtCmdExecReadBuffer(cl_event event);
cl_int rtCmdExecWriteBuffer(cl_event event);
cl_int rtCmdExecReadBufferRect(cl_event event);
cl_int rtCmdExecWriteBufferRect(cl_event event);
cl_int rtCmdExecMapBuffer(cl_event event);
cl_int rtCmdExecUnmapMemobj(cl_event event);
cl_int rtCmdExecMigrateMemobj(cl_event event);

// With pattern capture configured (key 0x18, or key 0x05), reports the object's device address
// to the pattern library: golden for reads and maps, dirty for writes.
void rtReportPatternCapture(_rt_mem* mem, bool golden);

// ---- Kernel-argument walk ------------------------------------------------------------------------
struct _rt_cmd_ndrange_kernel;
struct _cl_device;
struct _rt_event;

// One callback per argument kind: (address of the argument's value copy, context) -> cl_int.
typedef cl_int (*rt_ndr_arg_callback)(void* value, void* context);
enum rt_ndr_arg_kind : uint32_t {
  RT_NDR_ARG_MEM = 0,
  RT_NDR_ARG_ACCELERATOR = 1,
  RT_NDR_ARG_PARAM_MAP = 2,
  RT_NDR_ARG_KINDS = 3,
};

// Calls the callback of each memory-object, accelerator and parameter-map argument in order
// (NULL callbacks are skipped); the first non-zero result is returned. -30 for a NULL command or
// callbacks, -48 for a command without kernel or build record.
cl_int rtTraverseCmdNDRArgWithCallback(_rt_cmd_ndrange_kernel* cmd, const rt_ndr_arg_callback* callbacks,
                                       void* context);

// The context of the preparation callbacks.
struct SetupPtrInfo {
  cl_device_id device;
  _cl_device* dev_info;  // with the operation table
  _rt_event* event;      // the command event
};

// Preparation callbacks (context: SetupPtrInfo): device memory for memory objects, directly or
// through a parameter map.
cl_int _rtProcArgSetupMemPtr(void* value, void* info);
cl_int _rtProcArgSetupMap(void* value, void* info);
cl_int _rtSetupMem(uint64_t handle, SetupPtrInfo* info);
// Release callback of every kind (context: the command event, may be NULL).
cl_int _rtProcPtrArgObjRelease(void* value, void* event);
// Copies a USE_HOST_PTR object's device shadow back to the application's memory; 1 when both
// arguments are given, else 0.
int rtUpdateShadowMemObj(cl_mem memobj, cl_event event);
