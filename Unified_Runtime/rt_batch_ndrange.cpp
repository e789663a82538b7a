// ND-range kernel commands in batches: recording, execution names, resources and references.
#include "rt_ndrange_cmd.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <utility>
#include <vector>

#include "rt_accelerator.h"
#include "rt_batch.h"
#include "rt_batch_cmd.h"
#include "rt_build_info.h"
#include "rt_check.h"
#include "rt_copy_cmd.h"
#include "rt_context.h"
#include "rt_debug.h"
#include "rt_device.h"
#include "rt_event.h"
#include "rt_exec_buffer.h"
#include "rt_global.h"
#include "rt_handle.h"
#include "rt_kernel.h"
#include "rt_lom_range.h"
#include "rt_mem.h"
#include "rt_os.h"
#include "rt_program.h"
#include "rt_resource_list.h"
#include "zrv_vpu.h"

namespace {

// Records ND-range kernel commands into a batch and manages what each record holds. Recording
// checks the kernel, wait list, ranges and arguments before it creates anything; it then creates
// an event, builds a record with its own argument copies, links the wait list, lists the
// resources, takes references and adds the event to the batch. A failure after the event exists
// goes through one discard helper, which is told how far recording got. Retain and release walk
// the arguments through callbacks chosen by kind, so the two sides must stay mirror images of each
// other.
constexpr size_t kSuffixMax = 128;

// The recording's checks are split into helpers; their lines name the recording function.
#define NDR_FAIL(code, ...) RT_FAIL_AS("rtBatchNDRangeKernel", code, __VA_ARGS__)
#define NDR_ERROR(...) RT_ERROR_AS("rtBatchNDRangeKernel", __VA_ARGS__)

bool _rtIsMemType(_hdl_obj_type_ t) { return t == HDL_TYPE_MEM_OBJ || t == HDL_TYPE_TCM_MEM_OBJ; }

// What a retain walk took, so that a walk that fails part-way gives exactly that back.
struct RetainJournal {
  // Each entry pairs the argument kind with the pointer the callback was given, not with the
  // object behind it, so the release callback of that kind can be called on the same value. The
  // argument values must therefore outlive the journal.
  std::vector<std::pair<rt_ndr_arg_kind, void*>> taken;
};

// Frees memory only and drops no references, so a retained command has to go through
// rtReleaseNDRCmd first. It is also called on half-built records and relies on pointers not yet
// filled in being null.
void _rtFreeNDRRecord(_rt_cmd_ndrange_kernel* cmd) {
  if (!cmd) return;
  for (uint32_t i = 0; cmd->arg_values && i < cmd->arg_count; ++i) free(cmd->arg_values[i]);
  free(cmd->arg_values);
  free(cmd->exec_name);
  free(cmd);
}

// The kernel's build record for the batch's device, after the context and device rules.
cl_int _rtKernelBuildForBatch(_rt_batch* b, _rt_kernel* k, _kernel_build_info** out) {
  static const char* const fn = "rtBatchNDRangeKernel";
  // A kernel made from a binary has its own context, its own device and a single build record. Any
  // other kernel is checked through its program, and its record is picked by device.
  if (rtIsKernelFromBinary(k)) {
    if (k->context != b->context)
      return NDR_FAIL(CL_INVALID_CONTEXT, "%s: The batch and the kernel in batch have different context.\n", fn);
    if (k->device != b->device)
      return NDR_FAIL(CL_INVALID_PROGRAM_EXECUTABLE, "%s: The batch and the kernel in batch work on different device.\n",
                     fn);
    *out = k->build_info;
    return k->build_info ? CL_SUCCESS : CL_INVALID_KERNEL;
  }
  _rt_program* p = rtGetProgramRecord(k->program);
  if (!p) return CL_INVALID_KERNEL;
  if (p->context != b->context)
    return NDR_FAIL(CL_INVALID_CONTEXT, "%s: The batch and the kernel in batch have different context.\n", fn);
  bool program_device = false;
  for (uint32_t i = 0; i < p->num_devices && !program_device; ++i) program_device = p->devices[i] == b->device;
  if (!program_device)
    return NDR_FAIL(CL_INVALID_PROGRAM_EXECUTABLE, "%s: The batch and the program in batch work on different device.\n",
                   fn);
  _cl_build_info* build = nullptr;
  cl_int err = rtGetBuildInfo(k->program, b->device, &build);
  if (err != CL_SUCCESS) return err;
  // This is the device's position in the batch's context, not in the program's device list;
  // device_build_info is read by that position.
  uint32_t index = 0;
  if (!rtCheckDeviceInContext(b->context, &b->device, &index))
    return NDR_FAIL(CL_INVALID_DEVICE, "%s: The context of batch and the program in batch work on different device.\n", fn);
  _kernel_build_info* bi = k->device_build_info ? k->device_build_info[index] : nullptr;
  // A kernel record alone is not enough: the program's build for this device must also have ended
  // in success.
  if (!bi || !build || build->build_status != CL_BUILD_SUCCESS)
    return NDR_FAIL(CL_INVALID_PROGRAM_EXECUTABLE, "%s: CL_INVALID_PROGRAM_EXECUTABLE: kernel may be not built yet.\n",
                   fn);
  *out = bi;
  return CL_SUCCESS;
}

// The default local size of dimension 0: the device's rule, kept within what the device takes.
// A device rule that answers more than the limit would be asked again forever, so the size then
// comes from halving the limit until it divides n.
size_t _rtDefaultLocalSize0(const _cl_device* dev, size_t n, size_t limit) {
  if (limit == 0) limit = 1;
  size_t v = dev && dev->ops.GetLocalSize0 ? dev->ops.GetLocalSize0(n) : n;
  // The v >= 1 test has to stand before the modulo, because a device rule that answers zero would
  // otherwise become the divisor.
  if (v >= 1 && v <= limit && n % v == 0) return v;
  // With n = 100 and limit = 64 the halving goes 64, 32, 16, 8, 4 and stops at 4, which divides
  // 100. With n = 7 and limit = 4 it goes down to 1. An n below the limit divides itself and is
  // kept whole.
  v = n < limit ? n : limit;
  while (v > 1 && n % v != 0) v /= 2;
  return v ? v : 1;
}

cl_int _rtQueryDevice(cl_device_id device, cl_device_info param, size_t size, void* value, size_t* ret) {
  return rtGetDeviceInfo(device, param, size, value, ret);
}

// Steps 5 to 9: the ranges against the device limits and the kernel's required sizes.
cl_int _rtCheckRanges(_rt_batch* b, _kernel_build_info* bi, uint32_t work_dim, const size_t* offset,
                      const size_t* global, const size_t* local, size_t loc[3]) {
  if (!global) {
    NDR_ERROR("The global_work_size cannot be NULL!!!\n");
    return NDR_FAIL(CL_INVALID_GLOBAL_WORK_SIZE, "error %d: CL_INVALID_GLOBAL_WORK_SIZE.\n", CL_INVALID_GLOBAL_WORK_SIZE);
  }
  cl_uint dims = 0;
  size_t ret = 0;
  cl_int err = _rtQueryDevice(b->device, CL_DEVICE_MAX_WORK_ITEM_DIMENSIONS, sizeof dims, &dims, &ret);
  if (err != CL_SUCCESS) return err;
  // The device's answer counts only when it has the full size and is below three; an answer of 5
  // gives 3. The local array and the record hold three entries, so no larger value may pass. An
  // answer of zero leaves no valid dimension.
  const uint32_t max_dim = ret == sizeof dims && dims < 3 ? dims : 3;
  // Every recorded command has one to three dimensions, whatever the query answered.
  if (work_dim == 0 || work_dim > max_dim)
    return NDR_FAIL(CL_INVALID_WORK_DIMENSION, "The work_dim cannot be 0 or the work_dim is greater than supporting\n");
  size_t items[3] = {0, 0, 0}, max_global[3] = {0, 0, 0};
  err = _rtQueryDevice(b->device, CL_DEVICE_MAX_WORK_ITEM_SIZES, sizeof items, items, nullptr);
  if (err != CL_SUCCESS) return err;
  err = _rtQueryDevice(b->device, CL_DEVICE_MAX_GLOBAL_WORK_SIZE_ZRV, sizeof max_global, max_global, nullptr);
  if (err != CL_SUCCESS) return err;
  size_t max_wg = 0, wg_ret = 0;
  err = _rtQueryDevice(b->device, CL_DEVICE_MAX_WORK_GROUP_SIZE, sizeof max_wg, &max_wg, &wg_ret);
  if (err != CL_SUCCESS) return err;

  // The global sizes first: the local size is derived from them.
  for (uint32_t d = 0; d < work_dim; ++d) {
    if (global[d] == 0)
      return NDR_FAIL(CL_INVALID_GLOBAL_WORK_SIZE, "The global_work_size[%d] cannot be 0.\n", static_cast<int>(d));
    // This bound also serves the offset check further down: it keeps max_global[d] - global[d]
    // from wrapping below zero.
    if (global[d] > max_global[d])
      return NDR_FAIL(CL_INVALID_GLOBAL_WORK_SIZE, "The global_work_size[%d] (%zu) is greater than max support(%zu)\n",
                     static_cast<int>(d), global[d], max_global[d]);
  }
  // All three start at one, so a derived local size sets only dimension 0. That one value is then
  // the whole work-group size, which is why it is limited by the smaller of the group limit and
  // the item limit.
  loc[0] = loc[1] = loc[2] = 1;
  if (!local) {
    _rt_device* dev = rtGetDevice(b->device);
    loc[0] = _rtDefaultLocalSize0(dev ? dev->info : nullptr, global[0], max_wg < items[0] ? max_wg : items[0]);
  } else {
    for (uint32_t d = 0; d < work_dim; ++d) loc[d] = local[d];
  }
  for (uint32_t d = 0; d < work_dim; ++d) {
    // Written as a subtraction because offset plus global could overflow. With a maximum of 1000
    // and a global size of 600, an offset of 400 passes and 401 fails.
    if (offset && offset[d] > max_global[d] - global[d])
      return NDR_FAIL(CL_INVALID_GLOBAL_OFFSET, "The global_work_offset[%d] (%zu) is greater than max support(%zu)\n",
                     static_cast<int>(d), offset[d], max_global[d]);
    // Zero is tested first since it would be the divisor. A global size of 100 with a local size
    // of 8 leaves 4 over and is refused.
    if (loc[d] == 0 || global[d] % loc[d] != 0) return CL_INVALID_WORK_GROUP_SIZE;
    // The build record keeps one 64-bit required size per dimension, eight bytes apart, and zero
    // means there is no requirement. Where there is one, the caller must pass the local size
    // itself: a derived size is refused even if it would match.
    const uint64_t required = bi->u64(KBI_COMPILE_WG_SIZE + 8 * d);
    if (required != 0) {
      if (!local) return NDR_FAIL(CL_INVALID_WORK_GROUP_SIZE, "The local_work_size cannot be NULL!!!\n");
      if (loc[d] != required)
        return NDR_FAIL(CL_INVALID_WORK_GROUP_SIZE, "The local_work_size[%d] (%zu) is invalid, it should be %zu.\n",
                       static_cast<int>(d), loc[d], static_cast<size_t>(required));
    }
    if (loc[d] > items[d])
      return NDR_FAIL(CL_INVALID_WORK_ITEM_SIZE, "The local_work_size[%d] (%zu) is greater than max support(%zu)\n",
                     static_cast<int>(d), loc[d], items[d]);
  }
  // An answer shorter than a size_t gives no usable group limit to compare the product with. The
  // test stands after the loop, so an error in a single dimension is reported first.
  if (wg_ret < sizeof(size_t)) return CL_INVALID_WORK_GROUP_SIZE;
  // Each size is bounded by the item limits, but those come from the device: the product is checked.
  size_t product = 1;
  // An overflow sets the product to SIZE_MAX, and later factors, which are at least one, keep it
  // there. Without this a wrapped product could look small enough to pass. Local sizes of 8, 8 and
  // 4 give 256.
  for (uint32_t d = 0; d < work_dim; ++d)
    if (__builtin_mul_overflow(product, loc[d], &product)) product = SIZE_MAX;
  if (product > max_wg)
    return NDR_FAIL(CL_INVALID_WORK_GROUP_SIZE, "The local_work_group_size (%zu) is greater than max support(%zu)\n",
                   product, max_wg);
  return CL_SUCCESS;
}

// Step 10: every argument set, a size, and fast-global arguments bound as the batch kind allows.
cl_int _rtCheckArgs(_rt_batch* b, _rt_kernel* k, _kernel_build_info* bi) {
  const uint64_t* sizes = bi->argSizes();
  for (uint32_t i = 0; i < k->arg_count; ++i) {
    const uint64_t w = rtKernelArgType(k, i);
    // Local arguments are exempt because they need no stored value. For the others a missing
    // arg_set array counts as not set.
    if (!(w & RT_ARG_LOCAL) && !(k->arg_set && k->arg_set[i]))
      return NDR_FAIL(CL_INVALID_KERNEL_ARGS, "Forgot or failed to clSetKernelArg (arg_index: %u) \n", i);
    // A missing size table or an index beyond its count reads as zero and is refused.
    // _rtMakeNDRRecord depends on this, as it indexes argSizes() without testing again.
    const uint64_t size = sizes && i < bi->argCount() ? sizes[i] : 0;
    if (size == 0) return NDR_FAIL(CL_INVALID_KERNEL_ARGS, "arg_size = 0 (arg_index: %u) \n", i);
    // Ordinary arguments are finished here. The capacity test keeps the copy of the handle below
    // from reading past the stored value.
    if (!(w & RT_ARG_FAST_GLOBAL_OR_IMPLICIT) || !k->arg_values || !k->arg_values[i] || !k->arg_capacity ||
        k->arg_capacity[i] < sizeof(cl_mem))
      continue;
    cl_mem m = nullptr;
    memcpy(&m, k->arg_values[i], sizeof m);
    // A null or invalid handle is no error at this step; the retain callback for memory arguments
    // skips such handles too.
    if (!m || !rtIsHandleValid(rtHandleOf(m))) continue;
    const _hdl_obj_type_ t = rtGetHandleType(rtHandleOf(m));
    // The two kinds have opposite rules: a LOM range is refused in an implicit batch, while a
    // plain or TCM memory object is refused in a batch that is not implicit.
    if (t == HDL_TYPE_LOM_RANGE) {
      cl_int err = rtCheckAgainstBatchLOMAddrMode(b, m);
      if (err != CL_SUCCESS) return err;
      if (b->implicit)
        return NDR_FAIL(CL_INVALID_KERNEL_ARGS, "clEnqueueNDRangeKernel does not support __fast_global, please use Batch.\n");
    } else if (_rtIsMemType(t) && !b->implicit) {
      return NDR_FAIL(CL_INVALID_KERNEL_ARGS,
                     "The kernel argument(%dth) is defined as __fast_global, please create buffer by "
                     "clCreateBufferZRV.\n",
                     static_cast<int>(i));
    }
  }
  return CL_SUCCESS;
}

// Step 14: the record with private copies of the argument values.
cl_int _rtMakeNDRRecord(_rt_batch* b, _rt_kernel* k, cl_kernel kernel, _kernel_build_info* bi, uint32_t work_dim,
                        const size_t* offset, const size_t* global, const size_t loc[3], const char* suffix,
                        _rt_cmd_ndrange_kernel** out) {
  auto* cmd = static_cast<_rt_cmd_ndrange_kernel*>(rtMemAlloc(sizeof(_rt_cmd_ndrange_kernel)));
  if (!cmd) return CL_OUT_OF_HOST_MEMORY;
  // The number is used up even if a later step fails, so the ids of recorded commands can have
  // gaps.
  cmd->cmd_id = pRtGbl->cmd_id++;
  // Only the handle is stored here. The reference that keeps the kernel alive is taken later by
  // rtRetainNDRCmd.
  cmd->kernel = kernel;
  cmd->build_info = bi;
  cmd->work_dim = work_dim;
  cl_int err = _rtPrepareKnlExecName(b, k->name, suffix, &cmd->exec_name);
  if (err != CL_SUCCESS) {
    _rtFreeNDRRecord(cmd);
    return err;
  }
  cmd->arg_count = k->arg_count;
  if (k->arg_count) {
    cmd->arg_values = static_cast<uint8_t**>(rtMemAlloc(sizeof(uint8_t*) * k->arg_count));
    if (!cmd->arg_values) {
      _rtFreeNDRRecord(cmd);
      return CL_OUT_OF_HOST_MEMORY;
    }
  }
  const bool ci = bi->toolchain() == RT_TOOLCHAIN_CODELINE;
  for (uint32_t i = 0; i < k->arg_count; ++i) {
    uint64_t size = bi->argSizes()[i];
    // For this toolchain the size is rounded up to a multiple of four: 5 becomes 8, and 8 stays 8.
    if (ci) size = (size + 3) & ~uint64_t{3};
    auto* copy = static_cast<uint8_t*>(rtMemAllocAlign(size));
    if (!copy) {
      _rtFreeNDRRecord(cmd);
      return CL_OUT_OF_HOST_MEMORY;
    }
    // Cleared first because the kernel may hold fewer bytes than the slot, or none for a local
    // argument. Four stored bytes in a slot of eight leave the last four zero, and taking the
    // smaller size keeps the copy inside both buffers.
    memset(copy, 0, size);
    const uint64_t have = k->arg_capacity ? k->arg_capacity[i] : 0;
    if (k->arg_values && k->arg_values[i]) memcpy(copy, k->arg_values[i], have < size ? have : size);
    cmd->arg_values[i] = copy;
  }
  // Dimensions beyond work_dim get neutral values, so a two-dimensional range of 64 by 32 is
  // stored as 64, 32, 1 with a third offset of 0.
  for (uint32_t d = 0; d < 3; ++d) {
    cmd->offset[d] = offset && d < work_dim ? offset[d] : 0;
    cmd->global[d] = d < work_dim ? global[d] : 1;
    cmd->local[d] = d < work_dim ? loc[d] : 1;
  }
  *out = cmd;
  return CL_SUCCESS;
}

// Takes a command whose recording failed back out: what it added to the batch's lists and to
// other batches, its references, its record and its event. Clean-up failures are logged; the
// caller returns the failing step's code.
void _rtDiscardNDRCmd(cl_batch_zrv batch, cl_event event, _rt_cmd_ndrange_kernel* cmd, bool retained,
                      const _rt_batch_link_journal* journal, const _rt_resource_mark* mark) {
  // The order matters: the release walk reads the record's arguments, so the record is freed only
  // after it, and the event goes last because the earlier steps still need it. A null journal or
  // mark means that recording had not reached that step.
  _rtTakeBackBatchCmd(batch, event, journal, mark);
  const cl_int cleanup = retained ? rtReleaseNDRCmd(cmd) : CL_SUCCESS;
  _rtFreeNDRRecord(cmd);
  _rtDropBatchCmdEvent(event, cleanup, "rtBatchNDRangeKernel");
}

}  // namespace

// ---- Recording -----------------------------------------------------------------------------------
cl_int rtBatchNDRangeKernel(cl_batch_zrv batch, cl_kernel kernel, uint32_t work_dim, const size_t* global_work_offset,
                            const size_t* global_work_size, const size_t* local_work_size,
                            uint32_t num_events_in_wait_list, const cl_batch_event_zrv* event_wait_list,
                            cl_batch_event_zrv* event, const char* suffix) {
  RtSystraceScope trace("[OZEL RT] clBatchNDRangeKernelZRV");
  if (!rtValidBatch(batch))
    return RT_FAIL(CL_INVALID_BATCH_OBJECT_ZRV, "error %d: CL_INVALID_BATCH_OBJECT_ZRV.\n", CL_INVALID_BATCH_OBJECT_ZRV);
  if (!rtValidKernel(kernel)) return RT_FAIL(CL_INVALID_KERNEL, "error %d: CL_INVALID_KERNEL.\n", CL_INVALID_KERNEL);
  _rt_batch* b = rtGetBatch(batch);
  _rt_kernel* k = rtGetKernelRecord(kernel);
  _kernel_build_info* bi = nullptr;
  // Up to the creation of the event, a failing check can simply return, since no event or record
  // exists that would have to be undone.
  cl_int err = _rtKernelBuildForBatch(b, k, &bi);
  if (err != CL_SUCCESS) return err;
  err = _rtCheckBatchEventWaitList(batch, num_events_in_wait_list, event_wait_list);
  if (err != CL_SUCCESS) return err;
  // Commands are accepted only while the batch's validation status is still new.
  if (b->scheduler.validate_status != RT_BATCH_VALIDATE_NEW) return CL_INVALID_PROGRAM_EXECUTABLE;
  size_t loc[3];
  err = _rtCheckRanges(b, bi, work_dim, global_work_offset, global_work_size, local_work_size, loc);
  if (err != CL_SUCCESS) return err;
  err = _rtCheckArgs(b, k, bi);
  if (err != CL_SUCCESS) return err;
  // Stored before the device's constraint hook is handed this build record. The hook is optional;
  // without one, the local size that _rtCheckRanges settled stands.
  bi->setU32(KBI_ARG_COUNT, k->arg_count);
  _rt_device* dev = rtGetDevice(b->device);
  if (dev && dev->info && dev->info->ops.CheckLocalSizeConstraint) {
    err = dev->info->ops.CheckLocalSizeConstraint(loc, work_dim, bi);
    if (err != CL_SUCCESS) return err;
  }

  cl_event ev_obj = rtCreateBatchCmdEvent(b->context, batch, CL_COMMAND_NDRANGE_KERNEL, &err);
  if (!ev_obj) return err;
  _rt_event* ev = rtGetEventRecord(ev_obj);
  _rt_cmd_ndrange_kernel* cmd = nullptr;
  err = _rtMakeNDRRecord(b, k, kernel, bi, work_dim, global_work_offset, global_work_size, loc, suffix, &cmd);
  if (err == CL_SUCCESS) err = rtUpdateEventCmdType(ev, CL_COMMAND_NDRANGE_KERNEL);
  if (err != CL_SUCCESS) {
    // cmd is still null if building the record failed, which the discard helper accepts because
    // nothing was retained and freeing null does nothing.
    _rtDiscardNDRCmd(batch, ev_obj, cmd, false, nullptr, nullptr);
    return err;
  }
  ev->args_size = sizeof(_rt_cmd_ndrange_kernel);
  ev->args = cmd;

  _rt_batch_link_journal journal;
  err = _rtSetupBatchEventWaitList(ev_obj, num_events_in_wait_list, event_wait_list, &journal);
  if (err != CL_SUCCESS) {
    // The journal is passed although the call failed, so that links made before the failing one
    // can be taken back.
    _rtDiscardNDRCmd(batch, ev_obj, cmd, false, &journal, nullptr);
    return err;
  }
  RT_INFO("CL_COMMAND_NDRANGE_KERNEL :batch=%p, event=%p \n", static_cast<void*>(batch), static_cast<void*>(ev_obj));
  // Taken before the resources are added, so the mark describes the lists without this command and
  // a failure can return them to that state.
  const _rt_resource_mark mark = _rtMarkResourceLists(b);
  err = _rtAddNDRResources(b, cmd);
  if (err == CL_SUCCESS) err = rtRetainNDRCmd(cmd);
  if (err != CL_SUCCESS) {
    // retained is false in both cases: either the retain never ran, or it failed and has already
    // given back what it took. Releasing here would drop references the command does not hold.
    _rtDiscardNDRCmd(batch, ev_obj, cmd, false, &journal, &mark);
    return err;
  }
  err = _rtAddBatchEventToBatch(batch, ev_obj);
  if (err != CL_SUCCESS) {
    // This is the one failure that follows a complete retain, so the helper has to release the
    // references as well.
    _rtDiscardNDRCmd(batch, ev_obj, cmd, true, &journal, &mark);
    return err;
  }
  // The event pointer is optional. A caller that passes one receives a reference of its own.
  if (event) {
    (void)rtRetainBatchEvent(ev_obj);
    *event = ev_obj;
  }
  return CL_SUCCESS;
}

// ---- Execution names -----------------------------------------------------------------------------
bool _rtCheckExecKnlNameInBatch(_rt_batch* batch, const char* name) {
  // True means the name is free, and a null batch or name counts as free. The check only looks: it
  // does not enter the name into exec_names.
  if (!batch || !name || !batch->exec_names.count(name)) return true;
  RT_ERROR("The exec name(%s) is already used! \n", name);
  return false;
}

// Joins the kernel name and a suffix with a colon, so kernel add with suffix fast gives add:fast.
// On success the caller owns the string and releases it with free; on failure the out pointer
// stays null.
cl_int _rtPrepareKnlExecName(_rt_batch* batch, const char* kernel_name, const char* suffix, char** out) {
  *out = nullptr;
  if (!kernel_name) kernel_name = "";
  const size_t klen = strlen(kernel_name);
  char* name = nullptr;
  if (!suffix) {
    // Room for the longest counter value.
    name = static_cast<char*>(rtMemAlloc(klen + 29));
    if (!name) return CL_OUT_OF_HOST_MEMORY;
    // The 29 bytes are 18 characters of fixed text, ten digits for the largest 32-bit value and
    // the terminating zero. The counter advances even when the name then proves to be taken, so
    // the next attempt tries another one.
    snprintf(name, klen + 29, "%s:auto_suffix_name_%u", kernel_name, batch->auto_suffix_cnt++);
  } else {
    // The bounded length stops reading at kSuffixMax, so lengths 1 to 127 pass, while an empty
    // suffix or one of 128 or more is refused.
    const size_t slen = strnlen(suffix, kSuffixMax);
    if (slen == 0 || slen >= kSuffixMax)
      return RT_FAIL(CL_INVALID_VALUE,
                     "The user specified suffix is empty, or the string length is greater than or equal to %d!\n",
                     static_cast<int>(kSuffixMax));
    if (!rtIsStringValidForHGC(suffix, slen))
      return RT_FAIL(CL_INVALID_VALUE, "The user specified suffix(%s) is include invalid character!\n", suffix);
    name = static_cast<char*>(rtMemAlloc(klen + slen + 2));
    if (!name) return CL_OUT_OF_HOST_MEMORY;
    snprintf(name, klen + slen + 2, "%s:%s", kernel_name, suffix);
  }
  if (!_rtCheckExecKnlNameInBatch(batch, name)) {
    free(name);
    return CL_INVALID_VALUE;
  }
  *out = name;
  return CL_SUCCESS;
}

cl_int rtCheckAgainstBatchLOMAddrMode(_rt_batch* batch, cl_mem range) {
  (void)batch, (void)range;
  return CL_SUCCESS;
}

cl_int _rtAddNDRResources(_rt_batch* batch, _rt_cmd_ndrange_kernel* cmd) {
  RT_CHECK_NOTNULL(batch);
  RT_CHECK_NOTNULL(cmd);
  // The same callback serves all three argument kinds and receives the batch as its context.
  const rt_ndr_arg_callback callbacks[RT_NDR_ARG_KINDS] = {_rtProcArgAddToResourceList, _rtProcArgAddToResourceList,
                                                           _rtProcArgAddToResourceList};
  return rtTraverseCmdNDRArgWithCallback(cmd, callbacks, batch);
}

// ---- References ----------------------------------------------------------------------------------
namespace {

// Called only after a retain has succeeded, so the journal lists no reference that was not taken.
// A null context means that no journal is kept.
void _rtNoteTaken(void* context, rt_ndr_arg_kind kind, void* value) {
  if (context) static_cast<RetainJournal*>(context)->taken.emplace_back(kind, value);
}

// Memory objects and LOM ranges among a command's arguments; -30 for any other kind.
cl_int _rtReferenceMemLike(cl_mem m, bool retain) {
  // The type is read from the handle, so callers must have tested its validity. Sharing one
  // function keeps the kinds accepted by retain and release the same.
  const _hdl_obj_type_ t = rtGetHandleType(rtHandleOf(m));
  if (!_rtIsMemType(t) && t != HDL_TYPE_LOM_RANGE) return CL_INVALID_VALUE;
  return retain ? _rtOperandRetain(m, t) : _rtOperandRelease(m, t);
}
cl_int _rtRetainMemLike(cl_mem m) { return _rtReferenceMemLike(m, true); }
cl_int _rtReleaseMemLike(cl_mem m) { return _rtReferenceMemLike(m, false); }

// Retain, its undo and release all skip map entries by this one test; if they differed, the
// reference counts would drift apart.
bool _rtIsMapEntry(cl_mem m) { return m && rtIsHandleValid(rtHandleOf(m)); }

}  // namespace

cl_int _rtRetainProcPtrArg(void* value, void* context) {
  if (!value) return CL_INVALID_VALUE;
  cl_mem m = *static_cast<cl_mem*>(value);
  // Skipping counts as success and is not journaled. The release callback makes the same test, so
  // the two stay balanced.
  if (!m || !rtIsHandleValid(rtHandleOf(m))) return CL_SUCCESS;
  cl_int err = _rtRetainMemLike(m);
  if (err == CL_SUCCESS) _rtNoteTaken(context, RT_NDR_ARG_MEM, value);
  return err;
}

cl_int _rtReleaseProcPtrArg(void* value, void* context) {
  (void)context;
  if (!value) return CL_INVALID_VALUE;
  cl_mem m = *static_cast<cl_mem*>(value);
  if (!m || !rtIsHandleValid(rtHandleOf(m))) return CL_SUCCESS;
  return _rtReleaseMemLike(m);
}

cl_int _rtRetainProcAccArg(void* value, void* context) {
  if (!value) return CL_INVALID_VALUE;
  void* acc = *static_cast<void**>(value);
  // Unlike a null or invalid memory handle, an invalid accelerator is an error and is not skipped.
  if (!rtGetValidParamMapObj(acc, HDL_TYPE_ACCELERATOR)) return CL_INVALID_ACCELERATOR_ZRV;
  cl_int err = rtRetainAccelerator(acc);
  if (err == CL_SUCCESS) _rtNoteTaken(context, RT_NDR_ARG_ACCELERATOR, value);
  return err;
}

cl_int _rtReleaseProcAccArg(void* value, void* context) {
  (void)context;
  if (!value) return CL_INVALID_VALUE;
  void* acc = *static_cast<void**>(value);
  if (!rtGetValidParamMapObj(acc, HDL_TYPE_ACCELERATOR)) return CL_INVALID_ACCELERATOR_ZRV;
  return rtReleaseAccelerator(acc);
}

cl_int _rtRetainProcMapArg(void* value, void* context) {
  if (!value) return CL_INVALID_VALUE;
  void* obj = *static_cast<void**>(value);
  auto* map = static_cast<_rt_param_map*>(rtGetValidParamMapObj(obj, HDL_TYPE_PARAM_MAP));
  if (!map) return CL_INVALID_PARAM_MAP_ZRV;
  // Stays at the failing entry when the loop breaks, so the undo loop ends just before it: if
  // entry 2 fails, entries 0 and 1 are released.
  uint32_t done = 0;
  cl_int err = CL_SUCCESS;
  for (; done < map->count && map->entries; ++done) {
    cl_mem m = map->entries[done];
    if (!_rtIsMapEntry(m)) continue;
    err = _rtRetainMemLike(m);
    if (err != CL_SUCCESS) {
      // An entry of the wrong kind is reported as a fault of the map; other codes pass through
      // unchanged.
      if (err == CL_INVALID_VALUE) err = CL_INVALID_PARAM_MAP_ZRV;
      break;
    }
  }
  // The map's own reference comes after its entries. If it fails, done has passed all of them and
  // the undo loop gives each one back.
  if (err == CL_SUCCESS) err = rtRetainParamMap(obj);
  if (err != CL_SUCCESS) {
    // The map is taken whole or not at all.
    for (uint32_t i = 0; i < done; ++i)
      if (_rtIsMapEntry(map->entries[i])) (void)_rtReleaseMemLike(map->entries[i]);
    return err;
  }
  // One journal entry covers the map and its entries, because _rtReleaseProcMapArg gives back
  // both.
  _rtNoteTaken(context, RT_NDR_ARG_PARAM_MAP, value);
  return CL_SUCCESS;
}

cl_int _rtReleaseProcMapArg(void* value, void* context) {
  (void)context;
  if (!value) return CL_INVALID_VALUE;
  void* obj = *static_cast<void**>(value);
  auto* map = static_cast<_rt_param_map*>(rtGetValidParamMapObj(obj, HDL_TYPE_PARAM_MAP));
  if (!map) return CL_INVALID_PARAM_MAP_ZRV;
  for (uint32_t i = 0; i < map->count && map->entries; ++i) {
    cl_mem m = map->entries[i];
    if (!_rtIsMapEntry(m)) continue;
    cl_int err = _rtReleaseMemLike(m);
    if (err != CL_SUCCESS) return err == CL_INVALID_VALUE ? CL_INVALID_PARAM_MAP_ZRV : err;
  }
  // Comes last because the loop still reads the entries through the map.
  return rtReleaseParamMap(obj);
}

cl_int rtRetainNDRCmd(_rt_cmd_ndrange_kernel* cmd) {
  if (!cmd) return CL_INVALID_VALUE;
  _rt_kernel* k = rtGetKernelRecord(cmd->kernel);
  if (!k) return CL_INVALID_KERNEL;
  cl_int err = rtRetainKernel(cmd->kernel);
  if (err != CL_SUCCESS) return err;
  // A kernel from a binary has no program to count a reference on. rtReleaseNDRCmd makes the same
  // test, which keeps the two balanced.
  const bool has_program = !rtIsKernelFromBinary(k);
  if (has_program) {
    err = rtRetainProgram(k->program);
    if (err != CL_SUCCESS) {
      (void)rtReleaseKernel(cmd->kernel);
      return err;
    }
  }
  RetainJournal journal;
  // The slots must follow the order of rt_ndr_arg_kind, since the undo below uses the noted kind
  // as an index into the release table: memory, accelerator, parameter map.
  const rt_ndr_arg_callback retain[RT_NDR_ARG_KINDS] = {_rtRetainProcPtrArg, _rtRetainProcAccArg, _rtRetainProcMapArg};
  err = rtTraverseCmdNDRArgWithCallback(cmd, retain, &journal);
  if (err != CL_SUCCESS) {
    const rt_ndr_arg_callback release[RT_NDR_ARG_KINDS] = {_rtReleaseProcPtrArg, _rtReleaseProcAccArg,
                                                           _rtReleaseProcMapArg};
    // Goes back from the newest entry to the oldest. Results are ignored so that the caller sees
    // the error that stopped the retain.
    for (auto it = journal.taken.rbegin(); it != journal.taken.rend(); ++it) (void)release[it->first](it->second, nullptr);
    if (has_program) (void)rtReleaseProgram(k->program);
    (void)rtReleaseKernel(cmd->kernel);
  }
  return err;
}

cl_int rtReleaseNDRCmd(_rt_cmd_ndrange_kernel* cmd) {
  if (!cmd) return CL_INVALID_VALUE;
  _rt_kernel* k = rtGetKernelRecord(cmd->kernel);
  if (!k) return CL_INVALID_KERNEL;
  const rt_ndr_arg_callback release[RT_NDR_ARG_KINDS] = {_rtReleaseProcPtrArg, _rtReleaseProcAccArg,
                                                         _rtReleaseProcMapArg};
  cl_int err = rtTraverseCmdNDRArgWithCallback(cmd, release, nullptr);
  const bool has_program = !rtIsKernelFromBinary(k);
  // Read before anything is released, as the kernel record may not outlive its last reference.
  cl_program program = k->program;
  cl_int p = has_program ? rtReleaseProgram(program) : CL_SUCCESS;
  cl_int kr = rtReleaseKernel(cmd->kernel);
  // The program and kernel are released even if the argument walk failed. The first error is
  // returned, in the order arguments, program, kernel.
  if (err == CL_SUCCESS) err = p;
  if (err == CL_SUCCESS) err = kr;
  return err;
}

// A size mismatch is only logged. A failed release is logged with its own code but returned as
// CL_INVALID_VALUE, and the record is freed all the same.
cl_int rtDestroyNDRCmd(_rt_cmd_ndrange_kernel* cmd, size_t args_size) {
  if (args_size != sizeof(_rt_cmd_ndrange_kernel)) RT_ERROR("Cmd COMMAND_NDRANGE_KERNEL structure size does not match \n");
  cl_int result = CL_SUCCESS;
  cl_int err = rtReleaseNDRCmd(cmd);
  if (err != CL_SUCCESS) {
    RT_ERROR("rtReleaseNDRCmd returned failed, err=%s\n", rtGetErrorString(err));
    result = CL_INVALID_VALUE;
  }
  _rtFreeNDRRecord(cmd);
  return result;
}
