// A context for the event tests, and small views of an event record.
#pragma once

#include <gtest/gtest.h>

#include <pthread.h>

#include "rt_event.h"
#include "rt_handle.h"
#include "runtime_env.h"

namespace event_test {

// The record behind a cell, also once the event is no longer valid (for a callback that runs
// during the release).
inline _rt_event* recordOf(cl_event ev) {
  return reinterpret_cast<_rt_event*>(static_cast<uintptr_t>(rtHandleOf(ev)));
}

// True when nobody holds the event's mutex.
inline bool mutexFree(_rt_event* rec) {
  if (pthread_mutex_trylock(rec->mutex) != 0) return false;
  pthread_mutex_unlock(rec->mutex);
  return true;
}

// A real context made through the exported functions, as an application makes one.
inline cl_context makeContext() {
  cl_platform_id platform = nullptr;
  cl_device_id device = nullptr;
  EXPECT_EQ(clGetPlatformIDs(1, &platform, nullptr), CL_SUCCESS);
  EXPECT_EQ(clGetDeviceIDs(platform, CL_DEVICE_TYPE_ALL, 1, &device, nullptr), CL_SUCCESS);
  cl_int err = 1;
  cl_context ctx = clCreateContext(nullptr, 1, &device, nullptr, nullptr, &err);
  EXPECT_EQ(err, CL_SUCCESS);
  return ctx;
}

class EventEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    ozTestEnsureRuntime();
    ctx_ = makeContext();
    ASSERT_NE(ctx_, nullptr);
  }
  void TearDown() override {
    if (ctx_) {
      EXPECT_EQ(clReleaseContext(ctx_), CL_SUCCESS);
    }
  }

  cl_event userEvent() {
    cl_int err = 1;
    cl_event ev = rtCreateUserEvent(ctx_, &err);
    EXPECT_EQ(err, CL_SUCCESS);
    return ev;
  }
  cl_event cmdEvent(uint32_t type) {
    cl_int err = 1;
    cl_event ev = rtCreateCmdEvent(ctx_, nullptr, type, &err);
    EXPECT_EQ(err, CL_SUCCESS);
    return ev;
  }

  cl_context ctx_ = nullptr;
};

}  // namespace event_test
