// Device address space of the engine stand-in.
#include "device_space.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <new>

#include <ozel_config.h>

#include "device_layout.h"

namespace ozdev {

namespace {

// Hands out device addresses for host memory and turns them back into host pointers. An allocation
// is found through three maps, by device address, by host address and by the caller's record,
// which mutex_ guards together with the byte count. Releasing takes it out of the last two at
// once, but its address range and host bytes stay until the last pin goes. A run reaches memory
// through RunBus, which pins what it resolves and drops those pins when it is destroyed.
constexpr uint32_t kDramBase = 0x40000000;
constexpr uint64_t kDramEnd = 0xFFFF0000;  // exclusive
constexpr uint64_t kPage = 0x1000;
constexpr uint32_t kKeyGlobalMem = 0x4b;

// Exact multiples stay as they are: with a = 0x1000, 0x1001 gives 0x2000 and 0x1000 gives 0x1000.
uint64_t roundUp(uint64_t v, uint64_t a) { return (v + a - 1) / a * a; }

std::string hex(uint64_t v) {
  char buf[24];
  snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
  return buf;
}

}  // namespace

AddressSpace& AddressSpace::get() {
  // Never destroyed: the runtime frees memory from exit handlers.
  static AddressSpace* s = new AddressSpace();
  return *s;
}

// L1 and ITCM sit 0x40000 apart; the caps keep each fixed memory out of its neighbour.
AddressSpace::AddressSpace()
    : cursor_(kDramBase),
      fixed_{{"L1", kL1Base, 0x55, 64u << 20, {}},
             {"ITCM", kItcmBase, 0x53, kL1Base - kItcmBase, {}},
             {"TCM", kTcmBase, 0x4c, 64u << 20, {}}} {}

bool AddressSpace::findGapLocked(uint64_t span, uint32_t* at) {
  // Next fit from the cursor, once around the window: addresses are not handed out again soon.
  for (int pass = 0; pass < 2; ++pass) {
    uint64_t start = pass == 0 ? cursor_ : kDramBase;
    uint64_t stop = pass == 0 ? kDramEnd : cursor_;
    auto it = by_iova_.upper_bound(static_cast<uint32_t>(start));
    // The allocation before the start may still cover it. With one at 0x40000000 of span 0x3000
    // and a start of 0x40000000, the search moves to 0x40003000.
    if (it != by_iova_.begin()) {
      auto prev = std::prev(it);
      uint64_t prev_end = prev->first + prev->second->span;
      if (prev_end > start) start = prev_end;
    }
    for (;;) {
      uint64_t limit = it == by_iova_.end() ? kDramEnd : it->first;
      if (limit > stop) limit = stop;
      if (start + span <= limit) {
        *at = static_cast<uint32_t>(start);
        return true;
      }
      // The next allocation begins at or past the end of this pass, so no gap is left in it.
      if (it == by_iova_.end() || it->first >= stop) break;
      start = it->first + it->second->span;
      ++it;
    }
  }
  return false;
}

ikusys_mem* AddressSpace::alloc(uint64_t size, uint32_t alignment, uint32_t flags, int fd, int32_t* err) {
  uint64_t align = alignment < 16 ? 16 : alignment;
  if ((align & (align - 1)) || size > 0xFFFFFFFFull) {
    *err = OZENGINE_ERR_INVALID_ARG;
    return nullptr;
  }
  const bool imported = fd >= 0;
  const uint64_t bytes = size == 0 ? align : roundUp(size, align);
  // The extra page keeps neighbours apart, so an overrun hits unresolvable addresses. Size 0x1800
  // with alignment 64 gives 0x1800 host bytes and a span of 0x3000.
  const uint64_t span = roundUp(bytes, kPage) + kPage;
  {
    // Device memory is checked before host memory is touched.
    std::lock_guard<std::mutex> lock(mutex_);
    const uint64_t limit = cfgReadKeyU32(kKeyGlobalMem);
    // Testing bytes > limit first keeps limit - bytes from wrapping. Imported memory is not
    // counted.
    if (!imported && (bytes > limit || used_ > limit - bytes)) {
      *err = OZENGINE_ERR_NO_MEMORY;
      return nullptr;
    }
    if (!imported) used_ += bytes;
  }
  void* host = aligned_alloc(align, bytes);
  auto* m = host ? new (std::nothrow) ikusys_mem() : nullptr;
  auto* r = m ? new (std::nothrow) MemRec() : nullptr;
  std::lock_guard<std::mutex> lock(mutex_);
  uint32_t at = 0;
  // The bytes were reserved before the lock was dropped for the host allocation, so a failure here
  // must give them back.
  if (!r || !findGapLocked(span, &at)) {
    if (!imported) used_ -= bytes;
    free(host);
    delete m;
    delete r;
    *err = OZENGINE_ERR_NO_MEMORY;
    return nullptr;
  }
  memset(host, 0, bytes);
  m->va = reinterpret_cast<uintptr_t>(host);
  m->iova = at;
  m->size = static_cast<uint32_t>(size);
  m->align = static_cast<uint32_t>(align);
  m->flags = flags;
  m->fd = imported ? fd : -1;
  r->iova = at;
  r->size = static_cast<uint32_t>(size);
  r->span = span;
  r->bytes = bytes;
  r->host = static_cast<uint8_t*>(host);
  r->rec = m;
  r->imported = imported;
  by_iova_[at] = r;
  by_rec_[m] = r;
  by_host_[m->va] = r;
  cursor_ = static_cast<uint32_t>(at + span >= kDramEnd ? kDramBase : at + span);
  return m;
}

// Needs mutex_ held, no pins left and the record already released. From here on the address range
// can be handed out again.
void AddressSpace::dropLocked(MemRec* r) {
  by_iova_.erase(r->iova);
  if (!r->imported) used_ -= r->bytes;
  free(r->host);
  delete r;
}

bool AddressSpace::release(ikusys_mem* m) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = m ? by_rec_.find(m) : by_rec_.end();
  if (it == by_rec_.end()) return false;
  MemRec* r = it->second;
  by_rec_.erase(it);
  by_host_.erase(m->va);
  r->rec = nullptr;
  // Pairs with the acquire load in RunBus::resolve, which checks this flag without taking mutex_.
  r->freed.store(true, std::memory_order_release);
  delete m;
  if (r->pins == 0) dropLocked(r);
  return true;
}

MemRec* AddressSpace::pin(ikusys_mem* m) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = m ? by_rec_.find(m) : by_rec_.end();
  if (it == by_rec_.end()) return nullptr;
  ++it->second->pins;
  return it->second;
}

void AddressSpace::unpin(MemRec* r) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The last pin of a released allocation frees it, so r must not be used after this call.
  if (--r->pins == 0 && !r->rec) dropLocked(r);
}

size_t AddressSpace::liveCount() {
  std::lock_guard<std::mutex> lock(mutex_);
  return by_rec_.size();
}

// Includes released allocations that a run still pins, which liveCount leaves out.
uint64_t AddressSpace::usedBytes() {
  std::lock_guard<std::mutex> lock(mutex_);
  return used_;
}

bool AddressSpace::findHost(uint64_t host, uint32_t* iova, uint64_t* avail) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = by_host_.upper_bound(host);
  if (it == by_host_.begin()) return false;
  --it;
  const MemRec* r = it->second;
  const uint64_t off = host - it->first;
  // Compares with the requested size, not the rounded host bytes, so padding and zero-size
  // allocations never match.
  if (off >= r->size) return false;
  *iova = r->iova + static_cast<uint32_t>(off);
  *avail = r->size - off;
  return true;
}

bool AddressSpace::resolve(uint32_t addr, uint64_t len, Span* out, std::unordered_set<MemRec*>* pins,
                           std::string* why, MemRec** hit) {
  if (hit) *hit = nullptr;
  for (Fixed& f : fixed_) {
    if (addr < f.base || addr - f.base >= f.cap) continue;
    const uint64_t off = addr - f.base;
    // Written as a subtraction so that a huge len cannot wrap. An address inside the cap but past
    // the configured size fails here and does not go on to DRAM.
    if (off >= f.bytes.size() || len > f.bytes.size() - off) {
      *why = hex(len) + " bytes at " + hex(addr) + " run past the end of " + f.name + " (" +
             hex(f.base) + " + " + hex(f.bytes.size()) + ")";
      return false;
    }
    out->host = f.bytes.data() + off;
    out->avail = f.bytes.size() - off;
    return true;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = by_iova_.upper_bound(addr);
  if (it != by_iova_.begin()) {
    MemRec* r = std::prev(it)->second;
    const uint64_t off = addr - r->iova;
    // A zero-length access may sit right at the end. The guard page ensures that this address is
    // not the start of the next allocation.
    if (off < r->size || (len == 0 && off == r->size)) {
      if (!r->rec) {
        *why = "address " + hex(addr) + " lies in memory that was freed while the device used it";
        return false;
      }
      if (len > r->size - off) {
        *why = hex(len) + " bytes at " + hex(addr) + " run past the end of the allocation at " + hex(r->iova) +
               " (" + hex(r->size) + " bytes)";
        return false;
      }
      // The set takes a record once, so a run adds one pin however often it resolves the same
      // allocation.
      if (pins && pins->insert(r).second) ++r->pins;
      if (hit) *hit = r;
      out->host = r->host + off;
      out->avail = r->size - off;
      return true;
    }
  }
  *why = "address " + hex(addr) + " is outside every allocation and fixed memory";
  return false;
}

void AddressSpace::refreshFixed() {
  for (Fixed& f : fixed_) {
    uint64_t want = cfgReadKeyU32(f.key);
    if (want > f.cap) want = f.cap;
    // Resizing can move the bytes, which would leave host pointers from earlier resolves dangling.
    // Growth is filled with zeros.
    if (want != f.bytes.size()) f.bytes.resize(want, 0);
  }
}

RunBus::~RunBus() {
  for (MemRec* r : pins_) AddressSpace::get().unpin(r);
}

void RunBus::hold(MemRec* r) {
  // The caller's pin passes to the set. If the set already holds one for r, the surplus is given
  // back, so the destructor's single unpin per record balances.
  if (!pins_.insert(r).second) AddressSpace::get().unpin(r);
}

bool RunBus::resolve(uint32_t addr, uint64_t len, Span* out, std::string* why) {
  // A pinned record is not deleted; one freed since goes the long way, which says so.
  for (MemRec* r : recent_) {
    if (!r || addr < r->iova) continue;
    const uint64_t off = addr - r->iova;
    if (off < r->size && len <= r->size - off && !r->freed.load(std::memory_order_acquire)) {
      out->host = r->host + off;
      out->avail = r->size - off;
      return true;
    }
  }
  MemRec* hit = nullptr;
  if (!AddressSpace::get().resolve(addr, len, out, &pins_, why, &hit)) return false;
  if (hit) {
    // Overwriting the oldest slot drops only the shortcut; the pin stays in pins_.
    recent_[next_] = hit;
    next_ = (next_ + 1) % kRecent;
  }
  return true;
}

}  // namespace ozdev
