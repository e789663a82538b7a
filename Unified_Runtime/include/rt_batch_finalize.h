// Batch finalization and the operations that free what finalization and execution build.
#pragma once

#include <stdint.h>

#include <CL/cl.h>
#include <CL/cl_ext_zrv.h>

struct _rt_batch;
struct _rt_batch_buffer_info;
struct _rt_event;
struct _cl_device;
struct _Ozel_BatchInfo;
struct _Ozel_PldDmaInfo;
struct _rt_batch_opted_cmd_list;

// ---- Finalization ---------------------------------------------------------------------------------
// Schedules the batch, prepares its commands and builds its device command table and modify
// information once: 0 and validate status 1; a failure's code and status 2. A batch that is not
// new is refused with -501 and keeps its status.
cl_int rtFinalizeBatch(cl_batch_zrv batch);
// Prepares each command of the optimized list for the device (descriptors, device memory,
// engines); host_done when a command is done on the host. The first failure ends the walk.
cl_int _rtBatchSetupMemory(_rt_batch* batch, _cl_device* device, bool& host_done);
// The modify regions of the batch's ring-buffer blocks, IO buffers and TCM buffers, and the
// batch arguments an application may set before a run.
void _rtBatchSetupModifyInfo(_rt_batch* batch);
// The ring-buffer regions of the modify information, from the batch's ring blocks.
void rtBatchSetupRingModifyRegions(_rt_batch_buffer_info& bi);
// Runs the batch's host work (copies and fills done on the host, engine 0) in command order. The
// run of a batch group calls it for each batch instance, after the instance's waits and before its
// device commands, on every run. 0 or the first failure.
cl_int rtRunBatchHostWork(_rt_batch* batch);
// True for a batch-group command one of whose batches has host work. That work touches memory
// the device may still be using, so an in-order queue lets the device finish its earlier jobs
// first, as it does for host commands.
bool rtCmdRunsHostWork(const _rt_event* e);

// ---- Free operations ----------------------------------------------------------------------------
// Gives the lists whose flag is set one array of n copies of the name pointer (both share it when
// both are set); the others get none. Nothing when n is 0.
void rtSetBatchPldDmaInfoName(_Ozel_PldDmaInfo* edma, bool to_edma, _Ozel_PldDmaInfo* glsu, bool to_glsu, char* name,
                              uint32_t n);
// Frees both descriptor lists: the EDMA task with its pointer array (and the descriptors it points
// to when free_descs is set), the GLSU task with its descriptor block, and the name arrays (a
// shared one once); both lists are left empty.
void rtFreeBatchPldDmaInfo(bool free_descs, _Ozel_PldDmaInfo* edma, _Ozel_PldDmaInfo* glsu);
// Frees the command information in *slot (of table type 0x11F0, 0x11F5 or 0x213F) with both
// lists and their descriptors, and clears the slot.
void rtFreeBatchCmd(uint16_t cmd_type, void** slot);
// Frees every command information of a device command table, then its arrays; safe to repeat.
void rtFreeBatchInfo(_Ozel_BatchInfo* info);
// Frees the batch's stand-alone EDMA task and clears it.
void rtFreeBatchEdmaTask(_rt_batch* batch);
// Gives back the batch's engine sub-command memory; 0, or -500 when the engine refuses.
cl_int rtFreeBatchSubcmd(_rt_batch* batch);
// Frees the batch's recorded pattern binary; 0, or -500 when the pattern library refuses.
cl_int rtFreeBatchPatternBinary(_rt_batch* batch, bool flag);
// Frees an optimized command list from its last node and clears the pointer; true.
bool rtDestroyOptedCmdsList(_rt_batch_opted_cmd_list** list);
