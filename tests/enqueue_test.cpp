// The standard enqueue path: range arithmetic of the buffer commands, rectangle pitches, bounds
// and row walks, and the wait lists.
#include <gtest/gtest.h>

#include <stdint.h>

#include <vector>

#include "rt_enqueue.h"

namespace {

TEST(EnqueueRange, FitsUpToTheEndAndNeverWraps) {
  struct Case {
    uint64_t offset, size, total;
    bool fits;
  } cases[] = {
      {0, 64, 64, true},           {1, 63, 64, true},          {64, 0, 64, true},
      {1, 64, 64, false},          {65, 0, 64, false},         {0, 65, 64, false},
      {1, UINT64_MAX, 64, false},  {UINT64_MAX, 2, 64, false}, {UINT64_MAX, 1, UINT64_MAX, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(rtRangeFits(c.offset, c.size, c.total), c.fits) << c.offset << "+" << c.size << " in " << c.total;
}

_rt_rect_geometry rect(uint64_t r0, uint64_t r1, uint64_t r2, uint64_t brow = 0, uint64_t bslice = 0,
                       uint64_t hrow = 0, uint64_t hslice = 0) {
  _rt_rect_geometry g{};
  g.region[0] = r0;
  g.region[1] = r1;
  g.region[2] = r2;
  g.buffer_row_pitch = brow;
  g.buffer_slice_pitch = bslice;
  g.host_row_pitch = hrow;
  g.host_slice_pitch = hslice;
  return g;
}

TEST(EnqueueRect, PitchDefaultsAndRules) {
  _rt_rect_geometry g = rect(16, 4, 2);
  ASSERT_EQ(rtRectApplyPitches(&g), CL_SUCCESS);
  EXPECT_EQ(g.buffer_row_pitch, 16u);
  EXPECT_EQ(g.buffer_slice_pitch, 64u);
  EXPECT_EQ(g.host_row_pitch, 16u);
  EXPECT_EQ(g.host_slice_pitch, 64u);

  struct Case {
    uint64_t brow, bslice, hrow, hslice;
    cl_int expected;
  } cases[] = {
      {15, 0, 0, 0, CL_INVALID_VALUE},   // row pitch below region[0]
      {0, 0, 15, 0, CL_INVALID_VALUE},
      {16, 32, 0, 0, CL_SUCCESS},        // below row x r1, but a multiple of the row pitch
      {16, 40, 0, 0, CL_INVALID_VALUE},  // below and not a multiple
      {16, 70, 0, 0, CL_SUCCESS},        // larger, not a multiple
      {0, 0, 20, 40, CL_SUCCESS},
      {0, 0, 20, 50, CL_INVALID_VALUE},
      {0, 0, 20, 81, CL_SUCCESS},
  };
  for (const Case& c : cases) {
    _rt_rect_geometry h = rect(16, 4, 2, c.brow, c.bslice, c.hrow, c.hslice);
    EXPECT_EQ(rtRectApplyPitches(&h), c.expected) << c.brow << " " << c.bslice << " " << c.hrow << " " << c.hslice;
  }
}

TEST(EnqueueRect, DefaultSlicePitchThatWrapsIsRefused) {
  _rt_rect_geometry g = rect(1, 1ull << 40, 1, 1ull << 30);
  EXPECT_EQ(rtRectApplyPitches(&g), CL_INVALID_VALUE);
}

TEST(EnqueueRect, BoundsUseTheLastByte) {
  // 16 x 4 x 2 with default pitches spans exactly 128 bytes.
  _rt_rect_geometry g = rect(16, 4, 2);
  ASSERT_EQ(rtRectApplyPitches(&g), CL_SUCCESS);
  EXPECT_EQ(rtRectCheckBounds(&g, 128), CL_SUCCESS);
  EXPECT_EQ(rtRectCheckBounds(&g, 127), CL_INVALID_VALUE);
  g.buffer_origin[0] = 1;
  EXPECT_EQ(rtRectCheckBounds(&g, 128), CL_INVALID_VALUE);
  EXPECT_EQ(rtRectCheckBounds(&g, 129), CL_SUCCESS);
  g.buffer_origin[0] = 0;
  g.buffer_origin[2] = 1;
  EXPECT_EQ(rtRectCheckBounds(&g, 192), CL_SUCCESS);
  EXPECT_EQ(rtRectCheckBounds(&g, 191), CL_INVALID_VALUE);
}

TEST(EnqueueRect, WrappingOriginsAndPitchesAreRefused) {
  const uint64_t big = 1ull << 63;
  struct Case {
    uint64_t bo[3], ho[3], brow, bslice, hrow, hslice;
  } cases[] = {
      {{UINT64_MAX, 0, 0}, {0, 0, 0}, 16, 64, 16, 64},     // origin x + region wraps
      {{0, big, 0}, {0, 0, 0}, 16, 64, 16, 64},            // origin y x row pitch wraps
      {{0, 0, UINT64_MAX}, {0, 0, 0}, 16, 64, 16, 64},     // origin z + region wraps
      {{0, 0, 0}, {0, 0, 0}, big, 64, 16, 64},             // row pitch x rows wraps
      {{0, 0, 0}, {0, big / 4, 0}, 16, 64, 16, 64},        // host side wraps
      {{0, 0, 0}, {0, 0, 0}, 16, 64, 16, UINT64_MAX / 2},  // host slice pitch wraps
  };
  for (const Case& c : cases) {
    _rt_rect_geometry g = rect(16, 4, 3, c.brow, c.bslice, c.hrow, c.hslice);
    for (int i = 0; i < 3; ++i) {
      g.buffer_origin[i] = c.bo[i];
      g.host_origin[i] = c.ho[i];
    }
    EXPECT_EQ(rtRectCheckBounds(&g, UINT64_MAX), CL_INVALID_VALUE);
  }
}

struct Row {
  uint64_t buffer_pos, host_pos, bytes;
};

cl_int collect(uint64_t b, uint64_t h, uint64_t n, void* ctx) {
  static_cast<std::vector<Row>*>(ctx)->push_back({b, h, n});
  return CL_SUCCESS;
}

TEST(EnqueueRect, RowWalkVisitsEveryRowWithItsPitches) {
  _rt_rect_geometry g = rect(16, 4, 2, 32, 256, 20, 100);
  g.buffer_origin[0] = 1;
  g.buffer_origin[1] = 2;
  g.buffer_origin[2] = 1;
  g.host_origin[0] = 3;
  g.host_origin[1] = 1;
  ASSERT_EQ(rtRectApplyPitches(&g), CL_SUCCESS);
  std::vector<Row> rows;
  ASSERT_EQ(rtRectForEachRow(&g, collect, &rows), CL_SUCCESS);
  ASSERT_EQ(rows.size(), 8u);
  for (uint64_t z = 0; z < 2; ++z)
    for (uint64_t y = 0; y < 4; ++y) {
      const Row& r = rows[z * 4 + y];
      EXPECT_EQ(r.buffer_pos, 1 + (2 + y) * 32 + (1 + z) * 256);
      EXPECT_EQ(r.host_pos, 3 + (1 + y) * 20 + z * 100);
      EXPECT_EQ(r.bytes, 16u);
    }
}

TEST(EnqueueRect, RowWalkStopsAtTheFirstFailure) {
  _rt_rect_geometry g = rect(4, 3, 3);
  ASSERT_EQ(rtRectApplyPitches(&g), CL_SUCCESS);
  int calls = 0;
  auto failSecond = [](uint64_t, uint64_t, uint64_t, void* ctx) -> cl_int {
    return ++*static_cast<int*>(ctx) == 2 ? CL_OUT_OF_RESOURCES : CL_SUCCESS;
  };
  EXPECT_EQ(rtRectForEachRow(&g, failSecond, &calls), CL_OUT_OF_RESOURCES);
  EXPECT_EQ(calls, 2);
}

}  // namespace
