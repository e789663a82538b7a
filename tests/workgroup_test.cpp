// Work-group size rules.
#include <gtest/gtest.h>

#include "log_capture.h"
#include "oz_workgroup.h"

namespace {

TEST(Workgroup, MaximumIs64) { EXPECT_EQ(ozMaxWorkgroupSize(), 64); }

// The rows fix two regimes. A global size up to 64 is returned unchanged, 0 included; above 64 the
// result is the largest power of two that divides it, capped at 64. So 96 = 32 * 3 gives 32, not
// its larger divisor 48, and odd 99 gives 1.
TEST(Workgroup, DefaultLocalSizeOfDimension0) {
  const struct {
    size_t global, local;
  } cases[] = {{128, 64}, {96, 32}, {100, 4}, {200, 8}, {70, 2}, {99, 1}, {65, 1}, {3, 3},
               {0, 0},    {1, 1},   {48, 48}, {12, 12}, {64, 64}, {640, 64}, {SIZE_MAX, 1}};
  for (const auto& c : cases) EXPECT_EQ(zrvVpuGetLocalSize0(c.global), c.local) << c.global;
}

TEST(Workgroup, LocalSizeCheck) {
  // Squared, this is 2^64, which wraps to 0 in a 64-bit size_t, so a bare "product <= 64" test
  // would accept it.
  const size_t big = size_t{1} << 32;
  const struct {
    std::vector<size_t> sizes;
    uint32_t dims;
    cl_int expect;
  } cases[] = {
      {{8, 8, 1}, 3, CL_SUCCESS},
      {{64}, 1, CL_SUCCESS},
      {{8, 8, 2}, 3, CL_INVALID_WORK_GROUP_SIZE},
      {{65}, 1, CL_INVALID_WORK_GROUP_SIZE},
      {{4, 4, 4, 1000}, 4, CL_SUCCESS},  // only the first three count
      {{}, 0, CL_SUCCESS},
      // Products that wrap or vanish in 64 bits must not pass.
      {{big, big}, 2, CL_INVALID_WORK_GROUP_SIZE},
      {{0, 8}, 2, CL_INVALID_WORK_GROUP_SIZE},
      {{8, 0, 1}, 3, CL_INVALID_WORK_GROUP_SIZE},
      {{SIZE_MAX}, 1, CL_INVALID_WORK_GROUP_SIZE},
  };
  for (const auto& c : cases) {
    std::vector<size_t> sizes = c.sizes;
    EXPECT_EQ(ozCheckLocalSizeConstraint(sizes.empty() ? nullptr : sizes.data(), c.dims), c.expect)
        << ::testing::PrintToString(c.sizes);
    // Both entry points must give the same verdict on every row.
    EXPECT_EQ(zrvVpuCheckLocalSizeConstraint(sizes.empty() ? nullptr : sizes.data(), c.dims, nullptr),
              c.expect);
  }
}

TEST(Workgroup, RefusalIsLogged) {
  LogCapture log(0x1);
  size_t sizes[] = {0, 8};
  EXPECT_EQ(ozCheckLocalSizeConstraint(sizes, 2), CL_INVALID_WORK_GROUP_SIZE);
  EXPECT_TRUE(log.has("[RT_ERROR][ozCheckLocalSizeConstraint] local size 0 of dimension 0 is not in 1..64\n"))
      << log.dump();
  // A null size array passes only with zero dimensions, as in the table's empty row; with one
  // dimension it is refused.
  size_t null_dims = 1;
  EXPECT_EQ(ozCheckLocalSizeConstraint(nullptr, static_cast<uint32_t>(null_dims)),
            CL_INVALID_WORK_GROUP_SIZE);
}

}  // namespace
