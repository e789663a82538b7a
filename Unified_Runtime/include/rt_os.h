// OS layer: lock functions that log failures, host memory, sleeping, time stamps and the
// hardware-resource lock.
#pragma once

#include <pthread.h>
#include <stdint.h>

// The failure line of a lock function: its own name, the caller's name and line, the word.
void rtLockFailure(int rc, const char* self, const char* caller, int line, const char* word);

void _mutexInit(pthread_mutex_t* mutex, const char* caller, int line);
// Spins a short while as long as another thread holds the mutex.
void rtSpinWhileHeld(pthread_mutex_t* mutex);

// Inline: every record mutex goes through them.
inline int _mutexLock(pthread_mutex_t* mutex, const char* caller, int line) {
#ifdef __GLIBC__
  // Locks are held for moments: one held by another thread is waited for by spinning briefly
  // rather than by a sleep and a wake-up. (glibc's adaptive kind does so too, but costs more
  // when the mutex is free.)
  if (__builtin_expect(__atomic_load_n(&mutex->__data.__lock, __ATOMIC_RELAXED) != 0, 0)) rtSpinWhileHeld(mutex);
#endif
  const int rc = pthread_mutex_lock(mutex);
  if (__builtin_expect(rc != 0, 0)) rtLockFailure(rc, "_mutexLock", caller, line, "MUTEX_LOCK");
  return rc;
}
inline void _mutexUnlock(pthread_mutex_t* mutex, const char* caller, int line) {
  const int rc = pthread_mutex_unlock(mutex);
  if (__builtin_expect(rc != 0, 0)) rtLockFailure(rc, "_mutexUnlock", caller, line, "MUTEX_UNLOCK");
}
void _mutexDestroy(pthread_mutex_t* mutex, const char* caller, int line);
void _condInit(pthread_cond_t* cond, const char* caller, int line);
void _condWait(pthread_cond_t* cond, pthread_mutex_t* mutex, const char* caller, int line);
void _condSignal(pthread_cond_t* cond, const char* caller, int line);
void _condBroadcast(pthread_cond_t* cond, const char* caller, int line);
void _condDestroy(pthread_cond_t* cond, const char* caller, int line);

// The caller's name and line go into the failure line.
#define RT_MUTEX_INIT(m) _mutexInit((m), __func__, __LINE__)
#define RT_MUTEX_LOCK(m) _mutexLock((m), __func__, __LINE__)
#define RT_MUTEX_UNLOCK(m) _mutexUnlock((m), __func__, __LINE__)
#define RT_MUTEX_DESTROY(m) _mutexDestroy((m), __func__, __LINE__)
#define RT_COND_INIT(c) _condInit((c), __func__, __LINE__)
#define RT_COND_WAIT(c, m) _condWait((c), (m), __func__, __LINE__)
#define RT_COND_SIGNAL(c) _condSignal((c), __func__, __LINE__)
#define RT_COND_BROADCAST(c) _condBroadcast((c), __func__, __LINE__)
#define RT_COND_DESTROY(c) _condDestroy((c), __func__, __LINE__)

// Destroys a mutex that another thread may still be releasing: a bounded number of tries, then
// a log line, and the caller goes on.
void rtMutexDestroyBounded(pthread_mutex_t* mutex, const char* caller, int line);
#define RT_MUTEX_DESTROY_BOUNDED(m) rtMutexDestroyBounded((m), __func__, __LINE__)

void* rtMemAlloc(uint64_t size);
void* rtMemAllocAlign(uint64_t size);
void rtMemSet(void* dst, uint32_t value, uint64_t count);
void rtMemCpy(void* dst, const void* src, uint64_t count);
void rtStrCpy(char* dst, const char* src);

void rtSleep(uint32_t ms);
uint64_t rtGetTimeStamp();

// One step of a short busy wait: tells the processor the thread is spinning.
inline void rtCpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__) || defined(__arm__)
  __asm__ __volatile__("yield");
#endif
}

// Monotonic nanoseconds, for bounding waits (not an event time stamp).
uint64_t rtMonotonicNs();

// How long a thread about to block spins first.
constexpr uint64_t RT_SPIN_NS = 10000;

// Spins for at most budget_ns, with a pause between tries, until ready() holds; true when it
// did. Workers out of work and threads about to wait for an event try this before they block, so
// what happens within a few microseconds is seen without a sleep and a wake-up.
template <typename Ready>
bool rtSpinUntil(Ready ready, uint64_t budget_ns = RT_SPIN_NS) {
  if (ready()) return true;
  const uint64_t start = rtMonotonicNs();
  for (uint32_t i = 1;; ++i) {
    rtCpuRelax();
    if (ready()) return true;
    if ((i & 15) == 0 && rtMonotonicNs() - start > budget_ns) return false;
  }
}

int rtHwResLock();
int rtHwResUnlock();
