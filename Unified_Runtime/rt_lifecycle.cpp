// Resource life cycles over a batch's command graph.
#include "rt_lifecycle.h"

#include "rt_batch.h"
#include "rt_event.h"
#include "rt_handle.h"
#include "rt_lom_range.h"
#include "rt_resource_list.h"

// Finds, for each resource of a batch, the commands that use it first and last in the dependency
// graph. A command's value is the largest value among the commands in its event list, plus one if
// it uses the resource; a user whose list holds no earlier user is an end point. One pass runs
// forward over wait lists and one backward over notify lists, so the batch must be ordered with
// dependencies first. For a chain A, B, C where A and C use the resource, the forward values are
// 1, 1, 2 and only A is a start.
void _rtUpdateCmdNodeValue(_rt_cmd_map* map, uint64_t position, cl_mem resource, rt_event_list_getter list,
                           std::vector<cl_event>* out) {
  _rt_event* rec = map->records[position];
  uint32_t m = 0;
  if (_cl_event_list* l = list(rec)) {
    for (_cl_event_node* n = l->head; n; n = n->next) {
      // Events from outside the batch are not in the map and add nothing.
      auto it = map->position.find(rtGetEventRecord(n->event));
      if (it != map->position.end() && map->value[it->second] > m) m = map->value[it->second];
    }
  }
  const uint32_t u = map->uses(rec, resource) ? 1 : 0;
  map->value[position] = m + u;
  if (m == 0 && u == 1) out->push_back(map->events[position]);
}

void _rtComputSingleResourceLifCycle(_rt_cmd_map* map, cl_mem resource, _lifecycle* out) {
  const uint64_t n = map->records.size();
  map->value.assign(n, 0);
  for (uint64_t i = 0; i < n; ++i) _rtUpdateCmdNodeValue(map, i, resource, map->wait_list, &out->start);
  // The forward values must be cleared, or they would hide the last users.
  map->value.assign(n, 0);
  for (uint64_t i = n; i-- > 0;) _rtUpdateCmdNodeValue(map, i, resource, map->notify_list, &out->end);
}

bool rtComputeResourceLifeCycles(_rt_batch_cmd_node* first, uint32_t num_cmds, _rt_resource_list* resources,
                                 uint32_t num_resources, rt_event_list_getter wait_list,
                                 rt_event_list_getter notify_list, rt_uses_resource_fn uses,
                                 std::map<cl_mem, _lifecycle>* out) {
  (void)num_cmds, (void)num_resources;
  if (!first || !resources || !out || !wait_list || !notify_list || !uses) return false;
  _rt_cmd_map map;
  map.wait_list = wait_list;
  map.notify_list = notify_list;
  map.uses = uses;
  for (_rt_batch_cmd_node* node = first; node; node = node->next) {
    _rt_event* rec = rtGetEventRecord(node->event);
    // The position indexes records, events and value alike, so the vectors must grow in step.
    map.position[rec] = map.records.size();
    map.records.push_back(rec);
    map.events.push_back(node->event);
  }
  for (_rt_resource_node* r = resources->first; r; r = r->next) {
    cl_mem resource = static_cast<cl_mem>(r->obj);
    _rtComputSingleResourceLifCycle(&map, resource, &(*out)[resource]);
    // A parent range's entry also lists the first and last users of each of its sub-ranges.
    auto* range = static_cast<_rt_lom_range*>(rtGetObjOfType(rtHandleOf(resource), HDL_TYPE_LOM_RANGE));
    if (range && range->parent) _rtComputSingleResourceLifCycle(&map, resource, &(*out)[range->parent]);
  }
  return true;
}
