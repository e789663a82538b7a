// The resource lists of a batch and the batch's wait list at its release.
#include "rt_resource_list.h"

#include <stdlib.h>

#include "rt_accelerator.h"
#include "rt_batch.h"
#include "rt_debug.h"
#include "rt_event.h"
#include "rt_handle.h"
#include "rt_lom_range.h"
#include "rt_mem.h"
#include "rt_os.h"

namespace {

// The index order is shared: _rtMarkResourceLists stores tail i under the same index that
// _rtRewindResourceLists reads back, so both must go through this table.
_rt_resource_list* _rtListAt(const _rt_batch* b, int i) {
  _rt_resource_list* const lists[6] = {b->res_mem, b->res_dram,        b->res_tcm,
                                       b->res_lom, b->res_accelerator, b->res_param_map};
  return lists[i];
}

// Adds obj unless listed: -6 when its node could not be allocated.
cl_int _rtAddOnce(_rt_resource_list* list, void* obj) {
  if (!list) return CL_OUT_OF_HOST_MEMORY;
  if (_rtSearchResourceList(list, obj)) return CL_SUCCESS;
  return _rtAddResourceToList(list, obj) ? CL_SUCCESS : CL_OUT_OF_HOST_MEMORY;
}

// Tries both lists even when the first add fails, and reports the first failure. After an error
// the object may therefore sit in just one of the two lists.
cl_int _rtAddToBoth(_rt_resource_list* all, _rt_resource_list* kind, void* obj) {
  cl_int a = _rtAddOnce(all, obj);
  cl_int k = _rtAddOnce(kind, obj);
  return a != CL_SUCCESS ? a : k;
}

}  // namespace

// Linear search by pointer identity; a null list counts as not containing the object.
_rt_resource_node* _rtSearchResourceList(_rt_resource_list* list, void* obj) {
  if (!list) return nullptr;
  for (_rt_resource_node* n = list->first; n; n = n->next)
    if (n->obj == obj) return n;
  return nullptr;
}

// Appends at the tail without checking for duplicates, which _rtAddOnce does beforehand. Tail
// order matters: rewinding to a mark relies on newer nodes following older ones. Returns 1 when
// added, 0 on a null list or failed allocation, leaving the list unchanged.
int _rtAddResourceToList(_rt_resource_list* list, void* obj) {
  if (!list) return 0;
  auto* node = static_cast<_rt_resource_node*>(rtMemAlloc(sizeof(_rt_resource_node)));
  if (!node) return 0;
  node->obj = obj;
  node->prev = list->last;
  (list->last ? list->last->next : list->first) = node;
  list->last = node;
  ++list->count;
  return 1;
}

// Frees the nodes and the list itself but does not touch the objects they point to. The caller's
// pointer dangles afterwards.
bool _rtDestroyResourceList(_rt_resource_list* list) {
  if (!list) return false;
  _rt_resource_node* n = list->first;
  while (n) {
    _rt_resource_node* next = n->next;
    free(n);
    n = next;
  }
  free(list);
  return true;
}

// A mark is just the current tail of each list; an empty or absent list is marked with null.
_rt_resource_mark _rtMarkResourceLists(const _rt_batch* batch) {
  _rt_resource_mark mark{};
  for (int i = 0; i < 6; ++i) {
    _rt_resource_list* l = _rtListAt(batch, i);
    mark.last[i] = l ? l->last : nullptr;
  }
  return mark;
}

// Pops nodes from the tail until the marked one is last again. With A, B marked at B and then C, D
// added, D and C are freed and count drops from 4 to 2. A null mark empties the list, and so would
// a marked node that had since been removed.
void _rtRewindResourceLists(_rt_batch* batch, const _rt_resource_mark& mark) {
  for (int i = 0; i < 6; ++i) {
    _rt_resource_list* l = _rtListAt(batch, i);
    if (!l) continue;
    while (l->last && l->last != mark.last[i]) {
      _rt_resource_node* n = l->last;
      // Step back before freeing, then cut the forward link, or clear first when the list has
      // become empty.
      l->last = n->prev;
      (l->last ? l->last->next : l->first) = nullptr;
      --l->count;
      free(n);
    }
  }
}

cl_int _rtAddResources(_rt_batch* batch, uint32_t type, cl_mem mem) {
  switch (type) {
    case HDL_TYPE_MEM_OBJ:
      return _rtAddToBoth(batch->res_mem, batch->res_dram, mem);
    case HDL_TYPE_TCM_MEM_OBJ: {
      cl_int ret = _rtAddToBoth(batch->res_mem, batch->res_tcm, mem);
      _rt_mem* m = static_cast<_rt_mem*>(rtGetObjOfType(rtHandleOf(mem), HDL_TYPE_TCM_MEM_OBJ));
      // A sub-object also lists its direct parent. The parent is tried even if the object's own
      // add failed, and the earlier error is kept.
      if (m && m->parent) {
        cl_int p = _rtAddToBoth(batch->res_mem, batch->res_tcm, m->parent);
        if (ret == CL_SUCCESS) ret = p;
      }
      return ret;
    }
    case HDL_TYPE_LOM_RANGE: {
      cl_int ret = _rtAddOnce(batch->res_lom, mem);
      _rt_lom_range* r = static_cast<_rt_lom_range*>(rtGetObjOfType(rtHandleOf(mem), HDL_TYPE_LOM_RANGE));
      if (r && r->parent) {
        cl_int p = _rtAddOnce(batch->res_lom, r->parent);
        if (ret == CL_SUCCESS) ret = p;
      }
      return ret;
    }
    default:
      // Other types add nothing and count as success.
      return CL_SUCCESS;
  }
}

cl_int _rtProcArgAddToResourceList(void* value, void* batch) {
  if (!value) return CL_INVALID_VALUE;
  auto* b = static_cast<_rt_batch*>(batch);
  // The argument value is read as one pointer, so value must address at least pointer-sized
  // storage.
  void* obj = *static_cast<void**>(value);
  if (!obj) return CL_INVALID_VALUE;
  const uint64_t handle = rtHandleOf(obj);
  // A non-null object whose handle is not valid is skipped without an error, unlike a null one.
  if (!rtIsHandleValid(handle)) return CL_SUCCESS;
  const _hdl_obj_type_ type = rtGetHandleType(handle);
  switch (type) {
    case HDL_TYPE_MEM_OBJ:
    case HDL_TYPE_TCM_MEM_OBJ:
    case HDL_TYPE_LOM_RANGE:
      return _rtAddResources(b, type, static_cast<cl_mem>(obj));
    case HDL_TYPE_ACCELERATOR:
      return _rtAddOnce(b->res_accelerator, obj);
    case HDL_TYPE_PARAM_MAP: {
      auto* map = static_cast<_rt_param_map*>(rtGetValidParamMapObj(obj, HDL_TYPE_PARAM_MAP));
      if (!map) return CL_INVALID_VALUE;
      (void)_rtAddOnce(b->res_param_map, obj);
      // Null or invalid entries are skipped, but a valid handle of another type stops the walk.
      // Entries added before an early return stay listed.
      for (uint32_t i = 0; i < map->count && map->entries; ++i) {
        cl_mem m = map->entries[i];
        if (!m || !rtIsHandleValid(rtHandleOf(m))) continue;
        const _hdl_obj_type_ t = rtGetHandleType(rtHandleOf(m));
        if (t != HDL_TYPE_MEM_OBJ && t != HDL_TYPE_TCM_MEM_OBJ && t != HDL_TYPE_LOM_RANGE) return CL_INVALID_VALUE;
        cl_int err = _rtAddResources(b, t, m);
        if (err != CL_SUCCESS) return err;
      }
      return CL_SUCCESS;
    }
    default:
      return CL_INVALID_VALUE;
  }
}

bool _rtDestroyBatchWaitList(_rt_batch* batch) {
  _cl_event_list* list = batch->wait_event_list;
  if (!list) return true;
  bool ok = true;
  _cl_event_node* n = list->head;
  while (n) {
    _cl_event_node* next = n->next;
    // Every listed event holds a reference: all are given back, the first failure reported.
    cl_int err = rtReleaseEvent(n->event);
    if (err != CL_SUCCESS && ok) {
      RT_ERROR_AS("_rtDestroyBatchWaitList", "rtReleaseEvent return fail: %s \n", rtGetErrorString(err));
      ok = false;
    }
    free(n);
    n = next;
  }
  free(list);
  // Clearing the pointer makes a second call return true at once instead of releasing the events
  // again.
  batch->wait_event_list = nullptr;
  batch->num_wait_event = 0;
  return ok;
}
