/*
 * Checks a command graph in two ways and reports the first offence found, through errorLine and
 * the log. The cycle search works on command ids and does not depend on list order, while the edge
 * check works on indexes and so suits a list that has already been ordered. Neither changes its
 * input.
 */
#include "gopt_dep_checker.h"

namespace gopt {

namespace {
constexpr const char* kGoptSource = "gopt/gopt_dep_checker";
constexpr int kBadIdLine = 38;
constexpr int kCycleLine = 51;
constexpr int kBackwardEdgeLine = 79;
}  // namespace

ErrorCode DependencyChecker::cyclicDetection(const Commands& commands) {
  const uint64_t n = commands.size();
  // The graph by id, as one array of edges with a start per id; entries in list order.
  std::vector<uint64_t> start(n + 1, 0);
  for (const auto& c : commands) {
    // Starting from the command's own id lets one test cover both it and its dependencies, before
    // either is used as an index.
    uint64_t bad = c->id;
    for (const EnqueueCmd& d : c->dependencies)
      if (d.id >= n) bad = d.id;
    if (bad >= n) {
      errorLine(kGoptSource, kBadIdLine, GOPT_CMD_DEPENDENCIES_FAIL);
      logError(config_, kTagRuntime, "cyclicDetection", GOPT_CMD_DEPENDENCIES_FAIL,
               cat("invalid enqueue command id = ", bad, "!"));
      return GOPT_CMD_DEPENDENCIES_FAIL;
    }
    // Counts go one slot up so that the running sum turns them into starts: 2, 0 and 1
    // dependencies give 0, 2, 2, 3, and id i owns edges start[i] up to start[i + 1].
    start[c->id + 1] += c->dependencies.size();
  }
  for (uint64_t i = 0; i < n; ++i) start[i + 1] += start[i];
  std::vector<uint64_t> edges(start[n]), fill(start.begin(), start.end() - 1);
  for (const auto& c : commands)
    for (const EnqueueCmd& d : c->dependencies) edges[fill[c->id]++] = d.id;

  // Depth-first search without recursion; a node stays on the stack until its edges are done.
  std::vector<uint8_t> visited(n, 0), onStack(n, 0);
  std::vector<uint64_t> cursor(n, 0), stack;
  for (uint64_t s = n; s-- > 0;) {
    if (visited[s]) continue;
    stack.push_back(s);
    visited[s] = onStack[s] = 1;
    while (!stack.empty()) {
      const uint64_t t = stack.back();
      // All edges are done, so the node leaves the current path; it stays visited and is not
      // searched again.
      if (cursor[t] == start[t + 1] - start[t]) {
        onStack[t] = 0;
        stack.pop_back();
        continue;
      }
      const uint64_t c = edges[start[t] + cursor[t]];
      // An edge to a node still on the path closes a cycle. The text runs from the top of the
      // stack down to that node: path 5, 3, 1 with an edge from 1 to 5 gives "5 1 3 5".
      if (onStack[c]) {
        std::string seq = cat(c, " ");
        for (size_t i = stack.size(); i-- > 0;) {
          seq += cat(stack[i], " ");
          if (stack[i] == c) break;
        }
        errorLine(kGoptSource, kCycleLine, GOPT_CMD_DEPENDENCIES_FAIL);
        logError(config_, kTagRuntime, "cyclicDetection", GOPT_CMD_DEPENDENCIES_FAIL,
                 "a failure to generate HGC program with a cyclic graph!\nInvalid sequence id:" + seq);
        return GOPT_CMD_DEPENDENCIES_FAIL;
      }
      if (!visited[c]) {
        // The edge is looked at again once c is done, and then passed.
        stack.push_back(c);
        visited[c] = onStack[c] = 1;
        continue;
      }
      ++cursor[t];
    }
  }
  return GOPT_SUCCESS;
}

ErrorCode DependencyChecker::verifyEdge(const std::vector<std::vector<uint64_t>>& predecessors) {
  for (uint64_t i = 0; i < predecessors.size(); ++i) {
    for (uint64_t e : predecessors[i]) {
      // An edge from an index to itself fails as well.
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
