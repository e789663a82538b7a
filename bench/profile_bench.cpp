// Finalizing batches with every debug and profiling output on, against the same with them off,
// in one run and a scratch working directory: mode 1 = the back end started with key 0x01 at 1
// (the dump switch: program information and kernel-argument document) and a context whose
// optimizer has the debug flags 0x904 that key gives; mode 0 = keys 0x01, 0x02 and 0x3b at 0.
// Finalization is the device operations in their order (schedule, execution information, the
// kernels' argument memory, batch preparation with the device command table). Shapes: a chain of n
// launches, and the k-th one-launch batch of a process (what an implicit enqueue finalizes),
// whose cost must not grow with the kernel-argument document the earlier batches left.
#include <benchmark/benchmark.h>

#include <stdint.h>

#include <ozel_config_control.h>

#include "bench_chain_env.h"
#include "bench_scratch_dir.h"
#include "oz_profile.h"
#include "oz_runtime.h"
#include "rt_config.h"

namespace {

OzBenchScratchDir g_scratch("profile_bench");

struct Env {
  cl_device_id device = nullptr;
  OzBenchChainContext* on = nullptr;
  OzBenchChainContext* off = nullptr;

  Env() {
    ozCfgSetU32(CFG_KEY_LOG_MASK, 0);
    device = ozBenchDevice();
    // The dump switch is read at the back end's start-up, the optimizer's flags when a context is
    // made: both before the first context.
    ozCfgSetU32(CFG_KEY_PROFILE_DUMP, 1);
    ozRtDeInit();
    ozRtInit();
    clSetRingBufferSizeZRV(device, CL_RING_BUFFER_TYPE_ARGTBL_ZRV, 16u << 20);
    clSetRingBufferSizeZRV(device, CL_RING_BUFFER_TYPE_PRIVATE_ZRV, 16u << 20);
    on = new OzBenchChainContext(device, ozBenchChainKernel());
    ozCfgSetU32(CFG_KEY_PROFILE_DUMP, 0);
    ozCfgSetU32(CFG_KEY_DEBUG_DUMP, 0);
    ozCfgSetU32(0x3b, 0);
    off = new OzBenchChainContext(device, ozBenchChainKernel());
  }
  ~Env() {
    delete on;
    delete off;
  }

  // A recorded chain of n launches in the mode's context, with the mode's dump switch.
  cl_batch_zrv record(int mode, int64_t n) {
    pCLGbl->dump_enable = pCLGbl->kernel_arg_dump_enable = mode ? 1 : 0;
    return (mode ? on : off)->recordChain("profiled", n);
  }

  // The device operations of finalization; false when one fails.
  bool finalize(cl_batch_zrv batch) {
    _rt_batch* b = rtGetBatch(batch);
    const OzBenchChainContext* c = on->context == b->context ? on : off;
    if (c->ops().GenerateScheduler(b, &b->scheduler) != CL_SUCCESS) return false;
    if (c->ops().PrepareExecutionInfo(b, &b->scheduler) != CL_SUCCESS) return false;
    c->prepareKernelNodes(b);
    return c->ops().PrepareBatchInfo(b, &b->scheduler) == CL_SUCCESS;
  }
};

Env& env() {
  static Env e;
  return e;
}

void perCommand(benchmark::State& state, int64_t n) {
  state.counters["per_cmd"] =
      benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate |
                                                     benchmark::Counter::kInvert);
}

// Finalizes a fresh chain of n launches per iteration; recording and release are not timed.
void timeFinalizations(benchmark::State& state, int mode, int64_t n) {
  for (auto _ : state) {
    state.PauseTiming();
    cl_batch_zrv b = env().record(mode, n);
    state.ResumeTiming();
    const bool ok = env().finalize(b);
    state.PauseTiming();
    rtReleaseBatch(b);
    state.ResumeTiming();
    if (!ok) {
      state.SkipWithError("finalize");
      break;
    }
  }
}

void BM_FinalizeChain(benchmark::State& state) {
  timeFinalizations(state, static_cast<int>(state.range(1)), state.range(0));
  perCommand(state, state.range(0));
}

// The k-th one-launch batch of the process: the k - 1 batches before it are finalized first
// (not timed), the kernel-argument document starting empty.
void BM_OneLaunchBatchAfter(benchmark::State& state) {
  const int64_t k = state.range(0);
  const int mode = static_cast<int>(state.range(1));
  ozOpenKernelArgInfoFile();
  for (int64_t i = 1; i < k; ++i) {
    cl_batch_zrv b = env().record(mode, 1);
    env().finalize(b);
    rtReleaseBatch(b);
  }
  timeFinalizations(state, mode, 1);
}

}  // namespace

BENCHMARK(BM_FinalizeChain)
    ->ArgsProduct({{10, 100, 1000, 10000}, {0, 1}})
    ->ArgNames({"n", "mode"})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OneLaunchBatchAfter)
    ->ArgsProduct({{1, 100, 1000, 10000}, {0, 1}})
    ->ArgNames({"k", "mode"})
    ->Iterations(200)
    ->Unit(benchmark::kMicrosecond);
