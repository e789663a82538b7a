// Buffer copy, rectangular copy and four-dimensional copy.
#include <CL/cl_ext_zrv.h>

#include "rt_batch.h"
#include "rt_copy_setup.h"
#include "rt_debug.h"
#include "rt_event.h"
#include "rt_handle.h"

namespace {

const char* _rtDmaTypeName(uint32_t t) {
  return t == CL_DMA_EDMA ? "CL_DMA_EDMA" : t == CL_DMA_GLSU ? "CL_DMA_GLSU" : "CL_DMA_UNKNOWN";
}

bool _rtRangesIntersect(uint64_t a, uint64_t b, uint64_t size) { return a < b + size && b < a + size; }

// The byte-range copy's checks: both operands, both bounds, a size, no overlap. Sub-objects are
// compared in their parent, so an object overlapping one of its own sub-buffers is caught too.
cl_int _rtBatchCopyBufferValid(_rt_batch* batch, const cl_copy_buffer_desc_zrv* d, uint32_t* src_type,
                               uint32_t* dst_type) {
  uint64_t src_size = 0, dst_size = 0;
  cl_int err = _rtCheckValidOperand(batch, batch->device, d->src_buf, src_type, &src_size, nullptr);
  if (err != CL_SUCCESS) return err;
  err = _rtCheckValidOperand(batch, batch->device, d->dst_buf, dst_type, &dst_size, nullptr);
  if (err != CL_SUCCESS) return err;
  if (d->src_offset > src_size || d->size > src_size - d->src_offset)
    return RT_FAIL(CL_INVALID_VALUE,
                   "Src buffer: buffer offset(%zu) + copy size(%zu)) > buffer size(%zu)! \nPlease check if the size of "
                   "created buffer is bigger than the buffer size described in descriptor! \n",
                   d->src_offset, d->size, static_cast<size_t>(src_size));
  if (d->dst_offset > dst_size || d->size > dst_size - d->dst_offset)
    return RT_FAIL(CL_INVALID_VALUE,
                   "Dst buffer: buffer offset(%zu) + copy size(%zu)) > buffer size(%zu)! \nPlease check if the size of "
                   "created buffer is bigger than the buffer size described in descriptor! \n",
                   d->dst_offset, d->size, static_cast<size_t>(dst_size));
  if (d->size == 0) return RT_FAIL(CL_INVALID_VALUE, "copy size cannot be 0! \n");
  cl_mem src_root = nullptr, dst_root = nullptr;
  uint64_t src_origin = 0, dst_origin = 0;
  rtOperandRoot(d->src_buf, *src_type, &src_root, &src_origin);
  rtOperandRoot(d->dst_buf, *dst_type, &dst_root, &dst_origin);
  // Offsets inside their objects are bounded by the object sizes, so the sums cannot wrap.
  if (src_root == dst_root && _rtRangesIntersect(src_origin + d->src_offset, dst_origin + d->dst_offset, d->size))
    return CL_MEM_COPY_OVERLAP;
  return CL_SUCCESS;
}

void _rtByteRangeShape(_rt_cmd_buffer_shape_info* s, cl_mem mem, uint32_t type, uint64_t offset, uint64_t size) {
  s->mem = mem;
  s->type = type;
  s->origin[0] = offset;
  s->region[0] = size;
  for (int k = 1; k < 4; ++k) {
    s->origin[k] = 0;
    s->region[k] = 1;
  }
  for (uint64_t& p : s->pitch) p = size;
  s->offset = offset;
  s->size = size;
}

}  // namespace

cl_int RtCmdSetupCopyBuffer::IsValid() {
  cl_int err = CheckDescType(CL_COMMAND_COPY_BUFFER);
  if (err != CL_SUCCESS) return err;
  const auto* d = static_cast<const cl_copy_buffer_desc_zrv*>(desc);
  RT_INFO(".dma_type      = %s\n", _rtDmaTypeName(d->dma_type));
  RT_INFO(".src_buf       = %p\n", static_cast<void*>(d->src_buf));
  RT_INFO(".dst_buf       = %p\n", static_cast<void*>(d->dst_buf));
  RT_INFO(".src_offset    = %zu\n", d->src_offset);
  RT_INFO(".dst_offset    = %zu\n", d->dst_offset);
  RT_INFO(".size          = %zu\n", d->size);
  return _rtBatchCopyBufferValid(batch, d, &src_type, &dst_type);
}

cl_int RtCmdSetupCopyBuffer::FillBufferInfo() {
  const auto* d = static_cast<const cl_copy_buffer_desc_zrv*>(desc);
  _rtByteRangeShape(&rt_desc->rt_src_buf[0], d->src_buf, src_type, d->src_offset, d->size);
  _rtByteRangeShape(&rt_desc->rt_dst_buf[0], d->dst_buf, dst_type, d->dst_offset, d->size);
  // A value that does not fit the record's byte is no DMA type at all.
  rt_desc->dma_type = d->dma_type <= 0xFF ? static_cast<uint8_t>(d->dma_type) : 0;
  HandOver();
  return CL_SUCCESS;
}

cl_int RtCmdSetupCopyBuffer4D::IsValid() {
  cl_int err = CheckDescType(is_4D_copy ? CL_COMMAND_COPY_BUFFER_4D_ZRV : CL_COMMAND_COPY_BUFFER_RECT);
  if (err != CL_SUCCESS) return err;
  if (dmaType() == 0) return CL_INVALID_DMA_TYPE_ZRV;
  return CL_SUCCESS;
}

cl_int RtCmdSetupCopyBuffer4D::FillBufferInfo() {
  return RefuseUnbuilt(is_4D_copy ? CL_COMMAND_COPY_BUFFER_4D_ZRV : CL_COMMAND_COPY_BUFFER_RECT);
}

cl_int rtCmdExecCopyBuffer(cl_device_id device_id, _cl_device* device, _rt_event* event, uint32_t& engine,
                           bool& sync) {
  (void)device_id, (void)device, (void)engine, (void)sync;
  return rtCopyExecUnbuilt(event, CL_COMMAND_COPY_BUFFER, CL_COMMAND_COPY_BUFFER, "CL_COMMAND_COPY_BUFFER", __func__);
}

cl_int rtCmdExecCopyBuffer4D(cl_device_id device_id, _cl_device* device, _rt_event* event, uint32_t& engine,
                             bool& sync) {
  (void)device_id, (void)device, (void)engine, (void)sync;
  return rtCopyExecUnbuilt(event, CL_COMMAND_COPY_BUFFER_RECT, CL_COMMAND_COPY_BUFFER_4D_ZRV,
                           "CL_COMMAND_COPY_BUFFER_4D_ZRV", __func__);
}
