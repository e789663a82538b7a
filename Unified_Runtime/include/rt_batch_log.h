// Diagnostic services of the batch code: the optimizer-log clean-up of batches that never ran.
#pragma once

#include <stdint.h>

// With the flag set, removes the graph optimizer's debug files of the batch id.
void _rtRemoveNoRunBatchOptimizerLog(uint16_t batch_id, uint8_t flag);
