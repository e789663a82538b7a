// The engine stand-in's device model: a DMA copy run beside memcpy, the round trip of one
// command to the device and back beside a plain thread hand-off, sub-command memories for tables
// of 10 to 10,000 commands beside copying their descriptors, device allocation with many live
// allocations beside aligned_alloc, and host-kernel launches beside calling the function.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <string.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <ozel_config_control.h>
#include <ozel_engine_control.h>

#include "device_tables.h"

using devtab::Arena;
using devtab::Rec;
using devtab::Sub;
using devtab::SubCmdMems;
using devtab::Table;

namespace {

// The stand-in records every call; the benchmarks drop the record now and then.
void trimCalls(uint32_t v) {
  // True once in 1024 values, at 1024, 2048 and so on, which bounds the record's growth while most
  // iterations pay only for the test.
  if ((v & 1023) == 0) ozEngineClearCalls();
}

uint8_t* host(ikusys_mem* m) { return reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(m->va)); }

// Spins on the stamp word as the back end's wait does.
void waitStamp(ikusys_mem* stamp, uint32_t value) {
  const uint32_t* w = reinterpret_cast<const uint32_t*>(host(stamp));
  // The signed difference keeps the comparison right when the counter wraps: a stamp of 0xFFFFFFFF
  // is still behind a target of 0, because the difference is -1. The acquire load keeps later
  // reads from moving ahead of the wait.
  while (static_cast<int32_t>(__atomic_load_n(w, __ATOMIC_ACQUIRE) - value) < 0) {
  }
}

// One run of a sub-command with stamp value v, waited for as the back end waits.
void runAndWait(DeviceEngine& e, SubCmdMems& s, ikusys_mem* stamp, uint32_t v) {
  // Each run needs a higher v than the one before, as the callers' ++v gives; a value already
  // reached would let waitStamp return at once.
  devtab::runSubs(e, {Sub{1, IKUSYS_DEVICE_OZEL, &s, {}}}, stamp->iova, v);
  waitStamp(stamp, v);
  trimCalls(v);
}

void BM_DeviceEdmaCopy(benchmark::State& state) {
  const uint32_t n = static_cast<uint32_t>(state.range(0));
  OzelEngine e;
  ikusys_mem *src = e.allocMem(n, 128, 0), *dst = e.allocMem(n, 128, 0), *stamp = e.allocMem(16, 16, 0);
  memset(host(src), 0x5A, n);
  Arena a;
  Table t(a);
  Rec& d = a.make(298);
  devtab::edmaCopy(d, devtab::line(src->iova, n), devtab::line(dst->iova, n));
  t.edmaList(t.cmd(), 0x28, {&d});
  // Descriptor, table and sub-command are built once, so the loop measures submission, the copy
  // and the wait for the stamp.
  SubCmdMems s = devtab::makeSubCmd(e, t.finish());
  uint32_t v = 0;
  for (auto _ : state) {
    runAndWait(e, s, stamp, ++v);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * n);
  // Freed before the buffers, because its descriptor still holds their device addresses.
  devtab::freeSubCmd(e, s);
  for (ikusys_mem* m : {src, dst, stamp}) e.freeMem(m);
}
BENCHMARK(BM_DeviceEdmaCopy)->Arg(64)->Arg(1 << 20)->Arg(16 << 20)->UseRealTime();

void BM_Memcpy(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  std::vector<uint8_t> src(n, 0x5A), dst(n, 0);
  for (auto _ : state) {
    memcpy(dst.data(), src.data(), n);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * n);
}
BENCHMARK(BM_Memcpy)->Arg(64)->Arg(1 << 20)->Arg(16 << 20);

// Reference for the round trip: hand a flag to a waiting thread and wait for its answer.
void BM_ThreadHandOff(benchmark::State& state) {
  std::mutex m;
  std::condition_variable cv;
  uint64_t asked = 0, done = 0;
  bool stop = false;
  std::thread worker([&] {
    std::unique_lock<std::mutex> lock(m);
    for (;;) {
      // asked and done are shared under m, and one condition variable serves both directions. The
      // predicate covers wake-ups without new work as well as a request made before the worker
      // starts waiting.
      cv.wait(lock, [&] { return stop || asked > done; });
      if (stop) return;
      done = asked;
      cv.notify_all();
    }
  });
  for (auto _ : state) {
    std::unique_lock<std::mutex> lock(m);
    ++asked;
    cv.notify_all();
    // Waiting releases the mutex, which is what lets the worker take it and answer.
    cv.wait(lock, [&] { return done == asked; });
  }
  {
    // Setting the flag under the mutex keeps the worker from missing it between testing its
    // predicate and going to sleep.
    std::lock_guard<std::mutex> lock(m);
    stop = true;
  }
  cv.notify_all();
  worker.join();
}
BENCHMARK(BM_ThreadHandOff)->UseRealTime();

void BM_DeviceCommandRoundTrip(benchmark::State& state) {
  OzelEngine e;
  ikusys_mem* stamp = e.allocMem(16, 16, 0);
  Arena a;
  Table t(a);
  // A command without any descriptors, so the measured time is the path to the device and back and
  // not work done there.
  t.cmd();
  SubCmdMems s = devtab::makeSubCmd(e, t.finish());
  uint32_t v = 0;
  for (auto _ : state) {
    runAndWait(e, s, stamp, ++v);
  }
  devtab::freeSubCmd(e, s);
  e.freeMem(stamp);
}
BENCHMARK(BM_DeviceCommandRoundTrip)->UseRealTime();

// querySubCmdInfo + fillDesc of a table of n copy commands with one EDMA descriptor each.
void BM_SubCmdFromTable(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  OzelEngine e;
  Arena a;
  Table t(a);
  for (size_t i = 0; i < n; ++i) {
    Rec& d = a.make(298);
    // The addresses are fixed numbers without an allocation behind them. That is enough because
    // this table is only turned into sub-command memories and never run.
    devtab::edmaCopy(d, devtab::line(0x40000000, 64), devtab::line(0x40001000, 64));
    t.edmaList(t.cmd(), 0x28, {&d});
  }
  void* table = t.finish();
  for (auto _ : state) {
    SubCmdMems s = devtab::makeSubCmd(e, table);
    benchmark::DoNotOptimize(s.ok);
    // Releasing the memories and clearing the call record are kept out of the measurement. Pausing
    // has a cost of its own, which weighs most on the 10-command case.
    state.PauseTiming();
    devtab::freeSubCmd(e, s);
    ozEngineClearCalls();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * n);
}
BENCHMARK(BM_SubCmdFromTable)->Arg(10)->Arg(100)->Arg(1000)->Arg(10000);

void BM_MemcpyDescriptors(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  // The destination has 16 spare bytes per descriptor that the copy leaves alone: for n = 10 it
  // copies 2980 bytes into 3140.
  std::vector<uint8_t> src(298 * n, 1), dst(298 * n + 16 * n, 0);
  for (auto _ : state) {
    memcpy(dst.data(), src.data(), src.size());
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * n);
}
BENCHMARK(BM_MemcpyDescriptors)->Arg(10)->Arg(100)->Arg(1000)->Arg(10000);

// allocMem + freeMem of 4 KiB while n other allocations live.
void BM_DeviceAllocFree(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  OzelEngine e;
  std::vector<ikusys_mem*> live;
  // These stay allocated during the loop, so the three arguments show how allocation cost changes
  // with the number of live blocks.
  for (size_t i = 0; i < n; ++i) live.push_back(e.allocMem(64, 16, 0));
  uint32_t v = 0;
  for (auto _ : state) {
    ikusys_mem* m = e.allocMem(4096, 128, 0);
    benchmark::DoNotOptimize(m);
    e.freeMem(m);
    trimCalls(++v);
  }
  for (ikusys_mem* m : live) e.freeMem(m);
}
BENCHMARK(BM_DeviceAllocFree)->Arg(0)->Arg(1000)->Arg(10000);

void BM_AlignedAllocFree(benchmark::State& state) {
  for (auto _ : state) {
    // The size is a multiple of the alignment, 32 * 128, and both match the device allocation
    // above.
    void* p = aligned_alloc(128, 4096);
    benchmark::DoNotOptimize(p);
    free(p);
  }
}
BENCHMARK(BM_AlignedAllocFree);

void emptyKernel(void* const* args, const uint32_t*, uint32_t, const size_t* gid, const size_t*, const size_t*,
                 const size_t*, const size_t*) {
  benchmark::DoNotOptimize(args);
  benchmark::DoNotOptimize(gid);
}

// One launch of n work items with two buffer arguments.
void BM_HostKernelLaunch(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  // Returns emptyKernel for whatever name is asked, so the launch runs a function that does almost
  // nothing and the cost left is the launch itself.
  ozEngineSetKernelResolver([](const char*) -> OzHostKernelFn { return emptyKernel; });
  OzelEngine e;
  OzHostKernelLayout lay;
  lay.header_size = 16;
  lay.body_size = 16;
  const uint64_t global_ptr = 0x400 | (1ull << 25) | 0x80000;
  lay.args = {{global_ptr, 8, 0}, {global_ptr, 8, 0}};
  const std::vector<uint8_t> code = ozHostKernelCode("bench", &lay);
  ikusys_mem *code_mem = e.allocMem(code.size(), 16, 8), *table = e.allocMem(32, 16, 0), *stamp = e.allocMem(16, 16, 0);
  memcpy(host(code_mem), code.data(), code.size());
  // The last two words are the buffer arguments. Both point to the table itself, which is enough
  // because emptyKernel never reads through them.
  const uint32_t words[6] = {3, 5, 9, 0, table->iova, table->iova};
  memcpy(host(table), words, sizeof words);
  // The group size must divide n: 64 items form one group of 64, while 10000 leaves a remainder of
  // 16 with 64 and so uses 100 groups of 100.
  size_t zero[3] = {0, 0, 0}, global[3] = {n, 1, 1}, local[3] = {n % 64 == 0 ? size_t{64} : size_t{100}, 1, 1};
  Arena a;
  Table t(a);
  Rec& k = t.kernel();
  k.u32(0x000, 5).u64(0x010, code.size()).u32(0x018, code_mem->iova).u8(0x01C, 1).u32(0x020, 9).u32(0x028, 1);
  // The record stores the addresses of these arrays and not their values, so they are kept in
  // scope for the whole benchmark.
  k.u64(0x030, reinterpret_cast<uintptr_t>(zero)).u64(0x038, reinterpret_cast<uintptr_t>(global));
  k.u64(0x040, reinterpret_cast<uintptr_t>(local)).u64(0x058, n / local[0]).u64(0x060, 1).u64(0x068, 1);
  k.u32(0x080, table->iova);
  SubCmdMems s = devtab::makeSubCmd(e, t.finish(0x11, 3));
  uint32_t v = 0;
  for (auto _ : state) {
    runAndWait(e, s, stamp, ++v);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * n);
  if (!ozEngineDeviceErrors().empty()) state.SkipWithError(ozEngineDeviceErrors()[0].c_str());
  devtab::freeSubCmd(e, s);
  for (ikusys_mem* m : {code_mem, table, stamp}) e.freeMem(m);
  // The resolver is set for the engine as a whole and not for e, so it is cleared to keep it from
  // reaching later benchmarks.
  ozEngineSetKernelResolver(nullptr);
}
BENCHMARK(BM_HostKernelLaunch)->Arg(64)->Arg(10000)->UseRealTime();

void BM_DirectKernelCalls(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  void* args[2] = {nullptr, nullptr};
  uint32_t sizes[2] = {0, 0};
  OzHostKernelFn fn = emptyKernel;
  // Hides the pointer's value from the compiler, so the loop makes real indirect calls instead of
  // inlining the empty function.
  benchmark::DoNotOptimize(fn);
  for (auto _ : state) {
    size_t gid[3] = {0, 0, 0}, one[3] = {1, 1, 1};
    for (size_t i = 0; i < n; ++i) {
      gid[0] = i;
      fn(args, sizes, 2, gid, one, gid, one, one);
    }
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * n);
}
BENCHMARK(BM_DirectKernelCalls)->Arg(64)->Arg(10000);

}  // namespace
