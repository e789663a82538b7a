// Resource life cycles: for each resource of a batch, the commands that start its use (users no
// earlier user reaches) and those that end it (users that reach no later user), from the batch's
// command graph. The optimizer gives a LOM range L1 space only between those points.
#pragma once

#include <stdint.h>

#include <map>
#include <unordered_map>
#include <vector>

#include <CL/cl.h>

#include "rt_event_list.h"

struct _rt_event;
struct _rt_batch_cmd_node;
struct _rt_resource_list;

struct _lifecycle {
  std::vector<cl_event> start;
  std::vector<cl_event> end;
};

using rt_event_list_getter = _cl_event_list* (*)(_rt_event*);
using rt_uses_resource_fn = bool (*)(_rt_event*, cl_mem resource);

// The working record of one computation.
struct _rt_cmd_map {
  std::vector<_rt_event*> records;  // in command-list order
  std::vector<cl_event> events;
  std::unordered_map<_rt_event*, uint64_t> position;
  // Per command: the most users of the resource on a path through it. Wider than a byte: a
  // chain of 256 users must not wrap to 0.
  std::vector<uint32_t> value;
  rt_event_list_getter wait_list;
  rt_event_list_getter notify_list;
  rt_uses_resource_fn uses;
};

// False when the command list, the resource list or the result map is missing, or a callback is
// NULL. The counts are not used: the lists are followed to their ends. Results are appended to
// the entries already in the map.
bool rtComputeResourceLifeCycles(_rt_batch_cmd_node* first, uint32_t num_cmds, _rt_resource_list* resources,
                                 uint32_t num_resources, rt_event_list_getter wait_list,
                                 rt_event_list_getter notify_list, rt_uses_resource_fn uses,
                                 std::map<cl_mem, _lifecycle>* out);
void _rtComputSingleResourceLifCycle(_rt_cmd_map* map, cl_mem resource, _lifecycle* out);
void _rtUpdateCmdNodeValue(_rt_cmd_map* map, uint64_t position, cl_mem resource, rt_event_list_getter list,
                           std::vector<cl_event>* out);
