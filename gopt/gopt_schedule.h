// The optimizer proper: the graph of one batch (buffers, kernels, commands and L1 life cycles)
// and the schedule pipeline that orders it and places its memory.
#pragma once

#include <stdint.h>

#include <functional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <CL/cl.h>

#include "gopt_cmd.h"
#include "gopt_cmd_sorter.h"
#include "gopt_config.h"
#include "gopt_error.h"
#include "gopt_life_cycle.h"
#include "gopt_tool.h"
#include "gopt_types.h"
#include "l1_alloc.h"

namespace gopt {

enum ScheduleMethod : uint32_t {
  SCHEDULE_ENQUEUE_ORDER = 0,
  SCHEDULE_TOPOLOGY = 1,
  SCHEDULE_LAZY_ENQUEUE_ORDER = 2,
};

using SystemCmdInfo = std::vector<std::pair<uint32_t, std::string>>;

// Owns the commands, buffers, kernels and life cycles of one batch. The add and create calls take
// in the graph, schedule() is the entry to the pipeline, and the read accessors return references
// into this object, so their results last no longer than the Scheduler does.
class Scheduler {
 public:
  // The Config is held by reference, not copied, so it must outlive the Scheduler.
  explicit Scheduler(const Config& config);

  // Until this is called the description reports 64 lanes but zero L1, TCM and ITCM capacity, so
  // it belongs before any step that places memory.
  void setupInfo(const OZEL2Info& info);

  // Buffers and life cycles.
  ErrorCode addMemBuffer(const std::string& name, BufferType type, uint64_t size, uint64_t alignment,
                         const std::string& parent, uint64_t offset, bool readable, bool writable, uint64_t id);
  // The caller supplies the offset, so there is no alignment or parent to give as there is in
  // addMemBuffer. It is 32 bits wide, like MemBuffer::offset.
  ErrorCode addSystemBuffer(uint32_t offset, const std::string& name, BufferType type, uint64_t size, bool readable,
                            bool writable, uint64_t id);
  // The two arrays have counts of their own, so a buffer may have a different number of start and
  // end events.
  ErrorCode addBufferLifeCycles(const std::string& name, cl_event* starts, cl_event* ends, uint64_t startCount,
                                uint64_t endCount);
  ErrorCode checkEvents(uint64_t count, cl_event* list);
  // Returns the dependency list itself and so has no error code to give; checkEvents takes the
  // same arguments and can report a failure.
  Dependencies createEvents(uint64_t count, cl_event* list);

  // Kernels and commands.
  ErrorCode createKernel(cl_kernel kernel, const std::string& name, uint32_t id, const uint8_t* key);
  // The private size is given for one lane, unlike the other sizes. The L1 table multiplies it by
  // OZEL2Info::laneCount: 1024 bytes a lane at the default 64 lanes is 65536 bytes.
  ErrorCode setKernelMemSize(cl_kernel kernel, uint64_t constantPoolSize, uint64_t localSize,
                             uint64_t secondLocalSize, bool localPreload, uint64_t argumentTableSize,
                             bool argumentTablePreload, uint64_t privateSizePerLane, bool privatePreload,
                             uint64_t stackSize, uint64_t programSize);
  ErrorCode setKernelArgType(cl_kernel kernel, uint64_t typeWord);
  ErrorCode setKernelArg(cl_kernel kernel, std::string argumentName, MemType memType, uint64_t size,
                         std::string bufferName);
  // Static, so it can reach no buffer table: the caller has to pass the buffer's id along with its
  // name.
  static bool updateKernelArg(std::vector<KArgMem>& list, std::string argumentName, uint64_t size,
                              std::string bufferName, uint64_t bufferId);
  // The tag carries the instance id in the upper half of word0. Id 5 with kCopyKernelNumber is
  // 0x50000ffff.
  ErrorCode addCopyBuffer(cl_event event, const std::string& name, const std::vector<std::string>& sources,
                          const std::vector<std::string>& destinations, CmdInfo info, uint64_t waitCount,
                          cl_event* waitList);
  ErrorCode addNdr(cl_event event, const std::string& name, cl_kernel kernel, uint32_t workDim,
                   const uint64_t* offsets, const uint64_t* globalSizes, const uint64_t* localSizes, CmdInfo info,
                   uint64_t waitCount, cl_event* waitList);

  // The pipeline.
  ErrorCode schedule(Option option, SystemCmdInfo& systemCmdInfo);
  ErrorCode setL1StaticMemBufferType();
  ErrorCode analyzeEnqueueCmdDependencies(std::vector<uint64_t>& layerIndex, ScheduleMethod method);
  void addExecutionDependencies();
  // The chain holds references to commands, not copies, so a dependency added through it lands on
  // the command itself.
  void addDependencies(std::vector<std::reference_wrapper<EnqueueCmd>>& chain, bool isHse);
  ErrorCode clearState();
  ErrorCode preloadKernelAndGenDescriptor(SystemCmdInfo& systemCmdInfo);
  void resetInstanceId(std::vector<std::string>& dependencyTexts);
  void CopyCmdInfoPrint(const EnqueueCmd& copy);

  // L1 address resolution.
  ErrorCode resolveBaseAddresses(std::string& usageText);
  ErrorCode allocateNeedPreloadNonSharedMemory(uint64_t& index, std::vector<std::string>& names, bool& pingPong);
  ErrorCode allocateNonSharedMemory(NDR& ndr, std::vector<std::string>& names, bool preload, bool pingPong);
  void updateMemoryPeakInfo(std::string& usageText, NDR& ndr, std::vector<std::string>& current,
                            std::vector<std::string>& next, std::vector<std::string>& previous);
  ErrorCode clearNonSharedMemory(std::vector<std::string>& names);
  ErrorCode getL1BufferAddr(const std::string& name, uint32_t& offset);
  ErrorCode getTCMBufferAddr(const std::string& name, uint32_t& offset);
  const L1Peak& getL1PeakInfo() const { return peak_; }

  // Read access for the facade and tests.
  const Commands& commands() const { return commands_; }
  // Mutable access to the live list. The event table holds raw pointers to commands, so a command
  // must not be destroyed through this while an event still maps to it.
  Commands& commands() { return commands_; }
  const BufferMap& buffers() const { return buffers_; }
  const LifeMap& lifeMap() const { return lifeMap_; }
  const std::unordered_map<cl_kernel, Kernel>& kernels() const { return kernels_; }
  const std::unordered_set<uint32_t>& instanceIds() const { return instanceIds_; }
  size_t eventCount() const { return events_.size(); }
  const L1Alloc& l1Alloc() const { return l1_; }
  const OZEL2Info& info() const { return info_; }
  const Option& option() const { return option_; }
  uint8_t analysisPending() const { return analysisPending_; }

 private:
  // The line is a parameter because __LINE__ written inside the helper would give the helper's own
  // line instead of the caller's; warnL1Alloc takes the same kind of number.
  ErrorCode allocNonShared(std::vector<std::string>& names, std::string name, uint64_t size, uint64_t alignment,
                           uint32_t* offset, L1AllocType kind, int line);
  void warnL1Alloc(int line, ErrorCode rc, const std::string& name, uint64_t size);

  // A node-based map: a reference to a Kernel stays valid when later insertions rehash the table,
  // and ends only when that entry is erased.
  std::unordered_map<cl_kernel, Kernel> kernels_;
  L1Alloc l1_;
  std::unordered_set<uint32_t> instanceIds_;
  Commands commands_;
  BufferMap buffers_;
  // Non-owning pointers. The map is declared after commands_ and is therefore destroyed before it.
  std::unordered_map<cl_event, EnqueueCmd*> events_;
  LifeMap lifeMap_;
  LifeCycleManager lifeCycles_;
  uint8_t analysisPending_ = 1;
  // Members are initialised in declaration order, so debugTool_ below may be built from this
  // reference, while the initialisers of the members above must not read it.
  const Config& config_;
  Option option_;
  OZEL2Info info_;
  L1Peak peak_;
  // Names of the constant-pool buffers, in registration order.
  std::vector<std::string> constantPools_;
  DebugTool debugTool_;
  CommandSorter sorter_;
};

}  // namespace gopt
