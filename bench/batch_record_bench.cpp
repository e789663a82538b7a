// Recording into a batch: one kernel command and one byte-range copy recorded (and taken out
// again with the batch) in a batch already holding 0 to 10,000 commands, beside a plain list
// append of the same record size; resource life cycles over 10,000 chained commands.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <list>
#include <map>
#include <string>
#include <vector>

#include <ozel_config_control.h>

#include "bench_kernel_env.h"
#include "rt_batch.h"
#include "rt_batch_copy.h"
#include "rt_copy_cmd.h"
#include "rt_event.h"
#include "rt_lifecycle.h"
#include "rt_ndrange_cmd.h"

namespace {

struct Env : OzBenchKernelEnv {
  cl_mem src = buffer;
  cl_mem dst = nullptr;

  Env() {
    dst = clCreateBuffer(context, CL_MEM_READ_WRITE, 4096, nullptr, nullptr);
    clSetKernelArg(kernel, 0, sizeof src, &src);
    const int n = 1024;
    clSetKernelArg(kernel, 1, sizeof n, &n);
  }
  ~Env() { clReleaseMemObject(dst); }
  cl_int recordKernel(cl_batch_zrv b) {
    const size_t global = 64;
    return rtBatchNDRangeKernel(b, kernel, 1, nullptr, &global, nullptr, 0, nullptr, nullptr, nullptr);
  }
  cl_int recordCopy(cl_batch_zrv b) {
    const cl_copy_buffer_desc_zrv d{CL_COPY_CMD_DESC_COPY_BUF_ZRV, CL_DMA_EDMA, src, dst, 0, 0, 256};
    return rtBatchCopyBufferAdvance(b, CL_COMMAND_COPY_BUFFER, &d, 0, nullptr, nullptr, nullptr);
  }
};

// Each iteration records `batch` commands into a fresh batch holding state.range(0) already; the
// time is per recorded command.
template <bool Kernel>
void recordInto(benchmark::State& state) {
  Env env;
  constexpr int kBatch = 100;
  for (auto _ : state) {
    state.PauseTiming();
    cl_batch_zrv b = rtCreateBatch(env.context, env.device, "bench", nullptr, nullptr);
    for (int64_t i = 0; i < state.range(0); ++i) Kernel ? env.recordKernel(b) : env.recordCopy(b);
    state.ResumeTiming();
    for (int i = 0; i < kBatch; ++i)
      if ((Kernel ? env.recordKernel(b) : env.recordCopy(b)) != CL_SUCCESS) state.SkipWithError("record");
    state.PauseTiming();
    rtReleaseBatch(b);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_RecordKernel(benchmark::State& state) { recordInto<true>(state); }
BENCHMARK(BM_RecordKernel)->Arg(0)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

void BM_RecordCopy(benchmark::State& state) { recordInto<false>(state); }
BENCHMARK(BM_RecordCopy)->Arg(0)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

// Reference: appending 100 records of the copy record's size to a list.
void BM_ReferenceListAppend(benchmark::State& state) {
  for (auto _ : state) {
    std::list<void*> l;
    for (int i = 0; i < 100; ++i) l.push_back(calloc(1, sizeof(_rt_cmd_copy_buffer_universal)));
    for (void* p : l) free(p);
    benchmark::DoNotOptimize(l);
  }
  state.SetItemsProcessed(state.iterations() * 100);
}
BENCHMARK(BM_ReferenceListAppend)->Unit(benchmark::kMicrosecond);

// Life cycles of one resource over a chain of n copies, each waiting for the one before.
void BM_LifeCycles(benchmark::State& state) {
  Env env;
  cl_batch_zrv b = rtCreateBatch(env.context, env.device, "chain", nullptr, nullptr);
  cl_event prev = nullptr;
  const cl_copy_buffer_desc_zrv d{CL_COPY_CMD_DESC_COPY_BUF_ZRV, CL_DMA_EDMA, env.src, env.dst, 0, 0, 256};
  for (int64_t i = 0; i < state.range(0); ++i) {
    cl_event e = nullptr;
    rtBatchCopyBufferAdvance(b, CL_COMMAND_COPY_BUFFER, &d, prev ? 1 : 0, prev ? &prev : nullptr, &e, nullptr);
    if (prev) rtReleaseBatchEvent(prev);
    prev = e;
  }
  if (prev) rtReleaseBatchEvent(prev);
  _rt_batch* r = rtGetBatch(b);
  auto uses = [](_rt_event*, cl_mem) { return true; };
  for (auto _ : state) {
    std::map<cl_mem, _lifecycle> out;
    rtComputeResourceLifeCycles(r->cmd_list->first, r->num_node, r->res_mem, r->res_mem->count,
                                rtGetEventWaitEventList, rtGetEventNotifyEventList, uses, &out);
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  rtReleaseBatch(b);
}
BENCHMARK(BM_LifeCycles)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

}  // namespace
