// Buffer life ranges: begins and ends from the start and end commands in the current order,
// which buffers get ranges, the failing buffer and its lines, and ranges renewed per method.
#include <stdint.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gopt_graph.h"
#include "log_capture.h"

namespace {

// The tests register L1 buffers, add commands from a short graph text and name the start and end
// commands of a buffer with life(). Ordering the commands then computes the ranges, which hold
// positions in that order and are read back from the life map. Registration and life() must come
// before the ordering, because the ranges are derived during it. Two tests go through schedule()
// instead, to see how a failure is reported and where buffers are placed.
gopt::Config maskConfig(uint32_t mask) {
  gopt::Config c;
  c.logMask = mask;
  return c;
}

// By default this registers a buffer with no parent; BUFFER_L1_SUB needs the name of a registered
// one. The fixed size of 64 bytes is what the placement test relies on.
gopt::ErrorCode addL1(GoptGraph& g, const std::string& name, gopt::BufferType type = gopt::BUFFER_L1,
                      const std::string& parent = "") {
  return g.s().addMemBuffer(name, type, 64, 16, parent, 0, true, true, 1);
}

// Orders the commands (enqueue order unless lazy) and computes the ranges.
gopt::ErrorCode analyze(GoptGraph& g, bool lazy = false) {
  // The call requires this output, but the tests look only at the order and the ranges.
  std::vector<uint64_t> layers;
  return g.s().analyzeEnqueueCmdDependencies(layers, lazy ? gopt::SCHEDULE_LAZY_ENQUEUE_ORDER
                                                          : gopt::SCHEDULE_ENQUEUE_ORDER);
}

// The result of find is used directly, so name must have an entry in the life map. Sub-buffers
// have one too, with an empty list.
const std::vector<gopt::EventRange>& ranges(GoptGraph& g, const std::string& name) {
  return g.s().lifeMap().find(name)->ranges;
}

// A range has one entry per kind of use found and no filler for a missing kind. In the second case
// the starts are listed as K3, C2, C0, K1, yet begins is {0, 1}: the lowest position of a copy
// writing L, then that of a kernel. Its ends are {4, 0}, the reading copy ahead of the writing
// one. A copy with L on both sides counts as both, hence {1, 1}.
TEST(LifeRanges, BeginsAndEndsByKindInTheirOrder) {
  struct Case {
    const char* what;
    const char* graph;
    const char* starts;
    const char* ends;
    std::vector<uint64_t> begins, endsAt;
  } cases[] = {
      {"written at 2, read by a kernel at 5 and a copy at 7", "C0; C1; C2 dst=L; C3; C4; K5; C6; C7 src=L", "C2,K5",
       "K5,C7", {2, 5}, {7, 5}},
      {"the first of each kind, scanning in order", "C0 dst=L; K1; C2 dst=L; K3; C4 src=L", "K3,C2,C0,K1", "C0,C4",
       {0, 1}, {4, 0}},
      {"one copy both reads and writes", "C0; C1 src=L dst=L", "C1", "C1", {1, 1}, {1, 1}},
      {"any kernel counts", "K0; C1", "K0", "K0", {0}, {0}},
      {"a sub-buffer read counts for its parent", "C0 dst=L; C1 src=Ls", "C0", "C1", {0}, {1}},
  };
  for (const Case& c : cases) {
    GoptGraph g;
    ASSERT_EQ(addL1(g, "L"), gopt::GOPT_SUCCESS);
    ASSERT_EQ(addL1(g, "Ls", gopt::BUFFER_L1_SUB, "L"), gopt::GOPT_SUCCESS);
    ASSERT_EQ(g.add(c.graph), gopt::GOPT_SUCCESS) << c.what;
    ASSERT_EQ(g.life("L", c.starts, c.ends), gopt::GOPT_SUCCESS) << c.what;
    ASSERT_EQ(analyze(g), gopt::GOPT_SUCCESS) << c.what;
    ASSERT_EQ(ranges(g, "L").size(), 1u) << c.what;
    EXPECT_EQ(ranges(g, "L")[0].begins, c.begins) << c.what;
    EXPECT_EQ(ranges(g, "L")[0].ends, c.endsAt) << c.what;
    EXPECT_TRUE(ranges(g, "Ls").empty()) << "sub-buffers get no range";
  }
}

TEST(LifeRanges, ConstantPoolsAndArgumentBuffersKeepNoRange) {
  GoptGraph g;
  ASSERT_EQ(addL1(g, "A"), gopt::GOPT_SUCCESS);
  // The other 15 bytes are zero, so the pool name below carries AB followed by 30 zeros.
  const uint8_t key[16] = {0xAB};
  cl_kernel k = goptFakeKernel(3);
  ASSERT_EQ(g.s().createKernel(k, "p", 9, key), gopt::GOPT_SUCCESS);
  ASSERT_EQ(g.s().setKernelMemSize(k, 32, 0, 0, false, 0, true, 0, true, 0, 64), gopt::GOPT_SUCCESS);
  ASSERT_EQ(g.s().setKernelArg(k, "a", gopt::MEM_FAST_GLOBAL, 64, "A"), gopt::GOPT_SUCCESS);
  ASSERT_EQ(g.s().addNdr(goptFakeEvent(0), "p:n", k, 0, nullptr, nullptr, nullptr,
                         gopt::CmdInfo::make(1, 9, true, false, false), 0, nullptr),
            gopt::GOPT_SUCCESS);
  // A was registered as BUFFER_L1; after its use as a MEM_FAST_GLOBAL argument and this call it
  // has to be BUFFER_L1_KARG_EXPLICIT. The types are checked before the ordering, because they
  // decide which buffers are left out.
  ASSERT_EQ(g.s().setL1StaticMemBufferType(), gopt::GOPT_SUCCESS);
  const std::string pool = "p_AB000000000000000000000000000000_cpool";
  ASSERT_EQ(g.s().buffers().find(pool)->type, gopt::BUFFER_L1_CPOOL);
  ASSERT_EQ(g.s().buffers().find("A")->type, gopt::BUFFER_L1_KARG_EXPLICIT);
  // Neither has start commands: a range would fail, so none is attempted.
  ASSERT_EQ(analyze(g), gopt::GOPT_SUCCESS);
  EXPECT_TRUE(ranges(g, pool).empty());
  EXPECT_TRUE(ranges(g, "A").empty());
}

TEST(LifeRanges, AStartThatTouchesAnotherBufferFailsTheRunWithItsLines) {
  GoptGraph g(maskConfig(gopt::kLogMaskError | gopt::kLogMaskGoptDebug));
  ASSERT_EQ(addL1(g, "L"), gopt::GOPT_SUCCESS);
  ASSERT_EQ(addL1(g, "M"), gopt::GOPT_SUCCESS);
  ASSERT_EQ(g.add("C0 dst=M; C1 src=L"), gopt::GOPT_SUCCESS);
  // C0 writes M and not L, so L finds no begin. C1 does read L, so its end is found.
  ASSERT_EQ(g.life("L", "C0", "C1"), gopt::GOPT_SUCCESS);
  ASSERT_EQ(g.life("M", "C0", "C0"), gopt::GOPT_SUCCESS);
  LogCapture cap;
  testing::internal::CaptureStderr();
  gopt::Option o;
  o.isLazyOrder = 1;
  gopt::SystemCmdInfo none;
  EXPECT_EQ(g.s().schedule(o, none), gopt::GOPT_INVALID_EVENT);
  const std::string err = testing::internal::GetCapturedStderr();
  // Searching backwards from position 0 makes rfind a prefix test; the text after the second
  // location stays open.
  EXPECT_EQ(err.rfind("[GOPT_ERR] gopt/gopt_life_cycle:64 GOPT_INVALID_EVENT\n[GOPT_ERR] gopt/gopt_schedule:", 0), 0u)
      << err;
  // Other debug lines are filtered out, leaving the method that was tried and the error.
  std::vector<std::string> lines;
  for (const OzLogLine& l : cap.lines())
    if (l.text.rfind("[GOPT_ERR]", 0) == 0 || l.text.rfind("[GOPT_DBG] Schedule use", 0) == 0)
      lines.push_back(l.tag + " " + l.text);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "ozel_edma_s [GOPT_DBG] Schedule use method: 0\n",
                       "ozel_runtime [GOPT_ERR] mergeLifeCyleRange: err = GOPT_INVALID_EVENT, invalid event life cycle!\n"}))
      << "no second method";
  // The failed range stays in the map half filled: no begin, but the end at position 1.
  ASSERT_EQ(ranges(g, "L").size(), 1u);
  EXPECT_TRUE(ranges(g, "L")[0].begins.empty());
  EXPECT_EQ(ranges(g, "L")[0].ends, std::vector<uint64_t>{1});
}

// The walk follows registration: the first registered failing buffer is the one reported, and
// buffers after it keep what they had.
TEST(LifeRanges, TheFirstRegisteredFailingBufferEndsTheWalk) {
  // Swapping the names separates registration order from name order: in the second round Z comes
  // first, and a walk sorted by name would stop at A instead.
  for (bool reversed : {false, true}) {
    GoptGraph g;
    const std::string first = reversed ? "Z" : "A", second = reversed ? "A" : "Z";
    ASSERT_EQ(addL1(g, first), gopt::GOPT_SUCCESS);
    ASSERT_EQ(addL1(g, second), gopt::GOPT_SUCCESS);
    ASSERT_EQ(addL1(g, "ok"), gopt::GOPT_SUCCESS);
    ASSERT_EQ(g.add("C0; K1; C2 src=ok"), gopt::GOPT_SUCCESS);
    // The two buffers fail in different ways. C0 uses no buffer, so the first lacks a begin; for
    // the second, kernel K1 counts as a begin, but C2 reads only ok, so it lacks an end.
    ASSERT_EQ(g.life(first, "C0", "K1"), gopt::GOPT_SUCCESS);
    ASSERT_EQ(g.life(second, "K1", "C2"), gopt::GOPT_SUCCESS);
    ASSERT_EQ(g.life("ok", "K1", "C2"), gopt::GOPT_SUCCESS);
    testing::internal::CaptureStderr();
    EXPECT_EQ(analyze(g), gopt::GOPT_INVALID_EVENT);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(ranges(g, first).size(), 1u) << "replaced, then found wanting";
    EXPECT_TRUE(ranges(g, second).empty()) << "not reached";
    EXPECT_TRUE(ranges(g, "ok").empty()) << "not reached";
  }
}

// Positions change with the order; each method replaces the ranges.
TEST(LifeRanges, EachMethodReplacesTheRanges) {
  GoptGraph g;
  ASSERT_EQ(addL1(g, "L"), gopt::GOPT_SUCCESS);
  ASSERT_EQ(g.add("C0 dst=L; K1; K2<-K1; K3<-K2,C0"), gopt::GOPT_SUCCESS);
  ASSERT_EQ(g.life("L", "C0", "K3"), gopt::GOPT_SUCCESS);
  // The lazy order moves C0 behind K1, so the begin of L is position 1.
  ASSERT_EQ(analyze(g, true), gopt::GOPT_SUCCESS);
  ASSERT_EQ(g.order(), "K1 C0 K2 K3");
  ASSERT_EQ(ranges(g, "L").size(), 1u);
  EXPECT_EQ(ranges(g, "L")[0].begins, std::vector<uint64_t>{1});
  EXPECT_EQ(ranges(g, "L")[0].ends, std::vector<uint64_t>{3});
  // Ordering the same graph again puts C0 back at position 0. The list still has one range, so the
  // old one was replaced and not added to.
  ASSERT_EQ(analyze(g, false), gopt::GOPT_SUCCESS);
  ASSERT_EQ(g.order(), "C0 K1 K2 K3");
  ASSERT_EQ(ranges(g, "L").size(), 1u);
  EXPECT_EQ(ranges(g, "L")[0].begins, std::vector<uint64_t>{0});
  EXPECT_EQ(ranges(g, "L")[0].ends, std::vector<uint64_t>{3});
}

// Ranges are only computed: placement in L1 stays static.
TEST(LifeRanges, PlacementDoesNotFollowTheRanges) {
  GoptGraph g;
  ASSERT_EQ(addL1(g, "A"), gopt::GOPT_SUCCESS);
  ASSERT_EQ(addL1(g, "B"), gopt::GOPT_SUCCESS);
  // A lives from 0 to 1 and B from 2 to 3, so sharing one place would be possible by their lives.
  ASSERT_EQ(g.add("C0 dst=A; C1<-C0 src=A; C2<-C1 dst=B; C3<-C2 src=B"), gopt::GOPT_SUCCESS);
  ASSERT_EQ(g.life("A", "C0", "C1"), gopt::GOPT_SUCCESS);
  ASSERT_EQ(g.life("B", "C2", "C3"), gopt::GOPT_SUCCESS);
  gopt::Option o;
  gopt::SystemCmdInfo none;
  ASSERT_EQ(g.s().schedule(o, none), gopt::GOPT_SUCCESS);
  // Read only after schedule(), which places the buffers.
  const uint32_t a = g.s().buffers().find("A")->offset, b = g.s().buffers().find("B")->offset;
  EXPECT_TRUE(a + 64 <= b || b + 64 <= a) << "disjoint lives still get apart places: " << a << " " << b;
}

}  // namespace
