// Work-group size rules of the device.
#include "oz_workgroup.h"

#include "rt_debug.h"

int32_t ozMaxWorkgroupSize() { return 64; }

// Halves down from min(n, 64) until the value divides n: 96 fails at 64 and gives 32, and 100
// fails at 64, 32, 16 and 8 and gives 4.
size_t zrvVpuGetLocalSize0(size_t n) {
  const size_t max = static_cast<size_t>(ozMaxWorkgroupSize());
  size_t v = n < max ? n : max;
  // Without this, n = 0 would reach the remainder below as a division by zero.
  if (v < 2) return v;
  for (;;) {
    if (n % v == 0) return v;
    // Reached with v = 2 for an odd n above 64, such as 65, and gives 1.
    if (v < 4) return v / 2;
    v /= 2;
  }
}

cl_int zrvVpuCheckLocalSizeConstraint(size_t* local_sizes, uint32_t dims, _kernel_build_info* info) {
  (void)info;
  return ozCheckLocalSizeConstraint(local_sizes, dims);
}

cl_int ozCheckLocalSizeConstraint(size_t* local_sizes, uint32_t dims) {
  // Tested before the pointer, so NULL sizes pass when there are no dimensions.
  if (dims == 0) return CL_SUCCESS;
  if (!local_sizes) return RT_FAIL(CL_INVALID_WORK_GROUP_SIZE, "local sizes are NULL\n");
  const uint64_t max = static_cast<uint64_t>(ozMaxWorkgroupSize());
  const uint32_t n = dims < 3 ? dims : 3;
  // Each size is bounded first, so the product cannot wrap: {2^32, 2^32} must not pass.
  uint64_t product = 1;
  for (uint32_t d = 0; d < n; ++d) {
    const uint64_t s = local_sizes[d];
    if (s == 0 || s > max)
      return RT_FAIL(CL_INVALID_WORK_GROUP_SIZE, "local size %llu of dimension %u is not in 1..%llu\n",
                     static_cast<unsigned long long>(s), d, static_cast<unsigned long long>(max));
    product *= s;
  }
  // Sizes of 16 and 8 each pass the loop, but their product of 128 is refused here.
  if (product > max)
    return RT_FAIL(CL_INVALID_WORK_GROUP_SIZE, "work-group of %llu work-items exceeds %llu\n",
                   static_cast<unsigned long long>(product), static_cast<unsigned long long>(max));
  return CL_SUCCESS;
}
