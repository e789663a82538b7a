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

// Types 9 (modes 0 to 3, unpack) and 12 (modes 4 and 5, pack), uc_desc_type 9 for both: layout A
// with uc_fmt 0x63 + mode and, at 71, the record's pos_flag for unpack and 1 - pos_flag for pack.
cl_int ozSetEDMACopyBufferFmtCVTInfo(edmaUnifyInfo* desc, const _rt_cmd_copy_buffer_universal* rec,
                                     uint32_t src_addr, uint32_t dst_addr);
// Type 8: uc_fmt 0x60 + mode, one block per source of the record (the blocks past them zero), the
// destination block and the sample size.
cl_int ozSetEDMACopyBufferMergeInfo(edmaUnifyInfo* desc, const _rt_cmd_copy_buffer_universal* rec,
                                    const uint32_t src_addr[4], uint32_t dst_addr);
// Type 7: uc_fmt 0x5D + mode, the source block, the enabled destinations packed into slots 0 up
// (a disabled one writes the neutral shape, region 1 and pitch 1, into the next slot without
// taking it), the effective channel mask and the source pixel size.
cl_int ozSetEDMACopyBufferSplitInfo(edmaUnifyInfo* desc, const _rt_cmd_copy_buffer_universal* rec,
                                    uint32_t src_addr, const uint32_t dst_addr[4]);
// Layout A with the record's pixel size (swap: swap unit) at 71: type 6 with uc_fmt 0x5A + mode,
// type 13 with 0x6B for mode 0 and 0x6C for any other, type 10 with 0.
cl_int ozSetEDMACopyBufferRotateInfo(edmaUnifyInfo* desc, const _rt_cmd_copy_buffer_universal* rec,
                                     uint32_t src_addr, uint32_t dst_addr);
cl_int ozSetEDMACopyBufferFlipInfo(edmaUnifyInfo* desc, const _rt_cmd_copy_buffer_universal* rec,
                                   uint32_t src_addr, uint32_t dst_addr);
cl_int ozSetEDMACopyBufferSwapInfo(edmaUnifyInfo* desc, const _rt_cmd_copy_buffer_universal* rec,
                                   uint32_t src_addr, uint32_t dst_addr);
// Type 19: 500 (constant) or 501 (replicate), the pixel size, the source's width and height,
// the borders, each side's row pitch and rows per slice (pitch[1] / pitch[0]), the constant in
// constant mode, the two addresses.
cl_int ozSetEDMACopyBufferPadInfo(edmaUnifyInfo* desc, const _rt_cmd_copy_buffer_universal* rec,
                                  uint32_t src_addr, uint32_t dst_addr);
// Types 30 to 33, user modes 0 to 3: the type word, each source's address and pitch[0], each
// destination's, the parameters. The record must hold exactly the mode's operands and
// parameters (-30 otherwise).
cl_int ozSetEDMACopyBufferUser0Mode0Info(edmaUnifyInfo* desc, const _rt_cmd_copy_buffer_universal* rec,
                                         const uint32_t* src_addr, const uint32_t* dst_addr);
cl_int ozSetEDMACopyBufferUser0Mode1Info(edmaUnifyInfo* desc, const _rt_cmd_copy_buffer_universal* rec,
                                         const uint32_t* src_addr, const uint32_t* dst_addr);
cl_int ozSetEDMACopyBufferUser0Mode2Info(edmaUnifyInfo* desc, const _rt_cmd_copy_buffer_universal* rec,
                                         const uint32_t* src_addr, const uint32_t* dst_addr);
cl_int ozSetEDMACopyBufferUser0Mode3Info(edmaUnifyInfo* desc, const _rt_cmd_copy_buffer_universal* rec,
                                         const uint32_t* src_addr, const uint32_t* dst_addr);
