// Builders of the EDMA descriptors of the copy family. Each writes one edmaUnifyInfo from the
// command's checked operand shapes and device addresses, and returns 0, -5 for a NULL descriptor
// (after "CL_OUT_OF_RESOURCE!") or -30 when a value does not fit its field (nothing written).
#pragma once

#include <stdint.h>

#include <CL/cl.h>

#include "oz_dma_desc.h"

struct _rt_cmd_buffer_shape_info;

// Type 0: a copy (fmt 0) or a fill (fmt 1, fill_value the first four pattern bytes) of the source
// box into the destination; the source region stands for the destination's too.
cl_int ozSetEDMACopyBufferInfo(edmaUnifyInfo* desc, const _rt_cmd_buffer_shape_info* src, uint32_t src_addr,
                               const _rt_cmd_buffer_shape_info* dst, uint32_t dst_addr, uint8_t fmt,
                               uint32_t fill_value);
