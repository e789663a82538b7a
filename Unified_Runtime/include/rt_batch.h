// Batches: recorded command graphs. Only what a command queue's implicit batch needs so far.
#pragma once

#include <pthread.h>
#include <stdint.h>

#include <CL/cl.h>
#include <CL/cl_ext_zrv.h>

// The cell behind the cl_batch_zrv given to applications.
struct _cl_batch_zrv {
  uint64_t handle;
};

struct _rt_batch {
  uint64_t handle;
  uint32_t ref_cnt;
  pthread_mutex_t* mutex;  // guards ref_cnt
  cl_context context;      // holds one reference
  uint8_t implicit;        // 1 for a command queue's implicit batch
  char* name;
  uint32_t name_hash;
  cl_device_id device;
  uint64_t optimize;
  _cl_batch_zrv* holder;
  uint32_t num_node;  // recorded commands
};

cl_batch_zrv rtCreateBatch(cl_context context, cl_device_id device, const char* name, const uint64_t* optimize,
                           cl_int* errcode_ret);
bool rtValidBatch(cl_batch_zrv batch);
// The record behind a registered batch, else NULL.
_rt_batch* rtGetBatch(cl_batch_zrv batch);
cl_int rtRetainBatch(cl_batch_zrv batch);
cl_int rtReleaseBatch(cl_batch_zrv batch);
