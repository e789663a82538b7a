// The EDMA copy and fill descriptor (type 0).
#include "oz_edma.h"

#include <string.h>

#include "rt_copy_cmd.h"
#include "rt_debug.h"

cl_int ozSetEDMACopyBufferInfo(edmaUnifyInfo* desc, const _rt_cmd_buffer_shape_info* src, uint32_t src_addr,
                               const _rt_cmd_buffer_shape_info* dst, uint32_t dst_addr, uint8_t fmt,
                               uint32_t fill_value) {
  using namespace oz_edma;
  if (!desc) return RT_FAIL(CL_OUT_OF_RESOURCES, "CL_OUT_OF_RESOURCE!\n");
  uint8_t staged[kSize];
  memcpy(staged, desc->bytes, kSize);
  OzDescWriter w(staged);
  w.put(desc_type, kTypeCopy);
  w.put(uc_desc_type, kTypeCopy);
  w.put(uc_desc_id, 0);
  w.put(uc_fmt, fmt);
  ozDescPutBox(w, ui_src_addr_0, ui_src_size, ui_src_pitch, src_addr, src->region, src->pitch);
  ozDescPutBox(w, ui_dst_addr_0, ui_dst_size, ui_dst_pitch, dst_addr, src->region, dst->pitch);
  w.putF32(fl_fix8tofp32_min, 0.0f);
  w.putF32(fl_fix8tofp32_scale, 0.0f);
  w.putF32(fl_fp32tofix8_min, 0.0f);
  w.putF32(fl_fp32tofix8_scale, 0.0f);
  w.put(uc_raw_shift, 0);
  w.put(ui_fill_value, fill_value);
  w.put(ui_operation, fmt == kFmtCopy ? kOpCopy : fmt == kFmtFill ? kOpFill : 0);
  cl_int err = ozDescCommit(__func__, w, desc->bytes, staged, kSize);
  if (err != CL_SUCCESS) return err;
  // From uc_desc_type to the operation word: the type word and the allocator's flag are not the
  // builder's.
  ozDescDump("[EnqEdma3][Desc] ", desc->bytes, kType0 + 1, sizeof kType0 / sizeof kType0[0] - 2);
  return CL_SUCCESS;
}
