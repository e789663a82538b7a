// The worker pools, the worker message and the queue walk.
#pragma once

#include <stdint.h>

#include <CL/cl.h>

#include "rt_event.h"  // _rt_msg
#include "threadpool.h"

struct _rt_command_queue;
struct _cl_event_node;

enum rt_msg_type : uint32_t {
  MSG_ENQ = 0,  // drain this queue
  MSG_SW_DONE = 1,
  MSG_HW_DONE = 2,
  MSG_CB_DONE = 3,
  MSG_SW_EXEC = 4,
  MSG_HW_EXEC = 5,
  MSG_CB_EXEC = 6,
};

enum rt_msg_cmd : uint32_t {
  RT_MSG_CMD_NONE = 0,  // MSG_ENQ
  CL_COMMAND = 1,       // the object is a command event
  RT_MSG_CMD_BUILD = 2,  // the object is a program
  RT_MSG_CMD_COMPILE = 3,
  RT_MSG_CMD_LINK = 4,
  RT_MSG_CMD_GEN_CODE = 5,
};


// Made when the first context is created and destroyed when the last one is released.
struct _rt_worker_pools {
  _ThreadPool device_pool;    // 4 threads: drain tasks of the command queues
  _ThreadPool second_pool;    // 8 threads; nothing is posted to it
  _ThreadPool software_pool;  // 1 thread: program messages
  _ThreadPool fourth_pool;    // 1 thread; nothing is posted to it
  bool running;               // the four pools are constructed
};

extern _rt_worker_pools g_rtWorkerPools;

// Always 0; a pool that cannot be made is logged.
cl_int rtCreateAllThreads();
cl_int DestoryAllThreads();

// True when the calling thread is one of the running pools' workers.
bool rtIsWorkerThread();
// True when the calling thread is the software pool's worker.
bool rtIsSoftwareWorkerThread();

// Posts one drain task for the queue.
cl_int rtAddTaskToQ(cl_command_queue queue);
// The same in two steps, for a caller that learns of the work while it holds a mutex of one of
// the queue's commands (which keeps the queue alive) but may post only after releasing it: the
// reservation counts the task in use_cnt at once, so the queue's last release waits for it.
void rtReserveTaskToQ(_rt_command_queue* q);
cl_int rtPostReservedTaskToQ(cl_command_queue queue, _rt_command_queue* q);
void rtUnreserveTaskToQ(_rt_command_queue* q);
// use_cnt, which reservations change without the queue mutex.
uint32_t rtCmdQUseCount(const _rt_command_queue* q);
// The drain task; owns and frees the message.
void* rtDeviceThreadFunc(void* message);
cl_int rtEnqCmdMsgHandler(_rt_msg* msg);
_cl_event_node* mg_getNextCmdFromQ(_rt_command_queue* q);

struct _rt_event;
// The walk's hand-over to the hardware path: entered holding the queue and event mutexes,
// returns without either, with rtHwExecMsgHandler's result.
cl_int rtBranchEnqCmdMsgHandler(_rt_command_queue* q, _rt_event* e, cl_event ev, uint32_t type);
