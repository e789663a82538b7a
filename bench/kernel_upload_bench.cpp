// Kernel code upload: a private instance per upload (de-duplication off), an upload that finds
// its code in the registry (digest, byte compare, count), an upload that adds a registry entry,
// beside a plain allocate-and-copy of the same bytes.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include <ozel_config_control.h>

#include "oz_kernel_inst.h"
#include "rt_build_info.h"
#include "rt_config.h"

namespace {

// Builds a minimal record holding just a name. The length of 2 covers the letter and its
// terminating null, and strdup gives the record a heap copy instead of a pointer to the literal.
_kernel_build_info* newRecord() {
  _kernel_build_info* k = rtAllocKernelInfo();
  k->setU64(KBI_NAME_LEN, 2);
  k->setPtr(KBI_NAME, strdup("k"));
  return k;
}

// rtFreeKernelInfos takes an array of records, so the single record is wrapped in a one-element
// list. The list comes from malloc and is handed over with the record, so neither may be used
// afterwards.
void freeRecord(_kernel_build_info* k) {
  auto** list = static_cast<_kernel_build_info**>(malloc(sizeof(_kernel_build_info*)));
  list[0] = k;
  rtFreeKernelInfos(0, list, 1);
}

std::vector<uint8_t> code(size_t n) {
  std::vector<uint8_t> c(n);
  // The pattern depends on the index alone, so equal sizes give equal code: bytes 0 and 1 are 5
  // and 18, and byte 20 wraps from 265 to 9.
  for (size_t i = 0; i < n; ++i) c[i] = static_cast<uint8_t>(i * 13 + 5);
  return c;
}

// Times the upload and the release together. Releasing in each iteration lets the same record take
// the next upload; the record itself stays with the caller.
void uploadAndFree(benchmark::State& state, _kernel_build_info* k, const std::vector<uint8_t>& c) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(ozCopyKernelToDevice(0, k, c.data(), static_cast<uint32_t>(c.size())));
    ozFreeExecResource(0, k);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(c.size()));
}

}  // namespace

static void BM_UploadPrivate(benchmark::State& state) {
  ozCfgSetU32(CFG_KEY_KERNEL_INSTANCE_DEDUP, 0);
  const std::vector<uint8_t> c = code(static_cast<size_t>(state.range(0)));
  _kernel_build_info* k = newRecord();
  uploadAndFree(state, k, c);
  freeRecord(k);
}
BENCHMARK(BM_UploadPrivate)->Arg(4096)->Arg(65536);

static void BM_UploadSharedHit(benchmark::State& state) {
  ozCfgSetU32(CFG_KEY_KERNEL_INSTANCE_DEDUP, 1);
  const std::vector<uint8_t> c = code(static_cast<size_t>(state.range(0)));
  // One holder keeps the entry, so every timed upload finds it.
  _kernel_build_info* holder = newRecord();
  ozCopyKernelToDevice(0, holder, c.data(), static_cast<uint32_t>(c.size()));
  _kernel_build_info* k = newRecord();
  uploadAndFree(state, k, c);
  freeRecord(k);
  // The holder has to outlive the timed loop: released earlier, it would leave each upload to add
  // the entry anew.
  freeRecord(holder);
  // The setting outlives this function, so it goes back to 0 for whatever runs next.
  ozCfgSetU32(CFG_KEY_KERNEL_INSTANCE_DEDUP, 0);
}
BENCHMARK(BM_UploadSharedHit)->Arg(4096)->Arg(65536);

static void BM_UploadSharedNew(benchmark::State& state) {
  ozCfgSetU32(CFG_KEY_KERNEL_INSTANCE_DEDUP, 1);
  const std::vector<uint8_t> c = code(static_cast<size_t>(state.range(0)));
  _kernel_build_info* k = newRecord();
  // No other record holds this code, so each release in the loop gives up its last use and the
  // next upload registers it again.
  uploadAndFree(state, k, c);
  freeRecord(k);
  ozCfgSetU32(CFG_KEY_KERNEL_INSTANCE_DEDUP, 0);
}
BENCHMARK(BM_UploadSharedNew)->Arg(4096)->Arg(65536);

static void BM_MallocMemcpyReference(benchmark::State& state) {
  const std::vector<uint8_t> c = code(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    // aligned_alloc expects a size that is a multiple of the alignment, hence the rounding: 4097
    // would become 4224, while 4096 and 65536 stay as they are.
    void* dst = aligned_alloc(128, (c.size() + 127) / 128 * 128);
    memcpy(dst, c.data(), c.size());
    benchmark::DoNotOptimize(dst);
    free(dst);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(c.size()));
}
BENCHMARK(BM_MallocMemcpyReference)->Arg(4096)->Arg(65536);
