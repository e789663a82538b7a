// Ring buffers: acquiring and releasing small blocks in steady state (reorganisations included,
// as the cursor wraps), beside malloc/free of the same sizes; and the cost of one reorganisation
// of a ring holding 10,000 blocks.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <string.h>

#include <vector>

#include <ozel_config_control.h>

#include "oz_ringbuf.h"
#include "rt_config.h"

namespace {

void quiet() { ozCfgSetU32(CFG_KEY_LOG_MASK, 0); }

// Ring of the back end's default size; owners release in turn so the ring keeps wrapping.
void BM_RingBufAcquireRelease(benchmark::State& state) {
  quiet();
  const uint32_t len = static_cast<uint32_t>(state.range(0));
  OzRingBuf* rb = nullptr;
  _ozSetOneRingBuffer(&rb, "Argument_Tbl", 1u << 20);
  constexpr size_t kOwners = 64;
  std::vector<_rt_batch_buffer_info> owners(kOwners);
  size_t i = 0;
  for (auto _ : state) {
    _rt_batch_buffer_info& o = owners[i++ % kOwners];
    ozRingBufRelease(o);
    uint64_t p = ozRingBufAcquire(rb, len, 128, o);
    benchmark::DoNotOptimize(p);
    if (!p) state.SkipWithError("ring exhausted in steady state");
  }
  for (auto& o : owners) ozRingBufRelease(o);
  _ozReleaseOneRingBuffer(&rb, "Argument_Tbl");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RingBufAcquireRelease)->Arg(64)->Arg(512);

void BM_MallocFreeReference(benchmark::State& state) {
  const size_t len = static_cast<size_t>(state.range(0));
  constexpr size_t kSlots = 64;
  void* slots[kSlots] = {};
  size_t i = 0;
  for (auto _ : state) {
    void*& s = slots[i++ % kSlots];
    free(s);
    s = aligned_alloc(128, (len + 127) / 128 * 128);
    benchmark::DoNotOptimize(s);
  }
  for (void* s : slots) free(s);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MallocFreeReference)->Arg(64)->Arg(512);

// 10,000 blocks, every second one released (range 0 = 2) or all of them (range 0 = 1): the walk
// visits every header and coalesces the free ones. The ring's bytes and cursor are restored
// outside the timing before every run.
void BM_RingBufReorganize10k(benchmark::State& state) {
  quiet();
  constexpr size_t kBlocks = 10000;
  constexpr uint32_t kLen = 48;  // 64 bytes with the header
  const size_t step = static_cast<size_t>(state.range(0));
  OzRingBuf* rb = nullptr;
  _ozSetOneRingBuffer(&rb, "Const_Pool", kBlocks * 64 + 4096);
  std::vector<_rt_batch_buffer_info> owners(kBlocks);
  for (size_t b = 0; b < kBlocks; ++b)
    if (!ozRingBufAcquire(rb, kLen, 16, owners[b])) state.SkipWithError("ring too small");
  for (size_t b = 0; b < kBlocks; b += step) ozRingBufRelease(owners[b]);

  const size_t bytes = rb->size;
  std::vector<uint8_t> saved(bytes);
  auto* mem = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(rb->base));
  memcpy(saved.data(), mem, bytes);
  const OzRingBuf cursor = *rb;
  for (auto _ : state) {
    state.PauseTiming();
    memcpy(mem, saved.data(), bytes);
    rb->tail = cursor.tail;
    rb->head = cursor.head;
    rb->used = cursor.used;
    state.ResumeTiming();
    ozRingBufReorganize(rb);
    benchmark::DoNotOptimize(rb->tail);
  }
  for (auto& o : owners) o.ring_buffer_usage_info.clear();
  _ozReleaseOneRingBuffer(&rb, "Const_Pool");
  state.SetItemsProcessed(state.iterations() * kBlocks);
}
BENCHMARK(BM_RingBufReorganize10k)->Arg(2)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
