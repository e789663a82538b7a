// The process-wide runtime record and the device hooks.
#pragma once

#include <pthread.h>
#include <stdint.h>

#include <unordered_set>

#include <CL/cl.h>

struct _rt_global {
  pthread_mutex_t* mutex;         // the API mutex, held by every exported call
  pthread_mutex_t* handle_mutex;  // guards the handle registry
  pthread_mutex_t* hw_res_mutex;  // the hardware-resource lock around device-memory work
  pthread_mutexattr_t mutex_attr;
  pthread_mutexattr_t handle_mutex_attr;
  pthread_mutexattr_t hw_res_mutex_attr;
  uint16_t batch_group_id;  // next batch-group id
  uint16_t batch_id;        // next batch id, shared by batches and patterns
  uint32_t kernel_id;       // next kernel id
  uint32_t cmd_id;          // next command id
  std::unordered_set<cl_mem> mem_set;  // live memory objects
};

extern _rt_global* pRtGbl;

cl_int rtRuntimeInit();
cl_int rtRuntimeDeInit();
cl_int rtInitHwResLock();

// Device hooks: the runtime's way into the device back end.
struct _kernel_build_info;
// Uploads a kernel's code into a device code instance held by the record, under the record's
// mutex.
cl_int rtSetupDeviceKernelInst(uint32_t context_id, _kernel_build_info* info, void* code,
                               uint32_t code_size);
// Releases the record's device code instance.
void rtFreeKnlDeviceResource(uint32_t context_id, _kernel_build_info* info);
