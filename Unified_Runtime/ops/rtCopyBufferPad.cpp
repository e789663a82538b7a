// Pad: an image copied into a larger destination with its borders filled, on the EDMA or the GLSU.
#include <CL/cl_ext_zrv.h>

#include "oz_edma.h"
#include "oz_glsu.h"
#include "rt_copy_setup.h"
#include "rt_debug.h"

namespace {

// IsValid logs the mode before it tests it, so a value outside the two known modes still needs a
// printable name here.
const char* _rtBorderName(uint32_t mode) {
  return mode == CL_BORDER_CONSTANT ? "CL_BORDER_CONSTANT" : mode == CL_BORDER_REPLICATE ? "CL_BORDER_REPLICATE"
                                                                                         : "CL_BORDER_UNKNOWN";
}

// a + b + c, false when it does not fit.
bool _rtSum3(size_t a, size_t b, size_t c, size_t* out) {
  // The second addition runs only when the first one fitted, so *out holds the true sum only when
  // the result is true.
  return !__builtin_add_overflow(a, b, out) && !__builtin_add_overflow(*out, c, out);
}

// The destination's width is the source's with the left and right borders.
cl_int _rtCheckPadWidth(const char* fn, const cl_copy_buffer_pad_desc_zrv* d) {
  size_t assume_x = 0;
  if (!_rtSum3(d->left, d->src_buf.region[0], d->right, &assume_x))
    return RT_FAIL_AS(fn, CL_INVALID_VALUE, "[Pad] left %zu + region[0] %zu + right %zu does not fit.\n", d->left,
                      d->src_buf.region[0], d->right);
  // Equality is required, not just enough room: with left 2, region[0] 640 and right 6 the
  // destination must be exactly 648 wide, and 650 is refused.
  if (d->dst_buf.region[0] != assume_x)
    return RT_FAIL_AS(fn, CL_INVALID_VALUE, "dst_buf->region[0] (%zu) != assume_x (%zu).\n", d->dst_buf.region[0],
                      assume_x);
  return CL_SUCCESS;
}

// The destination's height is the source's with the top and bottom borders.
cl_int _rtCheckPadHeight(const char* fn, const cl_copy_buffer_pad_desc_zrv* d) {
  size_t assume_y = 0;
  // The sum is tested for overflow first, since a wrapped total could happen to equal the
  // destination's height and pass the comparison below.
  if (!_rtSum3(d->top, d->src_buf.region[1], d->bottom, &assume_y))
    return RT_FAIL_AS(fn, CL_INVALID_VALUE, "[Pad] top %zu + region[1] %zu + bottom %zu does not fit.\n", d->top,
                      d->src_buf.region[1], d->bottom);
  if (d->dst_buf.region[1] != assume_y)
    return RT_FAIL_AS(fn, CL_INVALID_VALUE, "dst_buf->region[1] (%zu) != assume_y (%zu).\n", d->dst_buf.region[1],
                      assume_y);
  return CL_SUCCESS;
}

}  // namespace

// Both region pointers must be non-null on entry; IsValid tests them before it calls this. The
// first rule that fails decides the returned error.
cl_int _rtCheckEDMAIOWithPad(const cl_copy_buffer_pad_desc_zrv* d) {
  cl_int err = _rtCheckPadWidth(__func__, d);
  if (err != CL_SUCCESS) return err;
  if (d->num_dim == 1) {
    // With one dimension region[1] is not read at all, so there is no height to compare the top
    // and bottom borders with, and only zero is accepted.
    if (d->top != 0 || d->bottom != 0)
      return RT_FAIL(CL_INVALID_VALUE,
                     "cl_desc->top and cl_desc->bottom should be zero when cl_desc->num_dim is equal to 1.\n");
  } else {
    err = _rtCheckPadHeight(__func__, d);
    if (err != CL_SUCCESS) return err;
  }
  // The EDMA descriptor has no slice count: a box of several slices would pad only its first.
  auto slices = [&](const cl_buf_info& b) {
    // The dimension count is tested before the region entry, so region[2] is read only from three
    // dimensions on and region[3] only with four. A three-dimensional region of 64 x 64 x 1
    // passes, 64 x 64 x 2 does not.
    return (d->num_dim >= 3 && b.region[2] > 1) || (d->num_dim == 4 && b.region[3] > 1);
  };
  if (slices(d->src_buf) || slices(d->dst_buf)) return RT_FAIL(CL_INVALID_VALUE, "[Pad] EDMA pads one slice only.\n");
  // Its border words are 32 bits wide.
  for (size_t b : {d->top, d->bottom, d->left, d->right})
    if (b > UINT32_MAX) return RT_FAIL(CL_INVALID_VALUE, "[Pad] border size %zu does not fit 32 bits.\n", b);
  return CL_SUCCESS;
}

// Unlike the EDMA check this one sets no slice limit and accepts a nonzero top or bottom in one
// dimension; FillBufferInfo then records those two as zero. The limit on the border sizes follows
// in IsValid.
cl_int _rtCheckGLSUIOWithPad(const cl_copy_buffer_pad_desc_zrv* d) {
  cl_int err = _rtCheckPadWidth(__func__, d);
  if (err == CL_SUCCESS && d->num_dim != 1) err = _rtCheckPadHeight(__func__, d);
  return err;
}

cl_int RtCmdSetupPad::IsValid() {
  const auto* d = static_cast<const cl_copy_buffer_pad_desc_zrv*>(desc);
  // The type is confirmed before a field is read through d, because the cast above is only
  // meaningful for a pad descriptor.
  cl_int err = CheckDescType(CL_COMMAND_COPY_BUFFER_PAD_ZRV);
  if (err != CL_SUCCESS) return err;
  RT_INFO(".dma_type      = %s\n", rtDmaTypeName(d->dma_type));
  RT_INFO(".mode          = %s\n", _rtBorderName(d->mode));
  RT_INFO(".constant      = 0x%x\n", d->constant);
  RT_INFO(".pixel_size    = %zu\n", d->pixel_size);
  RT_INFO(".num_dim       = %zu\n", d->num_dim);
  RT_INFO(".top           = %zu\n", d->top);
  RT_INFO(".bottom        = %zu\n", d->bottom);
  RT_INFO(".left          = %zu\n", d->left);
  RT_INFO(".right         = %zu\n", d->right);
  rtLogBufInfo("src_buf", d->src_buf, d->num_dim);
  rtLogBufInfo("dst_buf", d->dst_buf, d->num_dim);
  if (d->dma_type != CL_DMA_EDMA && d->dma_type != CL_DMA_GLSU)
    return RT_FAIL(CL_INVALID_VALUE, "[Pad] It is not supported by DMA type %u.", d->dma_type);
  // Only modes 0 and 1 get past this line, so the 8-bit cast in FillBufferInfo loses nothing.
  if (d->mode >= 2) return RT_FAIL(CL_INVALID_COPY_MODE_ZRV, "[Pad] Mode %u is unknown.\n", d->mode);
  if (d->pixel_size != 1 && d->pixel_size != 2 && d->pixel_size != 4)
    return RT_FAIL(CL_INVALID_PIXEL_SIZE_ZRV, "[Pad] Pixel size %zu is unsupported.\n", d->pixel_size);
  // The size relations read both regions.
  if (!d->src_buf.region || !d->dst_buf.region)
    return RT_FAIL(CL_INVALID_VALUE, "origin, region or pitch of the buffer info is NULL.\n");
  // The EDMA path ends here with its own 32-bit border limit; the much smaller kMaxBorder below
  // applies to the GLSU alone.
  if (d->dma_type == CL_DMA_EDMA) return _rtCheckEDMAIOWithPad(d);
  err = _rtCheckGLSUIOWithPad(d);
  if (err != CL_SUCCESS) return err;
  for (size_t b : {d->top, d->bottom, d->left, d->right})
    if (b > oz_glsu::kMaxBorder)
      return RT_FAIL(CL_INVALID_VALUE, "border size of top, bottom, left, right should be less than or equal to %u\n",
                     oz_glsu::kMaxBorder);
  return CL_SUCCESS;
}

// Copies the descriptor into the record with narrowing casts that check nothing themselves. They
// keep their values only because IsValid has bounded the mode, the pixel size and the borders.
cl_int RtCmdSetupPad::FillBufferInfo() {
  const auto* d = static_cast<const cl_copy_buffer_pad_desc_zrv*>(desc);
  rt_desc->dma_type = rtRecordDmaType(d->dma_type);
  // The fill value is stored for the constant border only; in replicate mode the record's value is
  // left untouched.
  if (d->mode == CL_BORDER_CONSTANT) rt_desc->value = d->constant;
  rt_desc->mode = static_cast<uint8_t>(d->mode);
  rt_desc->pixel_size = static_cast<uint8_t>(d->pixel_size);
  // The borders were checked to fit 32 bits (EDMA) or 6 (GLSU).
  const bool flat = d->num_dim == 1;
  // The slots are in the order top, bottom, left, right. One-dimensional pads store zero in the
  // first two whatever the descriptor says.
  rt_desc->border[0] = flat ? 0 : static_cast<uint32_t>(d->top);
  rt_desc->border[1] = flat ? 0 : static_cast<uint32_t>(d->bottom);
  rt_desc->border[2] = static_cast<uint32_t>(d->left);
  rt_desc->border[3] = static_cast<uint32_t>(d->right);
  return HandOver(rtGetSrcDstShapes(&d->src_buf, &d->dst_buf, rt_desc, d->num_dim));
}

// Works from the event's record alone, not from the application's descriptor: it fetches the
// record, resolves the addresses, fills one engine descriptor and names the engine. On an error it
// returns early and engine is not set.
cl_int rtCmdExecPad(cl_device_id device_id, _cl_device* device, _rt_event* event, uint32_t& engine, bool& sync) {
  (void)sync;
  _rt_cmd_copy_buffer_universal* rec = nullptr;
  cl_int err = rtCopyExecBegin(event, CL_COMMAND_COPY_BUFFER_PAD_ZRV, CL_COMMAND_COPY_BUFFER_PAD_ZRV,
                               "CL_COMMAND_COPY_BUFFER_PAD_ZRV", __func__, &rec);
  if (err != CL_SUCCESS) return err;
  uint32_t src_addr[8] = {}, dst_addr[8] = {};
  err = rtCopyExecAddressLines(device_id, device, rec, src_addr, dst_addr, __func__, false, false);
  if (err != CL_SUCCESS) return err;
  // The two fillers write different parts of the record, glsu_desc_info or edma_desc_info, so this
  // choice must follow the recorded DMA type. A pad has one source and one destination, hence slot
  // 0 of each address array.
  if (rec->dma_type == CL_DMA_GLSU)
    err = ozSetGLSUCopyBufferPadInfo(rec->glsu_desc_info, rec, src_addr[0], dst_addr[0]);
  else
    err = ozSetEDMACopyBufferPadInfo(rec->edma_desc_info, rec, src_addr[0], dst_addr[0]);
  if (err != CL_SUCCESS) return err;
  // Set only once the filler has succeeded, so a failed attempt does not mark the record as
  // filled.
  rec->filled = 1;
  // Both DMA types are sent to the same engine here, while the split asks rtCopyExecEngine.
  engine = OZ_IKU_KRX_OZEL;
  return CL_SUCCESS;
}
