// Swap.
#include <CL/cl_ext_zrv.h>

#include "rt_copy_setup.h"

cl_int RtCmdSetupSwap::IsValid() { return CheckDescType(CL_COMMAND_COPY_BUFFER_SWAP_ZRV); }
cl_int RtCmdSetupSwap::FillBufferInfo() { return RefuseUnbuilt(CL_COMMAND_COPY_BUFFER_SWAP_ZRV); }

cl_int rtCmdExecSwap(cl_device_id device_id, _cl_device* device, _rt_event* event, uint32_t& engine, bool& sync) {
  (void)device_id, (void)device, (void)engine, (void)sync;
  return rtCopyExecUnbuilt(event, CL_COMMAND_COPY_BUFFER_SWAP_ZRV, CL_COMMAND_COPY_BUFFER_SWAP_ZRV,
                           "CL_COMMAND_COPY_BUFFER_SWAP_ZRV", __func__);
}
