// Memory-object lifetime through the exported API: a retain and release pair, an information
// query, the final release of a buffer with and without device memory prepared on first use, and
// a sampler's creation and release. A mutex lock and unlock pair is the reference for the pair.
#include <benchmark/benchmark.h>

#include <pthread.h>

#include <CL/cl.h>
#include <ozel_config_control.h>

#include "rt_config.h"
#include "rt_device.h"
#include "rt_handle.h"
#include "rt_mem.h"

namespace {

struct Env {
  cl_device_id device = nullptr;
  cl_context context = nullptr;
  Env() {
    ozCfgSetU32(CFG_KEY_LOG_MASK, 0);
    cl_platform_id platform = nullptr;
    if (clGetPlatformIDs(1, &platform, nullptr) != CL_SUCCESS) return;
    if (clGetDeviceIDs(platform, CL_DEVICE_TYPE_ALL, 1, &device, nullptr) != CL_SUCCESS) return;
    cl_int err = 0;
    context = clCreateContext(nullptr, 1, &device, nullptr, nullptr, &err);
  }
  ~Env() {
    if (context) clReleaseContext(context);
  }
};

}  // namespace

static void BM_RetainReleaseMemObject(benchmark::State& state) {
  Env env;
  cl_mem m = clCreateBuffer(env.context, CL_MEM_READ_WRITE, 4096, nullptr, nullptr);
  if (!m) {
    state.SkipWithError("no buffer");
    return;
  }
  for (auto _ : state) {
    clRetainMemObject(m);
    clReleaseMemObject(m);
  }
  clReleaseMemObject(m);
}
BENCHMARK(BM_RetainReleaseMemObject);

static void BM_MutexLockUnlock(benchmark::State& state) {
  pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
  for (auto _ : state) {
    pthread_mutex_lock(&mutex);
    pthread_mutex_unlock(&mutex);
  }
}
BENCHMARK(BM_MutexLockUnlock);

static void BM_GetMemObjectInfoSize(benchmark::State& state) {
  Env env;
  cl_mem m = clCreateBuffer(env.context, CL_MEM_READ_WRITE, 4096, nullptr, nullptr);
  if (!m) {
    state.SkipWithError("no buffer");
    return;
  }
  size_t size = 0;
  for (auto _ : state) {
    clGetMemObjectInfo(m, CL_MEM_SIZE, sizeof(size), &size, nullptr);
    benchmark::DoNotOptimize(size);
  }
  clReleaseMemObject(m);
}
BENCHMARK(BM_GetMemObjectInfoSize);

// Arg 0: released unused; 1: device memory prepared first, as a command would, then freed.
static void BM_CreatePrepareRelease4K(benchmark::State& state) {
  Env env;
  _rt_device* dev = rtDeviceRecord();
  const bool prepare = state.range(0) != 0;
  for (auto _ : state) {
    cl_mem m = clCreateBuffer(env.context, CL_MEM_READ_WRITE, 4096, nullptr, nullptr);
    if (prepare) {
      auto* rec = static_cast<_rt_mem*>(rtGetObjFromHandle(rtHandleOf(m)));
      pthread_mutex_lock(&rec->mutex);
      rtPrepareDevMem(rec, dev->info, env.device, false);
      pthread_mutex_unlock(&rec->mutex);
    }
    clReleaseMemObject(m);
  }
}
BENCHMARK(BM_CreatePrepareRelease4K)->Arg(0)->Arg(1);

static void BM_CreateReleaseSampler(benchmark::State& state) {
  Env env;
  for (auto _ : state) {
    cl_sampler s = clCreateSampler(env.context, CL_TRUE, CL_ADDRESS_CLAMP, CL_FILTER_LINEAR, nullptr);
    benchmark::DoNotOptimize(s);
    clReleaseSampler(s);
  }
}
BENCHMARK(BM_CreateReleaseSampler);
