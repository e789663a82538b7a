// The first platform and device, and a test fixture holding a context on that device.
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
