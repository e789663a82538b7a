// Kernel launches and fills through a command queue's implicit batch, and the flush of that
// batch: finalized, enqueued as a batch group of its own and replaced by a fresh one.
#include "rt_enqueue_implicit.h"

#include <stdlib.h>

#include <new>
#include <vector>

#include <CL/cl_ext_zrv.h>

#include "rt_batch.h"
#include "rt_batch_copy.h"
#include "rt_batch_enqueue.h"
#include "rt_batch_finalize.h"
#include "rt_command_queue.h"
#include "rt_context.h"
#include "rt_debug.h"
#include "rt_event.h"
#include "rt_implicit_batch.h"
#include "rt_kernel.h"
#include "rt_ndrange_cmd.h"
#include "rt_program.h"

namespace {

// The queue's next implicit batch in place of the one it had.
cl_int _rtReplaceImplicitBatch(_rt_command_queue* q) {
  cl_int err = CL_SUCCESS;
  // The old batch is released whether or not this succeeds, and the queue takes the result even
  // when it is null. It therefore never keeps a released handle, and a later flush treats null as
  // nothing to do.
  cl_batch_zrv fresh = rtCreateImplicitBatch(q->context, q->device, &err);
  (void)rtReleaseBatch(q->implicit_batch);
  q->implicit_batch = fresh;
  if (!fresh) return RT_FAIL_AS("rtEnqueueImplicitBatch", err, "rtCreateBatch returned error:%s\n", rtGetErrorString(err));
  return CL_SUCCESS;
}

// The batch's own wait events go back, last to first.
void _rtReleaseBatchWaitEvents(_rt_batch* b) {
  _cl_event_list* list = b->wait_event_list;
  while (list && list->tail) {
    _cl_event_node* node = list->tail;
    // The guard keeps a count that is already 0 from being lowered when the list holds more nodes
    // than were counted.
    if (b->num_wait_event) --b->num_wait_event;
    (void)rtReleaseEvent(node->event);
    // prev must be read before the node is freed. When it is null the list is empty, and head has
    // to be cleared along with tail.
    list->tail = node->prev;
    if (list->tail)
      list->tail->next = nullptr;
    else
      list->head = nullptr;
    free(node);
  }
  // Reached when the count was higher than the number of nodes; zeroing it keeps the batch from
  // claiming events it no longer holds.
  if (b->num_wait_event != 0) {
    RT_ERROR_AS("rtEnqueueImplicitBatch", "_batch->num_wait_event not in sync with wait_event_list\n");
    b->num_wait_event = 0;
  }
}

// The context a kernel belongs to: its program's, or its own for one made from a binary.
cl_context _rtKernelContext(const _rt_kernel* k) {
  // A program without a record gives null, which then fails the comparison with the queue's
  // context in rtEnqueueNDRangeKernel.
  if (rtIsKernelFromBinary(k)) return k->context;
  const _rt_program* p = rtGetProgramRecord(k->program);
  return p ? p->context : nullptr;
}

}  // namespace

// Flushes in a fixed order: merge the waits, finalize, enqueue, release the batch's own wait
// events, replace the batch. Every path from the finalize on tries to give the queue a new batch;
// running out of memory during the merge returns earlier and leaves the batch and its commands in
// place.
cl_int rtEnqueueImplicitBatch(cl_command_queue queue, cl_uint num_events, const cl_event* wait_list, cl_event* event) {
  if (!rtValidCmdQ(queue)) return CL_INVALID_COMMAND_QUEUE;
  _rt_command_queue* q = rtGetCmdQ(queue);
  if (!q) return CL_INVALID_COMMAND_QUEUE;
  _rt_batch* b = q->implicit_batch ? rtGetBatch(q->implicit_batch) : nullptr;
  // An empty batch is not an error: nothing is enqueued and event is not written.
  if (!b || b->num_node == 0) return CL_SUCCESS;

  // The batch's own wait events, last to first, then the caller's.
  std::vector<cl_event> merged;
  const cl_event* waits = wait_list;
  uint32_t count = num_events;
  // Without events of its own the batch uses the caller's array directly and nothing is allocated.
  // With batch events A, B and a caller's C, the merged list is B, A, C and the count 3.
  if (b->num_wait_event != 0) {
    try {
      merged.reserve(b->num_wait_event + num_events);
      for (_cl_event_node* n = b->wait_event_list ? b->wait_event_list->tail : nullptr; n; n = n->prev)
        merged.push_back(n->event);
      for (cl_uint i = 0; wait_list && i < num_events; ++i) merged.push_back(wait_list[i]);
    } catch (const std::bad_alloc&) {
      return RT_FAIL(CL_OUT_OF_HOST_MEMORY, "rtMemAlloc failed for real_wait_list\n");
    }
    // waits now points into merged, which must stay alive and unchanged until rtEnqueueBatch has
    // returned.
    waits = merged.data();
    count = static_cast<uint32_t>(merged.size());
  }

  cl_int err = rtFinalizeBatch(q->implicit_batch);
  if (err != CL_SUCCESS) {
    RT_ERROR("rtFinalizeBatch returned error:%s\n", rtGetErrorString(err));
    // The failed command goes with its batch: later commands of the queue record into a fresh one.
    cl_int replaced = _rtReplaceImplicitBatch(q);
    (void)replaced;
    return err;
  }
  // Both values are kept in locals for the event handling after the enqueue. The type is 0 when
  // the batch has no first command.
  const uint32_t cmd_type = b->cmd_list && b->cmd_list->first ? rtGetEventRecord(b->cmd_list->first->event)->cmd_type : 0;
  const uint32_t num_node = b->num_node;
  cl_event out = nullptr;
  err = rtEnqueueBatch(queue, q->implicit_batch, count, waits, event ? &out : nullptr);
  if (err != CL_SUCCESS) RT_ERROR("rtEnqueueBatch returned error:%s\n", rtGetErrorString(err));
  // Must run before the replacement below, which releases the batch that b describes. It also runs
  // when the enqueue failed.
  if (b->num_wait_event != 0) _rtReleaseBatchWaitEvents(b);
  if (event && err == CL_SUCCESS) {
    *event = out;
    // One command: its event reports that command's type.
    if (num_node == 1)
      (void)rtContextAddImplicitEnqueueEvent(q->context, out, cmd_type);
    else
      RT_ERROR("the implicit batch holds %u commands, its event reports the batch group\n", num_node);
  }
  cl_int replaced = _rtReplaceImplicitBatch(q);
  // A failed replacement takes precedence over the result of the enqueue.
  return replaced != CL_SUCCESS ? replaced : err;
}

// Records one kernel in the queue's implicit batch and flushes it at once. The caller's wait list
// and event go to the flush, which is why the recorded command gets none.
cl_int rtEnqueueNDRangeKernel(cl_command_queue queue, cl_kernel kernel, cl_uint work_dim, const size_t* offset,
                              const size_t* global, const size_t* local, cl_uint num_events, const cl_event* wait_list,
                              cl_event* event, const char* suffix, uint32_t no_suffix) {
  if (!rtValidCmdQ(queue)) return CL_INVALID_COMMAND_QUEUE;
  if (!rtValidKernel(kernel)) return CL_INVALID_KERNEL;
  _rt_command_queue* q = rtGetCmdQ(queue);
  _rt_kernel* k = rtGetKernelRecord(kernel);
  if (!q || !k) return !q ? CL_INVALID_COMMAND_QUEUE : CL_INVALID_KERNEL;
  if (_rtKernelContext(k) != q->context) return CL_INVALID_CONTEXT;
  cl_int err = CL_SUCCESS;
  cl_batch_zrv batch = rtQueueImplicitBatch(q, &err);
  if (!batch) return RT_FAIL(err, "rtCreateBatch returned error:%s\n", rtGetErrorString(err));
  // Only the lowest bit of no_suffix counts: 1 or 3 drops the suffix, 0 or 2 keeps it.
  err = rtBatchNDRangeKernel(batch, kernel, work_dim, offset, global, local, 0, nullptr, nullptr,
                                    (no_suffix & 1) ? nullptr : suffix);
  if (err != CL_SUCCESS) return RT_FAIL(err, "rtBatchNDRangeKernel failed with err=%s\n", rtGetErrorString(err));
  err = rtEnqueueImplicitBatch(queue, num_events, wait_list, event);
  if (err != CL_SUCCESS) return RT_FAIL(err, "rtEnqueueImplicitBatch failed with err=%s\n", rtGetErrorString(err));
  return CL_SUCCESS;
}

cl_int rtEnqueueTask(cl_command_queue queue, cl_kernel kernel, cl_uint num_events, const cl_event* wait_list,
                     cl_event* event) {
  // A task is a one-dimensional range with global and local size 1, so a single work-item runs.
  const size_t one[1] = {1};
  return rtEnqueueNDRangeKernel(queue, kernel, 1, nullptr, one, one, num_events, wait_list, event, nullptr, 1);
}

// Follows the same record-then-flush path as a kernel launch. The descriptor is handed on unread,
// and the command type marks the copy routine's work as a fill.
cl_int rtEnqueueFillBuffer(cl_command_queue queue, const void* desc, cl_uint num_events, const cl_event* wait_list,
                           cl_event* event) {
  if (!rtValidCmdQ(queue)) return RT_FAIL(CL_INVALID_COMMAND_QUEUE, "cl_command_queue is invalid.\n");
  _rt_command_queue* q = rtGetCmdQ(queue);
  if (!q) return RT_FAIL(CL_INVALID_COMMAND_QUEUE, "rt_command_queue is null.\n");
  cl_int err = CL_SUCCESS;
  cl_batch_zrv batch = rtQueueImplicitBatch(q, &err);
  if (!batch) return RT_FAIL(err, "rtCreateBatch returned error:%s\n", rtGetErrorString(err));
  err = rtBatchCopyBufferAdvance(batch, CL_COMMAND_FILL_BUFFER, desc, 0, nullptr, nullptr, "CopyBuffer");
  if (err != CL_SUCCESS) return RT_FAIL(err, "rtBatchCopyBufferAdvance failed with err=%s\n", rtGetErrorString(err));
  err = rtEnqueueImplicitBatch(queue, num_events, wait_list, event);
  if (err != CL_SUCCESS) return RT_FAIL(err, "rtEnqueueImplicitBatch failed with err=%s\n", rtGetErrorString(err));
  return CL_SUCCESS;
}
