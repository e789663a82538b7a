/*
 * Serves buffers from two fixed memories by advancing a cursor per location, and keeps a record of
 * what was placed where. allocBuffer rounds the size, checks it against the bytes left, then moves
 * the cursor; addSubBuffer only adds a record inside a buffer found by name, so the parent has to
 * be allocated first. The records feed the debug display and do not influence later placement.
 */
#include "simple_alloc.h"

#include <algorithm>
#include <limits>

namespace gopt {

namespace {
constexpr const char* kGoptSource = "gopt/simple_alloc";
constexpr int kUnknownLocationLine = 33;
constexpr int kNoSpaceLine = 37;
}  // namespace

// config and info are kept as references and must outlive this object. The two names entered here
// are the only locations allocBuffer accepts.
SimpleAlloc::SimpleAlloc(const Config& config, const OZEL2Info& info) : config_(config), info_(info) {
  locations_[kLocationItcm] = Space{0, info.itcmCapacity};
  locations_[kLocationTcm] = Space{0, info.tcmCapacity};
}

uint64_t SimpleAlloc::alignment(const std::string& location) const {
  uint64_t a = 1;
  if (location == kLocationItcm) a = info_.itcmAlignment;
  if (location == kLocationTcm) a = info_.tcmAlignment;
  // Alignments come from the device description as powers of two; anything else counts as 1.
  return a != 0 && (a & (a - 1)) == 0 ? a : 1;
}

uint64_t SimpleAlloc::getAlignedSize(uint64_t size, const std::string& location) const {
  const uint64_t a = alignment(location);
  // The largest multiple of a below 2^63, for instance 2^63 - 16 when a is 16. Sizes up to it can
  // be rounded without wrapping: 100 with alignment 64 becomes 128.
  const uint64_t cap = (std::numeric_limits<uint64_t>::max() >> 1) & ~(a - 1);
  if (size > cap) return cap;
  return (size + a - 1) & ~(a - 1);
}

ErrorCode SimpleAlloc::allocBuffer(const std::string& name, uint32_t* offset, uint64_t size,
                                   const std::string& location) {
  auto it = locations_.find(location);
  if (it == locations_.end()) {
    errorLine(kGoptSource, kUnknownLocationLine, GOPT_INVALID_VALUE);
    logError(config_, kTagRuntime, "allocBuffer", GOPT_INVALID_VALUE, "invalid simpleAlloc(" + location + ") location!");
    return GOPT_INVALID_VALUE;
  }
  Space& space = it->second;
  const uint64_t aligned = getAlignedSize(size, location);
  // Also rejects saturated sizes, which far exceed a 32-bit capacity. Nothing has been changed at
  // this point.
  if (aligned > space.remaining) {
    errorLine(kGoptSource, kNoSpaceLine, GOPT_INVALID_VALUE);
    logError(config_, kTagRuntime, "allocBuffer", GOPT_INVALID_VALUE,
             "invalid simpleAlloc(" + location + ") size, not enough space!");
    return GOPT_INVALID_VALUE;
  }
  *offset = static_cast<uint32_t>(space.next);
  buffers_[location].push_back(SimpleBuffer{name, space.next, aligned, false});
  // Both fields move by the rounded size, so their sum stays the capacity and next stays a
  // multiple of the alignment.
  space.next += aligned;
  space.remaining -= aligned;
  return GOPT_SUCCESS;
}

ErrorCode SimpleAlloc::addSubBuffer(const std::string& name, uint32_t* offset, uint64_t size,
                                    const std::string& location, const std::string& parent, uint64_t parentOffset) {
  // A location gets its list with its first successful allocBuffer; before that, even a valid
  // location fails here.
  auto it = buffers_.find(location);
  if (it == buffers_.end()) return GOPT_INVALID_VALUE;
  std::vector<SimpleBuffer>& list = it->second;
  // The list also holds sub-buffers, so one of them can serve as parent. If a name was used twice,
  // the earliest record wins.
  auto p = std::find_if(list.begin(), list.end(), [&](const SimpleBuffer& b) { return b.name == parent; });
  if (p == list.end()) return GOPT_INVALID_VALUE;
  // Copied out because the push_back below may move the list's elements and end p.
  const uint64_t base = p->offset;
  *offset = static_cast<uint32_t>(base);
  // In 64 bits: an offset in the parent near 2^32 must not wrap onto the start of the location.
  const uint64_t start = parentOffset > std::numeric_limits<uint64_t>::max() - base
                             ? std::numeric_limits<uint64_t>::max()
                             : base + parentOffset;
  // Neither next nor remaining changes, since the bytes belong to the parent.
  list.push_back(SimpleBuffer{name, start, size, true});
  return GOPT_SUCCESS;
}

uint64_t SimpleAlloc::remaining(const std::string& location) const {
  auto it = locations_.find(location);
  return it == locations_.end() ? 0 : it->second.remaining;
}

// Null until the location has its first buffer. The elements may move when another buffer is
// added, so pointers to them should not be kept.
const std::vector<SimpleBuffer>* SimpleAlloc::buffers(const std::string& location) const {
  auto it = buffers_.find(location);
  return it == buffers_.end() ? nullptr : &it->second;
}

void SimpleAlloc::simpleBufferDisplay(const std::string& location, bool verbose) const {
  // The debug bit alone decides; verbose changes nothing in what is written.
  (void)verbose;
  if (!debugEnabled(config_)) return;
  logDebugRaw(kTagRuntime, "[GOPT_DBG] " + location + " memory display");
  logDebugRaw(kTagRuntime, " ---- UseMap ---- ");
  uint64_t used = 0;
  if (const std::vector<SimpleBuffer>* list = buffers(location)) {
    std::vector<const SimpleBuffer*> sorted;
    sorted.reserve(list->size());
    for (const SimpleBuffer& b : *list) {
      sorted.push_back(&b);
      // A sub-buffer's bytes are already counted in its parent.
      if (!b.isSub) used += b.size;
    }
    // Sorts pointers, which leaves the list itself in the order of the calls that addSubBuffer
    // searches.
    std::stable_sort(sorted.begin(), sorted.end(), [](const SimpleBuffer* a, const SimpleBuffer* b) {
      return a->offset != b->offset ? a->offset < b->offset : a->size < b->size;
    });
    for (const SimpleBuffer* b : sorted)
      logDebugRaw(kTagRuntime, cat("  BeginOffset=0x", hex(b->offset), ", EndOffset=0x", hex(b->offset + b->size),
                                   ", Size=", b->size, ", BufferName=", b->name));
  }
  logDebugRaw(kTagRuntime, " ---------------- ");
  logDebugRaw(kTagRuntime, "  " + location + " SUMMARY");
  logDebugRaw(kTagRuntime, cat("  total used size=", used));
  logDebugRaw(kTagRuntime, cat("  free size=", remaining(location)));
  // The reserved part is in neither the records nor the totals above, so it is reported from the
  // device description.
  if (location == kLocationItcm)
    logDebugRaw(kTagRuntime, cat("  superloop BeginAddr=0x0, EndAddr=0x", hex(info_.itcmReservedSize),
                                 ", size=", info_.itcmReservedSize));
}

}  // namespace gopt
