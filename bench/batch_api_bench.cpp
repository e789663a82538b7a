// Cost of the exported batch functions over their runtime functions (log mask 0): a property set,
// the choice by handle type included, and byte-range copies recorded through clBatchCopyBufferZRV
// into batches of 100 to 10,000 commands beside the same recording through the runtime.
#include <benchmark/benchmark.h>

#include "bench_kernel_env.h"
#include "rt_batch.h"
#include "rt_batch_copy.h"

namespace {

struct Env : OzBenchKernelEnv {
  cl_mem dst = nullptr;
  Env() { dst = clCreateBuffer(context, CL_MEM_READ_WRITE, 4096, nullptr, nullptr); }
  ~Env() { clReleaseMemObject(dst); }
};

void BM_SetBatchPropertyRuntime(benchmark::State& state) {
  Env env;
  cl_batch_zrv b = rtCreateBatch(env.context, env.device, "prop", nullptr, nullptr);
  for (auto _ : state) benchmark::DoNotOptimize(rtSetBatchProperty(b, CL_BATCH_BOOST_VALUE_ZRV, 10));
  rtReleaseBatch(b);
}
BENCHMARK(BM_SetBatchPropertyRuntime);

void BM_SetBatchPropertyExported(benchmark::State& state) {
  Env env;
  cl_batch_zrv b = clCreateBatchZRV(env.context, env.device, "prop", nullptr, nullptr);
  for (auto _ : state) benchmark::DoNotOptimize(clSetBatchPropertyZRV(b, CL_BATCH_BOOST_VALUE_ZRV, 10));
  clReleaseBatchZRV(b);
}
BENCHMARK(BM_SetBatchPropertyExported);

// Each iteration records state.range(0) copies into a fresh batch; the time is per command.
template <bool Exported>
void recordCopies(benchmark::State& state) {
  Env env;
  const int64_t n = state.range(0);
  for (auto _ : state) {
    state.PauseTiming();
    cl_batch_zrv b = rtCreateBatch(env.context, env.device, "copies", nullptr, nullptr);
    state.ResumeTiming();
    for (int64_t i = 0; i < n; ++i) {
      cl_int rc;
      if (Exported) {
        rc = clBatchCopyBufferZRV(b, env.buffer, env.dst, 0, 0, 256, 0, nullptr, nullptr, nullptr);
      } else {
        const cl_copy_buffer_desc_zrv d{CL_COPY_CMD_DESC_COPY_BUF_ZRV, CL_DMA_EDMA, env.buffer, env.dst, 0, 0, 256};
        rc = rtBatchCopyBufferAdvance(b, CL_COMMAND_COPY_BUFFER, &d, 0, nullptr, nullptr, nullptr);
      }
      if (rc != CL_SUCCESS) state.SkipWithError("record");
    }
    state.PauseTiming();
    rtReleaseBatch(b);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * n);
}

void BM_RecordCopyRuntime(benchmark::State& state) { recordCopies<false>(state); }
void BM_RecordCopyExported(benchmark::State& state) { recordCopies<true>(state); }
BENCHMARK(BM_RecordCopyRuntime)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RecordCopyExported)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

}  // namespace
