// Buffer fill and four-dimensional fill.
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include <CL/cl_ext_zrv.h>

#include "oz_edma.h"
#include "oz_glsu.h"
#include "rt_batch.h"
#include "rt_copy_setup.h"
#include "rt_debug.h"
#include "rt_device.h"
#include "rt_event.h"
#include "rt_handle.h"
#include "rt_mem.h"
#include "rt_os.h"

namespace {

bool _rtIsPow2(uint64_t n) { return n && !(n & (n - 1)); }

// The engines take 4-byte patterns on the EDMA and 1-, 2- and 4-byte ones on the GLSU; every
// other fill is written by the host.
bool _rtFillOnDma(uint32_t dma_type, uint64_t n) {
  return (dma_type == CL_DMA_EDMA && n == 4) || (dma_type == CL_DMA_GLSU && (n == 1 || n == 2 || n == 4));
}

cl_int _rtCheckFillPattern(const void* pattern, size_t n, size_t max_n) {
  if (!pattern || !_rtIsPow2(n) || n > max_n)
    return RT_FAIL_AS("IsValid", CL_INVALID_VALUE, "Invalid pattern or pattern_size \n");
  return CL_SUCCESS;
}

// A box without bytes would still get a pattern written: refused as the copies refuse it. Then
// the pitch rule per dimension and the box's offset and span (saturated beyond 64 bits, so the
// bounds check refuses it).
cl_int _rtCheckFillBox(rt_fill_box* box, const uint64_t given[3]) {
  for (uint64_t r : box->region)
    if (r == 0) return RT_FAIL_AS("IsValid", CL_INVALID_VALUE, "region[n] cannot be 0! \n");
  for (int k = 0; k < 3; ++k) {
    cl_int err = _rtCheckPitch(k ? box->pitch[k - 1] : 1, given[k], box->region[k], &box->pitch[k]);
    if (err != CL_SUCCESS) return err;
  }
  if (!rtShapeSpan(box->origin, box->region, box->pitch, &box->offset, &box->size))
    box->offset = box->size = UINT64_MAX;
  return CL_SUCCESS;
}

// The checks both fills end with: the box and its pitches, whole patterns per GLSU row, the box
// inside the object (the two fills word their line apart), and a target the host can reach when
// the engines cannot take the pattern (the host has no memory of its own for TCM objects and
// LOM ranges).
cl_int _rtCheckFillBoxAndTarget(rt_fill_box* box, const uint64_t given[3], uint32_t dma_type, size_t n,
                                uint64_t obj_size, bool plain) {
  cl_int err = _rtCheckFillBox(box, given);
  if (err != CL_SUCCESS) return err;
  if (dma_type == CL_DMA_GLSU && box->region[0] % n != 0)
    return RT_FAIL_AS("IsValid", CL_INVALID_VALUE, "(region[0] %% pattern_size) != 0 \n");
  if (box->offset > obj_size || box->size > obj_size - box->offset)
    return RT_FAIL_AS("IsValid", CL_INVALID_VALUE,
                      "(buffer offset(%zu) + copy size(%zu)) > buffer size(%zu)! \nPlease check %sthe size of "
                      "created buffer is bigger than the buffer size described in descriptor! \n",
                      static_cast<size_t>(box->offset), static_cast<size_t>(box->size), static_cast<size_t>(obj_size),
                      plain ? "" : "if ");
  if (_rtFillOnDma(dma_type, n) || (box->type != HDL_TYPE_TCM_MEM_OBJ && box->type != HDL_TYPE_LOM_RANGE))
    return CL_SUCCESS;
  return RT_FAIL_AS("IsValid", CL_INVALID_MEM_OBJECT, "pattern_size %zu cannot be filled into type%u\n", n, box->type);
}

// The record of a fill: the pattern copy (at least 4 bytes, so its first word can be read) and
// its length in source slot 0, the box as the destination.
cl_int _rtFillRecord(_rt_cmd_copy_buffer_universal* rec, cl_mem buf, const rt_fill_box& box, const void* pattern,
                     size_t n, uint32_t dma_type) {
  void* copy = rtMemAlloc(std::max<size_t>(n, 4));
  if (!copy) return CL_OUT_OF_HOST_MEMORY;
  memcpy(copy, pattern, n);
  rec->rt_src_buf[0].mem = static_cast<cl_mem>(copy);
  rec->rt_src_buf[0].size = n;
  _rt_cmd_buffer_shape_info& d = rec->rt_dst_buf[0];
  d.mem = buf;
  d.type = box.type;
  memcpy(d.origin, box.origin, sizeof d.origin);
  memcpy(d.region, box.region, sizeof d.region);
  memcpy(d.pitch, box.pitch, sizeof d.pitch);
  d.offset = box.offset;
  d.size = box.size;
  rec->dma_type = rtRecordDmaType(dma_type);
  return CL_SUCCESS;
}

const uint8_t* _rtFillPattern(const _rt_cmd_copy_buffer_universal* rec, uint64_t* n) {
  *n = rec->rt_src_buf[0].size;
  return reinterpret_cast<const uint8_t*>(rec->rt_src_buf[0].mem);
}

uint32_t _rtFillValue(const uint8_t* p) {
  uint32_t v = 0;
  memcpy(&v, p, sizeof v);
  return v;
}

}  // namespace

cl_int RtCmdSetupFillBuffer::IsValid() {
  cl_int err = CheckDescType(CL_COMMAND_FILL_BUFFER);
  if (err != CL_SUCCESS) return err;
  const auto* d = static_cast<const cl_copy_buffer_fill_desc_zrv*>(desc);
  if (d->dma_type == 0) return CL_INVALID_DMA_TYPE_ZRV;
  RT_INFO(".buf           = %p\n", static_cast<void*>(d->buf));
  RT_INFO(".buf_offset    = %zu\n", d->buf_offset);
  RT_INFO(".buf_size      = %zu\n", d->buf_size);
  RT_INFO(".pattern_size  = %zu\n", d->pattern_size);
  uint64_t obj_size = 0;
  err = _rtCheckValidOperand(batch, batch->device, d->buf, &box.type, &obj_size, nullptr);
  if (err != CL_SUCCESS) return err;
  err = _rtCheckFillPattern(d->pattern, d->pattern_size, 128);
  if (err != CL_SUCCESS) return err;
  if (d->dma_type == CL_DMA_GLSU && d->buf_size % d->pattern_size != 0)
    return RT_FAIL_AS("IsValid", CL_INVALID_VALUE, "(size %% pattern_size) != 0 \n");
  if (d->buf_offset > obj_size || d->buf_size > obj_size - d->buf_offset)
    return RT_FAIL_AS("IsValid", CL_INVALID_VALUE, "Fill data size > buffer size \n");
  box.origin[0] = d->buf_offset;
  box.region[0] = d->buf_size;
  const uint64_t given[3] = {d->buf_size, d->buf_size, d->buf_size};
  return _rtCheckFillBoxAndTarget(&box, given, d->dma_type, d->pattern_size, obj_size, true);
}

cl_int RtCmdSetupFillBuffer::FillBufferInfo() {
  const auto* d = static_cast<const cl_copy_buffer_fill_desc_zrv*>(desc);
  cl_int err = _rtFillRecord(rt_desc, d->buf, box, d->pattern, d->pattern_size, d->dma_type);
  return HandOver(err);
}

cl_int RtCmdSetupFillBuffer4D::IsValid() {
  cl_int err = CheckDescType(CL_COMMAND_FILL_BUFFER_4D_ZRV);
  if (err != CL_SUCCESS) return err;
  const auto* d = static_cast<const cl_copy_buffer_fill_4D_desc_zrv*>(desc);
  if (d->dma_type == 0) return CL_INVALID_DMA_TYPE_ZRV;
  RT_INFO(".buf           = %p\n", static_cast<void*>(d->buf));
  RT_INFO(".pattern_size  = %zu\n", d->pattern_size);
  uint64_t obj_size = 0;
  err = _rtCheckValidOperand(batch, batch->device, d->buf, &box.type, &obj_size, nullptr);
  if (err != CL_SUCCESS) return err;
  err = _rtCheckFillPattern(d->pattern, d->pattern_size, is_4D ? 32 : 128);
  if (err != CL_SUCCESS) return err;
  if (!d->buf_offset || !d->buf_size)
    return RT_FAIL_AS("IsValid", CL_INVALID_VALUE, "buf_offset or buf_size is NULL \n");
  const int n = is_4D ? 4 : 3;
  for (int k = 0; k < n; ++k) {
    box.origin[k] = d->buf_offset[k];
    box.region[k] = d->buf_size[k];
  }
  const uint64_t given[3] = {d->buf_row_pitch, d->buf_slice_pitch, d->buf_cube_pitch};
  return _rtCheckFillBoxAndTarget(&box, given, d->dma_type, d->pattern_size, obj_size, false);
}

cl_int RtCmdSetupFillBuffer4D::FillBufferInfo() {
  const auto* d = static_cast<const cl_copy_buffer_fill_4D_desc_zrv*>(desc);
  cl_int err = _rtFillRecord(rt_desc, d->buf, box, d->pattern, d->pattern_size, d->dma_type);
  return HandOver(err);
}

cl_int rtCmdExecFillBuffer4D(cl_device_id device_id, _cl_device* device, _rt_event* event, uint32_t& engine,
                             bool& sync) {
  _rt_cmd_copy_buffer_universal* rec = nullptr;
  cl_int err = rtCopyExecBegin(event, CL_COMMAND_FILL_BUFFER, CL_COMMAND_FILL_BUFFER_4D_ZRV,
                               "CL_COMMAND_FILL_BUFFER_4D_ZRV", __func__, &rec);
  if (err != CL_SUCCESS) return err;
  uint64_t n = 0;
  const uint8_t* p = _rtFillPattern(rec, &n);
  _rt_cmd_buffer_shape_info* d = &rec->rt_dst_buf[0];
  const bool mem_type = d->type == HDL_TYPE_MEM_OBJ || d->type == HDL_TYPE_TCM_MEM_OBJ;
  if (mem_type && !rtValidMemobj(d->mem)) return RT_FAIL(CL_INVALID_MEM_OBJECT, "the fill's buffer is not valid\n");
  const bool host_ptr = rtOperandUsesHostPtr(d);
  void* ref = nullptr;
  err = rtGetBufferPtr(device_id, device, d->type, d->mem, &ref);
  if (err != CL_SUCCESS) return err;
  // A host-pointer object has no device address: it is always written by the host.
  uint32_t address = 0;
  if (!host_ptr && rtGetBufferPhyAddress(device_id, device, d, address) != CL_SUCCESS)
    return RT_FAIL(CL_INVALID_MEM_OBJECT, "Address calculation of source buffer failed.\n");
  if (!p || !_rtIsPow2(n) || n > 128)
    return RT_FAIL(CL_INVALID_VALUE, "unsupported pattern_size:%zu\n", static_cast<size_t>(n));
  if (host_ptr) {
    engine = RT_COPY_ENGINE_HOST;
  } else if (n == 4 && rec->dma_type == CL_DMA_EDMA) {
    // The stand-alone EDMA, also for a LOM range.
    err = ozSetEDMACopyBufferInfo(rec->edma_desc_info, d, 0, d, address, oz_edma::kFmtFill, _rtFillValue(p));
    if (err != CL_SUCCESS) return err;
    rec->filled = 1;
    engine = OZ_IKU_KRX_EDMA;
  } else if (rec->dma_type == CL_DMA_GLSU && _rtFillOnDma(CL_DMA_GLSU, n)) {
    err = ozSetGLSUCopyBufferInfo(rec->glsu_desc_info, d, 0, d, address, oz_glsu::kOpFill, _rtFillValue(p),
                                  static_cast<uint32_t>(n));
    if (err != CL_SUCCESS) return err;
    rec->filled = 1;
    engine = OZ_IKU_KRX_OZEL;
  } else {
    RT_WARN("DMA fill not support pattern_size:%zu, fallback to use CPU \n", static_cast<size_t>(n));
    // Recording refuses such fills into memory the host cannot reach (TCM, L1).
    if (d->type != HDL_TYPE_MEM_OBJ || !ref)
      return RT_FAIL(CL_INVALID_MEM_OBJECT, "pattern_size %zu cannot be filled into type%u\n",
                     static_cast<size_t>(n), d->type);
    engine = RT_COPY_ENGINE_HOST;
  }
  if (d->type == HDL_TYPE_MEM_OBJ) err = rtSetupMemPtr(d->mem, device_id, device, sync);
  if (event->sync_flag) sync = true;
  return err;
}

cl_int rtCmdHostFillBuffer(cl_device_id device_id, _cl_device* device, _rt_event* event) {
  _rt_cmd_copy_buffer_universal* rec = nullptr;
  cl_int err = rtCopyExecBegin(event, CL_COMMAND_FILL_BUFFER, CL_COMMAND_FILL_BUFFER_4D_ZRV,
                               "CL_COMMAND_FILL_BUFFER_4D_ZRV", __func__, &rec);
  if (err != CL_SUCCESS) return err;
  if (!device) return RT_FAIL(CL_INVALID_DEVICE, "device is NULL\n");
  uint64_t n = 0;
  const uint8_t* p = _rtFillPattern(rec, &n);
  if (!p || !_rtIsPow2(n) || n > 128)
    return RT_FAIL(CL_INVALID_VALUE, "unsupported pattern_size:%zu\n", static_cast<size_t>(n));
  const _rt_cmd_buffer_shape_info* d = &rec->rt_dst_buf[0];
  void* ref = nullptr;
  err = rtGetBufferPtr(device_id, device, d->type, d->mem, &ref);
  if (err != CL_SUCCESS) return err;
  if (d->type != HDL_TYPE_MEM_OBJ || !ref)
    return RT_FAIL(CL_INVALID_MEM_OBJECT, "pattern_size %zu cannot be filled into type%u\n", static_cast<size_t>(n),
                   d->type);
  const bool host_ptr = rtOperandUsesHostPtr(d);
  const uint64_t offset = rtGetBufferOffset(d->type, d);
  // One block of whole patterns, written piece by piece into every row: the pattern restarts at
  // each row and is cut at its end. The block's size is a multiple of every pattern size.
  constexpr uint64_t kBlock = 64 * 1024;
  const uint64_t row = d->region[0];
  std::vector<uint8_t> block(std::min(row, kBlock));
  // The pattern, then the filled part doubled: every prefix copied is whole patterns.
  size_t filled = std::min<size_t>(n, block.size());
  memcpy(block.data(), p, filled);
  for (; filled < block.size(); filled *= 2)
    memcpy(block.data() + filled, block.data(), std::min(filled, block.size() - filled));
  const _cl_device_ops& ops = device->ops;
  // The recorded box lies inside its object, so no offset below wraps.
  for (uint64_t w = 0; w < d->region[3]; ++w)
    for (uint64_t z = 0; z < d->region[2]; ++z)
      for (uint64_t y = 0; y < d->region[1]; ++y) {
        const uint64_t at = offset + y * d->pitch[0] + z * d->pitch[1] + w * d->pitch[2];
        for (uint64_t x = 0; x < row; x += block.size()) {
          const uint64_t len = std::min<uint64_t>(block.size(), row - x);
          if (host_ptr) {
            memcpy(static_cast<uint8_t*>(ref) + at + x, block.data(), len);
          } else if (!ops.CpyMemToDev(ref, block.data(), at + x, 0, len)) {
            return RT_FAIL(CL_OUT_OF_RESOURCES, "CpyMemToDev failed at offset %zu\n", static_cast<size_t>(at + x));
          }
        }
      }
  return CL_SUCCESS;
}
