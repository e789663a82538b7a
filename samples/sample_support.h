// What the kernel samples share: error reports, reading a program binary, a context on the first
// device, and a program built from a binary.
#pragma once

#include <stdio.h>

#include <fstream>
#include <iterator>
#include <vector>

#include <CL/cl.h>

inline bool ozSampleCheck(cl_int err, const char* what) {
  if (err != CL_SUCCESS) fprintf(stderr, "%s failed: %d\n", what, err);
  return err == CL_SUCCESS;
}

inline bool ozSampleReadFile(const char* path, std::vector<unsigned char>* bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    fprintf(stderr, "cannot read %s\n", path);
    return false;
  }
  bytes->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

// A context on the platform's first device; NULL (reported) when there is none.
inline cl_context ozSampleContext(cl_device_id* device) {
  cl_platform_id platform = nullptr;
  if (!ozSampleCheck(clGetPlatformIDs(1, &platform, nullptr), "clGetPlatformIDs") ||
      !ozSampleCheck(clGetDeviceIDs(platform, CL_DEVICE_TYPE_ALL, 1, device, nullptr), "clGetDeviceIDs"))
    return nullptr;
  cl_int err = CL_SUCCESS;
  cl_context context = clCreateContext(nullptr, 1, device, nullptr, nullptr, &err);
  return ozSampleCheck(err, "clCreateContext") ? context : nullptr;
}

// The program of a binary, built for the device. *program is set whenever the runtime made one,
// also when the build failed, so the caller releases it.
inline bool ozSampleProgram(cl_context context, cl_device_id device, const std::vector<unsigned char>& binary,
                            cl_program* program) {
  const unsigned char* bins[1] = {binary.data()};
  const size_t lengths[1] = {binary.size()};
  cl_int err = CL_SUCCESS;
  *program = clCreateProgramWithBinary(context, 1, &device, lengths, bins, nullptr, &err);
  return ozSampleCheck(err, "clCreateProgramWithBinary") &&
         ozSampleCheck(clBuildProgram(*program, 1, &device, nullptr, nullptr, nullptr), "clBuildProgram");
}
