// HSE id writers. The writers are not built yet: they write nothing and leave the cursor. The id
// block of a command is the one its command information holds.
#include "oz_hse.h"

#include <CL/cl_ext_zrv.h>

#include "oz_hal.h"

_Ozel_HseInfo* ozCmdInfoHseInfo(void* cmd_info, uint32_t cmd_type) {
  if (!cmd_info) return nullptr;
  if (cmd_type == CL_COMMAND_NDRANGE_KERNEL) return static_cast<_Ozel_KnlInfo*>(cmd_info)->hseInfo();
  return static_cast<_Ozel_CmdInfo*>(cmd_info)->hseInfo();
}

cl_int ozGenOzelHSEWake(_rt_hse_one_direction*, _Ozel_HseInfo*) { return CL_SUCCESS; }
cl_int ozGenOzelHSEWait(_rt_hse_one_direction*, _Ozel_HseInfo*) { return CL_SUCCESS; }
cl_int ozGenGlsuHSEWake(_rt_hse_one_direction*, _Ozel_HseInfo*) { return CL_SUCCESS; }
cl_int ozGenGlsuHSEWait(_rt_hse_one_direction*, _Ozel_HseInfo*) { return CL_SUCCESS; }
cl_int ozGenEdmaHSEWake(_rt_hse_one_direction*, edmaUnifyInfo*) { return CL_SUCCESS; }
cl_int ozGenEdmaHSEWait(_rt_hse_one_direction*, edmaUnifyInfo*) { return CL_SUCCESS; }
