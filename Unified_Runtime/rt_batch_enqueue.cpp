// Enqueue of batch groups, and of single batches and patterns through implicit groups.
#include "rt_batch_enqueue.h"

#include <stdlib.h>

#include <new>
#include <vector>

#include "rt_batch.h"
#include "rt_batch_group.h"
#include "rt_batch_group_run.h"
#include "rt_batch_run_ref.h"
#include "rt_command_queue.h"
#include "rt_debug.h"
#include "rt_enqueue.h"
#include "rt_event.h"
#include "rt_handle.h"
#include "rt_os.h"
#include "rt_pattern.h"

namespace {

constexpr const char* kImplicitGroupName = "implicit_batch_group";

auto _rtBatchCell(_rt_batch* b) { return reinterpret_cast<cl_batch_zrv>(b->holder); }
auto _rtPatternCell(_rt_pattern* p) { return reinterpret_cast<cl_batch_zrv>(p->holder); }
auto _rtGroupCell(_rt_batch_group* g) { return reinterpret_cast<cl_batch_group_zrv>(g->holder); }

// The references an enqueue takes for its run, in the order taken, so that a failure gives back
// exactly those.
struct RunRefs {
  std::vector<_rt_batch*> listed;  // per-run command references and event-list entries
  std::vector<_rt_batch*> batches;
  std::vector<_rt_pattern*> patterns;
  bool group = false;

  cl_int take(cl_event event, _rt_batch_group* g, const rt_batch_group_run& run) {
    for (const auto& inst : run.instances) {
      if (!inst || inst->cmd_type != CL_COMMAND_BATCH_ZRV) continue;
      cl_int err = rtRetainBatchEventList(inst->batch, event);
      if (err != CL_SUCCESS) return err;
      listed.push_back(inst->batch);
      err = rtRetainBatch(_rtBatchCell(inst->batch));
      if (err != CL_SUCCESS) return err;
      batches.push_back(inst->batch);
    }
    for (const auto& inst : run.instances) {
      if (!inst || inst->cmd_type != CL_COMMAND_PATTERN_ZRV) continue;
      cl_int err = rtRetainPatternRef(_rtPatternCell(inst->pattern));
      if (err != CL_SUCCESS) return err;
      patterns.push_back(inst->pattern);
    }
    cl_int err = rtRetainBatchGroup(_rtGroupCell(g));
    group = err == CL_SUCCESS;
    return err;
  }

  // Newest first; a failing release is logged and the rest still go back.
  void giveBack(cl_event event, _rt_batch_group* g) {
    auto note = [](cl_int err, const char* what) {
      if (err != CL_SUCCESS) RT_ERROR_AS("rtEnqueueBatchGroup", "%s return fail (%s) \n", what, rtGetErrorString(err));
    };
    if (group) note(rtReleaseBatchGroup(_rtGroupCell(g)), "rtReleaseBatchGroup");
    for (auto it = patterns.rbegin(); it != patterns.rend(); ++it)
      note(rtReleasePattern(_rtPatternCell(*it)), "rtReleasePattern");
    for (auto it = batches.rbegin(); it != batches.rend(); ++it) note(rtReleaseBatch(_rtBatchCell(*it)), "rtReleaseBatch");
    for (auto it = listed.rbegin(); it != listed.rend(); ++it)
      note(rtReleaseBatchEventList(*it, event), "rtReleaseBatchEventList");
  }
};

// Step 12: nothing stays queued or held; the failing step's code is the result.
cl_int _rtUndoEnqueue(cl_event event, _rt_batch_group* g, RunRefs* refs, cl_int code) {
  _rt_event* ev = rtGetEventRecord(event);
  cl_int err = rtCleanupEventWaitList(event);
  if (err != CL_SUCCESS) RT_ERROR_AS("rtEnqueueBatchGroup", "rtCleanupEventWaitList return fail (%s) \n", rtGetErrorString(err));
  if (refs) refs->giveBack(event, g);
  if (ev && ev->args) {
    auto* block = static_cast<rt_cmd_batch_group*>(ev->args);
    rtFreeBatchGroupRun(block->run);
    free(block);
    ev->args = nullptr;
    ev->args_size = 0;
  }
  err = rtReleaseEvent(event);
  if (err != CL_SUCCESS) RT_ERROR_AS("rtEnqueueBatchGroup", "rtReleaseEvent return fail (%s) \n", rtGetErrorString(err));
  return code;
}

// Steps 3 to 5: the group belongs to the queue's context and it and every batch are finalized
// for the queue's device.
cl_int _rtCheckGroupForQueue(const _rt_command_queue* q, const _rt_batch_group* g) {
  if (q->context != g->context) return CL_INVALID_CONTEXT;
  if (g->validate_status != RT_BATCH_GROUP_VALIDATE_FINALIZED)
    return RT_FAIL_AS("rtEnqueueBatchGroup", CL_INVALID_SCHEDULER_ZRV,
                      "Please clFinalizeBatchGroupZRV() the batch group \"%s\" (%p) first.\n", g->name,
                      static_cast<const void*>(g->holder));
  for (_rt_batch* b : g->getBatchList()) {
    if (b->device != q->device) return CL_INVALID_PROGRAM_EXECUTABLE;
    if (b->scheduler.validate_status != RT_BATCH_VALIDATE_FINALIZED) return CL_INVALID_SCHEDULER_ZRV;
  }
  return CL_SUCCESS;
}

// A one-member implicit group of the batch, finalized; NULL with the failing code in *err (the
// group made so far is released).
cl_batch_group_zrv _rtImplicitGroupOf(_rt_command_queue* q, cl_batch_zrv member, bool pattern, cl_int* err) {
  cl_batch_group_zrv g = rtCreateBatchGroup(q->context, kImplicitGroupName, nullptr, err);
  if (!g) return nullptr;
  *err = pattern ? rtAddPatternToBatchGroup(g, member, 0, nullptr, nullptr)
                 : rtAddBatchToBatchGroup(g, member, 0, nullptr, nullptr);
  if (*err == CL_SUCCESS) *err = rtFinalizeBatchGroup(g);
  if (*err == CL_SUCCESS) return g;
  (void)rtReleaseBatchGroup(g);
  return nullptr;
}

// A later enqueue of a pattern runs with its current properties and arguments. Runs already
// enqueued keep the copies they made.
cl_int _rtRefreshPatternInstance(cl_batch_group_zrv group, const _rt_pattern* p) {
  _rt_batch_group* g = rtGetBatchGroup(group);
  for (_rt_event* ev : g->getEventList()) {
    _rt_batch_instance* inst = rtGroupEventInstance(ev);
    if (!inst || inst->pattern != p) continue;
    try {
      inst->properties = p->properties;
      inst->args = p->args;
    } catch (const std::bad_alloc&) {
      return CL_OUT_OF_HOST_MEMORY;
    }
  }
  return CL_SUCCESS;
}

}  // namespace

cl_int rtEnqueueBatchGroup(cl_command_queue queue, cl_batch_group_zrv group, uint32_t num_events,
                           const cl_event* wait_list, cl_event* event_out, uint32_t reuse) {
  if (!rtValidCmdQ(queue)) return CL_INVALID_COMMAND_QUEUE;
  if (!rtValidBatchGroup(group)) return CL_INVALID_BATCH_GROUP_OBJECT_ZRV;
  _rt_batch_group* g = rtGetBatchGroup(group);
  _rt_command_queue* q = rtGetCmdQ(queue);
  g->enqueue_mode = static_cast<uint8_t>(reuse & 1);
  cl_int err = _rtCheckGroupForQueue(q, g);
  if (err == CL_SUCCESS) err = rtCheckEventWaitList(queue, num_events, wait_list, false);
  if (err != CL_SUCCESS) return err;

  cl_event event = rtCreateCmdEvent(q->context, queue, CL_COMMAND_BATCH_GROUP_ZRV, &err);
  if (!event) return err;
  if (err != CL_SUCCESS) return _rtUndoEnqueue(event, g, nullptr, err);

  // The run reads the group as it is now, whatever later enqueues change.
  auto* block = static_cast<rt_cmd_batch_group*>(rtMemAlloc(sizeof(rt_cmd_batch_group)));
  rt_batch_group_run* run = block ? rtMakeBatchGroupRun(g) : nullptr;
  if (!run) {
    free(block);
    return _rtUndoEnqueue(event, g, nullptr, CL_OUT_OF_HOST_MEMORY);
  }
  block->group = g;
  block->run = run;
  _rt_event* ev = rtGetEventRecord(event);
  ev->args = block;
  ev->args_size = sizeof(rt_cmd_batch_group);

  RunRefs refs;
  err = refs.take(event, g, *run);
  if (err == CL_SUCCESS) err = rtSetupWaitList(event, num_events, wait_list);
  if (err == CL_SUCCESS) {
    RT_INFO("CL_COMMAND_BATCH_GROUP_ZRV :cmdq=%p, event=%p \n", static_cast<void*>(queue), static_cast<void*>(event));
    err = rtPushCmdToQ(queue, event, event_out ? 1 : 0);
  }
  if (err != CL_SUCCESS) return _rtUndoEnqueue(event, g, &refs, err);
  if (event_out) *event_out = event;
  return CL_SUCCESS;
}

cl_int rtEnqueueBatch(cl_command_queue queue, cl_batch_zrv batch, uint32_t num_events, const cl_event* wait_list,
                      cl_event* event) {
  RtSystraceScope trace("[OZEL RT] EnqueueBatch: a. runtime to hal");
  const _hdl_obj_type_ type = batch ? rtGetHandleType(rtHandleOf(batch)) : HDL_TYPE_NONE;
  if (type == HDL_TYPE_BATCH && !rtValidBatch(batch)) return CL_INVALID_BATCH_OBJECT_ZRV;
  if (type == HDL_TYPE_PATTERN && !rtValidPattern(batch))
    return RT_FAIL(CL_INVALID_BATCH_OBJECT_ZRV, "error %d: CL_INVALID_BATCH_OBJECT_ZRV.\n", CL_INVALID_BATCH_OBJECT_ZRV);
  if (!rtValidCmdQ(queue)) return CL_INVALID_COMMAND_QUEUE;
  _rt_command_queue* q = rtGetCmdQ(queue);

  cl_int err = CL_SUCCESS;
  cl_batch_group_zrv group = nullptr;
  uint32_t reuse = 0;
  if (type == HDL_TYPE_BATCH) {
    group = _rtImplicitGroupOf(q, batch, false, &err);
    if (!group) return err;
  } else if (type == HDL_TYPE_PATTERN) {
    _rt_pattern* p = rtGetPattern(batch);
    reuse = 1;
    if (p->implicit_group && rtGetBatchGroup(p->implicit_group)) {
      err = _rtRefreshPatternInstance(p->implicit_group, p);
      if (err != CL_SUCCESS) return err;
    } else {
      p->implicit_group = _rtImplicitGroupOf(q, batch, true, &err);
      if (!p->implicit_group) return err;
    }
    group = p->implicit_group;
  }

  err = rtEnqueueBatchGroup(queue, group, num_events, wait_list, event, reuse);
  // A batch's implicit group lives as long as its command: the enqueue holds it from here, and
  // a failed enqueue leaves nothing of it.
  if (type == HDL_TYPE_BATCH) {
    cl_int released = rtReleaseBatchGroup(group);
    if (err == CL_SUCCESS) err = released;
  }
  return err;
}
