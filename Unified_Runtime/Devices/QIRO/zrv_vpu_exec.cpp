// Device operations of the batch back end: execution information, batch preparation and the run
// of a batch group.
#include "oz_batch_info.h"
#include "oz_exec.h"
#include "oz_exec_info.h"
#include "rt_config.h"
#include "zrv_vpu.h"

cl_int zrvVpuPrepareExecutionInfo(_rt_batch* batch, _rt_scheduler_info* info) {
  return ozPrepareBatchExecutionInfo(batch, info);
}

cl_int zrvVpuPrepareBatchInfo(_rt_batch* batch, _rt_scheduler_info* info) { return ozPrepareBatchInfo(batch, info); }

cl_int zrvVpuExecBatchGroup(_rt_batch_group* group) {
  // A dry run of 2 prepares everything and runs nothing.
  if (rtCfgU32(CFG_KEY_DEVICE_DRY_RUN) == 2) return CL_SUCCESS;
  return ozExecBatchGroup(group);
}
