// Batch-group finalization: the group's TCM layout and the HSE pairing between its batches.
#include <stdint.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "rt_batch_group.h"
#include "rt_batch_log.h"
#include "rt_config.h"
#include "rt_debug.h"
#include "rt_event.h"
#include "rt_hse_sync.h"
#include "rt_mem.h"

namespace {

// Added to an offset to form the address an instance sees: offset 0x40 gives 0x2000040.
constexpr uint64_t kTcmDeviceBase = 0x2000000;  // RT_TCM_DEVICE_BASE
// These two values are compared directly with an entry's shared field, and they also select which
// entries a placing pass handles.
constexpr uint32_t kTcmNormal = 0;
constexpr uint32_t kTcmShared = 1;
// Entry of an instance's sub-command parameter map that carries the group's TCM bytes in use.
constexpr uint32_t kSubcmdParamTcmUsed = 3;

// Sizes in TCM are multiples of 16; a size that cannot be rounded never fits.
bool _rtRoundTcmSize(uint64_t size, uint64_t* rounded) {
  // Above this bound, adding 15 would wrap around to a small number. Otherwise 1 becomes 16, 16
  // stays 16, 17 becomes 32 and 0 stays 0.
  if (size > UINT64_MAX - 15) return false;
  *rounded = (size + 15) & ~uint64_t{15};
  return true;
}

// The TCM buffer list an instance uses: its batch's, or its pattern's.
const std::vector<rt_tcm_info>* _rtInstanceTcmList(const _rt_batch_instance* inst) {
  // An instance has either a batch or a pattern, and the checks hold it to that. The returned list
  // still belongs to that object.
  if (inst->cmd_type == CL_COMMAND_BATCH_ZRV) {
    RT_CHECK(inst->pattern == nullptr);
    RT_CHECK(inst->batch != nullptr);
    return &inst->batch->buffer_info.tcm_info_list;
  }
  RT_CHECK(inst->batch == nullptr);
  RT_CHECK(inst->pattern != nullptr);
  return &inst->pattern->tcm_info_list;
}

// Working state of one finalization; what lasts is written into the instances. The used field is
// both the bytes placed and the next free offset, stays a multiple of 16 and never passes total.
struct TcmLayout {
  uint64_t total = 0;
  uint64_t used = 0;
  std::vector<rt_tcm_alloc_info> allocs;
  std::unordered_map<std::string, size_t> shared_at;      // name -> allocation
  std::unordered_map<std::string, uint64_t> shared_size;  // name -> largest rounded request
};

cl_int _rtBatchGroupAllocTCM(TcmLayout& l, _rt_batch_instance* inst, uint32_t index, const rt_tcm_info& entry,
                             uint32_t type) {
  uint64_t size = 0;
  bool fits = _rtRoundTcmSize(entry.size, &size);
  // One allocation serves every request for a shared name, so it takes the largest of them.
  if (fits && type == kTcmShared) size = l.shared_size[entry.name];
  // Subtracting instead of adding avoids overflow, and testing size against total first keeps the
  // subtraction from wrapping. With total 256 and used 224, a size of 32 just fits, while 48 fails
  // because 224 is above 208.
  fits = fits && size <= l.total && l.used <= l.total - size;
  if (!fits) {
    RT_ERROR_AS("_rtBatchGroupAllocTCM",
                "Batch Group TCM alloc(name = %s, instance = %lu, size = %zu, type = %s) fail, not enough space!\n",
                entry.name.c_str(), static_cast<unsigned long>(reinterpret_cast<uintptr_t>(inst)),
                static_cast<size_t>(size), type == kTcmShared ? "shared" : "normal");
    _rtLogTotalTCMInfo(true, l.used, l.total, l.allocs);
    return CL_INVALID_SCHEDULER_ZRV;
  }
  l.allocs.push_back({entry.name, l.used, size, type, {reinterpret_cast<uint64_t>(inst)}});
  // The key is the entry's position in this instance's own list, not its name.
  inst->tcm_map[index] = kTcmDeviceBase + l.used;
  if (type == kTcmShared) l.shared_at[entry.name] = l.allocs.size() - 1;
  l.used += size;
  return CL_SUCCESS;
}

// One pass over every instance's TCM list, placing the entries of the given type.
cl_int _rtBatchGroupSetupTCMUpdateInfo(TcmLayout& l, const std::vector<_rt_event*>& events, uint32_t type) {
  for (_rt_event* ev : events) {
    _rt_batch_instance* inst = rtGroupEventInstance(ev);
    if (!inst || (inst->cmd_type != CL_COMMAND_BATCH_ZRV && inst->cmd_type != CL_COMMAND_PATTERN_ZRV))
      return RT_FAIL_AS("_rtBatchGroupSetupTCMUpdateInfo", CL_INVALID_BATCH_OBJECT_ZRV,
                        "unknown batch_instance cmd_type\n");
    const std::vector<rt_tcm_info>& list = *_rtInstanceTcmList(inst);
    for (uint32_t i = 0; i < list.size(); ++i) {
      const rt_tcm_info& entry = list[i];
      if (entry.shared != type) continue;
      if (type == kTcmShared) {
        auto found = l.shared_at.find(entry.name);
        if (found != l.shared_at.end()) {
          // A later request takes no new space. If one instance asks for 100 bytes of a shared
          // name and another for 200, the first one met places 208 bytes and the second gets the
          // same address.
          rt_tcm_alloc_info& a = l.allocs[found->second];
          a.instances.push_back(reinterpret_cast<uint64_t>(inst));
          inst->tcm_map[i] = kTcmDeviceBase + a.offset;
          continue;
        }
      }
      cl_int err = _rtBatchGroupAllocTCM(l, inst, i, entry, type);
      if (err != CL_SUCCESS) return err;
    }
  }
  return CL_SUCCESS;
}

// The largest rounded request of each shared name, before anything is placed.
void _rtSharedTcmSizes(TcmLayout& l, const std::vector<_rt_event*>& events) {
  for (_rt_event* ev : events) {
    _rt_batch_instance* inst = rtGroupEventInstance(ev);
    // An unknown type is only skipped here; the placing pass that follows reports it as an error.
    if (!inst || (inst->cmd_type != CL_COMMAND_BATCH_ZRV && inst->cmd_type != CL_COMMAND_PATTERN_ZRV)) continue;
    for (const rt_tcm_info& entry : *_rtInstanceTcmList(inst)) {
      uint64_t size = 0;
      if (entry.shared != kTcmShared || !_rtRoundTcmSize(entry.size, &size)) continue;
      // A new name starts at 0, so its first non-zero request is taken and later ones only raise
      // it.
      uint64_t& largest = l.shared_size[entry.name];
      if (size > largest) largest = size;
    }
  }
}

cl_int _rtFinalizeBatchGroup(_rt_batch_group* g) {
  if (g->validate_status != RT_BATCH_GROUP_VALIDATE_OPEN)
    return RT_FAIL_AS("rtFinalizeBatchGroup", CL_INVALID_SCHEDULER_ZRV, "invalid batch_group->validate_status (%d) \n",
                      static_cast<int>(g->validate_status));
  // One walk serves the batch list and the TCM passes: both follow the event order.
  const std::vector<_rt_event*> events = g->getEventList();
  const std::vector<_rt_batch*> batches = rtBatchesOfEvents(events);
  for (_rt_batch* b : batches)
    if (b->scheduler.validate_status != RT_BATCH_VALIDATE_FINALIZED)
      return RT_FAIL_AS("rtFinalizeBatchGroup", CL_INVALID_SCHEDULER_ZRV, "Batch \"%s\" must be finalized first. \n",
                        b->name);

  TcmLayout layout;
  layout.total = cfgReadKeyU32(CFG_KEY_TCM_SIZE);
  _rtSharedTcmSizes(layout, events);
  // Both passes work on the same layout, so shared buffers are placed from the offset where the
  // normal ones ended.
  cl_int err = _rtBatchGroupSetupTCMUpdateInfo(layout, events, kTcmNormal);
  if (err == CL_SUCCESS) err = _rtBatchGroupSetupTCMUpdateInfo(layout, events, kTcmShared);
  if (err != CL_SUCCESS) return err;
  _rtLogTotalTCMInfo(false, layout.used, layout.total, layout.allocs);
  // This has to follow both passes, since only then is the sum final. Each instance gets the total
  // of the whole group, not its own share.
  for (_rt_event* ev : events)
    if (_rt_batch_instance* inst = rtGroupEventInstance(ev)) inst->properties[kSubcmdParamTcmUsed] = layout.used;

  const bool info = rtLogEnabled(RT_LOG_MASK_INFO);
  cl_batch_group_zrv handle = reinterpret_cast<cl_batch_group_zrv>(g->holder);
  // With info logging on, the dependencies are printed before and after pruning, so the two
  // listings show what it changed.
  if (info) rtPrintCmdHSEDependency(handle);
  err = rtPruneHSESetting(g);
  if (err != CL_SUCCESS) return err;
  if (info) rtPrintCmdHSEDependency(handle);
  err = rtGenerateHSESetting(g);
  if (err != CL_SUCCESS) return err;

  // Batches are marked only after every step has succeeded; an earlier failure leaves them
  // unmarked, though some instances may already have TCM addresses.
  for (_rt_batch* b : batches) b->in_finalized_group = 1;
  g->validate_status = RT_BATCH_GROUP_VALIDATE_FINALIZED;
  return CL_SUCCESS;
}

}  // namespace

cl_int rtFinalizeBatchGroup(cl_batch_group_zrv group) {
  RtSystraceScope trace("[OZEL RT] clFinalizeBatchGroupZRV");
  if (!rtValidBatchGroup(group)) return CL_INVALID_BATCH_GROUP_OBJECT_ZRV;
  _rt_batch_group* g = rtGetBatchGroup(group);
  cl_int err = CL_SUCCESS;
  // The event walk and the layout containers allocate and can throw; here that becomes an error
  // code for the caller.
  try {
    err = _rtFinalizeBatchGroup(g);
  } catch (const std::bad_alloc&) {
    err = RT_FAIL(CL_OUT_OF_HOST_MEMORY, "out of host memory\n");
  }
  // A failed group is no longer open, so it takes neither further instances nor another
  // finalization, and a half-made layout is not built upon.
  if (err != CL_SUCCESS) g->validate_status = RT_BATCH_GROUP_VALIDATE_FAILED;
  return err;
}
