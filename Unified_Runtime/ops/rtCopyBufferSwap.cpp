// Swap: each pair of adjacent units exchanged.
#include <CL/cl_ext_zrv.h>

#include "oz_edma.h"
#include "rt_copy_setup.h"
#include "rt_debug.h"

// Only logs and matches the type; the swap size is not judged until FillBufferInfo.
cl_int RtCmdSetupSwap::IsValid() {
  const auto* d = static_cast<const cl_copy_buffer_swap_desc_zrv*>(desc);
  LogDescHeader(CL_COMMAND_COPY_BUFFER_SWAP_ZRV);
  RT_INFO(".dma_type      = %s\n", rtDmaTypeName(d->dma_type));
  RT_INFO(".swap_size     = %zu\n", d->swap_size);
  RT_INFO(".num_dim       = %zu\n", d->num_dim);
  rtLogBufInfo("src_buf", d->src_buf, d->num_dim);
  rtLogBufInfo("dst_buf", d->dst_buf, d->num_dim);
  return MatchDescType(CL_COMMAND_COPY_BUFFER_SWAP_ZRV);
}

cl_int RtCmdSetupSwap::FillBufferInfo() {
  const auto* d = static_cast<const cl_copy_buffer_swap_desc_zrv*>(desc);
  // Comes first so that a refused swap size returns before the DMA type and the shapes are
  // recorded. This early return does not go through HandOver.
  cl_int err = rtRecordPixelUnit(rt_desc, d->swap_size, "FillBufferInfo");
  if (err != CL_SUCCESS) return err;
  rt_desc->dma_type = rtRecordDmaType(d->dma_type);
  return HandOver(rtGetSrcDstShapes(&d->src_buf, &d->dst_buf, rt_desc, d->num_dim));
}

cl_int rtCmdExecSwap(cl_device_id device_id, _cl_device* device, _rt_event* event, uint32_t& engine, bool& sync) {
  // The swap needs no steps of its own at execution: it lends its EDMA filler to the routine the
  // rotation uses too.
  return rtCopyExecPixelOp(device_id, device, event, engine, sync, CL_COMMAND_COPY_BUFFER_SWAP_ZRV,
                           "CL_COMMAND_COPY_BUFFER_SWAP_ZRV", __func__, ozSetEDMACopyBufferSwapInfo);
}
