// The operations that free what batch finalization and execution build. Finalization itself, the
// device command table and pattern binaries are not built yet; sub-commands and EDMA tasks are
// freed through the back end.
#include "rt_batch_finalize.h"

#include "oz_subcmd.h"
#include "rt_batch.h"
#include "rt_debug.h"
#include "rt_opted_cmd.h"

void rtFreeBatchInfo(_Ozel_BatchInfo* info) { (void)info; }

void rtFreeBatchEdmaTask(_rt_batch* batch) { ozFreeEdmaTask(batch); }

cl_int rtFreeBatchSubcmd(_rt_batch* batch) {
  // Only a sub-command still ready is the batch's: a registered one belongs to its run.
  if (!batch || !batch->subcmd_generated) return CL_SUCCESS;
  if (!ozFreeSubCmdMemories(batch->subcmd, __func__)) return CL_INVALID_BATCH_OBJECT_ZRV;
  batch->subcmd_generated = 0;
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
