// Batches the optimizer benchmarks describe: a chain of kernel launches, kernels and copies
// alternating, and dense wait lists (each command waits for the eight before it); and their
// description through the facade as a finalization does it.
#pragma once

#include <benchmark/benchmark.h>

#include <stdint.h>

#include <string>
#include <vector>

#include "gopt.h"
#include "gopt_bench_device.h"

// Builds synthetic command batches and drives the optimizer through them. makeBatch turns a shape
// and a length into parallel lists of names, wait lists and kernel flags, which describe replays
// into a GOPT facade one command at a time. finalizeEachIteration repeats describe, prepareGraph,
// read and clear on the same batch, so building the batch stays outside the timed loop.
enum Shape { CHAIN = 0, ALTERNATE = 1, DENSE = 2 };

// Made-up, non-null handle that encodes the command index: ev(3) is 0x10030. The dependency
// reduction benchmark inverts this formula to get the index back, so both must change together.
inline cl_event ev(uint64_t i) { return reinterpret_cast<cl_event>(static_cast<uintptr_t>(0x10000 + 16 * i)); }
inline cl_kernel kern(uint64_t i) { return reinterpret_cast<cl_kernel>(static_cast<uintptr_t>(0x900000 + 16 * i)); }

// Entry i of each vector belongs to command i, and waits name only earlier commands.
struct Batch {
  std::vector<std::string> names;
  std::vector<std::vector<cl_event>> waits;
  std::vector<bool> isKernel;
};

inline Batch makeBatch(Shape shape, uint64_t n) {
  Batch b;
  for (uint64_t i = 0; i < n; ++i) {
    // DENSE alternates kernels and copies too; only CHAIN is all kernels.
    bool kernel = shape == CHAIN || i % 2 == 0;
    b.isKernel.push_back(kernel);
    b.names.push_back(kernel ? "k" + std::to_string(i % 4) + ":n" + std::to_string(i) : "copy" + std::to_string(i));
    std::vector<cl_event> w;
    if (shape == DENSE) {
      // The d <= i bound keeps i - d from wrapping: command 3 waits for 2, 1 and 0.
      for (uint64_t d = 1; d <= 8 && d <= i; ++d) w.push_back(ev(i - d));
    } else if (i > 0) {
      w.push_back(ev(i - 1));
    }
    b.waits.push_back(std::move(w));
  }
  return b;
}

inline void describe(gopt::GOPT& opt, const Batch& b) {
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
      // Launches share at most four kernels, described anew for each launch; with alternating
      // commands i is even, leaving just kernels 0 and 2.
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


// Finalizes the batch once per iteration: describe, schedule, read, clear.
inline void finalizeEachIteration(benchmark::State& state, gopt::GOPT& opt, const Batch& b, const gopt::Option& o) {
  for (auto _ : state) {
    describe(opt, b);
    gopt::ErrorCode rc = opt.prepareGraph(o, {});
    if (rc != gopt::GOPT_SUCCESS) state.SkipWithError("prepareGraph failed");
    benchmark::DoNotOptimize(opt.getGraphCmds().data());
    // Without this, the next describe would add the same commands on top of the previous graph.
    opt.clearGraphProgram();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * b.names.size()));
}
