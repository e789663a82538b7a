// Puts a batch's commands into an execution order and records where the order divides into
// layers: registration order, topological order by longest path, or the lazy order that keeps
// each kernel launch with the copies that feed it.
#pragma once

#include <stdint.h>

#include <vector>

#include "gopt_cmd.h"
#include "gopt_config.h"
#include "gopt_error.h"

namespace gopt {

enum SortMethod : uint32_t {
  SORT_ENQUEUE_ORDER = 0,
  SORT_TOPOLOGY = 1,
  SORT_LAZY_ENQUEUE_ORDER = 2,
};

// The sort record of one command.
struct DistanceData {
  uint64_t position;
  uint64_t id;
  uint64_t level;
  bool isKernel;
};

class CommandSorter {
 public:
  explicit CommandSorter(const Config& config) : config_(config) {}

  ErrorCode sort(SortMethod method, Commands& commands, std::vector<uint64_t>& layerIndex);
  ErrorCode topologySort(Commands& commands, std::vector<uint64_t>& layerIndex);
  ErrorCode originEnqueueOrder(Commands& commands, std::vector<uint64_t>& layerIndex);
  ErrorCode lazyEnqueueOrder(Commands& commands, std::vector<uint64_t>& layerIndex);
  // The lazy order's admission test: node is a copy that does not depend, through commands that
  // are still ungrouped, on a kernel launch without a group.
  bool isValidNode(const std::vector<std::vector<uint64_t>>& predecessors, const std::vector<uint64_t>& kernels,
                   const std::vector<bool>& grouped, uint64_t node);
  ErrorCode updateLongestPath(Commands& commands);
  uint64_t findLongestPath(EnqueueCmd& cmd);

 private:
  const Config& config_;
};

// Checks, for tests: positions equal indexes and every dependency sits earlier. Empty when both
// hold, else what broke.
std::string checkOrder(const Commands& commands);

}  // namespace gopt
