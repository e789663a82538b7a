// Command ordering: the three orders with their layer indexes, longest paths, the lazy order's
// admission test and its worked examples, and a property check over random graphs.
#include <stdint.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gopt_cmd_sorter.h"
#include "gopt_graph.h"

namespace {

// Builds command graphs from a short text, sorts them and compares the new order and its layer
// index. In the text, K marks a kernel launch, C a copy, and K2<-K1 makes K2 wait for K1. The
// tests that sort call updateLongestPath first, then let the sorter rearrange the graph's own
// command list, which g.order() reads back. A layer index holds boundaries: layer i covers the
// positions from layers[i] up to, but not including, layers[i + 1].
struct OrderCase {
  const char* name;
  const char* graph;
  gopt::SortMethod method;
  const char* order;
  const char* layers;
};

class SorterTable : public ::testing::TestWithParam<OrderCase> {};

TEST_P(SorterTable, GivesTheOrderAndLayerIndex) {
  const OrderCase& c = GetParam();
  GoptGraph g;
  ASSERT_EQ(g.add(c.graph), gopt::GOPT_SUCCESS);
  gopt::CommandSorter sorter(g.config());
  ASSERT_EQ(sorter.updateLongestPath(g.s().commands()), gopt::GOPT_SUCCESS);
  // The stale 99 shows that sort replaces what the vector held and does not append to it.
  std::vector<uint64_t> layers = {99};
  ASSERT_EQ(sorter.sort(c.method, g.s().commands(), layers), gopt::GOPT_SUCCESS);
  EXPECT_EQ(g.order(), c.order);
  EXPECT_EQ(goptJoin(layers), c.layers);
  EXPECT_EQ(gopt::checkOrder(g.s().commands()), "");
}

// Reading a row: "0 1 2 4 5" for C0 K1 C2 C3 K4 makes four layers, with C2 and C3 sharing
// positions 2 and 3. Neighbouring copies share a layer in enqueue order, while each kernel gets
// its own. An empty graph gives "0" in enqueue order but "0 0" in the other two, and a method
// value outside the enum is sorted in enqueue order.
const OrderCase kOrders[] = {
    {"EnqueueKernelsBetweenCopies", "C0; K1; C2; C3; K4", gopt::SORT_ENQUEUE_ORDER, "C0 K1 C2 C3 K4", "0 1 2 4 5"},
    {"EnqueueCopiesOnly", "C0; C1; C2", gopt::SORT_ENQUEUE_ORDER, "C0 C1 C2", "0 3"},
    {"EnqueueEmpty", "", gopt::SORT_ENQUEUE_ORDER, "", "0"},
    {"EnqueueUnknownMethodValue", "K0; C1", static_cast<gopt::SortMethod>(7), "K0 C1", "0 1 2"},
    {"TopologyEmpty", "", gopt::SORT_TOPOLOGY, "", "0 0"},
    {"TopologyCopyFirstThenLaunchesById", "K0; K1; C2", gopt::SORT_TOPOLOGY, "C2 K0 K1", "0 1 2 3"},
    {"TopologyByLevel", "C0; K1; K2<-K1; K3<-K2,C0", gopt::SORT_TOPOLOGY, "C0 K1 K2 K3", "0 1 2 3 4"},
    {"TopologyCopiesOfOneLevelShareALayer", "K0; C1<-K0; C2<-K0; K3<-C1,C2", gopt::SORT_TOPOLOGY, "K0 C1 C2 K3",
     "0 1 3 4"},
    // The worked example: C0 joins K3's group and is placed just before its level.
    {"LazyWorkedExample", "C0; K1; K2<-K1; K3<-K2,C0", gopt::SORT_LAZY_ENQUEUE_ORDER, "K1 C0 K2 K3", "0 1 2 3 4"},
    {"LazyCopyWaitsForAnUngroupedKernel", "K0; K1; C2<-K0,K1", gopt::SORT_LAZY_ENQUEUE_ORDER, "K0 K1 C2", "0 1 2 3"},
    {"LazyOneCommand", "K0", gopt::SORT_LAZY_ENQUEUE_ORDER, "K0", "0 1"},
    {"LazyEmptyGivesTheEmptyOrder", "", gopt::SORT_LAZY_ENQUEUE_ORDER, "", "0 0"},
    {"LazyUngroupedCopiesGoLast", "C0; K1; C2<-C0", gopt::SORT_LAZY_ENQUEUE_ORDER, "K1 C0 C2", "0 1 2 3"},
};

// The row's name becomes part of the test name, so it must be unique and hold no spaces or
// punctuation.
INSTANTIATE_TEST_SUITE_P(Orders, SorterTable, ::testing::ValuesIn(kOrders),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CommandSorter, EnqueueOrderRestoresRegistrationOrderAfterTopologicalOrder) {
  GoptGraph g;
  ASSERT_EQ(g.add("K0; K1; C2; K3<-C2"), gopt::GOPT_SUCCESS);
  gopt::CommandSorter sorter(g.config());
  sorter.updateLongestPath(g.s().commands());
  std::vector<uint64_t> layers;
  sorter.topologySort(g.s().commands(), layers);
  // The copy has to have moved to the front here, or restoring the order below would prove
  // nothing.
  ASSERT_EQ(g.order(), "C2 K0 K1 K3");
  sorter.originEnqueueOrder(g.s().commands(), layers);
  EXPECT_EQ(g.order(), "K0 K1 C2 K3");
  EXPECT_EQ(goptJoin(layers), "0 1 2 3 4");
  for (uint64_t i = 0; i < g.s().commands().size(); ++i) EXPECT_EQ(g.s().commands()[i]->position, i);
}

TEST(CommandSorter, LongestPathKeepsTheFirstOfEqualPredecessors) {
  GoptGraph g;
  // X and Y both end chains of three; Z waits for Y, then X.
  ASSERT_EQ(g.add("A; B<-A; C<-B; X<-C; D; E<-D; F<-E; Y<-F; Z<-Y,X"), gopt::GOPT_SUCCESS);
  gopt::CommandSorter sorter(g.config());
  sorter.updateLongestPath(g.s().commands());
  const gopt::EnqueueCmd& z = *g.s().commands()[8];
  const gopt::EnqueueCmd& y = *g.s().commands()[7];
  EXPECT_EQ(g.s().commands()[3]->level, 3u);
  EXPECT_EQ(y.level, 3u);
  // Levels count dependency steps from a command with no predecessor: A is 0, X and Y are 3, so Z
  // is 4.
  EXPECT_EQ(z.level, 4u);
  // X was registered earlier, at index 3 against 7, but Z names Y first, so the order of Z's
  // dependency list settles the tie.
  EXPECT_EQ(z.longestPathPredecessor, y.position);
  EXPECT_EQ(g.s().commands()[0]->longestPathPredecessor, 9u) << "no dependency: the command count";
}

TEST(CommandSorter, AdmissionTestRefusesKernelsAndCopiesBehindUngroupedKernels) {
  gopt::Config cfg;
  gopt::CommandSorter sorter(cfg);
  // 0 K, 1 K, 2 copy <- 0, 3 copy <- 2,1, 4 copy <- 3 (through ungrouped 3 to the kernel 1)
  std::vector<std::vector<uint64_t>> preds = {{}, {}, {0}, {2, 1}, {3}};
  std::vector<uint64_t> kernels = {0, 1};
  std::vector<bool> grouped = {true, false, false, false, false};
  EXPECT_FALSE(sorter.isValidNode(preds, kernels, grouped, 1)) << "a kernel launch";
  EXPECT_TRUE(sorter.isValidNode(preds, kernels, grouped, 2));
  EXPECT_FALSE(sorter.isValidNode(preds, kernels, grouped, 3));
  EXPECT_FALSE(sorter.isValidNode(preds, kernels, grouped, 4));
  // Copies 2 and 3 stay ungrouped, yet copy 4 is now admitted: only an ungrouped kernel somewhere
  // behind a copy holds it back.
  grouped[1] = true;
  EXPECT_TRUE(sorter.isValidNode(preds, kernels, grouped, 4));
}

// Random graphs in the shapes the runtime records: every order keeps each dependency in front of
// its command, and positions follow indexes.
TEST(CommandSorter, EveryOrderRespectsEveryDependencyOfRandomGraphs) {
  // The fixed seed gives the same 200 graphs in each run, so a failure can be repeated.
  std::mt19937 rng(12345);
  for (int round = 0; round < 200; ++round) {
    const int n = 1 + static_cast<int>(rng() % 40);
    std::string text;
    std::vector<std::string> names;
    for (int i = 0; i < n; ++i) {
      names.push_back((rng() % 2 ? "K" : "C") + std::to_string(i));
      std::string deps;
      // Only earlier commands are picked as dependencies, which keeps the graph free of cycles.
      for (int j = 0; j < i; ++j)
        if (rng() % 6 == 0) deps += (deps.empty() ? "" : ",") + names[j];
      text += names.back() + (deps.empty() ? "" : "<-" + deps) + ";";
    }
    for (gopt::SortMethod m : {gopt::SORT_ENQUEUE_ORDER, gopt::SORT_TOPOLOGY, gopt::SORT_LAZY_ENQUEUE_ORDER}) {
      // Sorting rearranges the commands in place, so each method starts from a newly built graph.
      GoptGraph g;
      ASSERT_EQ(g.add(text), gopt::GOPT_SUCCESS) << text;
      gopt::CommandSorter sorter(g.config());
      sorter.updateLongestPath(g.s().commands());
      std::vector<uint64_t> layers;
      ASSERT_EQ(sorter.sort(m, g.s().commands(), layers), gopt::GOPT_SUCCESS) << text << " method " << m;
      EXPECT_EQ(gopt::checkOrder(g.s().commands()), "") << text << " method " << m;
      EXPECT_EQ(layers.front(), 0u);
      EXPECT_EQ(layers.back(), static_cast<uint64_t>(n));
      // Boundaries may repeat, which would mean an empty layer, but they must not go backwards.
      for (size_t i = 1; i < layers.size(); ++i) EXPECT_LE(layers[i - 1], layers[i]);
    }
  }
}

}  // namespace
