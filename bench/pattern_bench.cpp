// Patterns: creation from pattern binaries of 4 KiB to 16 MiB beside a memcpy of the same bytes,
// and up to 10,000 runs of one pattern beside as many runs of the batch it was recorded from.
#include <benchmark/benchmark.h>

#include <string.h>

#include <string>
#include <vector>

#include "bench_kernel_env.h"
#include "rt_batch.h"
#include "rt_batch_copy.h"
#include "rt_batch_enqueue.h"
#include "rt_batch_finalize.h"
#include "rt_pattern.h"

namespace {

// A finalized batch of one EDMA copy of half the size, whose two buffers the binary records with
// their bytes: a pattern binary of about size bytes.
struct Env : OzBenchKernelEnv {
  cl_command_queue queue = nullptr;
  cl_mem src = nullptr, dst = nullptr;
  cl_batch_zrv batch = nullptr;
  std::vector<char> binary;

  explicit Env(size_t size) {
    queue = clCreateCommandQueue(context, device, 0, nullptr);
    const size_t half = size / 2;
    src = clCreateBuffer(context, CL_MEM_READ_WRITE, half, nullptr, nullptr);
    dst = clCreateBuffer(context, CL_MEM_READ_WRITE, half, nullptr, nullptr);
    batch = rtCreateBatch(context, device, "recorded", nullptr, nullptr);
    const cl_copy_buffer_desc_zrv d{CL_COPY_CMD_DESC_COPY_BUF_ZRV, CL_DMA_EDMA, src, dst, 0, 0, half};
    rtBatchCopyBufferAdvance(batch, CL_COMMAND_COPY_BUFFER, &d, 0, nullptr, nullptr, nullptr);
    rtFinalizeBatch(batch);
    size_t n = 0;
    if (rtGetBatchInfo(batch, CL_BATCH_PATTERN_BINARY_ZRV, 0, nullptr, &n) == CL_SUCCESS) {
      binary.resize(n);
      rtGetBatchInfo(batch, CL_BATCH_PATTERN_BINARY_ZRV, n, binary.data(), nullptr);
    }
  }
  ~Env() {
    clFinish(queue);
    rtReleaseBatch(batch);
    clReleaseMemObject(src);
    clReleaseMemObject(dst);
    clReleaseCommandQueue(queue);
  }
  cl_batch_zrv pattern() {
    return rtCreatePattern(context, binary.size(), binary.data(), "pattern", nullptr);
  }
};

void release(cl_batch_zrv p) {
  rtReleasePatternImplicitBatchGroup(p);
  rtReleasePattern(p);
}

void BM_PatternCreate(benchmark::State& state) {
  Env env(static_cast<size_t>(state.range(0)));
  if (env.binary.empty()) return state.SkipWithError("no pattern binary");
  for (auto _ : state) {
    cl_batch_zrv p = env.pattern();
    if (!p) return state.SkipWithError("create");
    release(p);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * env.binary.size()));
}
BENCHMARK(BM_PatternCreate)->RangeMultiplier(8)->Range(4 << 10, 16 << 20);

// Reference: a copy of the same bytes.
void BM_PatternCreateMemcpyReference(benchmark::State& state) {
  std::vector<char> from(static_cast<size_t>(state.range(0)), 1), to(from.size());
  for (auto _ : state) {
    memcpy(to.data(), from.data(), from.size());
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * from.size()));
}
BENCHMARK(BM_PatternCreateMemcpyReference)->RangeMultiplier(8)->Range(4 << 10, 16 << 20);

// n runs of one pattern through its implicit group: a lease and a return per run.
void BM_PatternRuns(benchmark::State& state) {
  Env env(4096);
  cl_batch_zrv p = env.pattern();
  if (!p) return state.SkipWithError("create");
  for (auto _ : state) {
    for (int64_t i = 0; i < state.range(0); ++i) rtEnqueueBatch(env.queue, p, 0, nullptr, nullptr);
    clFinish(env.queue);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  release(p);
}
BENCHMARK(BM_PatternRuns)->RangeMultiplier(10)->Range(10, 10000)->Unit(benchmark::kMillisecond);

// Reference: as many runs of the batch the pattern was recorded from.
void BM_PatternRunsBatchReference(benchmark::State& state) {
  Env env(4096);
  for (auto _ : state) {
    for (int64_t i = 0; i < state.range(0); ++i) rtEnqueueBatch(env.queue, env.batch, 0, nullptr, nullptr);
    clFinish(env.queue);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_PatternRunsBatchReference)->RangeMultiplier(10)->Range(10, 10000)->Unit(benchmark::kMillisecond);

}  // namespace
