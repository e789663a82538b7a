// The OpenCL C compiler binding: a call through a cached wrapper beside a direct call of the
// same library function, option splitting, a whole build of a small program, and adding a
// kernel to the debug-information list.
#include <benchmark/benchmark.h>

#include <dlfcn.h>

#include <cstdlib>
#include <cstring>

#include "oz_ci.h"
#include "oz_compiler.h"
#include "oz_debuginfo.h"
#include "rt_dl.h"
#include "rt_build_info.h"
#include "zrv_vpu.h"

namespace {

// Times the compiler binding from its smallest step to its largest: one wrapped library call
// against the same function reached through dlsym, option splitting, a full build of this
// two-kernel source, and insertion into a debug list. The benchmarks share only this source text,
// and each makes and frees its own records.
const char* kSource =
    "struct pair { int a; float4 b; };\n"
    "kernel void scale(global float4* out, constant float* in, float k, struct pair p) {}\n"
    "kernel void copy(global uchar* d, const global uchar* s) {}\n";

void BM_WrapperCall(benchmark::State& state) {
  qkGetTySize(0x35);  // resolves the entry once
  for (auto _ : state) benchmark::DoNotOptimize(qkGetTySize(0x35));
}
BENCHMARK(BM_WrapperCall);

void BM_DirectCall(benchmark::State& state) {
  void* h = rtLoadLibraryBesideRuntime("libozel_clc_cl_compiler.so", RTLD_LAZY);
  // Looked up once outside the loop, so only the indirect call is timed. The pointer is valid
  // until dlclose.
  auto fn = reinterpret_cast<int32_t (*)(uint64_t)>(dlsym(h, "qkGetTySize"));
  for (auto _ : state) benchmark::DoNotOptimize(fn(0x35));
  dlclose(h);
}
BENCHMARK(BM_DirectCall);

void BM_SplitBuildOptions(benchmark::State& state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(ozSplitBuildOptions("+ -D X=1 -I dir -cl-fast-relaxed-math -w"));
}
BENCHMARK(BM_SplitBuildOptions);

void BM_BuildSmallProgram(benchmark::State& state) {
  for (auto _ : state) {
    _cl_build_info* bi = rtCreateBuildInfo();
    _kernel_build_info** ks = zrvVpuBuild(kSource, nullptr, nullptr, "-D X=1", bi, 0);
    benchmark::DoNotOptimize(ks);
    // Freeing is part of the timed cycle. The kernels go first because their count is read from
    // bi.
    rtFreeKernelInfos(0, ks, bi->kernel_count);
    rtFreeBuildInfo(0, bi);
  }
}
BENCHMARK(BM_BuildSmallProgram);

void BM_AddKernelToDebugList(benchmark::State& state) {
  OZELDbgList* list = ozAllocDbgList();
  uint8_t code[64] = {};
  OZELELFSection s{};
  strcpy(s.name, ".text");
  s.type = 1;
  s.data = code;
  s.size = sizeof code;
  OZELELF elf{OZELELF_MAGIC, 0, 0, 1, &s};
  OZELELFBin bin = ozelELFSave(&elf);
  _kernel_build_info* k = rtAllocKernelInfo();
  k->setPtr(KBI_ELF, bin.data);
  k->setU64(KBI_ELF_SIZE, bin.size);
  uint32_t n = 0;
  // The list is never emptied between iterations, so it grows during the run, and ++n gives each
  // insertion a new number, starting at 1.
  for (auto _ : state) benchmark::DoNotOptimize(ozAddKernelInfoToDbgList(list, 1, ++n, k, 0x1000, 0));
  // The image belongs to bin and is freed through it, so the record must drop its pointer before
  // either is released.
  k->setPtr(KBI_ELF, nullptr);
  ozelELFFreeBin(bin);
  auto** one = static_cast<_kernel_build_info**>(malloc(sizeof(void*)));
  one[0] = k;
  rtFreeKernelInfos(0, one, 1);
  ozFreeDbgList(list);
}
BENCHMARK(BM_AddKernelToDebugList);

}  // namespace
