// Samplers: a context's record of sampling parameters, handed to kernels as sampler arguments.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <CL/cl.h>

struct _rt_sampler {
  uint64_t handle;  // registered with handle type 8
  uint32_t ref_cnt;
  cl_context context;
  uint32_t normalized_coords;  // as the application gave it
  uint32_t addressing_mode;
  uint32_t filter_mode;
};

// The application's cl_sampler: a cell holding the record's handle.
struct _cl_sampler {
  uint64_t handle;
};

cl_sampler rtCreateSampler(cl_context context, cl_bool normalized_coords, cl_addressing_mode addressing_mode,
                           cl_filter_mode filter_mode, cl_int* errcode_ret);
cl_int rtRetainSampler(cl_sampler sampler);
cl_int rtReleaseSampler(cl_sampler sampler);
cl_int rtGetSamplerInfo(cl_sampler sampler, cl_sampler_info param_name, size_t param_value_size, void* param_value,
                        size_t* param_value_size_ret);

// The record of a non-NULL sampler registered with handle type 8, else NULL.
_rt_sampler* rtValidSampler(cl_sampler sampler);
