// The build shared by the device's build operations (the operations are declared in zrv_vpu.h).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "rt_build_info.h"

// Builds source text (size 0) or SPIR bytes (size > 0) with the tool chain's compiler; the build
// record takes the kernel count, log and recorded status. The kernel records, or NULL when the
// build fails.
_kernel_build_info** zrvVpuBuildProgram(const void* input, size_t size, const char* options,
                                        _cl_build_info* build_info, uint32_t toolchain);
