// Colour conversions of the device model, one image row pair at a time: the source rows are
// unpacked into full-resolution channels (chroma replicated), converted pixel by pixel, and
// packed into the destination (chroma averaged over its block).
#include "device_color.h"

#include <string.h>

#include <algorithm>
#include <vector>

#include "device_layout.h"
#include "device_text.h"

namespace ozdev {

namespace {

// Converts images between colour formats for three descriptor types, which colorConvert tells
// apart. The table type goes through shared steps: describe reads each side's layout, geometry
// takes the image size from the source, and reachSide resolves the planes of both sides. Only then
// do rows flow through unpack, convert and pack, one or two at a time, by way of two Rows buffers.
// The other two types read their own descriptor fields and write the destination directly, sharing
// only reach. A refusal at any stage returns false with the reason in why, before a destination
// byte is written.
enum Color : uint8_t { kGray = 0, k565 = 1, kRGB = 2, kRGBA = 3, kYUV420 = 4, kYUV422 = 5, kYUV444 = 6,
                       kYUV444_16 = 7, kRGB16 = 8 };

// Ties a descriptor's mode byte to the colours of its two sides; the descriptor itself does not
// name them separately.
struct ModeRow {
  uint8_t mode;
  uint8_t src;
  uint8_t dst;
};
// Each mode may appear only once, because the lookup in table does not stop at the first match.
const ModeRow kModes[] = {
    {0x07, kRGB, kRGBA},       {0x0A, kRGB, kYUV420},    {0x87, kRGB, kYUV444},    {0x0B, kRGBA, kYUV420},
    {0x81, kYUV420, kRGB},     {0x08, kYUV420, kRGBA},   {0x82, kYUV420, kYUV444}, {0x09, kYUV422, kRGBA},
    {0x86, kYUV444, kRGB},     {0x83, kYUV444, kYUV420}, {0x85, kRGB16, kYUV444_16}, {0x84, kYUV444_16, kRGB16},
};

// What a colour format is made of.
struct Kind {
  bool yuv;
  // Pixels per chroma sample across and down: 2, 2 for 4:2:0 and 2, 1 for 4:2:2. Both stay 1 where
  // nothing is subsampled, so they can be used as divisors everywhere.
  int sx, sy;   // chroma subsampling
  int sample;   // bytes per sample
  bool alpha;   // RGBA
};
Kind kindOf(uint8_t c) {
  switch (c) {
    case kRGBA: return {false, 1, 1, 1, true};
    case kYUV420: return {true, 2, 2, 1, false};
    case kYUV422: return {true, 2, 1, 1, false};
    case kYUV444: return {true, 1, 1, 1, false};
    case kYUV444_16: return {true, 1, 1, 2, false};
    case kRGB16: return {false, 1, 1, 2, false};
    default: return {false, 1, 1, 1, false};
  }
}

// Plain division truncates toward zero, which would round negative sums the wrong way. Here -1
// gives -1, -256 gives -1 and -257 gives -2, the same as an arithmetic shift by 8.
int64_t floorDiv256(int64_t v) { return v >= 0 ? v / 256 : -((-v + 255) / 256); }
int32_t clampTo(int64_t v, int32_t max) { return static_cast<int32_t>(v < 0 ? 0 : v > max ? max : v); }
inline int32_t clamp32(int32_t v, int32_t max) { return v < 0 ? 0 : v > max ? max : v; }

// A plane: the box its block names, resolved to host bytes once the rows it needs are known.
struct Plane : Box {
  Plane() = default;
  explicit Plane(const Box& b) : Box(b) {}
  uint8_t* host = nullptr;
};

// Resolves the rows x bytes the conversion touches, which must lie inside the plane's box.
bool reach(Bus& bus, Plane& p, uint64_t row_bytes, uint64_t rows, const char* what, uint64_t max_bytes,
           std::string* why) {
  // Address 0 stands for a plane that was not given, so a plane the conversion needs cannot have
  // it.
  if (p.addr == 0) {
    *why = format("%s has no address", what);
    return false;
  }
  if (p.size[2] > 1 || p.size[3] > 1) {
    *why = format("%s is not two-dimensional (%u x %u more)", what, p.size[2], p.size[3]);
    return false;
  }
  if (row_bytes > p.size[0] || rows > p.size[1]) {
    *why = format("%s needs %llu rows of %llu bytes, its box holds %u of %u", what,
                  static_cast<unsigned long long>(rows), static_cast<unsigned long long>(row_bytes), p.size[1],
                  p.size[0]);
    return false;
  }
  // A single row never steps by the pitch, so the pitch matters only from two rows on.
  if (rows > 1 && p.pitch[0] < row_bytes) {
    *why = format("%s pitch %u is below its rows of %llu bytes", what, p.pitch[0],
                  static_cast<unsigned long long>(row_bytes));
    return false;
  }
  // The last row counts only its own bytes, not a full pitch: 3 rows of 100 bytes at pitch 128
  // span 2 * 128 + 100 = 356 bytes.
  const uint64_t extent = (rows - 1) * uint64_t{p.pitch[0]} + row_bytes;
  // The limit applies to the bytes moved, 300 in that example, and not to the gaps between rows.
  if (row_bytes * rows > max_bytes) {
    *why = format("%s is larger than the device moves", what);
    return false;
  }
  Span s;
  std::string reason;
  if (!bus.resolve(p.addr, extent, &s, &reason)) {
    *why = std::string(what) + ": " + reason;
    return false;
  }
  p.host = s.host;
  return true;
}

// Full-resolution channels of two rows: 0..2 are R, G, B or Y, U, V; 3 is alpha.
struct Rows {
  uint32_t w = 0;
  std::vector<int32_t> ch[4][2];
  // Must run before a row is unpacked, since unpackRow writes through raw pointers. The zeros also
  // serve as luma when a semi-planar source gives none.
  void size(uint32_t width) {
    w = width;
    for (auto& c : ch)
      for (auto& r : c) r.assign(width, 0);
  }
};

template <int N>
inline int32_t sampleAt(const uint8_t* p) {
  // Two-byte samples are little-endian whatever the host's order.
  return N == 1 ? p[0] : static_cast<int32_t>(p[0] | (p[1] << 8));
}
template <int N>
inline void putSample(uint8_t* p, int32_t v) {
  p[0] = static_cast<uint8_t>(v);
  if (N == 2) p[1] = static_cast<uint8_t>(v >> 8);
}

// One side of a type-5 conversion: its colour, layout and planes.
struct Side {
  const char* name;
  uint8_t color;
  Kind kind;
  // 0 is interleaved, 1 semi-planar and 2 planar, with the exception for 4:4:4 made in describe.
  uint8_t layout;
  uint8_t order;
  enum { kInterleaved, kSemi, kPlanar } arr;
  bool luma = true;  // semi-planar: a luma plane is given
  Plane plane[4];
  // Interleaved: bytes per pixel (per pair for 4:2:2) and each canonical channel's sample index.
  int bpp = 0;
  // -1 marks a channel the pixel does not hold, and the row loops skip it. 4:2:2 leaves all four
  // at -1 because its pairs are handled apart.
  int pos[4] = {-1, -1, -1, -1};
};

// Reads one side of the descriptor and settles its arrangement without touching image memory.
// Pixel orders that the row functions have no case for are refused here, so those functions can
// index by order without checking.
bool describe(const uint8_t* d, bool src, uint8_t color, Side* s, std::string* why) {
  s->name = src ? "source" : "destination";
  s->color = color;
  s->kind = kindOf(color);
  s->layout = static_cast<uint8_t>(get(d, src ? cvt::src_layout : cvt::dst_layout));
  s->order = static_cast<uint8_t>(get(d, src ? cvt::src_order : cvt::dst_order));
  const uint32_t base = src ? cvt::kSrcBlocks : cvt::kDstBlocks;
  // All four blocks are read whatever the layout; reachSide later resolves just those the
  // arrangement uses.
  for (int i = 0; i < 4; ++i) s->plane[i] = Plane(blockAt(d, base + cvt::kBlock * i));
  auto bad = [&](const char* text) {
    *why = format("%s: %s (colour %u, layout %u, pixel order %u)", s->name, text, color, s->layout, s->order);
    return false;
  };
  if (s->layout == 0) {
    s->arr = Side::kInterleaved;
    const int n = s->kind.sample;
    if (color == kRGB || color == kRGB16) {
      if (s->order > 1) return bad("RGB pixel order");
      s->bpp = 3 * n;
      const int rgb[3] = {0, 1, 2}, bgr[3] = {2, 1, 0};
      for (int c = 0; c < 3; ++c) s->pos[c] = (s->order ? bgr : rgb)[c];
    } else if (color == kRGBA) {
      // Indexed by order, then by channel R, G, B, A, giving the byte where that channel sits.
      // Order 1 is {1, 2, 3, 0}, so memory holds A, R, G, B; order 2 holds B, G, R, A.
      static const int kOrders[4][4] = {{0, 1, 2, 3}, {1, 2, 3, 0}, {2, 1, 0, 3}, {3, 2, 1, 0}};
      if (s->order > 3) return bad("RGBA pixel order");
      s->bpp = 4;
      for (int c = 0; c < 4; ++c) s->pos[c] = kOrders[s->order][c];
    } else if (color == kYUV422) {
      if (s->order > 1) return bad("4:2:2 pixel order");
      s->bpp = 4;  // a pair: Y0 U Y1 V, or Y0 V Y1 U
    } else if (color == kYUV444 || color == kYUV444_16) {
      if (s->order != 0) return bad("AYUV pixel order");
      s->bpp = 4 * n;
      // Alpha comes first in memory, followed by Y, U and V; for 16-bit samples unpackRow and
      // packRow scale these indices by the sample size.
      const int ayuv[4] = {1, 2, 3, 0};
      for (int c = 0; c < 4; ++c) s->pos[c] = ayuv[c];
    } else {
      return bad("no interleaved layout");
    }
    return true;
  }
  // Layout 2 with two blocks given is semi-planar too (the 4:4:4 semi-planar formats).
  const bool semi = s->layout == 1 || (s->layout == 2 && s->kind.yuv && s->plane[2].addr == 0);
  if (semi) {
    if (!s->kind.yuv || s->order > 1) return bad("no semi-planar layout");
    s->arr = Side::kSemi;
    // Without a luma plane only chroma is read or written, and geometry has to take the image size
    // from the chroma plane.
    s->luma = s->plane[0].addr != 0;
    return true;
  }
  if (s->layout != 2) return bad("plane layout");
  // Planar RGB has to carry order 255 and planar YUV order 0; other values are refused.
  if (s->kind.yuv ? s->order != 0 : s->order != 255) return bad("planar pixel order");
  s->arr = Side::kPlanar;
  return true;
}

// The image's width and height, from the source's first plane.
bool geometry(const Side& s, uint32_t* w, uint32_t* h, std::string* why) {
  const Plane& p0 = s.plane[0];
  const int n = s.kind.sample;
  uint64_t width = 0, height = 0;
  if (s.arr == Side::kInterleaved) {
    // For 4:2:2 bpp covers a pair, so a row of 1280 bytes is 320 pairs, or 640 pixels.
    width = p0.size[0] / s.bpp * (s.color == kYUV422 ? 2 : 1);
    height = p0.size[1];
    if (p0.size[0] % s.bpp) {
      *why = format("source rows of %u bytes are not whole pixels of %d", p0.size[0], s.bpp);
      return false;
    }
  } else if (s.arr == Side::kSemi && !s.luma) {
    const Plane& p1 = s.plane[1];
    // A chroma row holds two samples per block. An 8-bit 4:2:0 chroma plane of 640 bytes by 240
    // rows gives 640 / 2 * 2 = 640 pixels by 240 * 2 = 480.
    width = uint64_t{p1.size[0]} / (2 * n) * s.kind.sx;
    height = uint64_t{p1.size[1]} * s.kind.sy;
  } else {
    width = p0.size[0] / n;
    height = p0.size[1];
  }
  // The 24-bit bound keeps 32-bit index products such as 2 * x in unpackRow from wrapping.
  if (width == 0 || height == 0 || width > 0xFFFFFFu || height > 0xFFFFFFu) {
    *why = format("source image of %llu x %llu pixels", static_cast<unsigned long long>(width),
                  static_cast<unsigned long long>(height));
    return false;
  }
  *w = static_cast<uint32_t>(width);
  *h = static_cast<uint32_t>(height);
  return true;
}

// Resolves every plane a side needs for a w x h image.
bool reachSide(Bus& bus, Side& s, uint32_t w, uint32_t h, uint64_t max_bytes, std::string* why) {
  const int n = s.kind.sample;
  // The row functions rely on this. Chroma loops advance a whole block at a time and would run
  // past the end of a row buffer if the width were not a multiple of sx.
  if (w % s.kind.sx || h % s.kind.sy || (s.color == kYUV422 && w % 2)) {
    *why = format("%s: %u x %u pixels do not fill its chroma blocks", s.name, w, h);
    return false;
  }
  const uint64_t cw = w / s.kind.sx, chh = h / s.kind.sy;
  auto at = [&](int i, uint64_t bytes, uint64_t rows) {
    return reach(bus, s.plane[i], bytes, rows, format("%s plane %d", s.name, i).c_str(), max_bytes, why);
  };
  if (s.arr == Side::kInterleaved) return at(0, uint64_t{w} / (s.color == kYUV422 ? 2 : 1) * s.bpp, h);
  // U and V share plane 1, hence twice the chroma width in bytes. The && chain stops at the first
  // plane that fails, so why keeps that plane's reason.
  if (s.arr == Side::kSemi) return (!s.luma || at(0, uint64_t{w} * n, h)) && at(1, cw * 2 * n, chh);
  if (!s.kind.yuv)
    return at(0, uint64_t{w} * n, h) && at(1, uint64_t{w} * n, h) && at(2, uint64_t{w} * n, h) &&
           (!s.kind.alpha || at(3, w, h));
  return at(0, uint64_t{w} * n, h) && at(1, cw * n, chh) && at(2, cw * n, chh);
}

// Unpacks image row y into rows slot r (N: bytes per sample).
template <int N>
void unpackRow(const Side& s, uint32_t y, Rows& rows, int r) {
  const uint32_t w = rows.w;
  auto row = [&](int i, uint32_t yy) { return s.plane[i].host + uint64_t{yy} * s.plane[i].pitch[0]; };
  if (s.arr == Side::kInterleaved) {
    const uint8_t* p = row(0, y);
    if (s.color == kYUV422) {
      const int u = s.order ? 3 : 1, v = s.order ? 1 : 3;
      // Writes x and x + 1 together, which stays within the row because reachSide accepted only
      // even widths.
      for (uint32_t x = 0; x < w; x += 2) {
        const uint8_t* q = p + 2 * x;
        rows.ch[0][r][x] = q[0];
        rows.ch[0][r][x + 1] = q[2];
        rows.ch[1][r][x] = rows.ch[1][r][x + 1] = q[u];
        rows.ch[2][r][x] = rows.ch[2][r][x + 1] = q[v];
      }
      return;
    }
    for (int c = 0; c < 4; ++c) {
      if (s.pos[c] < 0) continue;
      int32_t* out = rows.ch[c][r].data();
      const uint8_t* q = p + s.pos[c] * N;
      for (uint32_t x = 0; x < w; ++x) out[x] = sampleAt<N>(q + uint64_t{x} * s.bpp);
    }
    return;
  }
  const uint32_t sx = static_cast<uint32_t>(s.kind.sx);
  // Image rows 2 and 3 of a 4:2:0 source both read chroma row 1.
  const uint32_t cy = y / s.kind.sy;
  // A chroma sample stands for its block's pixels.
  auto spread = [&](int32_t* out, const uint8_t* p, uint32_t step) {
    // Only the outer loop tests x against w; the inner one ends exactly on w because w is a
    // multiple of sx.
    for (uint32_t bx = 0, x = 0; x < w; ++bx)
      for (uint32_t i = 0; i < sx; ++i, ++x) out[x] = sampleAt<N>(p + uint64_t{bx} * step);
  };
  if (s.arr == Side::kSemi) {
    if (s.luma) {
      const uint8_t* p = row(0, y);
      int32_t* out = rows.ch[0][r].data();
      for (uint32_t x = 0; x < w; ++x) out[x] = sampleAt<N>(p + uint64_t{x} * N);
    }
    const uint8_t* c = row(1, cy);
    // Order 0 stores U before V and order 1 stores V first, so the two offsets swap while the
    // channels keep their slots.
    spread(rows.ch[1][r].data(), c + (s.order ? N : 0), 2 * N);
    spread(rows.ch[2][r].data(), c + (s.order ? 0 : N), 2 * N);
    return;
  }
  const int planes = s.kind.alpha ? 4 : 3;
  for (int i = 0; i < planes; ++i) {
    const bool chroma = s.kind.yuv && i > 0;
    int32_t* out = rows.ch[i][r].data();
    if (chroma) {
      spread(out, row(i, cy), N);
    } else {
      const uint8_t* p = row(i, y);
      for (uint32_t x = 0; x < w; ++x) out[x] = sampleAt<N>(p + uint64_t{x} * N);
    }
  }
}

// The mean of a channel over the chroma block at column block bx, rows r0 .. r0 + ny - 1,
// rounded half up: (a + b + c + d + 2) / 4 for 2 x 2.
int32_t blockMean(const Rows& rows, int c, uint32_t bx, int sx, int r0, int ny) {
  // The samples come from convert, already clamped to 0 or more, so the division rounds as
  // intended. For a 2 x 1 block of 10 and 13 it gives (23 + 1) / 2 = 12; for a single sample it
  // returns the value unchanged.
  int64_t sum = 0;
  for (int r = r0; r < r0 + ny; ++r)
    for (int i = 0; i < sx; ++i) sum += rows.ch[c][r][bx * sx + i];
  const int k = sx * ny;
  return static_cast<int32_t>((sum + k / 2) / k);
}

// Packs rows slot r into image row y; a subsampled chroma row is written with the last row of
// its pair, from both rows.
template <int N>
void packRow(const Side& s, uint32_t y, const Rows& rows, int r, int ny, int32_t alpha) {
  const uint32_t w = rows.w;
  auto row = [&](int i, uint32_t yy) { return s.plane[i].host + uint64_t{yy} * s.plane[i].pitch[0]; };
  auto plain = [&](uint8_t* p, const int32_t* in, uint32_t step) {
    for (uint32_t x = 0; x < w; ++x) putSample<N>(p + uint64_t{x} * step, in[x]);
  };
  auto filled = [&](uint8_t* p, uint32_t step) {
    for (uint32_t x = 0; x < w; ++x) putSample<N>(p + uint64_t{x} * step, alpha);
  };
  if (s.arr == Side::kInterleaved) {
    uint8_t* p = row(0, y);
    // Taken by RGBA and 8-bit AYUV, the 4-byte pixels that hold an alpha channel.
    if (N == 1 && s.bpp == 4 && s.pos[3] >= 0) {
      // Four 8-bit channels in one pass.
      const int32_t *c0 = rows.ch[0][r].data(), *c1 = rows.ch[1][r].data(), *c2 = rows.ch[2][r].data();
      const int p0 = s.pos[0], p1 = s.pos[1], p2 = s.pos[2], p3 = s.pos[3];
      for (uint32_t x = 0; x < w; ++x, p += 4) {
        p[p0] = static_cast<uint8_t>(c0[x]);
        p[p1] = static_cast<uint8_t>(c1[x]);
        p[p2] = static_cast<uint8_t>(c2[x]);
        p[p3] = static_cast<uint8_t>(alpha);
      }
      return;
    }
    for (int c = 0; c < 4; ++c) {
      if (s.pos[c] < 0) continue;
      // Alpha is the descriptor's constant, not rows.ch[3], so the alpha of an RGBA source is not
      // carried over.
      if (c == 3)
        filled(p + s.pos[c] * N, s.bpp);
      else
        plain(p + s.pos[c] * N, rows.ch[c][r].data(), s.bpp);
    }
    return;
  }
  const int sx = s.kind.sx, sy = s.kind.sy;
  // With two-row blocks, chroma waits for the last slot, so luma is written for both rows but the
  // shared chroma row only once.
  const bool chroma_row = sy == 1 || r == ny - 1;
  // For 4:2:0 the mean covers slots 0 and 1. Without vertical subsampling each slot is averaged
  // alone, even when the source made the step two rows.
  const int r0 = sy == 1 ? r : 0, nr = sy == 1 ? 1 : ny;
  auto mean = [&](uint8_t* p, int c, uint32_t step) {
    for (uint32_t bx = 0; bx < w / sx; ++bx) putSample<N>(p + uint64_t{bx} * step, blockMean(rows, c, bx, sx, r0, nr));
  };
  if (s.arr == Side::kSemi) {
    if (s.luma) plain(row(0, y), rows.ch[0][r].data(), N);
    if (!chroma_row) return;
    uint8_t* c = row(1, y / sy);
    mean(c + (s.order ? N : 0), 1, 2 * N);
    mean(c + (s.order ? 0 : N), 2, 2 * N);
    return;
  }
  const int planes = s.kind.alpha ? 4 : 3;
  for (int i = 0; i < planes; ++i) {
    const bool chroma = s.kind.yuv && i > 0;
    if (chroma) {
      if (chroma_row) mean(row(i, y / sy), i, N);
    } else if (i == 3) {
      filled(row(i, y), N);
    } else {
      plain(row(i, y), rows.ch[i][r].data(), N);
    }
  }
}

// Chooses the sample width once per row, so the pixel loops are compiled for a fixed N.
void unpack(const Side& s, uint32_t y, Rows& rows, int r) {
  s.kind.sample == 2 ? unpackRow<2>(s, y, rows, r) : unpackRow<1>(s, y, rows, r);
}
void pack(const Side& s, uint32_t y, const Rows& rows, int r, int ny, int32_t alpha) {
  s.kind.sample == 2 ? packRow<2>(s, y, rows, r, ny, alpha) : packRow<1>(s, y, rows, r, ny, alpha);
}

// Converts every pixel of the row slots into out; the case is chosen once per row.
void convert(const Rows& in, Rows& out, int ny, const Kind& from, const Kind& to, const int16_t* m) {
  // Clamping uses the destination's range, as putSample would otherwise just cut off the high
  // bits.
  const int32_t max = to.sample == 2 ? 65535 : 255;
  const int32_t centre_in = from.sample == 2 ? 32768 : 128, centre_out = to.sample == 2 ? 32768 : 128;
  const uint32_t w = in.w;
  for (int r = 0; r < ny; ++r) {
    const int32_t *a = in.ch[0][r].data(), *b = in.ch[1][r].data(), *c = in.ch[2][r].data();
    int32_t *x0 = out.ch[0][r].data(), *x1 = out.ch[1][r].data(), *x2 = out.ch[2][r].data();
    // A matrix from the descriptor replaces the fixed weights whatever the two colours are. It is
    // three rows of three weights in 1/256 units plus an offset added after the division. Input
    // chroma is not centred here, so the offsets have to account for that.
    if (m) {
      for (uint32_t x = 0; x < w; ++x) {
        // 64 bits are needed: three products of a 16-bit weight and a 16-bit sample can exceed the
        // 32-bit range.
        const int64_t p = a[x], q = b[x], s = c[x];
        x0[x] = clampTo(floorDiv256(m[0] * p + m[1] * q + m[2] * s + 128) + m[3], max);
        x1[x] = clampTo(floorDiv256(m[4] * p + m[5] * q + m[6] * s + 128) + m[7], max);
        x2[x] = clampTo(floorDiv256(m[8] * p + m[9] * q + m[10] * s + 128) + m[11], max);
      }
    } else if (!from.yuv && to.yuv) {
      // 32 bits hold every sum of 16-bit channels here; >> is the floor division by 256.
      for (uint32_t x = 0; x < w; ++x) {
        const int32_t p = a[x], q = b[x], s = c[x];
        // The luma weights add up to 256, so white stays 255. Each chroma row's weights add up to
        // 0, so greys land on the centre. Pure red 255 gives Y 77, and its V of 128 + 128 = 256 is
        // clamped to 255.
        x0[x] = clamp32((77 * p + 150 * q + 29 * s + 128) >> 8, max);
        x1[x] = clamp32(((-43 * p - 85 * q + 128 * s + 128) >> 8) + centre_out, max);
        x2[x] = clamp32(((128 * p - 107 * q - 21 * s + 128) >> 8) + centre_out, max);
      }
    } else if (from.yuv && !to.yuv) {
      for (uint32_t x = 0; x < w; ++x) {
        // Chroma is made signed around its centre first. With 8-bit Y = 100, U = 128 and V = 228,
        // v is 100 and red becomes 100 + ((35900 + 128) >> 8) = 240.
        const int32_t p = a[x], u = b[x] - centre_in, v = c[x] - centre_in;
        x0[x] = clamp32(p + ((359 * v + 128) >> 8), max);
        x1[x] = clamp32(p - ((88 * u + 183 * v + 128) >> 8), max);
        x2[x] = clamp32(p + ((454 * u + 128) >> 8), max);
      }
    } else {
      // Both sides are RGB or both YUV, so values pass through; a change of chroma resolution
      // comes entirely from unpackRow and packRow.
      for (uint32_t x = 0; x < w; ++x) {
        x0[x] = clampTo(a[x], max);
        x1[x] = clampTo(b[x], max);
        x2[x] = clampTo(c[x], max);
      }
    }
  }
}

bool table(Bus& bus, const uint8_t* d, uint64_t max_bytes, std::string* why) {
  const uint8_t mode = static_cast<uint8_t>(get(d, cvt::mode));
  const ModeRow* row = nullptr;
  for (const ModeRow& m : kModes)
    if (m.mode == mode) row = &m;
  if (!row || get(d, edma::uc_desc_type) != cvt::kTable) {
    *why = format("EDMA colour conversion with mode 0x%x and uc_desc_type %u", mode,
                  static_cast<unsigned>(get(d, edma::uc_desc_type)));
    return false;
  }
  Side src, dst;
  if (!describe(d, true, row->src, &src, why) || !describe(d, false, row->dst, &dst, why)) return false;
  uint32_t w = 0, h = 0;
  // The size comes from the source alone, and the destination's planes must have room for it. Both
  // sides are resolved before the row loop starts.
  if (!geometry(src, &w, &h, why) || !reachSide(bus, src, w, h, max_bytes, why) ||
      !reachSide(bus, dst, w, h, max_bytes, why))
    return false;
  int16_t m[12];
  bool any = false;
  for (uint32_t i = 0; i < 12; ++i) {
    m[i] = static_cast<int16_t>(getAt(d, cvt::coef, i));
    // Twelve zeros select the fixed weights in convert; a single nonzero entry, even an offset,
    // makes the whole matrix count.
    any = any || m[i] != 0;
  }
  // Capped because putSample keeps only the low bits: an 8-bit alpha of 300 would otherwise be
  // stored as 44.
  const int32_t alpha = std::min<int32_t>(static_cast<int32_t>(get(d, cvt::alpha)), dst.kind.sample == 2 ? 65535 : 255);
  // Two rows per step as soon as either side is 4:2:0, so that a block's rows are in the buffers
  // together.
  const int step = std::max(src.kind.sy, dst.kind.sy);
  Rows in, out;
  in.size(w);
  out.size(w);
  for (uint32_t y = 0; y < h; y += step) {
    const int ny = static_cast<int>(std::min<uint32_t>(step, h - y));
    // Each stage finishes all rows of the step before the next begins, since packing the last row
    // averages chroma over every slot.
    for (int r = 0; r < ny; ++r) unpack(src, y + r, in, r);
    convert(in, out, ny, src.kind, dst.kind, any ? m : nullptr);
    for (int r = 0; r < ny; ++r) pack(dst, y + r, out, r, ny, alpha);
  }
  return true;
}

bool rgb565(Bus& bus, const uint8_t* d, uint64_t max_bytes, std::string* why) {
  const uint8_t fmt = static_cast<uint8_t>(get(d, edma::uc_fmt));
  if (get(d, edma::uc_desc_type) != 0 || (fmt != 0x69 && fmt != 0x6A)) {
    *why = format("EDMA RGB565 descriptor with uc_desc_type %u and uc_fmt 0x%x",
                  static_cast<unsigned>(get(d, edma::uc_desc_type)), fmt);
    return false;
  }
  const int bpp = fmt == 0x6A ? 4 : 3;
  // The flag has no effect on 3-byte pixels, which carry no alpha.
  const bool alpha_first = bpp == 4 && get(d, cvt::alpha_first) != 0;
  const uint8_t alpha = static_cast<uint8_t>(std::min<uint64_t>(get(d, cvt::alpha565), 255));
  Plane s(boxOf(d, edma::src_addr, edma::src_size, edma::src_pitch));
  Plane t(boxOf(d, edma::dst_addr, edma::dst_size, edma::dst_pitch));
  if (s.size[0] % 2) {
    *why = format("RGB565 source rows of %u bytes are not whole pixels", s.size[0]);
    return false;
  }
  const uint32_t w = s.size[0] / 2, h = s.size[1];
  if (!reach(bus, s, uint64_t{w} * 2, h, "source plane 0", max_bytes, why) ||
      !reach(bus, t, uint64_t{w} * bpp, h, "destination plane 0", max_bytes, why))
    return false;
  const int off = alpha_first ? 1 : 0;
  for (uint32_t y = 0; y < h; ++y) {
    const uint8_t* p = s.host + uint64_t{y} * s.pitch[0];
    uint8_t* q = t.host + uint64_t{y} * t.pitch[0];
    for (uint32_t x = 0; x < w; ++x, q += bpp) {
      // The pixel is a little-endian 16-bit word with red in the top five bits and blue in the
      // lowest five.
      const uint32_t v = p[2 * x] | (p[2 * x + 1] << 8);
      const uint32_t r5 = v >> 11, g6 = (v >> 5) & 0x3F, b5 = v & 0x1F;
      // Repeating the top bits in the low ones stretches the value to the full range: 31 becomes
      // 248 | 7 = 255, 16 becomes 128 | 4 = 132 and 0 stays 0.
      q[off] = static_cast<uint8_t>((r5 << 3) | (r5 >> 2));
      q[off + 1] = static_cast<uint8_t>((g6 << 2) | (g6 >> 4));
      q[off + 2] = static_cast<uint8_t>((b5 << 3) | (b5 >> 2));
      if (bpp == 4) q[alpha_first ? 0 : 3] = alpha;
    }
  }
  return true;
}

bool yuv420To444(Bus& bus, const uint8_t* d, uint64_t max_bytes, std::string* why) {
  const uint32_t mode = static_cast<uint32_t>(get(d, cvt::yuv_mode));
  if (mode != 502 && mode != 503) {
    *why = format("EDMA 4:2:0 to 4:4:4 descriptor with mode %u", mode);
    return false;
  }
  const bool with_y = get(d, cvt::with_y) != 0;
  // The width counts the bytes of a source chroma row, that is w / 2 pairs, which also equals the
  // luma width in pixels. The height counts chroma rows, so the image has 2 * h2 rows.
  const uint32_t w = static_cast<uint32_t>(get(d, cvt::uv_width)), h2 = static_cast<uint32_t>(get(d, cvt::uv_height));
  const uint32_t sp = static_cast<uint32_t>(get(d, cvt::src_uv_pitch)), dp = static_cast<uint32_t>(get(d, cvt::dst_uv_pitch));
  // An odd w would split a chroma pair, and an odd dp could not be halved for the luma pitch.
  if (w == 0 || w % 2 || h2 == 0 || dp % 2) {
    *why = format("EDMA 4:2:0 to 4:4:4 descriptor with chroma %u x %u and destination pitch %u", w, h2, dp);
    return false;
  }
  // The descriptor gives no luma pitches: the source's luma is read at the chroma pitch, the
  // destination's written at half the destination chroma pitch.
  auto plane = [](uint32_t addr, uint32_t bytes, uint32_t rows, uint32_t pitch) {
    Plane p;
    p.addr = addr;
    p.size[0] = bytes;
    p.size[1] = rows;
    p.size[2] = p.size[3] = 1;
    p.pitch[0] = pitch;
    return p;
  };
  Plane suv = plane(static_cast<uint32_t>(get(d, cvt::yuv_src_uv)), w, h2, sp);
  // These products are 32-bit and may wrap, but reach is given the 64-bit ones. A w of 0x80000000
  // makes the box 0 bytes wide and is refused there.
  Plane duv = plane(static_cast<uint32_t>(get(d, cvt::yuv_dst_uv)), 2 * w, 2 * h2, dp);
  if (!reach(bus, suv, w, h2, "source chroma plane", max_bytes, why) ||
      !reach(bus, duv, uint64_t{w} * 2, uint64_t{h2} * 2, "destination chroma plane", max_bytes, why))
    return false;
  if (with_y) {
    Plane sy = plane(static_cast<uint32_t>(get(d, cvt::yuv_src_y)), w, 2 * h2, sp);
    Plane dy = plane(static_cast<uint32_t>(get(d, cvt::yuv_dst_y)), w, 2 * h2, dp / 2);
    if (!reach(bus, sy, w, uint64_t{h2} * 2, "source luma plane", max_bytes, why) ||
        !reach(bus, dy, w, uint64_t{h2} * 2, "destination luma plane", max_bytes, why))
      return false;
    // Luma already has full resolution and is copied unchanged, after all four planes have been
    // resolved.
    for (uint32_t y = 0; y < 2 * h2; ++y) memmove(dy.host + uint64_t{y} * dy.pitch[0], sy.host + uint64_t{y} * sp, w);
  }
  // Mode 502 keeps the order of each chroma pair and 503 swaps its two bytes.
  const int u = mode == 503 ? 1 : 0, v = 1 - u;
  for (uint32_t cy = 0; cy < h2; ++cy) {
    const uint8_t* p = suv.host + uint64_t{cy} * sp;
    for (int r = 0; r < 2; ++r) {
      // Source chroma row cy fills destination rows 2 * cy and 2 * cy + 1.
      uint8_t* q = duv.host + (uint64_t{cy} * 2 + r) * dp;
      for (uint32_t bx = 0; bx < w / 2; ++bx)
        for (int i = 0; i < 2; ++i) {
          // Each pair is written twice side by side: for bx = 1, source bytes 2 and 3 go to
          // destination bytes 4, 5 and again to 6, 7.
          q[4 * bx + 2 * i] = p[2 * bx + u];
          q[4 * bx + 2 * i + 1] = p[2 * bx + v];
        }
    }
  }
  return true;
}

}  // namespace

// Picks the handler by descriptor type alone; each handler then checks the remaining fields it
// depends on, such as uc_fmt or the mode.
bool colorConvert(Bus& bus, const uint8_t* desc, uint32_t type, uint64_t max_bytes, std::string* why) {
  switch (type) {
    case cvt::kTable:
      return table(bus, desc, max_bytes, why);
    case cvt::k565:
      return rgb565(bus, desc, max_bytes, why);
    case cvt::k420To444:
      return yuv420To444(bus, desc, max_bytes, why);
    default:
      *why = format("EDMA descriptor type %u is not modelled", type);
      return false;
  }
}

}  // namespace ozdev
