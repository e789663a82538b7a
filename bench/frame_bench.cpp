// Cost of the exported-call frame with log mask 0: a framed call against the same runtime
// function called directly, and an entry-only export.
#include <benchmark/benchmark.h>

#include <ozel_config_control.h>

#include "api_frame.h"
#include "rt_global.h"

namespace {
__attribute__((noinline)) cl_int rtBenchRelease(cl_device_id device) {
  benchmark::DoNotOptimize(device);
  return CL_SUCCESS;
}
}  // namespace

// A framed function as the families write them.
__attribute__((noinline)) cl_int clBenchRelease(cl_device_id device) { RT_API_CALL(rtBenchRelease, "%p", device); }

static void BM_DirectRuntimeCall(benchmark::State& state) {
  ozCfgSetU32(CFG_KEY_LOG_MASK, 0);
  auto* dev = reinterpret_cast<cl_device_id>(0x1000);
  for (auto _ : state) benchmark::DoNotOptimize(rtBenchRelease(dev));
}
BENCHMARK(BM_DirectRuntimeCall);

static void BM_FramedCallMask0(benchmark::State& state) {
  ozCfgSetU32(CFG_KEY_LOG_MASK, 0);
  auto* dev = reinterpret_cast<cl_device_id>(0x1000);
  for (auto _ : state) benchmark::DoNotOptimize(clBenchRelease(dev));
}
BENCHMARK(BM_FramedCallMask0);

static void BM_ExportedReleaseDeviceMask0(benchmark::State& state) {
  ozCfgSetU32(CFG_KEY_LOG_MASK, 0);
  auto* dev = reinterpret_cast<cl_device_id>(0x1000);
  for (auto _ : state) benchmark::DoNotOptimize(clReleaseDevice(dev));
}
BENCHMARK(BM_ExportedReleaseDeviceMask0);
