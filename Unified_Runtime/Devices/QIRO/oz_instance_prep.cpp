// Per-instance preparation of a batch-group run, on the device worker that runs the group.
#include "oz_instance_prep.h"

#include <mutex>

#include "oz_arg_patch.h"
#include "oz_instance_buffers.h"
#include "oz_subcmd.h"
#include "rt_batch.h"
#include "rt_batch_finalize.h"
#include "rt_batch_group.h"
#include "rt_command_queue.h"
#include "rt_config.h"
#include "rt_context.h"
#include "rt_copy_cmd.h"
#include "rt_debug.h"
#include "rt_device.h"
#include "rt_event.h"
#include "rt_mem.h"
#include "rt_os.h"
#include "rt_pattern.h"
#include "zrv_vpu_engine.h"

namespace {

using GenFn = cl_int (*)(_rt_batch*);
using SetFn = cl_int (*)(_rt_batch_instance*);

// Fits the OZEL generator to GenFn by supplying the batch's own batch_info, so both engines can
// run through one preparation routine.
cl_int _ozGenOzel(_rt_batch* b) { return ozGenOzelSubCmd(b, b->batch_info.get()); }
cl_int _ozSetOzel(_rt_batch_instance* i) { return ozSetOzelSubCmd(i, i->batch->batch_info.get()); }

// Either setting being nonzero turns capture on.
bool _ozPatternCapture() {
  return rtCfgU32(CFG_KEY_PATTERN_CAPTURE) != 0 || rtCfgU32(CFG_KEY_PATTERN_CAPTURE_ALT) != 0;
}

// The trace every preparation ends with. The synchronous wait for the stamp is the run's, after
// the group was handed to the device.
void _ozFlushedLine(cl_event event, const _rt_event* e) {
  RT_THREAD("HW command flushed, event %p, stamp 0x%08X\n", static_cast<void*>(event), e->hw_stamp);
}

// Steps shared by the OZEL and the EDMA preparation; gen and set are the engine's own.
cl_int _ozPrepareBatchSubCmd(cl_event event, _rt_batch_instance* instance, GenFn gen, SetFn set) {
  // The event and its context are checked before the batch lock is taken, so a stale handle fails
  // without holding up other workers.
  _rt_event* e = rtGetEventRecord(event);
  if (!e) return CL_INVALID_VALUE;
  if (!rtValidContext(e->context)) return CL_INVALID_CONTEXT;
  _rt_batch* b = instance->batch;
  // Other workers may prepare the same batch for other runs: the table's relocations, the
  // sub-command and the EDMA task are the batch's.
  std::lock_guard<std::mutex> hold(b->run_prep_mutex);

  // Arguments come first: one that is unset, or an object that is too small, ends the run before
  // the shared batch or its sub-command is touched.
  cl_int err = _ozCheckAndSetupArgMemPtr(instance->args, b->device);
  if (err != CL_SUCCESS) return err;
  // Kept in its own variable rather than folded into the test below, because _ozDupRingBuffer must
  // run even when an argument changed; a short-circuit would skip it.
  const bool args_changed =
      _ozUpdateArg(instance->args, instance->tcm_map, CL_COMMAND_BATCH_ZRV, b, nullptr, nullptr);
  int dup_error = CL_SUCCESS;
  const bool blocks_copied = _ozDupRingBuffer(b, instance->buffer_info, dup_error);
  if (dup_error != CL_SUCCESS) return dup_error;
  // A sub-command generated earlier was built for the previous addresses. If either step reports a
  // change it is dropped here, before gen runs. With both false, the batch keeps what it has.
  if (args_changed || blocks_copied) {
    err = rtFreeBatchSubcmd(b);
    if (err != CL_SUCCESS) return err;
  }

  const _rt_batch_buffer_info& bi = b->buffer_info;
  // The reports follow the patching and the block copies, so what they send describes this run's
  // arguments and blocks rather than those of an earlier run.
  if (_ozPatternCapture()) {
    _ozSendPatternRingBufferInformation(bi, instance->buffer_info);
    _ozSendPatternBufferInformation(bi.buffer_info_list, instance->args, bi.tcm_info_list, RT_SEND_BUFFER_ORDINARY);
    _ozSendPatternArgumentInformation(instance->buffer_info.argument_info_list);
  }
  _ozSendPatternBufferInformation(bi.buffer_info_list, instance->args, bi.tcm_info_list, RT_SEND_BUFFER_DEBUG);

  // gen works on the shared batch and set on this instance, so set runs only after gen succeeded.
  // The lock is still held, so no other worker can regenerate the sub-command between the two.
  err = gen(b);
  if (err == CL_SUCCESS) err = set(instance);
  if (err != CL_SUCCESS) return err;
  _ozFlushedLine(event, e);
  return CL_SUCCESS;
}

}  // namespace

// Walks the map once and stops at the first failure. Entries handled before that keep their
// reference and their arg_need_release mark, which is how the run's release knows what to give
// back.
cl_int _ozCheckAndSetupArgMemPtr(rt_batch_arg_map& args, cl_device_id device) {
  _rt_device* dev = rtGetDevice(device);
  _cl_device* info = dev ? dev->info : nullptr;
  for (auto& entry : args) {
    const uint32_t id = entry.first;
    _rt_batch_arg_info& arg = entry.second;
    if (arg.state == RT_BATCH_ARG_NOT_SET) {
      RT_ERROR("Forgot to set batch arg(id=%u, name=%s) info?\n", id, arg.name.c_str());
      return CL_INVALID_BATCH_ARG_TYPE_ZRV;
    }
    // Arguments in other states carry no memory object, so their value must not be read as a
    // cl_mem.
    if (arg.state != RT_BATCH_ARG_MEM_SET) continue;
    auto mem = static_cast<cl_mem>(arg.value);
    // The recorded commands reach the recorded size into whatever object takes the place.
    const _rt_mem* rec = rtMemRecord(mem);
    // Larger objects are accepted, smaller ones are not: with 4096 bytes recorded, an object of
    // 8192 passes and one of 1024 fails. A handle without a record skips this test and goes on to
    // rtSetupMemPtr.
    if (rec && rec->size < arg.size) {
      RT_ERROR("Arg ID(%u) memory object of %zu bytes is smaller than the recorded %zu bytes\n", id,
               static_cast<size_t>(rec->size), static_cast<size_t>(arg.size));
      return CL_INVALID_BATCH_ARG_VALUE_ZRV;
    }
    bool sync = false;
    cl_int err = rtSetupMemPtr(mem, device, info, sync);
    if (err != CL_SUCCESS) {
      RT_ERROR("setup memory pointer(id=%u, arg_ptr=%p, name=%s) fail\n", id, arg.value, arg.name.c_str());
      return err;
    }
    err = rtRetainMemObject(mem);
    if (err != CL_SUCCESS) {
      RT_ERROR("retain batch arg(id=%u, name=%s) fail\n", id, arg.name.c_str());
      return err;
    }
    // Set only after the retain succeeded, so the release never gives back a reference that was
    // not taken.
    arg.arg_need_release = 1;
  }
  return CL_SUCCESS;
}

cl_int ozPrepareOZELSubCmd(cl_event event, _rt_batch_instance* instance) {
  return _ozPrepareBatchSubCmd(event, instance, _ozGenOzel, _ozSetOzel);
}

cl_int ozPrepareEDMASubCmd(cl_event event, _rt_batch_instance* instance) {
  return _ozPrepareBatchSubCmd(event, instance, ozGenEDMASubCmd, ozSetEDMASubCmd);
}

// Unlike the batch path, this takes the device from the event's queue and holds no batch lock.
// What the run patches is the binary it leased, which no other run holds meanwhile.
cl_int ozPreparePatternSubCmd(cl_event event, _rt_batch_instance* instance, std::vector<uint32_t>& engines) {
  _rt_event* e = rtGetEventRecord(event);
  if (!e) return CL_INVALID_VALUE;
  if (!rtValidContext(e->context)) return CL_INVALID_CONTEXT;
  _rt_command_queue* q = rtGetCmdQ(e->queue);
  if (!q) return CL_INVALID_COMMAND_QUEUE;

  // Both argument checks precede the lease, so a bad argument does not take a binary out of the
  // pool.
  cl_int err = _ozCheckAndSetupArgMemPtr(instance->args, q->device);
  if (err == CL_SUCCESS) err = _ozCheckPatternArgMem(instance->args);
  if (err != CL_SUCCESS) return err;
  // The lease is stored in the instance. If a later step fails, the binary stays there for
  // ozReturnPatternBinary.
  err = ozLeasePatternBinary(instance->pattern, &instance->pattern_bin);
  if (err != CL_SUCCESS) return err;
  (void)_ozUpdateArg(instance->args, instance->tcm_map, CL_COMMAND_PATTERN_ZRV, nullptr, instance->pattern,
                     instance->pattern_bin.binary);
  err = ozGenAndSetPatternSubCmd(instance, engines);
  if (err != CL_SUCCESS) return err;
  _ozFlushedLine(event, e);
  return CL_SUCCESS;
}

// ---- The pattern-binary pool -----------------------------------------------------------------
cl_int ozLeasePatternBinary(_rt_pattern* p, _rt_ikusys_pattern_bin* lease) {
  // Only a lock that was really taken is released at the end; if locking fails, the work still
  // goes on.
  const bool locked = RT_MUTEX_LOCK(p->mutex) == 0;
  cl_int err = CL_SUCCESS;
  if (p->own_bin) {
    *lease = {0, p->own_bin, nullptr};
    // The pattern's own binary leaves this slot for good. After its first run it comes back
    // through the pool like the others, so two runs can't hold it at once.
    p->own_bin = nullptr;
  } else if (p->pool.empty()) {
    int error = 0;
    _PatternBin* bin = g_patternPlayer->CreatePatternBinary(static_cast<const char*>(p->binary),
                                                            static_cast<int>(p->binary_size), error,
                                                            g_ozelEngine ? g_ozelEngine->getSession() : nullptr);
    if (error != 0 || !bin) {
      // The binary's bytes are the application's: a refusal is an error of this run.
      err = RT_FAIL_AS("ozPreparePatternSubCmd", error == OZPATTERN_ERR_NO_MEMORY ? CL_OUT_OF_HOST_MEMORY : CL_INVALID_VALUE,
                       "fail to create ikusys pattern binary (%d)\n", error);
    } else {
      *lease = {0, bin, nullptr};
      RT_INFO("Create ikusys pattern binary, remaining amount of pool = %ld\n", static_cast<long>(p->pool.size()));
    }
  } else {
    *lease = p->pool.front();
    // Taking from the front while returns go to the back makes the pool a queue: if A is returned
    // before B, the next lease gets A.
    p->pool.erase(p->pool.begin());
    RT_INFO("Use ikusys pattern binary in pattern pool, remaining amount of pool = %ld\n",
            static_cast<long>(p->pool.size()));
  }
  if (locked) RT_MUTEX_UNLOCK(p->mutex);
  return err;
}

// An empty lease is ignored, and the lease is emptied after the return, so returning it twice puts
// the binary into the pool only once. The command list travels with the binary.
void ozReturnPatternBinary(_rt_pattern* p, _rt_ikusys_pattern_bin* lease) {
  if (!lease->binary) return;
  const bool locked = RT_MUTEX_LOCK(p->mutex) == 0;
  p->pool.push_back(*lease);
  RT_INFO("Return ikusys pattern binary to pattern pool, remaining amount of pool = %ld\n",
          static_cast<long>(p->pool.size()));
  if (locked) RT_MUTEX_UNLOCK(p->mutex);
  *lease = {0, nullptr, nullptr};
}

bool ozClosePatternBinary(_rt_ikusys_pattern_bin* lease) {
  // cmds is an untyped pointer; the cast is needed so that the vector's destructor runs.
  delete static_cast<std::vector<PatternCmd>*>(lease->cmds);
  lease->cmds = nullptr;
  // A lease without a binary counts as closed. The pointer is cleared even when the player reports
  // failure, so a second call does not close it again.
  const bool ok = !lease->binary || g_patternPlayer->ClosePatternBinary(lease->binary) == 0;
  lease->binary = nullptr;
  return ok;
}
