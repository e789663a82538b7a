// Preload descriptors: constant pools once per kernel, argument tables and private memory per
// argument set, and code into its resident place or the alternating code buffers.
#include "gopt_dmagen.h"

#include <algorithm>

namespace gopt {

namespace {
constexpr const char* kGoptSource = "gopt/gopt_dmagen";
enum : int {
  kLineGenAll = 107,
  kLinePing = 339,
  kLinePong = 344,
  kLineResident = 386,
  kLineLocation = 398,
  kLineSize = 405,
  kLineUnknownCmd = 442,
};

// A location other than kLocationItcm counts as TCM here.
uint32_t codeDestination(const NDR& ndr) { return ndr.codeLocation == kLocationItcm ? kDmaMemItcm : kDmaMemTcm; }

// "<full name>:<set>:<kind>", built in one allocation.
std::string setName(const std::string& fullName, uint32_t set, const char* kind) {
  const std::string number = std::to_string(set);
  std::string name;
  // The 9 is the first colon plus the longest kind passed in, ":PRIVATE" with 8 characters, so the
  // appends below fit the reserved space.
  name.reserve(fullName.size() + number.size() + 9);
  name += fullName;
  name += ':';
  name += number;
  name += kind;
  return name;
}

// The transfer size is the real programSize, while resident space is reserved by alignedCodeSize.
// The offset is the launch's own codeOffset for resident code, or the start of the ping or pong
// buffer.
DmaDescriptor codeDescriptor(const NDR& ndr, uint32_t offset) {
  return DmaDescriptor{ndr.kernel.name + ":INST", kDmaMemDram, offset, codeDestination(ndr), ndr.kernel.programSize};
}
}  // namespace

// Constant pools go first, so a launch's pool transfer precedes its table, private memory and code
// transfers in dmaDescriptors. Descriptors are appended, and those already added stay after a
// failure, so a second call on the same commands adds them again.
ErrorCode DescriptorGen::genAllDescriptor(SimpleAlloc& alloc, Commands& commands, const BufferMap& buffers,
                                          const std::string& location, uint64_t ping, uint64_t pong) {
  genCPOOLDescriptor(commands, buffers);
  ErrorCode rc = genCmdsDescriptor(alloc, commands, location, ping, pong);
  if (rc != GOPT_SUCCESS) errorLine(kGoptSource, kLineGenAll, rc);
  return rc;
}

ErrorCode DescriptorGen::genCPOOLDescriptor(Commands& commands, const BufferMap& buffers) {
  // The first launch of each constant pool, by one walk over the launches.
  std::unordered_map<const Kernel*, bool> seen;
  // emplace keeps an entry that is already there, so when several Kernel objects share a pool
  // name, the earliest launch carries the transfer.
  std::unordered_map<std::string, NDR*> firstLaunch;
  for (const auto& c : commands) {
    if (!c->isEnqueueNdr()) continue;
    NDR& ndr = static_cast<NDR&>(*c);
    if (seen.emplace(&ndr.kernel, true).second) firstLaunch.emplace(ndr.kernel.constantPoolName(), &ndr);
  }
  for (const auto& [name, b] : buffers) {
    if (b.type != BUFFER_L1_CPOOL) continue;
    auto it = firstLaunch.find(name);
    // A pool that no launch uses gets no transfer.
    if (it == firstLaunch.end()) continue;
    NDR& ndr = *it->second;
    ndr.dmaDescriptors.push_back(
        DmaDescriptor{name + ":CPOOL", kDmaMemDram, static_cast<uint32_t>(b.offset + b.parentOffset), kDmaMemL1, b.size});
    ndr.preloadConstPool = 1;
  }
  return GOPT_SUCCESS;
}

ErrorCode DescriptorGen::genCmdsDescriptor(SimpleAlloc& alloc, Commands& commands, const std::string& location,
                                           uint64_t ping, uint64_t pong) {
  // With an empty location or a size of 0 a buffer is not allocated and its offset stays 0.
  uint32_t offsets[2] = {0, 0};  // ping, pong
  const uint64_t sizes[2] = {ping, pong};
  if (!location.empty()) {
    if (ping != 0) {
      ErrorCode rc = alloc.allocBuffer("bufferPing", &offsets[0], ping, location);
      if (rc != GOPT_SUCCESS) {
        errorLine(kGoptSource, kLinePing, rc);
        return rc;
      }
    }
    if (pong != 0) {
      ErrorCode rc = alloc.allocBuffer("bufferPong", &offsets[1], pong, location);
      if (rc != GOPT_SUCCESS) {
        errorLine(kGoptSource, kLinePong, rc);
        return rc;
      }
    }
  }
  KernelKeys keys;
  KeySet loaded;
  // The key whose code each buffer holds at this point of the command list; real keys count up
  // from 0, so kNoKey stands for an empty buffer.
  uint32_t holder[2] = {kNoKey, kNoKey};
  int next = 0;  // the buffer the next change of kernel loads
  NDR* previous = nullptr;
  for (const auto& c : commands) {
    // Copies leave previous alone, so nextCodeInDram below reaches the nearest earlier launch even
    // with copies in between.
    if (c->isEnqueueCopyBuffer()) continue;
    if (!c->isEnqueueNdr()) {
      errorLine(kGoptSource, kLineUnknownCmd, GOPT_INVALID_VALUE);
      logError(config_, kTagRuntime, "genCmdsDescriptor", GOPT_INVALID_VALUE, "invalid enqueue command type: unknown!");
      return GOPT_INVALID_VALUE;
    }
    NDR& ndr = static_cast<NDR&>(*c);
    const Kernel& k = ndr.kernel;
    const bool table = k.argTablePreload && k.argTableSize != 0;
    const bool priv = k.privatePreload && k.privateSizePerLane != 0;
    // The smaller count keeps addrs[t] in range when there are fewer addresses than argument sets.
    const uint32_t sets = static_cast<uint32_t>(std::min<uint64_t>(ndr.argSetCount, ndr.addrs.size()));
    // Room for the most this launch can add: with a table, private memory and 3 sets that is 2 * 3
    // + 1 = 7, the last one for code.
    ndr.dmaDescriptors.reserve(ndr.dmaDescriptors.size() + (table + priv) * size_t{sets} + 1);
    for (uint32_t t = 0; t < sets; ++t) {
      if (table) {
        ndr.dmaDescriptors.push_back(DmaDescriptor{setName(ndr.fullName, t, ":ARGBUF"), kDmaMemDram,
                                                   ndr.addrs[t].argTable, kDmaMemL1, k.secondArgTableSize});
        ndr.preloadArgTable = 1;
      }
      if (priv) {
        ndr.dmaDescriptors.push_back(DmaDescriptor{setName(ndr.fullName, t, ":PRIVATE"), kDmaMemDram,
                                                   ndr.addrs[t].privateMem, kDmaMemL1, k.privateTotal});
        ndr.preloadPrivateMem = 1;
      }
    }
    const uint32_t key = keys.add(k);
    if (ndr.resident) {
      // Only the first resident launch of a key reserves space and carries the code transfer.
      // loaded grows on resident keys alone, so it can be shorter than the key number.
      if (key >= loaded.size() || !loaded[key]) {
        if (loaded.size() <= key) loaded.resize(key + 1, 0);
        loaded[key] = 1;
        ErrorCode rc = alloc.allocBuffer(keys.text(key), &ndr.codeOffset, ndr.alignedCodeSize, ndr.codeLocation);
        if (rc != GOPT_SUCCESS) {
          errorLine(kGoptSource, kLineResident, rc);
          return rc;
        }
        ndr.dmaDescriptors.push_back(codeDescriptor(ndr, ndr.codeOffset));
        ndr.preloadKernelInstruction = 1;
      }
    } else if (ndr.codeInDram) {
      // The mark goes on the launch before this one; the first launch of the list has none to
      // mark.
      if (previous) previous->nextCodeInDram = 1;
    } else {
      if (ndr.codeLocation != location) {
        errorLine(kGoptSource, kLineLocation, GOPT_INVALID_VALUE);
        logError(config_, kTagRuntime, "genCmdsDescriptor", GOPT_INVALID_VALUE,
                 "invalid ping-pong buffer location for preload!");
        return GOPT_INVALID_VALUE;
      }
      // other is the buffer used last, next the one that may be overwritten. For kernels A B A C:
      // A loads ping, B loads pong, A is still in ping and needs no transfer, C then replaces B in
      // pong. A repeat of the kernel just launched matches holder[other] and leaves next
      // unchanged.
      const int other = 1 - next;
      uint8_t* flag[2] = {&ndr.ping, &ndr.pong};
      if (holder[other] == key) {
        *flag[other] = 1;
      } else {
        // The code must fit the buffer it goes to: the transfer is the whole program.
        if (k.programSize > sizes[next]) {
          errorLine(kGoptSource, kLineSize, GOPT_INVALID_VALUE);
          logError(config_, kTagRuntime, "genCmdsDescriptor", GOPT_INVALID_VALUE,
                   "invalid ping-pong buffer size for preload!");
          return GOPT_INVALID_VALUE;
        }
        // Code still in this buffer from two changes ago is reused without a transfer, but next
        // flips all the same, so the following load does not overwrite the kernel in use now.
        if (holder[next] != key) {
          ndr.dmaDescriptors.push_back(codeDescriptor(ndr, offsets[next]));
          ndr.preloadKernelInstruction = 1;
          holder[next] = key;
        }
        *flag[next] = 1;
        next = other;
      }
    }
    previous = &ndr;
  }
  return GOPT_SUCCESS;
}

}  // namespace gopt
