// The optimizer's L1 allocator: each table runs its steps on one allocator and checks the code,
// the free list and the use map after every step, and the allocator's invariants.
#include <stdint.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gopt_graph.h"
#include "l1_alloc.h"
#include "log_capture.h"

namespace {

using gopt::ErrorCode;

// "begin+size" per free block, in list order.
std::string freeText(const gopt::L1Alloc& a) {
  // A fully used memory has no free blocks and gives an empty string, as after an exact fit.
  std::string out;
  for (const gopt::L1MemBlock& b : a.freeList().blocks())
    out += (out.empty() ? "" : " ") + std::to_string(b.begin) + "+" + std::to_string(b.size);
  return out;
}

// "name@begin+size" per used block by begin, then name, with its marks.
std::string useText(const gopt::L1Alloc& a) {
  // Sorted here so that the text does not depend on the map's own order. A sub-buffer at offset 0
  // begins where its parent does, as with P@16+32 and Q@16+16, so the name breaks the tie.
  auto entries = a.useMap().inOrder();
  std::sort(entries.begin(), entries.end(), [](const auto& x, const auto& y) {
    return x.second->begin != y.second->begin ? x.second->begin < y.second->begin : x.first < y.first;
  });
  std::string out;
  for (const auto& [name, b] : entries) {
    // Begin and size cover the buffer itself; bytes kept for alignment show up only as :f or :b.
    // A@16+32:f8 thus holds the bytes from 8 to 48.
    out += (out.empty() ? "" : " ") + name + "@" + std::to_string(b->begin) + "+" + std::to_string(b->size);
    if (b->isSystem) out += ":sys";
    if (b->frontReserve) out += ":f" + std::to_string(b->frontReserve);
    if (b->backReserve) out += ":b" + std::to_string(b->backReserve);
    if (!b->parent.empty()) out += ":in=" + b->parent;
    // A block with no sub-buffers has a count of 1 and prints no mark. A parent gains one per
    // sub-buffer, so :r2 means one sub-buffer still holds it.
    if (b->refCount != 1) out += ":r" + std::to_string(b->refCount);
  }
  return out;
}

// One call and the whole state expected after it. For a refused call, free and used repeat the
// texts of the step before, which is how the tables demand that a failure changes nothing.
struct Step {
  const char* op;  // "alloc N size align kind", "sub N parent offset size", "sys N size offset", "free N", "reset"
  ErrorCode rc;
  const char* free;
  const char* used;
  // -1 skips the check. The signed 64-bit type leaves room for it beside the full uint32_t range.
  int64_t offset = -1;  // the offset written, when checked
};

// The steps build on one another: a scenario starts with an allocator of its own, and later steps
// refer to buffers from earlier ones.
struct Scenario {
  const char* name;
  uint32_t capacity;
  std::vector<Step> steps;
};

// Turns the text of a step into an allocator call and returns its code. Only alloc and sub pass
// out on; the other verbs leave the caller's value as it was. An unknown verb records a failure of
// its own, so a typo in a table cannot pass as an expected error.
ErrorCode run(gopt::L1Alloc& a, const std::string& op, uint32_t* out) {
  std::stringstream ss(op);
  std::string verb, name;
  ss >> verb;
  if (verb == "reset") return a.reset();
  ss >> name;
  if (verb == "alloc") {
    // 64 bits are needed to carry 18446744073709551608, which is 2^64 - 8, to the allocator. With
    // the free block at 32 and an alignment of 64, the start moves up by 32 bytes, and 32 plus
    // that size wraps to 24, which would seem to fit into 224.
    uint64_t size, align;
    // In the tables, 0 and 2 take space from the front and 1 and 3 from the back. With 2 and 3 the
    // alignment gap stays with the buffer; with 0 and 1 it returns to the free list.
    uint32_t kind;
    ss >> size >> align >> kind;
    return a.allocBuffer(name, size, align, out, static_cast<gopt::L1AllocType>(kind));
  }
  if (verb == "sub") {
    std::string parent;
    uint64_t offset, size;
    ss >> parent >> offset >> size;
    // The step text puts the offset before the size, while the call takes the size first. The
    // value written to out is where the parent begins, not the sub-buffer: S at offset 16 in P@0
    // reports 0, and Q at offset 0 in P@16 reports 16.
    return a.addSubBuffer(name, size, parent, offset, out);
  }
  if (verb == "sys") {
    uint64_t size;
    uint32_t offset;
    ss >> size >> offset;
    return a.addSystemBuffer(name, size, offset);
  }
  if (verb == "free") return a.freeBuffer(name);
  ADD_FAILURE() << "unknown step " << op;
  return gopt::GOPT_RT_ERROR;
}

class L1AllocTable : public ::testing::TestWithParam<Scenario> {};

TEST_P(L1AllocTable, StepsLeaveTheExpectedListsAndKeepTheInvariants) {
  const Scenario& sc = GetParam();
  gopt::Config cfg;
  gopt::L1Alloc a(cfg);
  a.setupInfo(goptTestInfo(sc.capacity));
  for (const Step& st : sc.steps) {
    // EXPECT lets later steps run after a mismatch, so the trace tells which step a message
    // belongs to.
    SCOPED_TRACE(st.op);
    // A marker above the 256 bytes the scenarios use, so no valid offset equals it. Finding it
    // unchanged after a failure shows that out was not written.
    uint32_t out = 0xFEEDu;
    EXPECT_EQ(run(a, st.op, &out), st.rc);
    EXPECT_EQ(freeText(a), st.free);
    EXPECT_EQ(useText(a), st.used);
    if (st.offset >= 0) {
      EXPECT_EQ(out, static_cast<uint32_t>(st.offset));
    }
    if (st.rc != gopt::GOPT_SUCCESS) {
      EXPECT_EQ(out, 0xFEEDu) << "offset written on failure";
    }
    // Checked after refused steps too; an empty string means that no invariant is broken.
    EXPECT_EQ(gopt::checkL1Alloc(a), "");
  }
}

// Two traces explain the numbers. From the front, with 8+248 free, 32 bytes at alignment 16 start
// at 16, and the 8 bytes before them are either freed again or kept as :f8. From the back, with
// 0+250 free, 250 - 32 = 218 rounds down to 208; the buffer ends at 240, and the 10 bytes up to
// 250 are kept as :b10 or stay free as 240+10. Freeing a buffer returns its reserve as well, which
// restores one block of 250.
const Scenario kScenarios[] = {
    {"ExactFitTakesTheWholeBlock", 256, {{"alloc A 256 16 0", gopt::GOPT_SUCCESS, "", "A@0+256", 0}}},
    {"FrontSlackGoesBackToTheFreeList",
     256,
     {{"sys S 8 0", gopt::GOPT_SUCCESS, "8+248", "S@0+8:sys"},
      {"alloc A 32 16 0", gopt::GOPT_SUCCESS, "8+8 48+208", "S@0+8:sys A@16+32", 16}}},
    {"FrontReserveStaysWithTheBufferAndComesBackWithIt",
     256,
     {{"sys S 8 0", gopt::GOPT_SUCCESS, "8+248", "S@0+8:sys"},
      {"alloc A 32 16 2", gopt::GOPT_SUCCESS, "48+208", "S@0+8:sys A@16+32:f8", 16},
      {"free A", gopt::GOPT_SUCCESS, "8+248", "S@0+8:sys"}}},
    {"AlignedStartRecordsNoFrontReserve",
     256,
     {{"alloc A 32 16 2", gopt::GOPT_SUCCESS, "32+224", "A@0+32", 0}}},
    {"BackFitRoundsDownAndKeepsTheGapAsBackReserve",
     256,
     {{"sys S 6 250", gopt::GOPT_SUCCESS, "0+250", "S@250+6:sys"},
      {"alloc A 32 16 3", gopt::GOPT_SUCCESS, "0+208", "A@208+32:b10 S@250+6:sys", 208},
      {"free A", gopt::GOPT_SUCCESS, "0+250", "S@250+6:sys"},
      {"alloc B 32 16 1", gopt::GOPT_SUCCESS, "0+208 240+10", "B@208+32 S@250+6:sys", 208}}},
    {"BackReserveOnlyWhenRoundingLeftAGap", 256, {{"alloc A 32 16 3", gopt::GOPT_SUCCESS, "0+224", "A@224+32", 224}}},
    {"BackFirstFitTakesTheLastFittingBlock",
     256,
     {{"sys S 16 64", gopt::GOPT_SUCCESS, "0+64 80+176", "S@64+16:sys"},
      {"alloc A 48 16 1", gopt::GOPT_SUCCESS, "0+64 80+128", "S@64+16:sys A@208+48", 208},
      {"alloc B 160 16 1", gopt::GOPT_L1_ALLOC_FAIL, "0+64 80+128", "S@64+16:sys A@208+48"},
      {"alloc C 64 16 1", gopt::GOPT_SUCCESS, "0+64 80+64", "S@64+16:sys C@144+64 A@208+48", 144}}},
    {"FreeingMergesWithBothNeighbours",
     256,
     {{"alloc A 64 16 0", gopt::GOPT_SUCCESS, "64+192", "A@0+64"},
      {"alloc B 64 16 0", gopt::GOPT_SUCCESS, "128+128", "A@0+64 B@64+64"},
      {"alloc C 64 16 0", gopt::GOPT_SUCCESS, "192+64", "A@0+64 B@64+64 C@128+64"},
      {"free A", gopt::GOPT_SUCCESS, "0+64 192+64", "B@64+64 C@128+64"},
      {"free C", gopt::GOPT_SUCCESS, "0+64 128+128", "B@64+64"},
      {"free B", gopt::GOPT_SUCCESS, "0+256", ""}}},
    {"SubBuffersShareTheirParentAndHoldIt",
     256,
     {{"alloc P 64 16 0", gopt::GOPT_SUCCESS, "64+192", "P@0+64"},
      {"sub S P 16 32", gopt::GOPT_SUCCESS, "64+192", "P@0+64:r2 S@16+32:in=P", 0},
      {"free P", gopt::GOPT_INVALID_BUFFER, "64+192", "P@0+64:r2 S@16+32:in=P"},
      {"free S", gopt::GOPT_SUCCESS, "64+192", "P@0+64"},
      {"free P", gopt::GOPT_SUCCESS, "0+256", ""}}},
    {"SubBufferOfASubBufferOrASystemRangeIsRefused",
     256,
     {{"sys X 16 0", gopt::GOPT_SUCCESS, "16+240", "X@0+16:sys"},
      {"sub Y X 0 8", gopt::GOPT_INVALID_BUFFER, "16+240", "X@0+16:sys"},
      {"alloc P 32 16 0", gopt::GOPT_SUCCESS, "48+208", "X@0+16:sys P@16+32"},
      {"sub Q P 0 16", gopt::GOPT_SUCCESS, "48+208", "X@0+16:sys P@16+32:r2 Q@16+16:in=P", 16},
      {"sub R Q 0 8", gopt::GOPT_INVALID_BUFFER, "48+208", "X@0+16:sys P@16+32:r2 Q@16+16:in=P"},
      {"sub Z nope 0 8", gopt::GOPT_INVALID_BUFFER, "48+208", "X@0+16:sys P@16+32:r2 Q@16+16:in=P"},
      {"sub Q P 0 8", gopt::GOPT_INVALID_BUFFER, "48+208", "X@0+16:sys P@16+32:r2 Q@16+16:in=P"},
      {"sub W P 0 0", gopt::GOPT_INVALID_VALUE, "48+208", "X@0+16:sys P@16+32:r2 Q@16+16:in=P"}}},
    {"SystemRangesSplitOrRemoveFreeBlocks",
     256,
     {{"sys S 16 64", gopt::GOPT_SUCCESS, "0+64 80+176", "S@64+16:sys"},
      {"sys T 64 0", gopt::GOPT_SUCCESS, "80+176", "T@0+64:sys S@64+16:sys"},
      {"sys U 16 240", gopt::GOPT_SUCCESS, "80+160", "T@0+64:sys S@64+16:sys U@240+16:sys"},
      {"sys V 1 256", gopt::GOPT_INVALID_VALUE, "80+160", "T@0+64:sys S@64+16:sys U@240+16:sys"},
      {"sys V 0 100", gopt::GOPT_INVALID_VALUE, "80+160", "T@0+64:sys S@64+16:sys U@240+16:sys"},
      {"sys S 16 100", gopt::GOPT_INVALID_BUFFER, "80+160", "T@0+64:sys S@64+16:sys U@240+16:sys"},
      {"free S", gopt::GOPT_INVALID_BUFFER, "80+160", "T@0+64:sys S@64+16:sys U@240+16:sys"}}},
    {"ResetKeepsOnlyTheSystemRanges",
     256,
     {{"sys S 16 64", gopt::GOPT_SUCCESS, "0+64 80+176", "S@64+16:sys"},
      {"alloc A 32 16 2", gopt::GOPT_SUCCESS, "32+32 80+176", "A@0+32 S@64+16:sys"},
      {"alloc B 32 16 3", gopt::GOPT_SUCCESS, "32+32 80+144", "A@0+32 S@64+16:sys B@224+32"},
      {"sub C B 0 16", gopt::GOPT_SUCCESS, "32+32 80+144", "A@0+32 S@64+16:sys B@224+32:r2 C@224+16:in=B"},
      {"reset", gopt::GOPT_SUCCESS, "0+64 80+176", "S@64+16:sys"}}},
    {"BadRequestsChangeNothing",
     256,
     {{"alloc A 32 16 0", gopt::GOPT_SUCCESS, "32+224", "A@0+32"},
      {"alloc B 0 16 0", gopt::GOPT_INVALID_VALUE, "32+224", "A@0+32"},
      {"alloc A 16 16 0", gopt::GOPT_INVALID_BUFFER, "32+224", "A@0+32"},
      {"alloc B 16 16 4", gopt::GOPT_L1_ALLOC_FAIL, "32+224", "A@0+32"},
      {"alloc B 16 0 0", gopt::GOPT_INVALID_VALUE, "32+224", "A@0+32"},
      {"alloc B 16 24 0", gopt::GOPT_INVALID_VALUE, "32+224", "A@0+32"},
      {"alloc B 225 16 0", gopt::GOPT_L1_ALLOC_FAIL, "32+224", "A@0+32"},
      // A size near 2^64 must not wrap the fit test into a match.
      {"alloc B 18446744073709551608 64 0", gopt::GOPT_L1_ALLOC_FAIL, "32+224", "A@0+32"},
      {"free nope", gopt::GOPT_INVALID_BUFFER, "32+224", "A@0+32"}}},
};

// The scenario name becomes part of the test name, so it has to be unique and may hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Scenarios, L1AllocTable, ::testing::ValuesIn(kScenarios),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(L1Alloc, SystemRangeBoundIsCheckedWithoutWrapping) {
  gopt::Config cfg;
  gopt::L1Alloc a(cfg);
  a.setupInfo(goptTestInfo(0x80000));
  // 0xFFFFFFF0 + 0x20 wraps to 0x10 in 32 bits, which would look as if it lay inside the 0x80000
  // bytes.
  EXPECT_EQ(a.addSystemBuffer("S", 0x20, 0xFFFFFFF0u), gopt::GOPT_INVALID_VALUE);
  // 0x7FF00 + 0x100 is exactly the capacity and still fits. Using the name S again also shows that
  // the refused call did not register it.
  EXPECT_EQ(a.addSystemBuffer("S", 0x100, 0x7FF00), gopt::GOPT_SUCCESS);
  EXPECT_EQ(gopt::checkL1Alloc(a), "");
}

TEST(L1Alloc, UsageSplitsNamedSystemFreeAndOther) {
  gopt::Config cfg;
  gopt::L1Alloc a(cfg);
  a.setupInfo(goptTestInfo(1024));
  ASSERT_EQ(a.addSystemBuffer("S", 64, 0), gopt::GOPT_SUCCESS);
  ASSERT_EQ(a.addSystemBuffer("T", 32, 992), gopt::GOPT_SUCCESS);
  uint32_t off;
  // S ends at 64, which is already aligned, so A takes 64 to 164 with no reserve. B then starts at
  // 176, skipping 12 bytes, and ends at 226.
  ASSERT_EQ(a.allocBuffer("A", 100, 16, &off, gopt::L1_ALLOC_FRONT_RESERVE), gopt::GOPT_SUCCESS);
  ASSERT_EQ(a.allocBuffer("B", 50, 16, &off, gopt::L1_ALLOC_FRONT), gopt::GOPT_SUCCESS);
  ASSERT_EQ(a.addSubBuffer("Bs", 10, "B", 0, &off), gopt::GOPT_SUCCESS);
  uint64_t other, named, system, free;
  // With no names given, the buffers A and B fall under other: 1024 - 96 - 778 free leaves 150.
  a.calculateUsage({}, other, named, system, free);
  EXPECT_EQ(named, 0u);
  EXPECT_EQ(system, 96u);
  EXPECT_EQ(free, 1024u - 96 - 100 - 50);  // B's alignment slack went back to the free list
  EXPECT_EQ(other, 1024u - system - free);
  // Named entries count once; a named system range leaves the system sum.
  a.calculateUsage({"B", "Bs", "B", "S", "nope"}, other, named, system, free);
  // Bs adds its 10 bytes on top of B's 50 although it lies inside B, and S adds 64, which gives
  // 124. The repeated B and the unknown name add nothing.
  EXPECT_EQ(named, 50u + 10 + 64);
  EXPECT_EQ(system, 32u);
  EXPECT_EQ(other, 1024u - named - system - free);
}

TEST(L1Alloc, DisplayListsFreeBlocksAndUsedBlocksWithReserves) {
  gopt::Config cfg;
  // With every log bit off, only the verbose argument can make display write.
  cfg.logMask = 0;
  gopt::L1Alloc a(cfg);
  a.setupInfo(goptTestInfo(256));
  uint32_t off;
  ASSERT_EQ(a.addSystemBuffer("S", 8, 0), gopt::GOPT_SUCCESS);
  ASSERT_EQ(a.allocBuffer("A", 32, 16, &off, gopt::L1_ALLOC_FRONT_RESERVE), gopt::GOPT_SUCCESS);
  ASSERT_EQ(a.allocBuffer("B", 16, 16, &off, gopt::L1_ALLOC_BACK_RESERVE), gopt::GOPT_SUCCESS);
  LogCapture cap;
  a.display(false);
  EXPECT_TRUE(cap.lines().empty()) << "display without verbose or the debug bit";
  // The same capture serves both calls, since the first one must have left it empty.
  a.display(true);
  // A is aligned from 8 up to 16, and its reserve gets a line of its own ahead of the buffer. B
  // ends at 256 and starts at 240, already aligned, so it has no reserve line. Used is 8 + 8 + 32
  // + 16 = 64, reserve included.
  std::vector<std::string> want = {
      "\n",
      " ---- FreeList ---- \n",
      "  (used: 64, free:192)\n",
      "  BeginAddr=0x30, EndAddr=0xf0, Size=192\n",
      "\n",
      " ---- UseMap ---- \n",
      "  BeginAddr=0x0, EndAddr=0x8, Size=8, BufferName=S\n",
      "  BeginAddr=0x8, EndAddr=0x10, Size=8, BufferName=A:front_reserve\n",
      "  BeginAddr=0x10, EndAddr=0x30, Size=32, BufferName=A\n",
      "  BeginAddr=0xf0, EndAddr=0x100, Size=16, BufferName=B\n",
      " ---------------- \n",
  };
  std::vector<std::string> got;
  for (const OzLogLine& l : cap.lines()) {
    EXPECT_EQ(l.tag, "ozel_runtime");
    EXPECT_EQ(l.priority, ANDROID_LOG_INFO);
    got.push_back(l.text);
  }
  EXPECT_EQ(got, want);
}

}  // namespace
