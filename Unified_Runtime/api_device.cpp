// Exported platform and device functions.
#include "api_frame.h"
#include "rt_device.h"

// Passes platform and device queries on to the runtime through the call frame, while retain and
// release finish in the frame itself with a fixed CL_SUCCESS. No state is held here.
RT_API_EXPORT cl_int CL_API_CALL clGetDeviceIDs(cl_platform_id platform, cl_device_type device_type,
                                                cl_uint num_entries, cl_device_id* devices,
                                                cl_uint* num_devices) {
  // device_type is a 64-bit bit field, hence %lx; the arguments stand in the order rtGetDeviceIDs
  // takes them.
  RT_API_CALL(rtGetDeviceIDs, "%p, 0x%lx, %d, %p, %p", platform, device_type, num_entries, devices, num_devices);
}

RT_API_EXPORT cl_int CL_API_CALL clGetDeviceInfo(cl_device_id device, cl_device_info param_name,
                                                 size_t param_value_size, void* param_value,
                                                 size_t* param_value_size_ret) {
  // param_value and param_value_size_ret are outputs, so the entry line shows their addresses.
  RT_API_CALL(rtGetDeviceInfo, "%p, %d, %zu, %p, %p", device, param_name, param_value_size, param_value,
              param_value_size_ret);
}

// The one device is static: retain and release only log.
RT_API_EXPORT cl_int CL_API_CALL clRetainDevice(cl_device_id device) { RT_API_ENTRY_ONLY(CL_SUCCESS, "%p", device); }

RT_API_EXPORT cl_int CL_API_CALL clReleaseDevice(cl_device_id device) { RT_API_ENTRY_ONLY(CL_SUCCESS, "%p", device); }
