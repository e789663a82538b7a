// Execution of a batch-group command on a device worker: every batch and pattern instance of the
// run gets its engine sub-command, the dependencies between them are recorded, and the device
// runs the group. Completion is collected by the finish loop, or here in synchronous mode.
#include "rt_exec_batch_group.h"

#include <stdlib.h>

#include <mutex>
#include <string>
#include <vector>

#include "oz_exec.h"
#include "oz_hw_event.h"
#include "oz_instance_prep.h"
#include "rt_batch.h"
#include "rt_batch_finalize.h"
#include "rt_batch_group.h"
#include "rt_batch_group_run.h"
#include "rt_command_queue.h"
#include "rt_config.h"
#include "rt_copy_setup.h"
#include "rt_debug.h"
#include "rt_device.h"
#include "rt_event.h"
#include "rt_pattern.h"
#include "zrv_vpu.h"

namespace {

constexpr uint32_t kForceWaitGpuFinish = 0x4;  // key 0x25 bit 2, RT_FORCE_WAIT_GPU_FINISH
constexpr uint32_t kOnlyHostMask = 1u << RT_COPY_ENGINE_HOST;
constexpr uint32_t kOnlyEdmaMask = 1u << OZ_IKU_KRX_EDMA;

const char* _rtEngineName(uint32_t engine) {
  static const char* const kNames[] = {"OZ_IKU_KRX_OZEL", "OZ_IKU_KRX_EDMA", "OZ_IKU_KRX_WEXA"};
  return engine >= 1 && engine <= 3 ? kNames[engine - 1] : "OZ_IKU_ENGINE_UNKNOWN";
}

void _rtEnabledEngineLine(uint32_t engine) {
  RT_INFO_AS("rtCmdExecBatchGroup", "      .enabled_engine = %s\n", _rtEngineName(engine));
}

cl_int _rtPreparePattern(cl_event event, _rt_batch_instance* batch_instance, uint32_t* group_mask) {
  RT_CHECK(NULL == batch_instance->batch);
  RT_CHECK_NOTNULL(batch_instance->pattern);
  std::vector<uint32_t> engines;
  cl_int r = ozPreparePatternSubCmd(event, batch_instance, engines);
  for (uint32_t engine : engines) {
    RT_INFO_AS("rtCmdExecBatchGroup", "Pattern is configured.\n");
    _rtEnabledEngineLine(engine);
    *group_mask |= 1u << (engine & 31);
  }
  if (r == CL_SUCCESS) RT_INFO_AS("rtCmdExecBatchGroup", "Succeed to send to pattern.\n");
  return r;
}

cl_int _rtPrepareBatch(cl_event event, _rt_event* e, _rt_batch_instance* batch_instance, uint32_t* group_mask) {
  RT_CHECK(NULL == batch_instance->pattern);
  RT_CHECK_NOTNULL(batch_instance->batch);
  _rt_batch* b = batch_instance->batch;
  {
    // The batch has run: its optimizer files stay at its release.
    std::lock_guard<std::mutex> hold(b->run_prep_mutex);
    b->scheduler.opt_log_flag = 0;
  }
  // Any instance that needs the run finished before the worker returns makes the run so.
  e->sync_flag = static_cast<uint8_t>(e->sync_flag | b->sync_flag);
  if (b->cmd_engines.empty()) {
    cl_int r = ozPrepareOZELSubCmd(event, batch_instance);
    if (r == CL_SUCCESS) RT_INFO_AS("rtCmdExecBatchGroup", "Succeed to send to OZEL.\n");
    return r;
  }
  uint32_t mask = 0;
  for (uint64_t pair : b->cmd_engines) {
    const uint32_t cmd_type = static_cast<uint32_t>(pair);
    const uint32_t engine = static_cast<uint32_t>(pair >> 32);
    RT_INFO_AS("rtCmdExecBatchGroup", "Node, cmd_type 0x%x, in batch is configured.\n", cmd_type);
    _rtEnabledEngineLine(engine);
    mask |= 1u << (engine & 31);
  }
  *group_mask |= mask;
  // Copies and fills done on the host run on every run, before the batch's device commands.
  if (mask & kOnlyHostMask) {
    cl_int r = rtRunBatchHostWork(b);
    if (r != CL_SUCCESS) return r;
  }
  if (mask == kOnlyHostMask) return CL_SUCCESS;
  if (mask == kOnlyEdmaMask && rtCfgU32(CFG_KEY_EDMA_VIA_OZEL) != 1) {
    if (b->dma_desc_info.empty())
      return RT_FAIL_AS("rtCmdExecBatchGroup", CL_INVALID_VALUE,
                        "Single eDMA directly triggered but without assigning dma_desc_info.\n");
    cl_int r = ozPrepareEDMASubCmd(event, batch_instance);
    if (r == CL_SUCCESS) RT_INFO_AS("rtCmdExecBatchGroup", "Succeed to send to eDMA.\n");
    return r;
  }
  cl_int r = ozPrepareOZELSubCmd(event, batch_instance);
  if (r == CL_SUCCESS) RT_INFO_AS("rtCmdExecBatchGroup", "Succeed to send to OZEL.\n");
  return r;
}

// Step 3: every instance of the run, in walk order; the first failure stops the loop.
cl_int _rtPrepareInstances(cl_event event, _rt_event* e, rt_batch_group_run* run, uint32_t* group_mask) {
  for (const auto& inst : run->instances) {
    _rt_batch_instance* batch_instance = inst.get();
    RT_CHECK(batch_instance);
    cl_int r = CL_SUCCESS;
    switch (batch_instance->cmd_type) {
      case CL_COMMAND_PATTERN_ZRV:
        r = _rtPreparePattern(event, batch_instance, group_mask);
        if (r != CL_SUCCESS) RT_ERROR_AS("rtCmdExecBatchGroup", "_rtPreparePattern failed (batch_id=%u) \n",
                                         batch_instance->pattern->id);
        break;
      case CL_COMMAND_BATCH_ZRV:
        r = _rtPrepareBatch(event, e, batch_instance, group_mask);
        if (r != CL_SUCCESS) RT_ERROR_AS("rtCmdExecBatchGroup", "_rtPrepareBatch failed (batch_id=%u) \n",
                                         batch_instance->batch->batch_id);
        break;
      default:
        r = RT_FAIL_AS("rtCmdExecBatchGroup", CL_INVALID_BATCH_OBJECT_ZRV, "unknown batch_instance cmd_type\n");
        break;
    }
    if (r != CL_SUCCESS) return r;
  }
  return CL_SUCCESS;
}

uint32_t _rtInstanceId(const _rt_batch_instance* i) {
  if (i->cmd_type == CL_COMMAND_PATTERN_ZRV) return i->pattern->id;
  if (i->cmd_type == CL_COMMAND_BATCH_ZRV) return i->batch->batch_id;
  return 0;
}

// Device work of an instance: a pattern's, or a batch command on an engine other than the host.
bool _rtHasDeviceWork(const _rt_batch_instance* i) {
  if (i->cmd_type == CL_COMMAND_PATTERN_ZRV) return true;
  if (i->cmd_type != CL_COMMAND_BATCH_ZRV || !i->batch) return false;
  if (i->batch->cmd_engines.empty()) return true;
  for (uint64_t pair : i->batch->cmd_engines)
    if (static_cast<uint32_t>(pair >> 32) != RT_COPY_ENGINE_HOST) return true;
  return false;
}

// A batch's host work runs before the run's one engine command: it cannot wait for device work of
// another instance of the same run, which would not have run yet. Such a run is refused rather
// than run out of order.
cl_int _rtCheckHostWorkOrder(rt_batch_group_run* run) {
  for (size_t k = 0; k < run->events.size() && k < run->instances.size(); ++k) {
    const _rt_batch_instance* self = run->instances[k].get();
    if (!self || self->cmd_type != CL_COMMAND_BATCH_ZRV || !self->batch || self->batch->host_work.empty()) continue;
    cl_event* waits = nullptr;
    uint32_t count = 0;
    if (rtGetEventWaitEventArray(run->events[k], &waits, &count) != CL_SUCCESS) continue;
    const _rt_batch_instance* blocking = nullptr;
    for (uint32_t w = 0; w < count && !blocking; ++w) {
      const _rt_batch_instance* other = run->instanceOf(rtGetEventRecord(waits[w]));
      if (other && other != self && _rtHasDeviceWork(other)) blocking = other;
    }
    free(waits);
    if (blocking)
      return RT_FAIL_AS("rtCmdExecBatchGroup", CL_INVALID_OPERATION,
                        "host work of batch %u waits for device work of batch %u in the same group\n",
                        self->batch->batch_id, _rtInstanceId(blocking));
  }
  return CL_SUCCESS;
}

// Step 6: per sub-command the sub-commands it waits for. Instances that registered none (only
// host commands) stand outside the engine command and are left out on both sides.
void _rtRecordDependencies(rt_batch_group_run* run, _batch_group_info* info) {
  const bool log = rtLogEnabled(RT_LOG_MASK_INFO);
  if (log) RT_INFO("Batch Group Dependency Graph (by GraphId): \n");
  for (size_t k = 0; k < run->events.size(); ++k) {
    _rt_batch_instance* batch_instance = run->instances[k].get();
    RT_CHECK(batch_instance);
    auto self = info->inst_subcmd.find(batch_instance);
    std::vector<uint32_t>* deps =
        self == info->inst_subcmd.end() ? nullptr : &info->dependencies[static_cast<int>(self->second)];
    cl_event* waits = nullptr;
    uint32_t count = 0;
    if (rtGetEventWaitEventArray(run->events[k], &waits, &count) != CL_SUCCESS) count = 0;
    std::string text;
    for (uint32_t w = 0; w < count; ++w) {
      _rt_batch_instance* to_wait_batch_instance = run->instanceOf(rtGetEventRecord(waits[w]));
      RT_CHECK(to_wait_batch_instance);
      if (log) text += (text.empty() ? "" : ", ") + std::to_string(_rtInstanceId(to_wait_batch_instance));
      auto it = info->inst_subcmd.find(to_wait_batch_instance);
      if (deps && it != info->inst_subcmd.end()) deps->push_back(it->second);
    }
    free(waits);
    if (log) RT_INFO("  %u waits [ %s ] \n", _rtInstanceId(batch_instance), text.c_str());
  }
}

}  // namespace

cl_int rtCmdExecBatchGroup(cl_event event) {
  if (!rtValidEvent(event)) return RT_FAIL(CL_INVALID_VALUE, "cl_event invalid.\n");
  _rt_event* e = rtGetEventRecord(event);
  _rt_command_queue* q = rtGetCmdQ(e->queue);
  auto* block = static_cast<rt_cmd_batch_group*>(e->args);
  if (!block) return RT_FAIL(CL_INVALID_VALUE, "NULL == rt_cmd_batch_group.\n");
  _rt_batch_group* g = block->group;
  if (!g || !block->run) return RT_FAIL(CL_INVALID_BATCH_GROUP_OBJECT_ZRV, "NULL == rt_batch_group.\n");
  rt_batch_group_run* run = block->run;

  cl_int result = CL_SUCCESS;
  {
    // Runs of one group share its engine state: one is prepared and handed over at a time.
    std::lock_guard<std::mutex> hold(g->exec_mutex);
    g->run = run;
    uint32_t group_mask = 0;
    result = _rtCheckHostWorkOrder(run);
    if (result == CL_SUCCESS) result = _rtPrepareInstances(event, e, run, &group_mask);
    _batch_group_info* info = result == CL_SUCCESS ? ozGetBatchGroupInfo(g->group_id, false) : nullptr;
    // Only host commands, or nothing registered: the device has nothing to run.
    if (result == CL_SUCCESS && group_mask != kOnlyHostMask && info) {
      _rtRecordDependencies(run, info);
      RT_INFO_AS(__func__, "device->execBatchGroup: bg_id=%u\n", g->group_id);
      _rt_device* dev = q ? rtGetDevice(q->device) : nullptr;
      result = dev && dev->info ? dev->info->ops.ExecBatchGroup(g) : CL_INVALID_DEVICE;
      if (result != CL_SUCCESS) RT_ERROR("execBatchGroup failed (batch_group_id=%u) \n", g->group_id);
    }
    g->run = nullptr;
    // What a failed preparation registered never reaches the device.
    ozDropBatchGroupInfo(g->group_id, true);
  }
  e->hw_stamp = run->stamp;

  // A synchronous run ends here; so does a failed one, which the worker completes at once.
  const bool sync = (rtCfgU32(CFG_KEY_RUNTIME_FLAGS) & kForceWaitGpuFinish) || e->sync_flag;
  if (sync || result != CL_SUCCESS) {
    ozWaitStamp(e->hw_stamp);
    if (sync) {
      RT_THREAD("HW command (force, RT_FORCE_WAIT_GPU_FINISH or use host ptr)finished, event %p, stamp 0x%08X\n",
                static_cast<void*>(event), e->hw_stamp);
      if (result == CL_SUCCESS) result = ozDeviceRunStatus(event, e->hw_stamp);
    }
    ozFreeHwRes(event, e);
  }
  return result;
}
