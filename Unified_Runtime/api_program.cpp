// Exported program functions.
#include "api_frame.h"
#include "rt_program.h"

namespace {

// Puts program creation, building and queries behind the API frame, which holds the API mutex and
// turns escaping exceptions into error codes. Helpers in the unnamed namespace fix arguments that
// the exported signatures lack: the toolchain for source programs, and the last flag of
// rtGetProgramInfo for the thin queries. Functions that return a cl_program report through
// errcode_ret, the others through their cl_int result. clUnloadPlatformCompiler alone stops at the
// entry line and takes no mutex.
cl_program _rtCreateProgramWithSourceCL(cl_context context, cl_uint count, const char** strings,
                                        const size_t* lengths, cl_int* errcode_ret) {
  return rtCreateProgramWithSource(context, count, strings, lengths, RT_TOOLCHAIN_OPENCL_C, errcode_ret);
}

// The two thin parameters never reach the runtime under their own values. Each is replaced by the
// standard parameter plus a true flag: CL_PROGRAM_THIN_BINARIES_ZRV, for example, arrives as
// CL_PROGRAM_BINARIES with true.
cl_int _rtGetProgramInfoAPI(cl_program program, cl_program_info param, size_t size, void* value,
                            size_t* size_ret) {
  if (param == CL_PROGRAM_THIN_BINARY_SIZES_ZRV)
    return rtGetProgramInfo(program, CL_PROGRAM_BINARY_SIZES, size, value, size_ret, true);
  if (param == CL_PROGRAM_THIN_BINARIES_ZRV)
    return rtGetProgramInfo(program, CL_PROGRAM_BINARIES, size, value, size_ret, true);
  // Any other value passes unchanged, unknown ones included, so judging it is left to
  // rtGetProgramInfo.
  return rtGetProgramInfo(program, param, size, value, size_ret, false);
}

// Makes the same runtime call as the thin-sizes branch of _rtGetProgramInfoAPI; change both
// together, or the two exported routes will give different answers.
cl_int _rtGetProgramThinBinarySizes(cl_program program, size_t size, void* value, size_t* size_ret) {
  return rtGetProgramInfo(program, CL_PROGRAM_BINARY_SIZES, size, value, size_ret, true);
}

cl_int _rtGetProgramThinBinaries(cl_program program, size_t size, void* value, size_t* size_ret) {
  return rtGetProgramInfo(program, CL_PROGRAM_BINARIES, size, value, size_ret, true);
}

}  // namespace

RT_API_EXPORT cl_program CL_API_CALL clCreateProgramWithSource(cl_context context, cl_uint count,
                                                               const char** strings,
                                                               const size_t* lengths,
                                                               cl_int* errcode_ret) {
  // The helper keeps the toolchain out of the frame's argument list, where it would need a
  // conversion of its own in the format.
  RT_API_CALL(_rtCreateProgramWithSourceCL, "%p, %u, %p, %p, %p", context, count, strings, lengths,
              errcode_ret);
}

RT_API_EXPORT cl_program CL_API_CALL clCreateProgramWithBinary(cl_context context, cl_uint num_devices,
                                                               const cl_device_id* device_list,
                                                               const size_t* lengths,
                                                               const unsigned char** binaries,
                                                               cl_int* binary_status,
                                                               cl_int* errcode_ret) {
  // The entry line shows the first binary's length, which exists only when there is a binary.
  const size_t first_length = (lengths && num_devices != 0) ? lengths[0] : 0;
  // lengths is captured because first_length takes its place in the frame's arguments; the unnamed
  // size_t receives that value and drops it. With lengths {4096, 512} and two devices, the entry
  // line shows 4096 while the runtime function gets the whole array.
  auto create = [lengths](cl_context c, cl_uint n, const cl_device_id* d, size_t, const unsigned char** b,
                          cl_int* s, cl_int* e) { return rtCreateProgramWithBinary(c, n, d, lengths, b, s, e); };
  // Both binary_status and errcode_ret are cl_int*, and the frame writes its own codes to the last
  // of them. errcode_ret must therefore stay after binary_status, or a lock failure would be
  // stored as a device status.
  RT_API_CALL(create, "%p, %d, %p, %zu, %p, %p, %p", context, num_devices, device_list, first_length, binaries,
              binary_status, errcode_ret);
}

RT_API_EXPORT cl_program CL_API_CALL clCreateProgramWithBuiltInKernels(cl_context context, cl_uint num_devices,
                                                                       const cl_device_id* device_list,
                                                                       const char* kernel_names,
                                                                       cl_int* errcode_ret) {
  // kernel_names is logged as text, with NULL shown as "(null)"; the runtime function still
  // receives the NULL.
  RT_API_CALL(rtCreateProgramWithBuiltInKernels, "%p, %u, %p, %s, %p", context, num_devices, device_list,
              kernel_names, errcode_ret);
}

RT_API_EXPORT cl_int CL_API_CALL clRetainProgram(cl_program program) {
  RT_API_CALL(rtRetainProgram, "%p", program);
}

RT_API_EXPORT cl_int CL_API_CALL clReleaseProgram(cl_program program) {
  RT_API_CALL(rtReleaseProgram, "%p", program);
}

RT_API_EXPORT cl_int CL_API_CALL clBuildProgram(cl_program program, cl_uint num_devices,
                                                const cl_device_id* device_list, const char* options,
                                                void(CL_CALLBACK* pfn_notify)(cl_program, void*),
                                                void* user_data) {
  // options is logged by address, not as text. The API mutex is held throughout rtBuildProgram, so
  // framed calls on other threads wait unless the runtime gives it up with
  // rtApiMutexReleaseForWait.
  RT_API_CALL(rtBuildProgram, "%p, %u, %p, %p, %p, %p", program, num_devices, device_list, options, pfn_notify,
              user_data);
}

RT_API_EXPORT cl_int CL_API_CALL clCompileProgram(cl_program program, cl_uint num_devices,
                                                  const cl_device_id* device_list, const char* options,
                                                  cl_uint num_input_headers, const cl_program* input_headers,
                                                  const char** header_include_names,
                                                  void(CL_CALLBACK* pfn_notify)(cl_program, void*),
                                                  void* user_data) {
  RT_API_CALL(rtCompileProgram, "%p, %u, %p, %p, %u, %p, %p, %p, %p", program, num_devices, device_list,
              options, num_input_headers, input_headers, header_include_names, pfn_notify, user_data);
}

RT_API_EXPORT cl_program CL_API_CALL clLinkProgram(cl_context context, cl_uint num_devices,
                                                   const cl_device_id* device_list, const char* options,
                                                   cl_uint num_input_programs, const cl_program* input_programs,
                                                   void(CL_CALLBACK* pfn_notify)(cl_program, void*),
                                                   void* user_data, cl_int* errcode_ret) {
  // The frame reads the outcome from errcode_ret, not from the returned program. If the caller
  // passes NULL there, a failure the runtime function reports without throwing gets no error line
  // from the frame.
  RT_API_CALL(rtLinkProgram, "%p, %u, %p, %p, %u, %p, %p, %p, %p", context, num_devices, device_list, options,
              num_input_programs, input_programs, pfn_notify, user_data, errcode_ret);
}

// An empty format matches an empty argument list: zero conversions for zero arguments.
RT_API_EXPORT cl_int CL_API_CALL clUnloadCompiler(void) { RT_API_CALL(rtUnloadCompiler, ""); }

RT_API_EXPORT cl_int CL_API_CALL clUnloadPlatformCompiler(cl_platform_id platform) {
  // The platform is logged but not checked, so NULL also gives CL_SUCCESS, even when the API mutex
  // is missing.
  RT_API_ENTRY_ONLY(CL_SUCCESS, "%p", platform);
}

RT_API_EXPORT cl_int CL_API_CALL clGetProgramInfo(cl_program program, cl_program_info param_name,
                                                  size_t param_value_size, void* param_value,
                                                  size_t* param_value_size_ret) {
  RT_API_CALL(_rtGetProgramInfoAPI, "%p, 0x%x, %zu, %p, %p", program, param_name, param_value_size, param_value,
              param_value_size_ret);
}

RT_API_EXPORT cl_int CL_API_CALL clGetProgramThinBinarySizesZRV(cl_program program, size_t param_value_size,
                                                                void* param_value,
                                                                size_t* param_value_size_ret) {
  // The parameter is implied by the function, so the entry line shows four arguments where
  // clGetProgramInfo shows five.
  RT_API_CALL(_rtGetProgramThinBinarySizes, "%p, %zu, %p, %p", program, param_value_size, param_value,
              param_value_size_ret);
}

RT_API_EXPORT cl_int CL_API_CALL clGetProgramThinBinariesZRV(cl_program program, size_t param_value_size,
                                                             void* param_value, size_t* param_value_size_ret) {
  RT_API_CALL(_rtGetProgramThinBinaries, "%p, %zu, %p, %p", program, param_value_size, param_value,
              param_value_size_ret);
}

RT_API_EXPORT cl_int CL_API_CALL clGetProgramBuildInfo(cl_program program, cl_device_id device,
                                                       cl_program_build_info param_name, size_t param_value_size,
                                                       void* param_value, size_t* param_value_size_ret) {
  RT_API_CALL(rtGetProgramBuildInfo, "%p, %p, 0x%x, %zu, %p, %p", program, device, param_name, param_value_size,
              param_value, param_value_size_ret);
}
