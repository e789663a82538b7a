// Kernel preload planning and preload descriptors: where every launch takes its code from (resident
// in ITCM, through the alternating buffers "bufferPing" and "bufferPong", or DRAM), and the DMA
// transfers that bring constant pools, argument tables, private memory and code in before a
// launch runs.
#pragma once

#include <stdint.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "gopt_cmd.h"
#include "gopt_config.h"
#include "gopt_error.h"
#include "gopt_tool.h"
#include "gopt_types.h"
#include "simple_alloc.h"

namespace gopt {

constexpr uint32_t kNoKey = UINT32_MAX;

// The kernel keys ("name:id") met in one pass, numbered densely in the order first met, so plans
// work on integers and ties fall to the key whose first launch comes first.
class KernelKeys {
 public:
  static std::string keyText(const Kernel& kernel);
  // The key's number, added when new.
  uint32_t add(const Kernel& kernel);
  // The key's number, or kNoKey.
  uint32_t find(const Kernel& kernel) const;
  const std::string& text(uint32_t key) const { return texts_[key]; }
  uint32_t size() const { return static_cast<uint32_t>(texts_.size()); }

 private:
  std::unordered_map<std::string, uint32_t> byText_;
  std::unordered_map<const Kernel*, uint32_t> byKernel_;
  std::vector<std::string> texts_;
};

// Launches whose code still lies in DRAM, by key: launch count and aligned code size.
struct LoadTable {
  KernelKeys keys;
  std::vector<uint32_t> launchCount;
  std::vector<uint64_t> alignedSize;
};
// Keys in order of their launches (one entry per launch).
using LaunchSequence = std::vector<uint32_t>;
// A set of keys by number.
using KeySet = std::vector<uint8_t>;

class DescriptorGen {
 public:
  DescriptorGen(const Config& config, const OZEL2Info& info) : config_(config), info_(info) {}

  // Plans every offered location in turn; the last one offered becomes the chosen location.
  void markPreLoadKernel(SimpleAlloc& alloc, Commands& commands, const std::vector<std::string>& locations,
                         std::string& chosenLocation, uint64_t& ping, uint64_t& pong);
  void prepareKernelLoad(SimpleAlloc& alloc, const Commands& commands, LaunchSequence& launchSequence,
                         LoadTable& loadTable, const std::string& location);
  // Makes keys resident, most launched first; with ping-pong only while the two code buffers
  // still fit beside them.
  void priorityFillUp(const LaunchSequence& launchSequence, const LoadTable& loadTable, bool withPingPong,
                      uint64_t capacity, uint64_t& ping, uint64_t& pong, KeySet& resident, const KeySet& giveUp);
  // The sizes of the two code buffers the launches of the other keys need (0 and 0 for fewer
  // than three such keys).
  void countPingPong(const LaunchSequence& launchSequence, const LoadTable& loadTable, uint64_t& ping,
                     uint64_t& pong, const KeySet& resident, const KeySet& giveUp);
  // Gives up the largest remaining key; false when there is none to give up.
  bool giveUpOnes(const LoadTable& loadTable, const KeySet& resident, KeySet& giveUp);

  ErrorCode genAllDescriptor(SimpleAlloc& alloc, Commands& commands, const BufferMap& buffers,
                             const std::string& location, uint64_t ping, uint64_t pong);
  ErrorCode genCPOOLDescriptor(Commands& commands, const BufferMap& buffers);
  ErrorCode genCmdsDescriptor(SimpleAlloc& alloc, Commands& commands, const std::string& location, uint64_t ping,
                              uint64_t pong);

 private:
  const Config& config_;
  const OZEL2Info& info_;
};

}  // namespace gopt
