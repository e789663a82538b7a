// clSetKernelArg on an application's hot path: a cl_mem for a global pointer and a 4-byte value,
// beside a plain copy of the same bytes.
#include <benchmark/benchmark.h>

#include <string.h>

#include <ozel_config_control.h>

#include <CL/cl.h>
#include <CL/cl_ext_zrv.h>

#include "bench_kernel_env.h"

namespace {

using Env = OzBenchKernelEnv;

void BM_SetKernelArgMem(benchmark::State& state) {
  Env env;
  cl_mem m = env.buffer;
  for (auto _ : state) {
    if (clSetKernelArg(env.kernel, 0, sizeof m, &m) != CL_SUCCESS) {
      state.SkipWithError("clSetKernelArg");
      break;
    }
  }
}
BENCHMARK(BM_SetKernelArgMem);

void BM_SetKernelArgInt(benchmark::State& state) {
  Env env;
  int32_t n = 0;
  for (auto _ : state) {
    ++n;
    if (clSetKernelArg(env.kernel, 1, sizeof n, &n) != CL_SUCCESS) {
      state.SkipWithError("clSetKernelArg");
      break;
    }
  }
}
BENCHMARK(BM_SetKernelArgInt);

// The reference: copying the 8 bytes of a value into a buffer.
void BM_CopyEightBytes(benchmark::State& state) {
  alignas(8) uint8_t dst[8];
  uint64_t v = 1;
  for (auto _ : state) {
    ++v;
    memcpy(dst, &v, sizeof v);
    benchmark::DoNotOptimize(dst);
  }
}
BENCHMARK(BM_CopyEightBytes);

}  // namespace
