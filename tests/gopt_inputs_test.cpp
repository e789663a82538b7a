// Registration of buffers, life cycles, kernels and commands: each refused input gives its code,
// its error lines (standard error and, with the error bit, the Android line) and leaves the
// tables as they were.
#include <stdint.h>

#include <functional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gopt_graph.h"
#include "log_capture.h"

namespace {

using gopt::ErrorCode;

// A small batch: DRAM "D" (64 bytes), L1 "L" (128), fixed range "S", kernel "k" and a copy "c0"
// completed by event 0.
class Inputs {
 public:
  // The buffers come first because the copy looks up "D" and "L" by name. The closing arguments 72
  // and 81 are buffer ids that later tests find again in the launch bindings. Checks use EXPECT,
  // as gtest's ASSERT macros return from the function and cannot stand in a constructor.
  Inputs() : g(errorConfig()) {
    EXPECT_EQ(s().addMemBuffer("D", gopt::BUFFER_DRAM, 64, 16, "", 0, true, true, 72), gopt::GOPT_SUCCESS);
    EXPECT_EQ(s().addMemBuffer("L", gopt::BUFFER_L1, 128, 16, "", 0, true, true, 81), gopt::GOPT_SUCCESS);
    EXPECT_EQ(s().addSystemBuffer(0, "S", gopt::BUFFER_L1, 16, false, false, 0), gopt::GOPT_SUCCESS);
    EXPECT_EQ(g.ensureKernel(), gopt::GOPT_SUCCESS);
    EXPECT_EQ(s().addCopyBuffer(ev(0), "c0", {"D"}, {"L"}, gopt::CmdInfo::make(5, 0, false, false, false), 0, nullptr),
              gopt::GOPT_SUCCESS);
  }
  // Static because it supplies the argument that constructs g, before the object is complete.
  static gopt::Config errorConfig() {
    gopt::Config c;
    c.logMask = gopt::kLogMaskError;
    return c;
  }
  gopt::Scheduler& s() { return g.s(); }
  // Index 0 is the event taken by "c0". A test that needs a free or unknown event picks another
  // index.
  static cl_event ev(uint64_t i) { return goptFakeEvent(i); }
  static cl_kernel k() { return goptFakeKernel(0); }

  GoptGraph g;
};

// One row of the table. The call runs against a freshly built Inputs, so rows do not depend on
// each other or on their order. The text of rc is also looked up to build the expected standard
// error line, so a row does not repeat it.
struct Refusal {
  const char* name;
  std::function<ErrorCode(Inputs&)> call;
  ErrorCode rc;
  const char* android;   // the Android line, or nullptr for none
  int stderrLines;       // 2 where a callee reported first
};

// With kL44 the first dimension divides (8 / 4) and the second does not (6 % 4 = 2), so the
// message has to name index 1.
const uint64_t kG86[2] = {8, 6};
const uint64_t kL44[2] = {4, 4};
// Serves as the global size in one row and as the local size in another, paired with kL1 so that a
// single value is wrong.
const uint64_t kG0[1] = {0};
const uint64_t kL1[1] = {1};
// Four valid entries, so the dimension count is the sole fault.
const uint64_t kG4[4] = {1, 1, 1, 1};

// Some rows pin the order of checks: SystemSizeBeforeType has a zero size and a wrong type, and
// the size is reported; CopyFromAnUnknownBuffer names unknown buffers on both sides, and the
// source is reported. Others pin limits: 0x7FF00 + 0x101 ends at 0x80001, one byte past 0x80000,
// and 0xFFFFFFF0 + 0x20 would wrap to 0x10 in 32 bits and look like a small range. Reordering the
// checks behind them changes the expected messages.
const Refusal kRefusals[] = {
    {"BufferSizeZero", [](Inputs& t) { return t.s().addMemBuffer("X", gopt::BUFFER_DRAM, 0, 16, "", 0, 1, 1, 0); },
     gopt::GOPT_INVALID_VALUE, "[GOPT_ERR] addMemBuffer: err = GOPT_INVALID_VALUE, invalid buffer size = 0!\n", 1},
    {"BufferTypeFive",
     [](Inputs& t) { return t.s().addMemBuffer("X", static_cast<gopt::BufferType>(5), 16, 16, "", 0, 1, 1, 0); },
     gopt::GOPT_INVALID_VALUE, "[GOPT_ERR] addMemBuffer: err = GOPT_INVALID_VALUE, invalid buffer type!\n", 1},
    {"BufferAlignmentZero", [](Inputs& t) { return t.s().addMemBuffer("X", gopt::BUFFER_DRAM, 16, 0, "", 0, 1, 1, 0); },
     gopt::GOPT_INVALID_VALUE, "[GOPT_ERR] addMemBuffer: err = GOPT_INVALID_VALUE, invalid buffer alignment = 0!\n", 1},
    {"BufferAlignmentNotAPowerOfTwo",
     [](Inputs& t) { return t.s().addMemBuffer("X", gopt::BUFFER_DRAM, 16, 48, "", 0, 1, 1, 0); },
     gopt::GOPT_INVALID_VALUE, "[GOPT_ERR] addMemBuffer: err = GOPT_INVALID_VALUE, invalid buffer alignment = 48!\n",
     1},
    {"BufferNameTaken", [](Inputs& t) { return t.s().addMemBuffer("D", gopt::BUFFER_DRAM, 32, 16, "", 0, 1, 1, 0); },
     gopt::GOPT_ADD_BUFFER_FAIL, "[GOPT_ERR] addMemBuffer: err = GOPT_ADD_BUFFER_FAIL, D has already inserted!\n", 1},
    {"SystemSizeBeforeType",
     [](Inputs& t) { return t.s().addSystemBuffer(0, "X", gopt::BUFFER_TCM, 0, 0, 0, 0); }, gopt::GOPT_INVALID_VALUE,
     "[GOPT_ERR] addSystemBuffer: err = GOPT_INVALID_VALUE, invalid buffer size = 0!\n", 1},
    {"SystemTypeNotL1", [](Inputs& t) { return t.s().addSystemBuffer(0, "X", gopt::BUFFER_TCM, 16, 0, 0, 0); },
     gopt::GOPT_INVALID_VALUE, "[GOPT_ERR] addSystemBuffer: err = GOPT_INVALID_VALUE, invalid buffer type!\n", 1},
    {"SystemPastTheEnd", [](Inputs& t) { return t.s().addSystemBuffer(0x7FF00, "X", gopt::BUFFER_L1, 0x101, 0, 0, 0); },
     gopt::GOPT_INVALID_VALUE, "[GOPT_ERR] addSystemBuffer: err = GOPT_INVALID_VALUE, invalid buffer address and size!\n",
     1},
    {"SystemSumWouldWrap",
     [](Inputs& t) { return t.s().addSystemBuffer(0xFFFFFFF0u, "X", gopt::BUFFER_L1, 0x20, 0, 0, 0); },
     gopt::GOPT_INVALID_VALUE, "[GOPT_ERR] addSystemBuffer: err = GOPT_INVALID_VALUE, invalid buffer address and size!\n",
     1},
    {"SystemNameTaken", [](Inputs& t) { return t.s().addSystemBuffer(64, "L", gopt::BUFFER_L1, 16, 0, 0, 0); },
     gopt::GOPT_ADD_BUFFER_FAIL, "[GOPT_ERR] addSystemBuffer: err = GOPT_ADD_BUFFER_FAIL, L has already inserted!\n", 1},
    {"LifeCycleOfADramBuffer",
     [](Inputs& t) {
       // The event is known and both counts are 1, so the refusal comes from the buffer: one in
       // DRAM has no life entry.
       cl_event e = t.ev(0);
       return t.s().addBufferLifeCycles("D", &e, &e, 1, 1);
     },
     gopt::GOPT_INVALID_BUFFER, "[GOPT_ERR] addBufferLifeCycles: err = GOPT_INVALID_BUFFER, invalid buffer name!\n", 1},
    {"LifeCycleOfAFixedRange",
     [](Inputs& t) {
       // "S" does lie in L1, yet it is refused like a DRAM buffer. What counts is the life entry,
       // which fixed ranges do not get.
       cl_event e = t.ev(0);
       return t.s().addBufferLifeCycles("S", &e, &e, 1, 1);
     },
     gopt::GOPT_INVALID_BUFFER, "[GOPT_ERR] addBufferLifeCycles: err = GOPT_INVALID_BUFFER, invalid buffer name!\n", 1},
    {"LifeCycleWithoutEnds",
     [](Inputs& t) {
       // Both pointers are valid and one start is given; a count of 0 on either list's side is
       // tested here through the ends.
       cl_event e = t.ev(0);
       return t.s().addBufferLifeCycles("L", &e, &e, 1, 0);
     },
     gopt::GOPT_INVALID_EVENT, "[GOPT_ERR] addBufferLifeCycles: err = GOPT_INVALID_EVENT, invalid number of events!\n", 1},
    {"LifeCycleWithAnUnknownEvent",
     [](Inputs& t) {
       // The start is known and the end is not, so the second list has to be checked too.
       // checkEvents prints a line and its caller prints another on standard error, while the
       // Android log gets the line of checkEvents alone.
       cl_event s = t.ev(0), e = t.ev(9);
       return t.s().addBufferLifeCycles("L", &s, &e, 1, 1);
     },
     gopt::GOPT_INVALID_EVENT, "[GOPT_ERR] checkEvents: err = GOPT_INVALID_EVENT, invalid event object!\n", 2},
    {"LifeCycleWithANullList", [](Inputs& t) { return t.s().addBufferLifeCycles("L", nullptr, nullptr, 1, 1); },
     gopt::GOPT_INVALID_EVENT, "[GOPT_ERR] checkEvents: err = GOPT_INVALID_EVENT, invalid event list!\n", 2},
    {"KernelNameMismatch",
     [](Inputs& t) {
       // The handle belongs to the kernel the fixture has registered. The function name is
       // compared with the kernel object, so a known handle does not excuse a wrong name.
       uint8_t key[16] = {0};
       return t.s().createKernel(t.k(), "other", 1, key);
     },
     gopt::GOPT_INVALID_VALUE,
     "[GOPT_ERR] createKernel: err = GOPT_INVALID_VALUE, the function name doesn't match the kernel object!\n", 1},
    {"MemSizeOfAnUnknownKernel",
     [](Inputs& t) { return t.s().setKernelMemSize(goptFakeKernel(5), 0, 0, 0, 0, 0, 0, 0, 0, 0, 64); },
     gopt::GOPT_INVALID_KERNEL, "[GOPT_ERR] setKernelMemSize: err = GOPT_INVALID_KERNEL, invalid kernel object!\n", 1},
    {"ProgramSizeZero", [](Inputs& t) { return t.s().setKernelMemSize(t.k(), 0, 0, 0, 0, 0, 0, 0, 0, 0, 0); },
     gopt::GOPT_INVALID_VALUE, "[GOPT_ERR] setKernelMemSize: err = GOPT_INVALID_VALUE, invalid kernel program size = 0!\n",
     1},
    {"ArgTypeOfAnUnknownKernel", [](Inputs& t) { return t.s().setKernelArgType(goptFakeKernel(5), 1); },
     gopt::GOPT_INVALID_KERNEL, "[GOPT_ERR] setKernelArgType: err = GOPT_INVALID_KERNEL, invalid kernel object!\n", 1},
    {"ArgOfAnUnknownKernel",
     [](Inputs& t) { return t.s().setKernelArg(goptFakeKernel(5), "a", gopt::MEM_GLOBAL, 64, "D"); },
     gopt::GOPT_INVALID_KERNEL, "[GOPT_ERR] setKernelArg: err = GOPT_INVALID_KERNEL, invalid kernel object!\n", 1},
    {"GlobalArgWithoutBuffer", [](Inputs& t) { return t.s().setKernelArg(t.k(), "a", gopt::MEM_GLOBAL, 64, ""); },
     gopt::GOPT_INVALID_BUFFER, "[GOPT_ERR] setKernelArg: err = GOPT_INVALID_BUFFER, invalid input buffer name!\n", 1},
    {"ArgSizeDiffersFromBuffer",
     [](Inputs& t) { return t.s().setKernelArg(t.k(), "a", gopt::MEM_GLOBAL, 128, "D"); }, gopt::GOPT_INVALID_VALUE,
     "[GOPT_ERR] setKernelArg: err = GOPT_INVALID_VALUE, inconsistent buffer size!\n", 1},
    {"ArgMemTypeNone", [](Inputs& t) { return t.s().setKernelArg(t.k(), "a", gopt::MEM_NONE, 64, "D"); },
     gopt::GOPT_INVALID_VALUE, "[GOPT_ERR] setKernelArg: err = GOPT_INVALID_VALUE, invalid buffer memory type!\n", 1},
    {"CopyFromAnUnknownBuffer",
     [](Inputs& t) { return t.s().addCopyBuffer(t.ev(1), "c", {"D", "Q"}, {"Z"}, {}, 0, nullptr); },
     gopt::GOPT_INVALID_BUFFER, "[GOPT_ERR] addCopyBuffer: err = GOPT_INVALID_BUFFER, invalid source buffer(Q)!\n", 1},
    {"CopyToAnUnknownBuffer", [](Inputs& t) { return t.s().addCopyBuffer(t.ev(1), "c", {"D"}, {"Z"}, {}, 0, nullptr); },
     gopt::GOPT_INVALID_BUFFER, "[GOPT_ERR] addCopyBuffer: err = GOPT_INVALID_BUFFER, invalid destination buffer(Z)!\n",
     1},
    {"CopyWaitingForAnUnknownEvent",
     [](Inputs& t) {
       // Empty source and destination lists are no fault: the row after this one also passes them
       // and gets as far as the check of its own event. That leaves the unknown event waited for
       // as the reason here.
       cl_event w = t.ev(7);
       return t.s().addCopyBuffer(t.ev(1), "c", {}, {}, {}, 1, &w);
     },
     gopt::GOPT_INVALID_EVENT, "[GOPT_ERR] checkEvents: err = GOPT_INVALID_EVENT, invalid event object!\n", 2},
    {"CopyWithATakenEvent", [](Inputs& t) { return t.s().addCopyBuffer(t.ev(0), "c", {}, {}, {}, 0, nullptr); },
     gopt::GOPT_ENQUEUE_FAIL,
     "[GOPT_ERR] addCopyBuffer: err = GOPT_ENQUEUE_FAIL, event object has already been add to enqueue command!\n", 1},
    {"NdrGlobalNotDividedByLocal",
     [](Inputs& t) { return t.s().addNdr(t.ev(1), "k:n", t.k(), 2, nullptr, kG86, kL44, {}, 0, nullptr); },
     gopt::GOPT_INVALID_VALUE,
     "[GOPT_ERR] addNdr: err = GOPT_INVALID_VALUE, invalid global_work_size[1] and local_work_size[1]!\n", 1},
    {"NdrGlobalZero", [](Inputs& t) { return t.s().addNdr(t.ev(1), "k:n", t.k(), 1, nullptr, kG0, kL1, {}, 0, nullptr); },
     gopt::GOPT_INVALID_VALUE, "[GOPT_ERR] addNdr: err = GOPT_INVALID_VALUE, invalid global_work_size[0] = 0!\n", 1},
    {"NdrLocalZero", [](Inputs& t) { return t.s().addNdr(t.ev(1), "k:n", t.k(), 1, nullptr, kL1, kG0, {}, 0, nullptr); },
     gopt::GOPT_INVALID_VALUE, "[GOPT_ERR] addNdr: err = GOPT_INVALID_VALUE, invalid local_work_size[0] = 0!\n", 1},
    {"NdrFourDimensions",
     [](Inputs& t) { return t.s().addNdr(t.ev(1), "k:n", t.k(), 4, nullptr, kG4, kG4, {}, 0, nullptr); },
     gopt::GOPT_INVALID_VALUE, "[GOPT_ERR] addNdr: err = GOPT_INVALID_VALUE, invalid work_dim = 4!\n", 1},
    {"NdrWithoutSizeLists",
     [](Inputs& t) { return t.s().addNdr(t.ev(1), "k:n", t.k(), 1, nullptr, nullptr, nullptr, {}, 0, nullptr); },
     gopt::GOPT_INVALID_VALUE, "[GOPT_ERR] addNdr: err = GOPT_INVALID_VALUE, invalid work size list!\n", 1},
    {"NdrNameStartsWithColon",
     [](Inputs& t) { return t.s().addNdr(t.ev(1), ":n", t.k(), 0, nullptr, nullptr, nullptr, {}, 0, nullptr); },
     gopt::GOPT_INVALID_VALUE, "[GOPT_ERR] addNdr: err = GOPT_INVALID_VALUE, invalid ndr name = :n!\n", 1},
    {"NdrNameWithoutColon",
     [](Inputs& t) { return t.s().addNdr(t.ev(1), "kn", t.k(), 0, nullptr, nullptr, nullptr, {}, 0, nullptr); },
     gopt::GOPT_INVALID_VALUE, "[GOPT_ERR] addNdr: err = GOPT_INVALID_VALUE, invalid ndr name = kn!\n", 1},
    {"NdrOfAnUnknownKernel",
     [](Inputs& t) {
       // Dimension 0 with null size lists is a valid launch, and the name has its colon, so the
       // unknown kernel is what gets refused.
       return t.s().addNdr(t.ev(1), "k:n", goptFakeKernel(5), 0, nullptr, nullptr, nullptr, {}, 0, nullptr);
     },
     gopt::GOPT_INVALID_KERNEL, "[GOPT_ERR] addNdr: err = GOPT_INVALID_KERNEL, invalid kernel object!\n", 1},
    {"NdrWithATakenEvent",
     [](Inputs& t) { return t.s().addNdr(t.ev(0), "k:n", t.k(), 0, nullptr, nullptr, nullptr, {}, 0, nullptr); },
     gopt::GOPT_ENQUEUE_FAIL,
     "[GOPT_ERR] addNdr: err = GOPT_ENQUEUE_FAIL, event object has already been add to enqueue command!\n", 1},
};

// Holds no state of its own. The test body builds its Inputs, so the class serves just to carry
// the parameter.
class InputRefusals : public ::testing::TestWithParam<Refusal> {};

// Takes the table sizes, makes the one refused call, then compares the code, both log outputs and
// the sizes. A refusal that registers something before it returns shows up as a changed count.
TEST_P(InputRefusals, GiveTheirCodeAndLinesAndRegisterNothing) {
  const Refusal& r = GetParam();
  Inputs t;
  // Taken after the fixture has registered its own buffers, copy and event, so these are the
  // baseline and not zero.
  const size_t buffers = t.s().buffers().size(), commands = t.s().commands().size();
  const size_t events = t.s().eventCount(), lifeEntries = t.s().lifeMap().size();
  // Both captures start after the fixture is built, so what they hold was written by the refused
  // call.
  LogCapture cap;
  testing::internal::CaptureStderr();
  EXPECT_EQ(r.call(t), r.rc);
  const std::string err = testing::internal::GetCapturedStderr();
  const std::string name = gopt::getErrorString(r.rc);
  // The digits stand for a source line number, left open so that edits to the code under test do
  // not break the table. The module name and the error text are fixed.
  const std::regex line("\\[GOPT_ERR\\] gopt/gopt_inputs:[0-9]+ " + name + "\n");
  std::string want;
  // Lines are counted as a string of marks: a row with stderrLines 2 wants "xx". A mismatch then
  // prints as two short strings beside the full output.
  for (int i = 0; i < r.stderrLines; ++i) want += "x";
  std::string got;
  std::string rest = err;
  std::smatch m;
  // match_continuous ties a match to the start of the remaining text. A foreign line therefore
  // ends the loop instead of being skipped, and stays in rest, where the check for an empty
  // remainder finds it.
  while (std::regex_search(rest, m, line, std::regex_constants::match_continuous)) {
    got += "x";
    // m points into rest, so it is stale once rest is replaced; the next search fills it anew.
    rest = m.suffix();
  }
  EXPECT_EQ(got, want) << err;
  EXPECT_EQ(rest, "") << err;
  std::vector<std::string> android;
  for (const OzLogLine& l : cap.lines()) {
    EXPECT_EQ(l.tag, "ozel_edma_s");
    EXPECT_EQ(l.priority, ANDROID_LOG_ERROR);
    android.push_back(l.text);
  }
  // Exactly one Android line is wanted, also for the rows that print two lines on standard error.
  EXPECT_EQ(android, std::vector<std::string>{r.android});
  EXPECT_EQ(t.s().buffers().size(), buffers);
  EXPECT_EQ(t.s().commands().size(), commands);
  EXPECT_EQ(t.s().eventCount(), events);
  EXPECT_EQ(t.s().lifeMap().size(), lifeEntries);
  // BufferNameTaken offers "D" again with size 32, and the count alone would not show an
  // overwritten record.
  EXPECT_EQ(t.s().buffers().find("D")->size, 64u) << "a taken name keeps the first record";
}

// The row name becomes part of the gtest test name, so it has to be unique in the table and made
// of letters and digits.
INSTANTIATE_TEST_SUITE_P(Table, InputRefusals, ::testing::ValuesIn(kRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

// Repeats the BufferSizeZero refusal with a default Config in place of the error bit: standard
// error still gets its line, the Android log gets none.
TEST(GoptInputs, ErrorLinesNeedTheirLogBit) {
  gopt::Config quiet;
  gopt::Scheduler s(quiet);
  LogCapture cap;
  testing::internal::CaptureStderr();
  EXPECT_EQ(s.addMemBuffer("X", gopt::BUFFER_DRAM, 0, 16, "", 0, 1, 1, 0), gopt::GOPT_INVALID_VALUE);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("GOPT_INVALID_VALUE"), std::string::npos);
  EXPECT_TRUE(cap.lines().empty());
}

// Registration numbers count accepted buffers of any kind: "A" is 0, the refused second "A" uses
// up no number, so "B" is 1, "C" is 2 and the fixed range "F" is 3.
TEST(GoptInputs, BuffersGetRegistrationNumbersAndL1BuffersALifeEntry) {
  gopt::Config quiet;
  gopt::Scheduler s(quiet);
  // Comes before the buffers because the fixed range is reserved in the allocator, whose capacity
  // is set by setupInfo.
  s.setupInfo(goptTestInfo());
  ASSERT_EQ(s.addMemBuffer("A", gopt::BUFFER_L1, 32, 16, "", 0, true, false, 11), gopt::GOPT_SUCCESS);
  testing::internal::CaptureStderr();
  // Offers size 64 where the first record has 32; the table below expects 32, so the refused call
  // must not touch the record.
  EXPECT_EQ(s.addMemBuffer("A", gopt::BUFFER_L1, 64, 16, "", 0, true, false, 12), gopt::GOPT_ADD_BUFFER_FAIL);
  testing::internal::GetCapturedStderr();
  // A sub-buffer whose parent is not registered is accepted here.
  ASSERT_EQ(s.addMemBuffer("B", gopt::BUFFER_L1_SUB, 16, 16, "nobody", 8, true, true, 13), gopt::GOPT_SUCCESS);
  ASSERT_EQ(s.addMemBuffer("C", gopt::BUFFER_TCM, 16, 16, "", 0, false, true, 14), gopt::GOPT_SUCCESS);
  ASSERT_EQ(s.addSystemBuffer(0x100, "F", gopt::BUFFER_L1, 0x40, true, true, 15), gopt::GOPT_SUCCESS);
  struct Want {
    const char* name;
    uint64_t registration, size, alignment;
    uint32_t offset;
    uint8_t fixed, sub;
  } want[] = {{"A", 0, 32, 16, 0, 0, 0}, {"B", 1, 16, 16, 0, 0, 1}, {"C", 2, 16, 16, 0, 0, 0},
              {"F", 3, 0x40, 1, 0x100, 1, 0}};
  // A fixed range takes its given address as offset and has alignment 1. The others still show
  // offset 0, since nothing has been scheduled yet.
  for (const Want& w : want) {
    const gopt::MemBuffer* b = s.buffers().find(w.name);
    ASSERT_NE(b, nullptr) << w.name;
    EXPECT_EQ(b->registration, w.registration) << w.name;
    EXPECT_EQ(b->size, w.size) << w.name;
    EXPECT_EQ(b->alignment, w.alignment) << w.name;
    EXPECT_EQ(b->offset, w.offset) << w.name;
    EXPECT_EQ(b->fixedAddress, w.fixed) << w.name;
    EXPECT_EQ(b->isSubBuffer, w.sub) << w.name;
  }
  EXPECT_EQ(s.buffers().find("B")->parent, "nobody");
  EXPECT_EQ(s.buffers().find("B")->parentOffset, 8u);
  // L1 buffers and sub-buffers have life entries, in registration order; fixed ranges do not.
  std::vector<std::string> life;
  for (const auto& e : s.lifeMap()) life.push_back(e.first);
  EXPECT_EQ(life, (std::vector<std::string>{"A", "B"}));
  // The fixed range is reserved in the allocator.
  EXPECT_EQ(s.l1Alloc().useMap().find("F")->isSystem, true);
}

// A second call for the same buffer appends to the lists and does not replace them. The two calls
// give starts C0, K1 and ends K1, C2, so K1 closes the first range and opens the second.
TEST(GoptInputs, LifeCyclesAccumulateTheirCommands) {
  GoptGraph g;
  ASSERT_EQ(g.s().addMemBuffer("L", gopt::BUFFER_L1, 64, 16, "", 0, true, true, 1), gopt::GOPT_SUCCESS);
  // Commands are separated by semicolons, with the ones they wait for after the arrow. Ids follow
  // the text: C0 is 0, K1 is 1, C2 is 2.
  ASSERT_EQ(g.add("C0; K1<-C0; C2<-K1"), gopt::GOPT_SUCCESS);
  // Copied into variables because addBufferLifeCycles takes the address of an event list, here of
  // length 1.
  cl_event s0 = g.event("C0"), e1 = g.event("K1"), e2 = g.event("C2");
  ASSERT_EQ(g.s().addBufferLifeCycles("L", &s0, &e1, 1, 1), gopt::GOPT_SUCCESS);
  ASSERT_EQ(g.s().addBufferLifeCycles("L", &e1, &e2, 1, 1), gopt::GOPT_SUCCESS);
  const gopt::LifeCycle* lc = g.s().lifeMap().find("L");
  ASSERT_NE(lc, nullptr);
  ASSERT_EQ(lc->starts.size(), 2u);
  ASSERT_EQ(lc->ends.size(), 2u);
  EXPECT_EQ(lc->starts[0].get().id, 0u);
  EXPECT_EQ(lc->starts[1].get().id, 1u);
  EXPECT_EQ(lc->ends[1].get().id, 2u);
}

// Registering a known handle again succeeds but changes nothing: the id stays 0x4000 and the key
// stays the first one. A byte becomes two digits with its leading zero, so 0x0f gives "0F";
// dropping the zero would shorten the text and let different keys collide.
TEST(GoptInputs, KernelKeepsItsFirstIdAndKeyAsUpperCaseHex) {
  gopt::Config quiet;
  gopt::Scheduler s(quiet);
  const uint8_t key[16] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0x00, 0x10, 0xf0, 0x0f, 0xa5, 0x5a, 0xff, 0x7e};
  const uint8_t other[16] = {0};
  ASSERT_EQ(s.createKernel(goptFakeKernel(1), "conv", 0x4000, key), gopt::GOPT_SUCCESS);
  ASSERT_EQ(s.createKernel(goptFakeKernel(1), "conv", 0x5000, other), gopt::GOPT_SUCCESS);
  // A reference into the kernel table, so the sizes set further down are visible through it
  // without another lookup.
  const gopt::Kernel& k = s.kernels().at(goptFakeKernel(1));
  EXPECT_EQ(k.id, 0x4000u);
  EXPECT_EQ(k.keyText, "0123456789ABCDEF0010F00FA55AFF7E");
  // The key is part of the pool name, so kernels with one function name but different keys get
  // different pool names.
  EXPECT_EQ(k.constantPoolName(), "conv_0123456789ABCDEF0010F00FA55AFF7E_cpool");
  // The sizes run from 1 to 7 without repeating, so two swapped parameters would show. The one
  // argument table size, 4, fills both table fields.
  ASSERT_EQ(s.setKernelMemSize(goptFakeKernel(1), 1, 2, 3, true, 4, true, 5, false, 6, 7), gopt::GOPT_SUCCESS);
  EXPECT_EQ(k.constantPoolSize, 1u);
  EXPECT_EQ(k.localSize, 2u);
  EXPECT_EQ(k.secondLocalSize, 3u);
  EXPECT_TRUE(k.localPreload);
  EXPECT_EQ(k.argTableSize, 4u);
  EXPECT_EQ(k.secondArgTableSize, 4u);
  EXPECT_EQ(k.privateSizePerLane, 5u);
  EXPECT_FALSE(k.privatePreload);
  EXPECT_EQ(k.stackSize, 6u);
  EXPECT_EQ(k.programSize, 7u);
}

// Argument types and arguments collect on the kernel, and addNdr hands them to the launch it
// creates and leaves the kernel with none. The first launch here gets all of them and the second,
// for the same kernel, gets nothing.
TEST(GoptInputs, LaunchesTakeTheArgumentsDeclaredBeforeThem) {
  Inputs t;
  gopt::Scheduler& s = t.s();
  ASSERT_EQ(s.setKernelArgType(t.k(), 0x2000400), gopt::GOPT_SUCCESS);
  ASSERT_EQ(s.setKernelArg(t.k(), "in", gopt::MEM_GLOBAL, 64, "D"), gopt::GOPT_SUCCESS);
  // Bound to "D" first and to "L" in the next call. The later call replaces buffer, size and id
  // together, and its size is checked against the new buffer: 64 for "D", 128 for "L".
  ASSERT_EQ(s.setKernelArg(t.k(), "fast", gopt::MEM_FAST_GLOBAL, 64, "D"), gopt::GOPT_SUCCESS);
  ASSERT_EQ(s.setKernelArg(t.k(), "fast", gopt::MEM_FAST_GLOBAL, 128, "L"), gopt::GOPT_SUCCESS);
  ASSERT_EQ(s.setKernelArg(t.k(), "cst", gopt::MEM_CONSTANT, 64, "D"), gopt::GOPT_SUCCESS);
  // Local memory has no buffer behind it, so the size 256 is not compared with anything and the
  // buffer id stays 0.
  ASSERT_EQ(s.setKernelArg(t.k(), "tmp", gopt::MEM_LOCAL, 256, ""), gopt::GOPT_SUCCESS);
  // Five calls with four different names.
  EXPECT_EQ(s.kernels().at(t.k()).argCounter, 4u) << "a repeated name updates its entry";
  // Divided per dimension, these give 64 / 16 = 4, 8 / 2 = 4 and 4 / 4 = 1 work groups.
  const uint64_t gws[3] = {64, 8, 4}, lws[3] = {16, 2, 4}, offs[3] = {1, 2, 3};
  gopt::CmdInfo info = gopt::CmdInfo::make(9, 0x1000, true, false, false);
  // The launch name is what follows the first colon, so later colons belong to it: "k:first:x"
  // gives "first:x".
  ASSERT_EQ(s.addNdr(t.ev(1), "k:first:x", t.k(), 3, offs, gws, lws, info, 0, nullptr), gopt::GOPT_SUCCESS);
  ASSERT_EQ(s.addNdr(t.ev(2), "k:", t.k(), 0, nullptr, nullptr, nullptr, info, 0, nullptr), gopt::GOPT_SUCCESS);
  // Index 0 is the fixture's copy, so the launches are at 1 and 2. The cast is unchecked and
  // relies on that order.
  const gopt::NDR& a = static_cast<const gopt::NDR&>(*s.commands()[1]);
  const gopt::NDR& b = static_cast<const gopt::NDR&>(*s.commands()[2]);
  EXPECT_EQ(a.ndrName, "first:x");
  EXPECT_EQ(a.id, 1u);
  EXPECT_EQ(a.position, 1u);
  EXPECT_EQ(a.workGroups, (std::array<uint64_t, 3>{{4, 4, 1}}));
  EXPECT_EQ(a.offsets, (std::array<uint64_t, 3>{{1, 2, 3}}));
  // The memory type picks the list: MEM_FAST_GLOBAL goes to l1, MEM_GLOBAL to global, MEM_CONSTANT
  // to constant, and MEM_LOCAL to localArgs.
  ASSERT_EQ(a.smem.l1.size(), 1u);
  EXPECT_EQ(a.smem.l1[0].bufferName, "L");
  EXPECT_EQ(a.smem.l1[0].size, 128u);
  EXPECT_EQ(a.smem.l1[0].bufferId, 81u);
  ASSERT_EQ(a.smem.global.size(), 1u);
  EXPECT_EQ(a.smem.global[0].bufferId, 72u);
  ASSERT_EQ(a.smem.constant.size(), 1u);
  ASSERT_EQ(a.localArgs.size(), 1u);
  EXPECT_EQ(a.localArgs[0].size, 256u);
  EXPECT_EQ(a.localArgs[0].bufferId, 0u);
  EXPECT_EQ(a.argTypes, std::vector<uint64_t>{0x2000400});
  // The second launch declared nothing: dimension 0 gives one work group, name "" after ':'.
  EXPECT_EQ(b.ndrName, "");
  // Unused dimensions count as 1 and not 0, so the product of the three is still the number of
  // work groups.
  EXPECT_EQ(b.workGroups, (std::array<uint64_t, 3>{{1, 1, 1}}));
  EXPECT_TRUE(b.smem.l1.empty() && b.smem.global.empty() && b.localArgs.empty() && b.argTypes.empty());
  // Both launches carry instance id 9, which is held once.
  EXPECT_EQ(s.instanceIds().count(9), 1u);
}

// A launch refused for its event can be repeated with a free one without declaring the arguments
// again, because they leave the kernel only when the launch is accepted. The instance id is
// different: it is recorded even though the launch is refused.
TEST(GoptInputs, ARefusedLaunchKeepsThePendingArgumentsAndItsInstanceId) {
  Inputs t;
  gopt::Scheduler& s = t.s();
  ASSERT_EQ(s.setKernelArg(t.k(), "in", gopt::MEM_GLOBAL, 64, "D"), gopt::GOPT_SUCCESS);
  testing::internal::CaptureStderr();
  // Event 0 already completes the fixture's copy, which is why this launch is refused.
  EXPECT_EQ(s.addNdr(t.ev(0), "k:n", t.k(), 0, nullptr, nullptr, nullptr, gopt::CmdInfo::make(33, 0, 1, 0, 0), 0,
                     nullptr),
            gopt::GOPT_ENQUEUE_FAIL);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(s.commands().size(), 1u);
  EXPECT_EQ(s.instanceIds().count(33), 1u);
  EXPECT_EQ(s.kernels().at(t.k()).smem.global.size(), 1u);
  ASSERT_EQ(s.addNdr(t.ev(1), "k:n", t.k(), 0, nullptr, nullptr, nullptr, {}, 0, nullptr), gopt::GOPT_SUCCESS);
  // The repeated launch receives the argument declared before the refused one.
  EXPECT_EQ(static_cast<const gopt::NDR&>(*s.commands()[1]).smem.global.size(), 1u);
}

// The wait list is kept as given, neither sorted nor made unique. C2 names K1 twice and so has
// three entries for two commands; code that counts entries must not take them for distinct
// commands.
TEST(GoptInputs, CommandsWaitForTheCommandsOfTheirEventsInOrder) {
  GoptGraph g;
  ASSERT_EQ(g.add("C0; K1; C2<-K1,C0,K1"), gopt::GOPT_SUCCESS);
  EXPECT_EQ(g.dependencies(), "C2<-K1,C0,K1") << "duplicates are kept";
}

}  // namespace
