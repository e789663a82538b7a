// Batch and batch-group enqueue and the execution of a group run: the command event and its
// checks, the references a run holds from its enqueue to its release, the engine masks of the
// instances, the dependency lists, and runs on the device model.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine_calls.h"
#include "log_capture.h"
#include "oz_exec.h"
#include "oz_hw_event.h"
#include "rt_batch_group_run.h"
#include "rt_device_hooks.h"
#include "rt_mem.h"
#include "run_env.h"

namespace {

// The engine calls of one operation ("runCmd", "setDependency", ...), in order.
std::vector<std::string> callsOf(const std::string& op) {
  // The call is matched from its class separator to its opening bracket, so the name has to be
  // whole: runCmd does not pick up another call that merely ends in the same letters. Any class in
  // front is accepted.
  std::vector<std::string> out;
  for (const std::string& t : ozEngineCallTexts())
    if (t.find("::" + op + "(") != std::string::npos) out.push_back(t);
  return out;
}

// True while at least one event is linked to the memory object. A handle without a record or a
// record without a list counts as having none.
bool listsEvents(cl_mem m) {
  _rt_mem* r = rtMemRecord(m);
  return r && r->events && r->events->head;
}

// Fixture for tests that drive a group from enqueue to completion. They judge a run by three
// traces: the log of engine calls, reference counts taken before and after, and the status of the
// command event. Errors found while the run executes show in that event and not in the result of
// the enqueue.
class GroupRun : public RunEnv {
 protected:
  // A run that waits for this event stays queued until the test sets the status, which gives time
  // to look at what it holds. The caller releases the event.
  cl_event user() {
    cl_int err = 1;
    cl_event u = clCreateUserEvent(ctx, &err);
    EXPECT_EQ(err, CL_SUCCESS);
    return u;
  }
  // Readable only until the run is released, since args is null afterwards.
  static rt_cmd_batch_group* block(cl_event ev) { return static_cast<rt_cmd_batch_group*>(rtGetEventRecord(ev)->args); }
  static cl_uint memRefs(cl_mem m) { return ozMemInfo<cl_uint>(m, CL_MEM_REFERENCE_COUNT); }
};

TEST_F(GroupRun, AnEdmaCopyBatchRunsOnTheDeviceAndCompletes) {
  cl_mem src = buffer(256);
  cl_mem dst = buffer(256);
  write(src, bytes(256));
  write(dst, std::vector<uint8_t>(256, 0));
  cl_batch_zrv b = edmaBatch("copy", src, dst, 256);
  cl_batch_group_zrv g = groupOf({b});
  cl_event ev = nullptr;
  // Drops earlier engine calls, so the counts below belong to this run alone.
  ozEngineClearCalls();
  ASSERT_EQ(enqueue(g, &ev), CL_SUCCESS);
  ASSERT_EQ(clWaitForEvents(1, &ev), CL_SUCCESS);
  EXPECT_EQ(status(ev), CL_COMPLETE);
  EXPECT_EQ(read(dst, 256), bytes(256));
  // One engine command of one EDMA sub-command, built, run with its stamp and destroyed.
  EXPECT_EQ(callsOf("initCmd").size(), 1u);
  EXPECT_EQ(callsOf("createSubCmd"), std::vector<std::string>{"IkusysCmd::createSubCmd(4)"});
  EXPECT_EQ(callsOf("runCmd").size(), 1u);
  EXPECT_EQ(callsOf("destroyCmd").size(), 1u);
  EXPECT_EQ(liveGroupStates(), 0u);
  EXPECT_EQ(clReleaseEvent(ev), CL_SUCCESS);
}

// Host work runs before the run's one engine command, so a batch whose host work waits for another
// batch's device work in the same group cannot run in order: the run is refused, nothing runs.
TEST_F(GroupRun, HostWorkWaitingForDeviceWorkOfTheSameGroupIsRefused) {
  cl_mem src = buffer(64), dst = buffer(64);
  write(src, bytes(64));
  write(dst, std::vector<uint8_t>(64, 0));
  cl_batch_zrv device = edmaBatch("device_first", src, dst, 64);
  cl_batch_zrv host = hostBatch("host_after");
  // The host work is never reached: the check comes before any preparation.
  rec(host)->host_work.push_back({nullptr, CL_COMMAND_COPY_BUFFER});
  cl_batch_group_zrv g = group();
  cl_event first = add(g, device);
  add(g, host, {first});
  // Finalization accepts this order; the conflict is found when the run executes, so the enqueue
  // below succeeds too and the error arrives as the status of the event.
  ASSERT_EQ(rtFinalizeBatchGroup(g), CL_SUCCESS);
  LogCapture log;
  ozEngineClearCalls();
  cl_event ev = nullptr;
  ASSERT_EQ(enqueue(g, &ev), CL_SUCCESS);
  clWaitForEvents(1, &ev);
  EXPECT_EQ(status(ev), CL_INVALID_OPERATION);
  EXPECT_TRUE(log.contains("host work of batch " + std::to_string(rec(host)->batch_id) +
                           " waits for device work of batch " + std::to_string(rec(device)->batch_id) +
                           " in the same group"))
      << log.dump();
  EXPECT_TRUE(callsOf("runCmd").empty());
  EXPECT_EQ(read(dst, 64), std::vector<uint8_t>(64, 0));
  rec(host)->host_work.clear();
  EXPECT_EQ(clReleaseEvent(ev), CL_SUCCESS);
}

TEST_F(GroupRun, EnqueueChecksRefuseBeforeAnythingIsQueued) {
  cl_mem src = buffer(64);
  cl_mem dst = buffer(64);
  cl_batch_zrv b = edmaBatch("copy", src, dst, 64);
  cl_batch_group_zrv g = groupOf({b});
  cl_batch_group_zrv open = group("open");
  cl_int err = 1;
  cl_context other = clCreateContext(nullptr, 1, &dev, nullptr, nullptr, &err);
  ASSERT_EQ(err, CL_SUCCESS);
  cl_batch_group_zrv foreign = rtCreateBatchGroup(other, "foreign", nullptr, &err);
  ASSERT_EQ(err, CL_SUCCESS);
  const cl_uint group_refs = groupRefs(g), batch_refs = batchRefs(b);

  LogCapture log(0x1);
  EXPECT_EQ(rtEnqueueBatchGroup(nullptr, g, 0, nullptr, nullptr, 0), CL_INVALID_COMMAND_QUEUE);
  EXPECT_EQ(rtEnqueueBatchGroup(q, nullptr, 0, nullptr, nullptr, 0), CL_INVALID_BATCH_GROUP_OBJECT_ZRV);
  // This group is not finalized either, so the result also shows that the context is checked
  // before the group's state.
  EXPECT_EQ(rtEnqueueBatchGroup(q, foreign, 0, nullptr, nullptr, 0), CL_INVALID_CONTEXT);
  EXPECT_EQ(rtEnqueueBatchGroup(q, open, 0, nullptr, nullptr, 0), CL_INVALID_SCHEDULER_ZRV);
  EXPECT_TRUE(log.has(android_string_format(
      "[RT_ERROR][rtEnqueueBatchGroup] Please clFinalizeBatchGroupZRV() the batch group \"open\" (%p) first.\n",
      static_cast<void*>(open))))
      << log.dump();
  // A batch made for another device, then a batch no longer finalized.
  cl_device_id own = rec(b)->device;
  // Each of the two batch fields is changed and put back before the next kind of call, so every
  // refusal has a single cause. The group itself stays finalized throughout.
  rec(b)->device = reinterpret_cast<cl_device_id>(0x1234);
  EXPECT_EQ(enqueue(g), CL_INVALID_PROGRAM_EXECUTABLE);
  rec(b)->device = own;
  rec(b)->scheduler.validate_status = RT_BATCH_VALIDATE_NEW;
  EXPECT_EQ(enqueue(g), CL_INVALID_SCHEDULER_ZRV);
  rec(b)->scheduler.validate_status = RT_BATCH_VALIDATE_FINALIZED;
  EXPECT_EQ(rtEnqueueBatchGroup(q, g, 1, nullptr, nullptr, 0), CL_INVALID_EVENT_WAIT_LIST);

  // The counts match those taken before the first call, so none of the refused calls kept a
  // reference.
  EXPECT_EQ(groupRefs(g), group_refs);
  EXPECT_EQ(batchRefs(b), batch_refs);
  EXPECT_EQ(clFinish(q), CL_SUCCESS);
  EXPECT_TRUE(callsOf("initCmd").empty());
  EXPECT_EQ(rtReleaseBatchGroup(foreign), CL_SUCCESS);
  EXPECT_EQ(clReleaseContext(other), CL_SUCCESS);
}

TEST_F(GroupRun, TheCommandHoldsGroupBatchesAndOperandsUntilItsRunIsReleased) {
  cl_mem src = buffer(64);
  cl_mem dst = buffer(64);
  cl_batch_zrv b = edmaBatch("copy", src, dst, 64);
  cl_batch_group_zrv g = groupOf({b});
  // Baselines: the group already holds a reference on its batch, so the checks look at the
  // difference one enqueue makes.
  const cl_uint group_refs = groupRefs(g), batch_refs = batchRefs(b), src_refs = memRefs(src);
  cl_event u = user();
  cl_event ev = nullptr;
  // The user event keeps the run from starting, so the references can be read while it is queued.
  ASSERT_EQ(enqueue(g, &ev, {u}), CL_SUCCESS);

  cl_command_type type = 0;
  EXPECT_EQ(clGetEventInfo(ev, CL_EVENT_COMMAND_TYPE, sizeof type, &type, nullptr), CL_SUCCESS);
  EXPECT_EQ(type, static_cast<cl_command_type>(CL_COMMAND_BATCH_GROUP_ZRV));
  ASSERT_NE(block(ev), nullptr);
  EXPECT_EQ(block(ev)->group, rtGetBatchGroup(g));  // the block's first word
  EXPECT_EQ(groupRefs(g), group_refs + 1);
  EXPECT_EQ(batchRefs(b), batch_refs + 1);
  EXPECT_EQ(memRefs(src), src_refs + 1);  // the copy's operands, for the run
  EXPECT_TRUE(listsEvents(src));

  EXPECT_EQ(clSetUserEventStatus(u, CL_COMPLETE), CL_SUCCESS);
  ASSERT_EQ(clWaitForEvents(1, &ev), CL_SUCCESS);
  // These are read as soon as the wait returns, so a run has to give everything back before its
  // waiters wake.
  EXPECT_EQ(groupRefs(g), group_refs);
  EXPECT_EQ(batchRefs(b), batch_refs);
  EXPECT_EQ(memRefs(src), src_refs);
  EXPECT_FALSE(listsEvents(src));
  EXPECT_EQ(rtGetEventRecord(ev)->args, nullptr);  // the block went with the run
  EXPECT_EQ(clReleaseEvent(ev), CL_SUCCESS);
  EXPECT_EQ(clReleaseEvent(u), CL_SUCCESS);
}

TEST_F(GroupRun, AGroupReplayedManyTimesGivesBackEveryReference) {
  cl_mem src = buffer(128);
  cl_mem dst = buffer(128);
  write(src, bytes(128, 7));
  cl_batch_zrv b = edmaBatch("copy", src, dst, 128);
  cl_batch_group_zrv g = groupOf({b});
  const cl_uint group_refs = groupRefs(g), batch_refs = batchRefs(b), src_refs = memRefs(src);
  // Engine memories, engine commands and the stamp are counted as well, since a leak of one per
  // run would leave the references even but show here as 50.
  const size_t mems = ozEngineLiveMems(), cmds = ozEngineLiveCmds();
  const uint32_t stamp = ozGetStamp();
  constexpr int kRuns = 50;
  for (int i = 0; i < kRuns; ++i) ASSERT_EQ(enqueue(g), CL_SUCCESS) << i;
  ASSERT_EQ(clFinish(q), CL_SUCCESS);
  EXPECT_EQ(read(dst, 128), bytes(128, 7));
  EXPECT_EQ(ozGetStamp(), stamp + kRuns);
  EXPECT_EQ(groupRefs(g), group_refs);
  EXPECT_EQ(batchRefs(b), batch_refs);
  EXPECT_EQ(memRefs(src), src_refs);
  EXPECT_FALSE(listsEvents(src));
  EXPECT_EQ(liveGroupStates(), 0u);
  EXPECT_EQ(ozEngineLiveMems(), mems);
  EXPECT_EQ(ozEngineLiveCmds(), cmds);
  EXPECT_FALSE(rtIsAnyDeviceJobExisted());
}

TEST_F(GroupRun, TheApplicationMayReleaseEverythingWhileTheRunIsQueued) {
  cl_mem src = buffer(64);
  cl_mem dst = buffer(64);
  write(src, bytes(64, 3));
  cl_batch_zrv b = edmaBatch("copy", src, dst, 64);
  cl_batch_group_zrv g = groupOf({b});
  cl_event u = user();
  ASSERT_EQ(enqueue(g, nullptr, {u}), CL_SUCCESS);
  // The run holds what it needs: the group, its batch and the copy's operands outlive these.
  EXPECT_EQ(rtReleaseBatchGroup(g), CL_SUCCESS);
  releasedGroup(g);
  EXPECT_EQ(rtReleaseBatch(b), CL_SUCCESS);
  objs_.released(b);
  // Only now can the run start, after the application has given up both handles; the copy still
  // has to find valid records.
  EXPECT_EQ(clSetUserEventStatus(u, CL_COMPLETE), CL_SUCCESS);
  ASSERT_EQ(clFinish(q), CL_SUCCESS);
  EXPECT_EQ(read(dst, 64), bytes(64, 3));
  EXPECT_EQ(clReleaseEvent(u), CL_SUCCESS);
}

TEST_F(GroupRun, AFailedEnqueueGivesBackWhatItTook) {
  cl_mem a_src = buffer(64), a_dst = buffer(64), b_src = buffer(64), b_dst = buffer(64);
  cl_batch_zrv a = edmaBatch("a", a_src, a_dst, 64);
  cl_batch_zrv b = edmaBatch("b", b_src, b_dst, 64);
  cl_batch_group_zrv g = groupOf({a, b});
  const cl_uint group_refs = groupRefs(g), a_refs = batchRefs(a), src_refs = memRefs(a_src);
  // The second batch's per-run references cannot be taken: the first batch's must come back.
  _rt_batch_cmd_list* cmds = rec(b)->cmd_list;
  // The order in the group matters: a takes its references first, then the missing list stops b,
  // so there is something to undo. The saved pointer goes back right after the call, before the
  // batch is used again.
  rec(b)->cmd_list = nullptr;
  EXPECT_EQ(enqueue(g), CL_INVALID_BATCH_OBJECT_ZRV);
  rec(b)->cmd_list = cmds;
  EXPECT_EQ(groupRefs(g), group_refs);
  EXPECT_EQ(batchRefs(a), a_refs);
  EXPECT_EQ(memRefs(a_src), src_refs);
  EXPECT_FALSE(listsEvents(a_src));
  EXPECT_EQ(clFinish(q), CL_SUCCESS);
  EXPECT_TRUE(callsOf("initCmd").empty());
}

TEST_F(GroupRun, EnqueueBatchRunsThroughAnImplicitGroupThatEndsWithItsRun) {
  cl_mem src = buffer(64);
  cl_mem dst = buffer(64);
  write(src, bytes(64, 5));
  cl_batch_zrv b = edmaBatch("copy", src, dst, 64);
  const cl_uint refs = batchRefs(b);
  cl_event u = user();
  cl_event ev = nullptr;
  ASSERT_EQ(rtEnqueueBatch(q, b, 1, &u, &ev), CL_SUCCESS);
  ASSERT_NE(block(ev), nullptr);
  // The pointer to the group is good only while the run is queued, so its fields are read before
  // the user event is completed.
  _rt_batch_group* g = block(ev)->group;
  EXPECT_STREQ(g->name, "implicit_batch_group");
  EXPECT_EQ(g->validate_status, static_cast<uint32_t>(RT_BATCH_GROUP_VALIDATE_FINALIZED));
  EXPECT_EQ(g->ref_cnt, 1u);            // the run's: the enqueue gave its own back
  EXPECT_EQ(batchRefs(b), refs + 2);    // the group's and the run's
  EXPECT_EQ(clSetUserEventStatus(u, CL_COMPLETE), CL_SUCCESS);
  ASSERT_EQ(clWaitForEvents(1, &ev), CL_SUCCESS);
  EXPECT_EQ(read(dst, 64), bytes(64, 5));
  EXPECT_EQ(batchRefs(b), refs);  // the group went with its run
  EXPECT_EQ(clReleaseEvent(ev), CL_SUCCESS);
  EXPECT_EQ(clReleaseEvent(u), CL_SUCCESS);
}

TEST_F(GroupRun, AFailedEnqueueBatchLeavesNoGroupBehind) {
  cl_batch_zrv open = batch("open");
  EXPECT_EQ(rtEnqueueBatch(q, open, 0, nullptr, nullptr), CL_INVALID_BATCH_OBJECT_ZRV);
  EXPECT_EQ(batchRefs(open), 1u);
  cl_batch_zrv b = hostBatch("host");
  // The batch itself is acceptable here and the wait list is not; a count of 1 afterwards means no
  // implicit group still holds it.
  EXPECT_EQ(rtEnqueueBatch(q, b, 1, nullptr, nullptr), CL_INVALID_EVENT_WAIT_LIST);
  EXPECT_EQ(batchRefs(b), 1u);
  // A null batch is reported with the group's error code, not the batch's.
  EXPECT_EQ(rtEnqueueBatch(q, nullptr, 0, nullptr, nullptr), CL_INVALID_BATCH_GROUP_OBJECT_ZRV);
  EXPECT_EQ(rtEnqueueBatch(nullptr, b, 0, nullptr, nullptr), CL_INVALID_COMMAND_QUEUE);
}

TEST_F(GroupRun, HostOnlyGroupsNeverReachTheDevice) {
  cl_batch_group_zrv g = groupOf({hostBatch("h1"), hostBatch("h2")});
  cl_event ev = nullptr;
  ozEngineClearCalls();
  ASSERT_EQ(enqueue(g, &ev), CL_SUCCESS);
  ASSERT_EQ(clWaitForEvents(1, &ev), CL_SUCCESS);
  EXPECT_EQ(status(ev), CL_COMPLETE);
  // With no device work in the group, neither a sub-command query nor an engine command is made,
  // yet the event still completes.
  EXPECT_TRUE(callsOf("querySubCmdInfo").empty());
  EXPECT_TRUE(callsOf("initCmd").empty());
  EXPECT_EQ(clReleaseEvent(ev), CL_SUCCESS);
}

TEST_F(GroupRun, HostOnlyInstancesStayOutOfTheEngineCommand) {
  cl_mem src = buffer(64);
  cl_mem dst = buffer(64);
  write(src, bytes(64, 9));
  cl_batch_zrv h = hostBatch("host");
  cl_batch_zrv e = edmaBatch("copy", src, dst, 64);
  // The second argument makes a batch wait for the one before it, so the copy waits for the host
  // batch.
  cl_batch_group_zrv g = groupOf({h, e}, true);
  ozEngineClearCalls();
  ASSERT_EQ(enqueue(g), CL_SUCCESS);
  ASSERT_EQ(clFinish(q), CL_SUCCESS);
  EXPECT_EQ(read(dst, 64), bytes(64, 9));
  EXPECT_EQ(callsOf("createSubCmd").size(), 1u);
  const std::vector<std::string> deps = callsOf("setDependency");
  ASSERT_EQ(deps.size(), 1u);
  // The wait on the host batch leaves no dependency in the engine command: the host batch has no
  // sub-command to name, so the list printed is empty.
  EXPECT_NE(deps[0].find(", [])"), std::string::npos) << deps[0];
}

TEST_F(GroupRun, AWaitingBatchIsAddedWithTheSubCommandItWaitsFor) {
  // The copies form a chain from a over b to c, so c receives the pattern only when the second
  // copy runs after the first.
  cl_mem a = buffer(64), b = buffer(64), c = buffer(64);
  write(a, bytes(64, 11));
  cl_batch_zrv first = edmaBatch("first", a, b, 64);
  cl_batch_zrv second = edmaBatch("second", b, c, 64);
  cl_batch_group_zrv g = groupOf({first, second}, true);
  LogCapture log(0x10);
  ozEngineClearCalls();
  ASSERT_EQ(enqueue(g), CL_SUCCESS);
  ASSERT_EQ(clFinish(q), CL_SUCCESS);
  EXPECT_EQ(read(c, 64), bytes(64, 11));
  const std::vector<std::string> adds = callsOf("addSubCmd");
  // Two addSubCmd calls are made for a sub-command, so entries 0 and 2 belong to different
  // sub-commands.
  ASSERT_EQ(adds.size(), 4u);
  // The id is the text between the opening bracket and the first comma: for a call logged as
  // addSubCmd(7, ...) it is 7. Ids are read from the log because the test assumes no fixed values.
  const std::string id1 = adds[0].substr(adds[0].find('(') + 1, adds[0].find(',') - adds[0].find('(') - 1);
  const std::string id2 = adds[2].substr(adds[2].find('(') + 1, adds[2].find(',') - adds[2].find('(') - 1);
  EXPECT_NE(id1, id2);
  // The first sub-command waits for nothing and the second names the id of the first, which is the
  // wait between the batches carried over to the engine.
  EXPECT_EQ(callsOf("setDependency"), (std::vector<std::string>{"IkusysCmd::setDependency(" + id1 + ", [])",
                                                                "IkusysCmd::setDependency(" + id2 + ", [" + id1 + "])"}));
  EXPECT_TRUE(log.has("[RT_INFO][ozEngineRunCmd] engine->addSubCmd: subcmd_id=" + id2 +
                      ", engine_type=EDMA, dependency=" + id1 + ", \n"))
      << log.dump();
  EXPECT_TRUE(log.has("[RT_INFO] Batch Group Dependency Graph (by GraphId): \n"));
  EXPECT_TRUE(log.has(android_string_format("[RT_INFO]   %u waits [ %u ] \n", rec(second)->batch_id,
                                            rec(first)->batch_id)))
      << log.dump();
}

TEST_F(GroupRun, EveryInstanceComesAfterTheInstancesItWaitsFor) {
  // a; b <- a; d <- b; c <- a, d: breadth-first alone would give c before d.
  std::vector<cl_mem> m;
  // Every batch gets a source and target of its own, so the order can come only from the wait
  // lists.
  for (int i = 0; i < 8; ++i) m.push_back(buffer(16));
  cl_batch_zrv a = edmaBatch("a", m[0], m[1], 16), b = edmaBatch("b", m[2], m[3], 16);
  cl_batch_zrv c = edmaBatch("c", m[4], m[5], 16), d = edmaBatch("d", m[6], m[7], 16);
  cl_batch_group_zrv g = group();
  cl_event ea = add(g, a);
  cl_event eb = add(g, b, {ea});
  cl_event ed = add(g, d, {eb});
  // c waits for a, which comes out first, and for d, which stands two steps behind a through b. It
  // has to be held back until d is out, giving a, b, d, c.
  cl_event ec = add(g, c, {ea, ed});
  ASSERT_EQ(rtFinalizeBatchGroup(g), CL_SUCCESS);
  std::vector<_rt_event*> order = rtGetBatchGroup(g)->getEventList();
  const std::vector<_rt_event*> expected = {rtGetEventRecord(ea), rtGetEventRecord(eb), rtGetEventRecord(ed),
                                            rtGetEventRecord(ec)};
  EXPECT_EQ(order, expected);
  cl_event ev = nullptr;
  ASSERT_EQ(enqueue(g, &ev), CL_SUCCESS);
  ASSERT_EQ(clWaitForEvents(1, &ev), CL_SUCCESS);
  EXPECT_EQ(status(ev), CL_COMPLETE);
  EXPECT_EQ(clReleaseEvent(ev), CL_SUCCESS);
}

TEST_F(GroupRun, AnyInstanceThatNeedsSynchronousCompletionMakesTheRunSynchronous) {
  cl_mem m[4] = {buffer(16), buffer(16), buffer(16), buffer(16)};
  cl_batch_zrv needs = edmaBatch("needs", m[0], m[1], 16);
  cl_batch_zrv plain = edmaBatch("plain", m[2], m[3], 16);
  rec(needs)->sync_flag = 1;
  // The log line is the test's evidence for a synchronous run: it must appear when the case
  // expects one and be absent otherwise.
  const char* kSyncLine = "HW command (force, RT_FORCE_WAIT_GPU_FINISH or use host ptr)finished";
  struct Case {
    std::vector<cl_batch_zrv> batches;
    uint32_t flags;
    bool sync;
  } const cases[] = {
      {{needs, plain}, 0, true},  // the last instance does not decide
      {{plain, needs}, 0, true},
      {{plain}, 0, false},
      {{plain}, 0x4, true},  // RT_FORCE_WAIT_GPU_FINISH
  };
  // A fresh group is built for each case from the same two batches, with the flags set before it
  // is enqueued. The first case fails if just the last instance is looked at, the second if just
  // the first is.
  for (const Case& k : cases) {
    ozCfgSetU32(CFG_KEY_RUNTIME_FLAGS, k.flags);
    cl_batch_group_zrv g = groupOf(k.batches);
    LogCapture log(0x10);
    ASSERT_EQ(enqueue(g), CL_SUCCESS);
    ASSERT_EQ(clFinish(q), CL_SUCCESS);
    EXPECT_EQ(log.contains(kSyncLine), k.sync) << k.batches.size() << " " << k.flags;
  }
  ozCfgClear(CFG_KEY_RUNTIME_FLAGS);
}

TEST_F(GroupRun, AnEdmaOnlyBatchWithoutDescriptorsFailsItsRun) {
  cl_mem src = buffer(64), dst = buffer(64);
  cl_batch_zrv b = edmaBatch("copy", src, dst, 64);
  // The descriptors go after the batch was finalized, so neither the group's finalization nor the
  // enqueue notices and the run itself has to report it.
  rec(b)->dma_desc_info.clear();
  cl_batch_group_zrv g = groupOf({b});
  const cl_uint group_refs = groupRefs(g), src_refs = memRefs(src);
  LogCapture log(0x1);
  ozEngineClearCalls();
  cl_event ev = nullptr;
  ASSERT_EQ(enqueue(g, &ev), CL_SUCCESS);
  clWaitForEvents(1, &ev);
  EXPECT_EQ(status(ev), CL_INVALID_VALUE);
  EXPECT_TRUE(log.has(
      "[RT_ERROR][rtCmdExecBatchGroup] Single eDMA directly triggered but without assigning dma_desc_info.\n"))
      << log.dump();
  EXPECT_TRUE(log.has(android_string_format("[RT_ERROR][rtCmdExecBatchGroup] _rtPrepareBatch failed (batch_id=%u) \n",
                                            rec(b)->batch_id)));
  EXPECT_TRUE(callsOf("initCmd").empty());
  EXPECT_EQ(groupRefs(g), group_refs);  // a failed run is released as a completed one
  EXPECT_EQ(memRefs(src), src_refs);
  EXPECT_EQ(liveGroupStates(), 0u);
  EXPECT_EQ(clReleaseEvent(ev), CL_SUCCESS);
}

TEST_F(GroupRun, BatchesWithoutStandAloneEdmaCommandsTakeTheOzelPath) {
  // Key 0x30 = 1 sends an EDMA-only batch through the OZEL; an empty engine list goes there too.
  cl_mem src = buffer(64), dst = buffer(64);
  cl_batch_zrv via = edmaBatch("via", src, dst, 64);
  cl_batch_zrv empty = edmaBatch("empty", src, dst, 64);
  rec(empty)->cmd_engines.clear();
  struct Case {
    cl_batch_zrv batch;
    uint32_t key30;
  } const cases[] = {{via, 1}, {empty, 0}};
  // One case reaches the OZEL path by the key with its engine list intact, the other by the empty
  // list with the key at 0, so each condition is tested alone.
  for (const Case& k : cases) {
    ozCfgSetU32(CFG_KEY_EDMA_VIA_OZEL, k.key30);
    // These batches have no device table: the OZEL generation refuses, so the path shows.
    rec(k.batch)->batch_info.reset();
    cl_batch_group_zrv g = groupOf({k.batch});
    LogCapture log(0x1);
    cl_event ev = nullptr;
    ASSERT_EQ(enqueue(g, &ev), CL_SUCCESS);
    clWaitForEvents(1, &ev);
    EXPECT_EQ(status(ev), CL_INVALID_SCHEDULER_ZRV);
    // The status alone would not tell the paths apart; the function named in the message does.
    EXPECT_TRUE(log.has("[RT_ERROR][ozGenOzelSubCmd] ozelBatchInfo is NULL \n")) << log.dump();
    EXPECT_EQ(clReleaseEvent(ev), CL_SUCCESS);
  }
  ozCfgClear(CFG_KEY_EDMA_VIA_OZEL);
}

TEST_F(GroupRun, AFailingFirstInstanceNeverReachesTheDevice) {
  cl_mem m[4] = {buffer(16), buffer(16), buffer(16), buffer(16)};
  cl_batch_zrv bad = edmaBatch("bad", m[0], m[1], 16);
  cl_batch_zrv good = edmaBatch("good", m[2], m[3], 16);
  rec(bad)->dma_desc_info.clear();
  // The failing batch comes first, so the good one behind it shows whether the run goes on after a
  // failure.
  cl_batch_group_zrv g = groupOf({bad, good});
  const cl_uint refs = groupRefs(g);
  // Tried without and with RT_FORCE_WAIT_GPU_FINISH (0x4), so the failure has to be handled alike
  // in asynchronous and synchronous runs.
  for (uint32_t flags : {0u, 0x4u}) {
    ozCfgSetU32(CFG_KEY_RUNTIME_FLAGS, flags);
    ozEngineClearCalls();
    cl_event ev = nullptr;
    ASSERT_EQ(enqueue(g, &ev), CL_SUCCESS);
    clWaitForEvents(1, &ev);
    EXPECT_EQ(status(ev), CL_INVALID_VALUE) << flags;
    EXPECT_TRUE(callsOf("querySubCmdInfo").empty()) << flags;  // the loop stopped at the first
    EXPECT_TRUE(callsOf("initCmd").empty()) << flags;
    EXPECT_EQ(groupRefs(g), refs) << flags;
    EXPECT_EQ(clReleaseEvent(ev), CL_SUCCESS);
  }
  ozCfgClear(CFG_KEY_RUNTIME_FLAGS);
}

TEST_F(GroupRun, DryRunTwoPreparesAndRunsNothing) {
  cl_mem src = buffer(64), dst = buffer(64);
  cl_batch_zrv b = edmaBatch("copy", src, dst, 64);
  cl_batch_group_zrv g = groupOf({b, b});
  // At 2 the batches are still prepared, but the run stops before the engine is asked about
  // sub-commands or given a command, and the event completes as if it had run.
  ozCfgSetU32(CFG_KEY_DEVICE_DRY_RUN, 2);
  const cl_uint refs = groupRefs(g);
  ozEngineClearCalls();
  cl_event ev = nullptr;
  ASSERT_EQ(enqueue(g, &ev), CL_SUCCESS);
  ASSERT_EQ(clWaitForEvents(1, &ev), CL_SUCCESS);
  EXPECT_EQ(status(ev), CL_COMPLETE);
  EXPECT_FALSE(callsOf("setPatternBufferInfo").empty());  // both instances were prepared
  EXPECT_TRUE(callsOf("querySubCmdInfo").empty());
  EXPECT_TRUE(callsOf("initCmd").empty());
  EXPECT_EQ(groupRefs(g), refs);
  EXPECT_EQ(liveGroupStates(), 0u);
  EXPECT_EQ(clReleaseEvent(ev), CL_SUCCESS);
  ozCfgClear(CFG_KEY_DEVICE_DRY_RUN);
}

TEST_F(GroupRun, EachRunReadsTheGroupAsItWasWhenEnqueued) {
  cl_mem src = buffer(64), dst = buffer(64);
  cl_batch_zrv b = edmaBatch("copy", src, dst, 64);
  cl_batch_group_zrv g = groupOf({b});
  ASSERT_EQ(rtSetBatchGroupProperty(g, CL_BATCH_GROUP_PRIORITY_ZRV, 3), CL_SUCCESS);
  cl_event u = user();
  ASSERT_EQ(enqueue(g, nullptr, {u}), CL_SUCCESS);
  // The priority changes while the first run is still held by the user event. If a run read the
  // group when it starts, both would send 7.
  ASSERT_EQ(rtSetBatchGroupProperty(g, CL_BATCH_GROUP_PRIORITY_ZRV, 7), CL_SUCCESS);
  ASSERT_EQ(enqueue(g), CL_SUCCESS);
  // Cleared before the first run can start; the calls of both runs are then in the log, in queue
  // order.
  ozEngineClearCalls();
  EXPECT_EQ(clSetUserEventStatus(u, CL_COMPLETE), CL_SUCCESS);
  ASSERT_EQ(clFinish(q), CL_SUCCESS);
  std::vector<std::string> priorities;
  // Parameter 0 is the one that carries the priority; setCmdParam calls for other parameters are
  // skipped.
  for (const std::string& c : callsOf("setCmdParam"))
    if (c.find("setCmdParam(0, ") != std::string::npos) priorities.push_back(c);
  EXPECT_EQ(priorities, (std::vector<std::string>{"IkusysCmd::setCmdParam(0, 3)", "IkusysCmd::setCmdParam(0, 7)"}));
  EXPECT_EQ(clReleaseEvent(u), CL_SUCCESS);
}

TEST_F(GroupRun, TwoInstancesOfOneBatchRunWithSubCommandsOfTheirOwn) {
  cl_mem src = buffer(64), dst = buffer(64);
  write(src, bytes(64, 21));
  cl_batch_zrv b = edmaBatch("copy", src, dst, 64);
  cl_batch_group_zrv g = groupOf({b, b}, true);
  const size_t mems = ozEngineLiveMems();
  ozEngineClearCalls();
  ASSERT_EQ(enqueue(g), CL_SUCCESS);
  ASSERT_EQ(clFinish(q), CL_SUCCESS);
  EXPECT_EQ(read(dst, 64), bytes(64, 21));
  EXPECT_EQ(callsOf("fillDesc").size(), 2u);  // one sub-command per instance
  const std::vector<std::string> adds = callsOf("addSubCmd");
  ASSERT_EQ(adds.size(), 4u);
  // Cut at the first comma, the text ends with the sub-command id, so this compares ids; the next
  // line compares the whole calls.
  EXPECT_NE(adds[0].substr(0, adds[0].find(',')), adds[2].substr(0, adds[2].find(',')));
  EXPECT_NE(adds[0], adds[2]);  // and memories of its own
  // Two memories are freed per instance, four in all, and the live count returns to where it was
  // before the run.
  EXPECT_EQ(callsOf("freeMem").size(), 4u);
  EXPECT_EQ(ozEngineLiveMems(), mems);
}

}  // namespace
