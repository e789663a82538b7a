// The first platform and device, a test fixture holding a context on that device, and the
// memory-object query the memory tests share.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include <CL/cl.h>

inline cl_platform_id ozTestPlatform() {
  cl_platform_id p = nullptr;
  EXPECT_EQ(clGetPlatformIDs(1, &p, nullptr), CL_SUCCESS);
  return p;
}

inline cl_device_id ozTestDevice() {
  cl_device_id d = nullptr;
  EXPECT_EQ(clGetDeviceIDs(ozTestPlatform(), CL_DEVICE_TYPE_ALL, 1, &d, nullptr), CL_SUCCESS);
  return d;
}

// A memory-object query answer that must succeed with exactly sizeof(T) bytes.
template <typename T>
T ozMemInfo(cl_mem m, cl_mem_info param) {
  T v{};
  size_t size = 0;
  EXPECT_EQ(clGetMemObjectInfo(m, param, sizeof(v), &v, &size), CL_SUCCESS) << std::hex << param;
  EXPECT_EQ(size, sizeof(v)) << std::hex << param;
  return v;
}

// A context on the first device. Memory objects pushed on made_ are released, newest first,
// before the context.
class OzContextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cl_platform_id platform = nullptr;
    ASSERT_EQ(clGetPlatformIDs(1, &platform, nullptr), CL_SUCCESS);
    ASSERT_EQ(clGetDeviceIDs(platform, CL_DEVICE_TYPE_ALL, 1, &device_, nullptr), CL_SUCCESS);
    cl_int err = 1;
    ctx_ = clCreateContext(nullptr, 1, &device_, nullptr, nullptr, &err);
    ASSERT_EQ(err, CL_SUCCESS);
    ASSERT_NE(ctx_, nullptr);
  }
  void TearDown() override {
    for (auto it = made_.rbegin(); it != made_.rend(); ++it) {
      EXPECT_EQ(clReleaseMemObject(*it), CL_SUCCESS);
    }
    made_.clear();
    if (ctx_) {
      EXPECT_EQ(clReleaseContext(ctx_), CL_SUCCESS);
    }
  }

  cl_uint contextRefs() {
    cl_uint n = 0;
    EXPECT_EQ(clGetContextInfo(ctx_, CL_CONTEXT_REFERENCE_COUNT, sizeof(n), &n, nullptr), CL_SUCCESS);
    return n;
  }

  cl_device_id device_ = nullptr;
  cl_context ctx_ = nullptr;
  std::vector<cl_mem> made_;
};
