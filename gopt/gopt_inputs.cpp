// Registration of a batch's buffers, life cycles, kernels and commands into the scheduler.
#include "gopt_schedule.h"

namespace gopt {

namespace {
constexpr const char* kGoptSource = "gopt/gopt_inputs";

// a & (a - 1) clears the lowest set bit, so only a single-bit value leaves 0: 16 & 15 is 0, but 12
// & 11 is 8. Zero would pass that test as well and is excluded first.
bool isPowerOfTwo(uint64_t a) { return a != 0 && (a & (a - 1)) == 0; }

std::string keyText(const uint8_t* key) {
  static const char kDigits[] = "0123456789ABCDEF";
  // Each of the 16 key bytes fills two digits, high half first, so 0x3A becomes 3A. A null key
  // returns the initial text.
  std::string out(32, '0');
  if (!key) return out;
  for (int i = 0; i < 16; ++i) {
    out[2 * i] = kDigits[key[i] >> 4];
    out[2 * i + 1] = kDigits[key[i] & 0xF];
  }
  return out;
}
}  // namespace

// ---- Buffers ------------------------------------------------------------------------------------

ErrorCode Scheduler::addMemBuffer(const std::string& name, BufferType type, uint64_t size, uint64_t alignment,
                                  const std::string& parent, uint64_t offset, bool readable, bool writable,
                                  uint64_t id) {
  const char* op = "addMemBuffer";
  if (size == 0) return GOPT_FAIL(config_, kTagEdma, op, GOPT_INVALID_VALUE, "invalid buffer size = 0!");
  // The test depends on the order of the BufferType values: a type placed at or after this bound
  // is refused.
  if (type >= kFirstUnregistrableBufferType)
    return GOPT_FAIL(config_, kTagEdma, op, GOPT_INVALID_VALUE, "invalid buffer type!");
  if (!isPowerOfTwo(alignment))
    return GOPT_FAIL(config_, kTagEdma, op, GOPT_INVALID_VALUE, cat("invalid buffer alignment = ", alignment, "!"));
  MemBuffer b;
  // Read before the insertion, so the first buffer gets 0 and the numbers follow the order of
  // registration.
  b.registration = buffers_.size();
  b.type = type;
  b.size = size;
  b.alignment = alignment;
  b.parent = parent;
  b.parentOffset = offset;
  b.readable = readable;
  b.writable = writable;
  b.id = id;
  b.isSubBuffer = type == BUFFER_TCM_SUB || type == BUFFER_L1_SUB;
  if (!buffers_.insert(name, b).second)
    return GOPT_FAIL(config_, kTagEdma, op, GOPT_ADD_BUFFER_FAIL, name + " has already inserted!");
  // Creates the empty entry that addBufferLifeCycles later looks up and fills. Other buffer types
  // get none here, and addSystemBuffer adds none for its L1 buffers either.
  if (type == BUFFER_L1 || type == BUFFER_L1_SUB) lifeMap_.insert(name, LifeCycle{});
  return GOPT_SUCCESS;
}

ErrorCode Scheduler::addSystemBuffer(uint32_t offset, const std::string& name, BufferType type, uint64_t size,
                                     bool readable, bool writable, uint64_t id) {
  const char* op = "addSystemBuffer";
  if (size == 0) return GOPT_FAIL(config_, kTagEdma, op, GOPT_INVALID_VALUE, "invalid buffer size = 0!");
  if (type != BUFFER_L1) return GOPT_FAIL(config_, kTagEdma, op, GOPT_INVALID_VALUE, "invalid buffer type!");
  // The size is compared first so that the unsigned subtraction cannot wrap, and no offset + size
  // sum is formed that could overflow. With a capacity of 1000 and a size of 300, offset 700 is
  // accepted and 701 refused.
  if (size > info_.l1Capacity || offset > info_.l1Capacity - size)
    return GOPT_FAIL(config_, kTagEdma, op, GOPT_INVALID_VALUE, "invalid buffer address and size!");
  MemBuffer b;
  b.registration = buffers_.size();
  b.type = BUFFER_L1;
  b.size = size;
  b.alignment = 1;
  b.readable = readable;
  b.writable = writable;
  b.id = id;
  b.offset = offset;
  b.fixedAddress = 1;
  if (!buffers_.insert(name, b).second)
    return GOPT_FAIL(config_, kTagEdma, op, GOPT_ADD_BUFFER_FAIL, name + " has already inserted!");
  ErrorCode rc = l1_.addSystemBuffer(name, size, offset);
  if (rc != GOPT_SUCCESS) {
    // Undoes the insertion above, so that buffers_ does not list a buffer the L1 allocator
    // refused. This relies on the new entry still being the last one; do not insert anything in
    // between.
    buffers_.popBack();
    return GOPT_PASS(rc);
  }
  return GOPT_SUCCESS;
}

// Appends to the life cycle, so repeated calls for one buffer accumulate their events. Both lists
// are checked before the first push, which leaves the life cycle unchanged when a call fails.
// Unlike a wait list, neither list may be empty.
ErrorCode Scheduler::addBufferLifeCycles(const std::string& name, cl_event* starts, cl_event* ends,
                                         uint64_t startCount, uint64_t endCount) {
  const char* op = "addBufferLifeCycles";
  LifeCycle* lc = lifeMap_.find(name);
  if (!lc) return GOPT_FAIL(config_, kTagEdma, op, GOPT_INVALID_BUFFER, "invalid buffer name!");
  if (startCount == 0 || endCount == 0)
    return GOPT_FAIL(config_, kTagEdma, op, GOPT_INVALID_EVENT, "invalid number of events!");
  ErrorCode rc = checkEvents(startCount, starts);
  if (rc == GOPT_SUCCESS) rc = checkEvents(endCount, ends);
  if (rc != GOPT_SUCCESS) return GOPT_PASS(rc);
  for (uint64_t i = 0; i < startCount; ++i) lc->starts.push_back(*events_.at(starts[i]));
  for (uint64_t i = 0; i < endCount; ++i) lc->ends.push_back(*events_.at(ends[i]));
  return GOPT_SUCCESS;
}

// An empty list passes even when the pointer is null, which is how a command without waits gets
// through. Otherwise each event must already belong to a registered command. The add methods call
// this before they register their own event, so a command can wait neither on itself nor on a
// later one.
ErrorCode Scheduler::checkEvents(uint64_t count, cl_event* list) {
  const char* op = "checkEvents";
  if (count == 0) return GOPT_SUCCESS;
  if (!list) return GOPT_FAIL(config_, kTagEdma, op, GOPT_INVALID_EVENT, "invalid event list!");
  for (uint64_t i = 0; i < count; ++i)
    if (!events_.count(list[i])) return GOPT_FAIL(config_, kTagEdma, op, GOPT_INVALID_EVENT, "invalid event object!");
  return GOPT_SUCCESS;
}

// Call this only after checkEvents has accepted the same list: at() throws for an unregistered
// event. Order and duplicates of the list are kept.
Dependencies Scheduler::createEvents(uint64_t count, cl_event* list) {
  Dependencies deps;
  deps.reserve(count);
  for (uint64_t i = 0; i < count; ++i) deps.push_back(*events_.at(list[i]));
  return deps;
}

// ---- Kernels ------------------------------------------------------------------------------------

ErrorCode Scheduler::createKernel(cl_kernel kernel, const std::string& name, uint32_t id, const uint8_t* key) {
  auto it = kernels_.find(kernel);
  if (it != kernels_.end()) {
    // Registering the same object again under the same name succeeds without touching the record;
    // the new id and key are ignored. A different name for a known object is an error.
    if (it->second.name == name) return GOPT_SUCCESS;
    return GOPT_FAIL(config_, kTagEdma, "createKernel", GOPT_INVALID_VALUE,
                     "the function name doesn't match the kernel object!");
  }
  Kernel k;
  k.name = name;
  k.id = id;
  k.keyText = keyText(key);
  k.kernel = kernel;
  kernels_.emplace(kernel, std::move(k));
  return GOPT_SUCCESS;
}

ErrorCode Scheduler::setKernelMemSize(cl_kernel kernel, uint64_t constantPoolSize, uint64_t localSize,
                                      uint64_t secondLocalSize, bool localPreload, uint64_t argumentTableSize,
                                      bool argumentTablePreload, uint64_t privateSizePerLane, bool privatePreload,
                                      uint64_t stackSize, uint64_t programSize) {
  const char* op = "setKernelMemSize";
  auto it = kernels_.find(kernel);
  if (it == kernels_.end()) return GOPT_FAIL(config_, kTagEdma, op, GOPT_INVALID_KERNEL, "invalid kernel object!");
  // Both checks come before the first write, so a refused call keeps the earlier sizes. An
  // accepted call replaces them all and sets privateTotal back to 0.
  if (programSize == 0)
    return GOPT_FAIL(config_, kTagEdma, op, GOPT_INVALID_VALUE, "invalid kernel program size = 0!");
  Kernel& k = it->second;
  k.constantPoolSize = constantPoolSize;
  k.localSize = localSize;
  k.secondLocalSize = secondLocalSize;
  k.localPreload = localPreload;
  k.argTableSize = argumentTableSize;
  k.secondArgTableSize = argumentTableSize;
  k.argTablePreload = argumentTablePreload;
  k.privateSizePerLane = privateSizePerLane;
  k.privatePreload = privatePreload;
  k.privateTotal = 0;
  k.stackSize = stackSize;
  k.programSize = programSize;
  return GOPT_SUCCESS;
}

// Types pile up in call order without a check for repeats, until addNdr hands the list to a
// launch. Calling this twice for one argument therefore records two entries.
ErrorCode Scheduler::setKernelArgType(cl_kernel kernel, uint64_t typeWord) {
  auto it = kernels_.find(kernel);
  if (it == kernels_.end())
    return GOPT_FAIL(config_, kTagEdma, "setKernelArgType", GOPT_INVALID_KERNEL, "invalid kernel object!");
  it->second.argTypes.push_back(typeWord);
  return GOPT_SUCCESS;
}

ErrorCode Scheduler::setKernelArg(cl_kernel kernel, std::string argumentName, MemType memType, uint64_t size,
                                  std::string bufferName) {
  const char* op = "setKernelArg";
  auto it = kernels_.find(kernel);
  if (it == kernels_.end()) return GOPT_FAIL(config_, kTagEdma, op, GOPT_INVALID_KERNEL, "invalid kernel object!");
  Kernel& k = it->second;
  const MemBuffer* b = buffers_.find(bufferName);
  bool appended = false;
  if (!b) {
    // Only a local argument may name an unregistered buffer; it is recorded with buffer id 0. A
    // local argument whose buffer is registered also gets id 0, but must pass the size check
    // below.
    if (memType != MEM_LOCAL)
      return GOPT_FAIL(config_, kTagEdma, op, GOPT_INVALID_BUFFER, "invalid input buffer name!");
    appended = updateKernelArg(k.localArgs, argumentName, size, bufferName, 0);
  } else {
    // The argument must cover the registered buffer exactly: 128 bytes of a 256-byte buffer are
    // refused.
    if (b->size != size) return GOPT_FAIL(config_, kTagEdma, op, GOPT_INVALID_VALUE, "inconsistent buffer size!");
    switch (memType) {
      case MEM_GLOBAL:
        appended = updateKernelArg(k.smem.global, argumentName, size, bufferName, b->id);
        break;
      case MEM_FAST_GLOBAL:
        appended = updateKernelArg(k.smem.l1, argumentName, size, bufferName, b->id);
        break;
      case MEM_CONSTANT:
        appended = updateKernelArg(k.smem.constant, argumentName, size, bufferName, b->id);
        break;
      case MEM_LOCAL:
        appended = updateKernelArg(k.localArgs, argumentName, size, bufferName, 0);
        break;
      default:
        return GOPT_FAIL(config_, kTagEdma, op, GOPT_INVALID_VALUE, "invalid buffer memory type!");
    }
  }
  // Declaring a name again in the same list updates the entry in place and is not counted twice.
  if (appended) k.argCounter += 1;
  return GOPT_SUCCESS;
}

// Returns true when an entry was appended and false when one was overwritten, which keeps its
// place in the list. The search covers this list alone, so one name declared under two memory
// types yields two entries.
bool Scheduler::updateKernelArg(std::vector<KArgMem>& list, std::string argumentName, uint64_t size,
                                std::string bufferName, uint64_t bufferId) {
  for (KArgMem& a : list) {
    if (a.argName != argumentName) continue;
    a.size = size;
    a.bufferName = std::move(bufferName);
    a.bufferId = bufferId;
    return false;
  }
  KArgMem a;
  a.argName = std::move(argumentName);
  a.size = size;
  a.bufferName = std::move(bufferName);
  a.bufferId = bufferId;
  list.push_back(std::move(a));
  return true;
}

// ---- Commands -----------------------------------------------------------------------------------

ErrorCode Scheduler::addCopyBuffer(cl_event event, const std::string& name, const std::vector<std::string>& sources,
                                   const std::vector<std::string>& destinations, CmdInfo info, uint64_t waitCount,
                                   cl_event* waitList) {
  const char* op = "addCopyBuffer";
  for (const std::string& s : sources)
    if (!buffers_.contains(s))
      return GOPT_FAIL(config_, kTagEdma, op, GOPT_INVALID_BUFFER, "invalid source buffer(" + s + ")!");
  for (const std::string& d : destinations)
    if (!buffers_.contains(d))
      return GOPT_FAIL(config_, kTagEdma, op, GOPT_INVALID_BUFFER, "invalid destination buffer(" + d + ")!");
  ErrorCode rc = checkEvents(waitCount, waitList);
  if (rc != GOPT_SUCCESS) return GOPT_PASS(rc);
  instanceIds_.insert(info.instanceId());
  // The id is the command's index in commands_, with copies and launches numbered together: a
  // launch added after two copies gets 2.
  const uint32_t id = static_cast<uint32_t>(commands_.size());
  commands_.push_back(
      std::make_unique<CopyBuffer>(id, createEvents(waitCount, waitList), name, sources, destinations, info));
  // The map holds a raw pointer to the command that commands_ owns. If the event is already taken,
  // the command just pushed is removed again, so its id goes to the next command added.
  if (!events_.emplace(event, commands_.back().get()).second) {
    commands_.pop_back();
    return GOPT_FAIL(config_, kTagEdma, op, GOPT_ENQUEUE_FAIL, "event object has already been add to enqueue command!");
  }
  return GOPT_SUCCESS;
}

ErrorCode Scheduler::addNdr(cl_event event, const std::string& name, cl_kernel kernel, uint32_t workDim,
                            const uint64_t* offsets, const uint64_t* globalSizes, const uint64_t* localSizes,
                            CmdInfo info, uint64_t waitCount, cl_event* waitList) {
  const char* op = "addNdr";
  // Dimensions beyond workDim keep these neutral values, so they do not change a product over all
  // three. A workDim of 0 passes and describes a single group of one item.
  std::array<uint64_t, 3> offs{{0, 0, 0}}, gws{{1, 1, 1}}, lws{{1, 1, 1}}, groups{{1, 1, 1}};
  // The records hold three dimensions.
  if (workDim > 3) return GOPT_FAIL(config_, kTagEdma, op, GOPT_INVALID_VALUE, cat("invalid work_dim = ", workDim, "!"));
  if (workDim > 0 && (!globalSizes || !localSizes))
    return GOPT_FAIL(config_, kTagEdma, op, GOPT_INVALID_VALUE, "invalid work size list!");
  for (uint32_t i = 0; i < workDim; ++i) {
    if (globalSizes[i] == 0)
      return GOPT_FAIL(config_, kTagEdma, op, GOPT_INVALID_VALUE, cat("invalid global_work_size[", i, "] = 0!"));
    if (localSizes[i] == 0)
      return GOPT_FAIL(config_, kTagEdma, op, GOPT_INVALID_VALUE, cat("invalid local_work_size[", i, "] = 0!"));
    // Ensures that the division below is exact: 64 items in groups of 16 give 4 groups, while 65
    // are refused. The zero test on the local size must come first, or this remainder would divide
    // by zero.
    if (globalSizes[i] % localSizes[i] != 0)
      return GOPT_FAIL(config_, kTagEdma, op, GOPT_INVALID_VALUE,
                       cat("invalid global_work_size[", i, "] and local_work_size[", i, "]!"));
    // The offset list is optional, unlike the two size lists; null means 0 in each dimension.
    offs[i] = offsets ? offsets[i] : 0;
    gws[i] = globalSizes[i];
    lws[i] = localSizes[i];
    groups[i] = globalSizes[i] / localSizes[i];
  }
  const size_t colon = name.find(':');
  // The name needs at least one character before its first colon: a:b and a: pass, while ab and :b
  // are refused.
  if (colon == std::string::npos || colon == 0)
    return GOPT_FAIL(config_, kTagEdma, op, GOPT_INVALID_VALUE, "invalid ndr name = " + name + "!");
  ErrorCode rc = checkEvents(waitCount, waitList);
  if (rc != GOPT_SUCCESS) return GOPT_PASS(rc);
  instanceIds_.insert(info.instanceId());
  auto it = kernels_.find(kernel);
  if (it == kernels_.end()) return GOPT_FAIL(config_, kTagEdma, op, GOPT_INVALID_KERNEL, "invalid kernel object!");
  Kernel& k = it->second;
  const uint32_t id = static_cast<uint32_t>(commands_.size());
  auto ndr = std::make_unique<NDR>(id, createEvents(waitCount, waitList), name, k, info);
  ndr->workDim = workDim;
  ndr->offsets = offs;
  ndr->globalSizes = gws;
  ndr->localSizes = lws;
  ndr->workGroups = groups;
  // Taken before the move, which empties ndr. The pointer stays valid afterwards because commands_
  // then owns the same object.
  NDR* raw = ndr.get();
  commands_.push_back(std::move(ndr));
  if (!events_.emplace(event, raw).second) {
    // Drops the launch while the arguments still sit in the kernel record, so they remain for
    // another addNdr call with an unused event.
    commands_.pop_back();
    return GOPT_FAIL(config_, kTagEdma, op, GOPT_ENQUEUE_FAIL, "event object has already been add to enqueue command!");
  }
  // The launch takes the arguments declared since the kernel's previous launch.
  raw->smem = std::move(k.smem);
  raw->localArgs = std::move(k.localArgs);
  raw->argTypes = std::move(k.argTypes);
  // A moved-from container has no guaranteed content, so the lists are emptied explicitly;
  // otherwise leftover arguments could reach the next launch. The sizes from setKernelMemSize are
  // not reset here and stay in the kernel record.
  k.smem = KernelVariantSMem{};
  k.localArgs.clear();
  k.argTypes.clear();
  return GOPT_SUCCESS;
}

}  // namespace gopt
