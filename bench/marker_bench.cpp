// Marker and native-kernel costs with log mask 0: a marker enqueued and completed (inside the call
// with thread-less pools, and on the worker threads with the caller waiting), a native kernel
// with 0, 2 and 8 memory objects, and the argument block alone beside a plain memcpy of the
// application's block; a flood of whole-queue markers behind a blocked write beside a list of as
// many nodes.
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <stdlib.h>
#include <string.h>

#include <list>
#include <vector>

#include <ozel_config_control.h>

#include "rt_config.h"
#include "rt_event.h"
#include "rt_global.h"
#include "rt_native_kernel.h"

namespace {
constexpr uint32_t kInlinePools = 1u << 8;

struct BenchQueue {
  cl_context ctx = nullptr;
  cl_command_queue q = nullptr;
  explicit BenchQueue(uint32_t runtime_flags) {
    if (!pRtGbl) rtRuntimeInit();
    ozCfgSetU32(CFG_KEY_LOG_MASK, 0);
    ozCfgSetU32(CFG_KEY_RUNTIME_FLAGS, runtime_flags);
    cl_platform_id platform = nullptr;
    cl_device_id device = nullptr;
    clGetPlatformIDs(1, &platform, nullptr);
    clGetDeviceIDs(platform, CL_DEVICE_TYPE_ALL, 1, &device, nullptr);
    ctx = clCreateContext(nullptr, 1, &device, nullptr, nullptr, nullptr);
    q = clCreateCommandQueue(ctx, device, 0, nullptr);
  }
  ~BenchQueue() {
    clReleaseCommandQueue(q);
    clReleaseContext(ctx);
    ozCfgClear(CFG_KEY_RUNTIME_FLAGS);
  }
};

// Until the event's status is final, on its condition.
void waitDone(cl_event ev) {
  _rt_event* e = rtGetEventRecord(ev);
  RT_EVENT_LOCK(e);
  while (e->cmd_exec_status > 0) {
    e->signaled = 0;
    RT_COND_WAIT(e->cond, e->mutex);
  }
  RT_EVENT_UNLOCK(e);
}

void CL_CALLBACK nopKernel(void* args) { benchmark::DoNotOptimize(args); }
}  // namespace

static void BM_MarkerInline(benchmark::State& state) {
  BenchQueue b(kInlinePools);
  for (auto _ : state) {
    cl_event ev = nullptr;
    clEnqueueMarkerWithWaitList(b.q, 0, nullptr, &ev);
    clReleaseEvent(ev);
  }
}
BENCHMARK(BM_MarkerInline);

static void BM_MarkerOnWorkers(benchmark::State& state) {
  BenchQueue b(0);
  for (auto _ : state) {
    cl_event ev = nullptr;
    clEnqueueMarkerWithWaitList(b.q, 0, nullptr, &ev);
    waitDone(ev);
    clReleaseEvent(ev);
  }
}
BENCHMARK(BM_MarkerOnWorkers)->UseRealTime();

static void BM_NativeKernelInline(benchmark::State& state) {
  BenchQueue b(kInlinePools);
  const cl_uint n = static_cast<cl_uint>(state.range(0));
  std::vector<cl_mem> mems;
  std::vector<void*> args(n + 1, nullptr);
  std::vector<const void*> locs;
  for (cl_uint i = 0; i < n; ++i) {
    mems.push_back(clCreateBuffer(b.ctx, CL_MEM_READ_WRITE, 256, nullptr, nullptr));
    locs.push_back(&args[i]);
  }
  const size_t cb = args.size() * sizeof(void*);
  for (auto _ : state) {
    cl_event ev = nullptr;
    clEnqueueNativeKernel(b.q, nopKernel, args.data(), cb, n, n ? mems.data() : nullptr, n ? locs.data() : nullptr, 0,
                          nullptr, &ev);
    clReleaseEvent(ev);
  }
  for (cl_mem m : mems) clReleaseMemObject(m);
}
BENCHMARK(BM_NativeKernelInline)->Arg(0)->Arg(2)->Arg(8);

static void BM_NativeKernelBlock(benchmark::State& state) {
  BenchQueue b(kInlinePools);
  std::vector<uint8_t> args(static_cast<size_t>(state.range(0)), 1);
  for (auto _ : state) {
    _rt_cmd_native_kernel* blk = nullptr;
    rtNewNativeKernelBlock(nopKernel, args.data(), args.size(), 0, nullptr, nullptr, &blk, nullptr);
    benchmark::DoNotOptimize(blk);
    free(blk);
  }
}
BENCHMARK(BM_NativeKernelBlock)->Arg(64)->Arg(4096);

// The reference: the copy alone, into a fresh allocation.
static void BM_MemcpyReference(benchmark::State& state) {
  std::vector<uint8_t> args(static_cast<size_t>(state.range(0)), 1);
  for (auto _ : state) {
    void* copy = malloc(args.size());
    memcpy(copy, args.data(), args.size());
    benchmark::DoNotOptimize(copy);
    free(copy);
  }
}
BENCHMARK(BM_MemcpyReference)->Arg(64)->Arg(4096);

// N whole-queue markers behind one blocked write, then the write released and the queue finished:
// each marker waits for the one before it, so time and the heap it takes grow linearly with N
// (heap bytes per marker while they wait, as a counter).
static void BM_MarkerFlood(benchmark::State& state) {
  BenchQueue b(0);
  const int n = static_cast<int>(state.range(0));
  cl_mem buf = clCreateBuffer(b.ctx, CL_MEM_READ_WRITE, 64, nullptr, nullptr);
  static char host[64];
  double bytes = 0;
  for (auto _ : state) {
    cl_event gate = clCreateUserEvent(b.ctx, nullptr);
    clEnqueueWriteBuffer(b.q, buf, CL_FALSE, 0, 64, host, 1, &gate, nullptr);
    const size_t before = mallinfo2().uordblks;
    for (int i = 0; i < n; ++i) clEnqueueMarkerWithWaitList(b.q, 0, nullptr, nullptr);
    bytes = static_cast<double>(mallinfo2().uordblks - before) / n;
    clSetUserEventStatus(gate, CL_COMPLETE);
    clFinish(b.q);
    clReleaseEvent(gate);
  }
  clReleaseMemObject(buf);
  state.counters["heap_per_marker"] = bytes;
  state.SetComplexityN(n);
}
BENCHMARK(BM_MarkerFlood)->RangeMultiplier(4)->Range(1250, 20000)->Complexity(benchmark::oN)->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The reference: N nodes appended to a list and freed again.
static void BM_ListReference(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    std::list<int> l;
    for (int i = 0; i < n; ++i) l.push_back(i);
    benchmark::DoNotOptimize(l);
  }
  state.SetComplexityN(n);
}
BENCHMARK(BM_ListReference)->RangeMultiplier(4)->Range(1250, 20000)->Complexity(benchmark::oN)
    ->Unit(benchmark::kMillisecond);
