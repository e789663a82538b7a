// Implicit batches of the command queues.
#include "rt_implicit_batch.h"

#include <stdio.h>

#include "rt_batch.h"
#include "rt_command_queue.h"
#include "rt_context.h"

cl_batch_zrv rtCreateImplicitBatch(cl_context context, cl_device_id device, cl_int* errcode) {
  _rt_context* ctx = rtValidContext(context) ? rtGetContextObj(context) : nullptr;
  if (!ctx) {
    if (errcode) *errcode = CL_INVALID_CONTEXT;
    return nullptr;
  }
  // One sequence for all queues of the context; a number whose batch could not be made is used up.
  uint32_t n = ++ctx->implicit_batch_cnt;
  char name[128];
  snprintf(name, sizeof name, "implicit_%d", static_cast<int32_t>(n));
  cl_batch_zrv batch = rtCreateBatch(context, device, name, nullptr, errcode);
  if (!batch) return nullptr;
  rtGetBatch(batch)->implicit = 1;
  return batch;
}

cl_batch_zrv rtQueueImplicitBatch(_rt_command_queue* queue, cl_int* errcode) {
  if (errcode) *errcode = CL_SUCCESS;
  if (!queue->implicit_batch) queue->implicit_batch = rtCreateImplicitBatch(queue->context, queue->device, errcode);
  return queue->implicit_batch;
}
