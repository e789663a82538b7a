// Copy merging, post-processing and the notify window alone, on command lists as the pipeline
// hands them over, against the same lists with merging off (key 0x2b at 0: the command tables
// and the window pass only). Shapes: (0) blocks of eight same-engine copies between kernels,
// each waiting for its kernel and feeding the next; (1) copy chains with a kernel every 64
// commands; (2) blocks of 48 copies with HSE use (never merged) feeding one kernel, which keeps
// more than 32 notifications outstanding.
#include <benchmark/benchmark.h>

#include <stdint.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <ozel_config_control.h>

#include "gopt_bench_device.h"
#include "gopt_dpch.h"
#include "gopt_schedule.h"

namespace {

enum MergeShape { BETWEEN_KERNELS = 0, COPY_CHAIN = 1, WINDOW = 2 };

cl_event ev(uint64_t i) { return reinterpret_cast<cl_event>(static_cast<uintptr_t>(0x10000 + 16 * i)); }

struct MergeBatch {
  gopt::Config config;
  std::unique_ptr<gopt::Scheduler> s;
};

// Registers the shape and sets the wait-compute flags, as the pipeline leaves the commands.
std::unique_ptr<MergeBatch> makeBatch(MergeShape shape, uint64_t n) {
  auto b = std::make_unique<MergeBatch>();
  b->s = std::make_unique<gopt::Scheduler>(b->config);
  b->s->setupInfo(goptBenchDevice(1));
  const cl_kernel k = reinterpret_cast<cl_kernel>(static_cast<uintptr_t>(0x900000));
  const uint8_t key[16] = {1};
  b->s->createKernel(k, "k", 0x1000, key);
  b->s->setKernelMemSize(k, 0, 0, 0, false, 0, true, 0, true, 0, 64);
  const uint64_t block = shape == BETWEEN_KERNELS ? 9 : shape == COPY_CHAIN ? 64 : 49;
  uint64_t lastKernel = 0;
  for (uint64_t i = 0; i < n; ++i) {
    const bool kernel = i % block == 0;
    std::vector<cl_event> w;
    if (kernel) {
      // The kernel waits for the block before it.
      for (uint64_t j = i >= block ? i - block + 1 : 0; j < i; ++j)
        if (shape != COPY_CHAIN || j + 1 == i) w.push_back(ev(j));
      if (i > 0) w.push_back(ev(lastKernel));
      lastKernel = i;
    } else if (shape == BETWEEN_KERNELS) {
      w.push_back(ev(lastKernel));
    } else if (shape == COPY_CHAIN) {
      w.push_back(ev(i - 1));
    }
    const uint32_t instance = static_cast<uint32_t>(i + 1);
    if (kernel)
      b->s->addNdr(ev(i), "k:n" + std::to_string(i), k, 0, nullptr, nullptr, nullptr,
                   gopt::CmdInfo::make(instance, 0x1000, true, false, false), w.size(), w.empty() ? nullptr : w.data());
    else
      b->s->addCopyBuffer(ev(i), "c" + std::to_string(i), {}, {},
                          gopt::CmdInfo::make(instance, 0, false, false, shape == WINDOW), w.size(),
                          w.empty() ? nullptr : w.data());
  }
  gopt::Option o;
  o.isLazyOrder = 1;
  gopt::DPCHOptimizer d(b->config, o);
  d.setWaitCompute(b->s->commands());
  return b;
}

// Back to the state the pass starts from.
void reset(gopt::Commands& cmds, const std::vector<uint8_t>& waits) {
  std::sort(cmds.begin(), cmds.end(), [](const auto& a, const auto& b) { return a->id < b->id; });
  for (size_t p = 0; p < cmds.size(); ++p) {
    gopt::EnqueueCmd& c = *cmds[p];
    c.position = p;
    c.waitCompute = waits[p];
    c.willMerge = 0;
    c.mergedTo = 0;
    c.notifyList.clear();
    c.notifyKernelList.clear();
  }
}

void run(benchmark::State& state, bool merge) {
  const MergeShape shape = static_cast<MergeShape>(state.range(0));
  const uint64_t n = static_cast<uint64_t>(state.range(1));
  auto b = makeBatch(shape, n);
  gopt::Commands& cmds = b->s->commands();
  std::vector<uint8_t> waits;
  for (const auto& c : cmds) waits.push_back(c->waitCompute);
  ozCfgSetU32(gopt::kKeyMergeCopyEnable, merge);
  ozCfgSetU32(gopt::kKeyMergeCopyPostProcess, merge);
  gopt::Option o;
  o.isLazyOrder = 1;
  uint64_t merged = 0, notifies = 0;
  for (auto _ : state) {
    reset(cmds, waits);
    gopt::DPCHOptimizer d(b->config, o);
    d.mergeCopyAndGenNotifyDependencies(cmds);
    benchmark::DoNotOptimize(cmds.data());
  }
  for (const auto& c : cmds) {
    merged += c->willMerge;
    notifies += !c->notifyList.empty();
  }
  state.counters["merged"] = static_cast<double>(merged);
  state.counters["notifies"] = static_cast<double>(notifies);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
  ozCfgReset();
}

void shapes(benchmark::internal::Benchmark* bm) {
  for (int shape : {BETWEEN_KERNELS, COPY_CHAIN, WINDOW})
    for (int n : {10, 100, 1000, 10000}) bm->Args({shape, n});
  bm->ArgNames({"shape", "n"})->Unit(benchmark::kMicrosecond);
}

}  // namespace

// Merge groups, post-processing, the tables again and the window.
static void BM_GoptMergeAndNotify(benchmark::State& state) { run(state, true); }
BENCHMARK(BM_GoptMergeAndNotify)->Apply(shapes);

// Reference: the same lists with merging off.
static void BM_GoptNotifyWithoutMerging(benchmark::State& state) { run(state, false); }
BENCHMARK(BM_GoptNotifyWithoutMerging)->Apply(shapes);
