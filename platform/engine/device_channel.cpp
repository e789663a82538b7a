// Sample and channel transforms of the device model. Each works row by row over the rows every
// box has (dimensions 1 to 3, each box at its own pitches) and, in a row, over the samples or
// pixels every box holds whole; nothing outside that is read or written.
#include "device_channel.h"

#include <string.h>

#include <algorithm>
#include <vector>

#include "device_box.h"
#include "device_layout.h"
#include "device_text.h"

namespace ozdev {

namespace {

// A box with its host bytes.
struct Reached {
  Box box;
  uint8_t* host = nullptr;
};

bool reach(Bus& bus, const Box& b, const char* side, uint64_t max_bytes, Reached* out, std::string* why) {
  out->box = b;
  return locateBox(bus, b, side, max_bytes, &out->host, why);
}

// The rows of dimensions 1 to 3 that every box has.
struct Rows {
  uint32_t n[3] = {UINT32_MAX, UINT32_MAX, UINT32_MAX};
  void common(const Box& b) {
    for (int d = 0; d < 3; ++d) n[d] = std::min(n[d], b.size[d + 1]);
  }
  template <typename Row>
  void each(Row row) const {
    for (uint32_t w = 0; w < n[2]; ++w)
      for (uint32_t z = 0; z < n[1]; ++z)
        for (uint32_t y = 0; y < n[0]; ++y) row(y, z, w);
  }
};

// ---- Format conversion -----------------------------------------------------------------------
// Sample i of a packed row sits at bits i*b .. i*b+b-1 of the row read as a little-endian bit
// stream (bit k is bit k % 8 of byte k / 8).
inline uint32_t readBits(const uint8_t* p, uint64_t i, uint32_t b) {
  const uint64_t bit = i * b;
  const uint8_t* q = p + bit / 8;
  const uint32_t shift = static_cast<uint32_t>(bit % 8);
  uint32_t v = q[0];
  if (shift + b > 8) v |= uint32_t{q[1]} << 8;
  if (shift + b > 16) v |= uint32_t{q[2]} << 16;
  return (v >> shift) & ((1u << b) - 1);
}

// Writes the b-bit sample i, keeping the neighbouring bits of the bytes it shares.
inline void writeBits(uint8_t* p, uint64_t i, uint32_t b, uint32_t v) {
  const uint64_t bit = i * b;
  uint8_t* q = p + bit / 8;
  const uint32_t shift = static_cast<uint32_t>(bit % 8);
  const uint32_t mask = ((1u << b) - 1) << shift, bits = (v << shift) & mask;
  for (uint32_t k = 0; 8 * k < shift + b; ++k)
    q[k] = static_cast<uint8_t>((q[k] & ~(mask >> (8 * k))) | (bits >> (8 * k)));
}

bool formatConvert(Bus& bus, const uint8_t* d, uint32_t type, uint64_t max_bytes, std::string* why) {
  static const uint32_t kBits[6] = {8, 10, 12, 14, 10, 12};
  const uint32_t fmt = static_cast<uint32_t>(get(d, edma::uc_fmt));
  const uint32_t pos = static_cast<uint32_t>(get(d, xform::byte71));
  const bool unpack = fmt >= 0x63 && fmt <= 0x66;
  const bool pack = fmt == 0x67 || fmt == 0x68;
  if (get(d, edma::uc_desc_type) != xform::kUnpack || (type == xform::kUnpack ? !unpack : !pack) || pos > 1) {
    *why = format("EDMA format conversion type %u with uc_desc_type %u, uc_fmt 0x%x and position byte %u", type,
                  static_cast<unsigned>(get(d, edma::uc_desc_type)), fmt, pos);
    return false;
  }
  const uint32_t b = kBits[fmt - 0x63];
  Reached s, t;
  if (!reach(bus, boxOf(d, edma::src_addr, edma::src_size, edma::src_pitch), "source", max_bytes, &s, why) ||
      !reach(bus, boxOf(d, edma::dst_addr, edma::dst_size, edma::dst_pitch), "destination", max_bytes, &t, why))
    return false;
  Rows rows;
  rows.common(s.box);
  rows.common(t.box);
  // Unpack: position 0 keeps the sample in the low bits, 1 moves it to the top. Pack: position
  // 1 takes the low b bits, 0 the top b; with the runtime's negation of the pack flag, unpack and
  // pack with one application flag undo each other.
  const uint32_t up = 16 - b;
  if (unpack) {
    const uint64_t n = std::min<uint64_t>(uint64_t{s.box.size[0]} * 8 / b, t.box.size[0] / 2);
    rows.each([&](uint32_t y, uint32_t z, uint32_t w) {
      const uint8_t* in = s.host + rowAt(s.box, y, z, w);
      uint8_t* out = t.host + rowAt(t.box, y, z, w);
      if (b == 8) {
        for (uint64_t i = 0; i < n; ++i) {
          const uint32_t v = pos ? uint32_t{in[i]} << 8 : in[i];
          out[2 * i] = static_cast<uint8_t>(v);
          out[2 * i + 1] = static_cast<uint8_t>(v >> 8);
        }
        return;
      }
      const uint32_t mask = (1u << b) - 1, shift_up = pos ? up : 0;
      uint64_t i = 0;
      // Samples whose 4-byte window lies in the row, then the rest a byte at a time.
      for (; i < n && (i * b) / 8 + 4 <= s.box.size[0]; ++i) {
        uint32_t word;
        memcpy(&word, in + (i * b) / 8, 4);
        const uint32_t v = ((word >> ((i * b) % 8)) & mask) << shift_up;
        out[2 * i] = static_cast<uint8_t>(v);
        out[2 * i + 1] = static_cast<uint8_t>(v >> 8);
      }
      for (; i < n; ++i) {
        const uint32_t v = readBits(in, i, b) << shift_up;
        out[2 * i] = static_cast<uint8_t>(v);
        out[2 * i + 1] = static_cast<uint8_t>(v >> 8);
      }
    });
    return true;
  }
  const uint64_t n = std::min<uint64_t>(s.box.size[0] / 2, uint64_t{t.box.size[0]} * 8 / b);
  rows.each([&](uint32_t y, uint32_t z, uint32_t w) {
    const uint8_t* in = s.host + rowAt(s.box, y, z, w);
    uint8_t* out = t.host + rowAt(t.box, y, z, w);
    for (uint64_t i = 0; i < n; ++i) {
      const uint32_t v = in[2 * i] | (uint32_t{in[2 * i + 1]} << 8);
      writeBits(out, i, b, pos ? v & ((1u << b) - 1) : v >> up);
    }
  });
  return true;
}

// ---- Merge and split -------------------------------------------------------------------------
// One row of c channels of Q-byte samples; C is c when known at compile time (else 0).
template <int C, int Q>
void interleaveRow(uint8_t* out, const uint8_t* const* in, uint32_t c, uint64_t n) {
  const uint32_t ch = C ? C : c;
  // Local copies: the compiler cannot know out does not alias the pointer array.
  const uint8_t* p[4] = {in[0], ch > 1 ? in[1] : nullptr, ch > 2 ? in[2] : nullptr, ch > 3 ? in[3] : nullptr};
  for (uint64_t x = 0; x < n; ++x) {
    uint8_t* o = out + x * ch * Q;
#pragma GCC unroll 4
    for (uint32_t k = 0; k < ch; ++k) memmove(o + k * Q, p[k] + x * Q, Q);
  }
}

template <int C, int Q>
void deinterleaveRow(const uint8_t* in, uint32_t c, uint8_t* const* out, const uint32_t* channel, uint32_t n_out,
                     uint64_t n) {
  const uint32_t ch = C ? C : c;
  if (C && n_out == ch) {
    // Every channel: one pass over the source.
    uint8_t* p[4] = {out[0], out[1], ch > 2 ? out[2] : nullptr, ch > 3 ? out[3] : nullptr};
    for (uint64_t x = 0; x < n; ++x) {
      const uint8_t* i = in + x * ch * Q;
#pragma GCC unroll 4
      for (uint32_t k = 0; k < ch; ++k) memmove(p[k] + x * Q, i + k * Q, Q);
    }
    return;
  }
  for (uint32_t j = 0; j < n_out; ++j) {
    const uint8_t* src = in + channel[j] * Q;
    uint8_t* dst = out[j];
    for (uint64_t x = 0; x < n; ++x) memmove(dst + x * Q, src + x * ch * Q, Q);
  }
}

// The row function for c channels of q bytes, with the common channel counts unrolled.
template <template <int, int> class Pick>
auto rowFor(uint32_t c, uint32_t q) {
  if (q == 1) return c == 2 ? Pick<2, 1>::fn : c == 3 ? Pick<3, 1>::fn : c == 4 ? Pick<4, 1>::fn : Pick<0, 1>::fn;
  return c == 2 ? Pick<2, 2>::fn : c == 3 ? Pick<3, 2>::fn : c == 4 ? Pick<4, 2>::fn : Pick<0, 2>::fn;
}
template <int C, int Q>
struct Interleave {
  static constexpr auto fn = interleaveRow<C, Q>;
};
template <int C, int Q>
struct Deinterleave {
  static constexpr auto fn = deinterleaveRow<C, Q>;
};

bool merge(Bus& bus, const uint8_t* d, uint64_t max_bytes, std::string* why) {
  const uint32_t fmt = static_cast<uint32_t>(get(d, edma::uc_fmt));
  const uint32_t q = static_cast<uint32_t>(get(d, xform::merge_sample));
  if (get(d, edma::uc_desc_type) != xform::kMerge || fmt < 0x60 || fmt > 0x62 || (q != 1 && q != 2)) {
    *why = format("EDMA merge with uc_desc_type %u, uc_fmt 0x%x and sample size %u",
                  static_cast<unsigned>(get(d, edma::uc_desc_type)), fmt, q);
    return false;
  }
  const uint32_t c = fmt - 0x60 + 2;
  Reached src[4], dst;
  Rows rows;
  uint64_t n = UINT64_MAX;
  for (uint32_t k = 0; k < c; ++k) {
    if (!reach(bus, blockAt(d, xform::kMergeSrc + 32 * k), format("source %u", k).c_str(), max_bytes, &src[k], why))
      return false;
    rows.common(src[k].box);
    n = std::min<uint64_t>(n, src[k].box.size[0] / q);
  }
  if (!reach(bus, blockAt(d, xform::kMergeDst), "destination", max_bytes, &dst, why)) return false;
  rows.common(dst.box);
  n = std::min<uint64_t>(n, dst.box.size[0] / (c * q));
  const auto row = rowFor<Interleave>(c, q);
  rows.each([&](uint32_t y, uint32_t z, uint32_t w) {
    const uint8_t* in[4];
    for (uint32_t k = 0; k < c; ++k) in[k] = src[k].host + rowAt(src[k].box, y, z, w);
    row(dst.host + rowAt(dst.box, y, z, w), in, c, n);
  });
  return true;
}

bool split(Bus& bus, const uint8_t* d, uint64_t max_bytes, std::string* why) {
  const uint32_t fmt = static_cast<uint32_t>(get(d, edma::uc_fmt));
  const uint32_t pixel = static_cast<uint32_t>(get(d, xform::split_pixel));
  const uint32_t c = fmt >= 0x5D && fmt <= 0x5F ? fmt - 0x5D + 2 : 0;
  const uint32_t mask = static_cast<uint32_t>(get(d, xform::split_mask)) & ((1u << c) - 1);
  const uint32_t q = c ? pixel / c : 0;
  if (get(d, edma::uc_desc_type) != xform::kSplit || c == 0 || (q != 1 && q != 2) || pixel != c * q || mask == 0) {
    *why = format("EDMA split with uc_desc_type %u, uc_fmt 0x%x, pixel size %u and channel mask 0x%x",
                  static_cast<unsigned>(get(d, edma::uc_desc_type)), fmt, pixel,
                  static_cast<unsigned>(get(d, xform::split_mask)));
    return false;
  }
  Reached src, dst[4];
  uint32_t channel[4];
  uint32_t n_out = 0;
  if (!reach(bus, blockAt(d, xform::kSplitSrc), "source", max_bytes, &src, why)) return false;
  Rows rows;
  rows.common(src.box);
  uint64_t n = src.box.size[0] / pixel;
  // The j-th enabled channel goes to slot j.
  for (uint32_t k = 0; k < c; ++k) {
    if (!(mask & (1u << k))) continue;
    Reached& r = dst[n_out];
    if (!reach(bus, blockAt(d, xform::kSplitSlots + 32 * n_out), format("destination slot %u", n_out).c_str(),
               max_bytes, &r, why))
      return false;
    rows.common(r.box);
    n = std::min<uint64_t>(n, r.box.size[0] / q);
    channel[n_out++] = k;
  }
  const auto row = rowFor<Deinterleave>(c, q);
  rows.each([&](uint32_t y, uint32_t z, uint32_t w) {
    uint8_t* out[4];
    for (uint32_t j = 0; j < n_out; ++j) out[j] = dst[j].host + rowAt(dst[j].box, y, z, w);
    row(src.host + rowAt(src.box, y, z, w), c, out, channel, n_out, n);
  });
  return true;
}

}  // namespace

bool channelTransform(Bus& bus, const uint8_t* desc, uint32_t type, uint64_t max_bytes, std::string* why) {
  switch (type) {
    case xform::kUnpack:
    case xform::kPack:
      return formatConvert(bus, desc, type, max_bytes, why);
    case xform::kMerge:
      return merge(bus, desc, max_bytes, why);
    case xform::kSplit:
      return split(bus, desc, max_bytes, why);
    default:
      *why = format("EDMA descriptor type %u is not modelled", type);
      return false;
  }
}

}  // namespace ozdev
