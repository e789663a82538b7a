// Format conversion: packed 8-, 10-, 12- and 14-bit samples into 16-bit ones and back.
#include <CL/cl_ext_zrv.h>

#include "oz_edma.h"
#include "rt_copy_setup.h"
#include "rt_debug.h"

namespace {

// Converts between packed and 16-bit samples in two phases. IsValid logs the request and checks
// the arrays and the source width, FillBufferInfo stores mode, position flag and shapes in the
// record, and rtCmdExecFmtCVT passes the descriptor builder to the shared pixel operation. The
// mode value indexes the name table and both width tables, so their order must agree.
const char* const kModeNames[] = {"FMTCVT_U8_TO_U16",  "FMTCVT_U10_TO_U16", "FMTCVT_U12_TO_U16",
                                  "FMTCVT_U14_TO_U16", "FMTCVT_U16_TO_U10", "FMTCVT_U16_TO_U12"};
constexpr uint32_t kModes = sizeof kModeNames / sizeof kModeNames[0];

const char* _rtFmtCVTModeName(uint32_t mode) { return mode < kModes ? kModeNames[mode] : "CL_FMTCVT_MODE_UNKNOWN"; }

bool _rtArraysGiven(const cl_buf_info& b) { return b.origin && b.region && b.pitch; }

}  // namespace

// Mode and pos_flag are bounded before they are cut to bytes, so a large value cannot turn into a
// valid one.
cl_int _rtBatchCopyBufferFmtCVT(const cl_copy_buffer_fmtcvt_desc_zrv* d, _rt_cmd_copy_buffer_universal* rec) {
  if (d->mode >= kModes) return RT_FAIL(CL_INVALID_COPY_MODE_ZRV, "FmtCVT Mode %u is unknown.\n", d->mode);
  if (d->pos_flag >= 2) return RT_FAIL(CL_INVALID_VALUE, "pos_flag %u is undefined.\n", d->pos_flag);
  rec->mode = static_cast<uint8_t>(d->mode);
  rec->pos_flag = static_cast<uint8_t>(d->pos_flag);
  rec->dma_type = rtRecordDmaType(d->dma_type);
  return rtGetSrcDstShapes(&d->src_buf, &d->dst_buf, rec, d->num_dim);
}

cl_int RtCmdSetupFmtCVT::IsValid() {
  const auto* d = static_cast<const cl_copy_buffer_fmtcvt_desc_zrv*>(desc);
  LogDescHeader(CL_COMMAND_COPY_BUFFER_FMTCVT_ZRV);
  RT_INFO(".dma_type      = %s\n", rtDmaTypeName(d->dma_type));
  RT_INFO(".mode          = %s\n", _rtFmtCVTModeName(d->mode));
  RT_INFO(".pos_flag      = %u\n", d->pos_flag);
  RT_INFO(".num_dim       = %zu\n", d->num_dim);
  rtLogBufInfo("src_buf", d->src_buf, d->num_dim);
  rtLogBufInfo("dst_buf", d->dst_buf, d->num_dim);
  // region[0] x 8 bits must hold whole 10-, 12- or 14-bit samples: region[0] a multiple of 5, 3 or 7.
  static const uint32_t kBits[kModes] = {0, 10, 12, 14, 0, 0};
  // The smallest run of whole bytes holding whole samples: four 10-bit samples fill 5 bytes, two
  // 12-bit ones 3, four 14-bit ones 7. A 0 means no width rule.
  static const uint32_t kBytes[kModes] = {0, 5, 3, 7, 0, 0};
  // An unknown mode gets no width rule here; _rtBatchCopyBufferFmtCVT refuses it.
  const uint32_t bits = d->mode < kModes ? kBits[d->mode] : 0;
  // The width rule reads the source region before any other check: nothing is read through an
  // array that is not there.
  if ((d->num_dim != 0 && (!_rtArraysGiven(d->src_buf) || !_rtArraysGiven(d->dst_buf))) ||
      (bits && !d->src_buf.region))
    return RT_FAIL(CL_INVALID_VALUE, "origin, region or pitch of the buffer info is NULL.\n");
  // Testing bits first also keeps the 0 entries from being used as divisors. For 10-bit input,
  // 1280 bytes pass and 1282 leave 2.
  if (bits && d->src_buf.region[0] % kBytes[d->mode] != 0)
    return RT_FAIL(CL_INVALID_VALUE, "Width of bits should be multiple of %u\n", bits);
  return MatchDescType(CL_COMMAND_COPY_BUFFER_FMTCVT_ZRV);
}

cl_int RtCmdSetupFmtCVT::FillBufferInfo() {
  return HandOver(_rtBatchCopyBufferFmtCVT(static_cast<const cl_copy_buffer_fmtcvt_desc_zrv*>(desc), rt_desc));
}

cl_int rtCmdExecFmtCVT(cl_device_id device_id, _cl_device* device, _rt_event* event, uint32_t& engine, bool& sync) {
  return rtCopyExecPixelOp(device_id, device, event, engine, sync, CL_COMMAND_COPY_BUFFER_FMTCVT_ZRV,
                           "CL_COMMAND_COPY_BUFFER_FMTCVT_ZRV", __func__, ozSetEDMACopyBufferFmtCVTInfo);
}
