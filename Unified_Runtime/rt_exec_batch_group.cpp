// Execution of a batch-group command on a device worker: every batch and pattern instance of the
// group gets its engine sub-commands, then the device runs the group.
//
// Placeholder until the batch back end lands: no group can be prepared for the device yet, so
// the command fails with its line and completes at once with that error.
#include "rt_exec_batch_group.h"

#include "rt_debug.h"

cl_int rtCmdExecBatchGroup(cl_event event) {
  return RT_FAIL(CL_INVALID_OPERATION, "batch-group execution is not available, event=%p\n", (void*)event);
}
