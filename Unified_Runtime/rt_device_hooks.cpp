// Device hooks.
#include "rt_device_hooks.h"

#include <pthread.h>
#include <string.h>

#include <new>

#include "oz_gopt.h"
#include "oz_hw_event.h"
#include "oz_kernel_inst.h"
#include "oz_runtime.h"
#include "rt_build_info.h"
#include "rt_config.h"
#include "rt_debug.h"
#include "rt_os.h"
#include "zrv_vpu_engine.h"

namespace {
pthread_mutex_t* _rtKernelInfoMutex(const _kernel_build_info* info) { return info ? info->mutex() : nullptr; }
}  // namespace

uint32_t rtEngineInit() { return zrvEngineInit(); }

void rtEngineDeinit() { zrvEngineDeinit(); }

void rtDeviceInit() { zrvVpuInit(); }

void rtDeviceDeinit() { (void)ozRtDeInit(); }

cl_int rtAddJobToDevice(cl_event event) { return ozAddHwEvent(event); }

bool rtIsAnyDeviceJobExisted() { return pCLGbl && __atomic_load_n(&pCLGbl->hw_event_count, __ATOMIC_ACQUIRE) != 0; }

void rtFinishAllDeviceJob() { ozFinishAllHwEvent(); }

void rtFlushDeviceCache() {
  if (rtCfgU32(CFG_KEY_RUNTIME_FLAGS) & 0x8) ozFlushHwCache();
}

void rtFreeKnlDeviceResource(uint32_t context_id, _kernel_build_info* info) { ozFreeExecResource(context_id, info); }

cl_int rtSetupDeviceKernelInst(uint32_t context_id, _kernel_build_info* info, const void* code, uint32_t size) {
  // A record without a mutex is uploaded all the same; the missing lock is logged.
  pthread_mutex_t* m = _rtKernelInfoMutex(info);
  bool locked = false;
  if (m)
    locked = RT_MUTEX_LOCK(m) == 0;
  else
    RT_ERROR_AS("_mutexLock", "[%s:%d] %s fail\n", __func__, __LINE__, "MUTEX_LOCK");
  cl_int ret = ozCopyKernelToDevice(context_id, info, code, size);
  if (locked) RT_MUTEX_UNLOCK(m);
  return ret;
}

void* rtQIROCreateGOPT() {
  // The optimizer is a C++ object: a failed allocation is a missing optimizer, which context
  // creation reports (-6), never an exception through it.
  try {
    return ozCreateGOPT();
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

void rtQIROReleaseGOPT(void** optimizer) { ozReleaseGOPT(optimizer); }
