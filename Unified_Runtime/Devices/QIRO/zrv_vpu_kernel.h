// Device operations of kernel creation (device-operation slots 11 to 14) and the dump copies.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <CL/cl.h>

#include "rt_build_info.h"

cl_int zrvVpuCreateCLKernel(uint32_t ctx_id, _kernel_build_info* kernel_info,
                            _cl_build_info* build_info, const void* binary, size_t binary_size,
                            uint32_t kernel_id);
cl_int zrvVpuCreateCIKernel(uint32_t ctx_id, _kernel_build_info* kernel_info,
                            _cl_build_info* build_info, const void* binary, size_t binary_size,
                            uint32_t kernel_id);
int32_t zrvVpuCiGetTypeSize(uint64_t rt_type);
cl_int zrvVpuCreateKernelWithBinary(uint32_t ctx_id, _kernel_build_info* kernel_info,
                                    const void* binary, size_t binary_size, uint32_t kernel_id);

// Copies the dumps a record got under its earlier kernel id to the new kernel id. Always 0.
cl_int zrvVpuCopyKernel(_kernel_build_info* kernel_info, uint32_t kernel_id);
