// OS layer: lock functions that log failures, host memory, sleeping, time stamps and the
// hardware-resource lock.
#include "rt_os.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include "rt_debug.h"
#include "rt_global.h"

// Wraps pthread, libc and clock calls so that failures reach the log with the caller's name and
// line. The init, wait, signal and destroy wrappers pass the pthread result to rtLockFailure(),
// which logs a nonzero code and returns nothing, so their callers do not learn of the failure. The
// memory helpers log null pointers, and rtMemAlloc() zeroes its block through rtMemSet().
// rtHwResLock() and rtHwResUnlock() work on the mutex held in pRtGbl and do return the code.
void rtLockFailure(int rc, const char* self, const char* caller, int line, const char* word) {
  if (rc != 0) RT_ERROR_AS(self, "[%s:%d] %s fail\n", caller ? caller : "(null)", line, word);
}

namespace {
void lockFailure(int rc, const char* self, const char* caller, int line, const char* word) {
  rtLockFailure(rc, self, caller, line, word);
}
}  // namespace

// Counts from an unspecified start and is not moved by clock changes, so it suits intervals;
// rtGetTimeStamp() gives wall-clock time instead.
uint64_t rtMonotonicNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

void rtSpinWhileHeld(pthread_mutex_t* mutex) {
#ifdef __GLIBC__
  // Held by this thread: a recursive mutex locked again, nothing to wait for.
  static __thread pid_t t_tid = 0;
  // The thread id is fetched once per thread and kept, which saves a system call on later spins.
  if (t_tid == 0) t_tid = static_cast<pid_t>(syscall(SYS_gettid));
  if (__atomic_load_n(&mutex->__data.__owner, __ATOMIC_RELAXED) == t_tid) return;
  // Gives up after 200 looks. The relaxed reads are only a hint, so the caller still has to lock
  // the mutex afterwards.
  for (int i = 0; i < 200 && __atomic_load_n(&mutex->__data.__lock, __ATOMIC_RELAXED) != 0; ++i) rtCpuRelax();
#else
  (void)mutex;
#endif
}

void _mutexInit(pthread_mutex_t* mutex, const char* caller, int line) {
  lockFailure(pthread_mutex_init(mutex, nullptr), "_mutexInit", caller, line, "MUTEX_INIT");
}

void _mutexDestroy(pthread_mutex_t* mutex, const char* caller, int line) {
  if (!mutex) return;
  lockFailure(pthread_mutex_destroy(mutex), "_mutexDestroy", caller, line, "MUTEX_DESTROY");
}

void _condInit(pthread_cond_t* cond, const char* caller, int line) {
  lockFailure(pthread_cond_init(cond, nullptr), "_condInit", caller, line, "COND_INIT");
}

void _condWait(pthread_cond_t* cond, pthread_mutex_t* mutex, const char* caller, int line) {
  // The mutex must be locked by the caller. A wait can end without a signal, so the caller has to
  // test its condition again in a loop.
  lockFailure(pthread_cond_wait(cond, mutex), "_condWait", caller, line, "COND_WAIT");
}

void _condSignal(pthread_cond_t* cond, const char* caller, int line) {
  lockFailure(pthread_cond_signal(cond), "_condSignal", caller, line, "COND_SIGNAL");
}

void _condBroadcast(pthread_cond_t* cond, const char* caller, int line) {
  lockFailure(pthread_cond_broadcast(cond), "_condBroadcast", caller, line, "COND_BROADCAST");
}

void _condDestroy(pthread_cond_t* cond, const char* caller, int line) {
  if (!cond) return;
  lockFailure(pthread_cond_destroy(cond), "_condDestroy", caller, line, "COND_DESTROY");
}

void rtMutexDestroyBounded(pthread_mutex_t* mutex, const char* caller, int line) {
  if (!mutex) return;
  constexpr int kTries = 100;
  int rc = 0;
  for (int i = 0; i < kTries; ++i) {
    rc = pthread_mutex_destroy(mutex);
    // Only a busy mutex is worth another try: 100 tries with pauses of 100 microseconds give its
    // holder roughly 10 ms, after which EBUSY is logged.
    if (rc != EBUSY) break;
    usleep(100);
  }
  lockFailure(rc, "_mutexDestroy", caller, line, "MUTEX_DESTROY");
}

void* rtMemAlloc(uint64_t size) {
  void* p = malloc(size);
  if (!p) {
    RT_ERROR_AS("rtMemAlloc", "rtMemAlloc call malloc fail!\n");
    return nullptr;
  }
  // Callers build records straight from this block and count on null pointers and zero counts in
  // it.
  rtMemSet(p, 0, size);
  return p;
}

void* rtMemAllocAlign(uint64_t size) {
  // Rounded up to 128 with a minimum of 128; a size that would wrap is refused.
  void* p = nullptr;
  if (size <= UINT64_MAX - 127) {
    // Sizes 1 and 128 both give 128, and 129 gives 256. Only the size is rounded, and the block is
    // not zeroed.
    uint64_t rounded = size == 0 ? 128 : (size + 127) & ~uint64_t{127};
    p = malloc(rounded);
  }
  if (!p) RT_ERROR_AS("rtMemAllocAlign", "malloc return ptr is NULL!\n");
  return p;
}

void rtMemSet(void* dst, uint32_t value, uint64_t count) {
  if (!dst) {
    RT_ERROR_AS("rtMemSet", "memset return ptr is NULL!");
    return;
  }
  // memset uses the low byte of the value alone.
  memset(dst, static_cast<int>(value), count);
}

void rtMemCpy(void* dst, const void* src, uint64_t count) {
  if (!dst) {
    RT_ERROR_AS("rtMemCpy", "memcpy return ptr is NULL!");
    return;
  }
  memcpy(dst, src, count);
}

void rtStrCpy(char* dst, const char* src) {
  if (!dst) {
    RT_ERROR_AS("rtStrCpy", "strcpy return ptr is NULL!");
    return;
  }
  // The destination must have room for the source text and its terminator; no length is checked.
  strcpy(dst, src);
}

void rtSleep(uint32_t ms) {
  auto sleepUs = [](useconds_t us) {
    if (usleep(us) != 0) RT_ERROR_AS("rtSleep", "call usleep fail");
  };
  if (ms <= 1000) {
    sleepUs(static_cast<useconds_t>(ms) * 1000);
    return;
  }
  // Long sleeps go in steps of at most one second, since usleep may refuse more: 2500 ms becomes
  // two full seconds and then 500 ms.
  for (uint32_t i = 0; i < ms / 1000; ++i) sleepUs(1000000);
  sleepUs(static_cast<useconds_t>(ms % 1000) * 1000);
}

uint64_t rtGetTimeStamp() {
  timeval tv{};
  if (gettimeofday(&tv, nullptr) != 0) return 0;
  // Microseconds scaled to nanoseconds, so the last three digits are 0. A result of 0 means the
  // clock could not be read.
  return static_cast<uint64_t>(tv.tv_sec) * 1000000000ull + static_cast<uint64_t>(tv.tv_usec) * 1000ull;
}

int rtHwResLock() {
  // Before the globals exist there is no mutex to take. The caller may go on to rtHwResUnlock()
  // only after a result of 0.
  if (!pRtGbl || !pRtGbl->hw_res_mutex) {
    RT_ERROR_AS("_mutexLock", "[%s:%d] %s fail\n", "rtHwResLock", __LINE__, "MUTEX_LOCK");
    return EINVAL;
  }
  return _mutexLock(pRtGbl->hw_res_mutex, "rtHwResLock", __LINE__);
}

int rtHwResUnlock() {
  if (!pRtGbl || !pRtGbl->hw_res_mutex) {
    RT_ERROR_AS("_mutexUnlock", "[%s:%d] %s fail\n", "rtHwResUnlock", __LINE__, "MUTEX_UNLOCK");
    return EINVAL;
  }
  int rc = pthread_mutex_unlock(pRtGbl->hw_res_mutex);
  if (rc != 0) RT_ERROR_AS("_mutexUnlock", "[%s:%d] %s fail\n", "rtHwResUnlock", __LINE__, "MUTEX_UNLOCK");
  return rc;
}
