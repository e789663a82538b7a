// Worker pools, drain tasks and the queue walk.
#include "rt_worker.h"

#include <pthread.h>
#include <stdlib.h>

#include "rt_command_queue.h"
#include "rt_debug.h"
#include "rt_device_hooks.h"
#include "rt_event.h"
#include "rt_exec.h"
#include "rt_os.h"

_rt_worker_pools g_rtWorkerPools;

namespace {
constexpr uint32_t kDevicePoolThreads = 4;
constexpr uint32_t kSecondPoolThreads = 8;
constexpr uint32_t kSoftwarePoolThreads = 1;
constexpr uint32_t kFourthPoolThreads = 1;

bool _rtIsWorkerOf(_ThreadPool* pool, pthread_t self) {
  for (uint32_t i = 0; i < pool->threads.count; ++i)
    if (pthread_equal(*static_cast<pthread_t*>(Vector_Get(&pool->threads, i)), self)) return true;
  return false;
}
}  // namespace

cl_int rtCreateAllThreads() {
  if (g_rtWorkerPools.running) return CL_SUCCESS;
  struct {
    _ThreadPool* pool;
    uint32_t threads;
  } const pools[] = {{&g_rtWorkerPools.device_pool, kDevicePoolThreads},
                     {&g_rtWorkerPools.second_pool, kSecondPoolThreads},
                     {&g_rtWorkerPools.software_pool, kSoftwarePoolThreads},
                     {&g_rtWorkerPools.fourth_pool, kFourthPoolThreads}};
  for (const auto& p : pools) {
    // The threads a failed construction did start belong to the pool and are joined with it.
    if (ThreadPool_Constructor(p.pool, p.threads) != 0) RT_ERROR("Thread pool initialization fail\n");
  }
  g_rtWorkerPools.running = true;
  return CL_SUCCESS;
}

cl_int DestoryAllThreads() {
  if (!g_rtWorkerPools.running) return CL_SUCCESS;
  // Every task of these pools owns its heap message, which a dropped task would leave behind.
  ThreadPool_DestructorDropping(&g_rtWorkerPools.second_pool, free);
  ThreadPool_DestructorDropping(&g_rtWorkerPools.device_pool, free);
  ThreadPool_DestructorDropping(&g_rtWorkerPools.software_pool, free);
  ThreadPool_DestructorDropping(&g_rtWorkerPools.fourth_pool, free);
  g_rtWorkerPools.running = false;
  return CL_SUCCESS;
}

bool rtIsWorkerThread() {
  if (!g_rtWorkerPools.running) return false;
  pthread_t self = pthread_self();
  return _rtIsWorkerOf(&g_rtWorkerPools.device_pool, self) || _rtIsWorkerOf(&g_rtWorkerPools.second_pool, self) ||
         _rtIsWorkerOf(&g_rtWorkerPools.software_pool, self) || _rtIsWorkerOf(&g_rtWorkerPools.fourth_pool, self);
}

bool rtIsSoftwareWorkerThread() {
  return g_rtWorkerPools.running && _rtIsWorkerOf(&g_rtWorkerPools.software_pool, pthread_self());
}

namespace {
bool _rtIsDeviceJob(uint32_t type) {
  return type == CL_COMMAND_NDRANGE_KERNEL || type == CL_COMMAND_TASK || type == CL_COMMAND_BATCH_GROUP_ZRV;
}

// Command types whose execution goes through rtHwExecMsgHandler.
bool _rtIsHwPath(uint32_t type) {
  return type == CL_COMMAND_NDRANGE_KERNEL || type == CL_COMMAND_TASK ||
         (type >= CL_COMMAND_READ_BUFFER && type <= CL_COMMAND_UNMAP_MEM_OBJECT) ||
         (type >= CL_COMMAND_READ_BUFFER_RECT && type <= CL_COMMAND_COPY_BUFFER_RECT) ||
         (type >= CL_COMMAND_MIGRATE_MEM_OBJECTS && type <= CL_COMMAND_FILL_IMAGE) ||
         type == CL_COMMAND_BATCH_GROUP_ZRV || (type >= RT_CMD_VENDOR_COPY_FIRST && type <= RT_CMD_VENDOR_COPY_LAST);
}

bool _rtIsInline(uint32_t type) {
  return type == CL_COMMAND_MARKER || type == CL_COMMAND_BARRIER || type == CL_COMMAND_USER;
}

bool _rtIsReady(const _rt_event* e) { return e->wait_list == nullptr || e->wait_list->head == nullptr; }

// Commands that later commands of an out-of-order queue may not pass until they complete:
// barriers, and the wait of clEnqueueWaitForEvents, which holds back every command queued after
// it.
bool _rtHoldsBackLater(const _rt_event* e) {
  return e->cmd_type == CL_COMMAND_BARRIER ||
         (e->cmd_type == CL_COMMAND_USER && e->marker_kind == RT_EVENT_MARKER_WAIT_FOR_EVENTS);
}

// A walk took it and has not completed it yet: the walk that completes a barrier lets go of the
// queue while it finishes the device's jobs, and nothing behind the barrier may start meanwhile.
bool _rtTakenNotComplete(const _rt_event* e) {
  return e->cmd_exec_status == CL_SUBMITTED || e->cmd_exec_status == CL_RUNNING;
}

// The first queued node after the given one (from the head when node is NULL); none past a
// barrier that is taken and not complete.
_cl_event_node* _rtNextQueued(_rt_command_queue* q, _cl_event_node* node) {
  for (_cl_event_node* n = node ? node->next : q->event_list->head; n; n = n->next) {
    _rt_event* e = rtGetEventRecord(n->event);
    if (!e || RT_EVENT_LOCK(e) != 0) continue;
    const bool queued = e->cmd_exec_status == CL_QUEUED;
    const bool stop = _rtHoldsBackLater(e) && _rtTakenNotComplete(e);
    RT_EVENT_UNLOCK(e);
    if (queued) return n;
    if (stop) return nullptr;
  }
  return nullptr;
}

bool _rtStillListed(_rt_command_queue* q, _cl_event_node* node) {
  for (_cl_event_node* n = q->event_list->head; n; n = n->next)
    if (n == node) return true;
  return false;
}

// Completes a marker, barrier or marker command on the spot. Entered and left with the queue
// mutex held; entered with the event mutex held, left without it.
cl_int _rtCompleteInline(cl_command_queue queue, _rt_command_queue* q, cl_event ev, _rt_event* e) {
  // Commands already handed to the device left the queue, so a marker that waits for the whole
  // queue does not wait for them: on an out-of-order queue collect them first. (An in-order walk
  // has done so before taking the command.)
  if (!rtIsCmdQInOrder(q) && e->marker_kind != RT_EVENT_MARKER_WAIT_FOR_EVENTS && rtIsAnyDeviceJobExisted()) {
    RT_EVENT_UNLOCK(e);
    RT_CMDQ_UNLOCK(q);
    rtFinishAllDeviceJob();
    RT_CMDQ_LOCK(q);
    RT_EVENT_LOCK(e);
  }
  e->cmd_exec_status = CL_RUNNING;
  e->start_time = rtGetTimeStamp();
  e->cmd_exec_status = e->propagated_error;
  uint32_t type = e->cmd_type;
  RT_EVENT_UNLOCK(e);
  RT_CMDQ_UNLOCK(q);

  rtEmitNotifyEvents(ev, e->notify_list);
  if (RT_EVENT_LOCK(e) == 0) {
    e->end_time = rtGetTimeStamp();
    RT_EVENT_SIGNAL(e);
    RT_EVENT_UNLOCK(e);
  }
  if (rtRemoveCmdFromQ(queue, ev, 1) != CL_SUCCESS) RT_ERROR_AS("rtEnqCmdMsgHandler", "rtRemoveCmdFromQ fail\n");
  // Callbacks registered on these commands run as for any other completed command.
  _rt_msg done = {MSG_CB_EXEC, CL_COMMAND, type, ev, 0};
  cl_int ret = rtHasCallbacks(e) ? rtCbExecMsgHandler(done) : (done.msg_type = MSG_CB_DONE, rtCbDoneMsgHandler(done));
  RT_CMDQ_LOCK(q);
  return ret;
}
}  // namespace

cl_int rtBranchEnqCmdMsgHandler(_rt_command_queue* q, _rt_event* e, cl_event ev, uint32_t type) {
  RT_EVENT_SIGNAL(e);
  RT_EVENT_UNLOCK(e);
  RT_CMDQ_UNLOCK(q);
  _rt_msg msg = {MSG_HW_EXEC, CL_COMMAND, type, ev, 0};
  return rtHwExecMsgHandler(&msg);
}

void rtReserveTaskToQ(_rt_command_queue* q) { __atomic_add_fetch(&q->use_cnt, 1, __ATOMIC_ACQ_REL); }

void rtUnreserveTaskToQ(_rt_command_queue* q) { __atomic_sub_fetch(&q->use_cnt, 1, __ATOMIC_ACQ_REL); }

uint32_t rtCmdQUseCount(const _rt_command_queue* q) { return __atomic_load_n(&q->use_cnt, __ATOMIC_ACQUIRE); }

cl_int rtPostReservedTaskToQ(cl_command_queue queue, _rt_command_queue* q) {
  auto* msg = static_cast<_rt_msg*>(rtMemAlloc(sizeof(_rt_msg)));
  auto* task = msg ? static_cast<_Task*>(malloc(sizeof(_Task))) : nullptr;
  if (task) {
    *msg = {MSG_ENQ, RT_MSG_CMD_NONE, 0, queue, 0};
    Task_Constructor(task, rtDeviceThreadFunc, msg);
    if (ThreadPool_AddTask(&g_rtWorkerPools.device_pool, task) == 0) return CL_SUCCESS;
  }
  // The task never runs, so its count must not stay raised: the queue's last release waits
  // for it to return to 0.
  free(msg);
  rtUnreserveTaskToQ(q);
  return CL_OUT_OF_HOST_MEMORY;
}

cl_int rtAddTaskToQ(cl_command_queue queue) {
  if (!rtValidCmdQ(queue)) return CL_INVALID_COMMAND_QUEUE;
  _rt_command_queue* q = rtGetCmdQ(queue);
  if (RT_CMDQ_LOCK(q) == 0) {
    rtReserveTaskToQ(q);
    RT_CMDQ_UNLOCK(q);
  } else {
    rtReserveTaskToQ(q);
  }
  return rtPostReservedTaskToQ(queue, q);
}

_cl_event_node* mg_getNextCmdFromQ(_rt_command_queue* q) {
  if (rtIsCmdQInOrder(q)) return q->event_list->head;
  // Out of order: the first queued command that can run. A barrier or wait for events that
  // cannot run yet, or that another walk is completing, holds back everything behind it; other
  // blocked commands are passed.
  for (_cl_event_node* n = q->event_list->head; n; n = n->next) {
    _rt_event* e = rtGetEventRecord(n->event);
    if (!e || RT_EVENT_LOCK(e) != 0) continue;
    const bool queued = e->cmd_exec_status == CL_QUEUED;
    const bool ready = _rtIsReady(e);
    const bool barrier = _rtHoldsBackLater(e);
    const bool taken = _rtTakenNotComplete(e);
    RT_EVENT_UNLOCK(e);
    if (queued && ready) return n;
    if (barrier && (queued || taken)) return nullptr;
  }
  return nullptr;
}

cl_int rtEnqCmdMsgHandler(_rt_msg* msg) {
  auto queue = static_cast<cl_command_queue>(msg->obj);
  if (!rtValidCmdQ(queue)) {
    RT_ERROR("Invalid command queue: command_queue!!\n");
    return CL_INVALID_COMMAND_QUEUE;
  }
  _rt_command_queue* q = rtGetCmdQ(queue);
  if (!q) {
    RT_ERROR("Fatal error, _cmd_q = NULL, command_queue = %p\n", (void*)queue);
    return CL_SUCCESS;
  }
  RT_CMDQ_LOCK(q);
  if (!q->event_list) {
    RT_ERROR("_cmd_q->event_list = NULL, command_queue = %p\n", (void*)queue);
    rtUnreserveTaskToQ(q);
    RT_CMDQ_UNLOCK(q);
    return CL_SUCCESS;
  }
  if (q->event_list->head)
    RT_THREAD("Event head:%p, queue:%p \n", (void*)q->event_list->head, (void*)queue);
  else
    RT_THREAD("Event head:NULL, queue:%p \n", (void*)queue);

  cl_int ret = CL_SUCCESS;
  const bool in_order = rtIsCmdQInOrder(q);
  _cl_event_node* cur = q->event_list->head;
  while (cur && q->event_list->head) {
    cl_event ev = cur->event;
    _rt_event* e = rtGetEventRecord(ev);
    bool skipped = false;
    bool barrier = false;
    const uint64_t unlinked = q->unlinked;
    if (!e || RT_EVENT_LOCK(e) != 0) {
      skipped = true;
    } else if (!_rtIsReady(e)) {
      barrier = _rtHoldsBackLater(e);
      RT_EVENT_UNLOCK(e);
      RT_CMDQ_UNLOCK(q);
      rtFinishAllDeviceJob();
      RT_CMDQ_LOCK(q);
      skipped = true;
    } else if (e->cmd_exec_status != CL_QUEUED) {
      barrier = _rtHoldsBackLater(e) && _rtTakenNotComplete(e);
      RT_EVENT_UNLOCK(e);
      skipped = true;
    } else {
      uint32_t type = e->cmd_type;
      e->cmd_exec_status = CL_SUBMITTED;
      e->submit_time = rtGetTimeStamp();
      RT_EVENT_SIGNAL(e);
      RT_THREAD("Event submitted: cmdq=%p, event=%p, cmd=0x%04x\n", (void*)queue, (void*)ev, type);
      if (in_order && !_rtIsDeviceJob(type)) {
        RT_EVENT_UNLOCK(e);
        RT_CMDQ_UNLOCK(q);
        rtFinishAllDeviceJob();
        RT_CMDQ_LOCK(q);
        RT_EVENT_LOCK(e);
      }
      if (_rtIsHwPath(type)) {
        ret = rtBranchEnqCmdMsgHandler(q, e, ev, type);
        RT_CMDQ_LOCK(q);
      } else if (type == CL_COMMAND_NATIVE_KERNEL) {
        RT_EVENT_SIGNAL(e);
        RT_EVENT_UNLOCK(e);
        RT_CMDQ_UNLOCK(q);
        ret = rtSwExecMsgHandler({MSG_SW_EXEC, CL_COMMAND, CL_COMMAND_NATIVE_KERNEL, ev, 0});
        RT_CMDQ_LOCK(q);
      } else if (_rtIsInline(type)) {
        ret = _rtCompleteInline(queue, q, ev, e);
      } else {
        RT_ERROR("Unknown cmd in queue, cmdq= %p event= %p cmd=0x%04x", (void*)queue, (void*)ev, type);
        ret = CL_INVALID_VALUE;
        RT_EVENT_UNLOCK(e);
        skipped = true;
      }
    }

    if (skipped) {
      if (in_order || barrier) break;
      // Out of order: look on past the command that cannot run. The node may have left the
      // list while the queue mutex was released; then start again from the head.
      if (q->unlinked != unlinked && !_rtStillListed(q, cur)) cur = nullptr;
      _cl_event_node* next = _rtNextQueued(q, cur);
      if (!next || next == cur) break;
      cur = next;
      continue;
    }
    _cl_event_node* next = mg_getNextCmdFromQ(q);
    if (!next || next == cur) break;
    cur = next;
  }

  rtUnreserveTaskToQ(q);
  RT_CMDQ_UNLOCK(q);
  // Nothing more can run now. What is left waits, perhaps for a run this walk handed to the
  // device (an out-of-order walk passes a waiting command without finishing), so the runs are
  // finished here: nothing else would.
  if (rtIsAnyDeviceJobExisted()) {
    RT_THREAD("No more command, finish all previous hw command\n");
    rtFinishAllDeviceJob();
  }
  return ret;
}

void* rtDeviceThreadFunc(void* message) {
  auto* msg = static_cast<_rt_msg*>(message);
  if (msg->msg_type != MSG_ENQ) {
    RT_ERROR("unknow msg->msg_type:%d\n", msg->msg_type);
    free(msg);
    return nullptr;
  }
  void* queue = msg->msg_cmd == RT_MSG_CMD_NONE ? msg->obj : nullptr;
  RT_THREAD("Worker thread %ld triggered with command: 0X%04X, queue:%p \n", (long)pthread_self(), msg->msg_cmd, queue);
  msg->obj = queue;
  cl_int ret = rtEnqCmdMsgHandler(msg);
  free(msg);
  if (ret != CL_SUCCESS) RT_ERROR("ret=%s\n", rtGetErrorString(ret));
  return nullptr;
}
