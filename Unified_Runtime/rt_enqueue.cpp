// The standard enqueue path of host-executed commands: wait lists and the rectangle arithmetic.
#include "rt_enqueue.h"

#include "rt_debug.h"

cl_int rtRectApplyPitches(_rt_rect_geometry* g) {
  const uint64_t* r = g->region;
  if (g->buffer_row_pitch == 0) g->buffer_row_pitch = r[0];
  else if (g->buffer_row_pitch < r[0]) return RT_FAIL(CL_INVALID_VALUE, "buffer_row_pitch is smaller than region[0]\n");
  if (g->host_row_pitch == 0) g->host_row_pitch = r[0];
  else if (g->host_row_pitch < r[0]) return RT_FAIL(CL_INVALID_VALUE, "host_row_pitch is smaller than region[0]\n");

  struct Side {
    uint64_t row;
    uint64_t* slice;
    const char* name;
  } sides[2] = {{g->buffer_row_pitch, &g->buffer_slice_pitch, "buffer_slice_pitch"},
                {g->host_row_pitch, &g->host_slice_pitch, "host_slice_pitch"}};
  for (Side& s : sides) {
    uint64_t plane = 0;
    bool fits = rtMulU64(s.row, r[1], &plane);
    if (*s.slice == 0) {
      if (!fits) return RT_FAIL(CL_INVALID_VALUE, "%s overflows\n", s.name);
      *s.slice = plane;
    } else if (fits && *s.slice < plane && (s.row == 0 || *s.slice % s.row != 0)) {
      return RT_FAIL(CL_INVALID_VALUE, "%s is invalid\n", s.name);
    }
  }
  return CL_SUCCESS;
}

// One past the last byte a side of the rectangle touches:
// origin[0] + region[0] + (origin[1] + region[1] - 1) x row + (origin[2] + region[2] - 1) x slice.
static bool _rtRectEnd(const uint64_t origin[3], const uint64_t region[3], uint64_t row, uint64_t slice,
                       uint64_t* end) {
  uint64_t x, y, z, ry, rz, e;
  if (region[0] == 0 || region[1] == 0 || region[2] == 0) return false;
  if (!rtAddU64(origin[0], region[0], &x)) return false;
  if (!rtAddU64(origin[1], region[1] - 1, &y) || !rtMulU64(y, row, &ry)) return false;
  if (!rtAddU64(origin[2], region[2] - 1, &z) || !rtMulU64(z, slice, &rz)) return false;
  if (!rtAddU64(x, ry, &e) || !rtAddU64(e, rz, &e)) return false;
  *end = e;
  return true;
}

cl_int rtRectCheckBounds(const _rt_rect_geometry* g, uint64_t buffer_size) {
  uint64_t end = 0;
  if (!_rtRectEnd(g->buffer_origin, g->region, g->buffer_row_pitch, g->buffer_slice_pitch, &end) ||
      end > buffer_size)
    return RT_FAIL(CL_INVALID_VALUE, "the region is out of the buffer\n");
  if (!_rtRectEnd(g->host_origin, g->region, g->host_row_pitch, g->host_slice_pitch, &end))
    return RT_FAIL(CL_INVALID_VALUE, "the host region overflows\n");
  return CL_SUCCESS;
}

cl_int rtRectForEachRow(const _rt_rect_geometry* g, rt_rect_row_fn row, void* ctx) {
  const uint64_t* bo = g->buffer_origin;
  const uint64_t* ho = g->host_origin;
  uint64_t buffer_base = bo[0] + bo[1] * g->buffer_row_pitch + bo[2] * g->buffer_slice_pitch;
  uint64_t host_base = ho[0] + ho[1] * g->host_row_pitch + ho[2] * g->host_slice_pitch;
  for (uint64_t z = 0; z < g->region[2]; ++z) {
    uint64_t b = buffer_base + z * g->buffer_slice_pitch;
    uint64_t h = host_base + z * g->host_slice_pitch;
    for (uint64_t y = 0; y < g->region[1]; ++y) {
      cl_int ret = row(b, h, g->region[0], ctx);
      if (ret != CL_SUCCESS) return ret;
      b += g->buffer_row_pitch;
      h += g->host_row_pitch;
    }
  }
  return CL_SUCCESS;
}
