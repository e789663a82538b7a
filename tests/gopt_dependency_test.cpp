// Dependency check and reduction: the cycle search and its sequence text, the backward-edge check,
// the reduction of position graphs and command lists with its refusals, property checks over
// random graphs, and the pipeline steps that run them.
#include <stdint.h>

#include <algorithm>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "gopt_cmd_sorter.h"
#include "gopt_dep_checker.h"
#include "gopt_dep_optimizer.h"
#include "gopt_graph.h"
#include "log_capture.h"

namespace {

using gopt::PositionGraph;

// Just the error level is set in the mask, because the failure tests compare the captured text in
// full and lines of other levels would break those comparisons.
gopt::Config errorConfig() {
  gopt::Config c;
  c.logMask = gopt::kLogMaskError;
  return c;
}

// Keeps the captured lines under these two tags, in capture order, and puts the tag before the
// text, so a single comparison checks which tag a message went to, its wording and the number of
// messages.
std::vector<std::string> runtimeTexts(const LogCapture& cap) {
  std::vector<std::string> out;
  for (const OzLogLine& l : cap.lines())
    if (l.tag == "ozel_runtime" || l.tag == "ozel_edma_s") out.push_back(l.tag + " " + l.text);
  return out;
}

// Commands 0..n-1 (copies, listed in the given order of ids) with the given (command, dependency)
// id pairs, which may form cycles; ids outside 0..n-1 name commands kept outside the list.
struct CmdList {
  // An empty listOrder means ids 0..n-1 in ascending order. When an order is given, n is not used
  // and the order alone decides which commands exist. Pairs are added as written, so a pair given
  // twice makes two equal dependency entries.
  CmdList(uint64_t n, const std::vector<std::pair<uint64_t, uint64_t>>& waits, std::vector<uint64_t> listOrder = {}) {
    if (listOrder.empty())
      for (uint64_t i = 0; i < n; ++i) listOrder.push_back(i);
    std::vector<gopt::EnqueueCmd*> byId;
    for (uint64_t id : listOrder) {
      cmds.push_back(std::make_unique<gopt::CopyBuffer>(static_cast<uint32_t>(id), gopt::Dependencies{},
                                                        "C" + std::to_string(id), std::vector<std::string>{},
                                                        std::vector<std::string>{}, gopt::CmdInfo{}));
      // The position is the index in the list, not the id: with listOrder {0, 1, 6} the command
      // with id 6 gets position 2.
      cmds.back()->position = cmds.size() - 1;
    }
    // Looks an id up in the list, then among the outside commands, and creates an outside command
    // when both lack it. The returned reference stays valid while the vectors grow, because they
    // hold pointers and the commands themselves do not move.
    auto find = [&](uint64_t id) -> gopt::EnqueueCmd& {
      for (auto& c : cmds)
        if (c->id == id) return *c;
      for (auto& c : outside)
        if (c->id == id) return *c;
      outside.push_back(std::make_unique<gopt::CopyBuffer>(static_cast<uint32_t>(id), gopt::Dependencies{}, "X",
                                                           std::vector<std::string>{}, std::vector<std::string>{},
                                                           gopt::CmdInfo{}));
      // An outside command takes its id as position, so id 7 beside a list of three commands has a
      // position past the end of that list.
      outside.back()->position = id;
      return *outside.back();
    };
    for (auto [c, d] : waits) find(c).dependencies.push_back(find(d));
  }
  gopt::Commands cmds;
  // Owns the commands that are named as dependencies but not listed, so they live as long as the
  // list that refers to them.
  gopt::Commands outside;
};

// ---- Reduction --------------------------------------------------------------------------------

TEST(DependencyReduction, PositionGraphCases) {
  gopt::Config cfg;
  gopt::DependencyOptimizer reducer(cfg);
  // graph[i] holds the nodes that node i points to. In the case {2, 0, 2} for node 3, the entry 0
  // goes because 2 already reaches it and the second 2 goes as a repeat, which leaves {2}. Node 2
  // keeps {1, 0}, since neither of those reaches the other.
  struct Case {
    const char* what;
    PositionGraph graph;
    PositionGraph want;
    PositionGraph wantFromLast;  // empty: same as want
  } cases[] = {
      {"a duplicate is kept once", {{}, {0, 0}}, {{}, {0}}, {}},
      {"2 on 1 and 0, 1 on 0: 2 keeps 1", {{}, {0}, {1, 0}}, {{}, {0}, {1}}, {}},
      {"a chain without shortcuts", {{}, {0}, {1}, {2}}, {{}, {0}, {1}, {2}}, {}},
      {"survivors keep their order", {{}, {}, {1, 0}, {2, 0, 2}}, {{}, {}, {1, 0}, {2}}, {}},
      {"successor graph", {{1, 2}, {2}, {}}, {{1}, {2}, {}}, {}},
      {"edges both ways", {{2, 1}, {}, {1}}, {{2}, {}, {1}}, {}},
      {"the empty graph", {}, {}, {}},
      // On a cycle the search's own order decides what stays.
      {"a two-node cycle", {{1}, {0}}, {{}, {0}}, {{1}, {}}},
  };
  for (const Case& c : cases)
    for (bool fromLast : {false, true}) {
      // The reduction works in place, so each direction needs a fresh copy; otherwise the second
      // run would start from an already reduced graph.
      PositionGraph g = c.graph;
      EXPECT_EQ(reducer.optimizeDependencies(g, fromLast), gopt::GOPT_SUCCESS) << c.what;
      // The direction matters for the two-node cycle alone: one run drops the entry of node 0, the
      // fromLast run drops the entry of node 1. The acyclic cases must give one result from both
      // ends.
      EXPECT_EQ(g, fromLast && !c.wantFromLast.empty() ? c.wantFromLast : c.want) << c.what << " fromLast=" << fromLast;
    }
}

TEST(DependencyReduction, AnEntryThatIsNoNodeIsRefusedWithTheGraphUntouched) {
  gopt::Config cfg = errorConfig();
  gopt::DependencyOptimizer reducer(cfg);
  // Three nodes allow the entries 0..2, so the 3 in node 2 is refused. The repeated 0 in node 1
  // comes earlier and could be reduced, so a reducer that changed lists before it had checked the
  // later ones would fail the comparison with the saved copy.
  PositionGraph g = {{}, {0, 0}, {1, 3}};
  const PositionGraph before = g;
  LogCapture cap;
  testing::internal::CaptureStderr();
  EXPECT_EQ(reducer.optimizeDependencies(g, false), gopt::GOPT_INVALID_VALUE);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(g, before);
  // rfind with start 0 matches at the beginning or not at all, which makes this a prefix test. The
  // text between the prefix and the error name is left open.
  EXPECT_EQ(err.rfind("[GOPT_ERR] gopt/gopt_dep_optimizer:", 0), 0u) << err;
  EXPECT_NE(err.find(" GOPT_INVALID_VALUE\n"), std::string::npos);
  EXPECT_EQ(runtimeTexts(cap), std::vector<std::string>{"ozel_edma_s [GOPT_ERR] optimizeDependencies: err = "
                                                        "GOPT_INVALID_VALUE, invalid dependency index 3 of node 2!\n"});
}

TEST(DependencyReduction, CommandListsKeepOneEntryPerNeededCommandInOrder) {
  struct Case {
    const char* graph;
    // The expected text leaves out commands without dependencies, which is why K0 is missing from
    // it. In the third case C2 reaches both C0 and C1, so C3<-C2,C0,C1,C2 shrinks to C3<-C2.
    const char* want;
  } cases[] = {
      {"K0; C1<-K0,K0", "C1<-K0"},
      {"K0; K1<-K0; K2<-K1,K0", "K1<-K0; K2<-K1"},
      {"C0; C1; C2<-C1,C0; C3<-C2,C0,C1,C2", "C2<-C1,C0; C3<-C2"},
      {"C0; C1<-C0; C2<-C1; C3<-C2", "C1<-C0; C2<-C1; C3<-C2"},
  };
  for (const Case& c : cases) {
    GoptGraph g;
    ASSERT_EQ(g.add(c.graph), gopt::GOPT_SUCCESS);
    gopt::DependencyOptimizer reducer(g.config());
    EXPECT_EQ(reducer.optimizeDependencies(g.s().commands()), gopt::GOPT_SUCCESS);
    EXPECT_EQ(g.dependencies(), c.want) << c.graph;
  }
}

TEST(DependencyReduction, ADependencyOutsideTheListIsRefusedWithTheListsUntouched) {
  // Command 1 waits twice for command 0, a repeat that a reduction would remove, so its size of 2
  // afterwards shows that nothing was written before the refusal. Id 7 becomes an outside command
  // with position 7. The message names the waiting command 2, not the stray one.
  CmdList l(3, {{1, 0}, {1, 0}, {2, 1}, {2, 7}});
  gopt::Config cfg = errorConfig();
  gopt::DependencyOptimizer reducer(cfg);
  LogCapture cap;
  testing::internal::CaptureStderr();
  EXPECT_EQ(reducer.optimizeDependencies(l.cmds), gopt::GOPT_INVALID_VALUE);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(l.cmds[1]->dependencies.size(), 2u);
  EXPECT_EQ(l.cmds[2]->dependencies.size(), 2u);
  EXPECT_EQ(runtimeTexts(cap), std::vector<std::string>{"ozel_edma_s [GOPT_ERR] optimizeDependencies: err = "
                                                        "GOPT_INVALID_VALUE, invalid dependency of EnqueueCmd id=2!\n"});
}

// The lazy order reduces its position graphs first and stops on their refusal.
TEST(DependencyReduction, TheLazyOrderPassesTheRefusalOn) {
  GoptGraph g;
  ASSERT_EQ(g.add("K0; C1<-K0"), gopt::GOPT_SUCCESS);
  gopt::CopyBuffer stray(9, {}, "stray", {}, {}, gopt::CmdInfo{});
  // The list has two commands, at positions 0 and 1, so position 9 cannot be a node of the
  // position graph built from it.
  stray.position = 9;
  g.s().commands()[1]->dependencies.push_back(stray);
  gopt::CommandSorter sorter(g.config());
  std::vector<uint64_t> layers;
  testing::internal::CaptureStderr();
  EXPECT_EQ(sorter.lazyEnqueueOrder(g.s().commands(), layers), gopt::GOPT_INVALID_VALUE);
  const std::string err = testing::internal::GetCapturedStderr();
  // Both the reducer and the sorter must report: the first line shows where the refusal arose, the
  // second that the sorter returned it instead of going on.
  EXPECT_NE(err.find("[GOPT_ERR] gopt/gopt_dep_optimizer:"), std::string::npos) << err;
  EXPECT_NE(err.find("[GOPT_ERR] gopt/gopt_cmd_sorter:"), std::string::npos) << err;
  // The failed call must leave the command list in the order it had before.
  EXPECT_EQ(g.order(), "K0 C1");
}

// Expected reduction straight from reachability: an entry stays when it is the first on its
// target and no other target reaches it.
std::vector<std::vector<bool>> reachability(const PositionGraph& g) {
  // reach[s][x] means a path of at least one edge from s to x. The walk starts from the successors
  // of s, so s itself is marked only when it lies on a cycle.
  const size_t n = g.size();
  std::vector<std::vector<bool>> reach(n, std::vector<bool>(n, false));
  for (size_t s = 0; s < n; ++s) {
    std::vector<uint64_t> stack(g[s].begin(), g[s].end());
    while (!stack.empty()) {
      uint64_t x = stack.back();
      stack.pop_back();
      // Skipping marked nodes keeps shared parts from being walked twice and also makes the walk
      // end on a cyclic graph.
      if (reach[s][x]) continue;
      reach[s][x] = true;
      for (uint64_t y : g[x]) stack.push_back(y);
    }
  }
  return reach;
}

// Slow but independent of the code under test. The result is the expected one for acyclic graphs;
// on a cycle two targets can reach each other and both would be dropped, while the search keeps
// entries by its own order.
PositionGraph reduceByDefinition(const PositionGraph& g) {
  const auto reach = reachability(g);
  PositionGraph out(g.size());
  for (size_t i = 0; i < g.size(); ++i)
    for (size_t a = 0; a < g[i].size(); ++a) {
      const uint64_t d = g[i][a];
      // The search covers the entries before index a. It returns its end, begin() + a, exactly
      // when d has not occurred yet, so the first of several equal entries is the one that stays.
      bool keep = std::find(g[i].begin(), g[i].begin() + a, d) == g[i].begin() + a;
      // For the list {1, 0} where node 1 points to 0, the entry 0 is dropped because reach[1][0]
      // is set, and 1 stays because 0 does not reach it.
      for (uint64_t o : g[i])
        if (o != d && reach[o][d]) keep = false;
      if (keep) out[i].push_back(d);
    }
  return out;
}

// A random acyclic graph on n nodes with some duplicate entries, its edges all downwards, all
// upwards, or in every direction (nodes relabelled); long-range edges come with the short ones.
PositionGraph randomDag(std::mt19937& rng, uint64_t n, int shape) {
  PositionGraph down(n);
  const uint64_t degree = 1 + rng() % 8;
  // Starting at 1 leaves node 0 without edges and keeps span at 1 or more, so the modulo below is
  // never taken by zero.
  for (uint64_t i = 1; i < n; ++i) {
    for (uint64_t k = 0; k < degree; ++k) {
      // Odd k may pick any lower node, even k one of the nearest four. For i = 10 an even k gives
      // a target in 6..9 and an odd k one in 0..9. The mixture makes many long edges that short
      // ones already cover.
      const uint64_t span = k % 2 ? i : std::min<uint64_t>(i, 4);
      down[i].push_back(i - 1 - rng() % span);
    }
    // About one node in five repeats its first entry, so that duplicates are reduced too.
    if (rng() % 5 == 0) down[i].push_back(down[i][0]);
  }
  if (shape == 0) return down;
  std::vector<uint64_t> label(n);
  // Shape 1 mirrors the numbers: with n = 5 the edge 3 to 1 becomes 1 to 3. Renaming nodes cannot
  // create a cycle, so the graph stays acyclic in each shape.
  for (uint64_t i = 0; i < n; ++i) label[i] = shape == 1 ? n - 1 - i : i;
  if (shape == 2) std::shuffle(label.begin(), label.end(), rng);
  PositionGraph out(n);
  for (uint64_t i = 0; i < n; ++i)
    for (uint64_t d : down[i]) out[label[i]].push_back(label[d]);
  return out;
}

TEST(DependencyReduction, EqualsTheSearchAndTheDefinitionOnRandomGraphs) {
  gopt::Config cfg;
  gopt::DependencyOptimizer reducer(cfg);
  // The fixed seed makes a failing round repeatable; round, n and shape in the messages tell which
  // graph it was.
  std::mt19937 rng(2024);
  for (int round = 0; round < 90; ++round) {
    const uint64_t n = 1 + rng() % 300;
    const int shape = round % 3;
    const PositionGraph g = randomDag(rng, n, shape);
    const PositionGraph want = reduceByDefinition(g);
    for (bool fromLast : {false, true}) {
      // Two implementations run on equal copies and are compared with each other and with the
      // definition. On acyclic input the reduced graph is unique, so fromLast must not change it.
      PositionGraph fast = g, search = g;
      ASSERT_EQ(reducer.optimizeDependencies(fast, fromLast), gopt::GOPT_SUCCESS);
      gopt::reduceBySearch(search, fromLast);
      EXPECT_EQ(fast, search) << "round " << round << " n=" << n << " shape " << shape;
      EXPECT_EQ(fast, want) << "round " << round;
    }
    // Reach sets in column chunks of 64 and 192 nodes give the same lists.
    for (uint64_t words : {n, 3 * n}) {
      // The second argument limits the storage for reach sets. One word per node covers 64 target
      // columns at a time, so 300 nodes take five passes, and with three words per node two
      // passes. Results must not depend on where the chunks are cut.
      PositionGraph chunked = g;
      ASSERT_TRUE(gopt::reduceByReach(chunked, words));
      EXPECT_EQ(chunked, want) << "round " << round << " words=" << words;
    }
  }
}

TEST(DependencyReduction, ReachSetsRefuseACycle) {
  PositionGraph g = {{1}, {2}, {0}};
  EXPECT_FALSE(gopt::reduceByReach(g));
  // A refusal must leave the input as it was, so that a caller can still use another method on it.
  // The extra parentheses keep the macro from splitting the braced list at its commas.
  EXPECT_EQ(g, (PositionGraph{{1}, {2}, {0}}));
}

// ---- Checks -----------------------------------------------------------------------------------

TEST(DependencyChecker, CycleSearchCases) {
  struct Case {
    const char* what;
    uint64_t n;
    // Pairs are (command, dependency). The sequence text runs the other way, from a dependency to
    // its waiter: "2 1 0 2 " says that 1 waits for 2, 0 for 1 and 2 for 0. Commands that merely
    // lead into the cycle, such as 4 and 3 in the last case, are not printed.
    std::vector<std::pair<uint64_t, uint64_t>> waits;
    gopt::ErrorCode rc;
    const char* sequence;  // nullptr: no line
  } cases[] = {
      {"an empty list", 0, {}, gopt::GOPT_SUCCESS, nullptr},
      {"a chain", 4, {{1, 0}, {2, 1}, {3, 2}, {3, 0}}, gopt::GOPT_SUCCESS, nullptr},
      {"the three-cycle", 3, {{0, 1}, {1, 2}, {2, 0}}, gopt::GOPT_CMD_DEPENDENCIES_FAIL, "2 1 0 2 "},
      {"a self-wait", 4, {{1, 0}, {2, 2}}, gopt::GOPT_CMD_DEPENDENCIES_FAIL, "2 2 "},
      {"a cycle below the start", 5, {{4, 3}, {3, 1}, {1, 2}, {2, 1}}, gopt::GOPT_CMD_DEPENDENCIES_FAIL, "1 2 1 "},
  };
  for (const Case& c : cases) {
    CmdList l(c.n, c.waits);
    gopt::Config cfg = errorConfig();
    gopt::DependencyChecker checker(cfg);
    LogCapture cap;
    testing::internal::CaptureStderr();
    EXPECT_EQ(checker.cyclicDetection(l.cmds), c.rc) << c.what;
    const std::string err = testing::internal::GetCapturedStderr();
    if (!c.sequence) {
      EXPECT_EQ(err, "") << c.what;
      EXPECT_TRUE(runtimeTexts(cap).empty()) << c.what;
      continue;
    }
    // Compared in full, including the number after the colon, so this text must follow when the
    // checker's printed number changes.
    EXPECT_EQ(err, "[GOPT_ERR] gopt/gopt_dep_checker:51 GOPT_CMD_DEPENDENCIES_FAIL\n") << c.what;
    EXPECT_EQ(runtimeTexts(cap),
              std::vector<std::string>{std::string("ozel_runtime [GOPT_ERR] cyclicDetection: err = "
                                                   "GOPT_CMD_DEPENDENCIES_FAIL, a failure to generate HGC program "
                                                   "with a cyclic graph!\nInvalid sequence id:") +
                                       c.sequence + "\n"})
        << c.what;
  }
}

TEST(DependencyChecker, AnIdOutsideTheListFailsWithItsLine) {
  for (auto waits : {std::vector<std::pair<uint64_t, uint64_t>>{{1, 5}}, std::vector<std::pair<uint64_t, uint64_t>>{}}) {
    // Without a stray dependency, a command numbered past the list.
    CmdList l(3, waits, waits.empty() ? std::vector<uint64_t>{0, 1, 6} : std::vector<uint64_t>{});
    gopt::Config cfg = errorConfig();
    gopt::DependencyChecker checker(cfg);
    LogCapture cap;
    testing::internal::CaptureStderr();
    EXPECT_EQ(checker.cyclicDetection(l.cmds), gopt::GOPT_CMD_DEPENDENCIES_FAIL);
    // Both variants must end in the same check and give the same stderr line; the runtime text
    // then tells them apart by the id, 5 for the stray dependency and 6 for the misnumbered
    // command.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[GOPT_ERR] gopt/gopt_dep_checker:38 GOPT_CMD_DEPENDENCIES_FAIL\n");
    EXPECT_EQ(runtimeTexts(cap), std::vector<std::string>{gopt::cat("ozel_runtime [GOPT_ERR] cyclicDetection: err = "
                                                              "GOPT_CMD_DEPENDENCIES_FAIL, invalid enqueue command id = ",
                                                              waits.empty() ? 6 : 5, "!\n")});
  }
}

// The lazy order's last check, on a graph where node 4 points to itself.
TEST(DependencyChecker, VerifyEdgeNamesTheBackwardEdge) {
  gopt::Config cfg = errorConfig();
  gopt::DependencyChecker checker(cfg);
  LogCapture cap;
  testing::internal::CaptureStderr();
  // The edge from 1 to 0 goes to a lower index and passes. An edge to the node's own index counts
  // as backward, so 4 to 4 is the one reported.
  EXPECT_EQ(checker.verifyEdge({{}, {0}, {}, {}, {4}}), gopt::GOPT_CMD_DEPENDENCIES_FAIL);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[GOPT_ERR] gopt/gopt_dep_checker:79 GOPT_CMD_DEPENDENCIES_FAIL\n");
  EXPECT_EQ(runtimeTexts(cap), std::vector<std::string>{"ozel_runtime [GOPT_ERR] verifyEdge: err = "
                                                        "GOPT_CMD_DEPENDENCIES_FAIL, invalid edge from index 4 pointer "
                                                        "to index 4!\n"});
  EXPECT_EQ(checker.verifyEdge({}), gopt::GOPT_SUCCESS);
}

// Kahn's algorithm over the id graph decides whether there is a cycle; a reported sequence must be
// one: it starts and ends on one id, and each id waits for the one before it.
TEST(DependencyChecker, CycleSearchAgreesWithKahnOnRandomGraphs) {
  std::mt19937 rng(77);
  int cyclic = 0;
  for (int round = 0; round < 200; ++round) {
    const uint64_t n = 1 + rng() % 300;
    std::vector<std::pair<uint64_t, uint64_t>> waits;
    // Each command gets zero to three waits for lower ids, possibly repeated, so the graph is
    // acyclic before the extra waits are added.
    for (uint64_t i = 1; i < n; ++i)
      for (uint64_t k = rng() % 4; k > 0; --k) waits.push_back({i, rng() % i});
    // Two rounds in three add waits against the grain: one from an ancestor of some command back
    // to it (a cycle, or a self-wait), and in every other such round one for a random later id.
    if (round % 3) {
      std::vector<std::vector<uint64_t>> deps(n);
      for (auto [c, d] : waits) deps[c].push_back(d);
      const uint64_t c = rng() % n;
      uint64_t x = c;
      // Walks zero to four steps along dependencies from c and ends on a command that c needs, or
      // on c itself. The wait of x for c added next therefore closes a cycle in each of these
      // rounds.
      for (int step = rng() % 5; step > 0 && !deps[x].empty(); --step) x = deps[x][rng() % deps[x].size()];
      waits.push_back({x, c});
      if (round % 2) {
        const uint64_t a = rng() % n;
        // The target lies in a..n-1, so it is a valid id and may be a itself.
        waits.push_back({a, a + rng() % (n - a)});
      }
    }
    std::vector<uint64_t> listOrder(n);
    for (uint64_t i = 0; i < n; ++i) listOrder[i] = i;
    // Shuffling separates ids from list positions, so a checker that mixed up the two would be
    // caught.
    std::shuffle(listOrder.begin(), listOrder.end(), rng);

    std::vector<std::vector<uint64_t>> waiters(n);
    // Repeated waits are counted as often as they occur. This balances, because the command is
    // then in the waiters list equally often and is counted down once per entry.
    std::vector<uint64_t> open(n, 0);  // dependencies not yet done
    for (auto [c, d] : waits) {
      waiters[d].push_back(c);
      ++open[c];
    }
    std::vector<uint64_t> ready;
    for (uint64_t i = 0; i < n; ++i)
      if (!open[i]) ready.push_back(i);
    // The vector serves as a queue and grows during the loop, so it is read by index and its size
    // is tested anew each time.
    for (size_t h = 0; h < ready.size(); ++h)
      for (uint64_t c : waiters[ready[h]])
        if (--open[c] == 0) ready.push_back(c);
    // A command on a cycle, or one that waits for such a command, never gets to zero open
    // dependencies and so is missing from ready.
    const bool hasCycle = ready.size() != n;
    cyclic += hasCycle;

    CmdList l(n, waits, listOrder);
    gopt::Config cfg = errorConfig();
    gopt::DependencyChecker checker(cfg);
    LogCapture cap;
    testing::internal::CaptureStderr();
    const gopt::ErrorCode rc = checker.cyclicDetection(l.cmds);
    testing::internal::GetCapturedStderr();
    ASSERT_EQ(rc, hasCycle ? gopt::GOPT_CMD_DEPENDENCIES_FAIL : gopt::GOPT_SUCCESS) << "round " << round;
    if (!hasCycle) continue;
    const std::string text = cap.lines().at(0).text;
    std::stringstream seq(text.substr(text.find("id:") + 3));
    std::vector<uint64_t> ids;
    for (uint64_t v; seq >> v;) ids.push_back(v);
    // The shortest sequence is a self-wait, which prints its id twice.
    ASSERT_GE(ids.size(), 2u) << text;
    EXPECT_EQ(ids.front(), ids.back()) << text;
    for (size_t i = 0; i + 1 < ids.size(); ++i) {
      // Neighbours are swapped to match the (command, dependency) order of waits: the text "2 1"
      // must correspond to the pair (1, 2).
      const std::pair<uint64_t, uint64_t> edge{ids[i + 1], ids[i]};
      EXPECT_NE(std::find(waits.begin(), waits.end(), edge), waits.end()) << text;
    }
  }
  // Of the 200 rounds, 67 are multiples of three and stay acyclic, which leaves 133 with a cycle.
  // The bound guards against a change to the generator that would leave the failure path nearly
  // untested.
  EXPECT_GE(cyclic, 120) << "the injected edges make enough cycles";
}

// ---- In the pipeline --------------------------------------------------------------------------

gopt::ErrorCode runSchedule(gopt::Scheduler& s, bool lazy) {
  gopt::Option o;
  o.graphId = 4;
  o.isLazyOrder = lazy;
  gopt::SystemCmdInfo none;
  return s.schedule(o, none);
}

// Waits that repeat or shortcut others change nothing in the result.
TEST(DependencyPipeline, RepeatedAndShortcutWaitsGiveTheSameSchedule) {
  const char* plain = "C0; K1<-C0; C2<-K1; C3; K4<-C2,C3; C5<-K4";
  // K4 also waits for K1 and C0, which C2 already covers, and names C3 twice; C5 waits for C2 and
  // K1, which K4 covers. Reduced, this gives exactly the waits of the plain text.
  const char* noisy = "C0; K1<-C0,C0; C2<-K1,C0; C3; K4<-C2,C3,K1,C0,C3; C5<-K4,C2,K1";
  for (bool lazy : {false, true}) {
    // Each mode gets two new graphs, since a schedule run changes the commands it works on.
    GoptGraph a(gopt::Config{}, goptTestInfo(0x80000, 2)), b(gopt::Config{}, goptTestInfo(0x80000, 2));
    ASSERT_EQ(a.add(plain), gopt::GOPT_SUCCESS);
    ASSERT_EQ(b.add(noisy), gopt::GOPT_SUCCESS);
    ASSERT_EQ(runSchedule(a.s(), lazy), gopt::GOPT_SUCCESS);
    ASSERT_EQ(runSchedule(b.s(), lazy), gopt::GOPT_SUCCESS);
    EXPECT_EQ(a.order(), b.order()) << "lazy=" << lazy;
    EXPECT_EQ(a.dependencies(), b.dependencies()) << "lazy=" << lazy;
    EXPECT_EQ(b.dependencies(), "K1<-C0; C2<-K1; K4<-C2,C3; C5<-K4");
  }
}

TEST(DependencyPipeline, ACycleStopsTheRunAfterPlacement) {
  GoptGraph g;
  ASSERT_EQ(g.add("C0; C1<-C0; C2<-C1"), gopt::GOPT_SUCCESS);
  // The cycle is closed by hand after the text has been added: C0 now waits for C2, which waits
  // for C1, which waits for C0.
  g.s().commands()[0]->dependencies.push_back(*g.s().commands()[2]);
  testing::internal::CaptureStderr();
  EXPECT_EQ(runSchedule(g.s(), false), gopt::GOPT_CMD_DEPENDENCIES_FAIL);
  const std::string err = testing::internal::GetCapturedStderr();
  // The checker's line must come first and the scheduler's directly after it; as a prefix test
  // this leaves open what follows.
  EXPECT_EQ(err.rfind("[GOPT_ERR] gopt/gopt_dep_checker:51 GOPT_CMD_DEPENDENCIES_FAIL\n"
                      "[GOPT_ERR] gopt/gopt_schedule:",
                      0),
            0u)
      << err;
  // A reduction may drop entries on a cycle, as the two-node case shows, so the complete lists
  // indicate that the run stopped before it.
  EXPECT_EQ(g.dependencies(), "C0<-C2; C1<-C0; C2<-C1") << "the reduction did not run";
}

}  // namespace
