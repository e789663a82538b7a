// Per-run references of a batch: what one run of a batch group holds on each of its batches,
// from its enqueue until its hardware resources are freed.
#pragma once

#include <CL/cl.h>

struct _rt_batch;

// Retains every command's operands and puts the run event (may be NULL) into the event lists of
// every memory object, LOM range, accelerator and parameter map the batch uses. All or nothing:
// a failure gives back what was taken and returns the failing step's code.
cl_int rtRetainBatchEventList(_rt_batch* batch, cl_event run_event);
// Gives back what the retain took and refreshes the host copies of host-pointer objects. Every
// step runs whatever fails before it, so the run event leaves every list; the first failure is
// returned.
cl_int rtReleaseBatchEventList(_rt_batch* batch, cl_event run_event);
