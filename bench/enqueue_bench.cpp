// Buffer commands through the exported API: a small write with a finish (rtFinish, what clFinish
// runs inside its frame, and clFinish itself), a marker waited for, a small blocking read, and a
// large write with a finish beside a plain memcpy of the same size; a thread ping-pong through a
// condition variable is the reference for the hand-offs. The commands run on worker threads, so
// the times are wall clock.
#include <benchmark/benchmark.h>

#include <string.h>

#include <condition_variable>
#include <mutex>
#include <thread>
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

// The same through the exported clFinish, as an application calls it.
void BM_Write4KClFinish(benchmark::State& state) {
  Env env(kSmall);
  if (!env.ok) return state.SkipWithError("no queue");
  std::vector<uint8_t> src(kSmall, 0x5A);
  for (auto _ : state) {
    clEnqueueWriteBuffer(env.queue, env.buf, CL_FALSE, 0, kSmall, src.data(), 0, nullptr, nullptr);
    clFinish(env.queue);
  }
}
BENCHMARK(BM_Write4KClFinish)->Unit(benchmark::kMicrosecond)->UseRealTime();

// A marker that a worker completes while the application waits for it.
void BM_MarkerWaitForEvents(benchmark::State& state) {
  Env env(kSmall);
  if (!env.ok) return state.SkipWithError("no queue");
  for (auto _ : state) {
    cl_event ev = nullptr;
    clEnqueueMarkerWithWaitList(env.queue, 0, nullptr, &ev);
    clWaitForEvents(1, &ev);
    clReleaseEvent(ev);
  }
}
BENCHMARK(BM_MarkerWaitForEvents)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The reference for a hand-off to a worker and back: a std::thread woken through a condition
// variable, which wakes the caller the same way.
void BM_ThreadPingPongReference(benchmark::State& state) {
  std::mutex m;
  std::condition_variable cv;
  int turn = 0;  // 1: the worker's, 2: back to the caller
  bool stop = false;
  std::thread worker([&] {
    std::unique_lock<std::mutex> lock(m);
    for (;;) {
      cv.wait(lock, [&] { return turn == 1 || stop; });
      if (stop) return;
      turn = 2;
      cv.notify_all();
    }
  });
  for (auto _ : state) {
    std::unique_lock<std::mutex> lock(m);
    turn = 1;
    cv.notify_all();
    cv.wait(lock, [&] { return turn == 2; });
  }
  {
    std::lock_guard<std::mutex> lock(m);
    stop = true;
  }
  cv.notify_all();
  worker.join();
}
BENCHMARK(BM_ThreadPingPongReference)->Unit(benchmark::kMicrosecond)->UseRealTime();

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
