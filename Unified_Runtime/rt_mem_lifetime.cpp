// Memory objects after creation: reference counting and the final release, destructor
// callbacks, the object queries, the lazy device memory a command prepares on first use, and the
// process-wide set of live memory objects.
#include <pthread.h>
#include <stdlib.h>

#include <new>

#include <CL/cl_ext_zrv.h>

#include "oz_memory.h"
#include "rt_context.h"
#include "rt_debug.h"
#include "rt_device.h"
#include "rt_global.h"
#include "rt_handle.h"
#include "rt_image.h"
#include "rt_info.h"
#include "rt_mem.h"
#include "rt_os.h"

namespace {

// The live set is changed by API calls and by worker threads dropping their references, which
// do not hold the API mutex.
pthread_mutex_t s_memSetMutex = PTHREAD_MUTEX_INITIALIZER;

#define RT_INFO_FN(fmt, ...) \
  RT_LOG_LINE(RT_LOG_MASK_INFO, ANDROID_LOG_DEBUG, "[%s][%s] " fmt, "RT_INFO", __func__, ##__VA_ARGS__)

inline bool _rtIsImport(cl_mem_flags flags) {
  return (flags & (CL_IMPORT_DMA_BUF_ZRV | CL_IMPORT_AHARDWARE_BUF_ZRV)) != 0;
}

inline bool _rtIs1DBufferImage(const _rt_mem* m) { return m->obj_type == CL_MEM_OBJECT_IMAGE1D_BUFFER; }

// The device operations of the device recorded in the object. Objects that never prepared device
// memory recorded none (TCM objects, host-pointer objects whose shadow the back end made): the
// one device's table stands in, and without a device record nothing is freed through it.
const _cl_device_ops* _rtOpsOf(const _rt_mem* m) {
  _rt_device* dev = m->device ? rtGetDevice(m->device) : nullptr;
  if (!dev && rtIsDeviceInitialized()) dev = rtDeviceRecord();
  return dev && dev->info ? &dev->info->ops : nullptr;
}

void _rtFreeShadow(_rt_mem* m, const _cl_device_ops* ops) {
  if (m->shadow_present && m->shadow_dev_mem) {
    if (ops)
      ops->FreeDevMem(0, m->shadow_dev_mem);
    else
      RT_ERROR_AS("rtReleaseMemObject", "no device to free the shadow of memobj %p\n", static_cast<void*>(m));
  }
  m->shadow_dev_mem = nullptr;
  m->shadow_present = 0;
  m->shadow_size = 0;
}

// What the device-memory field of a finally released object holds, freed by its kind.
void _rtFreeDevMemOf(_rt_mem* m) {
  if (!m->dev_mem || _rtIs1DBufferImage(m)) return;
  const _cl_device_ops* ops = _rtOpsOf(m);
  if (m->flags & CL_MEM_USE_HOST_PTR) {
    // The field is the application's memory: only the shadow is ours.
    _rtFreeShadow(m, ops);
  } else if (m->dev_state == 1 || m->dev_state == 2) {
    free(m->dev_mem);  // the host copy of a COPY_HOST_PTR object never used
  } else if (m->flags & CL_MEM_ALLOC_ON_IKU_TCM_ZRV) {
    // TCM offset, nothing to free
  } else if (_rtIsImport(m->flags)) {
    if (ops)
      ops->UnmapDmaBuffer(m->dev_mem);
    else
      RT_ERROR_AS("rtReleaseMemObject", "no device to unmap memobj %p\n", static_cast<void*>(m));
  } else {
    if (ops)
      ops->FreeDevMem(0, m->dev_mem);
    else
      RT_ERROR_AS("rtReleaseMemObject", "no device to free memobj %p\n", static_cast<void*>(m));
    _rtFreeShadow(m, ops);
  }
  m->dev_mem = nullptr;
}

// Runs and frees the destructor callbacks, newest first.
void _rtRunDestructorCallbacks(cl_mem memobj, _rt_mem* m) {
  _rt_mem_callback_list* list = m->callbacks;
  if (!list) return;
  for (_rt_mem_callback_node* n = list->first; n;) {
    _rt_mem_callback_node* next = n->next;
    if (n->callback) {
      if (n->callback->pfn_notify) n->callback->pfn_notify(memobj, n->callback->user_data);
      free(n->callback);
    }
    free(n);
    n = next;
  }
  // The list head lives in the object's block.
  m->callbacks = nullptr;
}

}  // namespace

_rt_mem* rtMemRecord(cl_mem memobj) {
  _hdl_obj_type_ type = HDL_TYPE_NONE;
  void* obj = nullptr;
  if (!memobj || !rtIsHandleValidWithType(rtHandleOf(memobj), &type, &obj) || !rtIsMemHandleType(type)) return nullptr;
  return static_cast<_rt_mem*>(obj);
}

_rt_mem* rtValidMemRecord(cl_mem memobj) {
  if (!memobj) return nullptr;
  _hdl_obj_type_ type = HDL_TYPE_NONE;
  void* obj = nullptr;
  if (!rtIsHandleValidWithType(rtHandleOf(memobj), &type, &obj)) return nullptr;
  // Only records registered as memory objects are read as one.
  if (!rtIsMemHandleType(type)) {
    RT_ERROR_AS("rtValidMemobj", "memobj %p has handle type %u\n", static_cast<const void*>(memobj),
                static_cast<uint32_t>(type));
    return nullptr;
  }
  auto* m = static_cast<_rt_mem*>(obj);
  if (!m) return nullptr;
  if (m->obj_type < RT_MEM_OBJECT_TYPE_FIRST || m->obj_type > RT_MEM_OBJECT_TYPE_LAST) {
    RT_ERROR_AS("rtValidMemobj", "memobj %p has object type 0x%x\n", static_cast<const void*>(memobj), m->obj_type);
    return nullptr;
  }
  return m;
}

bool rtValidMemobj(cl_mem memobj) { return rtValidMemRecord(memobj) != nullptr; }

cl_int rtRetainMemObject(cl_mem memobj) {
  _rt_mem* m = rtValidMemRecord(memobj);
  if (!m) return CL_INVALID_MEM_OBJECT;
  RT_MUTEX_LOCK(&m->mutex);
  ++m->ref_cnt;
  RT_MUTEX_UNLOCK(&m->mutex);
  return CL_SUCCESS;
}

cl_int rtReleaseMemObject(cl_mem memobj) {
  _rt_mem* m = rtValidMemRecord(memobj);
  if (!m) return CL_INVALID_MEM_OBJECT;
  // The count is read under the mutex: a worker's release may meet an application's retain.
  RT_MUTEX_LOCK(&m->mutex);
  if (m->ref_cnt == 0) {
    RT_MUTEX_UNLOCK(&m->mutex);
    RT_WARN(" memobj:%llx has already freed \n", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(m)));
    return CL_SUCCESS;
  }
  if (--m->ref_cnt > 0) {
    RT_INFO("memobj_ref_cnt = %d\n", static_cast<int>(m->ref_cnt));
    RT_MUTEX_UNLOCK(&m->mutex);
    return CL_SUCCESS;
  }
  // The count is 0: no one else holds the object, so the teardown needs no lock, and destructor
  // callbacks that call back into the runtime cannot meet a held object mutex.
  RT_MUTEX_UNLOCK(&m->mutex);

  if (m->obj_type == CL_MEM_OBJECT_BUFFER && m->parent) {
    // A sub-buffer's device memory is its parent's (shadow included): it frees none of its own.
    rtReleaseMemObject(m->parent);
  } else {
    _rtFreeDevMemOf(m);
  }

  // The name and the list heads live in the object's block.
  m->name = nullptr;
  // The image layout, and the buffer a 1-D buffer image holds.
  rtReleaseImageParts(m);
  m->events = nullptr;

  _rtRunDestructorCallbacks(memobj, m);

  cl_context context = m->context;
  // The list node and, unless it is the last, the context reference go in one hold of its mutex.
  bool context_released = false;
  cl_int detach = rtContextRemoveMemobjAndRelease(context, memobj, &context_released);
  cl_int handle = rtReleaseHandle(m->handle);
  if (detach != CL_SUCCESS || handle != CL_SUCCESS) RT_ERROR("rtReleaseHandle return fail! \n");

  RT_MUTEX_DESTROY(&m->mutex);
  RT_COND_DESTROY(&m->cond);

  cl_int removed = rtDeleteMemHash(memobj);
  rtFreeMemBlock(m);

  cl_int released = context_released ? CL_SUCCESS : rtReleaseContext(context);
  if (detach != CL_SUCCESS || handle != CL_SUCCESS || removed != 0 || released != CL_SUCCESS)
    RT_ERROR("rtReleaseHandle return fail! \n");
  return CL_SUCCESS;
}

cl_int rtGetMemObjectInfo(cl_mem memobj, cl_mem_info param_name, size_t param_value_size, void* param_value,
                          size_t* param_value_size_ret) {
  const _rt_mem* m = rtValidMemRecord(memobj);
  if (!m) return CL_INVALID_MEM_OBJECT;
  auto answer = [&](const auto& v) {
    return rtAnswerInfo(&v, sizeof(v), param_value_size, param_value, param_value_size_ret);
  };
  switch (param_name) {
    case CL_MEM_TYPE: return answer(cl_mem_object_type{m->obj_type});
    case CL_MEM_FLAGS: return answer(cl_mem_flags{m->flags});
    case CL_MEM_SIZE: return answer(size_t{m->size});
    case CL_MEM_HOST_PTR: return answer(m->host_ptr);
    case CL_MEM_MAP_COUNT: return answer(cl_uint{m->map_count});
    case CL_MEM_REFERENCE_COUNT: return answer(cl_uint{m->ref_cnt});
    case CL_MEM_CONTEXT: return answer(m->context);
    case CL_MEM_ASSOCIATED_MEMOBJECT: return answer(m->parent);
    case CL_MEM_OFFSET: return answer(size_t{m->origin});
    case CL_MEM_NAME_ZRV:
      if (!m->name) return CL_INVALID_VALUE;
      return rtAnswerInfoText(m->name, param_value_size, param_value, param_value_size_ret);
    default: return CL_INVALID_VALUE;
  }
}

cl_int rtSetMemObjectDestructorCallback(cl_mem memobj, rt_mem_destructor_fn pfn_notify, void* user_data) {
  _rt_mem* m = rtValidMemRecord(memobj);
  if (!m) return CL_INVALID_MEM_OBJECT;
  if (!pfn_notify || !m->callbacks) return CL_INVALID_VALUE;
  auto* cb = static_cast<_rt_mem_callback*>(rtMemAlloc(sizeof(_rt_mem_callback)));
  auto* node = static_cast<_rt_mem_callback_node*>(rtMemAlloc(sizeof(_rt_mem_callback_node)));
  if (!cb || !node) {
    free(cb);
    free(node);
    return CL_OUT_OF_HOST_MEMORY;
  }
  cb->pfn_notify = pfn_notify;
  cb->user_data = user_data;
  node->callback = cb;
  _rt_mem_callback_list* list = m->callbacks;
  node->prev = nullptr;
  node->next = list->first;
  (list->first ? list->first->prev : list->last) = node;
  list->first = node;
  return CL_SUCCESS;
}

cl_int rtPrepareDevMem(_rt_mem* mem, _cl_device* device_rec, cl_device_id device, bool mapped) {
  switch (mem->dev_state) {
    case 2: {
      if (!device_rec) return CL_DEVICE_MEM_PREPARE_FAIL_ZRV;
      void* desc = device_rec->ops.MapDmaBuffer(mem->dmabuf_fd, static_cast<uint32_t>(mem->size));
      if (!desc) return CL_DEVICE_MEM_PREPARE_FAIL_ZRV;
      mem->dev_mem = desc;
      mem->dev_state = 0;
      mem->device = device;
      return CL_SUCCESS;
    }
    case 1: {
      if (!device_rec) return CL_DEVICE_MEM_PREPARE_FAIL_ZRV;
      const _cl_device_ops& ops = device_rec->ops;
      void* desc = mapped ? ops.AllocMappedDevMem(mem->size, mem->flags) : ops.AllocDevMem(mem->size, mem->flags);
      if (!desc) return CL_DEVICE_MEM_PREPARE_FAIL_ZRV;
      if (mem->flags & CL_MEM_COPY_HOST_PTR) {
        // The host copy stays until the device holds the data.
        if (!ops.CpyMemToDev(desc, mem->dev_mem, 0, 0, mem->size)) {
          ops.FreeDevMem(0, desc);
          return RT_FAIL(CL_DEVICE_MEM_PREPARE_FAIL_ZRV, "host copy of memobj %p not copied to the device\n",
                         static_cast<void*>(mem));
        }
        free(mem->dev_mem);
      }
      mem->dev_mem = desc;
      mem->dev_state = 0;
      mem->device = device;
      return CL_SUCCESS;
    }
    case 0:
      RT_INFO("devMem has been set before!!!\n");
      return CL_SUCCESS;
    default:
      return CL_SUCCESS;
  }
}

cl_int rtCheckParentDevMemAlloc(_rt_mem* mem, _cl_device* device_rec, cl_device_id device) {
  _rt_mem* parent = rtValidMemRecord(mem->parent);
  if (!parent) return CL_INVALID_MEM_OBJECT;
  RT_MUTEX_LOCK(&parent->mutex);
  cl_int ret = rtPrepareDevMem(parent, device_rec, device, false);
  // On failure the object keeps waiting: the next use tries again.
  if (ret == CL_SUCCESS) {
    mem->dev_state = 0;
    mem->dev_mem = parent->dev_mem;
  }
  RT_MUTEX_UNLOCK(&parent->mutex);
  return ret;
}

uint32_t rtGetMemObjPA(_rt_mem* mem) {
  if (_rtIs1DBufferImage(mem)) return 0;
  const uint32_t origin = static_cast<uint32_t>(mem->origin);
  // Tested first: TCM offset 0 is a real place, not "no device memory".
  if (mem->flags & CL_MEM_ALLOC_ON_IKU_TCM_ZRV) {
    if (mem->dev_state != 0) return 0;
    return RT_TCM_DEVICE_BASE + static_cast<uint32_t>(reinterpret_cast<uintptr_t>(mem->dev_mem)) + origin;
  }
  if (!mem->dev_mem) return 0;
  if (mem->flags & CL_MEM_USE_HOST_PTR) {
    if (!mem->shadow_present || !mem->shadow_dev_mem) return 0;
    return ozDevMemGetPa(mem->shadow_dev_mem) + origin;
  }
  if (mem->dev_state != 0) return 0;
  return ozDevMemGetPa(static_cast<const OzDevMem*>(mem->dev_mem)) + origin;
}

int rtInsertMemHash(cl_mem memobj) {
  RT_CHECK_NOTNULL(pRtGbl);
  RT_INFO_FN("insert handle: %p\n", static_cast<void*>(memobj));
  bool inserted = false;
  RT_MUTEX_LOCK(&s_memSetMutex);
  try {
    inserted = pRtGbl->mem_set.insert(memobj).second;
  } catch (const std::bad_alloc&) {
    // reported as a failed insert
  }
  RT_MUTEX_UNLOCK(&s_memSetMutex);
  if (!inserted) {
    RT_ERROR("insert failed!\n");
    return 1;
  }
  return 0;
}

int rtDeleteMemHash(cl_mem memobj) {
  RT_CHECK_NOTNULL(pRtGbl);
  RT_INFO_FN("delete handle: %p\n", static_cast<void*>(memobj));
  RT_MUTEX_LOCK(&s_memSetMutex);
  size_t erased = pRtGbl->mem_set.erase(memobj);
  RT_MUTEX_UNLOCK(&s_memSetMutex);
  if (erased == 0) {
    RT_ERROR("memory handle not found!\n");
    return 1;
  }
  return 0;
}

size_t rtLiveMemObjectCount() {
  if (!pRtGbl) return 0;
  RT_MUTEX_LOCK(&s_memSetMutex);
  size_t n = pRtGbl->mem_set.size();
  RT_MUTEX_UNLOCK(&s_memSetMutex);
  return n;
}
