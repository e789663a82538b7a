// The GLSU descriptors: copy and fill, pad and transpose.
#include "oz_glsu.h"

#include <CL/cl_ext_zrv.h>

#include "rt_copy_cmd.h"
#include "rt_debug.h"

namespace {

namespace G = oz_glsu;

// pitch[2] x region[3]; a product beyond 64 bits is handed on as a value no field takes.
uint64_t _ozTotal(uint64_t pitch, uint64_t region) {
  // The builtin stores the wrapped product and reports the overflow: 2^33 x 2^31 would wrap to 0
  // and look like a valid total. Returning UINT64_MAX instead makes the field check refuse the
  // whole descriptor.
  uint64_t v = 0;
  return __builtin_mul_overflow(pitch, region, &v) ? UINT64_MAX : v;
}

// Both boxes and their totals; the destination takes the given region.
void _ozGlsuBoxes(OzDescWriter& w, const _rt_cmd_buffer_shape_info* src, uint32_t src_addr,
                  const _rt_cmd_buffer_shape_info* dst, uint32_t dst_addr, const uint64_t dst_region[4]) {
  // The region comes in apart from dst because a copy or fill passes the source's region here, and
  // dst then supplies only its pitches. With pitch[2] = 4096 and region[3] = 2 a total is 8192.
  ozDescPutBox(w, G::src_addr, G::src_region, G::src_pitch, src_addr, src->region, src->pitch);
  w.put(G::src_total, _ozTotal(src->pitch[2], src->region[3]));
  ozDescPutBox(w, G::dst_addr, G::dst_region, G::dst_pitch, dst_addr, dst_region, dst->pitch);
  w.put(G::dst_total, _ozTotal(dst->pitch[2], dst_region[3]));
}

// The words every GLSU copy-family descriptor writes after its boxes.
void _ozGlsuTail(OzDescWriter& w, uint32_t const_enable, const uint32_t border[4], uint32_t op) {
  w.put(G::const_enable, const_enable);
  // Copy, fill and transpose pass no border array; their four fields are still written, as 0.
  for (int i = 0; i < 4; ++i) w.put(G::border[i], border ? border[i] : 0);
  w.put(G::word_60, 0);
  w.put(G::word_64, 1);
  w.put(G::operation, op);
  w.put(G::word_6c, 0);
}

}  // namespace

cl_int ozSetGLSUCopyBufferInfo(GLSUDesc* desc, const _rt_cmd_buffer_shape_info* src, uint32_t src_addr,
                               const _rt_cmd_buffer_shape_info* dst, uint32_t dst_addr, uint8_t op,
                               uint32_t fill_value, uint32_t elem_size) {
  // __func__ is taken outside the lambda, where it names this builder; inside it would read
  // "operator()".
  return ozDescWrite(__func__, desc ? desc->bytes : nullptr, G::kSize, nullptr, 0, [&](OzDescWriter& w) {
    _ozGlsuBoxes(w, src, src_addr, dst, dst_addr, src->region);
    if (op == G::kOpCopy) {
      w.put(G::elem_size, 1);
      w.put(G::const_value, 0);
      w.put(G::op_word, G::kWordCopy);
    } else if (op == G::kOpFill) {
      w.put(G::elem_size, elem_size);
      w.put(G::const_value, fill_value);
      w.put(G::op_word, G::kWordFill);
    }
    // The operation field receives op itself, also for an op that matched neither branch above.
    _ozGlsuTail(w, 1, nullptr, op);
  });
}

cl_int ozSetGLSUCopyBufferPadInfo(GLSUDesc* desc, const _rt_cmd_copy_buffer_universal* rec, uint32_t src_addr,
                                  uint32_t dst_addr) {
  return ozDescWrite(__func__, desc ? desc->bytes : nullptr, G::kSize, nullptr, 0, [&](OzDescWriter& w) {
    const _rt_cmd_buffer_shape_info& d = rec->rt_dst_buf[0];
    // In the other border modes both the constant and its enable word are 0, while the four
    // borders are still written.
    const bool constant = rec->mode == CL_BORDER_CONSTANT;
    _ozGlsuBoxes(w, &rec->rt_src_buf[0], src_addr, &d, dst_addr, d.region);
    w.put(G::elem_size, rec->pixel_size);
    w.put(G::const_value, constant ? rec->value : 0);
    w.put(G::op_word, G::kWordPad);
    _ozGlsuTail(w, constant ? 1 : 0, rec->border, G::kOpPad);
  });
}

cl_int ozSetGLSUCopyBufferTransposeInfo(GLSUDesc* desc, const _rt_cmd_copy_buffer_universal* rec, uint32_t src_addr,
                                        uint32_t dst_addr) {
  return ozDescWrite(__func__, desc ? desc->bytes : nullptr, G::kSize, nullptr, 0, [&](OzDescWriter& w) {
    const _rt_cmd_buffer_shape_info& d = rec->rt_dst_buf[0];
    // Each box needs its own region, since transposing exchanges extents: a 4 x 8 source becomes
    // an 8 x 4 destination.
    _ozGlsuBoxes(w, &rec->rt_src_buf[0], src_addr, &d, dst_addr, d.region);
    w.put(G::elem_size, rec->pixel_size);
    w.put(G::const_value, 0);
    w.put(G::op_word, G::kWordTranspose);
    _ozGlsuTail(w, 1, nullptr, G::kOpTranspose);
  });
}
