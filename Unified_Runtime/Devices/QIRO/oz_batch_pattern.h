// Pattern binaries of batches: a finalized batch recorded on its engine as a pattern binary.
#pragma once

#include <CL/cl.h>

#include "oz_subcmd.h"

struct _rt_batch;

// Records the batch's pattern binary on the engine its commands choose (stand-alone EDMA only
// when every command is one and CFG_KEY_EDMA_VIA_OZEL is not 1, else the OZEL), or reuses the
// kept one while its arguments did not change; on success the batch's binary size and pointer
// hold it. -30 for a batch with commands done on the host or an EDMA-only batch without
// descriptors.
cl_int rtPreparePatternBinary(_rt_batch* batch);
// Records on the given engine (1 OZEL, 2 EDMA); -30 for another, -30 when the pattern manager
// refuses a step, -6 when the binary cannot be fetched. Holds the batch's preparation lock.
cl_int ozPrepareBatchPatternBinary(_rt_batch* batch, OZ_HW_ENGINE engine);
