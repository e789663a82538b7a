// Channel split: a two- to four-channel source into one destination per enabled channel.
#include <CL/cl_ext_zrv.h>

#include "oz_edma.h"
#include "rt_copy_setup.h"
#include "rt_debug.h"

namespace {

const char* _rtSplitModeName(uint32_t mode) {
  static const char* const kNames[] = {"SPLIT_2_CHANNELS", "SPLIT_3_CHANNELS", "SPLIT_4_CHANNELS"};
  return mode < 3 ? kNames[mode] : "CL_SPLIT_MODE_UNKNOWN";
}

}  // namespace

// Checks the mode and pixel size, reduces the channel mask, then records one source and the
// enabled destinations. The order matters: the channel count comes from the mode, and both the
// pixel size and the mask are judged by that count.
cl_int _rtBatchCopyBufferSplit(const cl_copy_buffer_split_desc_zrv* d, _rt_cmd_copy_buffer_universal* rec) {
  if (d->mode > SPLIT_4_CHANNELS) return RT_FAIL(CL_INVALID_COPY_MODE_ZRV, "Split Mode is unknown.\n");
  // Mode 0 means two channels and mode 2 four, so the test above also keeps the shifts below
  // small.
  const uint32_t c = d->mode + 2;
  // A pixel holds one or two bytes per channel: three channels take a pixel size of 3 or 6, and 4
  // is refused.
  if (d->pixel_size != c && d->pixel_size != 2 * c)
    return RT_FAIL(CL_INVALID_PIXEL_SIZE_ZRV, "Pixel size %zu is unsupported.\n", d->pixel_size);
  // Bits past the channel count are dropped; no bit left enables every channel.
  uint32_t mask = d->channel_mask & ((1u << c) - 1);
  // With three channels a mask of 0xA is cut to 0x2 and enables the second channel only; 0x8 is
  // cut to 0 and so becomes 0x7.
  if (mask == 0) {
    RT_WARN("the channel enable bitmap is all zeros. the mask function is disabled.\n");
    mask = (1u << c) - 1;
  }
  rec->dst_mask = static_cast<uint8_t>(mask);
  rec->mode = static_cast<uint8_t>(d->mode);
  rec->pixel_size = static_cast<uint8_t>(d->pixel_size);
  rec->dma_type = rtRecordDmaType(d->dma_type);
  cl_int err = rtGetBufferShapes(&d->src_buf, rec->rt_src_buf, 1, 1, d->num_dim);
  // rec->num_dst is read here but not set, so the record must already carry the destination count.
  if (err == CL_SUCCESS) err = rtGetBufferShapes(d->dst_buf, rec->rt_dst_buf, rec->num_dst, rec->dst_mask, d->num_dim);
  return err;
}

RtCmdSetupSplit::RtCmdSetupSplit(const void* desc, _rt_batch* batch, _rt_cmd_copy_buffer_universal** out)
    : RtCmdSetupCopyBufferBase(desc, batch, out) {
  const uint32_t mode = static_cast<const cl_copy_buffer_split_desc_zrv*>(desc)->mode;
  // Runs before the mode has been checked. An unknown mode gets a count of 1 instead of an
  // arbitrary one, and _rtBatchCopyBufferSplit refuses it later.
  num_dst = static_cast<uint8_t>(mode <= SPLIT_4_CHANNELS ? mode + 2 : 1);
}

cl_int RtCmdSetupSplit::IsValid() {
  const auto* d = static_cast<const cl_copy_buffer_split_desc_zrv*>(desc);
  LogDescHeader(CL_COMMAND_COPY_BUFFER_SPLIT_ZRV);
  RT_INFO(".dma_type      = %s\n", rtDmaTypeName(d->dma_type));
  RT_INFO(".mode          = %s\n", _rtSplitModeName(d->mode));
  RT_INFO(".pixel_size    = %zu\n", d->pixel_size);
  RT_INFO(".num_dim       = %zu\n", d->num_dim);
  RT_INFO(".channel_mask  = 0x%x\n", d->channel_mask);
  rtLogBufInfo("src_buf", d->src_buf, d->num_dim);
  static const char* const kDst[] = {"dst_buf[0]", "dst_buf[1]", "dst_buf[2]", "dst_buf[3]"};
  // The count comes from the constructor, so an unknown mode logs dst_buf[0] alone. The limit of 4
  // matches the names in kDst.
  for (uint32_t i = 0; i < num_dst && i < 4; ++i) rtLogBufInfo(kDst[i], d->dst_buf[i], d->num_dim);
  return MatchDescType(CL_COMMAND_COPY_BUFFER_SPLIT_ZRV);
}

cl_int RtCmdSetupSplit::FillBufferInfo() {
  return HandOver(_rtBatchCopyBufferSplit(static_cast<const cl_copy_buffer_split_desc_zrv*>(desc), rt_desc));
}

cl_int rtCmdExecSplit(cl_device_id device_id, _cl_device* device, _rt_event* event, uint32_t& engine, bool& sync) {
  (void)sync;
  _rt_cmd_copy_buffer_universal* rec = nullptr;
  cl_int err = rtCopyExecBegin(event, CL_COMMAND_COPY_BUFFER_SPLIT_ZRV, CL_COMMAND_COPY_BUFFER_SPLIT_ZRV,
                               "CL_COMMAND_COPY_BUFFER_SPLIT_ZRV", __func__, &rec);
  if (err != CL_SUCCESS) return err;
  uint32_t src_addr[8] = {}, dst_addr[8] = {};
  // The last argument is true here and false for the pad and the transpose, which have a single
  // destination. The filler below accordingly gets the whole dst_addr array but only the first
  // source address.
  err = rtCopyExecAddressLines(device_id, device, rec, src_addr, dst_addr, __func__, false, true);
  if (err == CL_SUCCESS) err = ozSetEDMACopyBufferSplitInfo(rec->edma_desc_info, rec, src_addr[0], dst_addr);
  if (err != CL_SUCCESS) return err;
  rec->filled = 1;
  engine = rtCopyExecEngine(rec);
  return CL_SUCCESS;
}
