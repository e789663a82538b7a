// Patterns: validity and the reference operations batch groups use. Nothing creates a pattern
// yet, so the teardown frees only what the record owns; closing its binaries comes with pattern
// creation.
#include "rt_pattern.h"

#include <stdlib.h>

#include <memory>

#include "rt_debug.h"
#include "rt_handle.h"
#include "rt_os.h"
#include "rt_record_check.h"

_rt_pattern* rtGetPattern(cl_batch_zrv pattern) {
  if (!pattern) return nullptr;
  return static_cast<_rt_pattern*>(rtGetObjOfType(rtHandleOf(pattern), HDL_TYPE_PATTERN));
}

bool rtValidPattern(cl_batch_zrv pattern) {
  return rtCheckedRecordOfType(pattern, HDL_TYPE_PATTERN, __func__, "pattern") != nullptr;
}

cl_int rtRetainPattern(cl_batch_zrv pattern) {
  if (!rtValidPattern(pattern)) return CL_INVALID_BATCH_OBJECT_ZRV;
  _rt_pattern* p = rtGetPattern(pattern);
  const bool locked = RT_MUTEX_LOCK(p->mutex) == 0;
  ++p->ref_cnt;
  if (locked) RT_MUTEX_UNLOCK(p->mutex);
  return CL_SUCCESS;
}

cl_int rtReleasePattern(cl_batch_zrv pattern) {
  if (!rtValidPattern(pattern)) return CL_INVALID_BATCH_OBJECT_ZRV;
  _rt_pattern* p = rtGetPattern(pattern);
  const bool locked = RT_MUTEX_LOCK(p->mutex) == 0;
  const uint32_t left = --p->ref_cnt;
  RT_INFO("rtReleasePattern: _pattern->ref_cnt = %d\n", static_cast<int>(left));
  if (left != 0) {
    if (locked) RT_MUTEX_UNLOCK(p->mutex);
    return CL_SUCCESS;
  }
  RT_INFO("Destroy pattern\n");
  // The registry holds the record's owner; keep it until the frees below are done.
  std::shared_ptr<void> keep = rtGetSharedPrtFromHandle(p->handle);
  pthread_mutex_t* mutex = p->mutex;
  cl_int err = rtReleaseHandle(p->handle);
  if (err != CL_SUCCESS) RT_ERROR_AS("_rtDestroyPattern", "rtReleaseHandle return fail \n");
  if (locked) RT_MUTEX_UNLOCK(mutex);
  RT_MUTEX_DESTROY_BOUNDED(mutex);
  free(mutex);
  free(p->name);
  free(p->binary);
  free(p->holder);
  rtGiveBackBatchId(p->id);
  if (err != CL_SUCCESS) {
    RT_ERROR_AS("rtReleasePattern", "_rtDestroyPattern returned fail %s \n", rtGetErrorString(err));
    return CL_INVALID_BATCH_OBJECT_ZRV;
  }
  return CL_SUCCESS;
}
