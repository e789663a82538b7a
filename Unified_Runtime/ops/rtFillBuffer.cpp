// Buffer fill and four-dimensional fill.
#include <CL/cl_ext_zrv.h>

#include "rt_copy_setup.h"

cl_int RtCmdSetupFillBuffer::IsValid() {
  cl_int err = CheckDescType(CL_COMMAND_FILL_BUFFER);
  if (err != CL_SUCCESS) return err;
  return dmaType() == 0 ? CL_INVALID_DMA_TYPE_ZRV : CL_SUCCESS;
}

cl_int RtCmdSetupFillBuffer::FillBufferInfo() { return RefuseUnbuilt(CL_COMMAND_FILL_BUFFER); }

cl_int RtCmdSetupFillBuffer4D::IsValid() {
  cl_int err = CheckDescType(CL_COMMAND_FILL_BUFFER_4D_ZRV);
  if (err != CL_SUCCESS) return err;
  return dmaType() == 0 ? CL_INVALID_DMA_TYPE_ZRV : CL_SUCCESS;
}

cl_int RtCmdSetupFillBuffer4D::FillBufferInfo() {
  return RefuseUnbuilt(is_4D ? CL_COMMAND_FILL_BUFFER_4D_ZRV : CL_COMMAND_FILL_BUFFER);
}

cl_int rtCmdExecFillBuffer4D(cl_device_id device_id, _cl_device* device, _rt_event* event, uint32_t& engine,
                             bool& sync) {
  (void)device_id, (void)device, (void)engine, (void)sync;
  return rtCopyExecUnbuilt(event, CL_COMMAND_FILL_BUFFER, CL_COMMAND_FILL_BUFFER_4D_ZRV,
                           "CL_COMMAND_FILL_BUFFER_4D_ZRV", __func__);
}

cl_int rtCmdHostFillBuffer(cl_device_id device_id, _cl_device* device, _rt_event* event) {
  (void)device_id, (void)device;
  return rtCopyExecUnbuilt(event, CL_COMMAND_FILL_BUFFER, CL_COMMAND_FILL_BUFFER_4D_ZRV,
                           "CL_COMMAND_FILL_BUFFER_4D_ZRV", __func__);
}
