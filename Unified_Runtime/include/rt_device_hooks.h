// Device hooks: the thin layer through which the runtime reaches the device back end.
#pragma once

#include <stdint.h>

#include <CL/cl.h>

struct _kernel_build_info;

uint32_t rtEngineInit();
void rtEngineDeinit();
void rtDeviceInit();
void rtDeviceDeinit();
cl_int rtAddJobToDevice(cl_event event);
bool rtIsAnyDeviceJobExisted();
void rtFinishAllDeviceJob();
void rtFlushDeviceCache();
void rtFreeKnlDeviceResource(uint32_t context_id, _kernel_build_info* info);
cl_int rtSetupDeviceKernelInst(uint32_t context_id, _kernel_build_info* info, const void* code, uint32_t size);
void* rtQIROCreateGOPT();
void rtQIROReleaseGOPT(void** optimizer);
