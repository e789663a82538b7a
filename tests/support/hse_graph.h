// What a batch's schedule leaves for HSE pairing, made without the optimizer: an optimized
// command list over the batch's commands (in recording order or a given order), each node linked
// to its command node as the back end links them, and every command event's HSE snapshot taken
// from its internal links and properties as the optimizer adapter takes it.
#pragma once

#include <stdint.h>

#include <vector>

#include "rt_batch.h"
#include "rt_batch_finalize.h"
#include "rt_event.h"
#include "oz_gopt.h"
#include "rt_hse_sync.h"
#include "rt_opted_cmd.h"

// Snapshot of one command event: internal links first, then the external properties.
inline void ozTakeHseSnapshot(_rt_event* ev) {
  ev->hse_property = rt_hse_property{};
  rt_hse_property* snap = &ev->hse_property;
  rtSnapshotInternalHSE(&ev->internal_sync, snap);
  rtSnapshotExternalHSE(&ev->properties, snap);
  ev->hse_has_wait = !snap->wait.vids.empty();
  ev->hse_has_wake = !snap->wake.vids.empty();
  ev->hse_en = ev->hse_has_wait || ev->hse_has_wake;
}

// The batch's optimized list in the given order of recorded positions (all of them in recording
// order when empty), replacing any list it had; the batch is marked finalized.
inline void ozScheduleForHse(_rt_batch* b, std::vector<uint32_t> order = {}) {
  std::vector<_rt_batch_cmd_node*> nodes;
  for (_rt_batch_cmd_node* n = b->cmd_list->first; n; n = n->next) nodes.push_back(n);
  if (order.empty())
    for (uint32_t i = 0; i < nodes.size(); ++i) order.push_back(i);
  rtDestroyOptedCmdsList(&b->scheduler.opted_cmd_list);
  auto* list = new _rt_batch_opted_cmd_list{0, nullptr, nullptr};
  for (uint32_t pos : order) {
    _rt_event* ev = rtGetEventRecord(nodes[pos]->event);
    auto* o = new _rt_batch_opted_cmd_node{};
    o->cmd_type = ev->cmd_type == CL_COMMAND_NDRANGE_KERNEL ? CL_COMMAND_NDRANGE_KERNEL : CL_COMMAND_COPY_BUFFER;
    o->index = list->count++;
    o->batch_cmd_node = nodes[pos];
    o->prev = list->last;
    (list->last ? list->last->next : list->first) = o;
    list->last = o;
    nodes[pos]->opted_node = o;
    ozTakeHseSnapshot(ev);
  }
  b->scheduler.opted_cmd_list = list;
  b->scheduler.validate_status = RT_BATCH_VALIDATE_FINALIZED;
}
