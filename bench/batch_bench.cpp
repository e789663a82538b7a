// Batch objects: create and release with 0 to 10,000 live batches in the context (name check, id
// and handle), beside allocating and freeing the same parts by hand; setting a value argument
// beside a plain copy of its bytes.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include <ozel_config_control.h>

#include "bench_kernel_env.h"

#include "rt_batch.h"
#include "rt_config.h"

static void BM_CreateReleaseBatch(benchmark::State& state) {
  ozCfgSetU32(CFG_KEY_LOG_MASK, 0);
  cl_device_id d = ozBenchDevice();
  cl_context c = clCreateContext(nullptr, 1, &d, nullptr, nullptr, nullptr);
  std::vector<cl_batch_zrv> live;
  for (int64_t i = 0; i < state.range(0); ++i)
    live.push_back(rtCreateBatch(c, d, ("live_" + std::to_string(i)).c_str(), nullptr, nullptr));
  for (auto _ : state) {
    cl_batch_zrv b = rtCreateBatch(c, d, "bench_batch", nullptr, nullptr);
    benchmark::DoNotOptimize(b);
    rtReleaseBatch(b);
  }
  for (cl_batch_zrv b : live) rtReleaseBatch(b);
  clReleaseContext(c);
}
BENCHMARK(BM_CreateReleaseBatch)->Arg(0)->Arg(1000)->Arg(10000);

// Reference: the record's separately allocated parts, allocated and freed by hand.
static void BM_ReferenceBatchParts(benchmark::State& state) {
  for (auto _ : state) {
    void* parts[12];
    for (void*& p : parts) p = calloc(1, 48);
    auto* rec = new _rt_batch();
    benchmark::DoNotOptimize(rec);
    delete rec;
    for (void* p : parts) free(p);
  }
}
BENCHMARK(BM_ReferenceBatchParts);

static void BM_SetValueBatchArg(benchmark::State& state) {
  ozCfgSetU32(CFG_KEY_LOG_MASK, 0);
  cl_device_id d = ozBenchDevice();
  cl_context c = clCreateContext(nullptr, 1, &d, nullptr, nullptr, nullptr);
  cl_batch_zrv b = rtCreateBatch(c, d, "args", nullptr, nullptr);
  _rt_batch_arg_info& a = rtGetBatch(b)->args[0];
  a.size = 8;
  a.type = 1;
  const uint64_t v = 42;
  for (auto _ : state) benchmark::DoNotOptimize(rtSetBatchArg(b, 0, sizeof v, &v));
  rtReleaseBatch(b);
  clReleaseContext(c);
}
BENCHMARK(BM_SetValueBatchArg);

static void BM_ReferenceCopyArgBytes(benchmark::State& state) {
  std::vector<uint8_t> bytes;
  const uint64_t v = 42;
  for (auto _ : state) {
    const uint8_t* src = reinterpret_cast<const uint8_t*>(&v);
    bytes.assign(src, src + sizeof v);
    benchmark::DoNotOptimize(bytes.data());
  }
}
BENCHMARK(BM_ReferenceCopyArgBytes);
