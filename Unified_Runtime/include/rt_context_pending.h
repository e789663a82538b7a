// Stand-ins for the platform and device functions contexts call, until those land.
#pragma once

#include <CL/cl.h>

cl_int rtGetPlatformIDs(cl_uint num_entries, cl_platform_id* platforms, cl_uint* num_platforms);
bool rtIsValidPlatformID(cl_platform_id platform);
bool rtIsValidDeviceID(cl_device_id device);
bool rtIsDeviceAvailable(cl_device_id device);
