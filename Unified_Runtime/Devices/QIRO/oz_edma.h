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

struct _rt_cmd_copy_buffer_universal;

// Type 5, the table-driven colour conversion: the pair's mode, each side's plane layout and
// pixel-order code, one plane block per plane of the record (address 0 for a plane not used),
// the alpha value and, when advanced, the record's matrix as c0 c1 c2 o0 c3 c4 c5 o1 c6 c7 c8 o2.
// A pixel format without a pixel-order row or a pair without a mode stops the process.
cl_int ozSetEDMACopyBufferColorCVTInfo(edmaUnifyInfo* desc, const _rt_cmd_copy_buffer_universal* rec,
                                       const uint32_t src_addr[4], const uint32_t dst_addr[4], bool advanced);
// Type 11, RGB565 into RGB (uc_fmt 0x69) or RGBA (0x6A): plane 0 of both sides, the alpha
// placement (0 for an RGBA or BGRA destination, else 1) and the alpha value.
cl_int ozSetEDMACopyBufferRGB565To888Info(edmaUnifyInfo* desc, const _rt_cmd_copy_buffer_universal* rec,
                                          uint32_t src_addr, uint32_t dst_addr);
// Type 20, YUV 4:2:0 semi-planar into YUV 4:4:4 semi-planar: the chroma plane's size and both
// chroma pitches, the four plane addresses (plane 0 of both sides 0 for a chroma-only output).
cl_int ozSetEDMACopyBufferYUV420To444Info(edmaUnifyInfo* desc, const _rt_cmd_copy_buffer_universal* rec,
                                          const uint32_t src_addr[4], const uint32_t dst_addr[4]);
