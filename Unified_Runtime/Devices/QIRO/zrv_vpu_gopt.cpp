// Device operation GenerateScheduler: runs the context's graph optimizer over a batch.
//
// Placeholder until the optimizer adapter lands: no batch can be scheduled yet, so finalization
// fails with the scheduler's own code.
#include <CL/cl_ext_zrv.h>

#include "zrv_vpu.h"

cl_int zrvVpuGenerateScheduler(_rt_batch* batch, _rt_scheduler_info* info) {
  (void)batch;
  (void)info;
  return CL_INVALID_SCHEDULER_ZRV;
}
