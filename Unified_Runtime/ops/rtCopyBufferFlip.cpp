// Flip.
#include <CL/cl_ext_zrv.h>

#include "rt_copy_setup.h"

cl_int RtCmdSetupFlip::IsValid() { return CheckDescType(CL_COMMAND_COPY_BUFFER_FLIP_ZRV); }
cl_int RtCmdSetupFlip::FillBufferInfo() { return RefuseUnbuilt(CL_COMMAND_COPY_BUFFER_FLIP_ZRV); }

cl_int rtCmdExecFlip(cl_device_id device_id, _cl_device* device, _rt_event* event, uint32_t& engine, bool& sync) {
  (void)device_id, (void)device, (void)engine, (void)sync;
  return rtCopyExecUnbuilt(event, CL_COMMAND_COPY_BUFFER_FLIP_ZRV, CL_COMMAND_COPY_BUFFER_FLIP_ZRV,
                           "CL_COMMAND_COPY_BUFFER_FLIP_ZRV", __func__);
}
