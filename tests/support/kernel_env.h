// Shared fixture of the kernel tests: the device and a context, programs from fixture binaries,
// CI kernels from fixture binaries, and registered stand-in objects of any handle type.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <CL/cl.h>
#include <CL/cl_ext_zrv.h>

#include "ci_fixture.h"
#include "progbin_writer.h"
#include "rt_handle.h"
#include "rt_kernel.h"
#include "runtime_env.h"

// Runtime type words of OpenCL C arguments.
constexpr uint64_t kTwNone = 0x80000;  // no access qualifier
constexpr uint64_t kTwInt = 0x800 | kTwNone;
constexpr uint64_t kTwStruct = 0xE00 | kTwNone;
constexpr uint64_t kTwGlobalPtr = 0x400 | (1ull << 25) | kTwNone;
constexpr uint64_t kTwFastGlobalPtr = 0x400 | (1ull << 28) | kTwNone;
constexpr uint64_t kTwConstantPtr = 0x400 | (1ull << 27) | kTwNone;
constexpr uint64_t kTwPlainPtr = 0x400 | kTwNone;
constexpr uint64_t kTwLocalPtr = 0x400 | (1ull << 26) | kTwNone;
constexpr uint64_t kTwSampler = 0x1000 | kTwNone;
constexpr uint64_t kTwAccelerator = (1ull << 35) | kTwNone;
constexpr uint64_t kTwParamMap = (1ull << 36) | kTwNone;

// Compiler type words of CI by-value arguments (the runtime keeps bits 0 to 11 as they are).
constexpr uint64_t kCoByValue = 0x800;
constexpr uint64_t kCoSChar = kCoByValue | 0x4;
constexpr uint64_t kCoUChar = kCoByValue | 0x5;
constexpr uint64_t kCoSShort = kCoByValue | 0x10;
constexpr uint64_t kCoUShort = kCoByValue | 0x11;
constexpr uint64_t kCoLong = kCoByValue | 0x40;
constexpr uint64_t kCoInt = kCoByValue | 0x3;

// A registered object of any kind: its record is its own cell (the first field is the handle).
struct FakeObject {
  uint64_t hdl = 0;
  explicit FakeObject(_hdl_obj_type_ type) { hdl = rtAllocateHandle(this, type); }
  ~FakeObject() { rtReleaseHandle(hdl); }
  FakeObject(const FakeObject&) = delete;
  FakeObject& operator=(const FakeObject&) = delete;
  template <typename T>
  T as() {
    return reinterpret_cast<T>(this);
  }
};

inline ozfix::ArgDesc argOf(const std::string& name, const std::string& type_name, uint64_t size, uint64_t word) {
  ozfix::ArgDesc a;
  a.name = name;
  a.type_name = type_name;
  a.size = size;
  a.type_word = word;
  return a;
}

inline ozfix::KernelDesc kernelOf(const std::string& name, std::vector<ozfix::ArgDesc> args) {
  ozfix::KernelDesc k;
  k.name = name;
  k.args = std::move(args);
  k.code.assign(32, 0x6b);
  return k;
}

class KernelEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    ozTestEnsureRuntime();
    cl_platform_id platform = nullptr;
    ASSERT_EQ(clGetPlatformIDs(1, &platform, nullptr), CL_SUCCESS);
    ASSERT_EQ(clGetDeviceIDs(platform, CL_DEVICE_TYPE_ALL, 1, &dev, nullptr), CL_SUCCESS);
    cl_int err = 1;
    ctx = clCreateContext(nullptr, 1, &dev, nullptr, nullptr, &err);
    ASSERT_EQ(err, CL_SUCCESS);
  }
  void TearDown() override {
    for (cl_kernel k : kernels_) clReleaseKernel(k);
    for (cl_program p : programs_) clReleaseProgram(p);
    EXPECT_EQ(clReleaseContext(ctx), CL_SUCCESS);
  }

  // A built program from a fixture container; released at the end of the test.
  cl_program program(const ozfix::ProgramDesc& d) { return programFrom(ozfix::writeProgramBinary(d)); }
  cl_program programFrom(const ozfix::Bytes& bin) {
    const unsigned char* b = bin.data();
    size_t len = bin.size();
    cl_int err = 1;
    cl_program p = clCreateProgramWithBinary(ctx, 1, &dev, &len, &b, nullptr, &err);
    EXPECT_EQ(err, CL_SUCCESS);
    if (!p) return nullptr;
    EXPECT_EQ(clBuildProgram(p, 0, nullptr, nullptr, nullptr, nullptr), CL_SUCCESS);
    programs_.push_back(p);
    return p;
  }
  cl_program program(std::vector<ozfix::KernelDesc> kernels) {
    ozfix::ProgramDesc d;
    d.options = "-O2";
    d.binaries.push_back(ozfix::Bytes(8, 0x11));
    d.kernels = std::move(kernels);
    return program(d);
  }

  // A kernel by name, kept for release at the end of the test.
  cl_kernel kernel(cl_program p, const char* name) {
    cl_int err = 1;
    cl_kernel k = clCreateKernel(p, name, &err);
    EXPECT_EQ(err, CL_SUCCESS) << name;
    if (k) kernels_.push_back(k);
    return k;
  }

  // A CI kernel from a fixture binary holding one linked kernel.
  cl_kernel ciKernel(const CiFixtureFunc& f) {
    std::vector<uint8_t> bin = ciFixtureBinary(f);
    cl_int err = 1;
    cl_kernel k = ciCreateKernelWithBinaryZRV(ctx, dev, f.name.c_str(), bin.data(), bin.size(), &err);
    EXPECT_EQ(err, CL_SUCCESS);
    if (k) kernels_.push_back(k);
    return k;
  }

  // Forgets a kernel the test released itself.
  void released(cl_kernel k) {
    for (auto it = kernels_.begin(); it != kernels_.end(); ++it)
      if (*it == k) {
        kernels_.erase(it);
        return;
      }
  }
  void releasedProgram(cl_program p) {
    for (auto it = programs_.begin(); it != programs_.end(); ++it)
      if (*it == p) {
        programs_.erase(it);
        return;
      }
  }

  static _rt_kernel* rec(cl_kernel k) { return rtGetKernelRecord(k); }

  cl_device_id dev = nullptr;
  cl_context ctx = nullptr;

 private:
  std::vector<cl_kernel> kernels_;
  std::vector<cl_program> programs_;
};

inline CiFixtureFunc ciFunc(const std::string& name, std::vector<CiFixtureArg> args) {
  CiFixtureFunc f;
  f.name = name;
  f.code.assign(16, 0x3c);
  f.args = std::move(args);
  return f;
}
