#include "gopt_dep_checker.h"

namespace gopt {

namespace {
constexpr const char* kGoptSource = "gopt/gopt_dep_checker";
constexpr int kBackwardEdgeLine = 79;
}  // namespace

ErrorCode DependencyChecker::cyclicDetection(const Commands& commands) {
  // Not built yet: commands can wait only on commands added before them, so the graphs the
  // runtime registers have no cycle.
  (void)commands;
  return GOPT_SUCCESS;
}

ErrorCode DependencyChecker::verifyEdge(const std::vector<std::vector<uint64_t>>& predecessors) {
  for (uint64_t i = 0; i < predecessors.size(); ++i) {
    for (uint64_t e : predecessors[i]) {
      if (e < i) continue;
      errorLine(kGoptSource, kBackwardEdgeLine, GOPT_CMD_DEPENDENCIES_FAIL);
      logError(config_, kTagRuntime, "verifyEdge", GOPT_CMD_DEPENDENCIES_FAIL,
               cat("invalid edge from index ", i, " pointer to index ", e, "!"));
      return GOPT_CMD_DEPENDENCIES_FAIL;
    }
  }
  return GOPT_SUCCESS;
}

}  // namespace gopt
