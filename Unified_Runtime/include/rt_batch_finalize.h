// Batch finalization and the operations that free what finalization and execution build.
#pragma once

#include <CL/cl.h>

struct _rt_batch;
struct _Ozel_BatchInfo;
struct _rt_batch_opted_cmd_list;

// Frees every command information of a device command table, then its arrays.
void rtFreeBatchInfo(_Ozel_BatchInfo* info);
// Frees the batch's stand-alone EDMA task and clears it.
void rtFreeBatchEdmaTask(_rt_batch* batch);
// Gives back the batch's engine sub-command memory; 0, or -500 when the engine refuses.
cl_int rtFreeBatchSubcmd(_rt_batch* batch);
// Frees the batch's recorded pattern binary; 0, or -500 when the pattern library refuses.
cl_int rtFreeBatchPatternBinary(_rt_batch* batch, bool flag);
// Frees an optimized command list from its last node and clears the pointer; true.
bool rtDestroyOptedCmdsList(_rt_batch_opted_cmd_list** list);
