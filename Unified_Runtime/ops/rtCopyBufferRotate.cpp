// Rotation by 90, 180 or 270 degrees.
#include <CL/cl_ext_zrv.h>

#include "oz_edma.h"
#include "rt_copy_setup.h"
#include "rt_debug.h"

namespace {

const char* _rtRotateModeName(uint32_t mode) {
  // The names are indexed by the mode's value, so their order must follow the mode constants and
  // the bound below must stay the length of this array.
  static const char* const kNames[] = {"ROTATE_90_CLOCKWISE", "ROTATE_180", "ROTATE_90_COUNTERCLOCKWISE"};
  return mode < 3 ? kNames[mode] : "CL_ROTATE_MODE_UNKNOWN";
}

}  // namespace

// Holds the value checks of the rotation, since IsValid only logs and matches the type. They come
// before the first write, so a refused mode or pixel size leaves the record unchanged.
cl_int _rtBatchCopyBufferRotate(const cl_copy_buffer_rotate_desc_zrv* d, _rt_cmd_copy_buffer_universal* rec) {
  if (d->mode > ROTATE_90_COUNTERCLOCKWISE) return RT_FAIL(CL_INVALID_COPY_MODE_ZRV, "Rotate Mode is unknown.\n");
  // Three-byte pixels are accepted here, unlike in the pad and the transpose, which take 1, 2 and
  // 4 only.
  if (d->pixel_size < 1 || d->pixel_size > 4)
    return RT_FAIL(CL_INVALID_PIXEL_SIZE_ZRV, "Pixel size %zu is unsupported.\n", d->pixel_size);
  rec->mode = static_cast<uint8_t>(d->mode);
  rec->pixel_size = static_cast<uint8_t>(d->pixel_size);
  rec->dma_type = rtRecordDmaType(d->dma_type);
  return rtGetSrcDstShapes(&d->src_buf, &d->dst_buf, rec, d->num_dim);
}

cl_int RtCmdSetupRotate::IsValid() {
  const auto* d = static_cast<const cl_copy_buffer_rotate_desc_zrv*>(desc);
  LogDescHeader(CL_COMMAND_COPY_BUFFER_ROTATE_ZRV);
  RT_INFO(".dma_type      = %s\n", rtDmaTypeName(d->dma_type));
  RT_INFO(".mode          = %s\n", _rtRotateModeName(d->mode));
  RT_INFO(".pixel_size    = %zu\n", d->pixel_size);
  RT_INFO(".num_dim       = %zu\n", d->num_dim);
  rtLogBufInfo("src_buf", d->src_buf, d->num_dim);
  rtLogBufInfo("dst_buf", d->dst_buf, d->num_dim);
  // The fields are logged first and the type verdict comes last, so a mismatch is reported after
  // the dump.
  return MatchDescType(CL_COMMAND_COPY_BUFFER_ROTATE_ZRV);
}

cl_int RtCmdSetupRotate::FillBufferInfo() {
  return HandOver(_rtBatchCopyBufferRotate(static_cast<const cl_copy_buffer_rotate_desc_zrv*>(desc), rt_desc));
}

// The execution steps are shared with the swap through rtCopyExecPixelOp; only the command type,
// its name and the EDMA filler differ. __func__ is passed from here so that it names this
// function.
cl_int rtCmdExecRotate(cl_device_id device_id, _cl_device* device, _rt_event* event, uint32_t& engine, bool& sync) {
  return rtCopyExecPixelOp(device_id, device, event, engine, sync, CL_COMMAND_COPY_BUFFER_ROTATE_ZRV,
                           "CL_COMMAND_COPY_BUFFER_ROTATE_ZRV", __func__, ozSetEDMACopyBufferRotateInfo);
}
