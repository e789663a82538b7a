/*
 * Hands out address ranges of L1 to named buffers and takes them back. An allocation removes a
 * whole block from the free list, cuts the aligned range out of it, gives the leftovers back or
 * keeps one as a reserve, and records the result in the use map; freeing undoes this from the
 * recorded reserves. System ranges are cut out of the free list at fixed offsets, while
 * sub-buffers live only in the use map and hold their parent through its reference count. The
 * capacity is 0 until setupInfo runs, so that call comes first.
 */
#include "l1_alloc.h"

#include <algorithm>
#include <iterator>

namespace gopt {

namespace {
constexpr const char* kGoptSource = "gopt/l1_alloc";
// The line that reports a system range that cannot be put back after a reset.
constexpr int kResetLine = 514;

// The mask only works when a is a power of two, which allocBuffer checks before either helper
// runs. For example, alignUp(0x1001, 0x100) gives 0x1100 and alignDown gives 0x1000.
uint64_t alignUp(uint64_t x, uint64_t a) { return (x + a - 1) & ~(a - 1); }
uint64_t alignDown(uint64_t x, uint64_t a) { return x & ~(a - 1); }
bool isPowerOfTwo(uint64_t a) { return a != 0 && (a & (a - 1)) == 0; }
}  // namespace

// ---- Free list ----------------------------------------------------------------------------------

bool L1FreeList::fits(const L1MemBlock& b, uint64_t size, uint64_t alignment) {
  // Bytes lost before the first aligned address: with begin 0x10 and alignment 0x40 this is 0x30,
  // so a block of 0x100 bytes can serve at most 0xD0.
  uint64_t padding = alignUp(b.begin, alignment) - b.begin;
  // Subtraction form: size + padding could wrap for a size near 2^64.
  return b.size >= padding && b.size - padding >= size;
}

// Takes the lowest block that fits and removes all of it, not just the requested part, so the
// caller has to release the ends it does not use. On failure neither the list nor *out changes.
bool L1FreeList::popFrontFirstFit(uint64_t size, uint64_t alignment, L1MemBlock* out) {
  for (size_t i = 0; i < blocks_.size(); ++i) {
    if (!fits(blocks_[i], size, alignment)) continue;
    *out = blocks_[i];
    blocks_.erase(blocks_.begin() + static_cast<std::ptrdiff_t>(i));
    freeBytes_ -= out->size;
    return true;
  }
  return false;
}

// Same contract, searching from the highest address. The fit test measures padding at the front,
// yet it also holds for placement at the end: if one aligned start fits, the highest aligned start
// that fits is not below it.
bool L1FreeList::popBackFirstFit(uint64_t size, uint64_t alignment, L1MemBlock* out) {
  // The decrement sits in the condition so that the unsigned index reaches 0 in the body and the
  // loop still ends.
  for (size_t i = blocks_.size(); i-- > 0;) {
    if (!fits(blocks_[i], size, alignment)) continue;
    *out = blocks_[i];
    blocks_.erase(blocks_.begin() + static_cast<std::ptrdiff_t>(i));
    freeBytes_ -= out->size;
    return true;
  }
  return false;
}

// Cuts [offset, offset + size) out of the free blocks. Cutting [40, 60) from a free [0, 100)
// leaves [0, 40) and a new tail [60, 100).
void L1FreeList::removeManualSpace(uint32_t offset, uint64_t size) {
  const uint64_t start = offset;
  const uint64_t end = start + size;
  // Tails wait here because a push_back inside the loop could move the blocks being iterated over.
  std::vector<L1MemBlock> noted;
  for (L1MemBlock& blk : blocks_) {
    const uint64_t b = blk.begin;
    const uint64_t e = b + blk.size;
    if (b >= start && b < end) {
      if (e > end) {
        blk.begin = static_cast<uint32_t>(end);
        blk.size = e - end;
      } else {
        // Size 0 marks a block that lies wholly in the range; coalesce erases it afterwards.
        blk.begin = 0;
        blk.size = 0;
      }
    } else if (b < start && start < e) {
      blk.size = start - b;
      if (e > end) {
        L1MemBlock tail;
        tail.begin = static_cast<uint32_t>(end);
        tail.size = e - end;
        noted.push_back(tail);
      }
    }
  }
  for (const L1MemBlock& blk : noted) {
    blocks_.push_back(blk);
    coalesce();
  }
  // Needed even when there are no tails, to drop the blocks emptied above.
  coalesce();
  freeBytes_ = 0;
  for (const L1MemBlock& blk : blocks_) freeBytes_ += blk.size;
}

// Restores the order and merging that release depends on: sorted by address, no empty blocks, no
// two blocks that touch.
void L1FreeList::coalesce() {
  std::sort(blocks_.begin(), blocks_.end(), [](const L1MemBlock& a, const L1MemBlock& b) {
    return a.begin != b.begin ? a.begin < b.begin : a.size < b.size;
  });
  size_t i = 0;
  while (i < blocks_.size()) {
    if (blocks_[i].size == 0) {
      blocks_.erase(blocks_.begin() + static_cast<std::ptrdiff_t>(i));
      continue;
    }
    if (i + 1 < blocks_.size() && blocks_[i].begin + blocks_[i].size == blocks_[i + 1].begin) {
      blocks_[i].size += blocks_[i + 1].size;
      blocks_.erase(blocks_.begin() + static_cast<std::ptrdiff_t>(i + 1));
      // Stays on the same block, since the grown one may touch the next as well: [0, 16), [16, 32)
      // and [32, 48) collapse into [0, 48).
      continue;
    }
    ++i;
  }
}

void L1FreeList::reset() {
  blocks_.clear();
  L1MemBlock all;
  all.size = capacity_;
  // A capacity of 0 leaves the list empty, because the list must not hold an empty block.
  if (capacity_ != 0) blocks_.push_back(all);
  freeBytes_ = capacity_;
}

// The range must not overlap a block that is already free; this is not checked here.
void L1FreeList::release(uint64_t begin, uint64_t size) {
  // allocBuffer passes its leftovers without testing them for 0.
  if (size == 0) return;
  // The list is sorted and merged between operations, so the block goes to its place and joins
  // its neighbours: the same result as appending and coalescing, without the sort.
  auto pos = std::lower_bound(blocks_.begin(), blocks_.end(), begin,
                              [](const L1MemBlock& b, uint64_t at) { return b.begin < at; });
  freeBytes_ += size;
  const bool joinsPrevious = pos != blocks_.begin() && std::prev(pos)->begin + std::prev(pos)->size == begin;
  const bool joinsNext = pos != blocks_.end() && begin + size == pos->begin;
  if (joinsPrevious) {
    auto prev = std::prev(pos);
    prev->size += size;
    // The range closes the gap exactly: with [0, 16) and [32, 64) free, releasing [16, 32) leaves
    // one block [0, 64).
    if (joinsNext) {
      prev->size += pos->size;
      blocks_.erase(pos);
    }
    return;
  }
  if (joinsNext) {
    // Growing the next block downwards keeps the list sorted, as its new begin still lies above
    // the previous block.
    pos->begin = static_cast<uint32_t>(begin);
    pos->size += size;
    return;
  }
  L1MemBlock blk;
  blk.begin = static_cast<uint32_t>(begin);
  blk.size = size;
  blocks_.insert(pos, std::move(blk));
}

// ---- Use map ------------------------------------------------------------------------------------

bool L1UseMap::insert(const std::string& name, const L1MemBlock& block) {
  // emplace leaves an existing entry as it is, so a duplicate name changes neither the sequence
  // number nor the system total.
  bool added = used_.emplace(name, Entry{block, nextSeq_}).second;
  if (!added) return false;
  ++nextSeq_;
  if (block.isSystem) systemBytes_ += block.size;
  return true;
}

// The pointer leads into the map and stays valid until that entry is erased; inserting other names
// does not move it.
L1MemBlock* L1UseMap::find(const std::string& name) {
  auto it = used_.find(name);
  return it == used_.end() ? nullptr : &it->second.block;
}

const L1MemBlock* L1UseMap::find(const std::string& name) const {
  auto it = used_.find(name);
  return it == used_.end() ? nullptr : &it->second.block;
}

bool L1UseMap::free(const std::string& name, L1MemBlock* out) {
  auto it = used_.find(name);
  if (it == used_.end()) return false;
  if (out) *out = it->second.block;
  if (it->second.block.isSystem) systemBytes_ -= it->second.block.size;
  used_.erase(it);
  return true;
}

// nextSeq_ is not reset: inOrder only needs the numbers to rise.
void L1UseMap::clear() {
  used_.clear();
  systemBytes_ = 0;
}

void L1UseMap::calculateUsage(const std::vector<std::string>& names, uint64_t& named, uint64_t& system) const {
  named = 0;
  system = 0;
  // A name listed twice counts once: deduplicate by entry.
  std::vector<const L1MemBlock*> found;
  found.reserve(names.size());
  for (const std::string& n : names)
    if (const L1MemBlock* b = find(n)) found.push_back(b);
  // Equal pointers must be adjacent for unique to remove them.
  std::sort(found.begin(), found.end());
  found.erase(std::unique(found.begin(), found.end()), found.end());
  for (const L1MemBlock* b : found) {
    named += b->size;
    if (b->isSystem) system += b->size;
  }
}

// The hash map has no useful order, so entries are sorted by sequence number. The names are
// copies, but the block pointers last only as long as their entries.
std::vector<std::pair<std::string, const L1MemBlock*>> L1UseMap::inOrder() const {
  std::vector<std::pair<uint64_t, std::pair<std::string, const L1MemBlock*>>> tmp;
  tmp.reserve(used_.size());
  for (const auto& [name, e] : used_) tmp.push_back({e.seq, {name, &e.block}});
  std::sort(tmp.begin(), tmp.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::pair<std::string, const L1MemBlock*>> out;
  out.reserve(tmp.size());
  for (auto& t : tmp) out.push_back(std::move(t.second));
  return out;
}

// ---- Allocator ----------------------------------------------------------------------------------

void L1Alloc::setupInfo(const OZEL2Info& info) {
  info_ = info;
  freeList_.setCapacity(info.l1Capacity);
  // Must follow setCapacity, because the reset builds its single free block from the capacity.
  clear();
}

// Forgets system ranges too; reset is the call that keeps them.
void L1Alloc::clear() {
  freeList_.reset();
  useMap_.clear();
}

// Every failure returns before anything has changed, so a rejected request leaves both the free
// list and the use map as they were. offset may be null.
ErrorCode L1Alloc::allocBuffer(const std::string& name, uint64_t size, uint64_t alignment, uint32_t* offset,
                               L1AllocType kind) {
  if (size == 0) return GOPT_INVALID_VALUE;
  if (useMap_.contains(name)) return GOPT_INVALID_BUFFER;
  if (!isPowerOfTwo(alignment)) return GOPT_INVALID_VALUE;
  const bool back = kind == L1_ALLOC_BACK || kind == L1_ALLOC_BACK_RESERVE;
  const bool front = kind == L1_ALLOC_FRONT || kind == L1_ALLOC_FRONT_RESERVE;
  if (!back && !front) return GOPT_L1_ALLOC_FAIL;
  L1MemBlock b;
  if (back ? !freeList_.popBackFirstFit(size, alignment, &b) : !freeList_.popFrontFirstFit(size, alignment, &b))
    return GOPT_L1_ALLOC_FAIL;
  const uint64_t blockEnd = static_cast<uint64_t>(b.begin) + b.size;
  // For a free block [0x10, 0x100), size 0x30 and alignment 0x40, the front start is 0x40 and the
  // back start is alignDown(0xD0) = 0xC0.
  const uint64_t start = back ? alignDown(blockEnd - size, alignment) : alignUp(b.begin, alignment);

  L1MemBlock used;
  used.begin = static_cast<uint32_t>(start);
  used.size = size;
  const uint64_t frontSlack = start - b.begin;
  const uint64_t backSlack = blockEnd - (start + size);
  // A reserve kind keeps only the gap on its own side. In the example above, the front reserve
  // holds 0x30 bytes and the 0x90 bytes behind the buffer become free again.
  if (kind == L1_ALLOC_FRONT_RESERVE)
    used.frontReserve = frontSlack;
  else
    freeList_.release(b.begin, frontSlack);
  if (kind == L1_ALLOC_BACK_RESERVE)
    used.backReserve = backSlack;
  else
    freeList_.release(start + size, backSlack);
  useMap_.insert(name, used);
  if (offset) *offset = used.begin;
  return GOPT_SUCCESS;
}

// Takes nothing from the free list. The entry records the parent's begin plus offset, but *out
// receives the parent's begin alone. System ranges and other sub-buffers are refused as parents,
// so nesting is one level deep.
ErrorCode L1Alloc::addSubBuffer(const std::string& name, uint64_t size, const std::string& parent, uint64_t offset,
                                uint32_t* out) {
  if (size == 0) return GOPT_INVALID_VALUE;
  if (useMap_.contains(name)) return GOPT_INVALID_BUFFER;
  L1MemBlock* p = useMap_.find(parent);
  if (!p || p->isSystem || !p->parent.empty()) return GOPT_INVALID_BUFFER;
  L1MemBlock sub;
  sub.begin = static_cast<uint32_t>(p->begin + offset);
  sub.size = size;
  sub.parent = parent;
  const uint32_t parentBegin = p->begin;
  // Makes freeBuffer refuse the parent until this sub-buffer has been freed.
  p->refCount += 1;
  useMap_.insert(name, sub);
  if (out) *out = parentBegin;
  return GOPT_SUCCESS;
}

ErrorCode L1Alloc::addSystemBuffer(const std::string& name, uint64_t size, uint32_t offset) {
  // size is tested first so that capacity() - size cannot wrap. With capacity 100 and size 30, the
  // highest offset accepted is 70.
  if (size == 0 || size > capacity() || offset > capacity() - size) return GOPT_INVALID_VALUE;
  if (useMap_.contains(name)) return GOPT_INVALID_BUFFER;
  freeList_.removeManualSpace(offset, size);
  L1MemBlock sys;
  sys.begin = offset;
  sys.size = size;
  sys.isSystem = true;
  useMap_.insert(name, sys);
  return GOPT_SUCCESS;
}

ErrorCode L1Alloc::freeBuffer(const std::string& name) {
  const L1MemBlock* b = useMap_.find(name);
  // A count of 1 means that no sub-buffer is left; system ranges cannot be freed by name.
  if (!b || b->isSystem || b->refCount != 1) return GOPT_INVALID_BUFFER;
  // A copy is needed because erasing the entry ends b, while its parent name and reserves are
  // still used below.
  L1MemBlock gone;
  useMap_.free(name, &gone);
  if (!gone.parent.empty()) {
    if (L1MemBlock* p = useMap_.find(gone.parent)) p->refCount -= 1;
    return GOPT_SUCCESS;
  }
  // Gives back the reserve together with the buffer: begin 0x40, size 0x30 and front reserve 0x30
  // release [0x10, 0x70).
  freeList_.release(gone.begin - gone.frontReserve, gone.frontReserve + gone.size + gone.backReserve);
  return GOPT_SUCCESS;
}

// Drops ordinary buffers and sub-buffers and puts the system ranges back in the order they were
// first added. It stops at the first range that fails, with the earlier ones already in place.
ErrorCode L1Alloc::reset() {
  struct Range {
    std::string name;
    uint32_t offset;
    uint64_t size;
  };
  // Holds copies, since clear destroys the entries that inOrder points to.
  std::vector<Range> ranges;
  for (const auto& [name, blk] : useMap_.inOrder())
    if (blk->isSystem) ranges.push_back({name, blk->begin, blk->size});
  clear();
  for (const Range& r : ranges) {
    ErrorCode rc = addSystemBuffer(r.name, r.size, r.offset);
    if (rc != GOPT_SUCCESS) {
      errorLine(kGoptSource, kResetLine, rc);
      return rc;
    }
  }
  return GOPT_SUCCESS;
}

void L1Alloc::calculateUsage(const std::vector<std::string>& names, uint64_t& other, uint64_t& named,
                             uint64_t& system, uint64_t& free) const {
  uint64_t namedSystem = 0;
  useMap_.calculateUsage(names, named, namedSystem);
  free = freeList_.freeBytes();
  // named already includes the listed system entries, so they are taken out here. With capacity
  // 1000, 600 free, 150 named and 200 system bytes of which 50 are named, system becomes 150 and
  // other 100.
  system = useMap_.systemBytes() - namedSystem;
  other = capacity() - named - system - free;
}

void L1Alloc::display(bool verbose) const {
  if (!verbose && !debugEnabled(config_)) return;
  const uint64_t free = freeList_.freeBytes();
  logDebugRaw(kTagRuntime, "");
  logDebugRaw(kTagRuntime, " ---- FreeList ---- ");
  logDebugRaw(kTagRuntime, cat("  (used: ", capacity() - free, ", free:", free, ")"));
  std::string lines;
  for (const L1MemBlock& b : freeList_.blocks()) {
    if (!lines.empty()) lines += "\n";
    lines += cat("  BeginAddr=0x", hex(b.begin), ", EndAddr=0x", hex(b.begin + b.size), ", Size=", b.size);
  }
  if (!lines.empty()) logDebugRaw(kTagRuntime, lines);

  struct Item {
    uint64_t start;
    uint64_t size;
    std::string name;
  };
  std::vector<Item> items;
  // Reserves get lines of their own, so the dump accounts for bytes that are neither free nor part
  // of a buffer.
  for (const auto& [name, b] : useMap_.inOrder()) {
    items.push_back({b->begin, b->size, name});
    if (b->frontReserve) items.push_back({b->begin - b->frontReserve, b->frontReserve, name + ":front_reserve"});
    if (b->backReserve) items.push_back({b->begin + b->size, b->backReserve, name + ":back_reserve"});
  }
  // Stability keeps insertion order on ties, so a sub-buffer that covers its whole parent is
  // listed after it.
  std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
    return a.start != b.start ? a.start < b.start : a.size < b.size;
  });
  logDebugRaw(kTagRuntime, "");
  logDebugRaw(kTagRuntime, " ---- UseMap ---- ");
  for (const Item& it : items)
    logDebugRaw(kTagRuntime, cat("  BeginAddr=0x", hex(it.start), ", EndAddr=0x", hex(it.start + it.size),
                                 ", Size=", it.size, ", BufferName=", it.name));
  logDebugRaw(kTagRuntime, " ---------------- ");
}

// Returns at the first broken rule, so later checks may rely on earlier ones.
std::string checkL1Alloc(const L1Alloc& alloc) {
  const uint64_t cap = alloc.capacity();
  const auto& blocks = alloc.freeList().blocks();
  uint64_t freeSum = 0;
  for (size_t i = 0; i < blocks.size(); ++i) {
    const L1MemBlock& b = blocks[i];
    freeSum += b.size;
    if (b.size == 0) return cat("free block ", i, " is empty");
    if (b.begin + b.size > cap) return cat("free block ", i, " ends past the capacity");
    if (i > 0) {
      const L1MemBlock& p = blocks[i - 1];
      if (p.begin + p.size > b.begin) return cat("free blocks ", i - 1, " and ", i, " overlap or are unsorted");
      if (p.begin + p.size == b.begin) return cat("free blocks ", i - 1, " and ", i, " are not merged");
    }
  }
  if (freeSum != alloc.freeList().freeBytes()) return "free byte count differs from the free list";

  struct Span {
    uint64_t b, e;
    std::string name;
  };
  std::vector<Span> spans;
  for (const L1MemBlock& b : blocks) spans.push_back({b.begin, b.begin + b.size, "(free)"});
  uint64_t usedSum = 0;
  std::unordered_map<std::string, uint64_t> subs;
  for (const auto& [name, b] : alloc.useMap().inOrder()) {
    // Sub-buffers share their parent's bytes, so they only feed the reference count check; as
    // spans they would be reported as overlaps.
    if (!b->parent.empty()) {
      const L1MemBlock* p = alloc.useMap().find(b->parent);
      if (!p) return "sub-buffer " + name + " has no parent";
      if (b->begin < p->begin) return "sub-buffer " + name + " starts before its parent";
      subs[b->parent] += 1;
      continue;
    }
    uint64_t s = b->begin - b->frontReserve;
    uint64_t e = b->begin + b->size + b->backReserve;
    if (e > cap) return name + " ends past the capacity";
    spans.push_back({s, e, name});
    usedSum += e - s;
  }
  // Needs a second pass, because the counts are complete only once all entries have been seen. A
  // parent with two sub-buffers must have a refCount of 3.
  for (const auto& [name, b] : alloc.useMap().inOrder())
    if (b->parent.empty() && b->refCount != 1 + (subs.count(name) ? subs[name] : 0))
      return name + " has a wrong reference count";
  std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.b < b.b; });
  // Once sorted by start, comparing neighbours is enough to find an overlap.
  for (size_t i = 1; i < spans.size(); ++i)
    if (spans[i - 1].e > spans[i].b) return spans[i - 1].name + " overlaps " + spans[i].name;
  // With overlaps ruled out, a sum different from the capacity means that bytes were lost from
  // both the list and the map.
  if (freeSum + usedSum != cap) return cat("free and used bytes sum to ", freeSum + usedSum, ", not ", cap);
  return "";
}

}  // namespace gopt
