// The optimizer facade: result names, the configuration copy, the device description, the run
// lines of prepareGraph, and one batch described, scheduled, read and cleared.
#include <stdint.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <ozel_config_control.h>

#include "gopt.h"
#include "gopt_graph.h"
#include "log_capture.h"

namespace {

// The array index is the numeric code, so the order of these strings pins the enum values 0 to 15.
// A code inserted in the middle shifts the later names and fails here; one added at the end also
// has to move the first unmatched value, 16.
TEST(GoptFacade, ErrorNames) {
  const char* names[] = {"GOPT_SUCCESS",
                         "GOPT_RT_ERROR",
                         "GOPT_INVALID_KERNEL",
                         "GOPT_INVALID_BUFFER",
                         "GOPT_ONE_WG_OVER_L1_CAPACITY",
                         "GOPT_L1_ALLOC_FAIL",
                         "GOPT_DMA_ALLOC_FAIL",
                         "GOPT_ARG_NOT_FOUND",
                         "GOPT_TILE_NUM_DO_NOT_MATCH_GROUP_NUM",
                         "GOPT_INVALID_VALUE",
                         "GOPT_INVALID_LAYER",
                         "GOPT_ENQUEUE_FAIL",
                         "GOPT_ADD_BUFFER_FAIL",
                         "GOPT_CMD_DEPENDENCIES_FAIL",
                         "GOPT_INVALID_EVENT",
                         "GOPT_SCHEDULE_FAIL"};
  for (uint32_t i = 0; i < 16; ++i) EXPECT_EQ(gopt::getErrorString(static_cast<gopt::ErrorCode>(i)), names[i]);
  EXPECT_EQ(gopt::getErrorString(static_cast<gopt::ErrorCode>(16)), "NO_MATCHED_ERROR_CODE");
  // Read as a signed number this is -1, which an upper bound check alone would let through.
  EXPECT_EQ(gopt::getErrorString(static_cast<gopt::ErrorCode>(0xFFFFFFFFu)), "NO_MATCHED_ERROR_CODE");
}

// The wanted flags follow from the inputs: a non-zero profile value adds 0x904 and a non-zero
// debug value adds 0x804 to the flags given. So 0x10 with debug 5 becomes 0x814, 0x1000 with
// profile 2 becomes 0x1904, and 0x3 with both at zero stays 0x3.
TEST(GoptFacade, ConfigurationIsReadOnceAtConstruction) {
  struct Case {
    uint32_t profile, debug, flags, mask;
    uint32_t wantFlags;
  } cases[] = {{1, 1, 0, 0x41, 0x904}, {0, 5, 0x10, 0, 0x814}, {0, 0, 0x3, 0x7, 0x3}, {2, 0, 0x1000, 0, 0x1904}};
  for (const Case& c : cases) {
    ozCfgSetU32(0x01, c.profile);
    ozCfgSetU32(0x02, c.debug);
    ozCfgSetU32(0x3b, c.flags);
    ozCfgSetU32(0x00, c.mask);
    gopt::GOPT opt;
    ozCfgSetU32(0x00, ~c.mask);  // later changes do not reach this optimizer
    EXPECT_EQ(opt.config().profileDump, c.profile != 0);
    EXPECT_EQ(opt.config().debugDump, c.debug != 0);
    EXPECT_EQ(opt.config().debugFlags, c.wantFlags);
    EXPECT_EQ(opt.config().logMask, c.mask);
  }
  // The values are set through free functions and not on an optimizer, so without the reset the
  // last case would still be in force for later tests in the process.
  ozCfgReset();
}

// itcmCapacity is input and result at once: 0x10000 goes in, the reserved 0x1000 comes off, 0xF000
// comes back. A record that has been through setupInfo no longer holds its input value.
TEST(GoptFacade, SetupInfoSetsTheCapacitiesInTheCallersRecord) {
  gopt::GOPT opt{gopt::Config{}};
  gopt::OZEL2Info info;
  info.l1Size = 0x80000;
  info.itcmCapacity = 0x10000;
  info.itcmReservedSize = 0x1000;
  opt.setupInfo(info);
  EXPECT_EQ(info.l1Capacity, 0x80000u);
  EXPECT_EQ(info.itcmCapacity, 0xF000u);
  EXPECT_EQ(opt.scheduler().info().itcmCapacity, 0xF000u);
  EXPECT_EQ(opt.scheduler().l1Alloc().capacity(), 0x80000u);
}

// The plain unsigned 32-bit difference 0x1000 - 0x2000 would wrap to 0xFFFFF000, a huge capacity,
// so the result has to stop at 0.
TEST(GoptFacade, ReservedItcmLargerThanItcmLeavesNoCapacity) {
  gopt::Config cfg;
  cfg.logMask = gopt::kLogMaskWarning;
  gopt::GOPT opt{cfg};
  gopt::OZEL2Info info;
  info.itcmCapacity = 0x1000;
  info.itcmReservedSize = 0x2000;
  LogCapture cap;
  testing::internal::CaptureStdout();
  opt.setupInfo(info);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(info.itcmCapacity, 0u);
  // With position 0, rfind can match at the very start alone, which makes this a prefix test; the
  // rest of the line is left open.
  EXPECT_EQ(out.rfind("[GOPT_WARN] gopt/gopt:", 0), 0u) << out;
  ASSERT_EQ(cap.lines().size(), 1u);
  EXPECT_EQ(cap.lines()[0].priority, ANDROID_LOG_WARN);
  EXPECT_EQ(cap.lines()[0].text, "[GOPT_WARN] ITCM reserved size(8192) > ITCM size(4096), ITCM capacity is 0!\n");
}

// The failure is reported once by the scheduler and once by the facade. The log mask governs the
// Android lines, not standard error.
TEST(GoptFacade, FailingRunWithMaskZeroWritesOnlyTheStandardErrorLines) {
  gopt::GOPT opt{gopt::Config{}};
  LogCapture cap;
  testing::internal::CaptureStderr();
  EXPECT_EQ(opt.prepareGraph(gopt::Option{}, {{0, "x"}}), gopt::GOPT_INVALID_VALUE);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[GOPT_ERR] gopt/gopt_schedule:"), std::string::npos) << err;
  EXPECT_NE(err.find("[GOPT_ERR] gopt/gopt:"), std::string::npos) << err;
  EXPECT_TRUE(cap.lines().empty());
}

TEST(GoptFacade, RunIsFramedByDebugLines) {
  gopt::Config cfg;
  cfg.logMask = gopt::kLogMaskGoptDebug;
  gopt::GOPT opt{cfg};
  gopt::OZEL2Info info = goptTestInfo();
  opt.setupInfo(info);
  gopt::Option o;
  o.graphId = 42;
  LogCapture cap;
  ASSERT_EQ(opt.prepareGraph(o, {}), gopt::GOPT_SUCCESS);
  std::vector<std::string> got;
  // Other debug lines may come and go without breaking the test, because the comparison keeps just
  // those that name the graph.
  for (const OzLogLine& l : cap.lines())
    if (l.text.find("GraphId") != std::string::npos) got.push_back(l.tag + " " + l.text);
  EXPECT_EQ(got, (std::vector<std::string>{"ozel_edma_s [GOPT_DBG] GraphId=42 Start!\n",
                                            "ozel_edma_s [GOPT_DBG] GraphId=42 End!\n"}));
}

// One batch as the adapter describes it: fixed ranges, buffers, a kernel launch bound to L1
// buffers, a copy, life ranges; then the results and the cleared object.
TEST(GoptFacade, DescribeScheduleReadAndClear) {
  gopt::GOPT opt{gopt::Config{}};
  // The second pass registers the same names and events on the same optimizer. Taken buffer names
  // and events are refused, so leftovers of the first pass would make it fail.
  for (int run = 0; run < 2; ++run) {
    gopt::OZEL2Info info = goptTestInfo(0x80000, 4);
    opt.setupInfo(info);
    // The two fixed ranges adjoin: 0 to 0x100, then 512 bytes up to 0x300, the bound used near the
    // end.
    ASSERT_EQ(opt.addSystemBuffer(0, gopt::BUFFER_L1, "SYSTEM_RV_USE", 0x100, false, false, 0), gopt::GOPT_SUCCESS);
    ASSERT_EQ(opt.addSystemBuffer(0x100, gopt::BUFFER_L1, "SYSTEM_ASYNC_GLSU_DESC_TEMPLATE", 512, false, false, 0),
              gopt::GOPT_SUCCESS);
    ASSERT_EQ(opt.addBuffer(gopt::BUFFER_DRAM, "in", 4096, 16, true, false, 12), gopt::GOPT_SUCCESS);
    ASSERT_EQ(opt.addBuffer(gopt::BUFFER_TCM, "t", 256, 16, true, true, 22), gopt::GOPT_SUCCESS);
    ASSERT_EQ(opt.addSubBuffer(gopt::BUFFER_TCM_SUB, "ts", 64, 16, "t", 64, true, true, 32), gopt::GOPT_SUCCESS);
    ASSERT_EQ(opt.addBuffer(gopt::BUFFER_L1, "lom", 1024, 64, true, true, 41), gopt::GOPT_SUCCESS);
    const uint8_t key[16] = {1, 2, 3};
    cl_kernel k = goptFakeKernel(0);
    ASSERT_EQ(opt.addKernel(k, "conv", 0x4000, key), gopt::GOPT_SUCCESS);
    ASSERT_EQ(opt.setKernelMemSize(k, 64, 0, 0, false, 96, true, 4, true, 128, 2048), gopt::GOPT_SUCCESS);
    ASSERT_EQ(opt.setKernelArgType(k, 0x2000400), gopt::GOPT_SUCCESS);
    // The size given must equal that of the named buffer. Arguments stay pending on the kernel
    // until addNdr takes them, so they are declared before the launch.
    ASSERT_EQ(opt.setKernelArg(k, "src", gopt::MEM_GLOBAL, 4096, "in"), gopt::GOPT_SUCCESS);
    ASSERT_EQ(opt.setKernelArgType(k, 0x10000400), gopt::GOPT_SUCCESS);
    ASSERT_EQ(opt.setKernelArg(k, "dst", gopt::MEM_FAST_GLOBAL, 1024, "lom"), gopt::GOPT_SUCCESS);
    cl_event e0 = goptFakeEvent(0), e1 = goptFakeEvent(1);
    const uint64_t gws[2] = {64, 40}, lws[2] = {16, 4};
    ASSERT_EQ(opt.addNdr(e0, "conv:first", k, 2, nullptr, gws, lws, gopt::CmdInfo::make(7, 0x4000, true, false, false),
                         0, nullptr),
              gopt::GOPT_SUCCESS);
    // An event becomes known when its command is registered. The copy waits for e0, and the life
    // range below names both events, so launch, copy and life range have to come in this order.
    ASSERT_EQ(opt.addCopyBuffer(e1, "out", {"lom"}, {"in"}, gopt::CmdInfo::make(8, 0, false, false, false), 1, &e0),
              gopt::GOPT_SUCCESS);
    ASSERT_EQ(opt.addBufferLifeCycles("lom", &e0, &e1, 1, 1), gopt::GOPT_SUCCESS);
    gopt::Option o;
    o.graphId = 5;
    o.isLazyOrder = 1;
    ASSERT_EQ(opt.prepareGraph(o, {}), gopt::GOPT_SUCCESS);

    const gopt::Commands& cmds = opt.getGraphCmds();
    ASSERT_EQ(cmds.size(), 2u);
    ASSERT_TRUE(cmds[0]->isEnqueueNdr());
    const gopt::NDR& n = static_cast<const gopt::NDR&>(*cmds[0]);
    EXPECT_EQ(n.argSetCount, 4u) << "40 work groups, 4 threads";
    // 4 per lane times the 16 x 4 = 64 items of a work group.
    EXPECT_EQ(n.kernel.privateTotal, 256u);
    uint32_t off = 0;
    ASSERT_EQ(opt.getL1BufferAddr("lom", off), gopt::GOPT_SUCCESS);
    // The buffer lands at the top end of L1, at 0x7FC00.
    EXPECT_EQ(off, 0x80000u - 1024);
    EXPECT_EQ(n.smem.l1[0].offset, off);
    ASSERT_EQ(opt.getTCMBufferAddr("ts", off), gopt::GOPT_SUCCESS);
    const gopt::L1Peak p = opt.getL1PeakInfo();
    EXPECT_EQ(p.system, 0x100u + 512);
    // Fixed ranges and "lom" leave 0x7F900; the peak must be strictly below that because the
    // launch's own blocks take L1 as well.
    EXPECT_LT(p.free, 0x80000u - 0x300 - 1024);
    EXPECT_EQ(p.other + p.named + p.system + p.free, 0x80000u);
    // Four sets of table, private memory and stack, all inside L1 and apart.
    std::vector<std::pair<uint32_t, uint32_t>> spans;
    // The lengths are those declared above: argument table 96, private total 256, stack 128. Four
    // sets give twelve spans.
    for (const auto& a : n.addrs) {
      spans.push_back({a.argTable, 96});
      spans.push_back({a.privateMem, 256});
      spans.push_back({a.stack, 128});
    }
    std::sort(spans.begin(), spans.end());
    // After sorting by start, comparing neighbours is enough to rule out an overlap anywhere.
    // Spans may touch, hence less or equal.
    for (size_t i = 1; i < spans.size(); ++i) EXPECT_LE(spans[i - 1].first + spans[i - 1].second, spans[i].first);
    EXPECT_GE(spans.front().first, 0x300u) << "clear of the fixed ranges";

    // cmds and n refer into the batch, so neither is read after this call.
    opt.clearGraphProgram();
    EXPECT_TRUE(opt.getGraphCmds().empty());
    EXPECT_EQ(opt.getL1PeakInfo().free, 0u);
    testing::internal::CaptureStderr();
    EXPECT_EQ(opt.getL1BufferAddr("lom", off), gopt::GOPT_INVALID_BUFFER) << "nothing stays for the next batch";
    testing::internal::GetCapturedStderr();
  }
}

}  // namespace
