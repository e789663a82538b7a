#include "gopt_dep_optimizer.h"

#include <algorithm>
#include <deque>
#include <functional>

namespace gopt {

namespace {
constexpr const char* kGoptSource = "gopt/gopt_dep_optimizer";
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
// is redundant; otherwise its reach and itself join the accumulation. A node reaches only lower
// ranks, so row r holds bits for ranks below r alone.
void reduceAcyclic(PositionGraph& g, const std::vector<uint64_t>& rank, uint64_t budgetWords) {
  const uint64_t n = g.size();
  std::vector<uint64_t> order(n);
  for (uint64_t v = 0; v < n; ++v) order[rank[v]] = v;
  // Each node's entries as (rank, index in its list), highest rank first, equal ranks by index;
  // a repeated target is dropped at once, its first entry stays.
  enum : uint8_t { LIVE = 0, DROPPED = 1 };
  std::vector<uint64_t> first(n + 1, 0);
  std::vector<std::pair<uint64_t, uint64_t>> entries;
  for (uint64_t r = 0; r < n; ++r) {
    first[r] = entries.size();
    const std::vector<uint64_t>& deps = g[order[r]];
    bool sorted = true;
    for (uint64_t i = 0; i < deps.size(); ++i) {
      entries.emplace_back(rank[deps[i]], i);
      sorted = sorted && (i == 0 || entries[entries.size() - 2].first > entries.back().first);
    }
    if (!sorted)
      std::sort(entries.begin() + static_cast<std::ptrdiff_t>(first[r]), entries.end(), [](const auto& a, const auto& b) {
        return a.first != b.first ? a.first > b.first : a.second < b.second;
      });
  }
  first[n] = entries.size();
  std::vector<uint8_t> state(entries.size(), LIVE);
  for (uint64_t r = 0; r < n; ++r)
    for (uint64_t k = first[r] + 1; k < first[r + 1]; ++k)
      if (entries[k].first == entries[k - 1].first) state[k] = DROPPED;

  const uint64_t width = 64 * std::max<uint64_t>(1, std::min((n + 63) / 64, budgetWords / std::max<uint64_t>(n, 1)));
  std::vector<uint64_t> reach, rowStart(n + 1, 0);
  for (uint64_t lo = 0; lo < n; lo += width) {
    const uint64_t hi = std::min(n, lo + width);
    // Rows below lo are empty in this chunk; row r covers ranks lo .. min(r, hi) - 1.
    uint64_t total = 0;
    for (uint64_t r = lo; r < n; ++r) {
      rowStart[r] = total;
      total += (std::min(r, hi) - lo + 63) / 64;
    }
    reach.assign(total, 0);
    for (uint64_t r = lo; r < n; ++r) {
      uint64_t* acc = reach.data() + rowStart[r];
      for (uint64_t k = first[r]; k < first[r + 1]; ++k) {
        const uint64_t q = entries[k].first;
        if (q < lo) break;
        if (state[k] != LIVE) continue;
        const uint64_t* row = reach.data() + rowStart[q];
        const uint64_t words = (std::min(q, hi) - lo + 63) / 64;
        if (q < hi) {
          const uint64_t b = q - lo;
          const uint64_t bit = 1ull << (b & 63);
          if (acc[b >> 6] & bit) {
            state[k] = DROPPED;
            continue;
          }
          acc[b >> 6] |= bit;
        }
        for (uint64_t w = 0; w < words; ++w) acc[w] |= row[w];
      }
    }
  }

  // The live entries in their original order.
  std::vector<uint8_t> dropAt;
  for (uint64_t r = 0; r < n; ++r) {
    if (first[r + 1] == first[r]) continue;
    std::vector<uint64_t>& deps = g[order[r]];
    dropAt.assign(deps.size(), 0);
    for (uint64_t k = first[r]; k < first[r + 1]; ++k) dropAt[entries[k].second] = state[k];
    size_t out = 0;
    for (size_t i = 0; i < deps.size(); ++i)
      if (!dropAt[i]) deps[out++] = deps[i];
    deps.resize(out);
  }
}

// Reduces a graph whose entries are all nodes.
void reduce(PositionGraph& g, bool fromLast) {
  if (!reduceByReach(g)) reduceBySearch(g, fromLast);
}
}  // namespace

bool reduceByReach(PositionGraph& graph, uint64_t reachWords) {
  std::vector<uint64_t> rank;
  if (!targetsFirst(graph, rank)) return false;
  reduceAcyclic(graph, rank, reachWords);
  return true;
}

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
