// Device operations of the batch back end: execution information, the device command table and
// the run of a batch group.
//
// Placeholders until the back end lands: preparation and runs report that the device has no
// resources for them. A dry run (key 0x03 = 2) already succeeds without running anything.
#include "rt_config.h"
#include "zrv_vpu.h"

cl_int zrvVpuPrepareExecutionInfo(_rt_batch* batch, _rt_scheduler_info* info) {
  (void)batch;
  (void)info;
  return CL_OUT_OF_RESOURCES;
}

cl_int zrvVpuPrepareBatchInfo(_rt_batch* batch, _rt_scheduler_info* info) {
  (void)batch;
  (void)info;
  return CL_OUT_OF_RESOURCES;
}

cl_int zrvVpuExecBatchGroup(_rt_batch_group* group) {
  (void)group;
  if (rtCfgU32(CFG_KEY_DEVICE_DRY_RUN) == 2) return CL_SUCCESS;
  return CL_OUT_OF_RESOURCES;
}
