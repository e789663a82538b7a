// LOM ranges and sub-ranges: creation, reference counting, destruction and queries.
#include "rt_lom_range.h"

#include <stdlib.h>
#include <string.h>

#include "rt_check.h"
#include "rt_context.h"
#include "rt_debug.h"
#include "rt_handle.h"
#include "rt_info.h"
#include "rt_mem.h"
#include "rt_os.h"

namespace {

// Creates, counts, destroys and describes LOM ranges and the sub-ranges cut from them. Creation
// checks the request first, then builds the object in steps recorded in a RangeBuild: _rtMakeRange
// allocates and registers it, the caller fills in the fields, and _rtPublishRange makes it
// visible; a failure at any step goes through _rtFailRange, which undoes what was done. A
// sub-range holds a reference on its parent, and a published range holds one on its context. The
// last release takes the range out of the live set and hands it, still locked, to
// rtDestroyLOMRange.
inline void setErr(cl_int* errcode_ret, cl_int code) {
  if (errcode_ret) *errcode_ret = code;
}

// The record of a valid LOM range; the handle type is tested here too, so no other record is
// ever read as a range.
_rt_lom_range* _rtLOMRangeOf(cl_mem range) {
  _hdl_obj_type_ type = HDL_TYPE_NONE;
  void* obj = nullptr;
  if (!range || !rtIsHandleValidWithType(rtHandleOf(range), &type, &obj) || type != HDL_TYPE_LOM_RANGE || !obj)
    return nullptr;
  auto* r = static_cast<_rt_lom_range*>(obj);
  // A range whose context is no longer valid is treated as no range at all.
  return rtValidContext(r->context) ? r : nullptr;
}

// The device-access combinations a range may not have, shared by ranges and sub-ranges; fn is
// the function the lines name.
bool _rtLOMAccessFlagsOk(cl_mem_flags flags, const char* fn) {
  // The three pair tests together let through at most one of the access bits; a request with none
  // of them passes too.
  if ((flags & CL_MEM_READ_ONLY) && (flags & CL_MEM_WRITE_ONLY)) {
    RT_ERROR_AS(fn, "CL_MEM_READ_ONLY and CL_MEM_WRITE_ONLY are mutually exclusive \n");
    return false;
  }
  if ((flags & CL_MEM_READ_WRITE) && (flags & CL_MEM_READ_ONLY)) {
    RT_ERROR_AS(fn, "CL_MEM_READ_WRITE and CL_MEM_READ_ONLY are mutual exclusive \n");
    return false;
  }
  if ((flags & CL_MEM_READ_WRITE) && (flags & CL_MEM_WRITE_ONLY)) {
    RT_ERROR_AS(fn, "CL_MEM_READ_WRITE and CL_MEM_WRITE_ONLY are mutual exclusive \n");
    return false;
  }
  return true;
}

// A range on its way in, with what has been done to it, so that a failure undoes exactly that.
struct RangeBuild {
  _rt_lom_range* range = nullptr;
  // The API object: the cl_mem given to the application points at this cell, which holds the
  // handle.
  _cl_mem* cell = nullptr;
  bool registered = false;
  bool mutex_made = false;
  bool parent_held = false;
  bool listed = false;
  bool context_held = false;
  bool hashed = false;
};

// Runs while the record is still intact, because the context, parent and handle are read from it.
// The flags guard steps with outside effects; plain memory needs none, since the record comes
// zero-filled and free accepts null.
void _rtUndoRange(RangeBuild& b) {
  cl_mem api = reinterpret_cast<cl_mem>(b.cell);
  _rt_lom_range* r = b.range;
  if (b.hashed) rtDeleteMemHash(api);
  if (b.listed) rtContextRemoveLOMRange(r->context, api);
  if (b.context_held) rtReleaseContext(r->context);
  if (b.parent_held) rtReleaseLOMRange(r->parent);
  if (b.registered) rtReleaseHandle(r->handle);
  if (r) {
    if (b.mutex_made) RT_MUTEX_DESTROY(r->mutex);
    free(r->mutex);
    free(r->events);
    free(r->name);
    free(r);
  }
  // Outside the test on r, because the cell may have been allocated when the record was not.
  free(b.cell);
}

cl_mem _rtFailRange(RangeBuild& b, cl_int code, cl_int* errcode_ret) {
  _rtUndoRange(b);
  setErr(errcode_ret, code);
  return nullptr;
}

// Allocation, registration under type 12, the mutex and the name.
cl_int _rtMakeRange(RangeBuild& b, _rt_context* ctx, const char* name) {
  b.range = static_cast<_rt_lom_range*>(rtMemAlloc(sizeof(_rt_lom_range)));
  b.cell = static_cast<_cl_mem*>(rtMemAlloc(sizeof(_cl_mem)));
  if (b.range) {
    b.range->mutex = static_cast<pthread_mutex_t*>(rtMemAlloc(sizeof(pthread_mutex_t)));
    b.range->events = static_cast<_cl_event_list*>(rtMemAlloc(sizeof(_cl_event_list)));
  }
  // One test covers all four allocations; whatever did succeed is freed by the caller through
  // _rtFailRange.
  if (!b.range || !b.cell || !b.range->mutex || !b.range->events) return CL_OUT_OF_HOST_MEMORY;
  uint64_t handle = rtAllocateHandle(b.range, HDL_TYPE_LOM_RANGE);
  if (handle == RT_INVALID_HANDLE) return CL_OUT_OF_RESOURCES;
  b.range->handle = handle;
  b.cell->handle = handle;
  // Set only once the record holds the handle, which the undo reads from there.
  b.registered = true;
  RT_MUTEX_INIT(b.range->mutex);
  b.mutex_made = true;
  // Comes last, so a refused name leaves a registered range with a live mutex for the undo to take
  // apart.
  return rtPrepareBufferName(ctx, name, &b.range->name);
}

// Listed in the context, holding a context reference, in the live set.
cl_mem _rtPublishRange(RangeBuild& b, cl_int* errcode_ret) {
  cl_mem api = reinterpret_cast<cl_mem>(b.cell);
  cl_int rc = rtContextAddLOMRange(b.range->context, api);
  if (rc != CL_SUCCESS) return _rtFailRange(b, rc, errcode_ret);
  // Each flag follows its own step: if the retain below fails, the range is unlisted but no
  // context reference is given back.
  b.listed = true;
  rc = rtRetainContext(b.range->context);
  if (rc != CL_SUCCESS) return _rtFailRange(b, rc, errcode_ret);
  b.context_held = true;
  // A fresh object is never in the set yet: an insert fails for want of memory.
  if (rtInsertMemHash(api) != 0) return _rtFailRange(b, CL_OUT_OF_HOST_MEMORY, errcode_ret);
  setErr(errcode_ret, CL_SUCCESS);
  return api;
}

}  // namespace

bool rtValidLOMRange(cl_mem range) {
  void* obj = nullptr;
  if (!range || !rtIsHandleValidWithType(rtHandleOf(range), nullptr, &obj) || !obj) return false;
  return rtValidContext(static_cast<_rt_lom_range*>(obj)->context);
}

cl_mem rtCreateLOMRange(cl_context context, cl_mem_flags flags, size_t size, size_t l1_offset, cl_int* errcode_ret,
                        const char* name) {
  _rt_context* ctx = rtGetContextObj(context);
  if (!ctx) {
    setErr(errcode_ret, CL_INVALID_CONTEXT);
    return nullptr;
  }
  if (flags & ~RT_LOM_RANGE_FLAGS_MASK) {
    RT_ERROR("Flag contains undefined bit fields. \n");
    setErr(errcode_ret, CL_INVALID_MEM_MODE_ZRV);
    return nullptr;
  }
  // No alignment bit or a single one is fine; two set bits give a count of 2 and are refused.
  if (__builtin_popcountll(flags & RT_LOM_ALIGNMENT_FLAGS_MASK) > 1) {
    RT_ERROR("ALIGNMENT flags are mutually exclusive \n");
    setErr(errcode_ret, CL_INVALID_MEM_MODE_ZRV);
    return nullptr;
  }
  if (!_rtLOMAccessFlagsOk(flags, __func__)) {
    setErr(errcode_ret, CL_INVALID_MEM_MODE_ZRV);
    return nullptr;
  }

  RangeBuild b;
  cl_int rc = _rtMakeRange(b, ctx, name);
  if (rc != CL_SUCCESS) return _rtFailRange(b, rc, errcode_ret);
  _rt_lom_range* r = b.range;
  r->ref_cnt = 1;
  r->context = context;
  // The offset asked for is kept apart in app_l1_offset, so a CL_MEM_L1_OFFSET_ZRV query on a new
  // range answers 0, not the requested value.
  r->l1_offset = 0;
  r->obj_type = CL_MEM_OBJECT_BUFFER;
  r->flags = flags;
  r->size = size;
  r->app_l1_offset = l1_offset;
  return _rtPublishRange(b, errcode_ret);
}

cl_mem rtCreateSubLOMRange(cl_mem parent, cl_mem_flags flags, cl_buffer_create_type create_type,
                           const void* create_info, cl_int* errcode_ret, const char* name) {
  _rt_lom_range* p = _rtLOMRangeOf(parent);
  // Sub-ranges go one level deep: a range that already has a parent cannot be divided again.
  if (!p || p->parent) {
    setErr(errcode_ret, CL_INVALID_MEM_OBJECT);
    return nullptr;
  }
  cl_int rc = rtSubAccessCompatCheck(flags, p->flags, __func__);
  if (rc != CL_SUCCESS) {
    setErr(errcode_ret, rc);
    return nullptr;
  }
  if (flags & ~RT_LOM_SUB_RANGE_FLAGS_MASK) {
    RT_ERROR("Flag contains undefined bit fields. \n");
    setErr(errcode_ret, CL_INVALID_MEM_MODE_ZRV);
    return nullptr;
  }
  if (!_rtLOMAccessFlagsOk(flags, __func__)) {
    setErr(errcode_ret, CL_INVALID_MEM_MODE_ZRV);
    return nullptr;
  }
  cl_buffer_region region;
  // Copies the region out of create_info and bounds it by the parent. For a parent of 4096 bytes,
  // origin 1024 with size 3072 fits exactly, while size 3073 is refused.
  rc = rtSubRegionCheck(create_type, create_info, p->size, &region, __func__);
  if (rc != CL_SUCCESS) {
    setErr(errcode_ret, rc);
    return nullptr;
  }
  // Added after the mask test, so the caller need not pass it; the alignment check and the stored
  // flags both see it.
  flags |= CL_MEM_ALLOC_ON_IKU_L1_ZRV;
  rc = subBufferOffsetAlignCheck(HDL_TYPE_LOM_RANGE, parent, flags, region.origin);
  if (rc != CL_SUCCESS) {
    setErr(errcode_ret, rc);
    return nullptr;
  }

  RangeBuild b;
  rc = _rtMakeRange(b, rtGetContextObj(p->context), name);
  if (rc != CL_SUCCESS) return _rtFailRange(b, rc, errcode_ret);
  rc = rtRetainLOMRange(parent);
  if (rc != CL_SUCCESS) return _rtFailRange(b, rc, errcode_ret);
  _rt_lom_range* r = b.range;
  // Stored only after the retain succeeded, together with parent_held, so a failed retain never
  // leads to a release of the parent.
  r->parent = parent;
  b.parent_held = true;
  r->ref_cnt = 1;
  r->context = p->context;
  r->obj_type = CL_MEM_OBJECT_BUFFER;
  r->flags = flags;
  r->size = region.size;
  r->app_l1_offset = 0;
  // Counted from the start of the parent; CL_MEM_OFFSET answers this value.
  r->parent_offset = region.origin;
  return _rtPublishRange(b, errcode_ret);
}

cl_int rtRetainLOMRange(cl_mem range) {
  _rt_lom_range* r = _rtLOMRangeOf(range);
  if (!r) return CL_INVALID_MEM_OBJECT;
  RT_MUTEX_LOCK(r->mutex);
  r->ref_cnt++;
  RT_MUTEX_UNLOCK(r->mutex);
  return CL_SUCCESS;
}

// Must be entered with r->mutex locked and the count at zero. A failing step does not stop the
// teardown: the codes are OR-ed, so the result is non-zero if any step failed.
cl_int rtDestroyLOMRange(cl_mem range) {
  auto* r = static_cast<_rt_lom_range*>(rtGetObjFromHandle(rtHandleOf(range)));
  cl_int unlinked = rtContextRemoveLOMRange(r->context, range);
  if (unlinked != CL_SUCCESS) RT_ERROR("rtContextRemoveLOMRange return fail \n");
  cl_int rc = unlinked;
  rc |= rtReleaseHandle(r->handle);
  rc |= rtReleaseContext(r->context);
  // Unlocked first because POSIX leaves destroying a locked mutex undefined.
  RT_MUTEX_UNLOCK(r->mutex);
  RT_MUTEX_DESTROY(r->mutex);
  free(r->events);
  free(r->mutex);
  free(r->name);
  free(r);
  // Frees the cell the application's cl_mem points at, so the handle value must not be used
  // afterwards.
  free(reinterpret_cast<_cl_mem*>(range));
  return rc;
}

cl_int rtReleaseLOMRange(cl_mem range) {
  _rt_lom_range* r = _rtLOMRangeOf(range);
  if (!r) return CL_INVALID_MEM_OBJECT;
  RT_MUTEX_LOCK(r->mutex);
  // On the last reference the mutex stays locked and rtDestroyLOMRange unlocks it. Releasing the
  // parent meanwhile locks the parent's mutex too, so the lock order is child before parent.
  if (--r->ref_cnt > 0) {
    RT_MUTEX_UNLOCK(r->mutex);
    return CL_SUCCESS;
  }
  // A sub-range gives back the reference it took on its parent.
  if (r->parent) rtReleaseLOMRange(r->parent);
  // Leaves the live set before the memory is freed, so the set does not keep a pointer to a dead
  // object.
  cl_int rc = rtDeleteMemHash(range);
  if (rc != 0) {
    RT_MUTEX_UNLOCK(r->mutex);
    return rc;
  }
  rc = rtDestroyLOMRange(range);
  if (rc != CL_SUCCESS) RT_ERROR("rtDestroyLOMRange returned fail %s \n", rtGetErrorString(rc));
  return rc;
}

cl_int rtGetLOMRangeInfo(cl_mem range, cl_mem_info param_name, size_t param_value_size, void* param_value,
                         size_t* param_value_size_ret) {
  _rt_lom_range* r = _rtLOMRangeOf(range);
  if (!r) return CL_INVALID_MEM_OBJECT;
  // The size answered is that of the argument's type, which is why the cases below spell out
  // cl_uint or size_t; changing a type there changes the number of bytes the caller gets.
  auto answer = [&](const auto& v) {
    return rtAnswerInfo(&v, sizeof(v), param_value_size, param_value, param_value_size_ret);
  };
  switch (param_name) {
    case CL_MEM_TYPE: return answer(cl_mem_object_type{r->obj_type});
    case CL_MEM_FLAGS: return answer(r->flags);
    case CL_MEM_SIZE: return answer(size_t{r->size});
    case CL_MEM_HOST_PTR: return answer(static_cast<void*>(nullptr));
    case CL_MEM_MAP_COUNT: return answer(cl_uint{0});
    case CL_MEM_REFERENCE_COUNT: return answer(cl_uint{r->ref_cnt});
    case CL_MEM_CONTEXT: return answer(r->context);
    // Null for a range that is not a sub-range.
    case CL_MEM_ASSOCIATED_MEMOBJECT: return answer(r->parent);
    case CL_MEM_OFFSET: return answer(size_t{r->parent_offset});
    case CL_MEM_NAME_ZRV:
      if (!r->name) return CL_INVALID_VALUE;
      return rtAnswerInfoText(r->name, param_value_size, param_value, param_value_size_ret);
    case CL_MEM_L1_OFFSET_ZRV: return answer(cl_uint{r->l1_offset});
    default: return CL_INVALID_VALUE;
  }
}
