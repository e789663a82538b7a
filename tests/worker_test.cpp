// The queue walk and the execution and completion handlers: in-order and out-of-order walks,
// blocked heads, barriers, error propagation, callbacks, the hardware-path table, messages the
// handlers refuse, drain-task counting, and many application threads on many queues.
//
// Most cases run with thread-less pools (key 0x25 bit 8), where every drain task runs inside the
// call that posts it, so the state after each call is exact.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "log_capture.h"
#include "oz_compiler.h"
#include "queue_fixture.h"
#include "rt_device_hooks.h"
#include "rt_program.h"
#include "rt_program_msg.h"
#include "rt_worker.h"

using namespace qtest;

namespace {

struct Order {
  std::mutex m;
  std::vector<int> seen;
};

struct Tag {
  Order* order;
  int id;
};

void CL_CALLBACK recordCompletion(cl_event, cl_int status, void* data) {
  auto* t = static_cast<Tag*>(data);
  std::lock_guard<std::mutex> lock(t->order->m);
  t->order->seen.push_back(status == CL_COMPLETE ? t->id : -t->id);
}

class Walk : public ::testing::Test {
 protected:
  void start(uint32_t flags, cl_command_queue_properties props = 0) {
    ozCfgSetU32(CFG_KEY_RUNTIME_FLAGS, flags);
    c = makeContext();
    q = makeQueue(c, props);
  }
  void TearDown() override {
    for (cl_event e : events) rtReleaseEvent(e);
    if (q) {
      EXPECT_EQ(clReleaseCommandQueue(q), CL_SUCCESS);
    }
    if (c) {
      EXPECT_EQ(clReleaseContext(c), CL_SUCCESS);
    }
  }
  cl_event keep(cl_event e) {
    events.push_back(e);
    return e;
  }
  cl_event user() { return keep(userEvent(c)); }
  cl_event cmd(uint32_t type, std::vector<cl_event> waits = {}) { return keep(enqueue(q, type, waits)); }

  cl_context c = nullptr;
  cl_command_queue q = nullptr;
  std::vector<cl_event> events;
};

}  // namespace

// A head that waits for a user event holds back an in-order queue; an out-of-order queue runs
// what is ready behind it, whether the queue asked for it or key 0x25 bit 0 does.
TEST_F(Walk, InOrderHoldsBackBehindABlockedHeadOutOfOrderDoesNot) {
  struct Case {
    const char* name;
    uint32_t flags;
    cl_command_queue_properties props;
    bool in_order;
  } const cases[] = {
      {"in order", kInlinePools, 0, true},
      {"queue out of order", kInlinePools, CL_QUEUE_OUT_OF_ORDER_EXEC_MODE_ENABLE, false},
      {"key bit 0", kInlinePools | 0x1, 0, false},
  };
  for (const Case& k : cases) {
    start(k.flags, k.props);
    cl_event u = user();
    cl_event head = cmd(CL_COMMAND_MARKER, {u});
    cl_event second = cmd(CL_COMMAND_MARKER);
    cl_event third = cmd(CL_COMMAND_BARRIER);
    EXPECT_EQ(status(head), CL_QUEUED) << k.name;
    EXPECT_EQ(status(second), k.in_order ? CL_QUEUED : CL_COMPLETE) << k.name;
    EXPECT_EQ(status(third), k.in_order ? CL_QUEUED : CL_COMPLETE) << k.name;
    EXPECT_EQ(queued(q), k.in_order ? 3u : 1u) << k.name;
    setUserStatus(u, CL_COMPLETE);
    for (cl_event e : {head, second, third}) EXPECT_EQ(status(e), CL_COMPLETE) << k.name;
    EXPECT_EQ(queued(q), 0u) << k.name;
    EXPECT_EQ(useCount(q), 0u) << k.name;
    TearDown();
    events.clear();
    q = nullptr;
    c = nullptr;
  }
}

TEST_F(Walk, CommandsRunInQueueOrderOnceTheHeadIsReleased) {
  start(kInlinePools);
  Order order;
  Tag tags[4] = {{&order, 1}, {&order, 2}, {&order, 3}, {&order, 4}};
  cl_event u = user();
  cl_event e1 = cmd(CL_COMMAND_MARKER, {u});
  addCallback(e1, CL_COMPLETE, recordCompletion, &tags[0]);
  for (int i = 1; i < 4; ++i) addCallback(cmd(i == 2 ? CL_COMMAND_BARRIER : CL_COMMAND_MARKER), CL_COMPLETE,
                                          recordCompletion, &tags[i]);
  EXPECT_TRUE(order.seen.empty());
  setUserStatus(u, CL_COMPLETE);
  EXPECT_EQ(order.seen, (std::vector<int>{1, 2, 3, 4}));
}

// Out of order, a barrier that cannot run yet ends the walk: nothing behind it runs.
TEST_F(Walk, OutOfOrderStopsAtABlockedBarrier) {
  start(kInlinePools, CL_QUEUE_OUT_OF_ORDER_EXEC_MODE_ENABLE);
  cl_event u = user();
  cl_event blocked = cmd(CL_COMMAND_MARKER, {u});
  cl_event ready = cmd(CL_COMMAND_MARKER);
  cl_event barrier = cmd(CL_COMMAND_BARRIER, {blocked});
  cl_event behind = cmd(CL_COMMAND_MARKER);
  EXPECT_EQ(status(ready), CL_COMPLETE);
  EXPECT_EQ(status(barrier), CL_QUEUED);
  EXPECT_EQ(status(behind), CL_QUEUED);
  setUserStatus(u, CL_COMPLETE);
  for (cl_event e : {blocked, barrier, behind}) EXPECT_EQ(status(e), CL_COMPLETE);
  EXPECT_EQ(queued(q), 0u);
}

// Out of order, a barrier that another walk has taken and not yet completed (that walk lets go of
// the queue while it finishes the device's jobs) ends every walk: whether the walk meets it at the
// head, after a command that cannot run, or after one it ran. Nothing behind it starts before it
// completes. The test plays the walk that holds the barrier.
TEST_F(Walk, OutOfOrderNothingPassesABarrierBeingCompleted) {
  start(kInlinePools, CL_QUEUE_OUT_OF_ORDER_EXEC_MODE_ENABLE);
  cl_event gate = user();
  cl_event u = user();
  cl_event first = cmd(CL_COMMAND_MARKER, {gate});
  cl_event barrier = cmd(CL_COMMAND_BARRIER, {u});
  cl_event behind = cmd(CL_COMMAND_MARKER);
  ASSERT_EQ(status(behind), CL_QUEUED);

  // Taken: ready and submitted, as a walk leaves it while it finishes the device's jobs.
  _rt_event* b = rec(barrier);
  _rt_event* ue = rec(u);
  RT_EVENT_LOCK(ue);
  RT_EVENT_LOCK(b);
  ASSERT_EQ(rtRemoveEventFromList(u, b->wait_list), CL_SUCCESS);
  ASSERT_EQ(rtRemoveEventFromList(barrier, ue->notify_list), CL_SUCCESS);
  b->cmd_exec_status = CL_SUBMITTED;
  RT_EVENT_UNLOCK(b);
  RT_EVENT_UNLOCK(ue);

  ASSERT_EQ(rtAddTaskToQ(q), CL_SUCCESS);  // met after a command that cannot run
  EXPECT_EQ(status(behind), CL_QUEUED);
  setUserStatus(gate, CL_COMPLETE);  // met after a command the walk ran
  EXPECT_EQ(status(first), CL_COMPLETE);
  EXPECT_EQ(status(behind), CL_QUEUED);
  ASSERT_EQ(rtAddTaskToQ(q), CL_SUCCESS);  // met at the head
  EXPECT_EQ(status(behind), CL_QUEUED);

  // The holding walk completes it; the next walk runs what was behind.
  setUserStatus(barrier, CL_COMPLETE);
  ASSERT_EQ(rtRemoveCmdFromQ(q, barrier, 1), CL_SUCCESS);
  ASSERT_EQ(rtRetireCmd(q, barrier), CL_SUCCESS);
  ASSERT_EQ(rtAddTaskToQ(q), CL_SUCCESS);
  EXPECT_EQ(status(behind), CL_COMPLETE);
  EXPECT_EQ(queued(q), 0u);
}

// A failed event hands its status down the chain; every waiter still runs and ends with it.
TEST_F(Walk, ErrorPropagatesAlongAChain) {
  start(kInlinePools);
  cl_event u = user();
  cl_event a = cmd(CL_COMMAND_MARKER, {u});
  cl_event b = cmd(CL_COMMAND_BARRIER, {a});
  cl_event c2 = cmd(CL_COMMAND_MARKER, {b});
  cl_event free_one = cmd(CL_COMMAND_MARKER);
  setUserStatus(u, CL_OUT_OF_RESOURCES);
  EXPECT_EQ(status(a), CL_OUT_OF_RESOURCES);
  EXPECT_EQ(status(b), CL_OUT_OF_RESOURCES);
  EXPECT_EQ(status(c2), CL_OUT_OF_RESOURCES);
  EXPECT_EQ(status(free_one), CL_COMPLETE);
  EXPECT_EQ(queued(q), 0u);
}

// Markers, barriers and marker commands complete inside the walk; their callbacks run then,
// once each, with the final status, whatever status they were registered for.
TEST_F(Walk, InlineCompletionRunsCallbacks) {
  start(kInlinePools);
  Order order;
  Tag tags[4] = {{&order, 1}, {&order, 2}, {&order, 3}, {&order, 4}};
  cl_event u = user();
  cl_event m = cmd(CL_COMMAND_MARKER, {u});
  cl_event bar = cmd(CL_COMMAND_BARRIER);
  cl_event wfe = cmd(CL_COMMAND_USER);
  rec(wfe)->marker_kind = RT_EVENT_MARKER_WAIT_FOR_EVENTS;
  addCallback(m, CL_COMPLETE, recordCompletion, &tags[0]);
  addCallback(m, CL_SUBMITTED, recordCompletion, &tags[1]);
  addCallback(bar, CL_RUNNING, recordCompletion, &tags[2]);
  addCallback(wfe, CL_COMPLETE, recordCompletion, &tags[3]);
  setUserStatus(u, CL_COMPLETE);
  // Callbacks run latest registration first.
  EXPECT_EQ(order.seen, (std::vector<int>{2, 1, 3, 4}));
  EXPECT_EQ(rec(m)->callback_list->head, nullptr);
  EXPECT_GT(rec(m)->end_time, 0u);
  EXPECT_GE(rec(m)->end_time, rec(m)->start_time);
  EXPECT_GE(rec(m)->start_time, rec(m)->submit_time);
  EXPECT_GE(rec(m)->submit_time, rec(m)->queued_time);
}

// The hardware path's table: commands that only travel in batches are refused with their
// lines; every such command still completes, leaves the queue and releases its waiters.
TEST_F(Walk, HardwarePathRefusalsCompleteTheCommand) {
  struct Case {
    uint32_t type;
    cl_int status;
    const char* line;
  } const cases[] = {
      {CL_COMMAND_COPY_BUFFER, CL_INVALID_VALUE,
       "[RT_ERROR][rtBranchHwExecMsgHandler] this CL_COMMAND, 0x11f5, is changed to use implicit batch.\n"},
      {CL_COMMAND_FILL_BUFFER, CL_INVALID_VALUE,
       "[RT_ERROR][rtBranchHwExecMsgHandler] this CL_COMMAND, 0x1207, is changed to use implicit batch.\n"},
      {0x2150, CL_INVALID_VALUE,
       "[RT_ERROR][rtBranchHwExecMsgHandler] Standard OpenCL not support this command type 8528 \nplease use ZRV "
       "Batch API. \n"},
      {CL_COMMAND_NDRANGE_KERNEL, CL_INVALID_VALUE, nullptr},
      // Buffer and image commands without their record: the executor finds no memory object.
      {CL_COMMAND_READ_BUFFER, CL_INVALID_MEM_OBJECT, nullptr},
      {CL_COMMAND_READ_IMAGE, CL_INVALID_MEM_OBJECT, nullptr},
  };
  start(kInlinePools);
  for (const Case& k : cases) {
    LogCapture log(0x1);
    cl_event u = user();
    cl_event e = cmd(k.type, {u});
    cl_event after = cmd(CL_COMMAND_MARKER, {e});
    setUserStatus(u, CL_COMPLETE);
    EXPECT_EQ(status(e), k.status) << std::hex << k.type;
    EXPECT_EQ(status(after), k.status) << std::hex << k.type;
    EXPECT_EQ(queued(q), 0u) << std::hex << k.type;
    if (k.line) {
      EXPECT_TRUE(log.has(k.line)) << log.dump();
    }
    EXPECT_FALSE(rtIsAnyDeviceJobExisted());
  }
}

// Pins the batch-group executor's placeholder: change it when batch-group execution lands. A
// batch group whose executor fails never reaches the device: it completes at once.
// A batch-group command whose executor fails never reaches the device: it completes at once.
TEST_F(Walk, BatchGroupWithoutItsGroupFailsAndCompletesTheCommand) {
  start(kInlinePools);
  LogCapture log(0x1);
  cl_event u = user();
  cl_event e = cmd(CL_COMMAND_BATCH_GROUP_ZRV, {u});
  cl_event after = cmd(CL_COMMAND_MARKER, {e});
  setUserStatus(u, CL_COMPLETE);
  EXPECT_EQ(status(e), CL_INVALID_VALUE);
  EXPECT_EQ(status(after), CL_INVALID_VALUE);
  EXPECT_EQ(queued(q), 0u);
  EXPECT_TRUE(log.has("[RT_ERROR][rtCmdExecBatchGroup] NULL == rt_cmd_batch_group.\n")) << log.dump();
  EXPECT_FALSE(rtIsAnyDeviceJobExisted());
}

TEST_F(Walk, UnknownCommandStaysSubmittedInTheQueue) {
  start(kInlinePools, CL_QUEUE_OUT_OF_ORDER_EXEC_MODE_ENABLE);
  LogCapture log(0x1);
  cl_event odd = cmd(0x1234);
  cl_event next = cmd(CL_COMMAND_MARKER);
  EXPECT_EQ(status(odd), CL_SUBMITTED);
  EXPECT_EQ(status(next), CL_COMPLETE);
  EXPECT_EQ(queued(q), 1u);
  EXPECT_TRUE(log.contains("Unknown cmd in queue, cmdq= ")) << log.dump();
  EXPECT_TRUE(log.contains("cmd=0x1234")) << log.dump();
  // Taken out by hand, so the release does not wait for it forever.
  EXPECT_EQ(rtRemoveCmdFromQ(q, odd, 1), CL_SUCCESS);
  EXPECT_EQ(rtRetireCmd(q, odd), CL_SUCCESS);
}

TEST_F(Walk, NativeKernelTakesTheSoftwarePath) {
  start(kInlinePools);
  LogCapture log(0x11);
  // A native-kernel command without its argument block is refused by the executor.
  cl_event e = cmd(CL_COMMAND_NATIVE_KERNEL);
  EXPECT_EQ(status(e), CL_INVALID_VALUE);
  EXPECT_TRUE(log.has(android_string_format("[RT_THREAD] =>SW_EXEC, event=%p cmd=0x11f2\n", (void*)e))) << log.dump();
  EXPECT_TRUE(log.has(android_string_format("[RT_THREAD] =>SW_DONE, event=%p cmd=0x11f2\n", (void*)e))) << log.dump();
  // A software message for another command type is refused and still completes the command.
  cl_event sw = keep(rtCreateCmdEvent(c, q, CL_COMMAND_READ_BUFFER, nullptr));
  ASSERT_EQ(rtRetainEvent(sw), CL_SUCCESS);  // retiring drops the queue's reference
  EXPECT_EQ(rtSwExecMsgHandler({MSG_SW_EXEC, CL_COMMAND, CL_COMMAND_READ_BUFFER, sw, 0}), CL_SUCCESS);
  EXPECT_EQ(status(sw), CL_INVALID_VALUE);
  EXPECT_TRUE(log.has("[RT_ERROR][rtSwExecMsgHandler] Wrong cmd: 4595\n")) << log.dump();
}

TEST_F(Walk, HandlersRefuseMismatchedMessages) {
  start(kInlinePools);
  LogCapture log(0x11);
  cl_event e = keep(rtCreateCmdEvent(c, q, CL_COMMAND_MARKER, nullptr));
  _rt_msg m = {MSG_HW_DONE, CL_COMMAND, CL_COMMAND_MARKER, e, 0};
  EXPECT_EQ(rtHwExecMsgHandler(&m), CL_INVALID_VALUE);
  EXPECT_EQ(status(e), RT_EVENT_STATUS_CREATED);  // nothing changed
  m.msg_type = MSG_HW_EXEC;
  m.msg_cmd = RT_MSG_CMD_BUILD;
  EXPECT_EQ(rtHwExecMsgHandler(&m), CL_INVALID_VALUE);

  _rt_msg d = {MSG_CB_DONE, CL_COMMAND, 0, e, 0};
  EXPECT_EQ(rtHwDoneMsgHandler(&d), CL_INVALID_VALUE);
  EXPECT_TRUE(log.has("[RT_INFO] =>HW_DONE, msg_type != MSG_HW_DONE , msg_type=3\n")) << log.dump();
  d = {MSG_HW_DONE, 4, 0, e, 0};
  EXPECT_EQ(rtHwDoneMsgHandler(&d), CL_INVALID_VALUE);
  EXPECT_TRUE(log.has("[RT_INFO] =>HW_DONE, cmd_type != CL_COMMAND , cmd_type=4\n")) << log.dump();
  auto bogus = reinterpret_cast<cl_event>(c);
  d = {MSG_HW_DONE, CL_COMMAND, 0, bogus, 0};
  EXPECT_EQ(rtHwDoneMsgHandler(&d), -1);
  EXPECT_TRUE(log.has(android_string_format("[RT_INFO] =>HW_DONE, Invalid event= %p \n", (void*)bogus)));

  EXPECT_EQ(rtCbDoneMsgHandler({MSG_CB_EXEC, CL_COMMAND, 0, e, 0}), CL_INVALID_VALUE);
  EXPECT_EQ(rtCbDoneMsgHandler({MSG_CB_DONE, RT_MSG_CMD_GEN_CODE, 0, e, 0}), CL_SUCCESS);
  EXPECT_TRUE(log.has("[RT_THREAD] [Check] cmd_type != CL_COMMAND , msg_cmd=0x5\n")) << log.dump();
  EXPECT_EQ(rtCbDoneMsgHandler({MSG_CB_DONE, CL_COMMAND, 0, bogus, 0}), CL_SUCCESS);
  EXPECT_TRUE(log.contains("=>CB_DONE, event=")) << log.dump();
  EXPECT_EQ(rtSwDoneMsgHandler({MSG_SW_EXEC, CL_COMMAND, 0, e, 0}), CL_INVALID_VALUE);
  EXPECT_EQ(rtSwExecMsgHandler({MSG_SW_EXEC, 9, 0, e, 0}), CL_SUCCESS);

  // A drain task refuses any message but a drain request.
  auto* msg = static_cast<_rt_msg*>(malloc(sizeof(_rt_msg)));
  *msg = {MSG_SW_DONE, 0, 0, q, 0};
  EXPECT_EQ(rtDeviceThreadFunc(msg), nullptr);
  EXPECT_TRUE(log.has("[RT_ERROR][rtDeviceThreadFunc] unknow msg->msg_type:1\n")) << log.dump();
  EXPECT_EQ(useCount(q), 0u);
}

TEST_F(Walk, ProgramMessagesNeedAProgram) {
  start(kInlinePools);
  LogCapture log(0x1);
  auto notProgram = reinterpret_cast<cl_program>(c);
  EXPECT_EQ(rtSwExecMsgHandler({MSG_SW_EXEC, RT_MSG_CMD_BUILD, 0, notProgram, 0}), CL_INVALID_PROGRAM);
  EXPECT_TRUE(log.has(android_string_format("[RT_ERROR][rtSwExecBuildCmd] Invalid program: %p\n", (void*)c)));
  EXPECT_EQ(rtSwDoneMsgHandler({MSG_SW_DONE, RT_MSG_CMD_LINK, 0, notProgram, 0}), CL_INVALID_PROGRAM);
  EXPECT_TRUE(log.has(android_string_format("[RT_ERROR][rtSwCbBuildNotify] Invalid program: %p\n", (void*)c)));
  EXPECT_EQ(rtSwDoneMsgHandler({MSG_SW_DONE, RT_MSG_CMD_GEN_CODE, 0, notProgram, 0}), CL_SUCCESS);
  // Code generation runs on the software pool, here in the posting thread.
  EXPECT_EQ(rtGenerateCode(notProgram, 0), CL_SUCCESS);
  EXPECT_TRUE(log.has(android_string_format("[RT_ERROR][rtSwExecGenCodeCmd] Invalid program: %p\n", (void*)c)));
  auto* msg = static_cast<_rt_msg*>(malloc(sizeof(_rt_msg)));
  *msg = {MSG_SW_DONE, RT_MSG_CMD_BUILD, 0, notProgram, 0};
  EXPECT_EQ(rtSwThreadFunc(msg), nullptr);
  EXPECT_TRUE(log.has("[RT_ERROR][rtSwThreadFunc] unknow msg->msg_type:1\n")) << log.dump();

  // A real program: code generation starts a program operation and its message ends it.
  const char* src = "kernel void k() {}";
  cl_int err = 1;
  cl_program prog = clCreateProgramWithSource(c, 1, &src, nullptr, &err);
  ASSERT_EQ(err, CL_SUCCESS);
  log.clear();
  EXPECT_EQ(rtGenerateCode(prog, 0), CL_SUCCESS);
  EXPECT_EQ(rtGetProgramRecord(prog)->operations, 0u);
  EXPECT_TRUE(log.texts().empty()) << log.dump();
  // A compile message compiles the source (the program message tests cover the cases).
  EXPECT_EQ(rtSwExecMsgHandler({MSG_SW_EXEC, RT_MSG_CMD_COMPILE, 0, prog, 0}), CL_SUCCESS) << log.dump();
  EXPECT_EQ(rtGetProgramRecord(prog)->build_info[0]->build_status, CL_BUILD_SUCCESS);
  EXPECT_EQ(clReleaseProgram(prog), CL_SUCCESS);
  ozUnloadCompiler(0);  // before the compiler stand-in's own teardown at exit
}

// Each posted drain task raises use_cnt and lowers it again on every way out, including a
// task the pool cannot take; otherwise the last release would wait forever.
TEST_F(Walk, DrainTaskCountReturnsToZero) {
  start(0);
  LogCapture log(0);
  EXPECT_EQ(rtAddTaskToQ(nullptr), CL_INVALID_COMMAND_QUEUE);
  EXPECT_EQ(rtAddTaskToQ(reinterpret_cast<cl_command_queue>(c)), CL_INVALID_COMMAND_QUEUE);
  for (int i = 0; i < 8; ++i) ASSERT_EQ(rtAddTaskToQ(q), CL_SUCCESS);
  drained(q);
  DestoryAllThreads();  // the pool now refuses tasks
  EXPECT_EQ(rtAddTaskToQ(q), CL_OUT_OF_HOST_MEMORY);
  EXPECT_EQ(useCount(q), 0u);
  // Without a list the walk ends at once, and counts itself out all the same.
  _rt_command_queue* r = rtGetCmdQ(q);
  _cl_event_list* list = r->event_list;
  r->event_list = nullptr;
  r->use_cnt = 1;
  _rt_msg msg = {MSG_ENQ, 0, 0, q, 0};
  EXPECT_EQ(rtEnqCmdMsgHandler(&msg), CL_SUCCESS);
  EXPECT_EQ(useCount(q), 0u);
  r->event_list = list;
}

// With real threads: two queues, commands released by a user event, waited for by condition.
TEST_F(Walk, RealWorkersCompleteCommandsOnSeveralQueues) {
  start(0);
  cl_command_queue q2 = makeQueue(c, CL_QUEUE_OUT_OF_ORDER_EXEC_MODE_ENABLE);
  cl_event u = user();
  std::vector<cl_event> cmds;
  for (int i = 0; i < 16; ++i) {
    cl_command_queue target = (i % 2) ? q2 : q;
    cmds.push_back(keep(enqueue(target, i % 3 ? CL_COMMAND_MARKER : CL_COMMAND_BARRIER, {u})));
  }
  cl_event free_one = cmd(CL_COMMAND_MARKER);
  (void)free_one;
  setUserStatus(u, CL_COMPLETE);
  for (cl_event e : cmds) {
    wait(e);
    EXPECT_EQ(status(e), CL_COMPLETE);
  }
  EXPECT_EQ(clReleaseCommandQueue(q2), CL_SUCCESS);
}

// Several application threads enqueue markers on several queues at once: every marker completes
// exactly once, and its callback runs exactly once.
TEST_F(Walk, StressManyThreadsManyQueues) {
  start(0);
  constexpr int kThreads = 4;
  constexpr int kQueues = 3;
  constexpr int kPerThread = 200;
  std::vector<cl_command_queue> queues = {q};
  for (int i = 1; i < kQueues; ++i)
    queues.push_back(makeQueue(c, i == 2 ? CL_QUEUE_OUT_OF_ORDER_EXEC_MODE_ENABLE : 0));
  std::vector<std::atomic<int>> calls(kThreads * kPerThread);
  for (auto& n : calls) n = 0;
  struct Hit {
    std::atomic<int>* slot;
  };
  std::vector<Hit> hits(calls.size());
  for (size_t i = 0; i < calls.size(); ++i) hits[i].slot = &calls[i];
  auto onDone = [](cl_event, cl_int status, void* data) {
    if (status == CL_COMPLETE) static_cast<Hit*>(data)->slot->fetch_add(1);
  };
  std::vector<std::thread> threads;
  std::vector<std::vector<cl_event>> made(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        cl_command_queue target = queues[(t + i) % kQueues];
        cl_event e = rtCreateCmdEvent(c, target, i % 5 ? CL_COMMAND_MARKER : CL_COMMAND_BARRIER, nullptr);
        // A chain inside each thread: every fourth command waits for the one before it.
        if (i % 4 == 3) link(e, made[t].back());
        addCallback(e, CL_COMPLETE, onDone, &hits[t * kPerThread + i]);
        ASSERT_EQ(rtPushCmdToQ(target, e, 1), CL_SUCCESS);
        made[t].push_back(e);
      }
    });
  }
  for (auto& th : threads) th.join();
  for (auto& list : made)
    for (cl_event e : list) {
      wait(e);
      EXPECT_EQ(status(e), CL_COMPLETE);
      keep(e);
    }
  for (cl_command_queue target : queues) drained(target);
  for (size_t i = 0; i < calls.size(); ++i) EXPECT_EQ(calls[i].load(), 1) << i;
  for (cl_command_queue target : queues) EXPECT_EQ(queued(target), 0u);
  for (size_t i = 1; i < queues.size(); ++i) EXPECT_EQ(clReleaseCommandQueue(queues[i]), CL_SUCCESS);
}
