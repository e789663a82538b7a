// Device operations of the batch back end: execution information, batch preparation and the run
// of a batch group.
//
// The run is a placeholder until the engine run lands: it reports that the device has no
// resources for it. A dry run (key 0x03 = 2) already succeeds without running anything.
#include "oz_batch_info.h"
#include "oz_exec_info.h"
#include "rt_config.h"
#include "zrv_vpu.h"

cl_int zrvVpuPrepareExecutionInfo(_rt_batch* batch, _rt_scheduler_info* info) {
  return ozPrepareBatchExecutionInfo(batch, info);
}

cl_int zrvVpuPrepareBatchInfo(_rt_batch* batch, _rt_scheduler_info* info) { return ozPrepareBatchInfo(batch, info); }

cl_int zrvVpuExecBatchGroup(_rt_batch_group* group) {
  (void)group;
  if (rtCfgU32(CFG_KEY_DEVICE_DRY_RUN) == 2) return CL_SUCCESS;
  return CL_OUT_OF_RESOURCES;
}
