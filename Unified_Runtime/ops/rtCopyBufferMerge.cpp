// Channel merge: two to four single-channel sources interleaved into one destination.
#include <CL/cl_ext_zrv.h>

#include "oz_edma.h"
#include "rt_copy_setup.h"
#include "rt_debug.h"

namespace {

// Interleaves several single-channel sources into one destination. The constructor derives the
// number of sources from the mode, IsValid logs them and matches the type, and FillBufferInfo
// stores mode, pixel size and shapes in the record. rtCmdExecMerge later takes that record from
// the event, resolves the addresses and builds the EDMA descriptor.
const char* _rtMergeModeName(uint32_t mode) {
  static const char* const kNames[] = {"MERGE_2_CHANNELS", "MERGE_3_CHANNELS", "MERGE_4_CHANNELS"};
  return mode < 3 ? kNames[mode] : "CL_MERGE_MODE_UNKNOWN";
}

}  // namespace

cl_int _rtBatchCopyBufferMerge(const cl_copy_buffer_merge_desc_zrv* d, _rt_cmd_copy_buffer_universal* rec) {
  // Both values are checked at full width before being cut to bytes.
  if (d->mode > MERGE_4_CHANNELS) return RT_FAIL(CL_INVALID_COPY_MODE_ZRV, "Merge Mode is unknown.\n");
  if (d->pixel_size != 1 && d->pixel_size != 2)
    return RT_FAIL(CL_INVALID_PIXEL_SIZE_ZRV, "Pixel size %zu is unsupported.\n", d->pixel_size);
  rec->mode = static_cast<uint8_t>(d->mode);
  rec->pixel_size = static_cast<uint8_t>(d->pixel_size);
  rec->dma_type = rtRecordDmaType(d->dma_type);
  // The sources follow the record's count and mask, while the single destination is passed as
  // count 1 with mask bit 0. It is read only if the sources succeeded.
  cl_int err = rtGetBufferShapes(d->src_buf, rec->rt_src_buf, rec->num_src, rec->src_mask, d->num_dim);
  if (err == CL_SUCCESS) err = rtGetBufferShapes(&d->dst_buf, rec->rt_dst_buf, 1, 1, d->num_dim);
  return err;
}

RtCmdSetupMerge::RtCmdSetupMerge(const void* desc, _rt_batch* batch, _rt_cmd_copy_buffer_universal** out)
    : RtCmdSetupCopyBufferBase(desc, batch, out) {
  // An unknown mode is refused before any source is read.
  const uint32_t mode = static_cast<const cl_copy_buffer_merge_desc_zrv*>(desc)->mode;
  // Modes 0, 1 and 2 give 2, 3 and 4 sources. The fallback of 1 keeps a huge mode from wrapping
  // into an arbitrary count.
  num_src = static_cast<uint8_t>(mode <= MERGE_4_CHANNELS ? mode + 2 : 1);
}

cl_int RtCmdSetupMerge::IsValid() {
  const auto* d = static_cast<const cl_copy_buffer_merge_desc_zrv*>(desc);
  LogDescHeader(CL_COMMAND_COPY_BUFFER_MERGE_ZRV);
  RT_INFO(".dma_type      = %s\n", rtDmaTypeName(d->dma_type));
  RT_INFO(".mode          = %s\n", _rtMergeModeName(d->mode));
  RT_INFO(".pixel_size    = %zu\n", d->pixel_size);
  RT_INFO(".num_dim       = %zu\n", d->num_dim);
  static const char* const kSrc[] = {"src_buf[0]", "src_buf[1]", "src_buf[2]", "src_buf[3]"};
  // The limit of 4 matches the label table.
  for (uint32_t i = 0; i < num_src && i < 4; ++i) rtLogBufInfo(kSrc[i], d->src_buf[i], d->num_dim);
  rtLogBufInfo("dst_buf", d->dst_buf, d->num_dim);
  return MatchDescType(CL_COMMAND_COPY_BUFFER_MERGE_ZRV);
}

cl_int RtCmdSetupMerge::FillBufferInfo() {
  return HandOver(_rtBatchCopyBufferMerge(static_cast<const cl_copy_buffer_merge_desc_zrv*>(desc), rt_desc));
}

cl_int rtCmdExecMerge(cl_device_id device_id, _cl_device* device, _rt_event* event, uint32_t& engine, bool& sync) {
  (void)sync;
  _rt_cmd_copy_buffer_universal* rec = nullptr;
  cl_int err = rtCopyExecBegin(event, CL_COMMAND_COPY_BUFFER_MERGE_ZRV, CL_COMMAND_COPY_BUFFER_MERGE_ZRV,
                               "CL_COMMAND_COPY_BUFFER_MERGE_ZRV", __func__, &rec);
  if (err != CL_SUCCESS) return err;
  uint32_t src_addr[8] = {}, dst_addr[8] = {};
  err = rtCopyExecAddressLines(device_id, device, rec, src_addr, dst_addr, __func__, true, false);
  // The builder takes the whole source array but one destination address, and is skipped if the
  // addresses could not be resolved.
  if (err == CL_SUCCESS) err = ozSetEDMACopyBufferMergeInfo(rec->edma_desc_info, rec, src_addr, dst_addr[0]);
  if (err != CL_SUCCESS) return err;
  // Reached only with a finished descriptor; on failure neither filled nor engine is written.
  rec->filled = 1;
  engine = rtCopyExecEngine(rec);
  return CL_SUCCESS;
}
