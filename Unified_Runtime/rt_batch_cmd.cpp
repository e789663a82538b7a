// The wait lists, command list and record destruction shared by kernel and copy commands.
#include "rt_batch_cmd.h"

#include <stdlib.h>

#include <new>
#include <string>
#include <unordered_set>

#include "oz_hal.h"
#include "rt_batch.h"
#include "rt_copy_cmd.h"
#include "rt_copy_setup.h"
#include "rt_debug.h"
#include "rt_event.h"
#include "rt_hse.h"
#include "rt_ndrange_cmd.h"
#include "rt_os.h"
#include "rt_resource_list.h"

namespace {

// Records a batch command's dependencies and its place in the batch, and takes both back when
// recording fails. A wait list is first checked as a whole; it then becomes list entries or a
// shifted wait property within one batch, and hardware sync between two batches. A journal
// remembers the cross-batch links, so a failed command can be unwound without touching relations
// that existed before it. Removal needs the command record still attached to the event, because
// the name to drop from the index is read from it. Where two event mutexes are held, the
// waited-for event's is taken first.
_rt_batch* _rtBatchOfEvent(const _rt_event* ev) {
  return ev ? rtGetBatch(static_cast<cl_batch_zrv>(ev->parent_batch)) : nullptr;
}

// Only a relation that is new goes into the journal. One that was there before belongs to an
// earlier command, and undoing this command must not erase it.
bool _rtInsertRelated(_rt_batch* owner, _rt_batch* inserted, _rt_batch_link_journal* journal) {
  if (!owner->related_batches.insert(inserted).second) return false;
  if (journal) journal->related.emplace_back(owner, inserted);
  return true;
}

// A command of batch b (E) waits for a command of batch a (W): the batches are related for
// hardware sync across cores. B's set takes A and B, every batch of A's set takes B and B takes
// it, and A's set takes B.
void _rtRelateBatches(_rt_batch* a, _rt_batch* b, _rt_batch_link_journal* journal) {
  _rtInsertRelated(b, a, journal);
  _rtInsertRelated(b, b, journal);
  // Works on a copy because x can be A itself, and inserting into the set being walked could break
  // the iteration. With A's set {A, C} and B's set empty, B ends with {A, B, C}, and A and C each
  // gain B.
  std::vector<_rt_batch*> of_a(a->related_batches.begin(), a->related_batches.end());
  for (_rt_batch* x : of_a) {
    _rtInsertRelated(b, x, journal);
    _rtInsertRelated(x, b, journal);
  }
  // Still needed after the loop: when A's set does not hold A, the loop never reaches A's own set.
  _rtInsertRelated(a, b, journal);
}

// The name a command holds in its batch's name index, or NULL.
const char* _rtCmdName(const _rt_event* e) {
  if (!e->args) return nullptr;
  if (e->cmd_type == CL_COMMAND_NDRANGE_KERNEL) return static_cast<_rt_cmd_ndrange_kernel*>(e->args)->exec_name;
  if (rtCopyFamilyEntry(e->cmd_type)) return static_cast<_rt_cmd_copy_buffer_universal*>(e->args)->name;
  return nullptr;
}

// Kernels and copies have separate indexes, so a kernel and a copy may share a name. Any type
// other than a kernel gets the copy index, so ask only for events that _rtCmdName finds a name
// for.
std::unordered_set<std::string>& _rtNameIndex(_rt_batch* b, const _rt_event* e) {
  return e->cmd_type == CL_COMMAND_NDRANGE_KERNEL ? b->exec_names : b->copy_names;
}

}  // namespace

cl_int _rtCheckBatchEventWaitList(cl_batch_zrv batch, uint32_t num_events, const cl_batch_event_zrv* wait_list) {
  if ((num_events == 0) != (wait_list == nullptr))
    return RT_FAIL(CL_INVALID_EVENT_WAIT_LIST,
                   "num_events_in_wait_list is 0 but event_wait_list is not NULL or vice versa.\n");
  if (!rtValidBatch(batch)) return CL_INVALID_BATCH_OBJECT_ZRV;
  for (uint32_t i = 0; i < num_events; ++i) {
    _rt_event* w = rtGetEventRecord(wait_list[i]);
    if (!w) return RT_FAIL(CL_INVALID_EVENT_WAIT_LIST, "batch event is invalid or is NULL.\n");
    if (w->parent_batch != batch) {
      // An event of a command queue, or of a batch that is gone, has no batch to relate to.
      if (!_rtBatchOfEvent(w))
        return RT_FAIL(CL_INVALID_EVENT_WAIT_LIST, "batch event %p in wait_list belongs to no batch.\n",
                       static_cast<void*>(wait_list[i]));
      RT_INFO("a batch event in wait_list does not belong to this batch.\n");
    }
    // The lock result is kept so that a mutex that could not be taken is not unlocked. The status
    // read is a snapshot; a negative one is OpenCL's mark for a command that ended in an error.
    const bool locked = RT_EVENT_LOCK(w) == 0;
    const cl_int status = w->cmd_exec_status;
    if (locked) RT_EVENT_UNLOCK(w);
    if (status < 0) return CL_EXEC_STATUS_ERROR_FOR_EVENTS_IN_WAIT_LIST;
  }
  return CL_SUCCESS;
}

cl_int _rtSetupBatchEventWaitList(cl_batch_event_zrv event, uint32_t num_events, const cl_batch_event_zrv* wait_list,
                                  _rt_batch_link_journal* journal) {
  if (!wait_list || num_events == 0) return CL_SUCCESS;
  _rt_event* e = rtGetEventRecord(event);
  if (!e) return CL_INVALID_EVENT;
  cl_int result = CL_SUCCESS;
  for (uint32_t i = 0; i < num_events; ++i) {
    _rt_event* w = rtGetEventRecord(wait_list[i]);
    if (!w) continue;
    // The waited-for event's mutex first.
    const bool w_locked = RT_EVENT_LOCK(w) == 0;
    // A completed event needs no link. Otherwise its mutex stays held until the link is made, with
    // the waiting event's mutex taken inside it.
    if (w->cmd_exec_status == CL_COMPLETE) {
      if (w_locked) RT_EVENT_UNLOCK(w);
      continue;
    }
    const bool e_locked = RT_EVENT_LOCK(e) == 0;
    bool stop = false;
    if (w->parent_batch == e->parent_batch) {
      if (w->cmd_type == CL_COMMAND_USER) {
        // A failed shift is remembered in result but the loop goes on, unlike a failed list entry,
        // which ends it.
        cl_int err = rtShiftWaitPropertyToNode(&e->properties.wait_property, &w->properties.wait_property);
        if (err != CL_SUCCESS) result = err;
      } else {
        // The link has two sides: the waiter lists what it waits for, and the waited-for event
        // lists whom to notify. If the second side fails the first stays in place, so the caller
        // has to run the clean-up after an error.
        cl_int err = rtAddEventToList(wait_list[i], e->wait_list);
        if (err == CL_SUCCESS) err = rtAddEventToList(event, w->notify_list);
        if (err != CL_SUCCESS) {
          result = err;
          stop = true;
        }
      }
    } else {
      _rt_batch* a = _rtBatchOfEvent(w);
      _rt_batch* b = _rtBatchOfEvent(e);
      RT_INFO("HSE USR2RT: (multi-core) event %p of batch %p(wait) waiting for event %p of batch %p(wake)\n",
              static_cast<void*>(event), e->parent_batch, static_cast<void*>(wait_list[i]), w->parent_batch);
      if (a && b) {
        _rtRelateBatches(a, b, journal);
        rtSetupInternalSyncEvents(w, e);
        if (journal) journal->wakers.push_back(w);
      }
    }
    if (e_locked) RT_EVENT_UNLOCK(e);
    if (w_locked) RT_EVENT_UNLOCK(w);
    if (stop) break;
  }
  return result;
}

void _rtUndoBatchEventLinks(cl_batch_event_zrv event, const _rt_batch_link_journal& journal) {
  _rt_event* e = rtGetEventRecord(event);
  // Both journals are unwound newest first. The related pairs hold just the insertions this
  // command made, so a plain erase restores the earlier sets.
  for (auto it = journal.related.rbegin(); it != journal.related.rend(); ++it)
    it->first->related_batches.erase(it->second);
  for (auto it = journal.wakers.rbegin(); it != journal.wakers.rend(); ++it) {
    const bool w_locked = RT_EVENT_LOCK(*it) == 0;
    const bool e_locked = e && RT_EVENT_LOCK(e) == 0;
    rtUndoInternalSyncEvents(*it, e);
    if (e_locked) RT_EVENT_UNLOCK(e);
    if (w_locked) RT_EVENT_UNLOCK(*it);
  }
  (void)_rtCleanupBatchEventWaitList(event);
}

cl_int _rtCleanupBatchEventWaitList(cl_batch_event_zrv event) { return rtCleanupEventWaitList(event); }

void _rtTakeBackBatchCmd(cl_batch_zrv batch, cl_batch_event_zrv event, const _rt_batch_link_journal* journal,
                         const _rt_resource_mark* mark) {
  _rt_batch* b = rtGetBatch(batch);
  // No mark means the command failed before it could add resources; no journal means it failed
  // before any linking, so the plain wait-list clean-up is enough.
  if (mark && b) _rtRewindResourceLists(b, *mark);
  if (journal)
    _rtUndoBatchEventLinks(event, *journal);
  else
    (void)_rtCleanupBatchEventWaitList(event);
  // Not yet appended in most failures: the removal then only says so.
  (void)_rtRemoveBatchEventFromBatch(batch, event);
  // Detached last, since the removal above reads the command's name through args. The record
  // itself is not freed here: the caller still holds it and frees it.
  if (_rt_event* ev = rtGetEventRecord(event)) {
    ev->args = nullptr;
    ev->args_size = 0;
  }
}

// Clean-up errors are logged under the name in fn and not returned, so the caller can still report
// the error that made the command fail.
void _rtDropBatchCmdEvent(cl_batch_event_zrv event, cl_int record_cleanup, const char* fn) {
  const cl_int released = rtReleaseBatchEvent(event);
  if (record_cleanup != CL_SUCCESS || released != CL_SUCCESS)
    RT_ERROR_AS(fn, "clean-up of the failed command returned %s / %s\n", rtGetErrorString(record_cleanup),
                rtGetErrorString(released));
}

cl_int _rtAddBatchEventToBatch(cl_batch_zrv batch, cl_batch_event_zrv event) {
  if (!rtValidBatch(batch)) return CL_INVALID_BATCH_OBJECT_ZRV;
  _rt_batch* b = rtGetBatch(batch);
  _rt_event* e = rtGetEventRecord(event);
  if (!e || e->parent_batch != batch) return CL_INVALID_EVENT;
  // Allocated before the batch is locked or changed, so running out of memory here leaves the list
  // and its counters as they were.
  auto* node = static_cast<_rt_batch_cmd_node*>(rtMemAlloc(sizeof(_rt_batch_cmd_node)));
  if (!node) return CL_OUT_OF_HOST_MEMORY;
  const bool locked = RT_MUTEX_LOCK(b->mutex) == 0;
  node->event = event;
  // The index is the count before this node: with three commands in the list the new one gets
  // index 3 and num_node becomes 4.
  node->index = b->num_node;
  node->prev = b->cmd_list->last;
  (b->cmd_list->last ? b->cmd_list->last->next : b->cmd_list->first) = node;
  b->cmd_list->last = node;
  ++b->num_node;
  if (e->cmd_type == CL_COMMAND_NDRANGE_KERNEL) ++b->num_ndr;
  cl_int result = CL_SUCCESS;
  if (const char* name = _rtCmdName(e)) {
    try {
      _rtNameIndex(b, e).insert(name);
    } catch (const std::bad_alloc&) {
      // The command stays appended: the caller's clean-up takes it out again.
      result = CL_OUT_OF_HOST_MEMORY;
    }
  }
  if (locked) RT_MUTEX_UNLOCK(b->mutex);
  return result;
}

cl_int _rtRemoveBatchEventFromBatch(cl_batch_zrv batch, cl_batch_event_zrv event) {
  if (!rtValidBatch(batch)) return CL_INVALID_BATCH_OBJECT_ZRV;
  _rt_batch* b = rtGetBatch(batch);
  _rt_event* e = rtGetEventRecord(event);
  if (!e || e->parent_batch != batch) return CL_INVALID_EVENT;
  const bool locked = RT_MUTEX_LOCK(b->mutex) == 0;
  cl_int result = CL_SUCCESS;
  _rt_batch_cmd_list* list = b->cmd_list;
  _rt_batch_cmd_node* node = list->first;
  while (node && node->event != event) node = node->next;
  if (!list->first) {
    result = RT_FAIL(CL_INVALID_VALUE, "event_list is empty \n");
  } else if (!node) {
    result = RT_FAIL(CL_INVALID_VALUE, "cannot find event to be removed \n");
  } else {
    (node->prev ? node->prev->next : list->first) = node->next;
    (node->next ? node->next->prev : list->last) = node->prev;
    // Only the node is freed. Appending stored the event without retaining it, so no reference is
    // given back here and the event outlives its removal.
    free(node);
    --b->num_node;
    if (e->cmd_type == CL_COMMAND_NDRANGE_KERNEL) --b->num_ndr;
    // Frees the name for reuse by a later command of the batch.
    if (const char* name = _rtCmdName(e)) _rtNameIndex(b, e).erase(name);
  }
  if (locked) RT_MUTEX_UNLOCK(b->mutex);
  return result;
}

cl_int rtDestroyBatchCmdRecord(_rt_event* ev) {
  if (!ev) return CL_INVALID_EVENT;
  cl_int err = CL_SUCCESS;
  if (ev->cmd_type == CL_COMMAND_NDRANGE_KERNEL) {
    err = rtDestroyNDRCmd(static_cast<_rt_cmd_ndrange_kernel*>(ev->args), ev->args_size);
  } else if (rtCopyFamilyEntry(ev->cmd_type)) {
    // A recorded copy holds its operands; a fill also owns its copy of the pattern.
    if (ev->args_size != sizeof(_rt_cmd_copy_buffer_universal)) {
      // The size tells the two kinds of copy record apart: batch recording sets args_size to the
      // size of the universal record, and a different size goes through the operand release
      // instead.
      err = rtOperandCopyBuffer(static_cast<_rt_cmd_copy_buffer_universal*>(ev->args), ev->args_size,
                                RT_OPERAND_RELEASE_AND_FREE);
    } else {
      // Descriptors a device command table took are freed with the table.
      if (!ev->ozel_cmd_info) ozFreeDmaDesc(static_cast<_rt_cmd_copy_buffer_universal*>(ev->args));
      // Passes true because a batch copy retains its operands before it is appended, so those
      // references go back along with the record.
      err = rtFreeCopyCmdRecord(ev->cmd_type, static_cast<_rt_cmd_copy_buffer_universal*>(ev->args), true);
    }
  } else {
    RT_ERROR_AS("_rtDestroyBatchEventList", "Does not support 0x%x in cmd_type \n", ev->cmd_type);
    // An unknown type is logged but reported as success, and args and args_size keep their values.
    return CL_SUCCESS;
  }
  // Cleared even when the destruction returned an error, so the event keeps no pointer to a record
  // already handed over for freeing.
  ev->args = nullptr;
  ev->args_size = 0;
  return err;
}
