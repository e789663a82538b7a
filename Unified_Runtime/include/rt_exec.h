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
void* rtSwThreadFunc(void* message);
cl_int rtGenerateCode(cl_program program, uint64_t kernel_name);

// Program messages; nothing in the exported interface posts them.
cl_int rtSwExecBuildCmd(_rt_msg msg);
cl_int rtSwExecCompileCmd(_rt_msg msg);
cl_int rtSwExecLinkCmd(_rt_msg msg);
cl_int rtSwExecGenCodeCmd(_rt_msg msg);
cl_int rtSwCbBuildNotify(_rt_msg msg);

// Command executors of other files. A build may lack some of them; their commands then fail.
// Hidden, so a missing one resolves to NULL inside the library and is never looked up elsewhere.
#define RT_WEAK_EXECUTOR __attribute__((weak, visibility("hidden")))
cl_int rtCmdExecReadBuffer(cl_event event) RT_WEAK_EXECUTOR;
cl_int rtCmdExecWriteBuffer(cl_event event) RT_WEAK_EXECUTOR;
cl_int rtCmdExecReadBufferRect(cl_event event) RT_WEAK_EXECUTOR;
cl_int rtCmdExecWriteBufferRect(cl_event event) RT_WEAK_EXECUTOR;
cl_int rtCmdExecMapBuffer(cl_event event) RT_WEAK_EXECUTOR;
cl_int rtCmdExecUnmapMemobj(cl_event event) RT_WEAK_EXECUTOR;
cl_int rtCmdExecMigrateMemobj(cl_event event) RT_WEAK_EXECUTOR;
cl_int rtCmdExecReadImage(cl_event event) RT_WEAK_EXECUTOR;
cl_int rtCmdExecWriteImage(cl_event event) RT_WEAK_EXECUTOR;
cl_int rtCmdExecCopyImage(cl_event event) RT_WEAK_EXECUTOR;
cl_int rtCmdExecCopyImageToBuffer(cl_event event) RT_WEAK_EXECUTOR;
cl_int rtCmdExecCopyBufferToImage(cl_event event) RT_WEAK_EXECUTOR;
cl_int rtCmdExecMapImage(cl_event event) RT_WEAK_EXECUTOR;
cl_int rtCmdExecFillImage(cl_event event) RT_WEAK_EXECUTOR;
cl_int rtCmdExecBatchGroup(cl_event event) RT_WEAK_EXECUTOR;
cl_int rtCmdExecNativeKernel(cl_event event) RT_WEAK_EXECUTOR;
