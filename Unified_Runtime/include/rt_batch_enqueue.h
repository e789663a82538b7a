// Enqueue of batch groups and of single batches or patterns: one CL_COMMAND_BATCH_GROUP_ZRV
// command that holds the group, its batches and patterns and the batches' per-run references
// until its run's resources are released.
#pragma once

#include <stdint.h>

#include <CL/cl.h>
#include <CL/cl_ext_zrv.h>

// reuse: 1 for the implicit group a pattern keeps for its enqueues (its engine command is kept
// between runs), 0 otherwise. Nothing is queued on failure and every reference is given back.
cl_int rtEnqueueBatchGroup(cl_command_queue queue, cl_batch_group_zrv group, uint32_t num_events,
                           const cl_event* wait_list, cl_event* event, uint32_t reuse);
// A batch through a one-member group "implicit_batch_group" made for this enqueue; a pattern
// through the implicit group it keeps (made at its first enqueue, its instance refreshed with
// the pattern's current properties and arguments at every later one).
cl_int rtEnqueueBatch(cl_command_queue queue, cl_batch_zrv batch, uint32_t num_events, const cl_event* wait_list,
                      cl_event* event);
