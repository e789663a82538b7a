// Batches. So far only the life cycle a command queue's implicit batch needs: creation with its
// name check, validity, retain and release. Recording, finalization and the queries come with
// the batch record in full.
#include "rt_batch.h"

#include <stdlib.h>
#include <string.h>

#include <memory>

#include "rt_context.h"
#include "rt_debug.h"
#include "rt_device.h"
#include "rt_handle.h"
#include "rt_os.h"

namespace {
constexpr size_t kBatchNameMax = 127;

void _rtFreeBatchParts(_rt_batch* b) {
  free(b->holder);
  free(b->mutex);
  free(b->name);
  b->holder = nullptr;
  b->mutex = nullptr;
  b->name = nullptr;
}
}  // namespace

_rt_batch* rtGetBatch(cl_batch_zrv batch) {
  if (!batch) return nullptr;
  return static_cast<_rt_batch*>(rtGetObjOfType(rtHandleOf(batch), HDL_TYPE_BATCH));
}

bool rtValidBatch(cl_batch_zrv batch) { return rtGetBatch(batch) != nullptr; }

cl_batch_zrv rtCreateBatch(cl_context context, cl_device_id device, const char* name, const uint64_t* optimize,
                           cl_int* errcode_ret) {
  auto fail = [&](cl_int code) -> cl_batch_zrv {
    if (errcode_ret) *errcode_ret = code;
    return nullptr;
  };
  size_t length = name ? strnlen(name, kBatchNameMax + 1) : 0;
  _rt_context* ctx = rtValidContext(context) ? rtGetContextObj(context) : nullptr;
  if (!ctx) return fail(CL_INVALID_CONTEXT);
  if (!rtIsValidDeviceID(device)) return fail(CL_INVALID_DEVICE);
  if (length == 0 || length > kBatchNameMax) return fail(CL_INVALID_VALUE);
  if (!rtCheckBatchNameInContext(ctx, static_cast<uint32_t>(length), name)) return fail(CL_INVALID_VALUE);
  if (optimize && *optimize > 1) return fail(CL_INVALID_VALUE);

  std::shared_ptr<_rt_batch> sp(new (std::nothrow) _rt_batch());
  if (!sp) return fail(CL_OUT_OF_HOST_MEMORY);
  _rt_batch* b = sp.get();
  b->holder = static_cast<_cl_batch_zrv*>(rtMemAlloc(sizeof(_cl_batch_zrv)));
  b->mutex = static_cast<pthread_mutex_t*>(rtMemAlloc(sizeof(pthread_mutex_t)));
  b->name = static_cast<char*>(rtMemAlloc(length + 1));
  if (!b->holder || !b->mutex || !b->name) {
    _rtFreeBatchParts(b);
    return fail(CL_OUT_OF_HOST_MEMORY);
  }
  uint64_t h = rtAllocateHandleWithSharedPrt(sp, HDL_TYPE_BATCH);
  if (h == RT_INVALID_HANDLE) {
    _rtFreeBatchParts(b);
    return fail(CL_OUT_OF_RESOURCES);
  }
  memcpy(b->name, name, length);
  RT_MUTEX_INIT(b->mutex);
  b->handle = h;
  b->holder->handle = h;
  b->ref_cnt = 1;
  b->context = context;
  b->device = device;
  b->optimize = optimize ? *optimize : 0;
  cl_int err = rtContextAddBatch(context, b->holder, b->name);
  if (err == CL_SUCCESS) err = rtRetainContext(context);
  if (err != CL_SUCCESS) {
    (void)rtContextRemoveBatch(context, b->holder);
    RT_MUTEX_DESTROY_BOUNDED(b->mutex);
    _rtFreeBatchParts(b);
    (void)rtReleaseHandle(h);
    return fail(err);
  }
  if (errcode_ret) *errcode_ret = CL_SUCCESS;
  return reinterpret_cast<cl_batch_zrv>(b->holder);
}

cl_int rtRetainBatch(cl_batch_zrv batch) {
  _rt_batch* b = rtGetBatch(batch);
  if (!b) return CL_INVALID_BATCH_OBJECT_ZRV;
  if (RT_MUTEX_LOCK(b->mutex) != 0) return CL_SUCCESS;
  ++b->ref_cnt;
  RT_MUTEX_UNLOCK(b->mutex);
  return CL_SUCCESS;
}

cl_int rtReleaseBatch(cl_batch_zrv batch) {
  _rt_batch* b = rtGetBatch(batch);
  if (!b) return CL_INVALID_BATCH_OBJECT_ZRV;
  if (RT_MUTEX_LOCK(b->mutex) != 0) return CL_SUCCESS;
  uint32_t was = b->ref_cnt--;
  RT_MUTEX_UNLOCK(b->mutex);
  if (was != 1) return CL_SUCCESS;
  cl_context context = b->context;
  uint64_t h = b->handle;
  cl_int err = rtContextRemoveBatch(context, b->holder);
  RT_MUTEX_DESTROY_BOUNDED(b->mutex);
  _rtFreeBatchParts(b);
  // The registry holds the record's owner: releasing the handle frees it.
  err |= rtReleaseHandle(h);
  err |= rtReleaseContext(context);
  return err;
}
