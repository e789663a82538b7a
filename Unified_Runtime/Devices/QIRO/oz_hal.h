// The device command table of a batch and its builder.
#pragma once

#include <stdint.h>

#include <CL/cl.h>

struct _rt_batch;
struct _rt_scheduler_info;

// The table's fixed layout comes with its builder; until then a batch's table is an empty record.
struct _Ozel_BatchInfo {
  uint32_t cmd_count = 0;
};

// Builds the table from the batch's execution information and optimized command list.
cl_int ozSetOzelBatchInfo(_rt_batch* batch, _rt_scheduler_info* info, _Ozel_BatchInfo* table);
