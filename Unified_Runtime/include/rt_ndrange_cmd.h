// The argument record of an ND-range command event.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <CL/cl.h>

struct _kernel_build_info;

struct _rt_cmd_ndrange_kernel {
  cl_kernel kernel;  // retained while the command exists
  uint32_t cmd_id;
  uint32_t arg_count;
  uint8_t** arg_values;  // one private copy per argument
  _kernel_build_info* build_info;
  uint32_t work_dim;
  size_t offset[3];
  size_t global[3];
  size_t local[3];
  char* exec_name;  // kernel name ':' suffix
};
