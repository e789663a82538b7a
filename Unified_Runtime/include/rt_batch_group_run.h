// One enqueued run of a batch group. A group may be enqueued again (or its pattern instance
// refreshed) while an earlier run is still prepared or on the device, and runs of one group
// overlap on the device, so each run reads what was current at its enqueue and keeps its own
// per-run state: its own copy of every instance (argument and property maps, ring-buffer
// copies, leased pattern binary, argument references).
#pragma once

#include <stdint.h>

#include <memory>
#include <unordered_map>
#include <vector>

#include "rt_batch_group.h"

struct _rt_event;

struct rt_batch_group_run {
  uint8_t reuse = 0;            // the group's reuse flag at enqueue
  rt_cmd_param_map cmd_params;  // the group's command parameters at enqueue
  // The group's instance events in walk order, and the run's copy of each event's instance.
  std::vector<_rt_event*> events;
  std::vector<std::unique_ptr<_rt_batch_instance>> instances;
  std::unordered_map<const _rt_batch_instance*, _rt_batch_instance*> copy_of;
  uint32_t stamp = 0;  // the completion stamp of its engine run; 0 until it is accepted

  // The run's copy of a group event's instance, else NULL.
  _rt_batch_instance* instanceOf(const _rt_event* ev) const;
};

// The argument block of a CL_COMMAND_BATCH_GROUP_ZRV event: the group first, then its run.
struct rt_cmd_batch_group {
  _rt_batch_group* group;
  rt_batch_group_run* run;
};

// A run of the group as it stands: its events, copies of its instances and of the reuse flag
// and command parameters. NULL when memory runs out.
rt_batch_group_run* rtMakeBatchGroupRun(_rt_batch_group* group);
// Frees the run with its instance copies (their argument copies give back their references).
void rtFreeBatchGroupRun(rt_batch_group_run* run);
