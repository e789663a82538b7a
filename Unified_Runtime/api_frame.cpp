// The API mutex of the exported-call frame and the frame's log lines.
#include "api_frame.h"

#include <errno.h>
#include <pthread.h>

#include "rt_global.h"
#include "rt_os.h"

namespace {
// How many times this thread holds the API mutex; lets a blocking wait give all of them back.
thread_local uint32_t t_apiHoldDepth = 0;

pthread_mutex_t* _rtApiMutex() { return pRtGbl ? pRtGbl->mutex : nullptr; }
}  // namespace

int rtApiLock(const char* name, int line) {
  pthread_mutex_t* m = _rtApiMutex();
  if (!m) {
    RT_ERROR_AS("_mutexLock", "[%s:%d] %s fail\n", name, line, "MUTEX_LOCK");
    return EINVAL;
  }
  int rc = _mutexLock(m, name, line);
  if (rc == 0) ++t_apiHoldDepth;
  return rc;
}

int rtApiUnlock(const char* name, int line) {
  pthread_mutex_t* m = _rtApiMutex();
  int rc = m ? pthread_mutex_unlock(m) : EINVAL;
  if (rc != 0) {
    RT_ERROR_AS("_mutexUnlock", "[%s:%d] %s fail\n", name, line, "MUTEX_UNLOCK");
    return rc;
  }
  if (t_apiHoldDepth > 0) --t_apiHoldDepth;
  return 0;
}

uint32_t rtApiHoldDepth() { return t_apiHoldDepth; }

uint32_t rtApiMutexReleaseForWait() {
  pthread_mutex_t* m = _rtApiMutex();
  uint32_t depth = t_apiHoldDepth;
  if (!m) return 0;
  for (uint32_t i = 0; i < depth; ++i) pthread_mutex_unlock(m);
  t_apiHoldDepth = 0;
  return depth;
}

void rtApiMutexReacquire(uint32_t depth) {
  pthread_mutex_t* m = _rtApiMutex();
  if (!m) return;
  for (uint32_t i = 0; i < depth; ++i)
    if (_mutexLock(m, "rtApiMutexReacquire", __LINE__) == 0) ++t_apiHoldDepth;
}

namespace rt_api {

void logElapsed(const char* name, timeval t0) {
  RT_API_LINE("%s elapsed %s\n", name, formatDuration(timeNow(), t0).c_str());
}

void logError(const char* name, cl_int code) {
  RT_ERROR_AS(name, "Error code : %s(%d)\n", rtGetErrorString(code), code);
}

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
