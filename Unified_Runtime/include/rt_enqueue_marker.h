// Queue commands that move no memory: markers, barriers, the wait-for-events command and native
// kernels.
#pragma once

#include <stddef.h>

#include <CL/cl.h>

#include "rt_native_kernel.h"

cl_int rtEnqueueMarkerWithWaitList(cl_command_queue queue, cl_uint num_events_in_wait_list,
                                   const cl_event* event_wait_list, cl_event* event);
cl_int rtEnqueueBarrierWithWaitList(cl_command_queue queue, cl_uint num_events_in_wait_list,
                                    const cl_event* event_wait_list, cl_event* event);
cl_int rtEnqueueMarker(cl_command_queue queue, cl_event* event);
// The deprecated barrier: a barrier on every unfinished command of the queue.
cl_int rtEnqueueBarrier(cl_command_queue queue);
cl_int rtEnqueueWaitForEvents(cl_command_queue queue, cl_uint num_events, const cl_event* event_list);
cl_int rtEnqueueNativeKernel(cl_command_queue queue, rt_native_kernel_fn user_func, void* args, size_t cb_args,
                             cl_uint num_mem_objects, const cl_mem* mem_list, const void** args_mem_loc,
                             cl_uint num_events_in_wait_list, const cl_event* event_wait_list, cl_event* event);
