// Cost of a log site whose mask bit is clear, of the line formatter, and of a handle look-up
// among many live handles.
#include <benchmark/benchmark.h>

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
