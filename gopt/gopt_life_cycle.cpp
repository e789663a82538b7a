#include "gopt_life_cycle.h"

namespace gopt {

ErrorCode LifeCycleManager::mergeLifeCyleRange(const Commands& commands, const BufferMap& buffers,
                                               LifeMap& lifeMap) {
  // Not built yet: no buffer gets event ranges; nothing in the schedule reads them so far.
  (void)commands;
  (void)buffers;
  (void)lifeMap;
  (void)config_;
  return GOPT_SUCCESS;
}

void LifeCycleManager::clear() {}

}  // namespace gopt
