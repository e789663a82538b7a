// Device code instances of kernel build records.
#pragma once

#include <stdint.h>

#include <CL/cl.h>

struct _kernel_build_info;

cl_int ozCopyKernelToDevice(uint32_t context_id, _kernel_build_info* info, const void* code, uint32_t size);
void ozFreeExecResource(uint32_t context_id, _kernel_build_info* info);
