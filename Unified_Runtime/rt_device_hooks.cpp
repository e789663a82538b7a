// Device hooks for kernel code.
//
// Placeholder until kernel code upload lands: no device code instance is made, so nothing is
// released either. The real hooks lock the record's mutex and call ozCopyKernelToDevice and
// ozFreeExecResource.
#include "rt_build_info.h"
#include "rt_global.h"
#include "rt_os.h"

cl_int rtSetupDeviceKernelInst(uint32_t context_id, _kernel_build_info* info, void* code,
                               uint32_t code_size) {
  (void)context_id;
  (void)code;
  (void)code_size;
  if (info && info->mutex()) {
    RT_MUTEX_LOCK(info->mutex());
    RT_MUTEX_UNLOCK(info->mutex());
  }
  return CL_SUCCESS;
}

void rtFreeKnlDeviceResource(uint32_t context_id, _kernel_build_info* info) {
  (void)context_id;
  (void)info;
}
