// Execution and completion handlers: what happens to a command once the queue walk took it.
#pragma once

#include <stdint.h>

#include <CL/cl.h>
#include <CL/cl_ext_zrv.h>

#include "rt_event_list.h"
#include "rt_worker.h"

// The vendor copy commands, which only travel in batches.
constexpr uint32_t RT_CMD_VENDOR_COPY_FIRST = 0x214E;
constexpr uint32_t RT_CMD_VENDOR_COPY_LAST = 0x215A;

// A command type as the hardware path executes it; msg carries the type and the event.
typedef cl_int (*rtCmdExecutor)(cl_event event);

// True when a callback is registered; takes the event mutex.
bool rtHasCallbacks(_rt_event* e);

cl_int rtHwExecMsgHandler(_rt_msg* msg);
// The hardware path's executor for the message's command type.
cl_int rtBranchHwExecMsgHandler(_rt_msg* msg);
cl_int rtHwDoneMsgHandler(_rt_msg* msg);
void rtEmitNotifyEvents(cl_event event, _cl_event_list* notify_list);
cl_int rtCbExecMsgHandler(_rt_msg msg);
cl_int rtCbDoneMsgHandler(_rt_msg msg);
cl_int rtSwExecMsgHandler(_rt_msg msg);
cl_int rtSwDoneMsgHandler(_rt_msg msg);
// The software pool's task: runs one posted message and frees it.
void* rtSwThreadFunc(void* message);
