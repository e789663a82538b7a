// Pad.
#include <CL/cl_ext_zrv.h>

#include "rt_copy_setup.h"

cl_int RtCmdSetupPad::IsValid() { return CheckDescType(CL_COMMAND_COPY_BUFFER_PAD_ZRV); }
cl_int RtCmdSetupPad::FillBufferInfo() { return RefuseUnbuilt(CL_COMMAND_COPY_BUFFER_PAD_ZRV); }

cl_int rtCmdExecPad(cl_device_id device_id, _cl_device* device, _rt_event* event, uint32_t& engine, bool& sync) {
  (void)device_id, (void)device, (void)engine, (void)sync;
  return rtCopyExecUnbuilt(event, CL_COMMAND_COPY_BUFFER_PAD_ZRV, CL_COMMAND_COPY_BUFFER_PAD_ZRV,
                           "CL_COMMAND_COPY_BUFFER_PAD_ZRV", __func__);
}
