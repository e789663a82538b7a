// The hardware descriptors of the two DMA engines: edmaUnifyInfo (EDMA, 298 bytes) and GLSUDesc
// (GLSU, 124 bytes). Both are plain byte records, written and read only through the layout tables
// below: one {name, offset, width} table per descriptor layout, checked at compile time to lie
// inside its record without overlaps. All fields are little-endian and most are unaligned.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <CL/cl.h>

enum OzDescKind : uint8_t {
  OZ_DESC_UINT = 0,
  OZ_DESC_ADDR = 1,   // printed in hex
  OZ_DESC_FLOAT = 2,  // an f32
};

struct OzDescField {
  const char* name;
  uint32_t offset;
  uint32_t width;
  OzDescKind kind;
};

template <size_t N>
constexpr bool ozDescFieldsFit(const OzDescField (&fields)[N], uint32_t size) {
  for (size_t i = 0; i < N; ++i) {
    const OzDescField& a = fields[i];
    if (a.width == 0 || a.width > 8 || a.offset + a.width > size) return false;
    for (size_t j = i + 1; j < N; ++j) {
      const OzDescField& b = fields[j];
      if (a.offset < b.offset + b.width && b.offset < a.offset + a.width) return false;
    }
  }
  return true;
}

uint64_t ozDescGet(const uint8_t* rec, const OzDescField& f);

// Writes fields into a staging copy of a descriptor. A value wider than its field is refused,
// never cut: the writer remembers the first such field and the caller commits nothing.
class OzDescWriter {
 public:
  explicit OzDescWriter(uint8_t* base) : base_(base) {}
  void put(const OzDescField& f, uint64_t v);
  void putF32(const OzDescField& f, float v);
  bool ok() const { return bad_ == nullptr; }
  // The field that did not take its value, and the value.
  const OzDescField* badField() const { return bad_; }
  uint64_t badValue() const { return bad_value_; }

 private:
  uint8_t* base_;
  const OzDescField* bad_ = nullptr;
  uint64_t bad_value_ = 0;
};

// A box: its address, region[0..3] and pitch[0..2] into the given fields.
void ozDescPutBox(OzDescWriter& w, const OzDescField& addr, const OzDescField* size4, const OzDescField* pitch3,
                  uint32_t address, const uint64_t region[4], const uint64_t pitch[3]);
// Copies the staged bytes into the descriptor, or, when a value did not fit, logs the field under
// fn and returns -30 with the descriptor untouched.
cl_int ozDescCommit(const char* fn, const OzDescWriter& w, uint8_t* desc, const uint8_t* staged, uint32_t size);
// The line and code of a descriptor that was not allocated.
cl_int ozDescMissing(const char* fn);

// Writes one descriptor through fill(OzDescWriter&) on a staged copy of its bytes (NULL: -5 after
// "CL_OUT_OF_RESOURCE!"), commits it whole or not at all, then dumps the n fields from dump
// (none when dump is NULL).
template <typename Fill>
cl_int ozDescWrite(const char* fn, uint8_t* desc, uint32_t size, const OzDescField* dump, size_t n, Fill fill);

// One information line per field (log-mask bit 4): prefix, the name padded to 16, " = ", the
// value (hex for addresses, %f for floats).
void ozDescDump(const char* prefix, const uint8_t* rec, const OzDescField* fields, size_t n);

// ---- edmaUnifyInfo ---------------------------------------------------------------------------------
namespace oz_edma {
constexpr uint32_t kSize = 298;

// Descriptor types (the word at 0).
enum : uint32_t {
  kTypeCopy = 0,
  kTypeColorCVT = 5,
  kTypeRotate = 6,
  kTypeSplit = 7,
  kTypeMerge = 8,
  kTypeUnpack = 9,
  kTypeSwap = 10,
  kType565To888 = 11,
  kTypePack = 12,
  kTypeFlip = 13,
  kTypeHseWake = 17,
  kTypeHseWait = 18,
  kTypePad = 19,
  kTypeYUV420To444 = 20,
};

constexpr OzDescField desc_type{"desc_type", 0, 4, OZ_DESC_UINT};
// 1 in a command's main descriptor, 0 in HSE descriptors; written by the allocator.
constexpr OzDescField main_desc{"main_desc", 297, 1, OZ_DESC_UINT};

// Layout A: one source and one destination box.
constexpr OzDescField uc_desc_type{"uc_desc_type", 4, 1, OZ_DESC_UINT};
constexpr OzDescField uc_desc_id{"uc_desc_id", 5, 1, OZ_DESC_UINT};
constexpr OzDescField uc_fmt{"uc_fmt", 6, 1, OZ_DESC_UINT};
constexpr OzDescField ui_src_addr_0{"ui_src_addr_0", 7, 4, OZ_DESC_ADDR};
constexpr OzDescField ui_src_size[4] = {{"ui_src_size_x", 11, 4, OZ_DESC_UINT},
                                        {"ui_src_size_y", 15, 4, OZ_DESC_UINT},
                                        {"ui_src_size_z", 19, 4, OZ_DESC_UINT},
                                        {"ui_src_size_w", 23, 4, OZ_DESC_UINT}};
constexpr OzDescField ui_src_pitch[3] = {{"ui_src_pitch_x_0", 27, 4, OZ_DESC_UINT},
                                         {"ui_src_pitch_y_0", 31, 4, OZ_DESC_UINT},
                                         {"ui_src_pitch_z_0", 35, 4, OZ_DESC_UINT}};
constexpr OzDescField ui_dst_addr_0{"ui_dst_addr_0", 39, 4, OZ_DESC_ADDR};
constexpr OzDescField ui_dst_size[4] = {{"ui_dst_size_x", 43, 4, OZ_DESC_UINT},
                                        {"ui_dst_size_y", 47, 4, OZ_DESC_UINT},
                                        {"ui_dst_size_z", 51, 4, OZ_DESC_UINT},
                                        {"ui_dst_size_w", 55, 4, OZ_DESC_UINT}};
constexpr OzDescField ui_dst_pitch[3] = {{"ui_dst_pitch_x_0", 59, 4, OZ_DESC_UINT},
                                         {"ui_dst_pitch_y_0", 63, 4, OZ_DESC_UINT},
                                         {"ui_dst_pitch_z_0", 67, 4, OZ_DESC_UINT}};
#define OZ_EDMA_LAYOUT_A                                                                                       \
  desc_type, uc_desc_type, uc_desc_id, uc_fmt, ui_src_addr_0, ui_src_size[0], ui_src_size[1], ui_src_size[2], \
      ui_src_size[3], ui_src_pitch[0], ui_src_pitch[1], ui_src_pitch[2], ui_dst_addr_0, ui_dst_size[0],       \
      ui_dst_size[1], ui_dst_size[2], ui_dst_size[3], ui_dst_pitch[0], ui_dst_pitch[1], ui_dst_pitch[2]

// Type 0 (copy and fill): layout A and its tail.
constexpr OzDescField fl_fix8tofp32_min{"fl_fix8tofp32_min", 71, 4, OZ_DESC_FLOAT};
constexpr OzDescField fl_fix8tofp32_scale{"fl_fix8tofp32_scale", 75, 4, OZ_DESC_FLOAT};
constexpr OzDescField fl_fp32tofix8_min{"fl_fp32tofix8_min", 79, 4, OZ_DESC_FLOAT};
constexpr OzDescField fl_fp32tofix8_scale{"fl_fp32tofix8_scale", 83, 4, OZ_DESC_FLOAT};
constexpr OzDescField uc_raw_shift{"uc_raw_shift", 87, 1, OZ_DESC_UINT};
constexpr OzDescField ui_fill_value{"ui_fill_value", 88, 4, OZ_DESC_UINT};
constexpr OzDescField ui_operation{"ui_operation", 92, 4, OZ_DESC_UINT};
constexpr OzDescField kType0[] = {OZ_EDMA_LAYOUT_A, fl_fix8tofp32_min, fl_fix8tofp32_scale, fl_fp32tofix8_min,
                                  fl_fp32tofix8_scale, uc_raw_shift, ui_fill_value, ui_operation, main_desc};
static_assert(ozDescFieldsFit(kType0, kSize), "edmaUnifyInfo type 0");
// uc_fmt of type 0 and the operation word that goes with it.
constexpr uint8_t kFmtCopy = 0;
constexpr uint8_t kFmtFill = 1;
constexpr uint32_t kOpCopy = 6;
constexpr uint32_t kOpFill = 7;

// Type 11 (RGB565 to RGB or RGBA): layout A, then the alpha placement and the alpha value.
constexpr OzDescField uc_alpha_first{"uc_alpha_first", 71, 1, OZ_DESC_UINT};
constexpr OzDescField us_alpha{"us_alpha", 72, 2, OZ_DESC_UINT};
constexpr OzDescField kType11[] = {OZ_EDMA_LAYOUT_A, uc_alpha_first, us_alpha, main_desc};
static_assert(ozDescFieldsFit(kType11, kSize), "edmaUnifyInfo type 11");
constexpr uint8_t kFmt565ToRGB = 0x69;
constexpr uint8_t kFmt565ToRGBA = 0x6A;

// Type 5 (table-driven colour conversion): layout B with four source and four destination plane
// blocks of 32 bytes (address, region[0..3], pitch[0..2]), the alpha value and the matrix.
constexpr uint32_t kPlaneBlock = 32;
constexpr uint32_t kPlanes = 4;
#define OZ_EDMA_PLANE(side, i, at)                                                                   \
  OzDescField{"ui_" side "_addr_" #i, (at), 4, OZ_DESC_ADDR},                                        \
      OzDescField{"ui_" side "_size_x_" #i, (at) + 4, 4, OZ_DESC_UINT},                              \
      OzDescField{"ui_" side "_size_y_" #i, (at) + 8, 4, OZ_DESC_UINT},                              \
      OzDescField{"ui_" side "_size_z_" #i, (at) + 12, 4, OZ_DESC_UINT},                             \
      OzDescField{"ui_" side "_size_w_" #i, (at) + 16, 4, OZ_DESC_UINT},                             \
      OzDescField{"ui_" side "_pitch_x_" #i, (at) + 20, 4, OZ_DESC_UINT},                            \
      OzDescField{"ui_" side "_pitch_y_" #i, (at) + 24, 4, OZ_DESC_UINT},                            \
      OzDescField{"ui_" side "_pitch_z_" #i, (at) + 28, 4, OZ_DESC_UINT}
constexpr OzDescField uc_cvt_mode{"uc_cvt_mode", 6, 1, OZ_DESC_UINT};
constexpr OzDescField uc_src_layout{"uc_src_layout", 7, 1, OZ_DESC_UINT};
constexpr OzDescField uc_src_order{"uc_src_order", 8, 1, OZ_DESC_UINT};
constexpr uint32_t kCvtSrcPlanes = 9;
constexpr OzDescField uc_dst_layout{"uc_dst_layout", 137, 1, OZ_DESC_UINT};
constexpr OzDescField uc_dst_order{"uc_dst_order", 138, 1, OZ_DESC_UINT};
constexpr uint32_t kCvtDstPlanes = 139;
constexpr OzDescField us_cvt_alpha{"us_alpha", 267, 2, OZ_DESC_UINT};
constexpr uint32_t kCvtCoef = 269;  // 12 u16: c0 c1 c2 o0 c3 c4 c5 o1 c6 c7 c8 o2
#define OZ_EDMA_COEF(i) OzDescField{"us_coef_" #i, kCvtCoef + 2 * (i), 2, OZ_DESC_UINT}
constexpr OzDescField kType5[] = {
    desc_type,         uc_desc_type,      uc_cvt_mode,       uc_src_layout,     uc_src_order,
    OZ_EDMA_PLANE("src", 0, 9),         OZ_EDMA_PLANE("src", 1, 41),        OZ_EDMA_PLANE("src", 2, 73),
    OZ_EDMA_PLANE("src", 3, 105),       uc_dst_layout,     uc_dst_order,      OZ_EDMA_PLANE("dst", 0, 139),
    OZ_EDMA_PLANE("dst", 1, 171),       OZ_EDMA_PLANE("dst", 2, 203),       OZ_EDMA_PLANE("dst", 3, 235),
    us_cvt_alpha,      OZ_EDMA_COEF(0),   OZ_EDMA_COEF(1),   OZ_EDMA_COEF(2),   OZ_EDMA_COEF(3),
    OZ_EDMA_COEF(4),   OZ_EDMA_COEF(5),   OZ_EDMA_COEF(6),   OZ_EDMA_COEF(7),   OZ_EDMA_COEF(8),
    OZ_EDMA_COEF(9),   OZ_EDMA_COEF(10),  OZ_EDMA_COEF(11),  main_desc};
#undef OZ_EDMA_COEF
static_assert(ozDescFieldsFit(kType5, kSize), "edmaUnifyInfo type 5");
// The first field of plane block i of a side in kType5 (address, then the 7 sizes and pitches).
constexpr size_t kType5SrcBlock = 5;
constexpr size_t kType5DstBlock = kType5SrcBlock + 8 * kPlanes + 2;
constexpr size_t kType5Coef = kType5DstBlock + 8 * kPlanes + 1;

// Type 20 (YUV 4:2:0 semi-planar to YUV 4:4:4 semi-planar): layout C words.
constexpr OzDescField ui_yuv_mode{"ui_mode", 4, 4, OZ_DESC_UINT};  // 502 NV12 source, 503 otherwise
constexpr OzDescField uc_with_y{"uc_with_y", 9, 1, OZ_DESC_UINT};  // 0: the chroma plane only
constexpr OzDescField ui_uv_width{"ui_uv_width", 12, 4, OZ_DESC_UINT};
constexpr OzDescField ui_uv_height{"ui_uv_height", 16, 4, OZ_DESC_UINT};
constexpr OzDescField ui_src_uv_pitch{"ui_src_uv_pitch", 20, 4, OZ_DESC_UINT};
constexpr OzDescField ui_dst_uv_pitch{"ui_dst_uv_pitch", 24, 4, OZ_DESC_UINT};
constexpr OzDescField ui_yuv_src_addr_0{"ui_src_addr_0", 28, 4, OZ_DESC_ADDR};
constexpr OzDescField ui_yuv_src_addr_1{"ui_src_addr_1", 32, 4, OZ_DESC_ADDR};
constexpr OzDescField ui_yuv_dst_addr_0{"ui_dst_addr_0", 36, 4, OZ_DESC_ADDR};
constexpr OzDescField ui_yuv_dst_addr_1{"ui_dst_addr_1", 40, 4, OZ_DESC_ADDR};
constexpr OzDescField kType20[] = {desc_type,         ui_yuv_mode,       uc_with_y,         ui_uv_width,
                                   ui_uv_height,      ui_src_uv_pitch,   ui_dst_uv_pitch,   ui_yuv_src_addr_0,
                                   ui_yuv_src_addr_1, ui_yuv_dst_addr_0, ui_yuv_dst_addr_1, main_desc};
static_assert(ozDescFieldsFit(kType20, kSize), "edmaUnifyInfo type 20");
constexpr uint32_t kYuvModeNV12 = 502;
constexpr uint32_t kYuvModeNV21 = 503;

// Layout A with a one-byte tail at 71. Format conversion (types 9 unpack and 12 pack, both with
// uc_desc_type 9) puts the sample position there; rotate (6), flip (13) and swap (10) the pixel
// size or swap unit.
constexpr OzDescField uc_pos_flag{"uc_pos_flag", 71, 1, OZ_DESC_UINT};
constexpr OzDescField kType9[] = {OZ_EDMA_LAYOUT_A, uc_pos_flag, main_desc};
static_assert(ozDescFieldsFit(kType9, kSize), "edmaUnifyInfo types 9 and 12");
constexpr OzDescField uc_pixel_size{"uc_pixel_size", 71, 1, OZ_DESC_UINT};
constexpr OzDescField kType6[] = {OZ_EDMA_LAYOUT_A, uc_pixel_size, main_desc};
static_assert(ozDescFieldsFit(kType6, kSize), "edmaUnifyInfo types 6, 10 and 13");
// uc_fmt of these types: the first mode's code, the mode added.
constexpr uint8_t kFmtUnpack = 0x63;   // modes 0 to 3 unpack, 4 and 5 pack
constexpr uint8_t kFmtRotate = 0x5A;   // 90 clockwise, 180, 90 counter-clockwise
constexpr uint8_t kFmtFlipColumns = 0x6B;
constexpr uint8_t kFmtFlipRows = 0x6C;
constexpr uint8_t kFmtSwap = 0;

// Type 8 (merge, layout B): four source blocks from 7 (those past the mode's sources stay 0), the
// destination block at 135 and the sample size at 167.
constexpr uint8_t kFmtMerge = 0x60;
constexpr OzDescField uc_merge_pixel_size{"uc_pixel_size", 167, 1, OZ_DESC_UINT};
constexpr OzDescField kType8[] = {desc_type,
                                  uc_desc_type,
                                  uc_fmt,
                                  OZ_EDMA_PLANE("src", 0, 7),
                                  OZ_EDMA_PLANE("src", 1, 39),
                                  OZ_EDMA_PLANE("src", 2, 71),
                                  OZ_EDMA_PLANE("src", 3, 103),
                                  OZ_EDMA_PLANE("dst", 0, 135),
                                  uc_merge_pixel_size,
                                  main_desc};
static_assert(ozDescFieldsFit(kType8, kSize), "edmaUnifyInfo type 8");
constexpr size_t kType8SrcBlock = 3;
constexpr size_t kType8DstBlock = kType8SrcBlock + 8 * kPlanes;

// Type 7 (split, layout B): the source block at 7, four destination slots from 39, the effective
// channel mask at 167 and the source pixel size at 168.
constexpr uint8_t kFmtSplit = 0x5D;
constexpr OzDescField uc_channel_mask{"uc_channel_mask", 167, 1, OZ_DESC_UINT};
constexpr OzDescField uc_split_pixel_size{"uc_pixel_size", 168, 1, OZ_DESC_UINT};
constexpr OzDescField kType7[] = {desc_type,
                                  uc_desc_type,
                                  uc_fmt,
                                  OZ_EDMA_PLANE("src", 0, 7),
                                  OZ_EDMA_PLANE("dst", 0, 39),
                                  OZ_EDMA_PLANE("dst", 1, 71),
                                  OZ_EDMA_PLANE("dst", 2, 103),
                                  OZ_EDMA_PLANE("dst", 3, 135),
                                  uc_channel_mask,
                                  uc_split_pixel_size,
                                  main_desc};
static_assert(ozDescFieldsFit(kType7, kSize), "edmaUnifyInfo type 7");
constexpr size_t kType7SrcBlock = 3;
constexpr size_t kType7DstBlock = kType7SrcBlock + 8;

// Type 19 (pad, layout C): u32 words but the pixel size byte; borders and sizes in bytes of
// region[0] and rows; the slice words are pitch[1] / pitch[0].
constexpr OzDescField ui_pad_mode{"ui_mode", 4, 4, OZ_DESC_UINT};  // 500 constant, 501 replicate
constexpr OzDescField uc_pad_pixel_size{"uc_pixel_size", 9, 1, OZ_DESC_UINT};
constexpr OzDescField ui_pad_width{"ui_src_width", 12, 4, OZ_DESC_UINT};
constexpr OzDescField ui_pad_height{"ui_src_height", 16, 4, OZ_DESC_UINT};
constexpr OzDescField ui_pad_left{"ui_left", 20, 4, OZ_DESC_UINT};
constexpr OzDescField ui_pad_right{"ui_right", 24, 4, OZ_DESC_UINT};
constexpr OzDescField ui_pad_top{"ui_top", 28, 4, OZ_DESC_UINT};
constexpr OzDescField ui_pad_bottom{"ui_bottom", 32, 4, OZ_DESC_UINT};
constexpr OzDescField ui_pad_src_pitch{"ui_src_pitch", 36, 4, OZ_DESC_UINT};
constexpr OzDescField ui_pad_src_slice{"ui_src_slice", 40, 4, OZ_DESC_UINT};
constexpr OzDescField ui_pad_dst_pitch{"ui_dst_pitch", 44, 4, OZ_DESC_UINT};
constexpr OzDescField ui_pad_dst_slice{"ui_dst_slice", 48, 4, OZ_DESC_UINT};
constexpr OzDescField ui_pad_constant{"ui_constant", 52, 4, OZ_DESC_UINT};
constexpr OzDescField ui_pad_src_addr{"ui_src_addr", 56, 4, OZ_DESC_ADDR};
constexpr OzDescField ui_pad_dst_addr{"ui_dst_addr", 60, 4, OZ_DESC_ADDR};
constexpr OzDescField kType19[] = {desc_type,        ui_pad_mode,      uc_pad_pixel_size, ui_pad_width,
                                   ui_pad_height,    ui_pad_left,      ui_pad_right,      ui_pad_top,
                                   ui_pad_bottom,    ui_pad_src_pitch, ui_pad_src_slice,  ui_pad_dst_pitch,
                                   ui_pad_dst_slice, ui_pad_constant,  ui_pad_src_addr,   ui_pad_dst_addr,
                                   main_desc};
static_assert(ozDescFieldsFit(kType19, kSize), "edmaUnifyInfo type 19");
constexpr uint32_t kPadConstant = 500;
constexpr uint32_t kPadReplicate = 501;

// Types 30 to 33 (user modes 0 to 3, layout C): the type word, then per source its address and
// pitch[0], per destination the same, then the parameters, one u32 word each.
#define OZ_USER_OPERAND(side, i, w) \
  OzDescField{"ui_" side "_addr_" #i, 4 * (w), 4, OZ_DESC_ADDR}, OzDescField{"ui_" side "_pitch_" #i, 4 * (w) + 4, 4, OZ_DESC_UINT}
#define OZ_USER_PARAM(i, w) OzDescField{"ui_param_" #i, 4 * (w), 4, OZ_DESC_UINT}
constexpr OzDescField kUser0[] = {desc_type,
                                  OZ_USER_OPERAND("src", 0, 1),  OZ_USER_OPERAND("src", 1, 3),
                                  OZ_USER_OPERAND("src", 2, 5),  OZ_USER_OPERAND("src", 3, 7),
                                  OZ_USER_OPERAND("src", 4, 9),  OZ_USER_OPERAND("dst", 0, 11),
                                  OZ_USER_OPERAND("dst", 1, 13), OZ_USER_OPERAND("dst", 2, 15),
                                  OZ_USER_PARAM(0, 17),          OZ_USER_PARAM(1, 18),
                                  OZ_USER_PARAM(2, 19),          main_desc};
constexpr OzDescField kUser1[] = {desc_type,
                                  OZ_USER_OPERAND("src", 0, 1),  OZ_USER_OPERAND("src", 1, 3),
                                  OZ_USER_OPERAND("src", 2, 5),  OZ_USER_OPERAND("src", 3, 7),
                                  OZ_USER_OPERAND("src", 4, 9),  OZ_USER_OPERAND("src", 5, 11),
                                  OZ_USER_OPERAND("src", 6, 13), OZ_USER_OPERAND("dst", 0, 15),
                                  OZ_USER_OPERAND("dst", 1, 17), OZ_USER_OPERAND("dst", 2, 19),
                                  OZ_USER_OPERAND("dst", 3, 21), OZ_USER_PARAM(0, 23),
                                  OZ_USER_PARAM(1, 24),          OZ_USER_PARAM(2, 25),
                                  main_desc};
constexpr OzDescField kUser2[] = {desc_type,           OZ_USER_OPERAND("src", 0, 1), OZ_USER_OPERAND("dst", 0, 3),
                                  OZ_USER_OPERAND("dst", 1, 5), OZ_USER_PARAM(0, 7), OZ_USER_PARAM(1, 8),
                                  main_desc};
constexpr OzDescField kUser3[] = {desc_type,           OZ_USER_OPERAND("src", 0, 1), OZ_USER_OPERAND("dst", 0, 3),
                                  OZ_USER_OPERAND("dst", 1, 5), OZ_USER_OPERAND("dst", 2, 7), OZ_USER_PARAM(0, 9),
                                  OZ_USER_PARAM(1, 10),         main_desc};
#undef OZ_USER_OPERAND
#undef OZ_USER_PARAM
static_assert(ozDescFieldsFit(kUser0, kSize) && ozDescFieldsFit(kUser1, kSize) && ozDescFieldsFit(kUser2, kSize) &&
                  ozDescFieldsFit(kUser3, kSize),
              "edmaUnifyInfo types 30 to 33");
constexpr uint32_t kTypeUser0 = 30;
// What each user mode takes, and its layout (fields: the type word, the operands' address and
// pitch pairs, the parameters, the allocator's flag).
struct OzUserMode {
  uint8_t src, dst, para;
  const OzDescField* fields;
  size_t n;
};
constexpr OzUserMode kUserModes[] = {{5, 3, 3, kUser0, sizeof kUser0 / sizeof kUser0[0]},
                                     {7, 4, 3, kUser1, sizeof kUser1 / sizeof kUser1[0]},
                                     {1, 2, 2, kUser2, sizeof kUser2 / sizeof kUser2[0]},
                                     {1, 3, 2, kUser3, sizeof kUser3 / sizeof kUser3[0]}};
constexpr uint32_t kUserModeCount = 4;
static_assert(kUserModes[0].n == 1u + 2 * (5 + 3) + 3 + 1 && kUserModes[1].n == 1u + 2 * (7 + 4) + 3 + 1 &&
                  kUserModes[2].n == 1u + 2 * (1 + 2) + 2 + 1 && kUserModes[3].n == 1u + 2 * (1 + 3) + 2 + 1,
              "user-mode layouts hold their operands and parameters");

// Layout D (HSE wake 17, wait 18): the type byte, the id count and up to 32 u32 sync ids, each
// preset to 0xFF before the ids are written.
constexpr uint32_t kHseMaxIds = 32;
constexpr OzDescField uc_hse_type{"uc_desc_type", 4, 1, OZ_DESC_UINT};
constexpr OzDescField ui_hse_count{"ui_num", 6, 4, OZ_DESC_UINT};
constexpr uint32_t kHseIds = 10;
// The word after the last id slot, cleared when the ids are written.
constexpr OzDescField ui_hse_end{"ui_hse_end", kHseIds + 4 * kHseMaxIds, 4, OZ_DESC_UINT};
constexpr OzDescField kHse[] = {desc_type, uc_hse_type, ui_hse_count, {"ui_sync_id", kHseIds, 4, OZ_DESC_UINT},
                                ui_hse_end, main_desc};
static_assert(ozDescFieldsFit(kHse, kSize) && ui_hse_end.offset == 138 && ui_hse_end.offset + 4 <= main_desc.offset,
              "edmaUnifyInfo HSE");
#undef OZ_EDMA_LAYOUT_A
}  // namespace oz_edma

struct edmaUnifyInfo {
  uint8_t bytes[oz_edma::kSize];
};
static_assert(sizeof(edmaUnifyInfo) == oz_edma::kSize, "edmaUnifyInfo is 298 bytes");

// ---- GLSUDesc --------------------------------------------------------------------------------------
namespace oz_glsu {
constexpr uint32_t kSize = 124;
constexpr OzDescField src_addr{"src_addr", 0x08, 4, OZ_DESC_ADDR};
constexpr OzDescField dst_addr{"dst_addr", 0x0C, 4, OZ_DESC_ADDR};
constexpr OzDescField elem_size{"elem_size", 0x10, 4, OZ_DESC_UINT};
constexpr OzDescField src_region[4] = {{"src_region_0", 0x14, 4, OZ_DESC_UINT},
                                       {"src_region_1", 0x18, 4, OZ_DESC_UINT},
                                       {"src_region_2", 0x1C, 4, OZ_DESC_UINT},
                                       {"src_region_3", 0x20, 4, OZ_DESC_UINT}};
constexpr OzDescField src_pitch[3] = {{"src_pitch_0", 0x24, 4, OZ_DESC_UINT},
                                      {"src_pitch_1", 0x28, 4, OZ_DESC_UINT},
                                      {"src_pitch_2", 0x2C, 4, OZ_DESC_UINT}};
constexpr OzDescField src_total{"src_total", 0x30, 4, OZ_DESC_UINT};  // src pitch[2] x region[3]
constexpr OzDescField dst_region[4] = {{"dst_region_0", 0x34, 4, OZ_DESC_UINT},
                                       {"dst_region_1", 0x38, 4, OZ_DESC_UINT},
                                       {"dst_region_2", 0x3C, 4, OZ_DESC_UINT},
                                       {"dst_region_3", 0x40, 4, OZ_DESC_UINT}};
constexpr OzDescField dst_pitch[3] = {{"dst_pitch_0", 0x44, 4, OZ_DESC_UINT},
                                      {"dst_pitch_1", 0x48, 4, OZ_DESC_UINT},
                                      {"dst_pitch_2", 0x4C, 4, OZ_DESC_UINT}};
constexpr OzDescField dst_total{"dst_total", 0x50, 4, OZ_DESC_UINT};  // dst pitch[2] x region[3]
constexpr OzDescField const_enable{"const_enable", 0x54, 4, OZ_DESC_UINT};
constexpr OzDescField const_value{"const_value", 0x58, 4, OZ_DESC_UINT};
constexpr OzDescField border[4] = {{"border_top", 0x5C, 1, OZ_DESC_UINT},
                                   {"border_bottom", 0x5D, 1, OZ_DESC_UINT},
                                   {"border_left", 0x5E, 1, OZ_DESC_UINT},
                                   {"border_right", 0x5F, 1, OZ_DESC_UINT}};
constexpr OzDescField word_60{"word_60", 0x60, 4, OZ_DESC_UINT};
constexpr OzDescField word_64{"word_64", 0x64, 4, OZ_DESC_UINT};
constexpr OzDescField operation{"operation", 0x68, 4, OZ_DESC_UINT};
constexpr OzDescField word_6c{"word_6c", 0x6C, 4, OZ_DESC_UINT};
constexpr OzDescField op_word{"op_word", 0x74, 4, OZ_DESC_UINT};
// 1 in a copy's main descriptor (written by the allocator), 0 in kernel preload descriptors.
constexpr OzDescField main_desc{"main_desc", 0x78, 1, OZ_DESC_UINT};
constexpr OzDescField kAll[] = {src_addr,      dst_addr,      elem_size,     src_region[0], src_region[1],
                                src_region[2], src_region[3], src_pitch[0],  src_pitch[1],  src_pitch[2],
                                src_total,     dst_region[0], dst_region[1], dst_region[2], dst_region[3],
                                dst_pitch[0],  dst_pitch[1],  dst_pitch[2],  dst_total,     const_enable,
                                const_value,   border[0],     border[1],     border[2],     border[3],
                                word_60,       word_64,       operation,     word_6c,       op_word,
                                main_desc};
static_assert(ozDescFieldsFit(kAll, kSize), "GLSUDesc");
// Operations (0x68) and their operation words (0x74).
constexpr uint32_t kOpCopy = 0;
constexpr uint32_t kOpFill = 1;
constexpr uint32_t kOpTranspose = 2;
constexpr uint32_t kOpPad = 0;  // a copy with borders
constexpr uint32_t kWordCopy = 6;
constexpr uint32_t kWordFill = 7;
constexpr uint32_t kWordPad = 6;
constexpr uint32_t kWordTranspose = 6;
// The widest border the GLSU pads (its border fields are bytes, the engine takes below 64).
constexpr uint32_t kMaxBorder = 63;
}  // namespace oz_glsu

struct GLSUDesc {
  uint8_t bytes[oz_glsu::kSize];
};
static_assert(sizeof(GLSUDesc) == oz_glsu::kSize, "GLSUDesc is 124 bytes");

template <typename Fill>
cl_int ozDescWrite(const char* fn, uint8_t* desc, uint32_t size, const OzDescField* dump, size_t n, Fill fill) {
  if (!desc) return ozDescMissing(fn);
  uint8_t staged[oz_edma::kSize > oz_glsu::kSize ? oz_edma::kSize : oz_glsu::kSize];
  if (size > sizeof staged) return CL_INVALID_VALUE;
  for (uint32_t i = 0; i < size; ++i) staged[i] = desc[i];
  OzDescWriter w(staged);
  fill(w);
  cl_int err = ozDescCommit(fn, w, desc, staged, size);
  if (err == CL_SUCCESS && dump) ozDescDump("[EnqEdma3][Desc] ", desc, dump, n);
  return err;
}
