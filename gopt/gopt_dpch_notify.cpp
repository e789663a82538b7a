// The merge and notify sequence of a run: merge groups, the optional post-processing that moves
// wait-compute groups behind the next kernel, and the notify window of 32 entries.
#include <algorithm>

#include "gopt_dpch.h"

namespace gopt {

void DPCHOptimizer::mergeCopyAndGenNotifyDependencies(Commands& commands) {
  clearTables();
  faf_.clear();
  logDebug(config_, kTagEdma, "Command Info Start");
  infoPrepare(commands, true);
  logDebug(config_, kTagEdma, "Command Info End");
  if (option_.isLazyOrder && readRunKey(kKeyMergeCopyEnable) != 0) {
    logDebug(config_, kTagEdma, "Merge Copy Start");
    mergeCopyAndSetNotifyDependencies(commands);
    logDebug(config_, kTagEdma, "Merge Copy End");
    if (readRunKey(kKeyMergeCopyPostProcess) != 0) {
      logDebug(config_, kTagEdma, "Merge Copy Post Processing Start");
      mergeCopyPostProcessing(commands);
      logDebug(config_, kTagEdma, "Merge Copy Post Processing End");
      clearTables();
      infoPrepare(commands, false);
    }
  }
  checkFAFAndReviseNotifyDependencies(commands);
}

void DPCHOptimizer::mergeCopyPostProcessing(Commands& commands) {
  const uint64_t n = commands.size();
  if (groupKeyOf_.size() != n) return;  // no merge groups for this order
  std::vector<uint8_t> waitBit(n);
  std::vector<uint64_t> nextKernel(n, kNoPosition);
  for (uint64_t p = 0; p < n; ++p) waitBit[p] = commands[p]->waitCompute;
  for (uint64_t p = n, next = kNoPosition; p-- > 0;) {
    nextKernel[p] = next;
    if (commands[p]->isEnqueueNdr()) next = p;
  }
  // Groups by the position they notify.
  std::vector<std::vector<uint64_t>> notifying(n);
  for (uint64_t key = 0; key < n; ++key)
    if (hasGroup_[key] && mergeInfo_[key].notifyPosition < n) notifying[mergeInfo_[key].notifyPosition].push_back(key);

  // Visited groups and collected positions of one examination, by generation stamp.
  std::vector<uint32_t> visitedAt(n, 0), collectedAt(n, 0);
  uint32_t stamp = 0;
  std::vector<uint8_t> moved(n, 0);
  std::vector<uint64_t> moveList, visited, collected, work;

  for (uint64_t i = n; i-- > 0;) {
    if (!waitBit[i] || groupKeyOf_[i] == kNoGroup) continue;
    const uint64_t k = nextKernel[i];
    const uint64_t own = groupKeyOf_[i];
    ++stamp;
    visited.assign(1, own);
    visitedAt[own] = stamp;
    collected = mergeInfo_[own].members;
    for (uint64_t m : collected) collectedAt[m] = stamp;
    // The collected list's first entry: the lowest member of the examined group.
    const uint64_t first = *std::min_element(collected.begin(), collected.end());
    bool stop = k == kNoPosition;

    // Which entry is examined first does not change the outcome: a stop moves nothing, and
    // without one every entry is examined.
    work = collected;
    while (!stop && !work.empty()) {
      const uint64_t e = work.back();
      work.pop_back();
      for (uint32_t id : notifyLists_[e]) {
        const uint64_t p = resolve(commands, id, false);
        if (p == kNoPosition || groupKeyOf_[p] == kNoGroup) continue;
        const uint64_t h = groupKeyOf_[p];
        const uint64_t target = mergeInfo_[h].members.back();
        if (target == k) {
          stop = true;
          break;
        }
        if (target > k || visitedAt[h] == stamp) continue;
        visitedAt[h] = stamp;
        visited.push_back(h);
        for (uint64_t m : mergeInfo_[h].members) {
          collected.push_back(m);
          work.push_back(m);
          collectedAt[m] = stamp;
        }
      }
    }

    for (size_t c = 0; !stop && c < collected.size(); ++c) {
      for (uint64_t key : notifying[collected[c]]) {
        for (uint64_t m : mergeInfo_[key].members) {
          for (uint32_t id : notifyLists_[m]) {
            const uint64_t p = resolve(commands, id, false);
            if (p == k || (p < k && p > first && collectedAt[p] != stamp)) {
              stop = true;
              break;
            }
          }
          if (stop) break;
        }
        if (stop) break;
      }
    }

    if (!stop) {
      for (uint64_t key : visited) {
        const uint64_t target = mergeInfo_[key].members.back();
        if (!moved[target]) {
          moved[target] = 1;
          moveList.push_back(target);
        }
      }
      for (uint64_t c : collected) commands[c]->waitCompute = 0;
    }
    for (uint64_t m : mergeInfo_[own].members) waitBit[m] = 0;
  }
  if (moveList.empty()) return;
  std::sort(moveList.begin(), moveList.end());

  // A moved target takes its group's members along, right behind it in their order: they run
  // inside its job, and their descriptors must follow its own.
  std::vector<uint8_t> carried(n, 0);
  for (uint64_t t : moveList)
    for (uint64_t m : mergeInfo_[groupKeyOf_[t]].members)
      if (m != t) carried[m] = 1;

  const bool log = debugEnabled(config_);
  std::vector<uint64_t> order, held;
  order.reserve(n);
  auto place = [&](uint64_t t, uint64_t kernel) {
    std::vector<uint64_t> job = mergeInfo_[groupKeyOf_[t]].members;
    std::sort(job.begin(), job.end());
    for (uint64_t m : job) {
      order.push_back(m);
      if (log)
        logDebug(config_, kTagEdma,
                 cat("Post processing: copy command(jid=", jidText(commandInfo_[m].instanceId),
                     ") will move behind to command(jid=", jidText(commandInfo_[kernel].instanceId), ")"));
    }
  };
  for (uint64_t p = 0; p < n; ++p) {
    if (moved[p]) {
      held.push_back(p);
      continue;
    }
    if (carried[p]) continue;
    order.push_back(p);
    if (!commands[p]->isEnqueueNdr()) continue;
    for (uint64_t t : held) place(t, p);
    held.clear();
  }
  // A moved target always has a kernel behind it; whatever is left keeps its place at the end.
  for (uint64_t t : held) {
    std::vector<uint64_t> job = mergeInfo_[groupKeyOf_[t]].members;
    std::sort(job.begin(), job.end());
    order.insert(order.end(), job.begin(), job.end());
  }

  Commands reordered;
  reordered.reserve(n);
  for (uint64_t p : order) reordered.push_back(std::move(commands[p]));
  commands = std::move(reordered);
  for (uint64_t p = 0; p < n; ++p) commands[p]->position = p;
}

void DPCHOptimizer::checkFAFAndReviseNotifyDependencies(Commands& commands) {
  const uint64_t n = commands.size();
  // The latest command at or before each position that runs on its own.
  std::vector<uint64_t> previousUnmerged(n, kNoPosition);
  for (uint64_t p = 0, last = kNoPosition; p < n; ++p) {
    if (!commands[p]->willMerge) last = p;
    previousUnmerged[p] = last;
  }
  for (uint64_t i = 0; i < n; ++i) {
    EnqueueCmd& c = *commands[i];
    if (!c.isEnqueueCopyBuffer() || c.willMerge || c.notifyList.empty()) {
      c.notifyList.clear();
    } else {
      if (faf_.size() == kFafLimit) {
        const uint64_t s = faf_.front().first, d = faf_.front().second;
        const uint64_t from = std::min(i - 1, d - 1);
        const uint64_t j = previousUnmerged[from];
        if (j != kNoPosition && j > s) {
          faf_.erase(faf_.begin());
          commands[s]->notifyList.assign(1, commandInfo_[j].instanceId);
        }
      }
      if (faf_.size() > kFafLimit - 1) {
        c.notifyList.clear();
      } else {
        auto it = instanceInfo_.find(c.notifyList.front());
        uint64_t t = it == instanceInfo_.end() ? kNoPosition : it->second.position;
        if (t != kNoPosition && commands[t]->willMerge) {
          auto target = instanceInfo_.find(commands[t]->mergedTo);
          t = target == instanceInfo_.end() ? kNoPosition : target->second.position;
          if (t != kNoPosition) c.notifyList.assign(1, commandInfo_[t].instanceId);
        }
        if (t == kNoPosition || t <= i) {
          // A notify that does not point forward would hold a window entry that is never retired.
          logDebug(config_, kTagEdma, "illegal notify command index!");
          c.notifyList.clear();
        } else {
          const std::pair<uint64_t, uint64_t> entry{i, t};
          faf_.insert(std::upper_bound(faf_.begin(), faf_.end(), entry,
                                       [](const auto& a, const auto& b) { return a.second < b.second; }),
                      entry);
        }
      }
    }
    faf_.erase(std::remove_if(faf_.begin(), faf_.end(), [i](const auto& e) { return e.second == i; }), faf_.end());
  }

  for (auto& c : commands)
    for (uint32_t id : c->notifyList) {
      auto it = instanceInfo_.find(id);
      c->notifyKernelList.push_back(it == instanceInfo_.end() ? kCopyKernelNumber
                                                              : commandInfo_[it->second.position].kernelNumber);
    }
  if (!faf_.empty()) logDebug(config_, kTagEdma, "illegal faf setting!");
}

}  // namespace gopt
