// Buffer creation and release through the exported API with 0, 1,000 and 10,000 other live
// buffers in the context: the pair must not grow with the number of live buffers. A plain
// malloc and free of the same size is the reference.
#include <benchmark/benchmark.h>

#include <pthread.h>
#include <stdlib.h>

#include <vector>

#include <CL/cl.h>
#include <ozel_config_control.h>

#include "rt_config.h"
#include "rt_mem.h"

namespace {

cl_context makeContext() {
  cl_platform_id platform = nullptr;
  cl_device_id device = nullptr;
  if (clGetPlatformIDs(1, &platform, nullptr) != CL_SUCCESS) return nullptr;
  if (clGetDeviceIDs(platform, CL_DEVICE_TYPE_ALL, 1, &device, nullptr) != CL_SUCCESS) return nullptr;
  cl_int err = 0;
  cl_context ctx = clCreateContext(nullptr, 1, &device, nullptr, nullptr, &err);
  return err == CL_SUCCESS ? ctx : nullptr;
}

}  // namespace

static void BM_CreateReleaseBuffer4K(benchmark::State& state) {
  ozCfgSetU32(CFG_KEY_LOG_MASK, 0);
  cl_context ctx = makeContext();
  if (!ctx) {
    state.SkipWithError("no context");
    return;
  }
  std::vector<cl_mem> live(static_cast<size_t>(state.range(0)));
  cl_int err = 0;
  for (cl_mem& m : live) m = clCreateBuffer(ctx, CL_MEM_READ_WRITE, 4096, nullptr, &err);
  for (auto _ : state) {
    cl_mem m = clCreateBuffer(ctx, CL_MEM_READ_WRITE, 4096, nullptr, &err);
    benchmark::DoNotOptimize(m);
    clReleaseMemObject(m);
  }
  if (err != CL_SUCCESS) state.SkipWithError("creation failed");
  for (cl_mem m : live) clReleaseMemObject(m);
  clReleaseContext(ctx);
}
BENCHMARK(BM_CreateReleaseBuffer4K)->Arg(0)->Arg(1000)->Arg(10000);

static void BM_MallocFree4K(benchmark::State& state) {
  for (auto _ : state) {
    void* p = malloc(4096);
    benchmark::DoNotOptimize(p);
    free(p);
  }
}
BENCHMARK(BM_MallocFree4K);

// The reference for a buffer's creation and release: the records it needs (the memory-object
// record, its cell, its automatic name and its pending-command list head) allocated and freed,
// with its mutex and condition set up and destroyed.
static void BM_BufferRecordsReference(benchmark::State& state) {
  for (auto _ : state) {
    auto* rec = static_cast<_rt_mem*>(malloc(sizeof(_rt_mem)));
    void* cell = malloc(sizeof(_cl_mem));
    void* name = malloc(RT_MEM_AUTO_NAME_SIZE);
    void* list = malloc(sizeof(_cl_event_list));
    pthread_mutex_init(&rec->mutex, nullptr);
    pthread_cond_init(&rec->cond, nullptr);
    benchmark::DoNotOptimize(rec);
    benchmark::DoNotOptimize(cell);
    pthread_cond_destroy(&rec->cond);
    pthread_mutex_destroy(&rec->mutex);
    free(list);
    free(name);
    free(cell);
    free(rec);
  }
}
BENCHMARK(BM_BufferRecordsReference);
