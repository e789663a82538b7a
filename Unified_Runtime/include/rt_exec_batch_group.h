// Execution of a batch-group command on a device worker.
#pragma once

#include <CL/cl.h>

// Prepares every instance of the command's group and hands the group to the device.
cl_int rtCmdExecBatchGroup(cl_event event);
