// User-defined EDMA modes.
#include <CL/cl_ext_zrv.h>

#include "rt_copy_setup.h"

cl_int RtCmdSetupUserDef::IsValid() { return CheckDescType(CL_COMMAND_COPY_BUFFER_USERDEF_ZRV); }
cl_int RtCmdSetupUserDef::FillBufferInfo() { return RefuseUnbuilt(CL_COMMAND_COPY_BUFFER_USERDEF_ZRV); }

cl_int rtCmdExecUserDef(cl_device_id device_id, _cl_device* device, _rt_event* event, uint32_t& engine, bool& sync) {
  (void)device_id, (void)device, (void)engine, (void)sync;
  return rtCopyExecUnbuilt(event, CL_COMMAND_COPY_BUFFER_USERDEF_ZRV, CL_COMMAND_COPY_BUFFER_USERDEF_ZRV,
                           "CL_COMMAND_COPY_BUFFER_USERDEF_ZRV", __func__);
}
