// Command queues: the ordered list of commands an application enqueued on the device in one
// context, with the queue's implicit batch.
#pragma once

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include <CL/cl.h>
#include <CL/cl_ext_zrv.h>

#include "rt_event_list.h"

// The cell behind the cl_command_queue given to applications.
struct _cl_command_queue {
  uint64_t handle;
};

struct _rt_command_queue {
  uint64_t handle;
  uint32_t ref_cnt;
  uint32_t use_cnt;         // drain tasks posted and not yet finished; atomic (rtCmdQUseCount)
  pthread_mutex_t* mutex;   // guards ref_cnt and event_list
  uint32_t lock_line;       // source line of the mutex holder, 0 when free
  cl_context context;       // holds one reference
  cl_device_id device;
  cl_batch_zrv implicit_batch;
  uint64_t properties;      // bit 0 out of order, bit 1 profiling
  _cl_event_list* event_list;  // one node per command, in enqueue order
  // The last command that waits for everything queued before it (a marker or barrier without a
  // wait list, the finish marker), while it is listed; guarded by the mutex.
  cl_event last_fence;
  uint64_t unlinked;  // nodes taken out so far: a walk that let go of the mutex sees if its node may be gone
};

// Lock and unlock the queue mutex, recording the holder's line.
int rtCmdQLock(_rt_command_queue* q, const char* caller, int line);
void rtCmdQUnlock(_rt_command_queue* q, const char* caller, int line);
#define RT_CMDQ_LOCK(q) rtCmdQLock((q), __func__, __LINE__)
#define RT_CMDQ_UNLOCK(q) rtCmdQUnlock((q), __func__, __LINE__)

// The record behind a queue of handle type 3, else NULL.
_rt_command_queue* rtGetCmdQ(cl_command_queue queue);
// In order unless the queue or key 0x25 bit 0 asks for out of order.
bool rtIsCmdQInOrder(const _rt_command_queue* q);

cl_command_queue rtCreateCommandQueue(cl_context context, cl_device_id device, cl_command_queue_properties properties,
                                      cl_int* errcode_ret);
bool rtValidCmdQ(cl_command_queue queue);
cl_int rtRetainCommandQueue(cl_command_queue queue);
cl_int rtReleaseCommandQueue(cl_command_queue queue);
cl_int rtGetCommandQueueInfo(cl_command_queue queue, cl_command_queue_info param_name, size_t param_value_size,
                             void* param_value, size_t* param_value_size_ret);

// flags bit 0: the event gets one more reference (the application asked for it); bit 1
// (RT_PUSH_FENCE): the command waits for everything queued before it.
constexpr uint32_t RT_PUSH_FENCE = 0x2;
cl_int rtPushCmdToQ(cl_command_queue queue, cl_event event, uint32_t flags);
// Where a new command that waits for everything before it starts linking, the queue mutex held:
// the last such command (which already waits for what came before it), or the head. Linking
// from there keeps markers behind markers linear in the queue's length.
_cl_event_node* rtCmdQSinceLastFence(_rt_command_queue* q);
// Makes a listed command the last fence; the queue mutex held.
inline void rtCmdQSetFence(_rt_command_queue* q, cl_event event) { q->last_fence = event; }
// Unlinks and frees a command's node; the queue mutex held.
void rtCmdQUnlinkNode(_rt_command_queue* q, _cl_event_node* node);
// flags bit 0 clear: the event goes on to the device's in-flight jobs.
cl_int rtRemoveCmdFromQ(cl_command_queue queue, cl_event event, uint32_t flags);
// Drops the queue's reference on a finished command.
cl_int rtRetireCmd(cl_command_queue queue, cl_event event);
