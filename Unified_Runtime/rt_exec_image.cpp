// Host execution of the image commands, and the fill-colour conversions they use.
#include <math.h>
#include <string.h>

#include "rt_debug.h"
#include "rt_image.h"

// ---- Fill colours ----------------------------------------------------------------------------
namespace {

template <typename T>
void _rtSwizzle(const char* name, T* c, cl_channel_order order) {
  switch (order) {
    case CL_R:
    case CL_RG:
    case CL_RGB:
    case CL_RGBA:
    case CL_Rx:
    case CL_RGx:
    case CL_RGBx:
      break;
    case CL_A:
      c[0] = c[3];
      break;
    case CL_RA:
      c[1] = c[3];
      break;
    case CL_BGRA: {
      T t = c[0];
      c[0] = c[2];
      c[2] = t;
      break;
    }
    case CL_ARGB: {
      T a = c[3];
      c[3] = c[2];
      c[2] = c[1];
      c[1] = c[0];
      c[0] = a;
      break;
    }
    case CL_INTENSITY:
      c[1] = c[2] = c[3] = c[0];
      break;
    case CL_LUMINANCE:
      c[1] = c[2] = c[0];
      break;
    default:
      RT_ERROR_AS(name, "unknown %s:%d\n", "channelorder", static_cast<int>(order));
      break;
  }
}

// rint(c * scale) within [lo, hi]; NaN stores 0.
int32_t _rtNormToInt(float c, float scale, float lo, float hi) {
  float v = _s8p23_rint(c * scale);
  if (v != v) return 0;
  if (v < lo) v = lo;
  if (v > hi) v = hi;
  return static_cast<int32_t>(v);
}

template <typename T>
void _rtStore(uint8_t* out, size_t elem_size, uint32_t i, T v) {
  if ((i + 1) * sizeof(T) <= elem_size) memcpy(out + i * sizeof(T), &v, sizeof(T));
}

}  // namespace

void _swizzle_vector_for_float(float* colour, cl_channel_order order) { _rtSwizzle(__func__, colour, order); }
void _swizzle_vector_for_uint(uint32_t* colour, cl_channel_order order) { _rtSwizzle(__func__, colour, order); }
void _swizzle_vector_for_int(int32_t* colour, cl_channel_order order) { _rtSwizzle(__func__, colour, order); }

float _s8p23_rint(float x) {
  // 2^23: from here on every float is an integer; adding and removing it rounds to the nearest,
  // ties to even, in the default rounding mode.
  const float two23 = 8388608.0f;
  if (!(fabsf(x) < two23)) return x;  // large values, infinities and NaNs
  volatile float t = fabsf(x) + two23;
  float r = t - two23;
  if (r == 0.0f) return 0.0f;
  return x < 0 ? -r : r;
}

uint16_t _mesa_float_to_half(float value) {
  uint32_t bits;
  memcpy(&bits, &value, sizeof(bits));
  const uint16_t sign = static_cast<uint16_t>((bits >> 16) & 0x8000);
  const uint32_t e = (bits >> 23) & 0xFF;
  const uint32_t m = bits & 0x7FFFFF;
  uint16_t h;
  if (e == 0)
    h = 0;
  else if (e == 255)
    h = m == 0 ? 0x7C00 : 0x7C01;
  else if (e < 103)
    h = 0;
  else if (e <= 112)
    h = static_cast<uint16_t>((1u << (e - 103)) | (m >> (126 - e)));
  else if (e <= 142)
    h = static_cast<uint16_t>(((e - 112) << 10) | (m >> 13));
  else
    h = 0x7C00;
  return sign | h;
}

void rtPackImageFillColour(const void* colour, const cl_image_format* format, void* out, size_t elem_size) {
  auto* o = static_cast<uint8_t*>(out);
  memset(o, 0, elem_size);  // packed formats have no conversion and store zero
  const cl_channel_order order = format->image_channel_order;
  const uint32_t n = GetImageChannelOrder_ChannelCount(order);
  float f[4];
  int32_t si[4];
  uint32_t ui[4];
  memcpy(f, colour, sizeof(f));
  memcpy(si, colour, sizeof(si));
  memcpy(ui, colour, sizeof(ui));
  switch (format->image_channel_data_type) {
    case CL_SNORM_INT8:
      _swizzle_vector_for_float(f, order);
      for (uint32_t i = 0; i < n; ++i)
        _rtStore(o, elem_size, i, static_cast<int8_t>(_rtNormToInt(f[i], 127.0f, -127.0f, 127.0f)));
      break;
    case CL_SNORM_INT16:
      _swizzle_vector_for_float(f, order);
      for (uint32_t i = 0; i < n; ++i)
        _rtStore(o, elem_size, i, static_cast<int16_t>(_rtNormToInt(f[i], 32767.0f, -32767.0f, 32767.0f)));
      break;
    case CL_UNORM_INT8:
      _swizzle_vector_for_float(f, order);
      for (uint32_t i = 0; i < n; ++i)
        _rtStore(o, elem_size, i, static_cast<uint8_t>(_rtNormToInt(f[i], 255.0f, 0.0f, 255.0f)));
      break;
    case CL_UNORM_INT16:
      _swizzle_vector_for_float(f, order);
      for (uint32_t i = 0; i < n; ++i)
        _rtStore(o, elem_size, i, static_cast<uint16_t>(_rtNormToInt(f[i], 65535.0f, 0.0f, 65535.0f)));
      break;
    case CL_SIGNED_INT8:
      _swizzle_vector_for_int(si, order);
      for (uint32_t i = 0; i < n; ++i)
        _rtStore(o, elem_size, i, static_cast<int8_t>(si[i] < -128 ? -128 : si[i] > 127 ? 127 : si[i]));
      break;
    case CL_SIGNED_INT16:
      _swizzle_vector_for_int(si, order);
      for (uint32_t i = 0; i < n; ++i)
        _rtStore(o, elem_size, i, static_cast<int16_t>(si[i] < -32768 ? -32768 : si[i] > 32767 ? 32767 : si[i]));
      break;
    case CL_SIGNED_INT32:
      _swizzle_vector_for_int(si, order);
      for (uint32_t i = 0; i < n; ++i) _rtStore(o, elem_size, i, si[i]);
      break;
    case CL_UNSIGNED_INT8:
      _swizzle_vector_for_uint(ui, order);
      for (uint32_t i = 0; i < n; ++i) _rtStore(o, elem_size, i, static_cast<uint8_t>(ui[i] > 255 ? 255 : ui[i]));
      break;
    case CL_UNSIGNED_INT16:
      _swizzle_vector_for_uint(ui, order);
      for (uint32_t i = 0; i < n; ++i)
        _rtStore(o, elem_size, i, static_cast<uint16_t>(ui[i] > 65535 ? 65535 : ui[i]));
      break;
    case CL_UNSIGNED_INT32:
      _swizzle_vector_for_uint(ui, order);
      for (uint32_t i = 0; i < n; ++i) _rtStore(o, elem_size, i, ui[i]);
      break;
    case CL_HALF_FLOAT:
      _swizzle_vector_for_float(f, order);
      for (uint32_t i = 0; i < n; ++i) _rtStore(o, elem_size, i, _mesa_float_to_half(f[i]));
      break;
    case CL_FLOAT:
      _swizzle_vector_for_float(f, order);
      for (uint32_t i = 0; i < n; ++i) _rtStore(o, elem_size, i, f[i]);
      break;
    default:
      break;
  }
}
