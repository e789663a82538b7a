// Accelerators and parameter maps: two object kinds that kernel arguments may name besides memory
// objects. No function of the runtime creates them; a creator must fill the records below,
// register them with handle type 13 or 14, hold a context reference and enter them in the
// context's list (rtContextAddAccelerator, rtContextAddParamMap). The records, their mutexes and
// owned blocks come from rtMemAlloc; the application's value is a cell holding the handle, also
// from rtMemAlloc, and is freed with the record.
#pragma once

#include <pthread.h>
#include <stdint.h>

#include <CL/cl.h>

#include "rt_event_list.h"
#include "rt_handle.h"

struct _rt_accelerator {
  uint64_t handle;  // type 13
  uint32_t ref_cnt;
  cl_context context;
  pthread_mutex_t* mutex;  // guards ref_cnt and the event list
  void* block;             // owned
  _cl_event_list* events;  // the run events that use it; owned
};

struct _rt_param_map {
  uint64_t handle;  // type 14
  uint32_t ref_cnt;
  cl_context context;
  pthread_mutex_t* mutex;  // guards ref_cnt and the event list
  uint32_t count;
  cl_mem* entries;  // DRAM or TCM memory objects and LOM ranges; owned
  void* block;      // owned
  _cl_event_list* events;
};

// The record of an accelerator (type 13) or parameter map (type 14) when the object is
// registered with exactly that type, has a record and its context is still valid; else NULL.
void* rtGetValidParamMapObj(const void* object, _hdl_obj_type_ type);

cl_int rtRetainAccelerator(void* accelerator);
cl_int rtReleaseAccelerator(void* accelerator);
cl_int rtRetainParamMap(void* param_map);
cl_int rtReleaseParamMap(void* param_map);
