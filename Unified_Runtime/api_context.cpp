// Exported context functions.
#include "api_frame.h"
#include "rt_context.h"

// Passes the OpenCL context calls on to the runtime through RT_API_CALL, which makes the call and
// returns its result. The two ways to create a context go to wrapper functions of the runtime,
// while retain, release and the information query go to their counterparts directly. No argument
// is checked here.
RT_API_EXPORT cl_context CL_API_CALL clCreateContext(const cl_context_properties* properties, cl_uint num_devices,
                                                     const cl_device_id* devices, rt_context_notify_fn pfn_notify,
                                                     void* user_data, cl_int* errcode_ret) {
  // The callback and user_data go on together and unread; user_data has meaning only to the
  // callback.
  RT_API_CALL(rtCreateContextWrapper, "%p, %u, %p, %p, %p, %p", properties, num_devices, devices, pfn_notify,
              user_data, errcode_ret);
}

RT_API_EXPORT cl_context CL_API_CALL clCreateContextFromType(const cl_context_properties* properties,
                                                             cl_device_type device_type,
                                                             rt_context_notify_fn pfn_notify, void* user_data,
                                                             cl_int* errcode_ret) {
  // device_type is a 64-bit bit field, hence the hexadecimal format with a long length.
  RT_API_CALL(rtCreateContextFromTypeWrapper, "%p, 0x%lx, %p, %p, %p", properties, device_type, pfn_notify, user_data,
              errcode_ret);
}

RT_API_EXPORT cl_int CL_API_CALL clRetainContext(cl_context context) { RT_API_CALL(rtRetainContext, "%p", context); }

RT_API_EXPORT cl_int CL_API_CALL clReleaseContext(cl_context context) { RT_API_CALL(rtReleaseContext, "%p", context); }

RT_API_EXPORT cl_int CL_API_CALL clGetContextInfo(cl_context context, cl_context_info param_name,
                                                  size_t param_value_size, void* param_value,
                                                  size_t* param_value_size_ret) {
  RT_API_CALL(rtGetContextInfo, "%p, 0x%x, %zu, %p, %p", context, param_name, param_value_size, param_value,
              param_value_size_ret);
}
