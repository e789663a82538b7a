// Kernel preload planning: which kernels stay resident in the code location, and whether the
// others run through the two alternating code buffers or from DRAM.
#include <algorithm>
#include <limits>

#include "gopt_dmagen.h"

namespace gopt {

namespace {
// A key past the end counts as absent, so a default-constructed KeySet is a valid empty set.
bool inSet(const KeySet& set, uint32_t key) { return key < set.size() && set[key]; }
// Value 0 takes a key out again, which priorityFillUp() uses to undo a trial.
void putIn(KeySet& set, uint32_t key, uint8_t value) {
  if (set.size() <= key) set.resize(key + 1, 0);
  set[key] = value;
}
// The others are the kernels that would have to share the two alternating buffers.
bool isOther(const KeySet& resident, const KeySet& giveUp, uint32_t key) {
  return !inSet(resident, key) && !inSet(giveUp, key);
}
// Stops at the maximum instead of wrapping, so a huge sum can never look as if it fits.
uint64_t satAdd(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}
}  // namespace

std::string KernelKeys::keyText(const Kernel& kernel) { return kernel.name + ":" + std::to_string(kernel.id); }

// Two Kernel objects with the same name and id share one key. The address is only a shortcut past
// building the text, so a kernel must stay at its address while the table is in use.
uint32_t KernelKeys::add(const Kernel& kernel) {
  auto hit = byKernel_.find(&kernel);
  if (hit != byKernel_.end()) return hit->second;
  std::string text = keyText(kernel);
  auto [it, added] = byText_.emplace(text, size());
  if (added) texts_.push_back(std::move(text));
  byKernel_.emplace(&kernel, it->second);
  return it->second;
}

uint32_t KernelKeys::find(const Kernel& kernel) const {
  auto hit = byKernel_.find(&kernel);
  if (hit != byKernel_.end()) return hit->second;
  auto it = byText_.find(keyText(kernel));
  return it == byText_.end() ? kNoKey : it->second;
}

// Records one sequence entry per launch and one table row per key: launches A, B, A give the
// sequence 0, 1, 0 and the counts 2, 1.
void DescriptorGen::prepareKernelLoad(SimpleAlloc& alloc, const Commands& commands, LaunchSequence& launchSequence,
                                      LoadTable& loadTable, const std::string& location) {
  for (const auto& c : commands) {
    if (!c->isEnqueueNdr()) continue;
    NDR& ndr = static_cast<NDR&>(*c);
    // Launches that an earlier location took have this flag cleared, so a later location plans
    // only what is left.
    if (!ndr.codeInDram) continue;
    const uint32_t key = loadTable.keys.add(ndr.kernel);
    ndr.alignedCodeSize = alloc.getAlignedSize(ndr.kernel.programSize, location);
    launchSequence.push_back(key);
    // Keys are handed out in rising order, so a key equal to the row count is new and needs its
    // row now. This keeps the rows indexed by key.
    if (key == loadTable.launchCount.size()) {
      loadTable.launchCount.push_back(1);
      loadTable.alignedSize.push_back(ndr.alignedCodeSize);
    } else {
      loadTable.launchCount[key] += 1;
    }
  }
}

// Finds the sizes of the two buffers by replaying the launches. With sizes A=100, B=60, C=80 and
// the sequence A B B C A, ping gets A and C, pong gets B and A, and both end at 100.
void DescriptorGen::countPingPong(const LaunchSequence& launchSequence, const LoadTable& loadTable, uint64_t& ping,
                                  uint64_t& pong, const KeySet& resident, const KeySet& giveUp) {
  ping = pong = 0;
  uint32_t others = 0;
  for (uint32_t k = 0; k < loadTable.keys.size() && others < 3; ++k) others += isOther(resident, giveUp, k);
  // Fewer than three other kernels leave both sizes at 0, which callers read as no alternating
  // buffers.
  if (others < 3) return;
  bool toPing = true;
  uint32_t previous = kNoKey;
  for (uint32_t key : launchSequence) {
    if (!isOther(resident, giveUp, key)) continue;
    // A kernel launched again is still in its buffer, so the turn does not change. Resident
    // launches in between are skipped above and do not break such a repeat.
    if (key != previous) {
      uint64_t& buffer = toPing ? ping : pong;
      buffer = std::max(buffer, loadTable.alignedSize[key]);
      toPing = !toPing;
    }
    previous = key;
  }
}

// Gives up one more kernel, the one with the largest code, and among equals the one launched
// least. Sizes 200, 200, 100 with counts 3, 1, 5 choose key 1. False means that no other kernel
// with code is left.
bool DescriptorGen::giveUpOnes(const LoadTable& loadTable, const KeySet& resident, KeySet& giveUp) {
  uint32_t chosen = kNoKey;
  for (uint32_t k = 0; k < loadTable.keys.size(); ++k) {
    if (!isOther(resident, giveUp, k) || loadTable.alignedSize[k] == 0) continue;
    if (chosen == kNoKey || loadTable.alignedSize[k] > loadTable.alignedSize[chosen] ||
        (loadTable.alignedSize[k] == loadTable.alignedSize[chosen] &&
         loadTable.launchCount[k] < loadTable.launchCount[chosen]))
      chosen = k;  // a full tie keeps the key launched first
  }
  if (chosen == kNoKey) return false;
  putIn(giveUp, chosen, 1);
  return true;
}

// Makes kernels resident greedily while they fit into capacity. With withPingPong set, the space
// left must also hold both buffers after each accepted kernel; the caller has to pass ping and
// pong already counted for the given sets.
void DescriptorGen::priorityFillUp(const LaunchSequence& launchSequence, const LoadTable& loadTable,
                                   bool withPingPong, uint64_t capacity, uint64_t& ping, uint64_t& pong,
                                   KeySet& resident, const KeySet& giveUp) {
  std::vector<uint32_t> candidates;
  for (uint32_t k = 0; k < loadTable.keys.size(); ++k)
    if (isOther(resident, giveUp, k)) candidates.push_back(k);
  // Most launched first, then the smaller code, then the key launched first.
  std::sort(candidates.begin(), candidates.end(), [&](uint32_t a, uint32_t b) {
    if (loadTable.launchCount[a] != loadTable.launchCount[b])
      return loadTable.launchCount[a] > loadTable.launchCount[b];
    if (loadTable.alignedSize[a] != loadTable.alignedSize[b]) return loadTable.alignedSize[a] < loadTable.alignedSize[b];
    return a < b;
  });
  uint64_t remaining = capacity;
  // ping and pong always belong to the current resident set, but are only counted again where
  // bounds cannot decide: every other key lands in one of the buffers, and with three or more
  // keys both buffers get one, so the sum lies between max + min and 2 max of the others' sizes.
  bool counted = true;
  for (uint32_t k : candidates) {
    const uint64_t size = loadTable.alignedSize[k];
    // A kernel that is too large is passed over, not the end of the walk: a smaller one further
    // down may still fit.
    if (size > remaining) continue;
    // Entered on trial, so that the others counted below no longer include it.
    putIn(resident, k, 1);
    if (!withPingPong) {
      remaining -= size;
      continue;
    }
    uint32_t others = 0;
    uint64_t largest = 0, smallest = std::numeric_limits<uint64_t>::max();
    for (uint32_t o = 0; o < loadTable.keys.size(); ++o) {
      if (!isOther(resident, giveUp, o)) continue;
      ++others;
      largest = std::max(largest, loadTable.alignedSize[o]);
      smallest = std::min(smallest, loadTable.alignedSize[o]);
    }
    const uint64_t left = remaining - size;
    if (others < 3) {
      ping = pong = 0;
      counted = true;
      remaining = left;
      continue;
    }
    // With others of 300, 200 and 100, 600 left is enough in any case and less than 400 never is;
    // only between these bounds are the launches replayed. Accepting here leaves ping and pong out
    // of date, hence the cleared flag.
    if (left >= satAdd(largest, largest)) {
      counted = false;
      remaining = left;
      continue;
    }
    if (left < satAdd(largest, smallest)) {
      putIn(resident, k, 0);
      continue;
    }
    // The sizes without this kernel are needed first, since a rejection below puts them back.
    if (!counted) {
      putIn(resident, k, 0);
      countPingPong(launchSequence, loadTable, ping, pong, resident, giveUp);
      putIn(resident, k, 1);
    }
    const uint64_t savedPing = ping, savedPong = pong;
    countPingPong(launchSequence, loadTable, ping, pong, resident, giveUp);
    if (left < satAdd(ping, pong)) {
      ping = savedPing;
      pong = savedPong;
      putIn(resident, k, 0);
    } else {
      remaining = left;
    }
    counted = true;
  }
  if (!counted) countPingPong(launchSequence, loadTable, ping, pong, resident, giveUp);
}

// Plans each location in turn and writes the result into the launches. Only the last location may
// use alternating buffers; the ones before it take resident kernels only.
void DescriptorGen::markPreLoadKernel(SimpleAlloc& alloc, Commands& commands, const std::vector<std::string>& locations,
                                      std::string& chosenLocation, uint64_t& ping, uint64_t& pong) {
  for (size_t l = 0; l < locations.size(); ++l) {
    const std::string& location = locations[l];
    const uint64_t capacity = alloc.remaining(location);
    LaunchSequence launchSequence;
    LoadTable loadTable;
    prepareKernelLoad(alloc, commands, launchSequence, loadTable, location);
    KeySet resident, giveUp;
    priorityFillUp(launchSequence, loadTable, false, capacity, ping, pong, resident, giveUp);
    if (l + 1 == locations.size()) {
      chosenLocation = location;
      KeySet resident2, giveUp2;
      uint64_t ping2 = 0, pong2 = 0;
      // Each round gives up one kernel until the two buffers fit, so the fill-up that follows
      // starts from a plan that holds.
      for (;;) {
        countPingPong(launchSequence, loadTable, ping2, pong2, resident2, giveUp2);
        if (capacity >= satAdd(ping2, pong2)) break;
        // Keys without code are never given up: should only they be left, stop rather than loop.
        if (!giveUpOnes(loadTable, resident2, giveUp2)) break;
      }
      priorityFillUp(launchSequence, loadTable, true, capacity, ping2, pong2, resident2, giveUp2);
      // Launches the second plan runs from a code location beyond the first plan's resident
      // ones; counted in 32 bits, so a key in both sets wraps and takes the second plan.
      uint32_t pending = static_cast<uint32_t>(launchSequence.size());
      for (uint32_t k = 0; k < loadTable.keys.size(); ++k) {
        if (inSet(giveUp2, k)) pending -= loadTable.launchCount[k];
        if (inSet(resident, k)) pending -= loadTable.launchCount[k];
      }
      // With 10 launches, 6 of them resident in the first plan, giving up 4 leaves 0 and the first
      // plan stays; giving up 1 leaves 3 and the second plan wins.
      if (pending != 0) {
        ping = ping2;
        pong = pong2;
        resident.swap(resident2);
        giveUp.swap(giveUp2);
      }
    }
    for (const auto& c : commands) {
      if (!c->isEnqueueNdr()) continue;
      NDR& ndr = static_cast<NDR&>(*c);
      const uint32_t key = loadTable.keys.find(ndr.kernel);
      if (key == kNoKey || inSet(giveUp, key)) continue;
      if (inSet(resident, key)) {
        ndr.codeInDram = 0;
        ndr.resident = 1;
        // Resident launches are settled even when both buffers are 0. A launch that is neither
        // resident nor covered by two buffers of nonzero size keeps running from DRAM.
        ndr.codeLocation = location;
      } else if (ping != 0 && pong != 0) {
        ndr.codeInDram = 0;
        ndr.codeLocation = location;
      }
    }
  }
}

}  // namespace gopt
