// A program's life through the exported functions: creation from a binary of eight kernels
// (4 KiB of code each, uploaded while reading), build and release; and packing it back.
#include <benchmark/benchmark.h>

#include <ozel_config_control.h>

#include <CL/cl.h>
#include <CL/cl_ext_zrv.h>

#include "progbin_writer.h"

namespace {

// Times a program binary in both directions through public OpenCL calls. container() builds one
// synthetic binary on first use and keeps it for the rest of the process, and Env::create() turns
// it into a program in a context of its own. One benchmark creates, builds and releases a program
// in every pass; the other keeps a single program and reads its binary back repeatedly. Both count
// throughput in bytes of that same input.
const ozfix::Bytes& container() {
  static const ozfix::Bytes bytes = [] {
    ozfix::ProgramDesc d;
    d.options = "-cl-fast-relaxed-math";
    for (int i = 0; i < 8; ++i) {
      ozfix::KernelDesc k;
      k.name = "kernel_" + std::to_string(i);
      for (int a = 0; a < 6; ++a) k.args.push_back({"arg" + std::to_string(a), "float*", 8, 0x2080400, 0});
      // Each kernel's code is filled with its own index, 8 x 4096 = 32,768 bytes of code in all.
      k.code = ozfix::Bytes(4096, static_cast<uint8_t>(i));
      k.log = "ok";
      d.kernels.push_back(k);
    }
    return ozfix::writeProgramBinary(d);
  }();
  return bytes;
}

struct Env {
  cl_device_id device = nullptr;
  cl_context context = nullptr;
  Env() {
    ozCfgSetU32(0, 0);
    cl_platform_id platform = nullptr;
    clGetPlatformIDs(1, &platform, nullptr);
    clGetDeviceIDs(platform, CL_DEVICE_TYPE_ALL, 1, &device, nullptr);
    context = clCreateContext(nullptr, 1, &device, nullptr, nullptr, nullptr);
  }
  ~Env() { clReleaseContext(context); }
  // Returns null on failure; otherwise the caller owns the program and must release it before the
  // Env goes.
  cl_program create() {
    const unsigned char* b = container().data();
    size_t len = container().size();
    cl_int err = 0;
    cl_program p = clCreateProgramWithBinary(context, 1, &device, &len, &b, nullptr, &err);
    return err == CL_SUCCESS ? p : nullptr;
  }
};

void BM_CreateBuildReleaseProgram(benchmark::State& state) {
  Env env;
  for (auto _ : state) {
    cl_program p = env.create();
    // A null program never reaches the build call. No device list is given, so the build covers
    // the program's own devices.
    if (!p || clBuildProgram(p, 0, nullptr, nullptr, nullptr, nullptr) != CL_SUCCESS) {
      state.SkipWithError("create or build");
      break;
    }
    clReleaseProgram(p);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * container().size()));
}
BENCHMARK(BM_CreateBuildReleaseProgram);

void BM_ProgramBinaries(benchmark::State& state) {
  Env env;
  cl_program p = env.create();
  ozfix::Bytes out(container().size());
  for (auto _ : state) {
    size_t size = 0;
    unsigned char* dst = out.data();
    // The size is queried first and compared with the buffer, so the copy is not requested when it
    // would overrun out. CL_PROGRAM_BINARIES takes an array of pointers, one per device, hence
    // sizeof dst rather than a byte count.
    if (clGetProgramInfo(p, CL_PROGRAM_BINARY_SIZES, sizeof size, &size, nullptr) != CL_SUCCESS ||
        size > out.size() || clGetProgramInfo(p, CL_PROGRAM_BINARIES, sizeof dst, &dst, nullptr) != CL_SUCCESS) {
      state.SkipWithError("binaries");
      break;
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * container().size()));
  clReleaseProgram(p);
}
BENCHMARK(BM_ProgramBinaries);

}  // namespace
