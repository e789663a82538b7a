// In-flight device jobs and completion stamps. Nothing is submitted to the device yet, so there
// is nothing to record, wait for or flush; a back end that did not start completely refuses jobs.
#include "oz_hw_event.h"

#include "oz_runtime.h"

cl_int ozAddHwEvent(cl_event /*event*/) { return ozRtReady(__func__); }

void ozFinishAllHwEvent() {}

void ozFlushHwCache() {}

void ozInitStamp() { pCLGbl->stamp = 1; }

uint32_t ozGetStamp() { return pCLGbl ? pCLGbl->stamp : 0; }
