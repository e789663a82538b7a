// The optimizer's plain records: buffers, the device memory description, run options, command
// tags, kernel-argument entries and preload descriptors.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

namespace gopt {

// a * b, or UINT64_MAX where it would wrap.
inline uint64_t satMul(uint64_t a, uint64_t b) { return a != 0 && b > UINT64_MAX / a ? UINT64_MAX : a * b; }

enum BufferType : uint32_t {
  BUFFER_DRAM = 0,
  BUFFER_TCM = 1,
  BUFFER_TCM_SUB = 2,
  BUFFER_L1 = 3,
  BUFFER_L1_SUB = 4,
  // Set by the pipeline on registered buffers only.
  BUFFER_L1_CPOOL = 6,
  BUFFER_L1_KARG_EXPLICIT = 7,
  BUFFER_L1_KARG_IMPLICIT = 8,
};
// Types from this value on are refused at registration.
constexpr uint32_t kFirstUnregistrableBufferType = 5;

inline bool isL1BufferType(uint32_t type) {
  return type == BUFFER_L1 || type == BUFFER_L1_SUB || type == BUFFER_L1_CPOOL || type == BUFFER_L1_KARG_EXPLICIT ||
         type == BUFFER_L1_KARG_IMPLICIT;
}

struct MemBuffer {
  uint64_t registration = 0;  // buffers registered before this one
  BufferType type = BUFFER_DRAM;
  uint64_t size = 0;
  uint64_t alignment = 1;
  std::string parent;        // sub-buffers only
  uint64_t parentOffset = 0;
  bool readable = false;
  bool writable = false;
  uint64_t id = 0;       // the adapter's memory-object id ("mid=")
  uint32_t offset = 0;   // in L1 or TCM once placed, or the fixed offset
  uint8_t fixedAddress = 0;
  uint8_t isSubBuffer = 0;
};

// The device memory description; the defaults hold until setupInfo.
struct OZEL2Info {
  uint32_t firstCount = 1;
  uint32_t secondCount = 1;
  uint32_t threadCount = 1;
  uint32_t laneCount = 64;
  uint32_t l1Size = 0;
  uint32_t l1Capacity = 0;
  uint32_t l1Alignment = 1;
  uint32_t privateAlignment = 1;
  uint32_t itcmCapacity = 0;
  uint32_t itcmAlignment = 1;
  uint32_t itcmReservedSize = 0;
  uint32_t tcmCapacity = 0;
  uint32_t tcmAlignment = 1;
};

struct Option {
  uint32_t batchTag = 0;
  uint32_t graphId = 0;
  uint8_t isImplicitBatch = 0;
  uint8_t isLazyOrder = 0;
  uint8_t isItcmPreload = 0;
  uint32_t l1AllocOrder = 0;
};

enum MemType : uint32_t {
  MEM_GLOBAL = 0,
  MEM_FAST_GLOBAL = 1,
  MEM_CONSTANT = 2,
  MEM_LOCAL = 3,
  MEM_NONE = 4,
};

// The kernel number a copy shows in command tables and graphs.
constexpr uint32_t kCopyKernelNumber = 0xffff;

// A command's tag from the adapter: word 0 = instance id << 32 | kernel number; word 1 carries
// the on-OZEL (byte 10), HSE-wait (byte 11) and HSE-wake (byte 12) flags.
struct CmdInfo {
  uint64_t word0 = 0;
  uint64_t word1 = 0;

  static constexpr uint64_t kOnOzel = 1ull << 16;
  static constexpr uint64_t kHseWait = 1ull << 24;
  static constexpr uint64_t kHseWake = 1ull << 32;

  static constexpr CmdInfo make(uint32_t instanceId, uint32_t kernelNumber, bool onOzel, bool hseWait,
                                bool hseWake) {
    return CmdInfo{(static_cast<uint64_t>(instanceId) << 32) | kernelNumber,
                   (onOzel ? kOnOzel : 0) | (hseWait ? kHseWait : 0) | (hseWake ? kHseWake : 0)};
  }
  uint32_t kernelNumber() const { return static_cast<uint32_t>(word0); }
  uint32_t instanceId() const { return static_cast<uint32_t>(word0 >> 32); }
  void setInstanceId(uint32_t id) { word0 = (static_cast<uint64_t>(id) << 32) | kernelNumber(); }
  uint8_t onOzel() const { return static_cast<uint8_t>(word1 >> 16); }
  uint8_t hseWait() const { return static_cast<uint8_t>(word1 >> 24); }
  uint8_t hseWake() const { return static_cast<uint8_t>(word1 >> 32); }
};

// One kernel argument bound to a buffer, or a local-memory argument given by its size.
struct KArgMem {
  std::string argName;
  uint64_t size = 0;
  std::string bufferName;
  uint32_t offset = 0;  // L1 offset once resolved
  uint64_t bufferId = 0;
};

// Arguments by memory type: fast global (L1), constant, global.
struct KernelVariantSMem {
  std::vector<KArgMem> l1;
  std::vector<KArgMem> constant;
  std::vector<KArgMem> global;
};

// Offsets of one argument set's own memory.
struct KernelInvariantNSMemAddr {
  uint32_t localMem = 0;
  uint32_t privateMem = 0;
  uint32_t stack = 0;
  uint32_t argTable = 0;
};
// Offsets of one argument set's local-memory arguments, by argument.
using KernelVariantNSMemAddr = std::vector<uint32_t>;

// Memory types of preload descriptors.
constexpr uint32_t kDmaMemDram = 0;
constexpr uint32_t kDmaMemTcm = 1;
constexpr uint32_t kDmaMemL1 = 3;
constexpr uint32_t kDmaMemItcm = 5;

// One preload transfer into L1, TCM or ITCM.
struct DmaDescriptor {
  std::string name;
  uint32_t srcType = kDmaMemDram;
  uint32_t dstAddress = 0;
  uint32_t dstType = kDmaMemL1;
  uint64_t size = 0;
};

// The L1 sample with the least free space of a run.
struct L1Peak {
  uint64_t other = 0;
  uint64_t named = 0;
  uint64_t system = 0;
  uint64_t free = 0;
};

}  // namespace gopt
