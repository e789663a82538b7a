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

#include "rt_device_hooks.h"
