// Runs of a batch group: the copies a run makes at its enqueue.
#include "rt_batch_group_run.h"

#include <new>

#include "rt_event.h"

// Makes the private instance copies that one run of a batch group works on, finds them again and
// frees them. The make function walks the group's event list and maps each original instance to
// its copy; the lookup then takes an event through its original to the copy, and gives null when
// the run has none.
_rt_batch_instance* rt_batch_group_run::instanceOf(const _rt_event* ev) const {
  auto it = copy_of.find(rtGroupEventInstance(ev));
  return it == copy_of.end() ? nullptr : it->second;
}

rt_batch_group_run* rtMakeBatchGroupRun(_rt_batch_group* group) {
  try {
    std::unique_ptr<rt_batch_group_run> run(new rt_batch_group_run());
    run->reuse = group->enqueue_mode;
    run->cmd_params = group->properties;
    run->events = group->getEventList();
    run->instances.reserve(run->events.size());
    for (_rt_event* ev : run->events) {
      _rt_batch_instance* origin = rtGroupEventInstance(ev);
      if (!origin) {
        // An event without an instance still takes a slot, so instances keeps the same order and
        // length as events.
        run->instances.emplace_back();
        continue;
      }
      // What a run builds for itself starts empty; what it reads is copied.
      std::unique_ptr<_rt_batch_instance> copy(new _rt_batch_instance());
      copy->group = origin->group;
      copy->cmd_type = origin->cmd_type;
      copy->batch = origin->batch;
      copy->pattern = origin->pattern;
      copy->identity_word = origin->identity_word;
      copy->multi_core_id = origin->multi_core_id;
      copy->properties = origin->properties;
      copy->args = origin->args;
      copy->tcm_map = origin->tcm_map;
      copy->origin = origin;
      run->copy_of[origin] = copy.get();
      run->instances.push_back(std::move(copy));
    }
    return run.release();
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

void rtFreeBatchGroupRun(rt_batch_group_run* run) { delete run; }
