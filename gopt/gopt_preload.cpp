// Kernel preload planning and preload descriptors.
#include "gopt_schedule.h"

namespace gopt {

ErrorCode Scheduler::preloadKernelAndGenDescriptor(SystemCmdInfo& systemCmdInfo) {
  // Not built yet: TCM buffers keep offset 0, every kernel runs its code from DRAM and no launch
  // gets preload descriptors.
  (void)systemCmdInfo;
  return GOPT_SUCCESS;
}

}  // namespace gopt
