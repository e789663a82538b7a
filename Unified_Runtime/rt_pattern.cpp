// Patterns: creation from a pattern binary, validity, properties, arguments, information, adding
// to a group, and the reference operations with the teardown that closes the binaries the record
// and its pool hold.
#include "rt_pattern.h"

#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <new>

#include "oz_instance_prep.h"
#include "rt_batch_group.h"
#include "rt_context.h"
#include "rt_debug.h"
#include "rt_handle.h"
#include "rt_mem.h"
#include "rt_os.h"
#include "rt_record_check.h"
#include "zrv_vpu_engine.h"

namespace {

constexpr size_t kPatternNameMax = 127;
constexpr size_t kPatternInformationSize = 16;

// The pattern's own binary (never leased) and every pooled one; false when any close failed.
bool _rtClosePatternBinaries(_rt_pattern* p) {
  bool ok = true;
  if (p->own_bin && p->pool.empty()) {
    _rt_ikusys_pattern_bin own{0, p->own_bin, nullptr};
    ok = ozClosePatternBinary(&own);
  }
  // A leased own binary comes back through the pool; one still held here is closed above.
  p->own_bin = nullptr;
  while (!p->pool.empty()) {
    ok = ozClosePatternBinary(&p->pool.front()) && ok;
    p->pool.erase(p->pool.begin());
  }
  if (!ok) RT_ERROR_AS("_rtDestroyPattern", "Invalid Pattern Binary Close\n");
  return ok;
}

// What creation allocates before the record is filled; freed together on a failure.
struct PatternParts {
  _cl_batch_zrv* holder = nullptr;
  pthread_mutex_t* mutex = nullptr;
  char* name = nullptr;
  void* binary = nullptr;
  bool mutex_ready = false;

  bool allocate(size_t name_length, size_t binary_size) {
    holder = static_cast<_cl_batch_zrv*>(rtMemAlloc(sizeof(_cl_batch_zrv)));
    mutex = static_cast<pthread_mutex_t*>(rtMemAlloc(sizeof(pthread_mutex_t)));
    name = static_cast<char*>(rtMemAlloc(name_length + 1));
    binary = rtMemAlloc(binary_size);
    return holder && mutex && name && binary;
  }
  void freeAll() {
    if (mutex_ready) RT_MUTEX_DESTROY(mutex);
    free(holder);
    free(mutex);
    free(name);
    free(binary);
    *this = PatternParts();
  }
};

// The recursive mutex of a pattern; false (after the failure line) when it cannot be made.
bool _rtInitPatternMutex(pthread_mutex_t* mutex, pthread_mutexattr_t* attr) {
  int rc = pthread_mutexattr_init(attr);
  if (rc == 0) rc = pthread_mutexattr_settype(attr, PTHREAD_MUTEX_RECURSIVE);
  if (rc == 0) rc = pthread_mutex_init(mutex, attr);
  if (rc == 0) return true;
  rtLockFailure(rc, "_mutexInit", "rtCreatePattern", __LINE__, "MUTEX_INIT");
  return false;
}

// A refusal of the library at a step of creation: its line and -540, or -6 when the library
// ran out of memory (the binary may be good).
cl_int _rtRefusedBinary(int error, const char* line) {
  RT_ERROR_AS("rtCreatePattern", "%s", line);
  return error == OZPATTERN_ERR_NO_MEMORY ? CL_OUT_OF_HOST_MEMORY : CL_INVALID_PATTERN_BINARY_ZRV;
}

// Steps 3 to 6 of creation: the replayable binary, the information words, the arguments and
// the TCM buffers.
cl_int _rtReadPatternBinary(_rt_pattern* p) {
  int error = 0;
  ikusys_session* session = masterEngine ? masterEngine->getSession() : nullptr;
  _PatternBin* bin = g_patternPlayer ? g_patternPlayer->CreatePatternBinary(static_cast<const char*>(p->binary),
                                                                            static_cast<int>(p->binary_size), error,
                                                                            session)
                                     : nullptr;
  if (error != 0 || !bin) return _rtRefusedBinary(error, "Invalid Batch Binary Create\n");
  p->pool.clear();
  p->own_bin = bin;

  size_t length = 0;
  const void* info = g_patternPlayer->getPatternInformation(bin, length, error);
  if (error != 0 || !info || length != kPatternInformationSize)
    return _rtRefusedBinary(error, "Invalid Batch Binary Create\n");
  memcpy(p->info, info, kPatternInformationSize);

  std::vector<PatternArgInfo> args = g_patternPlayer->GetPatternInfo(bin, error);
  if (error != 0) return _rtRefusedBinary(error, "Invalid Batch Binary Get IO Info\n");
  for (const PatternArgInfo& a : args) {
    _rt_batch_arg_info& arg = p->args[a.id];
    arg.name = a.name ? std::string(a.name, a.name_len) : std::string();
    arg.size = a.size;
    arg.type = _rtPatternArgType2RuntimeArgType(a.type, &arg.state);
    arg.value = nullptr;
    arg.arg_need_release = 0;
  }

  auto addTcm = [p](const std::vector<PatternTCMInfo>& list, uint8_t shared) {
    for (const PatternTCMInfo& t : list) {
      rt_tcm_info info_rec;
      info_rec.pa = 0;
      info_rec.name = t.name ? std::string(t.name, t.name_len) : std::string();
      info_rec.size = t.size;
      info_rec.shared = shared;
      info_rec.last_patched = 0;
      info_rec.id = t.id;
      p->tcm_info_list.push_back(std::move(info_rec));
    }
  };
  std::vector<PatternTCMInfo> tcm = g_patternManager->GetTCMInfo(bin, error);
  if (error != 0) return _rtRefusedBinary(error, "Invalid Batch Binary Get TCM Info\n");
  addTcm(tcm, 0);
  tcm = g_patternManager->GetSharedTCMInfo(bin, error);
  if (error != 0) return _rtRefusedBinary(error, "Invalid Batch Binary Get shared TCM Info\n");
  addTcm(tcm, 1);
  return CL_SUCCESS;
}

// Steps 1 to 4 of destruction, and the frees. The record's mutex is held (locked) on entry and
// is gone on return. Every step is done whatever an earlier one gave; the first failure is the
// result.
cl_int _rtDestroyPattern(_rt_pattern* p, bool locked) {
  cl_int result = _rtClosePatternBinaries(p) ? CL_SUCCESS : CL_INVALID_BATCH_OBJECT_ZRV;
  // A run's argument references are given back by the run; any still here would never be.
  for (auto& kv : p->args) {
    if (!kv.second.arg_need_release) continue;
    RT_ERROR_AS("_rtDestroyPattern", "pattern arg(id=%u, name=%s) still holds a run's memory object\n", kv.first,
                kv.second.name.c_str());
    cl_int err = rtReleaseMemObject(static_cast<cl_mem>(kv.second.value));
    if (err != CL_SUCCESS)
      RT_ERROR_AS("_rtDestroyPattern", "rtReleaseMemObject return fail (%s) \n", rtGetErrorString(err));
    kv.second.arg_need_release = 0;
    result = CL_INVALID_BATCH_OBJECT_ZRV;
  }
  // The registry holds the record's owner; keep it until the frees below are done.
  std::shared_ptr<void> keep = rtGetSharedPrtFromHandle(p->handle);
  if (rtReleaseHandle(p->handle) != CL_SUCCESS) {
    RT_ERROR_AS("_rtDestroyPattern", "rtReleaseHandle return fail \n");
    result = CL_INVALID_BATCH_OBJECT_ZRV;
  }
  pthread_mutex_t* mutex = p->mutex;
  if (locked) RT_MUTEX_UNLOCK(mutex);
  RT_MUTEX_DESTROY_BOUNDED(mutex);
  pthread_mutexattr_destroy(&p->mutex_attr);
  free(mutex);
  free(p->name);
  free(p->binary);
  free(p->holder);
  p->mutex = nullptr;
  p->name = nullptr;
  p->binary = nullptr;
  p->holder = nullptr;
  rtGiveBackBatchId(p->id);
  // The argument map goes with the record and gives back the memory objects set on it.
  return result;
}

}  // namespace

_rt_pattern* rtGetPattern(cl_batch_zrv pattern) {
  if (!pattern) return nullptr;
  return static_cast<_rt_pattern*>(rtGetObjOfType(rtHandleOf(pattern), HDL_TYPE_PATTERN));
}

bool rtValidPattern(cl_batch_zrv pattern) {
  return rtCheckedRecordOfType(pattern, HDL_TYPE_PATTERN, __func__, "pattern") != nullptr;
}

uint32_t _rtPatternArgType2RuntimeArgType(uint32_t pattern_arg_type, uint32_t* state) {
  if (pattern_arg_type == 0) {
    *state = RT_BATCH_ARG_NOT_SET;
    return RT_BATCH_ARG_TYPE_MEM;
  }
  *state = RT_BATCH_ARG_DEFAULT;
  if (pattern_arg_type <= 3) return pattern_arg_type;
  RT_ERROR("error pattern_arg_type!!!\n");
  return 4;
}

cl_batch_zrv rtCreatePattern(cl_context context, size_t size, const char* binary, const char* name,
                             int* errcode_ret) {
  auto fail = [&](cl_int code) -> cl_batch_zrv {
    if (errcode_ret) *errcode_ret = code;
    return nullptr;
  };
  _rt_context* ctx = rtValidContext(context) ? rtGetContextObj(context) : nullptr;
  if (!ctx) return fail(CL_INVALID_CONTEXT);
  const size_t length = name ? strnlen(name, kPatternNameMax + 1) : 0;
  if (!rtCheckValidPatternName(ctx, static_cast<uint32_t>(length), name)) return fail(CL_INVALID_VALUE);
  // The library takes the size as an int: a larger one would be cut.
  if (!binary || size == 0 || size > static_cast<size_t>(INT_MAX)) return fail(CL_INVALID_VALUE);

  PatternParts parts;
  std::shared_ptr<_rt_pattern> sp;
  try {
    sp = std::make_shared<_rt_pattern>();
  } catch (const std::bad_alloc&) {
  }
  if (!sp || !parts.allocate(length, size)) {
    parts.freeAll();
    return fail(CL_OUT_OF_HOST_MEMORY);
  }
  uint16_t id = 0;
  if (!rtTakeBatchId(&id)) {
    parts.freeAll();
    return fail(RT_FAIL(CL_OUT_OF_RESOURCES, "every batch id is in use\n"));
  }
  _rt_pattern* p = sp.get();
  const uint64_t h = rtAllocateHandleWithSharedPrt(sp, HDL_TYPE_PATTERN);
  if (h == RT_INVALID_HANDLE) {
    rtGiveBackBatchId(id);
    parts.freeAll();
    return fail(CL_OUT_OF_RESOURCES);
  }
  if (!_rtInitPatternMutex(parts.mutex, &p->mutex_attr)) {
    (void)rtReleaseHandle(h);
    rtGiveBackBatchId(id);
    parts.freeAll();
    return fail(CL_OUT_OF_HOST_MEMORY);
  }
  parts.mutex_ready = true;
  memcpy(parts.name, name, length);
  parts.name[length] = '\0';
  memcpy(parts.binary, binary, size);
  parts.holder->handle = h;
  p->handle = h;
  p->ref_cnt = 1;
  p->app_ref_cnt = 1;
  p->mutex = parts.mutex;
  p->name = parts.name;
  p->holder = parts.holder;
  p->implicit_group = nullptr;
  p->id = id;
  p->binary_size = size;
  p->binary = parts.binary;
  p->own_bin = nullptr;

  cl_int err = CL_SUCCESS;
  try {
    err = _rtReadPatternBinary(p);
  } catch (const std::bad_alloc&) {
    err = CL_OUT_OF_HOST_MEMORY;
  }
  if (err != CL_SUCCESS) {
    if (p->own_bin && g_patternPlayer->ClosePatternBinary(p->own_bin) != 0)
      RT_ERROR("Invalid Pattern Binary Close\n");
    p->own_bin = nullptr;
    p->args.clear();
    (void)rtReleaseHandle(h);
    rtGiveBackBatchId(id);
    pthread_mutexattr_destroy(&p->mutex_attr);
    parts.freeAll();
    return fail(err);
  }
  if (errcode_ret) *errcode_ret = CL_SUCCESS;
  return reinterpret_cast<cl_batch_zrv>(parts.holder);
}

cl_int rtSetPatternProperty(cl_batch_zrv pattern, uint32_t property, uint64_t value) {
  if (!rtValidPattern(pattern)) return CL_INVALID_BATCH_OBJECT_ZRV;
  return rtSetBatchOrPatternProperty(rtGetPattern(pattern)->properties, property, static_cast<size_t>(value));
}

cl_int rtSetPatternArg(cl_batch_zrv pattern, uint32_t arg_id, size_t arg_size, const void* arg_value) {
  if (!rtValidPattern(pattern)) return CL_INVALID_BATCH_OBJECT_ZRV;
  return rtSetBatchOrPatternArg(rtGetPattern(pattern)->args, arg_id, arg_size, arg_value, nullptr);
}

cl_int rtGetPatternInfo(cl_batch_zrv pattern, uint32_t param, size_t value_size, void* value, size_t* value_size_ret) {
  if (!rtValidPattern(pattern)) return CL_INVALID_BATCH_OBJECT_ZRV;
  const _rt_pattern* p = rtGetPattern(pattern);
  uint32_t count = 0;
  std::vector<char> names;
  std::vector<uint32_t> words;
  std::vector<uint64_t> sizes;
  const void* src = nullptr;
  size_t size = 0;
  switch (param) {
    case CL_BATCH_NUM_ARGS_ZRV:
      rtGetBatchOrPatternArgInfo(param, p->args, &count, nullptr, nullptr, nullptr, nullptr);
      src = &count;
      size = sizeof count;
      break;
    case CL_BATCH_ARG_NAMES_ZRV:
      rtGetBatchOrPatternArgInfo(param, p->args, nullptr, &names, nullptr, nullptr, nullptr);
      src = names.data();
      size = names.size();
      break;
    case CL_BATCH_ARG_TYPES_ZRV:
    case CL_BATCH_ARG_IDS_ZRV:
      rtGetBatchOrPatternArgInfo(param, p->args, nullptr, nullptr, &words, &words, nullptr);
      src = words.data();
      size = words.size() * sizeof(uint32_t);
      break;
    case CL_BATCH_ARG_SIZES_ZRV:
      rtGetBatchOrPatternArgInfo(param, p->args, nullptr, nullptr, nullptr, nullptr, &sizes);
      src = sizes.data();
      size = sizes.size() * sizeof(uint64_t);
      break;
    default:
      return CL_INVALID_VALUE;
  }
  if (size == 0) return CL_INVALID_VALUE;
  if (value) {
    if (value_size < size) return CL_INVALID_VALUE;
    memcpy(value, src, size);
  }
  if (value_size_ret) *value_size_ret = size;
  return CL_SUCCESS;
}

cl_int rtAddPatternToBatchGroup(cl_batch_group_zrv group, cl_batch_zrv pattern, uint32_t num_events,
                                const cl_batch_group_event_zrv* wait_list, cl_batch_group_event_zrv* event) {
  if (!rtValidPattern(pattern))
    return RT_FAIL(CL_INVALID_BATCH_OBJECT_ZRV, "error %d: CL_INVALID_BATCH_OBJECT_ZRV.\n", CL_INVALID_BATCH_OBJECT_ZRV);
  return rtAddMemberToBatchGroup(group, pattern, nullptr, rtGetPattern(pattern), num_events, wait_list, event);
}

cl_int rtRetainPatternRef(cl_batch_zrv pattern) {
  if (!rtValidPattern(pattern)) return CL_INVALID_BATCH_OBJECT_ZRV;
  _rt_pattern* p = rtGetPattern(pattern);
  const bool locked = RT_MUTEX_LOCK(p->mutex) == 0;
  ++p->ref_cnt;
  if (locked) RT_MUTEX_UNLOCK(p->mutex);
  return CL_SUCCESS;
}

cl_int rtRetainPattern(cl_batch_zrv pattern) {
  if (!rtValidPattern(pattern)) return CL_INVALID_BATCH_OBJECT_ZRV;
  _rt_pattern* p = rtGetPattern(pattern);
  const bool locked = RT_MUTEX_LOCK(p->mutex) == 0;
  ++p->ref_cnt;
  ++p->app_ref_cnt;
  if (locked) RT_MUTEX_UNLOCK(p->mutex);
  return CL_SUCCESS;
}

cl_int rtReleasePatternImplicitBatchGroup(cl_batch_zrv pattern) {
  if (!rtValidPattern(pattern)) return CL_INVALID_BATCH_OBJECT_ZRV;
  _rt_pattern* p = rtGetPattern(pattern);
  const bool locked = RT_MUTEX_LOCK(p->mutex) == 0;
  if (p->app_ref_cnt > 0) --p->app_ref_cnt;
  // Runs in flight and other groups hold references of their own: the cached group goes with
  // the application's last one, whatever else still holds the pattern.
  cl_batch_group_zrv g = nullptr;
  if (p->app_ref_cnt == 0) {
    g = p->implicit_group;
    p->implicit_group = nullptr;
  }
  // The group is released without the pattern's mutex: a worker releasing a run's group holds
  // the group's mutex while it releases the pattern.
  if (locked) RT_MUTEX_UNLOCK(p->mutex);
  if (!g) return CL_SUCCESS;
  cl_int err = rtReleaseBatchGroup(g);
  if (err != CL_SUCCESS) {
    RT_ERROR("rtReleaseBatchGroup returned fail for implicit batch_group with pattern %s \n", rtGetErrorString(err));
    RT_ERROR("rtReleaseBatchGroup (pattern: implicit batch group) returned fail %s \n", rtGetErrorString(err));
  }
  return err;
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
  cl_int err = _rtDestroyPattern(p, locked);
  if (err != CL_SUCCESS) RT_ERROR("_rtDestroyPattern returned fail %s \n", rtGetErrorString(err));
  return err;
}
