// Device operation GenerateScheduler: runs the context's graph optimizer over a batch.
#include "oz_gopt.h"
#include "zrv_vpu.h"

cl_int zrvVpuGenerateScheduler(_rt_batch* batch, _rt_scheduler_info* info) { return ozGenerateScheduler(batch, info); }
