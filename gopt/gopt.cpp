/*
 * Forwards the description of a batch to a scheduler and hands back its results, adding little of
 * its own. Buffers, kernels and commands are registered under names and OpenCL handles,
 * prepareGraph then runs the scheduler over them, and the address getters look up what it stored.
 * The capacities have to be set through setupInfo before prepareGraph, since address resolution
 * depends on them. Error codes from the scheduler are returned unchanged. Settings and scheduler
 * live inside the facade and share its lifetime.
 */
#include "gopt.h"

namespace gopt {

namespace {
constexpr const char* kGoptSource = "gopt/gopt";
}  // namespace

GOPT::GOPT() : GOPT(Config::fromConfiguration()) {}

// The scheduler is given the member, not the parameter, so the settings it is built from live as
// long as it does.
GOPT::GOPT(const Config& config) : config_(config), scheduler_(config_) {}

// Works on the caller's record in place: the reservation is taken off itcmCapacity itself. With a
// capacity of 64 and 16 reserved the record holds 48 afterwards, and a second call with the same
// record would make it 32, so pass a freshly filled one.
void GOPT::setupInfo(OZEL2Info& info) {
  info.l1Capacity = info.l1Size;
  if (info.itcmReservedSize > info.itcmCapacity) {
    // Reserved space larger than ITCM leaves nothing to hand out, rather than a wrapped size.
    warningLine(kGoptSource, __LINE__, GOPT_INVALID_VALUE);
    logWarning(config_, kTagEdma,
               cat("ITCM reserved size(", info.itcmReservedSize, ") > ITCM size(", info.itcmCapacity,
                   "), ITCM capacity is 0!"));
    info.itcmCapacity = 0;
  } else {
    // Cannot wrap, as the branch above took every larger reservation; an equal one gives 0 without
    // a warning.
    info.itcmCapacity -= info.itcmReservedSize;
  }
  scheduler_.setupInfo(info);
}

ErrorCode GOPT::addSystemBuffer(uint32_t offset, BufferType type, const std::string& name, uint64_t size,
                                bool readable, bool writable, uint64_t id) {
  // The scheduler takes the name before the type, the reverse of this method's order.
  return scheduler_.addSystemBuffer(offset, name, type, size, readable, writable, id);
}

ErrorCode GOPT::addBuffer(BufferType type, const std::string& name, uint64_t size, uint64_t alignment, bool readable,
                          bool writable, uint64_t id) {
  // A plain buffer is registered through the same call as a sub-buffer, with an empty parent name
  // and parent offset 0.
  return scheduler_.addMemBuffer(name, type, size, alignment, "", 0, readable, writable, id);
}

ErrorCode GOPT::addSubBuffer(BufferType type, const std::string& name, uint64_t size, uint64_t alignment,
                             const std::string& parent, uint64_t offset, bool readable, bool writable, uint64_t id) {
  return scheduler_.addMemBuffer(name, type, size, alignment, parent, offset, readable, writable, id);
}

ErrorCode GOPT::addBufferLifeCycles(const std::string& name, cl_event* starts, cl_event* ends, uint64_t startCount,
                                    uint64_t endCount) {
  return scheduler_.addBufferLifeCycles(name, starts, ends, startCount, endCount);
}

ErrorCode GOPT::addKernel(cl_kernel kernel, const std::string& name, uint32_t id, const uint8_t key[16]) {
  return scheduler_.createKernel(kernel, name, id, key);
}

ErrorCode GOPT::setKernelMemSize(cl_kernel kernel, uint64_t constantPoolSize, uint64_t localSize,
                                 uint64_t secondLocalSize, bool localPreload, uint64_t argumentTableSize,
                                 bool argumentTablePreload, uint64_t privateSizePerLane, bool privatePreload,
                                 uint64_t stackSize, uint64_t programSize) {
  return scheduler_.setKernelMemSize(kernel, constantPoolSize, localSize, secondLocalSize, localPreload,
                                     argumentTableSize, argumentTablePreload, privateSizePerLane, privatePreload,
                                     stackSize, programSize);
}

ErrorCode GOPT::setKernelArgType(cl_kernel kernel, uint64_t typeWord) {
  return scheduler_.setKernelArgType(kernel, typeWord);
}

ErrorCode GOPT::setKernelArg(cl_kernel kernel, std::string argumentName, MemType memType, uint64_t size,
                             std::string bufferName) {
  // Both strings were taken by value, so they are moved on instead of being copied a second time.
  return scheduler_.setKernelArg(kernel, std::move(argumentName), memType, size, std::move(bufferName));
}

ErrorCode GOPT::addCopyBuffer(cl_event event, const std::string& name, const std::vector<std::string>& sources,
                              const std::vector<std::string>& destinations, CmdInfo info, uint64_t waitCount,
                              cl_event* waitList) {
  return scheduler_.addCopyBuffer(event, name, sources, destinations, info, waitCount, waitList);
}

ErrorCode GOPT::addNdr(cl_event event, const std::string& name, cl_kernel kernel, uint32_t workDim,
                       const uint64_t* offsets, const uint64_t* globalSizes, const uint64_t* localSizes, CmdInfo info,
                       uint64_t waitCount, cl_event* waitList) {
  return scheduler_.addNdr(event, name, kernel, workDim, offsets, globalSizes, localSizes, info, waitCount, waitList);
}

// Runs the whole schedule for what has been registered so far. A failure is logged with its code
// and returned; the closing debug line appears only on success, so a start without an end in the
// log marks a failed graph. Nothing is cleared here in either case, which is left to
// clearGraphProgram.
ErrorCode GOPT::prepareGraph(Option option, SystemCmdInfo systemCmdInfo) {
  if (debugEnabled(config_)) logDebug(config_, kTagEdma, cat("GraphId=", option.graphId, " Start!"));
  ErrorCode rc = scheduler_.schedule(option, systemCmdInfo);
  if (rc != GOPT_SUCCESS)
    errorLine(kGoptSource, __LINE__, rc);
  else if (debugEnabled(config_))
    logDebug(config_, kTagEdma, cat("GraphId=", option.graphId, " End!"));
  return rc;
}

ErrorCode GOPT::getTCMBufferAddr(const std::string& name, uint32_t& offset) {
  return scheduler_.getTCMBufferAddr(name, offset);
}

ErrorCode GOPT::getL1BufferAddr(const std::string& name, uint32_t& offset) {
  return scheduler_.getL1BufferAddr(name, offset);
}

// The settings in config_ stay, so the same facade can take the next batch.
void GOPT::clearGraphProgram() { scheduler_.clearState(); }

}  // namespace gopt
