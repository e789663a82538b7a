#include "gopt_dpch.h"

namespace gopt {

// Not built yet: no command waits for compute, no copy is merged, nobody is notified, and the
// schedule check passes every order.
void DPCHOptimizer::scheduleCheckPrepare(const Commands& commands) { (void)commands; }

void DPCHOptimizer::setWaitCompute(Commands& commands) { (void)commands; }

void DPCHOptimizer::mergeCopyAndGenNotifyDependencies(Commands& commands) {
  (void)commands;
  (void)config_;
  (void)option_;
}

ErrorCode DPCHOptimizer::scheduleCheck(const Commands& commands) {
  (void)commands;
  return GOPT_SUCCESS;
}

}  // namespace gopt
