/*
 * Rearranges a command list in place into one of three orders and writes the layer boundaries to
 * layerIndex: start indexes beginning with 0 and closed by the list size. Each order first makes
 * positions equal indexes, works out the wanted sequence and hands it to reorder, which swaps the
 * owning pointers. The topological and lazy orders sort by level, so updateLongestPath has to run
 * before them. The lazy order also groups commands around kernel launches over reduced edges, then
 * checks its result against the full dependencies.
 */
#include "gopt_cmd_sorter.h"

#include <algorithm>

#include "gopt_dep_checker.h"
#include "gopt_dep_optimizer.h"

namespace gopt {

namespace {
constexpr const char* kGoptSource = "gopt/gopt_cmd_sorter";
constexpr int kLazyVerifyLine = 303;

// Brings the list into the target order by swaps and keeps positions equal to indexes.
void reorder(Commands& commands, const std::vector<EnqueueCmd*>& target) {
  // Needs positions equal to indexes on entry and a target that names each command once. Slots
  // before p are final, so q is greater than p whenever they differ. With A B C and target C A B,
  // the first swap gives C B A and the second C A B; A is found the second time because its
  // position was updated.
  for (uint64_t p = 0; p < target.size(); ++p) {
    const uint64_t q = target[p]->position;
    if (q == p) continue;
    std::swap(commands[p], commands[q]);
    commands[p]->position = p;
    commands[q]->position = q;
  }
}

// Positions may have been left stale by a caller; every order below relies on them.
void syncPositions(Commands& commands) {
  for (uint64_t i = 0; i < commands.size(); ++i) commands[i]->position = i;
}

// Smaller level first; at equal level a copy before a kernel launch; then smaller id.
bool distanceLess(const DistanceData& a, const DistanceData& b) {
  if (a.level != b.level) return a.level < b.level;
  if (a.isKernel != b.isKernel) return !a.isKernel;
  return a.id < b.id;
}

// Records are made in list order, so with synced positions dd[i] describes commands[i]; the lazy
// order relies on this until it sorts dd.
std::vector<DistanceData> distanceData(const Commands& commands) {
  std::vector<DistanceData> dd;
  dd.reserve(commands.size());
  for (const auto& c : commands) dd.push_back({c->position, c->id, c->level, c->isEnqueueNdr()});
  return dd;
}

// Layer starts of a sorted list: every kernel launch and every change of level.
void sortedLayers(const std::vector<DistanceData>& dd, std::vector<uint64_t>& layerIndex) {
  // Index 0 is already in layerIndex, so the scan starts at 1. Levels 0, 0, 0, 1 with a kernel
  // launch third add 2 and 3, then the size 4, which makes the layers 0-1, 2 and 3.
  for (uint64_t j = 1; j < dd.size(); ++j)
    if (dd[j].isKernel || dd[j].level != dd[j - 1].level) layerIndex.push_back(j);
  layerIndex.push_back(dd.size());
}

// The admission walk of the lazy order over dense marks. "clean" remembers nodes whose ungrouped
// ancestors hold no kernel launch: grouping only ever shrinks that set, so the answer stays true
// and later walks stop there.
class AdmissionWalk {
 public:
  AdmissionWalk(const std::vector<std::vector<uint64_t>>& predecessors, const std::vector<uint8_t>& isKernel,
                bool remember)
      : preds_(predecessors), isKernel_(isKernel), stamp_(predecessors.size(), 0), clean_(predecessors.size(), 0),
        remember_(remember) {}

  // Walks breadth-first from s through ungrouped predecessors and fails at the first kernel
  // launch. Grouped commands end a branch, since their group has already taken them.
  bool admit(const std::vector<bool>& grouped, uint64_t s) {
    if (isKernel_[s]) return false;
    if (clean_[s]) return true;
    // A new generation makes all earlier stamps stale without clearing the array.
    ++gen_;
    visited_.clear();
    stamp_[s] = gen_;
    visited_.push_back(s);
    for (size_t head = 0; head < visited_.size(); ++head) {
      for (uint64_t p : preds_[visited_[head]]) {
        if (grouped[p] || stamp_[p] == gen_ || clean_[p]) continue;
        if (isKernel_[p]) return false;
        stamp_[p] = gen_;
        visited_.push_back(p);
      }
    }
    // Only a completed walk may mark its nodes: after a failed one, some visited nodes do have an
    // ungrouped kernel launch above them.
    if (remember_)
      for (uint64_t v : visited_) clean_[v] = 1;
    return true;
  }

 private:
  const std::vector<std::vector<uint64_t>>& preds_;
  const std::vector<uint8_t>& isKernel_;
  std::vector<uint32_t> stamp_;
  std::vector<uint8_t> clean_;
  std::vector<uint64_t> visited_;  // the walk's queue and everything it reached
  uint32_t gen_ = 0;
  bool remember_;
};
}  // namespace

// A value that is neither the lazy nor the topological method falls back to registration order.
ErrorCode CommandSorter::sort(SortMethod method, Commands& commands, std::vector<uint64_t>& layerIndex) {
  if (method == SORT_LAZY_ENQUEUE_ORDER) return lazyEnqueueOrder(commands, layerIndex);
  if (method == SORT_TOPOLOGY) return topologySort(commands, layerIndex);
  return originEnqueueOrder(commands, layerIndex);
}

ErrorCode CommandSorter::originEnqueueOrder(Commands& commands, std::vector<uint64_t>& layerIndex) {
  syncPositions(commands);
  layerIndex.assign(1, 0);
  const uint64_t n = commands.size();
  // Ids are the registration numbers 0..n-1: the target is indexed by id.
  std::vector<EnqueueCmd*> target(n, nullptr);
  // A duplicate or too large id leaves some slot null, so the filled count stays below n and the
  // list keeps its current order.
  for (const auto& c : commands)
    if (c->id < n && !target[c->id]) target[c->id] = c.get();
  size_t filled = 0;
  for (EnqueueCmd* t : target) filled += t != nullptr;
  if (filled == n) reorder(commands, target);
  // Gives each kernel launch a layer of its own, with the copies between launches forming the
  // others: copy, copy, kernel, copy yields 0, 2, 3, 4. The tests on back() prevent an empty layer
  // when a launch comes first, last or right after another.
  for (uint64_t p = 0; p < n; ++p) {
    if (!commands[p]->isEnqueueNdr()) continue;
    if (layerIndex.back() != p) layerIndex.push_back(p);
    layerIndex.push_back(p + 1);
  }
  if (layerIndex.back() != n) layerIndex.push_back(n);
  return GOPT_SUCCESS;
}

// A command's level is above that of each dependency, so sorting by level puts dependencies first.
// The id as last key makes the result independent of the incoming order.
ErrorCode CommandSorter::topologySort(Commands& commands, std::vector<uint64_t>& layerIndex) {
  syncPositions(commands);
  layerIndex.assign(1, 0);
  std::vector<DistanceData> dd = distanceData(commands);
  std::sort(dd.begin(), dd.end(), distanceLess);
  std::vector<EnqueueCmd*> target;
  target.reserve(dd.size());
  // Pointers are collected before anything moves, while d.position still indexes the list.
  for (const DistanceData& d : dd) target.push_back(commands[d.position].get());
  reorder(commands, target);
  sortedLayers(dd, layerIndex);
  return GOPT_SUCCESS;
}

// Builds the kernel marks anew on each call and ignores kernel indexes out of range. The walk
// serves one query, so it has no use for remembering clean nodes.
bool CommandSorter::isValidNode(const std::vector<std::vector<uint64_t>>& predecessors,
                                const std::vector<uint64_t>& kernels, const std::vector<bool>& grouped,
                                uint64_t node) {
  std::vector<uint8_t> isKernel(predecessors.size(), 0);
  for (uint64_t k : kernels)
    if (k < isKernel.size()) isKernel[k] = 1;
  AdmissionWalk walk(predecessors, isKernel, false);
  return walk.admit(grouped, node);
}

ErrorCode CommandSorter::lazyEnqueueOrder(Commands& commands, std::vector<uint64_t>& layerIndex) {
  syncPositions(commands);
  layerIndex.assign(1, 0);
  const uint64_t n = commands.size();
  std::vector<bool> grouped(n, false);
  std::vector<uint64_t> kernels;
  std::vector<uint8_t> isKernel(n, 0);
  for (uint64_t i = 0; i < n; ++i) {
    if (!commands[i]->isEnqueueNdr()) continue;
    kernels.push_back(i);
    isKernel[i] = 1;
  }
  std::vector<DistanceData> dd = distanceData(commands);

  std::vector<std::vector<uint64_t>> predecessors(n), successors(n);
  for (uint64_t i = 0; i < n; ++i)
    for (const EnqueueCmd& d : commands[i]->dependencies) {
      // Edges are held as list positions, valid only until the final reorder.
      predecessors[i].push_back(d.position);
      // A position past the list is refused by the reduction below.
      if (d.position < n) successors[d.position].push_back(i);
    }
  DependencyOptimizer reducer(config_);
  ErrorCode rc = reducer.optimizeDependencies(predecessors, false);
  if (rc == GOPT_SUCCESS) rc = reducer.optimizeDependencies(successors, true);
  if (rc != GOPT_SUCCESS) return GOPT_PASS(rc);

  // One group per kernel launch, breadth-first: its ungrouped ancestors, and the successors of
  // its members that the admission test lets in.
  AdmissionWalk walk(predecessors, isKernel, true);
  std::vector<std::vector<uint64_t>> groups;
  groups.reserve(kernels.size());
  std::vector<uint64_t> frontier, next;
  // Marks are set while the frontier is scanned, so a command reached by two paths is queued once.
  // A launch already taken as another's ancestor still opens its own group and is then listed in
  // both.
  for (uint64_t k : kernels) {
    groups.emplace_back();
    std::vector<uint64_t>& group = groups.back();
    frontier.assign(1, k);
    grouped[k] = true;
    while (!frontier.empty()) {
      next.clear();
      for (uint64_t x : frontier) {
        for (uint64_t p : predecessors[x]) {
          if (grouped[p]) continue;
          next.push_back(p);
          grouped[p] = true;
        }
        for (uint64_t s : successors[x]) {
          if (grouped[s] || !walk.admit(grouped, s)) continue;
          next.push_back(s);
          grouped[s] = true;
        }
      }
      group.insert(group.end(), frontier.begin(), frontier.end());
      frontier.swap(next);
    }
  }

  // Late placement: a member moves up to just before its earliest successor.
  for (const std::vector<uint64_t>& group : groups) {
    // Since a successor's level is at least one higher, this can only raise a member, and it stays
    // below all its successors. A copy at level 0 whose only successor is at level 5 moves to 4,
    // next to the command that uses it.
    for (uint64_t m : group) {
      if (successors[m].empty()) continue;
      uint64_t v = n;
      for (uint64_t s : successors[m]) v = std::min(v, dd[s].level - 1);
      if (v != n) dd[m].level = v;
    }
  }
  // Longest-path levels are below n, so adding n sorts the ungrouped commands behind all groups:
  // with n = 6, level 1 becomes 7. Groups take in every predecessor of their members, so no
  // grouped command is left waiting for a shifted one.
  for (uint64_t i = 0; i < n; ++i)
    if (!grouped[i]) dd[i].level += n;

  std::sort(dd.begin(), dd.end(), distanceLess);
  sortedLayers(dd, layerIndex);
  std::vector<EnqueueCmd*> target;
  target.reserve(n);
  for (const DistanceData& d : dd) target.push_back(commands[d.position].get());
  reorder(commands, target);

  // Built from the full dependency lists and the new positions, so it also covers edges the
  // reduction dropped. On failure the list stays in the new order.
  std::vector<std::vector<uint64_t>> check(n);
  for (uint64_t p = 0; p < n; ++p)
    for (const EnqueueCmd& d : commands[p]->dependencies) check[p].push_back(d.position);
  DependencyChecker checker(config_);
  if (checker.verifyEdge(check) != GOPT_SUCCESS) {
    errorLine(kGoptSource, kLazyVerifyLine, GOPT_CMD_DEPENDENCIES_FAIL);
    return GOPT_CMD_DEPENDENCIES_FAIL;
  }
  return GOPT_SUCCESS;
}

// One pass is enough only if dependencies come before their dependents in the list, because each
// level is read as already final. A predecessor equal to the list size means none.
ErrorCode CommandSorter::updateLongestPath(Commands& commands) {
  for (const auto& c : commands) {
    c->level = 0;
    c->longestPathPredecessor = commands.size();
    findLongestPath(*c);
  }
  return GOPT_SUCCESS;
}

// Only raises the level, so the caller resets it first. The strict comparison keeps the first of
// equal dependencies: levels 2, 4, 4 give level 5 and the second entry as predecessor. The stored
// position is the current one and is not updated by a later reorder.
uint64_t CommandSorter::findLongestPath(EnqueueCmd& cmd) {
  for (const EnqueueCmd& d : cmd.dependencies) {
    if (d.level + 1 > cmd.level) {
      cmd.level = d.level + 1;
      cmd.longestPathPredecessor = d.position;
    }
  }
  return cmd.level;
}

std::string checkOrder(const Commands& commands) {
  for (uint64_t i = 0; i < commands.size(); ++i) {
    if (commands[i]->position != i) return cat("command at index ", i, " has position ", commands[i]->position);
    for (const EnqueueCmd& d : commands[i]->dependencies)
      if (d.position >= i)
        return cat("command id=", commands[i]->id, " at ", i, " waits for id=", d.id, " at ", d.position);
  }
  return "";
}

}  // namespace gopt
