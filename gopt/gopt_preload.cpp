// Kernel preload planning and preload descriptors: TCM placement, then the plan and the
// descriptors of one run.
#include <algorithm>

#include "gopt_dmagen.h"
#include "gopt_schedule.h"
#include "simple_alloc.h"

namespace gopt {

namespace {
// Lines of this step, reported under the scheduler's source.
constexpr const char* kScheduleSource = "gopt/gopt_schedule";
enum : int {
  kLineNoParent = 1421,
  kLineSubBuffer = 1425,
  kLineDescriptors = 1451,
};
}  // namespace

// Places the TCM buffers and then plans the kernel code with the same allocator:
// markPreLoadKernel() reads the free code space from alloc, and genAllDescriptor() takes the plan
// left in the commands, chosen, ping and pong. The first failure returns at once, and offsets
// already written are not undone.
ErrorCode Scheduler::preloadKernelAndGenDescriptor(SystemCmdInfo& systemCmdInfo) {
  (void)systemCmdInfo;
  const char* op = "preloadKernelAndGenDescriptor";
  SimpleAlloc alloc(config_, info_);
  // The buffer map walks in registration order already.
  std::vector<std::pair<uint64_t, std::string>> tcm, subs;
  // Sub-buffers get a list of their own because they are added relative to a parent, so they must
  // wait until the full buffers are placed, even when they were registered earlier.
  for (const auto& [name, b] : buffers_)
    if (b.type == BUFFER_TCM || b.type == BUFFER_TCM_SUB) (b.isSubBuffer ? subs : tcm).push_back({b.registration, name});
  auto byRegistration = [](const auto& a, const auto& b) { return a.first < b.first; };
  std::sort(tcm.begin(), tcm.end(), byRegistration);
  std::sort(subs.begin(), subs.end(), byRegistration);
  for (const auto& [reg, name] : tcm) {
    (void)reg;
    MemBuffer& b = *buffers_.find(name);
    ErrorCode rc = alloc.allocBuffer(name, &b.offset, b.size, kLocationTcm);
    if (rc != GOPT_SUCCESS) {
      logError(config_, kTagEdma, op, rc, cat("fail to allocate TCM memory for ", name, ", size=", b.size));
      alloc.simpleBufferDisplay(kLocationTcm, true);
      return rc;
    }
  }
  for (const auto& [reg, name] : subs) {
    (void)reg;
    MemBuffer& b = *buffers_.find(name);
    // Built ahead of the checks because both failures below report it.
    const std::string message = "set sub-buffer(" + name + ") fail, parent buffer(" + b.parent + ") not exist!";
    // This tests registration only, not the type of the parent.
    if (!buffers_.contains(b.parent)) {
      errorLine(kScheduleSource, kLineNoParent, GOPT_INVALID_VALUE);
      logError(config_, kTagEdma, op, GOPT_INVALID_VALUE, message);
      return GOPT_INVALID_VALUE;
    }
    ErrorCode rc = alloc.addSubBuffer(name, &b.offset, b.size, kLocationTcm, b.parent, b.parentOffset);
    if (rc != GOPT_SUCCESS) {
      errorLine(kScheduleSource, kLineSubBuffer, rc);
      logError(config_, kTagEdma, op, rc, message);
      return rc;
    }
  }
  alloc.simpleBufferDisplay(kLocationTcm, false);

  std::vector<std::string> locations;
  // Without the option the list stays empty, so markPreLoadKernel() has nothing to walk: the code
  // locations do not change, chosen stays empty, and ping and pong stay 0. The descriptors are
  // generated all the same.
  if (option_.isItcmPreload) locations.push_back(kLocationItcm);
  std::string chosen;
  uint64_t ping = 0, pong = 0;
  DescriptorGen gen(config_, info_);
  gen.markPreLoadKernel(alloc, commands_, locations, chosen, ping, pong);
  ErrorCode rc = gen.genAllDescriptor(alloc, commands_, buffers_, chosen, ping, pong);
  if (rc != GOPT_SUCCESS) {
    errorLine(kScheduleSource, kLineDescriptors, rc);
    return rc;
  }
  alloc.simpleBufferDisplay(kLocationItcm, false);
  return GOPT_SUCCESS;
}

}  // namespace gopt
