// The engine run of a batch group: the one engine command of a run with its sub-commands,
// dependencies, parameters and multi-core packing, its completion stamp, and what every outcome
// leaves behind; kernels and copies running on the device model with their results checked.
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "engine_calls.h"
#include "host_vadd.h"
#include "log_capture.h"
#include "oz_hw_event.h"
#include "rt_batch_group_run.h"
#include "rt_device_hooks.h"
#include "run_env.h"

namespace {

// c[i] += 1: in-order launches add up.
OZ_HOST_KERNEL void ozrun_inc(void* const* args, const uint32_t*, uint32_t n, const size_t* gid, const size_t*,
                              const size_t*, const size_t*, const size_t*) {
  // Nothing is written unless n is 1, as in the one-dimensional launches below. The increment is
  // not atomic, so the sums are exact only when launches over the same buffer do not overlap.
  if (n == 1) ++static_cast<int32_t*>(args[0])[gid[0]];
}

// Returns the recorded engine calls of one method, in the order they were made. The "::" before
// and the "(" after make op match a whole method name on whichever class it was called:
// "createSubCmd" finds "IkusysCmd::createSubCmd(6)". Tests that count calls clear the record just
// before the run they look at.
std::vector<std::string> callsOf(const std::string& op) {
  std::vector<std::string> out;
  for (const std::string& t : ozEngineCallTexts())
    if (t.find("::" + op + "(") != std::string::npos) out.push_back(t);
  return out;
}

class EngineRun : public RunEnv {
 protected:
  // A batch of one vector add of n ints; its buffers come back through a, b, c.
  cl_batch_zrv vaddBatch(const char* name, size_t n, cl_mem* a, cl_mem* b, cl_mem* c) {
    cl_kernel k = vaddKernel();
    *a = buffer(n * 4);
    *b = buffer(n * 4);
    *c = buffer(n * 4);
    set(k, 0, *a);
    set(k, 1, *b);
    set(k, 2, *c);
    cl_batch_zrv batch_ = batch(name);
    // Checks in this helper use EXPECT because ASSERT returns without a value and so cannot be
    // used in a function that returns a handle.
    EXPECT_EQ(launch(batch_, k, {n}), CL_SUCCESS);
    EXPECT_EQ(finalizeForRun(batch_), CL_SUCCESS);
    return batch_;
  }
  // Two copy batches in one group with the given identity words and multi-core ids.
  cl_batch_group_zrv keyedPair(uint64_t w0, uint64_t k0, uint64_t w1, uint64_t k1) {
    cl_mem m[4] = {buffer(16), buffer(16), buffer(16), buffer(16)};
    cl_batch_group_zrv g = group();
    // The counter keeps batch names distinct when a test builds more than one pair: p0_0 and p1_0
    // first, then p0_1 and p1_1.
    const std::string n = std::to_string(pairs_++);
    cl_event e0 = add(g, edmaBatch(("p0_" + n).c_str(), m[0], m[1], 16));
    cl_event e1 = add(g, edmaBatch(("p1_" + n).c_str(), m[2], m[3], 16));
    // The words and ids are written straight into the group's own event instances. That can only
    // happen after add has returned the events, and it is done before the group is finalized.
    rtGroupEventInstance(rtGetEventRecord(e0))->identity_word = w0;
    rtGroupEventInstance(rtGetEventRecord(e0))->multi_core_id = k0;
    rtGroupEventInstance(rtGetEventRecord(e1))->identity_word = w1;
    rtGroupEventInstance(rtGetEventRecord(e1))->multi_core_id = k1;
    EXPECT_EQ(rtFinalizeBatchGroup(g), CL_SUCCESS);
    return g;
  }
  int pairs_ = 0;
};

TEST_F(EngineRun, AVectorAddRunsThroughItsGroupWithTheExactResult) {
  constexpr size_t kN = 1024;
  cl_mem a, b, c;
  cl_batch_zrv batch_ = vaddBatch("vadd", kN, &a, &b, &c);
  write(a, ints(kN, 1, 3));
  write(b, ints(kN, 1000, -1));
  cl_batch_group_zrv g = groupOf({batch_});
  // Cleared after the batch and group are built, so the counts below cover the run alone.
  ozEngineClearCalls();
  EXPECT_EQ(runAndWait(g), CL_COMPLETE);
  // Element i is (1 + 3i) + (1000 - i) = 1001 + 2i, so a swapped, shifted or missing element shows
  // up.
  EXPECT_EQ(read(c, kN * 4), ints(kN, 1001, 2));
  // The OZEL sub-command was made from the batch's device table.
  EXPECT_EQ(callsOf("querySubCmdInfo").size(), 1u);
  EXPECT_NE(callsOf("querySubCmdInfo")[0].find("IPatternEngine(OzelEngine)"), std::string::npos);
  EXPECT_EQ(callsOf("createSubCmd"), std::vector<std::string>{"IkusysCmd::createSubCmd(6)"});
}

// The standard path: each launch goes through the queue's implicit batch, its own group and the
// engine run; copies and fills of the standard API run beside them.
TEST_F(EngineRun, AVectorAddThroughClEnqueueNDRangeKernel) {
  constexpr size_t kN = 256;
  cl_kernel k = vaddKernel();
  cl_mem a = buffer(kN * 4), b = buffer(kN * 4), c = buffer(kN * 4);
  set(k, 0, a);
  set(k, 1, b);
  set(k, 2, c);
  write(a, ints(kN, 5, 1));
  write(b, ints(kN, 100, 2));
  const size_t global = kN, local = 64;
  cl_event ev = nullptr;
  ASSERT_EQ(clEnqueueNDRangeKernel(q, k, 1, nullptr, &global, &local, 0, nullptr, &ev), CL_SUCCESS);
  ASSERT_EQ(clFinish(q), CL_SUCCESS);
  EXPECT_EQ(status(ev), CL_COMPLETE);
  EXPECT_EQ(clReleaseEvent(ev), CL_SUCCESS);
  // Element i is (5 + i) + (100 + 2i) = 105 + 3i.
  EXPECT_EQ(read(c, kN * 4), ints(kN, 105, 3));
  // A second launch on the same queue with a changed input reads the new bytes.
  write(a, ints(kN, 0, 0));
  // The kernel keeps its arguments from the first launch, so only the contents of a have changed.
  // With a all zero, the result must equal b.
  ASSERT_EQ(clEnqueueNDRangeKernel(q, k, 1, nullptr, &global, &local, 0, nullptr, nullptr), CL_SUCCESS);
  ASSERT_EQ(clFinish(q), CL_SUCCESS);
  EXPECT_EQ(read(c, kN * 4), ints(kN, 100, 2));
}

TEST_F(EngineRun, CopiesAndFillsThroughTheQueueLeaveTheirBytes) {
  constexpr size_t kN = 256;
  cl_mem src = buffer(kN), dst = buffer(kN);
  write(src, bytes(kN, 3));
  write(dst, std::vector<uint8_t>(kN, 0xEE));
  const uint8_t pattern[4] = {1, 2, 3, 4};
  // Copies source bytes 8 to 107 onto destination bytes 40 to 139. The fill below covers 160 to
  // 223, so the two ranges never overlap, and the gap between them must keep its 0xEE.
  ASSERT_EQ(clEnqueueCopyBuffer(q, src, dst, 8, 40, 100, 0, nullptr, nullptr), CL_SUCCESS);
  cl_event fill = nullptr;
  ASSERT_EQ(clEnqueueFillBuffer(q, dst, pattern, sizeof pattern, 160, 64, 0, nullptr, &fill), CL_SUCCESS);
  ASSERT_EQ(clFinish(q), CL_SUCCESS);
  EXPECT_EQ(status(fill), CL_COMPLETE);
  EXPECT_EQ(clReleaseEvent(fill), CL_SUCCESS);
  std::vector<uint8_t> want(kN, 0xEE);
  const std::vector<uint8_t> from = bytes(kN, 3);
  memcpy(want.data() + 40, from.data() + 8, 100);
  // The pattern starts afresh at the fill's offset: bytes 160 to 163 are 1, 2, 3, 4 and byte 164
  // is 1 again.
  for (size_t i = 0; i < 64; ++i) want[160 + i] = pattern[i % 4];
  EXPECT_EQ(read(dst, kN), want);
}

TEST_F(EngineRun, ManyLaunchesInFlightAllRunInOrderAndFinish) {
  constexpr size_t kN = 64;
  constexpr int kLaunches = 300;
  cl_kernel k = hostKernel("ozrun_inc", {argOf("c", "int*", 8, kTwGlobalPtr)});
  cl_mem c = buffer(kN * 4);
  set(k, 0, c);
  const size_t global = kN, local = 16;
  for (uint32_t flags : {0u, 0x4u}) {  // asynchronous, then each run finished by its worker
    ozCfgSetU32(CFG_KEY_RUNTIME_FLAGS, flags);
    // Zeroed for each pass, otherwise the second one would end at 600 instead of 300.
    write(c, ints(kN, 0, 0));
    std::vector<cl_event> events(kLaunches, nullptr);
    const uint32_t first = ozGetStamp();
    for (int i = 0; i < kLaunches; ++i)
      ASSERT_EQ(clEnqueueNDRangeKernel(q, k, 1, nullptr, &global, &local, 0, nullptr, &events[i]), CL_SUCCESS) << i;
    ASSERT_EQ(clFinish(q), CL_SUCCESS);
    EXPECT_FALSE(rtIsAnyDeviceJobExisted()) << flags;
    // Each launch takes exactly one stamp, so 300 launches move it by 300 in both modes.
    EXPECT_EQ(ozGetStamp(), first + kLaunches) << flags;
    for (cl_event ev : events) {
      EXPECT_EQ(status(ev), CL_COMPLETE) << flags;
      EXPECT_EQ(clReleaseEvent(ev), CL_SUCCESS);
    }
    EXPECT_EQ(read(c, kN * 4), ints(kN, kLaunches, 0)) << flags;
  }
  // Removes the override so that later tests do not inherit the last flags value.
  ozCfgClear(CFG_KEY_RUNTIME_FLAGS);
}

TEST_F(EngineRun, AnInjectedEngineFailureFailsOneLaunchAndTheQueueGoesOn) {
  constexpr size_t kN = 64;
  cl_kernel k = hostKernel("ozrun_inc", {argOf("c", "int*", 8, kTwGlobalPtr)});
  cl_mem c = buffer(kN * 4);
  set(k, 0, c);
  write(c, ints(kN, 10, 0));
  const size_t global = kN, local = 64;
  const size_t mems = ozEngineLiveMems();
  // One failure hits the command as it is run, the other hits the OZEL engine earlier, while it
  // fills the descriptor. Both must end in the same status for the launch.
  for (const char* op : {"runCmd", "IPatternEngine(OzelEngine)::fillDesc"}) {
    ozEngineFailNext(op, OZENGINE_ERR_INVALID_ARG, "injected");
    cl_event failed = nullptr, next = nullptr;
    ASSERT_EQ(clEnqueueNDRangeKernel(q, k, 1, nullptr, &global, &local, 0, nullptr, &failed), CL_SUCCESS) << op;
    ASSERT_EQ(clEnqueueNDRangeKernel(q, k, 1, nullptr, &global, &local, 0, nullptr, &next), CL_SUCCESS) << op;
    // Waits on the second launch only. By the time it is done, the failed launch ahead of it must
    // have its final status as well.
    clWaitForEvents(1, &next);
    EXPECT_EQ(status(failed), CL_ENGINE_FAIL_ZRV) << op;
    EXPECT_EQ(status(next), CL_COMPLETE) << op;
    EXPECT_EQ(clReleaseEvent(failed), CL_SUCCESS);
    EXPECT_EQ(clReleaseEvent(next), CL_SUCCESS);
    ASSERT_EQ(clFinish(q), CL_SUCCESS);
    EXPECT_EQ(liveGroupStates(), 0u) << op;
  }
  ozEngineClearFailures();
  // Memory is counted once the device is idle, so that blocks a run still holds are not taken for
  // leftovers.
  ozEngineWaitDeviceIdle();
  EXPECT_EQ(ozEngineLiveMems(), mems);
  // Each of the two passes has one failed and one good launch, so 10 grows by 2.
  EXPECT_EQ(read(c, kN * 4), ints(kN, 12, 0));  // the failed launches ran nothing
}

TEST_F(EngineRun, EveryRunMakesANewSubCommandAndAdvancesTheStamp) {
  constexpr size_t kN = 64;
  cl_mem a, b, c;
  cl_batch_zrv batch_ = vaddBatch("vadd", kN, &a, &b, &c);
  write(a, ints(kN, 0, 1));
  write(b, ints(kN, 0, 1));
  cl_batch_group_zrv g = groupOf({batch_});
  // The baseline is taken after the group is built, so it includes what the group itself holds and
  // the later comparison sees only what the runs leave.
  const size_t mems = ozEngineLiveMems();
  ozEngineClearCalls();
  for (int run = 0; run < 3; ++run) {
    const uint32_t stamp = ozGetStamp();
    EXPECT_EQ(runAndWait(g), CL_COMPLETE);
    EXPECT_EQ(ozGetStamp(), stamp + 1);
    EXPECT_EQ(liveGroupStates(), 0u);
  }
  // Three runs of a group with one batch fill three descriptors, which shows that no run reuses
  // the sub-command of an earlier one.
  EXPECT_EQ(callsOf("fillDesc").size(), 3u);
  EXPECT_EQ(ozEngineLiveMems(), mems);
  EXPECT_EQ(read(c, kN * 4), ints(kN, 0, 2));
}

TEST_F(EngineRun, SubCommandAndCommandParametersFollowTheProperties) {
  cl_mem src = buffer(16), dst = buffer(16);
  cl_batch_zrv b = edmaBatch("boost", src, dst, 16);
  ASSERT_EQ(rtSetBatchProperty(b, CL_BATCH_BOOST_VALUE_ZRV, 50), CL_SUCCESS);
  cl_batch_group_zrv g = group();
  add(g, b);  // the instance copies the batch's properties now
  ASSERT_EQ(rtFinalizeBatchGroup(g), CL_SUCCESS);
  // The priority is set on a group that is already finalized and must still reach the command of
  // the next run.
  ASSERT_EQ(rtSetBatchGroupProperty(g, CL_BATCH_GROUP_PRIORITY_ZRV, 3), CL_SUCCESS);
  ozEngineClearCalls();
  EXPECT_EQ(runAndWait(g), CL_COMPLETE);
  const std::vector<std::string> sub = callsOf("setSubCmdParam");
  // Stops the test here if calls are missing, since the next lines index the first two entries.
  ASSERT_GE(sub.size(), 2u);
  EXPECT_NE(sub[0].find(", 5, 1)"), std::string::npos) << sub[0];
  // Matches only the tail of the recorded text: parameter 0 carries the boost value 50 that was
  // set on the batch before it was added.
  EXPECT_NE(sub[1].find(", 0, 50)"), std::string::npos) << sub[1];
  const std::vector<std::string> cmd = callsOf("setCmdParam");
  ASSERT_GE(cmd.size(), 2u);
  // The first command parameter holds the user id of the calling process; the second carries the
  // group priority of 3.
  EXPECT_EQ(cmd[0], "IkusysCmd::setCmdParam(3, " + std::to_string(getuid()) + ")");
  EXPECT_EQ(cmd[1], "IkusysCmd::setCmdParam(0, 3)");
}

TEST_F(EngineRun, MultiCoreInstancesArePackedWhenAnIdMatchesTheChecksum) {
  // The identity words add up to the checksum, 5 + 7 = 12, and both instances carry 12 as their
  // multi-core id, so the run packs its command.
  cl_batch_group_zrv g = keyedPair(5, 12, 7, 12);
  LogCapture log(0x10);
  ozEngineClearCalls();
  EXPECT_EQ(runAndWait(g), CL_COMPLETE);
  const std::vector<std::string> packs = callsOf("packCmd");
  ASSERT_EQ(packs.size(), 1u);
  EXPECT_TRUE(log.has("[RT_INFO] HSE RT2IKU: pack key of subcmds:\n")) << log.dump();
  // The key is logged once for each of the two sub-commands.
  EXPECT_EQ(log.count("[RT_INFO]     12\n"), 2u);
}

TEST_F(EngineRun, NoMatchingMultiCoreIdFailsTheRunAndLeavesNothing) {
  // The checksum is again 5 + 7 = 12, but both ids are 20, so no instance matches.
  cl_batch_group_zrv g = keyedPair(5, 20, 7, 20);
  const size_t mems = ozEngineLiveMems(), cmds = ozEngineLiveCmds();
  LogCapture log(0x1);
  ozEngineClearCalls();
  EXPECT_EQ(runAndWait(g), CL_HSE_CMD_PACK_FAIL_ZRV);
  EXPECT_TRUE(log.has("[RT_ERROR][ozEngineRunCmd] HSE RT2IKU: no any local key == key_checksum 12\n")) << log.dump();
  // The run is given up before the command reaches the engine, so there is nothing to wait for on
  // the device.
  EXPECT_TRUE(callsOf("runCmd").empty());
  EXPECT_EQ(liveGroupStates(), 0u);
  EXPECT_EQ(ozEngineLiveMems(), mems);
  EXPECT_EQ(ozEngineLiveCmds(), cmds);
  // The queue goes on.
  cl_batch_group_zrv plain = keyedPair(5, 0, 7, 0);
  // Ids of 0 do not take part in the matching: the words still add up to 12, yet the run
  // completes.
  EXPECT_EQ(runAndWait(plain), CL_COMPLETE);
}

TEST_F(EngineRun, AnEngineFailureFailsItsRunLeavesNothingAndTheQueueGoesOn) {
  cl_mem src = buffer(64), dst = buffer(64);
  write(src, bytes(64, 4));
  cl_batch_zrv b = edmaBatch("copy", src, dst, 64);
  cl_batch_group_zrv g = groupOf({b});
  // Each case names the engine call to fail, the status the run must end with and the log line
  // that reports it. The EDMA calls are given with their engine's class because other engines have
  // methods of the same name, such as fillDesc. Failures while the EDMA sub-command is made give
  // the EDMA status, those of the command as a whole the general one.
  struct Case {
    const char* op;
    cl_int status;
    const char* line;
  } const cases[] = {
      {"IPatternEngine(Ozel_EdmaEngine)::querySubCmdInfo", CL_EDMA_ENGINE_FAIL_ZRV,
       "[RT_ERROR][ozGenEDMASubCmd] edmaEngine fail to querySubCmdInfo\n"},
      {"IPatternEngine(Ozel_EdmaEngine)::allocMem", CL_EDMA_ENGINE_FAIL_ZRV,
       "[RT_ERROR][ozGenEDMASubCmd] ozelEngine fail to allocate memory for EDMA subCmd\n"},
      {"IPatternEngine(Ozel_EdmaEngine)::fillDesc", CL_EDMA_ENGINE_FAIL_ZRV,
       "[RT_ERROR][ozGenEDMASubCmd] edmaEngine fail to prepare an execution command (fillDesc)\n"},
      {"initCmd", CL_ENGINE_FAIL_ZRV, "[RT_ERROR][ozEngineRunCmd] fail to initCmd\n"},
      {"createSubCmd", CL_ENGINE_FAIL_ZRV, "[RT_ERROR][ozEngineRunCmd] fail to createSubCmd \n"},
      {"addSubCmd", CL_ENGINE_FAIL_ZRV, "[RT_ERROR][ozEngineRunCmd] fail to addSubCmd to IkusysCmd \n"},
      {"setDependency", CL_ENGINE_FAIL_ZRV, "[RT_ERROR][ozEngineRunCmd] fail to setDependency \n"},
      {"runCmd", CL_ENGINE_FAIL_ZRV, "[RT_ERROR][ozEngineRunCmd] fail to runCmd\n"},
      {"destroyCmd", CL_ENGINE_FAIL_ZRV, "[RT_ERROR][ozEngineRunCmd] fail to destroyCmd\n"},
  };
  const size_t mems = ozEngineLiveMems();
  for (const Case& k : cases) {
    // A new capture for each case, so a line logged by an earlier case cannot satisfy this one.
    LogCapture log(0x1);
    ozEngineFailNext(k.op, OZENGINE_ERR_INVALID_ARG, "injected");
    EXPECT_EQ(runAndWait(g), k.status) << k.op;
    EXPECT_TRUE(log.has(k.line)) << k.op << "\n" << log.dump();
    // The driver's own message is logged under the function that made the failing call. A failed
    // allocMem is reported by ozGenEDMASubCmd, a failed initCmd by ozEngineRunCmd.
    const std::string reporter = k.status == CL_EDMA_ENGINE_FAIL_ZRV ? "ozGenEDMASubCmd" : "ozEngineRunCmd";
    EXPECT_TRUE(log.has("[RT_ERROR][" + reporter + "] [DRV] Err 1: injected\n"))
        << k.op << "\n" << log.dump();
    EXPECT_EQ(liveGroupStates(), 0u) << k.op;
    ozEngineWaitDeviceIdle();
    EXPECT_EQ(ozEngineLiveMems(), mems) << k.op;
    // Running the same group again shows that the injected failure is used up after one call and
    // that the failed run did not spoil the group.
    EXPECT_EQ(runAndWait(g), CL_COMPLETE) << k.op;  // the next run is whole
  }
  ozEngineClearFailures();
  EXPECT_EQ(read(dst, 64), bytes(64, 4));
}

TEST_F(EngineRun, AFailedFreeOfASubCommandMemoryIsOnlyLogged) {
  cl_mem src = buffer(16), dst = buffer(16);
  cl_batch_group_zrv g = groupOf({edmaBatch("copy", src, dst, 16)});
  LogCapture log(0x1);
  ozEngineFailNext("freeMem", OZENGINE_ERR_UNKNOWN_MEM, "cannot free");
  // The copy has done its work by the time its memory is given back, so a failed free must not
  // change the status of the run.
  EXPECT_EQ(runAndWait(g), CL_COMPLETE);
  EXPECT_TRUE(log.has("[RT_ERROR][ozEngineRunCmd] ozelEngine fail to free memory\n")) << log.dump();
  // Drops any failure still armed so that it cannot hit a later test.
  ozEngineClearFailures();
}

TEST_F(EngineRun, ARunTheDeviceFailsCompletesWithAnError) {
  cl_mem src = buffer(64), dst = buffer(64);
  write(src, bytes(64, 8));
  cl_batch_group_zrv g = groupOf({edmaBatch("copy", src, dst, 64)});
  // Set before the first run because this test makes the device itself fail, unlike the others,
  // which fail calls into the engine.
  expect_device_errors_ = true;
  for (uint32_t flags : {0u, 0x4u}) {
    ozCfgSetU32(CFG_KEY_RUNTIME_FLAGS, flags);
    LogCapture log(0x1);
    // Here the engine calls succeed and the run fails afterwards on the device, so the error has
    // to come back through the completion. Both flag values are tried because they finish a run in
    // different ways.
    ozEngineFailNextRun("injected device failure");
    EXPECT_EQ(runAndWait(g), CL_ENGINE_FAIL_ZRV) << flags;
    // Only a fragment of the line is matched, up to the word before the event it names.
    EXPECT_TRUE(log.contains("the device failed the run of event")) << log.dump();
    EXPECT_EQ(runAndWait(g), CL_COMPLETE) << flags;
  }
  ozCfgClear(CFG_KEY_RUNTIME_FLAGS);
  // The good run after each failure must have delivered the whole copy.
  EXPECT_EQ(read(dst, 64), bytes(64, 8));
}

}  // namespace
