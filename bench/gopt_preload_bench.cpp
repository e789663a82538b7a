// Kernel preload planning and descriptor generation alone (Scheduler::preloadKernelAndGenDescriptor)
// on a scheduled batch of L launches over D kernels, each kernel with a constant pool, two
// argument sets and ITCM preload on; launches pick kernels with a skew, so some are launched
// much more often. The launches' preload state is reset between runs (not timed). Reference in
// the same run: one pass over the launches filling a std::unordered_map load table by key text.
#include <benchmark/benchmark.h>

#include <stdint.h>

#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <utility>

#include "gopt_bench_device.h"
#include "gopt_schedule.h"

namespace {

cl_event ev(uint64_t i) { return reinterpret_cast<cl_event>(static_cast<uintptr_t>(0x10000 + 16 * i)); }
cl_kernel kern(uint64_t i) { return reinterpret_cast<cl_kernel>(static_cast<uintptr_t>(0x900000 + 16 * i)); }

struct Batch {
  Batch(uint64_t launches, uint64_t kernels) : s(cfg) {
    s.setupInfo(goptBenchDevice(2));
    for (uint64_t k = 0; k < kernels; ++k) {
      const uint8_t key[16] = {static_cast<uint8_t>(k), static_cast<uint8_t>(k >> 8)};
      s.createKernel(kern(k), "kernel" + std::to_string(k), 0x1000 + static_cast<uint32_t>(k), key);
      s.setKernelMemSize(kern(k), 64, 0, 0, false, 96, true, 2, true, 0, 1024 + 96 * (k % 32));
    }
    std::mt19937_64 rng(launches * 31 + kernels);
    const uint64_t gws = 8, lws = 4;
    for (uint64_t i = 0; i < launches; ++i) {
      // Squaring a uniform pick favours the low-numbered kernels.
      const double u = static_cast<double>(rng() % 1000000) / 1000000.0;
      const uint64_t k = static_cast<uint64_t>(u * u * static_cast<double>(kernels));
      s.addNdr(ev(i), "kernel" + std::to_string(k) + ":n" + std::to_string(i), kern(k), 1, nullptr, &gws, &lws,
               gopt::CmdInfo::make(static_cast<uint32_t>(i + 1), 0x1000, true, false, false), 0, nullptr);
    }
    gopt::Option o;
    o.isItcmPreload = 1;
    gopt::SystemCmdInfo none;
    ok = s.schedule(o, none) == gopt::GOPT_SUCCESS;
  }
  void resetPreloadState() {
    for (auto& c : s.commands()) {
      c->dmaDescriptors.clear();
      if (!c->isEnqueueNdr()) continue;
      gopt::NDR& n = static_cast<gopt::NDR&>(*c);
      n.codeInDram = 1;
      n.resident = n.ping = n.pong = n.nextCodeInDram = 0;
      n.codeLocation.clear();
      n.codeOffset = 0;
      n.preloadConstPool = n.preloadArgTable = n.preloadPrivateMem = n.preloadKernelInstruction = 0;
    }
  }
  gopt::Config cfg;
  gopt::Scheduler s;
  bool ok = false;
};

void sizes(benchmark::internal::Benchmark* bm) {
  for (int launches : {100, 1000, 10000})
    for (int kernels : {1, 10, 100, 500}) bm->Args({launches, kernels});
  bm->ArgNames({"L", "D"})->Unit(benchmark::kMicrosecond);
}

}  // namespace

static void BM_GoptPreloadAndDescriptors(benchmark::State& state) {
  Batch b(static_cast<uint64_t>(state.range(0)), static_cast<uint64_t>(state.range(1)));
  if (!b.ok) state.SkipWithError("schedule failed");
  gopt::SystemCmdInfo none;
  uint64_t descriptors = 0, resident = 0, pingPong = 0;
  for (auto _ : state) {
    b.resetPreloadState();
    auto t0 = std::chrono::steady_clock::now();
    if (b.s.preloadKernelAndGenDescriptor(none) != gopt::GOPT_SUCCESS) state.SkipWithError("preload failed");
    auto t1 = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  for (const auto& c : b.s.commands()) {
    descriptors += c->dmaDescriptors.size();
    const gopt::NDR& n = static_cast<const gopt::NDR&>(*c);
    resident += n.resident;
    pingPong += n.ping + n.pong;
  }
  state.counters["descs"] = static_cast<double>(descriptors);
  state.counters["resident"] = static_cast<double>(resident);
  state.counters["pingpong"] = static_cast<double>(pingPong);
}
BENCHMARK(BM_GoptPreloadAndDescriptors)->Apply(sizes)->UseManualTime();

// Reference: one pass over the launches into a hash-map load table keyed by "name:id".
static void BM_ReferenceLoadTable(benchmark::State& state) {
  Batch b(static_cast<uint64_t>(state.range(0)), static_cast<uint64_t>(state.range(1)));
  for (auto _ : state) {
    std::unordered_map<std::string, std::pair<uint32_t, uint64_t>> table;
    for (const auto& c : b.s.commands()) {
      const gopt::NDR& n = static_cast<const gopt::NDR&>(*c);
      auto& e = table[n.kernel.name + ":" + std::to_string(n.kernel.id)];
      e.first += 1;
      e.second = n.kernel.programSize;
    }
    benchmark::DoNotOptimize(table.size());
  }
}
BENCHMARK(BM_ReferenceLoadTable)->Apply(sizes);
