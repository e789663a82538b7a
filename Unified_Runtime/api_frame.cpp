// The API mutex of the exported-call frame and the frame's log lines.
#include "api_frame.h"

#include <errno.h>
#include <pthread.h>

#include "rt_global.h"
#include "rt_os.h"

// Lets a blocking wait give all of this thread's holds back.
__thread uint32_t t_rtApiHoldDepth __attribute__((tls_model("initial-exec"))) = 0;

namespace {
// Null as long as the runtime's global object is absent, which is why the callers test the result.
pthread_mutex_t* _rtApiMutex() { return pRtGbl ? pRtGbl->mutex : nullptr; }
}  // namespace

// Logs under the fixed tag _mutexLock and puts the caller's name and line into the message. rc
// comes back unchanged, so a caller can log and return in one step.
int rtApiLockFailed(const char* name, int line, int rc) {
  RT_ERROR_AS("_mutexLock", "[%s:%d] %s fail\n", name, line, "MUTEX_LOCK");
  return rc;
}

int rtApiUnlockFailed(const char* name, int line, int rc) {
  RT_ERROR_AS("_mutexUnlock", "[%s:%d] %s fail\n", name, line, "MUTEX_UNLOCK");
  return rc;
}

uint32_t rtApiHoldDepth() { return t_rtApiHoldDepth; }

// Unlocks once per hold of this thread and returns the count for rtApiMutexReacquire. With a depth
// of 2 it unlocks twice and returns 2; a single unlock would leave other threads shut out during
// the wait.
uint32_t rtApiMutexReleaseForWait() {
  pthread_mutex_t* m = _rtApiMutex();
  uint32_t depth = t_rtApiHoldDepth;
  if (!m) return 0;
  for (uint32_t i = 0; i < depth; ++i) pthread_mutex_unlock(m);
  // Has to be cleared, because reacquiring counts up from the current value.
  t_rtApiHoldDepth = 0;
  return depth;
}

// Expects the depth returned by rtApiMutexReleaseForWait on the same thread; 0 does nothing.
void rtApiMutexReacquire(uint32_t depth) {
  pthread_mutex_t* m = _rtApiMutex();
  if (!m) return;
  // Counts only locks that succeeded, so the depth stays equal to the holds really taken.
  for (uint32_t i = 0; i < depth; ++i)
    if (_mutexLock(m, "rtApiMutexReacquire", __LINE__) == 0) ++t_rtApiHoldDepth;
}

namespace rt_api {

void logElapsed(const char* name, timeval t0) {
  RT_API_LINE("%s elapsed %s\n", name, formatDuration(timeNow(), t0).c_str());
}

void logError(const char* name, cl_int code) {
  RT_ERROR_AS(name, "Error code : %s(%d)\n", rtGetErrorString(code), code);
}

// Call only from within a catch handler: the bare throw rethrows the current exception, and
// without one the program terminates.
cl_int logException(const char* name) {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    RT_ERROR_AS(name, "API: out of host memory\n");
    return CL_OUT_OF_HOST_MEMORY;
  } catch (...) {
    RT_ERROR_AS(name, "API: unexpected exception\n");
    return CL_OUT_OF_RESOURCES;
  }
}

void logLockFail(const char* name) { RT_ERROR_AS(name, "API: CL_MUTEX_LOCK_FAIL\n"); }

void logUnlockFail(const char* name) { RT_ERROR_AS(name, "API: CL_MUTEX_UNLOCK_FAIL\n"); }

TraceSection::TraceSection(bool on, const char* name) : on_(on) {
  if (on_ && g_systraceEnabled) rtSystraceBegin((std::string("[OZEL RT] ") + name).c_str());
}

TraceSection::~TraceSection() {
  if (on_) rtSystraceEnd();
}

}  // namespace rt_api
