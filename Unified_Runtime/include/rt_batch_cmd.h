// What kernel and copy commands recorded in a batch share: the batch's wait-list check, the
// linking of a command's wait list (inside its batch, or across batches through HSE), appending
// and removing a command event, and destroying a command's record by its type.
#pragma once

#include <stdint.h>

#include <utility>
#include <vector>

#include <CL/cl.h>
#include <CL/cl_ext_zrv.h>

struct _rt_batch;
struct _rt_event;

// -57 for a count without a list or the reverse, or a listed event that is invalid or belongs to
// no batch; -500 for an invalid batch; -14 for a listed event that failed.
cl_int _rtCheckBatchEventWaitList(cl_batch_zrv batch, uint32_t num_events, const cl_batch_event_zrv* wait_list);

// What linking a wait list added across batches, so that a recording that fails later can take
// exactly that back.
struct _rt_batch_link_journal {
  std::vector<std::pair<_rt_batch*, _rt_batch*>> related;  // (set owner, batch inserted)
  std::vector<_rt_event*> wakers;                          // events the new command waits for
};

// Links event E with each listed event that is not complete: in E's batch through the wait and
// notify lists (a user batch event hands over its wait property instead), in another batch by
// relating the two batches and recording an internal sync link. journal may be NULL.
cl_int _rtSetupBatchEventWaitList(cl_batch_event_zrv event, uint32_t num_events, const cl_batch_event_zrv* wait_list,
                                  _rt_batch_link_journal* journal = nullptr);
// Takes back the cross-batch links a journal recorded, and E's wait and notify list entries.
void _rtUndoBatchEventLinks(cl_batch_event_zrv event, const _rt_batch_link_journal& journal);
// Empties E's wait list and takes E out of the notify lists of the events it waited for.
cl_int _rtCleanupBatchEventWaitList(cl_batch_event_zrv event);

// Appends the command event to the batch's command list (-500, -58, -6).
cl_int _rtAddBatchEventToBatch(cl_batch_zrv batch, cl_batch_event_zrv event);
// Removes the first node holding the event (-500, -58; -30 when the list is empty or lacks it).
cl_int _rtRemoveBatchEventFromBatch(cl_batch_zrv batch, cl_batch_event_zrv event);

// A recording that failed after its event was made takes its command back: the resource-list
// entries after mark, the links of journal (or the wait list alone), the event's place in the
// batch and its argument block. Then the caller frees the record and ends it with
// _rtDropBatchCmdEvent, which releases the event and logs clean-up failures under fn.
struct _rt_resource_mark;
void _rtTakeBackBatchCmd(cl_batch_zrv batch, cl_batch_event_zrv event, const _rt_batch_link_journal* journal,
                         const _rt_resource_mark* mark);
void _rtDropBatchCmdEvent(cl_batch_event_zrv event, cl_int record_cleanup, const char* fn);

// Destroys the command record that is the event's argument block, by command type, and clears
// the event's argument block.
cl_int rtDestroyBatchCmdRecord(_rt_event* ev);
