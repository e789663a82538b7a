// Exported platform and device functions.
#include "api_frame.h"

// The one device is static: retain and release only log.
RT_API_EXPORT cl_int CL_API_CALL clRetainDevice(cl_device_id device) { RT_API_ENTRY_ONLY(CL_SUCCESS, "%p", device); }

RT_API_EXPORT cl_int CL_API_CALL clReleaseDevice(cl_device_id device) { RT_API_ENTRY_ONLY(CL_SUCCESS, "%p", device); }
