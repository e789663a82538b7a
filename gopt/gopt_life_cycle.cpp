/*
 * Works out, for each plain L1 buffer, where its use begins and ends in the current command order.
 * mergeLifeCyleRange() walks the life map and hands a buffer's start and end commands to
 * findUses(), which keeps at most one position each for copies that read it, copies that write it
 * and kernels. The commands must already carry the positions of the order in question, and a
 * buffer's old ranges are dropped before new ones are filled in. The list scan_ is scratch shared
 * by these calls, so one object cannot serve two walks at once.
 */
#include "gopt_life_cycle.h"

#include <algorithm>
#include <functional>

namespace gopt {

namespace {
constexpr const char* kGoptSource = "gopt/gopt_life_cycle";
constexpr int kInvalidRangeLine = 64;

// A name of the list is the buffer, or a registered buffer whose parent is the buffer.
bool touches(const std::vector<std::string>& names, const std::string& buffer, const BufferMap& buffers) {
  for (const std::string& n : names) {
    if (n == buffer) return true;
    const MemBuffer* b = buffers.find(n);
    if (b && b->parent == buffer) return true;
  }
  return false;
}
}  // namespace

void LifeCycleManager::findUses(const std::vector<std::reference_wrapper<EnqueueCmd>>& cmds, bool ascending,
                                const std::string& name, const BufferMap& buffers, std::vector<uint64_t>& out) {
  scan_.clear();
  scan_.reserve(cmds.size());
  for (const EnqueueCmd& c : cmds) scan_.emplace_back(c.position, &c);
  // Equal positions are one command: the order among them does not matter.
  if (ascending)
    std::sort(scan_.begin(), scan_.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
  else
    std::sort(scan_.begin(), scan_.end(),
              [](const auto& a, const auto& b) { return a.first > b.first; });
  enum { READ, WRITE, KERNEL };
  bool found[3] = {false, false, false};
  uint64_t at[3] = {0, 0, 0};
  for (const auto& [position, cmd] : scan_) {
    // A kernel launch in the list counts without a look at its arguments; only copies are matched
    // by buffer name.
    if (cmd->isEnqueueNdr()) {
      if (!found[KERNEL]) found[KERNEL] = true, at[KERNEL] = position;
    } else if (cmd->isEnqueueCopyBuffer()) {
      const CopyBuffer& copy = static_cast<const CopyBuffer&>(*cmd);
      if (!found[READ] && touches(copy.sources, name, buffers)) found[READ] = true, at[READ] = position;
      if (!found[WRITE] && touches(copy.destinations, name, buffers)) found[WRITE] = true, at[WRITE] = position;
    }
    if (found[READ] && found[WRITE] && found[KERNEL]) break;
  }
  // Scanned upwards, a reading copy at 4, a kernel at 7 and a reading copy at 2 give 2, then 7.
  for (int k : {READ, WRITE, KERNEL})
    if (found[k]) out.push_back(at[k]);
}

ErrorCode LifeCycleManager::mergeLifeCyleRange(const Commands& commands, const BufferMap& buffers,
                                               LifeMap& lifeMap) {
  // Positions are read from the start and end commands themselves, which belong to the list.
  (void)commands;
  for (auto& [name, life] : lifeMap) {
    const MemBuffer* b = buffers.find(name);
    // Constant pools and kernel arguments have other L1 types by now, so their ranges stay
    // untouched.
    if (!b || b->type != BUFFER_L1) continue;
    life.ranges.assign(1, EventRange{});
    EventRange& range = life.ranges.back();
    findUses(life.starts, true, name, buffers, range.begins);
    findUses(life.ends, false, name, buffers, range.ends);
    // Buffers walked before the failing one keep their new ranges.
    if (range.begins.empty() || range.ends.empty()) {
      errorLine(kGoptSource, kInvalidRangeLine, GOPT_INVALID_EVENT);
      logError(config_, kTagRuntime, "mergeLifeCyleRange", GOPT_INVALID_EVENT, "invalid event life cycle!");
      return GOPT_INVALID_EVENT;
    }
    // The front of begins is then the earliest begin, and the front of ends the latest end.
    std::sort(range.begins.begin(), range.begins.end());
    std::sort(range.ends.begin(), range.ends.end(), std::greater<uint64_t>());
  }
  return GOPT_SUCCESS;
}

void LifeCycleManager::clear() {
  scan_.clear();
  scan_.shrink_to_fit();
}

}  // namespace gopt
