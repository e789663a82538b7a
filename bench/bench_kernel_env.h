// Shared set-up of the benchmarks: the device, and a context with a built one-kernel program
// ("saxpy": a global float pointer and an int) and a 4 KiB buffer.
#pragma once

#include <ozel_config_control.h>

#include <CL/cl.h>
#include <CL/cl_ext_zrv.h>

#include "progbin_writer.h"

// Builds what a recording benchmark needs: a device, a program loaded from an in-memory kernel
// description, and a struct owning the handles made from them. Its constructor goes from device to
// context, program, kernel and buffer, each step using handles from earlier ones, and its
// destructor releases the context last.
inline cl_device_id ozBenchDevice() {
  cl_platform_id p = nullptr;
  clGetPlatformIDs(1, &p, nullptr);
  cl_device_id d = nullptr;
  clGetDeviceIDs(p, CL_DEVICE_TYPE_ALL, 1, &d, nullptr);
  return d;
}

// A built program of one kernel.
inline cl_program ozBenchProgram(cl_context context, cl_device_id device, const ozfix::KernelDesc& k) {
  ozfix::ProgramDesc d;
  d.kernels.push_back(k);
  const ozfix::Bytes bin = ozfix::writeProgramBinary(d);
  const unsigned char* b = bin.data();
  size_t len = bin.size();
  cl_program program = clCreateProgramWithBinary(context, 1, &device, &len, &b, nullptr, nullptr);
  // OpenCL requires a build even for a program loaded from a binary, before clCreateKernel. With
  // no callback the call returns only once the build has ended.
  clBuildProgram(program, 0, nullptr, nullptr, nullptr, nullptr);
  return program;
}

struct OzBenchKernelEnv {
  cl_device_id device = nullptr;
  cl_context context = nullptr;
  cl_program program = nullptr;
  cl_kernel kernel = nullptr;
  cl_mem buffer = nullptr;

  OzBenchKernelEnv() {
    ozCfgSetU32(0, 0);
    device = ozBenchDevice();
    context = clCreateContext(nullptr, 1, &device, nullptr, nullptr, nullptr);
    ozfix::KernelDesc k;
    k.name = "saxpy";
    k.code = ozfix::Bytes(256, 0x42);
    // Push order fixes the argument indices: dst is 0 and n is 1. Neither is set here, so the user
    // calls clSetKernelArg before a launch.
    k.args.push_back({"dst", "float*", 8, 0x2000400 | 0x80000, 0});
    k.args.push_back({"n", "int", 4, 0x800 | 0x80000, 0});
    program = ozBenchProgram(context, device, k);
    kernel = clCreateKernel(program, "saxpy", nullptr);
    buffer = clCreateBuffer(context, CL_MEM_READ_WRITE, 4096, nullptr, nullptr);
  }
  ~OzBenchKernelEnv() {
    clReleaseMemObject(buffer);
    clReleaseKernel(kernel);
    clReleaseProgram(program);
    clReleaseContext(context);
  }
  // A copy would release the same handles twice.
  OzBenchKernelEnv(const OzBenchKernelEnv&) = delete;
  OzBenchKernelEnv& operator=(const OzBenchKernelEnv&) = delete;
};
