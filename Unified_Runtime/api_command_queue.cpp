// Exported command-queue functions.
#include "api_frame.h"
#include "rt_command_queue.h"
#include "rt_flush.h"

// Passes the OpenCL command-queue calls on to the runtime. Each function names its runtime
// counterpart, gives a trace format and lists its arguments in the order both need; RT_API_CALL
// makes the call and returns its result. No state is kept and no argument is checked here.
RT_API_EXPORT cl_command_queue CL_API_CALL clCreateCommandQueue(cl_context context, cl_device_id device,
                                                                cl_command_queue_properties properties,
                                                                cl_int* errcode_ret) {
  RT_API_CALL(rtCreateCommandQueue, "%p, %p, 0x%lx, %p", context, device, properties, errcode_ret);
}

RT_API_EXPORT cl_int CL_API_CALL clRetainCommandQueue(cl_command_queue command_queue) {
  RT_API_CALL(rtRetainCommandQueue, "%p", command_queue);
}

RT_API_EXPORT cl_int CL_API_CALL clReleaseCommandQueue(cl_command_queue command_queue) {
  RT_API_CALL(rtReleaseCommandQueue, "%p", command_queue);
}

RT_API_EXPORT cl_int CL_API_CALL clGetCommandQueueInfo(cl_command_queue command_queue,
                                                       cl_command_queue_info param_name, size_t param_value_size,
                                                       void* param_value, size_t* param_value_size_ret) {
  RT_API_CALL(rtGetCommandQueueInfo, "%p, 0x%x, %zu, %p, %p", command_queue, param_name, param_value_size,
              param_value, param_value_size_ret);
}

// By the OpenCL standard a flush only submits the queued commands, while clFinish below blocks
// until they have completed.
RT_API_EXPORT cl_int CL_API_CALL clFlush(cl_command_queue command_queue) { RT_API_CALL(rtFlush, "%p", command_queue); }

RT_API_EXPORT cl_int CL_API_CALL clFinish(cl_command_queue command_queue) { RT_API_CALL(rtFinish, "%p", command_queue); }
