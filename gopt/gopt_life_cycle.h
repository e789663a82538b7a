// Turns the commands that start and end each L1 buffer's use into positions of the current order.
#pragma once

#include "gopt_cmd.h"
#include "gopt_config.h"
#include "gopt_error.h"
#include "gopt_ordered_map.h"
#include "gopt_tool.h"

namespace gopt {

using LifeMap = OrderedMap<std::string, LifeCycle>;

class LifeCycleManager {
 public:
  explicit LifeCycleManager(const Config& config) : config_(config) {}

  ErrorCode mergeLifeCyleRange(const Commands& commands, const BufferMap& buffers, LifeMap& lifeMap);
  void clear();

 private:
  const Config& config_;
};

}  // namespace gopt
