// Cost of a log site whose mask bit is clear, of the line formatter, and of a handle look-up
// among many live handles.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <unordered_map>
#include <vector>

#include <cstring>
#include <vector>

#include <ozel_config_control.h>

#include "rt_debug.h"
#include "rt_global.h"
#include "rt_handle.h"

static void BM_LogSiteMaskClear(benchmark::State& state) {
  ozCfgSetU32(CFG_KEY_LOG_MASK, 0);
  int x = 0;
  for (auto _ : state) {
    RT_ERROR("never written %d\n", x);
    benchmark::DoNotOptimize(x);
  }
}
BENCHMARK(BM_LogSiteMaskClear);

static void BM_StringFormat(benchmark::State& state) {
  for (auto _ : state) {
    std::string s = android_string_format("[%s][%s] handle %p cannot be found.\n", "RT_ERROR",
                                          "rtGetObjFromHandle", (void*)&state);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_StringFormat);

static void BM_Snprintf(benchmark::State& state) {
  char buf[128];
  for (auto _ : state) {
    snprintf(buf, sizeof buf, "[%s][%s] handle %p cannot be found.\n", "RT_ERROR", "rtGetObjFromHandle",
             (void*)&state);
    benchmark::DoNotOptimize(buf);
  }
}
BENCHMARK(BM_Snprintf);

static void BM_GetObjFromHandle(benchmark::State& state) {
  ozCfgSetU32(CFG_KEY_LOG_MASK, 0);
  if (!pRtGbl) rtRuntimeInit();
  const size_t n = static_cast<size_t>(state.range(0));
  std::vector<uint64_t> records(n);
  for (auto& r : records) rtAllocateHandle(&r, HDL_TYPE_MEM_OBJ);
  // Stride 1 looks up neighbours (as an application touching its recent objects), a large
  // stride walks the whole table at random.
  const size_t stride = static_cast<size_t>(state.range(1));
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(rtGetObjFromHandle(reinterpret_cast<uintptr_t>(&records[i])));
    i = (i + stride) % n;
  }
  for (auto& r : records) rtReleaseHandle(reinterpret_cast<uintptr_t>(&r));
}
BENCHMARK(BM_GetObjFromHandle)->Args({100, 1})->Args({100000, 1})->Args({100000, 7919});

namespace {
// A fixed random order over n keys, the same for the registry and the reference.
std::vector<uint32_t> randomOrder(size_t n) {
  std::vector<uint32_t> order(n);
  for (size_t i = 0; i < n; ++i) order[i] = static_cast<uint32_t>(i);
  std::mt19937 rng(12345);
  std::shuffle(order.begin(), order.end(), rng);
  return order;
}
}  // namespace

// Random look-ups at n live handles, beside the same look-ups in a plain hash map without a lock.
static void BM_HandleLookupRandom(benchmark::State& state) {
  ozCfgSetU32(CFG_KEY_LOG_MASK, 0);
  if (!pRtGbl) rtRuntimeInit();
  const size_t n = static_cast<size_t>(state.range(0));
  std::vector<uint64_t> records(n);
  for (auto& r : records) rtAllocateHandle(&r, HDL_TYPE_MEM_OBJ);
  const std::vector<uint32_t> order = randomOrder(n);
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(rtGetObjFromHandle(reinterpret_cast<uintptr_t>(&records[order[i]])));
    if (++i == n) i = 0;
  }
  for (auto& r : records) rtReleaseHandle(reinterpret_cast<uintptr_t>(&r));
}
BENCHMARK(BM_HandleLookupRandom)->Arg(100)->Arg(100000);

static void BM_UnorderedMapFindRandom(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  std::vector<uint64_t> records(n);
  std::unordered_map<uint64_t, void*> table;
  for (auto& r : records) table.emplace(reinterpret_cast<uintptr_t>(&r), &r);
  const std::vector<uint32_t> order = randomOrder(n);
  size_t i = 0;
  for (auto _ : state) {
    auto it = table.find(reinterpret_cast<uintptr_t>(&records[order[i]]));
    benchmark::DoNotOptimize(it->second);
    if (++i == n) i = 0;
  }
}
BENCHMARK(BM_UnorderedMapFindRandom)->Arg(100)->Arg(100000);
