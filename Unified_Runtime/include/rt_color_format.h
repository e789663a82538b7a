// Colour and pixel formats of the colour conversion: their log names, the pixel-order codes the
// EDMA reads, the plane count of each side and the EDMA conversion mode of each pair.
#pragma once

#include <stdint.h>

#include <map>
#include <utility>

#include <CL/cl_ext_zrv.h>

using rt_uchar = unsigned char;

constexpr uint32_t RT_COLOR_FMT_COUNT = 9;
constexpr uint32_t RT_PIXEL_FMT_COUNT = 18;

// "CL_COLORFMT_UNKNOWN" / "CL_PIXELFMT_UNKNOWN" beyond the tables.
const char* rtColorFmtName(uint32_t fmt);
const char* rtPixelFmtName(uint32_t fmt);

// {pixel format, pixel-order code}; the first column repeats the index.
inline constexpr rt_uchar trans_table_pixel[RT_PIXEL_FMT_COUNT][2] = {
    {0, 0},  {1, 1},  {2, 0},  {3, 1},  {4, 2},  {5, 3},  {6, 0},  {7, 0},  {8, 1},
    {9, 0},  {10, 0}, {11, 1}, {12, 0}, {13, 0}, {14, 0}, {15, 0}, {16, 0}, {17, 255},
};

// (source colour, destination colour) -> EDMA conversion mode.
inline const std::map<std::pair<rt_uchar, rt_uchar>, rt_uchar> trans_table_colorcvt = {
    {{CL_COLORFMT_RGB, CL_COLORFMT_RGBA}, 0x07},          {{CL_COLORFMT_RGB, CL_COLORFMT_YUV420}, 0x0A},
    {{CL_COLORFMT_RGB, CL_COLORFMT_YUV444}, 0x87},        {{CL_COLORFMT_RGBA, CL_COLORFMT_YUV420}, 0x0B},
    {{CL_COLORFMT_YUV420, CL_COLORFMT_RGB}, 0x81},        {{CL_COLORFMT_YUV420, CL_COLORFMT_RGBA}, 0x08},
    {{CL_COLORFMT_YUV420, CL_COLORFMT_YUV444}, 0x82},     {{CL_COLORFMT_YUV422, CL_COLORFMT_RGBA}, 0x09},
    {{CL_COLORFMT_YUV444, CL_COLORFMT_RGB}, 0x86},        {{CL_COLORFMT_YUV444, CL_COLORFMT_YUV420}, 0x83},
    {{CL_COLORFMT_RGB_16, CL_COLORFMT_YUV444_16}, 0x85},  {{CL_COLORFMT_YUV444_16, CL_COLORFMT_RGB_16}, 0x84},
};

// Planes of one side: 1 for interleaved formats, 2 for semi-planar ones, 3 for planar ones (4
// when that side is RGBA). Taken on the application's values, so any value counts.
inline uint8_t rtColorPlaneCount(uint32_t pixel_fmt, uint32_t color_fmt) {
  if (pixel_fmt <= CL_PIXELFMT_ITLV_YUV444_AYUV) return 1;
  if (pixel_fmt <= CL_PIXELFMT_SEMI_YUV444_ZRV) return 2;
  return color_fmt == CL_COLORFMT_RGBA ? 4 : 3;
}

// The plane layout byte of the EDMA: 0 interleaved, 1 NV12 and NV21, 2 every other format.
inline uint8_t rtColorPlaneLayout(uint32_t pixel_fmt) {
  if (pixel_fmt <= CL_PIXELFMT_ITLV_YUV444_AYUV) return 0;
  return pixel_fmt <= CL_PIXELFMT_SEMI_YUV420_NV21 ? 1 : 2;
}
