// The schedule check: the recorded graph by name, the device's run steps rebuilt from the final
// order and the merge and notify results, and every recorded dependency checked against them.
#include <algorithm>

#include "gopt_dpch.h"
#include "gopt_tool.h"

namespace gopt {

namespace {

// Any class other than kernel and GLSU is shown as edma, so a new class would need its own case
// here.
const char* classText(uint32_t cls) {
  return cls == CLASS_KERNEL ? "is kernel" : cls == CLASS_GLSU ? "is glsu" : "is edma";
}

// A broken schedule: the line, and the run fails.
ErrorCode broken(const Config& config, const char* what) {
  logDebug(config, kTagEdma, what);
  return GOPT_SCHEDULE_FAIL;
}

}  // namespace

// Takes the snapshot that scheduleCheck later compares with. It stores names as strings rather
// than pointers, so reordering the commands or changing their dependency lists afterwards leaves
// it intact. It must run before the pipeline alters the graph; the old snapshot is dropped even
// when the check is off.
void DPCHOptimizer::scheduleCheckPrepare(const Commands& commands) {
  originScheduleInfo_.clear();
  // Read once for the run: the check must look at the graph this snapshot holds.
  checkEnabled_ = readRunKey(kKeyScheduleCheck) != 0;
  if (!checkEnabled_) return;
  originScheduleInfo_.reserve(commands.size());
  for (const auto& c : commands) {
    // Filtered first because getCmdName insists that whatever is not a kernel launch is a copy.
    if (!knownCommand(*c)) {
      logDebug(config_, kTagEdma, "invalid enqueue command type: unknown!");
      continue;
    }
    // The full name is used, not the short one, since scheduleCheck looks up its final records by
    // the same full name.
    OriginScheduleInfo entry{Utility::getCmdName(*c, false), {}};
    entry.dependencies.reserve(c->dependencies.size());
    for (const EnqueueCmd& d : c->dependencies) {
      if (!knownCommand(d)) {
        logDebug(config_, kTagEdma, "invalid enqueue command type: unknown!");
        continue;
      }
      entry.dependencies.push_back(Utility::getCmdName(d, false));
    }
    originScheduleInfo_.push_back(std::move(entry));
  }
}

// Works in four passes: number the steps, derive each end from the notify target, copy the merge
// target's values to the merged commands, then test the recorded dependencies. The order matters,
// because each pass reads what the one before has set. The first violation ends the check with
// GOPT_SCHEDULE_FAIL.
ErrorCode DPCHOptimizer::scheduleCheck(const Commands& commands) {
  if (!checkEnabled_) return GOPT_SUCCESS;
  instanceName_.clear();
  positionName_.clear();
  finalScheduleInfo_.clear();
  instanceName_.reserve(commands.size());
  positionName_.reserve(commands.size());
  finalScheduleInfo_.reserve(commands.size());

  // Records in final order.
  std::vector<FinalScheduleInfo*> records;
  // These point into finalScheduleInfo_, so no entry may be erased from it while the passes below
  // run.
  records.reserve(commands.size());
  uint64_t step = 0;
  std::string preKernel = "N/A";
  for (uint64_t position = 0; position < commands.size(); ++position) {
    const EnqueueCmd& c = *commands[position];
    if (!knownCommand(c)) {
      logDebug(config_, kTagEdma, "invalid enqueue command type: unknown!");
      continue;
    }
    const std::string& name = Utility::getCmdName(c, false);
    const uint32_t id = commandInstanceId(c);
    FinalScheduleInfo r;
    r.position = position;
    r.cls = commandClass(c);
    r.instanceId = id;
    // A command that is not merged names itself, so mergedTo == instanceId is the test for a
    // command that runs on its own. In the same way, its own id in notify means that it notifies
    // nobody.
    r.mergedTo = c.willMerge ? c.mergedTo : id;
    r.notify = c.notifyList.empty() ? id : c.notifyList.front();
    r.preKernelCommand = preKernel;
    r.waitCompute = c.waitCompute;
    // Merged commands use up no step. With A, B merged to A, then C, A gets step 0 and C step 1; B
    // takes over A's step 0 in the merge pass.
    if (!c.willMerge) r.startAt = step++;
    auto [it, added] = finalScheduleInfo_.emplace(name, std::move(r));
    // Two commands of one name could not be told apart by the tables keyed by name.
    if (!added) return broken(config_, "illegal command name!");
    instanceName_[id] = name;
    positionName_[position] = name;
    records.push_back(&it->second);
    // Updated after the record is made, so a kernel's own record names the kernel before it and
    // not itself.
    if (c.isEnqueueNdr()) preKernel = name;
  }
  auto byInstance = [&](uint32_t id) -> FinalScheduleInfo* {
    auto n = instanceName_.find(id);
    if (n == instanceName_.end()) return nullptr;
    auto r = finalScheduleInfo_.find(n->second);
    return r == finalScheduleInfo_.end() ? nullptr : &r->second;
  };

  // endBefore is exclusive. A command at step 2 that notifies nobody ends before 3; if it notifies
  // the command at step 5, it may run through step 4. The notified command must be unmerged, as
  // only those have a real startAt at this point.
  for (FinalScheduleInfo* r : records) {
    if (r->notify == r->instanceId) {
      r->endBefore = r->startAt + 1;
      continue;
    }
    const FinalScheduleInfo* notified = byInstance(r->notify);
    if (!notified || notified->mergedTo != notified->instanceId) return broken(config_, "illegal notify instance!");
    r->endBefore = notified->startAt;
  }
  // Comparing the mergedTo values requires the target to be merged to itself, so merge chains are
  // refused and the copied values are already final. A command that runs on its own finds itself
  // here and keeps its values.
  for (FinalScheduleInfo* r : records) {
    const FinalScheduleInfo* m = byInstance(r->mergedTo);
    if (!m || m->cls != r->cls || m->mergedTo != r->mergedTo || m->waitCompute != r->waitCompute)
      return broken(config_, "illegal merge instance!");
    r->preKernelCommand = m->preKernelCommand;
    r->startAt = m->startAt;
    r->endBefore = m->endBefore;
  }

  const bool log = debugEnabled(config_);
  if (log) {
    logDebug(config_, kTagEdma, "Schedule Info Start");
    for (const FinalScheduleInfo* r : records) {
      logDebug(config_, kTagEdma, cat("Command(", positionName_[r->position], "):"));
      logDebug(config_, kTagEdma, cat("    ", classText(r->cls)));
      logDebug(config_, kTagEdma, cat("    jid=", r->instanceId));
      logDebug(config_, kTagEdma, cat("    merged to=", r->mergedTo));
      logDebug(config_, kTagEdma, cat("    notify=", r->notify));
      logDebug(config_, kTagEdma, cat("    pre kernel command=", r->preKernelCommand));
      logDebug(config_, kTagEdma, cat("    wait compute=", r->waitCompute ? "Y" : "N"));
      logDebug(config_, kTagEdma, cat("    start at=", r->startAt));
      logDebug(config_, kTagEdma, cat("    end before=", r->endBefore));
    }
    logDebug(config_, kTagEdma, "Schedule Info End");
  }

  // Commands that run on their own and wait for compute, counted below each position.
  std::vector<uint64_t> waiting(commands.size() + 1, 0);
  for (const FinalScheduleInfo* r : records)
    if (r->mergedTo == r->instanceId && r->waitCompute) waiting[r->position + 1] = 1;
  // Turns the marks into running totals. With four commands, of which those at positions 1 and 3
  // wait, the result is 0, 0, 1, 1, 2.
  for (size_t p = 1; p < waiting.size(); ++p) waiting[p] += waiting[p - 1];

  logDebug(config_, kTagEdma, "Check Info Start");
  for (const OriginScheduleInfo& entry : originScheduleInfo_) {
    auto ci = finalScheduleInfo_.find(entry.name);
    if (ci == finalScheduleInfo_.end()) return broken(config_, "illegal command name!");
    const FinalScheduleInfo& c = ci->second;
    if (log) {
      logDebug(config_, kTagEdma, cat("Command(", entry.name, "):"));
      logDebug(config_, kTagEdma, cat("    ", classText(c.cls)));
      logDebug(config_, kTagEdma, cat("    merged to=", c.mergedTo));
      logDebug(config_, kTagEdma, cat("    pre kernel command=", c.preKernelCommand));
      logDebug(config_, kTagEdma, cat("    wait compute=", c.waitCompute ? "Y" : "N"));
      logDebug(config_, kTagEdma, cat("    start at=", c.startAt));
    }
    for (const std::string& dependency : entry.dependencies) {
      auto di = finalScheduleInfo_.find(dependency);
      if (di == finalScheduleInfo_.end()) return broken(config_, "illegal wait name!");
      const FinalScheduleInfo& d = di->second;
      if (log) {
        logDebug(config_, kTagEdma, cat("    wait(", dependency, "):"));
        logDebug(config_, kTagEdma, cat("        ", classText(d.cls)));
        logDebug(config_, kTagEdma, cat("        merged to=", d.mergedTo));
        logDebug(config_, kTagEdma, cat("        end before=", d.endBefore));
      }
      // Commands of one merged job share their step and are exempt. Otherwise, if the dependency
      // ends before 5, a start at 4 fails and a start at 5 passes.
      if (c.mergedTo != d.mergedTo && c.startAt < d.endBefore) return broken(config_, "illegal run step!");
      // Concerns a copy that depends on the nearest kernel before its job and does not wait for
      // compute itself.
      if (c.cls != CLASS_KERNEL && d.cls == CLASS_KERNEL && c.preKernelCommand == dependency && !c.waitCompute) {
        // Some command that runs on its own must wait for compute between the kernel and the
        // job that runs this copy.
        const FinalScheduleInfo* runner = byInstance(c.mergedTo);
        // Both ends are excluded. For a kernel at position 2 and a runner at 5, equal totals at 5
        // and 3 mean that neither position 3 nor 4 waits. The first position test rejects a runner
        // with nothing between it and the kernel.
        if (!runner || runner->position <= d.position + 1 ||
            waiting[runner->position] == waiting[d.position + 1])
          return broken(config_, "illegal wait compute!");
      }
    }
  }
  logDebug(config_, kTagEdma, "Check Info End");
  return GOPT_SUCCESS;
}

}  // namespace gopt
