// Samplers: creation in a context, reference counting and the parameter queries. A sampler
// carries no lock: every sampler call runs under the API mutex.
#include "rt_sampler.h"

#include <stdlib.h>

#include <new>

#include "rt_context.h"
#include "rt_debug.h"
#include "rt_handle.h"
#include "rt_info.h"
#include "rt_os.h"

// A sampler is two allocations: the record with its state, and the cell the application holds,
// which carries the handle that leads back to the record. Retain, release and the queries resolve
// the cell through the handle table first, so a null or wrongly typed handle ends in
// CL_INVALID_SAMPLER. Creation lists the cell in its context and takes a context reference, and
// the last release undoes both.
_rt_sampler* rtValidSampler(cl_sampler sampler) {
  if (!sampler) return nullptr;
  return static_cast<_rt_sampler*>(rtGetObjOfType(rtHandleOf(sampler), HDL_TYPE_SAMPLER));
}

cl_sampler rtCreateSampler(cl_context context, cl_bool normalized_coords, cl_addressing_mode addressing_mode,
                           cl_filter_mode filter_mode, cl_int* errcode_ret) {
  _rt_sampler* s = nullptr;
  _cl_sampler* cell = nullptr;
  uint64_t hdl = RT_INVALID_HANDLE;
  // Undoes whatever exists so far: all three start out empty, and free and delete accept null, so
  // every step can fail through here.
  auto fail = [&](cl_int code) -> cl_sampler {
    if (hdl != RT_INVALID_HANDLE) rtReleaseHandle(hdl);
    free(s);
    delete cell;
    if (errcode_ret) *errcode_ret = code;
    return nullptr;
  };

  if (!rtGetContextObj(context)) return fail(CL_INVALID_CONTEXT);
  // A range test is enough because the five addressing modes have consecutive values, 0x1130 to
  // 0x1134.
  if (addressing_mode < CL_ADDRESS_NONE || addressing_mode > CL_ADDRESS_MIRRORED_REPEAT) return fail(CL_INVALID_VALUE);
  if (filter_mode != CL_FILTER_NEAREST && filter_mode != CL_FILTER_LINEAR) return fail(CL_INVALID_VALUE);

  s = static_cast<_rt_sampler*>(rtMemAlloc(sizeof(_rt_sampler)));
  cell = new (std::nothrow) _cl_sampler();
  if (!s || !cell) return fail(CL_OUT_OF_HOST_MEMORY);
  hdl = rtAllocateHandle(s, HDL_TYPE_SAMPLER);
  if (hdl == RT_INVALID_HANDLE) return fail(CL_OUT_OF_RESOURCES);
  cell->handle = hdl;

  s->handle = hdl;
  s->ref_cnt = 1;
  s->context = context;
  s->normalized_coords = normalized_coords;
  s->addressing_mode = addressing_mode;
  s->filter_mode = filter_mode;
  cl_int ret = rtContextAddSampler(context, cell);
  if (ret != CL_SUCCESS) return fail(ret);

  if (errcode_ret) *errcode_ret = CL_SUCCESS;
  // Taken only once nothing can fail any more, so the fail path has no context reference to give
  // back.
  rtRetainContext(context);
  return cell;
}

cl_int rtRetainSampler(cl_sampler sampler) {
  _rt_sampler* s = rtValidSampler(sampler);
  if (!s) return CL_INVALID_SAMPLER;
  ++s->ref_cnt;
  return CL_SUCCESS;
}

cl_int rtReleaseSampler(cl_sampler sampler) {
  _rt_sampler* s = rtValidSampler(sampler);
  if (!s) return CL_INVALID_SAMPLER;
  // With a count of 2, the first release leaves 1 and returns here; the second reaches 0 and tears
  // the sampler down.
  if (--s->ref_cnt > 0) return CL_SUCCESS;

  // Copied out because the record is freed before the context is released.
  cl_context context = s->context;
  cl_int ret = rtContextRemoveSampler(context, sampler);
  if (ret != CL_SUCCESS) RT_ERROR("rtContextRemoveSampler return fail! \n");
  ret |= rtReleaseHandle(s->handle);
  if (ret != CL_SUCCESS) RT_ERROR("rtReleaseHandle return fail! \n");
  free(s);
  delete sampler;
  // Comes last: the sampler's reference keeps the context alive while the sampler is taken off its
  // list.
  ret |= rtReleaseContext(context);
  if (ret != CL_SUCCESS) RT_ERROR("rtReleaseContext return fail! \n");
  return ret;
}

cl_int rtGetSamplerInfo(cl_sampler sampler, cl_sampler_info param_name, size_t param_value_size, void* param_value,
                        size_t* param_value_size_ret) {
  _rt_sampler* s = rtValidSampler(sampler);
  if (!s) return CL_INVALID_SAMPLER;
  // The size reported is that of the type passed in, so the cl_uint conversions below fix those
  // answers at 4 bytes.
  auto answer = [&](const auto& v) {
    return rtAnswerInfo(&v, sizeof(v), param_value_size, param_value, param_value_size_ret);
  };
  switch (param_name) {
    case CL_SAMPLER_REFERENCE_COUNT: return answer(cl_uint{s->ref_cnt});
    case CL_SAMPLER_CONTEXT: return answer(s->context);
    case CL_SAMPLER_NORMALIZED_COORDS: return answer(cl_uint{s->normalized_coords});
    case CL_SAMPLER_ADDRESSING_MODE: return answer(cl_uint{s->addressing_mode});
    case CL_SAMPLER_FILTER_MODE: return answer(cl_uint{s->filter_mode});
    default: return CL_INVALID_VALUE;
  }
}
