// Removes dependencies that say nothing new: duplicates, and edges implied by another path.
#pragma once

#include <stdint.h>

#include <vector>

#include "gopt_cmd.h"
#include "gopt_config.h"
#include "gopt_error.h"

namespace gopt {

using PositionGraph = std::vector<std::vector<uint64_t>>;

class DependencyOptimizer {
 public:
  explicit DependencyOptimizer(const Config& config) : config_(config) {}

  // Every command keeps one dependency on each command it needs directly, in the original
  // order; GOPT_INVALID_VALUE (lists untouched) when a dependency is not in the list.
  ErrorCode optimizeDependencies(const Commands& commands);
  // The same reduction on a position graph: graph[i] lists the nodes i points to. Nodes are
  // processed from the last one down when fromLast is set. GOPT_INVALID_VALUE (graph untouched)
  // for an entry that is not a node.
  ErrorCode optimizeDependencies(PositionGraph& graph, bool fromLast);

 private:
  const Config& config_;
};

// Reach sets held at one time by the reduction, in 64-bit words (16 MiB); larger graphs are
// reduced in column chunks, one pass each.
constexpr uint64_t kReachBudgetWords = (16ull << 20) / 8;

// The reduction of an acyclic graph by reach sets, with at most about reachWords words of them
// at a time. False, and the graph untouched, when the graph has a cycle. Entries must be nodes.
bool reduceByReach(PositionGraph& graph, uint64_t reachWords = kReachBudgetWords);

// The reduction as a search from each node's targets, node by node in the given direction:
// quadratic, and defined on graphs with cycles too. The optimizer falls back to it on a cyclic
// graph; tests and benchmarks take it as the reference. Entries must be nodes.
void reduceBySearch(PositionGraph& graph, bool fromLast);

}  // namespace gopt
