// Wait-compute flags, the command tables and copy merge groups.
#include "gopt_dpch.h"

#include <algorithm>

namespace gopt {

// Without isLazyOrder every copy waits. With it, a copy waits only when it depends directly on the
// latest kernel before it: after kernels 1 and 2, a copy that depends on 1 alone gets no flag. The
// flag is only ever set here, not cleared.
void DPCHOptimizer::setWaitCompute(Commands& commands) {
  bool seenKernel = false;
  uint32_t lastKernel = 0;
  for (auto& c : commands) {
    if (c->isEnqueueNdr()) {
      seenKernel = true;
      lastKernel = c->id;
    } else if (c->isEnqueueCopyBuffer()) {
      if (!option_.isLazyOrder) {
        c->waitCompute = 1;
        continue;
      }
      // lastKernel starts at 0, which could equal a real id, so it means nothing until a kernel
      // was seen.
      if (!seenKernel) continue;
      for (const EnqueueCmd& d : c->dependencies)
        if (d.id == lastKernel) {
          c->waitCompute = 1;
          break;
        }
    } else {
      logDebug(config_, kTagEdma, "invalid enqueue command type: unknown!");
    }
  }
}

// Must run before infoPrepare fills the tables again: that method takes positions from the size of
// notifyLists_, so leftover entries would shift them all.
void DPCHOptimizer::clearTables() {
  instanceInfo_.clear();
  commandInfo_.clear();
  notifyLists_.clear();
  mergeInfo_.clear();
  hasGroup_.clear();
  groupKeyOf_.clear();
  openByNotify_.clear();
}

// Works in two passes: the first registers every known command under its instance id, the second
// turns the dependency lists around into notifyLists_, where entry p lists the instances that
// depend on command p. Registering all first lets a dependency be found wherever it stands in the
// list.
void DPCHOptimizer::infoPrepare(Commands& commands, bool print) {
  const bool log = print && debugEnabled(config_);
  commandInfo_.reserve(commands.size());
  notifyLists_.reserve(commands.size());
  instanceInfo_.reserve(commands.size());
  for (const auto& c : commands) {
    const uint64_t position = notifyLists_.size();
    if (knownCommand(*c)) {
      const uint32_t id = commandInstanceId(*c);
      const uint32_t cls = commandClass(*c);
      instanceInfo_[id] = InstanceInfo{cls, commandHseUse(*c), position};
      commandInfo_.push_back(CommandInfo{cls == CLASS_KERNEL ? c->cmdInfo().kernelNumber() : kCopyKernelNumber, id});
      if (log)
        logDebug(config_, kTagEdma,
                 cat("Command(jid=", jidText(id), ") is ",
                     cls == CLASS_KERNEL ? "kernel" : cls == CLASS_GLSU ? "copy(GLSU)" : "copy(EDMA)"));
    } else {
      // An unknown command still takes a slot, so that commandInfo_ and notifyLists_ stay indexed
      // by command position.
      commandInfo_.push_back(CommandInfo{kCopyKernelNumber, 0});
      if (log) logDebug(config_, kTagEdma, "invalid enqueue command type: unknown!");
    }
    notifyLists_.emplace_back();
  }
  for (const auto& c : commands) {
    if (!knownCommand(*c)) logDebug(config_, kTagEdma, "invalid enqueue command type: unknown!");
    const uint32_t self = commandInstanceId(*c);
    for (const EnqueueCmd& d : c->dependencies) {
      auto it = knownCommand(d) ? instanceInfo_.find(commandInstanceId(d)) : instanceInfo_.end();
      if (it == instanceInfo_.end()) {
        logDebug(config_, kTagEdma, "invalid dependency command!");
        continue;
      }
      std::vector<uint32_t>& list = notifyLists_[it->second.position];
      // One command's entries reach a list back to back, so comparing with the last is enough to
      // drop a repeated dependency.
      if (list.empty() || list.back() != self) list.push_back(self);
    }
  }
}

// Turns an instance id into a command position, or kNoPosition when it is not registered. A
// command already marked willMerge stands at its merge target. With useGroups, a grouped command
// stands at the group's last member, which is its lowest position because groups grow while
// positions go down.
uint64_t DPCHOptimizer::resolve(const Commands& commands, uint32_t n, bool useGroups) const {
  auto it = instanceInfo_.find(n);
  if (it == instanceInfo_.end() || it->second.position >= commands.size()) return kNoPosition;
  uint64_t p = it->second.position;
  const EnqueueCmd& c = *commands[p];
  if (c.willMerge) {
    auto target = instanceInfo_.find(c.mergedTo);
    return target == instanceInfo_.end() ? kNoPosition : target->second.position;
  }
  if (useGroups && p < groupKeyOf_.size() && groupKeyOf_[p] != kNoGroup) p = mergeInfo_[groupKeyOf_[p]].members.back();
  return p;
}

// The pointers lead into mergeInfo_ and hold only until that table is cleared or assigned anew.
std::vector<std::pair<uint64_t, const MergeInfo*>> DPCHOptimizer::mergeGroups() const {
  std::vector<std::pair<uint64_t, const MergeInfo*>> out;
  for (uint64_t k = 0; k < mergeInfo_.size(); ++k)
    if (hasGroup_[k]) out.emplace_back(k, &mergeInfo_[k]);
  return out;
}

namespace {
// The bucket of open groups with one notify position, class and wait-compute flag.
uint64_t bucketOf(uint64_t notifyPosition, uint32_t cls, uint8_t waitCompute) {
  // The low bit is the flag, the next two the class, the rest the position: position 5, class 2
  // and a set flag give 40 + 4 + 1 = 45.
  return notifyPosition << 3 | (cls & 3u) << 1 | (waitCompute != 0);
}
}  // namespace

// The key is the position of the group's first member and so its highest one. Positions are
// visited downwards, so keys enter each bucket in falling order and the last is the lowest.
void DPCHOptimizer::openGroup(uint64_t key, MergeInfo group) {
  mergeInfo_[key] = std::move(group);
  hasGroup_[key] = 1;
  MergeInfo& g = mergeInfo_[key];
  for (uint64_t m : g.members) groupKeyOf_[m] = key;
  if (g.open) openByNotify_[bucketOf(g.notifyPosition, g.cls, g.waitCompute)].push_back(key);
}

// The key stays in its bucket; checkAndMerge drops it once it is the last one there.
void DPCHOptimizer::closeGroup(uint64_t key) { mergeInfo_[key].open = false; }

// Puts command i into an open group or a new one. All later positions must be grouped already,
// since the choice rests on where i's dependents ended up.
void DPCHOptimizer::checkAndMerge(Commands& commands, uint64_t i) {
  const EnqueueCmd& c = *commands[i];
  const uint32_t cls = commandClass(c);
  const std::vector<uint32_t>& dependents = notifyLists_[i];
  std::vector<uint64_t>& resolved = resolved_;
  resolved.clear();
  for (uint32_t n : dependents) {
    const uint64_t p = resolve(commands, n, true);
    if (p != kNoPosition) resolved.push_back(p);
  }
  // Kernels, and copies nobody depends on, get a closed group that notifies its own position,
  // which later yields neither a merge nor a notify entry.
  if (resolved.empty() || !c.isEnqueueCopyBuffer()) {
    openGroup(i, MergeInfo{false, i, cls, {i}, c.waitCompute});
    return;
  }
  std::sort(resolved.begin(), resolved.end());
  const bool hse = commandHseUse(c);

  if (!hse) {
    // A group qualifies when every dependent below its notify position is one of its members,
    // and either all dependents lie below it or one lies at it. So only the groups holding a
    // dependent can qualify, and, holding none, the groups notifying the lowest dependent.
    heldKeys_.clear();
    // Two dependents in one group both resolve to its last member and are counted twice, here and
    // in resolved alike, so the counts compared below agree.
    for (uint64_t p : resolved)
      if (p < groupKeyOf_.size() && groupKeyOf_[p] != kNoGroup) heldKeys_.push_back(groupKeyOf_[p]);
    std::sort(heldKeys_.begin(), heldKeys_.end());
    held_.clear();  // group key, dependents it holds
    for (uint64_t key : heldKeys_) {
      if (held_.empty() || held_.back().first != key)
        held_.emplace_back(key, 1);
      else
        ++held_.back().second;
    }
    uint64_t best = kNoGroup;
    for (const auto& h : held_) {
      const MergeInfo& g = mergeInfo_[h.first];
      if (!g.open) continue;
      if (g.cls != CLASS_GLSU && g.cls != CLASS_EDMA) {
        logDebug(config_, kTagEdma, "invalid merge group type!");
        continue;
      }
      if (g.cls != cls || g.waitCompute != c.waitCompute) continue;
      const uint64_t below =
          static_cast<uint64_t>(std::lower_bound(resolved.begin(), resolved.end(), g.notifyPosition) - resolved.begin());
      // For a group notifying 9 and dependents {4, 4, 9} with 4 in the group, below is 2 and the
      // group holds 2, so it passes, and 9 itself is found next. With {3, 4, 9} and 3 outside the
      // group, 2 differs from 1 and the group is refused.
      if (below != h.second) continue;
      if (below == resolved.size() || std::binary_search(resolved.begin(), resolved.end(), g.notifyPosition)) {
        best = h.first;  // the lowest key that qualifies among these
        break;
      }
    }
    auto at = openByNotify_.find(bucketOf(resolved.front(), cls, c.waitCompute));
    if (at != openByNotify_.end()) {
      // Closed groups never reopen, so those at the end can be removed for good; the open key then
      // left at the end is the lowest open one.
      std::vector<uint64_t>& keys = at->second;
      while (!keys.empty() && !mergeInfo_[keys.back()].open) keys.pop_back();
      if (!keys.empty()) best = std::min(best, keys.back());
    }
    if (best != kNoGroup) {
      // i is now the last member and thus the command the others will merge into.
      mergeInfo_[best].members.push_back(i);
      groupKeyOf_[i] = best;
      return;
    }
  }
  // The group notifies its earliest dependent. A copy with commandHseUse set never joins a group,
  // and closing its own keeps others out.
  openGroup(i, MergeInfo{true, resolved.front(), cls, {i}, c.waitCompute});
  if (hse) closeGroup(i);
}

// Closes the groups that hold dependents of i. Merging moves work to the group's lowest position:
// if 7 depends on 5, letting 3 join 7's group later would run 7's copy ahead of 5. The group i
// itself belongs to is spared.
void DPCHOptimizer::closeNotifyGroups(Commands& commands, uint64_t i) {
  const uint64_t mine = i < groupKeyOf_.size() ? groupKeyOf_[i] : kNoGroup;
  // 0 can stand for no group, because key 0 does not exist before position 0, the last one
  // visited.
  const uint64_t own = mine != kNoGroup && mergeInfo_[mine].open ? mine : 0;
  for (uint32_t n : notifyLists_[i]) {
    const uint64_t p = resolve(commands, n, false);
    if (p == kNoPosition || p >= groupKeyOf_.size()) continue;
    const uint64_t key = groupKeyOf_[p];
    if (key == kNoGroup || !mergeInfo_[key].open || key == own || key < p) continue;
    closeGroup(key);
  }
}

// Needs the tables of infoPrepare for the same commands, as they are read by position.
void DPCHOptimizer::mergeCopyAndSetNotifyDependencies(Commands& commands) {
  const uint64_t n = commands.size();
  mergeInfo_.assign(n, MergeInfo{});
  hasGroup_.assign(n, 0);
  groupKeyOf_.assign(n, kNoGroup);
  openByNotify_.clear();
  std::vector<uint64_t> previousKernel(n, kNoPosition);
  for (uint64_t p = 0, last = kNoPosition; p < n; ++p) {
    previousKernel[p] = last;
    if (commands[p]->isEnqueueNdr()) last = p;
  }

  // Going from the last command down groups dependents before the commands they wait for.
  for (uint64_t i = n; i-- > 0;) {
    checkAndMerge(commands, i);
    closeNotifyGroups(commands, i);
    // A kernel also closes the groups waiting on the kernel before it. With kernels at 2 and 5 and
    // a copy at 7 depending on 2, the copy's group closes at 5, so copies at 3 and 4 cannot join
    // it.
    if (commands[i]->isEnqueueNdr() && i > 0 && previousKernel[i] != kNoPosition)
      closeNotifyGroups(commands, previousKernel[i]);
  }

  const bool log = debugEnabled(config_);
  for (uint64_t key = 0; key < n; ++key) {
    if (!hasGroup_[key]) continue;
    const MergeInfo& g = mergeInfo_[key];
    // The lowest member is the target. If copy 6 opened a group notifying 8 and copy 4 joined, 6
    // is marked to merge into 4 and only 4 notifies 8.
    const uint64_t t = g.members.back();
    const uint32_t targetId = commandInfo_[t].instanceId;
    for (size_t m = 0; m + 1 < g.members.size(); ++m) {
      EnqueueCmd& member = *commands[g.members[m]];
      member.willMerge = 1;
      member.mergedTo = targetId;
      if (log)
        logDebug(config_, kTagEdma,
                 cat("Copy command(jid=", jidText(commandInfo_[g.members[m]].instanceId), ") will merge to command(jid=",
                     jidText(targetId), ")"));
    }
    if (t < g.notifyPosition)
      commands[t]->notifyList.push_back(commandInfo_[g.notifyPosition].instanceId);
    else if (t > g.notifyPosition)
      logDebug(config_, kTagEdma, "illegal notify command index!");
  }
}

}  // namespace gopt
