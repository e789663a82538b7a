// L1 address resolution: places a batch's L1 buffers, then walks the ordered commands allocating
// each launch's own memory (and preloading the next launch's), sampling the L1 peak.
#include <algorithm>
#include <limits>

#include "gopt_schedule.h"

namespace gopt {

namespace {
constexpr const char* kGoptSource = "gopt/gopt_address";
// Failures of the pass itself are reported under the scheduler's source with fixed line numbers.
constexpr const char* kScheduleSource = "gopt/gopt_schedule";
// One failure can log several of these, innermost first: a preloaded argument table that does not
// fit reports 1163, then 1097, then 975 for the first launch or 988 for a later one.
enum : int {
  kLineConstantPool = 908,
  kLineStaticBuffer = 938,
  kLineNoParent = 948,
  kLineSubBuffer = 956,
  kLineFirstPreload = 975,
  kLinePreload = 988,
  kLineCurrent = 1000,
  kLineFreeCurrent = 1011,
  kLineFreePrevious = 1014,
  kLineNeedPreload = 1097,
  kLineLocalMem = 1149,
  kLineArgTable = 1163,
  kLinePrivateMem = 1178,
  kLineStack = 1196,
  kLineLocalArg = 1209,
  kLineFree = 1271,
};

// The placement of static buffers for each value of l1AllocOrder.
struct StaticPlacement {
  bool descending;
  L1AllocType kind;
};
// Indexed by l1AllocOrder. Order 0 places the latest registered buffer first, using the back
// reserve; order 1 places the earliest first, using the front reserve.
constexpr StaticPlacement kStaticPlacement[2] = {{true, L1_ALLOC_BACK_RESERVE}, {false, L1_ALLOC_FRONT_RESERVE}};

using NamedBuffer = std::pair<uint64_t, std::string>;
// Only the registration number is compared. std::sort is not stable, so the order is fully
// determined only while these numbers are distinct.
bool bufferListGreater(const NamedBuffer& a, const NamedBuffer& b) { return a.first > b.first; }
bool bufferListLess(const NamedBuffer& a, const NamedBuffer& b) { return a.first < b.first; }

enum NonSharedKind { LOCAL_MEM, ARG_TABLE, PRIVATE_MEM };
}  // namespace

// The short warning line is issued whatever the log mask is; the text with name and size and the
// dump of L1 need the warning bit.
void Scheduler::warnL1Alloc(int line, ErrorCode rc, const std::string& name, uint64_t size) {
  warningLine(kScheduleSource, line, rc);
  if (!(config_.logMask & kLogMaskWarning)) return;
  logWarning(config_, kTagEdma, cat("fail to allocate L1 memory for ", name, ", size=", size));
  l1_.display(true);
}

// Buffers that last for the whole batch are placed first: constant pools, then static buffers,
// then sub-buffers. The walk over the commands then fits each launch's own memory into what is
// left. While a launch is processed, L1 holds its preloaded memory, the rest of its memory and the
// preloaded memory of the following launch. The first failure ends the pass with its error code,
// and what was allocated up to then is not freed here.
ErrorCode Scheduler::resolveBaseAddresses(std::string& usageText) {
  uint32_t order = option_.l1AllocOrder;
  if (order > 1) {
    warningLine(kGoptSource, __LINE__, GOPT_INVALID_VALUE);
    logWarning(config_, kTagEdma, cat("invalid l1 alloc order = ", order, ", order 0 is used!"));
    // The value indexes a table of two entries, so anything above 1 has to be replaced before the
    // lookup.
    order = 0;
  }
  const StaticPlacement placement = kStaticPlacement[order];

  std::vector<NamedBuffer> statics, subs;
  for (const auto& [name, life] : lifeMap_) {
    (void)life;
    MemBuffer* b = buffers_.find(name);
    // Skips names without a buffer record, buffers whose address is already fixed and types beyond
    // the L1 ones tested here. The comparison relies on the order of the enumerators in
    // BufferType.
    if (!b || b->fixedAddress || b->type > BUFFER_L1_KARG_IMPLICIT) continue;
    if (b->type == BUFFER_L1_CPOOL) {
      // Constant pools are allocated at once, in the map's order, so they take their place before
      // any static buffer and ignore l1AllocOrder.
      ErrorCode rc = l1_.allocBuffer(name, b->size, b->alignment, &b->offset, L1_ALLOC_FRONT);
      if (rc != GOPT_SUCCESS) {
        warnL1Alloc(kLineConstantPool, rc, name, b->size);
        return rc;
      }
      continue;
    }
    if (b->type != BUFFER_L1 && b->type != BUFFER_L1_SUB && b->type != BUFFER_L1_KARG_EXPLICIT &&
        b->type != BUFFER_L1_KARG_IMPLICIT)
      continue;
    (b->isSubBuffer ? subs : statics).push_back({b->registration, name});
  }
  auto cmp = placement.descending ? bufferListGreater : bufferListLess;
  std::sort(statics.begin(), statics.end(), cmp);
  std::sort(subs.begin(), subs.end(), cmp);
  for (const NamedBuffer& s : statics) {
    MemBuffer* b = buffers_.find(s.second);
    ErrorCode rc = l1_.allocBuffer(s.second, b->size, b->alignment, &b->offset, placement.kind);
    if (rc != GOPT_SUCCESS) {
      warnL1Alloc(kLineStaticBuffer, rc, s.second, b->size);
      return rc;
    }
  }
  // Sub-buffers follow the static buffers because each is placed inside its parent's allocation.
  for (const NamedBuffer& s : subs) {
    MemBuffer* b = buffers_.find(s.second);
    if (!buffers_.contains(b->parent)) {
      errorLine(kScheduleSource, kLineNoParent, GOPT_INVALID_VALUE);
      logError(config_, kTagEdma, "resolveBaseAddresses", GOPT_INVALID_VALUE,
               "set sub-buffer(" + s.second + ") fail, parent buffer(" + b->parent + ") not exist!");
      return GOPT_INVALID_VALUE;
    }
    ErrorCode rc = l1_.addSubBuffer(s.second, b->size, b->parent, b->parentOffset, &b->offset);
    if (rc != GOPT_SUCCESS) {
      errorLine(kScheduleSource, kLineSubBuffer, rc);
      return rc;
    }
  }
  if (debugEnabled(config_)) logDebug(config_, kTagEdma, "set all L1 buffer life cycle all batch!");

  // Free space starts at the full capacity, so any launch that leaves less replaces it. A batch
  // without launches keeps this value.
  peak_ = L1Peak{0, 0, 0, l1_.capacity()};
  uint64_t index = 0;
  bool pingPong = false;
  std::vector<std::string> next, previous, current;
  // The first launch has no predecessor during which its memory could be preloaded, so that
  // happens before the walk. From here on index runs one launch ahead of the loop.
  ErrorCode rc = allocateNeedPreloadNonSharedMemory(index, next, pingPong);
  if (rc != GOPT_SUCCESS) {
    warningLine(kScheduleSource, kLineFirstPreload, rc);
    return rc;
  }
  for (const auto& c : commands_) {
    // Commands other than launches own no L1 memory, so they are only logged.
    if (!c->isEnqueueNdr()) {
      CopyCmdInfoPrint(*c);
      if (debugEnabled(config_)) {
        logDebug(config_, kTagEdma, cat("L1 Status: EnqueueCmd id=", c->id));
        l1_.display(false);
      }
      continue;
    }
    NDR& ndr = static_cast<NDR&>(*c);
    // What was preloaded as next belongs to the launch now reached. With launches A, B and C: at
    // A, previous holds A's names and next receives B's; at B, previous holds B's and next
    // receives C's.
    previous.swap(next);
    // After the swap this list holds names that were freed at the end of the launch before.
    // Keeping them would free them a second time.
    next.clear();
    rc = allocateNeedPreloadNonSharedMemory(index, next, pingPong);
    if (rc != GOPT_SUCCESS) {
      warningLine(kScheduleSource, kLinePreload, rc);
      return rc;
    }
    // An argument whose buffer name is not found keeps the offset it had.
    for (std::vector<KArgMem>* list : {&ndr.smem.l1, &ndr.smem.constant})
      for (KArgMem& a : *list)
        if (const MemBuffer* b = buffers_.find(a.bufferName))
          a.offset = static_cast<uint32_t>(b->offset + b->parentOffset);
    current.clear();
    // Only a starting capacity: 3 local arguments and 4 sets reserve 20 names, and the vector
    // grows if private memory or a stack adds more.
    current.reserve((ndr.localArgs.size() + 2) * ndr.argSetCount);
    rc = allocateNonSharedMemory(ndr, current, false, false);
    if (rc != GOPT_SUCCESS) {
      warningLine(kScheduleSource, kLineCurrent, rc);
      return rc;
    }
    if (debugEnabled(config_)) {
      logDebug(config_, kTagEdma, cat("L1 Status: EnqueueCmd id=", c->id));
      l1_.display(false);
    }
    // Sampled before anything is freed, while all three groups are in L1 together; later the peak
    // would be missed.
    updateMemoryPeakInfo(usageText, ndr, current, next, previous);
    rc = clearNonSharedMemory(current);
    if (rc != GOPT_SUCCESS) {
      warningLine(kScheduleSource, kLineFreeCurrent, rc);
      return rc;
    }
    rc = clearNonSharedMemory(previous);
    if (rc != GOPT_SUCCESS) {
      warningLine(kScheduleSource, kLineFreePrevious, rc);
      return rc;
    }
  }
  return GOPT_SUCCESS;
}

// Moves index to the next launch, fixes its number of argument sets and allocates the memory
// marked for preloading. With no launch left it succeeds and adds no names. On success index steps
// past the launch and pingPong flips, so successive launches preload at opposite ends of L1.
ErrorCode Scheduler::allocateNeedPreloadNonSharedMemory(uint64_t& index, std::vector<std::string>& names,
                                                        bool& pingPong) {
  while (index < commands_.size() && !commands_[index]->isEnqueueNdr()) ++index;
  if (index >= commands_.size()) return GOPT_SUCCESS;
  NDR& ndr = static_cast<NDR&>(*commands_[index]);
  uint64_t groups = 1;
  // One set is needed per work group that can run at once. Work groups of 4 x 2 x 1 give 8; with a
  // secondCount of 2 and a threadCount of 2 the limit is 4, so 4 sets are made. The products
  // saturate, so a huge launch meets the limit and does not wrap to a small count.
  for (uint32_t d = 0; d < ndr.workDim; ++d) groups = satMul(groups, static_cast<uint32_t>(ndr.workGroups[d]));
  const uint64_t limit = satMul(info_.secondCount, info_.threadCount);
  // At least one set, so a thread count of 0 still gives the launch its memory; at most what the
  // u32 count holds.
  uint64_t sets = std::min(groups, limit);
  sets = std::max<uint64_t>(1, std::min<uint64_t>(sets, std::numeric_limits<uint32_t>::max()));
  ndr.argSetCount = static_cast<uint32_t>(sets);
  ndr.addrs.resize(sets);
  ErrorCode rc = allocateNonSharedMemory(ndr, names, true, pingPong);
  if (rc != GOPT_SUCCESS) {
    warningLine(kScheduleSource, kLineNeedPreload, rc);
    return rc;
  }
  pingPong = !pingPong;
  ++index;
  return GOPT_SUCCESS;
}

// The name is recorded before the allocation is tried, so after a failure the last name in the
// list has no memory behind it.
ErrorCode Scheduler::allocNonShared(std::vector<std::string>& names, std::string name, uint64_t size,
                                    uint64_t alignment, uint32_t* offset, L1AllocType kind, int line) {
  names.push_back(std::move(name));
  ErrorCode rc = l1_.allocBuffer(names.back(), size, alignment, offset, kind);
  if (rc != GOPT_SUCCESS) warnL1Alloc(line, rc, names.back(), size);
  return rc;
}

// Runs twice for each launch: with preload set while the launch before it is handled, then without
// it when the launch itself is reached. Each kind of memory is allocated in the pass that matches
// its own preload flag, and both passes fill the same entries of ndr.addrs.
ErrorCode Scheduler::allocateNonSharedMemory(NDR& ndr, std::vector<std::string>& names, bool preload,
                                             bool pingPong) {
  Kernel& k = ndr.kernel;
  if (!preload) ndr.localArgAddrs.assign(ndr.argSetCount, KernelVariantNSMemAddr(ndr.localArgs.size(), 0));
  if (ndr.argSetCount == 0) return GOPT_SUCCESS;
  // Only grows the vector, since entries may already hold addresses from the preload pass.
  if (ndr.addrs.size() < ndr.argSetCount) ndr.addrs.resize(ndr.argSetCount);
  const std::string prefix = ndr.fullName + ":" + k.name;
  const L1AllocType kind = pingPong ? L1_ALLOC_BACK : L1_ALLOC_FRONT;
  // Memory taken from the front goes local, argument table, private; from the back it goes in
  // reverse.
  const NonSharedKind forward[3] = {LOCAL_MEM, ARG_TABLE, PRIVATE_MEM};
  const NonSharedKind reverse[3] = {PRIVATE_MEM, ARG_TABLE, LOCAL_MEM};
  for (uint32_t t = 0; t < ndr.argSetCount; ++t) {
    KernelInvariantNSMemAddr& addr = ndr.addrs[t];
    if (preload && k.localPreload && k.localSize != 0) {
      // The kernel's local memory travels inside its argument table.
      if (debugEnabled(config_))
        logDebug(config_, kTagEdma,
                 cat("C+I kernel(", k.name, ")workaround, arg_table_", t, " is ", "lmem_", t, "(size=", k.localSize,
                     ") + ", "arg_table_", t, "(size=", k.argTableSize, ")"));
      k.argTableSize += k.localSize;
      k.secondArgTableSize += k.secondLocalSize;
      // Zeroing the size makes the merge happen once, in the first set. A local size of 256 and a
      // table of 64 give every set a table of 320; without this line the second set would get 576.
      k.localSize = 0;
      k.secondLocalSize = 0;
    }
    for (NonSharedKind what : pingPong ? reverse : forward) {
      ErrorCode rc = GOPT_SUCCESS;
      // Takes effect only in the pass without preload, because preloaded local memory was merged
      // into the argument table above and its size is 0 by now.
      if (what == LOCAL_MEM && k.localPreload == preload && k.localSize != 0)
        rc = allocNonShared(names, cat(prefix, ":lmem_", t), k.localSize, info_.l1Alignment, &addr.localMem, kind,
                            kLineLocalMem);
      else if (what == ARG_TABLE && k.argTablePreload == preload && k.argTableSize != 0)
        rc = allocNonShared(names, cat(prefix, ":arg_table_", t), k.argTableSize, info_.l1Alignment, &addr.argTable,
                            kind, kLineArgTable);
      else if (what == PRIVATE_MEM && k.privatePreload == preload) {
        // Scales the size per lane to all lanes: 512 bytes on 32 lanes make 16,384. Saturation
        // turns an overflow into a huge request in place of a small wrapped one.
        k.privateTotal = satMul(k.privateSizePerLane, info_.laneCount);
        if (k.privateTotal != 0)
          rc = allocNonShared(names, cat(prefix, ":pmem_", t), k.privateTotal, info_.privateAlignment,
                              &addr.privateMem, kind, kLinePrivateMem);
      }
      if (rc != GOPT_SUCCESS) return rc;
    }
    // Stack and local arguments are never preloaded, so the first pass ends here for each set.
    if (preload) continue;
    if (k.stackSize != 0) {
      ErrorCode rc = allocNonShared(names, cat(prefix, ":rmem_", t), k.stackSize, info_.l1Alignment, &addr.stack,
                                    L1_ALLOC_FRONT, kLineStack);
      if (rc != GOPT_SUCCESS) return rc;
    }
    // Every set gets its own block for each local argument; the name ending in larg_1_3 is
    // argument 1 of set 3.
    for (size_t i = 0; i < ndr.localArgs.size(); ++i) {
      ErrorCode rc = allocNonShared(names, cat(prefix, ":larg_", i, "_", t), ndr.localArgs[i].size,
                                    info_.l1Alignment, &ndr.localArgAddrs[t][i], L1_ALLOC_FRONT, kLineLocalArg);
      if (rc != GOPT_SUCCESS) return rc;
    }
  }
  return GOPT_SUCCESS;
}

void Scheduler::updateMemoryPeakInfo(std::string& usageText, NDR& ndr, std::vector<std::string>& current,
                                     std::vector<std::string>& next, std::vector<std::string>& previous) {
  std::vector<std::string> names;
  names.reserve(constantPools_.size() + current.size() + next.size() + previous.size());
  names.insert(names.end(), constantPools_.begin(), constantPools_.end());
  names.insert(names.end(), current.begin(), current.end());
  names.insert(names.end(), next.begin(), next.end());
  names.insert(names.end(), previous.begin(), previous.end());
  uint64_t other = 0, named = 0, system = 0, free = 0;
  l1_.calculateUsage(names, other, named, system, free);
  // The comparison is strict, so among launches with equal free space the first one stays as the
  // peak.
  if (peak_.free > free) peak_ = L1Peak{other, named, system, free};
  // The heading is written once, with the user and system figures of the first launch; later rows
  // carry only their own named and free sizes.
  if (usageText.empty())
    usageText = cat("instance id, ndr name, kernel, free", ", user=", other, ", system=", system, "\n");
  usageText += cat(jidText(ndr.info.instanceId()), ", ", lineText(ndr.fullName), ", ", named, ", ", free, "\n");
}

// Stops at the first name that cannot be freed and leaves the rest allocated. The list itself is
// not emptied, so the caller has to clear it before using it again.
ErrorCode Scheduler::clearNonSharedMemory(std::vector<std::string>& names) {
  for (const std::string& n : names) {
    ErrorCode rc = l1_.freeBuffer(n);
    if (rc == GOPT_SUCCESS) continue;
    warningLine(kScheduleSource, kLineFree, rc);
    logWarning(config_, kTagEdma, "a failure to free " + n);
    return rc;
  }
  return GOPT_SUCCESS;
}

ErrorCode Scheduler::getL1BufferAddr(const std::string& name, uint32_t& offset) {
  const MemBuffer* b = buffers_.find(name);
  // A missing record is tested first, as the type is read through the pointer. On failure offset
  // is not written.
  if (!b || !isL1BufferType(b->type))
    return GOPT_FAIL(config_, kTagEdma, "getL1BufferAddr", GOPT_INVALID_BUFFER, "invalid L1 buffer(" + name + ")!");
  offset = b->offset;
  return GOPT_SUCCESS;
}

ErrorCode Scheduler::getTCMBufferAddr(const std::string& name, uint32_t& offset) {
  const MemBuffer* b = buffers_.find(name);
  if (!b || (b->type != BUFFER_TCM && b->type != BUFFER_TCM_SUB))
    return GOPT_FAIL(config_, kTagEdma, "getTCMBufferAddr", GOPT_INVALID_BUFFER, "invalid TCM buffer(" + name + ")!");
  offset = b->offset;
  return GOPT_SUCCESS;
}

}  // namespace gopt
