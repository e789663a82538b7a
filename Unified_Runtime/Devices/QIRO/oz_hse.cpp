// HSE id writers. The command information records and their id blocks are not built yet: the
// writers write nothing and leave the cursor, and no command information has an id block.
#include "oz_hse.h"

_Ozel_HseInfo* ozCmdInfoHseInfo(void*, uint32_t) { return nullptr; }

cl_int ozGenOzelHSEWake(_rt_hse_one_direction*, _Ozel_HseInfo*) { return CL_SUCCESS; }
cl_int ozGenOzelHSEWait(_rt_hse_one_direction*, _Ozel_HseInfo*) { return CL_SUCCESS; }
cl_int ozGenGlsuHSEWake(_rt_hse_one_direction*, _Ozel_HseInfo*) { return CL_SUCCESS; }
cl_int ozGenGlsuHSEWait(_rt_hse_one_direction*, _Ozel_HseInfo*) { return CL_SUCCESS; }
cl_int ozGenEdmaHSEWake(_rt_hse_one_direction*, edmaUnifyInfo*) { return CL_SUCCESS; }
cl_int ozGenEdmaHSEWait(_rt_hse_one_direction*, edmaUnifyInfo*) { return CL_SUCCESS; }
