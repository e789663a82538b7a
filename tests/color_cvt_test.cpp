// Colour conversions: formats, plane counts and masks, the pair and shape rules, the three EDMA
// descriptors (types 5, 11 and 20) byte by byte, and the device model's results against values
// worked out by hand from the arithmetic the engine stand-in states.
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <deque>
#include <string>
#include <vector>

#include "copy_env.h"
#include "log_capture.h"
#include "rt_color_format.h"

namespace {

using Desc = cl_copy_buffer_color_cvt_desc_zrv;
using AdvDesc = cl_copy_buffer_color_cvt_adv_desc_zrv;

class ColorCVT : public CopyEnv {
 protected:
  // One plane: a 2-D box of w bytes x h rows at the given pitch (0: tight) from the object's start.
  cl_buf_info plane(cl_mem m, size_t w, size_t h, size_t pitch = 0, size_t x = 0, size_t y = 0) {
    boxes_.push_back({});
    Box& b = boxes_.back();
    b.origin[0] = x;
    b.origin[1] = y;
    b.region[0] = w;
    b.region[1] = h;
    b.region[2] = b.region[3] = 1;
    b.pitch[0] = pitch;
    return cl_buf_info{m, b.origin, b.region, b.pitch};
  }
  static Desc desc(cl_uint sc, cl_uint dc, cl_uint sp, cl_uint dp, std::vector<cl_buf_info> src,
                   std::vector<cl_buf_info> dst, cl_uint alpha = 0) {
    Desc d{};
    d.cmd_desc_type = CL_COPY_CMD_DESC_COLORCVT_ZRV;
    d.dma_type = CL_DMA_EDMA;
    d.src_color_fmt = sc;
    d.dst_color_fmt = dc;
    d.src_pixel_fmt = sp;
    d.dst_pixel_fmt = dp;
    d.alpha_value = alpha;
    d.num_dim = 2;
    for (size_t i = 0; i < src.size(); ++i) d.src_buf[i] = src[i];
    for (size_t i = 0; i < dst.size(); ++i) d.dst_buf[i] = dst[i];
    return d;
  }
  static AdvDesc adv(const Desc& d, std::vector<int16_t> coef) {
    AdvDesc a{};
    memcpy(&a, &d, sizeof d);
    a.cmd_desc_type = CL_COPY_CMD_DESC_COLORCVT_ADV_ZRV;
    for (size_t i = 0; i < coef.size(); ++i) a.coef[i] = static_cast<cl_ushort>(coef[i]);
    return a;
  }
  cl_int cvt(const Desc& d) { return record(CL_COMMAND_COPY_BUFFER_COLORCVT_ZRV, &d); }
  cl_int cvt(const AdvDesc& d) { return record(CL_COMMAND_COPY_BUFFER_COLORCVT_ADV_ZRV, &d); }

  const uint8_t* descBytes() { return edmaBytes(); }
  uint32_t word(uint32_t off) {
    uint32_t v = 0;
    memcpy(&v, descBytes() + off, 4);
    return v;
  }
  uint16_t half(uint32_t off) {
    uint16_t v = 0;
    memcpy(&v, descBytes() + off, 2);
    return v;
  }

  struct Box {
    size_t origin[4] = {0, 0, 0, 0};
    size_t region[4] = {1, 1, 1, 1};
    size_t pitch[3] = {0, 0, 0};
  };
  std::deque<Box> boxes_;
};

TEST_F(ColorCVT, FormatNamesPlaneCountsAndLayouts) {
  EXPECT_STREQ(rtColorFmtName(CL_COLORFMT_RGB_16), "CL_COLORFMT_RGB_16");
  EXPECT_STREQ(rtColorFmtName(9), "CL_COLORFMT_UNKNOWN");
  EXPECT_STREQ(rtPixelFmtName(CL_PIXELFMT_SEMI_YUV444_UV_ONLY_ZRV), "CL_PIXELFMT_SEMI_YUV444_UV_ONLY_ZRV");
  EXPECT_STREQ(rtPixelFmtName(18), "CL_PIXELFMT_UNKNOWN");
  for (uint32_t p = 0; p < RT_PIXEL_FMT_COUNT; ++p) EXPECT_EQ(trans_table_pixel[p][0], p);
  EXPECT_EQ(trans_table_pixel[CL_PIXELFMT_ITLV_ABGR][1], 3);
  EXPECT_EQ(trans_table_pixel[CL_PIXELFMT_PLAN_RGB][1], 255);
  EXPECT_EQ(trans_table_colorcvt.size(), 12u);
  EXPECT_EQ(rtColorPlaneCount(CL_PIXELFMT_ITLV_YUV444_AYUV, CL_COLORFMT_YUV444), 1);
  EXPECT_EQ(rtColorPlaneCount(CL_PIXELFMT_SEMI_YUV444_ZRV, CL_COLORFMT_YUV444), 2);
  EXPECT_EQ(rtColorPlaneCount(CL_PIXELFMT_PLAN_RGB, CL_COLORFMT_RGB), 3);
  EXPECT_EQ(rtColorPlaneCount(CL_PIXELFMT_PLAN_RGB, CL_COLORFMT_RGBA), 4);
  EXPECT_EQ(rtColorPlaneLayout(CL_PIXELFMT_SEMI_YUV420_NV21), 1);
  EXPECT_EQ(rtColorPlaneLayout(CL_PIXELFMT_SEMI_YUV444_ZRV), 2);

  // Planar RGBA has four planes on that side; the record allocates them all.
  cl_mem b = buffer(4096);
  const Desc d = desc(CL_COLORFMT_RGBA, CL_COLORFMT_YUV420, CL_PIXELFMT_PLAN_RGB, CL_PIXELFMT_SEMI_YUV420_NV12,
                      {plane(b, 8, 4), plane(b, 8, 4, 0, 0, 4), plane(b, 8, 4, 0, 0, 8), plane(b, 8, 4, 0, 0, 12)},
                      {plane(b, 8, 4, 0, 0, 64), plane(b, 8, 2, 0, 0, 72)});
  ASSERT_EQ(cvt(d), CL_SUCCESS);
  EXPECT_EQ(lastRec()->num_src, 4u);
  EXPECT_EQ(lastRec()->num_dst, 2u);
  EXPECT_EQ(lastRec()->src_mask, 15);
  EXPECT_EQ(lastRec()->rt_src_buf[3].offset, 12u * 8);
}

TEST_F(ColorCVT, PairsAndFormatsAreCheckedOnTheApplicationsValues) {
  cl_mem b = buffer(4096);
  const cl_buf_info rgb = plane(b, 24, 2), nv_y = plane(b, 8, 2, 0, 0, 8), nv_uv = plane(b, 8, 1, 0, 0, 16);
  const cl_buf_info p0 = plane(b, 8, 2, 0, 0, 20), p1 = plane(b, 8, 2, 0, 0, 24), p2 = plane(b, 8, 2, 0, 0, 28);
  struct Case {
    const char* name;
    Desc d;
    cl_int want;
    const char* line;
  };
  const char* kUnsupported = "[RT_ERROR][_rtCheckColorCVT] This color conversion is not supported.\n";
  const Case cases[] = {
      {"RGB to YUV444 from interleaved RGB",
       desc(CL_COLORFMT_RGB, CL_COLORFMT_YUV444, CL_PIXELFMT_ITLV_RGB, CL_PIXELFMT_PLAN_YUV444, {rgb}, {p0, p1, p2}),
       CL_UNSUPPORTED_COLOR_CONVERSION_ZRV, kUnsupported},
      {"RGB to YUV444 from planar RGB",
       desc(CL_COLORFMT_RGB, CL_COLORFMT_YUV444, CL_PIXELFMT_PLAN_RGB, CL_PIXELFMT_PLAN_YUV444, {p0, p1, p2},
            {p0, p1, p2}),
       CL_SUCCESS, nullptr},
      {"GRAY into anything", desc(CL_COLORFMT_GRAY, CL_COLORFMT_RGB, 0, 0, {rgb}, {rgb}),
       CL_UNSUPPORTED_COLOR_CONVERSION_ZRV, kUnsupported},
      {"RGB into GRAY, which has no mode", desc(CL_COLORFMT_RGB, CL_COLORFMT_GRAY, 0, 0, {rgb}, {rgb}),
       CL_UNSUPPORTED_COLOR_CONVERSION_ZRV, kUnsupported},
      {"colour format 9", desc(9, CL_COLORFMT_RGBA, 0, 2, {rgb}, {rgb}), CL_INVALID_COLOR_FORMAT_ZRV,
       "[RT_ERROR][_rtCheckColorCVT] The color format is unknown.\n"},
      {"colour format 0x102, which is not RGB", desc(0x102, CL_COLORFMT_RGBA, 0, 2, {rgb}, {rgb}),
       CL_INVALID_COLOR_FORMAT_ZRV, "[RT_ERROR][_rtCheckColorCVT] The color format is unknown.\n"},
      {"pixel format 18", desc(CL_COLORFMT_RGB, CL_COLORFMT_RGBA, 18, 2, {p0, p1, p2}, {rgb}),
       CL_INVALID_COLOR_FORMAT_ZRV, "[RT_ERROR][_rtCheckColorCVT] The pixel format is unknown.\n"},
      {"RGB565 into planar", desc(CL_COLORFMT_RGB_565, CL_COLORFMT_RGB, 0, 17, {rgb}, {p0, p1, p2}),
       CL_UNSUPPORTED_COLOR_CONVERSION_ZRV, kUnsupported},
      {"NV12 to RGBA", desc(CL_COLORFMT_YUV420, CL_COLORFMT_RGBA, 10, 2, {nv_y, nv_uv}, {plane(b, 32, 2, 0, 0, 40)}),
       CL_SUCCESS, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    EXPECT_EQ(cvt(c.d), c.want);
    if (c.line) {
      EXPECT_TRUE(log.has(c.line)) << log.dump();
    }
  }
  // The EDMA only, refused without a line of its own.
  Desc d = cases[1].d;
  d.dma_type = CL_DMA_GLSU;
  LogCapture log;
  EXPECT_EQ(cvt(d), CL_INVALID_DMA_TYPE_ZRV);
  EXPECT_FALSE(log.contains("dma type invalid")) << log.dump();
  // Through the exported function, the recording's code reaches the application.
  cl_int err = 1;
  cl_command_queue q = clCreateCommandQueue(ctx_, device_, 0, &err);
  ASSERT_EQ(err, CL_SUCCESS);
  EXPECT_EQ(clEnqueueCopyBufferColorCVTZRV(q, &cases[0].d, 0, nullptr, nullptr), CL_UNSUPPORTED_COLOR_CONVERSION_ZRV);
  EXPECT_EQ(clReleaseCommandQueue(q), CL_SUCCESS);
}

TEST_F(ColorCVT, ShapeRules) {
  cl_mem b = buffer(8192);
  struct Case {
    const char* name;
    cl_uint sc, dc, sp, dp;
    std::vector<cl_buf_info> src, dst;
    cl_int want;
  };
  const cl_buf_info rgba = plane(b, 32, 4, 0, 0, 100);
  const Case cases[] = {
      {"interleaved RGBA width not a multiple of 4", CL_COLORFMT_RGBA, CL_COLORFMT_YUV420, 2, 10,
       {plane(b, 30, 4)}, {plane(b, 8, 4, 0, 0, 20), plane(b, 8, 2, 0, 0, 30)}, CL_INVALID_COLOR_PLANE_ALIGN_ZRV},
      {"NV12 chroma width odd", 4, 3, 10, 2, {plane(b, 7, 4), plane(b, 7, 2, 0, 0, 8)}, {rgba},
       CL_INVALID_COLOR_PLANE_ALIGN_ZRV},
      {"NV21 chroma height not half the luma's", 4, 3, 11, 2, {plane(b, 8, 4), plane(b, 8, 3, 0, 0, 8)}, {rgba},
       CL_INVALID_COLOR_PLANE_SHAPE_ZRV},
      {"planar 4:2:0 luma width odd", 4, 3, 14, 2, {plane(b, 7, 4), plane(b, 4, 2, 0, 0, 8), plane(b, 4, 2, 0, 0, 12)},
       {rgba}, CL_INVALID_COLOR_PLANE_ALIGN_ZRV},
      {"planar 4:2:0 chroma width", 4, 3, 14, 2, {plane(b, 8, 4), plane(b, 4, 2, 0, 0, 8), plane(b, 2, 2, 0, 0, 12)},
       {rgba}, CL_INVALID_COLOR_PLANE_WIDTH_ZRV},
      {"planar 4:2:0 chroma height", 4, 3, 14, 2, {plane(b, 8, 4), plane(b, 4, 2, 0, 0, 8), plane(b, 4, 4, 0, 0, 12)},
       {rgba}, CL_INVALID_COLOR_PLANE_HEIGHT_ZRV},
      {"semi-planar 4:4:4 chroma width", 4, 6, 10, 13, {plane(b, 8, 4), plane(b, 8, 2, 0, 0, 8)},
       {plane(b, 8, 4, 0, 0, 20), plane(b, 8, 4, 0, 0, 30)}, CL_INVALID_COLOR_PLANE_SHAPE_ZRV},
      // Into a chroma-only output, only the source chroma width is checked.
      {"into UV only, odd chroma width", 4, 6, 10, 12, {plane(b, 8, 4), plane(b, 7, 2, 0, 0, 8)},
       {plane(b, 8, 4, 0, 0, 20), plane(b, 14, 4, 0, 0, 30)}, CL_INVALID_COLOR_PLANE_ALIGN_ZRV},
      // Type 20 writes 2w x 2h chroma bytes: a destination that cannot hold them is refused.
      {"into UV only, destination too short", 4, 6, 10, 12, {plane(b, 8, 4), plane(b, 8, 2, 0, 0, 8)},
       {plane(b, 8, 4, 0, 0, 20), plane(b, 16, 3, 0, 0, 30)}, CL_INVALID_COLOR_PLANE_SHAPE_ZRV},
      {"into semi-planar 4:4:4, luma pitch not half the chroma's", 4, 6, 10, 13,
       {plane(b, 8, 4), plane(b, 8, 2, 0, 0, 8)}, {plane(b, 8, 4, 12, 0, 20), plane(b, 16, 4, 0, 0, 30)},
       CL_INVALID_COLOR_PLANE_SHAPE_ZRV},
      {"into semi-planar 4:4:4", 4, 6, 10, 13, {plane(b, 8, 4), plane(b, 8, 2, 0, 0, 8)},
       {plane(b, 8, 4, 8, 0, 20), plane(b, 16, 4, 16, 0, 30)}, CL_SUCCESS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    EXPECT_EQ(cvt(desc(c.sc, c.dc, c.sp, c.dp, c.src, c.dst)), c.want);
    if (c.want != CL_SUCCESS) {
      EXPECT_TRUE(log.contains("] Shape violates rule of color format.\n")) << log.dump();
    }
  }

  // Of several failing planes the first failure is the result, not their codes OR-ed.
  std::vector<uint8_t> app(256);
  cl_int err = 1;
  cl_mem host = keep(clCreateBuffer(ctx_, CL_MEM_READ_WRITE | CL_MEM_USE_HOST_PTR, 256, app.data(), &err));
  ASSERT_EQ(err, CL_SUCCESS);
  const Desc d = desc(CL_COLORFMT_RGB, CL_COLORFMT_RGBA, 0, 2, {plane(host, 24, 2)}, {plane(b, 32, 2, 16)});
  EXPECT_EQ(cvt(d), CL_INVALID_OPERATION);

  // A plane without a region array is refused, not read.
  Desc no_region = desc(CL_COLORFMT_RGBA, CL_COLORFMT_YUV420, 2, 10, {plane(b, 32, 4)},
                        {plane(b, 8, 4, 0, 0, 20), plane(b, 8, 2, 0, 0, 30)});
  no_region.src_buf[0].region = nullptr;
  EXPECT_EQ(cvt(no_region), CL_INVALID_VALUE);
  // A dimension count of 2^32 + 1 is not cut to 1: dimension 0 is then not the last one, so a
  // row pitch below its width is refused.
  Desc many = desc(CL_COLORFMT_RGB, CL_COLORFMT_RGBA, 0, 2, {plane(b, 24, 1, 8)}, {plane(b, 32, 1)});
  many.num_dim = (size_t{1} << 32) + 1;
  EXPECT_EQ(cvt(many), CL_INVALID_COPY_PITCH_ZRV);
  many.num_dim = 1;
  EXPECT_EQ(cvt(many), CL_SUCCESS);
}

TEST_F(ColorCVT, DescriptorBytes) {
  cl_mem b = buffer(4096);
  // NV12 into UV only: type 20, only plane 1 of each side shaped and addressed.
  Desc d = desc(CL_COLORFMT_YUV420, CL_COLORFMT_YUV444, CL_PIXELFMT_SEMI_YUV420_NV12,
                CL_PIXELFMT_SEMI_YUV444_UV_ONLY_ZRV, {plane(b, 8, 4), plane(b, 8, 2, 16, 0, 4)},
                {plane(b, 8, 4, 0, 0, 10), plane(b, 16, 4, 32, 0, 20)});
  ASSERT_EQ(cvt(d), CL_SUCCESS);
  EXPECT_EQ(lastRec()->src_mask, 2);
  EXPECT_EQ(lastRec()->dst_mask, 2);
  uint32_t engine = 0;
  bool sync = false;
  ASSERT_EQ(exec(&engine, &sync), CL_SUCCESS);
  EXPECT_EQ(engine, 2u);
  const uint32_t base = devAddr(b);
  EXPECT_EQ(word(0), 20u);
  EXPECT_EQ(word(4), 502u);
  EXPECT_EQ(descBytes()[9], 0);   // chroma only
  EXPECT_EQ(word(12), 8u);        // source chroma width
  EXPECT_EQ(word(16), 2u);        // and height
  EXPECT_EQ(word(20), 16u);       // source chroma pitch
  EXPECT_EQ(word(24), 32u);       // destination chroma pitch
  EXPECT_EQ(word(28), 0u);        // no luma planes
  EXPECT_EQ(word(32), base + 4 * 16);
  EXPECT_EQ(word(36), 0u);
  EXPECT_EQ(word(40), base + 20 * 32);
  EXPECT_EQ(descBytes()[297], 1);

  // Type 5: the mode, layouts, orders, one block per plane, the alpha.
  d = desc(CL_COLORFMT_YUV420, CL_COLORFMT_RGBA, CL_PIXELFMT_SEMI_YUV420_NV21, CL_PIXELFMT_ITLV_ABGR,
           {plane(b, 8, 4), plane(b, 8, 2, 0, 0, 4)}, {plane(b, 32, 4, 40, 0, 10)}, 0x80);
  ASSERT_EQ(cvt(d), CL_SUCCESS);
  ASSERT_EQ(exec(&engine, &sync), CL_SUCCESS);
  EXPECT_EQ(word(0), 5u);
  EXPECT_EQ(descBytes()[4], 5);
  EXPECT_EQ(descBytes()[6], 0x08);  // YUV420 into RGBA
  EXPECT_EQ(descBytes()[7], 1);     // NV21: semi-planar
  EXPECT_EQ(descBytes()[8], 1);     // its pixel order
  const uint32_t src_block[8] = {base, 8, 4, 1, 1, 8, 32, 32}, uv_block[8] = {base + 32, 8, 2, 1, 1, 8, 16, 16};
  const uint32_t dst_block[8] = {base + 400, 32, 4, 1, 1, 40, 160, 160};
  EXPECT_EQ(memcmp(descBytes() + 9, src_block, 32), 0);
  EXPECT_EQ(memcmp(descBytes() + 41, uv_block, 32), 0);
  for (int i = 73; i < 137; ++i) EXPECT_EQ(descBytes()[i], 0) << i;  // blocks of planes the sides do not have
  EXPECT_EQ(descBytes()[137], 0);
  EXPECT_EQ(descBytes()[138], 3);  // ABGR
  EXPECT_EQ(memcmp(descBytes() + 139, dst_block, 32), 0);
  EXPECT_EQ(half(267), 0x80);
  for (int i = 269; i < 293; ++i) EXPECT_EQ(descBytes()[i], 0) << i;  // no matrix
  // An alpha value wider than its u16 field is refused, not cut.
  d.alpha_value = 0x10080;
  ASSERT_EQ(cvt(d), CL_SUCCESS);
  EXPECT_EQ(exec(&engine, &sync), CL_INVALID_VALUE);
  EXPECT_EQ(lastRec()->filled, 0);

  // The advanced form's matrix, row by row with each row's offset after it.
  AdvDesc a = adv(desc(CL_COLORFMT_RGB, CL_COLORFMT_YUV420, CL_PIXELFMT_ITLV_RGB, CL_PIXELFMT_PLAN_YUV420,
                       {plane(b, 24, 4)}, {plane(b, 8, 4, 0, 0, 10), plane(b, 4, 2, 0, 0, 20), plane(b, 4, 2, 0, 0, 30)}),
                  {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
  ASSERT_EQ(cvt(a), CL_SUCCESS);
  EXPECT_EQ(lastRec()->src_mask, 0xFF);
  ASSERT_EQ(exec(&engine, &sync), CL_SUCCESS);
  const uint16_t want[12] = {1, 2, 3, 10, 4, 5, 6, 11, 7, 8, 9, 12};
  EXPECT_EQ(memcmp(descBytes() + 269, want, sizeof want), 0);
  EXPECT_EQ(descBytes()[6], 0x0A);

  // Type 11: the output format, the alpha placement and value, the destination's own sizes.
  struct Alpha {
    cl_uint dc, dp;
    uint8_t fmt, first;
    size_t w;
  };
  for (const Alpha& c : {Alpha{CL_COLORFMT_RGBA, CL_PIXELFMT_ITLV_BGRA, 0x6A, 0, 16},
                         Alpha{CL_COLORFMT_RGBA, CL_PIXELFMT_ITLV_ARGB, 0x6A, 1, 16},
                         Alpha{CL_COLORFMT_RGB, CL_PIXELFMT_ITLV_RGB, 0x69, 1, 12}}) {
    d = desc(CL_COLORFMT_RGB_565, c.dc, 0, c.dp, {plane(b, 8, 2)}, {plane(b, c.w, 2, 0, 0, 10)}, 0x7F);
    ASSERT_EQ(cvt(d), CL_SUCCESS);
    ASSERT_EQ(exec(&engine, &sync), CL_SUCCESS);
    EXPECT_EQ(word(0), 11u);
    EXPECT_EQ(descBytes()[4], 0);
    EXPECT_EQ(descBytes()[6], c.fmt);
    EXPECT_EQ(word(11), 8u);
    EXPECT_EQ(word(43), c.w);
    EXPECT_EQ(word(39), base + 10 * c.w);
    EXPECT_EQ(descBytes()[71], c.first);
    EXPECT_EQ(half(72), 0x7F);
  }
}

// Four colours, each a 2x2 block, into NV12 and back: the values of the stated arithmetic.
TEST_F(ColorCVT, ModelRgbToNv12AndBack) {
  struct Px {
    uint8_t r, g, b, y, u, v, r2, g2, b2;
  };
  // white, black, red (V clamps at 255, and red comes back as 255, 1, 1), grey
  const Px px[4] = {{255, 255, 255, 255, 128, 128, 255, 255, 255},
                    {0, 0, 0, 0, 128, 128, 0, 0, 0},
                    {255, 0, 0, 77, 85, 255, 255, 1, 1},
                    {128, 128, 128, 128, 128, 128, 128, 128, 128}};
  const size_t W = 8, H = 2;
  cl_mem rgb = buffer(W * 3 * H), nv = buffer(W * H * 3 / 2), back = buffer(W * 3 * H);
  std::vector<uint8_t> in(W * 3 * H);
  for (size_t y = 0; y < H; ++y)
    for (size_t x = 0; x < W; ++x) {
      const Px& p = px[x / 2];
      uint8_t* q = &in[(y * W + x) * 3];
      q[0] = p.r, q[1] = p.g, q[2] = p.b;
    }
  ASSERT_EQ(cvt(desc(CL_COLORFMT_RGB, CL_COLORFMT_YUV420, CL_PIXELFMT_ITLV_RGB, CL_PIXELFMT_SEMI_YUV420_NV12,
                     {plane(rgb, W * 3, H)}, {plane(nv, W, H), plane(nv, W, H / 2, 0, 0, H)})),
            CL_SUCCESS);
  uint32_t engine = 0;
  bool sync = false;
  ASSERT_EQ(exec(&engine, &sync), CL_SUCCESS);
  setDeviceBytes(rgb, in);
  runOnModel(lastRec(), engine);
  std::vector<uint8_t> want;
  for (size_t y = 0; y < H; ++y)
    for (size_t x = 0; x < W; ++x) want.push_back(px[x / 2].y);
  for (size_t x = 0; x < W / 2; ++x) want.push_back(px[x].u), want.push_back(px[x].v);
  EXPECT_EQ(deviceBytes(nv, W * H * 3 / 2), want);

  ASSERT_EQ(cvt(desc(CL_COLORFMT_YUV420, CL_COLORFMT_RGB, CL_PIXELFMT_SEMI_YUV420_NV12, CL_PIXELFMT_ITLV_RGB,
                     {plane(nv, W, H), plane(nv, W, H / 2, 0, 0, H)}, {plane(back, W * 3, H)})),
            CL_SUCCESS);
  EXPECT_EQ(run(), 2u);
  want.clear();
  for (size_t y = 0; y < H; ++y)
    for (size_t x = 0; x < W; ++x) want.insert(want.end(), {px[x / 2].r2, px[x / 2].g2, px[x / 2].b2});
  EXPECT_EQ(deviceBytes(back, W * 3 * H), want);
}

TEST_F(ColorCVT, ModelRgbaRgb565MatrixAnd444) {
  // RGB into RGBA (a LOM destination, so through the OZEL), alpha from the descriptor.
  cl_mem rgb = buffer(64), range = lom(64, 0x3000);
  setDeviceBytes(rgb, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
  ASSERT_EQ(cvt(desc(CL_COLORFMT_RGB, CL_COLORFMT_RGBA, CL_PIXELFMT_ITLV_RGB, CL_PIXELFMT_ITLV_RGBA,
                     {plane(rgb, 12, 1)}, {plane(range, 16, 1)}, 0x80)),
            CL_SUCCESS);
  setDeviceBytes(range, std::vector<uint8_t>(16, 0));
  EXPECT_EQ(run(), 1u);
  EXPECT_EQ(deviceBytes(range, 16),
            (std::vector<uint8_t>{1, 2, 3, 0x80, 4, 5, 6, 0x80, 7, 8, 9, 0x80, 10, 11, 12, 0x80}));

  // RGB565 by bit replication, into RGBA with alpha last and into RGB.
  cl_mem p565 = buffer(64), out = buffer(64);
  setDeviceBytes(p565, {0x00, 0xF8, 0xE0, 0x07, 0x1F, 0x00, 0x10, 0x84});  // F800 07E0 001F 8410
  ASSERT_EQ(cvt(desc(CL_COLORFMT_RGB_565, CL_COLORFMT_RGBA, 0, CL_PIXELFMT_ITLV_RGBA, {plane(p565, 8, 1)},
                     {plane(out, 16, 1)}, 0x40)),
            CL_SUCCESS);
  run();
  EXPECT_EQ(deviceBytes(out, 16),
            (std::vector<uint8_t>{255, 0, 0, 0x40, 0, 255, 0, 0x40, 0, 0, 255, 0x40, 0x84, 0x82, 0x84, 0x40}));
  ASSERT_EQ(cvt(desc(CL_COLORFMT_RGB_565, CL_COLORFMT_RGB, 0, CL_PIXELFMT_ITLV_RGB, {plane(p565, 8, 1)},
                     {plane(out, 12, 1)})),
            CL_SUCCESS);
  run();
  EXPECT_EQ(deviceBytes(out, 12), (std::vector<uint8_t>{255, 0, 0, 0, 255, 0, 0, 0, 255, 0x84, 0x82, 0x84}));

  // An identity matrix with offsets 10, -20 and 300 (planar RGB into planar 4:4:4).
  cl_mem planar = buffer(64), yuv = buffer(64);
  setDeviceBytes(planar, {250, 100, 16, 0, 200, 5});  // R plane, G plane, B plane of 2 pixels
  AdvDesc a = adv(desc(CL_COLORFMT_RGB, CL_COLORFMT_YUV444, CL_PIXELFMT_PLAN_RGB, CL_PIXELFMT_PLAN_YUV444,
                       {plane(planar, 2, 1), plane(planar, 2, 1, 0, 2), plane(planar, 2, 1, 0, 4)},
                       {plane(yuv, 2, 1), plane(yuv, 2, 1, 0, 2), plane(yuv, 2, 1, 0, 4)}),
                  {256, 0, 0, 0, 256, 0, 0, 0, 256, 10, -20, 300});
  ASSERT_EQ(cvt(a), CL_SUCCESS);
  run();
  EXPECT_EQ(deviceBytes(yuv, 6), (std::vector<uint8_t>{255, 110, 0, 0, 255, 255}));

  // NV12 into semi-planar 4:4:4 (type 20): luma copied, each chroma pair over 2x2 pixels.
  cl_mem nv = buffer(64), s444 = buffer(256);
  setDeviceBytes(nv, {10, 11, 12, 13, 20, 21, 22, 23, 0xA0, 0xB0, 0xA1, 0xB1});
  ASSERT_EQ(cvt(desc(CL_COLORFMT_YUV420, CL_COLORFMT_YUV444, CL_PIXELFMT_SEMI_YUV420_NV12, CL_PIXELFMT_SEMI_YUV444_ZRV,
                     {plane(nv, 4, 2), plane(nv, 4, 1, 0, 0, 2)}, {plane(s444, 4, 2, 8), plane(s444, 8, 2, 16, 0, 2)})),
            CL_SUCCESS);
  setDeviceBytes(s444, std::vector<uint8_t>(64, 0xEE));
  EXPECT_EQ(run(), 2u);
  std::vector<uint8_t> want(64, 0xEE);
  const uint8_t luma[2][4] = {{10, 11, 12, 13}, {20, 21, 22, 23}};
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 4; ++x) want[8 * y + x] = luma[y][x];
  const uint8_t uv[8] = {0xA0, 0xB0, 0xA0, 0xB0, 0xA1, 0xB1, 0xA1, 0xB1};
  for (int y = 0; y < 2; ++y) memcpy(&want[32 + 16 * y], uv, 8);
  EXPECT_EQ(deviceBytes(s444, 64), want);
}

// A destination box too small for the source is not written past: the run fails with a text.
TEST_F(ColorCVT, ModelStaysInsideThePlanes) {
  expect_device_errors_ = true;
  cl_mem nv = buffer(64), out = buffer(256);
  ASSERT_EQ(cvt(desc(CL_COLORFMT_YUV420, CL_COLORFMT_RGBA, CL_PIXELFMT_SEMI_YUV420_NV12, CL_PIXELFMT_ITLV_RGBA,
                     {plane(nv, 8, 2), plane(nv, 8, 1, 0, 0, 2)}, {plane(out, 16, 2, 32)})),
            CL_SUCCESS);
  setDeviceBytes(out, std::vector<uint8_t>(256, 0xEE));
  run();
  EXPECT_EQ(deviceBytes(out, 256), std::vector<uint8_t>(256, 0xEE));
  bool found = false;
  for (const std::string& e : ozEngineDeviceErrors())
    found = found || e.find("destination plane 0 needs 2 rows of 32 bytes, its box holds 2 of 16") != std::string::npos;
  EXPECT_TRUE(found);
}

// A record the recording could not have made (an unknown pixel format) stops the process in the
// filler, after its line.
TEST_F(ColorCVT, FillerStopsOnARecordWithoutAPixelOrder) {
  // The device model's thread is running: the child re-runs the test instead of forking mid-way.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  cl_mem b = buffer(256);
  ASSERT_EQ(cvt(desc(CL_COLORFMT_RGB, CL_COLORFMT_RGBA, 0, 2, {plane(b, 12, 1)}, {plane(b, 16, 1, 0, 0, 2)})),
            CL_SUCCESS);
  lastRec()->src_pixel_fmt = 18;
  uint32_t engine = 0;
  bool sync = false;
  EXPECT_DEATH(exec(&engine, &sync), "Check failed: src_pixel_fmt == trans_table_pixel\\[src_pixel_fmt\\]\\[0\\]");
}

}  // namespace
