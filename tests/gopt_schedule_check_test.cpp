// The schedule check: run steps, end-before steps, merged copies, the step-order and
// wait-compute rules, the broken schedules it refuses, its key and its debug block.
#include <stdint.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <ozel_config_control.h>

#include "gopt_dpch.h"
#include "gopt_graph.h"
#include "log_capture.h"

namespace {

// Runs small text graphs through the optimizer's schedule check and compares the error code, the
// debug lines and the recorded steps. A test registers a graph, calls scheduleCheckPrepare to take
// a snapshot of it, edits the final order or the command fields, and then calls scheduleCheck,
// which judges the edited list against that snapshot. The snapshot has to come before the edit, or
// the check would compare the broken list with itself. The table holds one rule per case, and the
// single tests below it cover the key, the recorded steps, the printed block and a whole pipeline
// run.
class Check : public ::testing::Test {
 protected:
  // The check reads its key when the snapshot is taken, so the key has to be on before a test
  // calls scheduleCheckPrepare.
  void SetUp() override { ozCfgSetU32(gopt::kKeyScheduleCheck, 1); }
  void TearDown() override { ozCfgReset(); }

 public:
  // These helpers are public because the lambdas in the case table call them through a Check
  // reference from outside the class.
  gopt::Commands& cmds() { return g_.s().commands(); }
  gopt::EnqueueCmd& at(size_t i) { return *cmds()[i]; }
  uint32_t id(size_t i) { return at(i).cmdInfo().instanceId(); }
  // Takes positions but stores the target's instance id, so the link still holds if the list is
  // reordered afterwards.
  void merge(size_t member, size_t target) {
    at(member).willMerge = 1;
    at(member).mergedTo = id(target);
  }
  // Replaces the whole list, leaving exactly one command to notify.
  void notify(size_t from, size_t to) { at(from).notifyList = {id(to)}; }

 protected:
  // The member order matters: d_ is built from g_ and o_, and members are initialized in the order
  // they are declared. The mask turns on the debug lines that the tests compare.
  GoptGraph g_{goptConfig(gopt::kLogMaskGoptDebug)};
  gopt::Option o_;
  gopt::DPCHOptimizer d_{g_.config(), o_};
};

struct CheckCase {
  const char* name;
  // Commands are separated by semicolons, and the names after an arrow are those the command waits
  // for. "K0; A<-K0" is a kernel followed by a copy that depends on it.
  const char* graph;
  // Edits the final order or the merge and notify fields (positions as registered).
  std::function<void(Check&)> edit;
  gopt::ErrorCode code;
  const char* line;  // the failure's debug line, or NULL
};

class CheckCases : public Check, public ::testing::WithParamInterface<CheckCase> {};

// Without merges or notifies, a command starts at its zero-based position and ends before the next
// step. A dependency must have ended by the step at which its user starts, unless both are merged
// into one copy. A copy that depends on a kernel also needs a compute wait or another kernel
// between that kernel and itself.
const CheckCase kCases[] = {
    {"OwnWaitCompute", "K0; A<-K0", [](Check& c) { c.at(1).waitCompute = 1; }, gopt::GOPT_SUCCESS, nullptr},
    {"MissingWaitCompute", "K0; A<-K0", [](Check&) {}, gopt::GOPT_SCHEDULE_FAIL, "illegal wait compute!"},
    {"WaitComputeInBetween", "K0; B<-K0; A<-K0", [](Check& c) { c.at(1).waitCompute = 1; }, gopt::GOPT_SUCCESS,
     nullptr},
    {"MergedWaitComputeInBetweenDoesNotCount", "K0; B<-K0; A<-K0; T",
     [](Check& c) {
       // B runs together with T, which makes the steps K0=0, A=1, T and B=2. Its wait therefore
       // comes after A, although B is registered before A. T gets the same flag because a merged
       // pair must agree on it.
       c.at(1).waitCompute = 1;
       c.at(3).waitCompute = 1;
       c.merge(1, 3);
     },
     gopt::GOPT_SCHEDULE_FAIL, "illegal wait compute!"},
    {"AnotherKernelBetween", "K0; K1; A<-K0", [](Check&) {}, gopt::GOPT_SUCCESS, nullptr},
    {"MergedCopiesMayDependOnEachOther", "A; B<-A", [](Check& c) { c.merge(1, 0); },
     gopt::GOPT_SUCCESS, nullptr},
    {"NotifyLetsTheNextStepOverlap", "A; B; C<-A",
     [](Check& c) { c.notify(0, 2); }, gopt::GOPT_SUCCESS, nullptr},
    {"NotifyTooLate", "A; B<-A; C", [](Check& c) { c.notify(0, 2); },
     gopt::GOPT_SCHEDULE_FAIL, "illegal run step!"},
    {"StepOrder", "A; B<-A", [](Check& c) { std::swap(c.cmds()[0], c.cmds()[1]); }, gopt::GOPT_SCHEDULE_FAIL,
     "illegal run step!"},
    {"CommandMissing", "A; B<-A", [](Check& c) { c.cmds().pop_back(); }, gopt::GOPT_SCHEDULE_FAIL,
     "illegal command name!"},
    {"NameTwice", "A; B",
     [](Check& c) { static_cast<gopt::CopyBuffer&>(c.at(1)).name = "A"; }, gopt::GOPT_SCHEDULE_FAIL,
     "illegal command name!"},
    {"NotifyToUnknownInstance", "A; B", [](Check& c) { c.at(0).notifyList = {99}; }, gopt::GOPT_SCHEDULE_FAIL,
     "illegal notify instance!"},
    {"NotifyToMergedInstance", "A; B; C",
     [](Check& c) {
       c.merge(1, 2);
       c.notify(0, 1);
     },
     gopt::GOPT_SCHEDULE_FAIL, "illegal notify instance!"},
    {"MergeTargetMissing", "A; B",
     [](Check& c) {
       // Set by hand because merge() can only name the id of a command that is in the list.
       c.at(1).willMerge = 1;
       c.at(1).mergedTo = 99;
     },
     gopt::GOPT_SCHEDULE_FAIL, "illegal merge instance!"},
    {"MergeTargetOfAnotherClass", "A glsu; B", [](Check& c) { c.merge(1, 0); },
     gopt::GOPT_SCHEDULE_FAIL, "illegal merge instance!"},
    {"MergeTargetMergedItself", "A; B; C",
     [](Check& c) {
       c.merge(1, 0);
       c.merge(2, 1);
     },
     gopt::GOPT_SCHEDULE_FAIL, "illegal merge instance!"},
    {"MergeTargetWaitsOtherwise", "A; B",
     [](Check& c) {
       c.merge(1, 0);
       c.at(1).waitCompute = 1;
     },
     gopt::GOPT_SCHEDULE_FAIL, "illegal merge instance!"},
};

TEST_P(CheckCases, Schedules) {
  const CheckCase& k = GetParam();
  ASSERT_EQ(g_.add(k.graph), gopt::GOPT_SUCCESS);
  // The snapshot keeps the graph as registered, which is how a popped command or a swapped pair
  // can be noticed after the edit.
  d_.scheduleCheckPrepare(cmds());
  k.edit(*this);
  LogCapture cap;
  EXPECT_EQ(d_.scheduleCheck(cmds()), k.code) << cap.dump();
  if (k.line) {
    // A refused schedule prints its reason and stops before the closing line of the block, so that
    // line tells a finished check from one that was cut short.
    EXPECT_TRUE(cap.has(std::string("[GOPT_DBG] ") + k.line + "\n")) << cap.dump();
    EXPECT_FALSE(cap.has("[GOPT_DBG] Check Info End\n"));
  } else {
    EXPECT_TRUE(cap.has("[GOPT_DBG] Check Info End\n")) << cap.dump();
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, CheckCases, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Check, KeyZeroPassesWithoutLooking) {
  ozCfgSetU32(gopt::kKeyScheduleCheck, 0);
  ASSERT_EQ(g_.add("A; B<-A"), gopt::GOPT_SUCCESS);
  d_.scheduleCheckPrepare(cmds());
  std::swap(cmds()[0], cmds()[1]);
  // Turning the key on after the snapshot must change nothing: the swapped order would fail if the
  // check looked at it.
  ozCfgSetU32(gopt::kKeyScheduleCheck, 1);
  LogCapture cap;
  EXPECT_EQ(d_.scheduleCheck(cmds()), gopt::GOPT_SUCCESS);
  EXPECT_TRUE(cap.lines().empty());
  EXPECT_TRUE(d_.finalScheduleInfo().empty());
}

// The key is read once per run, with the snapshot: a check against an empty snapshot would
// pass anything.
TEST_F(Check, KeyIsReadOnceAtTheSnapshot) {
  ASSERT_EQ(g_.add("A; B<-A"), gopt::GOPT_SUCCESS);
  d_.scheduleCheckPrepare(cmds());
  ozCfgSetU32(gopt::kKeyScheduleCheck, 0);
  std::swap(cmds()[0], cmds()[1]);
  EXPECT_EQ(d_.scheduleCheck(cmds()), gopt::GOPT_SCHEDULE_FAIL);
}

TEST_F(Check, EmptyListPasses) {
  d_.scheduleCheckPrepare(cmds());
  EXPECT_EQ(d_.scheduleCheck(cmds()), gopt::GOPT_SUCCESS);
}

TEST_F(Check, DependencyMissingFromTheFinalOrder) {
  ASSERT_EQ(g_.add("A; B<-A"), gopt::GOPT_SUCCESS);
  // A snapshot that holds B only, checked against an order in which A has another name.
  gopt::Commands snapshot;
  // The list owns its commands, so B is moved into the snapshot and leaves an empty slot that must
  // be refilled before the check runs.
  snapshot.push_back(std::move(cmds()[1]));
  d_.scheduleCheckPrepare(snapshot);
  cmds()[1] = std::move(snapshot[0]);
  // B still waits for "A", which no longer exists in the order. The snapshot never held A, so the
  // failure is about the wait and not about a missing command.
  static_cast<gopt::CopyBuffer&>(at(0)).name = "A2";
  LogCapture cap;
  EXPECT_EQ(d_.scheduleCheck(cmds()), gopt::GOPT_SCHEDULE_FAIL);
  EXPECT_TRUE(cap.has("[GOPT_DBG] illegal wait name!\n")) << cap.dump();
}

TEST_F(Check, CommandsWithoutNotifyEndBeforeTheNextStep) {
  ASSERT_EQ(g_.add("A; B; C; D"), gopt::GOPT_SUCCESS);
  // B joins A at step 0 and takes no step of its own, which puts C at step 1 and D at step 2. A
  // notifies D and so ends before 2, and B takes over that end from its target.
  merge(1, 0);
  notify(0, 3);
  d_.scheduleCheckPrepare(cmds());
  ASSERT_EQ(d_.scheduleCheck(cmds()), gopt::GOPT_SUCCESS);
  const auto& info = d_.finalScheduleInfo();
  EXPECT_EQ(info.at("A").startAt, 0u);
  EXPECT_EQ(info.at("A").endBefore, 2u) << "D runs at step 2";
  EXPECT_EQ(info.at("B").startAt, 0u);
  EXPECT_EQ(info.at("B").endBefore, 2u);
  EXPECT_EQ(info.at("C").startAt, 1u);
  EXPECT_EQ(info.at("C").endBefore, 2u);
  EXPECT_EQ(info.at("D").startAt, 2u);
  // The last command has no next step, so its end is one past the last step: 2 + 1 = 3.
  EXPECT_EQ(info.at("D").endBefore, 3u);
  EXPECT_EQ(info.at("D").preKernelCommand, "N/A");
}

TEST_F(Check, DebugBlock) {
  ASSERT_EQ(g_.add("K0; A<-K0; B<-A; K1<-B"), gopt::GOPT_SUCCESS);
  at(1).waitCompute = 1;
  at(2).waitCompute = 1;
  merge(2, 1);
  notify(1, 3);
  d_.scheduleCheckPrepare(cmds());
  LogCapture cap;
  ASSERT_EQ(d_.scheduleCheck(cmds()), gopt::GOPT_SUCCESS);
  std::string text;
  for (const OzLogLine& l : cap.lines()) {
    EXPECT_EQ(l.tag, "ozel_edma_s");
    // Checked before the cut below, which drops exactly the 11 characters of this prefix.
    ASSERT_EQ(l.text.rfind("[GOPT_DBG] ", 0), 0u);
    text += l.text.substr(11);
  }
  // A command without a notify prints its own id there, as K0 does with 1. B ends before 2 like
  // its target A, although it prints notify=3. B may wait for A inside step 1 because both are
  // merged to 2, while K1 starts at 2, just when B has ended.
  EXPECT_EQ(text,
            "Schedule Info Start\n"
            "Command(k:K0):\n    is kernel\n    jid=1\n    merged to=1\n    notify=1\n    pre kernel command=N/A\n"
            "    wait compute=N\n    start at=0\n    end before=1\n"
            "Command(A):\n    is edma\n    jid=2\n    merged to=2\n    notify=4\n    pre kernel command=k:K0\n"
            "    wait compute=Y\n    start at=1\n    end before=2\n"
            "Command(B):\n    is edma\n    jid=3\n    merged to=2\n    notify=3\n    pre kernel command=k:K0\n"
            "    wait compute=Y\n    start at=1\n    end before=2\n"
            "Command(k:K1):\n    is kernel\n    jid=4\n    merged to=4\n    notify=4\n    pre kernel command=k:K0\n"
            "    wait compute=N\n    start at=2\n    end before=3\n"
            "Schedule Info End\n"
            "Check Info Start\n"
            "Command(k:K0):\n    is kernel\n    merged to=1\n    pre kernel command=N/A\n    wait compute=N\n"
            "    start at=0\n"
            "Command(A):\n    is edma\n    merged to=2\n    pre kernel command=k:K0\n    wait compute=Y\n"
            "    start at=1\n"
            "    wait(k:K0):\n        is kernel\n        merged to=1\n        end before=1\n"
            "Command(B):\n    is edma\n    merged to=2\n    pre kernel command=k:K0\n    wait compute=Y\n"
            "    start at=1\n"
            "    wait(A):\n        is edma\n        merged to=2\n        end before=2\n"
            "Command(k:K1):\n    is kernel\n    merged to=4\n    pre kernel command=k:K0\n    wait compute=N\n"
            "    start at=2\n"
            "    wait(B):\n        is edma\n        merged to=2\n        end before=2\n"
            "Check Info End\n");
}

// Through the pipeline: two commands of one name (the runtime's recording checks keep names
// unique) fail the run with its lines.
TEST_F(Check, APipelineFailureIsReported) {
  // A separate graph with only the error mask, since this test needs the full schedule call and
  // its error lines instead of the bare check.
  GoptGraph g(gopt::Config{false, false, 0, gopt::kLogMaskError});
  ASSERT_EQ(g.add("A; A"), gopt::GOPT_SUCCESS);
  gopt::Option o;
  o.graphId = 2;
  gopt::SystemCmdInfo none;
  LogCapture cap;
  testing::internal::CaptureStderr();
  EXPECT_EQ(g.s().schedule(o, none), gopt::GOPT_SCHEDULE_FAIL);
  const std::string err = testing::internal::GetCapturedStderr();
  // rfind with position 0 is a prefix test, which leaves the number after the colon open.
  EXPECT_EQ(err.rfind("[GOPT_ERR] gopt/gopt_schedule:", 0), 0u) << err;
  EXPECT_NE(err.find(" GOPT_SCHEDULE_FAIL\n"), std::string::npos);
  EXPECT_TRUE(cap.has("[GOPT_ERR] schedule: err = GOPT_SCHEDULE_FAIL, schedule correctness check fail.\n"))
      << cap.dump();
}

}  // namespace
