// Diagnostic services of the batch code: the TCM layout report of batch-group finalization and
// the optimizer-log clean-up of batches that never ran.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

// One placed TCM buffer of a group's layout.
struct rt_tcm_alloc_info {
  std::string name;
  uint64_t offset;  // from the start of TCM
  uint64_t size;    // rounded
  uint32_t type;    // 0 normal, 1 shared
  std::vector<uint64_t> instances;  // the instances that use it
};

// Writes the layout as error lines (as_error) or as information lines.
void _rtLogTotalTCMInfo(bool as_error, size_t used, size_t total, const std::vector<rt_tcm_alloc_info>& allocs);

// With the flag set (the batch never ran), removes the graph optimizer's debug files of the batch
// id that this process wrote, and the batch's lines of the L1 information when this process wrote
// that. Either way the batch's files stop counting as written.
void _rtRemoveNoRunBatchOptimizerLog(uint16_t batch_id, uint8_t flag);
