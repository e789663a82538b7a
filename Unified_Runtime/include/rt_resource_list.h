// The resource lists of a batch: the memory objects, LOM ranges, accelerators and parameter maps
// its commands use, each at most once per list, in the order they were first used. The lists
// hold no references.
#pragma once

#include <stdint.h>

#include <CL/cl.h>

struct _rt_batch;

struct _rt_resource_node {
  void* obj;  // the application's value (cl_mem, LOM range, accelerator or parameter map)
  _rt_resource_node* prev;
  _rt_resource_node* next;
};

struct _rt_resource_list {
  uint32_t count;
  _rt_resource_node* first;
  _rt_resource_node* last;
};

// The node holding obj, or NULL.
_rt_resource_node* _rtSearchResourceList(_rt_resource_list* list, void* obj);
// 1 when obj was appended, 0 when its node could not be allocated (or there is no list).
int _rtAddResourceToList(_rt_resource_list* list, void* obj);
// Frees every node and the header; false for a NULL list.
bool _rtDestroyResourceList(_rt_resource_list* list);

// Takes back what was appended after a mark: resource lists only grow at their tail, so a
// recording step that fails after adding resources drops exactly the nodes it added.
struct _rt_resource_mark {
  _rt_resource_node* last[6];
};
_rt_resource_mark _rtMarkResourceLists(const _rt_batch* batch);
void _rtRewindResourceLists(_rt_batch* batch, const _rt_resource_mark& mark);

// Adds one memory operand (handle type 7, 19 or 12) to the batch's lists: DRAM objects to the
// all-memory and DRAM lists, TCM objects with their parent to the all-memory and TCM lists, LOM
// ranges with their parent to the LOM list. Any other type adds nothing. -6 when a node could not
// be allocated (the other additions still happen), else 0.
cl_int _rtAddResources(_rt_batch* batch, uint32_t type, cl_mem mem);

// The kernel-argument walk's callback that puts the object an argument names into the batch's
// lists (context: the _rt_batch). -30 for NULL, an unsupported kind or a map that does not
// resolve; -6 when a node could not be allocated.
cl_int _rtProcArgAddToResourceList(void* value, void* batch);

// Releases every event of the batch's wait list and frees the list; false after the first failed
// release (the walk stops there, the list is freed all the same).
bool _rtDestroyBatchWaitList(_rt_batch* batch);
