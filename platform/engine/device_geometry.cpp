// Image-geometry transforms of the device model, slice by slice (a slice: one step of
// dimensions 2 and 3, taken where both boxes have it), each operand at its own pitches.
#include "device_geometry.h"

#include <string.h>

#include <algorithm>
#include <vector>

#include "device_box.h"
#include "device_layout.h"
#include "device_text.h"

namespace ozdev {

namespace {

// One slice of an image: its first byte, row pitch, row bytes and rows.
struct Plane {
  // A view that owns nothing. Row length is in bytes, not pixels, and pitch is the distance
  // between the starts of two rows, so bytes between rows are left alone.
  uint8_t* host;
  uint64_t pitch;
  uint64_t bytes;
  uint64_t rows;
  uint8_t* row(uint64_t y) const { return host + y * pitch; }
};

// The slices both boxes have, in order, by their offsets.
template <typename Slice>
void eachSlice(const Box& a, const Box& b, Slice slice) {
  // Taking the smaller count in each dimension keeps both offsets inside their boxes; further
  // slices of the larger box are neither read nor written.
  const uint32_t nz = std::min(a.size[2], b.size[2]), nw = std::min(a.size[3], b.size[3]);
  for (uint32_t w = 0; w < nw; ++w)
    for (uint32_t z = 0; z < nz; ++z) slice(rowAt(a, 0, z, w), rowAt(b, 0, z, w));
}

// The destination box may be larger than the result, and what lies beyond the result keeps its
// contents. The transforms index by the result's size alone, so this test is what keeps them
// inside the box.
bool fits(const Box& dst, uint64_t bytes, uint64_t rows, const char* what, std::string* why) {
  if (dst.size[0] >= bytes && dst.size[1] >= rows) return true;
  *why = format("%s writes %llu rows of %llu bytes, the destination box holds %u of %u", what,
                static_cast<unsigned long long>(rows), static_cast<unsigned long long>(bytes), dst.size[1],
                dst.size[0]);
  return false;
}

// ---- Rotate, flip and swap -------------------------------------------------------------------
// memmove: a source and destination the application let overlap stay defined.
template <int P>
inline void pixel(uint8_t* to, const uint8_t* from, uint32_t p) {
  // A nonzero P gives memmove a length known at compile time; P = 0 falls back to the run-time
  // size p.
  if (P) memmove(to, from, P);
  else memmove(to, from, p);
}

// Rotation by quarter turns (1 clockwise, 2 half, 3 counter-clockwise) of a W x H image.
template <int P>
void rotate(const Plane& s, const Plane& t, uint32_t p, int turns) {
  const uint64_t W = s.bytes / p, H = s.rows;
  for (uint64_t y = 0; y < H; ++y) {
    const uint8_t* in = s.row(y);
    for (uint64_t x = 0; x < W; ++x) {
      // For a 3 x 2 image, the top-left pixel (x 0, y 0) goes to row 0, column 1 when clockwise,
      // to row 1, column 2 for a half turn, and to row 2, column 0 when counter-clockwise. Quarter
      // turns therefore write W rows of H pixels, and the caller must have sized the output that
      // way.
      uint8_t* out = turns == 1   ? t.row(x) + (H - 1 - y) * p
                     : turns == 2 ? t.row(H - 1 - y) + (W - 1 - x) * p
                                  : t.row(W - 1 - x) + y * p;
      pixel<P>(out, in + x * p, p);
    }
  }
}

template <int P>
void flip(const Plane& s, const Plane& t, uint32_t p, bool columns) {
  const uint64_t W = s.bytes / p, H = s.rows;
  for (uint64_t y = 0; y < H; ++y) {
    const uint8_t* in = s.row(y);
    // Without columns the image is turned upside down, so whole rows can move at once: row 0 goes
    // to row H - 1. Otherwise each row stays in place and its pixels are mirrored, with the bytes
    // inside a pixel keeping their order.
    if (!columns) {
      memmove(t.row(H - 1 - y), in, W * p);
      continue;
    }
    uint8_t* out = t.row(y);
    for (uint64_t x = 0; x < W; ++x) pixel<P>(out + (W - 1 - x) * p, in + x * p, p);
  }
}

// Each pair of adjacent units exchanged; a tail shorter than a pair is copied as it is.
void swapUnits(const Plane& s, const Plane& t, uint32_t u) {
  // A 10-byte row with 2-byte units has 10 / 4 = 2 pairs: bytes 0-1 trade with 2-3 and 4-5 with
  // 6-7, and bytes 8-9 are the tail. u must not be 0.
  const uint64_t pairs = s.bytes / (2 * u);
  std::vector<uint8_t> held;
  for (uint64_t y = 0; y < s.rows; ++y) {
    const uint8_t* in = s.row(y);
    uint8_t* out = t.row(y);
    // A row written over its own source is read whole first, as the engine reads before it writes.
    if (in < out + s.bytes && out < in + s.bytes) {
      // The held copy also makes the memcpy calls below valid, since they do not allow overlapping
      // operands.
      held.assign(in, in + s.bytes);
      in = held.data();
    }
    for (uint64_t k = 0; k < pairs; ++k) {
      memcpy(out + 2 * k * u, in + (2 * k + 1) * u, u);
      memcpy(out + (2 * k + 1) * u, in + 2 * k * u, u);
    }
    memcpy(out + 2 * pairs * u, in + 2 * pairs * u, s.bytes - 2 * pairs * u);
  }
}

// Turns the run-time pixel size into a compile-time constant for op. Sizes 1 to 4 get their own
// instance; any other size is passed as 0, which selects the run-time length in pixel.
template <typename Op>
void byPixelSize(uint32_t p, Op op) {
  switch (p) {
    case 1: op(std::integral_constant<int, 1>()); break;
    case 2: op(std::integral_constant<int, 2>()); break;
    case 3: op(std::integral_constant<int, 3>()); break;
    case 4: op(std::integral_constant<int, 4>()); break;
    default: op(std::integral_constant<int, 0>()); break;
  }
}

// Rotate, flip and swap share one descriptor layout, in which byte 71 gives the pixel size, or the
// unit size for a swap. Checks come in the order descriptor, memory, result size, so nothing is
// written unless all of them pass.
bool layoutA(Bus& bus, const uint8_t* d, uint32_t type, uint64_t max_bytes, std::string* why) {
  const uint32_t fmt = static_cast<uint32_t>(get(d, edma::uc_fmt));
  const uint32_t p = static_cast<uint32_t>(get(d, xform::byte71));
  // The format selects the variant: 0x5A to 0x5C are one to three quarter turns clockwise, 0x6B
  // mirrors columns and 0x6C mirrors rows. A swap has no variants and must carry 0.
  const bool fmt_ok = type == xform::kRotate ? fmt >= 0x5A && fmt <= 0x5C
                      : type == xform::kFlip ? fmt == 0x6B || fmt == 0x6C
                                             : fmt == 0;
  if (get(d, edma::uc_desc_type) != type || !fmt_ok || p == 0) {
    *why = format("EDMA descriptor type %u with uc_desc_type %u, uc_fmt 0x%x and byte 71 = %u", type,
                  static_cast<unsigned>(get(d, edma::uc_desc_type)), fmt, p);
    return false;
  }
  const Box src = boxOf(d, edma::src_addr, edma::src_size, edma::src_pitch);
  const Box dst = boxOf(d, edma::dst_addr, edma::dst_size, edma::dst_pitch);
  uint8_t *s = nullptr, *t = nullptr;
  if (!locateBox(bus, src, "source", max_bytes, &s, why) || !locateBox(bus, dst, "destination", max_bytes, &t, why))
    return false;
  // The source image: whole pixels (units) of its rows, all its rows.
  const uint64_t W = src.size[0] / p, H = src.size[1];
  const int turns = type == xform::kRotate ? static_cast<int>(fmt - 0x5A) + 1 : 0;
  const bool quarter = turns == 1 || turns == 3;
  // A quarter turn exchanges the sides: 640 x 480 pixels of 3 bytes become 640 rows of 1440 bytes.
  // A swap keeps the full source row, tail included, while the others drop bytes that form no
  // whole pixel, so a 10-byte row of 3-byte pixels yields 9.
  const uint64_t out_bytes = type == xform::kSwap ? src.size[0] : (quarter ? H : W) * p;
  const uint64_t out_rows = quarter ? W : H;
  // Applies to swaps too: a row must hold at least one whole unit, though a single unit is then
  // just copied as the tail.
  if (W == 0) {
    *why = format("source rows of %u bytes hold no whole %u-byte pixel", src.size[0], p);
    return false;
  }
  const char* what = type == xform::kRotate ? "rotation" : type == xform::kFlip ? "flip" : "swap";
  if (!fits(dst, out_bytes, out_rows, what, why)) return false;
  eachSlice(src, dst, [&](uint64_t so, uint64_t to) {
    const Plane in{s + so, src.pitch[0], type == xform::kSwap ? src.size[0] : W * p, H};
    const Plane out{t + to, dst.pitch[0], out_bytes, out_rows};
    if (type == xform::kSwap) return swapUnits(in, out, p);
    // The argument's type carries the size, which is why it is read through decltype and not from
    // its value.
    byPixelSize(p, [&](auto P) {
      if (type == xform::kRotate)
        rotate<decltype(P)::value>(in, out, p, turns);
      else
        flip<decltype(P)::value>(in, out, p, fmt == 0x6B);
    });
  });
  return true;
}

// ---- Pad -------------------------------------------------------------------------------------
// The borders of one slice. Columns count from the image's first byte (negative to its left);
// a border byte at column c takes byte c mod p of its pixel: the constant's low p bytes, or, when
// replicating, the row's first pixel (left) or last whole pixel (right). Rows above and below
// the image repeat the constant or the first and last padded rows.
struct PadSpec {
  // left and right are in bytes and top and bottom in rows, so a side border need not be a whole
  // number of pixels.
  uint64_t left, right, top, bottom;
  uint32_t p;
  bool replicate;
  uint8_t constant[4];
};

// Needs at least one image row, since the last padded row is found as top + rows - 1, and at least
// one whole pixel per row when replicating.
void padSlice(const Plane& s, const Plane& t, const PadSpec& k) {
  const uint64_t W = s.bytes, L = k.left, R = k.right, p = k.p, row_bytes = L + W + R;
  // Byte c mod p of a pixel, for the column c = i - L of destination byte i.
  auto at = [&](const uint8_t* px, uint64_t i) { return px[(i + p - L % p) % p]; };
  auto constRow = [&](uint8_t* out) {
    for (uint64_t i = 0; i < row_bytes; ++i) out[i] = at(k.constant, i);
  };
  for (uint64_t y = 0; y < s.rows; ++y) {
    const uint8_t* in = s.row(y);
    uint8_t* out = t.row(k.top + y);
    const uint8_t* left = k.replicate ? in : k.constant;
    // The last whole pixel starts at (W / p - 1) * p: for a 10-byte row of 3-byte pixels that is
    // byte 6, and byte 9 is not replicated.
    const uint8_t* right = k.replicate ? in + (W / p - 1) * p : k.constant;
    for (uint64_t i = 0; i < L; ++i) out[i] = at(left, i);
    memmove(out + L, in, W);
    for (uint64_t i = L + W; i < row_bytes; ++i) out[i] = at(right, i);
  }
  const uint64_t first = k.top, last = k.top + s.rows - 1;
  // The image rows must be complete by now, side borders included, because replication copies
  // finished rows. With top 2, 3 image rows and bottom 1, rows 0 and 1 repeat row 2 and row 5
  // repeats row 4.
  for (uint64_t y = 0; y < k.top; ++y) k.replicate ? (void)memmove(t.row(y), t.row(first), row_bytes) : constRow(t.row(y));
  for (uint64_t y = last + 1; y <= last + k.bottom; ++y)
    k.replicate ? (void)memmove(t.row(y), t.row(last), row_bytes) : constRow(t.row(y));
}

bool padChecks(const PadSpec& k, uint64_t W, const char* who, std::string* why) {
  // When replicating, a row without a whole pixel would make W / p - 1 wrap below zero.
  if (W == 0 || (k.replicate && W < k.p)) {
    *why = format("%s pad of a %llu-byte image with %u-byte pixels", who, static_cast<unsigned long long>(W), k.p);
    return false;
  }
  return true;
}

// Its descriptor describes one slice through its own width, height, pitch and rows-per-slice
// fields instead of boxes, so the bounds are worked out here and resolved directly on the bus.
bool edmaPad(Bus& bus, const uint8_t* d, uint64_t max_bytes, std::string* why) {
  const uint32_t mode = static_cast<uint32_t>(get(d, xform::pad_mode));
  PadSpec k{};
  k.p = static_cast<uint32_t>(get(d, xform::pad_pixel));
  k.replicate = mode == 501;
  k.left = get(d, xform::pad_left), k.right = get(d, xform::pad_right);
  k.top = get(d, xform::pad_top), k.bottom = get(d, xform::pad_bottom);
  const uint32_t constant = static_cast<uint32_t>(get(d, xform::pad_constant));
  memcpy(k.constant, &constant, 4);
  // Mode 500 pads with the constant and 501 replicates the edges, in which case the constant must
  // be 0. The pixel size is at most 4 because the constant holds 4 bytes.
  if ((mode != 500 && mode != 501) || k.p == 0 || k.p > 4 || (k.replicate && constant != 0)) {
    *why = format("EDMA pad with mode %u, pixel size %u and constant 0x%x", mode, k.p, constant);
    return false;
  }
  const uint64_t W = get(d, xform::pad_width), H = get(d, xform::pad_height);
  const uint64_t sp = get(d, xform::pad_src_pitch), dp = get(d, xform::pad_dst_pitch);
  const uint64_t out_bytes = k.left + W + k.right, out_rows = k.top + H + k.bottom;
  if (!padChecks(k, W, "EDMA", why)) return false;
  // One slice: the image's rows within the source's rows per slice, the padded rows within the
  // destination's, rows that do not overlap.
  if (H == 0 || H > get(d, xform::pad_src_rows) || out_rows > get(d, xform::pad_dst_rows) || (H > 1 && sp < W) ||
      (out_rows > 1 && dp < out_bytes)) {
    *why = format("EDMA pad of %llu rows of %llu bytes (pitch %llu, %llu rows per slice) into %llu rows of %llu "
                  "bytes (pitch %llu, %llu rows per slice)",
                  static_cast<unsigned long long>(H), static_cast<unsigned long long>(W),
                  static_cast<unsigned long long>(sp), static_cast<unsigned long long>(get(d, xform::pad_src_rows)),
                  static_cast<unsigned long long>(out_rows), static_cast<unsigned long long>(out_bytes),
                  static_cast<unsigned long long>(dp), static_cast<unsigned long long>(get(d, xform::pad_dst_rows)));
    return false;
  }
  // Borders of up to 32 bits each: the products need more than 64.
  using u128 = unsigned __int128;
  // Measured from the first byte to the last byte written, without the gap after the final row: 3
  // rows of 40 bytes at pitch 64 span 2 * 64 + 40 = 168.
  const u128 dst_span = u128{out_rows - 1} * dp + out_bytes;
  // The byte limit applies to the image and to the padded result separately, gaps excluded, and
  // the span with its gaps must fit 32 bits. That also makes the narrowing to 64 bits below
  // lossless.
  if (u128{W} * H > max_bytes || u128{out_bytes} * out_rows > max_bytes || dst_span > 0xFFFFFFFFu) {
    *why = "EDMA pad is larger than the device moves";
    return false;
  }
  const uint64_t src_extent = (H - 1) * sp + W, dst_extent = static_cast<uint64_t>(dst_span);
  Span s, t;
  std::string reason;
  if (!bus.resolve(static_cast<uint32_t>(get(d, xform::pad_src_addr)), src_extent, &s, &reason)) {
    *why = "source: " + reason;
    return false;
  }
  if (!bus.resolve(static_cast<uint32_t>(get(d, xform::pad_dst_addr)), dst_extent, &t, &reason)) {
    *why = "destination: " + reason;
    return false;
  }
  padSlice(Plane{s.host, sp, W, H}, Plane{t.host, dp, out_bytes, out_rows}, k);
  return true;
}

}  // namespace

// The pad is split off first because its descriptor layout differs from the one the other three
// types share.
bool geometryTransform(Bus& bus, const uint8_t* desc, uint32_t type, uint64_t max_bytes, std::string* why) {
  if (type == xform::kPad) return edmaPad(bus, desc, max_bytes, why);
  if (type == xform::kRotate || type == xform::kFlip || type == xform::kSwap)
    return layoutA(bus, desc, type, max_bytes, why);
  *why = format("EDMA descriptor type %u is not modelled", type);
  return false;
}

namespace {

// The GLSU's pitch[2] x region[3] words hold the whole products.
bool glsuTotals(const uint8_t* d, const Box& src, const Box& dst, std::string* why) {
  // Each side uses its own region[3], so this test does not depend on the two regions having been
  // compared.
  const uint64_t st = uint64_t{src.pitch[2]} * src.size[3], dt = uint64_t{dst.pitch[2]} * dst.size[3];
  if (get(d, glsu::src_total) == st && get(d, glsu::dst_total) == dt) return true;
  *why = format("GLSU descriptor's words 0x30 and 0x50 (%u, %u) are not pitch[2] x region[3] (%llu, %llu)",
                static_cast<unsigned>(get(d, glsu::src_total)), static_cast<unsigned>(get(d, glsu::dst_total)),
                static_cast<unsigned long long>(st), static_cast<unsigned long long>(dt));
  return false;
}

}  // namespace

bool glsuPad(Bus& bus, const uint8_t* d, uint64_t max_bytes, std::string* why) {
  const uint32_t elem = static_cast<uint32_t>(get(d, glsu::elem_size));
  const uint32_t enable = static_cast<uint32_t>(get(d, glsu::const_enable));
  const uint32_t word = static_cast<uint32_t>(get(d, glsu::op_word));
  const uint32_t borders = static_cast<uint32_t>(get(d, glsu::borders));
  PadSpec k{};
  k.p = elem;
  k.replicate = enable == 0;
  // One byte per border, lowest first: 0x04030201 means top 1, bottom 2, left 3 and right 4. The
  // last shift leaves only 8 bits, so it needs no mask.
  k.top = borders & 0xFF, k.bottom = (borders >> 8) & 0xFF, k.left = (borders >> 16) & 0xFF, k.right = borders >> 24;
  const uint32_t constant = static_cast<uint32_t>(get(d, glsu::const_value));
  memcpy(k.constant, &constant, 4);
  // Enable 1 pads with the constant. With 0 the edges are replicated, and then the constant must
  // be 0.
  if ((elem != 1 && elem != 2 && elem != 4) || enable > 1 || word != 6 || (k.replicate && constant != 0)) {
    *why = format("GLSU pad with element size %u, constant enable %u, constant 0x%x and operation word %u", elem,
                  enable, constant, word);
    return false;
  }
  const Box src = boxOf(d, glsu::src_addr, glsu::src_region, glsu::src_pitch);
  const Box dst = boxOf(d, glsu::dst_addr, glsu::dst_region, glsu::dst_pitch);
  if (!glsuTotals(d, src, dst, why)) return false;
  // The destination must match exactly here, unlike in the rotations, where a larger box is
  // accepted. The sums are 64-bit, so large regions cannot wrap into a false match: 100-byte rows
  // with left 3 and right 4 need rows of 107.
  if (uint64_t{dst.size[0]} != k.left + src.size[0] + k.right || uint64_t{dst.size[1]} != k.top + src.size[1] + k.bottom ||
      dst.size[2] != src.size[2] || dst.size[3] != src.size[3]) {
    *why = format("GLSU pad of %u x %u x %u x %u bytes with borders %llu %llu %llu %llu (top, bottom, left, right) "
                  "into %u x %u x %u x %u",
                  src.size[0], src.size[1], src.size[2], src.size[3], static_cast<unsigned long long>(k.top),
                  static_cast<unsigned long long>(k.bottom), static_cast<unsigned long long>(k.left),
                  static_cast<unsigned long long>(k.right), dst.size[0], dst.size[1], dst.size[2], dst.size[3]);
    return false;
  }
  if (!padChecks(k, src.size[0], "GLSU", why)) return false;
  uint8_t *s = nullptr, *t = nullptr;
  if (!locateBox(bus, src, "source", max_bytes, &s, why) || !locateBox(bus, dst, "destination", max_bytes, &t, why))
    return false;
  // With all four borders 0, as in a copy of wider elements, this comes down to moving the image
  // rows.
  eachSlice(src, dst, [&](uint64_t so, uint64_t to) {
    padSlice(Plane{s + so, src.pitch[0], src.size[0], src.size[1]}, Plane{t + to, dst.pitch[0], dst.size[0], dst.size[1]},
             k);
  });
  return true;
}

bool glsuTranspose(Bus& bus, const uint8_t* d, uint64_t max_bytes, std::string* why) {
  const uint32_t elem = static_cast<uint32_t>(get(d, glsu::elem_size));
  const uint32_t word = static_cast<uint32_t>(get(d, glsu::op_word));
  const Box src = boxOf(d, glsu::src_addr, glsu::src_region, glsu::src_pitch);
  const Box dst = boxOf(d, glsu::dst_addr, glsu::dst_region, glsu::dst_pitch);
  if ((elem != 1 && elem != 2 && elem != 4) || word != 6 || get(d, glsu::borders) != 0 || src.size[0] % elem != 0) {
    *why = format("GLSU transpose with element size %u, operation word %u, borders 0x%x and rows of %u bytes", elem,
                  word, static_cast<unsigned>(get(d, glsu::borders)), src.size[0]);
    return false;
  }
  if (!glsuTotals(d, src, dst, why)) return false;
  uint64_t dst_extent = 0;
  uint8_t *s = nullptr, *t = nullptr;
  if (!locateBox(bus, src, "source", max_bytes, &s, why) || !boxExtent(dst, "destination", max_bytes, &dst_extent, why) ||
      !locateBox(bus, dst, "destination", max_bytes, &t, why))
    return false;
  // Source element (r, c) lands at destination row c, element r: rows of H elements, at the
  // destination's row pitch, inside its span from the first to the last byte.
  const uint64_t W = src.size[0] / elem, H = src.size[1], out_bytes = H * elem;
  // The box lookups above have to succeed before these counts are used, since the subtraction
  // below needs at least one slice in each dimension.
  const uint32_t nz = std::min(src.size[2], dst.size[2]), nw = std::min(src.size[3], dst.size[3]);
  // Last byte written in the last shared slice. For 3 rows of 4 two-byte elements, the output is 4
  // rows of 6 bytes, and at pitch 8 the first slice ends at 3 * 8 + 6 = 30.
  const uint64_t last = rowAt(dst, 0, nz - 1, nw - 1) + (W - 1) * dst.pitch[0] + out_bytes;
  // Output rows may not overlap, so the pitch must cover a whole row; with a single output row the
  // pitch does not matter. The shape of the destination region is not compared, only its span.
  if ((W > 1 && dst.pitch[0] < out_bytes) || last > dst_extent) {
    *why = format("GLSU transpose writes %llu rows of %llu bytes at pitch %u, beyond the destination box of %u x %u",
                  static_cast<unsigned long long>(W), static_cast<unsigned long long>(out_bytes), dst.pitch[0],
                  dst.size[0], dst.size[1]);
    return false;
  }
  eachSlice(src, dst, [&](uint64_t so, uint64_t to) {
    for (uint64_t r = 0; r < H; ++r) {
      const uint8_t* in = s + so + r * src.pitch[0];
      // Walks the source in memory order and steps down the destination by one row per element,
      // moving elem bytes whole so that the byte order inside an element is kept.
      for (uint64_t c = 0; c < W; ++c) memmove(t + to + c * dst.pitch[0] + r * elem, in + c * elem, elem);
    }
  });
  return true;
}

}  // namespace ozdev
