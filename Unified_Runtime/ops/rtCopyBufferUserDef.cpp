// User-defined EDMA modes: four fixed multi-buffer operations whose buffers and parameters the
// application gives directly, accepted only with the runtime's guard value.
#include <string.h>

#include <string>

#include <CL/cl_ext_zrv.h>

#include "oz_edma.h"
#include "rt_copy_setup.h"
#include "rt_debug.h"

namespace {

using oz_edma::kUserModeCount;
using oz_edma::kUserModes;

const cl_copy_buffer_userdef_desc_zrv* _rtUserDesc(const void* desc) {
  return static_cast<const cl_copy_buffer_userdef_desc_zrv*>(desc);
}

}  // namespace

cl_int _rtBatchCopyBufferUserDef(const cl_copy_buffer_userdef_desc_zrv* d, _rt_cmd_copy_buffer_universal* rec) {
  // Must come before kUserModes is indexed with the mode below.
  if (d->mode >= kUserModeCount) return CL_INVALID_VALUE;
  const bool edma = d->dma_type == CL_DMA_EDMA;
  // This only logs. The return for a wrong DMA type waits until the key has been tested, so a
  // descriptor wrong in both respects gets both messages and the key's error.
  if (!edma) RT_ERROR("USER0 only can use EDMA\n");
  // The given key may be logged; the guard value never is.
  if (d->key != rtGetUserKey(0)) return RT_FAIL(CL_INVALID_VALUE, "Key 0x%x invalid\n", d->key);
  if (!edma) return CL_INVALID_VALUE;
  // The descriptor's words are the mode's operands and parameters, no more and no fewer.
  const oz_edma::OzUserMode& m = kUserModes[d->mode];
  // The counts must match the mode's table entry exactly, which lets the code below use m.src,
  // m.dst and m.para as the lengths of the application's arrays. A null para is accepted only when
  // the mode takes no parameters.
  if (d->num_src_buffer != m.src || d->num_dst_buffer != m.dst || d->num_para != m.para || !d->src_buffer ||
      !d->dst_buffer || (m.para && !d->para))
    return RT_FAIL(CL_INVALID_VALUE, "USER mode %u needs %u src, %u dst, %u para\n", d->mode, m.src, m.dst, m.para);
  rec->mode = static_cast<uint8_t>(d->mode);
  rec->dma_type = CL_DMA_EDMA;
  // The shapes are read with four dimensions for every mode, and the mask has eight bits set where
  // the split passes its channel mask.
  cl_int err = rtGetBufferShapes(d->src_buffer, rec->rt_src_buf, m.src, 0xFF, 4);
  if (err == CL_SUCCESS) err = rtGetBufferShapes(d->dst_buffer, rec->rt_dst_buf, m.dst, 0xFF, 4);
  if (err != CL_SUCCESS) return err;
  // Skipped for a mode without parameters, where para may be null and must not reach memcpy.
  if (m.para) memcpy(rec->param, d->para, sizeof(uint32_t) * m.para);
  return CL_SUCCESS;
}

// Takes the counts as given, before any check, and cuts them to 8 bits: 258 would become 2. Such a
// descriptor is still refused later, because _rtBatchCopyBufferUserDef compares the full counts
// with the mode's.
RtCmdSetupUserDef::RtCmdSetupUserDef(const void* desc, _rt_batch* batch, _rt_cmd_copy_buffer_universal** out)
    : RtCmdSetupCopyBufferBase(desc, batch, out) {
  const auto* d = _rtUserDesc(desc);
  num_src = static_cast<uint8_t>(d->num_src_buffer);
  num_dst = static_cast<uint8_t>(d->num_dst_buffer);
  num_param = static_cast<uint8_t>(d->num_para);
}

cl_int RtCmdSetupUserDef::IsValid() {
  const auto* d = _rtUserDesc(desc);
  LogDescHeader(CL_COMMAND_COPY_BUFFER_USERDEF_ZRV);
  RT_INFO(".mode           = %u\n", d->mode);
  RT_INFO(".dma_type       = %s\n", rtDmaTypeName(d->dma_type));
  RT_INFO(".num_src_buffer = %u\n", d->num_src_buffer);
  RT_INFO(".num_dst_buffer = %u\n", d->num_dst_buffer);
  RT_INFO(".num_para       = %u\n", d->num_para);
  // Only the entries the mode takes are read; a descriptor with other counts is refused later.
  if (d->mode < kUserModeCount && rtLogEnabled(RT_LOG_MASK_INFO)) {
    const oz_edma::OzUserMode& m = kUserModes[d->mode];
    // Stops at the smaller of the given count and the mode's, and does not start when the array is
    // null, so logging a bad descriptor does not read past either count.
    for (uint32_t i = 0; d->src_buffer && i < d->num_src_buffer && i < m.src; ++i)
      rtLogBufInfo(("src_buffer[" + std::to_string(i) + "]").c_str(), d->src_buffer[i], 4);
    for (uint32_t i = 0; d->dst_buffer && i < d->num_dst_buffer && i < m.dst; ++i)
      rtLogBufInfo(("dst_buffer[" + std::to_string(i) + "]").c_str(), d->dst_buffer[i], 4);
  }
  return MatchDescType(CL_COMMAND_COPY_BUFFER_USERDEF_ZRV);
}

cl_int RtCmdSetupUserDef::FillBufferInfo() {
  // The mode, key and count checks all happen inside this call, so their errors reach HandOver
  // just as a success does.
  return HandOver(_rtBatchCopyBufferUserDef(_rtUserDesc(desc), rt_desc));
}

cl_int rtCmdExecUserDef(cl_device_id device_id, _cl_device* device, _rt_event* event, uint32_t& engine, bool& sync) {
  (void)sync;
  _rt_cmd_copy_buffer_universal* rec = nullptr;
  cl_int err = rtCopyExecBegin(event, CL_COMMAND_COPY_BUFFER_USERDEF_ZRV, CL_COMMAND_COPY_BUFFER_USERDEF_ZRV,
                               "CL_COMMAND_COPY_BUFFER_USERDEF_ZRV", __func__, &rec);
  if (err != CL_SUCCESS) return err;
  uint32_t src_addr[8] = {}, dst_addr[8] = {};
  // Both flags are true because a mode may have several sources and several destinations; the
  // fillers get both address arrays whole.
  err = rtCopyExecAddressLines(device_id, device, rec, src_addr, dst_addr, __func__, true, true);
  if (err != CL_SUCCESS) return err;
  using Filler = cl_int (*)(edmaUnifyInfo*, const _rt_cmd_copy_buffer_universal*, const uint32_t*, const uint32_t*);
  // Indexed by mode, so the order must follow the mode numbers and each filler must have the
  // Filler signature. A new mode needs an entry here as well as in kUserModes.
  static const Filler kFillers[kUserModeCount] = {ozSetEDMACopyBufferUser0Mode0Info, ozSetEDMACopyBufferUser0Mode1Info,
                                                  ozSetEDMACopyBufferUser0Mode2Info, ozSetEDMACopyBufferUser0Mode3Info};
  // Recording already refused such modes, but the value is about to select a function pointer, so
  // it is tested again.
  if (rec->mode >= kUserModeCount)
    return RT_FAIL(CL_INVALID_VALUE, "the engine body of this mode %u is not implemented\n", rec->mode);
  err = kFillers[rec->mode](rec->edma_desc_info, rec, src_addr, dst_addr);
  if (err != CL_SUCCESS) return err;
  rec->filled = 1;
  // Stored before rtCopyExecEngine is handed the record to choose the engine.
  rec->dma_type = CL_DMA_EDMA;
  engine = rtCopyExecEngine(rec);
  return CL_SUCCESS;
}
