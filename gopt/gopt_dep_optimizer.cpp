#include "gopt_dep_optimizer.h"

#include <algorithm>
#include <deque>
#include <functional>

namespace gopt {

namespace {
constexpr const char* kGoptSource = "gopt/gopt_dep_optimizer";
// Reach sets held at one time, in 64-bit words (16 MiB); larger graphs are reduced in column
// chunks, one pass each.
constexpr uint64_t kReachBudgetWords = (16ull << 20) / 8;

// rank[v] for an order in which every node comes after all nodes it points to; false when the
// graph has a cycle. Position graphs point one way, so their order is the index (or its reverse).
bool targetsFirst(const PositionGraph& g, std::vector<uint64_t>& rank) {
  const uint64_t n = g.size();
  rank.resize(n);
  bool down = true, up = true;
  uint64_t edges = 0;
  for (uint64_t i = 0; i < n; ++i) {
    edges += g[i].size();
    for (uint64_t e : g[i]) {
      down = down && e < i;
      up = up && e > i;
    }
  }
  if (down || up) {
    for (uint64_t i = 0; i < n; ++i) rank[i] = down ? i : n - 1 - i;
    return true;
  }
  // Kahn's algorithm from the nodes that point nowhere, over the reversed edges.
  std::vector<uint64_t> start(n + 1, 0), sources(edges), pending(n);
  for (uint64_t i = 0; i < n; ++i)
    for (uint64_t e : g[i]) ++start[e + 1];
  for (uint64_t i = 0; i < n; ++i) start[i + 1] += start[i];
  std::vector<uint64_t> fill(start.begin(), start.end() - 1);
  for (uint64_t i = 0; i < n; ++i) {
    pending[i] = g[i].size();
    for (uint64_t e : g[i]) sources[fill[e]++] = i;
  }
  std::vector<uint64_t> ready;
  ready.reserve(n);
  for (uint64_t i = 0; i < n; ++i)
    if (pending[i] == 0) ready.push_back(i);
  for (size_t head = 0; head < ready.size(); ++head) {
    const uint64_t v = ready[head];
    rank[v] = head;
    for (uint64_t k = start[v]; k < start[v + 1]; ++k)
      if (--pending[sources[k]] == 0) ready.push_back(sources[k]);
  }
  return ready.size() == n;
}

// The reduction of an acyclic graph by reach sets. Nodes go in rank order, so a node's targets
// have their reach sets ready; a node's targets are taken from the highest rank down, so any
// target that reaches another one is met first. A target already in the node's accumulated reach
// is redundant; otherwise its reach and itself join the accumulation.
void reduceAcyclic(PositionGraph& g, const std::vector<uint64_t>& rank) {
  const uint64_t n = g.size();
  std::vector<uint64_t> order(n);
  for (uint64_t v = 0; v < n; ++v) order[rank[v]] = v;
  // Each node's distinct targets as ranks, highest first.
  std::vector<uint64_t> first(n + 1, 0), targets;
  for (uint64_t r = 0; r < n; ++r) {
    first[r] = targets.size();
    for (uint64_t e : g[order[r]]) targets.push_back(rank[e]);
    auto begin = targets.begin() + static_cast<std::ptrdiff_t>(first[r]);
    std::sort(begin, targets.end(), std::greater<uint64_t>());
    targets.erase(std::unique(begin, targets.end()), targets.end());
  }
  first[n] = targets.size();
  std::vector<uint8_t> redundant(targets.size(), 0);

  const uint64_t fullWords = (n + 63) / 64;
  const uint64_t rowWords = std::max<uint64_t>(1, std::min(fullWords, kReachBudgetWords / std::max<uint64_t>(n, 1)));
  const uint64_t width = rowWords * 64;
  std::vector<uint64_t> reach(n * rowWords);
  for (uint64_t lo = 0; lo < n; lo += width) {
    const uint64_t hi = std::min(n, lo + width);
    if (lo != 0) std::fill(reach.begin(), reach.end(), 0);
    // A node reaches only lower ranks, so rows below lo stay empty in this chunk.
    for (uint64_t r = lo; r < n; ++r) {
      uint64_t* acc = &reach[r * rowWords];
      for (uint64_t k = first[r]; k < first[r + 1]; ++k) {
        const uint64_t q = targets[k];
        if (q < lo) break;
        const uint64_t* row = &reach[q * rowWords];
        if (q < hi) {
          const uint64_t b = q - lo;
          const uint64_t word = b >> 6, bit = 1ull << (b & 63);
          if (acc[word] & bit) {
            redundant[k] = 1;
            continue;
          }
          // q's own reach lies below q.
          for (uint64_t w = 0; w <= word; ++w) acc[w] |= row[w];
          acc[word] |= bit;
        } else {
          for (uint64_t w = 0; w < rowWords; ++w) acc[w] |= row[w];
        }
      }
    }
  }

  // Keep the first entry of each target that is not redundant, in the original order.
  std::vector<uint64_t> seen(n, 0);
  for (uint64_t r = 0; r < n; ++r) {
    std::vector<uint64_t>& deps = g[order[r]];
    auto segBegin = targets.begin() + static_cast<std::ptrdiff_t>(first[r]);
    auto segEnd = targets.begin() + static_cast<std::ptrdiff_t>(first[r + 1]);
    size_t out = 0;
    for (size_t i = 0; i < deps.size(); ++i) {
      const uint64_t q = rank[deps[i]];
      if (seen[q] == r + 1) continue;
      seen[q] = r + 1;
      const auto k = std::lower_bound(segBegin, segEnd, q, std::greater<uint64_t>()) - targets.begin();
      if (!redundant[static_cast<size_t>(k)]) deps[out++] = deps[i];
    }
    deps.resize(out);
  }
}

// Reduces a graph whose entries are all nodes.
void reduce(PositionGraph& g, bool fromLast) {
  std::vector<uint64_t> rank;
  if (targetsFirst(g, rank))
    reduceAcyclic(g, rank);
  else
    reduceBySearch(g, fromLast);
}
}  // namespace

void reduceBySearch(PositionGraph& graph, bool fromLast) {
  const uint64_t n = graph.size();
  // The three sets, cleared between nodes by moving to the next generation.
  std::vector<uint64_t> direct(n, 0), reached(n, 0), redundant(n, 0);
  uint64_t gen = 0;
  std::deque<uint64_t> work;
  std::vector<uint64_t> redundantList;
  for (uint64_t k = 0; k < n; ++k) {
    const uint64_t c = fromLast ? n - 1 - k : k;
    ++gen;
    std::vector<uint64_t>& deps = graph[c];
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
        if (reached[y] != gen) {
          reached[y] = gen;
          work.push_back(y);
        } else if (direct[y] == gen && redundant[y] != gen) {
          redundant[y] = gen;
          redundantList.push_back(y);
        }
      }
    }
    for (uint64_t r : redundantList) {
      auto it = std::find(deps.begin(), deps.end(), r);
      if (it != deps.end()) deps.erase(it);
    }
  }
}

ErrorCode DependencyOptimizer::optimizeDependencies(const Commands& commands) {
  const uint64_t n = commands.size();
  PositionGraph g(n);
  for (uint64_t i = 0; i < n; ++i) {
    g[i].reserve(commands[i]->dependencies.size());
    for (const EnqueueCmd& d : commands[i]->dependencies) {
      const uint64_t p = d.position;
      if (p >= n || commands[p].get() != &d)
        return GOPT_FAIL(config_, kTagEdma, "optimizeDependencies", GOPT_INVALID_VALUE,
                         cat("invalid dependency of EnqueueCmd id=", commands[i]->id, "!"));
      g[i].push_back(p);
    }
  }
  reduce(g, false);
  for (uint64_t i = 0; i < n; ++i) {
    Dependencies& deps = commands[i]->dependencies;
    if (g[i].size() == deps.size()) continue;
    Dependencies kept;
    kept.reserve(g[i].size());
    for (uint64_t p : g[i]) kept.push_back(*commands[p]);
    deps.swap(kept);
  }
  return GOPT_SUCCESS;
}

ErrorCode DependencyOptimizer::optimizeDependencies(PositionGraph& graph, bool fromLast) {
  const uint64_t n = graph.size();
  for (uint64_t i = 0; i < n; ++i)
    for (uint64_t e : graph[i])
      if (e >= n)
        return GOPT_FAIL(config_, kTagEdma, "optimizeDependencies", GOPT_INVALID_VALUE,
                         cat("invalid dependency index ", e, " of node ", i, "!"));
  reduce(graph, fromLast);
  return GOPT_SUCCESS;
}

}  // namespace gopt
