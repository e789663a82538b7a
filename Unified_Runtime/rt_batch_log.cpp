// Diagnostic services of the batch code. The optimizer writes no debug files yet, so a batch
// that never ran leaves nothing to remove.
#include "rt_batch_log.h"

void _rtRemoveNoRunBatchOptimizerLog(uint16_t batch_id, uint8_t flag) {
  (void)batch_id;
  (void)flag;
}
