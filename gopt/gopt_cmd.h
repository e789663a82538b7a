// The optimizer's kernels and commands: kernel launches (NDR) and DMA copies (CopyBuffer), and the
// life cycles of L1 buffers that refer to them.
#pragma once

#include <stdint.h>

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <CL/cl.h>

#include "gopt_types.h"

namespace gopt {

class EnqueueCmd;

struct Kernel {
  std::string name;
  uint32_t id = 0;          // the device address of the kernel's code
  std::string keyText;      // the 16-byte key as 32 upper-case hexadecimal digits
  cl_kernel kernel = nullptr;
  uint64_t constantPoolSize = 0;
  uint64_t localSize = 0;
  uint64_t secondLocalSize = 0;
  bool localPreload = false;
  uint64_t argTableSize = 0;
  uint64_t secondArgTableSize = 0;
  bool argTablePreload = false;
  uint64_t privateSizePerLane = 0;
  bool privatePreload = false;
  uint64_t privateTotal = 0;
  uint64_t stackSize = 0;
  uint64_t programSize = 0;
  // Collected for the next launch, which takes them over.
  std::vector<KArgMem> localArgs;
  KernelVariantSMem smem;
  uint32_t argCounter = 0;
  std::vector<uint64_t> argTypes;

  // The name of the kernel's constant-pool buffer in L1.
  std::string constantPoolName() const { return name + "_" + keyText + "_cpool"; }
};

using Dependencies = std::vector<std::reference_wrapper<EnqueueCmd>>;

enum EnqueueCmdType : uint32_t {
  CMD_NDR = 0,
  CMD_COPY_BUFFER = 1,
};

class EnqueueCmd {
 public:
  EnqueueCmd(uint32_t id, Dependencies deps) : id(id), position(id), dependencies(std::move(deps)) {}
  virtual ~EnqueueCmd() = default;
  virtual uint32_t getCmdType() const = 0;

  bool isEnqueueNdr() const { return getCmdType() == CMD_NDR; }
  bool isEnqueueCopyBuffer() const { return getCmdType() == CMD_COPY_BUFFER; }
  const CmdInfo& cmdInfo() const;
  CmdInfo& cmdInfo();

  uint32_t id;
  uint64_t position;
  Dependencies dependencies;
  uint64_t longestPathPredecessor = 0;
  uint64_t level = 0;
  uint64_t upstreamInstanceTotal = 0;
  uint64_t instanceCount = 0;
  EnqueueCmd* previousHse = nullptr;
  EnqueueCmd* previousNdr = nullptr;
  std::vector<DmaDescriptor> dmaDescriptors;
  uint8_t waitCompute = 0;
  uint8_t willMerge = 0;
  uint32_t mergedTo = 0;
  std::vector<uint32_t> notifyList;
  std::vector<uint32_t> notifyKernelList;
};

class NDR final : public EnqueueCmd {
 public:
  NDR(uint32_t id, Dependencies deps, const std::string& fullName, Kernel& kernel, CmdInfo info);
  uint32_t getCmdType() const override { return CMD_NDR; }

  // Preload state.
  uint8_t codeInDram = 1;
  uint8_t resident = 0;
  uint8_t ping = 0;
  uint8_t pong = 0;
  std::string codeLocation;
  uint32_t codeOffset = 0;
  uint64_t alignedCodeSize = 0;
  uint8_t nextCodeInDram = 0;
  uint8_t preloadConstPool = 0;
  uint8_t preloadArgTable = 0;
  uint8_t preloadPrivateMem = 0;
  uint8_t preloadKernelInstruction = 0;

  uint32_t ndrId;
  std::string fullName;  // kernel name, ':', ND-range name
  std::string ndrName;   // the part after the first ':'
  uint32_t workDim = 0;
  std::array<uint64_t, 3> offsets{{0, 0, 0}};
  std::array<uint64_t, 3> globalSizes{{1, 1, 1}};
  std::array<uint64_t, 3> localSizes{{1, 1, 1}};
  std::array<uint64_t, 3> workGroups{{1, 1, 1}};
  Kernel& kernel;
  KernelVariantSMem smem;
  std::vector<KArgMem> localArgs;
  std::vector<uint64_t> argTypes;
  // Per argument set, written by the address resolution.
  std::vector<KernelVariantNSMemAddr> localArgAddrs;
  std::vector<KernelInvariantNSMemAddr> addrs;
  uint32_t argSetCount = 0;
  CmdInfo info;
};

class CopyBuffer final : public EnqueueCmd {
 public:
  CopyBuffer(uint32_t id, Dependencies deps, const std::string& name, const std::vector<std::string>& sources,
             const std::vector<std::string>& destinations, CmdInfo info)
      : EnqueueCmd(id, std::move(deps)), name(name), sources(sources), destinations(destinations), info(info) {}
  uint32_t getCmdType() const override { return CMD_COPY_BUFFER; }

  std::string name;
  std::vector<std::string> sources;
  std::vector<std::string> destinations;
  CmdInfo info;
};

using Commands = std::vector<std::unique_ptr<EnqueueCmd>>;

inline const CmdInfo& EnqueueCmd::cmdInfo() const {
  return isEnqueueNdr() ? static_cast<const NDR*>(this)->info : static_cast<const CopyBuffer*>(this)->info;
}
inline CmdInfo& EnqueueCmd::cmdInfo() {
  return isEnqueueNdr() ? static_cast<NDR*>(this)->info : static_cast<CopyBuffer*>(this)->info;
}

// Positions in the command order at which a buffer's use begins and ends.
struct EventRange {
  std::vector<uint64_t> begins;  // ascending
  std::vector<uint64_t> ends;    // descending
};

struct LifeCycle {
  std::vector<std::reference_wrapper<EnqueueCmd>> starts;
  std::vector<std::reference_wrapper<EnqueueCmd>> ends;
  std::vector<EventRange> ranges;
};

}  // namespace gopt
