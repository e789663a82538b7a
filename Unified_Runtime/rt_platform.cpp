// The one platform: its id, its information texts and extension-function lookup.
#include "rt_platform.h"

#include "rt_device.h"
#include "rt_info.h"

namespace {
// Holds the single platform object and answers queries about it. Its address is the platform id,
// so an id is valid only if it equals that address, and nothing is allocated or freed.
_cl_platform_id g_platform = {0};
}  // namespace

cl_platform_id rtPlatformID() { return &g_platform; }

cl_int rtGetPlatformIDs(cl_uint num_entries, cl_platform_id* platforms, cl_uint* num_platforms) {
  // A list with room for no entry is refused, and so is a call that asks for neither the list nor
  // the count.
  if ((num_entries == 0 && platforms) || (!platforms && !num_platforms)) return CL_INVALID_VALUE;
  if (platforms) platforms[0] = &g_platform;
  if (num_platforms) *num_platforms = 1;
  // The device record is filled by the first platform query.
  return rtInitDevice();
}

bool rtIsValidPlatformID(cl_platform_id platform) { return platform == &g_platform; }

cl_int rtGetPlatformInfo(cl_platform_id platform, cl_platform_info param_name, size_t param_value_size,
                         void* param_value, size_t* param_value_size_ret) {
  if (!rtIsValidPlatformID(platform)) return CL_INVALID_PLATFORM;
  const char* text = nullptr;
  switch (param_name) {
    case CL_PLATFORM_PROFILE: text = "EMBEDDED_PROFILE"; break;
    case CL_PLATFORM_VERSION: text = "OpenCL 1.2 "; break;
    case CL_PLATFORM_NAME: text = "ZRV"; break;
    case CL_PLATFORM_VENDOR: text = "Zorvane Inc."; break;
    case CL_PLATFORM_EXTENSIONS: text = ""; break;
    default: return CL_INVALID_VALUE;
  }
  return rtAnswerInfoText(text, param_value_size, param_value, param_value_size_ret);
}

void* rtGetExtensionFunctionAddress(const char* func_name) {
  (void)func_name;
  // Null for each name: no extension function is offered through this lookup.
  return nullptr;
}
