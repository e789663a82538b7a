// Patterns: validity, adding a pattern to a group and the reference operations batch groups use.
// Nothing creates a pattern yet (the record is filled by its creator); the teardown closes the
// binaries the record and its pool hold.
#include "rt_pattern.h"

#include <stdlib.h>

#include <memory>

#include "oz_instance_prep.h"
#include "rt_batch_group.h"
#include "rt_debug.h"
#include "rt_handle.h"
#include "rt_os.h"
#include "rt_record_check.h"

namespace {

// The pattern's own binary (never leased) and every pooled one; false when any close failed.
bool _rtClosePatternBinaries(_rt_pattern* p) {
  bool ok = true;
  if (p->own_bin && p->pool.empty()) {
    _rt_ikusys_pattern_bin own{0, p->own_bin, nullptr};
    ok = ozClosePatternBinary(&own);
    p->own_bin = nullptr;
  }
  while (!p->pool.empty()) {
    ok = ozClosePatternBinary(&p->pool.front()) && ok;
    p->pool.erase(p->pool.begin());
  }
  if (!ok) RT_ERROR_AS("_rtDestroyPattern", "Invalid Pattern Binary Close\n");
  return ok;
}

}  // namespace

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
  (void)_rtClosePatternBinaries(p);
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

cl_int rtAddPatternToBatchGroup(cl_batch_group_zrv group, cl_batch_zrv pattern, uint32_t num_events,
                                const cl_batch_group_event_zrv* wait_list, cl_batch_group_event_zrv* event) {
  if (!rtValidPattern(pattern))
    return RT_FAIL(CL_INVALID_BATCH_OBJECT_ZRV, "error %d: CL_INVALID_BATCH_OBJECT_ZRV.\n", CL_INVALID_BATCH_OBJECT_ZRV);
  return rtAddMemberToBatchGroup(group, pattern, nullptr, rtGetPattern(pattern), num_events, wait_list, event);
}
