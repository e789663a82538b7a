// CI kernel creation: linking a kernel of a CI program at kernel creation, creating it again
// from a record that already holds code, and opening a linked CI kernel binary; beside a plain
// copy of the same code bytes.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <ozel_ci_compiler.h>

#include "oz_ci.h"
#include "rt_build_info.h"
#include "zrv_vpu_kernel.h"

namespace {

constexpr size_t kCodeBytes = 4096;

void* benchAlloc(uint64_t n) { return malloc(n); }

// A compile-output list with one kernel of kCodeBytes of code, made by the CI compiler itself.
std::vector<uint8_t> compiledList() {
  std::string src = "kernel k 64 1 1\narg dst int* 0x8000403\narg n int 0x3\ncode ";
  for (size_t i = 0; i < kCodeBytes; ++i) src += "a5";
  src += "\nconst 0102030405060708\nlocal 64 01\nstack 1024\nelf\n";
  ozLoadCiCompiler();
  ciCompileOutList* list = nullptr;
  ciCompile(ozCiCompContext(), src.c_str(), 0, nullptr, 0, nullptr, &list);
  ciStream* ws = ciCreateWriteStream(benchAlloc);
  ciSerializeCompileOutList(ws, ozCiCompContext(), list, nullptr);
  uint32_t size = 0;
  uint8_t* bytes = static_cast<uint8_t*>(ciFlushWriteStream(ws, &size));
  std::vector<uint8_t> out(bytes, bytes + size);
  free(bytes);
  ciFreeReadWriteStream(ws);
  ciFreeCompileOutList(&list);
  return out;
}

_kernel_build_info* newRecord() {
  _kernel_build_info* k = rtAllocKernelInfo();
  k->setU64(KBI_NAME_LEN, 2);
  k->setPtr(KBI_NAME, strdup("k"));
  k->setU32(KBI_TOOLCHAIN, RT_TOOLCHAIN_CODELINE);
  return k;
}

void freeRecord(_kernel_build_info* k) {
  auto** list = static_cast<_kernel_build_info**>(malloc(sizeof(_kernel_build_info*)));
  list[0] = k;
  rtFreeKernelInfos(0, list, 1);
}

_cl_build_info* programRecord(const std::vector<uint8_t>& input) {
  _cl_build_info* bi = rtCreateBuildInfo();
  bi->binary_count = 1;
  bi->binaries = static_cast<void**>(calloc(1, sizeof(void*)));
  bi->binary_sizes = static_cast<uint32_t*>(calloc(1, sizeof(uint32_t)));
  bi->binaries[0] = malloc(input.size());
  memcpy(bi->binaries[0], input.data(), input.size());
  bi->binary_sizes[0] = static_cast<uint32_t>(input.size());
  return bi;
}

}  // namespace

static void BM_LinkCiKernelAtCreation(benchmark::State& state) {
  _cl_build_info* bi = programRecord(compiledList());
  for (auto _ : state) {
    _kernel_build_info* k = newRecord();
    benchmark::DoNotOptimize(zrvVpuCreateCIKernel(0, k, bi, nullptr, 0, 1));
    freeRecord(k);
  }
  rtFreeBuildInfo(0, bi);
  state.SetBytesProcessed(int64_t(state.iterations()) * kCodeBytes);
}
BENCHMARK(BM_LinkCiKernelAtCreation);

static void BM_CreateAlreadyLinkedCiKernel(benchmark::State& state) {
  _cl_build_info* bi = programRecord(compiledList());
  _kernel_build_info* k = newRecord();
  zrvVpuCreateCIKernel(0, k, bi, nullptr, 0, 1);
  for (auto _ : state) benchmark::DoNotOptimize(zrvVpuCreateCIKernel(0, k, bi, nullptr, 0, 2));
  freeRecord(k);
  rtFreeBuildInfo(0, bi);
}
BENCHMARK(BM_CreateAlreadyLinkedCiKernel);

static void BM_CiKernelFromBinary(benchmark::State& state) {
  // A kernel binary is the one compile output of a list under its own magic.
  std::vector<uint8_t> list = compiledList();
  std::vector<uint8_t> bin(list.begin(), list.begin() + 8);
  memcpy(bin.data(), "CIKB", 4);
  bin.insert(bin.end(), list.begin() + 12, list.end());
  for (auto _ : state) {
    _kernel_build_info* k = newRecord();
    benchmark::DoNotOptimize(zrvVpuCreateKernelWithBinary(0, k, bin.data(), bin.size(), 1));
    freeRecord(k);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kCodeBytes);
}
BENCHMARK(BM_CiKernelFromBinary);

static void BM_MemcpyCodeReference(benchmark::State& state) {
  std::vector<uint8_t> src(kCodeBytes, 0xa5);
  for (auto _ : state) {
    void* dst = malloc(kCodeBytes);
    memcpy(dst, src.data(), kCodeBytes);
    benchmark::DoNotOptimize(dst);
    free(dst);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kCodeBytes);
}
BENCHMARK(BM_MemcpyCodeReference);
