// Finalizing batches through the optimizer with its checks and debug outputs on, against the
// same batches with them off, in a scratch working directory (the outputs make folders there):
// mode 0 off (keys 0x2d, 0x01, 0x02, 0x3b at 0); mode 1 the schedule check (key 0x2d) and the
// dependency texts composed (debug flag 0x4); mode 2 every debug output (flags 0x904, as key
// 0x01 gives them) with the check. Shapes as in the optimizer benchmark, and the lazy order with
// merging and post-processing. Reference: formatting one text line per command and edge.
#include <benchmark/benchmark.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include <ozel_config_control.h>

#include "gopt.h"
#include "gopt_bench_batch.h"
#include "gopt_dpch.h"

namespace {

// The benchmarks run in a fresh directory, removed at exit.
class ScratchDirectory {
 public:
  ScratchDirectory() {
    char dir[] = "/tmp/gopt_debug_bench_XXXXXX";
    if (mkdtemp(dir) && chdir(dir) == 0) path_ = dir;
  }
  ~ScratchDirectory() {
    if (path_.empty() || chdir("/tmp") != 0) return;
    const std::string cmd = "rm -rf '" + path_ + "'";
    if (system(cmd.c_str()) != 0) fprintf(stderr, "could not remove %s\n", path_.c_str());
  }

 private:
  std::string path_;
};
ScratchDirectory g_scratch;

gopt::GOPT& optimizer(int mode) {
  static gopt::GOPT off{gopt::Config{}};
  static gopt::GOPT texts{gopt::Config{false, false, gopt::kDebugFlagDependencyGraphs, 0}};
  static gopt::GOPT all{gopt::Config{true, false, 0x904, 0}};
  return mode == 0 ? off : mode == 1 ? texts : all;
}

void finalize(benchmark::State& state, bool lazy) {
  const int mode = static_cast<int>(state.range(2));
  Batch b = makeBatch(static_cast<Shape>(state.range(0)), static_cast<uint64_t>(state.range(1)));
  gopt::GOPT& opt = optimizer(mode);
  ozCfgSetU32(gopt::kKeyScheduleCheck, mode != 0);
  ozCfgSetU32(gopt::kKeyMergeCopyEnable, lazy);
  ozCfgSetU32(gopt::kKeyMergeCopyPostProcess, lazy);
  gopt::Option o;
  o.graphId = 5;
  o.isLazyOrder = lazy;
  finalizeEachIteration(state, opt, b, o);
  ozCfgReset();
}

void shapes(benchmark::internal::Benchmark* bm) {
  for (int shape : {CHAIN, ALTERNATE, DENSE})
    for (int n : {10, 100, 1000, 10000})
      for (int mode : {0, 1, 2}) bm->Args({shape, n, mode});
  bm->ArgNames({"shape", "n", "mode"})->Unit(benchmark::kMicrosecond);
}

}  // namespace

static void BM_GoptFinalizeChecked(benchmark::State& state) { finalize(state, false); }
BENCHMARK(BM_GoptFinalizeChecked)->Apply(shapes);

static void BM_GoptFinalizeCheckedLazyMerge(benchmark::State& state) { finalize(state, true); }
BENCHMARK(BM_GoptFinalizeCheckedLazyMerge)->Apply(shapes);

// Reference: one formatted line per command and per wait, the least a text of the graph costs.
static void BM_ReferenceGraphLines(benchmark::State& state) {
  Batch b = makeBatch(static_cast<Shape>(state.range(0)), static_cast<uint64_t>(state.range(1)));
  for (auto _ : state) {
    std::string text;
    char line[160];
    for (size_t i = 0; i < b.names.size(); ++i) {
      text.append(line, static_cast<size_t>(snprintf(line, sizeof(line), "    \"%s\" [label=\"kid=%zu\"];\n",
                                                     b.names[i].c_str(), i)));
      for (size_t w = 0; w < b.waits[i].size(); ++w)
        text.append(line, static_cast<size_t>(snprintf(line, sizeof(line), "    \"%s\" -> \"%zu\";\n",
                                                       b.names[i].c_str(), w)));
    }
    benchmark::DoNotOptimize(text.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * state.range(1)));
}
BENCHMARK(BM_ReferenceGraphLines)->ArgsProduct({{CHAIN, ALTERNATE, DENSE}, {10, 100, 1000, 10000}})
    ->ArgNames({"shape", "n"})
    ->Unit(benchmark::kMicrosecond);
