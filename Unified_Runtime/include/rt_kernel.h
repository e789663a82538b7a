// Kernel objects (placeholder until the kernel objects land: the record, the validity test and
// the release that programs need).
#pragma once

#include <pthread.h>
#include <stdint.h>

#include <CL/cl.h>

#include "rt_build_info.h"

struct _cl_kernel {
  uint64_t hdl;
};

struct _rt_kernel {
  uint64_t hdl;
  cl_context context;      // kernels made from a binary only
  cl_device_id device;     // kernels made from a binary only
  cl_program program;      // NULL for kernels made from a binary
  uint32_t ref_count;
  uint32_t kernel_id;
  char* name;
  uint32_t program_kind;   // 3 for kernels made from a binary
  _toolchain_type toolchain;
  _kernel_build_info* build_info;     // of the first program device
  _kernel_build_info** device_build_info;
  pthread_mutex_t* mutex;
  uint32_t arg_count;
  uint64_t* arg_sizes;
  uint8_t* arg_set;
  uint8_t** arg_values;
};

bool rtValidKernel(cl_kernel kernel);
cl_int rtReleaseKernel(cl_kernel kernel);
