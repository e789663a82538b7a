// Kernel objects (placeholder until the kernel objects land).
#include "rt_kernel.h"

#include <stdlib.h>

#include "rt_context.h"
#include "rt_debug.h"
#include "rt_handle.h"
#include "rt_os.h"
#include "rt_program.h"

namespace {
_rt_kernel* _rtKernel(cl_kernel kernel) {
  return static_cast<_rt_kernel*>(rtGetObjFromHandle(rtHandleOf(kernel)));
}
bool _rtFromBinary(const _rt_kernel* k) {
  return k->program_kind == RT_PROGRAM_KIND_BINARY && k->toolchain == RT_TOOLCHAIN_CODELINE;
}
}  // namespace

bool rtValidKernel(cl_kernel kernel) {
  if (!kernel) {
    RT_ERROR("kernel is NULL!!!\n");
    return false;
  }
  if (!rtIsHandleValid(rtHandleOf(kernel))) {
    RT_ERROR("cannot get kernel info!!!\n");
    return false;
  }
  _rt_kernel* k = _rtKernel(kernel);
  if (!k) {
    RT_ERROR("kernel is invalid!!!\n");
    return false;
  }
  if (!_rtFromBinary(k) && !rtValidContext(reinterpret_cast<cl_context>(k->program))) {
    RT_ERROR("the program of kernel is invalid!!!\n");
    return false;
  }
  return true;
}

cl_int rtReleaseKernel(cl_kernel kernel) {
  if (!rtValidKernel(kernel)) return CL_INVALID_KERNEL;
  _rt_kernel* k = _rtKernel(kernel);
  if (RT_MUTEX_LOCK(k->mutex) != 0) return CL_SUCCESS;
  if (--k->ref_count > 0) {
    RT_MUTEX_UNLOCK(k->mutex);
    return CL_SUCCESS;
  }
  cl_int result = CL_SUCCESS;
  free(k->name);
  free(k->arg_sizes);
  free(k->device_build_info);
  if (k->arg_values) {
    for (uint32_t i = 0; i < k->arg_count; ++i) free(k->arg_values[i]);
    free(k->arg_values);
  }
  free(k->arg_set);
  if (!_rtFromBinary(k)) {
    result = rtProgramRemoveKernel(k->program, kernel);
    if (result != CL_SUCCESS) RT_ERROR("rtProgramRemoveKernel return fail! \n");
  }
  RT_MUTEX_UNLOCK(k->mutex);
  RT_MUTEX_DESTROY(k->mutex);
  free(k->mutex);
  cl_int ret = rtReleaseHandle(k->hdl);
  if (ret != CL_SUCCESS) {
    RT_ERROR("rtReleaseHandle return fail! \n");
    result = ret;
  }
  free(k);
  free(kernel);
  return result;
}
