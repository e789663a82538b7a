// Standard kernel launches and copies through implicit batches, as an application issues them:
// an empty kernel through clEnqueueNDRangeKernel + clFinish, and a 4 KiB clEnqueueCopyBuffer +
// clFinish, beside a 4 KiB clEnqueueWriteBuffer + clFinish (a host command of the same queue) and
// a plain memcpy; then bursts of 10 to 10,000 of each before one clFinish. Each command records,
// finalizes and enqueues one implicit batch; the commands run on worker threads, so the times
// are wall clock. "result" is the last enqueue's code (0 expected).
#include <benchmark/benchmark.h>

#include <string.h>

#include <vector>

#include <CL/cl.h>
#include <ozel_config_control.h>
#include <ozel_engine_control.h>

#include "bench_kernel_env.h"
#include "oz_build_fields.h"
#include "rt_config.h"

namespace {

void ozbench_empty_kernel(void* const*, const uint32_t*, uint32_t, const size_t*, const size_t*, const size_t*,
                          const size_t*, const size_t*) {}

OzHostKernelFn resolve(const char*) { return ozbench_empty_kernel; }

struct Env {
  cl_device_id device = nullptr;
  cl_context ctx = nullptr;
  cl_command_queue queue = nullptr;
  cl_program program = nullptr;
  cl_kernel kernel = nullptr;
  cl_mem a = nullptr, b = nullptr;
  bool ok = false;

  Env() {
    ozCfgSetU32(CFG_KEY_LOG_MASK, 0);
    ozEngineSetKernelResolver(resolve);
    device = ozBenchDevice();
    cl_int err = 1;
    ctx = clCreateContext(nullptr, 1, &device, nullptr, nullptr, &err);
    if (err != CL_SUCCESS) return;
    queue = clCreateCommandQueue(ctx, device, 0, &err);
    if (err != CL_SUCCESS) return;
    ozfix::KernelDesc k;
    k.name = "ozbench_empty_kernel";
    k.args.push_back({"dst", "int*", 8, 0x2000400 | 0x80000, 0});
    OzHostKernelLayout layout;
    layout.header_size = 48;
    layout.body_size = 64;
    for (const ozfix::ArgDesc& arg : k.args) layout.args.push_back({arg.type_word, arg.size, arg.value});
    k.code = ozHostKernelCode(k.name.c_str(), &layout);
    k.words = {{OZ_KBI_ARGTBL_HEADER, 4, 48}, {OZ_KBI_ARGTBL_BODY, 4, 64}};
    program = ozBenchProgram(ctx, device, k);
    kernel = clCreateKernel(program, "ozbench_empty_kernel", &err);
    if (err != CL_SUCCESS) return;
    a = clCreateBuffer(ctx, CL_MEM_READ_WRITE, 4096, nullptr, &err);
    b = clCreateBuffer(ctx, CL_MEM_READ_WRITE, 4096, nullptr, &err);
    ok = err == CL_SUCCESS && clSetKernelArg(kernel, 0, sizeof a, &a) == CL_SUCCESS;
  }
  ~Env() {
    if (a) clReleaseMemObject(a);
    if (b) clReleaseMemObject(b);
    if (kernel) clReleaseKernel(kernel);
    if (program) clReleaseProgram(program);
    if (queue) clReleaseCommandQueue(queue);
    if (ctx) clReleaseContext(ctx);
  }
};

Env& env() {
  static Env e;
  return e;
}

// n launches, n 4 KiB copies or (the reference) n 4 KiB writes, then one clFinish: a single
// command with n = 1, and the growth with the commands in flight up to 10,000, where the time
// per command should not grow with n.
template <int Kind>
void BM_Burst(benchmark::State& state) {
  Env& e = env();
  if (!e.ok) state.SkipWithError("set-up");
  const int64_t n = state.range(0);
  const size_t global = 64;
  std::vector<uint8_t> host(4096, 1);
  cl_int result = CL_SUCCESS;
  for (auto _ : state) {
    for (int64_t i = 0; i < n && result == CL_SUCCESS; ++i) {
      if (Kind == 0)
        result = clEnqueueNDRangeKernel(e.queue, e.kernel, 1, nullptr, &global, nullptr, 0, nullptr, nullptr);
      else if (Kind == 1)
        result = clEnqueueCopyBuffer(e.queue, e.a, e.b, 0, 0, 4096, 0, nullptr, nullptr);
      else
        result = clEnqueueWriteBuffer(e.queue, e.a, CL_FALSE, 0, host.size(), host.data(), 0, nullptr, nullptr);
    }
    clFinish(e.queue);
  }
  state.counters["result"] = result;
  state.counters["commands_per_second"] =
      benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_Burst<0>)->Name("BM_NDRangeKernelFinish")->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Burst<1>)->Name("BM_CopyBuffer4KFinish")->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Burst<2>)->Name("BM_WriteBuffer4KFinishReference")->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Burst<0>)->Name("BM_NDRangeKernelBurst")->Arg(10)->Arg(100)->Arg(1000)->Arg(10000)->Iterations(2)
    ->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Burst<1>)->Name("BM_CopyBuffer4KBurst")->Arg(10)->Arg(100)->Arg(1000)->Arg(10000)->Iterations(2)
    ->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Burst<2>)->Name("BM_WriteBuffer4KBurstReference")->Arg(10)->Arg(100)->Arg(1000)->Arg(10000)
    ->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

// Reference: the bytes a 4 KiB copy moves, by memcpy.
void BM_Memcpy4KReference(benchmark::State& state) {
  std::vector<uint8_t> src(4096, 1), dst(4096);
  for (auto _ : state) {
    memcpy(dst.data(), src.data(), src.size());
    benchmark::DoNotOptimize(dst.data());
  }
}
BENCHMARK(BM_Memcpy4KReference)->Unit(benchmark::kMicrosecond);

}  // namespace
