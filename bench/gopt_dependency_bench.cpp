// The optimizer's dependency steps on command lists as the pipeline hands them over: the cycle
// check and the reduction, over four shapes: (a) a kernel chain with two copies feeding each
// kernel, (b) every command waiting on its previous 64, (c) a random graph with 8 dependencies
// per command, half of them long-range, (d) every command waiting on all earlier ones. References
// in the same run: inserting every edge into a std::unordered_set once, and the plain search
// from every node (the tests' reference) where it ends in reasonable time. Then the life ranges:
// B buffers with 8 start and 8 end commands each over 10,000 commands, against std::sort of
// the L = 16 B positions.
#include <benchmark/benchmark.h>

#include <stdint.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include "gopt_dep_checker.h"
#include "gopt_dep_optimizer.h"
#include "gopt_life_cycle.h"

namespace {

enum Shape { FEEDING_COPIES = 0, PREVIOUS_64 = 1, RANDOM_8 = 2, ALL_EARLIER = 3 };

gopt::PositionGraph makeGraph(Shape shape, uint64_t n) {
  gopt::PositionGraph g(n);
  std::mt19937_64 rng(n * 7 + shape);
  for (uint64_t i = 0; i < n; ++i) {
    switch (shape) {
      case FEEDING_COPIES: {
        // C, C, K per step: the copies wait for the previous kernel, the kernel for its copies
        // and, through the kernel chain, for the previous kernel too.
        const uint64_t step = i / 3, slot = i % 3;
        if (step == 0 && slot != 2) break;
        if (slot == 2) {
          g[i] = {i - 1, i - 2};
          if (step > 0) g[i].push_back(i - 3);
        } else {
          g[i] = {3 * step - 1};
        }
        break;
      }
      case PREVIOUS_64:
        for (uint64_t d = 1; d <= 64 && d <= i; ++d) g[i].push_back(i - d);
        break;
      case RANDOM_8:
        if (i == 0) break;
        for (int k = 0; k < 8; ++k) g[i].push_back(k % 2 ? rng() % i : i - 1 - rng() % std::min<uint64_t>(i, 16));
        break;
      case ALL_EARLIER:
        for (uint64_t d = i; d-- > 0;) g[i].push_back(d);
        break;
    }
  }
  return g;
}

struct CmdGraph {
  explicit CmdGraph(const gopt::PositionGraph& g) {
    for (uint64_t i = 0; i < g.size(); ++i)
      cmds.push_back(std::make_unique<gopt::CopyBuffer>(static_cast<uint32_t>(i), gopt::Dependencies{},
                                                        "c" + std::to_string(i), std::vector<std::string>{},
                                                        std::vector<std::string>{}, gopt::CmdInfo{}));
    lists.resize(g.size());
    for (uint64_t i = 0; i < g.size(); ++i)
      for (uint64_t d : g[i]) lists[i].push_back(*cmds[d]);
  }
  void restore() {
    for (size_t i = 0; i < cmds.size(); ++i) cmds[i]->dependencies = lists[i];
  }
  gopt::Commands cmds;
  std::vector<gopt::Dependencies> lists;
};

void graphArgs(benchmark::internal::Benchmark* bm, uint64_t searchLimit) {
  for (int shape : {FEEDING_COPIES, PREVIOUS_64, RANDOM_8, ALL_EARLIER})
    for (int n : {100, 1000, 2000, 10000}) {
      if (shape == ALL_EARLIER ? n > 2000 : n == 2000) continue;
      if (static_cast<uint64_t>(n) > searchLimit && shape != FEEDING_COPIES) continue;
      bm->Args({shape, n});
    }
  bm->ArgNames({"shape", "n"})->Unit(benchmark::kMicrosecond);
}
void allSizes(benchmark::internal::Benchmark* bm) { graphArgs(bm, UINT64_MAX); }
void searchSizes(benchmark::internal::Benchmark* bm) { graphArgs(bm, 1000); }

uint64_t edgeCount(const gopt::PositionGraph& g) {
  uint64_t e = 0;
  for (const auto& l : g) e += l.size();
  return e;
}

}  // namespace

static void BM_GoptCycleCheck(benchmark::State& state) {
  const gopt::PositionGraph g = makeGraph(static_cast<Shape>(state.range(0)), static_cast<uint64_t>(state.range(1)));
  CmdGraph cg(g);
  cg.restore();
  gopt::Config cfg;
  gopt::DependencyChecker checker(cfg);
  for (auto _ : state) benchmark::DoNotOptimize(checker.cyclicDetection(cg.cmds));
  state.counters["edges"] = static_cast<double>(edgeCount(g));
}
BENCHMARK(BM_GoptCycleCheck)->Apply(allSizes);

// The reduction of the command lists alone (restoring the lists is not timed).
static void BM_GoptReduceCommands(benchmark::State& state) {
  const gopt::PositionGraph g = makeGraph(static_cast<Shape>(state.range(0)), static_cast<uint64_t>(state.range(1)));
  CmdGraph cg(g);
  gopt::Config cfg;
  gopt::DependencyOptimizer reducer(cfg);
  uint64_t kept = 0;
  for (auto _ : state) {
    cg.restore();
    auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(reducer.optimizeDependencies(cg.cmds));
    auto t1 = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  for (const auto& c : cg.cmds) kept += c->dependencies.size();
  state.counters["edges"] = static_cast<double>(edgeCount(g));
  state.counters["kept"] = static_cast<double>(kept);
}
BENCHMARK(BM_GoptReduceCommands)->Apply(allSizes)->UseManualTime();

// Reference: every edge into a hash set, once.
static void BM_ReferenceEdgeHashSet(benchmark::State& state) {
  const gopt::PositionGraph g = makeGraph(static_cast<Shape>(state.range(0)), static_cast<uint64_t>(state.range(1)));
  const uint64_t n = g.size();
  for (auto _ : state) {
    std::unordered_set<uint64_t> edges;
    for (uint64_t i = 0; i < n; ++i)
      for (uint64_t d : g[i]) edges.insert(i * n + d);
    benchmark::DoNotOptimize(edges.size());
  }
}
BENCHMARK(BM_ReferenceEdgeHashSet)->Apply(allSizes);

// Reference: the plain search from every node's targets (the tests' oracle), on the same graph.
static void BM_ReferenceSearchReduction(benchmark::State& state) {
  const gopt::PositionGraph g = makeGraph(static_cast<Shape>(state.range(0)), static_cast<uint64_t>(state.range(1)));
  for (auto _ : state) {
    state.PauseTiming();
    gopt::PositionGraph work = g;
    state.ResumeTiming();
    gopt::reduceBySearch(work, false);
    benchmark::DoNotOptimize(work.data());
  }
}
BENCHMARK(BM_ReferenceSearchReduction)->Apply(searchSizes);

namespace {

// B buffers over 10,000 commands (kernels and copies touching random buffers); each buffer has 8
// start and 8 end commands picked at random.
struct LifeBench {
  explicit LifeBench(uint64_t buffers) : cfg(), manager(cfg) {
    const uint64_t n = 10000;
    std::mt19937_64 rng(buffers);
    for (uint64_t b = 0; b < buffers; ++b) {
      gopt::MemBuffer m;
      m.registration = b;
      m.type = gopt::BUFFER_L1;
      m.size = 64;
      bufferMap.insert("L" + std::to_string(b), m);
    }
    for (uint64_t i = 0; i < n; ++i) {
      if (i % 4 == 0) {
        kernel.name = "k";
        cmds.push_back(std::make_unique<gopt::NDR>(static_cast<uint32_t>(i), gopt::Dependencies{}, "k:n", kernel,
                                                   gopt::CmdInfo{}));
      } else {
        const std::string a = "L" + std::to_string(rng() % buffers), b = "L" + std::to_string(rng() % buffers);
        cmds.push_back(std::make_unique<gopt::CopyBuffer>(static_cast<uint32_t>(i), gopt::Dependencies{},
                                                          "c" + std::to_string(i), std::vector<std::string>{a},
                                                          std::vector<std::string>{b}, gopt::CmdInfo{}));
      }
    }
    for (uint64_t b = 0; b < buffers; ++b) {
      gopt::LifeCycle lc;
      for (int k = 0; k < 8; ++k) {
        lc.starts.push_back(*cmds[rng() % n]);
        lc.ends.push_back(*cmds[rng() % n]);
      }
      // Every buffer gets a range: a kernel among its starts and ends.
      lc.starts.push_back(*cmds[(rng() % (n / 4)) * 4]);
      lc.ends.push_back(*cmds[(rng() % (n / 4)) * 4]);
      lifeMap.insert("L" + std::to_string(b), std::move(lc));
      for (int k = 0; k < 18; ++k) positions.push_back(rng() % n);
    }
  }
  gopt::Config cfg;
  gopt::LifeCycleManager manager;
  gopt::Kernel kernel;
  gopt::Commands cmds;
  gopt::BufferMap bufferMap;
  gopt::LifeMap lifeMap;
  std::vector<uint64_t> positions;
};

}  // namespace

static void BM_GoptLifeRanges(benchmark::State& state) {
  LifeBench b(static_cast<uint64_t>(state.range(0)));
  for (auto _ : state) {
    if (b.manager.mergeLifeCyleRange(b.cmds, b.bufferMap, b.lifeMap) != gopt::GOPT_SUCCESS)
      state.SkipWithError("mergeLifeCyleRange failed");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * b.positions.size()));
}
BENCHMARK(BM_GoptLifeRanges)->ArgName("buffers")->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

// Reference: sorting the L start and end positions once.
static void BM_ReferenceSortPositions(benchmark::State& state) {
  LifeBench b(static_cast<uint64_t>(state.range(0)));
  for (auto _ : state) {
    std::vector<uint64_t> v = b.positions;
    std::sort(v.begin(), v.end());
    benchmark::DoNotOptimize(v.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * b.positions.size()));
}
BENCHMARK(BM_ReferenceSortPositions)->ArgName("buffers")->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);
