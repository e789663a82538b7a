// Per-run references of a batch: the command operands a run holds, and the run event in the
// event lists of the objects the batch uses.
#include "rt_batch_run_ref.h"

#include <pthread.h>

#include <array>
#include <vector>

#include "rt_accelerator.h"
#include "rt_batch.h"
#include "rt_copy_cmd.h"
#include "rt_copy_setup.h"
#include "rt_debug.h"
#include "rt_enqueue.h"
#include "rt_event.h"
#include "rt_exec_buffer.h"
#include "rt_handle.h"
#include "rt_lom_range.h"
#include "rt_mem.h"
#include "rt_ndrange_cmd.h"
#include "rt_resource_list.h"

namespace {

// An object's event list and the mutex that guards it.
struct RunEventHolder {
  pthread_mutex_t* mutex = nullptr;
  _cl_event_list* events = nullptr;
};

enum RunListKind { kRunMem, kRunLom, kRunAccelerator, kRunParamMap };

// The lists a run visits, in order: memory objects, LOM ranges, accelerators, parameter maps.
std::array<_rt_resource_list*, 4> _rtRunLists(const _rt_batch* b) {
  return {b->res_mem, b->res_lom, b->res_accelerator, b->res_param_map};
}

bool _rtRunEventHolder(int kind, void* obj, RunEventHolder* out) {
  switch (kind) {
    case kRunMem:
      if (_rt_mem* m = rtMemRecord(static_cast<cl_mem>(obj))) {
        *out = {&m->mutex, m->events};
        return true;
      }
      return false;
    case kRunLom:
      if (auto* r = static_cast<_rt_lom_range*>(rtGetObjOfType(rtHandleOf(obj), HDL_TYPE_LOM_RANGE))) {
        *out = {r->mutex, r->events};
        return true;
      }
      return false;
    case kRunAccelerator:
      if (auto* a = static_cast<_rt_accelerator*>(rtGetValidParamMapObj(obj, HDL_TYPE_ACCELERATOR))) {
        *out = {a->mutex, a->events};
        return true;
      }
      return false;
    case kRunParamMap:
      if (auto* p = static_cast<_rt_param_map*>(rtGetValidParamMapObj(obj, HDL_TYPE_PARAM_MAP))) {
        *out = {p->mutex, p->events};
        return true;
      }
      return false;
    default:
      return false;
  }
}

bool _rtIsCopyCmd(uint32_t cmd_type) { return rtCopyFamilyEntry(cmd_type) != nullptr; }

// Retains (retain true) or releases one command's references for a run; commands of other
// types hold none (false in *handled).
cl_int _rtRunRefCmd(_rt_event* ev, bool retain, bool* handled) {
  *handled = true;
  if (ev->cmd_type == CL_COMMAND_NDRANGE_KERNEL) {
    auto* cmd = static_cast<_rt_cmd_ndrange_kernel*>(ev->args);
    return retain ? rtRetainNDRCmd(cmd) : rtReleaseNDRCmd(cmd);
  }
  if (_rtIsCopyCmd(ev->cmd_type))
    return rtOperandCopyBuffer(static_cast<_rt_cmd_copy_buffer_universal*>(ev->args), ev->args_size,
                               retain ? RT_OPERAND_RETAIN : RT_OPERAND_RELEASE);
  *handled = false;
  return CL_SUCCESS;
}

cl_int _rtRemoveRunEvent(cl_event run_event, const RunEventHolder& h) {
  if (RT_MUTEX_LOCK(h.mutex) != 0) return CL_SUCCESS;
  const cl_int err = rtRemoveEventFromList(run_event, h.events);
  RT_MUTEX_UNLOCK(h.mutex);
  return err;
}

// Gives back a retain that failed part-way: the run event leaves the lists it joined and the
// commands retained so far are released, newest first.
void _rtUndoRunRefs(cl_event run_event, const std::vector<RunEventHolder>& joined,
                    const std::vector<_rt_event*>& retained) {
  for (auto it = joined.rbegin(); it != joined.rend(); ++it) (void)_rtRemoveRunEvent(run_event, *it);
  bool handled = false;
  for (auto it = retained.rbegin(); it != retained.rend(); ++it) (void)_rtRunRefCmd(*it, false, &handled);
}

}  // namespace

cl_int rtRetainBatchEventList(_rt_batch* batch, cl_event run_event) {
  if (!batch || !batch->cmd_list) return CL_INVALID_BATCH_OBJECT_ZRV;
  std::vector<_rt_event*> retained;
  std::vector<RunEventHolder> joined;
  for (_rt_batch_cmd_node* node = batch->cmd_list->first; node; node = node->next) {
    _rt_event* ev = rtGetEventRecord(node->event);
    cl_int err = ev ? CL_SUCCESS : CL_INVALID_EVENT;
    bool handled = false;
    if (ev) err = _rtRunRefCmd(ev, true, &handled);
    if (err != CL_SUCCESS) {
      _rtUndoRunRefs(run_event, joined, retained);
      return err;
    }
    if (handled) retained.push_back(ev);
  }
  if (!run_event) return CL_SUCCESS;

  const auto lists = _rtRunLists(batch);
  for (int kind = 0; kind < static_cast<int>(lists.size()); ++kind) {
    for (_rt_resource_node* n = lists[kind] ? lists[kind]->first : nullptr; n; n = n->next) {
      RunEventHolder h;
      // The lock helper logs a failing lock; that object is passed over.
      if (!_rtRunEventHolder(kind, n->obj, &h) || RT_MUTEX_LOCK(h.mutex) != 0) continue;
      const cl_int err = rtAddEventToList(run_event, h.events);
      RT_MUTEX_UNLOCK(h.mutex);
      if (err != CL_SUCCESS) {
        _rtUndoRunRefs(run_event, joined, retained);
        return err;
      }
      joined.push_back(h);
    }
  }
  return CL_SUCCESS;
}

cl_int rtReleaseBatchEventList(_rt_batch* batch, cl_event run_event) {
  if (!batch || !batch->cmd_list) return CL_INVALID_BATCH_OBJECT_ZRV;
  cl_int first = CL_SUCCESS;
  auto note = [&first](cl_int err) {
    if (first == CL_SUCCESS) first = err;
  };

  for (_rt_batch_cmd_node* node = batch->cmd_list->first; node; node = node->next) {
    _rt_event* ev = rtGetEventRecord(node->event);
    if (!ev) {
      RT_ERROR("Get rt_event from event hdl[%lx] failed \n", static_cast<unsigned long>(rtHandleOf(node->event)));
      note(CL_INVALID_EVENT);
      continue;
    }
    bool handled = false;
    const cl_int err = _rtRunRefCmd(ev, false, &handled);
    if (!handled) {
      RT_ERROR("Does not support 0x%x in cmd_type \n", ev->cmd_type);
      continue;
    }
    if (err != CL_SUCCESS) {
      RT_ERROR("ReleaseCmd returned failed, (err=%s) [%p] \n", rtGetErrorString(err), ev->args);
      note(err);
    }
  }

  const auto lists = _rtRunLists(batch);
  for (int kind = 0; kind < static_cast<int>(lists.size()); ++kind) {
    for (_rt_resource_node* n = lists[kind] ? lists[kind]->first : nullptr; n; n = n->next) {
      // The shadow copy back needs the run's device, which the run event names: without one
      // there is nothing to copy through.
      if (kind == kRunMem && run_event && !rtUpdateShadowMemObj(static_cast<cl_mem>(n->obj), run_event))
        note(CL_INVALID_MEM_OBJECT);
      RunEventHolder h;
      if (!run_event || !_rtRunEventHolder(kind, n->obj, &h)) continue;
      const cl_int err = _rtRemoveRunEvent(run_event, h);
      if (err != CL_SUCCESS) note(err);
    }
  }
  return first;
}
