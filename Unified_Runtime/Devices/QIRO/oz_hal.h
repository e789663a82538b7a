// The device command table of a batch and its builder.
#pragma once

#include <stdint.h>

#include <CL/cl.h>

#include "oz_dma_desc.h"
#include "rt_batch_info.h"

struct _rt_batch;
struct _rt_scheduler_info;

// The table's fixed layout comes with its builder; until then a batch's table holds only the
// relocation record that run-time ring-buffer copies rewrite.
struct _Ozel_BatchInfo {
  uint32_t cmd_count = 0;
  _BufDupInfo buf_dup_info;
};

// A list of EDMA descriptors as the engine library reads it: 13 bytes, the pointer unaligned.
struct __attribute__((packed)) _edmaTaskInfo_ {
  uint32_t num;
  edmaUnifyInfo** edma_info;
  uint8_t reserved;
};
static_assert(sizeof(_edmaTaskInfo_) == 13, "_edmaTaskInfo_ is 13 bytes");

// Builds the table from the batch's execution information and optimized command list.
cl_int ozSetOzelBatchInfo(_rt_batch* batch, _rt_scheduler_info* info, _Ozel_BatchInfo* table);
