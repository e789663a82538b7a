// The one platform, its queries and extension-function lookup.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <CL/cl.h>

// The cell behind the cl_platform_id given to applications; it is not registered.
struct _cl_platform_id {
  uint64_t handle;
};

cl_platform_id rtPlatformID();

cl_int rtGetPlatformIDs(cl_uint num_entries, cl_platform_id* platforms, cl_uint* num_platforms);
bool rtIsValidPlatformID(cl_platform_id platform);
cl_int rtGetPlatformInfo(cl_platform_id platform, cl_platform_info param_name, size_t param_value_size,
                         void* param_value, size_t* param_value_size_ret);
// No extension function exists: NULL for every name.
void* rtGetExtensionFunctionAddress(const char* func_name);
