// Host execution of image commands, called directly (the API refuses image commands while the
// device reports no image support), and the fill-colour conversions.
#include <gtest/gtest.h>

#include <math.h>
#include <string.h>

#include <vector>

#include <CL/cl.h>
#include <CL/cl_ext_zrv.h>

#include "log_capture.h"
#include "rt_image.h"

namespace {

// ---- Fill colours ----------------------------------------------------------------------------

TEST(ImageFill, RintRoundsTiesToEven) {
  struct Case {
    float in, out;
  } cases[] = {
      {0.5f, 0.0f},     {1.5f, 2.0f},   {2.5f, 2.0f},   {3.5f, 4.0f},   {-0.5f, 0.0f},
      {-1.5f, -2.0f},   {-2.5f, -2.0f}, {0.49f, 0.0f},  {0.51f, 1.0f},  {127.5f, 128.0f},
      {126.5f, 126.0f}, {-3.7f, -4.0f}, {1e-30f, 0.0f}, {8388607.5f, 8388608.0f},
      {8388609.0f, 8388609.0f},  // 2^23 and above: unchanged
      {-16777216.0f, -16777216.0f},
  };
  for (const Case& c : cases) EXPECT_EQ(_s8p23_rint(c.in), c.out) << c.in;
  // A zero result is +0 whatever the sign of the input.
  EXPECT_FALSE(signbit(_s8p23_rint(-0.5f)));
  EXPECT_FALSE(signbit(_s8p23_rint(-0.0f)));
  EXPECT_TRUE(isinf(_s8p23_rint(INFINITY)));
  EXPECT_TRUE(isnan(_s8p23_rint(NAN)));
}

TEST(ImageFill, SingleToHalf) {
  struct Case {
    float in;
    uint16_t out;
  } cases[] = {
      {65504.0f, 0x7BFF},  {1e-8f, 0x0000},    {-2.0f, 0xC000},  {1.0f, 0x3C00},      {0.5f, 0x3800},
      {0.0f, 0x0000},      {-0.0f, 0x8000},    {65536.0f, 0x7C00}, {-1e10f, 0xFC00},  {INFINITY, 0x7C00},
      {-INFINITY, 0xFC00}, {NAN, 0x7C01},
      // Subnormal halves: the smallest (2^-24) gives 1, 2^-15 gives 0x200.
      {5.9604645e-8f, 0x0001}, {3.0517578e-5f, 0x0200},
      // The mantissa is truncated, not rounded.
      {1.0f + 1.0f / 1024 + 1.0f / 4096, 0x3C01},
  };
  for (const Case& c : cases) EXPECT_EQ(_mesa_float_to_half(c.in), c.out) << c.in;
}

TEST(ImageFill, SwizzlesByChannelOrder) {
  struct Case {
    cl_channel_order order;
    float out[4];
  } cases[] = {
      {CL_RGBA, {1, 2, 3, 4}},      {CL_R, {1, 2, 3, 4}},       {CL_RGBx, {1, 2, 3, 4}},
      {CL_A, {4, 2, 3, 4}},         {CL_RA, {1, 4, 3, 4}},      {CL_BGRA, {3, 2, 1, 4}},
      {CL_ARGB, {4, 1, 2, 3}},      {CL_INTENSITY, {1, 1, 1, 1}}, {CL_LUMINANCE, {1, 1, 1, 4}},
  };
  for (const Case& c : cases) {
    float f[4] = {1, 2, 3, 4};
    _swizzle_vector_for_float(f, c.order);
    uint32_t u[4] = {1, 2, 3, 4};
    _swizzle_vector_for_uint(u, c.order);
    int32_t s[4] = {1, 2, 3, 4};
    _swizzle_vector_for_int(s, c.order);
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(f[i], c.out[i]) << std::hex << c.order << " " << i;
      EXPECT_EQ(u[i], static_cast<uint32_t>(c.out[i])) << std::hex << c.order << " " << i;
      EXPECT_EQ(s[i], static_cast<int32_t>(c.out[i])) << std::hex << c.order << " " << i;
    }
  }
}

TEST(ImageFill, UnknownOrderIsLoggedAndLeftUnchanged) {
  LogCapture log(0x1);
  float f[4] = {1, 2, 3, 4};
  _swizzle_vector_for_float(f, CL_YUV420_SEMIPLANAR_ZRV);
  EXPECT_EQ(f[0], 1);
  EXPECT_EQ(f[3], 4);
  int32_t s[4] = {1, 2, 3, 4};
  _swizzle_vector_for_int(s, 0x1234);
  EXPECT_TRUE(log.has("[RT_ERROR][_swizzle_vector_for_float] unknown channelorder:12208\n")) << log.dump();
  EXPECT_TRUE(log.has("[RT_ERROR][_swizzle_vector_for_int] unknown channelorder:4660\n")) << log.dump();
}

std::vector<uint8_t> pack(cl_channel_order order, cl_channel_type type, const void* colour) {
  cl_image_format f = {order, type};
  size_t n = rtGetImageElementSize(&f);
  std::vector<uint8_t> out(n ? n : 4, 0xCD);
  rtPackImageFillColour(colour, &f, out.data(), out.size());
  return out;
}

TEST(ImageFill, ConversionsByDataType) {
  const float fc[4] = {1.0f, 0.5f, 0.0f, 2.0f};
  EXPECT_EQ(pack(CL_RGBA, CL_UNORM_INT8, fc), (std::vector<uint8_t>{255, 128, 0, 255}));
  // BGRA swaps red and blue before the conversion.
  EXPECT_EQ(pack(CL_BGRA, CL_UNORM_INT8, fc), (std::vector<uint8_t>{0, 128, 255, 255}));
  EXPECT_EQ(pack(CL_ARGB, CL_UNORM_INT8, fc), (std::vector<uint8_t>{255, 255, 128, 0}));

  const float sn[4] = {-2.0f, 0.5f, -0.25f, 1.0f};
  EXPECT_EQ(pack(CL_RGBA, CL_SNORM_INT8, sn),
            (std::vector<uint8_t>{0x81, 64, static_cast<uint8_t>(-32), 127}));  // -127, 63.5 -> 64, -31.75 -> -32
  std::vector<uint8_t> s16 = pack(CL_RG, CL_SNORM_INT16, sn);
  int16_t s16v[2];
  memcpy(s16v, s16.data(), 4);
  EXPECT_EQ(s16v[0], -32767);
  EXPECT_EQ(s16v[1], 16384);  // 16383.5 rounds to the even 16384
  std::vector<uint8_t> u16 = pack(CL_R, CL_UNORM_INT16, fc);
  EXPECT_EQ(u16, (std::vector<uint8_t>{0xFF, 0xFF}));
  const float nan4[4] = {NAN, NAN, NAN, NAN};
  EXPECT_EQ(pack(CL_RGBA, CL_UNORM_INT8, nan4), (std::vector<uint8_t>{0, 0, 0, 0}));

  const int32_t ic[4] = {-1000, 1000, 5, -5};
  EXPECT_EQ(pack(CL_RGBA, CL_SIGNED_INT8, ic), (std::vector<uint8_t>{0x80, 0x7F, 5, 0xFB}));
  std::vector<uint8_t> i16 = pack(CL_RG, CL_SIGNED_INT16, ic);
  int16_t i16v[2];
  memcpy(i16v, i16.data(), 4);
  EXPECT_EQ(i16v[0], -1000);
  EXPECT_EQ(i16v[1], 1000);
  std::vector<uint8_t> i32 = pack(CL_R, CL_SIGNED_INT32, ic);
  int32_t i32v;
  memcpy(&i32v, i32.data(), 4);
  EXPECT_EQ(i32v, -1000);

  const uint32_t uc[4] = {300, 70000, 7, 0xFFFFFFFF};
  EXPECT_EQ(pack(CL_RGBA, CL_UNSIGNED_INT8, uc), (std::vector<uint8_t>{255, 255, 7, 255}));
  std::vector<uint8_t> ui16 = pack(CL_RG, CL_UNSIGNED_INT16, uc);
  uint16_t ui16v[2];
  memcpy(ui16v, ui16.data(), 4);
  EXPECT_EQ(ui16v[0], 300);
  EXPECT_EQ(ui16v[1], 65535);
  std::vector<uint8_t> ui32 = pack(CL_RG, CL_UNSIGNED_INT32, uc);
  uint32_t ui32v[2];
  memcpy(ui32v, ui32.data(), 8);
  EXPECT_EQ(ui32v[1], 70000u);

  const float hc[4] = {65504.0f, -2.0f, 0, 0};
  std::vector<uint8_t> h = pack(CL_RG, CL_HALF_FLOAT, hc);
  uint16_t hv[2];
  memcpy(hv, h.data(), 4);
  EXPECT_EQ(hv[0], 0x7BFF);
  EXPECT_EQ(hv[1], 0xC000);
  std::vector<uint8_t> fl = pack(CL_INTENSITY, CL_FLOAT, fc);
  float flv;
  memcpy(&flv, fl.data(), 4);
  EXPECT_EQ(flv, 1.0f);
}

// Packed formats have no conversion: the element is zero, not left as it was.
TEST(ImageFill, PackedFormatsStoreZero) {
  const float fc[4] = {1.0f, 1.0f, 1.0f, 1.0f};
  for (cl_channel_type t : {CL_UNORM_SHORT_565, CL_UNORM_SHORT_555, CL_UNORM_INT_101010}) {
    cl_image_format f = {CL_RGBA, static_cast<cl_channel_type>(t)};
    uint8_t out[4] = {0xCD, 0xCD, 0xCD, 0xCD};
    rtPackImageFillColour(fc, &f, out, sizeof(out));
    EXPECT_EQ(std::vector<uint8_t>(out, out + 4), (std::vector<uint8_t>{0, 0, 0, 0})) << std::hex << t;
  }
}

}  // namespace
