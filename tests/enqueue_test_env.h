// A context, a queue and memory objects for the enqueue tests, made through the exported API.
// Finishing, waiting and user-event status go through the runtime functions of the queue
// fixture where the exported ones do not exist yet.
#pragma once

#include <gtest/gtest.h>

#include <stdint.h>

#include <vector>

#include <CL/cl.h>
#include <CL/cl_ext_zrv.h>

#include "queue_fixture.h"
#include "rt_flush.h"

namespace enqueue_test {

// The makers note each handle they create, and TearDown releases them. A test must not release
// such a handle itself unless it retained it first.
class QueueEnv : public ::testing::Test {
 protected:
  // A fatal failure in here makes GoogleTest skip the test body, so tests can use ctx_ and queue_
  // without checking them.
  void SetUp() override {
    cl_platform_id platform = nullptr;
    ASSERT_EQ(clGetPlatformIDs(1, &platform, nullptr), CL_SUCCESS);
    ASSERT_EQ(clGetDeviceIDs(platform, CL_DEVICE_TYPE_ALL, 1, &device_, nullptr), CL_SUCCESS);
    ctx_ = makeContext();
    ASSERT_NE(ctx_, nullptr);
    queue_ = makeQueue(ctx_);
    ASSERT_NE(queue_, nullptr);
  }
  // The queues are finished before memory objects are released, so no command is still using a
  // buffer. Queues go before the contexts they were made in.
  void TearDown() override {
    for (auto it = events_.rbegin(); it != events_.rend(); ++it) EXPECT_EQ(clReleaseEvent(*it), CL_SUCCESS);
    for (cl_command_queue q : queues_) EXPECT_EQ(rtFinish(q), CL_SUCCESS);
    // Released in reverse order of creation, so a sub-buffer goes before its parent.
    for (auto it = mems_.rbegin(); it != mems_.rend(); ++it) EXPECT_EQ(clReleaseMemObject(*it), CL_SUCCESS);
    for (auto it = queues_.rbegin(); it != queues_.rend(); ++it) EXPECT_EQ(clReleaseCommandQueue(*it), CL_SUCCESS);
    for (auto it = ctxs_.rbegin(); it != ctxs_.rend(); ++it) EXPECT_EQ(clReleaseContext(*it), CL_SUCCESS);
  }

  cl_context makeContext() {
    // 1 is neither CL_SUCCESS nor an OpenCL error, which are negative. A call that forgets to
    // write err therefore fails the check.
    cl_int err = 1;
    cl_context c = clCreateContext(nullptr, 1, &device_, nullptr, nullptr, &err);
    EXPECT_EQ(err, CL_SUCCESS);
    if (c) ctxs_.push_back(c);
    return c;
  }
  cl_command_queue makeQueue(cl_context c, cl_command_queue_properties props = 0) {
    cl_int err = 1;
    cl_command_queue q = clCreateCommandQueue(c, device_, props, &err);
    EXPECT_EQ(err, CL_SUCCESS);
    if (q) queues_.push_back(q);
    return q;
  }
  // Without a context argument the buffer is made in ctx_. A null result is reported but not
  // noted, so TearDown does not try to release it.
  cl_mem buffer(cl_mem_flags flags, size_t size, void* host = nullptr, cl_context c = nullptr) {
    cl_int err = 1;
    cl_mem m = clCreateBuffer(c ? c : ctx_, flags, size, host, &err);
    EXPECT_EQ(err, CL_SUCCESS);
    if (m) mems_.push_back(m);
    return m;
  }
  cl_mem sub(cl_mem parent, size_t origin, size_t size, cl_mem_flags flags = 0) {
    cl_buffer_region r{origin, size};
    cl_int err = 1;
    cl_mem m = clCreateSubBuffer(parent, flags, CL_BUFFER_CREATE_TYPE_REGION, &r, &err);
    EXPECT_EQ(err, CL_SUCCESS);
    if (m) mems_.push_back(m);
    return m;
  }
  // Keeps an event the test was handed, for release at the end.
  cl_event keep(cl_event e) {
    // Takes over the caller's reference, so the same event must be kept only once per reference. A
    // null event is passed through and not stored.
    if (e) events_.push_back(e);
    return e;
  }
  cl_event userEvent(cl_context c = nullptr) {
    cl_int err = 1;
    cl_event e = clCreateUserEvent(c ? c : ctx_, &err);
    EXPECT_EQ(err, CL_SUCCESS);
    return keep(e);
  }
  cl_int status(cl_event e) {
    // 99 is not a status the tests expect, so a query that wrote nothing does not pass for a
    // result.
    cl_int s = 99;
    EXPECT_EQ(clGetEventInfo(e, CL_EVENT_COMMAND_EXECUTION_STATUS, sizeof(s), &s, nullptr), CL_SUCCESS);
    return s;
  }
  // Waits for the event's completion; its final status.
  cl_int waitFor(cl_event e) {
    qtest::wait(e);
    return status(e);
  }
  void setUser(cl_event e, cl_int s) { qtest::setUserStatus(e, s); }
  cl_uint memInfoU32(cl_mem m, cl_mem_info param) {
    cl_uint v = 0;
    EXPECT_EQ(clGetMemObjectInfo(m, param, sizeof(v), &v, nullptr), CL_SUCCESS);
    return v;
  }

  cl_device_id device_ = nullptr;
  cl_context ctx_ = nullptr;
  cl_command_queue queue_ = nullptr;
  std::vector<cl_context> ctxs_;
  std::vector<cl_command_queue> queues_;
  std::vector<cl_mem> mems_;
  std::vector<cl_event> events_;
};

// Byte i is seed + 7 * i modulo 256, so a seed of 250 gives 250, 1, 8. As 7 is odd, the values
// repeat only after 256 bytes, and data shifted by less than that does not compare equal.
inline std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7);
  return v;
}

}  // namespace enqueue_test
