// The graph optimizer alone, as a batch's finalization drives it: describe n commands, schedule,
// read, clear. Three shapes: a chain of kernel launches, kernels and copies alternating, and
// dense wait lists (each command waits for the eight before it). The lazy order, which calls the
// dependency reduction, is measured apart. Reference: hashing n names and sorting n keys, the
// least an O(n log n) pass over the same commands costs.
#include <benchmark/benchmark.h>

#include <stdint.h>

#include <algorithm>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "gopt.h"
#include "gopt_bench_device.h"
#include "gopt_dep_optimizer.h"

namespace {

enum Shape { CHAIN = 0, ALTERNATE = 1, DENSE = 2 };

cl_event ev(uint64_t i) { return reinterpret_cast<cl_event>(static_cast<uintptr_t>(0x10000 + 16 * i)); }
cl_kernel kern(uint64_t i) { return reinterpret_cast<cl_kernel>(static_cast<uintptr_t>(0x900000 + 16 * i)); }

struct Batch {
  std::vector<std::string> names;
  std::vector<std::vector<cl_event>> waits;
  std::vector<bool> isKernel;
};

Batch makeBatch(Shape shape, uint64_t n) {
  Batch b;
  for (uint64_t i = 0; i < n; ++i) {
    bool kernel = shape == CHAIN || i % 2 == 0;
    b.isKernel.push_back(kernel);
    b.names.push_back(kernel ? "k" + std::to_string(i % 4) + ":n" + std::to_string(i) : "copy" + std::to_string(i));
    std::vector<cl_event> w;
    if (shape == DENSE) {
      for (uint64_t d = 1; d <= 8 && d <= i; ++d) w.push_back(ev(i - d));
    } else if (i > 0) {
      w.push_back(ev(i - 1));
    }
    b.waits.push_back(std::move(w));
  }
  return b;
}

gopt::GOPT& optimizer() {
  static gopt::GOPT opt{gopt::Config{}};
  return opt;
}

void describe(gopt::GOPT& opt, const Batch& b) {
  gopt::OZEL2Info info = goptBenchDevice(4);
  opt.setupInfo(info);
  opt.addSystemBuffer(0, gopt::BUFFER_L1, "SYSTEM_ASYNC_GLSU_DESC_TEMPLATE", 512, false, false, 0);
  opt.addBuffer(gopt::BUFFER_DRAM, "in", 4096, 16, true, true, 12);
  opt.addBuffer(gopt::BUFFER_DRAM, "out", 4096, 16, true, true, 22);
  const uint8_t key[16] = {7};
  const uint64_t gws = 64, lws = 4;
  for (size_t i = 0; i < b.names.size(); ++i) {
    const std::vector<cl_event>& w = b.waits[i];
    cl_event* wl = w.empty() ? nullptr : const_cast<cl_event*>(w.data());
    if (b.isKernel[i]) {
      cl_kernel k = kern(i % 4);
      opt.addKernel(k, "k" + std::to_string(i % 4), 0x1000 + static_cast<uint32_t>(i % 4), key);
      opt.setKernelMemSize(k, 64, 128, 128, false, 96, true, 2, true, 64, 2048);
      opt.setKernelArgType(k, 0x2000400);
      opt.setKernelArg(k, "src", gopt::MEM_GLOBAL, 4096, "in");
      opt.setKernelArg(k, "tmp", gopt::MEM_LOCAL, 32, "");
      opt.addNdr(ev(i), b.names[i], k, 1, nullptr, &gws, &lws,
                 gopt::CmdInfo::make(static_cast<uint32_t>(i + 1), 0x1000, true, false, false), w.size(), wl);
    } else {
      opt.addCopyBuffer(ev(i), b.names[i], {"in"}, {"out"},
                        gopt::CmdInfo::make(static_cast<uint32_t>(i + 1), 0, i % 4 == 1, false, false), w.size(), wl);
    }
  }
}

void finalize(benchmark::State& state, bool lazy) {
  const Shape shape = static_cast<Shape>(state.range(0));
  const uint64_t n = static_cast<uint64_t>(state.range(1));
  Batch b = makeBatch(shape, n);
  gopt::GOPT& opt = optimizer();
  gopt::Option o;
  o.isLazyOrder = lazy;
  for (auto _ : state) {
    describe(opt, b);
    gopt::ErrorCode rc = opt.prepareGraph(o, {});
    if (rc != gopt::GOPT_SUCCESS) state.SkipWithError("prepareGraph failed");
    benchmark::DoNotOptimize(opt.getGraphCmds().data());
    opt.clearGraphProgram();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}

void shapes(benchmark::internal::Benchmark* bm) {
  for (int shape : {CHAIN, ALTERNATE, DENSE})
    for (int n : {10, 100, 1000, 10000}) bm->Args({shape, n});
  bm->ArgNames({"shape", "n"})->Unit(benchmark::kMicrosecond);
}

}  // namespace

// Enqueue order: the pipeline every batch without the lazy flag takes.
static void BM_GoptFinalizeEnqueueOrder(benchmark::State& state) { finalize(state, false); }
BENCHMARK(BM_GoptFinalizeEnqueueOrder)->Apply(shapes);

// Lazy order first (with the dependency reduction of the position graphs).
static void BM_GoptFinalizeLazyOrder(benchmark::State& state) { finalize(state, true); }
BENCHMARK(BM_GoptFinalizeLazyOrder)->Apply(shapes);

// Describing alone: the registration share of the figures above.
static void BM_GoptDescribeOnly(benchmark::State& state) {
  Batch b = makeBatch(static_cast<Shape>(state.range(0)), static_cast<uint64_t>(state.range(1)));
  gopt::GOPT& opt = optimizer();
  for (auto _ : state) {
    describe(opt, b);
    opt.clearGraphProgram();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * state.range(1)));
}
BENCHMARK(BM_GoptDescribeOnly)->Apply(shapes);

// Reference: hash n command names and sort n keys.
static void BM_ReferenceHashAndSort(benchmark::State& state) {
  Batch b = makeBatch(static_cast<Shape>(state.range(0)), static_cast<uint64_t>(state.range(1)));
  std::mt19937_64 rng(1);
  std::vector<uint64_t> keys(b.names.size());
  for (uint64_t& k : keys) k = rng();
  for (auto _ : state) {
    std::unordered_map<std::string, size_t> index;
    for (size_t i = 0; i < b.names.size(); ++i) index.emplace(b.names[i], i);
    std::vector<uint64_t> sorted = keys;
    std::sort(sorted.begin(), sorted.end());
    benchmark::DoNotOptimize(sorted.data());
    benchmark::DoNotOptimize(index.size());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * state.range(1)));
}
BENCHMARK(BM_ReferenceHashAndSort)->Apply(shapes);

// The dependency reduction the lazy order runs on its predecessor and successor graphs, alone.
static void BM_GoptDependencyReduction(benchmark::State& state) {
  Batch b = makeBatch(static_cast<Shape>(state.range(0)), static_cast<uint64_t>(state.range(1)));
  const uint64_t n = b.names.size();
  std::vector<std::vector<uint64_t>> preds(n), succs(n);
  for (uint64_t i = 0; i < n; ++i) {
    for (cl_event e : b.waits[i]) {
      uint64_t d = (reinterpret_cast<uintptr_t>(e) - 0x10000) / 16;
      preds[i].push_back(d);
      succs[d].push_back(i);
    }
    // The kernel chain the pipeline adds.
    if (b.isKernel[i])
      for (uint64_t j = i; j-- > 0;)
        if (b.isKernel[j]) {
          if (std::find(preds[i].begin(), preds[i].end(), j) == preds[i].end()) {
            preds[i].push_back(j);
            succs[j].push_back(i);
          }
          break;
        }
  }
  gopt::Config cfg;
  gopt::DependencyOptimizer reducer(cfg);
  for (auto _ : state) {
    auto p = preds;
    auto s = succs;
    reducer.optimizeDependencies(p, false);
    reducer.optimizeDependencies(s, true);
    benchmark::DoNotOptimize(p.data());
    benchmark::DoNotOptimize(s.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * state.range(1)));
}
BENCHMARK(BM_GoptDependencyReduction)->Apply(shapes);
