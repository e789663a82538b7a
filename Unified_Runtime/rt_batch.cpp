// Batch objects: creation, validity, properties, information, retain and release.
#include "rt_batch.h"

#include <stdlib.h>
#include <string.h>

#include <mutex>
#include <new>

#include "oz_batch_pattern.h"
#include "oz_ringbuf.h"
#include "rt_batch_cmd.h"
#include "rt_batch_finalize.h"
#include "rt_batch_log.h"
#include "rt_context.h"
#include "rt_debug.h"
#include "rt_device.h"
#include "rt_event.h"
#include "rt_global.h"
#include "rt_handle.h"
#include "rt_hse.h"
#include "rt_id_set.h"
#include "rt_info.h"
#include "rt_os.h"
#include "rt_record_check.h"
#include "rt_utility_lib.h"
#include "zrv_vpu.h"

namespace {

// Counts characters without the terminator. rtCreateBatch scans at most 128 bytes, so a longer
// name measures 128 and is refused without reading further.
constexpr size_t kBatchNameMax = 127;

// Ids live batches and patterns hold.
RtIdSet g_liveIds;

// ---- Parts of a batch record -----------------------------------------------------------------
// The separately allocated parts of a record, freed together by a creation that fails.
struct BatchParts {
  // These are plain pointers with no destructor: on success the record takes them over, and every
  // failure after allocate must call freeAll itself. They start as null so that freeAll also works
  // on a partly filled set.
  _cl_batch_zrv* holder = nullptr;
  _rt_batch_cmd_list* cmd_list = nullptr;
  pthread_mutex_t* mutex = nullptr;
  char* name = nullptr;
  _cl_event_list* wait_list = nullptr;
  _rt_resource_list* res[6] = {};

  bool allocate(size_t name_length) {
    // A failed allocation does not stop the others; ok gathers the outcome, and the caller frees
    // whatever was obtained, as free ignores null.
    holder = static_cast<_cl_batch_zrv*>(rtMemAlloc(sizeof(_cl_batch_zrv)));
    cmd_list = static_cast<_rt_batch_cmd_list*>(rtMemAlloc(sizeof(_rt_batch_cmd_list)));
    mutex = static_cast<pthread_mutex_t*>(rtMemAlloc(sizeof(pthread_mutex_t)));
    name = static_cast<char*>(rtMemAlloc(name_length + 1));
    wait_list = static_cast<_cl_event_list*>(rtMemAlloc(sizeof(_cl_event_list)));
    bool ok = holder && cmd_list && mutex && name && wait_list;
    for (auto& r : res) {
      r = static_cast<_rt_resource_list*>(rtMemAlloc(sizeof(_rt_resource_list)));
      ok = ok && r;
    }
    return ok;
  }
  // The pointers are not cleared, so this may run only once for a set, and not after a record has
  // taken the parts over for good.
  void freeAll() {
    free(holder);
    free(cmd_list);
    free(mutex);
    free(name);
    free(wait_list);
    for (auto* r : res) free(r);
  }
};

// Returns the address of the field, so the same index serves creation, which fills the slot, and
// teardown, which empties it. i must be 0 to 5, and the order must match kLines in
// _rtDestroyBatchResourceLists.
_rt_resource_list** _rtResourceSlot(_rt_batch* b, int i) {
  _rt_resource_list** slots[6] = {&b->res_mem, &b->res_dram, &b->res_tcm,
                                  &b->res_lom, &b->res_accelerator, &b->res_param_map};
  return slots[i];
}

// The first failure of a teardown is the one reported; the later steps still run. A failure of
// the back end's free functions is returned as it is, any other as -500.
struct FirstError {
  cl_int code = CL_SUCCESS;
  bool from_free = false;
  // Later failures are dropped. If a free function reports -6 and a later step -5, result gives
  // -6; if an ordinary step reports -5 first, result gives CL_INVALID_BATCH_OBJECT_ZRV whatever
  // follows.
  void note(cl_int c, bool free_fn = false) {
    if (code != CL_SUCCESS || c == CL_SUCCESS) return;
    code = c;
    from_free = free_fn;
  }
  cl_int result() const { return code == CL_SUCCESS || from_free ? code : CL_INVALID_BATCH_OBJECT_ZRV; }
};

// Step 1 of the final release: the commands, from the last recorded to the first.
bool _rtDestroyBatchEventList(_rt_batch* b) {
  bool ok = true;
  _rt_batch_cmd_list* list = b->cmd_list;
  _rt_batch_cmd_node* node = list ? list->last : nullptr;
  while (node) {
    // Read now, because the node is freed at the end of this pass.
    _rt_batch_cmd_node* prev = node->prev;
    cl_event event = node->event;
    _rt_event* ev = rtGetEventRecord(event);
    // A node whose event has no record is logged and still freed, but it does not make the whole
    // step fail.
    if (!ev) {
      RT_ERROR_AS("_rtDestroyBatchEventList", "Not a valid batch event [%p] \n", static_cast<void*>(event));
    } else {
      RT_LOG_LINE(RT_LOG_MASK_INFO, ANDROID_LOG_DEBUG, "[%s][%s] Destroy CMD: 0x%x\n", "RT_INFO",
                  "_rtDestroyBatchEventList", ev->cmd_type);
      // The command record and the wait lists are taken apart while the batch still holds its
      // reference on the event; after rtReleaseBatchEvent below, ev may no longer be used.
      cl_int err = rtDestroyBatchCmdRecord(ev);
      if (err != CL_SUCCESS) {
        RT_ERROR_AS("_rtDestroyBatchEventList", "_rtDestroy* return fail: %s \n", rtGetErrorString(err));
        ok = false;
      }
      rtCleanupInternalSyncEvents(ev);
      err = _rtCleanupBatchEventWaitList(event);
      if (err != CL_SUCCESS) {
        RT_ERROR_AS("_rtDestroyBatchEventList", "_rtCleanupEventWaitList return fail: %s \n", rtGetErrorString(err));
        ok = false;
      }
      // The application may still hold the event: it must not reach the batch any more.
      if (RT_EVENT_LOCK(ev) == 0) {
        ev->parent_batch = nullptr;
        ev->ozel_cmd_info = nullptr;  // the device command table goes with the batch
        ev->ozel_hse_info = nullptr;
        RT_EVENT_UNLOCK(ev);
      }
      err = rtReleaseBatchEvent(event);
      if (err != CL_SUCCESS) {
        RT_ERROR_AS("_rtDestroyBatchEventList", "rtReleaseBatchEvent return fail: %s \n", rtGetErrorString(err));
        ok = false;
      }
    }
    free(node);
    --b->num_node;
    node = prev;
  }
  if (!ok) RT_ERROR_AS("_rtDestroyBatch", "_rtDestroyBatchEventList returned fail \n");
  free(list);
  b->cmd_list = nullptr;
  b->num_ndr = 0;
  return ok;
}

// Step 2: the six resource lists.
bool _rtDestroyBatchResourceLists(_rt_batch* b) {
  static const char* const kLines[6] = {
      "_rtDestroyResourceList for buffer returned fail \n",     "_rtDestroyResourceList for buffer returned fail \n",
      "_rtDestroyResourceList for tcm range returned fail \n",  "_rtDestroyResourceList for lom range returned fail \n",
      "_rtDestroyResourceList for accelerator returned fail \n", "_rtDestroyResourceList for param_map returned fail \n"};
  bool ok = true;
  for (int i = 0; i < 6; ++i) {
    // The slot is emptied even when its list reports a failure, so the record keeps no pointer to
    // a list already handed to the destroy function.
    _rt_resource_list** slot = _rtResourceSlot(b, i);
    if (!_rtDestroyResourceList(*slot)) {
      RT_ERROR_AS("_rtDestroyBatch", "%s", kLines[i]);
      ok = false;
    }
    *slot = nullptr;
  }
  return ok;
}

// Step 4: what finalization and the back end built.
void _rtDestroyBatchBackEnd(_rt_batch* b, FirstError& first) {
  // The contents are freed through the raw pointer first; the reset then drops the owner, after
  // which they could not be reached.
  rtFreeBatchInfo(b->batch_info.get());
  b->batch_info.reset();
  rtFreeBatchEdmaTask(b);
  // The true argument marks these two as back end free functions, so FirstError passes their code
  // to the application unchanged if it is the first failure.
  first.note(rtFreeBatchSubcmd(b), true);
  first.note(rtFreeBatchPatternBinary(b, true), true);
  b->scheduler.build_info.reset();
  _rt_device* dev = rtGetDevice(b->device);
  for (rt_sched_dev_mem& blk : b->scheduler.dev_mem_blocks)
    if (blk.mem && dev && dev->info) dev->info->ops.FreeDevMem(b->device_id, blk.mem);
  b->scheduler.dev_mem_blocks.clear();
  ozRingBufRelease(b->buffer_info);
  _rtRemoveNoRunBatchOptimizerLog(b->batch_id, b->scheduler.opt_log_flag);
  rtDestroyOptedCmdsList(&b->scheduler.opted_cmd_list);
  // Arguments give back the memory objects they hold now, not when the record is dropped.
  b->args.clear();
}

// User batch events the application still holds must not reach the batch any more.
void _rtDetachUserBatchEvents(_rt_batch* b) {
  for (_rt_event* ev : b->user_events) {
    // The pointer is cleared even if the lock fails, since leaving it would let the event lead to
    // a batch that is about to be freed.
    const bool locked = RT_EVENT_LOCK(ev) == 0;
    ev->parent_batch = nullptr;
    if (locked) RT_EVENT_UNLOCK(ev);
  }
  b->user_events.clear();
}

// The related sets are symmetric (each holds the other), so a batch that goes leaves every set
// it is in; no set keeps a freed batch.
void _rtLeaveRelatedBatches(_rt_batch* b) {
  // A batch can be in its own set. Skipping it avoids erasing from the set this loop is walking;
  // the clear below removes that entry.
  for (_rt_batch* other : b->related_batches)
    if (other != b) other->related_batches.erase(b);
  b->related_batches.clear();
}

// The final release, with the batch mutex held. Every step runs; the first failure decides.
cl_int _rtDestroyBatch(_rt_batch* b, bool locked) {
  FirstError first;
  // First, so that no event released below still counts as one of the batch's user events.
  _rtDetachUserBatchEvents(b);
  if (!_rtDestroyBatchEventList(b)) first.note(CL_INVALID_BATCH_OBJECT_ZRV);
  if (!_rtDestroyBatchResourceLists(b)) first.note(CL_INVALID_BATCH_OBJECT_ZRV);
  if (!_rtDestroyBatchWaitList(b)) {
    RT_ERROR_AS("_rtDestroyBatch", "_rtDestroyBatchWaitList returned fail \n");
    first.note(CL_INVALID_BATCH_OBJECT_ZRV);
  }
  _rtDestroyBatchBackEnd(b, first);
  _rtLeaveRelatedBatches(b);

  // Kept in a local because the context is needed for two calls in a row, first to unlist the
  // batch and then to drop the reference that rtCreateBatch took.
  cl_context context = b->context;
  cl_int err = rtContextRemoveBatch(context, b->holder);
  if (err != CL_SUCCESS) {
    RT_ERROR_AS("_rtDestroyBatch", "rtContextRemoveBatch return fail \n");
    first.note(err);
  }
  err = rtReleaseContext(context);
  if (err != CL_SUCCESS) {
    RT_ERROR_AS("_rtDestroyBatch", "rtReleaseContext return fail \n");
    first.note(err);
  }
  // Done only after the back end cleanup, which still uses batch_id for the optimizer log. Given
  // back earlier, the id could be taken by a new batch while this one is still cleaning up under
  // it.
  rtGiveBackBatchId(b->batch_id);

  // These three are separate allocations that the record only points to. They are copied out here
  // because the handle release below ends the record, and the mutex is still held at that point.
  pthread_mutex_t* mutex = b->mutex;
  char* name = b->name;
  _cl_batch_zrv* holder = b->holder;
  // The registry holds the record's only owner: the record is gone after this.
  err = rtReleaseHandle(b->handle);
  if (err != CL_SUCCESS) {
    RT_ERROR_AS("_rtDestroyBatch", "rtReleaseHandle return fail \n");
    first.note(err);
  }
  // The mutex outlives the record, so it can be unlocked here; that has to happen before it is
  // destroyed and its memory freed.
  if (locked) RT_MUTEX_UNLOCK(mutex);
  RT_MUTEX_DESTROY_BOUNDED(mutex);
  free(mutex);
  free(name);
  free(holder);
  if (first.code != CL_SUCCESS)
    RT_ERROR_AS("rtReleaseBatch", "_rtDestroyBatch returned fail %s \n", rtGetErrorString(first.code));
  // The log line above shows the first code itself, while the caller may get the general batch
  // error in its place.
  return first.result();
}

}  // namespace

// ---- Batch ids -------------------------------------------------------------------------------
bool rtTakeBatchId(uint16_t* id) {
  RT_CHECK_NOTNULL(pRtGbl);
  // Ids are 16 bits wide, so at most 65536 can be held at once. A false result reaches
  // rtCreateBatch as CL_OUT_OF_RESOURCES.
  return g_liveIds.take(&pRtGbl->batch_id, id);
}

void rtGiveBackBatchId(uint16_t id) { g_liveIds.giveBack(id); }

// Builds a 64-bit word from the first eight bytes of the name, the first character in the lowest
// byte: "ab" gives 0x6261. Names that agree in their first eight characters give the same word.
// With the configuration key set, the record's address is used instead, which differs between live
// batches. A null batch gives 0.
uint64_t rtBatchIdentityWord(const _rt_batch* batch) {
  if (!batch) return 0;
  if (cfgReadKeyU32(CFG_KEY_BATCH_ID_BY_ADDRESS) != 0) return reinterpret_cast<uint64_t>(batch);
  uint64_t word = 0;
  const size_t n = batch->name ? strnlen(batch->name, 8) : 0;
  for (size_t i = 0; i < n; ++i) word |= static_cast<uint64_t>(static_cast<uint8_t>(batch->name[i])) << (8 * i);
  return word;
}

// ---- Validity --------------------------------------------------------------------------------
_rt_batch* rtGetBatch(cl_batch_zrv batch) {
  // A quiet lookup by handle and type that does not look at the context. The entry points below
  // call rtValidBatch first, so that this result is not null when they use it.
  if (!batch) return nullptr;
  return static_cast<_rt_batch*>(rtGetObjOfType(rtHandleOf(batch), HDL_TYPE_BATCH));
}

// Stricter than rtGetBatch: the batch's context must be valid too, or the batch is refused.
bool rtValidBatch(cl_batch_zrv batch) {
  auto* b = static_cast<_rt_batch*>(rtCheckedRecordOfType(batch, HDL_TYPE_BATCH, __func__, "batch"));
  if (!b) return false;
  if (!rtValidContext(b->context)) {
    RT_ERROR("context of batch is invalid!!!\n");
    return false;
  }
  return true;
}

// ---- Creation --------------------------------------------------------------------------------
void _rtInitialScheduler(_rt_scheduler_info* info) {
  // Information queries that need a finalized batch answer CL_INVALID_SCHEDULER_ZRV while this
  // status stands.
  info->validate_status = RT_BATCH_VALIDATE_NEW;
  memset(info->mem_total, 0, sizeof info->mem_total);
  memset(info->l1_peak, 0, sizeof info->l1_peak);
  info->opt_log_flag = 0;
  info->build_info.reset();
  // Set to null without freeing anything, so this function suits only a scheduler that owns no
  // command list yet.
  info->opted_cmd_list = nullptr;
}

cl_batch_zrv rtCreateBatch(cl_context context, cl_device_id device, const char* name, const uint64_t* optimize,
                           cl_int* errcode_ret) {
  // Reports the code if the application asked for one. It frees nothing: each caller must first
  // undo what has been acquired up to its point.
  auto fail = [&](cl_int code) -> cl_batch_zrv {
    if (errcode_ret) *errcode_ret = code;
    return nullptr;
  };
  // A null name counts as length 0 and is refused below together with the empty one.
  const size_t length = name ? strnlen(name, kBatchNameMax + 1) : 0;
  _rt_context* ctx = rtValidContext(context) ? rtGetContextObj(context) : nullptr;
  if (!ctx) return fail(CL_INVALID_CONTEXT);
  if (!rtIsValidDeviceID(device)) return fail(CL_INVALID_DEVICE);
  if (length == 0 || length > kBatchNameMax) return fail(CL_INVALID_VALUE);
  if (!rtCheckBatchNameInContext(ctx, static_cast<uint32_t>(length), name)) return fail(CL_INVALID_VALUE);
  // A null optimize is allowed and stored as 0; otherwise only 0 and 1 pass.
  if (optimize && *optimize > 1) return fail(CL_INVALID_VALUE);

  BatchParts parts;
  // The owner's control block is allocated too: its failure throws.
  std::shared_ptr<_rt_batch> sp;
  try {
    sp = std::make_shared<_rt_batch>();
  } catch (const std::bad_alloc&) {
  }
  if (!sp || !parts.allocate(length)) {
    parts.freeAll();
    return fail(CL_OUT_OF_HOST_MEMORY);
  }
  // From here each step that fails gives back what the earlier ones took: the parts, then the id,
  // then the handle and the entry in the context.
  uint16_t batch_id = 0;
  if (!rtTakeBatchId(&batch_id)) {
    parts.freeAll();
    return fail(RT_FAIL(CL_OUT_OF_RESOURCES, "every batch id is in use\n"));
  }
  _rt_batch* b = sp.get();
  const uint64_t h = rtAllocateHandleWithSharedPrt(sp, HDL_TYPE_BATCH);
  if (h == RT_INVALID_HANDLE) {
    rtGiveBackBatchId(batch_id);
    parts.freeAll();
    return fail(CL_OUT_OF_RESOURCES);
  }
  // The holder is what the application receives as its cl_batch_zrv; later calls find the record
  // through the handle stored in it.
  parts.holder->handle = h;
  memcpy(parts.name, name, length);
  b->cmd_list = parts.cmd_list;
  b->wait_event_list = parts.wait_list;
  for (int i = 0; i < 6; ++i) *_rtResourceSlot(b, i) = parts.res[i];

  uint8_t hash[4] = {0, 0, 0, 0};
  clc_bin_compute_checksum(reinterpret_cast<const uint8_t*>(parts.name), length, hash);
  RT_MUTEX_INIT(parts.mutex);
  b->handle = h;
  b->ref_cnt = 1;
  b->mutex = parts.mutex;
  b->context = context;
  b->name = parts.name;
  // The four checksum bytes are joined with the lowest first: 0x12, 0x34, 0x56, 0x78 become
  // 0x78563412.
  b->name_hash = static_cast<uint32_t>(hash[0]) | static_cast<uint32_t>(hash[1]) << 8 |
                 static_cast<uint32_t>(hash[2]) << 16 | static_cast<uint32_t>(hash[3]) << 24;
  b->optimize = optimize ? *optimize : 0;
  b->holder = parts.holder;
  b->device = device;
  b->num_node = 0;
  b->batch_id = batch_id;
  b->device_id = 0;  // the one device
  b->batch_info.reset();
  // No pattern binary has been built yet, so the record starts out marked as stale.
  b->pattern_bin_stale = 1;
  _rtInitialScheduler(&b->scheduler);
  b->implicit = 0;
  RT_INFO("Batch Hash: 0x%x\n", b->name_hash);

  cl_int err = rtContextAddBatch(context, b->holder, b->name);
  const bool listed = err == CL_SUCCESS;
  // The context reference is taken only once the batch is listed, so on failure listed alone tells
  // whether the entry must be removed; no reference needs returning, because a failed retain is
  // the last step.
  if (listed) err = rtRetainContext(context);
  if (err != CL_SUCCESS) {
    // Nothing of the batch may stay: not its name in the context, not its handle or id.
    if (listed) (void)rtContextRemoveBatch(context, b->holder);
    RT_MUTEX_DESTROY_BOUNDED(parts.mutex);
    rtGiveBackBatchId(batch_id);
    (void)rtReleaseHandle(h);
    parts.freeAll();
    return fail(err);
  }
  if (errcode_ret) *errcode_ret = CL_SUCCESS;
  return reinterpret_cast<cl_batch_zrv>(parts.holder);
}

// ---- Properties ------------------------------------------------------------------------------
cl_int rtSetBatchOrPatternProperty(rt_subcmd_param_map& properties, uint32_t property, size_t value) {
  uint32_t key = 0;
  switch (property) {
    case CL_BATCH_BOOST_VALUE_ZRV:
      // Both ends are allowed, so 100 is stored and 101 is refused. value is unsigned, so a
      // negative number converted to it is huge and fails here as well.
      if (value > 100)
        return RT_FAIL(CL_INVALID_VALUE, "CL_BATCH_BOOST_VALUE_ZRV property value should be 0~100.\n");
      key = 0;
      break;
    case CL_BATCH_SUBCMD_PARAM_1_ZRV: key = 1; break;
    case CL_BATCH_SUBCMD_PARAM_2_ZRV: key = 2; break;
    case CL_BATCH_SUBCMD_PARAM_4_ZRV: key = 4; break;
    default: return RT_FAIL(CL_INVALID_VALUE, "Unknown cl_batch_property_type.\n");
  }
  // Setting a property again replaces its earlier value. The three parameter properties are stored
  // without a range check.
  properties[key] = value;
  return CL_SUCCESS;
}

cl_int rtSetBatchProperty(cl_batch_zrv batch, uint32_t property, size_t value) {
  if (!rtValidBatch(batch)) return CL_INVALID_BATCH_OBJECT_ZRV;
  return rtSetBatchOrPatternProperty(rtGetBatch(batch)->properties, property, value);
}

// ---- Information -----------------------------------------------------------------------------
cl_int rtGetBatchInfo(cl_batch_zrv batch, uint32_t param, size_t value_size, void* value, size_t* value_size_ret) {
  if (!rtValidBatch(batch)) return CL_INVALID_BATCH_OBJECT_ZRV;
  _rt_batch* b = rtGetBatch(batch);
  const bool finalized = b->scheduler.validate_status == RT_BATCH_VALIDATE_FINALIZED;
  const void* src = nullptr;
  size_t size = 0;
  uint32_t u32 = 0;
  // src points at u32, which must therefore live in the function's scope until rtAnswerInfo has
  // run at the end; a local inside the lambda would be gone by then.
  auto word = [&](uint32_t v) {
    u32 = v;
    src = &u32;
    size = sizeof u32;
  };
  switch (param) {
    case CL_BATCH_NAME_ZRV:
      src = b->name;
      // The terminator is part of the reported size: a name of 5 characters needs 6 bytes.
      size = strlen(b->name) + 1;
      break;
    case CL_BATCH_CONTEXT_ZRV:
      src = &b->context;
      size = sizeof(cl_context);
      break;
    case CL_BATCH_REFERENCE_COUNT_ZRV: word(b->ref_cnt); break;
    case CL_BATCH_DEVICE_ZRV:
      src = &b->device;
      size = sizeof(cl_device_id);
      break;
    case CL_BATCH_NUM_NODES_ZRV: word(b->num_node); break;
    case CL_BATCH_FINALIZED_ZRV: word(finalized ? 1 : 0); break;
    case CL_BATCH_OPTIMIZE_ZRV:
      src = &b->optimize;
      size = sizeof(uint64_t);
      break;
    case CL_BATCH_L1_PEAK_INFO_0_ZRV:
    case CL_BATCH_L1_PEAK_INFO_1_ZRV:
    case CL_BATCH_L1_PEAK_INFO_2_ZRV:
    case CL_BATCH_L1_PEAK_INFO_3_ZRV:
      if (!finalized) return CL_INVALID_SCHEDULER_ZRV;
      // The subtraction turns the parameter into an index, 0 for INFO_0 up to 3 for INFO_3, which
      // relies on the four constants being consecutive. The memory totals below use the same
      // scheme with three.
      src = &b->scheduler.l1_peak[param - CL_BATCH_L1_PEAK_INFO_0_ZRV];
      size = sizeof(uint64_t);
      break;
    case CL_BATCH_PATTERN_BINARY_ZRV: {
      if (!finalized) return CL_INVALID_SCHEDULER_ZRV;
      // A batch with related batches gives out its binary only when it was finalized as part of a
      // group; being finalized by itself is not enough.
      if (!b->related_batches.empty() && !b->in_finalized_group) return CL_INVALID_SCHEDULER_ZRV;
      {
        // Workers clear it too, when they prepare a run.
        std::lock_guard<std::mutex> hold(b->run_prep_mutex);
        b->scheduler.opt_log_flag = 0;
      }
      // Must come before pattern_bin and pattern_bin_size are read, since this call prepares them.
      cl_int err = rtPreparePatternBinary(b);
      if (err != CL_SUCCESS) return err;
      src = b->pattern_bin;
      size = b->pattern_bin_size;
      break;
    }
    case CL_BATCH_NUM_ARGS_ZRV:
    case CL_BATCH_ARG_NAMES_ZRV:
    case CL_BATCH_ARG_TYPES_ZRV:
    case CL_BATCH_ARG_IDS_ZRV:
    case CL_BATCH_ARG_SIZES_ZRV:
      return rtAnswerBatchOrPatternArgInfo(param, b->args, value_size, value, value_size_ret);
    case CL_BATCH_SCHEDULE_INFO_ZRV:
      if (!finalized) return CL_INVALID_SCHEDULER_ZRV;
      src = b->scheduler.schedule_info.c_str();
      size = b->scheduler.schedule_info.size() + 1;
      break;
    case CL_BATCH_MEM_TOTAL_0_ZRV:
    case CL_BATCH_MEM_TOTAL_1_ZRV:
    case CL_BATCH_MEM_TOTAL_2_ZRV: word(b->scheduler.mem_total[param - CL_BATCH_MEM_TOTAL_0_ZRV]); break;
    default: return CL_INVALID_VALUE;
  }
  // Matters for the pattern binary, whose pointer is taken from the record as it is; the other
  // cases point src at fields, locals or strings.
  if (!src) return CL_INVALID_VALUE;
  return rtAnswerInfo(src, size, value_size, value, value_size_ret);
}

// ---- Reference counts ------------------------------------------------------------------------
cl_int rtRetainBatch(cl_batch_zrv batch) {
  if (!rtValidBatch(batch)) return CL_INVALID_BATCH_OBJECT_ZRV;
  _rt_batch* b = rtGetBatch(batch);
  // As in rtReleaseBatch, the count moves even without the lock, so retains and releases stay
  // balanced.
  const bool locked = RT_MUTEX_LOCK(b->mutex) == 0;
  ++b->ref_cnt;
  if (locked) RT_MUTEX_UNLOCK(b->mutex);
  return CL_SUCCESS;
}

cl_int rtReleaseBatch(cl_batch_zrv batch) {
  if (!rtValidBatch(batch)) return CL_INVALID_BATCH_OBJECT_ZRV;
  _rt_batch* b = rtGetBatch(batch);
  // A failing lock is only logged: the count still moves, so a release is never lost.
  const bool locked = RT_MUTEX_LOCK(b->mutex) == 0;
  // With a count of 2 the batch lives on with 1. With 1 the test fails and this call carries out
  // the final release.
  if (b->ref_cnt-- > 1) {
    if (locked) RT_MUTEX_UNLOCK(b->mutex);
    return CL_SUCCESS;
  }
  // The mutex is still held if locked is true; _rtDestroyBatch unlocks and frees it, so b may not
  // be touched after this.
  return _rtDestroyBatch(b, locked);
}
