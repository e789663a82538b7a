// Exported platform functions and extension-function lookup.
#include "api_frame.h"
#include "rt_platform.h"

// Forwards platform queries and extension lookups to the runtime through the API frame; the
// queries return a cl_int, the lookups a bare pointer.
RT_API_EXPORT cl_int CL_API_CALL clGetPlatformIDs(cl_uint num_entries, cl_platform_id* platforms,
                                                  cl_uint* num_platforms) {
  RT_API_CALL(rtGetPlatformIDs, "%u, %p, %p", num_entries, platforms, num_platforms);
}

RT_API_EXPORT cl_int CL_API_CALL clGetPlatformInfo(cl_platform_id platform, cl_platform_info param_name,
                                                   size_t param_value_size, void* param_value,
                                                   size_t* param_value_size_ret) {
  // param_name is unsigned but logged with %d, which the format check allows because it compares
  // only width and kind.
  RT_API_CALL(rtGetPlatformInfo, "%p, %d, %zu, %p, %p", platform, param_name, param_value_size, param_value,
              param_value_size_ret);
}

RT_API_EXPORT void* CL_API_CALL clGetExtensionFunctionAddress(const char* func_name) {
  // With no cl_int* argument there is nowhere to put a code: a lock failure or an escaped
  // exception reaches the caller as NULL, and a NULL result writes no error line.
  RT_API_CALL(rtGetExtensionFunctionAddress, "%s", func_name);
}

// The platform is not looked at: there is one, and it has no extension functions.
RT_API_EXPORT void* CL_API_CALL clGetExtensionFunctionAddressForPlatform(cl_platform_id platform,
                                                                         const char* func_name) {
  RT_API_CALL([](cl_platform_id, const char* name) { return rtGetExtensionFunctionAddress(name); },
              "%p, %s", platform, func_name);
}
