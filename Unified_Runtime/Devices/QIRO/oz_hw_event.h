// In-flight device jobs, completion stamps and the device-cache flush.
#pragma once

#include <stdint.h>

#include <CL/cl.h>

cl_int ozAddHwEvent(cl_event event);
void ozFinishAllHwEvent();
void ozFlushHwCache();

// The stamp counter starts at 1.
void ozInitStamp();
// The stamp the next completion will carry; a plain read.
uint32_t ozGetStamp();
