// Exported kernel functions.
#include "api_frame.h"
#include "rt_kernel.h"

// Forwards kernel creation, reference counting, argument setting and queries to the runtime. A
// kernel comes from a program or, with the vendor call, directly from a binary; arguments are then
// set by index before it is enqueued. The creation calls that return a handle report errors
// through errcode_ret, the others by return value. Names, binaries and argument values are logged
// as addresses, so writing the entry line does not read caller memory.
RT_API_EXPORT cl_kernel CL_API_CALL clCreateKernel(cl_program program, const char* kernel_name, cl_int* errcode_ret) {
  RT_API_CALL(rtCreateKernel, "%p, %p, %p", program, kernel_name, errcode_ret);
}

// Needs no cl_program from the caller: context, device and binary stand in for it. binary_size is
// required because the binary is not a terminated string.
RT_API_EXPORT cl_kernel CL_API_CALL ciCreateKernelWithBinaryZRV(cl_context context, cl_device_id device,
                                                                const char* kernel_name,
                                                                const unsigned char* binary, size_t binary_size,
                                                                cl_int* errcode_ret) {
  RT_API_CALL(rtCreateKernelWithBinary, "%p, %p, %p, %p, %zu, %p", context, device, kernel_name, binary,
              binary_size, errcode_ret);
}

// Returns a status and fills an array, unlike clCreateKernel. Each handle it yields has to be
// released on its own.
RT_API_EXPORT cl_int CL_API_CALL clCreateKernelsInProgram(cl_program program, cl_uint num_kernels,
                                                          cl_kernel* kernels, cl_uint* num_kernels_ret) {
  RT_API_CALL(rtCreateKernelsInProgram, "%p, %u, %p, %p", program, num_kernels, kernels, num_kernels_ret);
}

RT_API_EXPORT cl_int CL_API_CALL clRetainKernel(cl_kernel kernel) { RT_API_CALL(rtRetainKernel, "%p", kernel); }

RT_API_EXPORT cl_int CL_API_CALL clReleaseKernel(cl_kernel kernel) { RT_API_CALL(rtReleaseKernel, "%p", kernel); }

// arg_size counts bytes, and a null arg_value is valid for local memory: index 2 with size 1024
// and a null pointer reserves 1024 bytes per group, so a null in the log is no sign of an error by
// itself.
RT_API_EXPORT cl_int CL_API_CALL clSetKernelArg(cl_kernel kernel, cl_uint arg_index, size_t arg_size,
                                                const void* arg_value) {
  RT_API_CALL(rtSetKernelArg, "%p, %u, %zu, %p", kernel, arg_index, arg_size, arg_value);
}

RT_API_EXPORT cl_int CL_API_CALL clGetKernelInfo(cl_kernel kernel, cl_kernel_info param_name,
                                                 size_t param_value_size, void* param_value,
                                                 size_t* param_value_size_ret) {
  // Query names are printed in hex here, the form in which the OpenCL headers define them.
  RT_API_CALL(rtGetKernelInfo, "%p, 0x%x, %zu, %p, %p", kernel, param_name, param_value_size, param_value,
              param_value_size_ret);
}

// Takes a device as well, since work-group limits belong to a kernel on a given device.
RT_API_EXPORT cl_int CL_API_CALL clGetKernelWorkGroupInfo(cl_kernel kernel, cl_device_id device,
                                                          cl_kernel_work_group_info param_name,
                                                          size_t param_value_size, void* param_value,
                                                          size_t* param_value_size_ret) {
  RT_API_CALL(rtGetKernelWorkGroupInfo, "%p, %p, 0x%x, %zu, %p, %p", kernel, device, param_name, param_value_size,
              param_value, param_value_size_ret);
}

// Adds arg_index before the query name; it counts from 0 as in clSetKernelArg.
RT_API_EXPORT cl_int CL_API_CALL clGetKernelArgInfo(cl_kernel kernel, cl_uint arg_index,
                                                    cl_kernel_arg_info param_name, size_t param_value_size,
                                                    void* param_value, size_t* param_value_size_ret) {
  // Both arg_index and param_name are 32-bit unsigned values; %u against 0x%x keeps them apart in
  // the log.
  RT_API_CALL(rtGetKernelArgInfo, "%p, %u, 0x%x, %zu, %p, %p", kernel, arg_index, param_name, param_value_size,
              param_value, param_value_size_ret);
}
