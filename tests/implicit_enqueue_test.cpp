// Kernel launches, copies and fills through the standard enqueue functions: the checks before
// anything is recorded, the flush of an empty implicit batch, a refused command type, and a
// command whose finalization fails, which leaves the queue usable with a fresh implicit batch.
#include <gtest/gtest.h>

#include <stdint.h>

#include <string>
#include <vector>

#include <CL/cl.h>
#include <CL/cl_ext_zrv.h>

#include "backend_env.h"
#include "log_capture.h"
#include "rt_batch.h"
#include "rt_batch_copy.h"
#include "rt_command_queue.h"
#include "rt_enqueue_implicit.h"

namespace {

class ImplicitEnqueue : public BackendEnv {
 protected:
  void SetUp() override {
    BackendEnv::SetUp();
    cl_int err = 1;
    q_ = clCreateCommandQueue(ctx, dev, 0, &err);
    ASSERT_EQ(err, CL_SUCCESS);
    prog_ = program({ozLayoutKernel("k", {argOf("a", "int*", 8, kTwGlobalPtr)})});
    k_ = kernel(prog_, "k");
    set(k_, 0, buffer(256));
  }
  void TearDown() override {
    EXPECT_EQ(clReleaseCommandQueue(q_), CL_SUCCESS);
    BackendEnv::TearDown();
  }
  _rt_batch* implicitBatch() const { return rtGetBatch(rtGetCmdQ(q_)->implicit_batch); }

  cl_command_queue q_ = nullptr;
  cl_program prog_ = nullptr;
  cl_kernel k_ = nullptr;
};

TEST_F(ImplicitEnqueue, ChecksBeforeRecording) {
  const size_t g = 64;
  EXPECT_EQ(clEnqueueNDRangeKernel(nullptr, k_, 1, nullptr, &g, nullptr, 0, nullptr, nullptr),
            CL_INVALID_COMMAND_QUEUE);
  EXPECT_EQ(clEnqueueNDRangeKernel(q_, nullptr, 1, nullptr, &g, nullptr, 0, nullptr, nullptr), CL_INVALID_KERNEL);
  EXPECT_EQ(clEnqueueTask(q_, reinterpret_cast<cl_kernel>(q_), 0, nullptr, nullptr), CL_INVALID_KERNEL);
  // A kernel of another context is refused before anything is recorded.
  cl_int err = 1;
  cl_context other = clCreateContext(nullptr, 1, &dev, nullptr, nullptr, &err);
  ASSERT_EQ(err, CL_SUCCESS);
  cl_command_queue oq = clCreateCommandQueue(other, dev, 0, &err);
  ASSERT_EQ(err, CL_SUCCESS);
  const _rt_batch* before = rtGetBatch(rtGetCmdQ(oq)->implicit_batch);
  EXPECT_EQ(clEnqueueNDRangeKernel(oq, k_, 1, nullptr, &g, nullptr, 0, nullptr, nullptr), CL_INVALID_CONTEXT);
  EXPECT_EQ(clEnqueueTask(oq, k_, 0, nullptr, nullptr), CL_INVALID_CONTEXT);
  const size_t groups = 4;
  EXPECT_EQ(ciEnqueueNDRangeKernelZRV(oq, k_, 3, &groups, 0, nullptr, nullptr), CL_INVALID_CONTEXT);
  EXPECT_EQ(rtGetBatch(rtGetCmdQ(oq)->implicit_batch), before);
  EXPECT_EQ(before->num_node, 0u);
  EXPECT_EQ(clReleaseCommandQueue(oq), CL_SUCCESS);
  EXPECT_EQ(clReleaseContext(other), CL_SUCCESS);
  // No group count: a global size of 0, refused by recording.
  EXPECT_EQ(ciEnqueueNDRangeKernelZRV(q_, k_, 1, nullptr, 0, nullptr, nullptr), CL_INVALID_GLOBAL_WORK_SIZE);
  EXPECT_EQ(implicitBatch()->num_node, 0u);
}

TEST_F(ImplicitEnqueue, EmptyFlushAndRefusedCopyType) {
  cl_event untouched = reinterpret_cast<cl_event>(0x1234);
  EXPECT_EQ(rtEnqueueImplicitBatch(q_, 0, nullptr, &untouched), CL_SUCCESS);
  EXPECT_EQ(untouched, reinterpret_cast<cl_event>(0x1234));
  EXPECT_EQ(clFlush(q_), CL_SUCCESS);
  const _rt_batch* b = implicitBatch();
  // A type outside the copy families records nothing and is refused.
  cl_mem a = buffer(64), d = buffer(64);
  const cl_copy_buffer_desc_zrv desc{CL_COPY_CMD_DESC_COPY_BUF_ZRV, CL_DMA_EDMA, a, d, 0, 0, 64};
  LogCapture log;
  EXPECT_EQ(rtEnqueueSingleCopyInBatch(q_, &desc, CL_COMMAND_NDRANGE_KERNEL, 0, nullptr, nullptr), CL_INVALID_VALUE);
  EXPECT_TRUE(log.has("[RT_ERROR][rtBranchSetupSingleCopyInBatch] EnqueueSingleCopyInBatch does not support 0x11f0 "
                      "in cmd_type \n"))
      << log.dump();
  EXPECT_EQ(implicitBatch(), b);
  EXPECT_EQ(b->num_node, 0u);
}

TEST_F(ImplicitEnqueue, AFailedFinalizationLeavesTheQueueUsable) {
  // A copy from a manual LOM range over the system L1 ranges: the optimizer adapter refuses it.
  cl_mem bad = manualLom(16, 16), d = buffer(64);
  const std::string old_name = implicitBatch()->name;
  LogCapture log;
  cl_event ev = nullptr;
  EXPECT_EQ(clEnqueueCopyBuffer(q_, bad, d, 0, 0, 16, 0, nullptr, &ev), CL_INVALID_VALUE);
  EXPECT_TRUE(log.contains("[RT_ERROR][rtEnqueueImplicitBatch] rtFinalizeBatch returned error:")) << log.dump();
  EXPECT_EQ(ev, nullptr);
  // The command went with its batch; the queue records into a fresh one.
  _rt_batch* fresh = implicitBatch();
  ASSERT_NE(fresh, nullptr);
  EXPECT_NE(std::string(fresh->name), old_name);
  EXPECT_EQ(fresh->num_node, 0u);
  EXPECT_EQ(fresh->implicit, 1);
  // The next commands finalize and go to the device on their own.
  cl_mem a = buffer(64);
  EXPECT_EQ(clEnqueueCopyBuffer(q_, a, d, 0, 0, 64, 0, nullptr, nullptr), CL_SUCCESS);
  const size_t g = 64;
  EXPECT_EQ(clEnqueueNDRangeKernel(q_, k_, 1, nullptr, &g, nullptr, 0, nullptr, nullptr), CL_SUCCESS);
  EXPECT_EQ(log.count("[RT_ERROR][rtEnqueueImplicitBatch] rtFinalizeBatch returned error:CL_INVALID_VALUE\n"), 1u)
      << log.dump();
  EXPECT_EQ(implicitBatch()->num_node, 0u);
  EXPECT_EQ(clFinish(q_), CL_SUCCESS);
}

// The flush cannot make the next implicit batch when an application batch took its name: the
// command went to the device, the flush reports -30, and the queue's next command records into a
// batch made then, with the number after the taken one.
TEST_F(ImplicitEnqueue, ATakenNextNameDoesNotStopTheQueue) {
  const std::string first = implicitBatch()->name;
  ASSERT_EQ(first.rfind("implicit_", 0), 0u);
  const int n = std::stoi(first.substr(9));
  batch(("implicit_" + std::to_string(n + 1)).c_str());
  std::vector<uint8_t> in(64), out(64, 0);
  for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<uint8_t>(i + 1);
  cl_mem a = buffer(64), d = buffer(64), e = buffer(64);
  ASSERT_EQ(clEnqueueWriteBuffer(q_, a, CL_TRUE, 0, 64, in.data(), 0, nullptr, nullptr), CL_SUCCESS);
  LogCapture log;
  EXPECT_EQ(clEnqueueCopyBuffer(q_, a, d, 0, 0, 64, 0, nullptr, nullptr), CL_INVALID_VALUE);
  EXPECT_TRUE(log.has("[RT_ERROR][rtEnqueueImplicitBatch] rtCreateBatch returned error:CL_INVALID_VALUE\n"))
      << log.dump();
  EXPECT_EQ(clFlush(q_), CL_SUCCESS);
  EXPECT_EQ(clEnqueueCopyBuffer(q_, d, e, 0, 0, 64, 0, nullptr, nullptr), CL_SUCCESS);
  EXPECT_EQ(implicitBatch()->name, "implicit_" + std::to_string(n + 3));
  ASSERT_EQ(clEnqueueReadBuffer(q_, e, CL_TRUE, 0, 64, out.data(), 0, nullptr, nullptr), CL_SUCCESS);
  EXPECT_EQ(out, in);
}

}  // namespace
