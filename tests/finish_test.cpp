// clFlush and clFinish through the exported functions, over queue commands that wait for user
// events the application completes from other threads.
#include <gtest/gtest.h>

#include <sched.h>
#include <string.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <ozel_config_control.h>

#include "api_frame.h"
#include "log_capture.h"
#include "queue_fixture.h"
#include "rt_config.h"
#include "runtime_env.h"

using namespace qtest;

namespace {

std::string hex(const void* p) { return android_string_format("%p", p); }

// Until the finish marker sits in the queue behind the given number of commands.
void awaitMarker(cl_command_queue q, size_t commands) {
  while (queued(q) != commands + 1) sched_yield();
}

class Finish : public ::testing::Test {
 protected:
  void SetUp() override { ozTestEnsureRuntime(); }
  // The pools take key 0x25 when the first context starts them.
  void start(uint32_t runtime_flags = 0) {
    ozCfgSetU32(CFG_KEY_RUNTIME_FLAGS, runtime_flags);
    ctx_ = makeContext();
    ASSERT_NE(ctx_, nullptr);
    q_ = makeQueue(ctx_);
    ASSERT_NE(q_, nullptr);
  }
  void TearDown() override {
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

TEST_F(Finish, InvalidQueueIsRefused) {
  start();
  EXPECT_EQ(clFlush(nullptr), CL_INVALID_COMMAND_QUEUE);
  EXPECT_EQ(clFinish(nullptr), CL_INVALID_COMMAND_QUEUE);
}

TEST_F(Finish, EmptyQueueFinishesAtOnce) {
  start();
  LogCapture log(0x1F);
  EXPECT_EQ(clFlush(q_), CL_SUCCESS);
  EXPECT_EQ(clFinish(q_), CL_SUCCESS);
  EXPECT_EQ(queued(q_), 0u);
  // No marker went through a walk.
  EXPECT_FALSE(log.contains("Event submitted")) << log.dump();
  EXPECT_TRUE(log.has("[RT_API] clFlush(" + hex(q_) + ")\n")) << log.dump();
  EXPECT_TRUE(log.has("[RT_API] clFinish(" + hex(q_) + ")\n")) << log.dump();
}

// The command waits for a user event that another thread completes while clFinish waits
// inside the frame: the wait gives the API mutex back.
TEST_F(Finish, WaitsForACommandReleasedFromAnotherThread) {
  start();
  cl_event gate = userEvent(ctx_);
  cl_event cmd = enqueue(q_, CL_COMMAND_MARKER, {gate});
  drained(q_);
  ASSERT_EQ(status(cmd), CL_QUEUED);

  std::thread setter([&] {
    awaitMarker(q_, 1);
    EXPECT_EQ(clSetUserEventStatus(gate, CL_COMPLETE), CL_SUCCESS);
  });
  EXPECT_EQ(clFinish(q_), CL_SUCCESS);
  setter.join();
  EXPECT_EQ(status(cmd), CL_COMPLETE);
  EXPECT_EQ(rtApiHoldDepth(), 0u);
  drained(q_);
  EXPECT_EQ(queued(q_), 0u);
  EXPECT_EQ(refCount(cmd), 1u);
  EXPECT_EQ(clReleaseEvent(cmd), CL_SUCCESS);
  EXPECT_EQ(clReleaseEvent(gate), CL_SUCCESS);
}

// A failed command is not clFinish's failure; its event keeps the error, and the command
// behind it inherits it.
TEST_F(Finish, AfterAFailedCommand) {
  start();
  cl_event gate = userEvent(ctx_);
  cl_event first = enqueue(q_, CL_COMMAND_MARKER, {gate});
  cl_event second = enqueue(q_, CL_COMMAND_BARRIER, {first});
  // CL_COMPLETE callbacks still run when the command ends in error, with the error.
  std::atomic<int> seen[2] = {{99}, {99}};
  auto note = [](cl_event, cl_int status, void* d) { static_cast<std::atomic<int>*>(d)->store(status); };
  ASSERT_EQ(clSetEventCallback(first, CL_COMPLETE, note, &seen[0]), CL_SUCCESS);
  ASSERT_EQ(clSetEventCallback(second, CL_COMPLETE, note, &seen[1]), CL_SUCCESS);
  std::thread setter([&] {
    awaitMarker(q_, 2);
    EXPECT_EQ(clSetUserEventStatus(gate, -5), CL_SUCCESS);
  });
  EXPECT_EQ(clFinish(q_), CL_SUCCESS);
  setter.join();
  drained(q_);
  EXPECT_EQ(seen[0].load(), -5);
  EXPECT_EQ(seen[1].load(), -5);
  EXPECT_EQ(status(first), -5);
  EXPECT_EQ(status(second), -5);
  cl_int reported = 0;
  EXPECT_EQ(clGetEventInfo(first, CL_EVENT_COMMAND_EXECUTION_STATUS, sizeof(reported), &reported, nullptr),
            CL_SUCCESS);
  EXPECT_EQ(reported, -5);
  cl_event list[] = {first, second};
  EXPECT_EQ(clWaitForEvents(2, list), CL_EXEC_STATUS_ERROR_FOR_EVENTS_IN_WAIT_LIST);
  for (cl_event e : {first, second, gate}) EXPECT_EQ(clReleaseEvent(e), CL_SUCCESS);
}

namespace {
struct FromWorker {
  cl_command_queue queue;
  cl_context context;
  std::atomic<int> calls{0};
  cl_event made = nullptr;
  cl_int flushed = 1;
};
}  // namespace

// A callback on a worker calls the API while the application thread waits in clFinish.
TEST_F(Finish, CallbackOnAWorkerUsesTheApiDuringTheFinish) {
  start();
  cl_event gate = userEvent(ctx_);
  cl_event cmd = enqueue(q_, CL_COMMAND_MARKER, {gate});
  FromWorker fw{q_, ctx_};
  ASSERT_EQ(clSetEventCallback(
                cmd, CL_COMPLETE,
                [](cl_event, cl_int, void* d) {
                  auto* w = static_cast<FromWorker*>(d);
                  cl_int err = 1;
                  w->made = clCreateUserEvent(w->context, &err);
                  EXPECT_EQ(err, CL_SUCCESS);
                  w->flushed = clFlush(w->queue);
                  w->calls.fetch_add(1);
                },
                &fw),
            CL_SUCCESS);
  std::thread setter([&] {
    awaitMarker(q_, 1);
    EXPECT_EQ(clSetUserEventStatus(gate, CL_COMPLETE), CL_SUCCESS);
  });
  EXPECT_EQ(clFinish(q_), CL_SUCCESS);
  setter.join();
  drained(q_);
  EXPECT_EQ(fw.calls.load(), 1);
  EXPECT_EQ(fw.flushed, CL_SUCCESS);
  ASSERT_NE(fw.made, nullptr);
  for (cl_event e : {fw.made, cmd, gate}) EXPECT_EQ(clReleaseEvent(e), CL_SUCCESS);
}

// With thread-less pools the walk that completes the marker runs in the setter's thread.
TEST_F(Finish, ThreadLessPoolsFinishInsideTheCall) {
  start(kInlinePools);
  cl_event gate = userEvent(ctx_);
  cl_event cmd = enqueue(q_, CL_COMMAND_MARKER, {gate});
  std::thread setter([&] {
    awaitMarker(q_, 1);
    EXPECT_EQ(clSetUserEventStatus(gate, CL_COMPLETE), CL_SUCCESS);
  });
  EXPECT_EQ(clFinish(q_), CL_SUCCESS);
  setter.join();
  EXPECT_EQ(status(cmd), CL_COMPLETE);
  EXPECT_EQ(queued(q_), 0u);
  for (cl_event e : {cmd, gate}) EXPECT_EQ(clReleaseEvent(e), CL_SUCCESS);
}

// A queue command's event is not the application's to complete: its queue's implicit batch is
// flushed first, then the call is refused and the command runs on as before.
TEST_F(Finish, UserStatusOnAQueueCommandIsRefused) {
  start();
  cl_event gate = userEvent(ctx_);
  cl_event cmd = enqueue(q_, CL_COMMAND_MARKER, {gate});
  EXPECT_EQ(clSetUserEventStatus(cmd, CL_COMPLETE), CL_INVALID_EVENT);
  EXPECT_EQ(clSetUserEventStatus(cmd, -5), CL_INVALID_EVENT);
  EXPECT_EQ(status(cmd), CL_QUEUED);
  EXPECT_EQ(clSetUserEventStatus(gate, CL_COMPLETE), CL_SUCCESS);
  EXPECT_EQ(clWaitForEvents(1, &cmd), CL_SUCCESS);
  for (cl_event e : {cmd, gate}) EXPECT_EQ(clReleaseEvent(e), CL_SUCCESS);
}

// ---- With buffer commands ----------------------------------------------------------------------
namespace {
struct Enqueuer {
  cl_command_queue queue;
  cl_mem buffer;
  uint8_t* out;
  cl_event read = nullptr;
  cl_int enqueued = 1;
  std::atomic<int> calls{0};
};

cl_mem makeBuffer(cl_context c, size_t size) {
  cl_int err = 1;
  cl_mem m = clCreateBuffer(c, CL_MEM_READ_WRITE, size, nullptr, &err);
  EXPECT_EQ(err, CL_SUCCESS);
  return m;
}
}  // namespace

// A completion callback on a worker enqueues a read while the application thread waits in
// clFinish; the read runs after the finish has returned.
TEST_F(Finish, CallbackThatEnqueuesDuringTheFinish) {
  start();
  cl_mem b = makeBuffer(ctx_, 16);
  uint8_t in[16], out[16] = {};
  for (int i = 0; i < 16; ++i) in[i] = static_cast<uint8_t>(3 * i + 1);
  cl_event gate = userEvent(ctx_);
  cl_event write = nullptr;
  ASSERT_EQ(clEnqueueWriteBuffer(q_, b, CL_FALSE, 0, sizeof(in), in, 1, &gate, &write), CL_SUCCESS);
  Enqueuer en{q_, b, out};
  ASSERT_EQ(clSetEventCallback(
                write, CL_COMPLETE,
                [](cl_event, cl_int status, void* d) {
                  auto* e = static_cast<Enqueuer*>(d);
                  EXPECT_EQ(status, CL_COMPLETE);
                  e->enqueued =
                      clEnqueueReadBuffer(e->queue, e->buffer, CL_FALSE, 0, 16, e->out, 0, nullptr, &e->read);
                  e->calls.fetch_add(1);
                },
                &en),
            CL_SUCCESS);
  std::thread setter([&] {
    awaitMarker(q_, 1);
    EXPECT_EQ(clSetUserEventStatus(gate, CL_COMPLETE), CL_SUCCESS);
  });
  EXPECT_EQ(clFinish(q_), CL_SUCCESS);
  setter.join();
  EXPECT_EQ(status(write), CL_COMPLETE);
  while (en.calls.load() == 0) sched_yield();
  ASSERT_EQ(en.enqueued, CL_SUCCESS);
  ASSERT_NE(en.read, nullptr);
  EXPECT_EQ(clWaitForEvents(1, &en.read), CL_SUCCESS);
  EXPECT_EQ(memcmp(out, in, sizeof(in)), 0);
  for (cl_event e : {en.read, write, gate}) EXPECT_EQ(clReleaseEvent(e), CL_SUCCESS);
  EXPECT_EQ(clFinish(q_), CL_SUCCESS);
  EXPECT_EQ(clReleaseMemObject(b), CL_SUCCESS);
}

// Two threads block on reads of one buffer, so both wait on its condition, each for its own
// flag. The later read completes first (out of order, its gate is set first): the wake-up must
// reach both waiters, not just the one that waited longest.
TEST_F(Finish, TwoBlockingReadsOfOneBufferBothReturn) {
  start();
  cl_device_id dev = device();
  cl_int err = 1;
  cl_command_queue ooo = clCreateCommandQueue(ctx_, dev, CL_QUEUE_OUT_OF_ORDER_EXEC_MODE_ENABLE, &err);
  ASSERT_EQ(err, CL_SUCCESS);
  cl_mem b = makeBuffer(ctx_, 16);
  uint8_t in[16];
  for (int i = 0; i < 16; ++i) in[i] = static_cast<uint8_t>(5 * i + 2);
  ASSERT_EQ(clEnqueueWriteBuffer(ooo, b, CL_TRUE, 0, sizeof(in), in, 0, nullptr, nullptr), CL_SUCCESS);
  cl_event gates[2] = {userEvent(ctx_), userEvent(ctx_)};
  uint8_t out[2][16] = {};
  std::vector<std::thread> readers;
  for (size_t r = 0; r < 2; ++r) {
    readers.emplace_back([&, r] {
      EXPECT_EQ(clEnqueueReadBuffer(ooo, b, CL_TRUE, 0, 16, out[r], 1, &gates[r], nullptr), CL_SUCCESS);
    });
    while (queued(ooo) != r + 1) sched_yield();
  }
  EXPECT_EQ(clSetUserEventStatus(gates[1], CL_COMPLETE), CL_SUCCESS);
  EXPECT_EQ(clSetUserEventStatus(gates[0], CL_COMPLETE), CL_SUCCESS);
  for (auto& t : readers) t.join();
  EXPECT_EQ(memcmp(out[0], in, 16), 0);
  EXPECT_EQ(memcmp(out[1], in, 16), 0);
  for (cl_event g : gates) EXPECT_EQ(clReleaseEvent(g), CL_SUCCESS);
  EXPECT_EQ(clReleaseMemObject(b), CL_SUCCESS);
  EXPECT_EQ(clReleaseCommandQueue(ooo), CL_SUCCESS);
}
