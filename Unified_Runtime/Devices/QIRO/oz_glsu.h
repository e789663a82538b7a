// Builder of the GLSU copy and fill descriptor.
#pragma once

#include <stdint.h>

#include <CL/cl.h>

#include "oz_dma_desc.h"

struct _rt_cmd_buffer_shape_info;

// op 0 copies (element size 1, constant 0 whatever is passed), op 1 fills elem_size-byte
// elements of fill_value; another op leaves the element size, constant and operation word as
// they are. The source region stands for the destination's too. 0, -5 for a NULL descriptor
// (after "CL_OUT_OF_RESOURCE!"), -30 when a value does not fit its field (nothing written).
cl_int ozSetGLSUCopyBufferInfo(GLSUDesc* desc, const _rt_cmd_buffer_shape_info* src, uint32_t src_addr,
                               const _rt_cmd_buffer_shape_info* dst, uint32_t dst_addr, uint8_t op,
                               uint32_t fill_value, uint32_t elem_size);
