// The batch code's diagnostics: the TCM report of group finalization in both forms, and the
// clean-up of the optimizer's debug files of a batch released without a run (only files this
// process wrote, through their folders, the L1 information filtered through a fresh relay).
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <ozel_config_control.h>

#include "backend_env.h"
#include "file_seam.h"
#include "log_capture.h"
#include "rt_batch_log.h"
#include "runtime_env.h"

namespace {

void makeFolders() {
  for (const char* d : {"./runtime_log", "./debug_opt", "./debug_opt/dep_dots", "./debug_opt/dep_dots_new"})
    ASSERT_EQ(mkdir(d, 0755), 0) << d;
}

// The 13 debug files of a batch id, in the clean-up's order.
std::vector<std::string> optimizerLogFiles(uint32_t id) {
  const std::string n = std::to_string(id);
  return {"./runtime_log/queue_origin_" + n + ".dot",
          "./runtime_log/queue_" + n + ".dot",
          "./debug_opt/dep_dots/dependencies_origin_" + n + ".dot",
          "./debug_opt/dep_dots/dependencies_optimized_" + n + ".dot",
          "./debug_opt/dep_dots_new/dependencies_origin_new_" + n + ".dot",
          "./debug_opt/dep_dots_new/dependencies_optimized_new_" + n + ".dot",
          "./debug_opt/dep_dots_new/dependencies_origin_full_" + n + ".dot",
          "./debug_opt/dep_dots_new/dependencies_optimized_full_" + n + ".dot",
          "./debug_opt/dep_dots_new/dependencies_origin_new_" + n + ".svg",
          "./debug_opt/dep_dots_new/dependencies_optimized_new_" + n + ".svg",
          "./runtime_log/cmd_dep_info_" + n + ".csv",
          "./runtime_log/l1_mapping_" + n + ".csv",
          "./runtime_log/l1_lifecycle_" + n + ".dot"};
}

constexpr const char* kL1Info = "./ozel2_l1_info.txt";
constexpr const char* kRelay = "./ozel2_l1_info_remove_relay.txt";

}  // namespace

// ---- TCM report -----------------------------------------------------------------------------

TEST(TcmReport, BothFormsOfTheLayout) {
  ozTestEnsureRuntime();
  const std::vector<rt_tcm_alloc_info> allocs = {
      {"tcm_a", 0x100, 0x40, 0, {1, 2}},
      {"shared_b", 0x140, 0x1000, 1, {0x1f}},
      // The end offset is computed in 64 bits.
      {"odd", 0xfffffff0ull, 0x20, 7, {}},
  };
  const std::vector<std::string> lines = {
      "    BeginOffset=0x100, EndOffset=0x140, Size=40, BufferType=normal, BufferName=tcm_a, InstanceList=(1, 2)",
      "    BeginOffset=0x140, EndOffset=0x1140, Size=1000, BufferType=shared, BufferName=shared_b, InstanceList=(1f)",
      "    BeginOffset=0xfffffff0, EndOffset=0x100000010, Size=20, BufferType=invalid, BufferName=odd, InstanceList=()",
  };
  {
    LogCapture log(RT_LOG_MASK_ERROR);
    _rtLogTotalTCMInfo(true, 0x1060, 0x2000, allocs);
    const std::string e = "[RT_ERROR][_rtLogTotalTCMInfo] ";
    EXPECT_EQ(log.texts(), (std::vector<std::string>{e + "Batch Group Update TCM information:\n",
                                                     e + "  Used TCM size = 4192, Total TCM size = 8192\n",
                                                     e + "  TCM buffer list:\n", e + lines[0] + "\n",
                                                     e + lines[1] + "\n", e + lines[2] + "\n",
                                                     e + "  TCM buffer list end\n"}));
    // Information lines need their own bit.
    log.clear();
    _rtLogTotalTCMInfo(false, 0x1060, 0x2000, allocs);
    EXPECT_TRUE(log.texts().empty()) << log.dump();
  }
  LogCapture log(RT_LOG_MASK_INFO);
  _rtLogTotalTCMInfo(false, 0x40, 0x80, {allocs[0]});
  EXPECT_EQ(log.texts(), (std::vector<std::string>{"[RT_INFO] Batch Group Update TCM information:\n",
                                                   "[RT_INFO]   Used TCM size = 64, Total TCM size = 128\n",
                                                   "[RT_INFO]   TCM buffer list:\n", "[RT_INFO] " + lines[0] + "\n",
                                                   "[RT_INFO]   TCM buffer list end\n"}));
  log.clear();
  _rtLogTotalTCMInfo(true, 0, 0, {});
  EXPECT_TRUE(log.texts().empty()) << "error lines need their own bit";
}

// ---- Clean-up of a batch that never ran -------------------------------------------------------

class OptimizerLogCleanUp : public ::testing::Test {
 protected:
  void SetUp() override { ozTestEnsureRuntime(); }
  ScratchDir dir_;
};

// Files of those names that this process did not write are another's: none is touched, nothing is
// logged, and a stale relay stays where it is.
TEST_F(OptimizerLogCleanUp, FilesThisProcessDidNotWriteAreLeft) {
  makeFolders();
  for (const std::string& f : optimizerLogFiles(7)) writeTextFile(f, "theirs");
  writeTextFile(kL1Info, "# GraphId, KernelNdr, L1Name, Address, Size\n7,k,a,0x0,16\n");
  writeTextFile(kRelay, "stale\n");
  LogCapture log;
  _rtRemoveNoRunBatchOptimizerLog(7, 1);
  for (const std::string& f : optimizerLogFiles(7)) EXPECT_EQ(readTextFile(f), "theirs") << f;
  EXPECT_EQ(readTextFile(kL1Info), "# GraphId, KernelNdr, L1Name, Address, Size\n7,k,a,0x0,16\n");
  EXPECT_EQ(readTextFile(kRelay), "stale\n");
  EXPECT_TRUE(log.texts().empty()) << log.dump();
}

// Written files that are gone already, or whose folders are, are no failure.
TEST_F(OptimizerLogCleanUp, NothingIsLoggedWhenNothingExists) {
  for (const std::string& f : optimizerLogFiles(9)) rtNoteWrittenFile(f);
  LogCapture log;
  _rtRemoveNoRunBatchOptimizerLog(9, 1);
  EXPECT_TRUE(log.texts().empty()) << log.dump();
  for (const std::string& f : optimizerLogFiles(9)) EXPECT_FALSE(rtIsWrittenFile(f)) << f;
}

// The files of a batch that ran stay, and a later never-run batch with the reused id does not
// remove them.
TEST_F(OptimizerLogCleanUp, ABatchThatRanKeepsItsFilesForGood) {
  makeFolders();
  for (const std::string& f : optimizerLogFiles(4)) {
    writeTextFile(f, "ours");
    rtNoteWrittenFile(f);
  }
  LogCapture log;
  _rtRemoveNoRunBatchOptimizerLog(4, 0);
  _rtRemoveNoRunBatchOptimizerLog(4, 1);
  for (const std::string& f : optimizerLogFiles(4)) EXPECT_EQ(readTextFile(f), "ours") << f;
  EXPECT_TRUE(log.texts().empty()) << log.dump();
}

// Each level of a folder is opened without following a link: a file reached through a linked
// folder is not removed.
TEST_F(OptimizerLogCleanUp, LinkedFoldersAreNotFollowed) {
  ASSERT_EQ(mkdir("./elsewhere", 0755), 0);
  ASSERT_EQ(mkdir("./debug_opt", 0755), 0);
  ASSERT_EQ(symlink("../elsewhere", "./debug_opt/dep_dots_new"), 0);
  writeTextFile("./elsewhere/dependencies_origin_new_5.dot", "keep");
  const std::string linked = "./debug_opt/dep_dots_new/dependencies_origin_new_5.dot";
  rtNoteWrittenFile(linked);
  LogCapture log;
  _rtRemoveNoRunBatchOptimizerLog(5, 1);
  EXPECT_EQ(readTextFile("./elsewhere/dependencies_origin_new_5.dot"), "keep");
  EXPECT_EQ(log.texts(),
            std::vector<std::string>{"[RT_ERROR][_rtRemoveNoRunBatchOptimizerLog] remove " + linked + " fail\n"});
}

// The batch's lines ("<id>," at the start) leave the L1 information; the others stay, each with
// a line end; the relay is gone afterwards.
TEST_F(OptimizerLogCleanUp, TheBatchsL1LinesAreFilteredOut) {
  writeTextFile(kL1Info,
            "# GraphId, KernelNdr, L1Name, Address, Size\n7,k:a,buf,0x40,16\n17,k:b,buf,0x0,16\n7,k:a,ns_pmem_0,0x80,"
            "64\n70,k:c,x,0x0,8");
  rtNoteWrittenFile(kL1Info);
  LogCapture log;
  _rtRemoveNoRunBatchOptimizerLog(7, 1);
  EXPECT_EQ(readTextFile(kL1Info), "# GraphId, KernelNdr, L1Name, Address, Size\n17,k:b,buf,0x0,16\n70,k:c,x,0x0,8\n");
  EXPECT_FALSE(pathExists(kRelay));
  EXPECT_TRUE(log.texts().empty()) << log.dump();
  // A batch that ran leaves the lines.
  _rtRemoveNoRunBatchOptimizerLog(17, 0);
  EXPECT_EQ(readTextFile(kL1Info), "# GraphId, KernelNdr, L1Name, Address, Size\n17,k:b,buf,0x0,16\n70,k:c,x,0x0,8\n");
}

// A relay that is already there, or an L1 information that became a link, is not this process's:
// both stay as they are and the filter reports the rename as failed.
TEST_F(OptimizerLogCleanUp, AStaleRelayOrALinkedTextIsLeft) {
  const std::string text = "# GraphId, KernelNdr, L1Name, Address, Size\n3,k,b,0x0,16\n";
  const std::string line = "[RT_ERROR][_rtRemoveNoRunBatchOptimizerLog] rename " + std::string(kRelay) + " fail\n";
  rtNoteWrittenFile(kL1Info);
  writeTextFile(kL1Info, text);
  writeTextFile(kRelay, "stale\n");
  {
    LogCapture log;
    _rtRemoveNoRunBatchOptimizerLog(3, 1);
    EXPECT_EQ(log.texts(), std::vector<std::string>{line});
  }
  EXPECT_EQ(readTextFile(kL1Info), text);
  EXPECT_EQ(readTextFile(kRelay), "stale\n");

  ASSERT_EQ(unlink(kRelay), 0);
  ASSERT_EQ(rename(kL1Info, "./target.txt"), 0);
  ASSERT_EQ(symlink("./target.txt", kL1Info), 0);
  LogCapture log;
  _rtRemoveNoRunBatchOptimizerLog(3, 1);
  EXPECT_EQ(log.texts(), std::vector<std::string>{line});
  EXPECT_EQ(readTextFile("./target.txt"), text);
  EXPECT_FALSE(pathExists(kRelay));
}

// Through real batches: the optimizer's outputs put on disk by a persisting seam (the renderer
// writes the pictures) are removed with the batch that never ran, and kept with one that ran.
class BatchReleaseCleanUp : public BackendEnv {
 protected:
  explicit BatchReleaseCleanUp(bool persist = true) {
    if (persist) seam_ = std::make_unique<TextSeam>(true);
  }
  void SetUp() override {
    ASSERT_EQ(mkdir("bin", 0755), 0);
    FILE* f = fopen("bin/dot", "w");
    ASSERT_NE(f, nullptr);
    fprintf(f, "#!/bin/sh\necho svg > \"$5\"\n");  // dot -T svg <dot> -o <svg>
    fclose(f);
    ASSERT_EQ(chmod("bin/dot", 0755), 0);
    const char* path = getenv("PATH");
    setenv("PATH", (dir_.path() + "/bin:" + (path ? path : "")).c_str(), 1);
    // Every optimizer output (flags 0x904), read when the context's optimizer is made.
    ozCfgSetU32(0x3b, 0x904);
    BackendEnv::SetUp();
    OzTableLayout l;
    l.private_per_lane = 4;
    k_ = kernel(program({ozLayoutKernel("k", {argOf("a", "int*", 8, kTwGlobalPtr)}, l)}), "k");
    set(k_, 0, buffer(64));
  }
  cl_batch_zrv scheduled(const char* name) {
    cl_batch_zrv b = batch(name);
    EXPECT_EQ(launch(b, k_, {64}), CL_SUCCESS);
    EXPECT_EQ(generate(b), CL_SUCCESS);
    EXPECT_EQ(sched(b)->opt_log_flag, 1);
    return b;
  }
  cl_int release(cl_batch_zrv b) {
    objs_.released(b);
    return rtReleaseBatch(b);
  }
  // The files of the 13 that the optimizer writes: flavours 0 and 1, the pictures of flavour 1.
  static std::vector<std::string> written(uint32_t id) {
    std::vector<std::string> all = optimizerLogFiles(id), out;
    for (size_t i : {2, 3, 4, 5, 8, 9}) out.push_back(all[i]);
    return out;
  }

  ScratchDir dir_;
  std::unique_ptr<TextSeam> seam_;  // installed before the optimizer is made
  cl_kernel k_ = nullptr;
};

TEST_F(BatchReleaseCleanUp, ANeverRunBatchTakesOnlyItsOwnFiles) {
  cl_batch_zrv ran = scheduled("ran");
  cl_batch_zrv idle = scheduled("idle");
  const uint32_t ranId = rec(ran)->batch_id, idleId = rec(idle)->batch_id;
  for (uint32_t id : {ranId, idleId})
    for (const std::string& f : written(id)) EXPECT_TRUE(pathExists(f)) << f;
  for (const std::string& f : optimizerLogFiles(idleId)) EXPECT_EQ(rtIsWrittenFile(f), pathExists(f)) << f;
  // A file of the idle batch's names that someone else put there.
  writeTextFile(optimizerLogFiles(idleId)[10], "theirs");
  const std::string l1 = readTextFile(kL1Info);
  ASSERT_NE(l1.find("\n" + std::to_string(ranId) + ","), std::string::npos) << l1;
  ASSERT_NE(l1.find("\n" + std::to_string(idleId) + ","), std::string::npos) << l1;

  LogCapture log;
  // As a run does.
  sched(ran)->opt_log_flag = 0;
  ASSERT_EQ(release(ran), CL_SUCCESS);
  ASSERT_EQ(release(idle), CL_SUCCESS);
  for (const std::string& f : written(ranId)) EXPECT_TRUE(pathExists(f)) << f;
  for (const std::string& f : written(idleId)) EXPECT_FALSE(pathExists(f)) << f;
  EXPECT_EQ(readTextFile(optimizerLogFiles(idleId)[10]), "theirs");
  EXPECT_TRUE(pathExists("./debug_opt/README.txt"));
  const std::string after = readTextFile(kL1Info);
  EXPECT_EQ(after.find("\n" + std::to_string(idleId) + ","), std::string::npos) << after;
  EXPECT_NE(after.find("\n" + std::to_string(ranId) + ","), std::string::npos) << after;
  EXPECT_EQ(after.rfind("# GraphId, KernelNdr, L1Name, Address, Size\n", 0), 0u) << after;
  EXPECT_FALSE(pathExists(kRelay));
  EXPECT_FALSE(log.contains("fail")) << log.dump();
}

// Without a seam every text is dropped: a never-run batch has nothing to remove and touches no
// file of its names.
class DroppedTextsCleanUp : public BatchReleaseCleanUp {
 protected:
  DroppedTextsCleanUp() : BatchReleaseCleanUp(false) {}
};

TEST_F(DroppedTextsCleanUp, NeverRunBatchRemovesNothing) {
  cl_batch_zrv b = scheduled("dropped");
  const uint32_t id = rec(b)->batch_id;
  for (const std::string& f : optimizerLogFiles(id)) EXPECT_FALSE(pathExists(f)) << f;
  writeTextFile(optimizerLogFiles(id)[4], "theirs");
  writeTextFile(kL1Info, std::to_string(id) + ",k,a,0x0,16\n");
  LogCapture log;
  ASSERT_EQ(release(b), CL_SUCCESS);
  EXPECT_EQ(readTextFile(optimizerLogFiles(id)[4]), "theirs");
  EXPECT_EQ(readTextFile(kL1Info), std::to_string(id) + ",k,a,0x0,16\n");
  EXPECT_FALSE(log.contains("fail")) << log.dump();
}
