// The ITCM and TCM bump allocator: alignment per location, exact fits, refusals with their lines,
// sub-buffers, sizes that would wrap in 32 bits, and the display.
#include <stdint.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gopt_graph.h"
#include "log_capture.h"
#include "simple_alloc.h"

namespace {

// Runs gopt::SimpleAlloc on a device cut down to 256 bytes per location by default, so that
// offsets and remainders can be worked out by hand. Alloc ties an allocator to the config and
// device it reads, and logTexts turns captured log lines into strings to compare. Space taken in a
// location adds up within one allocator, so a test that needs an untouched location builds a new
// one. Refusals are checked by their result and messages, and by the state they leave behind.
gopt::OZEL2Info smallInfo(uint32_t itcm = 0x100, uint32_t tcm = 0x100) {
  gopt::OZEL2Info info = goptTestInfo();
  info.itcmCapacity = itcm;
  info.itcmReservedSize = 0x400;
  info.tcmCapacity = tcm;
  return info;
}

// An allocator with its settings: the log mask and the device description it reads.
struct Alloc {
  // The default argument is a temporary that is gone once the object is built, so the allocator is
  // given the member copies cfg and info, which live as long as it does.
  explicit Alloc(uint32_t mask = 0, const gopt::OZEL2Info& i = smallInfo()) : cfg(withMask(mask)), info(i), a(cfg, info) {}
  static gopt::Config withMask(uint32_t mask) {
    gopt::Config c;
    c.logMask = mask;
    return c;
  }
  // Members are initialized in declaration order, whatever the initializer list says, so cfg and
  // info must stay above a, whose constructor receives them.
  const gopt::Config cfg;
  const gopt::OZEL2Info info;
  gopt::SimpleAlloc a;
};

// One space joins tag and text, so a text that itself starts with a space shows two in the
// expected strings, as in the UseMap lines.
std::vector<std::string> logTexts(const LogCapture& cap) {
  std::vector<std::string> out;
  for (const OzLogLine& l : cap.lines()) out.push_back(l.tag + " " + l.text);
  return out;
}

TEST(SimpleAlloc, OneByteTakesTheLocationsAlignment) {
  Alloc t;
  gopt::SimpleAlloc& a = t.a;
  struct Case {
    const char* location;
    uint32_t second;
  } cases[] = {{"TCM", 16}, {"ITCM", 32}};
  for (const Case& c : cases) {
    // Neither expected offset equals this start value, so the check for 0 proves that the call
    // wrote off.
    uint32_t off = 0xFFFF;
    ASSERT_EQ(a.allocBuffer("x", &off, 1, c.location), gopt::GOPT_SUCCESS);
    EXPECT_EQ(off, 0u);
    ASSERT_EQ(a.allocBuffer("y", &off, 1, c.location), gopt::GOPT_SUCCESS);
    EXPECT_EQ(off, c.second) << c.location;
    // TCM leaves 256 - 32 = 224 and ITCM 256 - 64 = 192. One allocator serves both cases and both
    // locations start at 0, so their space is counted separately.
    EXPECT_EQ(a.remaining(c.location), 0x100u - 2 * c.second);
    EXPECT_EQ(a.buffers(c.location)->at(0).size, c.second) << "the record holds the aligned size";
  }
}

TEST(SimpleAlloc, AlignedSizes) {
  Alloc t;
  gopt::SimpleAlloc& a = t.a;
  EXPECT_EQ(a.getAlignedSize(0, "ITCM"), 0u);
  EXPECT_EQ(a.getAlignedSize(33, "ITCM"), 64u);
  EXPECT_EQ(a.getAlignedSize(33, "TCM"), 48u);
  EXPECT_EQ(a.getAlignedSize(33, "L1"), 33u);
  // 0xFFFFFFFF + 31 is 0x10000001E, and clearing the low five bits gives 0x100000000; cut to 32
  // bits that would be 0.
  EXPECT_EQ(a.getAlignedSize(0xFFFFFFFFu, "ITCM"), 0x100000000u) << "no 32-bit wrap to 0";
  // The limit is 0x7FFFFFFFFFFFFFE0, and twice that is 0xFFFFFFFFFFFFFFC0, still below UINT64_MAX.
  EXPECT_EQ(a.getAlignedSize(UINT64_MAX, "ITCM"), (UINT64_MAX >> 1) & ~uint64_t{31}) << "saturated";
  EXPECT_LT(a.getAlignedSize(UINT64_MAX, "ITCM") * 2, UINT64_MAX) << "two of them still add up";
}

TEST(SimpleAlloc, ExactFitLeavesNothingAndOneByteMoreFailsWithItsLines) {
  Alloc ta(gopt::kLogMaskError), tb(gopt::kLogMaskError);
  gopt::SimpleAlloc &a = ta.a, &b = tb.a;
  uint32_t off = 0;
  // 0xF1 is 241 and rounds up to 256, the whole TCM. Below, 0x101 is 257 and rounds to 272, more
  // than even the untouched allocator b can hold.
  ASSERT_EQ(a.allocBuffer("a", &off, 0xF1, "TCM"), gopt::GOPT_SUCCESS);
  EXPECT_EQ(a.remaining("TCM"), 0u);
  LogCapture cap;
  testing::internal::CaptureStderr();
  off = 0x77;
  EXPECT_EQ(b.allocBuffer("b", &off, 0x101, "TCM"), gopt::GOPT_INVALID_VALUE);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[GOPT_ERR] gopt/simple_alloc:37 GOPT_INVALID_VALUE\n");
  EXPECT_EQ(logTexts(cap), std::vector<std::string>{"ozel_runtime [GOPT_ERR] allocBuffer: err = GOPT_INVALID_VALUE, "
                                                    "invalid simpleAlloc(TCM) size, not enough space!\n"});
  EXPECT_EQ(off, 0x77u);
  EXPECT_EQ(b.remaining("TCM"), 0x100u);
  // A refused first allocation creates no list for the location, hence a null pointer and not an
  // empty list.
  EXPECT_EQ(b.buffers("TCM"), nullptr);
}

// A size of 2^32 + 1 rounds to 16 in 32 bits and would pass; in 64 bits it is refused.
TEST(SimpleAlloc, SizesPastFourGiBAreRefused) {
  // Each capacity is the highest 32-bit multiple of its location's alignment. UINT64_MAX - 3
  // covers the other wrap: adding 31 or 15 to it overflows 64 bits, and without saturation the
  // rounded size would be 0.
  for (const char* location : {"TCM", "ITCM"})
    for (uint64_t size : {uint64_t{1} << 32 | 1, UINT64_MAX - 3}) {
      Alloc t(0, smallInfo(0xFFFFFFE0u, 0xFFFFFFF0u));
      gopt::SimpleAlloc& a = t.a;
      uint32_t off = 0;
      testing::internal::CaptureStderr();
      EXPECT_EQ(a.allocBuffer("huge", &off, size, location), gopt::GOPT_INVALID_VALUE) << location << " " << size;
      testing::internal::GetCapturedStderr();
      ASSERT_EQ(a.allocBuffer("small", &off, 16, location), gopt::GOPT_SUCCESS);
      EXPECT_EQ(off, 0u) << "nothing was taken";
    }
}

TEST(SimpleAlloc, UnknownLocationsFailLoudlyForBuffersAndSilentlyForSubBuffers) {
  Alloc t(gopt::kLogMaskError);
  gopt::SimpleAlloc& a = t.a;
  uint32_t off = 5;
  LogCapture cap;
  testing::internal::CaptureStderr();
  EXPECT_EQ(a.allocBuffer("x", &off, 16, "L1"), gopt::GOPT_INVALID_VALUE);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[GOPT_ERR] gopt/simple_alloc:33 GOPT_INVALID_VALUE\n");
  EXPECT_EQ(logTexts(cap), std::vector<std::string>{"ozel_runtime [GOPT_ERR] allocBuffer: err = GOPT_INVALID_VALUE, "
                                                    "invalid simpleAlloc(L1) location!\n"});
  cap.clear();
  testing::internal::CaptureStderr();
  EXPECT_EQ(a.addSubBuffer("s", &off, 8, "L1", "x", 0), gopt::GOPT_INVALID_VALUE);
  EXPECT_EQ(a.addSubBuffer("s", &off, 8, "TCM", "x", 0), gopt::GOPT_INVALID_VALUE) << "TCM has no list yet";
  // This gives TCM a list, so the next refusal comes from the unknown parent name and not from a
  // missing list.
  ASSERT_EQ(a.allocBuffer("p", &off, 16, "TCM"), gopt::GOPT_SUCCESS);
  EXPECT_EQ(a.addSubBuffer("s", &off, 8, "TCM", "nobody", 0), gopt::GOPT_INVALID_VALUE);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(cap.lines().empty());
  EXPECT_EQ(a.remaining("L1"), 0u);
}

TEST(SimpleAlloc, SubBuffersAnswerTheirParentsOffsetAndTakeNoSpace) {
  Alloc t(gopt::kLogMaskGoptDebug);
  gopt::SimpleAlloc& a = t.a;
  uint32_t off = 0;
  // 20 bytes take 32, which puts parent at 0x20 and lets the checks below tell its offset from 0.
  ASSERT_EQ(a.allocBuffer("first", &off, 20, "ITCM"), gopt::GOPT_SUCCESS);
  ASSERT_EQ(a.allocBuffer("parent", &off, 0x40, "ITCM"), gopt::GOPT_SUCCESS);
  ASSERT_EQ(off, 0x20u);
  uint32_t sub = 0;
  ASSERT_EQ(a.addSubBuffer("child", &sub, 8, "ITCM", "parent", 0x18), gopt::GOPT_SUCCESS);
  // The caller gets the parent's start, 0x20; only the record adds the offset within the parent,
  // 0x20 + 0x18 = 0x38.
  EXPECT_EQ(sub, 0x20u);
  EXPECT_EQ(a.remaining("ITCM"), 0x100u - 0x60);
  const gopt::SimpleBuffer& rec = a.buffers("ITCM")->back();
  EXPECT_EQ(rec.offset, 0x38u);
  EXPECT_EQ(rec.size, 8u);
  EXPECT_TRUE(rec.isSub);
  // An offset in the parent near 2^32 keeps its record past the parent instead of wrapping.
  ASSERT_EQ(a.addSubBuffer("far", &sub, 8, "ITCM", "parent", 0xFFFFFFF0u), gopt::GOPT_SUCCESS);
  // 0x20 + 0xFFFFFFF0 = 0x100000010; a 32-bit sum would give 0x10, inside first.
  EXPECT_EQ(a.buffers("ITCM")->back().offset, 0x100000010u);
  LogCapture cap;
  a.simpleBufferDisplay("ITCM", false);
  // Used size counts 32 + 64 = 96 and leaves out both sub-buffers, so free size is 256 - 96 = 160.
  // The superloop range ends at the 0x400 that smallInfo sets as itcmReservedSize.
  EXPECT_EQ(logTexts(cap), (std::vector<std::string>{
                               "ozel_runtime [GOPT_DBG] ITCM memory display\n",
                               "ozel_runtime  ---- UseMap ---- \n",
                               "ozel_runtime   BeginOffset=0x0, EndOffset=0x20, Size=32, BufferName=first\n",
                               "ozel_runtime   BeginOffset=0x20, EndOffset=0x60, Size=64, BufferName=parent\n",
                               "ozel_runtime   BeginOffset=0x38, EndOffset=0x40, Size=8, BufferName=child\n",
                               "ozel_runtime   BeginOffset=0x100000010, EndOffset=0x100000018, Size=8, BufferName=far\n",
                               "ozel_runtime  ---------------- \n",
                               "ozel_runtime   ITCM SUMMARY\n",
                               "ozel_runtime   total used size=96\n",
                               "ozel_runtime   free size=160\n",
                               "ozel_runtime   superloop BeginAddr=0x0, EndAddr=0x400, size=1024\n",
                           }));
}

TEST(SimpleAlloc, DisplayFollowsTheDebugBitAlone) {
  for (uint32_t mask : {0u, gopt::kLogMaskError | gopt::kLogMaskWarning, gopt::kLogMaskGoptDebug}) {
    Alloc t(mask);
    gopt::SimpleAlloc& a = t.a;
    for (bool verbose : {false, true}) {
      LogCapture cap;
      a.simpleBufferDisplay("TCM", verbose);
      a.simpleBufferDisplay("DRAM", verbose);
      if (mask != gopt::kLogMaskGoptDebug) {
        EXPECT_TRUE(cap.lines().empty()) << mask;
        continue;
      }
      // Both values of verbose must give these same lines. DRAM is displayed with zero sizes and
      // not refused, and neither location gets the superloop lines seen for ITCM.
      EXPECT_EQ(logTexts(cap), (std::vector<std::string>{
                                   "ozel_runtime [GOPT_DBG] TCM memory display\n",
                                   "ozel_runtime  ---- UseMap ---- \n",
                                   "ozel_runtime  ---------------- \n",
                                   "ozel_runtime   TCM SUMMARY\n",
                                   "ozel_runtime   total used size=0\n",
                                   "ozel_runtime   free size=256\n",
                                   "ozel_runtime [GOPT_DBG] DRAM memory display\n",
                                   "ozel_runtime  ---- UseMap ---- \n",
                                   "ozel_runtime  ---------------- \n",
                                   "ozel_runtime   DRAM SUMMARY\n",
                                   "ozel_runtime   total used size=0\n",
                                   "ozel_runtime   free size=0\n",
                               }));
    }
  }
}

}  // namespace
