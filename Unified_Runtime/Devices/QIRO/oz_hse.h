// HSE wait and wake ids in device commands: the writers that put a command event's paired sync
// ids into its command information or its EDMA HSE descriptors.
#pragma once

#include <stdint.h>

#include <CL/cl.h>

struct _rt_hse_one_direction;
struct _Ozel_HseInfo;
struct edmaUnifyInfo;

// The HSE id block of the command information the back end made for a kernel or copy event.
_Ozel_HseInfo* ozCmdInfoHseInfo(void* cmd_info, uint32_t cmd_type);

// Each writes the direction's ready ids, from its cursor on, and moves the cursor past its
// entries; entries without a vid are logged and left out. -30, with nothing written and the
// cursor kept, when there are entries but no record to write into or more ready ids than it
// holds (4 in an _Ozel_HseInfo, 32 in an EDMA HSE descriptor).
cl_int ozGenCmdHSEWait(_rt_hse_one_direction* dir, _Ozel_HseInfo* info, const char* name);
cl_int ozGenCmdHSEWake(_rt_hse_one_direction* dir, _Ozel_HseInfo* info, const char* name);
cl_int ozGenOzelHSEWake(_rt_hse_one_direction* dir, _Ozel_HseInfo* info);
cl_int ozGenOzelHSEWait(_rt_hse_one_direction* dir, _Ozel_HseInfo* info);
cl_int ozGenGlsuHSEWake(_rt_hse_one_direction* dir, _Ozel_HseInfo* info);
cl_int ozGenGlsuHSEWait(_rt_hse_one_direction* dir, _Ozel_HseInfo* info);
cl_int ozGenEdmaHSEWake(_rt_hse_one_direction* dir, edmaUnifyInfo* desc);
cl_int ozGenEdmaHSEWait(_rt_hse_one_direction* dir, edmaUnifyInfo* desc);
