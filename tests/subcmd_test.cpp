// Engine sub-commands and per-instance preparation: what the engine stand-in sees when a batch's
// sub-command is made, its registration in the group's engine state, the argument memory of an
// instance, pattern instances with their leased binaries, and the failures of each step.
#include <gtest/gtest.h>

#include <pthread.h>
#include <string.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine_calls.h"
#include "log_capture.h"
#include "oz_instance_prep.h"
#include "oz_runtime.h"
#include "oz_subcmd.h"
#include "rt_batch_arg.h"
#include "run_env.h"

namespace {

// Matches on "::" plus the name plus "(", so the class in front does not matter and a longer name
// that merely starts with op is not picked up. The matching texts keep their recorded order.
std::vector<std::string> callsOf(const std::string& op) {
  std::vector<std::string> out;
  for (const std::string& t : ozEngineCallTexts())
    if (t.find("::" + op + "(") != std::string::npos) out.push_back(t);
  return out;
}

// Tests compare this text with pointers inside recorded engine calls, so it has to print a pointer
// in the same form as those records do.
std::string hexText(const void* p) { return android_string_format("%p", p); }

class SubCmdTest : public RunEnv {
 protected:
  // The two buffers are new on each call and the copy covers their full 32 bytes, so batches made
  // here share no memory with one another.
  cl_batch_zrv copyBatch(const char* name) {
    cl_mem src = buffer(32), dst = buffer(32);
    return edmaBatch(name, src, dst, 32);
  }
};

// Follows one generation through the engine: a query on the task, two allocations, then a fill
// that is told how many memories it got. Generating again while the result is still unused must
// reuse it.
TEST_F(SubCmdTest, AnEdmaBatchSubCommandIsQueriedAllocatedAndFilledFromItsTask) {
  _rt_batch* b = rec(copyBatch("copy"));
  ozEngineClearCalls();
  ASSERT_EQ(ozGenEDMASubCmd(b), CL_SUCCESS);
  ASSERT_NE(b->edma_task, nullptr);
  EXPECT_EQ(ozEdmaTaskNum(b->edma_task), 1u);
  // The task points at the batch's own descriptor: its first entry is the same address that the
  // batch keeps in dma_desc_info.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(ozEdmaTaskDescs(b->edma_task)[0]), b->dma_desc_info[0]);
  const std::string task = hexText(b->edma_task);
  const std::vector<std::string> calls = ozEngineCallTexts();
  // One query, two allocations and one fill make the four; checking the count first also keeps the
  // indexing below in range.
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0], "IPatternEngine(Ozel_EdmaEngine)::querySubCmdInfo(" + task + ")");
  EXPECT_NE(calls[1].find("IPatternEngine(Ozel_EdmaEngine)::allocMem("), std::string::npos);
  EXPECT_NE(calls[1].find(", 16, 2)"), std::string::npos) << calls[1];
  EXPECT_NE(calls[2].find(", 16, 2)"), std::string::npos) << calls[2];
  EXPECT_EQ(calls[3], "IPatternEngine(Ozel_EdmaEngine)::fillDesc(" + task + ", 2)");
  EXPECT_EQ(b->subcmd.engine_type, static_cast<uint32_t>(OZ_IKU_KRX_EDMA));
  ASSERT_EQ(b->subcmd.info.size(), 2u);
  for (const auto& i : b->subcmd.info) {
    EXPECT_NE(i->mem, nullptr);
    EXPECT_EQ(i->iova, i->mem->iova);  // filled by the engine
  }
  EXPECT_EQ(b->subcmd_generated, 1);
  // Generation alone ties the sub-command to no instance; ozSetEDMASubCmd does that, as the
  // registration test shows.
  EXPECT_EQ(b->subcmd.batch_instance, nullptr);

  // Still ready: a second generation keeps it, but the task is made anew (the old one freed).
  const uint32_t id = b->subcmd.subcmd_id;
  // The record is emptied here so that the emptiness check below speaks for the second generation
  // alone.
  ozEngineClearCalls();
  ASSERT_EQ(ozGenEDMASubCmd(b), CL_SUCCESS);
  EXPECT_EQ(b->subcmd.subcmd_id, id);
  EXPECT_TRUE(ozEngineCallTexts().empty());
  EXPECT_EQ(rtFreeBatchSubcmd(b), CL_SUCCESS);  // a ready sub-command is the batch's to free
  EXPECT_EQ(b->subcmd_generated, 0);
}

// The launch must be recorded and finalized first, because finalization builds the batch_info
// table that the generator hands to the engine for both the query and the fill.
TEST_F(SubCmdTest, AnOzelBatchSubCommandComesFromItsDeviceTable) {
  cl_kernel k = hostKernel("ozsub_none", {argOf("a", "int*", 8, kTwGlobalPtr)});
  set(k, 0, buffer(64));
  cl_batch_zrv batch_ = batch("kernel");
  ASSERT_EQ(launch(batch_, k, {16}), CL_SUCCESS);
  ASSERT_EQ(finalizeForRun(batch_), CL_SUCCESS);
  _rt_batch* b = rec(batch_);
  LogCapture log(0x10);
  ozEngineClearCalls();
  ASSERT_EQ(ozGenOzelSubCmd(b, b->batch_info.get()), CL_SUCCESS);
  const std::string table = hexText(b->batch_info.get());
  const std::vector<std::string> calls = ozEngineCallTexts();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0], "IPatternEngine(OzelEngine)::querySubCmdInfo(" + table + ")");
  EXPECT_NE(calls[1].find("IPatternEngine(OzelEngine)::allocMem("), std::string::npos);
  EXPECT_EQ(calls[3], "IPatternEngine(OzelEngine)::fillDesc(" + table + ", 2)");
  EXPECT_EQ(b->subcmd.engine_type, static_cast<uint32_t>(OZ_IKU_KRX_OZEL));
  for (const char* line : {"[RT_INFO] [RT]OzelKreg    size = 288\n", "[RT_INFO] [RT]KregFuncTop size = 64\n",
                           "[RT_INFO] [RT]KregContext size = 76\n", "[RT_INFO] [RT]KregVcu     size = 64\n",
                           "[RT_INFO] [RT]KregGlsu    size = 20\n", "[RT_INFO] [RT]KregCq40    size = 64\n"})
    EXPECT_TRUE(log.has(line)) << line;
  // The expected text is built from the first memory's own size and address, so this check has to
  // come before rtFreeBatchSubcmd gives the sub-command up.
  EXPECT_TRUE(log.has(android_string_format("[RT_INFO] [RT] Alloc IkusysMem(size = %d) for ozel engine, addr_PA = 0x%x\n",
                                            static_cast<int>(b->subcmd.info[0]->mem->size), b->subcmd.info[0]->mem->iova)))
      << log.dump();
  EXPECT_EQ(rtFreeBatchSubcmd(b), CL_SUCCESS);
  LogCapture errors(0x1);
  // The earlier sub-command has been freed by now, so this call starts with nothing ready and must
  // report the missing table as a scheduler error.
  EXPECT_EQ(ozGenOzelSubCmd(b, nullptr), CL_INVALID_SCHEDULER_ZRV);
  EXPECT_TRUE(errors.has("[RT_ERROR][ozGenOzelSubCmd] ozelBatchInfo is NULL \n"));
}

// Fails query, allocation and fill in turn on the same batch. Whichever step is refused, the
// caller gets the one EDMA engine code, while the log tells the steps apart and carries the
// engine's own number and message.
TEST_F(SubCmdTest, EngineRefusalsGiveTheEngineCodeAndKeepNoMemory) {
  _rt_batch* b = rec(copyBatch("copy"));
  struct Case {
    const char* op;
    const char* line;
  } const cases[] = {
      {"IPatternEngine(Ozel_EdmaEngine)::querySubCmdInfo", "edmaEngine fail to querySubCmdInfo\n"},
      {"IPatternEngine(Ozel_EdmaEngine)::allocMem", "ozelEngine fail to allocate memory for EDMA subCmd\n"},
      {"IPatternEngine(Ozel_EdmaEngine)::fillDesc", "edmaEngine fail to prepare an execution command (fillDesc)\n"},
  };
  for (const Case& k : cases) {
    // Counted anew for each case. In the fillDesc case both allocations have already succeeded
    // when the refusal comes, so an equal count afterwards means both were given back.
    const size_t mems = ozEngineLiveMems();
    LogCapture log(0x1);
    ozEngineFailNext(k.op, OZENGINE_ERR_NO_MEMORY, "refused");
    EXPECT_EQ(ozGenEDMASubCmd(b), CL_EDMA_ENGINE_FAIL_ZRV) << k.op;
    EXPECT_TRUE(log.has(std::string("[RT_ERROR][ozGenEDMASubCmd] ") + k.line)) << log.dump();
    EXPECT_TRUE(log.has("[RT_ERROR][ozGenEDMASubCmd] [DRV] Err 2: refused\n")) << log.dump();
    EXPECT_EQ(b->subcmd_generated, 0) << k.op;
    EXPECT_EQ(ozEngineLiveMems(), mems) << k.op;  // what was allocated went back
  }
  // The second allocation fails: the first one goes back too.
  const size_t mems = ozEngineLiveMems();
  ozEngineFailNext("IPatternEngine(Ozel_EdmaEngine)::allocMem", 0, nullptr);
  ozEngineClearFailures();
  EXPECT_EQ(ozGenEDMASubCmd(b), CL_SUCCESS);
  EXPECT_EQ(ozEngineLiveMems(), mems + 2);
  EXPECT_EQ(rtFreeBatchSubcmd(b), CL_SUCCESS);
  EXPECT_EQ(ozEngineLiveMems(), mems);
}

TEST_F(SubCmdTest, RegistrationTakesACopyPerInstanceInPreparationOrder) {
  cl_batch_zrv x = copyBatch("x"), y = copyBatch("y");
  cl_batch_group_zrv g = group();
  cl_event ex = add(g, x);
  cl_event ey = add(g, y);
  _rt_batch_instance* ix = rtGroupEventInstance(rtGetEventRecord(ex));
  _rt_batch_instance* iy = rtGroupEventInstance(rtGetEventRecord(ey));
  // x is prepared and registered before y, and that sequence is what the order list is compared
  // with further down. Generation must come before registration, which takes over what the batch
  // has ready.
  for (_rt_batch_instance* i : {ix, iy}) {
    ASSERT_EQ(ozGenEDMASubCmd(i->batch), CL_SUCCESS);
    ASSERT_EQ(ozSetEDMASubCmd(i), CL_SUCCESS);
    EXPECT_EQ(i->batch->subcmd_generated, 0);  // the next run makes a new one
    EXPECT_EQ(i->batch->subcmd.batch_instance, i);
  }
  // With false the lookup does not create an entry, so a non-null result proves that registration
  // made one; the same call returns null once the state is dropped.
  _batch_group_info* e = ozGetBatchGroupInfo(rtGetBatchGroup(g)->group_id, false);
  ASSERT_NE(e, nullptr);
  // The batch still shows the id of its last sub-command after registration, even though
  // subcmd_generated is back to 0.
  const uint32_t idx = rec(x)->subcmd.subcmd_id, idy = rec(y)->subcmd.subcmd_id;
  EXPECT_NE(idx, idy);
  EXPECT_EQ(std::vector<uint32_t>(e->order.begin(), e->order.end()), (std::vector<uint32_t>{idx, idy}));
  // The state is linked both ways: inst_subcmd leads from an instance to its id, while keys and
  // subcmds lead from an id to the instance's identity pair and to the registered copy.
  EXPECT_EQ(e->inst_subcmd.at(ix), idx);
  EXPECT_EQ(e->keys.at(static_cast<int>(idy)), std::make_pair(iy->identity_word, iy->multi_core_id));
  EXPECT_EQ(e->subcmds.at(static_cast<int>(idx)).info.size(), 2u);
  // Generating again after registration gives a new id and new memories.
  ASSERT_EQ(ozGenEDMASubCmd(rec(x)), CL_SUCCESS);
  EXPECT_NE(rec(x)->subcmd.subcmd_id, idx);
  EXPECT_NE(rec(x)->subcmd.info[0]->mem, e->subcmds.at(static_cast<int>(idx)).info[0]->mem);
  // This newest sub-command was never registered, so it still belongs to the batch and is freed
  // through it, apart from the group's state dropped next.
  EXPECT_EQ(rtFreeBatchSubcmd(rec(x)), CL_SUCCESS);
  ozDropBatchGroupInfo(rtGetBatchGroup(g)->group_id, true);
  EXPECT_EQ(ozGetBatchGroupInfo(rtGetBatchGroup(g)->group_id, false), nullptr);
}

TEST_F(SubCmdTest, ADryRunKeepsTheBatchSubCommandAndStillRegistersIt) {
  cl_batch_zrv x = copyBatch("x");
  cl_batch_group_zrv g = groupOf({x, x});
  // The setting must be in place before the run, since preparation is where the engine query is
  // skipped. Clearing the call record next makes the missing query attributable to this run.
  ozCfgSetU32(CFG_KEY_DEVICE_DRY_RUN, 1);
  ozEngineClearCalls();
  // Key 0x03 = 1 prepares, registers and then runs: the sub-commands have no memories, which
  // the engine run refuses rather than handing the engine an empty command.
  LogCapture log(0x1);
  EXPECT_EQ(runAndWait(g), CL_ENGINE_FAIL_ZRV);
  EXPECT_TRUE(callsOf("querySubCmdInfo").empty());
  EXPECT_TRUE(log.contains("memories, two are needed")) << log.dump();
  ozCfgClear(CFG_KEY_DEVICE_DRY_RUN);
  // The same group completes once the setting is cleared, so the refused run left nothing behind
  // that blocks a later one.
  EXPECT_EQ(runAndWait(g), CL_COMPLETE);
}

TEST_F(SubCmdTest, SubCommandIdsStayUniqueAcrossThreads) {
  constexpr int kThreads = 8, kEach = 500;
  // Sized before the threads start, so the outer vector never reallocates and each thread appends
  // to its own element without a lock.
  std::vector<std::vector<uint32_t>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&got, t] {
      for (int i = 0; i < kEach; ++i) {
        got[t].push_back(ozTakeSubCmdId());
        (void)ozGetBatchGroupInfo(static_cast<uint16_t>(60000 + t), true);
        // Each thread creates and drops a group number of its own, 60000 to 60007, so the shared
        // group table keeps changing while ids are being taken.
        ozDropBatchGroupInfo(static_cast<uint16_t>(60000 + t), false);
      }
    });
  for (std::thread& th : threads) th.join();
  std::set<uint32_t> all;
  // The set swallows duplicates: 8 threads times 500 ids must leave 4000 entries, and a single
  // repeated id would leave 3999.
  for (const auto& v : got) all.insert(v.begin(), v.end());
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kEach));
}

TEST_F(SubCmdTest, ArgumentMemoryIsPreparedAndHeldForTheRun) {
  cl_mem m = buffer(64);
  rt_batch_arg_map args;
  args[0].name = "io";
  ASSERT_EQ(clRetainMemObject(m), CL_SUCCESS);  // the argument's own reference
  args[0].setMem(m);
  args[1].name = "value";
  args[1].type = 1;
  args[1].state = RT_BATCH_ARG_DEFAULT;
  // Read after the argument's own retain, so the refs + 1 expected below is exactly the reference
  // that preparation adds for the run.
  const cl_uint refs = ozMemInfo<cl_uint>(m, CL_MEM_REFERENCE_COUNT);
  ASSERT_EQ(_ozCheckAndSetupArgMemPtr(args, dev), CL_SUCCESS);
  // The flag marks arguments whose reference the run must drop later: the memory object gets 1,
  // the plain default value 0.
  EXPECT_EQ(args[0].arg_need_release, 1);
  EXPECT_EQ(args[1].arg_need_release, 0);
  EXPECT_EQ(ozMemInfo<cl_uint>(m, CL_MEM_REFERENCE_COUNT), refs + 1);
  EXPECT_NE(rtMemRecord(m)->dev_mem, nullptr);
  EXPECT_EQ(clReleaseMemObject(m), CL_SUCCESS);  // the run's reference

  rt_batch_arg_map unset;
  // The map key is the argument id, which is why the error line below names id=4.
  unset[4].name = "forgotten";
  unset[4].state = RT_BATCH_ARG_NOT_SET;
  LogCapture log(0x1);
  EXPECT_EQ(_ozCheckAndSetupArgMemPtr(unset, dev), CL_INVALID_BATCH_ARG_TYPE_ZRV);
  EXPECT_TRUE(log.has("[RT_ERROR][_ozCheckAndSetupArgMemPtr] Forgot to set batch arg(id=4, name=forgotten) info?\n"))
      << log.dump();
}

TEST_F(SubCmdTest, AnArgumentNeverSetFailsItsRunAndRunsReleaseTheirArguments) {
  cl_mem m = buffer(64);
  cl_batch_zrv b = copyBatch("copy");
  rec(b)->args[0].name = "io";
  ASSERT_EQ(clRetainMemObject(m), CL_SUCCESS);
  rec(b)->args[0].setMem(m);
  cl_batch_group_zrv g = groupOf({b});
  const cl_uint refs = ozMemInfo<cl_uint>(m, CL_MEM_REFERENCE_COUNT);
  // Each run takes a reference on the argument's memory and must return it; with a leak, three
  // runs would leave the count at refs + 3.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(runAndWait(g), CL_COMPLETE);
  EXPECT_EQ(ozMemInfo<cl_uint>(m, CL_MEM_REFERENCE_COUNT), refs);

  cl_batch_zrv bad = copyBatch("bad");
  // The copy itself is valid, so the unset argument is what turns this run into a failure.
  rec(bad)->args[2].name = "forgotten";
  rec(bad)->args[2].state = RT_BATCH_ARG_NOT_SET;
  EXPECT_EQ(runAndWait(groupOf({bad}, false, "bad_group")), CL_INVALID_BATCH_ARG_TYPE_ZRV);
}

// ---- Patterns -----------------------------------------------------------------------------------

TEST_F(SubCmdTest, PatternInstancesLeaseBinariesOldestReturnedFirst) {
  cl_batch_zrv p = pattern("pat", 64);
  _rt_pattern* pr = rtGetPattern(p);
  // Remembered before the first run, because leasing clears own_bin and the pointer is needed
  // later to recognise this binary in the pool.
  _PatternBin* own = pr->own_bin;
  cl_batch_group_zrv g = group();
  addPattern(g, p);
  // Adding the same pattern twice makes two instances that need a binary at the same time: one
  // takes the pattern's own, the other has to have one created.
  addPattern(g, p);
  ASSERT_EQ(rtFinalizeBatchGroup(g), CL_SUCCESS);
  LogCapture log(0x10);
  ozEngineClearCalls();
  EXPECT_EQ(runAndWait(g), CL_COMPLETE);
  EXPECT_EQ(pr->own_bin, nullptr);  // the first instance took the pattern's own binary
  EXPECT_TRUE(log.has("[RT_INFO] Create ikusys pattern binary, remaining amount of pool = 0\n")) << log.dump();
  EXPECT_TRUE(log.has("[RT_INFO] Return ikusys pattern binary to pattern pool, remaining amount of pool = 1\n"));
  EXPECT_TRUE(log.has("[RT_INFO] Return ikusys pattern binary to pattern pool, remaining amount of pool = 2\n"));
  ASSERT_EQ(pr->pool.size(), 2u);
  EXPECT_EQ(pr->pool[0].binary, own);  // it went back first
  EXPECT_TRUE(log.has("[RT_INFO][rtCmdExecBatchGroup]       .enabled_engine = OZ_IKU_KRX_EDMA\n")) << log.dump();
  EXPECT_EQ(callsOf("createSubCmd"), (std::vector<std::string>{"IkusysCmd::createSubCmd(4)", "IkusysCmd::createSubCmd(4)"}));

  log.clear();
  // The pool starts with two binaries. The first lease takes the front one and leaves 1, the
  // second takes the other, and returning them in the same order puts the original in front again.
  EXPECT_EQ(runAndWait(g), CL_COMPLETE);
  EXPECT_TRUE(log.has("[RT_INFO] Use ikusys pattern binary in pattern pool, remaining amount of pool = 1\n"))
      << log.dump();
  EXPECT_EQ(pr->pool[0].binary, own);  // taken first and given back first again
  EXPECT_EQ(rtReleaseBatchGroup(g), CL_SUCCESS);
  releasedGroup(g);
  releasePattern(p);
}

TEST_F(SubCmdTest, APatternLibraryRefusalFailsTheRunAndTheLeaseComesBack) {
  cl_batch_zrv p = pattern("pat", 64);
  cl_batch_group_zrv g = group();
  addPattern(g, p);
  ASSERT_EQ(rtFinalizeBatchGroup(g), CL_SUCCESS);
  LogCapture log(0x1);
  // The refusal comes after the binary has been leased, so the pool size of 1 checked below shows
  // that the failure path still returns it.
  ozEngineFailNext("ozelPlayer::GetPatternCmds", 0, nullptr);
  EXPECT_EQ(runAndWait(g), CL_INVALID_VALUE);
  EXPECT_TRUE(log.contains("pattern library refused the pattern binary")) << log.dump();
  EXPECT_EQ(rtGetPattern(p)->pool.size(), 1u);
  EXPECT_EQ(runAndWait(g), CL_COMPLETE);  // the binary is good for the next run

  // A binary the library cannot make for a second concurrent instance.
  cl_batch_group_zrv two = group("two");
  addPattern(two, p);
  addPattern(two, p);
  ASSERT_EQ(rtFinalizeBatchGroup(two), CL_SUCCESS);
  // One binary is waiting in the pool, so the first instance can be served and the second needs a
  // creation, which is refused. The pool must end at 1 again, with the first instance's lease
  // returned despite the failure.
  ozEngineFailNext("ozelPlayer::CreatePatternBinary", 0, nullptr);
  EXPECT_EQ(runAndWait(two), CL_INVALID_VALUE);
  EXPECT_TRUE(log.contains("fail to create ikusys pattern binary")) << log.dump();
  EXPECT_EQ(rtGetPattern(p)->pool.size(), 1u);
  for (cl_batch_group_zrv x : {g, two}) {
    EXPECT_EQ(rtReleaseBatchGroup(x), CL_SUCCESS);
    releasedGroup(x);
  }
  releasePattern(p);
}

// The first enqueue initializes a command and keeps it; the next two run that command again
// without initializing or destroying one.
TEST_F(SubCmdTest, APatternEnqueuedAgainRunsTheCommandItKept) {
  cl_batch_zrv p = pattern("pat", 64);
  LogCapture log(0x10);
  for (int run = 0; run < 3; ++run) {
    log.clear();
    ozEngineClearCalls();
    cl_event ev = nullptr;
    ASSERT_EQ(rtEnqueueBatch(q, p, 0, nullptr, &ev), CL_SUCCESS);
    ASSERT_EQ(clWaitForEvents(1, &ev), CL_SUCCESS);
    EXPECT_EQ(status(ev), CL_COMPLETE);
    EXPECT_EQ(clReleaseEvent(ev), CL_SUCCESS);
    // Comparing with run == 0 checks both directions: the line must appear in the first run and
    // must be absent from the later ones.
    EXPECT_EQ(log.has("[RT_INFO] Initialize ikusys command\n"), run == 0) << run;
    EXPECT_EQ(log.has("[RT_INFO] Keep ikusys command\n"), run == 0) << run;
    EXPECT_EQ(callsOf("runCmd").size(), 1u);
    EXPECT_TRUE(callsOf("destroyCmd").empty());
  }
  // Counted while the kept command is still alive, so releasing the pattern has to lower the
  // number by exactly one.
  const size_t cmds = ozEngineLiveCmds();
  releasePattern(p);
  EXPECT_EQ(ozEngineLiveCmds(), cmds - 1);  // the kept command went with the group
}

}  // namespace
