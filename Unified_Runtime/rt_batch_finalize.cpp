// The operations that free what batch finalization and execution build. Finalization itself, the
// device command table, the engine sub-commands, pattern binaries and EDMA tasks are not built
// yet, so a batch never holds any of them and these have nothing to free but the optimized list.
#include "rt_batch_finalize.h"

#include "rt_batch.h"
#include "rt_opted_cmd.h"

void rtFreeBatchInfo(_Ozel_BatchInfo* info) { (void)info; }

void rtFreeBatchEdmaTask(_rt_batch* batch) {
  if (batch) batch->edma_task = nullptr;
}

cl_int rtFreeBatchSubcmd(_rt_batch* batch) {
  if (batch) batch->subcmd_generated = 0;
  return CL_SUCCESS;
}

cl_int rtFreeBatchPatternBinary(_rt_batch* batch, bool flag) {
  (void)flag;
  if (batch) {
    batch->pattern_bin = nullptr;
    batch->pattern_bin_size = 0;
  }
  return CL_SUCCESS;
}

bool rtDestroyOptedCmdsList(_rt_batch_opted_cmd_list** list) {
  if (!list || !*list) return true;
  // The nodes' command records belong to the optimizer adapter; each node drops its owner.
  _rt_batch_opted_cmd_node* node = (*list)->last;
  while (node) {
    _rt_batch_opted_cmd_node* prev = node->prev;
    delete node;
    node = prev;
  }
  delete *list;
  *list = nullptr;
  return true;
}
