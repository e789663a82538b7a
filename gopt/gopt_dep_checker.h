// Refuses command graphs that cannot run: cycles, and edges that point forward in the order.
#pragma once

#include <stdint.h>

#include <vector>

#include "gopt_cmd.h"
#include "gopt_config.h"
#include "gopt_error.h"

namespace gopt {

class DependencyChecker {
 public:
  explicit DependencyChecker(const Config& config) : config_(config) {}

  // Searches the graph by command id (ids 0..n-1) from the last id down; a cycle is reported
  // with the ids along it.
  ErrorCode cyclicDetection(const Commands& commands);
  // Every entry of predecessors[i] must be smaller than i.
  ErrorCode verifyEdge(const std::vector<std::vector<uint64_t>>& predecessors);

 private:
  const Config& config_;
};

}  // namespace gopt
