// Accelerators and parameter maps: validity, retain and release.
#include "rt_accelerator.h"

#include <stddef.h>
#include <stdlib.h>

#include <CL/cl_ext_zrv.h>

#include "rt_context.h"
#include "rt_event.h"
#include "rt_debug.h"
#include "rt_os.h"

namespace {

// The fields both records share, in their common order.
struct _rt_counted_head {
  uint64_t handle;
  uint32_t ref_cnt;
  cl_context context;
  pthread_mutex_t* mutex;
};
// Both record types are read through _rt_counted_head, so the build stops if mutex sits at another
// offset in either. Only that offset is compared: keep handle, ref_cnt and context in the same
// order and of the same types by hand.
static_assert(offsetof(_rt_accelerator, mutex) == offsetof(_rt_counted_head, mutex), "shared head");
static_assert(offsetof(_rt_param_map, mutex) == offsetof(_rt_counted_head, mutex), "shared head");

cl_int _rtRetainCounted(void* object, _hdl_obj_type_ type, cl_int invalid) {
  auto* rec = static_cast<_rt_counted_head*>(rtGetValidParamMapObj(object, type));
  if (!rec) return invalid;
  if (RT_MUTEX_LOCK(rec->mutex) != 0) return CL_SUCCESS;
  ++rec->ref_cnt;
  RT_MUTEX_UNLOCK(rec->mutex);
  return CL_SUCCESS;
}

// The nodes go first, because they are reached through the list that is freed after them.
void _rtFreeEventList(_cl_event_list* list) {
  rtFreeEventListNodes(list);
  free(list);
}

// What distinguishes the two kinds at their final release.
struct _rt_counted_kind {
  _hdl_obj_type_ type;
  cl_int invalid;
  // Receives the application's cell, not the record: _rtReleaseCounted passes its object argument
  // on unchanged.
  cl_int (*remove_from_context)(cl_context, void*);
  const char* destroy_fn;
  const char* remove_line;
};
const _rt_counted_kind kAcceleratorKind = {HDL_TYPE_ACCELERATOR, CL_INVALID_ACCELERATOR_ZRV,
                                           rtContextRemoveAccelerator, "_rtDestroyAccelerator",
                                           "rtContextRemoveAccelerator return fail \n"};
const _rt_counted_kind kParamMapKind = {HDL_TYPE_PARAM_MAP, CL_INVALID_PARAM_MAP_ZRV, rtContextRemoveParamMap,
                                        "_rtDestroyParamMap", "rtContextRemoveParamMap return fail \n"};

// The two overloads let _rtReleaseCounted choose the parts to free by its Rec type at compile
// time.
void _rtFreeOwned(_rt_accelerator* a) {
  free(a->block);
  _rtFreeEventList(a->events);
}
void _rtFreeOwned(_rt_param_map* m) {
  free(m->entries);
  free(m->block);
  _rtFreeEventList(m->events);
}

// The count -1 under the record's mutex; the release that reaches 0 takes the record out of its
// context's list, frees its handle and context reference, then the record, its parts and the
// application's cell. Nothing of the record is touched after it is freed.
template <typename Rec>
cl_int _rtReleaseCounted(void* object, const _rt_counted_kind& kind) {
  auto* rec = static_cast<Rec*>(rtGetValidParamMapObj(object, kind.type));
  if (!rec) return kind.invalid;
  // A failed lock does not stop the release; locked only prevents unlocking a mutex that was not
  // taken.
  const bool locked = RT_MUTEX_LOCK(rec->mutex) == 0;
  // The test sees the count before the decrement: 3 becomes 2 and the call ends here, 1 becomes 0
  // and the teardown follows.
  if (rec->ref_cnt-- != 1) {
    if (locked) RT_MUTEX_UNLOCK(rec->mutex);
    return CL_SUCCESS;
  }
  if (!rtGetValidParamMapObj(object, kind.type)) {
    // The teardown is refused at this point, so the count taken off above is put back.
    ++rec->ref_cnt;
    if (locked) RT_MUTEX_UNLOCK(rec->mutex);
    return kind.invalid;
  }
  cl_context context = rec->context;
  cl_int err = kind.remove_from_context(context, object);
  if (err != CL_SUCCESS) RT_ERROR_AS(kind.destroy_fn, "%s", kind.remove_line);
  // CL_SUCCESS is 0, so after the ORs err is still CL_SUCCESS only if removal, handle release and
  // context release all succeeded.
  err |= rtReleaseHandle(rec->handle);
  err |= rtReleaseContext(context);
  if (locked) RT_MUTEX_UNLOCK(rec->mutex);
  pthread_mutex_t* mutex = rec->mutex;
  RT_MUTEX_DESTROY_BOUNDED(mutex);
  _rtFreeOwned(rec);
  free(mutex);
  free(rec);
  free(object);
  if (err == CL_SUCCESS) return CL_SUCCESS;
  RT_ERROR_AS(kind.destroy_fn, "%s returned fail %s \n", kind.destroy_fn, rtGetErrorString(err));
  return kind.invalid;
}

}  // namespace

// Serves accelerators as well as parameter maps; type decides which is accepted. The result is
// null for a null object, for a handle of another type and for a record whose context is no longer
// valid. Callers cast it to the shared head or to the full record, which start at the same
// address.
void* rtGetValidParamMapObj(const void* object, _hdl_obj_type_ type) {
  if (!object) return nullptr;
  auto* rec = static_cast<_rt_counted_head*>(rtGetObjOfType(rtHandleOf(object), type));
  if (!rec || !rtValidContext(rec->context)) return nullptr;
  return rec;
}

cl_int rtRetainAccelerator(void* accelerator) {
  return _rtRetainCounted(accelerator, HDL_TYPE_ACCELERATOR, CL_INVALID_ACCELERATOR_ZRV);
}

cl_int rtRetainParamMap(void* param_map) {
  return _rtRetainCounted(param_map, HDL_TYPE_PARAM_MAP, CL_INVALID_PARAM_MAP_ZRV);
}

cl_int rtReleaseAccelerator(void* accelerator) {
  return _rtReleaseCounted<_rt_accelerator>(accelerator, kAcceleratorKind);
}

cl_int rtReleaseParamMap(void* param_map) { return _rtReleaseCounted<_rt_param_map>(param_map, kParamMapKind); }
