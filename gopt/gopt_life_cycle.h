// Turns the commands that start and end each L1 buffer's use into positions of the current order.
#pragma once

#include <stdint.h>

#include <vector>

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

  // Replaces the event range of every plain L1 buffer (type 3), in registration order; the first
  // buffer whose use cannot be placed ends the walk with GOPT_INVALID_EVENT.
  ErrorCode mergeLifeCyleRange(const Commands& commands, const BufferMap& buffers, LifeMap& lifeMap);
  void clear();

 private:
  // The begin (or end) finds of one buffer over its start (or end) commands, in scan order.
  void findUses(const std::vector<std::reference_wrapper<EnqueueCmd>>& cmds, bool ascending,
                const std::string& name, const BufferMap& buffers, std::vector<uint64_t>& out);

  const Config& config_;
  // Scratch of the walk, kept between buffers and runs.
  std::vector<std::pair<uint64_t, const EnqueueCmd*>> scan_;
};

}  // namespace gopt
