// Colour conversion and advanced colour conversion.
#include <CL/cl_ext_zrv.h>

#include "rt_copy_setup.h"

cl_int RtCmdSetupColorCVT::IsValid() { return CheckDescType(CL_COMMAND_COPY_BUFFER_COLORCVT_ZRV); }
cl_int RtCmdSetupColorCVT::FillBufferInfo() { return RefuseUnbuilt(CL_COMMAND_COPY_BUFFER_COLORCVT_ZRV); }
cl_int RtCmdSetupColorCVTAdvance::IsValid() { return CheckDescType(CL_COMMAND_COPY_BUFFER_COLORCVT_ADV_ZRV); }
cl_int RtCmdSetupColorCVTAdvance::FillBufferInfo() { return RefuseUnbuilt(CL_COMMAND_COPY_BUFFER_COLORCVT_ADV_ZRV); }

cl_int rtCmdExecColorCVT(cl_device_id device_id, _cl_device* device, _rt_event* event, uint32_t& engine, bool& sync,
                         bool advanced) {
  (void)device_id, (void)device, (void)engine, (void)sync;
  const uint32_t type = advanced ? CL_COMMAND_COPY_BUFFER_COLORCVT_ADV_ZRV : CL_COMMAND_COPY_BUFFER_COLORCVT_ZRV;
  return rtCopyExecUnbuilt(event, type, type,
                           advanced ? "CL_COMMAND_COPY_BUFFER_COLORCVT_ADV_ZRV" : "CL_COMMAND_COPY_BUFFER_COLORCVT_ZRV",
                           __func__);
}
