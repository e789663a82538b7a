// The optimizer adapter's run: the device description and fixed L1 ranges, the schedule, the
// offsets written back and the optimized command list; and the optimizer object of a context.
#include "oz_gopt.h"

#include <stdlib.h>
#include <string.h>

#include <new>

#include <CL/cl_ext_zrv.h>

#include "oz_memory.h"
#include "rt_batch.h"
#include "rt_batch_finalize.h"
#include "rt_config.h"
#include "rt_context.h"
#include "rt_debug.h"
#include "rt_lom_range.h"
#include "rt_mem.h"
#include "rt_os.h"
#include "rt_resource_list.h"

namespace {

// The helpers log under this name, so their lines appear as those of the entry point.
constexpr const char* kRun = "ozGenerateScheduler";

// A heap copy of a text, NULL when memory runs out.
char* _ozDupText(const std::string& text) {
  // The extra byte holds the terminator, so an empty text still gives a valid one-byte string and
  // NULL can only mean a failed allocation. The copy belongs to the caller.
  char* p = static_cast<char*>(rtMemAlloc(text.size() + 1));
  if (p) memcpy(p, text.c_str(), text.size() + 1);
  return p;
}

// The GOPT_RET_ERR line after an optimizer failure, and the adapter's code for it.
cl_int _ozGoptFailed(const char* what, gopt::ErrorCode rc) {
  // The text goes through "%s", so a percent sign in it is not read as a format, and it must bring
  // its own line break. The optimizer's code survives only in the log; the caller gets the same
  // scheduler error for each of them.
  RT_ERROR_AS(kRun, "%s", what);
  RT_ERROR_AS(kRun, "GOPT_RET_ERR: %d\n", static_cast<int>(rc));
  return CL_INVALID_SCHEDULER_ZRV;
}

// The capacities and the thread count are read from the configuration on each run, while the
// alignments and the lane count are fixed here.
gopt::OZEL2Info _ozDeviceInfo() {
  gopt::OZEL2Info info;
  info.firstCount = 1;
  info.secondCount = 1;
  info.threadCount = rtCfgU32(CFG_KEY_TH_NUMBER);
  info.laneCount = 64;
  info.l1Size = rtCfgU32(CFG_KEY_MAX_L1_SIZE);
  info.l1Capacity = 0;
  info.l1Alignment = 16;
  info.privateAlignment = 256;
  info.itcmCapacity = rtCfgU32(CFG_KEY_ITCM_SIZE);
  info.itcmAlignment = 32;
  info.itcmReservedSize = rtCfgU32(CFG_KEY_ITCM_RESERVED_SIZE);
  info.tcmCapacity = rtCfgU32(CFG_KEY_TCM_SIZE);
  info.tcmAlignment = 16;
  return info;
}

cl_int _ozAddSystemRanges(gopt::GOPT* optimizer) {
  // The ranges lie back to back from offset 0: with s1 = 0x1000 and s2 = 0x2000 the second starts
  // at 0x1000 and the template at 0x3000. ozL1SystemRangesEnd adds up the same three sizes and has
  // to change together with this layout.
  const uint32_t s1 = rtCfgU32(CFG_KEY_SYSTEM_RV_USE_SIZE);
  const uint32_t s2 = rtCfgU32(CFG_KEY_SYSTEM_DRIVER_USE_SIZE);
  // The template lies after both; sizes whose sum does not fit 32 bits would put it at a wrapped
  // offset over the first range.
  if (uint64_t{s1} + s2 > UINT32_MAX) return _ozGoptFailed("GOPT Add L1 Buffer With Addr Failed\n", gopt::GOPT_INVALID_VALUE);
  struct Range {
    const char* name;
    uint32_t offset;
    uint32_t size;
  } ranges[] = {{OZ_L1_SYSTEM_RV_USE, 0, s1},
                {OZ_L1_SYSTEM_DRIVER_USE, s1, s2},
                {OZ_L1_ASYNC_GLSU_DESC_TEMPLATE, s1 + s2, OZ_L1_ASYNC_GLSU_DESC_TEMPLATE_SIZE}};
  for (const Range& r : ranges) {
    // An empty range is not registered. The offsets behind it stay right because they come from
    // the sizes and not from what was added.
    if (r.size == 0) continue;
    gopt::ErrorCode rc = optimizer->addSystemBuffer(r.offset, gopt::BUFFER_L1, r.name, r.size, false, false, 0);
    if (rc != gopt::GOPT_SUCCESS) return _ozGoptFailed("GOPT Add L1 Buffer With Addr Failed\n", rc);
  }
  return CL_SUCCESS;
}

// Step 7: every TCM object gets the offset the optimizer placed it at (a sub-buffer its
// parent's). A failed look-up leaves the object as it was.
cl_int _ozWriteTcmOffsets(_rt_batch* batch, gopt::GOPT* optimizer) {
  for (_rt_resource_node* n = batch->res_tcm ? batch->res_tcm->first : nullptr; n; n = n->next) {
    _rt_mem* mem = getBuf(static_cast<cl_mem>(n->obj));
    if (!mem) continue;
    uint32_t offset = 0;
    // The optimizer is asked by name and not by handle, so a buffer must still have the name it
    // was registered under.
    gopt::ErrorCode rc = optimizer->getTCMBufferAddr(mem->name ? mem->name : "", offset);
    if (rc != gopt::GOPT_SUCCESS) return _ozGoptFailed("GOPT get TCM buffer address Failed\n", rc);
    // The field takes the plain TCM offset in pointer form, not a host pointer to follow. Objects
    // handled before a failing look-up keep their new offsets.
    mem->dev_mem = reinterpret_cast<void*>(static_cast<uintptr_t>(offset));
  }
  return CL_SUCCESS;
}

// Step 8: LOM ranges the optimizer placed.
cl_int _ozWriteL1Offsets(_rt_batch* batch, gopt::GOPT* optimizer) {
  for (_rt_resource_node* n = batch->res_lom ? batch->res_lom->first : nullptr; n; n = n->next) {
    _rt_lom_range* range = getL1(static_cast<cl_mem>(n->obj));
    if (!range) continue;
    // A range the application placed stays where it put it (the offset was checked against
    // the L1 size when the range was given to the optimizer).
    if (range->flags & CL_MEM_MANUAL_ADDR_MODE_ZRV) {
      // The optimizer is not asked for this range, so a manual placement cannot fail at this step.
      range->l1_offset = static_cast<uint32_t>(range->app_l1_offset);
      continue;
    }
    uint32_t offset = 0;
    gopt::ErrorCode rc = optimizer->getL1BufferAddr(range->name ? range->name : "", offset);
    if (rc != gopt::GOPT_SUCCESS) return _ozGoptFailed("GOPT get L1 buffer address Failed\n", rc);
    range->l1_offset = offset;
  }
  return CL_SUCCESS;
}

// With offsets NULL each argument keeps the offset it carries; otherwise offsets[i] replaces it
// and the array must have at least from.size() entries. That lets one list of local arguments be
// written once per argument set, each time with that set's placement.
cl_int _ozFillArgs(const std::vector<gopt::KArgMem>& from, const uint32_t* offsets, std::vector<_rt_opted_arg>& to) {
  to.reserve(from.size());
  for (size_t i = 0; i < from.size(); ++i) {
    _rt_opted_arg a;
    a.arg_name = _ozDupText(from[i].argName);
    a.buf_name = _ozDupText(from[i].bufferName);
    a.offset = offsets ? offsets[i] : from[i].offset;
    a.size = static_cast<uint32_t>(from[i].size);
    a.buf_id = from[i].bufferId;
    // The check comes before the move, which may empty the pointers in a. The entry is appended
    // even when a copy failed, so that a name which was allocated stays with the record and is
    // released with it.
    const bool ok = a.arg_name && a.buf_name;
    to.push_back(std::move(a));
    if (!ok) return CL_OUT_OF_HOST_MEMORY;
  }
  return CL_SUCCESS;
}

// The addresses logged are those of set 0 only, and they are read from the record, so it must have
// its per-set addresses by now. A kernel without any set logs an argument table address of 0.
void _ozLogAssignedMem(const gopt::NDR& ndr, const _rt_opted_kernel& k) {
  if (!rtLogEnabled(RT_LOG_MASK_INFO)) return;
  const gopt::Kernel& kern = ndr.kernel;
  const uint32_t table = ndr.addrs.empty() ? 0 : RT_L1_DEVICE_BASE + ndr.addrs[0].argTable;
  RT_INFO("[AssignMem][cpool_mem_base][%u]      L1 addr = 0x--, size = %zu\n", k.kernel_num,
          static_cast<size_t>(kern.constantPoolSize));
  RT_INFO("[AssignMem][arg_mem_base][%u]        L1 addr = 0x%x, size = %zu\n", k.kernel_num, table,
          static_cast<size_t>(kern.argTableSize));
  RT_INFO("[AssignMem][local_mem_base][%u]      L1 addr = 0x%x, size = %zu\n", k.kernel_num, k.local_mem_addr[0],
          static_cast<size_t>(kern.localSize));
  RT_INFO("[AssignMem][private_mem_base][%u]    L1 addr = 0x%x, size = %zu (%zu per lane)\n", k.kernel_num,
          k.private_mem_addr[0], static_cast<size_t>(kern.privateTotal), static_cast<size_t>(kern.privateSizePerLane));
  RT_INFO("[AssignMem][cq40_stack_mem_addr][%u] L1 addr = 0x%x, size = %zu\n", k.kernel_num, k.stack_addr[0],
          static_cast<size_t>(kern.stackSize));
}

// Fills the record piece by piece and returns at the first failure, leaving it partly filled;
// _ozBuildOptedList then still puts it on the list. The names come first because the message about
// too many argument sets prints one of them.
cl_int _ozBuildOptedKernel(const gopt::NDR& ndr, _rt_opted_kernel& k) {
  k.instance_id = ndr.info.instanceId();
  k.kernel_num = ndr.info.kernelNumber();
  k.name = _ozDupText(ndr.fullName);
  k.kernel_name = _ozDupText(ndr.kernel.name);
  if (!k.name || !k.kernel_name) return CL_OUT_OF_HOST_MEMORY;
  k.resident = ndr.resident;
  k.ping = ndr.ping;
  k.pong = ndr.pong;
  k.next_code_in_dram = ndr.nextCodeInDram;
  // The record and the device's kernel command hold two sets; more would be written past them.
  if (ndr.argSetCount > RT_OPTED_ARG_SETS)
    return RT_FAIL_AS(kRun, CL_INVALID_SCHEDULER_ZRV, "kernel(%s) has %u argument sets, at most %u are supported\n",
                      k.name, ndr.argSetCount, RT_OPTED_ARG_SETS);
  // These arguments are not repeated per set, so they keep the offsets they carry.
  cl_int rc = _ozFillArgs(ndr.smem.l1, nullptr, k.l1_args);
  if (rc != CL_SUCCESS) return rc;
  const uint32_t sets = ndr.argSetCount;
  for (uint32_t t = 0; t < sets && t < RT_OPTED_ARG_SETS; ++t) {
    // _ozFillArgs reads one offset per local argument, so a set with a shorter offset list is
    // passed over and its argument list stays empty.
    if (t < ndr.localArgAddrs.size() && ndr.localArgAddrs[t].size() >= ndr.localArgs.size()) {
      rc = _ozFillArgs(ndr.localArgs, ndr.localArgAddrs[t].data(), k.local_args[t]);
      if (rc != CL_SUCCESS) return rc;
    }
    if (t < ndr.addrs.size()) {
      // The optimizer counts from the start of L1; adding the base turns its offsets into device
      // addresses. An offset of 0x200 becomes RT_L1_DEVICE_BASE + 0x200.
      k.local_mem_addr[t] = RT_L1_DEVICE_BASE + ndr.addrs[t].localMem;
      k.private_mem_addr[t] = RT_L1_DEVICE_BASE + ndr.addrs[t].privateMem;
      k.stack_addr[t] = RT_L1_DEVICE_BASE + ndr.addrs[t].stack;
    }
  }
  k.private_size = static_cast<uint32_t>(ndr.kernel.privateTotal);
  _ozLogAssignedMem(ndr, k);
  rc = _ozSetDescs(ndr.dmaDescriptors, k.descs);
  if (rc != CL_SUCCESS) return rc;
  k.wait_compute = ndr.waitCompute != 0;
  k.notify_list.assign(ndr.notifyList.begin(), ndr.notifyList.end());
  return CL_SUCCESS;
}

// A copy command needs only its name, its preload descriptors and its synchronization data; it has
// no argument sets or L1 addresses to take over.
cl_int _ozBuildOptedCmd(const gopt::CopyBuffer& copy, _rt_opted_cmd& c) {
  c.instance_id = copy.info.instanceId();
  c.name = _ozDupText(copy.name);
  if (!c.name) return CL_OUT_OF_HOST_MEMORY;
  cl_int rc = _ozSetDescs(copy.dmaDescriptors, c.descs);
  if (rc != CL_SUCCESS) return rc;
  c.wait_compute = copy.waitCompute != 0;
  c.notify_list.assign(copy.notifyList.begin(), copy.notifyList.end());
  return CL_SUCCESS;
}

// Appends a failed record so the list frees it with the rest.
cl_int _ozKeepFailedRecord(_rt_batch_opted_cmd_list* list, const std::shared_ptr<void>& owner, uint32_t type,
                           cl_int rc) {
  // The merge values are placeholders, since ozGenerateScheduler destroys the list after any
  // failure. Should the append fail as well, the shared pointer still frees the record with the
  // deleter of its real type. The first error is what gets returned.
  if (!_ozAddOptedCmdToList(list, owner, owner.get(), type, false, -1))
    RT_ERROR_AS(kRun, "Add opted command failed.\n");
  return rc;
}

// Step 10: one record per optimizer command, in the optimizer's order.
cl_int _ozBuildOptedList(const gopt::Commands& commands, _rt_batch_opted_cmd_list* list) {
  for (const std::unique_ptr<gopt::EnqueueCmd>& cmd : commands) {
    const int32_t merged_to = static_cast<int32_t>(cmd->mergedTo);
    const bool will_merge = cmd->willMerge != 0;
    if (cmd->isEnqueueNdr()) {
      const auto& ndr = static_cast<const gopt::NDR&>(*cmd);
      auto rec = std::make_shared<_rt_opted_kernel>();
      cl_int rc = _ozBuildOptedKernel(ndr, *rec);
      if (rc != CL_SUCCESS) return _ozKeepFailedRecord(list, rec, CL_COMMAND_NDRANGE_KERNEL, rc);
      // A launch that waits for the HSE gets two nodes, the dummy directly before the kernel. Both
      // point to one record and share its ownership, so it lives until the last of them is gone.
      // Only the kernel node carries the merge flag. If such a launch comes first, its nodes have
      // index 0 and 1 and the next command starts at 2.
      if ((ndr.info.hseWait() &&
           !_ozAddOptedCmdToList(list, rec, rec.get(), RT_OPTED_CMD_HSE_DUMMY, false, merged_to)) ||
          !_ozAddOptedCmdToList(list, rec, rec.get(), CL_COMMAND_NDRANGE_KERNEL, will_merge, merged_to))
        return RT_FAIL_AS(kRun, CL_INVALID_SCHEDULER_ZRV, "Add opted command failed.\n");
    } else if (cmd->isEnqueueCopyBuffer()) {
      auto rec = std::make_shared<_rt_opted_cmd>();
      cl_int rc = _ozBuildOptedCmd(static_cast<const gopt::CopyBuffer&>(*cmd), *rec);
      if (rc != CL_SUCCESS) return _ozKeepFailedRecord(list, rec, CL_COMMAND_COPY_BUFFER, rc);
      if (!_ozAddOptedCmdToList(list, rec, rec.get(), CL_COMMAND_COPY_BUFFER, will_merge, merged_to))
        return RT_FAIL_AS(kRun, CL_INVALID_SCHEDULER_ZRV, "Add opted command failed.\n");
    } else {
      RT_ERROR_AS(kRun, "Invalid enqueue command type: unknown type\n");
    }
  }
  return CL_SUCCESS;
}

// Steps 2 to 11; the caller clears the optimizer and the list on failure.
cl_int _ozSchedule(_rt_batch* batch, _rt_scheduler_info* info, gopt::GOPT* optimizer) {
  gopt::OZEL2Info device = _ozDeviceInfo();
  optimizer->setupInfo(device);
  // The fixed ranges and the batch's buffers have to be known before prepareGraph, which places
  // the remaining buffers around them.
  cl_int rc = _ozAddSystemRanges(optimizer);
  if (rc != CL_SUCCESS) return rc;
  rc = ozAddBufferToGopt(batch);
  if (rc != CL_SUCCESS) return rc;

  gopt::Option option;
  option.batchTag = batch->device_id;  // the word after the batch id
  option.graphId = batch->batch_id;
  option.isImplicitBatch = batch->implicit;
  // Only the lowest bit of the optimize word selects the lazy order: 3 turns it on, 2 does not.
  option.isLazyOrder = static_cast<uint8_t>(batch->optimize & 1);
  option.isItcmPreload = rtCfgU32(CFG_KEY_ITCM_PRELOAD_ENABLE) != 0;
  option.l1AllocOrder = rtCfgU32(CFG_KEY_L1_ALLOC_ORDER);
  gopt::ErrorCode grc = optimizer->prepareGraph(option, gopt::SystemCmdInfo());
  // Running out of L1 gets its own return code, so the caller can tell it from the other optimizer
  // failures, which all become CL_INVALID_SCHEDULER_ZRV.
  if (grc == gopt::GOPT_L1_ALLOC_FAIL) {
    RT_ERROR_AS(kRun, "GOPT Prepare Graph Failed\n");
    RT_ERROR_AS(kRun, "GOPT_RET_ERR: CL_INVALID_MEM_AUTO_ALLOC_FAIL_ZRV\n");
    return CL_INVALID_MEM_AUTO_ALLOC_FAIL_ZRV;
  }
  if (grc != gopt::GOPT_SUCCESS) return _ozGoptFailed("GOPT Prepare Graph Failed\n", grc);

  // Placements can be asked for only after prepareGraph has succeeded. The L1 step is skipped when
  // the TCM step fails, and the first error is returned.
  rc = _ozWriteTcmOffsets(batch, optimizer);
  if (rc == CL_SUCCESS) rc = _ozWriteL1Offsets(batch, optimizer);
  if (rc != CL_SUCCESS) return rc;

  const gopt::L1Peak peak = optimizer->getL1PeakInfo();
  info->l1_peak[0] = peak.other;
  info->l1_peak[1] = peak.named;
  info->l1_peak[2] = peak.system;
  info->l1_peak[3] = peak.free;
  info->opt_log_flag = 1;
  // A list left from an earlier run is destroyed before the pointer is replaced. The new list is
  // stored in info while still empty, so that ozGenerateScheduler can reach and free whatever was
  // appended if building stops halfway.
  rtDestroyOptedCmdsList(&info->opted_cmd_list);
  info->opted_cmd_list = new (std::nothrow) _rt_batch_opted_cmd_list{0, nullptr, nullptr};
  if (!info->opted_cmd_list) return CL_OUT_OF_HOST_MEMORY;
  return _ozBuildOptedList(optimizer->getGraphCmds(), info->opted_cmd_list);
}

}  // namespace

// Running out of memory becomes NULL, so this exception does not reach the caller. The object
// travels as void* and has to come back through ozReleaseGOPT, which restores the type that delete
// needs.
void* ozCreateGOPT() {
  try {
    return new gopt::GOPT();
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

void ozReleaseGOPT(void** optimizer) {
  if (!optimizer || !*optimizer) return;
  delete static_cast<gopt::GOPT*>(*optimizer);
}

// The first L1 offset behind the fixed ranges. The first operand is widened before adding, so the
// sum is made in 64 bits and cannot wrap even when the two configured sizes together exceed 32
// bits.
uint64_t ozL1SystemRangesEnd() {
  return uint64_t{rtCfgU32(CFG_KEY_SYSTEM_RV_USE_SIZE)} + rtCfgU32(CFG_KEY_SYSTEM_DRIVER_USE_SIZE) +
         OZ_L1_ASYNC_GLSU_DESC_TEMPLATE_SIZE;
}

cl_int ozGenerateScheduler(_rt_batch* batch, _rt_scheduler_info* info) {
  RT_LOG_FUNC();
  gopt::GOPT* optimizer = nullptr;
  // This code stands when batch or info is NULL, the context is not valid or it has no optimizer;
  // nothing has been scheduled then.
  cl_int rc = CL_INVALID_CONTEXT;
  if (batch && info && rtValidContext(batch->context)) {
    _rt_context* ctx = rtGetContextObj(batch->context);
    optimizer = ctx ? static_cast<gopt::GOPT*>(ctx->gopt) : nullptr;
  }
  if (optimizer) {
    // The standard containers used while scheduling report a lack of memory by throwing; here it
    // becomes an ordinary return code, and the cleanup below still runs.
    try {
      rc = _ozSchedule(batch, info, optimizer);
    } catch (const std::bad_alloc&) {
      rc = CL_OUT_OF_HOST_MEMORY;
    }
  }
  // The optimizer belongs to the context and serves its later batches too, so this batch's graph
  // is removed after success and failure alike. The finished list is not affected, because its
  // records hold their own copies of the names and lists.
  if (optimizer) optimizer->clearGraphProgram();
  if (rc != CL_SUCCESS && info && !rtDestroyOptedCmdsList(&info->opted_cmd_list))
    RT_ERROR_AS(kRun, "rtDestroyOptedCmdsList returned fail \n");
  return rc;
}

// Turns the optimizer's descriptors into parallel arrays, dropping what is not to be preloaded.
// The arrays have room for every descriptor, but only the first count entries are filled, without
// gaps: from L1, TCM, ITCM with both switches on, count is 2 and the ITCM entry has index 1.
cl_int _ozSetDescs(const std::vector<gopt::DmaDescriptor>& descriptors, _descs_info& info) {
  info.clear();
  const size_t n = descriptors.size();
  if (n == 0) return CL_SUCCESS;
  info.sizes = static_cast<uint64_t*>(rtMemAlloc(sizeof(uint64_t) * n));
  info.src_types = static_cast<uint32_t*>(rtMemAlloc(sizeof(uint32_t) * n));
  info.dst_types = static_cast<uint32_t*>(rtMemAlloc(sizeof(uint32_t) * n));
  info.names = static_cast<char**>(rtMemAlloc(sizeof(char*) * n));
  info.dst_addrs = static_cast<uint32_t**>(rtMemAlloc(sizeof(uint32_t*) * n));
  if (!info.sizes || !info.src_types || !info.dst_types || !info.names || !info.dst_addrs) {
    info.clear();
    return CL_OUT_OF_HOST_MEMORY;
  }
  const bool preload = rtCfgU32(CFG_KEY_PRELOAD_DESC_ENABLE) != 0;
  const bool preloadL1 = rtCfgU32(CFG_KEY_PRELOAD_L1_DESC_ENABLE) != 0;
  for (const gopt::DmaDescriptor& d : descriptors) {
    // Another type would be a new kind of transfer: the entries stop at the last one understood.
    if (d.srcType != gopt::kDmaMemDram) {
      RT_ERROR("Unknown src memory type.\n");
      break;
    }
    if (d.dstType != gopt::kDmaMemTcm && d.dstType != gopt::kDmaMemL1 && d.dstType != gopt::kDmaMemItcm) {
      RT_ERROR("Unknown dst memory type.\n");
      break;
    }
    if (d.dstType == gopt::kDmaMemTcm) {
      RT_LOG_LINE(RT_LOG_MASK_WARNING, ANDROID_LOG_WARN, "[%s] [preload_debug] TCM is not ready, %s use DRAM\n",
                  "RT_WARNING", d.name.c_str());
      continue;
    }
    // The general switch governs both targets, and L1 needs its own switch as well. With the
    // general one on and the L1 one off, only ITCM transfers remain.
    if (!preload || (d.dstType == gopt::kDmaMemL1 && !preloadL1)) continue;
    const uint32_t i = info.count;
    char* name = _ozDupText(d.name);
    auto* addr = static_cast<uint32_t*>(rtMemAlloc(sizeof(uint32_t)));
    // Neither block is in the arrays yet, so both are freed here; free accepts the one that is
    // NULL. Entries stored earlier stay in info for its owner to release.
    if (!name || !addr) {
      free(name);
      free(addr);
      return CL_OUT_OF_HOST_MEMORY;
    }
    *addr = d.dstAddress;
    info.sizes[i] = d.size;
    info.src_types[i] = RT_OPTED_MEM_DRAM;
    info.dst_types[i] = d.dstType == gopt::kDmaMemL1 ? RT_OPTED_MEM_L1 : RT_OPTED_MEM_ITCM;
    info.names[i] = name;
    info.dst_addrs[i] = addr;
    // The count goes up last, so it never covers an entry that is only partly filled.
    info.count = i + 1;
  }
  return CL_SUCCESS;
}

// Appends one node at the end. The owner keeps the record alive, while command is the plain
// pointer to it, so the two must refer to the same object. On false the list is unchanged and the
// share passed in is dropped.
bool _ozAddOptedCmdToList(_rt_batch_opted_cmd_list* list, std::shared_ptr<void> owner, void* command, uint32_t type,
                          bool will_merge, int32_t merged_to) {
  if (!list) return false;
  auto* node = new (std::nothrow) _rt_batch_opted_cmd_node();
  if (!node) return false;
  node->owner = std::move(owner);
  node->command = command;
  node->cmd_type = type;
  // The count before the increment serves as the position, so indexes run 0, 1, 2 in list order.
  node->index = list->count;
  node->will_merge = will_merge;
  node->merged_to = merged_to;
  node->batch_cmd_node = nullptr;
  node->prev = list->last;
  node->next = nullptr;
  // In an empty list last is NULL, and the node becomes the first as well as the last.
  if (list->last)
    list->last->next = node;
  else
    list->first = node;
  list->last = node;
  list->count += 1;
  return true;
}
