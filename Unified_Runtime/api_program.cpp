// Exported program functions.
#include "api_frame.h"

RT_API_EXPORT cl_int CL_API_CALL clUnloadPlatformCompiler(cl_platform_id platform) {
  RT_API_ENTRY_ONLY(CL_SUCCESS, "%p", platform);
}
