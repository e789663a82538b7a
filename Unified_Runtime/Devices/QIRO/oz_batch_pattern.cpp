// Pattern binaries of batches. Recording a batch into a pattern binary needs the engine
// sub-commands of the back end, which are not built yet: the request is refused.
#include "oz_batch_pattern.h"

#include "rt_debug.h"

cl_int rtPreparePatternBinary(_rt_batch* batch) {
  (void)batch;
  return RT_FAIL(CL_INVALID_OPERATION, "batch pattern binaries are not available\n");
}
