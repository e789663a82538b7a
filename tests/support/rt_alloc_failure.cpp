/*
 * Numbers the rtMemAlloc calls that the linker redirects here and returns null for the chosen one.
 */
#include "rt_alloc_failure.h"

#include <atomic>

namespace {
std::atomic<uint64_t> g_calls{0};
std::atomic<uint64_t> g_failAt{0};
}  // namespace

extern "C" void* __real__Z10rtMemAllocm(uint64_t size);
extern "C" void* __wrap__Z10rtMemAllocm(uint64_t size) {
  const uint64_t n = ++g_calls;
  // With k = 2, calls 1 and 3 still allocate.
  if (g_failAt != 0 && n == g_failAt) return nullptr;
  return __real__Z10rtMemAllocm(size);
}

void ozFailRtAlloc(uint64_t k) {
  g_calls = 0;
  g_failAt = k;
}

void ozDisarmRtAlloc() { g_failAt = 0; }

uint64_t ozRtAllocCount() { return g_calls; }
