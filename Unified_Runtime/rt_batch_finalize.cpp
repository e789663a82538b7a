// The operations that free what batch finalization and execution build: the device command
// table with its descriptor lists, the stand-alone EDMA task, the engine sub-command memories
// of a batch, the optimized list, the recorded pattern binary.
#include "rt_batch_finalize.h"

#include <stdlib.h>

#include "oz_hal.h"
#include "oz_subcmd.h"
#include "rt_batch.h"
#include "rt_debug.h"
#include "rt_opted_cmd.h"
#include "rt_os.h"
#include "zrv_vpu_engine.h"

void rtSetBatchPldDmaInfoName(_Ozel_PldDmaInfo* edma, bool to_edma, _Ozel_PldDmaInfo* glsu, bool to_glsu, char* name,
                              uint32_t n) {
  char** names = nullptr;
  if (n != 0 && (to_edma || to_glsu)) {
    names = static_cast<char**>(rtMemAlloc(sizeof(char*) * uint64_t{n}));
    OZ_TAB_CHECK(names, "(names)");
    for (uint32_t i = 0; i < n; ++i) names[i] = name;
  }
  if (edma) ozPldSetNames(edma, to_edma ? names : nullptr);
  if (glsu) ozPldSetNames(glsu, to_glsu ? names : nullptr);
}

void rtFreeBatchPldDmaInfo(bool free_descs, _Ozel_PldDmaInfo* edma, _Ozel_PldDmaInfo* glsu) {
  char** edma_names = edma ? ozPldNames(edma) : nullptr;
  if (edma) {
    ozFreeEdmaTask(static_cast<_edmaTaskInfo_*>(ozPldTask(edma)), free_descs);
    free(edma_names);
    ozPldSet(edma, 0, nullptr);
    ozPldSetNames(edma, nullptr);
  }
  if (glsu) {
    ozFreeGlsuTask(static_cast<_glsuTaskInfo_*>(ozPldTask(glsu)));
    char** names = ozPldNames(glsu);
    if (names != edma_names) free(names);
    ozPldSet(glsu, 0, nullptr);
    ozPldSetNames(glsu, nullptr);
  }
}

void rtFreeBatchCmd(uint16_t cmd_type, void** slot) {
  if (!slot || !*slot) return;
  if (cmd_type == oz_tab::kCmdCopy || cmd_type == oz_tab::kCmdDummy) {
    auto* c = static_cast<_Ozel_CmdInfo*>(*slot);
    rtFreeBatchPldDmaInfo(true, c->pldEdma(), c->pldGlsu());
    delete c;
  } else if (cmd_type == oz_tab::kCmdKernel) {
    auto* k = static_cast<_Ozel_KnlInfo*>(*slot);
    rtFreeBatchPldDmaInfo(true, k->pldEdma(), k->pldGlsu());
    delete k;
  } else {
    RT_ERROR("Unknown batch info command type.\n");
  }
  *slot = nullptr;
}

void rtFreeBatchInfo(_Ozel_BatchInfo* info) {
  if (!info) return;
  uint16_t* types = info->cmdTypes();
  void** infos = info->cmdInfos();
  for (uint32_t i = 0; types && infos && i < info->cmdNum(); ++i) rtFreeBatchCmd(types[i], &infos[i]);
  free(types);
  free(infos);
  free(info->events());
  info->setArrays(0, nullptr, nullptr, nullptr);
}

void rtFreeBatchEdmaTask(_rt_batch* batch) {
  if (!batch) return;
  // The task points to descriptors of the batch's copies; those are freed with their commands.
  ozFreeEdmaTask(batch->edma_task, false);
  batch->edma_task = nullptr;
}

cl_int rtFreeBatchSubcmd(_rt_batch* batch) {
  // Only a sub-command still ready is the batch's: a registered one belongs to its run.
  if (!batch || !batch->subcmd_generated) return CL_SUCCESS;
  if (!ozFreeSubCmdMemories(batch->subcmd, __func__)) return CL_INVALID_BATCH_OBJECT_ZRV;
  batch->subcmd_generated = 0;
  return CL_SUCCESS;
}

cl_int rtFreeBatchPatternBinary(_rt_batch* batch, bool flag) {
  if (!batch || !batch->pattern_bin) return CL_SUCCESS;
  // The binary is the pattern library's until it takes it back; a refused one stays recorded.
  if (!g_patternManager || !g_patternManager->ptFreePatternBinary(static_cast<char*>(batch->pattern_bin), flag))
    return RT_FAIL(CL_INVALID_BATCH_OBJECT_ZRV, "PatternManager::ptFreePatternBinary failed\n");
  batch->pattern_bin = nullptr;
  batch->pattern_bin_size = 0;
  return CL_SUCCESS;
}

bool rtDestroyOptedCmdsList(_rt_batch_opted_cmd_list** list) {
  if (!list || !*list) return true;
  // The nodes' command records belong to the optimizer adapter; each node drops its owner.
  _rt_batch_opted_cmd_node* node = (*list)->last;
  while (node) {
    _rt_batch_opted_cmd_node* prev = node->prev;
    if (node->cmd_type != CL_COMMAND_NDRANGE_KERNEL && node->cmd_type != CL_COMMAND_COPY_BUFFER &&
        node->cmd_type != RT_OPTED_CMD_HSE_DUMMY)
      RT_ERROR("not know opted_cmd_node\n");
    delete node;
    node = prev;
  }
  delete *list;
  *list = nullptr;
  return true;
}
