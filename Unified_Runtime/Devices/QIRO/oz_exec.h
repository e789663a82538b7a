// Batch-group execution on the engines: the records of the engine sub-commands and the engine
// run of a group.
#pragma once

#include <CL/cl.h>

#include "oz_subcmd.h"

struct _rt_batch_group;

// The device operation's work: the group's registered sub-commands as one engine command.
cl_int ozExecBatchGroup(_rt_batch_group* group);
// Builds the group's registered sub-commands into one engine command and runs it: 0, -507,
// -530 or -531. Whatever the outcome, the group's engine state is gone afterwards and every
// sub-command memory that no kept command uses is freed.
cl_int ozEngineRunCmd(_rt_batch_group* group);
// Destroys the engine command an instance keeps for later runs.
void ozDestroyKeptCmd(_rt_batch_instance* instance);
