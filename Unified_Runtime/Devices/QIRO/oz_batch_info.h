// Batch device preparation: the last device operation of batch finalization.
#pragma once

#include <CL/cl.h>

struct _rt_batch;
struct _rt_scheduler_info;

// 0; -34 when the batch's context is not registered; the codes of the constant pools and
// argument tables (-509, -510, -511, -50, -52, -30, -48, -5); -30 for a kernel node missing from
// the optimized list or a memory object without a name; else the device command table's result.
cl_int ozPrepareBatchInfo(_rt_batch* batch, _rt_scheduler_info* info);
