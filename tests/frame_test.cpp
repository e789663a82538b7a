// The exported-call frame: entry, elapsed and error lines by result class, the API mutex and its
// failures, the frame's options, and the exported functions that only log.
#include <gtest/gtest.h>

#include "sanitizer.h"

#include <pthread.h>

#include <atomic>
#include <regex>
#include <thread>

#include <ozel_config_control.h>
#include <ozel_cutils_control.h>

#include "api_frame.h"
#include "api_mutex_holder.h"
#include "log_capture.h"
#include "rt_global.h"

namespace {

// Runtime functions behind the test calls below; each notes what it was given.
int g_calls = 0;
// Written by rtTestInt while it runs inside a frame, so it counts that frame's own hold plus the
// holds around it: 1 for a plain call, 2 when clTestNested calls in.
uint32_t g_depthInside = 0;
// A null obj makes the call fail with value as its code, so a test picks the error through the
// unsigned argument: CL_INVALID_VALUE (-30) goes in as 4294967266 and comes back as -30.
cl_int rtTestInt(void* obj, cl_uint value) {
  ++g_calls;
  g_depthInside = rtApiHoldDepth();
  return obj ? CL_SUCCESS : static_cast<cl_int>(value);
}
// Size 0 is the failure case. Success hands back ctx itself, so a test can compare the address;
// name takes part only in the entry line.
void* rtTestObject(void* ctx, size_t size, cl_int* errcode_ret, const char* name) {
  ++g_calls;
  cl_int code = size ? CL_SUCCESS : CL_INVALID_BUFFER_SIZE;
  if (errcode_ret) *errcode_ret = code;
  return code ? nullptr : ctx;
  (void)name;
}
// Has neither a cl_int result nor an errcode_ret, so a null result gives the frame no code to
// report. The 0x1234 is only compared, so it need not point anywhere.
void* rtTestPointer(const char* name) {
  ++g_calls;
  return name ? reinterpret_cast<void*>(0x1234) : nullptr;
}
// Returns CL_SUCCESS although the mutex is gone, so an error seen by the caller can only come from
// the frame's unlock step.
cl_int rtTestDropsMutex() {
  // Gives the mutex back behind the frame's back: the frame's unlock then fails.
  rtApiMutexReleaseForWait();
  return CL_SUCCESS;
}
// Stores CL_SUCCESS before it returns; a test that finds another code in errcode_ret knows the
// frame wrote it afterwards.
void* rtTestObjectDropsMutex(cl_int* errcode_ret) {
  rtApiMutexReleaseForWait();
  if (errcode_ret) *errcode_ret = CL_SUCCESS;
  return reinterpret_cast<void*>(0x99);
}
// Only declared here, because the body calls clTestInt, which has to come after the runtime
// function it frames.
cl_int rtTestNested(cl_command_queue q);
using Callback = void(CL_CALLBACK*)(cl_event, cl_int, void*);
// Gives 0 only when all three arguments arrive non-null and non-zero, so the result also shows
// that the frame passed them on.
cl_int rtTestCallback(Callback pfn, void* user, cl_bool blocking) { return pfn && user && blocking ? 0 : 1; }
void CL_CALLBACK onEvent(cl_event, cl_int, void*) {}

}  // namespace

// Framed functions as the API families write them (not exported from the library).
cl_int clTestInt(void* obj, cl_uint value) { RT_API_CALL(rtTestInt, "%p, %u", obj, value); }
void* clTestObject(void* ctx, size_t size, cl_int* errcode_ret, const char* name) {
  RT_API_CALL(rtTestObject, "%p, %zu, %p, %s", ctx, size, errcode_ret, name);
}
void* clTestPointer(const char* name) { RT_API_CALL(rtTestPointer, "%s", name); }
// Same runtime function as clTestPointer, but %p prints the address and never reads the text: the
// format decides, not the argument's type.
void* clTestPointerAsAddress(const char* name) { RT_API_CALL(rtTestPointer, "%p", name); }
cl_int clTestDropsMutex() { RT_API_CALL(rtTestDropsMutex, ""); }
void* clTestObjectDropsMutex(cl_int* errcode_ret) { RT_API_CALL(rtTestObjectDropsMutex, "%p", errcode_ret); }
cl_int clTestCallback(Callback pfn, void* user, cl_bool blocking) {
  RT_API_CALL(rtTestCallback, "%p, %p, %d", pfn, user, blocking);
}
cl_int clTestTraced(void* obj, cl_uint value) { RT_API_CALL_TRACED(rtTestInt, "%p, %u", obj, value); }
cl_int clTestNested(cl_command_queue q) { RT_API_CALL(rtTestNested, "%p", q); }
// Read anew by both check lambdas on each call. Any value but CL_SUCCESS refuses the call, so a
// test that changes it must set it back.
cl_int g_checkResult = CL_SUCCESS;
// The check runs ahead of the entry line and the lock; its error code becomes the return value and
// rtTestInt is not called.
cl_int clTestChecked(void* obj, cl_uint value) {
  RT_API_CALL_CHECKED([] { return g_checkResult; }, rtTestInt, "%p, %u", obj, value);
}
// Object form of the same refusal: the result is nullptr and the check's code goes out through
// errcode_ret.
void* clTestCheckedObject(void* ctx, size_t size, cl_int* errcode_ret, const char* name) {
  RT_API_CALL_CHECKED([] { return g_checkResult; }, rtTestObject, "%p, %zu, %p, %s", ctx, size, errcode_ret, name);
}

namespace {
// The queue is passed on as obj, so a non-null q gives CL_SUCCESS and the 7 shows up only in the
// inner entry line.
cl_int rtTestNested(cl_command_queue q) {
  // A runtime function may call another exported function while the frame holds the mutex.
  return clTestInt(q, 7);
}

// Uses the same %p formatting as the entry lines, so expected and logged addresses are spelled
// alike.
std::string hex(const void* p) { return android_string_format("%p", p); }
const int kEntryMask = RT_LOG_MASK_ERROR | RT_LOG_MASK_API;

// Elapsed lines carry a time: check their shape and drop them.
std::vector<std::string> withoutElapsed(const std::vector<std::string>& lines, const std::string& name) {
  std::vector<std::string> out;
  // The whole line has to match, including the function name followed by a space. Lines of other
  // functions therefore stay: filtering for clTestPointer keeps those of clTestPointerAsAddress.
  std::regex elapsed("\\[RT_API\\] " + name + " elapsed [0-9.e+]+ms\n");
  for (const std::string& l : lines) {
    if (std::regex_match(l, elapsed)) continue;
    out.push_back(l);
  }
  return out;
}
size_t elapsedCount(const std::vector<std::string>& lines) {
  size_t n = 0;
  // Adds 0 or 1 per line and ignores the function name, so nested or mixed calls are counted
  // together.
  for (const std::string& l : lines) n += l.find(" elapsed ") != std::string::npos;
  return n;
}
}  // namespace

TEST(Frame, MaskZeroWritesNothingAndReturnsTheResult) {
  LogCapture log(0);
  int x;
  EXPECT_EQ(clTestInt(nullptr, static_cast<cl_uint>(CL_INVALID_VALUE)), CL_INVALID_VALUE);
  EXPECT_EQ(clTestInt(&x, 0), CL_SUCCESS);
  // Starts at 1 so that the CL_SUCCESS (0) checked below must have been written by the call.
  cl_int err = 1;
  EXPECT_EQ(clTestObject(&x, 8, &err, "buf"), &x);
  EXPECT_EQ(err, CL_SUCCESS);
  EXPECT_EQ(g_calls, 3);
  EXPECT_TRUE(log.texts().empty()) << log.dump();
}

TEST(Frame, IntFunctionLinesInOrder) {
  LogCapture log(kEntryMask);
  int x;
  EXPECT_EQ(clTestInt(&x, 5), CL_SUCCESS);
  EXPECT_EQ(clTestInt(nullptr, static_cast<cl_uint>(CL_INVALID_VALUE)), CL_INVALID_VALUE);
  std::vector<std::string> lines = log.texts();
  // Two lines for the success (entry, elapsed) and three for the failure (entry, elapsed, error).
  // The error line comes last, at index 4.
  ASSERT_EQ(lines.size(), 5u) << log.dump();
  EXPECT_EQ(lines[0], "[RT_API] clTestInt(" + hex(&x) + ", 5)\n");
  EXPECT_TRUE(std::regex_match(lines[1], std::regex("\\[RT_API\\] clTestInt elapsed [0-9.]+ms\n"))) << lines[1];
  // The code -30 is printed with %u as 2^32 - 30 = 4294967266, and the null obj as "(nil)".
  EXPECT_EQ(lines[2], "[RT_API] clTestInt((nil), 4294967266)\n");
  EXPECT_EQ(lines[4], "[RT_ERROR][clTestInt] Error code : CL_INVALID_VALUE(-30)\n");
  // The API lines at info priority, the error line at error priority.
  std::vector<OzLogLine> all = log.lines();
  EXPECT_EQ(all[0].priority, ANDROID_LOG_INFO);
  EXPECT_EQ(all[4].priority, ANDROID_LOG_ERROR);
  EXPECT_EQ(all[4].tag, "ozel_runtime_s");
}

// One failing call under three masks: the API bit governs the entry and elapsed lines, the error
// bit the error line, and neither brings the other along.
TEST(Frame, EachLineReadsTheMaskAfresh) {
  struct Case {
    uint32_t mask;
    size_t entry, elapsed, error;
  } cases[] = {{RT_LOG_MASK_API, 1, 1, 0}, {RT_LOG_MASK_ERROR, 0, 0, 1}, {kEntryMask, 1, 1, 1}};
  for (const Case& c : cases) {
    LogCapture log(c.mask);
    clTestInt(nullptr, static_cast<cl_uint>(CL_INVALID_VALUE));
    std::vector<std::string> lines = log.texts();
    EXPECT_EQ(log.count("[RT_API] clTestInt((nil), 4294967266)\n"), c.entry) << c.mask;
    EXPECT_EQ(elapsedCount(lines), c.elapsed) << c.mask;
    EXPECT_EQ(log.count("[RT_ERROR][clTestInt] Error code : CL_INVALID_VALUE(-30)\n"), c.error) << c.mask;
  }
}

// An object function returns no code of its own, so errcode_ret is the only place the frame can
// take one from; size 0 puts -61 there.
TEST(Frame, ObjectFunctionErrorLineOnlyWithErrcodeRet) {
  LogCapture log(kEntryMask);
  int ctx;
  cl_int err = 0;
  EXPECT_EQ(clTestObject(&ctx, 0, &err, "name"), nullptr);
  EXPECT_EQ(err, CL_INVALID_BUFFER_SIZE);
  EXPECT_EQ(withoutElapsed(log.texts(), "clTestObject"),
            (std::vector<std::string>{
                "[RT_API] clTestObject(" + hex(&ctx) + ", 0, " + hex(&err) + ", name)\n",
                "[RT_ERROR][clTestObject] Error code : CL_INVALID_BUFFER_SIZE(-61)\n",
            }));
  log.clear();
  // Without errcode_ret the failure writes no error line; a NULL name prints "(null)".
  EXPECT_EQ(clTestObject(&ctx, 0, nullptr, nullptr), nullptr);
  EXPECT_EQ(withoutElapsed(log.texts(), "clTestObject"),
            std::vector<std::string>{"[RT_API] clTestObject(" + hex(&ctx) + ", 0, (nil), (null))\n"});
}

TEST(Frame, PointerFunctionNeverWritesAnErrorLine) {
  LogCapture log(kEntryMask);
  EXPECT_EQ(clTestPointer(nullptr), nullptr);
  EXPECT_EQ(clTestPointer("clFoo"), reinterpret_cast<void*>(0x1234));
  const char* text = "x";
  clTestPointerAsAddress(text);
  // Two passes are needed since each strips the elapsed lines of a single function; what remains
  // is the three entry lines in call order.
  EXPECT_EQ(withoutElapsed(withoutElapsed(log.texts(), "clTestPointer"), "clTestPointerAsAddress"),
            (std::vector<std::string>{"[RT_API] clTestPointer((null))\n", "[RT_API] clTestPointer(clFoo)\n",
                                      "[RT_API] clTestPointerAsAddress(" + hex(text) + ")\n"}));
}

TEST(Frame, CallbackArgumentsPrintAsAddresses) {
  LogCapture log(RT_LOG_MASK_API);
  int user;
  EXPECT_EQ(clTestCallback(onEvent, &user, CL_TRUE), 0);
  // The function pointer is cast because hex takes an object pointer. CL_TRUE goes through %d and
  // prints as 1.
  EXPECT_EQ(log.texts()[0], "[RT_API] clTestCallback(" + hex(reinterpret_cast<const void*>(onEvent)) + ", " + hex(&user) +
                                ", 1)\n");
}

TEST(Frame, NoApiMutexTakesTheLockFailurePath) {
  // Tearing down the runtime leaves pRtGbl null, so the frame finds no mutex to lock and has to
  // refuse the call.
  rtRuntimeDeInit();
  ASSERT_EQ(pRtGbl, nullptr);
  LogCapture log(RT_LOG_MASK_ERROR);
  g_calls = 0;
  int x;
  EXPECT_EQ(clTestInt(&x, 1), CL_MUTEX_LOCK_FAIL);
  std::vector<std::string> lines = log.texts();
  // One line from the lock helper, naming the caller and its source line, then one from the frame
  // with the code it returns.
  ASSERT_EQ(lines.size(), 2u) << log.dump();
  EXPECT_TRUE(std::regex_match(lines[0], std::regex("\\[RT_ERROR\\]\\[_mutexLock\\] \\[clTestInt:[0-9]+\\] MUTEX_LOCK fail\n")))
      << lines[0];
  EXPECT_EQ(lines[1], "[RT_ERROR][clTestInt] API: CL_MUTEX_LOCK_FAIL\n");

  cl_int err = 0;
  EXPECT_EQ(clTestObject(&x, 8, &err, "b"), nullptr);
  EXPECT_EQ(err, CL_MUTEX_LOCK_FAIL);
  EXPECT_EQ(clTestObject(&x, 8, nullptr, "b"), nullptr);
  EXPECT_EQ(clTestPointer("n"), nullptr);
  // Counted from the reset above: after four refused calls, no runtime function has run.
  EXPECT_EQ(g_calls, 0);
}

TEST(Frame, UnlockFailureReportsMinus721) {
  // The frame here unlocks a mutex its thread has already given up, a misuse that ThreadSanitizer
  // reports by itself.
  OZ_SKIP_UNDER_TSAN();
  LogCapture log(RT_LOG_MASK_ERROR);
  // The function's own CL_SUCCESS is replaced by the unlock error, because the caller must learn
  // that the lock state is broken.
  EXPECT_EQ(clTestDropsMutex(), CL_MUTEX_UNLOCK_FAIL);
  std::vector<std::string> lines = log.texts();
  ASSERT_EQ(lines.size(), 2u) << log.dump();
  EXPECT_TRUE(std::regex_match(
      lines[0], std::regex("\\[RT_ERROR\\]\\[_mutexUnlock\\] \\[clTestDropsMutex:[0-9]+\\] MUTEX_UNLOCK fail\n")))
      << lines[0];
  EXPECT_EQ(lines[1], "[RT_ERROR][clTestDropsMutex] API: CL_MUTEX_UNLOCK_FAIL\n");
  // An object function keeps its object and reports -721 through errcode_ret.
  cl_int err = 0;
  EXPECT_EQ(clTestObjectDropsMutex(&err), reinterpret_cast<void*>(0x99));
  EXPECT_EQ(err, CL_MUTEX_UNLOCK_FAIL);
  // The depth is unsigned: counting the failed unlock as well would wrap it to a huge value
  // instead of leaving it at 0.
  EXPECT_EQ(rtApiHoldDepth(), 0u);
}

TEST(Frame, RecursiveApiMutexAllowsNestedCalls) {
  LogCapture log(RT_LOG_MASK_API);
  int q;
  // The address of a plain int serves as queue, since the handle is only printed and compared with
  // null.
  EXPECT_EQ(clTestNested(reinterpret_cast<cl_command_queue>(&q)), CL_SUCCESS);
  EXPECT_EQ(g_depthInside, 2u);
  EXPECT_EQ(rtApiHoldDepth(), 0u);
  std::vector<std::string> lines = log.texts();
  // Entry lines come outer first and elapsed lines inner first, because the nested call ends
  // before the one around it.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "[RT_API] clTestNested(" + hex(&q) + ")\n");
  EXPECT_EQ(lines[1], "[RT_API] clTestInt(" + hex(&q) + ", 7)\n");
}

namespace {
std::atomic<bool> g_otherGotIn{false};
cl_int rtTestWaits() {
  // Another thread's exported call gets through while this one waits without the mutex.
  RtApiWaitRelease release;
  // Two holds were active on entry, the test's outer one and the frame's. The release has to drop
  // both, not just one.
  EXPECT_EQ(rtApiHoldDepth(), 0u);
  std::thread other([] {
    int x;
    g_otherGotIn = clTestInt(&x, 0) == CL_SUCCESS;
  });
  // The join also proves the release: with a hold left behind, the other thread would block in its
  // frame and never end.
  other.join();
  return CL_SUCCESS;
}
cl_int rtTestWaitsNested() { return rtTestWaits(); }
}  // namespace
cl_int clTestWaits() { RT_API_CALL(rtTestWaitsNested, ""); }

TEST(Frame, WaitReleasesEveryHoldAndTakesThemBack) {
  ASSERT_EQ(rtApiLock("outer", 1), 0);  // one hold more than the frame's own
  EXPECT_EQ(clTestWaits(), CL_SUCCESS);
  EXPECT_TRUE(g_otherGotIn);
  // Both holds came back after the wait and the frame gave up its own, which leaves the one taken
  // by the test.
  EXPECT_EQ(rtApiHoldDepth(), 1u);
  EXPECT_EQ(rtApiUnlock("outer", 1), 0);
  // This is only the counter. The trylock below needs a second thread, as a recursive mutex would
  // let its owner in again even with a hold left.
  EXPECT_EQ(rtApiHoldDepth(), 0u);
  // The mutex is free again for another thread.
  std::thread t([] { EXPECT_EQ(pthread_mutex_trylock(pRtGbl->mutex), 0); pthread_mutex_unlock(pRtGbl->mutex); });
  t.join();
}

TEST(Frame, CheckBeforeTheFrameRefusesWithoutEntryLineOrMutex) {
  LogCapture log(kEntryMask);
  g_calls = 0;
  g_checkResult = -540;
  int x;
  EXPECT_EQ(clTestChecked(&x, 1), -540);
  cl_int err = 0;
  EXPECT_EQ(clTestCheckedObject(&x, 8, &err, "n"), nullptr);
  // Set to 0 before, so the -540 here came from the refusal. The empty log below also rules out an
  // error line for it.
  EXPECT_EQ(err, -540);
  EXPECT_EQ(g_calls, 0);
  EXPECT_TRUE(log.texts().empty()) << log.dump();
  // Put back at once: the calls below, and any later checked call, would otherwise be refused too.
  g_checkResult = CL_SUCCESS;
  EXPECT_EQ(clTestChecked(&x, 1), CL_SUCCESS);
  EXPECT_EQ(g_calls, 1);
  EXPECT_EQ(log.count("[RT_API] clTestChecked(" + hex(&x) + ", 1)\n"), 1u);
}

TEST(Frame, TracedCallRunsInsideASystemTraceSection) {
  LogCapture quiet(0);
  ozTraceSetEnabledTags(1);
  ozTraceClear();
  int x;
  g_systraceEnabled = 0;
  clTestTraced(&x, 0);
  EXPECT_TRUE(ozTraceEvents().empty());
  g_systraceEnabled = RT_LOG_MASK_SYSTRACE;
  clTestTraced(&x, 0);
  clTestInt(&x, 0);
  // Only the traced call made while tracing was on leaves a begin and end pair. The plain
  // clTestInt after it adds nothing, since RT_API_CALL opens no section.
  EXPECT_EQ(ozTraceEvents(), (std::vector<std::string>{"B:[OZEL RT] clTestTraced", "E"}));
  g_systraceEnabled = 0;
}

TEST(Frame, HandleTypeOfApiObjects) {
  // An API object points to a cell that holds a handle number, and the type is looked up from that
  // number. A null pointer and a cell of 0 both give HDL_TYPE_NONE.
  uint64_t cell = 0;
  EXPECT_EQ(rtApiHandleType(static_cast<cl_mem>(nullptr)), HDL_TYPE_NONE);
  EXPECT_EQ(rtApiHandleType(reinterpret_cast<cl_mem>(&cell)), HDL_TYPE_NONE);
  int record;
  cell = rtAllocateHandle(&record, HDL_TYPE_LOM_RANGE);
  EXPECT_EQ(rtApiHandleType(reinterpret_cast<cl_mem>(&cell)), HDL_TYPE_LOM_RANGE);
  // The record is a local variable, so its handle has to go before the test returns.
  rtReleaseHandle(cell);
}

TEST(Frame, FormatCheckedAgainstArgumentTypes) {
  using namespace rt_api;
  // These checks run while compiling, so a format that does not fit its arguments stops the build.
  // SUCCEED only gives the test a body at run time.
  static_assert(formatMatches<void*, cl_uint>("%p, %u"));
  static_assert(formatMatches<cl_context, cl_mem_flags, size_t, void*, cl_int*, const char*>(
      "%p, 0x%lx, %zu, %p, %p, %s"));
  static_assert(formatMatches<const char*>("%p"));
  static_assert(formatMatches<>(""));
  static_assert(!formatMatches<void*>("%u"));
  // cl_ulong is 64 bits wide while %u reads 32; below, a format with fewer conversions than
  // arguments is turned down as well.
  static_assert(!formatMatches<cl_ulong>("%u"));
  static_assert(!formatMatches<void*>("%s"));
  static_assert(!formatMatches<void*, void*>("%p"));
  SUCCEED();
}

// ---- The exported functions that only log ----------------------------------------------------

TEST(EntryOnly, RetainReleaseDeviceAndUnloadPlatformCompiler) {
  LogCapture log(kEntryMask);
  auto* dev = reinterpret_cast<cl_device_id>(0x1230);
  EXPECT_EQ(clRetainDevice(dev), CL_SUCCESS);
  EXPECT_EQ(clReleaseDevice(nullptr), CL_SUCCESS);
  EXPECT_EQ(clUnloadPlatformCompiler(reinterpret_cast<cl_platform_id>(0x40)), CL_SUCCESS);
  // Entry lines only: no elapsed line follows although the API bit is set. The made-up addresses
  // are accepted, as they are merely printed.
  EXPECT_EQ(log.texts(), (std::vector<std::string>{"[RT_API] clRetainDevice(0x1230)\n", "[RT_API] clReleaseDevice((nil))\n",
                                                   "[RT_API] clUnloadPlatformCompiler(0x40)\n"}));
}

TEST(EntryOnly, ReleaseDeviceTouchesNoMutex) {
  // Another thread holds the API mutex for the whole check: the call must not wait for it.
  {
    ApiMutexHolder holder;
    EXPECT_EQ(clReleaseDevice(nullptr), CL_SUCCESS);
    EXPECT_EQ(clRetainDevice(nullptr), CL_SUCCESS);
  }
  // And without any global state at all.
  rtRuntimeDeInit();
  // With the error bit set, a failed lock would write a line, so an empty log shows that no lock
  // was tried.
  LogCapture log(RT_LOG_MASK_ERROR);
  EXPECT_EQ(clReleaseDevice(nullptr), CL_SUCCESS);
  EXPECT_TRUE(log.texts().empty()) << log.dump();
}

TEST(EntryOnly, VersionCallDoesNothing) {
  LogCapture log(0xFF);
  clVersionZRV();
  EXPECT_TRUE(log.texts().empty()) << log.dump();
}
