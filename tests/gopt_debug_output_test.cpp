// The optimizer's debug outputs through the file layer's seam: the L1 information file and
// usage table, the dependency graphs with their README and rendering, their folders, the
// escaping of names, and that none of it changes a schedule.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <ozel_config_control.h>

#include "file_seam.h"
#include "gopt_dpch.h"
#include "gopt_graph.h"
#include "log_capture.h"

namespace {

// Errors are logged in every test that uses this, so a test can check both that a failure is
// reported and that a good run stays silent.
gopt::Config flags(uint32_t debugFlags) { return goptConfig(gopt::kLogMaskError, debugFlags); }

// lstat does not follow links, so a symbolic link to a folder is not taken for a folder.
bool isDir(const std::string& p) {
  struct stat st;
  return lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}
// Any kind of entry counts, including a link whose target is gone.
bool exists(const std::string& p) {
  struct stat st;
  return lstat(p.c_str(), &st) == 0;
}
// A file that cannot be opened reads as an empty string, which the rendering tests use to see that
// the renderer was never called.
std::string readFile(const std::string& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The graph id ends up in the names of the output files, so the default of 3 has to match the _3
// in the paths the tests expect.
gopt::ErrorCode schedule(gopt::Scheduler& s, uint32_t graphId = 3, bool lazy = false) {
  gopt::Option o;
  o.graphId = graphId;
  o.isLazyOrder = lazy;
  gopt::SystemCmdInfo none;
  return s.schedule(o, none);
}

// A launch of kernel k with two argument sets: an L1 buffer twice, a constant buffer, two
// local-memory arguments, its own local and private memory.
class L1Batch {
 public:
  // Two threads, together with the two work groups of each launch, give every launch two argument
  // sets.
  explicit L1Batch(const gopt::Config& cfg) : g(cfg, goptTestInfo(0x80000, 2)) {}
  // This is kept out of the constructor because ASSERT cannot be used there. The caller runs it
  // once, after checking what the creation alone has written.
  void build() {
    gopt::Scheduler& s = g.s();
    ASSERT_EQ(s.addMemBuffer("bufA", gopt::BUFFER_L1, 256, 16, "", 0, true, true, 1), gopt::GOPT_SUCCESS);
    ASSERT_EQ(s.addMemBuffer("cst", gopt::BUFFER_DRAM, 64, 16, "", 0, true, false, 2), gopt::GOPT_SUCCESS);
    uint8_t key[16] = {0};
    ASSERT_EQ(s.createKernel(goptFakeKernel(1), "kx", 0x100, key), gopt::GOPT_SUCCESS);
    // Local memory is 128 bytes and private memory 4 * 64 = 256. Neither is preloaded and there is
    // no argument table, so both are placed as the launch's own memory.
    ASSERT_EQ(s.setKernelMemSize(goptFakeKernel(1), 0, 128, 128, false, 0, true, 4, false, 0, 64), gopt::GOPT_SUCCESS);
    // The loop index serves as event index, wait count and name choice: launch 0 waits for
    // nothing, launch 1 waits for event 0. The arguments are set again on each pass because a
    // launch uses up those set before it.
    for (int launch = 0; launch < 2; ++launch) {
      ASSERT_EQ(s.setKernelArg(goptFakeKernel(1), "a", gopt::MEM_FAST_GLOBAL, 256, "bufA"), gopt::GOPT_SUCCESS);
      ASSERT_EQ(s.setKernelArg(goptFakeKernel(1), "a2", gopt::MEM_FAST_GLOBAL, 256, "bufA"), gopt::GOPT_SUCCESS);
      ASSERT_EQ(s.setKernelArg(goptFakeKernel(1), "c", gopt::MEM_CONSTANT, 64, "cst"), gopt::GOPT_SUCCESS);
      ASSERT_EQ(s.setKernelArg(goptFakeKernel(1), "l0", gopt::MEM_LOCAL, 32, ""), gopt::GOPT_SUCCESS);
      ASSERT_EQ(s.setKernelArg(goptFakeKernel(1), "l1", gopt::MEM_LOCAL, 48, ""), gopt::GOPT_SUCCESS);
      // A global size of 8 with groups of 4 gives 2 work groups.
      const uint64_t gws = 8, lws = 4;
      cl_event wait = goptFakeEvent(0);
      ASSERT_EQ(s.addNdr(goptFakeEvent(launch), launch ? "kx:second\nline" : "kx:first", goptFakeKernel(1), 1,
                         nullptr, &gws, &lws, gopt::CmdInfo::make(1 + launch, 0x100, true, false, false), launch,
                         launch ? &wait : nullptr),
                gopt::GOPT_SUCCESS);
    }
  }
  GoptGraph g;
};

TEST(L1Information, HeaderAndLinesOfAGraph) {
  ScratchDir dir;
  // The seam catches the texts under their file names, so contents can be compared without reading
  // files from the disk.
  TextSeam seam;
  L1Batch b(flags(gopt::kDebugFlagL1Info));
  // The header is there as soon as the scheduler exists, before any command is added. Later lines
  // are appended to it.
  EXPECT_EQ(seam.text("./ozel2_l1_info.txt"), "# GraphId, KernelNdr, L1Name, Address, Size\n");
  b.build();
  ASSERT_EQ(schedule(b.g.s()), gopt::GOPT_SUCCESS);
  std::string want = "# GraphId, KernelNdr, L1Name, Address, Size\n";
  bool first = true;
  for (const auto& c : b.g.s().commands()) {
    const gopt::NDR& n = static_cast<const gopt::NDR&>(*c);
    ASSERT_EQ(n.argSetCount, 2u);
    // The second launch's name holds a real line break, which must appear as a backslash and an n,
    // or one record would be split over two lines.
    const std::string ndr = first ? "kx:first" : "kx:second\\nline";
    auto line = [&](const std::string& item, uint64_t offset, uint64_t size) {
      want += "3," + ndr + "," + item + ",0x" + gopt::hex(offset) + "," + std::to_string(size) + "\n";
    };
    // Each buffer once per list and call.
    if (first) line("bufA", n.smem.l1[0].offset, 256);
    if (first) line("s_carg_cst", n.smem.constant[0].offset, 64);
    for (int i = 0; i < 2; ++i)
      for (int t = 0; t < 2; ++t) line(gopt::cat("ns_larg_", i, "_", t), n.localArgAddrs[t][i], i ? 48 : 32);
    // The launch's own memory is grouped the other way, by set, with local before private memory.
    for (int t = 0; t < 2; ++t) {
      line(gopt::cat("ns_lmem_", t), n.addrs[t].localMem, 128);
      line(gopt::cat("ns_pmem_", t), n.addrs[t].privateMem, 256);
    }
    first = false;
  }
  EXPECT_EQ(seam.text("./ozel2_l1_info.txt"), want);
  const std::string usage = seam.text("./runtime_log/ozel2_l1_memory_usage_3.csv");
  // Finding the text at position 0 makes this a check of the prefix; the figures after it depend
  // on the placement and are left out.
  EXPECT_EQ(usage.rfind("instance id, ndr name, kernel, free, user=", 0), 0u) << usage;
  EXPECT_NE(usage.find("\n2, kx:second\\nline, "), std::string::npos) << "a line break in a name is escaped";
  EXPECT_TRUE(isDir("./runtime_log"));
  EXPECT_FALSE(exists("./debug_opt"));
  EXPECT_FALSE(exists("./ozel2_l1_info.txt")) << "texts reach nothing but the seam";
}

TEST(L1Information, FoldersAreMadeAtCreationAndAfterEachGraph) {
  ScratchDir dir;
  GoptGraph g(flags(gopt::kDebugFlagL1Info));
  EXPECT_TRUE(isDir("./runtime_log"));
  // rmdir succeeds only on an empty folder, so this also shows that creation put no file in it.
  // Scheduling then has to make the folder again for the next graph.
  ASSERT_EQ(rmdir("./runtime_log"), 0);
  ASSERT_EQ(g.add("K1"), gopt::GOPT_SUCCESS);
  ASSERT_EQ(schedule(g.s()), gopt::GOPT_SUCCESS);
  EXPECT_TRUE(isDir("./runtime_log"));
  EXPECT_FALSE(exists("./debug_opt"));
  // With no seam installed the texts are dropped, so the folder is the only trace on the disk.
  EXPECT_FALSE(exists("./ozel2_l1_info.txt"));
  EXPECT_FALSE(exists("./runtime_log/ozel2_l1_memory_usage_3.csv"));
}

// The seam is installed to catch any text that might be written, and the folder check covers what
// the seam cannot see.
TEST(L1Information, NothingWithoutTheFlag) {
  ScratchDir dir;
  TextSeam seam;
  GoptGraph g(flags(0));
  ASSERT_EQ(g.add("K1; C2<-K1"), gopt::GOPT_SUCCESS);
  ASSERT_EQ(schedule(g.s()), gopt::GOPT_SUCCESS);
  EXPECT_TRUE(seam.closed().empty());
  EXPECT_FALSE(exists("./runtime_log"));
}

// A folder reached through a symbolic link is not this runtime's: refused.
TEST(L1Information, SymlinkedFolderIsRefused) {
  ScratchDir dir;
  // The link's target is a real folder in the scratch directory, so following the link would
  // succeed. The refusal must come from looking at the link itself.
  ASSERT_EQ(mkdir("elsewhere", 0755), 0);
  ASSERT_EQ(symlink("elsewhere", "runtime_log"), 0);
  TextSeam seam;
  LogCapture cap;
  testing::internal::CaptureStderr();
  gopt::Config cfg = flags(gopt::kDebugFlagL1Info);
  gopt::DebugTool tool(cfg);
  // The folder is checked before the file is opened, so the call returns 1 and no text is started.
  EXPECT_EQ(tool.printPreKernelL1Info("./ozel2_l1_info.txt"), 1);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[GOPT_ERR] gopt/gopt_tool:"), std::string::npos) << err;
  EXPECT_TRUE(cap.has("[GOPT_ERR] makeFolder: err = GOPT_RT_ERROR, a failure to make the folder: ./runtime_log/\n"))
      << cap.dump();
  EXPECT_TRUE(seam.closed().empty()) << "nothing is written after a folder failure";
}

// ---- Dependency graphs.

class Graphs : public ::testing::Test {
 protected:
  // Copy merging is needed for the expected graphs, where B is merged into A. These settings are
  // shared by the whole process, so TearDown resets them for the tests that follow.
  void SetUp() override {
    ozCfgSetU32(gopt::kKeyMergeCopyEnable, 1);
    ozCfgSetU32(gopt::kKeyScheduleCheck, 1);
  }
  void TearDown() override { ozCfgReset(); }
  ScratchDir dir_;
};

// The legend, clusters, colours, preloads, the HSE (red) and ND-range (orange) chain edges, and
// a jid from 65536 on.
const char* const kOptimizedProfiler = R"dot(/* version: 1.0 (for Kivoscope Profiler use only) */
digraph {
    "A" [label="\N\nkid=65535,jid=1.\nFAF_before:jid=3(65539).", style=filled, color=hotpink, id="kid=65535,jid=1"];
    "k:K1" [label="\N\nkid=7,jid=3.\nkernel=k\npreload=ConstPool,ArgTable", style=filled, color=yellow, id="kid=7,jid=3", comment="global=1,local=1"];
    "C2" [label="\N\nkid=65535,jid=4.\nFAF_before:jid=3(65539).", style=filled, color=hotpink, id="kid=65535,jid=4"];
    "B" [label="\N\nkid=65535,jid=5.\nmerged_to:jid=1.", style=filled, color=lightpink, id="kid=65535,jid=5"];
    "F" [label="\N\nkid=65535,jid=6.\nneed_wait_compute_done", style=filled, color=cyan, id="kid=65535,jid=6"];
    "E" [label="\N\nkid=65535,jid=7.\nFAF_before:jid=3(65539).", style=filled, color=cyan, id="kid=65535,jid=7"];
    "k:K3" [label="\N\nkid=7,jid=3(65539).\nkernel=k\npreload=ArgTable", style=filled, color=yellow, id="kid=7,jid=3(65539)", comment="global=1,local=1"];
    "B" -> "A";
    "F" -> "k:K1";
    "k:K3" -> "B";
    "k:K3" -> "E";
    edge [color=red];
    "k:K3" -> "C2";
    edge [color=black];
    edge [color=orange];
    "k:K3" -> "k:K1";
    edge [color=black];
}
)dot";

// The nodes and edges are those of the profiler's text, with a legend and one cluster per merged
// group around them. Clusters are numbered by first appearance: A opens 0, K1 is 1 and C2 is 2,
// then B reopens 0 because it was merged into A, and F goes on with 3.
const char* const kOptimizedUser = R"dot(/* version: 1.1 (for user debugging) */
digraph {
  rankdir=BT; labelloc=b;
  {rank=same; "cluster legend anchor" [style=invis]; "cluster dependencies anchor" [style=invis];}
  subgraph cluster_legend {
    "kernel cmd" [style=filled, color=yellow];
    "GLSU cmd" [style=filled, color=hotpink];
    "merged GLSU cmd" [style=filled, color=lightpink];
    "EDMA cmd" [style=filled, color=cyan];
    "merged EDMA cmd" [style=filled, color=lightcyan];
    subgraph cluster_group {
    style=rounded; color=lightgrey; bgcolor=lightgrey;
      "merged group" [style=filled, color=lightgrey];
    }
    "merged group" -> "merged EDMA cmd" [style=invis];
    "merged EDMA cmd" -> "EDMA cmd" [style=invis];
    "EDMA cmd" -> "merged GLSU cmd" [style=invis];
    "merged GLSU cmd" -> "GLSU cmd" [style=invis];
    "GLSU cmd" -> "kernel cmd" [style=invis];
  }
  subgraph cluster_dependencies {
  style=invis;
  subgraph cluster_0 {
  label="#0."; style=rounded; color=lightgrey; bgcolor=lightgrey;
    "A" [label="\N\nkid=65535,jid=1.\nFAF_before:jid=3(65539).", style=filled, color=hotpink, id="kid=65535,jid=1"];
  }
  subgraph cluster_1 {
  label="#1."; style=rounded; color=lightgrey; bgcolor=lightgrey;
    "k:K1" [label="\N\nkid=7,jid=3.\nkernel=k\npreload=ConstPool,ArgTable", style=filled, color=yellow, id="kid=7,jid=3", comment="global=1,local=1"];
  }
  subgraph cluster_2 {
  label="#2."; style=rounded; color=lightgrey; bgcolor=lightgrey;
    "C2" [label="\N\nkid=65535,jid=4.\nFAF_before:jid=3(65539).", style=filled, color=hotpink, id="kid=65535,jid=4"];
  }
  subgraph cluster_0 {
  label="#0."; style=rounded; color=lightgrey; bgcolor=lightgrey;
    "B" [label="\N\nkid=65535,jid=5.\nmerged_to:jid=1.", style=filled, color=lightpink, id="kid=65535,jid=5"];
  }
  subgraph cluster_3 {
  label="#3."; style=rounded; color=lightgrey; bgcolor=lightgrey;
    "F" [label="\N\nkid=65535,jid=6.\nneed_wait_compute_done", style=filled, color=cyan, id="kid=65535,jid=6"];
  }
  subgraph cluster_4 {
  label="#4."; style=rounded; color=lightgrey; bgcolor=lightgrey;
    "E" [label="\N\nkid=65535,jid=7.\nFAF_before:jid=3(65539).", style=filled, color=cyan, id="kid=65535,jid=7"];
  }
  subgraph cluster_5 {
  label="#5."; style=rounded; color=lightgrey; bgcolor=lightgrey;
    "k:K3" [label="\N\nkid=7,jid=3(65539).\nkernel=k\npreload=ArgTable", style=filled, color=yellow, id="kid=7,jid=3(65539)", comment="global=1,local=1"];
  }
  subgraph cluster_edge {
    "B" -> "A";
    "F" -> "k:K1";
    "k:K3" -> "B";
    "k:K3" -> "E";
    edge [color=red];
    "k:K3" -> "C2";
    edge [color=black];
    edge [color=orange];
    "k:K3" -> "k:K1";
    edge [color=black];
  }
  }
  "kernel cmd" -> "cluster legend anchor" [style=invis];
  "A" -> "cluster dependencies anchor" [style=invis];
}
)dot";

TEST_F(Graphs, TheFlavoursOfASmallBatch) {
  TextSeam seam;
  GoptGraph g(flags(gopt::kDebugFlagDependencyGraphs));
  // K1 is added on its own so that the kernel exists when its memory sizes are set. The sizes then
  // apply to K1 and to the later K3.
  ASSERT_EQ(g.add("K1"), gopt::GOPT_SUCCESS);
  // The kernel gets a constant pool and a preloaded argument table.
  ASSERT_EQ(g.s().setKernelMemSize(goptFakeKernel(0), 64, 0, 0, false, 32, true, 0, true, 0, 64), gopt::GOPT_SUCCESS);
  ASSERT_EQ(g.add("C2 wake glsu; A glsu; B<-A glsu; F<-K1; E; K3<-B,E wait"), gopt::GOPT_SUCCESS);
  // The ids in use become 1, 3, 4, 5, 6, 7 and 65539. Scheduling hands them out again in ascending
  // order along the new sequence, so the large one moves from C2 to the last command, K3, and
  // prints as 3(65539).
  g.s().commands()[1]->cmdInfo().setInstanceId(0x10003);
  ASSERT_EQ(schedule(g.s(), 3, true), gopt::GOPT_SUCCESS);

  EXPECT_EQ(seam.text("./debug_opt/README.txt"), gopt::DebugTool::readmeText());
  EXPECT_EQ(seam.text("./debug_opt/dep_dots/dependencies_optimized_3.dot"), kOptimizedProfiler);
  EXPECT_EQ(seam.text("./debug_opt/dep_dots_new/dependencies_optimized_new_3.dot"), kOptimizedUser);
  // The origin texts were composed before ordering and carry the new ids.
  const std::string origin = seam.text("./debug_opt/dep_dots/dependencies_origin_3.dot");
  // The same command has a FAF_before part in the optimized text. Here it has only its id, since
  // the text was composed before that relation was worked out.
  EXPECT_NE(origin.find("\"C2\" [label=\"\\N\\nkid=65535,jid=4.\", style=filled, color=hotpink, id=\"kid=65535,jid=4\"];"),
            std::string::npos)
      << origin;
  EXPECT_NE(origin.find("\"k:K3\" [label=\"\\N\\nkid=7,jid=3(65539).\\nkernel=k\""), std::string::npos) << origin;
  EXPECT_EQ(origin.find("preload="), std::string::npos) << "nothing was planned yet";
  EXPECT_NE(seam.text("./debug_opt/dep_dots_new/dependencies_origin_new_3.dot").find("subgraph cluster_legend"),
            std::string::npos);
  std::vector<std::string> dots;
  // The README is filtered out, so what remains checks both which graphs are written and their
  // order: origin before optimized, and the profiler's text before the user's.
  for (const std::string& n : seam.closed())
    if (n != "./debug_opt/README.txt") dots.push_back(n);
  EXPECT_EQ(dots, (std::vector<std::string>{"./debug_opt/dep_dots/dependencies_origin_3.dot",
                                            "./debug_opt/dep_dots_new/dependencies_origin_new_3.dot",
                                            "./debug_opt/dep_dots/dependencies_optimized_3.dot",
                                            "./debug_opt/dep_dots_new/dependencies_optimized_new_3.dot"}))
      << "the full flavour is never written";
  // The folders are made on the real disk even though the seam takes the texts, so they exist
  // while the README does not.
  EXPECT_TRUE(isDir("./debug_opt/dep_dots"));
  EXPECT_TRUE(isDir("./debug_opt/dep_dots_new"));
  EXPECT_FALSE(exists("./debug_opt/README.txt"));
  EXPECT_FALSE(exists("./runtime_log"));
}

// This flavour adds buffers as nodes and their use as edges without arrows. A run does not write
// it, so the text is asked for directly from the tool.
TEST_F(Graphs, FullFlavourWithBuffers) {
  GoptGraph g(flags(gopt::kDebugFlagDependencyGraphs));
  ASSERT_EQ(g.s().addMemBuffer("in", gopt::BUFFER_DRAM, 64, 16, "", 0, true, false, 5), gopt::GOPT_SUCCESS);
  ASSERT_EQ(g.s().addMemBuffer("out", gopt::BUFFER_DRAM, 64, 16, "", 0, false, true, 6), gopt::GOPT_SUCCESS);
  // A buffer registered with id 0 gets no node in the expected text, while in and out appear with
  // the ids 5 and 6.
  ASSERT_EQ(g.s().addMemBuffer("no id", gopt::BUFFER_DRAM, 64, 16, "", 0, true, true, 0), gopt::GOPT_SUCCESS);
  ASSERT_EQ(g.add("K1"), gopt::GOPT_SUCCESS);
  // The arguments are set after K1 was added, so they belong to the next launch of the kernel.
  // That is why the buffer edges start at K2 and K1 has none.
  ASSERT_EQ(g.s().setKernelArg(goptFakeKernel(0), "c", gopt::MEM_CONSTANT, 64, "in"), gopt::GOPT_SUCCESS);
  ASSERT_EQ(g.s().setKernelArg(goptFakeKernel(0), "g", gopt::MEM_GLOBAL, 64, "out"), gopt::GOPT_SUCCESS);
  ASSERT_EQ(g.add("K2<-K1; C<-K2 src=in dst=out"), gopt::GOPT_SUCCESS);
  gopt::DebugTool tool(g.config());
  std::string text;
  // The access shown on a buffer edge is that of the command. Out is registered as R=0,W=1, but K2
  // takes it as a global argument and shows R=1,W=1, while the copy only writes it.
  ASSERT_TRUE(tool.dependencyText(g.s().buffers(), g.s().commands(), 2, text));
  EXPECT_EQ(text, R"dot(/* version: 1.1 (for user debugging) */
digraph {
    "in" [style=filled, color=ghostwhite, id="mid=5", comment="R=1,W=0"];
    "out" [style=filled, color=ghostwhite, id="mid=6", comment="R=0,W=1"];
  subgraph cluster_0 {
  label="#0."; style=rounded; color=lightgrey; bgcolor=lightgrey;
    "k:K1" [label="\N\nkid=7,jid=1.\nkernel=k", style=filled, color=yellow, id="kid=7,jid=1", comment="global=1,local=1"];
  }
  subgraph cluster_1 {
  label="#1."; style=rounded; color=lightgrey; bgcolor=lightgrey;
    "k:K2" [label="\N\nkid=7,jid=2.\nkernel=k", style=filled, color=yellow, id="kid=7,jid=2", comment="global=1,local=1"];
  }
  subgraph cluster_2 {
  label="#2."; style=rounded; color=lightgrey; bgcolor=lightgrey;
    "C" [label="\N\nkid=65535,jid=3.", style=filled, color=cyan, id="kid=65535,jid=3"];
  }
    "k:K2" -> "in" [dir=none, comment="R=1,W=0"];
    "k:K2" -> "out" [dir=none, comment="R=1,W=1"];
    "C" -> "in" [dir=none, comment="R=1,W=0"];
    "C" -> "out" [dir=none, comment="R=0,W=1"];
    "k:K2" -> "k:K1";
    "C" -> "k:K2";
}
)dot");
}

TEST_F(Graphs, GroupingErrors) {
  GoptGraph g(flags(gopt::kDebugFlagDependencyGraphs));
  ASSERT_EQ(g.add("A; B; C"), gopt::GOPT_SUCCESS);
  gopt::DebugTool tool(g.config());
  gopt::Commands& cmds = g.s().commands();
  // B gets A's id, so the second unmerged command finds its group already open, which is the first
  // expected error.
  cmds[1]->cmdInfo().setInstanceId(1);
  struct {
    int line;
    const char* message;
  } const expected[] = {{180, "cluster_instance_id should not exist!"}, {186, "cluster_instance_id should exist!"}};
  for (const auto& e : expected) {
    // The second case gives B its own id back, or the first error would come up again, and merges
    // C into id 9, which no command has. The group to join is then missing. The cases depend on
    // this order.
    if (e.line == 186) {
      cmds[1]->cmdInfo().setInstanceId(2);
      cmds[2]->willMerge = 1;
      cmds[2]->mergedTo = 9;
    }
    LogCapture cap;
    testing::internal::CaptureStderr();
    std::string text;
    // Flavour 1 groups the commands, so it meets both errors. It returns 1 and leaves the caller's
    // text empty, so no half-written graph gets out.
    EXPECT_EQ(tool.printDependencies(g.s().buffers(), cmds, 1, text, "g"), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[GOPT_ERR] gopt/gopt_tool:" + std::to_string(e.line) + " GOPT_RT_ERROR\n");
    EXPECT_TRUE(cap.has(std::string("[GOPT_ERR] printDependencies: err = GOPT_RT_ERROR, ") + e.message + "\n"))
        << cap.dump();
    EXPECT_EQ(text, "") << "the text is abandoned";
  }
  std::string text;
  // C still names the missing id 9 here. Only the grouping looks that id up, so the flavour
  // without groups succeeds.
  EXPECT_TRUE(tool.dependencyText(g.s().buffers(), cmds, 0, text)) << "the profiler's flavour has no groups";
}

// Names from outside end no DOT string, start no statement and no line of their own.
TEST_F(Graphs, NamesAreEscaped) {
  GoptGraph g(flags(gopt::kDebugFlagDependencyGraphs));
  // Unescaped, the quote and bracket in this name would close the node's string and add an
  // attribute of their own.
  ASSERT_EQ(g.s().addMemBuffer("b\"]; x [image=\"/etc/passwd", gopt::BUFFER_DRAM, 64, 16, "", 0, true, false, 5),
            gopt::GOPT_SUCCESS);
  ASSERT_EQ(g.s().addCopyBuffer(goptFakeEvent(0), "c\\\"\n}", {"b\"]; x [image=\"/etc/passwd"}, {},
                                gopt::CmdInfo::make(1, 0, false, false, false), 0, nullptr),
            gopt::GOPT_SUCCESS);
  gopt::DebugTool tool(g.config());
  std::string text;
  ASSERT_TRUE(tool.dependencyText(g.s().buffers(), g.s().commands(), 2, text));
  EXPECT_NE(text.find("    \"b\\\"]; x [image=\\\"/etc/passwd\" [style=filled"), std::string::npos) << text;
  // The backslash and the quote each get a backslash in front, the line break becomes \x0a, and
  // the closing brace stays as it is because it does no harm inside a quoted string.
  EXPECT_NE(text.find("    \"c\\\\\\\"\\x0a}\" [label="), std::string::npos) << text;
  EXPECT_NE(text.find("    \"c\\\\\\\"\\x0a}\" -> \"b\\\"]; x [image=\\\"/etc/passwd\" [dir=none"), std::string::npos)
      << text;
  // Control characters, including the tab and 0x7f, become \x and two hex digits.
  EXPECT_EQ(gopt::dotEscape("a\tb\x7f"), "a\\x09b\\x7f");
  // lineText escapes the backslash as well, so a backslash followed by n in a name cannot be
  // mistaken for an escaped line break.
  EXPECT_EQ(gopt::lineText("a\r\nb\\c"), "a\\r\\nb\\\\c");
}

// Rendering: only a .dot that reached the disk, by an argument vector, below 10000 commands.
class Render : public Graphs {
 protected:
  void SetUp() override {
    Graphs::SetUp();
    // A renderer that records its arguments, one call per line.
    ASSERT_EQ(mkdir("bin", 0755), 0);
    FILE* f = fopen("bin/dot", "w");
    ASSERT_NE(f, nullptr);
    // The script adds one line of arguments per call to a file given by its full path, so it does
    // not depend on the folder it runs in. Its exit code is 0 unless FAKE_DOT_EXIT says otherwise.
    fprintf(f, "#!/bin/sh\necho \"$@\" >> \"%s/calls.txt\"\nexit ${FAKE_DOT_EXIT:-0}\n", dir_.path().c_str());
    fclose(f);
    // Without the execute permission the search through PATH would not run this file.
    ASSERT_EQ(chmod("bin/dot", 0755), 0);
    const char* path = getenv("PATH");
    // The scratch folder goes in front of the old PATH, so this script is found before an
    // installed dot, while the shell's other commands can still be found.
    setenv("PATH", (dir_.path() + "/bin:" + (path ? path : "")).c_str(), 1);
  }
  std::string calls() { return readFile(dir_.path() + "/calls.txt"); }
};

// 9999 commands is the largest graph that is rendered. The two calls are for the user's origin and
// optimized graphs; the profiler's texts are not rendered. The seam's true argument lets the texts
// through to the disk, where the renderer needs them.
TEST_F(Render, GraphsBelowTheLimitRenderTwice) {
  TextSeam seam(true);
  GoptGraph g(flags(gopt::kDebugFlagDependencyGraphs));
  ASSERT_EQ(g.add(goptCopies(9999)), gopt::GOPT_SUCCESS);
  LogCapture cap;
  ASSERT_EQ(schedule(g.s()), gopt::GOPT_SUCCESS);
  EXPECT_EQ(calls(),
            "-T svg ./debug_opt/dep_dots_new/dependencies_origin_new_3.dot -o "
            "./debug_opt/dep_dots_new/dependencies_origin_new_3.svg\n"
            "-T svg ./debug_opt/dep_dots_new/dependencies_optimized_new_3.dot -o "
            "./debug_opt/dep_dots_new/dependencies_optimized_new_3.svg\n");
  EXPECT_FALSE(cap.contains("GOPT_ERR")) << cap.dump();
}

// With 10000 commands, one more than the largest rendered graph, the error comes once per graph.
// The log holds the command to run by hand, and scheduling itself still succeeds.
TEST_F(Render, GraphsFromTheLimitOnAreNotRendered) {
  TextSeam seam(true);
  GoptGraph g(flags(gopt::kDebugFlagDependencyGraphs));
  ASSERT_EQ(g.add(goptCopies(10000)), gopt::GOPT_SUCCESS);
  LogCapture cap;
  testing::internal::CaptureStderr();
  ASSERT_EQ(schedule(g.s()), gopt::GOPT_SUCCESS);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(calls(), "");
  EXPECT_EQ(err, "[GOPT_ERR] gopt/gopt_tool:417 GOPT_RT_ERROR\n[GOPT_ERR] gopt/gopt_tool:417 GOPT_RT_ERROR\n");
  for (const char* graph : {"origin_new_3", "optimized_new_3"}) {
    const std::string base = std::string("./debug_opt/dep_dots_new/dependencies_") + graph;
    const std::string line = "[GOPT_ERR] printDependencies: err = GOPT_RT_ERROR, a failure to make the file: " +
                             base + ".svg\nbecause " + base +
                             ".dot is too complicated\nnot suitable to run:\ndot -T svg " + base + ".dot -o " + base +
                             ".svg\n";
    EXPECT_TRUE(cap.has(line)) << cap.dump();
  }
  for (const OzLogLine& l : cap.lines()) EXPECT_EQ(l.tag, "ozel_runtime");
}

// Without the seam the .dot never reaches the disk, so there is nothing to render. This is not a
// failure, and the log has to stay empty.
TEST_F(Render, DroppedTextsRenderNothing) {
  GoptGraph g(flags(gopt::kDebugFlagDependencyGraphs));
  ASSERT_EQ(g.add(goptCopies(20)), gopt::GOPT_SUCCESS);
  LogCapture cap;
  ASSERT_EQ(schedule(g.s()), gopt::GOPT_SUCCESS);
  EXPECT_EQ(calls(), "");
  EXPECT_TRUE(cap.lines().empty()) << cap.dump();
  EXPECT_FALSE(exists("./debug_opt/dep_dots_new/dependencies_origin_new_3.dot"));
}

TEST_F(Render, AFailingRendererIsReported) {
  TextSeam seam(true);
  // The renderer runs as a child process and inherits this variable, so it has to be set before
  // the schedule. It is removed at the end, so that renderers started later exit with 0 again.
  setenv("FAKE_DOT_EXIT", "1", 1);
  GoptGraph g(flags(gopt::kDebugFlagDependencyGraphs));
  ASSERT_EQ(g.add(goptCopies(3)), gopt::GOPT_SUCCESS);
  LogCapture cap;
  testing::internal::CaptureStderr();
  ASSERT_EQ(schedule(g.s()), gopt::GOPT_SUCCESS) << "debug outputs never fail a run";
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[GOPT_ERR] gopt/gopt_tool:421 GOPT_RT_ERROR\n[GOPT_ERR] gopt/gopt_tool:421 GOPT_RT_ERROR\n");
  EXPECT_TRUE(cap.has("[GOPT_ERR] printDependencies: err = GOPT_RT_ERROR, a failure to make the file: "
                      "./debug_opt/dep_dots_new/dependencies_origin_new_3.svg\n"))
      << cap.dump();
  // A failed rendering leaves the .dot in place, complete from its first line on, so it can still
  // be rendered by hand.
  EXPECT_EQ(readFile("./debug_opt/dep_dots_new/dependencies_origin_new_3.dot").rfind("/* version: 1.1", 0), 0u);
  unsetenv("FAKE_DOT_EXIT");
}

// The debug outputs change no result of a run.
TEST(DebugOutputs, SchedulesAreTheSameWithAndWithoutThem) {
  ScratchDir dir;
  ozCfgSetU32(gopt::kKeyMergeCopyEnable, 1);
  ozCfgSetU32(gopt::kKeyMergeCopyPostProcess, 1);
  // The fixed seed gives the same 20 graphs on every run, each made for a size between 1 and 60.
  // The graph's text is printed when a comparison fails.
  std::mt19937 rng(5);
  for (int round = 0; round < 20; ++round) {
    const std::string text = goptRandomGraph(rng, 1 + rng() % 60);
    std::string results[2];
    for (int on = 0; on < 2; ++on) {
      TextSeam seam;
      // The first pass sets no debug flag and the second sets 0x904; graph, options and settings
      // are otherwise equal, so any difference in the result comes from the outputs.
      GoptGraph g(flags(on ? 0x904u : 0u));
      ASSERT_EQ(g.add(text), gopt::GOPT_SUCCESS);
      ASSERT_EQ(schedule(g.s(), 3, true), gopt::GOPT_SUCCESS);
      // Both the order of the commands and their synchronisation are compared, since an equal
      // order could still hide a change in the waits.
      results[on] = g.order() + " | " + g.sync();
    }
    EXPECT_EQ(results[0], results[1]) << text;
  }
  // The random graphs compare order and synchronisation only, so this second part compares
  // addresses, using the batch with buffers and launch memory.
  std::string placed[2];
  for (int on = 0; on < 2; ++on) {
    TextSeam seam;
    L1Batch b(flags(on ? 0x904u : 0u));
    b.build();
    ASSERT_EQ(schedule(b.g.s()), gopt::GOPT_SUCCESS);
    for (const auto& c : b.g.s().commands()) {
      const gopt::NDR& n = static_cast<const gopt::NDR&>(*c);
      // The addresses of every argument set and every L1 argument are joined in command order, so
      // a single moved address makes the two strings differ.
      for (const auto& a : n.addrs) placed[on] += gopt::cat(a.localMem, ",", a.privateMem, ",", a.argTable, ";");
      for (const auto& a : n.smem.l1) placed[on] += gopt::cat(a.offset, ";");
    }
  }
  EXPECT_EQ(placed[0], placed[1]);
  // This test has no fixture to clean up after it, so it resets the shared settings itself.
  ozCfgReset();
}

}  // namespace
