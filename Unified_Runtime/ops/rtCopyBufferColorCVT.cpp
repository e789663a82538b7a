// Colour conversion and advanced colour conversion.
#include <CL/cl_ext_zrv.h>

#include "oz_edma.h"
#include "rt_batch.h"
#include "rt_color_format.h"
#include "rt_copy_setup.h"
#include "rt_debug.h"
#include "rt_event.h"
#include "rt_handle.h"

namespace {

// Turns colour conversion requests, plain or with a coefficient matrix, into copy records and
// later into EDMA descriptors. At setup the constructors count the planes, and FillBufferInfo goes
// through a batch function into one shared template that checks the shapes, stores the formats,
// checks the format pair and then reads the plane shapes. At execution rtCmdExecColorCVT fetches
// that record, resolves its addresses and picks one of three descriptor builders by the colour
// formats. The record is the only state the two phases share here, so whatever the builders need
// must be stored in it during setup.
const char* const kColorNames[RT_COLOR_FMT_COUNT] = {
    "CL_COLORFMT_GRAY",   "CL_COLORFMT_RGB_565", "CL_COLORFMT_RGB",       "CL_COLORFMT_RGBA",  "CL_COLORFMT_YUV420",
    "CL_COLORFMT_YUV422", "CL_COLORFMT_YUV444",  "CL_COLORFMT_YUV444_16", "CL_COLORFMT_RGB_16"};
// Indexed directly by the pixel format value, so the order has to follow the enum. The interleaved
// formats come first, which the range tests further down rely on.
const char* const kPixelNames[RT_PIXEL_FMT_COUNT] = {
    "CL_PIXELFMT_ITLV_RGB",          "CL_PIXELFMT_ITLV_BGR",
    "CL_PIXELFMT_ITLV_RGBA",         "CL_PIXELFMT_ITLV_ARGB",
    "CL_PIXELFMT_ITLV_BGRA",         "CL_PIXELFMT_ITLV_ABGR",
    "CL_PIXELFMT_ITLV_YUV422_YUYV",  "CL_PIXELFMT_ITLV_YUV422_UYVY",
    "CL_PIXELFMT_ITLV_YUV422_YVYU",  "CL_PIXELFMT_ITLV_YUV444_AYUV",
    "CL_PIXELFMT_SEMI_YUV420_NV12",  "CL_PIXELFMT_SEMI_YUV420_NV21",
    "CL_PIXELFMT_SEMI_YUV444_UV_ONLY_ZRV", "CL_PIXELFMT_SEMI_YUV444_ZRV",
    "CL_PIXELFMT_PLAN_YUV420",       "CL_PIXELFMT_PLAN_YUV422",
    "CL_PIXELFMT_PLAN_YUV444",       "CL_PIXELFMT_PLAN_RGB"};

constexpr const char* kShapeLine = "Shape violates rule of color format.\n";

// A plane's width (bytes) and height as its shape will have them.
struct PlaneSize {
  // The defaults make a missing dimension count as one, so a plane described with num_dim 1 is a
  // single row.
  uint64_t w = 1;
  uint64_t h = 1;
};

// Reads only the first two dimensions. With num_dim 0 it leaves the 1 x 1 default and never
// touches region, which may then be NULL; otherwise a NULL region is refused before it is read.
cl_int _rtPlaneSize(const cl_buf_info& b, size_t num_dim, PlaneSize* out) {
  if (num_dim == 0) return CL_SUCCESS;
  if (!b.region) return RT_FAIL_AS("_rtCheckColorCVTShapeWithPixelFmt", CL_INVALID_VALUE, "region of a plane is NULL.\n");
  out->w = b.region[0];
  out->h = num_dim >= 2 ? b.region[1] : 1;
  return CL_SUCCESS;
}

// The bound on small comes first because 2 * small could wrap: 2^63 doubled gives 0 in 64 bits and
// would otherwise match a big of 0.
bool _rtTwice(uint64_t big, uint64_t small) { return small <= UINT64_MAX / 2 && big == 2 * small; }

// The rows and columns of one side against its pixel format.
cl_int _rtCheckColorCVTShapeWithPixelFmt(uint32_t pixel_fmt, const cl_buf_info& b0, const cl_buf_info& b1,
                                         const cl_buf_info& b2, size_t num_dim) {
  // Number of planes whose region the rules below read. Formats without a rule, such as PLAN_RGB,
  // get 0, so their regions are not looked at here and a NULL one is not reported by this
  // function. A new case in the switch needs its plane count here too, or it would compare the 1 x
  // 1 defaults.
  const int planes = pixel_fmt >= CL_PIXELFMT_ITLV_RGBA && pixel_fmt <= CL_PIXELFMT_ITLV_YUV444_AYUV ? 1
                     : pixel_fmt == CL_PIXELFMT_SEMI_YUV420_NV12 || pixel_fmt == CL_PIXELFMT_SEMI_YUV420_NV21 ||
                             pixel_fmt == CL_PIXELFMT_SEMI_YUV444_ZRV
                         ? 2
                     : pixel_fmt == CL_PIXELFMT_PLAN_YUV420 || pixel_fmt == CL_PIXELFMT_PLAN_YUV422 ? 3
                                                                                                  : 0;
  // Planes beyond the count keep the 1 x 1 default and are not used by the switch.
  PlaneSize p[3];
  const cl_buf_info* b[3] = {&b0, &b1, &b2};
  for (int i = 0; i < planes; ++i) {
    cl_int err = _rtPlaneSize(*b[i], num_dim, &p[i]);
    if (err != CL_SUCCESS) return err;
  }
  switch (pixel_fmt) {
    case CL_PIXELFMT_ITLV_RGBA:
    case CL_PIXELFMT_ITLV_ARGB:
    case CL_PIXELFMT_ITLV_BGRA:
    case CL_PIXELFMT_ITLV_ABGR:
    case CL_PIXELFMT_ITLV_YUV422_YUYV:
    case CL_PIXELFMT_ITLV_YUV422_UYVY:
    case CL_PIXELFMT_ITLV_YUV422_YVYU:
    case CL_PIXELFMT_ITLV_YUV444_AYUV:
      // Width is in bytes, and these formats are built from groups of four: one RGBA pixel, or two
      // YUYV pixels. A row of 640 RGBA pixels is 2560 bytes and passes; 2562 leaves 2 and is
      // refused.
      if (p[0].w % 4) return RT_FAIL(CL_INVALID_COLOR_PLANE_ALIGN_ZRV, "%s", kShapeLine);
      break;
    case CL_PIXELFMT_SEMI_YUV420_NV12:
    case CL_PIXELFMT_SEMI_YUV420_NV21:
      // The chroma plane interleaves two one-byte components, so an odd byte width would split a
      // pair. This is tested before the size relation, so an odd chroma width gets the alignment
      // code and not the shape code.
      if (p[1].w % 2) return RT_FAIL(CL_INVALID_COLOR_PLANE_ALIGN_ZRV, "%s", kShapeLine);
      // Chroma has half the samples per row but two bytes for each, so the byte widths are equal
      // while the rows halve: 1920 x 1080 luma goes with 1920 x 540 chroma. A one-dimensional
      // request fails here, since both heights are 1.
      if (p[0].w != p[1].w || !_rtTwice(p[0].h, p[1].h))
        return RT_FAIL(CL_INVALID_COLOR_PLANE_SHAPE_ZRV, "%s", kShapeLine);
      break;
    case CL_PIXELFMT_SEMI_YUV444_ZRV:
      if (p[1].w % 2) return RT_FAIL(CL_INVALID_COLOR_PLANE_ALIGN_ZRV, "%s", kShapeLine);
      // At full chroma resolution each luma byte has two chroma bytes, so 1920 x 1080 luma needs a
      // 3840 x 1080 chroma plane.
      if (!_rtTwice(p[1].w, p[0].w) || p[1].h != p[0].h)
        return RT_FAIL(CL_INVALID_COLOR_PLANE_SHAPE_ZRV, "%s", kShapeLine);
      break;
    case CL_PIXELFMT_PLAN_YUV420:
      if (p[0].w % 2) return RT_FAIL(CL_INVALID_COLOR_PLANE_ALIGN_ZRV, "%s", kShapeLine);
      // Both chroma planes are halved each way: 1920 x 1080 luma takes two planes of 960 x 540.
      // Width and height have separate error codes, and width is reported first when both are
      // wrong.
      if (!_rtTwice(p[0].w, p[1].w) || !_rtTwice(p[0].w, p[2].w))
        return RT_FAIL(CL_INVALID_COLOR_PLANE_WIDTH_ZRV, "%s", kShapeLine);
      if (!_rtTwice(p[0].h, p[1].h) || !_rtTwice(p[0].h, p[2].h))
        return RT_FAIL(CL_INVALID_COLOR_PLANE_HEIGHT_ZRV, "%s", kShapeLine);
      break;
    case CL_PIXELFMT_PLAN_YUV422:
      // Only the width is halved, as in 1920 x 1080 with two planes of 960 x 1080. An odd luma
      // width needs no test of its own, because no integer doubled equals it; it comes back as a
      // width error.
      if (!_rtTwice(p[0].w, p[1].w) || !_rtTwice(p[0].w, p[2].w))
        return RT_FAIL(CL_INVALID_COLOR_PLANE_WIDTH_ZRV, "%s", kShapeLine);
      if (p[0].h != p[1].h || p[0].h != p[2].h) return RT_FAIL(CL_INVALID_COLOR_PLANE_HEIGHT_ZRV, "%s", kShapeLine);
      break;
    // Formats without a rule are accepted here; whether the engine converts them is decided by
    // _rtCheckColorCVT.
    default:
      break;
  }
  return CL_SUCCESS;
}

// Into a chroma-only 4:4:4 output, a 4:2:0 source's chroma rows must pair up.
cl_int _rtCheckColorCVTShapeWithPixelFmtRelation(uint32_t src_pixel_fmt, const cl_buf_info& src1, size_t num_dim) {
  // Other source formats pass without their region being read; the pair check later refuses them
  // for this output.
  if (src_pixel_fmt != CL_PIXELFMT_SEMI_YUV420_NV12 && src_pixel_fmt != CL_PIXELFMT_SEMI_YUV420_NV21)
    return CL_SUCCESS;
  PlaneSize p;
  cl_int err = _rtPlaneSize(src1, num_dim, &p);
  if (err != CL_SUCCESS) return err;
  // Only the byte width of the source chroma plane is tested, so that every row holds whole
  // two-byte chroma pairs.
  if (p.w % 2) return RT_FAIL(CL_INVALID_COLOR_PLANE_ALIGN_ZRV, "%s", kShapeLine);
  return CL_SUCCESS;
}

// The 4:2:0 to 4:4:4 descriptor carries the source chroma plane's size and the two chroma
// pitches only: the engine writes 2w x 2h chroma bytes at the destination chroma pitch, and reads
// and writes the luma planes at the chroma pitches (the destination's halved). Planes that do not
// hold that much, or whose pitches differ, would be read or written outside their shapes.
cl_int _rtCheckYUV420To444Shapes(const _rt_cmd_copy_buffer_universal* rec) {
  const _rt_cmd_buffer_shape_info &s0 = rec->rt_src_buf[0], &s1 = rec->rt_src_buf[1];
  const _rt_cmd_buffer_shape_info &d0 = rec->rt_dst_buf[0], &d1 = rec->rt_dst_buf[1];
  // A chroma-only output has no luma plane to write, so the luma shapes and pitches are left out
  // of the test.
  const bool with_y = rec->dst_pixel_fmt != CL_PIXELFMT_SEMI_YUV444_UV_ONLY_ZRV;
  // The two limits come first so that the doublings after them cannot wrap. A 1920 x 540 source
  // chroma plane needs a destination chroma plane of at least 3840 x 1080; a larger one is
  // accepted.
  bool ok = s1.region[0] <= UINT64_MAX / 2 && s1.region[1] <= UINT64_MAX / 2 && d1.region[0] >= 2 * s1.region[0] &&
            d1.region[1] >= 2 * s1.region[1];
  if (ok && with_y)
    ok = s0.pitch[0] == s1.pitch[0] && d1.pitch[0] % 2 == 0 && d0.pitch[0] == d1.pitch[0] / 2 &&
         d0.region[0] >= s1.region[0] && d0.region[1] >= 2 * s1.region[1];
  // With luma, a destination chroma pitch of 3840 requires a destination luma pitch of exactly
  // 1920, and the luma plane must hold 1920 x 1080 for that same source. An odd chroma pitch is
  // refused because halving it would round down.
  return ok ? CL_SUCCESS : RT_FAIL(CL_INVALID_COLOR_PLANE_SHAPE_ZRV, "%s", kShapeLine);
}

}  // namespace

// Accepts any value, so unchecked descriptor fields can be logged through it.
const char* rtColorFmtName(uint32_t fmt) { return fmt < RT_COLOR_FMT_COUNT ? kColorNames[fmt] : "CL_COLORFMT_UNKNOWN"; }
const char* rtPixelFmtName(uint32_t fmt) { return fmt < RT_PIXEL_FMT_COUNT ? kPixelNames[fmt] : "CL_PIXELFMT_UNKNOWN"; }

// The pair of colour formats (with the pixel formats some pairs need) against what the engine
// converts, on the application's values.
cl_int _rtCheckColorCVT(uint32_t src_color, uint32_t dst_color, uint32_t src_pixel, uint32_t dst_pixel) {
  // The range tests run on the full 32-bit values. After a cut to a byte, 256 plus a valid format
  // would look like that valid format.
  if (src_color >= RT_COLOR_FMT_COUNT || dst_color >= RT_COLOR_FMT_COUNT)
    return RT_FAIL(CL_INVALID_COLOR_FORMAT_ZRV, "The color format is unknown.\n");
  if (src_pixel >= RT_PIXEL_FMT_COUNT || dst_pixel >= RT_PIXEL_FMT_COUNT)
    return RT_FAIL(CL_INVALID_COLOR_FORMAT_ZRV, "The pixel format is unknown.\n");
  bool allowed = false;
  switch (src_color) {
    case CL_COLORFMT_RGB_565:
      // The upper bound admits the interleaved destination formats and shuts out the semi-planar
      // and planar ones, which have higher values.
      allowed = (dst_color == CL_COLORFMT_RGB || dst_color == CL_COLORFMT_RGBA) &&
                dst_pixel <= CL_PIXELFMT_ITLV_YUV444_AYUV;
      break;
    case CL_COLORFMT_RGB:
      // GRAY passes this switch but is dropped by the table lookup below. YUV444 is open only to a
      // planar RGB source.
      allowed = dst_color == CL_COLORFMT_GRAY || dst_color == CL_COLORFMT_RGBA || dst_color == CL_COLORFMT_YUV420 ||
                (dst_color == CL_COLORFMT_YUV444 && src_pixel == CL_PIXELFMT_PLAN_RGB);
      break;
    case CL_COLORFMT_RGBA:
      allowed = dst_color == CL_COLORFMT_YUV420;
      break;
    case CL_COLORFMT_YUV420:
      // YUV444 output needs a semi-planar format on both sides, since its descriptor builder works
      // from one interleaved chroma plane.
      allowed = dst_color == CL_COLORFMT_RGB || dst_color == CL_COLORFMT_RGBA ||
                (dst_color == CL_COLORFMT_YUV444 &&
                 (src_pixel == CL_PIXELFMT_SEMI_YUV420_NV12 || src_pixel == CL_PIXELFMT_SEMI_YUV420_NV21) &&
                 (dst_pixel == CL_PIXELFMT_SEMI_YUV444_UV_ONLY_ZRV || dst_pixel == CL_PIXELFMT_SEMI_YUV444_ZRV));
      break;
    case CL_COLORFMT_YUV422:
      allowed = dst_color == CL_COLORFMT_RGBA;
      break;
    case CL_COLORFMT_YUV444:
      allowed = (dst_color == CL_COLORFMT_RGB && dst_pixel == CL_PIXELFMT_PLAN_RGB) || dst_color == CL_COLORFMT_YUV420;
      break;
    case CL_COLORFMT_YUV444_16:
      allowed = dst_color == CL_COLORFMT_RGB_16 && dst_pixel == CL_PIXELFMT_PLAN_RGB;
      break;
    case CL_COLORFMT_RGB_16:
      allowed = dst_color == CL_COLORFMT_YUV444_16 && src_pixel == CL_PIXELFMT_PLAN_RGB;
      break;
    default:  // GRAY converts into nothing
      break;
  }
  // Every pair but RGB565's is converted by its mode; a pair without one (RGB into GRAY) has
  // nothing the engine could run.
  if (allowed && src_color != CL_COLORFMT_RGB_565)
    allowed = trans_table_colorcvt.count(std::make_pair(static_cast<rt_uchar>(src_color),
                                                        static_cast<rt_uchar>(dst_color))) == 1;
  if (!allowed) return RT_FAIL(CL_UNSUPPORTED_COLOR_CONVERSION_ZRV, "This color conversion is not supported.\n");
  return CL_SUCCESS;
}

namespace {

// Both descriptors share their fields up to the planes; the advanced one adds the matrix.
template <typename Desc>
cl_int _rtColorCVTRecord(const Desc* d, _rt_cmd_copy_buffer_universal* rec, bool advanced, const cl_ushort* coef) {
  // The request is logged before any check, so a refused one still shows its values in the log.
  RT_INFO(".dma_type      = %u\n", d->dma_type);
  RT_INFO(".src_color_fmt = %s\n", rtColorFmtName(d->src_color_fmt));
  RT_INFO(".dst_color_fmt = %s\n", rtColorFmtName(d->dst_color_fmt));
  RT_INFO(".src_pixel_fmt = %s\n", rtPixelFmtName(d->src_pixel_fmt));
  RT_INFO(".dst_pixel_fmt = %s\n", rtPixelFmtName(d->dst_pixel_fmt));
  RT_INFO(".alpha_value   = %u\n", d->alpha_value);
  RT_INFO(".num_dim       = %zu\n", d->num_dim);
  if (d->dma_type != CL_DMA_EDMA) return CL_INVALID_DMA_TYPE_ZRV;
  cl_int err = CL_SUCCESS;
  // A plain chroma-only request has no luma to relate the chroma to, so only the source chroma
  // plane is examined here. The destination size is tested later, once the shapes are in the
  // record.
  if (!advanced && d->dst_pixel_fmt == CL_PIXELFMT_SEMI_YUV444_UV_ONLY_ZRV) {
    err = _rtCheckColorCVTShapeWithPixelFmtRelation(d->src_pixel_fmt, d->src_buf[1], d->num_dim);
  } else {
    err = _rtCheckColorCVTShapeWithPixelFmt(d->src_pixel_fmt, d->src_buf[0], d->src_buf[1], d->src_buf[2],
                                            d->num_dim);
    if (err == CL_SUCCESS)
      err = _rtCheckColorCVTShapeWithPixelFmt(d->dst_pixel_fmt, d->dst_buf[0], d->dst_buf[1], d->dst_buf[2],
                                              d->num_dim);
  }
  if (err != CL_SUCCESS) return err;
  // The record is written before the format pair is checked, so an error return can leave it
  // partly filled; callers must go by the returned status.
  rec->value = d->alpha_value;
  rec->src_color_fmt = static_cast<uint8_t>(d->src_color_fmt);
  rec->src_pixel_fmt = static_cast<uint8_t>(d->src_pixel_fmt);
  rec->dst_color_fmt = static_cast<uint8_t>(d->dst_color_fmt);
  rec->dst_pixel_fmt = static_cast<uint8_t>(d->dst_pixel_fmt);
  // coef is NULL on the plain path and must be read only when advanced is set.
  if (advanced)
    for (int i = 0; i < 12; ++i) rec->coef[i] = coef[i];
  // The application's values, before the cut to bytes.
  err = _rtCheckColorCVT(d->src_color_fmt, d->dst_color_fmt, d->src_pixel_fmt, d->dst_pixel_fmt);
  if (err != CL_SUCCESS) return err;
  // One bit per plane: 2 selects plane 1 alone, the chroma, and 15 selects planes 0 to 3. The
  // advanced path does not set the masks here and works with those already in the record.
  if (!advanced) rec->src_mask = rec->dst_mask = d->dst_pixel_fmt == CL_PIXELFMT_SEMI_YUV444_UV_ONLY_ZRV ? 2 : 15;
  const uint32_t num_dim = rtShapeDimCount(d->num_dim);
  // Reads the planes below count whose mask bit is set. With count 2 and mask 2, plane 0 is
  // skipped and its entry in the record stays untouched, so the application need not describe it.
  // The first plane that fails ends the loop.
  auto shapes = [&](const cl_buf_info* bufs, _rt_cmd_buffer_shape_info* out, uint8_t count, uint8_t mask,
                    const char* side) {
    for (uint32_t i = 0; i < count; ++i) {
      if (!(mask & (1u << i))) continue;
      cl_int e = _rtGetOneBufferShapeInfo(&bufs[i], &out[i], num_dim);
      if (e != CL_SUCCESS) return e;
      RT_INFO("    .rt_%s_buf%u_size   = [%zu %zu %zu %zu]\n", side, i, static_cast<size_t>(out[i].region[0]),
              static_cast<size_t>(out[i].region[1]), static_cast<size_t>(out[i].region[2]),
              static_cast<size_t>(out[i].region[3]));
    }
    return CL_SUCCESS;
  };
  err = shapes(d->src_buf, rec->rt_src_buf, rec->num_src, rec->src_mask, "src");
  if (err == CL_SUCCESS) err = shapes(d->dst_buf, rec->rt_dst_buf, rec->num_dst, rec->dst_mask, "dst");
  if (err != CL_SUCCESS) return err;
  // This has to follow the shape reading, because it compares the pitches and regions just stored
  // in the record.
  if (rec->src_color_fmt == CL_COLORFMT_YUV420 && rec->dst_color_fmt == CL_COLORFMT_YUV444) {
    err = _rtCheckYUV420To444Shapes(rec);
    if (err != CL_SUCCESS) return err;
  }
  rec->dma_type = CL_DMA_EDMA;
  return CL_SUCCESS;
}

}  // namespace

cl_int _rtBatchCopyBufferColorCVT(const cl_copy_buffer_color_cvt_desc_zrv* d, _rt_cmd_copy_buffer_universal* rec) {
  return _rtColorCVTRecord(d, rec, false, nullptr);
}

cl_int _rtBatchCopyBufferColorCVTAdvance(const cl_copy_buffer_color_cvt_adv_desc_zrv* d,
                                         _rt_cmd_copy_buffer_universal* rec) {
  return _rtColorCVTRecord(d, rec, true, d->coef);
}

// The plane counts are read from the descriptor at once, before IsValid can test its type, so desc
// must already point to a readable descriptor of this layout.
RtCmdSetupColorCVT::RtCmdSetupColorCVT(const void* desc, _rt_batch* batch, _rt_cmd_copy_buffer_universal** out)
    : RtCmdSetupCopyBufferBase(desc, batch, out) {
  const auto* d = static_cast<const cl_copy_buffer_color_cvt_desc_zrv*>(desc);
  num_src = rtColorPlaneCount(d->src_pixel_fmt, d->src_color_fmt);
  num_dst = rtColorPlaneCount(d->dst_pixel_fmt, d->dst_color_fmt);
}

cl_int RtCmdSetupColorCVT::IsValid() { return CheckDescType(CL_COMMAND_COPY_BUFFER_COLORCVT_ZRV); }

// The status goes through HandOver whether the record was filled or refused.
cl_int RtCmdSetupColorCVT::FillBufferInfo() {
  return HandOver(_rtBatchCopyBufferColorCVT(static_cast<const cl_copy_buffer_color_cvt_desc_zrv*>(desc), rt_desc));
}

RtCmdSetupColorCVTAdvance::RtCmdSetupColorCVTAdvance(const void* desc, _rt_batch* batch,
                                                     _rt_cmd_copy_buffer_universal** out)
    : RtCmdSetupCopyBufferBase(desc, batch, out) {
  // The cast must name the advanced descriptor, whose type is distinct from the plain one even
  // though the fields up to the planes are shared.
  const auto* d = static_cast<const cl_copy_buffer_color_cvt_adv_desc_zrv*>(desc);
  num_src = rtColorPlaneCount(d->src_pixel_fmt, d->src_color_fmt);
  num_dst = rtColorPlaneCount(d->dst_pixel_fmt, d->dst_color_fmt);
}

cl_int RtCmdSetupColorCVTAdvance::IsValid() { return CheckDescType(CL_COMMAND_COPY_BUFFER_COLORCVT_ADV_ZRV); }

cl_int RtCmdSetupColorCVTAdvance::FillBufferInfo() {
  return HandOver(
      _rtBatchCopyBufferColorCVTAdvance(static_cast<const cl_copy_buffer_color_cvt_adv_desc_zrv*>(desc), rt_desc));
}

// Leaves sync as the caller set it, and writes engine only on success.
cl_int rtCmdExecColorCVT(cl_device_id device_id, _cl_device* device, _rt_event* event, uint32_t& engine, bool& sync,
                         bool advanced) {
  (void)sync;
  const uint32_t type = advanced ? CL_COMMAND_COPY_BUFFER_COLORCVT_ADV_ZRV : CL_COMMAND_COPY_BUFFER_COLORCVT_ZRV;
  _rt_cmd_copy_buffer_universal* rec = nullptr;
  cl_int err = rtCopyExecBegin(
      event, type, type, advanced ? "CL_COMMAND_COPY_BUFFER_COLORCVT_ADV_ZRV" : "CL_COMMAND_COPY_BUFFER_COLORCVT_ZRV",
      __func__, &rec);
  if (err != CL_SUCCESS) return err;
  // Zeroed, so an entry that is not filled in reads as 0.
  uint32_t src_addr[8] = {}, dst_addr[8] = {};
  err = rtCopyExecAddressLines(device_id, device, rec, src_addr, dst_addr, __func__, true, true);
  if (err != CL_SUCCESS) return err;
  // The order matters: the two special cases are tested first and the rest falls to the general
  // builder. RGB565 has a builder of its own that takes one address per side, which is why it
  // needs no entry in the mode table.
  if (rec->src_color_fmt == CL_COLORFMT_YUV420 && rec->dst_color_fmt == CL_COLORFMT_YUV444)
    err = ozSetEDMACopyBufferYUV420To444Info(rec->edma_desc_info, rec, src_addr, dst_addr);
  else if (rec->src_color_fmt == CL_COLORFMT_RGB_565 &&
           (rec->dst_color_fmt == CL_COLORFMT_RGB || rec->dst_color_fmt == CL_COLORFMT_RGBA))
    err = ozSetEDMACopyBufferRGB565To888Info(rec->edma_desc_info, rec, src_addr[0], dst_addr[0]);
  else
    err = ozSetEDMACopyBufferColorCVTInfo(rec->edma_desc_info, rec, src_addr, dst_addr, advanced);
  if (err != CL_SUCCESS) return err;
  // Set only after a builder has succeeded; each earlier error returns before this point.
  rec->filled = 1;
  engine = rtCopyExecEngine(rec);
  return CL_SUCCESS;
}
