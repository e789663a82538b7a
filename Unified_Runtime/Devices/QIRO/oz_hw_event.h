// In-flight device jobs, completion and the device-cache flush.
#pragma once

#include <CL/cl.h>

cl_int ozAddHwEvent(cl_event event);
void ozFinishAllHwEvent();
void ozFlushHwCache();
