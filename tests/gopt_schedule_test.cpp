// The schedule pipeline: methods and their fall-back, L1 buffer kinds, execution dependencies,
// the per-method analysis, the state reset, and the pipeline's small tools.
#include <stdint.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gopt_graph.h"
#include "gopt_tool.h"
#include "log_capture.h"

namespace {

// Drives the whole scheduler on small graphs and compares the resulting order, dependencies,
// buffer kinds and log text. Most tests build a GoptGraph with a log mask, add buffers, commands
// and life ranges, start a LogCapture and then call runSchedule; some call a single stage directly
// to see its effect alone. Buffers and commands must be registered before their life range is
// given, and the capture starts after registration so that only the stage under test is recorded.
// The last tests leave the scheduler and try command naming and folder creation by themselves.
gopt::Config maskConfig(uint32_t mask) {
  gopt::Config c;
  c.logMask = mask;
  return c;
}

// Returns the captured lines that begin with the prefix, in log order. A line shorter than the
// prefix simply does not match, and an empty prefix keeps every line.
std::vector<std::string> texts(const LogCapture& cap, const std::string& prefix = "") {
  std::vector<std::string> out;
  for (const OzLogLine& l : cap.lines())
    if (l.text.compare(0, prefix.size(), prefix) == 0) out.push_back(l.text);
  return out;
}

// The system command info stays empty because schedule refuses a filled one. The graph id 3 is
// looked for again after the state reset.
gopt::ErrorCode runSchedule(gopt::Scheduler& s, bool lazy = false, bool implicit = false) {
  gopt::Option o;
  o.graphId = 3;
  o.isLazyOrder = lazy;
  o.isImplicitBatch = implicit;
  gopt::SystemCmdInfo none;
  return s.schedule(o, none);
}

TEST(SchedulePipeline, OverflowFailsAfterOneMethodWithoutTheLazyOrder) {
  GoptGraph g(maskConfig(gopt::kLogMaskError | gopt::kLogMaskGoptDebug));
  // 0x90000 is 589824 bytes, more than the 0x80000 (524288) of L1 on the test device, so no
  // placement can succeed whatever the order.
  ASSERT_EQ(g.s().addMemBuffer("big", gopt::BUFFER_L1, 0x90000, 16, "", 0, true, true, 1), gopt::GOPT_SUCCESS);
  ASSERT_EQ(g.add("C0 dst=big"), gopt::GOPT_SUCCESS);
  ASSERT_EQ(g.life("big", "C0", "C0"), gopt::GOPT_SUCCESS);
  LogCapture cap;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_EQ(runSchedule(g.s()), gopt::GOPT_L1_ALLOC_FAIL);
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  // The number after the colon is compared exactly here, so this text has to follow when that
  // number changes. The error text below is only searched for the code's name.
  EXPECT_EQ(out, "[GOPT_WARN] gopt/gopt_schedule:938 GOPT_L1_ALLOC_FAIL\n");
  EXPECT_NE(err.find("GOPT_L1_ALLOC_FAIL"), std::string::npos);
  // One line means one attempt. The number counts attempts: 0 also appears for the lazy order when
  // that is tried first.
  EXPECT_EQ(texts(cap, "[GOPT_DBG] Schedule use method"), std::vector<std::string>{"[GOPT_DBG] Schedule use method: 0\n"});
  EXPECT_EQ(texts(cap, "[GOPT_ERR]"),
            std::vector<std::string>{"[GOPT_ERR] schedule: err = GOPT_L1_ALLOC_FAIL, fail to allocate L1 memory.\n"});
}

TEST(SchedulePipeline, LazyOrderIsTriedFirstThenTheEnqueueOrder) {
  GoptGraph g(maskConfig(gopt::kLogMaskGoptDebug));
  ASSERT_EQ(g.s().addMemBuffer("big", gopt::BUFFER_L1, 0x90000, 16, "", 0, true, true, 1), gopt::GOPT_SUCCESS);
  ASSERT_EQ(g.add("C0; K1"), gopt::GOPT_SUCCESS);
  // The buffer lives only at K1, but it is too large by itself, so moving C0 cannot help and both
  // methods fail with one warning each.
  ASSERT_EQ(g.life("big", "K1", "K1"), gopt::GOPT_SUCCESS);
  LogCapture cap;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_EQ(runSchedule(g.s(), true), gopt::GOPT_L1_ALLOC_FAIL);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "[GOPT_WARN] gopt/gopt_schedule:938 GOPT_L1_ALLOC_FAIL\n"
            "[GOPT_WARN] gopt/gopt_schedule:938 GOPT_L1_ALLOC_FAIL\n");
  // The text is not needed, but the capture has to be ended before another one can start.
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(texts(cap, "[GOPT_DBG] Schedule use method"),
            (std::vector<std::string>{"[GOPT_DBG] Schedule use method: 0\n", "[GOPT_DBG] Schedule use method: 1\n"}));
  EXPECT_EQ(g.order(), "C0 K1") << "the last method tried was the enqueue order";
}

TEST(SchedulePipeline, LazyOrderThatPlacesEndsTheRun) {
  GoptGraph g(maskConfig(gopt::kLogMaskGoptDebug));
  ASSERT_EQ(g.add("C0; K1; K2<-K1; K3<-K2,C0"), gopt::GOPT_SUCCESS);
  LogCapture cap;
  EXPECT_EQ(runSchedule(g.s(), true), gopt::GOPT_SUCCESS);
  // Only K3 needs C0, so the lazy order moves it from the first place to behind K1, still ahead of
  // its user. As this order fits, the enqueue order is not tried and a single method line is
  // logged.
  EXPECT_EQ(g.order(), "K1 C0 K2 K3");
  EXPECT_EQ(texts(cap, "[GOPT_DBG] Schedule use method"), std::vector<std::string>{"[GOPT_DBG] Schedule use method: 0\n"});
}

struct ChainCase {
  const char* name;
  const char* graph;
  const char* dependencies;  // after the execution dependencies
  // Compared with everything captured, so one extra debug line fails the case too.
  std::vector<std::string> lines;
};

class ExecutionDependencies : public ::testing::TestWithParam<ChainCase> {};

TEST_P(ExecutionDependencies, ChainKernelsAndHseCommandsInRegistrationOrder) {
  const ChainCase& c = GetParam();
  GoptGraph g(maskConfig(gopt::kLogMaskGoptDebug));
  ASSERT_EQ(g.add(c.graph), gopt::GOPT_SUCCESS);
  LogCapture cap;
  // Called without a schedule run, so the dependencies compared next are those of the graph text
  // plus what this stage added.
  g.s().addExecutionDependencies();
  EXPECT_EQ(g.dependencies(), c.dependencies);
  EXPECT_EQ(texts(cap), c.lines);
}

// Kernels form one chain, and the commands marked wake or wait form a second one that can include
// copies. In the last case the second chain links K1 to C and C to K2, then the kernel chain adds
// K1 to K2, which is why K2 ends up with two waits and the HSE lines come first. A link that the
// graph already has is neither added nor logged.
const ChainCase kChains[] = {
    {"KernelsOneAfterAnother",
     "KA; KB; KC",
     "KB<-KA; KC<-KB",
     {"[GOPT_DBG] EnqueueCmd id=0 add NDR dependency to EnqueueCmd id=1\n",
      "[GOPT_DBG] EnqueueCmd id=1 add NDR dependency to EnqueueCmd id=2\n"}},
    {"AnExistingWaitIsNotRepeated",
     "KA; KB; KC<-KB",
     "KB<-KA; KC<-KB",
     {"[GOPT_DBG] EnqueueCmd id=0 add NDR dependency to EnqueueCmd id=1\n"}},
    {"PlainCopiesStayOutOfBothChains", "KA; C1; KB", "KB<-KA",
     {"[GOPT_DBG] EnqueueCmd id=0 add NDR dependency to EnqueueCmd id=2\n"}},
    {"HseCopyBetweenHseKernels",
     "K1 wake; C wake; K2 wait",
     "C<-K1; K2<-C,K1",
     {"[GOPT_DBG] EnqueueCmd id=0 add HSE dependency to EnqueueCmd id=1\n",
      "[GOPT_DBG] EnqueueCmd id=1 add HSE dependency to EnqueueCmd id=2\n",
      "[GOPT_DBG] EnqueueCmd id=0 add NDR dependency to EnqueueCmd id=2\n"}},
};

INSTANTIATE_TEST_SUITE_P(Chains, ExecutionDependencies, ::testing::ValuesIn(kChains),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SchedulePipeline, ChainLinksRecordWhichChainAddedThem) {
  GoptGraph g;
  ASSERT_EQ(g.add("K1 wake; C wake; K2 wait"), gopt::GOPT_SUCCESS);
  g.s().addExecutionDependencies();
  const auto& cmds = g.s().commands();
  EXPECT_EQ(cmds[1]->previousHse, cmds[0].get());
  EXPECT_EQ(cmds[2]->previousHse, cmds[1].get());
  // K2 belongs to both chains, so its two links point to different commands. The copy has no
  // kernel link and keeps a null pointer.
  EXPECT_EQ(cmds[2]->previousNdr, cmds[0].get());
  EXPECT_EQ(cmds[1]->previousNdr, nullptr);
}

// Two kernel objects with one name and key share one constant pool; L1 arguments become type 7
// (explicit batch) or 8 (implicit) and get a life entry.
TEST(SchedulePipeline, StaticL1KindsFollowFromTheCommands) {
  // Each round builds a fresh scheduler, since the first run changes the type of D and would spoil
  // the second.
  for (bool implicit : {false, true}) {
    gopt::Config quiet;
    gopt::Scheduler s(quiet);
    s.setupInfo(goptTestInfo());
    // Only the first byte is given and the language sets the other 15 to zero, which yields the AB
    // followed by 30 zeros in the pool name below.
    const uint8_t key[16] = {0xAB};
    ASSERT_EQ(s.addMemBuffer("D", gopt::BUFFER_DRAM, 64, 16, "", 0, true, true, 1), gopt::GOPT_SUCCESS);
    // The two rounds use different kernel handles and events but the same name and key, the pair
    // from which the pool name is made.
    for (int i = 0; i < 2; ++i) {
      ASSERT_EQ(s.createKernel(goptFakeKernel(i), "k", 0x100, key), gopt::GOPT_SUCCESS);
      ASSERT_EQ(s.setKernelMemSize(goptFakeKernel(i), 48, 0, 0, false, 0, true, 0, true, 0, 64), gopt::GOPT_SUCCESS);
      ASSERT_EQ(s.setKernelArg(goptFakeKernel(i), "a", gopt::MEM_FAST_GLOBAL, 64, "D"), gopt::GOPT_SUCCESS);
      ASSERT_EQ(s.addNdr(goptFakeEvent(i), "k:n" + std::to_string(i), goptFakeKernel(i), 0, nullptr, nullptr, nullptr,
                         {}, 0, nullptr),
                gopt::GOPT_SUCCESS);
    }
    ASSERT_EQ(runSchedule(s, false, implicit), gopt::GOPT_SUCCESS);
    const std::string pool = "k_AB000000000000000000000000000000_cpool";
    size_t pools = 0;
    // Adds one for each buffer of the pool type. Two kernel commands must still give a count of 1.
    for (const auto& [name, b] : s.buffers()) pools += b.type == gopt::BUFFER_L1_CPOOL;
    EXPECT_EQ(pools, 1u);
    ASSERT_NE(s.buffers().find(pool), nullptr);
    EXPECT_EQ(s.buffers().find(pool)->size, 48u);
    EXPECT_EQ(s.buffers().find(pool)->alignment, 16u);
    // D was registered as a DRAM buffer; the schedule run changes its type because a kernel takes
    // it as a fast argument.
    EXPECT_EQ(s.buffers().find("D")->type, implicit ? gopt::BUFFER_L1_KARG_IMPLICIT : gopt::BUFFER_L1_KARG_EXPLICIT);
    EXPECT_TRUE(s.lifeMap().contains("D"));
    EXPECT_TRUE(s.lifeMap().contains(pool));
  }
}

TEST(SchedulePipeline, AnL1ArgumentWithoutItsBufferFailsBeforeAnyMethod) {
  GoptGraph g(maskConfig(gopt::kLogMaskError | gopt::kLogMaskGoptDebug));
  ASSERT_EQ(g.add("K0"), gopt::GOPT_SUCCESS);
  // The argument is put straight into the command, past the call that normally sets kernel
  // arguments, so that the scheduler itself meets a name with no buffer behind it.
  gopt::KArgMem ghost;
  ghost.argName = "a";
  ghost.bufferName = "ghost";
  static_cast<gopt::NDR&>(*g.s().commands()[0]).smem.l1.push_back(ghost);
  LogCapture cap;
  testing::internal::CaptureStderr();
  EXPECT_EQ(runSchedule(g.s()), gopt::GOPT_INVALID_BUFFER);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.rfind("[GOPT_ERR] gopt/gopt_schedule:", 0), 0u) << err;
  EXPECT_EQ(texts(cap, "[GOPT_ERR]"),
            std::vector<std::string>{
                "[GOPT_ERR] setL1StaticMemBufferType: err = GOPT_INVALID_BUFFER, invalid buffer name!\n"});
  // Buffer kinds are settled before the first method is chosen, so no method line may appear.
  EXPECT_TRUE(texts(cap, "[GOPT_DBG] Schedule use method").empty());
}

TEST(SchedulePipeline, SystemCommandInfoMustBeEmpty) {
  GoptGraph g(maskConfig(gopt::kLogMaskError));
  LogCapture cap;
  testing::internal::CaptureStderr();
  // A single entry is enough for the refusal. The call goes directly to schedule because
  // runSchedule passes an empty info.
  gopt::SystemCmdInfo info = {{1, "x"}};
  EXPECT_EQ(g.s().schedule(gopt::Option{}, info), gopt::GOPT_INVALID_VALUE);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(texts(cap), std::vector<std::string>{
                            "[GOPT_ERR] schedule: err = GOPT_INVALID_VALUE, invalid total count of system_cmd_info!\n"});
}

TEST(SchedulePipeline, FinalCommandLinesAndLayerIndexInDebugOutput) {
  GoptGraph g(maskConfig(gopt::kLogMaskGoptDebug));
  ASSERT_EQ(g.add("C0; K1; C2<-K1"), gopt::GOPT_SUCCESS);
  // The ids in the graph become 1, 0x10003 (65539) and 3. Sorted, they are 1, 3 and 65539 and are
  // dealt out along the final order, so K1 ends with 3 and C2 with 65539.
  static_cast<gopt::NDR&>(*g.s().commands()[1]).info.setInstanceId(0x10003);
  LogCapture cap;
  ASSERT_EQ(runSchedule(g.s()), gopt::GOPT_SUCCESS);
  std::vector<std::string> layer;
  // The final command lines start with the same word, so the tag is needed to keep them out of
  // this list.
  for (const OzLogLine& l : cap.lines())
    if (l.tag == "ozel_runtime" && l.text.rfind("[GOPT_DBG] Enqueue", 0) == 0) layer.push_back(l.text);
  // The first line holds running totals: 0 is the start, and each later number is the end of a
  // layer. Three layers of one command each give 0 1 2 3.
  EXPECT_EQ(layer, (std::vector<std::string>{"[GOPT_DBG] EnqueueCmds index layer(summation area): 0 1 2 3\n",
                                              "[GOPT_DBG] EnqueueIndex=0, Id=0, name=C0\n",
                                              "[GOPT_DBG] EnqueueIndex=1, Id=1, name=k:K1\n",
                                              "[GOPT_DBG] EnqueueIndex=2, Id=2, name=C2\n"}));
  std::vector<std::string> final;
  // Dependency lines share this prefix, and only the final lines carry a jid. A jid above 16 bits
  // is printed as its low half with the full value in brackets: 65539 - 65536 = 3.
  for (const std::string& t : texts(cap, "[GOPT_DBG] EnqueueCmd id="))
    if (t.find(", jid=") != std::string::npos) final.push_back(t);
  // The ids were handed out again in ascending order along the final order.
  EXPECT_EQ(final, (std::vector<std::string>{"[GOPT_DBG] EnqueueCmd id=0, name=C0, jid=1\n",
                                              "[GOPT_DBG] EnqueueCmd id=1, name=k:K1, jid=3\n",
                                              "[GOPT_DBG] EnqueueCmd id=2, name=C2, jid=3(65539)\n"}));
}

// Instance counts come from the argument sets, which the address resolution sets; the second
// analysis of a run sums them over each command's dependencies.
TEST(SchedulePipeline, UpstreamInstanceTotalsSumTheDependencies) {
  GoptGraph g(gopt::Config{}, goptTestInfo(0x80000, 4));
  ASSERT_EQ(g.add("K0; C1<-K0; K2<-C1; C3; K4<-C3"), gopt::GOPT_SUCCESS);
  ASSERT_EQ(runSchedule(g.s()), gopt::GOPT_SUCCESS);
  const auto& cmds = g.s().commands();
  EXPECT_EQ(cmds[0]->instanceCount, 0u) << "set before the argument sets were known";
  std::vector<uint64_t> layers;
  // Repeats the analysis by hand now that the run has set the argument sets. Each kernel counts 1
  // and each copy 0, so C1, which waits for K0, gets a total of 1.
  ASSERT_EQ(g.s().analyzeEnqueueCmdDependencies(layers, gopt::SCHEDULE_ENQUEUE_ORDER), gopt::GOPT_SUCCESS);
  EXPECT_EQ(cmds[0]->instanceCount, 1u);
  EXPECT_EQ(cmds[1]->instanceCount, 0u);
  EXPECT_EQ(cmds[1]->upstreamInstanceTotal, 1u);
  EXPECT_EQ(cmds[2]->upstreamInstanceTotal, 0u) << "the chain's K0 is reached through C1 and was dropped";
  EXPECT_EQ(cmds[4]->upstreamInstanceTotal, 0u + 1u) << "C3 (0) and K2 through the kernel chain (1)";
}

TEST(SchedulePipeline, ClearStateEmptiesTheGraphButKeepsTheDevice) {
  GoptGraph g;
  ASSERT_EQ(g.s().addMemBuffer("L", gopt::BUFFER_L1, 64, 16, "", 0, true, true, 1), gopt::GOPT_SUCCESS);
  ASSERT_EQ(g.add("K0; C1<-K0 src=L"), gopt::GOPT_SUCCESS);
  // The buffer is live from K0 to C1, which gives the run something to place and a peak to record
  // before the reset.
  ASSERT_EQ(g.life("L", "K0", "C1"), gopt::GOPT_SUCCESS);
  ASSERT_EQ(runSchedule(g.s()), gopt::GOPT_SUCCESS);
  EXPECT_NE(g.s().getL1PeakInfo().free, 0u);
  // The flag is 0 after a run and goes back to 1 with the reset, so the next graph is analysed
  // anew.
  EXPECT_EQ(g.s().analysisPending(), 0);
  EXPECT_EQ(g.s().clearState(), gopt::GOPT_SUCCESS);
  EXPECT_TRUE(g.s().commands().empty());
  EXPECT_TRUE(g.s().buffers().empty());
  EXPECT_TRUE(g.s().kernels().empty());
  EXPECT_TRUE(g.s().lifeMap().empty());
  EXPECT_TRUE(g.s().instanceIds().empty());
  EXPECT_EQ(g.s().eventCount(), 0u);
  EXPECT_EQ(g.s().analysisPending(), 1);
  const gopt::L1Peak& p = g.s().getL1PeakInfo();
  EXPECT_EQ(p.other + p.named + p.system + p.free, 0u);
  // The options of the last run and the device data outlive the reset; only what belongs to the
  // graph is dropped.
  EXPECT_EQ(g.s().option().graphId, 3u);
  EXPECT_EQ(g.s().info().l1Capacity, 0x80000u);
  // The allocator is back to one whole capacity of free bytes, so nothing placed for the old graph
  // still takes up room.
  EXPECT_EQ(g.s().l1Alloc().freeList().freeBytes(), 0x80000u);
  // The same name is accepted again, which shows that the old entry is gone from the buffer table.
  ASSERT_EQ(g.s().addMemBuffer("L", gopt::BUFFER_L1, 64, 16, "", 0, true, true, 1), gopt::GOPT_SUCCESS);
}

// A command that is neither a kernel nor a copy. It exists only to reach the failed check in
// getCmdName.
class ForeignCmd final : public gopt::EnqueueCmd {
 public:
  ForeignCmd() : EnqueueCmd(0, {}) {}
  uint32_t getCmdType() const override { return 2; }
};

TEST(GoptTools, CommandNames) {
  GoptGraph g;
  ASSERT_EQ(g.add("K1; C0"), gopt::GOPT_SUCCESS);
  EXPECT_EQ(gopt::Utility::getCmdName(*g.s().commands()[0], true), "K1");
  // Without the short form, kernels carry the prefix "k:" and copies carry none. These are the
  // names seen in the schedule check and the final command lines.
  EXPECT_EQ(gopt::Utility::getCmdName(*g.s().commands()[0], false), "k:K1");
  EXPECT_EQ(gopt::Utility::getCmdName(*g.s().commands()[1], false), "C0");
  ForeignCmd foreign;
  // The failed check ends the process, so the call runs in a child process and the pattern is
  // matched against its error output. The number after the file name is left open.
  EXPECT_DEATH(gopt::Utility::getCmdName(foreign, false),
               "F/ozel_runtime: gopt/gopt_tool:[0-9]+ Check failed: cmd.isEnqueueCopyBuffer\\(\\) ");
}

// Gives each test its own new folder under /tmp and deletes it with everything in it afterwards,
// so the tests cannot see each other's folders.
class FolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen letters over the X characters, so this has to be a writable array
    // and not a pointer to a literal.
    char dir[] = "/tmp/gopt_folder_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    root_ = dir;
  }
  void TearDown() override {
    // The quotes make the shell take the path as one word.
    std::string cmd = "rm -rf '" + root_ + "'";
    EXPECT_EQ(system(cmd.c_str()), 0);
  }
  // False both for a missing path and for one that exists but is not a folder. Links are followed.
  static bool isDir(const std::string& p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  }
  std::string root_;
};

TEST_F(FolderTest, MakesEveryMissingLevelAndAcceptsAnExistingFolder) {
  gopt::Config cfg = maskConfig(gopt::kLogMaskError);
  gopt::DebugTool tool(cfg);
  // Two levels are missing here and the path ends in a slash; both levels must be made without an
  // error for the empty last part.
  EXPECT_EQ(tool.makeFolder(root_ + "/debug_opt/dep_dots_new/"), gopt::GOPT_SUCCESS);
  EXPECT_TRUE(isDir(root_ + "/debug_opt/dep_dots_new"));
  EXPECT_EQ(tool.makeFolder(root_ + "/debug_opt/dep_dots_new/"), gopt::GOPT_SUCCESS);
  // The doubled slash and the single dot add no level, so the result is a/b under the root.
  EXPECT_EQ(tool.makeFolder(root_ + "//a/./b"), gopt::GOPT_SUCCESS);
  EXPECT_TRUE(isDir(root_ + "/a/b"));
}

TEST_F(FolderTest, ShellWordsInThePathAreOnlyFolderNames) {
  gopt::Config cfg;
  gopt::DebugTool tool(cfg);
  // Cut at its slashes, this path starts with a folder named "x; touch " and continues with the
  // parts of the root path below it. A shell would instead run touch and make a file in the root.
  const std::string odd = root_ + "/x; touch " + root_ + "/pwned";
  EXPECT_EQ(tool.makeFolder(odd), gopt::GOPT_SUCCESS);
  EXPECT_FALSE(isDir(root_ + "/pwned"));
  // isDir would also be false for a plain file, and a plain file is what touch makes, so the name
  // itself must be shown to be absent.
  EXPECT_NE(access((root_ + "/pwned").c_str(), F_OK), 0);
  EXPECT_TRUE(isDir(root_ + "/x; touch "));
}

TEST_F(FolderTest, AFolderThatCannotBeMadeIsReported) {
  gopt::Config cfg = maskConfig(gopt::kLogMaskError);
  gopt::DebugTool tool(cfg);
  // A plain file in the place of the parent makes the creation fail for every user, root included,
  // which missing permissions would not.
  const std::string file = root_ + "/plain";
  FILE* f = fopen(file.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fclose(f);
  LogCapture cap;
  testing::internal::CaptureStderr();
  EXPECT_EQ(tool.makeFolder(file + "/sub"), gopt::GOPT_RT_ERROR);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.rfind("[GOPT_ERR] gopt/gopt_tool:", 0), 0u) << err;
  EXPECT_NE(err.find(" GOPT_RT_ERROR\n"), std::string::npos);
  // A failure gives exactly one log line, and it names the whole path asked for, not just the
  // level that failed.
  ASSERT_EQ(cap.lines().size(), 1u);
  EXPECT_EQ(cap.lines()[0].tag, "ozel_runtime");
  EXPECT_EQ(cap.lines()[0].text,
            "[GOPT_ERR] makeFolder: err = GOPT_RT_ERROR, a failure to make the folder: " + file + "/sub\n");
}

}  // namespace
