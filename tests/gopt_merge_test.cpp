// Copy merging and notify dependencies: wait-compute flags, merge groups, the post-processing
// that moves wait-compute groups behind the next kernel, the 32-entry notify window, and random
// graphs against the groups built straight from their definition and through the pipeline.
#include <stdint.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include <gtest/gtest.h>
#include <ozel_config_control.h>

#include "gopt_dpch.h"
#include "gopt_graph.h"
#include "log_capture.h"

namespace {

class Merge : public ::testing::Test {
 protected:
  void SetUp() override {
    ozCfgSetU32(gopt::kKeyMergeCopyEnable, 1);
    ozCfgSetU32(gopt::kKeyMergeCopyPostProcess, 0);
  }
  void TearDown() override { ozCfgReset(); }

  // Runs the wait-compute flags and the merge and notify sequence over the commands in their
  // registration order.
  static void run(GoptGraph& g, bool lazy = true) {
    gopt::Option o;
    o.isLazyOrder = lazy;
    gopt::DPCHOptimizer d(g.config(), o);
    d.setWaitCompute(g.s().commands());
    d.mergeCopyAndGenNotifyDependencies(g.s().commands());
  }
  static std::string sync(const std::string& text, bool lazy = true) {
    GoptGraph g;
    EXPECT_EQ(g.add(text), gopt::GOPT_SUCCESS);
    run(g, lazy);
    return g.sync();
  }
};

TEST_F(Merge, WaitComputeFollowsTheLatestKernelOnlyInLazyOrder) {
  const std::string graph = "C0; K1; C2<-K1; C3<-C2; K4; C5<-K1; C6<-K4,C5";
  ozCfgSetU32(gopt::kKeyMergeCopyEnable, 0);
  EXPECT_EQ(sync(graph, true), "C0; K1; C2 wc; C3; K4; C5; C6 wc");
  EXPECT_EQ(sync(graph, false), "C0 wc; K1; C2 wc; C3 wc; K4; C5 wc; C6 wc");
}

struct MergeCase {
  const char* name;
  const char* graph;
  const char* sync;
};

// Groups by hand from the walk from the last position down.
const MergeCase kMergeCases[] = {
    // C joins nothing (its dependent is a kernel); B joins C's group, A waits for compute and
    // opens its own, notifying B, the target of the group below it.
    {"ChainBetweenKernels", "K0; A<-K0; B<-A; C<-B; K1<-C", "K0; A wc notify=B; B notify=K1; C merge=B; K1"},
    // Without the wait the whole chain is one job at A, notifying K1.
    {"ChainWithoutWaitCompute", "A; B<-A; C<-B; K1<-C", "A notify=K1; B merge=A; C merge=A; K1"},
    {"HseCopiesNeverMerge", "A wake; B<-A; K1<-B", "A notify=B; B notify=K1; K1"},
    {"HseWaitNeverMerges", "A; B<-A wait; K1<-B", "A notify=B; B notify=K1; K1"},
    {"OtherEnginesNeverShare", "A glsu; B<-A; K1<-B", "A notify=B; B notify=K1; K1"},
    {"SameGlsuEngineShares", "A glsu; B<-A glsu; K1<-B", "A notify=K1; B merge=A; K1"},
    {"WaitComputeFlagsMustMatch", "K0; A<-K0; B<-A; K1<-B", "K0; A wc notify=B; B notify=K1; K1"},
    // Two copies feeding one kernel: the second hits the first's notify position.
    {"SiblingsHitTheSameNotify", "A; B; K1<-A,B", "A notify=K1; B merge=A; K1"},
    // A copy with nothing depending on it forms a closed group of its own.
    {"NothingDependsOnIt", "A; B<-A; C", "A notify=B; B; C"},
    // Dependents inside the group, or at its notify position, keep a chain in one job.
    {"DependentsInsideTheGroup", "A; B<-A; C<-B; D<-A; K1<-C,D", "A notify=K1; B merge=A; C merge=A; D merge=A; K1"},
    // One of A's dependents lies below B's notify position in another group (X on GLSU).
    {"DependentOutsideTheGroup", "A; X<-A glsu; B<-A; K3<-X,B", "A notify=X; X notify=K3; B notify=K3; K3"},
};

class MergeCases : public Merge, public ::testing::WithParamInterface<MergeCase> {};

TEST_P(MergeCases, Groups) { EXPECT_EQ(sync(GetParam().graph), GetParam().sync) << GetParam().graph; }

INSTANTIATE_TEST_SUITE_P(Graphs, MergeCases, ::testing::ValuesIn(kMergeCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Merge, MergingNeedsTheLazyOrderAndTheKey) {
  const std::string graph = "A; B<-A; C<-B; K1<-C";
  EXPECT_EQ(sync(graph, false), "A wc; B wc; C wc; K1") << "no notify without the lazy order";
  ozCfgSetU32(gopt::kKeyMergeCopyEnable, 0);
  ozCfgSetU32(gopt::kKeyMergeCopyPostProcess, 1);
  EXPECT_EQ(sync(graph, true), "A; B; C; K1") << "post-processing is ignored with merging off";
}

TEST_F(Merge, EmptyListLeavesEveryTableEmpty) {
  GoptGraph g;
  gopt::Option o;
  o.isLazyOrder = 1;
  gopt::DPCHOptimizer d(g.config(), o);
  d.mergeCopyAndGenNotifyDependencies(g.s().commands());
  EXPECT_TRUE(d.instanceInfo().empty());
  EXPECT_TRUE(d.commandInfo().empty());
  EXPECT_TRUE(d.mergeGroups().empty());
  EXPECT_TRUE(d.fafList().empty());
}

TEST_F(Merge, DebugLinesOfTheSequence) {
  GoptGraph g(goptConfig(gopt::kLogMaskGoptDebug));
  ASSERT_EQ(g.add("K0; A; B<-A glsu; C<-A"), gopt::GOPT_SUCCESS);
  g.s().commands()[0]->cmdInfo().setInstanceId(65541);
  g.s().commands()[2]->cmdInfo().setInstanceId(65535);
  g.s().commands()[3]->cmdInfo().setInstanceId(70000);
  LogCapture cap;
  run(g);
  std::vector<std::string> lines;
  for (const OzLogLine& l : cap.lines()) {
    EXPECT_EQ(l.tag, "ozel_edma_s");
    EXPECT_EQ(l.priority, 4);
    lines.push_back(l.text);
  }
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "[GOPT_DBG] Command Info Start\n",
                       "[GOPT_DBG] Command(jid=5(65541)) is kernel\n",
                       "[GOPT_DBG] Command(jid=2) is copy(EDMA)\n",
                       "[GOPT_DBG] Command(jid=65535) is copy(GLSU)\n",
                       "[GOPT_DBG] Command(jid=4464(70000)) is copy(EDMA)\n",
                       "[GOPT_DBG] Command Info End\n",
                       "[GOPT_DBG] Merge Copy Start\n",
                       "[GOPT_DBG] Merge Copy End\n",
                   }));
}

TEST_F(Merge, MergeLinesNameBothJobs) {
  GoptGraph g(goptConfig(gopt::kLogMaskGoptDebug));
  ASSERT_EQ(g.add("A; B<-A; K1<-B"), gopt::GOPT_SUCCESS);
  g.s().commands()[1]->cmdInfo().setInstanceId(65541);
  LogCapture cap;
  run(g);
  EXPECT_TRUE(cap.has("[GOPT_DBG] Copy command(jid=5(65541)) will merge to command(jid=1)\n")) << cap.dump();
  EXPECT_EQ(g.sync(), "A notify=K1; B merge=A; K1");
}

// Post-processing: a wait-compute group moves behind the next kernel unless that kernel
// depends on it or there is none.
TEST_F(Merge, PostProcessingMovesBehindTheNextKernel) {
  ozCfgSetU32(gopt::kKeyMergeCopyPostProcess, 1);
  GoptGraph g(goptConfig(gopt::kLogMaskGoptDebug));
  ASSERT_EQ(g.add("K0; A<-K0; K1; B<-A"), gopt::GOPT_SUCCESS);
  LogCapture cap;
  run(g);
  EXPECT_EQ(g.order(), "K0 K1 A B");
  EXPECT_EQ(g.sync(), "K0; K1; A notify=B; B") << "the moved group no longer waits for compute";
  for (uint64_t p = 0; p < g.s().commands().size(); ++p) EXPECT_EQ(g.s().commands()[p]->position, p);
  EXPECT_TRUE(cap.has("[GOPT_DBG] Post processing: copy command(jid=2) will move behind to command(jid=3)\n"))
      << cap.dump();
}

TEST_F(Merge, PostProcessingKeepsAGroupTheNextKernelNeeds) {
  ozCfgSetU32(gopt::kKeyMergeCopyPostProcess, 1);
  const std::string graph = "K0; A<-K0; B<-A; C<-B; K1<-C";
  EXPECT_EQ(sync(graph), "K0; A wc notify=B; B notify=K1; C merge=B; K1");
}

TEST_F(Merge, PostProcessingWithoutAKernelBehindMovesNothing) {
  ozCfgSetU32(gopt::kKeyMergeCopyPostProcess, 1);
  EXPECT_EQ(sync("K0; A<-K0; B<-A"), "K0; A wc notify=B; B");
}

// A moved target takes its members along, right behind it: the merged job's descriptors follow
// the table order, and B depends on A.
TEST_F(Merge, PostProcessingMovesAMergedJobWhole) {
  ozCfgSetU32(gopt::kKeyMergeCopyPostProcess, 1);
  GoptGraph g(goptConfig(gopt::kLogMaskGoptDebug));
  ASSERT_EQ(g.add("K0; A<-K0; B<-K0,A; K1; C<-B"), gopt::GOPT_SUCCESS);
  LogCapture cap;
  run(g);
  EXPECT_EQ(g.order(), "K0 K1 A B C");
  EXPECT_EQ(g.sync(), "K0; K1; A notify=C; B merge=A; C");
  EXPECT_TRUE(cap.has("[GOPT_DBG] Post processing: copy command(jid=2) will move behind to command(jid=4)\n"));
  EXPECT_TRUE(cap.has("[GOPT_DBG] Post processing: copy command(jid=3) will move behind to command(jid=4)\n"));
}

TEST_F(Merge, MovedTargetsKeepTheirOrder) {
  ozCfgSetU32(gopt::kKeyMergeCopyPostProcess, 1);
  EXPECT_EQ(sync("K0; A<-K0; B<-K0; K1; C<-A; D<-B"), "K0; K1; A notify=C; B notify=D; C; D");
}

// The notify window, with notify lists set by hand on the tables of the registration order.
class Window : public Merge {
 protected:
  // n copies; notifies[i] names the position copy i notifies, or -1.
  void build(size_t n) {
    ASSERT_EQ(g_.add(goptCopies(n)), gopt::GOPT_SUCCESS);
    d_.infoPrepare(g_.s().commands(), false);
  }
  void notify(size_t from, size_t to) { cmds()[from]->notifyList.assign(1, cmds()[to]->cmdInfo().instanceId()); }
  gopt::Commands& cmds() { return g_.s().commands(); }
  std::string target(size_t i) {
    return cmds()[i]->notifyList.empty() ? "-" : g_.nameOf(cmds()[i]->notifyList.front());
  }

  GoptGraph g_{goptConfig(gopt::kLogMaskGoptDebug)};
  gopt::Option o_;
  gopt::DPCHOptimizer d_{g_.config(), o_};
};

TEST_F(Window, The33rdNotifyRepointsTheOldest) {
  build(40);
  for (size_t i = 0; i < 33; ++i) notify(i, 35);
  LogCapture cap;
  d_.checkFAFAndReviseNotifyDependencies(cmds());
  EXPECT_EQ(target(0), "C31") << "re-pointed to the latest unmerged command before both";
  for (size_t i = 1; i < 33; ++i) EXPECT_EQ(target(i), "C35") << i;
  EXPECT_TRUE(d_.fafList().empty());
  EXPECT_FALSE(cap.contains("illegal"));
  for (const auto& c : cmds())
    EXPECT_EQ(c->notifyKernelList, std::vector<uint32_t>(c->notifyList.size(), gopt::kCopyKernelNumber));
}

TEST_F(Window, WithoutRoomTheCurrentCommandLosesItsNotify) {
  build(40);
  for (size_t i = 0; i < 31; ++i) notify(i, 38);
  notify(31, 33);  // the oldest entry: nothing lies between its notifier and the current command
  notify(32, 36);
  d_.checkFAFAndReviseNotifyDependencies(cmds());
  EXPECT_EQ(target(31), "C33");
  EXPECT_EQ(target(32), "-");
  EXPECT_EQ(target(0), "C38");
}

TEST_F(Window, MergedCommandsAreSkippedWhenRepointing) {
  build(46);
  for (size_t i = 0; i < 32; ++i) notify(i, 45);
  notify(41, 45);
  for (size_t i = 32; i < 41; ++i) {
    notify(i, 45);
    cmds()[i]->willMerge = 1;
    cmds()[i]->mergedTo = cmds()[31]->cmdInfo().instanceId();
  }
  d_.checkFAFAndReviseNotifyDependencies(cmds());
  EXPECT_EQ(target(35), "-") << "merged commands notify nobody";
  EXPECT_EQ(target(0), "C31");
  EXPECT_EQ(target(41), "C45");
}

TEST_F(Window, EntriesRetireAtTheirNotifiedPosition) {
  build(80);
  // Every copy notifies the one 10 behind it: never more than 10 outstanding.
  for (size_t i = 0; i + 10 < 80; ++i) notify(i, i + 10);
  d_.checkFAFAndReviseNotifyDependencies(cmds());
  for (size_t i = 0; i + 10 < 80; ++i) EXPECT_EQ(target(i), "C" + std::to_string(i + 10));
  EXPECT_TRUE(d_.fafList().empty());
}

TEST_F(Window, NotifyToAMergedCommandGoesToItsTarget) {
  build(6);
  notify(0, 4);
  cmds()[4]->willMerge = 1;
  cmds()[4]->mergedTo = cmds()[2]->cmdInfo().instanceId();
  d_.checkFAFAndReviseNotifyDependencies(cmds());
  EXPECT_EQ(target(0), "C2");
}

// A notify that points back would hold a window entry that never retires and make a command
// wait for a later one: it is dropped, with the line.
TEST_F(Window, BackwardNotifyIsDropped) {
  build(6);
  notify(3, 1);
  notify(4, 5);
  cmds()[5]->willMerge = 1;
  cmds()[5]->mergedTo = cmds()[2]->cmdInfo().instanceId();
  LogCapture cap;
  d_.checkFAFAndReviseNotifyDependencies(cmds());
  EXPECT_EQ(target(3), "-");
  EXPECT_EQ(target(4), "-") << "redirected to C2, behind the notifier";
  EXPECT_EQ(cap.count("[GOPT_DBG] illegal notify command index!\n"), 2u) << cap.dump();
  EXPECT_FALSE(cap.contains("illegal faf setting!"));
  EXPECT_TRUE(d_.fafList().empty());
}

TEST_F(Merge, NotifyKernelListNamesTheNotifiedKernel) {
  GoptGraph g;
  ASSERT_EQ(g.add("A; B<-A; K1<-B"), gopt::GOPT_SUCCESS);
  run(g);
  EXPECT_EQ(g.s().commands()[0]->notifyKernelList, std::vector<uint32_t>{7}) << "the test kernel's number";
}

// ---- Random graphs.

struct RefGroup {
  bool open;
  uint64_t notify;
  uint32_t cls;
  std::vector<uint64_t> members;
};

// Merge groups straight from their definition: every open group tried in ascending key,
// membership by search.
void referenceMerge(gopt::Commands& cmds, const gopt::DPCHOptimizer& d) {
  const auto& info = d.instanceInfo();
  const auto& dependents = d.notifyLists();
  std::map<uint64_t, RefGroup> groups;
  auto contains = [](const std::vector<uint64_t>& v, uint64_t p) { return std::find(v.begin(), v.end(), p) != v.end(); };
  auto resolve = [&](uint32_t n, bool useGroups) {
    uint64_t p = info.at(n).position;
    if (cmds[p]->willMerge) return info.at(cmds[p]->mergedTo).position;
    if (useGroups)
      for (auto& [k, g] : groups)
        if (contains(g.members, p)) return g.members.back();
    return p;
  };
  auto checkAndMerge = [&](uint64_t i) {
    const gopt::EnqueueCmd& c = *cmds[i];
    const uint32_t cls = gopt::commandClass(c);
    if (dependents[i].empty() || !c.isEnqueueCopyBuffer()) {
      groups[i] = RefGroup{false, i, cls, {i}};
      return;
    }
    const bool hse = gopt::commandHseUse(c);
    if (!hse) {
      for (auto& [k, g] : groups) {
        if (!g.open || g.cls != cls || cmds[g.members.back()]->waitCompute != c.waitCompute) continue;
        bool inside = true, hit = false, ok = true;
        for (uint32_t n : dependents[i]) {
          const uint64_t p = resolve(n, true);
          if (p < g.notify) {
            if (!contains(g.members, p)) {
              ok = false;
              break;
            }
          } else {
            inside = false;
            if (p == g.notify) hit = true;
          }
        }
        if (ok && (inside || hit)) {
          g.members.push_back(i);
          return;
        }
      }
    }
    uint64_t low = UINT64_MAX;
    for (uint32_t n : dependents[i]) low = std::min(low, resolve(n, true));
    groups[i] = RefGroup{!hse, low, cls, {i}};
  };
  auto closeNotifyGroups = [&](uint64_t i) {
    uint64_t own = 0;
    for (auto& [k, g] : groups)
      if (g.open && contains(g.members, i)) own = k;
    for (uint32_t n : dependents[i]) {
      const uint64_t p = resolve(n, false);
      for (auto& [k, g] : groups)
        if (g.open && k != own && k >= p && contains(g.members, p)) g.open = false;
    }
  };
  for (uint64_t i = cmds.size(); i-- > 0;) {
    checkAndMerge(i);
    closeNotifyGroups(i);
    if (cmds[i]->isEnqueueNdr() && i > 0)
      for (uint64_t j = i; j-- > 0;)
        if (cmds[j]->isEnqueueNdr()) {
          closeNotifyGroups(j);
          break;
        }
  }
  for (auto& [k, g] : groups) {
    const uint64_t t = g.members.back();
    for (size_t m = 0; m + 1 < g.members.size(); ++m) {
      cmds[g.members[m]]->willMerge = 1;
      cmds[g.members[m]]->mergedTo = cmds[t]->cmdInfo().instanceId();
    }
    if (t < g.notify) cmds[t]->notifyList.push_back(cmds[g.notify]->cmdInfo().instanceId());
  }
}

TEST(MergeRandom, IndexedGroupsEqualTheDefinition) {
  std::mt19937 rng(4242);
  for (int round = 0; round < 300; ++round) {
    const size_t n = 1 + rng() % 60;
    const std::string text = goptRandomGraph(rng, n, 1 + rng() % 5, 10);
    GoptGraph got, want;
    ASSERT_EQ(got.add(text), gopt::GOPT_SUCCESS);
    ASSERT_EQ(want.add(text), gopt::GOPT_SUCCESS);
    gopt::Option o;
    o.isLazyOrder = 1;
    for (GoptGraph* g : {&got, &want}) {
      gopt::DPCHOptimizer d(g->config(), o);
      d.setWaitCompute(g->s().commands());
      d.infoPrepare(g->s().commands(), false);
      if (g == &got)
        d.mergeCopyAndSetNotifyDependencies(g->s().commands());
      else
        referenceMerge(g->s().commands(), d);
    }
    ASSERT_EQ(got.sync(), want.sync()) << text;
  }
}

// What the device does with a schedule: commands that are not merged run as steps in order; a
// merged copy runs in its target's step; a job with a notify entry may still run until the
// notified step starts, any other until the next step.
struct RunModel {
  explicit RunModel(const gopt::Commands& cmds) {
    for (uint64_t p = 0; p < cmds.size(); ++p) byId[cmds[p]->cmdInfo().instanceId()] = p;
    uint64_t s = 0;
    step.assign(cmds.size(), 0);
    for (uint64_t p = 0; p < cmds.size(); ++p)
      if (!cmds[p]->willMerge) step[p] = s++;
    runner.assign(cmds.size(), 0);
    for (uint64_t p = 0; p < cmds.size(); ++p) runner[p] = cmds[p]->willMerge ? byId.at(cmds[p]->mergedTo) : p;
    end.assign(cmds.size(), 0);
    for (uint64_t p = 0; p < cmds.size(); ++p)
      end[p] = cmds[p]->notifyList.empty() ? step[p] + 1 : step[byId.at(cmds[p]->notifyList.front())];
  }
  std::unordered_map<uint32_t, uint64_t> byId;
  std::vector<uint64_t> step, runner, end;
};

TEST(MergeRandom, SchedulesKeepEveryDependency) {
  std::mt19937 rng(77);
  ozCfgSetU32(gopt::kKeyMergeCopyEnable, 1);
  ozCfgSetU32(gopt::kKeyScheduleCheck, 1);
  size_t merged = 0, moved = 0, notifies = 0;
  for (int round = 0; round < 200; ++round) {
    const bool post = round % 2;
    ozCfgSetU32(gopt::kKeyMergeCopyPostProcess, post);
    const size_t n = 1 + rng() % (round < 190 ? 80 : 400);
    const std::string text = goptRandomGraph(rng, n, 1 + rng() % 4, 3);
    GoptGraph g;
    ASSERT_EQ(g.add(text), gopt::GOPT_SUCCESS);
    std::map<std::string, std::vector<std::string>> recorded;
    std::vector<std::string> before;
    for (const auto& c : g.s().commands()) {
      const std::string& name = gopt::Utility::getCmdName(*c, true);
      before.push_back(name);
      for (const gopt::EnqueueCmd& d : c->dependencies) recorded[name].push_back(gopt::Utility::getCmdName(d, true));
    }
    gopt::Option o;
    o.graphId = 1;
    o.isLazyOrder = 1;
    gopt::SystemCmdInfo none;
    ASSERT_EQ(g.s().schedule(o, none), gopt::GOPT_SUCCESS) << text;

    const gopt::Commands& cmds = g.s().commands();
    RunModel run(cmds);
    std::map<std::string, uint64_t> at;
    for (uint64_t p = 0; p < cmds.size(); ++p) at[gopt::Utility::getCmdName(*cmds[p], true)] = p;
    std::vector<uint64_t> outstanding(cmds.size() + 1, 0);
    for (uint64_t p = 0; p < cmds.size(); ++p) {
      const gopt::EnqueueCmd& c = *cmds[p];
      if (p > 0) {
        ASSERT_LT(cmds[p - 1]->cmdInfo().instanceId(), c.cmdInfo().instanceId()) << text;
      }
      if (c.willMerge) {
        ++merged;
        const gopt::EnqueueCmd& t = *cmds[run.runner[p]];
        ASSERT_FALSE(t.willMerge) << text;
        ASSERT_EQ(gopt::commandClass(t), gopt::commandClass(c)) << text;
        ASSERT_TRUE(c.notifyList.empty()) << text;
      }
      ASSERT_LE(c.notifyList.size(), 1u);
      if (!c.notifyList.empty()) {
        ++notifies;
        const uint64_t t = run.byId.at(c.notifyList.front());
        ASSERT_GT(t, p) << "notifies point forward: " << text;
        ASSERT_FALSE(cmds[t]->willMerge) << text;
        for (uint64_t q = p + 1; q < t; ++q) ++outstanding[q];
      }
    }
    for (uint64_t v : outstanding) ASSERT_LE(v, gopt::kFafLimit) << text;
    for (const auto& [name, deps] : recorded)
      for (const std::string& dep : deps) {
        const uint64_t c = at.at(name), d = at.at(dep);
        const uint64_t rc = run.runner[c], rd = run.runner[d];
        if (rc == rd) continue;
        ASSERT_GE(run.step[rc], run.end[rd]) << name << " waits for " << dep << " in " << text;
      }
    std::string original;
    for (const std::string& b : before) original += (original.empty() ? "" : " ") + b;
    if (g.order() != original) ++moved;
  }
  EXPECT_GT(merged, 100u) << "the graphs exercise merging";
  EXPECT_GT(notifies, 100u);
  EXPECT_GT(moved, 10u);
  ozCfgReset();
}

}  // namespace
