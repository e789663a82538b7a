// The vendor copy operations as an application uses them: each enqueued on a command queue
// through its exported function, the queue finished, and the bytes of every destination read
// back and compared with a plain reference computed here from the source bytes. The commands
// run through the implicit batch's finalization, its group and the engine run on the device
// model; copies and fills the DMA engines cannot do run on the host.
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <array>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "log_capture.h"
#include "oz_gopt.h"
#include "rt_batch_copy.h"
#include "run_env.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The reference functions index vectors of this size without bounds checks, so a new box, with its
// pitches, slices and base, has to end within it.
constexpr size_t kSize = 4096;  // every buffer of a case
// Destinations are filled with this value first. A byte written between rows, outside the box or
// into the wrong buffer then shows up as a difference.
constexpr uint8_t kUntouched = 0xEE;

// A 2-D box of an operand: its origin in bytes and rows, its width in bytes, rows and row pitch.
struct Box {
  size_t x, y, w, h, pitch;
  // Only the reference uses this, because it indexes the whole parent buffer. op() ignores it,
  // since a sub-buffer's handle already starts there.
  size_t base = 0;  // where the operand's object starts in the buffer (a sub-buffer's origin)
  // The coordinates are relative to the box, bx in bytes and by in rows. For x = 4, y = 1 and
  // pitch 40, at(3, 2) is (1 + 2) * 40 + 4 + 3 = 127.
  size_t at(size_t bx, size_t by) const { return base + (y + by) * pitch + x + bx; }
};

// Buffers of a case: the source S (a pattern) and destinations D0..D3 (kUntouched).
struct Bufs {
  Bytes src;
  Bytes dst[4];
};

// The input is 64 bits wide so that sums can be clamped before they are narrowed.
int32_t clampByte(int64_t v) { return static_cast<int32_t>(std::min<int64_t>(255, std::max<int64_t>(0, v))); }
// Division in C++ rounds toward zero, while the reference needs rounding down as an arithmetic
// shift by 8 gives it: -1 becomes -1 and -257 becomes -2.
int64_t floorDiv256(int64_t v) { return v >= 0 ? v / 256 : -((-v + 255) / 256); }

// BT.601 full range as the device model states it.
void rgbToYuv(int r, int g, int b, int* y, int* u, int* v) {
  *y = clampByte(floorDiv256(77 * r + 150 * g + 29 * b + 128));
  *u = clampByte(floorDiv256(-43 * r - 85 * g + 128 * b + 128) + 128);
  *v = clampByte(floorDiv256(128 * r - 107 * g - 21 * b + 128) + 128);
}
// Chroma is centred on 128 first. The green term is rounded as a positive sum and then subtracted,
// which can differ by one from adding the negated sum. With y = 100, u = 128 and v = 138, red is
// 100 + 14 and green 100 - 7. The result is in R, G, B order, and callers reorder it for their
// format.
void yuvToRgb(int y, int u, int v, uint8_t* rgb) {
  u -= 128, v -= 128;
  rgb[0] = static_cast<uint8_t>(clampByte(y + floorDiv256(359 * v + 128)));
  rgb[1] = static_cast<uint8_t>(clampByte(y - floorDiv256(88 * u + 183 * v + 128)));
  rgb[2] = static_cast<uint8_t>(clampByte(y + floorDiv256(454 * u + 128)));
}

// A w x h image whose pixel (x, y) has the RGB bytes rgb(x, y) in 4:2:0: luma(x, y, Y) for every
// pixel, chroma(bx, by, U, V) for every 2 x 2 block, its U and V the rounded means of its pixels'.
void toYuv420(size_t w, size_t h, const std::function<std::array<int, 3>(size_t, size_t)>& rgb,
              const std::function<void(size_t, size_t, uint8_t)>& luma,
              const std::function<void(size_t, size_t, uint8_t, uint8_t)>& chroma) {
  // Full-size chroma planes are kept because the mean is taken over converted pixels. Averaging
  // RGB first and converting once could round differently.
  std::vector<int> Y(w * h), U(w * h), V(w * h);
  for (size_t r = 0; r < h; ++r)
    for (size_t x = 0; x < w; ++x) {
      const std::array<int, 3> p = rgb(x, r);
      rgbToYuv(p[0], p[1], p[2], &Y[r * w + x], &U[r * w + x], &V[r * w + x]);
      luma(x, r, static_cast<uint8_t>(Y[r * w + x]));
    }
  // Width and height are expected to be even; an odd last row or column would get no chroma.
  for (size_t by = 0; by < h / 2; ++by)
    for (size_t bx = 0; bx < w / 2; ++bx) {
      int su = 0, sv = 0;
      for (size_t k = 0; k < 4; ++k) {
        // k runs over the block in row order: k / 2 is the row and k % 2 the column. For w = 8, bx
        // = 1, by = 0 and k = 3 the index is 8 + 2 + 1 = 11.
        const size_t at = (2 * by + k / 2) * w + 2 * bx + k % 2;
        su += U[at], sv += V[at];
      }
      // Adding 2 before the division rounds halves up: a sum of 10 gives 3.
      chroma(bx, by, static_cast<uint8_t>((su + 2) / 4), static_cast<uint8_t>((sv + 2) / 4));
    }
}

// Bit i of a packed row (little-endian bit stream).
uint32_t bitsAt(const uint8_t* row, size_t first, uint32_t n) {
  uint32_t v = 0;
  // Going bit by bit needs no alignment. Ten bits from bit 10 start at bit 2 of byte 1 and end at
  // bit 3 of byte 2.
  for (uint32_t k = 0; k < n; ++k) v |= ((row[(first + k) / 8] >> ((first + k) % 8)) & 1u) << k;
  return v;
}
// The counterpart of bitsAt. It clears bits as well as setting them, so the destination's fill
// value does not show through. Bits of v above n are ignored, which the packing case relies on
// when it passes a whole 16-bit value.
void putBits(uint8_t* row, size_t first, uint32_t n, uint32_t v) {
  for (uint32_t k = 0; k < n; ++k) {
    uint8_t& byte = row[(first + k) / 8];
    const uint8_t m = static_cast<uint8_t>(1u << ((first + k) % 8));
    byte = static_cast<uint8_t>(((v >> k) & 1u) ? (byte | m) : (byte & ~m));
  }
}

// The source and the four destinations live for a whole test and are shared by its cases. runCase
// therefore rewrites all five before each enqueue, and no case depends on the one before it.
class CopyE2E : public RunEnv {
 protected:
  void SetUp() override {
    RunEnv::SetUp();
    src_ = buffer(kSize);
    for (cl_mem& d : dst_) d = buffer(kSize);
  }

  // An operand over the box, its arrays kept as long as the test.
  cl_buf_info op(cl_mem m, const Box& b, size_t slices = 1, size_t slice_pitch = 0) {
    // A new entry is added for each operand, so two operands of one descriptor do not share
    // arrays.
    arrays_.push_back({});
    Arrays& a = arrays_.back();
    // Entries not set here keep the defaults from Arrays: origin 0, region 1 and pitch 0.
    a.origin[0] = b.x, a.origin[1] = b.y;
    a.region[0] = b.w, a.region[1] = b.h, a.region[2] = slices;
    a.pitch[0] = b.pitch, a.pitch[1] = slice_pitch;
    // The returned info points into the stored arrays, so it can be copied into a descriptor and
    // used long after this call.
    return cl_buf_info{m, a.origin, a.region, a.pitch};
  }
  cl_buf_info S(const Box& b) { return op(src_, b); }
  // The index must be 0 to 3; it is not checked.
  cl_buf_info D(int i, const Box& b) { return op(dst_[i], b); }

  // Fills the buffers, runs the enqueue on the queue, finishes it and checks the event; returns
  // what the application reads back.
  Bufs runCase(const std::function<cl_int(cl_event*)>& enqueue, uint8_t seed) {
    Bufs in;
    in.src = bytes(kSize, seed);
    write(src_, in.src);
    // All four destinations are reset, even for a case that writes one, so that a write to the
    // wrong buffer is seen.
    for (int i = 0; i < 4; ++i) write(dst_[i], Bytes(kSize, kUntouched));
    cl_event ev = nullptr;
    EXPECT_EQ(enqueue(&ev), CL_SUCCESS);
    // The commands have to finish before the read-back below.
    EXPECT_EQ(clFinish(q), CL_SUCCESS);
    // A failed enqueue may leave no event. The failure is already recorded above, so the case goes
    // on to the byte comparison.
    if (ev) {
      EXPECT_EQ(status(ev), CL_COMPLETE);
      EXPECT_EQ(clReleaseEvent(ev), CL_SUCCESS);
    }
    Bufs out;
    // The source is read back as well, so the caller can check that the copy left it unchanged.
    out.src = read(src_, kSize);
    for (int i = 0; i < 4; ++i) out.dst[i] = read(dst_[i], kSize);
    return out;
  }

  struct Arrays {
    size_t origin[4] = {0, 0, 0, 0};
    // A region of 1 makes an unused dimension neutral; a 0 would be an empty dimension.
    size_t region[4] = {1, 1, 1, 1};
    size_t pitch[3] = {0, 0, 0};
  };
  // A deque does not move its elements when it grows at the end. The descriptors hold pointers
  // into these entries, and growth of a vector would leave them dangling.
  std::deque<Arrays> arrays_;
  cl_mem src_ = nullptr;
  cl_mem dst_[4] = {};
};

// One row of the table: the enqueue through the exported function and the reference, which
// writes the expected destinations from the source bytes (they start as kUntouched).
struct Case {
  std::string name;
  // Called from runCase, after the buffers have been reset, and not while the table is being
  // built.
  std::function<cl_int(cl_event*)> enqueue;
  // The destinations arrive already filled with kUntouched, so the function writes just the bytes
  // the operation should produce.
  std::function<void(const Bytes& src, Bytes* dst)> ref;
};

template <typename D>
D pixelDesc(cl_uint type, cl_uint mode, size_t pixel, cl_buf_info src, cl_buf_info dst) {
  // Fields not set here stay zero. The helper serves the rotate and flip descriptors, which share
  // these member names.
  D d{};
  d.cmd_desc_type = type;
  d.dma_type = CL_DMA_EDMA;
  d.mode = mode;
  d.pixel_size = pixel;
  d.num_dim = 2;
  d.src_buf = src;
  d.dst_buf = dst;
  return d;
}

TEST_F(CopyE2E, EveryVendorCopyGivesTheReferenceBytes) {
  std::vector<Case> cases;
  // Descriptor type and function differ from case to case. The generic lambda hides both behind
  // one std::function, so all cases fit in one table.
  auto add = [&](std::string name, auto desc, auto fn, std::function<void(const Bytes&, Bytes*)> ref) {
    // The descriptor is copied into the closure; its arrays live in the fixture.
    cases.push_back({std::move(name),
                     [this, desc, fn](cl_event* ev) { return fn(q, &desc, 0, nullptr, ev); }, std::move(ref)});
  };

  // Rotations: source W x H pixels of p bytes.
  struct Rot {
    cl_uint mode;
    size_t p, w, h;
  };
  for (const Rot& r : {Rot{ROTATE_90_CLOCKWISE, 3, 5, 4}, Rot{ROTATE_180, 2, 6, 3}, Rot{ROTATE_90_COUNTERCLOCKWISE, 4, 3, 5}}) {
    // A quarter turn exchanges width and height; a half turn keeps them.
    const bool quarter = r.mode != ROTATE_180;
    // Box widths are in bytes. The 5 x 4 source of 3-byte pixels is 15 bytes by 4 rows, and its
    // quarter turn is 12 bytes by 5 rows. Origins and pitches differ on purpose between the two
    // sides, so mixing them up changes the result.
    const Box s{4, 1, r.w * r.p, r.h, 40}, d{8, 2, (quarter ? r.h : r.w) * r.p, quarter ? r.w : r.h, 52};
    add("rotate " + std::to_string(r.mode),
        pixelDesc<cl_copy_buffer_rotate_desc_zrv>(CL_COPY_CMD_DESC_ROTATE_ZRV, r.mode, r.p, S(s), D(0, d)),
        clEnqueueCopyBufferRotateZRV, [r, s, d](const Bytes& in, Bytes* out) {
          for (size_t y = 0; y < r.h; ++y)
            for (size_t x = 0; x < r.w; ++x) {
              // Maps source pixel (x, y) to its destination. For the 5 x 4 clockwise case pixel
              // (0, 0) lands in column 3 of row 0. For the 3 x 5 counterclockwise case it lands in
              // column 0 of row 2.
              size_t ox = 0, oy = 0;
              if (r.mode == ROTATE_90_CLOCKWISE) ox = r.h - 1 - y, oy = x;
              if (r.mode == ROTATE_180) ox = r.w - 1 - x, oy = r.h - 1 - y;
              if (r.mode == ROTATE_90_COUNTERCLOCKWISE) ox = y, oy = r.w - 1 - x;
              memcpy(&out[0][d.at(ox * r.p, oy)], &in[s.at(x * r.p, y)], r.p);
            }
        });
  }
  // A rotation and a swap over two slices (num_dim 3), each slice at its own slice pitch.
  {
    // The slice pitches are much larger than the rows they hold, so there are gaps between the
    // slices that must stay untouched.
    const size_t w = 3, h = 2, p = 2, ssp = 200, dsp = 300;
    const Box s{2, 1, w * p, h, 16}, d{0, 3, h * p, w, 12};
    auto rot = pixelDesc<cl_copy_buffer_rotate_desc_zrv>(CL_COPY_CMD_DESC_ROTATE_ZRV, ROTATE_90_CLOCKWISE, p,
                                                         op(src_, s, 2, ssp), op(dst_[0], d, 2, dsp));
    // pixelDesc sets two dimensions. The slice count and slice pitch given to op() need the third.
    rot.num_dim = 3;
    add("rotate two slices", rot, clEnqueueCopyBufferRotateZRV, [=](const Bytes& in, Bytes* out) {
      for (size_t z = 0; z < 2; ++z)
        for (size_t y = 0; y < h; ++y)
          for (size_t x = 0; x < w; ++x)
            memcpy(&out[0][z * dsp + d.at((h - 1 - y) * p, x)], &in[z * ssp + s.at(x * p, y)], p);
    });
    cl_copy_buffer_swap_desc_zrv sw{};
    sw.cmd_desc_type = CL_COPY_CMD_DESC_SWAP_ZRV;
    sw.dma_type = CL_DMA_EDMA;
    sw.swap_size = 2;
    sw.num_dim = 3;
    const Box ss{0, 0, 8, 2, 10}, ds{1, 0, 8, 2, 9};
    sw.src_buf = op(src_, ss, 2, 100);
    sw.dst_buf = op(dst_[1], ds, 2, 50);
    add("swap two slices", sw, clEnqueueCopyBufferSwapZRV, [=](const Bytes& in, Bytes* out) {
      // Units of two bytes change places with their neighbour, and since 2 is a power of two, x ^
      // 2 finds the partner: bytes 0 and 1 come from 2 and 3, and the other way round.
      for (size_t z = 0; z < 2; ++z)
        for (size_t y = 0; y < 2; ++y)
          for (size_t x = 0; x < 8; ++x) out[1][z * 50 + ds.at(x, y)] = in[z * 100 + ss.at(x ^ 2, y)];
    });
  }
  // Flips: columns (mode 0) and rows (any other mode).
  for (cl_uint mode : {0u, 1u}) {
    // Odd counts in both directions leave a middle column or row that has to stay in place: column
    // 3 of 7 or row 1 of 3.
    const size_t p = mode ? 4 : 1, w = 7, h = 3;
    const Box s{0, 0, w * p, h, 32}, d{2, 1, w * p, h, 36};
    add("flip " + std::to_string(mode),
        pixelDesc<cl_copy_buffer_flip_desc_zrv>(CL_COPY_CMD_DESC_FLIP_ZRV, mode, p, S(s), D(0, d)),
        clEnqueueCopyBufferFlipZRV, [=](const Bytes& in, Bytes* out) {
          // Mode 0 sends column x to w - 1 - x and keeps the row. The other mode keeps the column
          // and sends row y to h - 1 - y. Pixels are moved whole, so the bytes inside one keep
          // their order.
          for (size_t y = 0; y < h; ++y)
            for (size_t x = 0; x < w; ++x)
              memcpy(&out[0][d.at((mode ? x : w - 1 - x) * p, mode ? h - 1 - y : y)], &in[s.at(x * p, y)], p);
        });
  }
  // Swap of 3-byte units: a row of 16 bytes is two pairs and a tail of 4 bytes copied as it is.
  {
    const Box s{1, 0, 16, 3, 20}, d{0, 0, 16, 3, 24};
    cl_copy_buffer_swap_desc_zrv desc{};
    desc.cmd_desc_type = CL_COPY_CMD_DESC_SWAP_ZRV;
    desc.dma_type = CL_DMA_EDMA;
    desc.swap_size = 3;
    desc.num_dim = 2;
    desc.src_buf = S(s);
    desc.dst_buf = D(0, d);
    add("swap 3", desc, clEnqueueCopyBufferSwapZRV, [=](const Bytes& in, Bytes* out) {
      for (size_t y = 0; y < s.h; ++y)
        for (size_t x = 0; x < 16; ++x) {
          size_t from = x;
          // A pair is 6 bytes, so the two pairs end at byte 12. Within a pair the source is three
          // bytes on, wrapping round: byte 7 comes from 6 + (1 + 3) % 6 = 10, and byte 10 from 7.
          if (x < 12) from = (x / 6) * 6 + (x % 6 + 3) % 6;
          out[0][d.at(x, y)] = in[s.at(from, y)];
        }
    });
  }
  // Format conversions: unpack 10 and 12 bits into 16 (low and high), pack 16 into 10 bits.
  struct Fmt {
    // pos selects where the value sits in its 16-bit word: 0 for the low bits, 1 for the high
    // bits.
    cl_uint mode, pos;
    uint32_t bits;
    bool unpack;
  };
  for (const Fmt& f : {Fmt{FMTCVT_U10_TO_U16, 0, 10, true}, Fmt{FMTCVT_U12_TO_U16, 1, 12, true},
                       Fmt{FMTCVT_U8_TO_U16, 1, 8, true}, Fmt{FMTCVT_U16_TO_U10, 0, 10, false},
                       Fmt{FMTCVT_U16_TO_U12, 1, 12, false}}) {
    // Eight values make whole bytes at each width used: 10, 12 or 8 bytes a row. A packed row
    // therefore has no partly written last byte.
    const size_t n = 8, packed = n * f.bits / 8, rows = 3;
    const Box s = f.unpack ? Box{0, 0, packed, rows, 24} : Box{0, 0, 2 * n, rows, 24};
    const Box d = f.unpack ? Box{0, 0, 2 * n, rows, 20} : Box{0, 0, packed, rows, 20};
    cl_copy_buffer_fmtcvt_desc_zrv desc{};
    desc.cmd_desc_type = CL_COPY_CMD_DESC_FMTCVT_ZRV;
    desc.dma_type = CL_DMA_EDMA;
    desc.mode = f.mode;
    desc.pos_flag = f.pos;
    desc.num_dim = 2;
    desc.src_buf = S(s);
    desc.dst_buf = D(0, d);
    add("fmtcvt " + std::to_string(f.mode) + " pos " + std::to_string(f.pos), desc, clEnqueueCopyBufferFmtCVTZRV,
        [=](const Bytes& in, Bytes* out) {
          for (size_t y = 0; y < rows; ++y)
            for (size_t i = 0; i < n; ++i) {
              if (f.unpack) {
                // With pos set, the value moves to the top of the word: a 12-bit value shifts left
                // by 4 and an 8-bit one by 8. The word is then stored low byte first.
                const uint32_t v = bitsAt(&in[s.at(0, y)], i * f.bits, f.bits) << (f.pos ? 16 - f.bits : 0);
                out[0][d.at(2 * i, y)] = static_cast<uint8_t>(v);
                out[0][d.at(2 * i + 1, y)] = static_cast<uint8_t>(v >> 8);
              } else {
                // When packing, pos set keeps the top bits, w >> 4 for 12 bits. Otherwise the
                // whole word is passed on and putBits takes its low 10 bits.
                const uint32_t w = in[s.at(2 * i, y)] | (in[s.at(2 * i + 1, y)] << 8);
                putBits(&out[0][d.at(0, y)], i * f.bits, f.bits, f.pos ? w >> (16 - f.bits) : w);
              }
            }
        });
  }
  // Merges of three 1-byte and two 2-byte channels, each source its own rows of S.
  struct Mrg {
    cl_uint mode;
    size_t q;
  };
  for (const Mrg& m : {Mrg{MERGE_3_CHANNELS, 1}, Mrg{MERGE_2_CHANNELS, 2}, Mrg{MERGE_4_CHANNELS, 1}}) {
    // The channel count is derived from the mode's value, so this depends on the mode constants
    // counting upward from two channels.
    const size_t ch = m.mode + 2, w = 6, h = 2;
    cl_copy_buffer_merge_desc_zrv desc{};
    desc.cmd_desc_type = CL_COPY_CMD_DESC_MERGE_ZRV;
    desc.dma_type = CL_DMA_EDMA;
    desc.mode = m.mode;
    // For a merge this is the size of one channel's element and not of the merged pixel.
    desc.pixel_size = m.q;
    desc.num_dim = 2;
    // The lambda below captures this vector by value, so the reference keeps its boxes after the
    // loop iteration ends.
    std::vector<Box> srcs;
    for (size_t k = 0; k < ch; ++k) {
      // Channel k starts k bytes and 3 * k rows into the source. Each plane is two rows high, so
      // the planes do not overlap, and a mixed-up channel gives different bytes.
      srcs.push_back(Box{k, 3 * k, w * m.q, h, 64});
      desc.src_buf[k] = S(srcs.back());
    }
    const Box d{0, 1, w * ch * m.q, h, 40};
    desc.dst_buf = D(0, d);
    add("merge " + std::to_string(ch) + "x" + std::to_string(m.q), desc, clEnqueueCopyBufferMergeZRV,
        [=](const Bytes& in, Bytes* out) {
          // Channel k of pixel x lands at element x * ch + k of the row. With three channels,
          // element 5 is channel 2 of pixel 1.
          for (size_t y = 0; y < h; ++y)
            for (size_t x = 0; x < w; ++x)
              for (size_t k = 0; k < ch; ++k)
                memcpy(&out[0][d.at((x * ch + k) * m.q, y)], &in[srcs[k].at(x * m.q, y)], m.q);
        });
  }
  // Splits: four 1-byte channels into four destinations; three 2-byte channels with mask 0b110.
  struct Spl {
    cl_uint mode;
    size_t q;
    // A mask of 0 selects all channels; otherwise bit k selects channel k.
    cl_uint mask;
  };
  for (const Spl& sp : {Spl{SPLIT_4_CHANNELS, 1, 0}, Spl{SPLIT_3_CHANNELS, 2, 0x6}}) {
    const size_t ch = sp.mode + 2, w = 5, h = 3;
    const Box s{2, 0, w * ch * sp.q, h, 48};
    cl_copy_buffer_split_desc_zrv desc{};
    desc.cmd_desc_type = CL_COPY_CMD_DESC_SPLIT_ZRV;
    desc.dma_type = CL_DMA_EDMA;
    desc.mode = sp.mode;
    // For a split this is the whole source pixel, 4 or 6 bytes here, whereas the merge passes the
    // size of a single channel.
    desc.pixel_size = ch * sp.q;
    desc.channel_mask = sp.mask;
    desc.num_dim = 2;
    desc.src_buf = S(s);
    const Box d{1, 1, w * sp.q, h, 16};
    // A destination is given for each channel, including the one the mask leaves out.
    for (size_t k = 0; k < ch; ++k) desc.dst_buf[k] = D(static_cast<int>(k), d);
    add("split " + std::to_string(ch) + " mask " + std::to_string(sp.mask), desc, clEnqueueCopyBufferSplitZRV,
        [=](const Bytes& in, Bytes* out) {
          for (size_t k = 0; k < ch; ++k) {
            // With mask 0x6 channel 0 is skipped, so the comparison requires destination 0 to stay
            // untouched.
            if (sp.mask && !(sp.mask & (1u << k))) continue;
            for (size_t y = 0; y < h; ++y)
              for (size_t x = 0; x < w; ++x)
                memcpy(&out[k][d.at(x * sp.q, y)], &in[s.at((x * ch + k) * sp.q, y)], sp.q);
          }
        });
  }
  // Pads on both engines, constant and replicated borders (left and right in bytes).
  for (cl_uint dma : {CL_DMA_EDMA, CL_DMA_GLSU}) {
    for (cl_uint mode : {CL_BORDER_CONSTANT, CL_BORDER_REPLICATE}) {
      // The sizes are in pixels and rows here: two rows above, one below, one pixel on the left,
      // two on the right. The pixel is 2 bytes for the EDMA and 4 for the GLSU.
      const size_t p = dma == CL_DMA_EDMA ? 2 : 4, w = 4, h = 3, T = 2, B = 1, L = 1, R = 2;
      // Four different bytes, so that their order shows. The low byte comes first, and a 2-byte
      // pixel uses just 0x44 and 0x33.
      const uint32_t constant = 0x11223344;
      const Box s{6, 2, w * p, h, 28}, d{0, 0, (L + w + R) * p, T + h + B, 44};
      cl_copy_buffer_pad_desc_zrv desc{};
      desc.cmd_desc_type = CL_COPY_CMD_DESC_PAD_ZRV;
      desc.dma_type = dma;
      desc.mode = mode;
      desc.constant = constant;
      desc.pixel_size = p;
      desc.num_dim = 2;
      // Top and bottom count rows, while left and right are converted to bytes.
      desc.top = T, desc.bottom = B, desc.left = L * p, desc.right = R * p;
      desc.src_buf = S(s);
      desc.dst_buf = D(0, d);
      add("pad dma " + std::to_string(dma) + " mode " + std::to_string(mode), desc, clEnqueueCopyBufferPadZRV,
          [=](const Bytes& in, Bytes* out) {
            for (size_t y = 0; y < d.h; ++y)
              for (size_t x = 0; x < L + w + R; ++x) {
                const bool inside = y >= T && y < T + h && x >= L && x < L + w;
                // Clamps to the nearest source row: rows 0 to 2 of the result read row 0, and rows
                // 4 and 5 read row 2. Columns work the same way. Inside the image the clamp
                // changes nothing, so one expression serves both the copied and the replicated
                // pixels.
                const size_t cy = y < T ? 0 : y >= T + h ? h - 1 : y - T;
                const size_t cx = x < L ? 0 : x >= L + w ? w - 1 : x - L;
                for (size_t j = 0; j < p; ++j)
                  out[0][d.at(x * p + j, y)] = inside || mode == CL_BORDER_REPLICATE
                                                   ? in[s.at(cx * p + j, cy)]
                                                   : static_cast<uint8_t>(constant >> (8 * j));
              }
          });
    }
  }
  // User-defined modes: destination j is the sum of its sources, plus j, plus parameter 2.
  struct User {
    cl_uint mode;
    size_t src, dst;
    // The first two values are the row length in bytes and the number of rows. A third, where
    // present, is added to each output byte.
    std::vector<cl_uint> para;
  };
  // The descriptors below hold raw pointers into these vectors, and the commands are enqueued only
  // after the whole table is built. Both deques therefore live until the end of the test, and
  // adding entries does not move the earlier ones.
  std::deque<std::vector<cl_buf_info>> user_ops;
  std::deque<std::vector<cl_uint>> user_paras;
  for (const User& u : {User{2, 1, 2, {6, 3}}, User{3, 1, 3, {6, 3}}, User{0, 5, 3, {6, 3, 9}}, User{1, 7, 4, {6, 3, 200}}}) {
    const size_t bytes = u.para[0], rows = u.para[1];
    std::vector<Box> sb, db;
    user_ops.emplace_back();
    for (size_t i = 0; i < u.src; ++i) {
      // Source i has its own column offset, rows and pitch, so using one source's geometry for
      // another is noticed.
      sb.push_back(Box{i, 4 * i, bytes, rows, 9 + i});
      user_ops.back().push_back(op(src_, sb.back(), 1));
    }
    for (size_t j = 0; j < u.dst; ++j) {
      db.push_back(Box{j, 0, bytes, rows, 8 + j});
      user_ops.back().push_back(op(dst_[j], db.back(), 1));
    }
    user_paras.push_back(u.para);
    cl_copy_buffer_userdef_desc_zrv desc{};
    desc.cmd_desc_type = CL_COPY_CMD_DESC_USERDEF_ZRV;
    desc.mode = u.mode;
    desc.key = CL_COPY_USERDEF_KEY_ZRV;
    desc.dma_type = CL_DMA_EDMA;
    desc.num_src_buffer = static_cast<cl_uint>(u.src);
    desc.num_dst_buffer = static_cast<cl_uint>(u.dst);
    // Sources and destinations share one vector, with the destinations after the sources. The
    // pointers are taken after the last push_back, since growth would move the storage.
    desc.src_buffer = user_ops.back().data();
    desc.dst_buffer = user_ops.back().data() + u.src;
    desc.num_para = static_cast<cl_uint>(u.para.size());
    desc.para = user_paras.back().data();
    add("user mode " + std::to_string(u.mode), desc, clEnqueueCopyBufferUserDefZRV,
        [=](const Bytes& in, Bytes* out) {
          // Two-parameter cases have no addend and count it as zero.
          const uint32_t addend = u.para.size() > 2 ? u.para[2] : 0;
          for (size_t j = 0; j < u.dst; ++j)
            for (size_t r = 0; r < rows; ++r)
              for (size_t x = 0; x < bytes; ++x) {
                uint32_t sum = static_cast<uint32_t>(j) + addend;
                // With at least as many sources as destinations, destination j sums sources j, j +
                // dst and so on. Five sources into three give 0 and 3, 1 and 4, and 2 alone. A
                // destination without a source of its own reuses source j % src, so a single
                // source feeds them all.
                if (j < u.src)
                  for (size_t i = j; i < u.src; i += u.dst) sum += in[sb[i].at(x, r)];
                else
                  sum += in[sb[j % u.src].at(x, r)];
                // The sum is cut to a byte and wraps modulo 256, which the addend of 200 makes
                // happen often.
                out[j][db[j].at(x, r)] = static_cast<uint8_t>(sum);
              }
        });
  }

  // Sub-buffers as operands: a rotation and a merge between sub-buffers of S and D0.
  {
    cl_mem s_sub = sub(src_, 256, 1024), d_sub = sub(dst_[0], 512, 1024);
    // The last member repeats the sub-buffer's origin, so the reference can index the parent
    // buffers directly.
    const Box s{3, 1, 4 * 2, 3, 20, 256}, d{1, 2, 3 * 2, 4, 24, 512};
    add("rotate between sub-buffers",
        pixelDesc<cl_copy_buffer_rotate_desc_zrv>(CL_COPY_CMD_DESC_ROTATE_ZRV, ROTATE_90_COUNTERCLOCKWISE, 2,
                                                  op(s_sub, s), op(d_sub, d)),
        clEnqueueCopyBufferRotateZRV, [=](const Bytes& in, Bytes* out) {
          for (size_t y = 0; y < 3; ++y)
            for (size_t x = 0; x < 4; ++x) memcpy(&out[0][d.at(y * 2, 4 - 1 - x)], &in[s.at(x * 2, y)], 2);
        });
    // The two planes sit in separate sub-buffers of one parent, so the merge has to apply a
    // different origin to each source.
    cl_mem plane0 = sub(src_, 1024, 256), plane1 = sub(src_, 2048, 256);
    const Box m0{0, 0, 5, 2, 8, 1024}, m1{2, 1, 5, 2, 9, 2048}, md{0, 0, 10, 2, 16, 512};
    cl_copy_buffer_merge_desc_zrv merge{};
    merge.cmd_desc_type = CL_COPY_CMD_DESC_MERGE_ZRV;
    merge.dma_type = CL_DMA_EDMA;
    merge.mode = MERGE_2_CHANNELS;
    merge.pixel_size = 1;
    merge.num_dim = 2;
    merge.src_buf[0] = op(plane0, m0);
    merge.src_buf[1] = op(plane1, m1);
    merge.dst_buf = op(d_sub, md);
    // The destination sub-buffer is the one the rotation used. That is harmless because the
    // destinations are refilled between cases.
    add("merge of sub-buffers", merge, clEnqueueCopyBufferMergeZRV, [=](const Bytes& in, Bytes* out) {
      for (size_t y = 0; y < 2; ++y)
        for (size_t x = 0; x < 5; ++x) {
          out[0][md.at(2 * x, y)] = in[m0.at(x, y)];
          out[0][md.at(2 * x + 1, y)] = in[m1.at(x, y)];
        }
    });
  }

  // Colour conversions of an 8 x 4 image.
  const size_t W = 8, H = 4;
  // The operand lists are in plane order. Plane slots beyond a list's length stay zero from the
  // initialization.
  auto color = [](cl_uint sc, cl_uint dc, cl_uint sp, cl_uint dp, std::vector<cl_buf_info> src,
                  std::vector<cl_buf_info> dst, cl_uint alpha = 0) {
    cl_copy_buffer_color_cvt_desc_zrv d{};
    d.cmd_desc_type = CL_COPY_CMD_DESC_COLORCVT_ZRV;
    d.dma_type = CL_DMA_EDMA;
    d.src_color_fmt = sc, d.dst_color_fmt = dc, d.src_pixel_fmt = sp, d.dst_pixel_fmt = dp;
    d.alpha_value = alpha;
    d.num_dim = 2;
    for (size_t i = 0; i < src.size(); ++i) d.src_buf[i] = src[i];
    for (size_t i = 0; i < dst.size(); ++i) d.dst_buf[i] = dst[i];
    return d;
  };
  {
    // RGB into NV12: luma per pixel, chroma the rounded mean of each 2 x 2 block.
    const Box s{0, 0, 3 * W, H, 32}, luma{0, 0, W, H, 16}, uv{0, 0, W, H / 2, 16};
    add("colour RGB to NV12",
        color(CL_COLORFMT_RGB, CL_COLORFMT_YUV420, CL_PIXELFMT_ITLV_RGB, CL_PIXELFMT_SEMI_YUV420_NV12, {S(s)},
              {D(0, luma), D(1, uv)}),
        clEnqueueCopyBufferColorCVTZRV, [=](const Bytes& in, Bytes* out) {
          toYuv420(
              W, H,
              [&](size_t x, size_t y) {
                const uint8_t* p = &in[s.at(3 * x, y)];
                return std::array<int, 3>{p[0], p[1], p[2]};
              },
              [&](size_t x, size_t y, uint8_t v) { out[0][luma.at(x, y)] = v; },
              [&](size_t bx, size_t by, uint8_t cu, uint8_t cv) {
                // In NV12 the pair is U, then V, so block bx takes bytes 2 * bx and 2 * bx + 1 of
                // the chroma row.
                out[1][uv.at(2 * bx, by)] = cu;
                out[1][uv.at(2 * bx + 1, by)] = cv;
              });
        });
  }
  {
    // NV21 into BGR: each chroma pair (V first) over its 2 x 2 block.
    const Box luma{0, 0, W, H, 12}, vu{0, H, W, H / 2, 12}, d{0, 0, 3 * W, H, 30};
    // Both planes come from one source buffer, with the chroma rows directly below the H luma rows
    // at the same pitch.
    add("colour NV21 to BGR",
        color(CL_COLORFMT_YUV420, CL_COLORFMT_RGB, CL_PIXELFMT_SEMI_YUV420_NV21, CL_PIXELFMT_ITLV_BGR,
              {S(luma), S(vu)}, {D(0, d)}),
        clEnqueueCopyBufferColorCVTZRV, [=](const Bytes& in, Bytes* out) {
          for (size_t y = 0; y < H; ++y)
            for (size_t x = 0; x < W; ++x) {
              uint8_t rgb[3];
              // x / 2 * 2 is the first byte of the pair that covers x, and it holds V. Pixel (5,
              // 3) uses bytes 4 and 5 of chroma row 1. yuvToRgb wants U first, hence the + 1 in
              // the first chroma argument.
              yuvToRgb(in[luma.at(x, y)], in[vu.at(x / 2 * 2 + 1, y / 2)], in[vu.at(x / 2 * 2, y / 2)], rgb);
              uint8_t* o = &out[0][d.at(3 * x, y)];
              o[0] = rgb[2], o[1] = rgb[1], o[2] = rgb[0];
            }
        });
  }
  {
    // RGB565 into ARGB by bit replication, alpha from the descriptor.
    const Box s{0, 0, 2 * W, H, 20}, d{4, 0, 4 * W, H, 36};
    add("colour RGB565 to ARGB",
        color(CL_COLORFMT_RGB_565, CL_COLORFMT_RGBA, 0, CL_PIXELFMT_ITLV_ARGB, {S(s)}, {D(0, d)}, 0x5A),
        clEnqueueCopyBufferColorCVTZRV, [=](const Bytes& in, Bytes* out) {
          for (size_t y = 0; y < H; ++y)
            for (size_t x = 0; x < W; ++x) {
              const uint32_t v = in[s.at(2 * x, y)] | (in[s.at(2 * x + 1, y)] << 8);
              // Red is the top 5 bits, green the middle 6 and blue the low 5.
              const uint32_t r = v >> 11, g = (v >> 5) & 63, b = v & 31;
              uint8_t* o = &out[0][d.at(4 * x, y)];
              o[0] = 0x5A;
              // Repeating the top bits at the bottom maps the full range onto 0 to 255: 31 gives
              // 248 | 7 = 255, and 16 gives 128 | 4 = 132.
              o[1] = static_cast<uint8_t>(r << 3 | r >> 2);
              o[2] = static_cast<uint8_t>(g << 2 | g >> 4);
              o[3] = static_cast<uint8_t>(b << 3 | b >> 2);
            }
        });
  }
  {
    // The application's matrix and offsets, planar RGB into planar 4:4:4.
    const int16_t m[12] = {200, -30, 60, 17, 90, 110, -256, -7, 0, 300, 0, 40};
    // The three source planes are stacked in one buffer, 5 rows apart for a height of 4, which
    // leaves one row between them.
    const Box sr{0, 0, W, H, 10}, sg{0, 5, W, H, 10}, sb{0, 10, W, H, 10}, d{0, 0, W, H, 12};
    cl_copy_buffer_color_cvt_adv_desc_zrv a{};
    const cl_copy_buffer_color_cvt_desc_zrv base = color(CL_COLORFMT_RGB, CL_COLORFMT_YUV444, CL_PIXELFMT_PLAN_RGB,
                                                         CL_PIXELFMT_PLAN_YUV444, {S(sr), S(sg), S(sb)},
                                                         {D(0, d), D(1, d), D(2, d)});
    // The advanced descriptor has to begin with the same layout as the basic one for this copy to
    // fill its common fields.
    memcpy(&a, &base, sizeof base);
    // This must come after the copy, which brings the basic descriptor's type with it.
    a.cmd_desc_type = CL_COPY_CMD_DESC_COLORCVT_ADV_ZRV;
    // The cast keeps the bit pattern of negative coefficients: -256 is passed as 0xFF00.
    for (int i = 0; i < 12; ++i) a.coef[i] = static_cast<cl_ushort>(m[i]);
    add("colour advanced matrix", a, clEnqueueCopyBufferColorCVTAdvanceZRV, [=](const Bytes& in, Bytes* out) {
      for (size_t y = 0; y < H; ++y)
        for (size_t x = 0; x < W; ++x) {
          // Row c of the matrix is applied and rounded down after adding a half, then offset m[9 +
          // c] is added and the result clamped. Both clamps are reached. Output 0 cannot fall
          // below -30 + 300 = 270 and so saturates at 255. Output 2 is at most 40 and drops to 0
          // for strong red.
          const int64_t r = in[sr.at(x, y)], g = in[sg.at(x, y)], b = in[sb.at(x, y)];
          for (int c = 0; c < 3; ++c)
            out[c][d.at(x, y)] = static_cast<uint8_t>(
                clampByte(floorDiv256(m[3 * c] * r + m[3 * c + 1] * g + m[3 * c + 2] * b + 128) + m[9 + c]));
        }
    });
  }

  {
    // BGRA into planar 4:2:0.
    const Box s{0, 0, 4 * W, H, 40}, y{0, 0, W, H, 10}, u{0, 0, W / 2, H / 2, 6}, v{0, 3, W / 2, H / 2, 6};
    add("colour BGRA to planar 4:2:0",
        color(CL_COLORFMT_RGBA, CL_COLORFMT_YUV420, CL_PIXELFMT_ITLV_BGRA, CL_PIXELFMT_PLAN_YUV420, {S(s)},
              {D(0, y), D(1, u), D(1, v)}),
        clEnqueueCopyBufferColorCVTZRV, [=](const Bytes& in, Bytes* out) {
          toYuv420(
              W, H,
              [&](size_t x, size_t r) {
                // The bytes are B, G, R, A, so the colour is picked in reverse order and the alpha
                // byte is ignored.
                const uint8_t* p = &in[s.at(4 * x, r)];
                return std::array<int, 3>{p[2], p[1], p[0]};
              },
              [&](size_t x, size_t r, uint8_t val) { out[0][y.at(x, r)] = val; },
              [&](size_t bx, size_t by, uint8_t cu, uint8_t cv) {
                // U and V share destination 1: U in rows 0 and 1, V in rows 3 and 4. Row 2 stays
                // untouched.
                out[1][u.at(bx, by)] = cu;
                out[1][v.at(bx, by)] = cv;
              });
        });
  }
  {
    // YUYV into ABGR, each chroma pair over its two pixels.
    const Box s{0, 0, 2 * W, H, 20}, d{0, 0, 4 * W, H, 36};
    add("colour YUYV to ABGR",
        color(CL_COLORFMT_YUV422, CL_COLORFMT_RGBA, CL_PIXELFMT_ITLV_YUV422_YUYV, CL_PIXELFMT_ITLV_ABGR, {S(s)},
              {D(0, d)}, 0x33),
        clEnqueueCopyBufferColorCVTZRV, [=](const Bytes& in, Bytes* out) {
          for (size_t r = 0; r < H; ++r)
            for (size_t x = 0; x < W; ++x) {
              // Inside the lambda q is the four-byte group Y0 U Y1 V that covers x, not the queue.
              // Pixel 5 uses the group at byte 8 and its second luma, byte 2.
              const uint8_t* q = &in[s.at(x / 2 * 4, r)];
              uint8_t rgb[3];
              yuvToRgb(q[x % 2 ? 2 : 0], q[1], q[3], rgb);
              uint8_t* o = &out[0][d.at(4 * x, r)];
              // ABGR puts alpha first, and the colour follows in the reverse of yuvToRgb's order.
              o[0] = 0x33, o[1] = rgb[2], o[2] = rgb[1], o[3] = rgb[0];
            }
        });
  }
  {
    // Planar 4:4:4 into planar RGB, and into NV21 (chroma the rounded 2 x 2 mean, V first).
    const Box py{0, 0, W, H, 8}, pu{0, 5, W, H, 8}, pv{0, 10, W, H, 8};
    const Box dr{0, 0, W, H, 9}, dg{0, 5, W, H, 9}, db{0, 10, W, H, 9};
    add("colour planar 4:4:4 to planar RGB",
        color(CL_COLORFMT_YUV444, CL_COLORFMT_RGB, CL_PIXELFMT_PLAN_YUV444, CL_PIXELFMT_PLAN_RGB, {S(py), S(pu), S(pv)},
              {D(0, dr), D(0, dg), D(0, db)}),
        clEnqueueCopyBufferColorCVTZRV, [=](const Bytes& in, Bytes* out) {
          for (size_t r = 0; r < H; ++r)
            for (size_t x = 0; x < W; ++x) {
              uint8_t rgb[3];
              // With 4:4:4 each pixel has its own chroma sample, so all three planes are read at
              // the same position.
              yuvToRgb(in[py.at(x, r)], in[pu.at(x, r)], in[pv.at(x, r)], rgb);
              out[0][dr.at(x, r)] = rgb[0], out[0][dg.at(x, r)] = rgb[1], out[0][db.at(x, r)] = rgb[2];
            }
        });
    const Box ly{0, 0, W, H, 12}, vu{0, 0, W, H / 2, 12};
    add("colour planar 4:4:4 to NV21",
        color(CL_COLORFMT_YUV444, CL_COLORFMT_YUV420, CL_PIXELFMT_PLAN_YUV444, CL_PIXELFMT_SEMI_YUV420_NV21,
              {S(py), S(pu), S(pv)}, {D(0, ly), D(1, vu)}),
        clEnqueueCopyBufferColorCVTZRV, [=](const Bytes& in, Bytes* out) {
          for (size_t r = 0; r < H; ++r)
            for (size_t x = 0; x < W; ++x) out[0][ly.at(x, r)] = in[py.at(x, r)];
          for (size_t by = 0; by < H / 2; ++by)
            for (size_t bx = 0; bx < W / 2; ++bx) {
              // The chroma samples are averaged directly. toYuv420 is not used here because it
              // starts from RGB.
              int su = 0, sv = 0;
              for (size_t k = 0; k < 4; ++k)
                su += in[pu.at(2 * bx + k % 2, 2 * by + k / 2)], sv += in[pv.at(2 * bx + k % 2, 2 * by + k / 2)];
              out[1][vu.at(2 * bx, by)] = static_cast<uint8_t>((sv + 2) / 4);
              out[1][vu.at(2 * bx + 1, by)] = static_cast<uint8_t>((su + 2) / 4);
            }
        });
  }
  {
    // 16-bit planar RGB into 16-bit planar 4:4:4 and back, chroma centred on 32768.
    auto u16 = [](const Bytes& b, size_t at) { return static_cast<int64_t>(b[at] | (b[at + 1] << 8)); };
    // Clamps to 16 bits before storing, low byte first.
    auto put16 = [](Bytes& b, size_t at, int64_t v) {
      const int64_t c = std::min<int64_t>(65535, std::max<int64_t>(0, v));
      b[at] = static_cast<uint8_t>(c), b[at + 1] = static_cast<uint8_t>(c >> 8);
    };
    const Box p0{0, 0, 2 * W, H, 20}, p1{0, 5, 2 * W, H, 20}, p2{0, 10, 2 * W, H, 20};
    const Box q0{0, 0, 2 * W, H, 18}, q1{0, 5, 2 * W, H, 18}, q2{0, 10, 2 * W, H, 18};
    add("colour RGB_16 to YUV444_16",
        color(CL_COLORFMT_RGB_16, CL_COLORFMT_YUV444_16, CL_PIXELFMT_PLAN_RGB, CL_PIXELFMT_PLAN_YUV444,
              {S(p0), S(p1), S(p2)}, {D(0, q0), D(0, q1), D(0, q2)}),
        clEnqueueCopyBufferColorCVTZRV, [=](const Bytes& in, Bytes* out) {
          for (size_t r = 0; r < H; ++r)
            for (size_t x = 0; x < W; ++x) {
              // x counts pixels while the boxes count bytes, hence 2 * x.
              const int64_t R = u16(in, p0.at(2 * x, r)), G = u16(in, p1.at(2 * x, r)), B = u16(in, p2.at(2 * x, r));
              // The luma weights add up to 256, so full white, 65535 in each channel, stays 65535.
              put16(out[0], q0.at(2 * x, r), floorDiv256(77 * R + 150 * G + 29 * B + 128));
              put16(out[0], q1.at(2 * x, r), floorDiv256(-43 * R - 85 * G + 128 * B + 128) + 32768);
              put16(out[0], q2.at(2 * x, r), floorDiv256(128 * R - 107 * G - 21 * B + 128) + 32768);
            }
        });
    add("colour YUV444_16 to RGB_16",
        color(CL_COLORFMT_YUV444_16, CL_COLORFMT_RGB_16, CL_PIXELFMT_PLAN_YUV444, CL_PIXELFMT_PLAN_RGB,
              {S(p0), S(p1), S(p2)}, {D(0, q0), D(0, q1), D(0, q2)}),
        clEnqueueCopyBufferColorCVTZRV, [=](const Bytes& in, Bytes* out) {
          for (size_t r = 0; r < H; ++r)
            for (size_t x = 0; x < W; ++x) {
              // The chroma centre is subtracted on reading, just as the other direction adds 32768
              // after rounding.
              const int64_t Y = u16(in, p0.at(2 * x, r)), U = u16(in, p1.at(2 * x, r)) - 32768,
                            V = u16(in, p2.at(2 * x, r)) - 32768;
              put16(out[0], q0.at(2 * x, r), Y + floorDiv256(359 * V + 128));
              put16(out[0], q1.at(2 * x, r), Y - floorDiv256(88 * U + 183 * V + 128));
              put16(out[0], q2.at(2 * x, r), Y + floorDiv256(454 * U + 128));
            }
        });
  }

  // The source pattern changes with each case, so bytes left over from the previous one are
  // unlikely to match. The conversion on the increment lets the seed wrap past 255.
  uint8_t seed = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bufs got = runCase(c.enqueue, seed);
    Bufs want;
    want.src = got.src;
    for (Bytes& d : want.dst) d.assign(kSize, kUntouched);
    // The reference works from a freshly generated pattern and not from the bytes read back, so
    // damage to the source cannot carry over into the expected result.
    c.ref(bytes(kSize, seed), want.dst);
    // Without this guard a case whose reference and copy both did nothing would pass, as all
    // destinations would still hold the fill value.
    ASSERT_TRUE(std::any_of(std::begin(want.dst), std::end(want.dst), [](const Bytes& d) {
      return d != Bytes(kSize, kUntouched);
    })) << "the reference writes nothing";
    EXPECT_EQ(got.src, bytes(kSize, seed));
    // Whole buffers are compared, so stray writes outside the boxes fail the case too.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(got.dst[i], want.dst[i]) << "destination " << i;
    seed = static_cast<uint8_t>(seed + 17);
  }
}


// Transposes on the GLSU from DRAM into a LOM range and between LOM ranges, read back from L1.
TEST_F(CopyE2E, TransposesIntoAndBetweenLomRanges) {
  // Added to an offset within L1, this gives the address that ozEngineDeviceRead takes.
  constexpr uint32_t kL1 = 0x19640000;
  // Rounds the end of the system's ranges up to a multiple of 4096, so the test's ranges start
  // after them. An end of 0x1234 gives 0x2000, and an exact multiple stays as it is.
  const size_t base = (ozL1SystemRangesEnd() + 0xFFF) & ~size_t{0xFFF};
  const size_t W = 128, H = 128;
  // A takes 128 * 128 = 0x4000 bytes, so it ends before B starts 0x8000 further on.
  cl_mem a = manualLom(base, W * H), b = manualLom(base + 0x8000, W * H * 4);
  // The 32768 bytes are exactly 128 rows at a pitch of 256.
  const Bytes in = bytes(kSize * 8, 3);
  cl_mem dram = buffer(in.size());
  write(dram, in);
  auto transpose = [&](cl_mem from, const Box& s, cl_mem to, const Box& d, size_t p) {
    cl_copy_buffer_transpose_desc_zrv t{};
    t.cmd_desc_type = CL_COPY_CMD_DESC_TRANSPOSE_ZRV;
    t.dma_type = CL_DMA_GLSU;
    t.pixel_size = p;
    t.num_dim = 2;
    t.src_buf = op(from, s);
    t.dst_buf = op(to, d);
    return clEnqueueCopyBufferTransposeZRV(q, &t, 0, nullptr, nullptr);
  };
  // Element c of row r moves to row c, column r, at c * dpitch + r * p. With 4-byte elements and a
  // pitch of 512, c = 1 and r = 2 give byte 520.
  auto reference = [](const Bytes& src, const Box& s, size_t dpitch, size_t p, size_t out_size) {
    Bytes out(out_size, 0);
    for (size_t r = 0; r < s.h; ++r)
      for (size_t c = 0; c < s.w / p; ++c) memcpy(&out[c * dpitch + r * p], &src[s.at(c * p, r)], p);
    return out;
  };
  // This reads the device's memory directly and not through the queue, so the caller has to finish
  // the queue first.
  auto l1 = [&](size_t off, size_t n) {
    Bytes v(n, 0);
    EXPECT_TRUE(ozEngineDeviceRead(static_cast<uint32_t>(kL1 + off), v.data(), n));
    return v;
  };
  // Bytes of DRAM rows at pitch 256 into A; A's 4-byte elements into B.
  const Box s{0, 0, W, H, 256};
  ASSERT_EQ(transpose(dram, s, a, Box{0, 0, H, W, H}, 1), CL_SUCCESS);
  ASSERT_EQ(clFinish(q), CL_SUCCESS);
  // The expected content of A also serves as the source for the second reference, so an error in
  // the first transpose is not taken over into the second expectation.
  const Bytes want_a = reference(in, s, H, 1, W * H);
  EXPECT_EQ(l1(base, W * H), want_a);
  ASSERT_EQ(transpose(a, Box{0, 0, H, W, H}, b, Box{0, 0, W, H, W * 4}, 4), CL_SUCCESS);
  ASSERT_EQ(clFinish(q), CL_SUCCESS);
  // A row of 128 bytes holds 32 elements of 4 bytes. These become 32 rows of 512 bytes, which is
  // again W * H bytes.
  EXPECT_EQ(l1(base + 0x8000, W * H), reference(want_a, Box{0, 0, H, W, H}, W * 4, 4, W * H));
}

// Copies and fills the DMA engines cannot do run on the host (engine 0) when their batch runs:
// host memory on either side of a four-dimensional copy, a pattern length the EDMA does not
// take. Recorded through the runtime call behind the vendor copy functions.
TEST_F(CopyE2E, HostDoneCopiesAndFills) {
  // The buffers created below use this memory in place, so the vectors must neither be resized nor
  // go away before the memory objects are released.
  std::vector<uint8_t> host_a(kSize), host_b(kSize, kUntouched);
  for (size_t i = 0; i < kSize; ++i) host_a[i] = static_cast<uint8_t>(i * 5 + 1);
  cl_int err = 1;
  cl_mem ha = clCreateBuffer(ctx, CL_MEM_READ_WRITE | CL_MEM_USE_HOST_PTR, kSize, host_a.data(), &err);
  ASSERT_EQ(err, CL_SUCCESS);
  cl_mem hb = clCreateBuffer(ctx, CL_MEM_READ_WRITE | CL_MEM_USE_HOST_PTR, kSize, host_b.data(), &err);
  ASSERT_EQ(err, CL_SUCCESS);
  cl_mem dram = buffer(kSize);
  write(dram, Bytes(kSize, kUntouched));

  // Origin, region (dimension 0 in bytes) and pitches of both sides.
  struct Copy4D {
    const char* name;
    cl_mem src, dst;
    size_t so[4], dor[4], region[4], sp[3], dp[3];
  };
  // The order matters: the second copy reads from DRAM what the first one put there.
  const Copy4D copies[] = {
      {"host to device", ha, dram, {3, 1, 0, 0}, {5, 0, 1, 0}, {9, 3, 2, 2}, {20, 80, 400}, {16, 64, 256}},
      {"device to host", dram, hb, {5, 0, 1, 0}, {1, 2, 0, 1}, {9, 3, 2, 2}, {16, 64, 256}, {24, 100, 600}},
      {"host to host", ha, hb, {0, 0, 0, 0}, {0, 0, 0, 3}, {30, 2, 1, 1}, {32, 64, 128}, {40, 80, 400}},
  };
  auto copyRef = [](const Bytes& src, Bytes& dst, const Copy4D& c) {
    for (size_t w = 0; w < c.region[3]; ++w)
      for (size_t z = 0; z < c.region[2]; ++z)
        for (size_t y = 0; y < c.region[1]; ++y) {
          // The origins count steps of their own dimension. The first copy starts reading at 3 + 1
          // * 20 = 23 and writing at 5 + 1 * 64 = 69.
          const size_t s = c.so[0] + (c.so[1] + y) * c.sp[0] + (c.so[2] + z) * c.sp[1] + (c.so[3] + w) * c.sp[2];
          const size_t d = c.dor[0] + (c.dor[1] + y) * c.dp[0] + (c.dor[2] + z) * c.dp[1] + (c.dor[3] + w) * c.dp[2];
          memcpy(&dst[d], &src[s], c.region[0]);
        }
  };
  Bytes want_dram(kSize, kUntouched), want_b(kSize, kUntouched);
  for (const Copy4D& c : copies) {
    SCOPED_TRACE(c.name);
    const cl_copy_buffer_4D_desc_zrv d{CL_COPY_CMD_DESC_COPY_BUF_4D_ZRV, CL_DMA_EDMA, c.src, c.dst,
                                       c.so, c.dor, c.region, c.sp[0], c.sp[1], c.dp[0], c.dp[1], c.sp[2], c.dp[2]};
    cl_event ev = nullptr;
    ASSERT_EQ(rtEnqueueSingleCopyInBatch(q, &d, CL_COMMAND_COPY_BUFFER_4D_ZRV, 0, nullptr, &ev), CL_SUCCESS);
    ASSERT_EQ(clFinish(q), CL_SUCCESS);
    EXPECT_EQ(status(ev), CL_COMPLETE);
    EXPECT_EQ(clReleaseEvent(ev), CL_SUCCESS);
    // The expected buffers are carried from copy to copy. A copy out of DRAM reads its source from
    // want_dram, so the reference does not depend on what the device really holds.
    copyRef(c.src == ha ? host_a : want_dram, c.dst == dram ? want_dram : want_b, c);
    // Both destinations are checked after each copy, so a write to the one not meant is found at
    // once.
    EXPECT_EQ(read(dram, kSize), want_dram);
    EXPECT_EQ(host_b, want_b);
  }

  // Fills of a 4-D box: an 8-byte pattern falls back to the host with its warning; a 4-byte one
  // into host memory is host work too; into DRAM the EDMA and the GLSU fill.
  struct Fill4D {
    const char* name;
    cl_mem buf;
    size_t pattern;
    cl_uint dma;
    // A null pointer means that no message is required; the test does not then check that the log
    // is empty.
    const char* warning;
  };
  // Shorter fills use the first 4 or 2 bytes of this array.
  const uint8_t pattern[8] = {0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87};
  const Fill4D fills[] = {
      {"8 bytes into DRAM", dram, 8, CL_DMA_EDMA,
       "[RT_WARNING] DMA fill not support pattern_size:8, fallback to use CPU \n"},
      {"4 bytes into host memory", hb, 4, CL_DMA_EDMA, nullptr},
      {"4 bytes into DRAM", dram, 4, CL_DMA_EDMA, nullptr},
      {"2 bytes into DRAM on the GLSU", dram, 2, CL_DMA_GLSU, nullptr},
  };
  // The first byte written is 2 + 1 * 32 + 1 * 128 = 162.
  const size_t origin[4] = {2, 1, 1, 0}, region[4] = {12, 2, 2, 2};  // rows end inside an 8-byte pattern
  const size_t pitch[3] = {32, 128, 512};
  for (const Fill4D& f : fills) {
    SCOPED_TRACE(f.name);
    const cl_copy_buffer_fill_4D_desc_zrv d{CL_COPY_CMD_DESC_FILL_4D_ZRV, f.dma, f.buf, origin, region,
                                            pitch[0], pitch[1], pitch[2], pattern, f.pattern};
    LogCapture log;
    ASSERT_EQ(rtEnqueueSingleCopyInBatch(q, &d, CL_COMMAND_FILL_BUFFER_4D_ZRV, 0, nullptr, nullptr), CL_SUCCESS)
        << log.dump();
    ASSERT_EQ(clFinish(q), CL_SUCCESS);
    if (f.warning) {
      EXPECT_TRUE(log.has(f.warning)) << log.dump();
    }
    Bytes& want = f.buf == dram ? want_dram : want_b;
    // The pattern starts again in each row, as x % f.pattern shows. The 12-byte row takes the
    // 8-byte pattern once and then its first 4 bytes, and the next row begins with byte 0 again.
    for (size_t w = 0; w < region[3]; ++w)
      for (size_t z = 0; z < region[2]; ++z)
        for (size_t y = 0; y < region[1]; ++y)
          for (size_t x = 0; x < region[0]; ++x)
            want[origin[0] + x + (origin[1] + y) * pitch[0] + (origin[2] + z) * pitch[1] + (origin[3] + w) * pitch[2]] =
                pattern[x % f.pattern];
    EXPECT_EQ(read(dram, kSize), want_dram);
    EXPECT_EQ(host_b, want_b);
  }
  // These two were created directly and not through the fixture's helper, so the test releases
  // them itself, while the host vectors still exist.
  EXPECT_EQ(clReleaseMemObject(ha), CL_SUCCESS);
  EXPECT_EQ(clReleaseMemObject(hb), CL_SUCCESS);
}


// Vendor copies through LOM ranges inside one batch, each issued by the OZEL: a rotation from
// DRAM into a range, a row flip from that range into a second, a split of the second into DRAM
// planes. Recorded through the runtime call behind the batch API, finalized and run.
TEST_F(CopyE2E, VendorCopiesThroughLomRangesInOneBatch) {
  const size_t W = 6, H = 4, p = 2;  // source W x H pixels of two 1-byte channels
  // The rotated image is 6 rows of 4 pixels, 8 bytes a row without gaps. Splitting it gives planes
  // of 6 rows of 4 bytes.
  const Box s{0, 0, W * p, H, 16}, rot{0, 0, H * p, W, H * p}, half{0, 0, H, W, H};
  cl_mem l1a = lom(H * p * W, CL_MEM_READ_WRITE, "rot"), l1b = lom(H * p * W, CL_MEM_READ_WRITE, "flip");
  cl_batch_zrv b = batch("through_lom");
  auto rotate = pixelDesc<cl_copy_buffer_rotate_desc_zrv>(CL_COPY_CMD_DESC_ROTATE_ZRV, ROTATE_90_CLOCKWISE, p, S(s),
                                                          op(l1a, rot));
  // Reversing the rows keeps the shape, so source and destination use the same box. Mode 1 selects
  // the row flip.
  auto flip = pixelDesc<cl_copy_buffer_flip_desc_zrv>(CL_COPY_CMD_DESC_FLIP_ZRV, 1, p, op(l1a, rot), op(l1b, rot));
  cl_copy_buffer_split_desc_zrv split{};
  split.cmd_desc_type = CL_COPY_CMD_DESC_SPLIT_ZRV;
  split.dma_type = CL_DMA_EDMA;
  split.mode = SPLIT_2_CHANNELS;
  split.pixel_size = p;
  split.num_dim = 2;
  split.src_buf = op(l1b, rot);
  split.dst_buf[0] = D(0, half);
  split.dst_buf[1] = D(1, half);
  cl_event e0 = nullptr, e1 = nullptr;
  // The events chain the three commands. Each later copy reads the range the one before it writes,
  // so without the wait lists the order would not be stated.
  ASSERT_EQ(rtBatchCopyBufferAdvance(b, CL_COMMAND_COPY_BUFFER_ROTATE_ZRV, &rotate, 0, nullptr, &e0, "rot"), CL_SUCCESS);
  ASSERT_EQ(rtBatchCopyBufferAdvance(b, CL_COMMAND_COPY_BUFFER_FLIP_ZRV, &flip, 1, &e0, &e1, "flip"), CL_SUCCESS);
  ASSERT_EQ(rtBatchCopyBufferAdvance(b, CL_COMMAND_COPY_BUFFER_SPLIT_ZRV, &split, 1, &e1, nullptr, "split"),
            CL_SUCCESS);
  ASSERT_EQ(rtFinalizeBatch(b), CL_SUCCESS);
  // An entry keeps the engine in its upper 32 bits. The descriptors ask for the EDMA, but each
  // copy has a LOM range on one side and is therefore issued by the OZEL.
  for (uint64_t e : rec(b)->cmd_engines) EXPECT_EQ(e >> 32, static_cast<uint64_t>(OZ_IKU_KRX_OZEL));
  const Bytes in = bytes(kSize, 77);
  // The data is written after finalization, so the result also shows that the batch reads its
  // source when it runs and not when it is recorded.
  write(src_, in);
  for (cl_mem d : dst_) write(d, Bytes(kSize, kUntouched));
  cl_event done = nullptr;
  ASSERT_EQ(rtEnqueueBatch(q, b, 0, nullptr, &done), CL_SUCCESS);
  ASSERT_EQ(clFinish(q), CL_SUCCESS);
  EXPECT_EQ(status(done), CL_COMPLETE);
  EXPECT_EQ(clReleaseEvent(done), CL_SUCCESS);
  // Rotated pixel (row x, column H-1-y) = source (x, y); the flip reverses those rows.
  Bytes want[2] = {Bytes(kSize, kUntouched), Bytes(kSize, kUntouched)};
  // The rotation puts source pixel (0, 0) in row 0, column 3, and the flip moves it to row 5.
  // Channel c goes to destination c, so a pixel narrows to one byte in each plane.
  for (size_t y = 0; y < H; ++y)
    for (size_t x = 0; x < W; ++x)
      for (size_t c = 0; c < 2; ++c) want[c][half.at(H - 1 - y, W - 1 - x)] = in[s.at(x * p + c, y)];
  EXPECT_EQ(read(dst_[0], kSize), want[0]);
  EXPECT_EQ(read(dst_[1], kSize), want[1]);
  EXPECT_EQ(rtReleaseBatchEvent(e0), CL_SUCCESS);
  EXPECT_EQ(rtReleaseBatchEvent(e1), CL_SUCCESS);
}


// A fill (EDMA, 4-byte pattern: engine 2 even into L1) and a colour conversion into LOM
// ranges, each copied back to DRAM in the same batch.
TEST_F(CopyE2E, FillAndColourConversionIntoLomRanges) {
  const size_t W = 8, H = 2;
  // The first range is used as 4 rows of 16 bytes. The second holds the 8 x 2 image at 4 bytes a
  // pixel.
  cl_mem fill_l1 = lom(64, CL_MEM_READ_WRITE, "filled"), rgba_l1 = lom(4 * W * H, CL_MEM_READ_WRITE, "rgba");
  cl_batch_zrv b = batch("into_lom");
  const uint8_t pattern[4] = {0xA1, 0xB2, 0xC3, 0xD4};
  // The box covers bytes 4 to 13 of rows 1 to 3. Its 10-byte rows end in the middle of the 4-byte
  // pattern.
  const size_t origin[4] = {4, 1, 0, 0}, region[4] = {10, 3, 1, 1};
  const cl_copy_buffer_fill_4D_desc_zrv fill{CL_COPY_CMD_DESC_FILL_4D_ZRV, CL_DMA_EDMA, fill_l1, origin, region, 16, 64,
                                             64, pattern, 4};
  // Zeros first, so the bytes outside the box are known.
  const uint8_t zero[4] = {0, 0, 0, 0};
  // The clearing fill treats the range as one row of 64 bytes.
  const size_t all_origin[4] = {0, 0, 0, 0}, all_region[4] = {64, 1, 1, 1};
  const cl_copy_buffer_fill_4D_desc_zrv clear{CL_COPY_CMD_DESC_FILL_4D_ZRV, CL_DMA_EDMA, fill_l1, all_origin,
                                              all_region, 64, 64, 64, zero, 4};
  const Box rgb{0, 0, 3 * W, H, 3 * W}, rgba{0, 0, 4 * W, H, 4 * W};
  cl_copy_buffer_color_cvt_desc_zrv cvt{};
  cvt.cmd_desc_type = CL_COPY_CMD_DESC_COLORCVT_ZRV;
  cvt.dma_type = CL_DMA_EDMA;
  cvt.src_color_fmt = CL_COLORFMT_RGB, cvt.dst_color_fmt = CL_COLORFMT_RGBA;
  cvt.src_pixel_fmt = CL_PIXELFMT_ITLV_RGB, cvt.dst_pixel_fmt = CL_PIXELFMT_ITLV_RGBA;
  cvt.alpha_value = 0x7F;
  cvt.num_dim = 2;
  cvt.src_buf[0] = S(rgb);
  cvt.dst_buf[0] = op(rgba_l1, rgba);
  cl_event e[3] = {};
  ASSERT_EQ(rtBatchCopyBufferAdvance(b, CL_COMMAND_FILL_BUFFER_4D_ZRV, &clear, 0, nullptr, &e[0], "clear"), CL_SUCCESS);
  // Both fills write to the same range, so the second has to wait for the first; in the other
  // order the zeros would wipe out the pattern.
  ASSERT_EQ(rtBatchCopyBufferAdvance(b, CL_COMMAND_FILL_BUFFER_4D_ZRV, &fill, 1, &e[0], &e[1], "fill"), CL_SUCCESS);
  ASSERT_EQ(copy(b, fill_l1, dst_[0], 64, "fill_out", {e[1]}), CL_SUCCESS);
  // The conversion uses a range of its own and does not wait for the fills. Only its copy back to
  // DRAM waits for it.
  ASSERT_EQ(rtBatchCopyBufferAdvance(b, CL_COMMAND_COPY_BUFFER_COLORCVT_ZRV, &cvt, 0, nullptr, &e[2], "cvt"),
            CL_SUCCESS);
  ASSERT_EQ(copy(b, rgba_l1, dst_[1], 4 * W * H, "cvt_out", {e[2]}), CL_SUCCESS);
  ASSERT_EQ(rtFinalizeBatch(b), CL_SUCCESS);
  // Each command's engine by its type: the fills on the EDMA, the rest through the OZEL.
  std::vector<uint64_t> engines = rec(b)->cmd_engines, want_engines = {
      CL_COMMAND_FILL_BUFFER_4D_ZRV | (uint64_t{OZ_IKU_KRX_EDMA} << 32),
      CL_COMMAND_FILL_BUFFER_4D_ZRV | (uint64_t{OZ_IKU_KRX_EDMA} << 32),
      CL_COMMAND_COPY_BUFFER | (uint64_t{OZ_IKU_KRX_OZEL} << 32), CL_COMMAND_COPY_BUFFER | (uint64_t{OZ_IKU_KRX_OZEL} << 32),
      CL_COMMAND_COPY_BUFFER_COLORCVT_ZRV | (uint64_t{OZ_IKU_KRX_OZEL} << 32)};
  // Both lists are sorted because the check concerns which engine each command type gets, not the
  // order of the entries.
  std::sort(engines.begin(), engines.end());
  std::sort(want_engines.begin(), want_engines.end());
  EXPECT_EQ(engines, want_engines);
  const Bytes in = bytes(kSize, 21);
  write(src_, in);
  for (cl_mem d : dst_) write(d, Bytes(kSize, kUntouched));
  cl_event done = nullptr;
  ASSERT_EQ(rtEnqueueBatch(q, b, 0, nullptr, &done), CL_SUCCESS);
  ASSERT_EQ(clFinish(q), CL_SUCCESS);
  EXPECT_EQ(status(done), CL_COMPLETE);
  EXPECT_EQ(clReleaseEvent(done), CL_SUCCESS);
  Bytes want0(kSize, kUntouched), want1(kSize, kUntouched);
  std::fill(want0.begin(), want0.begin() + 64, 0);
  // The first pattern byte lands at 4 + 16 = 20. Each row starts the pattern again and ends with
  // its second byte, as 9 % 4 = 1.
  for (size_t y = 0; y < region[1]; ++y)
    for (size_t x = 0; x < region[0]; ++x) want0[origin[0] + x + (origin[1] + y) * 16] = pattern[x % 4];
  for (size_t y = 0; y < H; ++y)
    for (size_t x = 0; x < W; ++x) {
      // The three colour bytes keep their order, and the fourth is the alpha from the descriptor.
      memcpy(&want1[rgba.at(4 * x, y)], &in[rgb.at(3 * x, y)], 3);
      want1[rgba.at(4 * x + 3, y)] = 0x7F;
    }
  EXPECT_EQ(read(dst_[0], kSize), want0);
  EXPECT_EQ(read(dst_[1], kSize), want1);
  for (cl_event x : e) EXPECT_EQ(rtReleaseBatchEvent(x), CL_SUCCESS);
}

// A vendor copy waits for its wait list; a refused one returns the recording's code without an
// event and the queue goes on with the next command.
TEST_F(CopyE2E, WaitListsRefusalsAndTheQueueGoesOn) {
  const Box s{0, 0, 8, 2, 8}, d{0, 0, 8, 2, 8};
  const Bytes in = bytes(kSize, 5);
  write(src_, in);
  write(dst_[0], Bytes(kSize, kUntouched));
  cl_int err = 1;
  // A user event stays incomplete until the test sets it, which holds the flip back for as long as
  // the refusals need.
  cl_event gate = clCreateUserEvent(ctx, &err);
  ASSERT_EQ(err, CL_SUCCESS);
  const auto flip = pixelDesc<cl_copy_buffer_flip_desc_zrv>(CL_COPY_CMD_DESC_FLIP_ZRV, 0, 1, S(s), D(0, d));
  cl_event ev = nullptr;
  ASSERT_EQ(clEnqueueCopyBufferFlipZRV(q, &flip, 1, &gate, &ev), CL_SUCCESS);
  ASSERT_NE(ev, nullptr);
  EXPECT_NE(status(ev), CL_COMPLETE);

  // Refused while the flip waits: a pixel of 5 bytes, no descriptor, no queue.
  auto bad = pixelDesc<cl_copy_buffer_rotate_desc_zrv>(CL_COPY_CMD_DESC_ROTATE_ZRV, ROTATE_180, 5, S(s), D(1, d));
  cl_event none = nullptr;
  // The refusals come back at once although the queue still has a waiting command, and the event
  // variable stays null.
  EXPECT_EQ(clEnqueueCopyBufferRotateZRV(q, &bad, 0, nullptr, &none), CL_INVALID_PIXEL_SIZE_ZRV);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(clEnqueueCopyBufferRotateZRV(q, nullptr, 0, nullptr, &none), CL_INVALID_VALUE);
  EXPECT_EQ(clEnqueueCopyBufferRotateZRV(nullptr, &bad, 0, nullptr, &none), CL_INVALID_COMMAND_QUEUE);
  EXPECT_EQ(none, nullptr);

  // The gate has to open before clFinish, which would otherwise wait for a flip that cannot start.
  EXPECT_EQ(clSetUserEventStatus(gate, CL_COMPLETE), CL_SUCCESS);
  const auto rotate = pixelDesc<cl_copy_buffer_rotate_desc_zrv>(CL_COPY_CMD_DESC_ROTATE_ZRV, ROTATE_180, 1, S(s),
                                                                 D(1, d));
  write(dst_[1], Bytes(kSize, kUntouched));
  // Waiting for the flip's event ties this copy to the command that was pending during the
  // refusals, so both results show that the queue kept working.
  ASSERT_EQ(clEnqueueCopyBufferRotateZRV(q, &rotate, 1, &ev, nullptr), CL_SUCCESS);
  ASSERT_EQ(clFinish(q), CL_SUCCESS);
  EXPECT_EQ(status(ev), CL_COMPLETE);
  Bytes flipped(kSize, kUntouched), rotated(kSize, kUntouched);
  for (size_t y = 0; y < 2; ++y)
    for (size_t x = 0; x < 8; ++x) {
      // The flip mirrors the columns alone. The half turn mirrors the rows as well, which for two
      // rows is 1 - y.
      flipped[d.at(x, y)] = in[s.at(7 - x, y)];
      rotated[d.at(x, y)] = in[s.at(7 - x, 1 - y)];
    }
  EXPECT_EQ(read(dst_[0], kSize), flipped);
  EXPECT_EQ(read(dst_[1], kSize), rotated);
  EXPECT_EQ(clReleaseEvent(ev), CL_SUCCESS);
  EXPECT_EQ(clReleaseEvent(gate), CL_SUCCESS);
}

}  // namespace
