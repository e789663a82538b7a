// Stand-ins for the platform and device functions contexts call, until those land.
#include "rt_context_pending.h"

#include "api_frame.h"
#include "rt_handle.h"

struct _cl_platform_id {
  uint64_t handle;
};
struct _cl_device_id {
  uint64_t handle;
};

namespace {
_cl_platform_id s_platform{0};
_cl_device_id s_device{0};
uint64_t s_deviceRecord = 0;
}  // namespace

cl_int rtGetPlatformIDs(cl_uint num_entries, cl_platform_id* platforms, cl_uint* num_platforms) {
  if ((num_entries == 0 && platforms) || (!platforms && !num_platforms)) return CL_INVALID_VALUE;
  if (platforms) platforms[0] = &s_platform;
  if (num_platforms) *num_platforms = 1;
  if (!s_device.handle) {
    s_device.handle = rtAllocateHandle(&s_deviceRecord, HDL_TYPE_DEVICE);
    s_deviceRecord = s_device.handle;
  }
  return CL_SUCCESS;
}

bool rtIsValidPlatformID(cl_platform_id platform) { return platform == &s_platform; }
bool rtIsValidDeviceID(cl_device_id device) { return device && rtIsHandleValid(rtHandleOf(device)); }
bool rtIsDeviceAvailable(cl_device_id device) { return rtIsValidDeviceID(device); }

cl_int rtGetDeviceIDs(cl_platform_id platform, cl_device_type type, cl_uint num_entries, cl_device_id* devices,
                      cl_uint* num_devices) {
  if (platform != &s_platform) return CL_INVALID_PLATFORM;
  if (type != CL_DEVICE_TYPE_ALL && type >= 16) return CL_INVALID_DEVICE_TYPE;
  if ((num_entries == 0 && devices) || (!devices && !num_devices)) return CL_INVALID_VALUE;
  if (!s_device.handle) return CL_OUT_OF_HOST_MEMORY;
  if (!(type & (CL_DEVICE_TYPE_DEFAULT | CL_DEVICE_TYPE_ACCELERATOR))) return CL_DEVICE_NOT_FOUND;
  if (num_entries && devices) devices[0] = &s_device;
  if (num_devices) *num_devices = 1;
  return CL_SUCCESS;
}

RT_API_EXPORT cl_int CL_API_CALL clGetPlatformIDs(cl_uint num_entries, cl_platform_id* platforms,
                                                  cl_uint* num_platforms) {
  RT_API_CALL(rtGetPlatformIDs, "%u, %p, %p", num_entries, platforms, num_platforms);
}

RT_API_EXPORT cl_int CL_API_CALL clGetDeviceIDs(cl_platform_id platform, cl_device_type device_type,
                                                cl_uint num_entries, cl_device_id* devices, cl_uint* num_devices) {
  RT_API_CALL(rtGetDeviceIDs, "%p, 0x%lx, %u, %p, %p", platform, device_type, num_entries, devices, num_devices);
}
