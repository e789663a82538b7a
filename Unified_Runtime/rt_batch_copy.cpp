// Copy commands in batches: recording through the family's builders, names, and the vendor copy
// enqueue through the queue's implicit batch.
#include "rt_batch_copy.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "rt_batch.h"
#include "rt_batch_cmd.h"
#include "rt_command_queue.h"
#include "rt_copy_setup.h"
#include "rt_debug.h"
#include "rt_enqueue_implicit.h"
#include "rt_event.h"
#include "rt_global.h"
#include "rt_implicit_batch.h"
#include "rt_os.h"
#include "rt_resource_list.h"

namespace {

// Records copy commands into a batch and offers a single-copy enqueue built on the same path.
// Recording creates the event, lets a builder chosen by command type make the record, then adds
// buffers, retains operands, settles the name, links the wait list and appends. Each later failure
// has more to take back, and the arguments of the shared discard helper say how far recording got.
// The single-copy enqueue records into the queue's implicit batch and then enqueues that batch.
constexpr size_t kCopyNameMax = 128;
// Fits the longest automatic name exactly: 15 characters of "auto_copy_name_", 10 digits for
// 4294967295 and the terminating zero make 26.
constexpr size_t kAutoCopyNameSize = 26;

// Steps 5 and 6: the builder of the command type makes and fills the record.
cl_int _rtBuildCopyRecord(_rt_batch* b, uint32_t cmd_type, const void* desc, _rt_cmd_copy_buffer_universal** rec) {
  *rec = nullptr;
  const rt_copy_family_entry* e = rtCopyFamilyEntry(cmd_type);
  if (!e) return RT_FAIL_AS("rtBranchBatchCopyBufferAdvance", CL_INVALID_VALUE, "Does not support 0x%x in cmd_type \n",
                            cmd_type);
  // The builder gets the address of the caller's pointer and hands the finished record over
  // through it.
  std::unique_ptr<RtCmdSetupCopyBufferBase> builder = e->make(desc, b, rec);
  if (!builder) return CL_OUT_OF_HOST_MEMORY;
  cl_int err = builder->IsValid();
  if (err == CL_SUCCESS) err = builder->SetRtDesc();
  if (err == CL_SUCCESS) err = builder->FillBufferInfo();
  // A builder that succeeds must have handed its record over.
  if (err == CL_SUCCESS && !*rec) err = CL_INVALID_VALUE;
  // On failure the builder frees its own memory, so the caller must not free or use whatever was
  // left in *rec.
  if (err != CL_SUCCESS) builder->FreeRtDescMem();
  return err;
}

// Takes a copy command whose recording failed back out, as the kernel commands do.
void _rtDiscardCopyCmd(cl_batch_zrv batch, cl_event event, uint32_t cmd_type, _rt_cmd_copy_buffer_universal* rec,
                       bool retained, const _rt_batch_link_journal* journal, const _rt_resource_mark* mark) {
  _rtTakeBackBatchCmd(batch, event, journal, mark);
  // The command is taken out of the batch first, while its record and name still exist. The record
  // is freed next, as an argument of this call, and the event is released last.
  _rtDropBatchCmdEvent(event, rtFreeCopyCmdRecord(cmd_type, rec, retained), "rtBatchCopyBufferAdvance");
}

cl_int _rtLogCode(cl_int err) {
  if (err != CL_SUCCESS) RT_ERROR_AS("rtBatchCopyBufferAdvance", "Error code: %i\n", err);
  return err;
}

}  // namespace

// The batch keeps the names of its appended copy commands, so the check does not walk the list.
bool _rtCheckCopyCmdNameInBatch(_rt_batch* batch, const char* name) {
  // True means the name can be used; a missing batch or name also counts as usable.
  if (!batch || !name || !batch->copy_names.count(name)) return true;
  RT_ERROR("The copy command name(%s) is already used! \n", name);
  return false;
}

cl_int rtPrepareCopyCmdName(_rt_batch* batch, const char* name, _rt_cmd_copy_buffer_universal* rec) {
  char* copy = nullptr;
  if (name) {
    // Reads at most 128 bytes. A name of 127 characters passes, while one of 128 or more is
    // refused and not shortened.
    const size_t len = strnlen(name, kCopyNameMax);
    if (len == 0 || len >= kCopyNameMax)
      return RT_FAIL(CL_INVALID_VALUE,
                     "The user specified name is empty, or the string length is greater than or equal to %d!\n",
                     static_cast<int>(kCopyNameMax));
    copy = static_cast<char*>(rtMemAlloc(len + 1));
    if (!copy) return CL_OUT_OF_HOST_MEMORY;
    memcpy(copy, name, len);
  } else {
    copy = static_cast<char*>(rtMemAlloc(kAutoCopyNameSize));
    if (!copy) return CL_OUT_OF_HOST_MEMORY;
    // The counter moves even when the name turns out to be taken.
    const uint32_t n = batch->auto_copy_name_cnt++;
    snprintf(copy, kAutoCopyNameSize, "auto_copy_name_%u", n);
  }
  // Automatic names are checked too. If a user already took "auto_copy_name_0" and the counter is
  // at 0, this copy fails, and the next unnamed one tries "auto_copy_name_1".
  if (!_rtCheckCopyCmdNameInBatch(batch, copy)) {
    free(copy);
    return CL_INVALID_VALUE;
  }
  // The old name is replaced only after the new one has passed, so a failure leaves the record as
  // it was. From here the record owns the string.
  free(rec->name);
  rec->name = copy;
  return CL_SUCCESS;
}

cl_int rtBatchCopyBufferAdvance(cl_batch_zrv batch, uint32_t cmd_type, const void* desc, uint32_t num_events,
                                const cl_batch_event_zrv* wait_list, cl_batch_event_zrv* event, const char* name) {
  RtSystraceScope trace("[OZEL RT] clBatchCopyBufferAdvanceZRV");
  if (!desc) return RT_FAIL(CL_INVALID_VALUE, "cmd_desc == NULL \n");
  if (!rtValidBatch(batch)) return _rtLogCode(CL_INVALID_BATCH_OBJECT_ZRV);
  _rt_batch* b = rtGetBatch(batch);
  cl_int err = _rtCheckBatchEventWaitList(batch, num_events, wait_list);
  if (err != CL_SUCCESS) return _rtLogCode(err);
  // Like kernel commands, copies only join a batch that is still open.
  if (b->scheduler.validate_status != RT_BATCH_VALIDATE_NEW) return _rtLogCode(CL_INVALID_PROGRAM_EXECUTABLE);

  cl_event ev_obj = rtCreateBatchCmdEvent(b->context, batch, cmd_type, &err);
  if (!ev_obj) return _rtLogCode(err);
  _rt_event* ev = rtGetEventRecord(ev_obj);
  err = rtUpdateEventCmdType(ev, cmd_type);
  _rt_cmd_copy_buffer_universal* rec = nullptr;
  if (err == CL_SUCCESS) err = _rtBuildCopyRecord(b, cmd_type, desc, &rec);
  if (err != CL_SUCCESS) {
    // No record is passed: the builder has already cleaned up after itself.
    _rtDiscardCopyCmd(batch, ev_obj, cmd_type, nullptr, false, nullptr, nullptr);
    return _rtLogCode(err);
  }
  rec->id = pRtGbl->cmd_id++;
  ev->args_size = sizeof(_rt_cmd_copy_buffer_universal);
  // Must be set before the append, which reads the command's name through args to fill the name
  // index.
  ev->args = rec;

  err = rtCheckCopyCmdDmaType(cmd_type, rec->dma_type);
  // Taken before rtAddBuffers, so a later failure can rewind the batch's resource lists to this
  // point.
  const _rt_resource_mark mark = _rtMarkResourceLists(b);
  if (err == CL_SUCCESS) err = rtAddBuffers(b, b->device, rec);
  if (err != CL_SUCCESS) {
    _rtDiscardCopyCmd(batch, ev_obj, cmd_type, rec, false, nullptr, &mark);
    return _rtLogCode(err);
  }
  // From here on the operands are retained, which is why the discard calls above pass false for
  // retained and the one below passes true.
  err = rtOperandCopyBuffer(rec, sizeof *rec, RT_OPERAND_RETAIN);
  if (err != CL_SUCCESS) {
    _rtDiscardCopyCmd(batch, ev_obj, cmd_type, rec, false, nullptr, &mark);
    return _rtLogCode(err);
  }
  err = rtPrepareCopyCmdName(b, name, rec);
  _rt_batch_link_journal journal;
  if (err == CL_SUCCESS) err = _rtSetupBatchEventWaitList(ev_obj, num_events, wait_list, &journal);
  // Appended last, so the command enters the batch's list only once it is named and linked. If
  // naming fails, the journal is still empty and its undo comes down to the wait-list clean-up.
  if (err == CL_SUCCESS) err = _rtAddBatchEventToBatch(batch, ev_obj);
  if (err != CL_SUCCESS) {
    _rtDiscardCopyCmd(batch, ev_obj, cmd_type, rec, true, &journal, &mark);
    return _rtLogCode(err);
  }
  // The reference from creation is not released, since the batch's list goes on holding the event.
  // A caller who asks for the event gets a reference of its own.
  if (event) {
    (void)rtRetainBatchEvent(ev_obj);
    *event = ev_obj;
  }
  return CL_SUCCESS;
}

cl_int rtEnqueueSingleCopyInBatch(cl_command_queue queue, const void* desc, uint32_t cmd_type, cl_uint num_events,
                                  const cl_event* wait_list, cl_event* event) {
  if (!rtValidCmdQ(queue)) return RT_FAIL(CL_INVALID_COMMAND_QUEUE, "cl_command_queue is invalid.\n");
  _rt_command_queue* q = rtGetCmdQ(queue);
  if (!q) return RT_FAIL(CL_INVALID_COMMAND_QUEUE, "rt_command_queue is null.\n");
  const bool accepted = cmd_type == CL_COMMAND_COPY_BUFFER || cmd_type == CL_COMMAND_COPY_BUFFER_RECT ||
                        cmd_type == CL_COMMAND_FILL_BUFFER ||
                        (cmd_type >= CL_COMMAND_COPY_BUFFER_4D_ZRV && cmd_type <= CL_COMMAND_COPY_BUFFER_USERDEF_ZRV);
  if (!accepted)
    return RT_FAIL_AS("rtBranchSetupSingleCopyInBatch", CL_INVALID_VALUE,
                      "EnqueueSingleCopyInBatch does not support 0x%x in cmd_type \n", cmd_type);
  cl_int err = CL_SUCCESS;
  cl_batch_zrv batch = rtQueueImplicitBatch(q, &err);
  if (!batch) return RT_FAIL(err, "rtCreateBatch returned error:%s\n", rtGetErrorString(err));
  // The wait list is not passed here: its events are for the queue, and the batch check refuses
  // events that belong to no batch. The enqueue below applies it to the whole batch.
  err = rtBatchCopyBufferAdvance(batch, cmd_type, desc, 0, nullptr, nullptr, nullptr);
  if (err != CL_SUCCESS)
    return RT_FAIL(err, "rtBatchCopyBufferAdvance failed with err=%s\n", rtGetErrorString(err));
  err = rtEnqueueImplicitBatch(queue, num_events, wait_list, event);
  if (err != CL_SUCCESS) return RT_FAIL(err, "rtEnqueueImplicitBatch failed with err=%s\n", rtGetErrorString(err));
  return CL_SUCCESS;
}
