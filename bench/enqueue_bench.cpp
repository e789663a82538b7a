// Buffer commands through the exported API: a small write with a finish, a small blocking read,
// and a large write with a finish beside a plain memcpy of the same size. The finish is rtFinish,
// what clFinish runs inside its frame. The commands run on worker threads, so the times are wall
// clock.
#include <benchmark/benchmark.h>

#include <string.h>

#include <vector>

#include <CL/cl.h>
#include <ozel_config_control.h>

#include "rt_config.h"
#include "rt_flush.h"

namespace {

struct Env {
  cl_device_id device = nullptr;
  cl_context ctx = nullptr;
  cl_command_queue queue = nullptr;
  cl_mem buf = nullptr;
  bool ok = false;

  explicit Env(size_t size) {
    ozCfgSetU32(CFG_KEY_LOG_MASK, 0);
    cl_platform_id platform = nullptr;
    cl_int err = 1;
    if (clGetPlatformIDs(1, &platform, nullptr) != CL_SUCCESS) return;
    if (clGetDeviceIDs(platform, CL_DEVICE_TYPE_ALL, 1, &device, nullptr) != CL_SUCCESS) return;
    ctx = clCreateContext(nullptr, 1, &device, nullptr, nullptr, &err);
    if (err != CL_SUCCESS) return;
    queue = clCreateCommandQueue(ctx, device, 0, &err);
    if (err != CL_SUCCESS) return;
    buf = clCreateBuffer(ctx, 0, size, nullptr, &err);
    ok = err == CL_SUCCESS;
  }
  ~Env() {
    if (buf) clReleaseMemObject(buf);
    if (queue) clReleaseCommandQueue(queue);
    if (ctx) clReleaseContext(ctx);
  }
};

constexpr size_t kSmall = 4096;
constexpr size_t kBig = 64u << 20;

void BM_Write4KFinish(benchmark::State& state) {
  Env env(kSmall);
  if (!env.ok) return state.SkipWithError("no queue");
  std::vector<uint8_t> src(kSmall, 0x5A);
  for (auto _ : state) {
    clEnqueueWriteBuffer(env.queue, env.buf, CL_FALSE, 0, kSmall, src.data(), 0, nullptr, nullptr);
    rtFinish(env.queue);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kSmall);
}
BENCHMARK(BM_Write4KFinish)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_Read4KBlocking(benchmark::State& state) {
  Env env(kSmall);
  if (!env.ok) return state.SkipWithError("no queue");
  std::vector<uint8_t> dst(kSmall, 0);
  for (auto _ : state) {
    clEnqueueReadBuffer(env.queue, env.buf, CL_TRUE, 0, kSmall, dst.data(), 0, nullptr, nullptr);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kSmall);
}
BENCHMARK(BM_Read4KBlocking)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_Write64MFinish(benchmark::State& state) {
  Env env(kBig);
  if (!env.ok) return state.SkipWithError("no queue");
  std::vector<uint8_t> src(kBig, 0x5A);
  for (auto _ : state) {
    clEnqueueWriteBuffer(env.queue, env.buf, CL_FALSE, 0, kBig, src.data(), 0, nullptr, nullptr);
    rtFinish(env.queue);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kBig);
}
BENCHMARK(BM_Write64MFinish)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Memcpy64M(benchmark::State& state) {
  std::vector<uint8_t> src(kBig, 0x5A), dst(kBig, 0);
  for (auto _ : state) {
    memcpy(dst.data(), src.data(), kBig);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kBig);
}
BENCHMARK(BM_Memcpy64M)->Unit(benchmark::kMillisecond);

}  // namespace
