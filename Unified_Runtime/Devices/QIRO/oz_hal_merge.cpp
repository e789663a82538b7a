// Copy merging in the device command table: the commands the optimizer merged leave the table
// and their descriptors are appended, in table order, to the lists of their group's target, whose
// one device command then runs them all.
#include "oz_hal.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include <CL/cl_ext_zrv.h>

#include "rt_batch_finalize.h"
#include "rt_copy_cmd.h"
#include "rt_debug.h"
#include "rt_event.h"
#include "rt_os.h"

namespace {

// The two descriptor lists of a command information of the table; NULL for another type.
bool _ozLists(uint16_t type, void* p, _Ozel_PldDmaInfo** edma, _Ozel_PldDmaInfo** glsu) {
  if (!p) return false;
  if (type == oz_tab::kCmdCopy || type == oz_tab::kCmdDummy) {
    auto* c = static_cast<_Ozel_CmdInfo*>(p);
    *edma = c->pldEdma();
    *glsu = c->pldGlsu();
    return true;
  }
  if (type == oz_tab::kCmdKernel) {
    auto* k = static_cast<_Ozel_KnlInfo*>(p);
    *edma = k->pldEdma();
    *glsu = k->pldGlsu();
    return true;
  }
  return false;
}

// Descriptors a list hands on when merged: only a list with its task and its names.
uint32_t _ozMovable(const _Ozel_PldDmaInfo* l) { return ozPldTask(l) && ozPldNames(l) ? ozPldNum(l) : 0; }

// The copy record of a table entry's event, when the event is a copy.
_rt_cmd_copy_buffer_universal* _ozCopyRecord(_rt_event* ev) {
  if (!ev || !ev->args || ev->args_size != sizeof(_rt_cmd_copy_buffer_universal)) return nullptr;
  return static_cast<_rt_cmd_copy_buffer_universal*>(ev->args);
}

// A copy whose descriptors now belong to the table entry p: the record keeps no pointer to the
// blocks merging freed (its task, its GLSU descriptor), and its event names the command that
// runs it. An EDMA copy keeps its descriptor pointers: they live on in p's list, and the group's
// HSE setting writes the ids of its HSE descriptors through them.
void _ozHandOver(_rt_event* ev, void* p) {
  if (!ev) return;
  if (_rt_cmd_copy_buffer_universal* rec = _ozCopyRecord(ev)) {
    rec->edma_task = nullptr;
    if (rec->dma_type != CL_DMA_EDMA) rec->glsu_desc_info = nullptr;
  }
  ev->ozel_cmd_info = p;
}

bool _ozHasHse(const _rt_event* ev) { return ev && (ev->hse_en || ev->hse_has_wait || ev->hse_has_wake); }

// The checks of one group before anything is changed; -501 with the line of the first refusal.
cl_int _ozCheckGroup(const _Ozel_BatchInfo* info, uint32_t target_id, const MergeGroupInfo& g,
                     const std::vector<bool>& bits, const OzInstanceIndex& ids) {
  auto it = ids.find(target_id);
  if (it == ids.end() || it->second >= bits.size() || bits[it->second]) {
    RT_ERROR_AS("MergeCopy", "error merge_target\n");
    return RT_FAIL_AS("MergeCopy", CL_INVALID_SCHEDULER_ZRV, "merge target command(instance id=%u) %s\n", target_id,
                      it == ids.end() ? "is not in the table" : "is itself merged");
  }
  uint32_t glsu = 0, edma = 0;
  for (uint32_t m : g.members) {
    const uint16_t type = m < info->cmdNum() ? info->cmdTypes()[m] : 0;
    _Ozel_PldDmaInfo *le = nullptr, *lg = nullptr;
    // A kernel member would never run its kernel; a dummy member would leave the HSE-wait link of
    // the kernel after it pointing into a freed record.
    if (m >= bits.size() || !bits[m] || type != oz_tab::kCmdCopy || !_ozLists(type, info->cmdInfos()[m], &le, &lg)) {
      RT_ERROR_AS("MergeCopy", "error merge_from cmd type\n");
      return RT_FAIL_AS("MergeCopy", CL_INVALID_SCHEDULER_ZRV,
                        "command %u (type 0x%X) cannot be merged into command(instance id=%u)\n", m, type, target_id);
    }
    // A GLSU copy keeps its HSE ids in its own record, which merging frees.
    if (ozPldNum(lg) != 0 && _ozHasHse(info->events()[m]))
      return RT_FAIL_AS("MergeCopy", CL_INVALID_SCHEDULER_ZRV,
                        "GLSU command %u uses HSE and cannot be merged into command(instance id=%u)\n", m, target_id);
    glsu += _ozMovable(lg);
    edma += _ozMovable(le);
  }
  if (glsu != g.glsu_count || edma != g.edma_count)
    return RT_FAIL_AS("MergeCopy", CL_INVALID_SCHEDULER_ZRV,
                      "merge group of command(instance id=%u) holds %u GLSU and %u EDMA descriptors, recorded %u and "
                      "%u\n",
                      target_id, glsu, edma, g.glsu_count, g.edma_count);
  return CL_SUCCESS;
}

}  // namespace

void _ozMergePldDmaInfo(_glsuTaskInfo_* glsuTask, char** glsuNames, uint32_t& glsuIndex, uint64_t& glsuOffset,
                        _edmaTaskInfo_* edmaTask, char** edmaNames, uint32_t& edmaIndex, uint16_t type,
                        void* cmd_info) {
  if (type != oz_tab::kCmdCopy && type != oz_tab::kCmdKernel) return;
  _Ozel_PldDmaInfo *edma = nullptr, *glsu = nullptr;
  if (!_ozLists(type, cmd_info, &edma, &glsu)) return;
  auto* from_glsu = static_cast<_glsuTaskInfo_*>(ozPldTask(glsu));
  char** glsu_names = ozPldNames(glsu);
  if (from_glsu && glsu_names) {
    OZ_TAB_CHECK(glsuTask, "(glsuTask)");
    OZ_TAB_CHECK(glsuNames, "(glsuNames)");
    const uint32_t n = ozPldNum(glsu);
    // The block and the names were sized for the group when it was recorded.
    RT_CHECK(glsuIndex <= ozGlsuTaskNum(glsuTask) && n <= ozGlsuTaskNum(glsuTask) - glsuIndex &&
             glsuOffset == uint64_t{oz_glsu::kSize} * glsuIndex);
    for (uint32_t i = 0; i < n; ++i) glsuNames[glsuIndex++] = glsu_names[i];
    memcpy(reinterpret_cast<uint8_t*>(ozGlsuTaskDescs(glsuTask)) + glsuOffset, ozGlsuTaskDescs(from_glsu),
           uint64_t{oz_glsu::kSize} * n);
    glsuOffset += uint64_t{oz_glsu::kSize} * n;
  }
  auto* from_edma = static_cast<_edmaTaskInfo_*>(ozPldTask(edma));
  char** edma_names = ozPldNames(edma);
  if (edma_names && from_edma) {
    OZ_TAB_CHECK(edmaTask, "(edmaTask)");
    OZ_TAB_CHECK(edmaNames, "(edmaNames)");
    const uint32_t n = ozPldNum(edma);
    RT_CHECK(edmaIndex <= ozEdmaTaskNum(edmaTask) && n <= ozEdmaTaskNum(edmaTask) - edmaIndex);
    edmaUnifyInfo** to = ozEdmaTaskDescs(edmaTask);
    edmaUnifyInfo** descs = ozEdmaTaskDescs(from_edma);
    for (uint32_t i = 0; i < n; ++i) {
      edmaNames[edmaIndex] = edma_names[i];
      to[edmaIndex++] = descs[i];
    }
  }
  // The EDMA descriptors live on in the destination; the GLSU block was copied.
  rtFreeBatchPldDmaInfo(false, edma, glsu);
}

void MergeCopyPrepare(_Ozel_BatchInfo* info, uint32_t index, bool will_merge, int32_t merged_to, OzMergeGroups& groups,
                      uint32_t& merged, OzInstanceIndex& ids) {
  const uint16_t type = info->cmdTypes()[index];
  void* p = info->cmdInfos()[index];
  uint32_t instance_id = 0, glsu = 0, edma = 0;
  if (type == oz_tab::kCmdCopy || type == oz_tab::kCmdDummy) {
    auto* c = static_cast<_Ozel_CmdInfo*>(p);
    instance_id = static_cast<uint32_t>(c->get(oz_tab::cmd::instance_id));
    if (type == oz_tab::kCmdCopy) {
      glsu = _ozMovable(c->pldGlsu());
      edma = _ozMovable(c->pldEdma());
    }
  } else if (type == oz_tab::kCmdKernel) {
    auto* k = static_cast<_Ozel_KnlInfo*>(p);
    instance_id = static_cast<uint32_t>(k->get(oz_tab::knl::instance_id));
    glsu = _ozMovable(k->pldGlsu());
    edma = _ozMovable(k->pldEdma());
  } else {
    return;
  }
  if (will_merge) {
    MergeGroupInfo& g = groups[static_cast<uint32_t>(merged_to)];
    g.members.push_back(index);
    g.glsu_count += glsu;
    g.glsu_bytes += uint64_t{oz_glsu::kSize} * glsu;
    g.edma_count += edma;
    g.edma_bytes += uint64_t{oz_edma::kSize} * edma;
    ++merged;
  }
  // Dummies all carry id 0, which is also the id of the first command recorded in the process:
  // a copy or a kernel keeps its place against a dummy.
  if (type == oz_tab::kCmdDummy) {
    auto it = ids.find(instance_id);
    if (it != ids.end() && info->cmdTypes()[it->second] != oz_tab::kCmdDummy) return;
  }
  ids[instance_id] = index;
}

cl_int MergeCopy(_Ozel_BatchInfo* info, uint32_t merged, const std::vector<bool>& bits, const OzMergeGroups& groups,
                 const OzInstanceIndex& ids) {
  const uint32_t old_num = info->cmdNum();
  // Groups in target order, so that lines and refusals come out the same on every run.
  std::vector<uint32_t> keys;
  keys.reserve(groups.size());
  uint32_t members = 0;
  for (const auto& g : groups) {
    keys.push_back(g.first);
    members += static_cast<uint32_t>(g.second.members.size());
  }
  std::sort(keys.begin(), keys.end());
  if (bits.size() != old_num || members != merged || merged > old_num)
    return RT_FAIL(CL_INVALID_SCHEDULER_ZRV,
                   "%u merged commands (%u group members) do not fit a table of %u commands\n", merged, members,
                   old_num);
  // Every group is checked before the table changes: a refused batch keeps its whole table.
  for (uint32_t t : keys) {
    cl_int err = _ozCheckGroup(info, t, groups.at(t), bits, ids);
    if (err != CL_SUCCESS) return err;
  }

  _rt_event** old_events = info->events();
  uint16_t* old_types = info->cmdTypes();
  void** old_infos = info->cmdInfos();
  const uint32_t new_num = old_num - merged;
  info->allocArrays(new_num);
  std::vector<uint32_t> new_index(old_num, UINT32_MAX);
  for (uint32_t i = 0, j = 0; i < old_num; ++i) {
    if (bits[i]) continue;
    new_index[i] = j;
    info->cmdTypes()[j] = old_types[i];
    info->cmdInfos()[j] = old_infos[i];
    info->events()[j] = old_events[i];
    old_infos[i] = nullptr;
    old_events[i] = nullptr;
    ++j;
  }

  for (uint32_t t : keys) {
    const MergeGroupInfo& g = groups.at(t);
    const uint32_t T = ids.at(t), N = new_index[T];
    uint16_t& target_type = info->cmdTypes()[N];
    void* target = info->cmdInfos()[N];
    _Ozel_PldDmaInfo *te = nullptr, *tg = nullptr;
    _ozLists(target_type, target, &te, &tg);
    const bool own = target_type == oz_tab::kCmdCopy || target_type == oz_tab::kCmdKernel;
    const uint32_t glsu_count = g.glsu_count + (own ? _ozMovable(tg) : 0);
    const uint32_t edma_count = g.edma_count + (own ? _ozMovable(te) : 0);

    _glsuTaskInfo_* glsu_task = nullptr;
    char** glsu_names = nullptr;
    if (glsu_count != 0) {
      glsu_task = static_cast<_glsuTaskInfo_*>(rtMemAlloc(sizeof(_glsuTaskInfo_)));
      OZ_TAB_CHECK(glsu_task, "(glsuTask)");
      auto* block = static_cast<GLSUDesc*>(rtMemAlloc(uint64_t{oz_glsu::kSize} * glsu_count));
      OZ_TAB_CHECK(block, "(glsuTask->pst_desc_info)");
      ozGlsuTaskSet(glsu_task, glsu_count, block);
      glsu_names = static_cast<char**>(rtMemAlloc(sizeof(char*) * uint64_t{glsu_count}));
      OZ_TAB_CHECK(glsu_names, "(glsuNames)");
    }
    _edmaTaskInfo_* edma_task = nullptr;
    char** edma_names = nullptr;
    if (edma_count != 0) {
      edma_task = static_cast<_edmaTaskInfo_*>(rtMemAlloc(sizeof(_edmaTaskInfo_)));
      OZ_TAB_CHECK(edma_task, "(edmaTask)");
      auto* array = static_cast<edmaUnifyInfo**>(rtMemAlloc(sizeof(edmaUnifyInfo*) * uint64_t{edma_count}));
      OZ_TAB_CHECK(array, "(edmaTask->edma_info)");
      ozEdmaTaskSet(edma_task, edma_count, array);
      edma_names = static_cast<char**>(rtMemAlloc(sizeof(char*) * uint64_t{edma_count}));
      OZ_TAB_CHECK(edma_names, "(edmaNames)");
    }
    uint32_t glsu_index = 0, edma_index = 0;
    uint64_t glsu_offset = 0;
    auto append = [&](uint16_t type, void* p) {
      _ozMergePldDmaInfo(glsu_task, glsu_names, glsu_index, glsu_offset, edma_task, edma_names, edma_index, type, p);
    };
    // The target's descriptors take their place among the members' by table order.
    if (T < g.members.front()) append(target_type, target);
    for (size_t k = 0; k < g.members.size(); ++k) {
      const uint32_t m = g.members[k];
      append(old_types[m], old_infos[m]);
      rtFreeBatchCmd(old_types[m], &old_infos[m]);
      _ozHandOver(old_events[m], target);
      old_events[m] = nullptr;
      const bool last = k + 1 == g.members.size();
      if (T > m && (last || T < g.members[k + 1])) append(target_type, target);
    }
    // A dummy's event is the kernel's after it, which keeps its own command information.
    if (target_type == oz_tab::kCmdCopy) _ozHandOver(info->events()[N], target);
    if (target_type == oz_tab::kCmdDummy) target_type = oz_tab::kCmdCopy;
    ozPldSet(tg, glsu_count, glsu_task);
    ozPldSetNames(tg, glsu_names);
    ozPldSet(te, edma_count, edma_task);
    ozPldSetNames(te, edma_names);
  }
  free(old_types);
  free(old_infos);
  free(old_events);
  return CL_SUCCESS;
}
