// Flip: the columns (mode 0) or the rows (any other mode) mirrored.
#include <CL/cl_ext_zrv.h>

#include "oz_edma.h"
#include "rt_copy_setup.h"
#include "rt_debug.h"

// Sets up and runs the mirrored copy: IsValid logs the request and matches its type,
// FillBufferInfo stores pixel size, mode and shapes in the record, and rtCmdExecFlip hands the
// descriptor builder to the shared pixel operation.
cl_int RtCmdSetupFlip::IsValid() {
  const auto* d = static_cast<const cl_copy_buffer_flip_desc_zrv*>(desc);
  LogDescHeader(CL_COMMAND_COPY_BUFFER_FLIP_ZRV);
  RT_INFO(".dma_type      = %s\n", rtDmaTypeName(d->dma_type));
  RT_INFO(".mode          = %u\n", d->mode);
  RT_INFO(".pixel_size    = %zu\n", d->pixel_size);
  RT_INFO(".num_dim       = %zu\n", d->num_dim);
  rtLogBufInfo("src_buf", d->src_buf, d->num_dim);
  rtLogBufInfo("dst_buf", d->dst_buf, d->num_dim);
  return MatchDescType(CL_COMMAND_COPY_BUFFER_FLIP_ZRV);
}

// The mode is clamped, not just cut to a byte: 256 would become 0 and mirror the columns, so
// anything above 255 is stored as 255. An unsupported pixel size returns early, without reaching
// HandOver.
cl_int RtCmdSetupFlip::FillBufferInfo() {
  const auto* d = static_cast<const cl_copy_buffer_flip_desc_zrv*>(desc);
  cl_int err = rtRecordPixelUnit(rt_desc, d->pixel_size, "FillBufferInfo");
  if (err != CL_SUCCESS) return err;
  // Any mode but 0 flips the rows, also one whose low byte is 0.
  rt_desc->mode = static_cast<uint8_t>(d->mode == 0 ? 0 : d->mode > 0xFF ? 0xFF : d->mode);
  rt_desc->dma_type = rtRecordDmaType(d->dma_type);
  return HandOver(rtGetSrcDstShapes(&d->src_buf, &d->dst_buf, rt_desc, d->num_dim));
}

cl_int rtCmdExecFlip(cl_device_id device_id, _cl_device* device, _rt_event* event, uint32_t& engine, bool& sync) {
  return rtCopyExecPixelOp(device_id, device, event, engine, sync, CL_COMMAND_COPY_BUFFER_FLIP_ZRV,
                           "CL_COMMAND_COPY_BUFFER_FLIP_ZRV", __func__, ozSetEDMACopyBufferFlipInfo);
}
