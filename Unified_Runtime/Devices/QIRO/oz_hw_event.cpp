// In-flight device jobs. Nothing is submitted to the device yet, so there is nothing to record,
// wait for or flush.
#include "oz_hw_event.h"

cl_int ozAddHwEvent(cl_event /*event*/) { return CL_SUCCESS; }

void ozFinishAllHwEvent() {}

void ozFlushHwCache() {}
