// Work-group size rules of the device: at most 64 work-items in one work-group.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <CL/cl.h>

struct _kernel_build_info;

int32_t ozMaxWorkgroupSize();
// Device operation GetLocalSize0: the default local size of dimension 0 for global size n.
size_t zrvVpuGetLocalSize0(size_t n);
// Device operation CheckLocalSizeConstraint; the build record is not consulted.
cl_int zrvVpuCheckLocalSizeConstraint(size_t* local_sizes, uint32_t dims, _kernel_build_info* info);
// 0 when every one of the first min(dims, 3) local sizes is 1..64 and their product is at most
// 64; CL_INVALID_WORK_GROUP_SIZE otherwise.
cl_int ozCheckLocalSizeConstraint(size_t* local_sizes, uint32_t dims);
