// The device command table. Not built yet: a batch whose preparation reaches it cannot run, so
// preparation fails with the table builder's own line instead of handing out an empty table.
#include "oz_hal.h"

#include "rt_debug.h"

cl_int ozSetOzelBatchInfo(_rt_batch* batch, _rt_scheduler_info* info, _Ozel_BatchInfo* table) {
  (void)batch;
  (void)info;
  (void)table;
  return RT_FAIL(CL_INVALID_OPERATION, "the device command table is not available\n");
}
