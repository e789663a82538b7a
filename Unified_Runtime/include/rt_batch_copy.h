// Copy commands in batches: recording, command names, and the vendor copy enqueue through the
// queue's implicit batch.
#pragma once

#include <stdint.h>

#include <CL/cl.h>
#include <CL/cl_ext_zrv.h>

struct _rt_batch;
struct _rt_cmd_copy_buffer_universal;

// The EDMA rectangular-copy descriptor the standard and the batch rectangle calls build from their
// arguments (the arrays by pointer, no cube pitches).
inline cl_copy_buffer_4D_desc_zrv rtRectCopyDesc(cl_mem src, cl_mem dst, const size_t* src_origin,
                                                 const size_t* dst_origin, const size_t* region, size_t src_row_pitch,
                                                 size_t src_slice_pitch, size_t dst_row_pitch,
                                                 size_t dst_slice_pitch) {
  return {CL_COPY_CMD_DESC_COPY_BUF_RECT_ZRV,
          CL_DMA_EDMA,
          src,
          dst,
          src_origin,
          dst_origin,
          region,
          src_row_pitch,
          src_slice_pitch,
          dst_row_pitch,
          dst_slice_pitch,
          0,
          0};
}

// Records one copy, fill or DMA transform of the given command type into the batch.
cl_int rtBatchCopyBufferAdvance(cl_batch_zrv batch, uint32_t cmd_type, const void* desc, uint32_t num_events,
                                const cl_batch_event_zrv* wait_list, cl_batch_event_zrv* event, const char* name);
// The given name (1 to 127 characters) or "auto_copy_name_<n>" from the batch's counter, unique
// among the batch's copy commands, into the record.
cl_int rtPrepareCopyCmdName(_rt_batch* batch, const char* name, _rt_cmd_copy_buffer_universal* rec);
// False (and logged) when a copy command of the batch has this name.
bool _rtCheckCopyCmdNameInBatch(_rt_batch* batch, const char* name);
// Records one command of the copy family into the queue's implicit batch and enqueues the batch.
cl_int rtEnqueueSingleCopyInBatch(cl_command_queue queue, const void* desc, uint32_t cmd_type, cl_uint num_events,
                                  const cl_event* wait_list, cl_event* event);
