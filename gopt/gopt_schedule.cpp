// The schedule pipeline: buffer kinds, command order, L1 placement, and the later steps in turn.
#include "gopt_schedule.h"

#include <unordered_set>

#include "gopt_dep_checker.h"
#include "gopt_dep_optimizer.h"
#include "gopt_dpch.h"

namespace gopt {

namespace {
constexpr const char* kGoptSource = "gopt/gopt_schedule";
}  // namespace

Scheduler::Scheduler(const Config& config)
    : l1_(config), lifeCycles_(config), config_(config), debugTool_(config), sorter_(config) {
  debugTool_.printPreKernelL1Info("./ozel2_l1_info.txt");
}

// Must run before schedule(), which takes the L1 alignment for constant pools from info_.
void Scheduler::setupInfo(const OZEL2Info& info) {
  info_ = info;
  l1_.setupInfo(info_);
}

// Runs the whole pipeline on commands_ and stops at the first step that fails. Only a failed L1
// placement is retried, with the next order in the list. systemCmdInfo must come in empty.
ErrorCode Scheduler::schedule(Option option, SystemCmdInfo& systemCmdInfo) {
  option_ = option;
  if (!systemCmdInfo.empty())
    return GOPT_FAIL(config_, kTagEdma, "schedule", GOPT_INVALID_VALUE, "invalid total count of system_cmd_info!");
  const std::string graphId = std::to_string(option_.graphId);

  DPCHOptimizer dpch(config_, option_);
  // Has to see the commands before other steps change them; scheduleCheck() at the end uses the
  // same dpch object.
  dpch.scheduleCheckPrepare(commands_);
  // Taken now, before the analysis adds its own dependencies, so these texts show the graph as it
  // was enqueued.
  std::vector<std::string> dependencyTexts(3);
  for (int flavour = 0; flavour < 3; ++flavour)
    debugTool_.printDependencies(buffers_, commands_, flavour, dependencyTexts[flavour], "");

  std::vector<ScheduleMethod> methods;
  if (option_.isLazyOrder) methods.push_back(SCHEDULE_LAZY_ENQUEUE_ORDER);
  // Enqueue order is always in the list, as the only method or as the fallback after the lazy one.
  methods.push_back(SCHEDULE_ENQUEUE_ORDER);

  // Stays ahead of the loop: it registers the constant pools, which must happen once and not for
  // each method, and the life cycle step depends on the types it sets.
  ErrorCode rc = setL1StaticMemBufferType();
  if (rc != GOPT_SUCCESS) return GOPT_PASS(rc);

  std::vector<uint64_t> layerIndex;
  ErrorCode placed = GOPT_L1_ALLOC_FAIL;
  for (size_t i = 0; i < methods.size(); ++i) {
    if (debugEnabled(config_)) logDebug(config_, kTagEdma, cat("Schedule use method: ", i));
    rc = analyzeEnqueueCmdDependencies(layerIndex, methods[i]);
    if (rc != GOPT_SUCCESS) return GOPT_PASS(rc);
    std::string usageText;
    // Each try starts from a reset L1 state, so nothing placed under the order before it remains.
    placed = l1_.reset();
    if (placed == GOPT_SUCCESS) placed = resolveBaseAddresses(usageText);
    if (placed == GOPT_SUCCESS) {
      debugTool_.printMemoryInfo(usageText, "ozel2_l1_memory_usage_" + graphId + ".csv");
      break;
    }
    layerIndex.clear();
  }
  if (placed != GOPT_SUCCESS)
    return GOPT_FAIL(config_, kTagEdma, "schedule", placed, "fail to allocate L1 memory.");

  debugTool_.printL1Mapping("l1_mapping_" + graphId + ".csv");
  debugTool_.printKernelL1Info(info_, commands_, option_.graphId, "./ozel2_l1_info.txt");

  DependencyChecker checker(config_);
  // Runs after the analysis, so the check also covers the HSE and NDR dependencies added there.
  rc = checker.cyclicDetection(commands_);
  if (rc != GOPT_SUCCESS) return GOPT_PASS(rc);
  DependencyOptimizer reducer(config_);
  rc = reducer.optimizeDependencies(commands_);
  if (rc != GOPT_SUCCESS) return GOPT_PASS(rc);
  SystemCmdInfo unused;
  rc = preloadKernelAndGenDescriptor(unused);
  if (rc != GOPT_SUCCESS) return GOPT_PASS(rc);
  dpch.setWaitCompute(commands_);
  dpch.mergeCopyAndGenNotifyDependencies(commands_);
  // Hands the sorted ids out in command order: 5, 2, 9 become 2, 5, 9. It also translates
  // mergedTo, the notify lists and the saved texts, so a step that stores old ids there must come
  // before it.
  resetInstanceId(dependencyTexts);

  if (debugEnabled(config_)) {
    for (const auto& c : commands_) {
      if (c->isEnqueueNdr()) {
        const NDR& n = static_cast<const NDR&>(*c);
        logDebug(config_, kTagEdma, cat("EnqueueCmd id=", c->id, ", name=", n.fullName, ", jid=", jidText(n.info.instanceId())));
      } else if (c->isEnqueueCopyBuffer()) {
        const CopyBuffer& cp = static_cast<const CopyBuffer&>(*c);
        logDebug(config_, kTagEdma, cat("EnqueueCmd id=", c->id, ", name=", cp.name, ", jid=", jidText(cp.info.instanceId())));
      } else {
        logDebug(config_, kTagEdma, "invalid enqueue command type: unknown!");
        logDebug(config_, kTagEdma, cat("EnqueueCmd id=", c->id, ", name=", ", jid=", 0));
      }
    }
  }

  // Indexed by flavour, so both tables must keep the same order.
  static const char* const kOrigin[3] = {"dependencies_origin_", "dependencies_origin_new_",
                                         "dependencies_origin_full_"};
  static const char* const kOptimized[3] = {"dependencies_optimized_", "dependencies_optimized_new_",
                                            "dependencies_optimized_full_"};
  // These calls get the texts saved at the start, with their ids rewritten by resetInstanceId();
  // the optimized ones below start from a fresh text.
  for (int flavour = 0; flavour < 3; ++flavour)
    debugTool_.printDependencies(buffers_, commands_, flavour, dependencyTexts[flavour], kOrigin[flavour] + graphId);
  for (int flavour = 0; flavour < 3; ++flavour) {
    std::string text;
    debugTool_.printDependencies(buffers_, commands_, flavour, text, kOptimized[flavour] + graphId);
  }

  rc = dpch.scheduleCheck(commands_);
  if (rc != GOPT_SUCCESS) return GOPT_FAIL(config_, kTagEdma, "schedule", rc, "schedule correctness check fail.");
  return GOPT_SUCCESS;
}

// Gives constant pools and kernel argument buffers their own L1 types, which keeps them out of
// mergeLifeCyleRange(), as that handles plain BUFFER_L1 only.
ErrorCode Scheduler::setL1StaticMemBufferType() {
  std::unordered_set<std::string> handled;
  for (const auto& c : commands_) {
    if (!c->isEnqueueNdr()) continue;
    const NDR& ndr = static_cast<const NDR&>(*c);
    const Kernel& k = ndr.kernel;
    const std::string pool = k.constantPoolName();
    // Kernels with the same pool name share one buffer, sized by the first of them.
    if (k.constantPoolSize != 0 && handled.insert(pool).second) {
      ErrorCode rc = addMemBuffer(pool, BUFFER_L1, k.constantPoolSize, info_.l1Alignment, "", 0, true, false, 0);
      if (rc != GOPT_SUCCESS) return GOPT_PASS(rc);
      buffers_.find(pool)->type = BUFFER_L1_CPOOL;
      constantPools_.push_back(pool);
    }
    for (const KArgMem& a : ndr.smem.l1) {
      MemBuffer* b = buffers_.find(a.bufferName);
      if (!b)
        return GOPT_FAIL(config_, kTagEdma, "setL1StaticMemBufferType", GOPT_INVALID_BUFFER, "invalid buffer name!");
      b->type = option_.isImplicitBatch ? BUFFER_L1_KARG_IMPLICIT : BUFFER_L1_KARG_EXPLICIT;
      // An entry that already exists keeps its life cycle, so a buffer used by several kernels is
      // entered once.
      lifeMap_.insert(a.bufferName, LifeCycle{});
    }
  }
  return GOPT_SUCCESS;
}

// Puts the commands into the order of one method and derives what depends on it. The sort must
// come before the life cycles, which are built from command positions.
ErrorCode Scheduler::analyzeEnqueueCmdDependencies(std::vector<uint64_t>& layerIndex, ScheduleMethod method) {
  const std::string graphId = std::to_string(option_.graphId);
  // The body clears its own condition, so it runs once until clearState() sets the flag again. A
  // second method reuses the dependencies and longest paths already found.
  while (analysisPending_) {
    debugTool_.printQueue("queue_origin_" + graphId + ".dot");
    addExecutionDependencies();
    sorter_.updateLongestPath(commands_);
    analysisPending_ = 0;
  }
  SortMethod sortMethod = method == SCHEDULE_TOPOLOGY             ? SORT_TOPOLOGY
                          : method == SCHEDULE_LAZY_ENQUEUE_ORDER ? SORT_LAZY_ENQUEUE_ORDER
                                                                  : SORT_ENQUEUE_ORDER;
  ErrorCode rc = sorter_.sort(sortMethod, commands_, layerIndex);
  if (rc != GOPT_SUCCESS) return GOPT_PASS(rc);
  if (debugEnabled(config_)) debugTool_.printLayerIndex(commands_, layerIndex);
  rc = lifeCycles_.mergeLifeCyleRange(commands_, buffers_, lifeMap_);
  if (rc != GOPT_SUCCESS) return GOPT_PASS(rc);
  for (const auto& c : commands_) {
    uint64_t upstream = 0;
    // Dependencies with 4 and 1 instances give 5. A kernel's count is set further down in this
    // same walk, so the sum relies on dependencies standing before their dependents.
    for (const EnqueueCmd& d : c->dependencies) upstream += d.instanceCount;
    c->upstreamInstanceTotal = upstream;
    if (c->isEnqueueNdr()) c->instanceCount = static_cast<NDR&>(*c).argSetCount;
  }
  debugTool_.printQueue("queue_" + graphId + ".dot");
  debugTool_.printL1LifeCycle("l1_lifecycle_" + graphId + ".dot");
  debugTool_.printCmdDependencyInfo("cmd_dep_info_" + graphId + ".csv");
  return GOPT_SUCCESS;
}

// Chains the kernels, and separately the commands with an HSE wait or wake, in their present
// order. A kernel with such a flag is in both chains.
void Scheduler::addExecutionDependencies() {
  std::vector<std::reference_wrapper<EnqueueCmd>> ndrChain, hseChain;
  for (const auto& c : commands_) {
    const CmdInfo& info = c->cmdInfo();
    const bool hse = info.hseWait() || info.hseWake();
    if (c->isEnqueueNdr()) ndrChain.push_back(*c);
    if (hse) hseChain.push_back(*c);
  }
  // Goes first, so a pair that is adjacent in both chains is linked as HSE, and the NDR pass then
  // finds the dependency present.
  addDependencies(hseChain, true);
  addDependencies(ndrChain, false);
}

// Links each command to the one just before it in the chain. For ids 3, 5, 8 where 8 already
// depends on 5, only 5 gains a dependency, on 3.
void Scheduler::addDependencies(std::vector<std::reference_wrapper<EnqueueCmd>>& chain, bool isHse) {
  for (size_t i = 1; i < chain.size(); ++i) {
    EnqueueCmd& previous = chain[i - 1];
    EnqueueCmd& current = chain[i];
    bool present = false;
    for (const EnqueueCmd& d : current.dependencies)
      if (d.id == previous.id) {
        present = true;
        break;
      }
    // The previousHse or previousNdr link is left alone too, so it marks only dependencies added
    // here.
    if (present) continue;
    if (isHse)
      current.previousHse = &previous;
    else
      current.previousNdr = &previous;
    current.dependencies.push_back(previous);
    if (debugEnabled(config_))
      logDebug(config_, kTagEdma,
               cat("EnqueueCmd id=", previous.id, " add ", isHse ? "HSE" : "NDR", " dependency to EnqueueCmd id=",
                   current.id));
  }
}

// Prepares for another graph. The life map refers to commands and is therefore emptied before
// them; info_ and option_ are kept.
ErrorCode Scheduler::clearState() {
  events_.clear();
  lifeMap_.clear();
  commands_.clear();
  buffers_.clear();
  kernels_.clear();
  instanceIds_.clear();
  constantPools_.clear();
  l1_.clear();
  lifeCycles_.clear();
  // Makes the next analysis build the execution dependencies for the new commands.
  analysisPending_ = 1;
  peak_ = L1Peak{};
  return GOPT_SUCCESS;
}

}  // namespace gopt
