// Device code instances. Kernel code is not uploaded yet: the record keeps no instance.
#include "oz_kernel_inst.h"

cl_int ozCopyKernelToDevice(uint32_t /*context_id*/, _kernel_build_info* /*info*/, const void* /*code*/,
                            uint32_t /*size*/) {
  return CL_SUCCESS;
}

void ozFreeExecResource(uint32_t /*context_id*/, _kernel_build_info* /*info*/) {}
