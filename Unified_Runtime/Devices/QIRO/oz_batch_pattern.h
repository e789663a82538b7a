// Pattern binaries of batches: a finalized batch recorded on its engine as a pattern binary.
#pragma once

#include <CL/cl.h>

struct _rt_batch;

// Records the batch's pattern binary, or reuses the last one while the stale flag is 0; on
// success the batch's binary size and pointer hold it.
cl_int rtPreparePatternBinary(_rt_batch* batch);
