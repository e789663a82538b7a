// Device-side synchronisation of a schedule: wait-compute flags, copy merging, notify
// dependencies, and the final schedule check.
#pragma once

#include "gopt_cmd.h"
#include "gopt_config.h"
#include "gopt_error.h"
#include "gopt_types.h"

namespace gopt {

class DPCHOptimizer {
 public:
  DPCHOptimizer(const Config& config, const Option& option) : config_(config), option_(option) {}

  void scheduleCheckPrepare(const Commands& commands);
  void setWaitCompute(Commands& commands);
  void mergeCopyAndGenNotifyDependencies(Commands& commands);
  ErrorCode scheduleCheck(const Commands& commands);

 private:
  const Config& config_;
  const Option& option_;
};

}  // namespace gopt
