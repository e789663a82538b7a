// Enqueue of a command queue's implicit batch. Nothing records into implicit batches yet, so
// there is never anything to enqueue.
#include "rt_enqueue_implicit.h"

#include "rt_batch.h"
#include "rt_command_queue.h"

cl_int rtEnqueueImplicitBatch(cl_command_queue queue, cl_uint /*num_events_in_wait_list*/,
                              const cl_event* /*event_wait_list*/, cl_event* /*event*/) {
  _rt_command_queue* q = rtGetCmdQ(queue);
  if (!q) return CL_INVALID_COMMAND_QUEUE;
  _rt_batch* b = rtGetBatch(q->implicit_batch);
  if (!b || b->num_node == 0) return CL_SUCCESS;
  return CL_INVALID_OPERATION;
}
