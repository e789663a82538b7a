// Device-side synchronisation of a schedule: wait-compute flags, copy merge groups, notify
// dependencies under the 32-entry window, and the final schedule check.
#pragma once

#include <stdint.h>

#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "gopt_cmd.h"
#include "gopt_config.h"
#include "gopt_error.h"
#include "gopt_types.h"

namespace gopt {

// Command classes of the merge groups.
enum CmdClass : uint32_t {
  CLASS_KERNEL = 0,
  CLASS_GLSU = 1,
  CLASS_EDMA = 2,
};

// Outstanding notifications the device can hold.
constexpr size_t kFafLimit = 32;
// No position (no group, no kernel).
constexpr uint64_t kNoPosition = UINT64_MAX;
constexpr uint64_t kNoGroup = UINT64_MAX;

// Kernel launches and copies; any other kind has no tag.
inline bool knownCommand(const EnqueueCmd& c) { return c.isEnqueueNdr() || c.isEnqueueCopyBuffer(); }
// A command of another kind takes instance id 0.
inline uint32_t commandInstanceId(const EnqueueCmd& c) { return knownCommand(c) ? c.cmdInfo().instanceId() : 0; }
// The command's class, or UINT32_MAX for another kind.
inline uint32_t commandClass(const EnqueueCmd& c) {
  if (c.isEnqueueNdr()) return CLASS_KERNEL;
  if (c.isEnqueueCopyBuffer()) return c.cmdInfo().onOzel() ? CLASS_GLSU : CLASS_EDMA;
  return UINT32_MAX;
}
inline bool commandHseUse(const EnqueueCmd& c) {
  return knownCommand(c) && (c.cmdInfo().hseWait() || c.cmdInfo().hseWake());
}

struct OriginScheduleInfo {
  std::string name;
  std::vector<std::string> dependencies;
};

struct FinalScheduleInfo {
  uint64_t position = 0;
  uint32_t cls = 0;
  uint32_t instanceId = 0;
  uint32_t mergedTo = 0;
  uint32_t notify = 0;
  std::string preKernelCommand;
  uint8_t waitCompute = 0;
  uint64_t startAt = 0;
  uint64_t endBefore = 0;
};

struct InstanceInfo {
  uint32_t cls = 0;
  bool hse = false;
  uint64_t position = 0;
};

struct CommandInfo {
  uint32_t kernelNumber = 0;
  uint32_t instanceId = 0;
};

struct MergeInfo {
  bool open = false;
  uint64_t notifyPosition = 0;
  uint32_t cls = 0;
  std::vector<uint64_t> members;  // falling positions; the last is the target
  uint8_t waitCompute = 0;        // shared by every member
};

class DPCHOptimizer {
 public:
  DPCHOptimizer(const Config& config, const Option& option) : config_(config), option_(option) {}

  void setWaitCompute(Commands& commands);
  void infoPrepare(Commands& commands, bool print);
  void mergeCopyAndSetNotifyDependencies(Commands& commands);
  void checkAndMerge(Commands& commands, uint64_t position);
  void closeNotifyGroups(Commands& commands, uint64_t position);

  void mergeCopyAndGenNotifyDependencies(Commands& commands);
  void mergeCopyPostProcessing(Commands& commands);
  void checkFAFAndReviseNotifyDependencies(Commands& commands);

  void scheduleCheckPrepare(const Commands& commands);
  ErrorCode scheduleCheck(const Commands& commands);

  // Read access for tests.
  const std::unordered_map<uint32_t, InstanceInfo>& instanceInfo() const { return instanceInfo_; }
  const std::vector<CommandInfo>& commandInfo() const { return commandInfo_; }
  const std::vector<std::vector<uint32_t>>& notifyLists() const { return notifyLists_; }
  // Groups by key, in ascending key order.
  std::vector<std::pair<uint64_t, const MergeInfo*>> mergeGroups() const;
  const std::vector<std::pair<uint64_t, uint64_t>>& fafList() const { return faf_; }
  const std::unordered_map<std::string, FinalScheduleInfo>& finalScheduleInfo() const { return finalScheduleInfo_; }

 private:
  void clearTables();
  // Where instance n runs: its position, or its merge target's (will-merge step); with
  // useGroups, a position already in a group gives that group's target.
  uint64_t resolve(const Commands& commands, uint32_t n, bool useGroups) const;
  void openGroup(uint64_t key, MergeInfo group);
  void closeGroup(uint64_t key);

  // Schedule check.
  std::vector<OriginScheduleInfo> originScheduleInfo_;
  std::unordered_map<uint32_t, std::string> instanceName_;
  std::unordered_map<uint64_t, std::string> positionName_;
  std::unordered_map<std::string, FinalScheduleInfo> finalScheduleInfo_;

  // Command tables of the current order.
  std::unordered_map<uint32_t, InstanceInfo> instanceInfo_;
  std::vector<CommandInfo> commandInfo_;  // by position
  std::vector<std::vector<uint32_t>> notifyLists_;

  // Merge groups by key (the position of their first member); a key without a group is empty.
  std::vector<MergeInfo> mergeInfo_;
  std::vector<uint8_t> hasGroup_;

  std::vector<std::pair<uint64_t, uint64_t>> faf_;  // {notifier, notified}, by notified position

  // Indexes of the group search: the group of each position, and the open groups by notify
  // position, class and wait-compute flag. Keys are made in falling order, so each list ends
  // with its lowest key; closed groups leave their lists when they come to the end.
  std::vector<uint64_t> groupKeyOf_;
  std::unordered_map<uint64_t, std::vector<uint64_t>> openByNotify_;
  // Scratch lists of the group search.
  std::vector<uint64_t> resolved_, heldKeys_;
  std::vector<std::pair<uint64_t, uint64_t>> held_;

  bool checkEnabled_ = false;  // key 0x2d, read once per run at the snapshot
  const Config& config_;
  const Option& option_;
};

}  // namespace gopt
