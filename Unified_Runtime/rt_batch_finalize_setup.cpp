// Batch finalization: the optimizer's schedule, the back end's execution information, the
// per-command preparation (device memory, DMA descriptors, engines, the host work), the device
// command table and the modify information; and the run of the host work.
#include "rt_batch_finalize.h"

#include <unordered_set>

#include <CL/cl_ext_zrv.h>

#include "oz_dma_desc.h"
#include "oz_hal.h"
#include "oz_modify_info.h"
#include "oz_runtime.h"
#include "rt_batch.h"
#include "rt_batch_group_run.h"
#include "rt_copy_cmd.h"
#include "rt_copy_setup.h"
#include "rt_debug.h"
#include "rt_device.h"
#include "rt_event.h"
#include "rt_event_list.h"
#include "rt_opted_cmd.h"

namespace {

// Turns a new batch into one that can run, and later runs the part of it that is done on the host.
// Finalization schedules the commands, prepares them one by one in the optimized order, and builds
// a device table and modify information unless all the prepared commands are host work.
// Preparation fills the batch's engine list, descriptor list and host-work list, and finalization
// compares the first and last of these to decide on the table. The batch's validate status guards
// the sequence: it starts only from the new state and ends as finalized or failed.
constexpr uint32_t kEngineUnset = 15;

// The HSE descriptor of one direction, preset before the group's HSE setting writes its ids: the
// type, the count and one 255 per entry. A descriptor has room for 32 ids.
cl_int _rtPresetHseDesc(edmaUnifyInfo* desc, uint32_t type, const _rt_hse_one_direction& dir, const char* what) {
  const size_t n = dir.vids.size();
  // Checked before the first write, so a setting with 33 ids is refused and leaves the descriptor
  // untouched.
  if (n > oz_edma::kHseMaxIds)
    return RT_FAIL_AS("rtBranchCmdExecBatch", CL_INVALID_VALUE,
                      "HSE preset: %zu %s ids do not fit an EDMA HSE descriptor (at most %u).\n", n, what,
                      oz_edma::kHseMaxIds);
  uint8_t* b = desc->bytes;
  const uint32_t count = static_cast<uint32_t>(n), preset = 255;
  memcpy(b + oz_edma::desc_type.offset, &type, 4);
  b[oz_edma::uc_hse_type.offset] = static_cast<uint8_t>(type);
  memcpy(b + oz_edma::ui_hse_count.offset, &count, 4);
  // Each id takes four bytes, so three ids are preset at 0, 4 and 8 bytes past kHseIds. Entries
  // beyond the count keep their content.
  for (uint32_t i = 0; i < count; ++i) memcpy(b + oz_edma::kHseIds + 4 * i, &preset, 4);
  return CL_SUCCESS;
}

// An EDMA copy's descriptors go into the batch's descriptor list (wait, main, wake), and its HSE
// descriptors are preset.
cl_int _rtAddEdmaDescs(_rt_batch* batch, _rt_event* ev, _rt_cmd_copy_buffer_universal* rec) {
  // Both presets come before the first push, so a refused HSE setting leaves the batch's
  // descriptor list unchanged.
  if (ev->hse_has_wait && rec->edma_hse_wait) {
    cl_int err = _rtPresetHseDesc(rec->edma_hse_wait, oz_edma::kTypeHseWait, ev->hse_property.wait, "wait");
    if (err != CL_SUCCESS) return err;
  }
  if (ev->hse_has_wake && rec->edma_hse_wake) {
    cl_int err = _rtPresetHseDesc(rec->edma_hse_wake, oz_edma::kTypeHseWake, ev->hse_property.wake, "wake");
    if (err != CL_SUCCESS) return err;
  }
  if (ev->hse_has_wait && rec->edma_hse_wait) batch->dma_desc_info.push_back(reinterpret_cast<uintptr_t>(rec->edma_hse_wait));
  // The main descriptor goes between its wait and its wake, so a copy adds one to three entries.
  // The list stores only their addresses.
  batch->dma_desc_info.push_back(reinterpret_cast<uintptr_t>(rec->edma_desc_info));
  if (ev->hse_has_wake && rec->edma_hse_wake) batch->dma_desc_info.push_back(reinterpret_cast<uintptr_t>(rec->edma_hse_wake));
  return CL_SUCCESS;
}

// Host work runs before the batch's device commands, so it may not wait for one of them.
cl_int _rtCheckHostWorkWaits(_rt_batch* batch, _rt_event* ev, const char* name,
                             const std::unordered_set<_rt_event*>& host_events) {
  for (_cl_event_node* n = ev->wait_list ? ev->wait_list->head : nullptr; n; n = n->next) {
    _rt_event* w = rtGetEventRecord(n->event);
    // Waits on other batches are not judged here. Within the batch, host_events holds just the
    // host commands prepared so far, so a host command may wait only for host work that comes
    // before it in the optimized order.
    if (!w || w->parent_batch != batch->holder || host_events.count(w)) continue;
    return RT_FAIL_AS("rtBranchCmdExecBatch", CL_INVALID_OPERATION,
                      "%s is done on the host and cannot wait for a device command of its batch\n", name ? name : "");
  }
  return CL_SUCCESS;
}

// One command of the optimized list (an RT_FUNC scope of the marked loop).
cl_int _rtSetupOneCmd(_rt_batch* batch, _cl_device* device, _rt_event* ev, bool& sync, bool& host_done,
                      std::unordered_set<_rt_event*>& host_events) {
  rtLogFuncMarkLoop();
  RT_LOG_FUNC_AS("rtBranchCmdExecBatch");
  // The start value stays in the engine list when the preparation picks no engine.
  uint32_t engine = kEngineUnset;
  if (!ev->args) return RT_FAIL_AS("rtBranchCmdExecBatch", CL_INVALID_VALUE, "_cmd_event->args == NULL.\n");
  const uint32_t type = ev->cmd_type;
  const rt_copy_family_entry* copy = type == CL_COMMAND_NDRANGE_KERNEL ? nullptr : rtCopyFamilyEntry(type);
  auto* rec = copy ? static_cast<_rt_cmd_copy_buffer_universal*>(ev->args) : nullptr;
  cl_int err = CL_SUCCESS;
  // One global mutex, so commands of different batches are not prepared at the same time. Errors
  // are gathered in err instead of returned, so that the single unlock below is reached on each
  // path.
  RT_MUTEX_LOCK(&pCLGbl->batch_prep_mutex);
  // Allocated before the engine is known; if the copy turns out to be host work, the descriptors
  // are freed again below.
  if (rec) ozAllocDmaDesc(rec, ev);
  if (type == CL_COMMAND_NDRANGE_KERNEL)
    err = rtCmdEventKernel(batch->device, device, ev, engine, sync);
  else if (copy)
    err = copy->exec(batch->device, device, ev, engine, sync);
  else
    RT_ERROR_AS("rtBranchCmdExecBatch", "Invalid batch cmd_type when preparing for execution\n");
  if (err == CL_SUCCESS && rec && engine == RT_COPY_ENGINE_HOST) {
    // Host work has no descriptor and no device command; it runs when the batch runs.
    ozFreeDmaDesc(rec);
    err = _rtCheckHostWorkWaits(batch, ev, rec->name, host_events);
    if (err == CL_SUCCESS) {
      // Entries follow the optimized order, and rtRunBatchHostWork runs them in that order.
      batch->host_work.push_back({ev, type});
      host_events.insert(ev);
    }
  } else if (err == CL_SUCCESS && rec && rec->dma_type == CL_DMA_EDMA) {
    err = _rtAddEdmaDescs(batch, ev, rec);
  }
  RT_MUTEX_UNLOCK(&pCLGbl->batch_prep_mutex);
  if (err != CL_SUCCESS) return err;
  // The type fills the low 32 bits and the engine the high ones: a kernel (0x11F0) on engine 15
  // gives 0x0000000F000011F0. Host commands get an entry too, so this list counts all the commands
  // prepared successfully.
  batch->cmd_engines.push_back(uint64_t{type} | (uint64_t{engine} << 32));
  if (engine == RT_COPY_ENGINE_HOST) host_done = true;
  return CL_SUCCESS;
}

}  // namespace

cl_int _rtBatchSetupMemory(_rt_batch* batch, _cl_device* device, bool& host_done) {
  RT_LOG_FUNC();
  host_done = false;
  cl_int err = ozRtReady("_rtBatchSetupMemory");
  if (err != CL_SUCCESS) return err;
  if (!batch->related_batches.empty()) {
    uint64_t sum = 0;
    // A sum does not depend on the order in which the set is walked, so the same related batches
    // give the same value; it wraps at 64 bits.
    for (_rt_batch* b : batch->related_batches) sum += rtBatchIdentityWord(b);
    batch->related_id_sum = sum;
  }
  // The flag goes by reference through all the commands, so what one of them sets is seen by those
  // after it and written back at the end.
  bool sync = batch->sync_flag != 0;
  std::unordered_set<_rt_event*> host_events;
  _rt_batch_opted_cmd_list* list = batch->scheduler.opted_cmd_list;
  for (_rt_batch_opted_cmd_node* n = list ? list->first : nullptr; n && err == CL_SUCCESS; n = n->next) {
    auto* cmd_node = static_cast<_rt_batch_cmd_node*>(n->batch_cmd_node);
    _rt_event* ev = cmd_node ? rtGetEventRecord(cmd_node->event) : nullptr;
    // Such nodes are passed over without an entry in cmd_engines, so that list can be shorter than
    // the optimized list.
    if (!ev || n->cmd_type == RT_OPTED_CMD_HSE_DUMMY) continue;
    err = _rtSetupOneCmd(batch, device, ev, sync, host_done, host_events);
  }
  batch->sync_flag = sync ? 1 : 0;
  return err;
}

// Rebuilds the list from scratch, so a second call does not add duplicates. A usage entry without
// blocks still gets an empty region list, which keeps the two lists aligned by index.
void rtBatchSetupRingModifyRegions(_rt_batch_buffer_info& bi) {
  bi.ring_buffer_modify_info_list.clear();
  for (const rt_ring_buffer_usage_info& u : bi.ring_buffer_usage_info) {
    std::vector<rt_batch_modify_info> regions;
    for (const auto& blk : u.blocks) {
      rt_batch_modify_info r;
      // With pa 0x1000, a block of offset 0x40 and size 0x20 becomes the region 0x1040 to 0x1060,
      // the end being one past the last byte.
      r.begin = u.pa + blk.first;
      r.end = r.begin + blk.second;
      r.base = r.begin;
      regions.push_back(std::move(r));
    }
    bi.ring_buffer_modify_info_list.push_back(std::move(regions));
  }
}

void _rtBatchSetupModifyInfo(_rt_batch* batch) {
  _rt_batch_buffer_info& bi = batch->buffer_info;
  rtBatchSetupRingModifyRegions(bi);
  // Argument ids follow the map's size: the IO buffers, then argument-table values, then DMA values.
  auto add_arg = [batch](const std::string& name, uint64_t size, uint32_t type) {
    // Read before args[id] adds the entry, so ids run on without gaps. Starting from an empty map,
    // two IO buffers, three argument-table values and one DMA value get 0 and 1, 2 to 4, and 5.
    const uint32_t id = static_cast<uint32_t>(batch->args.size());
    _rt_batch_arg_info& a = batch->args[id];
    a.name = name;
    a.size = size;
    a.type = type;
    a.state = RT_BATCH_ARG_DEFAULT;
    a.arg_need_release = 0;
    return id;
  };
  for (rt_buffer_info& b : bi.buffer_info_list) {
    if (b.kind != RT_BUFFER_KIND_IO) continue;
    b.is_arg = 1;
    b.arg_id = add_arg(b.name, b.size, RT_BATCH_ARG_TYPE_MEM);
    rt_batch_modify_info& r = bi.arg_modify_info_list[b.arg_id];
    r.begin = b.pa;
    r.end = r.begin + b.size;
    r.base = r.begin;
  }
  for (const rt_tcm_info& t : bi.tcm_info_list) {
    rt_batch_modify_info r;
    r.begin = t.pa;
    r.end = r.begin + t.size;
    bi.tcm_modify_info_list.push_back(std::move(r));
  }
  ozUpdateBatchModifyInfo(batch);
  for (size_t k = 0; k < bi.argument_info_list.size(); ++k) {
    rt_argument_info& a = bi.argument_info_list[k];
    a.arg_id = add_arg(a.name, a.size, 1);
    // Keeps the position in the list and not a pointer, so it stays usable if the vector moves its
    // elements.
    bi.arg_modify_info_list[a.arg_id].argument_info_index = k;
  }
  for (size_t k = 0; k < bi.dma_info_list.size(); ++k) {
    rt_dma_info& d = bi.dma_info_list[k];
    d.arg_id = add_arg(d.name, d.value_size, d.type);
    bi.arg_modify_info_list[d.arg_id].dma_info_index = k;
  }
}

cl_int rtFinalizeBatch(cl_batch_zrv batch_obj) {
  RT_LOG_FUNC();
  RtSystraceScope trace("[OZEL RT] clFinalizeBatchZRV");
  if (!rtValidBatch(batch_obj)) return CL_INVALID_BATCH_OBJECT_ZRV;
  _rt_batch* batch = rtGetBatch(batch_obj);
  _rt_scheduler_info& sched = batch->scheduler;
  // Failures through this helper are final: the status no longer reads as new, so a repeated call
  // is refused.
  auto fail = [&sched](cl_int code) {
    sched.validate_status = RT_BATCH_VALIDATE_FAILED;
    return code;
  };
  if (batch->num_node == 0) return fail(RT_FAIL(CL_INVALID_SCHEDULER_ZRV, "the batch holds no command\n"));
  _rt_device* dev = rtGetDevice(batch->device);
  if (!dev || !dev->info) return fail(RT_FAIL(CL_INVALID_DEVICE, "the batch's device has no record\n"));
  // A finalized batch stays finalized (and a failed one failed): only a new batch goes on.
  if (sched.validate_status != RT_BATCH_VALIDATE_NEW)
    return RT_FAIL(CL_INVALID_SCHEDULER_ZRV, "invalid batch->validate_status (%d) \n",
                   static_cast<int>(sched.validate_status));
  const _cl_device_ops& ops = dev->info->ops;
  cl_int err = ops.GenerateScheduler(batch, &sched);
  if (err == CL_SUCCESS) err = ops.PrepareExecutionInfo(batch, &sched);
  bool host_done = false;
  // Walks the scheduler's optimized list, so it has to follow the two back-end steps.
  if (err == CL_SUCCESS) err = _rtBatchSetupMemory(batch, dev->info, host_done);
  if (err != CL_SUCCESS) return fail(err);
  // Host work runs when the batch runs; the other commands keep their device table. A batch of
  // host work only has none.
  if (batch->host_work.size() < batch->cmd_engines.size()) {
    // Reached when at least one prepared command is not host work: one of three gives 1 < 3 and a
    // table is built, two of two gives 2 < 2 and both this step and the modify information are
    // skipped.
    err = ops.PrepareBatchInfo(batch, &sched);
    if (err != CL_SUCCESS) return fail(err);
    _rtBatchSetupModifyInfo(batch);
  }
  (void)host_done;
  sched.validate_status = RT_BATCH_VALIDATE_FINALIZED;
  return CL_SUCCESS;
}

cl_int rtRunBatchHostWork(_rt_batch* batch) {
  // Tested before the device lookup, so a batch without host work succeeds whatever the state of
  // its device record.
  if (!batch || batch->host_work.empty()) return CL_SUCCESS;
  _rt_device* dev = rtGetDevice(batch->device);
  if (!dev || !dev->info) return RT_FAIL(CL_INVALID_DEVICE, "the batch's device has no record\n");
  for (const rt_batch_host_work& w : batch->host_work) {
    const rt_copy_family_entry* e = rtCopyFamilyEntry(w.cmd_type);
    if (!e || !e->host)
      return RT_FAIL(CL_INVALID_OPERATION, "command type 0x%x has no host work\n", w.cmd_type);
    cl_int err = e->host(batch->device, dev->info, w.event);
    // The first failure ends the run; work done before it is not undone and later entries are not
    // started.
    if (err != CL_SUCCESS) return err;
  }
  return CL_SUCCESS;
}

bool rtCmdRunsHostWork(const _rt_event* e) {
  // The type is tested before args is cast, because what args points to depends on the command
  // type.
  if (!e || e->cmd_type != CL_COMMAND_BATCH_GROUP_ZRV || !e->args) return false;
  const rt_batch_group_run* run = static_cast<const rt_cmd_batch_group*>(e->args)->run;
  if (!run) return false;
  // Reads the run made at enqueue time, not the group, so later changes to the group's list do not
  // count. Pattern instances are passed over.
  for (const auto& inst : run->instances)
    if (inst && inst->cmd_type == CL_COMMAND_BATCH_ZRV && inst->batch && !inst->batch->host_work.empty()) return true;
  return false;
}
