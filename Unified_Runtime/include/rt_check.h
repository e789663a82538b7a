// Checks shared by several object kinds: identifier names, sub-object origin alignment, and the
// look-up of a command in a batch's optimised command list.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <CL/cl.h>

#include "rt_handle.h"
#include "rt_opted_cmd.h"

// Sub-buffer and LOM-range origins must be multiples of this, unless bypassed by flag.
constexpr uint32_t RT_SUB_BUFFER_ALIGN = 16;

// True when the first length characters of name form an identifier the device compiler takes.
bool rtIsStringValidForHGC(const char* name, size_t length);

// 0, CL_INVALID_MEM_OBJECT or CL_MISALIGNED_SUB_BUFFER_OFFSET for an object of the given kind
// at origin inside parent (NULL when it is not a sub-object).
cl_int subBufferOffsetAlignCheck(_hdl_obj_type_ type, _cl_mem* parent, uint64_t flags, uint64_t origin);

// The index-th node of the given command type (RT_OPTED_CMD_ANY_TYPE: of any type), or NULL.
_rt_batch_opted_cmd_node* rtGetKernelNodeByIdFromOptedCmdList(_rt_batch_opted_cmd_list* list, uint32_t index,
                                                              uint32_t cmd_type);
