// Execution and completion handlers: execute a taken command, release its waiters, run its
// callbacks and retire it from its queue.
#include "rt_exec.h"

#include <stdlib.h>

#include "rt_command_queue.h"
#include "rt_config.h"
#include "rt_debug.h"
#include "rt_event.h"
#include "rt_exec_batch_group.h"
#include "rt_exec_buffer.h"
#include "rt_exec_image.h"
#include "rt_native_kernel.h"
#include "rt_program_msg.h"

namespace {
constexpr uint32_t kFlagForceWaitGpuFinish = 0x4;  // key 0x25 bit 2, "RT_FORCE_WAIT_GPU_FINISH"

// Only these types may still be CL_RUNNING after rtHwExecMsgHandler has run their executor
// successfully; every other type completes inside that handler.
bool _rtIsDeviceJob(uint32_t type) {
  return type == CL_COMMAND_NDRANGE_KERNEL || type == CL_COMMAND_TASK || type == CL_COMMAND_BATCH_GROUP_ZRV;
}

struct _rt_exec_row {
  uint32_t cmd_type;
  rtCmdExecutor exec;
};

// The done handlers' hand-over: callbacks when there are any, else straight to retiring.
cl_int _rtPassToCallbacks(_rt_msg msg, _rt_event* e) {
  if (rtHasCallbacks(e)) {
    msg.msg_type = MSG_CB_EXEC;
    return rtCbExecMsgHandler(msg);
  }
  msg.msg_type = MSG_CB_DONE;
  return rtCbDoneMsgHandler(msg);
}
}  // namespace

// The answer is a snapshot, since the mutex is dropped before returning. A failed lock counts as
// no callbacks, which sends the command straight to retiring.
bool rtHasCallbacks(_rt_event* e) {
  if (RT_EVENT_LOCK(e) != 0) return false;
  bool any = e->callback_list && e->callback_list->head;
  RT_EVENT_UNLOCK(e);
  return any;
}

// Picks the executor by command type and returns its result, which rtHwExecMsgHandler then stores
// as the event's status unless an awaited event's error takes precedence. Types without a row fall
// through to the switch.
cl_int rtBranchHwExecMsgHandler(_rt_msg* msg) {
  static const _rt_exec_row kTable[] = {
      {CL_COMMAND_READ_BUFFER, rtCmdExecReadBuffer},
      {CL_COMMAND_WRITE_BUFFER, rtCmdExecWriteBuffer},
      {CL_COMMAND_READ_BUFFER_RECT, rtCmdExecReadBufferRect},
      {CL_COMMAND_WRITE_BUFFER_RECT, rtCmdExecWriteBufferRect},
      {CL_COMMAND_MAP_BUFFER, rtCmdExecMapBuffer},
      {CL_COMMAND_UNMAP_MEM_OBJECT, rtCmdExecUnmapMemobj},
      {CL_COMMAND_MIGRATE_MEM_OBJECTS, rtCmdExecMigrateMemobj},
      {CL_COMMAND_READ_IMAGE, rtCmdExecReadImage},
      {CL_COMMAND_WRITE_IMAGE, rtCmdExecWriteImage},
      {CL_COMMAND_COPY_IMAGE, rtCmdExecCopyImage},
      {CL_COMMAND_COPY_IMAGE_TO_BUFFER, rtCmdExecCopyImageToBuffer},
      {CL_COMMAND_COPY_BUFFER_TO_IMAGE, rtCmdExecCopyBufferToImage},
      {CL_COMMAND_MAP_IMAGE, rtCmdExecMapImage},
      {CL_COMMAND_FILL_IMAGE, rtCmdExecFillImage},
      {CL_COMMAND_BATCH_GROUP_ZRV, rtCmdExecBatchGroup},
  };
  auto ev = static_cast<cl_event>(msg->obj);
  const uint32_t type = msg->cmd_type;
  for (const _rt_exec_row& row : kTable)
    if (row.cmd_type == type) return row.exec(ev);
  switch (type) {
    case CL_COMMAND_TASK:
      return CL_SUCCESS;
    // Refused rather than executed: the error returned here completes the event, so its waiters
    // are still released.
    case CL_COMMAND_COPY_BUFFER:
    case CL_COMMAND_COPY_BUFFER_RECT:
    case CL_COMMAND_FILL_BUFFER:
      RT_ERROR_AS("rtBranchHwExecMsgHandler", "this CL_COMMAND, 0x%x, is changed to use implicit batch.\n", type);
      return CL_INVALID_VALUE;
    default:
      break;
  }
  // The range only decides whether a hint is logged; types inside and outside it both end in
  // CL_INVALID_VALUE.
  if (type >= RT_CMD_VENDOR_COPY_FIRST && type <= RT_CMD_VENDOR_COPY_LAST)
    RT_ERROR_AS("rtBranchHwExecMsgHandler",
                "Standard OpenCL not support this command type %u \nplease use ZRV Batch API. \n", type);
  return CL_INVALID_VALUE;
}

// Runs one command in steps: mark it running, execute it, record the outcome, take it off its
// queue and, if it finished here, pass it to rtHwDoneMsgHandler. A job left on the device returns
// without its waiters or callbacks being touched.
cl_int rtHwExecMsgHandler(_rt_msg* msg) {
  if (!msg || msg->msg_type != MSG_HW_EXEC || msg->msg_cmd != CL_COMMAND) return CL_INVALID_VALUE;
  auto ev = static_cast<cl_event>(msg->obj);
  _rt_event* e = rtValidEvent(ev) ? rtGetEventRecord(ev) : nullptr;
  if (!e) return CL_INVALID_EVENT;

  if (RT_EVENT_LOCK(e) == 0) {
    e->cmd_exec_status = CL_RUNNING;
    // A copy is kept because the caller's message is changed further down, when its type becomes
    // MSG_HW_DONE.
    e->saved_msg = *msg;
    RT_THREAD("=>HW_EXEC, event=%p, cmd=0x%04x\n", (void*)ev, msg->cmd_type);
    RT_EVENT_SIGNAL(e);
    RT_EVENT_UNLOCK(e);
  }

  // The event's mutex is not held during execution, so other threads can query or retain the event
  // while the command runs.
  cl_int exec = rtBranchHwExecMsgHandler(msg);

  // Stays true if the lock below fails, so the command is then completed here instead of being
  // left with nobody to finish it.
  bool sync = true;
  cl_command_queue queue = e->queue;
  if (RT_EVENT_LOCK(e) == 0) {
    // A device job whose executor failed never reaches the device, so nothing would ever
    // complete it there: it completes here with its error.
    sync = (rtCfgU32(CFG_KEY_RUNTIME_FLAGS) & kFlagForceWaitGpuFinish) || e->sync_flag ||
           !_rtIsDeviceJob(msg->cmd_type) || exec != CL_SUCCESS;
    // An error handed down from an awaited event wins over the command's own result: with
    // propagated_error -5 and exec 0 the status becomes -5. Otherwise a finished command takes
    // exec as its status, where CL_SUCCESS and CL_COMPLETE are both 0.
    if (e->propagated_error != 0)
      e->cmd_exec_status = e->propagated_error;
    else if (sync || exec != CL_SUCCESS)
      e->cmd_exec_status = exec;
    else
      e->cmd_exec_status = CL_RUNNING;
    RT_EVENT_SIGNAL(e);
    RT_EVENT_UNLOCK(e);
  }

  cl_int removed = rtRemoveCmdFromQ(queue, ev, sync ? 1 : 0);
  if (removed != CL_SUCCESS) {
    RT_ERROR("rtRemoveCmdFromQ fail\n");
    // A device job the device did not take completes here, or nothing would complete it.
    if (!sync && RT_EVENT_LOCK(e) == 0) {
      // Only a positive status, such as CL_RUNNING, is still open. Zero or a negative value is
      // already final and must not be overwritten by the removal error.
      if (e->cmd_exec_status > 0) e->cmd_exec_status = removed;
      RT_EVENT_SIGNAL(e);
      RT_EVENT_UNLOCK(e);
      sync = true;
    }
  }
  cl_int done = CL_SUCCESS;
  if (sync) {
    msg->msg_type = MSG_HW_DONE;
    done = rtHwDoneMsgHandler(msg);
    if (done != CL_SUCCESS) RT_ERROR("rtHwDoneMsgHandler fail\n");
  }
  // The earliest failure is the one reported: the executor's, then the queue removal's, then the
  // done handler's.
  if (exec != CL_SUCCESS) return exec;
  if (removed != CL_SUCCESS) return removed;
  return done;
}

// Releases the waiters first and runs the callbacks afterwards, so a slow callback does not delay
// commands that depend on this one.
cl_int rtHwDoneMsgHandler(_rt_msg* msg) {
  RT_INFO("=>HW_DONE, event=%p \n", msg ? msg->obj : nullptr);
  if (!msg) return CL_INVALID_VALUE;
  if (msg->msg_type != MSG_HW_DONE) {
    RT_INFO("=>HW_DONE, msg_type != MSG_HW_DONE , msg_type=%d\n", msg->msg_type);
    return CL_INVALID_VALUE;
  }
  if (msg->msg_cmd != CL_COMMAND) {
    RT_INFO("=>HW_DONE, cmd_type != CL_COMMAND , cmd_type=%d\n", msg->msg_cmd);
    return CL_INVALID_VALUE;
  }
  auto ev = static_cast<cl_event>(msg->obj);
  if (!rtValidEvent(ev)) {
    RT_INFO("=>HW_DONE, Invalid event= %p \n", msg->obj);
    return -1;
  }
  _rt_event* e = rtGetEventRecord(ev);
  int32_t status = CL_COMPLETE;
  if (RT_EVENT_LOCK(e) == 0) {
    status = e->cmd_exec_status;
    RT_EVENT_UNLOCK(e);
  }
  // A failed command is only logged and still goes on, because its waiters must receive the error
  // instead of waiting for ever.
  if (status != CL_COMPLETE)
    RT_WARN("event not complete in rtHwDoneMsgHandler(_event->cmd_exec_status = %d) \n", status);
  rtEmitNotifyEvents(ev, e->notify_list);
  return _rtPassToCallbacks(*msg, e);
}

// Empties the notify list of a finished event and tells each waiter. Say W waits for A and B: when
// A ends with 0, W still lists B and is not posted; when B ends with 0, the list is empty and W's
// queue gets a drain task. Had A ended with -5, W would take that error and be posted at once,
// with B still pending.
void rtEmitNotifyEvents(cl_event event, _cl_event_list* notify_list) {
  _rt_event* e = rtGetEventRecord(event);
  if (!e || !notify_list) return;
  if (RT_EVENT_LOCK(e) != 0) return;
  // The head is read afresh each round and the node is unlinked before use, since the mutex is
  // given up while posting and the list may change meanwhile.
  while (_cl_event_node* node = notify_list->head) {
    notify_list->head = node->next;
    if (node->next)
      node->next->prev = nullptr;
    else
      notify_list->tail = nullptr;
    _rt_event* w = rtGetEventRecord(node->event);
    // A waiter that was released in the meantime has no record, so only its node is freed. The
    // waiter's mutex is taken while the awaited event's is held; taking them in the reverse order
    // elsewhere could deadlock.
    if (!w || RT_EVENT_LOCK(w) != 0) {
      free(node);
      continue;
    }
    RT_THREAD("=>Notify event=%p, [event %p is ready]\n", (void*)node->event, (void*)event);
    const int32_t status = e->cmd_exec_status;
    if (status <= 0) {
      if (rtRemoveEventFromList(event, w->wait_list) != CL_SUCCESS) RT_ERROR("Cannot find event in wait_list\n");
      // The first error is kept, so a later failing event does not replace the cause already
      // recorded.
      if (status < 0 && w->propagated_error == 0) w->propagated_error = status;
    } else {
      RT_ERROR("Wrong cmd_exec_status: %d\n", status);
    }
    // Only a waiter that is still CL_QUEUED needs its queue woken; one that has moved on is not
    // posted again.
    const bool repost = w->cmd_exec_status == CL_QUEUED && status <= 0 &&
                        (status < 0 || w->wait_list == nullptr || w->wait_list->head == nullptr);
    cl_command_queue wq = w->queue;
    // Once W's mutex is released another walk may run W and the queue's last release may go
    // ahead; counting the drain task now, while W still holds the queue, keeps the queue alive.
    _rt_command_queue* wr = repost && wq ? rtGetCmdQ(wq) : nullptr;
    if (wr) rtReserveTaskToQ(wr);
    RT_EVENT_UNLOCK(w);
    free(node);
    if (wr) {
      // Neither mutex is held while posting: an inline pool runs the walk right here.
      RT_EVENT_UNLOCK(e);
      cl_int err = rtPostReservedTaskToQ(wq, wr);
      if (err != CL_SUCCESS) RT_ERROR("ret:%s\n", rtGetErrorString(err));
      // Taken again before the loop reads the list head.
      RT_EVENT_LOCK(e);
    }
  }
  RT_EVENT_UNLOCK(e);
}

cl_int rtCbExecMsgHandler(_rt_msg msg) {
  if (msg.msg_cmd != CL_COMMAND) {
    // The range test relies on the build, compile and link codes lying between these two values.
    if (msg.msg_cmd >= RT_MSG_CMD_BUILD && msg.msg_cmd <= RT_MSG_CMD_LINK) return rtSwCbBuildNotify(msg);
    return CL_INVALID_VALUE;
  }
  auto ev = static_cast<cl_event>(msg.obj);
  _rt_event* e = rtValidEvent(ev) ? rtGetEventRecord(ev) : nullptr;
  if (!e) {
    // An invalid event is logged but still passed on to rtCbDoneMsgHandler, which ends it without
    // an error.
    RT_ERROR("Fatal error %d!!!\n", CL_INVALID_EVENT);
  } else {
    RT_THREAD("=>CB_EXEC, event=%p, cmd=0x%04x\n", (void*)ev, msg.cmd_type);
    if (RT_EVENT_LOCK(e) == 0) {
      // Taken under the mutex and called after it, so a callback may use its own event.
      _rt_event_callback_node* due = nullptr;
      // Read once under the mutex, so the status that selects the callbacks is also the one they
      // are given.
      cl_int status = e->cmd_exec_status;
      if (e->ref_cnt != 0)
        due = rtEventTakeCallbacks(e, status);
      else
        RT_ERROR("Fatal error %d!!!\n", CL_INVALID_EVENT);
      RT_EVENT_UNLOCK(e);
      rtEventRunCallbacks(due, ev, status);
    }
  }
  msg.msg_type = MSG_CB_DONE;
  cl_int ret = rtCbDoneMsgHandler(msg);
  if (ret != CL_SUCCESS) RT_ERROR("ret:%s\n", rtGetErrorString(ret));
  return ret;
}

// Last stage of a command: it is retired from its queue. Other messages stop here with CL_SUCCESS,
// and so does an event that is no longer valid, for instance because a callback dropped the last
// reference.
cl_int rtCbDoneMsgHandler(_rt_msg msg) {
  RT_INFO("=>CB_DONE, event= %p \n", msg.obj);
  if (msg.msg_type != MSG_CB_DONE) return CL_INVALID_VALUE;
  if (msg.msg_cmd != CL_COMMAND) {
    RT_THREAD("[Check] cmd_type != CL_COMMAND , msg_cmd=0x%x\n", msg.msg_cmd);
    return CL_SUCCESS;
  }
  auto ev = static_cast<cl_event>(msg.obj);
  _rt_event* e = rtValidEvent(ev) ? rtGetEventRecord(ev) : nullptr;
  if (!e) {
    RT_ERROR("=>CB_DONE, event=%p already free!", msg.obj);
    return CL_SUCCESS;
  }
  return rtRetireCmd(e->queue, ev);
}

// Host-side counterpart of rtHwExecMsgHandler. Program messages go to their own handlers, while a
// command always completes on the calling thread. Its execution error is stored in the event and
// not returned; the return value comes from rtSwDoneMsgHandler.
cl_int rtSwExecMsgHandler(_rt_msg msg) {
  switch (msg.msg_cmd) {
    case CL_COMMAND:
      break;
    case RT_MSG_CMD_BUILD:
      return rtSwExecBuildCmd(msg);
    case RT_MSG_CMD_COMPILE:
      return rtSwExecCompileCmd(msg);
    case RT_MSG_CMD_LINK:
      return rtSwExecLinkCmd(msg);
    case RT_MSG_CMD_GEN_CODE:
      return rtSwExecGenCodeCmd(msg);
    default:
      return CL_SUCCESS;
  }
  auto ev = static_cast<cl_event>(msg.obj);
  _rt_event* e = rtValidEvent(ev) ? rtGetEventRecord(ev) : nullptr;
  if (!e) return CL_INVALID_EVENT;
  RT_THREAD("=>SW_EXEC, event=%p cmd=0x%04x\n", (void*)ev, msg.cmd_type);
  if (RT_EVENT_LOCK(e) == 0) {
    e->cmd_exec_status = CL_RUNNING;
    RT_EVENT_SIGNAL(e);
    RT_EVENT_UNLOCK(e);
  }
  cl_int result;
  if (msg.cmd_type == CL_COMMAND_NATIVE_KERNEL) {
    result = rtCmdExecNativeKernel(ev);
  } else {
    RT_ERROR("Wrong cmd: %d\n", msg.cmd_type);
    result = CL_INVALID_VALUE;
  }
  if (RT_EVENT_LOCK(e) == 0) {
    // As on the hardware path, an awaited event's error hides the command's own result, even a
    // successful one.
    e->cmd_exec_status = e->propagated_error != 0 ? e->propagated_error : result;
    RT_EVENT_SIGNAL(e);
    RT_EVENT_UNLOCK(e);
  }
  // A failed removal is only logged, so that the waiters and callbacks are still served below.
  if (rtRemoveCmdFromQ(e->queue, ev, 1) != CL_SUCCESS) RT_ERROR("rtRemoveCmdFromQ fail\n");
  msg.msg_type = MSG_SW_DONE;
  return rtSwDoneMsgHandler(msg);
}

cl_int rtSwDoneMsgHandler(_rt_msg msg) {
  if (msg.msg_type != MSG_SW_DONE) return CL_INVALID_VALUE;
  cl_int ret;
  switch (msg.msg_cmd) {
    case CL_COMMAND: {
      auto ev = static_cast<cl_event>(msg.obj);
      RT_THREAD("=>SW_DONE, event=%p cmd=0x%04x\n", (void*)ev, msg.cmd_type);
      _rt_event* e = rtValidEvent(ev) ? rtGetEventRecord(ev) : nullptr;
      if (!e) {
        ret = CL_INVALID_EVENT;
        break;
      }
      rtEmitNotifyEvents(ev, e->notify_list);
      ret = _rtPassToCallbacks(msg, e);
      break;
    }
    case RT_MSG_CMD_BUILD:
    case RT_MSG_CMD_COMPILE:
    case RT_MSG_CMD_LINK:
      RT_THREAD("=>SW_DONE, event= %p [Build/Compile]\n", msg.obj);
      // Program messages have no waiters to notify here, so they go directly to the callback
      // stage, which hands them to rtSwCbBuildNotify.
      msg.msg_type = MSG_CB_EXEC;
      ret = rtCbExecMsgHandler(msg);
      break;
    case RT_MSG_CMD_GEN_CODE:
      ret = CL_SUCCESS;
      break;
    default:
      ret = CL_INVALID_VALUE;
      break;
  }
  if (ret != CL_SUCCESS) RT_ERROR("ret:%s\n", rtGetErrorString(ret));
  return ret;
}

// Thread entry that owns its message: it must come from the malloc family and is freed on both
// paths. The handler gets a copy, and its result is only logged, as the thread returns null.
void* rtSwThreadFunc(void* message) {
  auto* msg = static_cast<_rt_msg*>(message);
  if (msg->msg_type != MSG_SW_EXEC) {
    RT_ERROR("unknow msg->msg_type:%d\n", msg->msg_type);
  } else {
    cl_int ret = rtSwExecMsgHandler(*msg);
    if (ret != CL_SUCCESS) RT_ERROR("ret:%s\n", rtGetErrorString(ret));
  }
  free(msg);
  return nullptr;
}
