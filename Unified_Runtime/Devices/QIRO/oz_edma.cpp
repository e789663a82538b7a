// The EDMA descriptors of the copy family: copy and fill (type 0), the colour conversions
// (types 5, 11 and 20), format conversion (9, 12), merge (8), split (7), rotate (6), flip (13),
// swap (10), pad (19) and the user modes (30 to 33).
#include "oz_edma.h"

#include "rt_color_format.h"
#include "rt_copy_cmd.h"
#include "rt_debug.h"

namespace {

// Writes one EDMA descriptor and dumps its fields from the one after the type word up to the
// allocator's flag, which are not the builder's.
template <size_t N, typename Fill>
cl_int _ozWriteEdma(const char* fn, edmaUnifyInfo* desc, const OzDescField (&layout)[N], Fill fill) {
  // The layout array's length N is deduced here, so the dumped range is entries 1 to N - 2: a
  // layout of 12 entries dumps 1 to 10. A layout therefore needs the type word first and the
  // allocator's flag last. A null descriptor is passed on as null bytes, so that ozDescWrite deals
  // with it.
  return ozDescWrite(fn, desc ? desc->bytes : nullptr, oz_edma::kSize, layout + 1, N - 2, fill);
}

// Layout A up to the destination pitches: one source and one destination box, each with its own
// region.
void _ozLayoutA(OzDescWriter& w, uint32_t type, uint8_t uc_type, uint8_t fmt, const _rt_cmd_buffer_shape_info& s,
                uint32_t src_addr, const _rt_cmd_buffer_shape_info& d, uint32_t dst_addr) {
  using namespace oz_edma;
  // The type goes in twice, as a word and as a byte, and the two are separate arguments because
  // callers don't always pass the same value: 565 conversion passes 0 for the byte and packing
  // passes the unpack type.
  w.put(desc_type, type);
  w.put(uc_desc_type, uc_type);
  w.put(uc_desc_id, 0);
  w.put(uc_fmt, fmt);
  ozDescPutBox(w, ui_src_addr_0, ui_src_size, ui_src_pitch, src_addr, s.region, s.pitch);
  ozDescPutBox(w, ui_dst_addr_0, ui_dst_size, ui_dst_pitch, dst_addr, d.region, d.pitch);
}

// Plane block i of a layout-B table whose blocks start at field first.
void _ozPutBlock(OzDescWriter& w, const OzDescField* first, uint32_t i, uint32_t address,
                 const _rt_cmd_buffer_shape_info& s) {
  // A block is eight consecutive entries: the address, four sizes and three pitches. Block 2 thus
  // has its address at first + 16, its sizes at 17 to 20 and its pitches at 21 to 23. A table
  // whose entries are reordered breaks this arithmetic without a compile error.
  const OzDescField* b = first + 8 * i;
  ozDescPutBox(w, b[0], b + 1, b + 5, address, s.region, s.pitch);
}

}  // namespace

// Serves both copy and fill, told apart only by fmt. Both shapes are dereferenced, so a fill also
// has to supply a source shape.
cl_int ozSetEDMACopyBufferInfo(edmaUnifyInfo* desc, const _rt_cmd_buffer_shape_info* src, uint32_t src_addr,
                               const _rt_cmd_buffer_shape_info* dst, uint32_t dst_addr, uint8_t fmt,
                               uint32_t fill_value) {
  using namespace oz_edma;
  return _ozWriteEdma(__func__, desc, kType0, [&](OzDescWriter& w) {
    w.put(desc_type, kTypeCopy);
    w.put(uc_desc_type, kTypeCopy);
    w.put(uc_desc_id, 0);
    w.put(uc_fmt, fmt);
    ozDescPutBox(w, ui_src_addr_0, ui_src_size, ui_src_pitch, src_addr, src->region, src->pitch);
    // The destination box takes the source's region and only its own pitches, so both boxes have
    // the same extent and dst->region is not read.
    ozDescPutBox(w, ui_dst_addr_0, ui_dst_size, ui_dst_pitch, dst_addr, src->region, dst->pitch);
    w.putF32(fl_fix8tofp32_min, 0.0f);
    w.putF32(fl_fix8tofp32_scale, 0.0f);
    w.putF32(fl_fp32tofix8_min, 0.0f);
    w.putF32(fl_fp32tofix8_scale, 0.0f);
    w.put(uc_raw_shift, 0);
    w.put(ui_fill_value, fill_value);
    // A fmt that is neither copy nor fill gets operation 0. The fill value above is written for
    // every fmt, so the operation and fmt are what set a fill apart.
    w.put(ui_operation, fmt == kFmtCopy ? kOpCopy : fmt == kFmtFill ? kOpFill : 0);
  });
}

// ---- Colour conversion ---------------------------------------------------------------------------
namespace {

// The pixel-order code of a pixel format whose table row names it; a row that does not is an
// impossible record (recording refuses unknown formats) and stops the process.
uint8_t _ozPixelOrder(const char* fn, const char* side, uint8_t pixel_fmt, const char* check, int line) {
  // Beyond the table there is no row; the line shows the table's size as the check value.
  const uint32_t row = pixel_fmt < RT_PIXEL_FMT_COUNT ? trans_table_pixel[pixel_fmt][0] : RT_PIXEL_FMT_COUNT;
  if (pixel_fmt >= RT_PIXEL_FMT_COUNT || pixel_fmt != row) {
    RT_ERROR_AS(fn, "%s Pixel Transfer Error! %u(user) != %u(check)\n", side, pixel_fmt, row);
    // The caller's line number is reported, which tells a source failure from a destination one.
    // The return below relies on this call not coming back, since it indexes the table with the
    // same format.
    rtFatal(__FILE__, line, RT_FATAL_TAG, check);
  }
  return trans_table_pixel[pixel_fmt][1];
}

// Writes only the first count blocks, and at most kPlanes of them. Blocks past count are left
// untouched, unlike in the merge builder, which fills its unused ones.
void _ozPutPlanes(OzDescWriter& w, const OzDescField* block, const _rt_cmd_buffer_shape_info* shapes, uint8_t count,
                  const uint32_t addr[4]) {
  for (uint32_t i = 0; i < count && i < oz_edma::kPlanes; ++i) {
    const OzDescField* b = block + 8 * i;
    ozDescPutBox(w, b[0], b + 1, b + 5, addr[i], shapes[i].region, shapes[i].pitch);
  }
}

}  // namespace

cl_int ozSetEDMACopyBufferColorCVTInfo(edmaUnifyInfo* desc, const _rt_cmd_copy_buffer_universal* rec,
                                       const uint32_t src_addr[4], const uint32_t dst_addr[4], bool advanced) {
  using namespace oz_edma;
  // Tested before the format checks, so that a missing descriptor comes back as an error code even
  // when the record's formats would stop the process.
  if (!desc) return ozDescMissing(__func__);
  const uint8_t src_order = _ozPixelOrder(__func__, "Src", rec->src_pixel_fmt,
                                          "Check failed: src_pixel_fmt == trans_table_pixel[src_pixel_fmt][0] ",
                                          __LINE__);
  const uint8_t dst_order = _ozPixelOrder(__func__, "Dst", rec->dst_pixel_fmt,
                                          "Check failed: dst_pixel_fmt == trans_table_pixel[dst_pixel_fmt][0] ",
                                          __LINE__);
  // The key is ordered, source colour format first, so a conversion and its inverse are separate
  // entries.
  const auto mode = trans_table_colorcvt.find(std::make_pair(rec->src_color_fmt, rec->dst_color_fmt));
  // The fill below dereferences the iterator, so a pair without an entry has to end here.
  if (mode == trans_table_colorcvt.end())
    rtFatal(__FILE__, __LINE__, RT_FATAL_TAG,
            "Check failed: trans_table_colorcvt.count(std::make_pair<rt_uchar, rt_uchar>(src_color_fmt, "
            "dst_color_fmt)) == 1 ");
  return _ozWriteEdma(__func__, desc, kType5, [&](OzDescWriter& w) {
    w.put(desc_type, kTypeColorCVT);
    w.put(uc_desc_type, kTypeColorCVT);
    w.put(uc_cvt_mode, mode->second);
    w.put(uc_src_layout, rtColorPlaneLayout(rec->src_pixel_fmt));
    w.put(uc_src_order, src_order);
    _ozPutPlanes(w, kType5 + kType5SrcBlock, rec->rt_src_buf, rec->num_src, src_addr);
    w.put(uc_dst_layout, rtColorPlaneLayout(rec->dst_pixel_fmt));
    w.put(uc_dst_order, dst_order);
    _ozPutPlanes(w, kType5 + kType5DstBlock, rec->rt_dst_buf, rec->num_dst, dst_addr);
    w.put(us_cvt_alpha, rec->value);
    // Row by row, each row's offset after its three coefficients.
    static constexpr int kOrder[12] = {0, 1, 2, 9, 3, 4, 5, 10, 6, 7, 8, 11};
    // The record holds nine coefficients and then three offsets, while the descriptor interleaves
    // them: slots 0 to 2 take coef[0] to coef[2], slot 3 takes coef[9], slot 4 takes coef[3].
    // Without advanced, all twelve slots are written as 0 and coef is not read.
    for (int i = 0; i < 12; ++i) w.put(kType5[kType5Coef + i], advanced ? rec->coef[kOrder[i]] : 0);
  });
}

cl_int ozSetEDMACopyBufferRGB565To888Info(edmaUnifyInfo* desc, const _rt_cmd_copy_buffer_universal* rec,
                                          uint32_t src_addr, uint32_t dst_addr) {
  using namespace oz_edma;
  return _ozWriteEdma(__func__, desc, kType11, [&](OzDescWriter& w) {
    // Any destination colour format other than RGBA selects the RGB code.
    _ozLayoutA(w, kType565To888, 0, rec->dst_color_fmt == CL_COLORFMT_RGBA ? kFmt565ToRGBA : kFmt565ToRGB,
               rec->rt_src_buf[0], src_addr, rec->rt_dst_buf[0], dst_addr);
    const bool alpha_last =
        rec->dst_pixel_fmt == CL_PIXELFMT_ITLV_RGBA || rec->dst_pixel_fmt == CL_PIXELFMT_ITLV_BGRA;
    // The flag is 0 only for the two interleaved formats that end in alpha; every other
    // destination format, including one without alpha, gets 1.
    w.put(uc_alpha_first, alpha_last ? 0 : 1);
    w.put(us_alpha, rec->value);
  });
}

cl_int ozSetEDMACopyBufferYUV420To444Info(edmaUnifyInfo* desc, const _rt_cmd_copy_buffer_universal* rec,
                                          const uint32_t src_addr[4], const uint32_t dst_addr[4]) {
  using namespace oz_edma;
  return _ozWriteEdma(__func__, desc, kType20, [&](OzDescWriter& w) {
    // Index 1 is the chroma plane. Its source region gives the size and its two row pitches the
    // strides; the shapes of plane 0 are not read, only its addresses.
    const _rt_cmd_buffer_shape_info& s1 = rec->rt_src_buf[1];
    const _rt_cmd_buffer_shape_info& d1 = rec->rt_dst_buf[1];
    w.put(desc_type, kTypeYUV420To444);
    // Every source format other than NV12 is treated as NV21, so a new 4:2:0 format needs its own
    // case here.
    w.put(ui_yuv_mode, rec->src_pixel_fmt == CL_PIXELFMT_SEMI_YUV420_NV12 ? kYuvModeNV12 : kYuvModeNV21);
    // Cleared only for the UV-only destination. The plane 0 addresses are still written in that
    // case, so both address arrays need valid entries 0 and 1.
    w.put(uc_with_y, rec->dst_pixel_fmt == CL_PIXELFMT_SEMI_YUV444_UV_ONLY_ZRV ? 0 : 1);
    w.put(ui_uv_width, s1.region[0]);
    w.put(ui_uv_height, s1.region[1]);
    w.put(ui_src_uv_pitch, s1.pitch[0]);
    w.put(ui_dst_uv_pitch, d1.pitch[0]);
    w.put(ui_yuv_src_addr_0, src_addr[0]);
    w.put(ui_yuv_src_addr_1, src_addr[1]);
    w.put(ui_yuv_dst_addr_0, dst_addr[0]);
    w.put(ui_yuv_dst_addr_1, dst_addr[1]);
  });
}

// ---- Format conversion, merge and split --------------------------------------------------------
cl_int ozSetEDMACopyBufferFmtCVTInfo(edmaUnifyInfo* desc, const _rt_cmd_copy_buffer_universal* rec,
                                     uint32_t src_addr, uint32_t dst_addr) {
  using namespace oz_edma;
  // Modes 0 to 3 unpack, 4 and 5 pack; the pack position is the logical negation of the flag.
  const bool unpack = rec->mode <= 3;
  return _ozWriteEdma(__func__, desc, kType9, [&](OzDescWriter& w) {
    // One run of format codes covers both directions: mode 1 gives kFmtUnpack + 1, and mode 4, the
    // first pack mode, gives kFmtUnpack + 4. The type byte stays kTypeUnpack for packing too; only
    // the type word changes.
    _ozLayoutA(w, unpack ? kTypeUnpack : kTypePack, kTypeUnpack, static_cast<uint8_t>(kFmtUnpack + rec->mode),
               rec->rt_src_buf[0], src_addr, rec->rt_dst_buf[0], dst_addr);
    // Unpacking passes the flag through unchanged. Packing inverts it, so 0 becomes 1 and any
    // nonzero value, such as 2, becomes 0.
    w.put(uc_pos_flag, unpack ? rec->pos_flag : rec->pos_flag == 0 ? 1 : 0);
  });
}

cl_int ozSetEDMACopyBufferMergeInfo(edmaUnifyInfo* desc, const _rt_cmd_copy_buffer_universal* rec,
                                    const uint32_t src_addr[4], uint32_t dst_addr) {
  using namespace oz_edma;
  return _ozWriteEdma(__func__, desc, kType8, [&](OzDescWriter& w) {
    w.put(desc_type, kTypeMerge);
    w.put(uc_desc_type, kTypeMerge);
    w.put(uc_fmt, kFmtMerge + rec->mode);
    // Unused source blocks are written with address 0 and this zeroed shape. With two sources,
    // blocks 2 and 3 get it, and neither src_addr nor the record is read past num_src.
    const _rt_cmd_buffer_shape_info none{};
    for (uint32_t i = 0; i < kPlanes; ++i) {
      const bool used = i < rec->num_src;
      _ozPutBlock(w, kType8 + kType8SrcBlock, i, used ? src_addr[i] : 0, used ? rec->rt_src_buf[i] : none);
    }
    _ozPutBlock(w, kType8 + kType8DstBlock, 0, dst_addr, rec->rt_dst_buf[0]);
    w.put(uc_merge_pixel_size, rec->pixel_size);
  });
}

cl_int ozSetEDMACopyBufferSplitInfo(edmaUnifyInfo* desc, const _rt_cmd_copy_buffer_universal* rec,
                                    uint32_t src_addr, const uint32_t dst_addr[4]) {
  using namespace oz_edma;
  return _ozWriteEdma(__func__, desc, kType7, [&](OzDescWriter& w) {
    w.put(desc_type, kTypeSplit);
    w.put(uc_desc_type, kTypeSplit);
    w.put(uc_fmt, kFmtSplit + rec->mode);
    _ozPutBlock(w, kType7 + kType7SrcBlock, 0, src_addr, rec->rt_src_buf[0]);
    // The enabled destinations fill the slots from 0 in index order; a disabled one puts the
    // neutral shape into the next free slot, where the next enabled one replaces it.
    static constexpr uint64_t kOnes[4] = {1, 1, 1, 1};
    // The slot advances only on an enabled destination, so it never passes i. With num_dst 3 and
    // mask 0b101, destination 0 fills slot 0, destination 1 puts ones into slot 1, destination 2
    // replaces them, and i = 3 puts ones into slot 2.
    uint32_t slot = 0;
    for (uint32_t i = 0; i < kPlanes && slot < kPlanes; ++i) {
      const OzDescField* b = kType7 + kType7DstBlock + 8 * slot;
      if (i < rec->num_dst && (rec->dst_mask & (1u << i))) {
        ozDescPutBox(w, b[0], b + 1, b + 5, dst_addr[i], rec->rt_dst_buf[i].region, rec->rt_dst_buf[i].pitch);
        ++slot;
      } else {
        // Only the sizes and pitches are set to one; the slot's address entry b[0] is not written
        // here.
        for (int k = 0; k < 4; ++k) w.put(b[1 + k], kOnes[k]);
        for (int k = 0; k < 3; ++k) w.put(b[5 + k], kOnes[k]);
      }
    }
    // The mask keeps the record's original bit positions although the slots above are packed
    // together: 0b101 is written as it is, while its second enabled destination sits in slot 1.
    w.put(uc_channel_mask, rec->dst_mask);
    w.put(uc_split_pixel_size, rec->pixel_size);
  });
}

// ---- Rotate, flip, swap and pad ----------------------------------------------------------------
namespace {

// Rotate, flip and swap share the type 6 layout and differ only in type and format code, so a
// change here reaches all three.
cl_int _ozSetEDMAPixelInfo(const char* fn, edmaUnifyInfo* desc, const _rt_cmd_copy_buffer_universal* rec,
                           uint32_t type, uint8_t fmt, uint32_t src_addr, uint32_t dst_addr) {
  using namespace oz_edma;
  return _ozWriteEdma(fn, desc, kType6, [&](OzDescWriter& w) {
    _ozLayoutA(w, type, static_cast<uint8_t>(type), fmt, rec->rt_src_buf[0], src_addr, rec->rt_dst_buf[0], dst_addr);
    w.put(uc_pixel_size, rec->pixel_size);
  });
}

// Rows of a slice in row pitches; 0 for a pitch of 0.
uint64_t _ozRowsPerSlice(const _rt_cmd_buffer_shape_info& s) { return s.pitch[0] ? s.pitch[1] / s.pitch[0] : 0; }

}  // namespace

cl_int ozSetEDMACopyBufferRotateInfo(edmaUnifyInfo* desc, const _rt_cmd_copy_buffer_universal* rec,
                                     uint32_t src_addr, uint32_t dst_addr) {
  return _ozSetEDMAPixelInfo(__func__, desc, rec, oz_edma::kTypeRotate,
                             static_cast<uint8_t>(oz_edma::kFmtRotate + rec->mode), src_addr, dst_addr);
}

cl_int ozSetEDMACopyBufferFlipInfo(edmaUnifyInfo* desc, const _rt_cmd_copy_buffer_universal* rec,
                                   uint32_t src_addr, uint32_t dst_addr) {
  // Mode 0 flips columns and any other mode flips rows.
  return _ozSetEDMAPixelInfo(__func__, desc, rec, oz_edma::kTypeFlip,
                             rec->mode == 0 ? oz_edma::kFmtFlipColumns : oz_edma::kFmtFlipRows, src_addr, dst_addr);
}

cl_int ozSetEDMACopyBufferSwapInfo(edmaUnifyInfo* desc, const _rt_cmd_copy_buffer_universal* rec,
                                   uint32_t src_addr, uint32_t dst_addr) {
  return _ozSetEDMAPixelInfo(__func__, desc, rec, oz_edma::kTypeSwap, oz_edma::kFmtSwap, src_addr, dst_addr);
}

cl_int ozSetEDMACopyBufferPadInfo(edmaUnifyInfo* desc, const _rt_cmd_copy_buffer_universal* rec,
                                  uint32_t src_addr, uint32_t dst_addr) {
  using namespace oz_edma;
  return _ozWriteEdma(__func__, desc, kType19, [&](OzDescWriter& w) {
    const _rt_cmd_buffer_shape_info& s = rec->rt_src_buf[0];
    const _rt_cmd_buffer_shape_info& d = rec->rt_dst_buf[0];
    // Every border mode other than the constant one is written as replicate.
    const bool constant = rec->mode == CL_BORDER_CONSTANT;
    w.put(desc_type, kTypePad);
    w.put(ui_pad_mode, constant ? kPadConstant : kPadReplicate);
    w.put(uc_pad_pixel_size, rec->pixel_size);
    // Width and height are those of the source, before padding. The destination's region is not
    // read, so the padded size follows from these and the four borders.
    w.put(ui_pad_width, s.region[0]);
    w.put(ui_pad_height, s.region[1]);
    // The record orders its borders top, bottom, left, right, while the descriptor wants left and
    // right first, hence indices 2, 3, 0, 1.
    w.put(ui_pad_left, rec->border[2]);
    w.put(ui_pad_right, rec->border[3]);
    w.put(ui_pad_top, rec->border[0]);
    w.put(ui_pad_bottom, rec->border[1]);
    w.put(ui_pad_src_pitch, s.pitch[0]);
    // The descriptor takes slices as a row count, not as a pitch: a row pitch of 1024 and a slice
    // pitch of 8192 give 8. The division drops any remainder.
    w.put(ui_pad_src_slice, _ozRowsPerSlice(s));
    w.put(ui_pad_dst_pitch, d.pitch[0]);
    w.put(ui_pad_dst_slice, _ozRowsPerSlice(d));
    w.put(ui_pad_constant, constant ? rec->value : 0);
    w.put(ui_pad_src_addr, src_addr);
    w.put(ui_pad_dst_addr, dst_addr);
  });
}

// ---- User modes --------------------------------------------------------------------------------
namespace {

cl_int _ozSetEDMAUserInfo(const char* fn, edmaUnifyInfo* desc, uint32_t mode, const _rt_cmd_copy_buffer_universal* rec,
                          const uint32_t* src_addr, const uint32_t* dst_addr) {
  using namespace oz_edma;
  // The mode indexes the table unchecked; the four wrappers below pass the constants 0 to 3. The
  // count check that follows reads the record before the descriptor is looked at, so a mismatched
  // record is reported first.
  const OzUserMode& m = kUserModes[mode];
  // Recording takes exactly the mode's counts; a record without them has nothing to fill from.
  if (rec->num_src != m.src || rec->num_dst != m.dst || (m.para && !rec->param))
    return RT_FAIL_AS(fn, CL_INVALID_VALUE, "USER mode %u needs %u src, %u dst, %u para\n", mode, m.src, m.dst,
                      m.para);
  // Calls ozDescWrite directly because the mode's fields come through a pointer, from which the
  // template above can't deduce a length. The offset and count follow the same rule: skip the type
  // word and the last entry.
  return ozDescWrite(fn, desc ? desc->bytes : nullptr, kSize, m.fields + 1, m.n - 2, [&](OzDescWriter& w) {
    // The cursor walks the table in the order written, so the table must list the type, an address
    // and pitch pair per source, the same per destination, then the parameters. Two sources, one
    // destination and three parameters use 1 + 4 + 2 + 3 = 10 entries.
    const OzDescField* f = m.fields;
    w.put(*f++, kTypeUser0 + mode);
    for (uint32_t i = 0; i < m.src; ++i) {
      w.put(*f++, src_addr[i]);
      // Only the row pitch goes in; regions and slice pitches of user buffers are not passed on.
      w.put(*f++, rec->rt_src_buf[i].pitch[0]);
    }
    for (uint32_t j = 0; j < m.dst; ++j) {
      w.put(*f++, dst_addr[j]);
      w.put(*f++, rec->rt_dst_buf[j].pitch[0]);
    }
    // A mode without parameters skips this loop, which is why the check above accepts a null param
    // for it.
    for (uint32_t k = 0; k < m.para; ++k) w.put(*f++, rec->param[k]);
  });
}

}  // namespace

// The four user entry points differ only in the mode number, and each passes its own __func__ so
// that messages name the function that was called. Both address arrays must hold as many entries
// as the mode has sources and destinations.
cl_int ozSetEDMACopyBufferUser0Mode0Info(edmaUnifyInfo* desc, const _rt_cmd_copy_buffer_universal* rec,
                                         const uint32_t* src_addr, const uint32_t* dst_addr) {
  return _ozSetEDMAUserInfo(__func__, desc, 0, rec, src_addr, dst_addr);
}
cl_int ozSetEDMACopyBufferUser0Mode1Info(edmaUnifyInfo* desc, const _rt_cmd_copy_buffer_universal* rec,
                                         const uint32_t* src_addr, const uint32_t* dst_addr) {
  return _ozSetEDMAUserInfo(__func__, desc, 1, rec, src_addr, dst_addr);
}
cl_int ozSetEDMACopyBufferUser0Mode2Info(edmaUnifyInfo* desc, const _rt_cmd_copy_buffer_universal* rec,
                                         const uint32_t* src_addr, const uint32_t* dst_addr) {
  return _ozSetEDMAUserInfo(__func__, desc, 2, rec, src_addr, dst_addr);
}
cl_int ozSetEDMACopyBufferUser0Mode3Info(edmaUnifyInfo* desc, const _rt_cmd_copy_buffer_universal* rec,
                                         const uint32_t* src_addr, const uint32_t* dst_addr) {
  return _ozSetEDMAUserInfo(__func__, desc, 3, rec, src_addr, dst_addr);
}
