// Contexts: creation, reference counting, information, and the pools and ring buffers that live
// while any context does.
#include "rt_context.h"

#include <pthread.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <new>

#include "oz_ringbuf.h"
#include "rt_debug.h"
#include "rt_device.h"
#include "rt_device_hooks.h"
#include "rt_event.h"
#include "rt_handle.h"
#include "rt_info.h"
#include "rt_os.h"
#include "rt_platform.h"
#include "rt_worker.h"

std::atomic<uint32_t> g_rtDeferredWork{0};

namespace {

// Guards the live-context count and the start and stop of the pools and ring buffers: a final
// release may run on a worker thread, outside the API mutex.
pthread_mutex_t s_lifeMutex = PTHREAD_MUTEX_INITIALIZER;
uint32_t s_liveContexts = 0;

constexpr int kMutexDestroyTries = 10;

void _rtStartPoolsAndRings() {
  rtCreateAllThreads();
  ozSetRingBuffers();
}

void _rtStopPoolsAndRings() {
  DestoryAllThreads();
  ozReleaseRingBuffers();
}

// Under s_lifeMutex, on a thread that is not a worker.
void _rtRunDeferredLocked() {
  if (g_rtDeferredWork.load(std::memory_order_acquire) == 0) return;
  if (s_liveContexts == 0) _rtStopPoolsAndRings();
  g_rtDeferredWork.store(0, std::memory_order_release);
}

void _rtLiveContextUp() {
  RT_MUTEX_LOCK(&s_lifeMutex);
  _rtRunDeferredLocked();
  if (s_liveContexts++ == 0) _rtStartPoolsAndRings();
  RT_MUTEX_UNLOCK(&s_lifeMutex);
}

void _rtLiveContextDown() {
  RT_MUTEX_LOCK(&s_lifeMutex);
  if (s_liveContexts > 0 && --s_liveContexts == 0) {
    // A worker cannot join the pool it runs in: the next exported call or tear-down stops them.
    if (rtIsWorkerThread())
      g_rtDeferredWork.store(1, std::memory_order_release);
    else
      _rtStopPoolsAndRings();
  }
  RT_MUTEX_UNLOCK(&s_lifeMutex);
}

// Number of words of a property list: its (key, value) pairs and the zero key.
size_t _rtPropertyWords(const cl_context_properties* properties) {
  size_t n = 0;
  while (properties[n] != 0) n += 2;
  return n + 1;
}

// Reads the (key, value) pairs up to the zero key. 0, or bad_key for a key other than the two
// known ones and bad_platform for a platform value that is not the platform. *platform receives
// the last platform value.
cl_int _rtWalkProperties(const cl_context_properties* properties, cl_int bad_key, cl_int bad_platform,
                         cl_platform_id* platform) {
  for (size_t i = 0; properties[i] != 0; i += 2) {
    switch (properties[i]) {
      case CL_CONTEXT_PLATFORM: {
        auto p = reinterpret_cast<cl_platform_id>(properties[i + 1]);
        if (!rtIsValidPlatformID(p)) return bad_platform;
        *platform = p;
        break;
      }
      case CL_CONTEXT_INTEROP_USER_SYNC:
        break;
      default:
        return bad_key;
    }
  }
  return CL_SUCCESS;
}

void _rtFreeContextParts(_rt_context* c) {
  if (!c) return;
  rtContextFreeLists(c);
  if (c->gopt) {
    rtQIROReleaseGOPT(&c->gopt);
    c->gopt = nullptr;
  }
  free(c->devices);
  free(c->properties);
  c->devices = nullptr;
  c->properties = nullptr;
}

cl_context rtCreateContext(const cl_context_properties* properties, cl_uint num_devices, const cl_device_id* devices,
                           rt_context_notify_fn pfn_notify, void* user_data, cl_int* errcode_ret) {
  _rt_context* c = nullptr;
  _cl_context* cell = nullptr;
  auto fail = [&](cl_int code) -> cl_context {
    if (c) {
      _rtFreeContextParts(c);
      free(c->mutex);
      free(c);
    }
    delete cell;
    if (errcode_ret) {
      *errcode_ret = code;
      RT_ERROR_AS("rtCreateContext", "ret:%s\n", rtGetErrorString(code));
    }
    return nullptr;
  };

  if (num_devices == 0 || !devices) return fail(CL_INVALID_VALUE);
  if (!pfn_notify && user_data) return fail(CL_INVALID_VALUE);
  for (cl_uint i = 0; i < num_devices; ++i) {
    if (!rtIsValidDeviceID(devices[i])) return fail(CL_INVALID_DEVICE);
    if (!rtIsDeviceAvailable(devices[i])) return fail(CL_DEVICE_NOT_AVAILABLE);
  }

  c = static_cast<_rt_context*>(rtMemAlloc(sizeof(_rt_context)));
  if (!c) return fail(CL_OUT_OF_HOST_MEMORY);
  if (properties) {
    size_t words = _rtPropertyWords(properties);
    c->properties = static_cast<cl_context_properties*>(rtMemAlloc(words * sizeof(cl_context_properties)));
    if (!c->properties) return fail(CL_OUT_OF_HOST_MEMORY);
    rtMemCpy(c->properties, properties, words * sizeof(cl_context_properties));
  }
  c->devices = static_cast<cl_device_id*>(rtMemAlloc(uint64_t(num_devices) * sizeof(cl_device_id)));
  c->mutex = static_cast<pthread_mutex_t*>(rtMemAlloc(sizeof(pthread_mutex_t)));
  if (!c->devices || !c->mutex || !rtContextAllocLists(c)) return fail(CL_OUT_OF_HOST_MEMORY);
  c->gopt = rtQIROCreateGOPT();
  if (!c->gopt) return fail(CL_OUT_OF_HOST_MEMORY);

  cell = new (std::nothrow) _cl_context();
  if (!cell) return fail(CL_OUT_OF_HOST_MEMORY);
  uint64_t hdl = rtAllocateHandle(c, HDL_TYPE_CONTEXT);
  if (hdl == RT_INVALID_HANDLE) return fail(CL_OUT_OF_RESOURCES);
  cell->handle = hdl;

  c->hdl = hdl;
  c->ref_cnt = 1;
  c->num_devices = num_devices;
  rtMemCpy(c->devices, devices, uint64_t(num_devices) * sizeof(cl_device_id));
  c->pfn_notify = pfn_notify;
  c->user_data = user_data;
  c->obj_count = 0;
  c->auto_name_cnt = 0;
  c->implicit_batch_cnt = 0xFFFFFFFFu;
  RT_MUTEX_INIT(c->mutex);

  _rtLiveContextUp();

  if (errcode_ret) *errcode_ret = CL_SUCCESS;
  return cell;
}

}  // namespace

bool rtContextDestroyMutex(pthread_mutex_t* mutex) {
  for (int i = 0; i < kMutexDestroyTries; ++i) {
    if (pthread_mutex_destroy(mutex) == 0) return true;
    RT_ERROR_AS("_mutexDestroy", "[%s:%d] %s fail\n", "rtReleaseContext", __LINE__, "MUTEX_DESTROY");
    RT_ERROR_AS("rtReleaseContext", "mutex destroy fail, mutex=%p\n", static_cast<void*>(mutex));
    usleep(1000);
  }
  return false;
}

cl_context rtCreateContextWrapper(const cl_context_properties* properties, cl_uint num_devices,
                                  const cl_device_id* devices, rt_context_notify_fn pfn_notify, void* user_data,
                                  cl_int* errcode_ret) {
  cl_platform_id platform = nullptr;
  if (properties) {
    cl_int ret = _rtWalkProperties(properties, CL_INVALID_PROPERTY, CL_INVALID_PLATFORM, &platform);
    if (ret != CL_SUCCESS) {
      if (errcode_ret) *errcode_ret = ret;
      return nullptr;
    }
  }
  if (!platform && rtGetPlatformIDs(1, &platform, nullptr) != CL_SUCCESS) {
    if (errcode_ret) *errcode_ret = CL_INVALID_PLATFORM;
    return nullptr;
  }
  return rtCreateContext(properties, num_devices, devices, pfn_notify, user_data, errcode_ret);
}

cl_context rtCreateContextFromTypeWrapper(const cl_context_properties* properties, cl_device_type device_type,
                                          rt_context_notify_fn pfn_notify, void* user_data, cl_int* errcode_ret) {
  auto fail = [errcode_ret](cl_int code) -> cl_context {
    if (errcode_ret) *errcode_ret = code;
    return nullptr;
  };
  cl_platform_id platform = nullptr;
  if (properties) {
    cl_int ret = _rtWalkProperties(properties, CL_INVALID_PROPERTY, CL_INVALID_PROPERTY, &platform);
    if (ret != CL_SUCCESS) return fail(ret);
  }
  if (!platform) {
    cl_uint count = 0;
    if (clGetPlatformIDs(1, &platform, &count) != CL_SUCCESS || count != 1) return fail(CL_INVALID_PLATFORM);
  }
  cl_uint n = 0;
  cl_int ret = clGetDeviceIDs(platform, device_type, 1, nullptr, &n);
  if (ret != CL_SUCCESS) return fail(ret);
  if (n == 0) return fail(CL_DEVICE_NOT_FOUND);
  auto* list = static_cast<cl_device_id*>(rtMemAlloc(uint64_t(n) * sizeof(cl_device_id)));
  if (!list) return fail(CL_OUT_OF_HOST_MEMORY);
  cl_uint got = n;
  ret = clGetDeviceIDs(platform, device_type, n, list, &got);
  if (ret != CL_SUCCESS) {
    free(list);
    return fail(ret == CL_INVALID_DEVICE_TYPE ? ret : CL_INVALID_DEVICE);
  }
  // The device count can only shrink between the two queries; only filled entries are used.
  cl_context context = rtCreateContext(properties, got < n ? got : n, list, pfn_notify, user_data, errcode_ret);
  free(list);
  return context;
}

cl_int rtRetainContext(cl_context context) {
  _rt_context* c = rtGetContextObj(context);
  if (!c) return CL_INVALID_CONTEXT;
  if (!c->mutex || RT_MUTEX_LOCK(c->mutex) != 0) return CL_SUCCESS;
  ++c->ref_cnt;
  RT_MUTEX_UNLOCK(c->mutex);
  return CL_SUCCESS;
}

cl_int rtReleaseContext(cl_context context) {
  _rt_context* c = rtGetContextObj(context);
  if (!c) return CL_INVALID_VALUE;
  if (!c->mutex || RT_MUTEX_LOCK(c->mutex) != 0) return CL_SUCCESS;
  if (--c->ref_cnt > 0) {
    RT_MUTEX_UNLOCK(c->mutex);
    return CL_SUCCESS;
  }

  RT_MUTEX_UNLOCK(c->mutex);

  // Events hold no context reference: the ones still listed belong to the application, which may
  // go on using them. The context gives up only its link to them.
  rtContextDetachEvents(c);

  cl_int result = CL_SUCCESS;
  RT_MUTEX_LOCK(c->mutex);
  _rtFreeContextParts(c);
  result |= rtReleaseHandle(c->hdl);
  if (result != CL_SUCCESS) RT_ERROR("rtReleaseHandle return fail! \n");
  RT_MUTEX_UNLOCK(c->mutex);

  // A mutex that cannot be destroyed is still held by another thread: it is left, not freed.
  if (rtContextDestroyMutex(c->mutex)) free(c->mutex);
  free(c);
  delete context;

  _rtLiveContextDown();
  return result;
}

cl_int rtGetContextInfo(cl_context context, cl_context_info param_name, size_t param_value_size, void* param_value,
                        size_t* param_value_size_ret) {
  _rt_context* c = rtGetContextObj(context);
  if (!c) return CL_INVALID_CONTEXT;
  switch (param_name) {
    case CL_CONTEXT_REFERENCE_COUNT: {
      // Workers lower the count (an object's final release on a worker releases its context).
      cl_uint v = 0;
      if (!c->mutex || RT_MUTEX_LOCK(c->mutex) != 0) return CL_INVALID_CONTEXT;
      v = c->ref_cnt;
      RT_MUTEX_UNLOCK(c->mutex);
      return rtAnswerInfo(&v, sizeof(v), param_value_size, param_value, param_value_size_ret);
    }
    case CL_CONTEXT_DEVICES:
      if (!c->devices) return CL_INVALID_VALUE;
      return rtAnswerInfo(c->devices, size_t(c->num_devices) * sizeof(cl_device_id), param_value_size, param_value,
                       param_value_size_ret);
    case CL_CONTEXT_PROPERTIES:
      if (!c->properties) {
        // No properties: one zero word when there is room for it, else an empty answer.
        size_t size = 0;
        if (param_value && param_value_size >= sizeof(cl_context_properties)) {
          *static_cast<cl_context_properties*>(param_value) = 0;
          size = sizeof(cl_context_properties);
        }
        if (param_value_size_ret) *param_value_size_ret = size;
        return CL_SUCCESS;
      }
      return rtAnswerInfo(c->properties, _rtPropertyWords(c->properties) * sizeof(cl_context_properties),
                       param_value_size, param_value, param_value_size_ret);
    case CL_CONTEXT_NUM_DEVICES: {
      cl_uint v = c->num_devices;
      return rtAnswerInfo(&v, sizeof(v), param_value_size, param_value, param_value_size_ret);
    }
    default:
      return CL_INVALID_VALUE;
  }
}

bool rtCheckDeviceInContext(cl_context context, const cl_device_id* device, uint32_t* index) {
  _rt_context* c = rtGetContextObj(context);
  if (!c || !device || !c->devices) return false;
  for (uint32_t i = 0; i < c->num_devices; ++i) {
    if (c->devices[i] != *device) continue;
    if (index) *index = i;
    return true;
  }
  return false;
}

uint32_t rtGetContextDeviceNum(cl_context context) {
  _rt_context* c = rtGetContextObj(context);
  return c ? c->num_devices : 0;
}

uint32_t rtGetLiveContextCount() {
  RT_MUTEX_LOCK(&s_lifeMutex);
  uint32_t n = s_liveContexts;
  RT_MUTEX_UNLOCK(&s_lifeMutex);
  return n;
}

void rtStopWorkersForTearDown() {
  RT_MUTEX_LOCK(&s_lifeMutex);
  if (g_rtWorkerPools.running && !rtIsWorkerThread()) _rtStopPoolsAndRings();
  g_rtDeferredWork.store(0, std::memory_order_release);
  RT_MUTEX_UNLOCK(&s_lifeMutex);
}

void rtRunDeferredWork() {
  RT_MUTEX_LOCK(&s_lifeMutex);
  if (!rtIsWorkerThread()) _rtRunDeferredLocked();
  RT_MUTEX_UNLOCK(&s_lifeMutex);
}
