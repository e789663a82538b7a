// Library start-up at load and tear-down at exit or unload.
#include "rt_lib.h"

#include <pthread.h>
#include <stdlib.h>

#include <ozel_config.h>

#include "rt_debug.h"
#include "rt_context.h"
#include "rt_device_hooks.h"
#include "rt_global.h"
#include "rt_os.h"

extern "C" int __cxa_atexit(void (*func)(void*), void* arg, void* dso);
extern void* __dso_handle __attribute__((__visibility__("hidden")));

namespace {
pthread_mutex_t* s_startupMutex = nullptr;
uint32_t s_startupCount = 0;
void* s_cfgHandle = nullptr;
}  // namespace

uint32_t rtStartupCount() { return s_startupCount; }

uint32_t clrtInitialize() {
  // A repeated start-up keeps the mutex it already has.
  if (!s_startupMutex) {
    s_startupMutex = static_cast<pthread_mutex_t*>(malloc(sizeof(pthread_mutex_t)));
    if (!s_startupMutex) {
      RT_ERROR("Init: mutex allocation fail!!!\n");
      return 0;
    }
    _mutexInit(s_startupMutex, __func__, __LINE__);
  }
  _mutexLock(s_startupMutex, __func__, __LINE__);
  s_cfgHandle = cfgCreate();
  rtReadAndroidProperty();
  // The engines exist once per process: only the first start-up makes them.
  if (s_startupCount == 0 && rtEngineInit() != 0) {
    _mutexUnlock(s_startupMutex, __func__, __LINE__);
    return 0;
  }
  if (s_startupCount == 0) rtRuntimeInit();
  ++s_startupCount;
  _mutexUnlock(s_startupMutex, __func__, __LINE__);
  RT_INFO("clrtInitialize end\n");
  return 1;
}

uint32_t clrtTerminate() {
  if (s_startupMutex) _mutexLock(s_startupMutex, __func__, __LINE__);
  // The engines and the mutex go when the last start-up is undone, or when start-up failed.
  bool last = s_startupCount <= 1;
  if (s_startupCount > 0) {
    if (--s_startupCount == 0) {
      // The workers use the globals, the mutexes and the handle table: they stop first, also
      // when the application left contexts alive.
      rtStopWorkersForTearDown();
      rtRuntimeDeInit();
    }
  }
  if (s_startupMutex) {
    _mutexUnlock(s_startupMutex, __func__, __LINE__);
    if (last) {
      _mutexDestroy(s_startupMutex, __func__, __LINE__);
      free(s_startupMutex);
      s_startupMutex = nullptr;
    }
  }
  if (last) rtEngineDeinit();
  cfgDestroy(s_cfgHandle);
  return 1;
}

namespace {
void my_unload(void*) { clrtTerminate(); }

__attribute__((constructor)) void my_load() {
  if (clrtInitialize() != 1) RT_ERROR_AS("my_load", "clrtInitialize fail\n");
  // Bound to this library: runs at process exit, or when the library is unloaded.
  __cxa_atexit(my_unload, nullptr, &__dso_handle);
}
}  // namespace
