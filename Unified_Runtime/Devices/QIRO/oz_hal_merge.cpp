// Copy merging in the device command table. The entries and merge groups are recorded while the
// table is built; folding the merged copies into their targets is not built yet, so every
// command keeps its own entry and runs its own descriptors.
#include "oz_hal.h"

#include "rt_debug.h"

void MergeCopyPrepare(_Ozel_BatchInfo* info, uint32_t index, bool will_merge, int32_t merged_to,
                      OzMergeGroups& groups, uint32_t& merged, OzInstanceIndex& ids) {
  const uint16_t type = info->cmdTypes()[index];
  void* p = info->cmdInfos()[index];
  uint32_t instance_id = 0, glsu = 0, edma = 0;
  if (type == oz_tab::kCmdCopy || type == oz_tab::kCmdDummy) {
    auto* c = static_cast<_Ozel_CmdInfo*>(p);
    instance_id = static_cast<uint32_t>(c->get(oz_tab::cmd::instance_id));
    if (type == oz_tab::kCmdCopy) {
      glsu = ozPldNum(c->pldGlsu());
      edma = ozPldNum(c->pldEdma());
    }
  } else if (type == oz_tab::kCmdKernel) {
    auto* k = static_cast<_Ozel_KnlInfo*>(p);
    instance_id = static_cast<uint32_t>(k->get(oz_tab::knl::instance_id));
    glsu = ozPldNum(k->pldGlsu());
    edma = ozPldNum(k->pldEdma());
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
  ids[instance_id] = index;
}

void MergeCopy(_Ozel_BatchInfo* info, uint32_t merged, const std::vector<bool>& bits, const OzMergeGroups& groups,
               const OzInstanceIndex& ids) {
  (void)info;
  (void)bits;
  (void)groups;
  (void)ids;
  // Unmerged commands still run in the order the optimizer gave, each as its own device command.
  if (merged != 0) RT_WARN("copy merging is not available: %u merged copies run as their own commands\n", merged);
}
