// Back-end start-up and tear-down. So far only the record with its mutexes and the in-flight
// count; the stamp buffer, ring-buffer sizes, dump files and debug list come with the back end.
#include "oz_runtime.h"

#include "rt_debug.h"
#include "rt_os.h"

_cl_global* pCLGbl = nullptr;

void zrvVpuInit() { ozRtInit(); }

OZ_ERR_CODE ozRtInit() {
  if (pCLGbl) RT_ERROR("pCLGbl is not NULL!\n");
  pCLGbl = new _cl_global();
  pCLGbl->argtbl_set_count = 1;
  _mutexInit(&pCLGbl->batch_prep_mutex, "_ozInitGlobalMutex", __LINE__);
  _mutexInit(&pCLGbl->hw_event_mutex, "_ozInitGlobalMutex", __LINE__);
  RT_INFO("CL runtime is initialized.\n");
  return OZ_OK;
}

OZ_ERR_CODE ozRtDeInit() {
  if (!pCLGbl) {
    RT_ERROR("pCLGbl is NULL!\n");
    return OZ_ERROR;
  }
  _mutexDestroy(&pCLGbl->batch_prep_mutex, "ozRtDeInit", __LINE__);
  _mutexDestroy(&pCLGbl->hw_event_mutex, "ozRtDeInit", __LINE__);
  delete pCLGbl;
  pCLGbl = nullptr;
  return OZ_OK;
}
