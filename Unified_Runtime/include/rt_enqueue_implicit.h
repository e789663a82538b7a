// Kernel launches, copies and fills through a command queue's implicit batch: recorded as its one
// command, then flushed at once.
#pragma once

#include <stdint.h>

#include <CL/cl.h>

// Finalizes and enqueues the queue's implicit batch when it holds commands, then gives the
// queue a fresh one; 0 and nothing done when it holds none. A batch whose finalization fails is
// discarded with its command (the queue gets a fresh one) and the failure returned.
cl_int rtEnqueueImplicitBatch(cl_command_queue queue, cl_uint num_events_in_wait_list, const cl_event* event_wait_list,
                              cl_event* event);
// Records a launch in the queue's implicit batch and flushes it; bit 0 of no_suffix drops the
// execution-name suffix.
cl_int rtEnqueueNDRangeKernel(cl_command_queue queue, cl_kernel kernel, cl_uint work_dim, const size_t* offset,
                              const size_t* global, const size_t* local, cl_uint num_events, const cl_event* wait_list,
                              cl_event* event, const char* suffix, uint32_t no_suffix);
// One work-item: global {1}, local {1}.
cl_int rtEnqueueTask(cl_command_queue queue, cl_kernel kernel, cl_uint num_events, const cl_event* wait_list,
                     cl_event* event);
// A fill (CL_COMMAND_FILL_BUFFER) of a cl_copy_buffer_fill_desc_zrv, then the flush.
cl_int rtEnqueueFillBuffer(cl_command_queue queue, const void* desc, cl_uint num_events, const cl_event* wait_list,
                           cl_event* event);
