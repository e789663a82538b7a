// Enqueue of a command queue's implicit batch. Batch finalization is not built yet, so a batch
// that holds commands cannot be enqueued: its commands are discarded with it and the queue gets a
// fresh implicit batch, so that the queue stays usable and can be released.
#include "rt_enqueue_implicit.h"

#include "rt_batch.h"
#include "rt_command_queue.h"
#include "rt_debug.h"
#include "rt_implicit_batch.h"

cl_int rtEnqueueImplicitBatch(cl_command_queue queue, cl_uint /*num_events_in_wait_list*/,
                              const cl_event* /*event_wait_list*/, cl_event* /*event*/) {
  _rt_command_queue* q = rtGetCmdQ(queue);
  if (!q) return CL_INVALID_COMMAND_QUEUE;
  _rt_batch* b = rtGetBatch(q->implicit_batch);
  if (!b || b->num_node == 0) return CL_SUCCESS;
  cl_int err = CL_SUCCESS;
  cl_batch_zrv fresh = rtCreateImplicitBatch(q->context, q->device, &err);
  if (!fresh) return err;
  (void)rtReleaseBatch(q->implicit_batch);
  q->implicit_batch = fresh;
  return RT_FAIL(CL_INVALID_OPERATION, "implicit batches cannot be finalized yet: the recorded command is dropped\n");
}
