// The graph optimizer of a context: its settings and the scheduler behind one facade. The
// adapter describes a batch, runs prepareGraph, reads the results and clears the object.
#pragma once

#include <stdint.h>

#include <string>
#include <utility>
#include <vector>

#include <CL/cl.h>

#include "gopt_cmd.h"
#include "gopt_config.h"
#include "gopt_error.h"
#include "gopt_schedule.h"
#include "gopt_types.h"

namespace gopt {

// Declaring the copy operations deleted also suppresses the implicit moves, so an instance stays
// where it was constructed and has to be passed by reference or pointer.
class GOPT {
 public:
  // Reads the configuration keys once.
  GOPT();
  // Uses the given settings as they are, without reading the configuration keys.
  explicit GOPT(const Config& config);
  GOPT(const GOPT&) = delete;
  GOPT& operator=(const GOPT&) = delete;

  // Sets the capacities in the caller's record, then hands it to the scheduler.
  void setupInfo(OZEL2Info& info);
  ErrorCode addSystemBuffer(uint32_t offset, BufferType type, const std::string& name, uint64_t size, bool readable,
                            bool writable, uint64_t id);
  ErrorCode addBuffer(BufferType type, const std::string& name, uint64_t size, uint64_t alignment, bool readable,
                      bool writable, uint64_t id);
  // The parent is given by name and looked up when addresses are resolved; if it is unknown by
  // then, resolution fails with GOPT_INVALID_VALUE.
  ErrorCode addSubBuffer(BufferType type, const std::string& name, uint64_t size, uint64_t alignment,
                         const std::string& parent, uint64_t offset, bool readable, bool writable, uint64_t id);
  ErrorCode addBufferLifeCycles(const std::string& name, cl_event* starts, cl_event* ends, uint64_t startCount,
                                uint64_t endCount);
  // The array parameter is really a pointer, so the compiler does not check that the caller
  // supplies 16 bytes.
  ErrorCode addKernel(cl_kernel kernel, const std::string& name, uint32_t id, const uint8_t key[16]);
  ErrorCode setKernelMemSize(cl_kernel kernel, uint64_t constantPoolSize, uint64_t localSize,
                             uint64_t secondLocalSize, bool localPreload, uint64_t argumentTableSize,
                             bool argumentTablePreload, uint64_t privateSizePerLane, bool privatePreload,
                             uint64_t stackSize, uint64_t programSize);
  ErrorCode setKernelArgType(cl_kernel kernel, uint64_t typeWord);
  ErrorCode setKernelArg(cl_kernel kernel, std::string argumentName, MemType memType, uint64_t size,
                         std::string bufferName);
  ErrorCode addCopyBuffer(cl_event event, const std::string& name, const std::vector<std::string>& sources,
                          const std::vector<std::string>& destinations, CmdInfo info, uint64_t waitCount,
                          cl_event* waitList);
  ErrorCode addNdr(cl_event event, const std::string& name, cl_kernel kernel, uint32_t workDim,
                   const uint64_t* offsets, const uint64_t* globalSizes, const uint64_t* localSizes, CmdInfo info,
                   uint64_t waitCount, cl_event* waitList);
  ErrorCode prepareGraph(Option option, SystemCmdInfo systemCmdInfo);
  // Refers to the scheduler's own container and is not a snapshot, so read it before clearing or
  // preparing again.
  const Commands& getGraphCmds() const { return scheduler_.commands(); }
  // The figures belong to the launch that left the least L1 free.
  L1Peak getL1PeakInfo() const { return scheduler_.getL1PeakInfo(); }
  ErrorCode getTCMBufferAddr(const std::string& name, uint32_t& offset);
  // Answers only for names of L1 buffers; other names give GOPT_INVALID_BUFFER and leave offset
  // unwritten. The value is the one stored by address resolution, so ask after prepareGraph has
  // succeeded.
  ErrorCode getL1BufferAddr(const std::string& name, uint32_t& offset);
  void clearGraphProgram();

  const Config& config() const { return config_; }
  const Scheduler& scheduler() const { return scheduler_; }

 private:
  // Must stay declared before scheduler_: members are initialised in declaration order, and the
  // scheduler is constructed from this one.
  Config config_;
  Scheduler scheduler_;
};

}  // namespace gopt
