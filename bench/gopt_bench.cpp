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
#include "gopt_bench_batch.h"
#include "gopt_dep_optimizer.h"

namespace {

gopt::GOPT& optimizer() {
  static gopt::GOPT opt{gopt::Config{}};
  return opt;
}

void finalize(benchmark::State& state, bool lazy) {
  Batch b = makeBatch(static_cast<Shape>(state.range(0)), static_cast<uint64_t>(state.range(1)));
  gopt::GOPT& opt = optimizer();
  gopt::Option o;
  o.isLazyOrder = lazy;
  finalizeEachIteration(state, opt, b, o);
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
