// Loads a program binary, creates all its kernels and sets every argument from what the kernel
// reports about it: a buffer for global and constant pointers, 256 bytes of local memory for
// local pointers and a 4-byte value for the rest.
//
//   ozel_kernels [PROGRAM_BINARY]
#include <stdint.h>
#include <stdio.h>

#include <string>
#include <vector>

#include <CL/cl.h>

#include "sample_support.h"

#ifndef OZEL_SAMPLE_BINARY
// Walks through the kernels of one program without launching any of them. main reads the binary,
// makes a context and builds the program, then asks the runtime how many kernels there are before
// creating them. For each kernel it passes every argument index to setArgument, which picks a
// value by address qualifier and uses argText for the printed type and name. One buffer serves all
// kernels, and a failed argument turns the exit code to 1 while the listing goes on.
#define OZEL_SAMPLE_BINARY "ozel_kernels.bin"
#endif

namespace {

// Asks twice: first for the size alone, then for the text itself. When the runtime has no such
// information, the result is "?", so the printed line stays readable.
std::string argText(cl_kernel k, cl_uint i, cl_kernel_arg_info param) {
  size_t n = 0;
  if (clGetKernelArgInfo(k, i, param, 0, nullptr, &n) != CL_SUCCESS || n == 0) return "?";
  std::string s(n, '\0');
  clGetKernelArgInfo(k, i, param, n, &s[0], nullptr);
  // The reported size counts the terminating NUL, so "int*" arrives as 5 bytes and is cut to 4.
  s.resize(n - 1);
  return s;
}

// Sets one argument as its kind asks; returns the code of clSetKernelArg.
cl_int setArgument(cl_kernel k, cl_uint i, cl_mem buffer) {
  cl_kernel_arg_address_qualifier space = 0;
  cl_int err = clGetKernelArgInfo(k, i, CL_KERNEL_ARG_ADDRESS_QUALIFIER, sizeof space, &space, nullptr);
  if (err != CL_SUCCESS) return err;
  const std::string type = argText(k, i, CL_KERNEL_ARG_TYPE_NAME);
  const std::string name = argText(k, i, CL_KERNEL_ARG_NAME);
  switch (space) {
    case CL_KERNEL_ARG_ADDRESS_GLOBAL:
    case CL_KERNEL_ARG_ADDRESS_CONSTANT:
      // A memory object is passed as its handle, so the size is that of cl_mem and not the
      // buffer's 1024 bytes.
      err = clSetKernelArg(k, i, sizeof buffer, &buffer);
      printf("    arg %u %s %s: a buffer of 1024 bytes -> %d\n", i, type.c_str(), name.c_str(), err);
      break;
    case CL_KERNEL_ARG_ADDRESS_LOCAL:
      // Local memory has no host contents: the size says how much to reserve and the value pointer
      // must be null.
      err = clSetKernelArg(k, i, 256, nullptr);
      printf("    arg %u %s %s: 256 bytes of local memory -> %d\n", i, type.c_str(), name.c_str(), err);
      break;
    default: {
      // The index makes each value recognisable in the output: argument 2 gets 1002.
      const uint32_t value = 1000 + i;
      err = clSetKernelArg(k, i, sizeof value, &value);
      printf("    arg %u %s %s = %u -> %d\n", i, type.c_str(), name.c_str(), value, err);
      break;
    }
  }
  return err;
}

}  // namespace

int main(int argc, char** argv) {
  const char* path = argc > 1 ? argv[1] : OZEL_SAMPLE_BINARY;
  std::vector<unsigned char> binary;
  if (!ozSampleReadFile(path, &binary)) return 1;
  cl_device_id device = nullptr;
  cl_context context = ozSampleContext(&device);
  if (!context) return 1;

  cl_int err = CL_SUCCESS;
  cl_program program = nullptr;
  // Starts as failure, so only a run that gets as far as the buffer can return 0.
  int rc = 1;
  cl_mem buffer = nullptr;
  if (ozSampleProgram(context, device, binary, &program)) {
    cl_uint count = 0;
    if (ozSampleCheck(clCreateKernelsInProgram(program, 0, nullptr, &count), "clCreateKernelsInProgram")) {
      std::vector<cl_kernel> kernels(count);
      // With no kernels there is nothing to fetch, so the second call is skipped and the sample
      // still reports 0 kernels.
      if (count == 0 || ozSampleCheck(clCreateKernelsInProgram(program, count, kernels.data(), nullptr),
                              "clCreateKernelsInProgram")) {
        buffer = clCreateBuffer(context, CL_MEM_READ_WRITE, 1024, nullptr, &err);
        rc = ozSampleCheck(err, "clCreateBuffer") ? 0 : 1;
        printf("%s: %u kernel(s)\n", path, count);
        for (cl_kernel k : kernels) {
          char name[128] = {};
          cl_uint args = 0;
          clGetKernelInfo(k, CL_KERNEL_FUNCTION_NAME, sizeof name, name, nullptr);
          clGetKernelInfo(k, CL_KERNEL_NUM_ARGS, sizeof args, &args, nullptr);
          cl_ulong local = 0;
          printf("  %s (%u arguments)\n", name, args);
          for (cl_uint i = 0; i < args; ++i)
            if (setArgument(k, i, buffer) != CL_SUCCESS) rc = 1;
          // Asked after the arguments are set, because the figure includes the sizes given for
          // local pointer arguments.
          clGetKernelWorkGroupInfo(k, device, CL_KERNEL_LOCAL_MEM_SIZE, sizeof local, &local, nullptr);
          printf("    local memory: %llu bytes\n", static_cast<unsigned long long>(local));
          clReleaseKernel(k);
        }
      }
    }
  }
  if (buffer) clReleaseMemObject(buffer);
  if (program) clReleaseProgram(program);
  clReleaseContext(context);
  return rc;
}
