// Builders of the GLSU descriptors of the copy family: copy and fill, pad, transpose.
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

struct _rt_cmd_copy_buffer_universal;

// Pad: element size = pixel size, each box with its own region, constant enable (1 in constant
// mode) and the constant, the borders top, bottom, left, right as bytes, operation 0, word 6.
cl_int ozSetGLSUCopyBufferPadInfo(GLSUDesc* desc, const _rt_cmd_copy_buffer_universal* rec, uint32_t src_addr,
                                  uint32_t dst_addr);
// Transpose: element size = pixel size, each box with its own region, operation 2, word 6.
cl_int ozSetGLSUCopyBufferTransposeInfo(GLSUDesc* desc, const _rt_cmd_copy_buffer_universal* rec, uint32_t src_addr,
                                        uint32_t dst_addr);
