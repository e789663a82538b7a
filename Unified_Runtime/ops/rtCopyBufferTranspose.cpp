// Transpose of a two-dimensional block on the GLSU, from DRAM or L1 into L1.
#include <CL/cl_ext_zrv.h>

#include "oz_glsu.h"
#include "rt_copy_setup.h"
#include "rt_debug.h"
#include "rt_handle.h"

namespace {

// Each constant is both the required multiple and the minimum. The messages for the multiples
// spell out 128 and 16, so they must be changed along with these values.
constexpr size_t kMinX = 128;
constexpr size_t kMinY = 16;

}  // namespace

// Checks the source's size, then that the destination has the two sides exchanged, then where both
// buffers live. A source of 256 x 32 needs a destination of 32 x 256.
cl_int _rtCheckDstBufSizeWithTranspose(const cl_copy_buffer_transpose_desc_zrv* d) {
  if (!d->src_buf.region || !d->dst_buf.region)
    return RT_FAIL(CL_INVALID_VALUE, "origin, region or pitch of the buffer info is NULL.\n");
  const size_t* s = d->src_buf.region;
  const size_t* t = d->dst_buf.region;
  if (s[0] % kMinX != 0) return RT_FAIL(CL_INVALID_VALUE, "src_buf->region[0] (%zu) should be multiple of 128.\n", s[0]);
  if (s[1] % kMinY != 0) return RT_FAIL(CL_INVALID_VALUE, "src_buf->region[1] (%zu) should be multiple of 16.\n", s[1]);
  // Zero is a multiple of 128 and passes the test above, so it is the one value this line still
  // catches; the same goes for region[1] and 16.
  if (s[0] < kMinX)
    return RT_FAIL(CL_INVALID_VALUE, "src_buf->region[0] (%zu) < min x (%d).\n", s[0], static_cast<int>(kMinX));
  if (s[1] < kMinY)
    return RT_FAIL(CL_INVALID_VALUE, "src_buf->region[1] (%zu) < min y (%d).\n", s[1], static_cast<int>(kMinY));
  if (t[0] != s[1]) return RT_FAIL(CL_INVALID_VALUE, "dst_buf->region[0] (%zu) != assume_x (%zu).\n", t[0], s[1]);
  // In one dimension the destination's region[1] is neither read nor compared.
  if (d->num_dim != 1 && t[1] != s[0])
    return RT_FAIL(CL_INVALID_VALUE, "dst_buf->region[1] (%zu) != assume_y (%zu).\n", t[1], s[0]);
  // A missing buffer becomes HDL_TYPE_NONE without a handle lookup, and the test below then
  // refuses it like any other unsupported type.
  const uint32_t from = d->src_buf.mem ? rtGetHandleType(rtHandleOf(d->src_buf.mem)) : HDL_TYPE_NONE;
  const uint32_t to = d->dst_buf.mem ? rtGetHandleType(rtHandleOf(d->dst_buf.mem)) : HDL_TYPE_NONE;
  // A LOM range is the L1 side and a memory object the DRAM side. The destination must be L1, so
  // L1 to DRAM is refused as well.
  if (to != HDL_TYPE_LOM_RANGE || (from != HDL_TYPE_MEM_OBJ && from != HDL_TYPE_LOM_RANGE))
    return RT_FAIL(CL_INVALID_VALUE, "GLSU Transpose only supports DRAM to L1 or L1 to L1.\n");
  return CL_SUCCESS;
}

// Carries the checks that IsValid does not make. The record is written only after all of them have
// passed, so a refusal leaves its fields as they were.
cl_int _rtBatchCopyBufferTranspose(const cl_copy_buffer_transpose_desc_zrv* d, _rt_cmd_copy_buffer_universal* rec) {
  if (d->dma_type != CL_DMA_GLSU)
    return RT_FAIL(CL_INVALID_VALUE, "[Transpose] It is not supported by DMA type %u.", d->dma_type);
  if (d->pixel_size != 1 && d->pixel_size != 2 && d->pixel_size != 4)
    return RT_FAIL(CL_INVALID_PIXEL_SIZE_ZRV, "[Transpose] Pixel size %zu is unsupported.\n", d->pixel_size);
  cl_int err = _rtCheckDstBufSizeWithTranspose(d);
  if (err != CL_SUCCESS) return err;
  rec->pixel_size = static_cast<uint8_t>(d->pixel_size);
  // The constant can be stored directly, since any other DMA type was turned away at the top.
  rec->dma_type = CL_DMA_GLSU;
  return rtGetSrcDstShapes(&d->src_buf, &d->dst_buf, rec, d->num_dim);
}

cl_int RtCmdSetupTranspose::IsValid() {
  const auto* d = static_cast<const cl_copy_buffer_transpose_desc_zrv*>(desc);
  LogDescHeader(CL_COMMAND_COPY_BUFFER_TRANSPOSE_ZRV);
  RT_INFO(".dma_type      = %s\n", rtDmaTypeName(d->dma_type));
  RT_INFO(".pixel_size    = %zu\n", d->pixel_size);
  RT_INFO(".num_dim       = %zu\n", d->num_dim);
  rtLogBufInfo("src_buf", d->src_buf, d->num_dim);
  rtLogBufInfo("dst_buf", d->dst_buf, d->num_dim);
  // Success here means only that the descriptor type matched; sizes, DMA type and memory kinds are
  // still unchecked.
  return MatchDescType(CL_COMMAND_COPY_BUFFER_TRANSPOSE_ZRV);
}

cl_int RtCmdSetupTranspose::FillBufferInfo() {
  return HandOver(
      _rtBatchCopyBufferTranspose(static_cast<const cl_copy_buffer_transpose_desc_zrv*>(desc), rt_desc));
}

cl_int rtCmdExecTranspose(cl_device_id device_id, _cl_device* device, _rt_event* event, uint32_t& engine,
                          bool& sync) {
  (void)sync;
  _rt_cmd_copy_buffer_universal* rec = nullptr;
  cl_int err = rtCopyExecBegin(event, CL_COMMAND_COPY_BUFFER_TRANSPOSE_ZRV, CL_COMMAND_COPY_BUFFER_TRANSPOSE_ZRV,
                               "CL_COMMAND_COPY_BUFFER_TRANSPOSE_ZRV", __func__, &rec);
  if (err != CL_SUCCESS) return err;
  uint32_t src_addr[8] = {}, dst_addr[8] = {};
  err = rtCopyExecAddressLines(device_id, device, rec, src_addr, dst_addr, __func__, false, false);
  // One source and one destination, so only slot 0 of each array is used. The filler is skipped
  // when address resolution failed, and either error leaves through the return below.
  if (err == CL_SUCCESS) err = ozSetGLSUCopyBufferTransposeInfo(rec->glsu_desc_info, rec, src_addr[0], dst_addr[0]);
  if (err != CL_SUCCESS) return err;
  // Reached only with a complete GLSU descriptor, so filled is never set for one that was refused.
  rec->filled = 1;
  engine = OZ_IKU_KRX_OZEL;
  return CL_SUCCESS;
}
