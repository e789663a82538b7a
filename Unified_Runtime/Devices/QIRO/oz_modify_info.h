// Modify information: the places in a finalized batch's device command table and ring-buffer
// blocks that hold an address inside a region a run may move, so that each run patches them.
#pragma once

struct _rt_batch;

// Records every address-holding field in the first region of the batch's modify lists that
// contains its value, and fills the batch's DMA value list. Failures are only logged.
void ozUpdateBatchModifyInfo(_rt_batch* batch);
