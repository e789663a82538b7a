// Device memory: allocation and release of a small block through the master engine, and a large
// host-to-device copy beside a plain memcpy of the same size.
#include <benchmark/benchmark.h>

#include <string.h>

#include <vector>

#include <ozel_config_control.h>

#include "oz_memory.h"
#include "rt_config.h"

// Compares the cost of the device memory layer with plain memory work. The small case times one
// allocation and its release together, so no block outlives its iteration. The large case
// allocates once and repeats the copy into the same block, and its counterpart runs memcpy over
// equally sized, already written vectors.
static void BM_DevMemAllocFree4K(benchmark::State& state) {
  ozCfgSetU32(CFG_KEY_LOG_MASK, 0);
  for (auto _ : state) {
    OzDevMem* m = ozDevMemAlloc(DRV_MEMORY_TYPE_DEFAULT, 4096, DEV_MEM_TYPE_NORMAL, DEV_MEM_FLAG_NORMAL);
    benchmark::DoNotOptimize(m);
    ozDevMemFree(0, m);
  }
}
BENCHMARK(BM_DevMemAllocFree4K);

constexpr uint32_t kBig = 64u << 20;

static void BM_DevMemSys2Dev64M(benchmark::State& state) {
  ozCfgSetU32(CFG_KEY_LOG_MASK, 0);
  std::vector<uint8_t> src(kBig, 0x5A);
  OzDevMem* dst = ozDevMemAlloc(DRV_MEMORY_TYPE_DEFAULT, kBig, DEV_MEM_TYPE_NORMAL, DEV_MEM_FLAG_NORMAL);
  // Leaves before the timed loop, so neither the copy nor the final release sees a null block.
  if (!dst) {
    state.SkipWithError("no device memory");
    return;
  }
  for (auto _ : state) {
    void* r = ozDevMemSys2Dev(dst, src.data(), 0, 0, kBig);
    benchmark::DoNotOptimize(r);
    benchmark::ClobberMemory();
  }
  // The 64-bit cast matters: 64 iterations of 64 MiB already reach 2^32, beyond 32-bit arithmetic.
  state.SetBytesProcessed(int64_t(state.iterations()) * kBig);
  ozDevMemFree(0, dst);
}
BENCHMARK(BM_DevMemSys2Dev64M)->Unit(benchmark::kMillisecond);

static void BM_Memcpy64M(benchmark::State& state) {
  std::vector<uint8_t> src(kBig, 0x5A), dst(kBig, 0);
  for (auto _ : state) {
    memcpy(dst.data(), src.data(), kBig);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kBig);
}
BENCHMARK(BM_Memcpy64M)->Unit(benchmark::kMillisecond);
