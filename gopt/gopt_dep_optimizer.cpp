#include "gopt_dep_optimizer.h"

#include <algorithm>
#include <deque>

namespace gopt {

ErrorCode DependencyOptimizer::optimizeDependencies(const Commands& commands) {
  // Not built yet: the commands keep their dependency lists as registered, which is correct,
  // only not minimal.
  (void)commands;
  (void)config_;
  return GOPT_SUCCESS;
}

ErrorCode DependencyOptimizer::optimizeDependencies(std::vector<std::vector<uint64_t>>& graph, bool fromLast) {
  const uint64_t n = graph.size();
  // Where every edge points to a smaller index (or every edge to a larger one), a path only moves
  // one way, so the search from a node can stop at nodes beyond its farthest direct target: they
  // lead to none of them. Same result, without walking whole ancestries.
  bool down = true, up = true;
  for (uint64_t i = 0; i < n && (down || up); ++i)
    for (uint64_t e : graph[i]) {
      down = down && e < i;
      up = up && e > i;
    }
  // Dense sets over node indexes, cleared between nodes by bumping the generation.
  std::vector<uint32_t> direct(n, 0), reached(n, 0), redundant(n, 0);
  uint32_t gen = 0;
  std::deque<uint64_t> work;
  std::vector<uint64_t> redundantList;
  for (uint64_t k = 0; k < n; ++k) {
    const uint64_t c = fromLast ? n - 1 - k : k;
    ++gen;
    std::vector<uint64_t>& deps = graph[c];
    uint64_t lowest = n, highest = 0;
    for (uint64_t d : deps) {
      lowest = std::min(lowest, d);
      highest = std::max(highest, d);
    }
    for (size_t i = 0; i < deps.size();) {
      const uint64_t d = deps[i];
      direct[d] = gen;
      if (reached[d] == gen) {
        deps.erase(deps.begin() + static_cast<std::ptrdiff_t>(i));
        continue;
      }
      reached[d] = gen;
      work.push_back(d);
      ++i;
    }
    redundantList.clear();
    while (!work.empty()) {
      const uint64_t x = work.front();
      work.pop_front();
      for (uint64_t y : graph[x]) {
        if ((down && y < lowest) || (up && y > highest)) continue;
        if (reached[y] == gen) {
          if (direct[y] == gen && redundant[y] != gen) {
            redundant[y] = gen;
            redundantList.push_back(y);
          }
          continue;
        }
        reached[y] = gen;
        work.push_back(y);
      }
    }
    for (uint64_t r : redundantList) {
      for (size_t i = 0; i < deps.size(); ++i) {
        if (deps[i] != r) continue;
        deps.erase(deps.begin() + static_cast<std::ptrdiff_t>(i));
        break;
      }
    }
  }
  return GOPT_SUCCESS;
}

}  // namespace gopt
