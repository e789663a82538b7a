// Exported sampler functions.
#include "api_frame.h"
#include "rt_sampler.h"

// Creates, retains, releases and queries samplers by forwarding each call unchanged to its runtime
// function through the API frame.
RT_API_EXPORT cl_sampler CL_API_CALL clCreateSampler(cl_context context, cl_bool normalized_coords,
                                                     cl_addressing_mode addressing_mode, cl_filter_mode filter_mode,
                                                     cl_int* errcode_ret) {
  // On a lock failure or an escaped exception the caller gets NULL, with the code in errcode_ret
  // when that is not NULL.
  RT_API_CALL(rtCreateSampler, "%p, %d, 0x%x, 0x%x, %p", context, normalized_coords, addressing_mode, filter_mode,
              errcode_ret);
}

RT_API_EXPORT cl_int CL_API_CALL clRetainSampler(cl_sampler sampler) { RT_API_CALL(rtRetainSampler, "%p", sampler); }

// The sampler is not checked here, so NULL goes on to rtReleaseSampler.
RT_API_EXPORT cl_int CL_API_CALL clReleaseSampler(cl_sampler sampler) { RT_API_CALL(rtReleaseSampler, "%p", sampler); }

RT_API_EXPORT cl_int CL_API_CALL clGetSamplerInfo(cl_sampler sampler, cl_sampler_info param_name,
                                                  size_t param_value_size, void* param_value,
                                                  size_t* param_value_size_ret) {
  RT_API_CALL(rtGetSamplerInfo, "%p, 0x%x, %zu, %p, %p", sampler, param_name, param_value_size, param_value,
              param_value_size_ret);
}
