// clSetKernelArg on an application's hot path: a cl_mem for a global pointer and a 4-byte value,
// beside a plain copy of the same bytes.
#include <benchmark/benchmark.h>

#include <string.h>

#include <ozel_config_control.h>

#include <CL/cl.h>
#include <CL/cl_ext_zrv.h>

#include "progbin_writer.h"

namespace {

struct Env {
  cl_device_id device = nullptr;
  cl_context context = nullptr;
  cl_program program = nullptr;
  cl_kernel kernel = nullptr;
  cl_mem buffer = nullptr;

  Env() {
    ozCfgSetU32(0, 0);
    cl_platform_id platform = nullptr;
    clGetPlatformIDs(1, &platform, nullptr);
    clGetDeviceIDs(platform, CL_DEVICE_TYPE_ALL, 1, &device, nullptr);
    context = clCreateContext(nullptr, 1, &device, nullptr, nullptr, nullptr);
    ozfix::ProgramDesc d;
    ozfix::KernelDesc k;
    k.name = "saxpy";
    k.code = ozfix::Bytes(256, 0x42);
    k.args.push_back({"dst", "float*", 8, 0x2000400 | 0x80000, 0});
    k.args.push_back({"n", "int", 4, 0x800 | 0x80000, 0});
    d.kernels.push_back(k);
    const ozfix::Bytes bin = ozfix::writeProgramBinary(d);
    const unsigned char* b = bin.data();
    size_t len = bin.size();
    program = clCreateProgramWithBinary(context, 1, &device, &len, &b, nullptr, nullptr);
    clBuildProgram(program, 0, nullptr, nullptr, nullptr, nullptr);
    kernel = clCreateKernel(program, "saxpy", nullptr);
    buffer = clCreateBuffer(context, CL_MEM_READ_WRITE, 4096, nullptr, nullptr);
  }
  ~Env() {
    clReleaseMemObject(buffer);
    clReleaseKernel(kernel);
    clReleaseProgram(program);
    clReleaseContext(context);
  }
};

void BM_SetKernelArgMem(benchmark::State& state) {
  Env env;
  cl_mem m = env.buffer;
  for (auto _ : state) {
    if (clSetKernelArg(env.kernel, 0, sizeof m, &m) != CL_SUCCESS) {
      state.SkipWithError("clSetKernelArg");
      break;
    }
  }
}
BENCHMARK(BM_SetKernelArgMem);

void BM_SetKernelArgInt(benchmark::State& state) {
  Env env;
  int32_t n = 0;
  for (auto _ : state) {
    ++n;
    if (clSetKernelArg(env.kernel, 1, sizeof n, &n) != CL_SUCCESS) {
      state.SkipWithError("clSetKernelArg");
      break;
    }
  }
}
BENCHMARK(BM_SetKernelArgInt);

// The reference: copying the 8 bytes of a value into a buffer.
void BM_CopyEightBytes(benchmark::State& state) {
  alignas(8) uint8_t dst[8];
  uint64_t v = 1;
  for (auto _ : state) {
    ++v;
    memcpy(dst, &v, sizeof v);
    benchmark::DoNotOptimize(dst);
  }
}
BENCHMARK(BM_CopyEightBytes);

}  // namespace
