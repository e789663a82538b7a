// Removes dependencies that say nothing new: duplicates, and edges implied by another path.
#pragma once

#include <stdint.h>

#include <vector>

#include "gopt_cmd.h"
#include "gopt_config.h"
#include "gopt_error.h"

namespace gopt {

class DependencyOptimizer {
 public:
  explicit DependencyOptimizer(const Config& config) : config_(config) {}

  ErrorCode optimizeDependencies(const Commands& commands);
  // The same reduction on a position graph: graph[i] lists the nodes i points to. Nodes are
  // processed from the last one down when fromLast is set.
  ErrorCode optimizeDependencies(std::vector<std::vector<uint64_t>>& graph, bool fromLast);

 private:
  const Config& config_;
};

}  // namespace gopt
