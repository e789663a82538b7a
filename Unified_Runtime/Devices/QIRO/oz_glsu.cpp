// The GLSU copy and fill descriptor.
#include "oz_glsu.h"

#include "rt_copy_cmd.h"
#include "rt_debug.h"

namespace {

// pitch[2] x region[3]; a product beyond 64 bits is handed on as a value no field takes.
uint64_t _ozTotal(uint64_t pitch, uint64_t region) {
  uint64_t v = 0;
  return __builtin_mul_overflow(pitch, region, &v) ? UINT64_MAX : v;
}

}  // namespace

cl_int ozSetGLSUCopyBufferInfo(GLSUDesc* desc, const _rt_cmd_buffer_shape_info* src, uint32_t src_addr,
                               const _rt_cmd_buffer_shape_info* dst, uint32_t dst_addr, uint8_t op,
                               uint32_t fill_value, uint32_t elem_size) {
  namespace G = oz_glsu;
  return ozDescWrite(__func__, desc ? desc->bytes : nullptr, G::kSize, nullptr, 0, [&](OzDescWriter& w) {
    ozDescPutBox(w, G::src_addr, G::src_region, G::src_pitch, src_addr, src->region, src->pitch);
    w.put(G::src_total, _ozTotal(src->pitch[2], src->region[3]));
    ozDescPutBox(w, G::dst_addr, G::dst_region, G::dst_pitch, dst_addr, src->region, dst->pitch);
    w.put(G::dst_total, _ozTotal(dst->pitch[2], src->region[3]));
    if (op == G::kOpCopy) {
      w.put(G::elem_size, 1);
      w.put(G::const_value, 0);
      w.put(G::op_word, G::kWordCopy);
    } else if (op == G::kOpFill) {
      w.put(G::elem_size, elem_size);
      w.put(G::const_value, fill_value);
      w.put(G::op_word, G::kWordFill);
    }
    w.put(G::const_enable, 1);
    for (const OzDescField& b : G::border) w.put(b, 0);
    w.put(G::word_60, 0);
    w.put(G::word_64, 1);
    w.put(G::operation, op);
    w.put(G::word_6c, 0);
  });
}
