// Logging, error names, elapsed time, call-path tracing, system tracing and fatal checks.
#include <gtest/gtest.h>

#include <thread>

#include <ozel_config_control.h>
#include <ozel_cutils_control.h>

#include "log_capture.h"
#include "rt_debug.h"

TEST(StringFormat, ExactLengthAndEmbeddedNul) {
  EXPECT_EQ(android_string_format("%s-%d", "ab", 42), "ab-42");
  EXPECT_EQ(android_string_format("%s", ""), "");
  // A text of 5000 characters plus the '!' must come back as 5001, so output cut to a small fixed
  // buffer would show up here.
  std::string big(5000, 'x');
  EXPECT_EQ(android_string_format("%s!", big.c_str()).size(), 5001u);
  // The text ends at the first NUL the format produced.
  EXPECT_EQ(android_string_format("a%cb", 0), "a");
}

TEST(ErrorString, NamesAndUnknowns) {
  // The rows sit on both sides of the points where names stop: -19 has a name and -20 has not, -30
  // has one and -29 has not. Gaps inside a range, such as -32 or -503, and the positive code 1
  // give the same fallback text.
  struct Case {
    cl_int code;
    const char* name;
  } cases[] = {
      {0, "CL_SUCCESS"},
      {-1, "CL_DEVICE_NOT_FOUND"},
      {-19, "CL_KERNEL_ARG_INFO_NOT_AVAILABLE"},
      {-20, "(unknown)"},
      {-29, "(unknown)"},
      {-30, "CL_INVALID_VALUE"},
      {-31, "CL_INVALID_DEVICE_TYPE"},
      {-32, "(unknown)"},
      {-33, "CL_INVALID_DEVICE"},
      {-59, "CL_INVALID_OPERATION"},
      {-68, "CL_INVALID_DEVICE_PARTITION_COUNT"},
      {-69, "(unknown)"},
      {-500, "CL_INVALID_BATCH_OBJECT_ZRV"},
      {-501, "CL_INVALID_SCHEDULER_ZRV"},
      {-502, "CL_INVALID_MEM_AUTO_ALLOC_FAIL_ZRV"},
      {-503, "(unknown)"},
      {-504, "CL_INVALID_BATCH_GROUP_OBJECT_ZRV"},
      {-505, "(unknown)"},
      {-508, "(unknown)"},
      {-509, "CL_OUT_OF_CPOOL_RING_BUFFER_RESOURCES_ZRV"},
      {-510, "CL_OUT_OF_ARGTBL_RING_BUFFER_RESOURCES_ZRV"},
      {-511, "CL_OUT_OF_PRIVATE_RING_BUFFER_RESOURCES_ZRV"},
      {-516, "(unknown)"},
      {-701, "CL_INVALID_MEM_MODE_ZRV"},
      {-702, "CL_MISALIGNED_MEM_OBJECT_OFFSET_ZRV"},
      {-720, "(unknown)"},
      {-721, "(unknown)"},
      {1, "(unknown)"},
  };
  for (const Case& c : cases) EXPECT_STREQ(rtGetErrorString(c.code), c.name) << c.code;
}

TEST(Duration, Format) {
  struct Case {
    timeval end, start;
    const char* text;
  } cases[] = {
      {{5, 0}, {5, 0}, "0ms"},
      {{1, 1500}, {1, 0}, "1.5ms"},
      {{0, 125}, {0, 0}, "0.125ms"},
      {{2, 12500}, {2, 0}, "12.5ms"},
      {{3, 0}, {1, 500000}, "1500ms"},
      {{2000, 0}, {0, 0}, "2e+06ms"},
  };
  // The end time is passed first. For {3, 0} and {1, 500000} the difference is 2 s less 500000 us,
  // or 1500ms, so a negative microsecond part has to be taken off the seconds.
  for (const Case& c : cases) EXPECT_EQ(formatDuration(c.end, c.start), c.text);
}

TEST(Duration, TimeNowIsZeroWithoutApiBit) {
  ozCfgSetU32(CFG_KEY_LOG_MASK, 0x3);
  timeval t = timeNow();
  EXPECT_EQ(t.tv_sec, 0);
  EXPECT_EQ(t.tv_usec, 0);
  ozCfgSetU32(CFG_KEY_LOG_MASK, RT_LOG_MASK_API);
  EXPECT_NE(timeNow().tv_sec, 0);
  ozCfgClear(CFG_KEY_LOG_MASK);
}

TEST(LogLines, ShapesLevelsAndMask) {
  // 0x1F sets the five lowest bits, so the five lines written below pass the mask. Bit 3 among
  // them is the system-trace switch, which adds no log line here.
  LogCapture log(0x1F);
  RT_ERROR_AS("myFunc", "bad %d\n", 7);
  RT_WARN("careful\n");
  RT_INFO("note %s\n", "x");
  RT_THREAD("worker\n");
  RT_API_LINE("%s(%p)\n", "clFinish", (void*)nullptr);
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 5u) << log.dump();
  EXPECT_EQ(lines[0].text, "[RT_ERROR][myFunc] bad 7\n");
  EXPECT_EQ(lines[0].priority, 6);
  EXPECT_EQ(lines[0].tag, "ozel_runtime_s");
  EXPECT_EQ(lines[1].text, "[RT_WARNING] careful\n");
  EXPECT_EQ(lines[1].priority, 5);
  EXPECT_EQ(lines[2].text, "[RT_INFO] note x\n");
  // Android numbers its priorities 3 debug, 4 info, 5 warning and 6 error, so an RT_INFO line goes
  // out as debug, one below the RT_API line.
  EXPECT_EQ(lines[2].priority, 3);
  EXPECT_EQ(lines[3].text, "[RT_THREAD] worker\n");
  // "(nil)" is how glibc prints a null %p; a C library that prints 0x0 would need another text
  // here.
  EXPECT_EQ(lines[4].text, "[RT_API] clFinish((nil))\n");
  EXPECT_EQ(lines[4].priority, 4);
}

TEST(LogLines, ClearBitsWriteNothingAndDoNotEvaluate) {
  LogCapture log(0);
  int evaluated = 0;
  // The lambda counts its own calls, so a macro that evaluated its arguments before testing the
  // mask would leave the counter above 0.
  auto arg = [&] { return ++evaluated; };
  RT_ERROR("x %d\n", arg());
  RT_INFO("y %d\n", arg());
  EXPECT_TRUE(log.lines().empty());
  EXPECT_EQ(evaluated, 0);
}

TEST(LogLines, FailHelperLogsAndYieldsCode) {
  LogCapture log(RT_LOG_MASK_ERROR);
  auto check = [](int v) -> cl_int {
    // RT_FAIL_AS is an expression: it writes the error line and yields the code, so a check can
    // log and return in one statement.
    if (v < 0) return RT_FAIL_AS("check", CL_INVALID_VALUE, "negative %d\n", v);
    return CL_SUCCESS;
  };
  EXPECT_EQ(check(-3), CL_INVALID_VALUE);
  EXPECT_EQ(check(3), CL_SUCCESS);
  EXPECT_EQ(log.texts(), std::vector<std::string>{"[RT_ERROR][check] negative -3\n"});
}

namespace {
// The scope opens and closes within this call, so the caller's path and depth are unchanged
// afterwards. The folders in the file name check that the trace line keeps just "file.cpp".
void tracedLeaf() { LogFunc f("leaf", "dir/sub/file.cpp", 12); }
}  // namespace

TEST(LogFuncTrace, NestedScopesIndentAndUnwind) {
  LogCapture log(RT_LOG_MASK_INFO);
  {
    LogFunc outer("outer", "Unified_Runtime/rt_batch.cpp", 10);
    EXPECT_EQ(rtLogFuncPath(), ",outer");
    tracedLeaf();
    EXPECT_EQ(rtLogFuncDepth(), 1u);
  }
  EXPECT_EQ(rtLogFuncPath(), "");
  EXPECT_EQ(rtLogFuncDepth(), 0u);
  // A line is written when a scope opens and none when it closes. The number is the depth before
  // opening, and the name is indented two more spaces per level.
  EXPECT_EQ(log.texts(), (std::vector<std::string>{"[RT_FUNC] #0 outer  (rt_batch.cpp:10) \n",
                                                   "[RT_FUNC] #1   leaf  (file.cpp:12) \n"}));
  EXPECT_EQ(log.lines()[0].priority, 3);
}

TEST(LogFuncTrace, LoopMarkTracesEachPathOnceUntilEnclosingScopeCloses) {
  LogCapture log(RT_LOG_MASK_INFO);
  for (int round = 0; round < 2; ++round) {
    LogFunc outer("finalize", "rt_batch.cpp", 1);
    for (int i = 0; i < 3; ++i) {
      // The mark is set again before the body scope of each pass. The first pass logs its paths
      // with "// repeating"; passes two and three find the same paths already traced and log
      // nothing.
      rtLogFuncMarkLoop();
      LogFunc body("rtBranchCmdExecBatch", "rt_batch.cpp", 2);
      tracedLeaf();
    }
    // The mark holds the depth at which it was set: 1, because the outer scope alone was open.
    // Closing that scope resets it to -1, so the second round traces the same paths afresh.
    EXPECT_EQ(rtLogFuncLoopMark(), 1);
  }
  EXPECT_EQ(rtLogFuncLoopMark(), -1);
  std::vector<std::string> once = {"[RT_FUNC] #0 finalize  (rt_batch.cpp:1) \n",
                                   "[RT_FUNC] #1   rtBranchCmdExecBatch  (rt_batch.cpp:2) // repeating\n",
                                   "[RT_FUNC] #2     leaf  (file.cpp:12) // repeating\n"};
  std::vector<std::string> expected = once;
  expected.insert(expected.end(), once.begin(), once.end());
  EXPECT_EQ(log.texts(), expected);
  EXPECT_EQ(rtLogFuncDepth(), 0u);
}

TEST(LogFuncTrace, NullNameAppendsComma) {
  LogCapture log(0);
  LogFunc f(nullptr, "x", 1);
  EXPECT_EQ(rtLogFuncPath(), ",");
}

TEST(LogFuncTrace, ConcurrentScopesKeepEachPathWhole) {
  LogCapture log(0);
  auto work = [](const char* name) {
    for (int i = 0; i < 2000; ++i) {
      LogFunc a(name, "f.cpp", 1);
      LogFunc b(name, "f.cpp", 2);
      // If the threads shared one path, the other thread's name would turn up between these two
      // scopes and the comparison would fail.
      if (rtLogFuncPath() != std::string(",") + name + "," + name) return false;
    }
    return rtLogFuncPath().empty() && rtLogFuncDepth() == 0;
  };
  bool ok1 = false, ok2 = false;
  std::thread t1([&] { ok1 = work("one"); });
  std::thread t2([&] { ok2 = work("two"); });
  t1.join();
  t2.join();
  EXPECT_TRUE(ok1);
  EXPECT_TRUE(ok2);
}

TEST(FatalCheck, NotNullTextAndTag) {
  // EXPECT_DEATH runs the block in a child process and matches its error output as a regular
  // expression, hence the escaped parentheses.
  EXPECT_DEATH(
      {
        void* pMissing = nullptr;
        RT_CHECK_NOTNULL_AT(pMissing, "Unified_Runtime/rt_global", 42, RT_FATAL_TAG);
      },
      "F/ozel_edma_s: Unified_Runtime/rt_global:42 Check failed: \\(pMissing\\) != nullptr "
      "\\(\\(pMissing\\)=\\(null\\), nullptr=\\(null\\)\\) ");
}

TEST(FatalCheck, ExpressionText) {
  EXPECT_DEATH(
      {
        int count = 0;
        RT_CHECK(count > 0);
      },
      "F/ozel_edma_s: tests/debug_test.cpp:[0-9]+ Check failed: count > 0 ");
}

TEST(FatalCheck, UnbalancedTraceScopeEndIsFatal) {
  // The abort happens in the child process, so the trace path of this process stays balanced for
  // later tests.
  EXPECT_DEATH(
      {
        alignas(LogFunc) unsigned char storage[sizeof(LogFunc)];
        // Destroying a scope that was never opened finds no ',' in the path.
        reinterpret_cast<LogFunc*>(storage)->~LogFunc();
      },
      "Unified_Runtime/rt_debug:66 Check failed: funcFullPath.find\\(\",\"\\) != string::npos ");
}

TEST(Systrace, SwitchCachedAtStartAndTagsTestedAtEachEnd) {
  ozTraceClear();
  ozCfgSetU32(CFG_KEY_LOG_MASK, RT_LOG_MASK_SYSTRACE);
  rtReadAndroidProperty();
  // The cached switch is the masked bit itself, 8 for bit 3, not a plain 1.
  EXPECT_EQ(g_systraceEnabled, 8u);
  ozCfgSetU32(CFG_KEY_LOG_MASK, 0);  // later changes of bit 3 do not matter
  ozTraceSetEnabledTags(0);
  { RtSystraceScope s("[OZEL RT] clGetBatchInfoZRV"); }
  EXPECT_TRUE(ozTraceEvents().empty());
  ozTraceSetEnabledTags(1);
  { RtSystraceScope s("[OZEL RT] clGetBatchInfoZRV"); }
  EXPECT_EQ(ozTraceEvents(), (std::vector<std::string>{"B:[OZEL RT] clGetBatchInfoZRV", "E"}));

  ozTraceClear();
  // 0x17 has bits 0, 1, 2 and 4 set but not bit 3. Reading the property again caches the switch as
  // off, so the scope below writes nothing although tag 1 is still enabled.
  ozCfgSetU32(CFG_KEY_LOG_MASK, 0x17);
  rtReadAndroidProperty();
  { RtSystraceScope s("[OZEL RT] clAddBatchToBatchGroupZRV"); }
  EXPECT_TRUE(ozTraceEvents().empty());
  ozCfgClear(CFG_KEY_LOG_MASK);
  ozTraceSetEnabledTags(0);
}
