// OS layer: lock failure lines, host memory, sleeping, time stamps, hardware-resource lock.
#include <gtest/gtest.h>

#include "sanitizer.h"

#include <errno.h>
#include <malloc.h>
#include <sys/time.h>
#include <unistd.h>

#include <vector>

#include "log_capture.h"
#include "rt_global.h"
#include "rt_os.h"
#include "runtime_env.h"

// This test binary's usleep wins over libc's for the runtime code linked into it: the calls are
// recorded, nothing sleeps, and a chosen call can fail.
static std::vector<useconds_t> g_usleepCalls;
// Zero-based position in g_usleepCalls of the call that fails; -1 matches none. It counts from the
// last clear(), so a test clears the list before relying on it.
static int g_usleepFailAt = -1;
extern "C" int usleep(useconds_t us) {
  g_usleepCalls.push_back(us);
  // The call is recorded before this check, so a failing call appears in the list too.
  if (static_cast<int>(g_usleepCalls.size()) - 1 == g_usleepFailAt) {
    errno = EINVAL;
    return -1;
  }
  return 0;
}

TEST(Sleep, SplitsIntoWholeSeconds) {
  struct Case {
    uint32_t ms;
    std::vector<useconds_t> calls;
  } cases[] = {
      {0, {0}},
      {1, {1000}},
      {1000, {1000000}},
      {1001, {1000000, 1000}},
      {2500, {1000000, 1000000, 500000}},
      {3000, {1000000, 1000000, 1000000, 0}},
  };
  // Up to 1000 ms goes out as one call, even for 0. Above that, each whole second is a call and
  // the remainder follows, even when it is 0: 2500 gives two calls of 1000000 and one of 500000,
  // while 3000 gives three and a closing 0.
  for (const Case& c : cases) {
    g_usleepCalls.clear();
    rtSleep(c.ms);
    EXPECT_EQ(g_usleepCalls, c.calls) << c.ms;
  }
}

TEST(Sleep, FailedCallIsLoggedAndTheRestStillRun) {
  LogCapture log(RT_LOG_MASK_ERROR);
  g_usleepCalls.clear();
  g_usleepFailAt = 0;
  rtSleep(2500);
  // The index is global, so it goes back to -1 before the checks; otherwise the first usleep of a
  // later test would fail as well.
  g_usleepFailAt = -1;
  EXPECT_EQ(g_usleepCalls.size(), 3u);
  EXPECT_EQ(log.texts(), std::vector<std::string>{"[RT_ERROR][rtSleep] call usleep fail"});
}

TEST(TimeStamp, NanosecondsOfTheWallClock) {
  uint64_t a = rtGetTimeStamp();
  timeval tv;
  gettimeofday(&tv, nullptr);
  uint64_t now = static_cast<uint64_t>(tv.tv_sec) * 1000000000ull + tv.tv_usec * 1000ull;
  // The stamp was taken before gettimeofday, so it may not be later than now, and it must lie less
  // than one second back. A remainder of 0 modulo 1000 shows microsecond resolution scaled to
  // nanoseconds.
  EXPECT_LE(a, now);
  EXPECT_GT(a, now - 1000000000ull);
  EXPECT_EQ(a % 1000, 0u);
}

TEST(HostMemory, AllocZeroes) {
  auto* p = static_cast<unsigned char*>(rtMemAlloc(4096));
  ASSERT_NE(p, nullptr);
  for (int i = 0; i < 4096; ++i) ASSERT_EQ(p[i], 0) << i;
  free(p);
}

// The block holds the size rounded up to a multiple of 128 (at least 128): every byte of it can be
// written and read back (the sanitizer build checks nothing lies beyond the block).
TEST(HostMemory, AlignRoundsTo128) {
  struct Case {
    uint64_t size, rounded;
  } cases[] = {{0, 128}, {1, 128}, {128, 128}, {129, 256}, {256, 256}, {1000, 1024}};
  for (const Case& c : cases) {
    auto* p = static_cast<uint8_t*>(rtMemAllocAlign(c.size));
    ASSERT_NE(p, nullptr);
    // The pattern is i modulo 256, so it repeats in the 1024-byte case. Writing the whole range
    // before reading it back also shows bytes that overwrite each other.
    for (uint64_t i = 0; i < c.rounded; ++i) p[i] = static_cast<uint8_t>(i);
    for (uint64_t i = 0; i < c.rounded; ++i) ASSERT_EQ(p[i], static_cast<uint8_t>(i)) << c.size;
    EXPECT_GE(malloc_usable_size(p), c.rounded) << c.size;
    free(p);
  }
}

TEST(HostMemory, HugeSizesFailWithoutWrapping) {
  LogCapture log(RT_LOG_MASK_ERROR);
  // Rounding up by adding 127 would wrap here: UINT64_MAX - 100 + 127 is 26 in 64 bits, which
  // rounds down to 0 and would yield a tiny block instead of a failure.
  EXPECT_EQ(rtMemAllocAlign(UINT64_MAX), nullptr);
  EXPECT_EQ(rtMemAllocAlign(UINT64_MAX - 100), nullptr);
  EXPECT_EQ(log.count("[RT_ERROR][rtMemAllocAlign] malloc return ptr is NULL!\n"), 2u);
  log.clear();
  EXPECT_EQ(rtMemAlloc(UINT64_MAX), nullptr);
  EXPECT_TRUE(log.has("[RT_ERROR][rtMemAlloc] rtMemAlloc call malloc fail!\n")) << log.dump();
}

TEST(HostMemory, NullDestinationsCopyNothing) {
  LogCapture log(RT_LOG_MASK_ERROR);
  char src[4] = "abc";
  rtMemSet(nullptr, 1, 4);
  rtMemCpy(nullptr, src, 4);
  rtStrCpy(nullptr, src);
  EXPECT_EQ(log.texts(), (std::vector<std::string>{"[RT_ERROR][rtMemSet] memset return ptr is NULL!",
                                                   "[RT_ERROR][rtMemCpy] memcpy return ptr is NULL!",
                                                   "[RT_ERROR][rtStrCpy] strcpy return ptr is NULL!"}));
  char dst[4] = {};
  rtStrCpy(dst, src);
  EXPECT_STREQ(dst, "abc");
  // Only the first two bytes become 'A'; the copy of "xy" then replaces both, so dst[1] proves
  // that the length of 2 was honoured.
  rtMemSet(dst, 0x41, 2);
  EXPECT_EQ(dst[0], 'A');
  rtMemCpy(dst, "xy", 2);
  EXPECT_EQ(dst[1], 'y');
}

TEST(LockFunctions, FailuresNameFunctionCallerAndLine) {
  OZ_SKIP_UNDER_TSAN();
  LogCapture log(RT_LOG_MASK_ERROR);
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  // An error-checking mutex reports misuse by return code. With a default mutex the second lock
  // below could hang the test.
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK);
  pthread_mutex_t m;
  pthread_mutex_init(&m, &attr);
  // Unlocking a mutex this thread does not hold fails (EPERM) and returns normally.
  _mutexUnlock(&m, "rtReleaseEvent", 321);
  EXPECT_EQ(_mutexLock(&m, "caller", 1), 0);
  // The failed relock leaves the mutex held once, so the single unlock below releases it before it
  // is destroyed.
  EXPECT_EQ(_mutexLock(&m, "rtFinish", 77), EDEADLK);
  _mutexUnlock(&m, "caller", 2);
  pthread_mutex_destroy(&m);
  pthread_mutexattr_destroy(&attr);
  // The successful lock and unlock add no line; each failure line carries the caller's name and
  // number passed in.
  EXPECT_EQ(log.texts(), (std::vector<std::string>{"[RT_ERROR][_mutexUnlock] [rtReleaseEvent:321] MUTEX_UNLOCK fail\n",
                                                   "[RT_ERROR][_mutexLock] [rtFinish:77] MUTEX_LOCK fail\n"}));
}

TEST(LockFunctions, DestroyBusyAndNull) {
  LogCapture log(RT_LOG_MASK_ERROR);
  // Null objects are accepted silently, without an error line.
  _mutexDestroy(nullptr, "x", 1);
  _condDestroy(nullptr, "x", 1);
  EXPECT_TRUE(log.lines().empty());
  pthread_cond_t c;
  _condInit(&c, "x", 1);
  // Signalling and broadcasting with no waiter succeed, so the whole life of the condition
  // variable leaves the log empty.
  _condSignal(&c, "x", 2);
  _condBroadcast(&c, "x", 3);
  _condDestroy(&c, "x", 4);
  EXPECT_TRUE(log.lines().empty()) << log.dump();
}

TEST(LockFunctions, CondWaitWithUnownedMutexIsLogged) {
  OZ_SKIP_UNDER_TSAN();
  LogCapture log(RT_LOG_MASK_ERROR);
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK);
  pthread_mutex_t m;
  pthread_mutex_init(&m, &attr);
  pthread_cond_t c;
  pthread_cond_init(&c, nullptr);
  // The mutex was never locked, so the error-checking type makes the wait fail at once. No other
  // thread signals c, so a wait that really blocked would have nothing to wake it.
  _condWait(&c, &m, "rtWaitForEvents", 9);
  EXPECT_EQ(log.texts(), std::vector<std::string>{"[RT_ERROR][_condWait] [rtWaitForEvents:9] COND_WAIT fail\n"});
  pthread_cond_destroy(&c);
  pthread_mutex_destroy(&m);
  pthread_mutexattr_destroy(&attr);
}

TEST(HwResLock, RecursiveAroundDeviceWork) {
  ozTestEnsureRuntime();
  EXPECT_EQ(rtHwResLock(), 0);
  // The same thread takes the lock again while holding it; each lock needs its own unlock.
  EXPECT_EQ(rtHwResLock(), 0);
  EXPECT_EQ(rtHwResUnlock(), 0);
  EXPECT_EQ(rtHwResUnlock(), 0);
}

TEST(GlobalState, ThreeDistinctRecursiveMutexesAndDeInitTwice) {
  ozTestEnsureRuntime();
  ASSERT_NE(pRtGbl, nullptr);
  EXPECT_NE(pRtGbl->mutex, pRtGbl->handle_mutex);
  EXPECT_NE(pRtGbl->mutex, pRtGbl->hw_res_mutex);
  EXPECT_NE(pRtGbl->handle_mutex, pRtGbl->hw_res_mutex);
  EXPECT_EQ(pthread_mutex_lock(pRtGbl->mutex), 0);
  // Relocking from the same thread succeeds only on a recursive mutex, and both levels are
  // released before the teardown below.
  EXPECT_EQ(pthread_mutex_lock(pRtGbl->mutex), 0);
  pthread_mutex_unlock(pRtGbl->mutex);
  pthread_mutex_unlock(pRtGbl->mutex);
  EXPECT_EQ(pRtGbl->mem_set.max_load_factor(), 1.0f);

  LogCapture log(RT_LOG_MASK_ERROR);
  EXPECT_EQ(rtRuntimeDeInit(), 0);
  EXPECT_EQ(pRtGbl, nullptr);
  // The first call left pRtGbl null, so this one takes the null path: it logs a line but still
  // returns 0.
  EXPECT_EQ(rtRuntimeDeInit(), 0);
  EXPECT_TRUE(log.has("[RT_ERROR][rtRuntimeDeInit] pRtGbl is NULL!\n")) << log.dump();
}
