// The process-wide runtime record.
#include "rt_global.h"

#include <stdlib.h>

#include "rt_debug.h"
#include "rt_device_hooks.h"
#include "rt_handle.h"
#include "rt_os.h"

// Creates and tears down the single heap record behind pRtGbl, with three recursive mutexes that a
// thread already holding one may take again. Start-up empties the handle registry, then makes the
// record, then starts the devices; shut-down begins with the devices, while the record and its
// mutexes still exist. The handle registry's lock helper refuses to lock while pRtGbl is null.
_rt_global* pRtGbl = nullptr;

cl_int rtInitHwResLock() { return 0; }

namespace {
// Allocates a recursive mutex; a failed allocation is fatal, a failed initialisation only logged.
pthread_mutex_t* _rtNewRecursiveMutex(pthread_mutexattr_t* attr) {
  auto* m = static_cast<pthread_mutex_t*>(malloc(sizeof(pthread_mutex_t)));
  if (!m) return nullptr;
  pthread_mutexattr_init(attr);
  pthread_mutexattr_settype(attr, PTHREAD_MUTEX_RECURSIVE);
  if (pthread_mutex_init(m, attr) != 0)
    RT_ERROR_AS("_mutexInit", "[%s:%d] %s fail\n", "_rtInitGlobals", __LINE__, "MUTEX_INIT");
  return m;
}

void _rtInitGlobals() {
  pRtGbl = new _rt_global();
  pRtGbl->mem_set.max_load_factor(1.0f);
  pRtGbl->mutex = _rtNewRecursiveMutex(&pRtGbl->mutex_attr);
  RT_CHECK_NOTNULL_AT(pRtGbl->mutex, "Unified_Runtime/rt_global", __LINE__, RT_FATAL_TAG);
  pRtGbl->handle_mutex = _rtNewRecursiveMutex(&pRtGbl->handle_mutex_attr);
  RT_CHECK_NOTNULL_AT(pRtGbl->handle_mutex, "Unified_Runtime/rt_global", __LINE__, RT_FATAL_TAG);
  pRtGbl->hw_res_mutex = _rtNewRecursiveMutex(&pRtGbl->hw_res_mutex_attr);
  RT_CHECK_NOTNULL_AT(pRtGbl->hw_res_mutex, "Unified_Runtime/rt_global", __LINE__, RT_FATAL_TAG);
}

// The pointer comes in by reference so that the record's own field is nulled, not a copy. The
// mutex must be unlocked by now, and is destroyed before its memory is freed.
void _rtFreeGlobalMutex(pthread_mutex_t*& m, pthread_mutexattr_t* attr) {
  if (m && pthread_mutex_destroy(m) != 0)
    RT_ERROR_AS("_mutexDestroy", "[%s:%d] %s fail\n", "rtRuntimeDeInit", __LINE__, "MUTEX_DESTROY");
  pthread_mutexattr_destroy(attr);
  free(m);
  m = nullptr;
}
}  // namespace

cl_int rtRuntimeInit() {
  rtInitHandleLib();
  rtInitHwResLock();
  _rtInitGlobals();
  rtDeviceInit();
  return 0;
}

cl_int rtRuntimeDeInit() {
  rtDeviceDeinit();
  if (!pRtGbl) {
    RT_ERROR("pRtGbl is NULL!\n");
    return 0;
  }
  _rtFreeGlobalMutex(pRtGbl->mutex, &pRtGbl->mutex_attr);
  _rtFreeGlobalMutex(pRtGbl->handle_mutex, &pRtGbl->handle_mutex_attr);
  _rtFreeGlobalMutex(pRtGbl->hw_res_mutex, &pRtGbl->hw_res_mutex_attr);
  delete pRtGbl;
  // With the pointer null, a second shut-down stops at the check above instead of freeing the
  // record twice.
  pRtGbl = nullptr;
  return 0;
}
