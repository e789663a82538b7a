// Exported event functions.
#include "api_frame.h"
#include "rt_event.h"

RT_API_EXPORT cl_int CL_API_CALL clGetEventInfo(cl_event event, cl_event_info param_name, size_t param_value_size,
                                                void* param_value, size_t* param_value_size_ret) {
  RT_API_CALL(rtGetEventInfo, "%p, %d, %zu, %p, %p", event, param_name, param_value_size, param_value,
              param_value_size_ret);
}

RT_API_EXPORT cl_event CL_API_CALL clCreateUserEvent(cl_context context, cl_int* errcode_ret) {
  RT_API_CALL(rtCreateUserEvent, "%p, %p", context, errcode_ret);
}

RT_API_EXPORT cl_int CL_API_CALL clRetainEvent(cl_event event) { RT_API_CALL(rtRetainEvent, "%p", event); }

RT_API_EXPORT cl_int CL_API_CALL clReleaseEvent(cl_event event) { RT_API_CALL(rtReleaseEvent, "%p", event); }
