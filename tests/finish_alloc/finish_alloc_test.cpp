// clFinish when the finish marker, its links or its queue node cannot be allocated: the call
// reports -6 and leaves the queue and its commands as they were, instead of stopping the
// process or waiting for a marker that can never complete.
#include <gtest/gtest.h>

#include <thread>

#include "log_capture.h"
#include "queue_fixture.h"
#include "rt_alloc_failure.h"
#include "runtime_env.h"

using namespace qtest;

namespace {

class FinishAlloc : public ::testing::Test {
 protected:
  void SetUp() override {
    ozTestEnsureRuntime();
    ctx_ = makeContext();
    q_ = makeQueue(ctx_);
    ASSERT_NE(q_, nullptr);
  }
  void TearDown() override {
    ozDisarmRtAlloc();
    if (q_) {
      EXPECT_EQ(clReleaseCommandQueue(q_), CL_SUCCESS);
    }
    if (ctx_) {
      EXPECT_EQ(clReleaseContext(ctx_), CL_SUCCESS);
    }
  }
  cl_context ctx_ = nullptr;
  cl_command_queue q_ = nullptr;
};
}  // namespace

TEST_F(FinishAlloc, EmptyQueueMakesNoMarker) {
  ozFailRtAlloc(0);
  EXPECT_EQ(clFinish(q_), CL_SUCCESS);
  EXPECT_EQ(ozRtAllocCount(), 0u);
}

// With one unfinished command the finish allocates through rtMemAlloc, in order: the wait-list
// node, the notify-list node, the queue node, then the drain task's message (the marker itself is
// one block, whose failure the allocation walk of tests/alloc_fail covers). A failed post takes
// the queued marker back out, since no walk would come for it.
TEST_F(FinishAlloc, FailuresBeforeTheMarkerIsQueuedReportMinusSix) {
  cl_event gate = userEvent(ctx_);
  cl_event cmd = enqueue(q_, CL_COMMAND_MARKER, {gate});
  drained(q_);

  struct Case {
    uint64_t fail_at;
    const char* what;
  };
  const Case cases[] = {{1, "wait-list node"}, {2, "notify-list node"}, {3, "queue node"}, {4, "drain message"}};
  for (const Case& c : cases) {
    LogCapture log(0x1);
    ozFailRtAlloc(c.fail_at);
    EXPECT_EQ(clFinish(q_), CL_OUT_OF_HOST_MEMORY) << c.what;
    ozDisarmRtAlloc();
    // Only the command stays queued, waiting for its gate and for nothing else.
    EXPECT_EQ(queued(q_), 1u) << c.what;
    EXPECT_EQ(status(cmd), CL_QUEUED) << c.what;
    _rt_event* g = rec(gate);
    ASSERT_NE(g->notify_list->head, nullptr);
    EXPECT_EQ(g->notify_list->head->event, cmd) << c.what;
    EXPECT_EQ(g->notify_list->head->next, nullptr) << c.what;
    EXPECT_EQ(rec(cmd)->notify_list->head, nullptr) << c.what;
    EXPECT_EQ(refCount(cmd), 2u) << c.what;
  }

  // The queue still finishes once the allocations succeed.
  std::thread setter([&] {
    while (queued(q_) != 2) sched_yield();
    EXPECT_EQ(clSetUserEventStatus(gate, CL_COMPLETE), CL_SUCCESS);
  });
  EXPECT_EQ(clFinish(q_), CL_SUCCESS);
  setter.join();
  EXPECT_EQ(status(cmd), CL_COMPLETE);
  for (cl_event e : {cmd, gate}) EXPECT_EQ(clReleaseEvent(e), CL_SUCCESS);
}
