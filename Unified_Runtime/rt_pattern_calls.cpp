// The pattern functions the batch API dispatches to: properties, arguments, the argument lists
// and the release of the implicit group an enqueue keeps. Creation from a pattern binary checks
// its context and name and refuses every binary for now.
#include <string.h>

#include "rt_batch.h"
#include "rt_batch_arg.h"
#include "rt_batch_group.h"
#include "rt_context.h"
#include "rt_debug.h"
#include "rt_os.h"
#include "rt_pattern.h"

// Checks pattern handles and passes their properties and arguments to the helpers shared with
// batches. The setters and the query first validate the handle and then fetch its record, whose
// properties or args the helper works on. Creation only validates its input and returns null on
// each path, with the reason in errcode_ret. The group release is the one function here that
// changes the record itself, under the pattern's mutex.
cl_batch_zrv rtCreatePattern(cl_context context, size_t size, const char* binary, const char* name,
                             int* errcode_ret) {
  (void)size;
  (void)binary;
  auto fail = [errcode_ret](cl_int code) -> cl_batch_zrv {
    if (errcode_ret) *errcode_ret = code;
    return nullptr;
  };
  if (!rtValidContext(context)) return fail(CL_INVALID_CONTEXT);
  _rt_context* ctx = rtGetContextObj(context);
  if (!ctx) return fail(CL_INVALID_CONTEXT);
  // The scan stops at 128 characters, so a longer name is passed on with length 128.
  if (!name || !rtCheckValidPatternName(ctx, static_cast<uint32_t>(strnlen(name, 128)), name))
    return fail(CL_INVALID_VALUE);
  return fail(RT_FAIL(CL_INVALID_OPERATION, "pattern binaries cannot be loaded yet\n"));
}

cl_int rtSetPatternProperty(cl_batch_zrv pattern, uint32_t property, uint64_t value) {
  // The record is dereferenced without a test below, so the handle has to be checked first.
  if (!rtValidPattern(pattern)) return CL_INVALID_BATCH_OBJECT_ZRV;
  return rtSetBatchOrPatternProperty(rtGetPattern(pattern)->properties, property, value);
}

cl_int rtSetPatternArg(cl_batch_zrv pattern, uint32_t id, size_t size, const void* value) {
  if (!rtValidPattern(pattern)) return CL_INVALID_BATCH_OBJECT_ZRV;
  return rtSetBatchOrPatternArg(rtGetPattern(pattern)->args, id, size, value, nullptr);
}

cl_int rtGetPatternInfo(cl_batch_zrv pattern, uint32_t param, size_t size, void* value, size_t* size_ret) {
  if (!rtValidPattern(pattern)) return CL_INVALID_BATCH_OBJECT_ZRV;
  return rtAnswerBatchOrPatternArgInfo(param, rtGetPattern(pattern)->args, size, value, size_ret);
}

cl_int rtReleasePatternImplicitBatchGroup(cl_batch_zrv pattern) {
  if (!rtValidPattern(pattern)) return CL_INVALID_BATCH_OBJECT_ZRV;
  _rt_pattern* p = rtGetPattern(pattern);
  // The result is kept so that the mutex is unlocked only if it was really locked.
  const bool locked = RT_MUTEX_LOCK(p->mutex) == 0;
  cl_int err = CL_SUCCESS;
  if (p->ref_cnt == 2 && p->implicit_group) {
    err = rtReleaseBatchGroup(p->implicit_group);
    if (err != CL_SUCCESS) {
      RT_ERROR("rtReleaseBatchGroup returned fail for implicit batch_group with pattern %s \n", rtGetErrorString(err));
      RT_ERROR("rtReleaseBatchGroup (pattern: implicit batch group) returned fail %s \n", rtGetErrorString(err));
    }
    // Cleared even if the release failed, so a later call cannot release the same group again.
    p->implicit_group = nullptr;
  }
  if (locked) RT_MUTEX_UNLOCK(p->mutex);
  return err;
}
