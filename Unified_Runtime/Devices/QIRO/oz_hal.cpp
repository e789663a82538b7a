// The device command table: one entry per linked node of the batch's optimized command list,
// with the copies' descriptor lists, the HSE dummies, the command-name map, and the allocation of
// a copy command's DMA descriptors.
#include "oz_hal.h"

#include <stdlib.h>

#include <new>
#include <unordered_set>

#include <CL/cl_ext_zrv.h>

#include "oz_compiler.h"
#include "oz_exec_info.h"
#include "oz_profile.h"
#include "oz_runtime.h"
#include "rt_batch.h"
#include "rt_batch_finalize.h"
#include "rt_copy_cmd.h"
#include "rt_debug.h"
#include "rt_event.h"
#include "rt_opted_cmd.h"
#include "rt_os.h"

// ---- Records -------------------------------------------------------------------------------------
void ozPldSet(_Ozel_PldDmaInfo* p, uint32_t num, void* task) {
  // The task pointer is stored in two fields that must agree, so lists are set through this
  // function. A count of 0 with a NULL task marks a list as unused.
  memcpy(p->bytes + oz_tab::pld::num.offset, &num, 4);
  ozTabPutPtr(p->bytes, oz_tab::pld::task, task);
  ozTabPutPtr(p->bytes, oz_tab::pld::task2, task);
}

// The pointer array and the task are freed in either case. Pass false for free_descs when the
// descriptors belong to copy records, which free them on their own.
void ozFreeEdmaTask(_edmaTaskInfo_* task, bool free_descs) {
  if (!task) return;
  edmaUnifyInfo** descs = ozEdmaTaskDescs(task);
  if (descs && free_descs)
    for (uint32_t i = 0; i < ozEdmaTaskNum(task); ++i) free(descs[i]);
  free(descs);
  free(task);
}

// Frees the descriptor block along with the task. A task that borrows a copy record's descriptor
// must therefore not come here, and ozDropBatchInfo detaches such a task first.
void ozFreeGlsuTask(_glsuTaskInfo_* task) {
  if (!task) return;
  free(ozGlsuTaskDescs(task));
  free(task);
}

_Ozel_BatchInfo::_Ozel_BatchInfo() {
  // The two vectors live inside the raw byte block. Clearing has to come first, because it would
  // wipe them once they are constructed.
  memset(bytes, 0, sizeof bytes);
  new (bytes + oz_tab::batch::kReplaceList) std::vector<uint32_t>();
  new (bytes + oz_tab::batch::kDupList) std::vector<_BufDupInfo::_DupCopyInfo>();
}

_Ozel_BatchInfo::~_Ozel_BatchInfo() {
  // The contents are released while the vectors still exist. The vectors were made with placement
  // new, so their destructors have to be called by hand.
  rtFreeBatchInfo(this);
  replaceList().~vector();
  dupList().~vector();
}

void _Ozel_BatchInfo::setBufDupInfo(const _BufDupInfo& d) {
  namespace B = oz_tab::batch;
  bytes[B::dup_flag.offset] = d.flag;
  memcpy(bytes + B::arg_tbl_rb_ptr.offset, &d.arg_tbl_rb_ptr, 8);
  memcpy(bytes + B::arg_tbl_rb_addr_info.offset, &d.arg_tbl_rb_addr_info, 8);
  memcpy(bytes + B::pmem_rb_addr_info.offset, &d.pmem_rb_addr_info, 8);
  // Plain assignment works because the constructor has already built both vectors in place. The
  // lists are copied, so the source stays usable.
  replaceList() = d.replace_list;
  dupList() = d.dup_list;
}

void _Ozel_BatchInfo::setArrays(uint32_t n, _rt_event** ev, uint16_t* types, void** infos) {
  memcpy(bytes + oz_tab::batch::cmd_num.offset, &n, 4);
  ozTabPutPtr(bytes, oz_tab::batch::events, ev);
  ozTabPutPtr(bytes, oz_tab::batch::cmd_type, types);
  ozTabPutPtr(bytes, oz_tab::batch::cmd_infos, infos);
}

// The zeroed arrays matter beyond this point: an entry that is not filled yet reads as NULL, and
// both ozDropBatchInfo and MakeCommandNameMapTable skip it. A table whose construction stopped
// half way can thus still be taken down.
void _Ozel_BatchInfo::allocArrays(uint32_t n) {
  // rtMemAlloc zero-fills; one entry more keeps an empty table's arrays non-NULL.
  auto* ev = static_cast<_rt_event**>(rtMemAlloc(sizeof(_rt_event*) * (uint64_t{n} + 1)));
  OZ_TAB_CHECK(ev, "(ozelBatchInfo->_events)");
  auto* types = static_cast<uint16_t*>(rtMemAlloc(sizeof(uint16_t) * (uint64_t{n} + 1)));
  OZ_TAB_CHECK(types, "(ozelBatchInfo->cmd_type)");
  auto* infos = static_cast<void**>(rtMemAlloc(sizeof(void*) * (uint64_t{n} + 1)));
  OZ_TAB_CHECK(infos, "(ozelBatchInfo->cmd_infos)");
  setArrays(n, ev, types, infos);
}

// ---- Descriptor lists ------------------------------------------------------------------------------
namespace {

// The optimized copy of a node: its record holds the name, the notify list and the wait flag.
const _rt_opted_cmd* _ozOptedCopy(const _rt_batch_opted_cmd_node* node) {
  return node && node->cmd_type == CL_COMMAND_COPY_BUFFER ? static_cast<const _rt_opted_cmd*>(node->command) : nullptr;
}

// The three arrays are parallel: one index describes the same command in each of them.
void _ozEnter(_Ozel_BatchInfo* info, uint32_t index, uint16_t type, void* cmd_info, _rt_event* event) {
  info->cmdTypes()[index] = type;
  info->cmdInfos()[index] = cmd_info;
  info->events()[index] = event;
}

_Ozel_CmdInfo* _ozNewCmdInfo() {
  auto* c = new (std::nothrow) _Ozel_CmdInfo();
  OZ_TAB_CHECK(c, "(ozelCpInfo)");
  return c;
}

// Copies the first f.width bytes of the value, which are its low bytes on a little-endian host.
// The width must not exceed the eight bytes of v.
void _ozPut(uint8_t* rec, const OzDescField& f, uint64_t v) { memcpy(rec + f.offset, &v, f.width); }

}  // namespace

void CmdEDMAInfoToOZEL(_rt_cmd_copy_buffer_universal* rec, _Ozel_CmdInfo* info, char* name) {
  // The order is part of the result: the wait descriptor goes ahead of the transfer and the wake
  // descriptor follows it.
  edmaUnifyInfo* const in_order[3] = {rec->edma_hse_wait, rec->edma_desc_info, rec->edma_hse_wake};
  // The descriptors the record holds, in their order; num_edma_desc counts the same ones.
  uint32_t n = 0;
  for (edmaUnifyInfo* d : in_order) n += d ? 1 : 0;
  auto* task = static_cast<_edmaTaskInfo_*>(rtMemAlloc(sizeof(_edmaTaskInfo_)));
  OZ_TAB_CHECK(task, "(copyTask)");
  // One spare slot keeps the allocation from having size 0 when the record holds no descriptor.
  auto* array = static_cast<edmaUnifyInfo**>(rtMemAlloc(sizeof(edmaUnifyInfo*) * (uint64_t{n} + 1)));
  OZ_TAB_CHECK(array, "(edma_info)");
  uint32_t i = 0;
  // Absent descriptors leave no gap. A record with a transfer and a wake but no wait gives n = 2
  // and the array {transfer, wake}.
  for (edmaUnifyInfo* d : in_order)
    if (d) array[i++] = d;
  ozEdmaTaskSet(task, n, array);
  ozPldSet(info->pldEdma(), n, task);
  // The other engine's list is emptied explicitly so that one engine at most has work for this
  // command.
  ozPldSet(info->pldGlsu(), 0, nullptr);
  // The record keeps a link to a task that belongs to the table, and ozDropBatchInfo clears it
  // when the table goes.
  rec->edma_task = task;
  rtSetBatchPldDmaInfoName(info->pldEdma(), true, info->pldGlsu(), false, name, n);
  RT_INFO("[RT][BatchInfo][Edma5][Task] desc num = %u\n", n);
  for (uint32_t k = 0; k < n; ++k)
    RT_INFO("[RT][BatchInfo][Edma5][Task] desc type = %u\n",
            static_cast<unsigned>(ozDescGet(array[k]->bytes, oz_edma::desc_type)));
}

void CmdGLSUInfoToOZEL(_Ozel_CmdInfo* info, char* name, GLSUDesc* desc) {
  auto* task = static_cast<_glsuTaskInfo_*>(rtMemAlloc(sizeof(_glsuTaskInfo_)));
  OZ_TAB_CHECK(task, "(copyTask)");
  // The task borrows the descriptor, which stays the property of the copy record. ozDropBatchInfo
  // recognises this by comparing the two pointers.
  ozGlsuTaskSet(task, 1, desc);
  ozPldSet(info->pldEdma(), 0, nullptr);
  ozPldSet(info->pldGlsu(), 1, task);
  rtSetBatchPldDmaInfoName(info->pldEdma(), false, info->pldGlsu(), true, name, 1);
}

// ---- Copies and dummies ------------------------------------------------------------------------------
namespace oz_hal {
namespace SetBatch {

cl_int CmdCopyBuffer(_rt_batch* batch, _rt_event* event, _Ozel_BatchInfo* info, _rt_batch_opted_cmd_node* node,
                     _HgcBuildInfo* hgc, uint32_t& copies, uint32_t& fills, uint32_t index) {
  (void)hgc;
  RT_LOG_FUNC();
  auto* rec = static_cast<_rt_cmd_copy_buffer_universal*>(event->args);
  const _rt_opted_cmd* opted = _ozOptedCopy(node);
  // The size comparison confirms that the arguments really are a copy record before any field of
  // it is read.
  if (!rec || event->args_size != sizeof *rec || !opted)
    return RT_FAIL(CL_INVALID_VALUE, "command %u is not a copy with its optimized record\n", index);
  // A blank descriptor would run as whatever its zero bytes mean, and a missing one (a copy whose
  // descriptor a merged table took) as address 0: the finalization fails instead.
  if (!rec->filled || ((rec->dma_type == CL_DMA_EDMA || rec->dma_type == CL_DMA_GLSU) && !rec->edma_desc_info))
    return RT_FAIL(CL_INVALID_VALUE, "ozSetOzelBatchInfo fail: invalid dma desc setting\n");

  _Ozel_CmdInfo* c = _ozNewCmdInfo();
  // Entered before it is filled in, so the table already holds the new object whatever happens in
  // the steps below.
  _ozEnter(info, index, oz_tab::kCmdCopy, c, event);
  namespace C = oz_tab::cmd;
  _ozPut(c->bytes, C::kernel_num, oz_tab::kKernelNumCopy);
  _ozPut(c->bytes, C::instance_id, rec->id);
  // The copy has to wait either for an HSE peer or for compute work that the optimizer placed
  // ahead of it.
  _ozPut(c->bytes, C::wait, (event->hse_has_wait || opted->wait_compute) ? 1 : 0);
  c->notifyList() = opted->notify_list;
  if (!opted->notify_list.empty()) {
    // The flag is set when at least one later command depends on this copy. The log names the
    // first of them, while the notify list copied above holds them all.
    _ozPut(c->bytes, C::faf, 1);
    RT_INFO("command(instance id=%d) set faf, need finish before command(instance id=%d) start\n",
            static_cast<int>(rec->id), opted->notify_list.front());
  } else {
    RT_INFO("command(instance id=%d) no dependency, not set faf.\n", static_cast<int>(rec->id));
  }
  if (rec->dma_type == CL_DMA_EDMA)
    CmdEDMAInfoToOZEL(rec, c, opted->name);
  else if (rec->dma_type == CL_DMA_GLSU)
    CmdGLSUInfoToOZEL(c, opted->name, rec->glsu_desc_info);
  else
    RT_ERROR("dma type unknown.\n");
  // Lets the event reach its table entry. ozDropBatchInfo removes the link, and _ozClearEventLinks
  // does so before a new table is filled.
  event->ozel_cmd_info = c;

  if (pCLGbl && pCLGbl->dump_enable) {
    OZ_ERR_CODE e = ozDumpCommandInfoToProgramInfoFile(batch->batch_id, rec->id, rec->name);
    // The dump is a diagnostic aid, so its failure is logged and the copy carries on.
    if (e != OZ_OK) RT_ERROR("ozDumpCommandInfoToProgramInfoFile return fail (%s)\n", ozGetErrorString(e));
  }
  // The counters go by the recorded command type, not by the node's, because fills reach this
  // function as copy nodes too. An unexpected type is logged but the entry stays in the table.
  const uint32_t t = event->cmd_type;
  if (t == CL_COMMAND_COPY_BUFFER || t == CL_COMMAND_COPY_BUFFER_RECT || t == CL_COMMAND_COPY_BUFFER_4D_ZRV ||
      (t >= CL_COMMAND_COPY_BUFFER_COLORCVT_ZRV && t <= CL_COMMAND_COPY_BUFFER_USERDEF_ZRV))
    ++copies;
  else if (rtIsBatchFillCmd(t))
    ++fills;
  else
    RT_ERROR_AS("ozBranchCountCopy", "Invalid cmd_type 0x%X \n", t);
  return CL_SUCCESS;
}

void CmdHSEDummy(_rt_scheduler_info* sched, _rt_batch_opted_cmd_node* node, _Ozel_BatchInfo* info, _rt_event* event,
                 _HgcBuildInfo* hgc, uint32_t index, bool& unused, _glsuTaskInfo_*& unused_task) {
  (void)sched;
  (void)hgc;
  (void)unused;
  (void)unused_task;
  RT_LOG_FUNC();
  // Only copy and kernel nodes carry a name and an instance id; the optimizer's dummy has neither.
  const char* name = nullptr;
  // A dummy without a name keeps instance id 0, a value that a real command's id could also have.
  // _ozKeepHostTargetsApart therefore does not accept a dummy as proof that a merge target is in
  // the table.
  uint32_t id = 0;
  if (node->cmd_type == CL_COMMAND_COPY_BUFFER || node->cmd_type == CL_COMMAND_NDRANGE_KERNEL) {
    name = rtOptedCmdName(node);
    id = node->cmd_type == CL_COMMAND_COPY_BUFFER ? static_cast<const _rt_opted_cmd*>(node->command)->instance_id
                                                  : static_cast<const _rt_opted_kernel*>(node->command)->instance_id;
  }
  RT_INFO("%s is set to CL_COMMAND_DUMMY_ZRV\n", name ? name : "(null)");
  _Ozel_CmdInfo* c = _ozNewCmdInfo();
  _ozPut(c->bytes, oz_tab::cmd::kernel_num, oz_tab::kKernelNumDummy);
  _ozPut(c->bytes, oz_tab::cmd::instance_id, id);
  // Points into the object just created, so it is valid only as long as that table entry exists.
  event->ozel_hse_info = c->hseInfo();
  _ozEnter(info, index, oz_tab::kCmdDummy, c, event);
}

}  // namespace SetBatch
}  // namespace oz_hal

// ---- The table -----------------------------------------------------------------------------------
namespace {

// A copy without a main descriptor is host work: finalization gave its engine 0 and freed its
// descriptors, and it runs on the host when the batch runs, so it has no device command.
bool _ozIsHostWork(const _rt_batch_opted_cmd_node* node, const _rt_event* ev) {
  // Nodes of other kinds are not host work. The argument size is compared next, because the cast
  // alone does not prove that the record is a copy's.
  if (node->cmd_type != CL_COMMAND_COPY_BUFFER) return false;
  const auto* rec = static_cast<const _rt_cmd_copy_buffer_universal*>(ev->args);
  if (!rec || ev->args_size != sizeof *rec) return false;
  const void* main = rec->dma_type == CL_DMA_GLSU ? static_cast<const void*>(rec->glsu_desc_info)
                                                   : static_cast<const void*>(rec->edma_desc_info);
  // Both conditions are needed. A record that is filled but has lost its descriptor, or has a
  // blank one, is not host work: it gets a table entry and CmdCopyBuffer refuses it.
  return !rec->filled && main == nullptr;
}

// Pairs a node with its resolved event so that the lookup is done once. Neither pointer is owned.
struct OzTableEntry {
  _rt_batch_opted_cmd_node* node;
  _rt_event* event;
};

// The nodes that become device commands. A node linked to no batch command (the execution
// information names it "dummy cmd") and a copy done on the host take no entry: the table and the
// will-merge bits have one place per entry, so nothing lines up with a command that is not there.
// host_ids receives the instance ids of the copies done on the host.
std::vector<OzTableEntry> _ozTableEntries(_rt_batch_opted_cmd_list* list, std::unordered_set<uint32_t>& host_ids) {
  std::vector<OzTableEntry> out;
  for (_rt_batch_opted_cmd_node* n = list ? list->first : nullptr; n; n = n->next) {
    auto* cmd_node = static_cast<_rt_batch_cmd_node*>(n->batch_cmd_node);
    _rt_event* ev = cmd_node ? rtGetEventRecord(cmd_node->event) : nullptr;
    // Covers both a node without a batch command and one whose event no longer resolves.
    if (!ev) continue;
    if (_ozIsHostWork(n, ev)) {
      RT_INFO("%s runs on the host, no device command\n", rtOptedCmdName(n) ? rtOptedCmdName(n) : "(null)");
      host_ids.insert(static_cast<const _rt_cmd_copy_buffer_universal*>(ev->args)->id);
      continue;
    }
    // List order is kept, and the position in this vector becomes the command's index in the
    // table. With five nodes of which the second is host work, the fifth gets index 3.
    out.push_back({n, ev});
  }
  return out;
}

// A copy done on the host is never part of a device command: a group that merges into one runs
// its members as their own commands.
void _ozKeepHostTargetsApart(_Ozel_BatchInfo* info, const std::unordered_set<uint32_t>& host_ids,
                             std::vector<bool>& bits, OzMergeGroups& groups, uint32_t& merged,
                             const OzInstanceIndex& ids) {
  // There is no increment in the loop header because erase already returns the next group. The
  // branch that keeps a group advances by itself.
  for (auto it = groups.begin(); it != groups.end();) {
    auto at = ids.find(it->first);
    // An id that belongs to a real entry wins over the same id in host_ids, so such a group keeps
    // its merge target.
    const bool in_table = at != ids.end() && info->cmdTypes()[at->second] != oz_tab::kCmdDummy;
    if (in_table || !host_ids.count(it->first)) {
      ++it;
      continue;
    }
    RT_INFO("copy command(instance id=%u) runs on the host: %zu copies merged into it run as their own commands\n",
            it->first, it->second.members.size());
    // Members are table indices. If entries 3 and 5 were to merge into a host copy, both bits are
    // cleared and the count drops by 2, which keeps it in step with the bits handed to MergeCopy.
    for (uint32_t m : it->second.members) {
      bits[m] = false;
      --merged;
    }
    it = groups.erase(it);
  }
}

// A table built anew: no command event keeps a link into one that came before.
void _ozClearEventLinks(_rt_batch* batch) {
  // Walks the batch's own commands rather than the table entries, so that events which get no
  // entry this time lose their old links as well.
  for (_rt_batch_cmd_node* n = batch->cmd_list ? batch->cmd_list->first : nullptr; n; n = n->next) {
    if (_rt_event* ev = rtGetEventRecord(n->event)) {
      ev->ozel_cmd_info = nullptr;
      ev->ozel_hse_info = nullptr;
    }
  }
}

}  // namespace

// Selects the entries, sizes the table to them, fills one entry per node, then merges copies and
// writes the name map. An error returns at once and leaves the table partly filled, with NULL in
// the entries that were not reached.
cl_int ozSetOzelBatchInfo(_rt_batch* batch, _rt_scheduler_info* sched, _Ozel_BatchInfo* info) {
  RT_LOG_FUNC();
  if (!batch || !sched || !info) return CL_INVALID_VALUE;
  _HgcBuildInfo* hgc = sched->build_info.get();
  std::unordered_set<uint32_t> host_ids;
  const std::vector<OzTableEntry> entries = _ozTableEntries(sched->opted_cmd_list, host_ids);
  _ozClearEventLinks(batch);
  const uint32_t n = static_cast<uint32_t>(entries.size());
  // Build information is optional; without it the tag and the graph id stay as they were.
  if (hgc) {
    _ozPut(info->bytes, oz_tab::batch::batch_tag, hgc->batch_tag);
    _ozPut(info->bytes, oz_tab::batch::graph_id, hgc->graph_id);
  }
  // Has to run before the loop, whose handlers write into these arrays by index.
  info->allocArrays(n);
  info->setBufDupInfo(batch->buffer_info.buf_dup_info);
  _ozPut(info->bytes, oz_tab::batch::name_hash, batch->name_hash);

  std::vector<bool> will_merge;
  will_merge.reserve(n);
  // Both maps are shared by the launches of this table and are handed to each CmdNdrKernel call.
  // They are emptied once the last command has been set.
  OzPreloadMap inst_map, cpool_map;
  OzMergeGroups groups;
  uint32_t merged = 0;
  OzInstanceIndex ids;
  uint32_t knl_idx = 0, copies = 0, fills = 0;
  bool dummy_flag = false;
  _glsuTaskInfo_* dummy_task = nullptr;
  for (uint32_t index = 0; index < n; ++index) {
    _rt_batch_opted_cmd_node* node = entries[index].node;
    _rt_event* ev = entries[index].event;
    // One bit per table entry, pushed in index order, so that will_merge[index] and the entry at
    // index belong together.
    will_merge.push_back(node->will_merge);
    int32_t merged_to = node->merged_to;
    RT_INFO("opt_cmd_type = 0x%x \n", node->cmd_type);
    cl_int rc = CL_SUCCESS;
    if (node->cmd_type == CL_COMMAND_NDRANGE_KERNEL) {
      rc = oz_hal::SetBatch::CmdNdrKernel(ev, knl_idx, hgc, inst_map, cpool_map, node, info, index);
    } else if (node->cmd_type == RT_OPTED_CMD_HSE_DUMMY) {
      oz_hal::SetBatch::CmdHSEDummy(sched, node, info, ev, hgc, index, dummy_flag, dummy_task);
      // A dummy is no merge source, so whatever target its node names is replaced by 0.
      merged_to = 0;
    } else {
      rc = oz_hal::SetBatch::CmdCopyBuffer(batch, ev, info, node, hgc, copies, fills, index);
    }
    if (rc != CL_SUCCESS) return rc;
    RT_INFO("EDMA: will_merge = %u merged_to = %u\n", node->will_merge ? 1u : 0u, static_cast<unsigned>(merged_to));
    // Called after the command has entered the table, since it works from the entry at index. It
    // gathers groups and ids, and the merging itself waits until the loop is done.
    MergeCopyPrepare(info, index, node->will_merge, merged_to, groups, merged, ids);
  }
  inst_map.clear();
  cpool_map.clear();
  // Needs the complete id index, because a target can come later in the list than its members. It
  // must also run before MergeCopy acts on the groups.
  if (!host_ids.empty()) _ozKeepHostTargetsApart(info, host_ids, will_merge, groups, merged, ids);
  cl_int rc = MergeCopy(info, merged, will_merge, groups, ids);
  if (rc != CL_SUCCESS) return rc;
  // Comes after merging because it reads the descriptor lists, and so records the names as merging
  // left them.
  MakeCommandNameMapTable(sched, info);
  return CL_SUCCESS;
}

void MakeCommandNameMapTable(_rt_scheduler_info* sched, _Ozel_BatchInfo* info) {
  std::string& text = sched->schedule_info;
  // An entry reads ":name:kernel number:instance id;", so a command named conv with numbers 2 and
  // 7 adds ":conv:2:7;". Text is appended to what schedule_info already holds, and a missing name
  // leaves its place empty.
  auto entry = [&text](const char* name, uint64_t kernel_num, uint64_t instance_id) {
    text += ':';
    text += name ? name : "";
    text += ':' + std::to_string(static_cast<uint32_t>(kernel_num)) + ':' +
            std::to_string(static_cast<uint32_t>(instance_id)) + ';';
  };
  for (uint32_t i = 0; i < info->cmdNum(); ++i) {
    void* p = info->cmdInfos()[i];
    if (!p) continue;
    const uint16_t type = info->cmdTypes()[i];
    // A copy adds one entry per named descriptor, so several entries can share an instance id.
    // Dummies match neither branch and add nothing.
    if (type == oz_tab::kCmdCopy) {
      auto* c = static_cast<_Ozel_CmdInfo*>(p);
      const uint64_t kn = c->get(oz_tab::cmd::kernel_num), id = c->get(oz_tab::cmd::instance_id);
      // Both engines' lists are read. The one that is not in use has a count of 0 or no names and
      // adds nothing.
      for (_Ozel_PldDmaInfo* list : {c->pldEdma(), c->pldGlsu()}) {
        char** names = ozPldNames(list);
        for (uint32_t k = 0; names && k < ozPldNum(list); ++k) entry(names[k], kn, id);
      }
    } else if (type == oz_tab::kCmdKernel) {
      auto* k = static_cast<_Ozel_KnlInfo*>(p);
      OZ_TAB_CHECK(k->kernelName(), "(ozelKnlInfo->kernel_name)");
      entry(k->kernelName(), k->get(oz_tab::knl::kernel_num), k->get(oz_tab::knl::instance_id));
    }
  }
}

// Takes the table down without touching what the copy records own: it first unlinks events and
// records, then detaches borrowed descriptors, and leaves the rest to rtFreeBatchInfo. The events
// are still read here, so they have to outlive the table.
void ozDropBatchInfo(_Ozel_BatchInfo* info) {
  if (!info) return;
  for (uint32_t i = 0; i < info->cmdNum(); ++i) {
    _rt_event* ev = info->events()[i];
    void* p = info->cmdInfos()[i];
    if (!p) continue;
    const uint16_t type = info->cmdTypes()[i];
    _Ozel_PldDmaInfo *edma = nullptr, *glsu = nullptr;
    // Launches use a different record from copies and dummies, so the type must be tested before
    // the entry is cast.
    if (type == oz_tab::kCmdKernel) {
      edma = static_cast<_Ozel_KnlInfo*>(p)->pldEdma();
      glsu = static_cast<_Ozel_KnlInfo*>(p)->pldGlsu();
    } else {
      edma = static_cast<_Ozel_CmdInfo*>(p)->pldEdma();
      glsu = static_cast<_Ozel_CmdInfo*>(p)->pldGlsu();
    }
    if (ev) {
      // The link is cleared only if it still points to this entry, because the event may already
      // belong to a newer table.
      if (ev->ozel_cmd_info == p) ev->ozel_cmd_info = nullptr;
      // Compared by address inside the entry. Launches are excluded because their record is not an
      // _Ozel_CmdInfo and the cast would be wrong.
      if (type != oz_tab::kCmdKernel && ev->ozel_hse_info == static_cast<_Ozel_CmdInfo*>(p)->hseInfo())
        ev->ozel_hse_info = nullptr;
    }
    // Every EDMA descriptor of a table is a copy's (also those merged into a kernel or a dummy):
    // the lists go, the descriptors stay the records'. A copy's own GLSU descriptor stays too; a
    // block that merging made is the table's and goes with it.
    rtFreeBatchPldDmaInfo(false, edma, nullptr);
    // The event may be a launch or a dummy's command, and the argument size is what shows that it
    // holds a copy record.
    auto* rec = ev && ev->args && ev->args_size == sizeof(_rt_cmd_copy_buffer_universal)
                    ? static_cast<_rt_cmd_copy_buffer_universal*>(ev->args)
                    : nullptr;
    // The task went with the EDMA list above, so the record must not keep the pointer.
    if (rec) rec->edma_task = nullptr;
    auto* task = static_cast<_glsuTaskInfo_*>(ozPldTask(glsu));
    // The block is the record's own, so only the task around it is freed. Emptying the list then
    // keeps rtFreeBatchInfo from freeing the descriptor a second time.
    if (rec && task && rec->dma_type == CL_DMA_GLSU && ozGlsuTaskDescs(task) == rec->glsu_desc_info) {
      free(task);
      ozPldSet(glsu, 0, nullptr);
    }
  }
  rtFreeBatchInfo(info);
}

// ---- DMA descriptors of a copy command ------------------------------------------------------------
namespace {

// Accepts a record with some or none of its descriptors set, since free takes NULL. The pointers
// are cleared afterwards, so a repeated call does no harm.
void _ozFreeDescs(_rt_cmd_copy_buffer_universal* rec) {
  free(rec->edma_hse_wait);
  free(rec->edma_desc_info);  // the main descriptor of either engine
  free(rec->edma_hse_wake);
  rec->edma_hse_wait = nullptr;
  rec->edma_desc_info = nullptr;
  rec->edma_hse_wake = nullptr;
}

}  // namespace

void ozFreeDmaDesc(_rt_cmd_copy_buffer_universal* rec) {
  if (!rec) return;
  _ozFreeDescs(rec);
  rec->num_edma_desc = 0;
}

// Can be called again for the same record, because the descriptors of an earlier call are freed
// first. The engine and the event's HSE flags must be settled beforehand: they decide what is
// allocated. Without an event, an EDMA copy gets the main descriptor alone.
void ozAllocDmaDesc(_rt_cmd_copy_buffer_universal* rec, _rt_event* event) {
  if (!rec) return;
  _ozFreeDescs(rec);
  // Any engine other than EDMA gets one GLSU descriptor and no separate wait or wake descriptors.
  if (rec->dma_type != CL_DMA_EDMA) {
    rec->glsu_desc_info = static_cast<GLSUDesc*>(rtMemAlloc(sizeof(GLSUDesc)));
    OZ_TAB_CHECK(rec->glsu_desc_info, "(rt_desc->glsu_desc_info)");
    rec->glsu_desc_info->bytes[oz_glsu::main_desc.offset] = 1;
    return;
  }
  // Counts the main descriptor. A wait raises it to 2 and a wake adds one more, so both give 3 and
  // a wake alone gives 2.
  uint32_t count = 1;
  if (event && event->hse_has_wait) {
    rec->edma_hse_wait = static_cast<edmaUnifyInfo*>(rtMemAlloc(sizeof(edmaUnifyInfo)));
    OZ_TAB_CHECK(rec->edma_hse_wait, "(rt_desc->edma_hse_wait)");
    count = 2;
  }
  rec->edma_desc_info = static_cast<edmaUnifyInfo*>(rtMemAlloc(sizeof(edmaUnifyInfo)));
  OZ_TAB_CHECK(rec->edma_desc_info, "(rt_desc->edma_desc_info)");
  rec->edma_desc_info->bytes[oz_edma::main_desc.offset] = 1;
  if (event && event->hse_has_wake) {
    rec->edma_hse_wake = static_cast<edmaUnifyInfo*>(rtMemAlloc(sizeof(edmaUnifyInfo)));
    OZ_TAB_CHECK(rec->edma_hse_wake, "(rt_desc->edma_hse_wake)");
    ++count;
  }
  // Has to equal the number of non-NULL descriptors, which CmdEDMAInfoToOZEL counts afresh when it
  // builds the task.
  rec->num_edma_desc = count;
}
