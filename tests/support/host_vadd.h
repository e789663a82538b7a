// The vector add the device model runs as a host kernel, c[i] = a[i] + b[i], for the tests that
// launch it (one definition per test executable, found by name).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <ozel_engine_control.h>

OZ_HOST_KERNEL void oztest_vadd(void* const* args, const uint32_t*, uint32_t n, const size_t* gid, const size_t*,
                                const size_t*, const size_t*, const size_t*) {
  if (n != 3) return;
  const auto* a = static_cast<const int32_t*>(args[0]);
  const auto* b = static_cast<const int32_t*>(args[1]);
  static_cast<int32_t*>(args[2])[gid[0]] = a[gid[0]] + b[gid[0]];
}
