// In-flight device jobs and completion stamps: every run handed to the device carries a stamp
// the device writes when the run ends; the finish loop completes the in-flight events oldest
// first and releases what their runs held.
#include "oz_hw_event.h"

#include <sched.h>
#include <stdlib.h>

#include "oz_instance_prep.h"
#include "oz_memory.h"
#include "oz_ringbuf.h"
#include "oz_runtime.h"
#include "rt_batch.h"
#include "rt_batch_group_run.h"
#include "rt_batch_run_ref.h"
#include "rt_command_queue.h"
#include "rt_debug.h"
#include "rt_event.h"
#include "rt_exec.h"
#include "rt_exec_buffer.h"
#include "rt_kernel.h"
#include "rt_list.h"
#include "rt_mem.h"
#include "rt_ndrange_cmd.h"
#include "rt_os.h"
#include "rt_pattern.h"
#include "rt_program.h"
#include "rt_worker.h"

namespace {

// A wait longer than this is logged once; the spin goes on.
constexpr uint64_t kLongStampWaitUs = 1000000;
constexpr uint32_t kSpinsPerClockRead = 1u << 16;
// Consecutive lock failures of the finish loop before it gives up.
constexpr int kFinishLockTries = 100;
// Hardware-done handlers running on this thread: a finish loop called from one of them does not
// wait for the events other threads are handing over (its own would never end).
thread_local int t_done_handlers = 0;

void _ozReleaseKernelCmd(cl_event event, _rt_event* e) {
  auto* cmd = static_cast<_rt_cmd_ndrange_kernel*>(e->args);
  if (!cmd) return;
  rtReleaseUsedMemObj(cmd, event);
  for (uint32_t i = 0; cmd->arg_values && i < cmd->arg_count; ++i) free(cmd->arg_values[i]);
  free(cmd->arg_values);
  free(cmd->exec_name);
  // The program is read before the kernel goes: its last release frees the record.
  _rt_kernel* k = rtGetKernelRecord(cmd->kernel);
  cl_program program = k ? k->program : nullptr;
  cl_int err = rtReleaseKernel(cmd->kernel);
  if (err != CL_SUCCESS) RT_ERROR("rtReleaseKernel return fail (%s) \n", rtGetErrorString(err));
  if (program) {
    err = rtReleaseProgram(program);
    if (err != CL_SUCCESS) RT_ERROR("rtReleaseProgram return fail (%s) \n", rtGetErrorString(err));
  }
  free(cmd);
}

// What a run's instance held: its leased binary, its argument references, its ring copies.
void _ozReleaseRunInstance(_rt_batch_instance* inst) {
  if (inst->pattern_bin.binary) ozReturnPatternBinary(inst->pattern, &inst->pattern_bin);
  for (auto& a : inst->args) {
    if (!a.second.arg_need_release) continue;
    cl_int err = rtReleaseMemObject(static_cast<cl_mem>(a.second.value));
    if (err != CL_SUCCESS) RT_ERROR_AS("ozFreeHwRes", "rtReleaseMemObject return fail (%s) \n", rtGetErrorString(err));
    a.second.arg_need_release = 0;
  }
  ozRingBufRelease(inst->buffer_info);
}

// The references the enqueue took for the run, given back in the enqueue's order; each release
// may be the last (the application may have released the objects since).
void _ozReleaseGroupRun(cl_event event, _rt_event* e) {
  auto* block = static_cast<rt_cmd_batch_group*>(e->args);
  if (!block) return;
  _rt_batch_group* g = block->group;
  rt_batch_group_run* run = block->run;
  if (g && run) {
    for (const auto& inst : run->instances) {
      if (!inst || inst->cmd_type != CL_COMMAND_BATCH_ZRV) continue;
      auto batch = reinterpret_cast<cl_batch_zrv>(inst->batch->holder);
      cl_int err = rtReleaseBatchEventList(inst->batch, event);
      if (err != CL_SUCCESS) RT_ERROR_AS("ozFreeHwRes", "rtReleaseBatchEventList return fail (%s) \n", rtGetErrorString(err));
      err = rtReleaseBatch(batch);
      if (err != CL_SUCCESS) RT_ERROR_AS("ozFreeHwRes", "rtReleaseBatch return fail (%s) \n", rtGetErrorString(err));
    }
    for (const auto& inst : run->instances) {
      if (!inst || inst->cmd_type != CL_COMMAND_PATTERN_ZRV) continue;
      cl_int err = rtReleasePattern(reinterpret_cast<cl_batch_zrv>(inst->pattern->holder));
      if (err != CL_SUCCESS) RT_ERROR_AS("ozFreeHwRes", "rtReleasePattern return fail (%s) \n", rtGetErrorString(err));
    }
    // The group still holds its members here, so the pools the leases go back to exist.
    for (const auto& inst : run->instances)
      if (inst) _ozReleaseRunInstance(inst.get());
    cl_int err = rtReleaseBatchGroup(reinterpret_cast<cl_batch_group_zrv>(g->holder));
    if (err != CL_SUCCESS) RT_ERROR_AS("ozFreeHwRes", "rtReleaseBatchGroup return fail (%s) \n", rtGetErrorString(err));
  }
  rtFreeBatchGroupRun(run);
  free(block);
}

uint32_t* _ozStampWord() {
  RT_CHECK_NOTNULL(pCLGbl);
  auto* pHwStamp = reinterpret_cast<uint32_t*>(static_cast<uintptr_t>(ozDevMemGetVa(pCLGbl->stamp_mem)));
  RT_CHECK_NOTNULL(pHwStamp);
  return pHwStamp;
}

}  // namespace

// ---- Stamps ------------------------------------------------------------------------------------
void ozInitStamp() { __atomic_store_n(&pCLGbl->stamp, 1u, __ATOMIC_RELAXED); }

uint32_t ozGetStamp() { return pCLGbl ? __atomic_load_n(&pCLGbl->stamp, __ATOMIC_RELAXED) : 0; }

uint32_t ozNextRunStamp() { return ozGetStamp(); }

void ozCommitStamp() { __atomic_add_fetch(&pCLGbl->stamp, 1u, __ATOMIC_RELAXED); }

void ozWaitStamp(uint32_t stamp) {
  const uint32_t* word = _ozStampWord();
  uint64_t start = 0;
  bool logged = false;
  for (uint32_t spins = 0;; ++spins) {
    // The device writes the word with a release store; an acquire load sees what the run wrote.
    const uint32_t now = __atomic_load_n(word, __ATOMIC_ACQUIRE);
    if (ozStampReached(now, stamp)) return;
    if (logged || spins % kSpinsPerClockRead != kSpinsPerClockRead - 1) continue;
    const uint64_t t = rtGetTimeStamp();
    if (start == 0) {
      start = t;
    } else if (t - start >= kLongStampWaitUs) {
      RT_INFO("still waiting for stamp 0x%08X after %llu us, device stamp 0x%08X\n", stamp,
              static_cast<unsigned long long>(t - start), now);
      logged = true;
    }
  }
}

bool ozStampRunFailed(uint32_t stamp) {
  if (stamp == 0 || !pCLGbl || ozDevMemGetSize(pCLGbl->stamp_mem) < 2 * sizeof(uint32_t)) return false;
  return __atomic_load_n(_ozStampWord() + 1, __ATOMIC_ACQUIRE) == stamp;
}

// A run the device could not finish is an error of its command, not a completion.
cl_int ozDeviceRunStatus(cl_event event, uint32_t stamp) {
  if (!ozStampRunFailed(stamp)) return CL_COMPLETE;
  return RT_FAIL(CL_ENGINE_FAIL_ZRV, "the device failed the run of event %p (stamp 0x%08X)\n",
                 static_cast<void*>(event), stamp);
}

// ---- In-flight events ------------------------------------------------------------------------------
cl_int ozAddHwEvent(cl_event event) {
  cl_int err = ozRtReady(__func__);
  if (err != CL_SUCCESS) return err;
  if (RT_MUTEX_LOCK(&pCLGbl->hw_event_mutex) != 0) {
    err = CL_INVALID_VALUE;
  } else {
    err = rtAddEventToList(event, pCLGbl->hw_event_list);
    if (err == CL_SUCCESS) {
      __atomic_add_fetch(&pCLGbl->hw_event_count, 1u, __ATOMIC_RELEASE);
      // The completion retires the command through its queue: the queue's last release waits
      // for it, as it waits for the queue's drain tasks.
      if (_rt_event* e = rtGetEventRecord(event))
        if (_rt_command_queue* q = rtGetCmdQ(e->queue)) rtReserveTaskToQ(q);
    }
    RT_MUTEX_UNLOCK(&pCLGbl->hw_event_mutex);
  }
  if (err != CL_SUCCESS) {
    // Nothing would ever complete an event that is not listed: its run ends here.
    if (_rt_event* e = rtGetEventRecord(event)) {
      ozWaitStamp(e->hw_stamp);
      ozFreeHwRes(event, e);
    }
  }
  return err;
}

void ozFinishAllHwEvent() {
  if (!pCLGbl || __atomic_load_n(&pCLGbl->hw_event_count, __ATOMIC_ACQUIRE) == 0) return;
  int failed_locks = 0;
  while (pCLGbl->hw_event_list) {
    if (RT_MUTEX_LOCK(&pCLGbl->hw_event_mutex) != 0) {
      if (++failed_locks >= kFinishLockTries) return;
      continue;
    }
    failed_locks = 0;
    _cl_event_node* head = pCLGbl->hw_event_list->head;
    if (!head) {
      RT_MUTEX_UNLOCK(&pCLGbl->hw_event_mutex);
      // An event another thread took off the list counts until its hardware-done handler has
      // run: the caller may free what that handler still reads (the event's queue).
      if (t_done_handlers > 0 || __atomic_load_n(&pCLGbl->hw_event_count, __ATOMIC_ACQUIRE) == 0) return;
      sched_yield();
      continue;
    }
    cl_event ev = head->event;
    _rt_event* e = rtGetEventRecord(ev);
    _rt_msg msg{};
    if (e) {
      RT_THREAD("Finishing hw command, event %p, stamp 0x%08X\n", static_cast<void*>(ev), e->hw_stamp);
      ozWaitStamp(e->hw_stamp);
      RT_THREAD("HW command done, event %p, stamp 0x%08X\n", static_cast<void*>(ev), e->hw_stamp);
      // A failed lock is only logged; then the mutex is not ours to unlock.
      const bool locked = RT_EVENT_LOCK(e) == 0;
      if (e->cmd_exec_status >= 0) e->cmd_exec_status = ozDeviceRunStatus(ev, e->hw_stamp);
      ozFreeHwRes(ev, e);
      RT_THREAD("HW command finished, event %p, stamp 0x%08X\n", static_cast<void*>(ev), e->hw_stamp);
      e->saved_msg.msg_type = MSG_HW_DONE;
      msg = e->saved_msg;
      RT_EVENT_SIGNAL(e);
      if (locked) RT_EVENT_UNLOCK(e);
    }
    rtListUnlink(pCLGbl->hw_event_list, head);
    free(head);
    RT_MUTEX_UNLOCK(&pCLGbl->hw_event_mutex);
    _rt_command_queue* q = e ? rtGetCmdQ(e->queue) : nullptr;
    if (e) {
      ++t_done_handlers;
      (void)rtHwDoneMsgHandler(&msg);
      --t_done_handlers;
    }
    __atomic_sub_fetch(&pCLGbl->hw_event_count, 1u, __ATOMIC_RELEASE);
    if (q) rtUnreserveTaskToQ(q);
  }
}

// ---- Run release -------------------------------------------------------------------------------
void rtReleaseUsedMemObj(_rt_cmd_ndrange_kernel* cmd, cl_event event) {
  const rt_ndr_arg_callback release[RT_NDR_ARG_KINDS] = {_rtProcPtrArgObjRelease, _rtProcPtrArgObjRelease,
                                                         _rtProcPtrArgObjRelease};
  if (rtTraverseCmdNDRArgWithCallback(cmd, release, event) != CL_SUCCESS)
    RT_ERROR("rtTraverseCmdNDRArgWithCallback with release failed\n");
}

void ozFreeHwRes(cl_event event, _rt_event* record) {
  switch (record->cmd_type) {
    case CL_COMMAND_NDRANGE_KERNEL:
      _ozReleaseKernelCmd(event, record);
      break;
    case CL_COMMAND_BATCH_GROUP_ZRV:
      _ozReleaseGroupRun(event, record);
      break;
    default:
      RT_ERROR("Invalid event cmd_type=%x\n", record->cmd_type);
      return;
  }
  record->args = nullptr;
  record->args_size = 0;
}

void ozFlushHwCache() {
  if (!pCLGbl) return;
  if (RT_MUTEX_LOCK(&pCLGbl->batch_prep_mutex) != 0) return;
  // The counter names the next run; the last one handed out is the one before it.
  ozWaitStamp(ozGetStamp() - 1);
  RT_MUTEX_UNLOCK(&pCLGbl->batch_prep_mutex);
}
