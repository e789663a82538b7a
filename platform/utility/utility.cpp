// Stand-in for the maker's utility library. The real checksum's algorithm is the maker's; this
// one is 32-bit FNV-1a over the bytes, which is stable and spreads short names well.
#include <atomic>

#include "ozel_utility.h"
#include "ozel_utility_control.h"

namespace {
std::atomic<uint32_t> g_calls{0};
}

extern "C" void clc_bin_compute_checksum(const uint8_t* data, uint64_t length, uint8_t* out) {
  g_calls.fetch_add(1, std::memory_order_relaxed);
  if (!out) return;
  uint32_t h = 2166136261u;
  for (uint64_t i = 0; data && i < length; ++i) {
    h ^= data[i];
    h *= 16777619u;
  }
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(h >> (8 * i));
}

extern "C" uint32_t ozUtilityChecksumCalls(void) { return g_calls.load(std::memory_order_relaxed); }
