// Host execution of the queued buffer commands: reads, writes, rectangles, maps, unmaps and
// migrations, and the pattern-capture reports of the buffers they touch.
#include <stdlib.h>
#include <string.h>

#include "ozel_pattern.h"
#include "rt_accelerator.h"
#include "rt_command_queue.h"
#include "rt_config.h"
#include "rt_context.h"
#include "rt_copy_cmd.h"
#include "rt_debug.h"
#include "rt_device.h"
#include "rt_enqueue.h"
#include "rt_event.h"
#include "rt_exec_buffer.h"
#include "rt_build_info.h"
#include "rt_handle.h"
#include "rt_image.h"
#include "rt_kernel.h"
#include "rt_lom_range.h"
#include "rt_ndrange_cmd.h"
#include "rt_mem.h"
#include "rt_os.h"
#include "zrv_vpu_engine.h"

// Carries out queued buffer commands on the host and walks a kernel command's arguments to set up
// or release the objects they name. An executor resolves the event, queue and device, works under
// the event lock between two time stamps, and frees the event's argument record. Reads, writes and
// rectangles share _rtExecTransfer, whose bodies end in _rtTransfer and which then unlists the
// event and drops the object's reference; a map keeps its reference for the unmap.
// rtTraverseCmdNDRArgWithCallback picks a callback per argument type: the setup callbacks lead to
// _rtSetupMem, the release callback copies shadow memory back before letting go.
void rtReportPatternCapture(_rt_mem* mem, bool golden) {
  if (rtCfgU32(CFG_KEY_PATTERN_CAPTURE_ALT) == 0 && rtCfgU32(CFG_KEY_PATTERN_CAPTURE) == 0) return;
  uint32_t address = rtGetMemObjPA(mem);
  if (address == 0 || !g_patternManager) return;
  if (golden)
    g_patternManager->ptSetGoldenBuffer(address);
  else
    g_patternManager->ptSetDirtyBuffer(address);
}

namespace {

// What every executor finds first: the event, its queue and the device operations.
struct ExecTarget {
  _rt_event* ev;
  // Null when the event's queue does not resolve; dev is then null too, so both need a test before
  // use.
  _rt_command_queue* q;
  _rt_device* dev;
};

// Fails only for an unknown event. A missing queue or device still counts as found, because the
// executor must go on to free the record and drop references even when it cannot move data.
bool _rtExecTarget(cl_event event, ExecTarget* t) {
  t->ev = rtGetEventRecord(event);
  if (!t->ev) return false;
  t->q = rtGetCmdQ(t->ev->queue);
  t->dev = t->q ? rtGetDevice(t->q->device) : nullptr;
  return true;
}

// Frees the record alone, so arrays it points to, such as the object list of a migration, must go
// first. Clearing the pointer keeps a second call harmless, since free accepts null.
void _rtFreeArgs(_rt_event* ev) {
  free(ev->args);
  ev->args = nullptr;
  ev->args_size = 0;
}

// Takes the event out of the object's pending-command list; -30 when it is not listed.
cl_int _rtUnlist(_rt_mem* mem, cl_event event) {
  // A failed lock leaves the list as it was and is not reported as an error.
  if (RT_MUTEX_LOCK(&mem->mutex) != 0) return CL_SUCCESS;
  cl_int ret = rtRemoveEventFromList(event, mem->events);
  RT_MUTEX_UNLOCK(&mem->mutex);
  return ret == CL_SUCCESS ? CL_SUCCESS : CL_INVALID_VALUE;
}

// Prepares the object's host-mapped device memory for a transfer; the caller holds no lock.
cl_int _rtPrepareForHost(_rt_mem* mem, const ExecTarget& t) {
  if (!t.dev) return CL_INVALID_DEVICE;
  if (RT_MUTEX_LOCK(&mem->mutex) != 0) return CL_MUTEX_LOCK_FAIL;
  cl_int ret = CL_SUCCESS;
  // A sub-buffer lives inside its parent's device memory, so the parent's allocation has to exist
  // before the object itself is prepared.
  if (mem->parent) ret = rtCheckParentDevMemAlloc(mem, t.dev->info, t.q->device);
  if (ret == CL_SUCCESS) ret = rtPrepareDevMem(mem, t.dev->info, t.q->device, true);
  RT_MUTEX_UNLOCK(&mem->mutex);
  return ret;
}

// One contiguous copy between host memory and the object at pos.
cl_int _rtTransfer(bool read, _rt_mem* mem, const ExecTarget& t, void* host, uint64_t pos, uint64_t size) {
  // Host-pointer objects are copied by the CPU with no device operation. memmove is needed because
  // the caller's pointer may overlap the object's own host memory.
  if (mem->flags & CL_MEM_USE_HOST_PTR) {
    uint8_t* data = static_cast<uint8_t*>(mem->dev_mem) + pos;
    if (size) {
      if (read)
        memmove(host, data, size);
      else
        memmove(data, host, size);
    }
    rtSetDeviceId(mem, t.q->device);
    return CL_SUCCESS;
  }
  // Preparation comes before the size test, so an empty transfer still prepares the memory and
  // still reports a failure to do so.
  cl_int ret = _rtPrepareForHost(mem, t);
  if (ret != CL_SUCCESS) return ret;
  if (size == 0) return CL_SUCCESS;
  const _cl_device_ops& ops = t.dev->info->ops;
  // pos is the offset on the device side in both directions; the host offset stays 0 because host
  // already points at the first byte.
  void* done = read ? ops.CpyMemFromDev(host, mem->dev_mem, 0, pos, size)
                    : ops.CpyMemToDev(mem->dev_mem, host, pos, 0, size);
  return done ? CL_SUCCESS : RT_FAIL(CL_OUT_OF_RESOURCES, "device copy refused\n");
}

// Carries the transfer's state through the untyped context pointer of the row walk. It lives on
// the caller's stack and is valid only during that walk.
struct RectCtx {
  bool read;
  _rt_mem* mem;
  const ExecTarget* t;
  uint8_t* host;
  uint64_t origin;
};

cl_int _rtRectRow(uint64_t buffer_pos, uint64_t host_pos, uint64_t bytes, void* ctx) {
  RectCtx* c = static_cast<RectCtx*>(ctx);
  // Row positions are relative to the object, so origin is added here: with origin 4096, a row at
  // buffer position 512 is transferred at 4608.
  return _rtTransfer(c->read, c->mem, *c->t, c->host + host_pos, buffer_pos + c->origin, bytes);
}

// The frame shared by the four transfer executors; body moves the data.
template <typename Body>
cl_int _rtExecTransfer(cl_event event, bool capture, bool golden, Body body) {
  ExecTarget t;
  if (!_rtExecTarget(event, &t)) return CL_INVALID_VALUE;
  _rt_event* ev = t.ev;
  // Reads the object handle without knowing the record's type, so every record passed through here
  // must have its cl_mem as the first field.
  cl_mem memobj = ev->args ? *static_cast<cl_mem*>(ev->args) : nullptr;
  _rt_mem* mem = rtMemRecord(memobj);
  cl_int result = CL_SUCCESS;
  if (RT_EVENT_LOCK(ev) != 0) {
    // Without the lock nothing moves, but the command's references still go.
    result = CL_MUTEX_LOCK_FAIL;
  } else {
    if (!mem) {
      _rtFreeArgs(ev);
      RT_EVENT_UNLOCK(ev);
      return CL_INVALID_MEM_OBJECT;
    }
    ev->start_time = rtGetTimeStamp();
    // Without a queue the body is skipped, but control still reaches the unlisting and release
    // below.
    result = t.q ? body(mem, t) : CL_INVALID_COMMAND_QUEUE;
    ev->end_time = rtGetTimeStamp();
    RT_EVENT_UNLOCK(ev);
  }
  if (!mem) {
    _rtFreeArgs(ev);
    return result;
  }
  // Runs after failed transfers as well, with the event lock already given up. An error from the
  // transfer takes precedence over one from the unlisting.
  cl_int unlisted = _rtUnlist(mem, event);
  if (result == CL_SUCCESS) result = unlisted;
  if (result == CL_SUCCESS && capture) rtReportPatternCapture(mem, golden);
  // Comes after the capture report, which still reads mem: this may be the last reference. The
  // record is freed later still, because the bodies read their parameters from it.
  rtReleaseMemObject(memobj);
  _rtFreeArgs(ev);
  return result;
}

}  // namespace

cl_int rtCmdExecReadBuffer(cl_event event) {
  return _rtExecTransfer(event, true, true, [&](_rt_mem* mem, const ExecTarget& t) {
    const _rt_cmd_rw_buffer* rec = static_cast<const _rt_cmd_rw_buffer*>(t.ev->args);
    // origin turns an offset within a sub-buffer into one within the parent's memory: offset 16 in
    // a sub-buffer with origin 4096 gives position 4112.
    return _rtTransfer(true, mem, t, rec->ptr, rec->offset + mem->origin, rec->size);
  });
}

cl_int rtCmdExecWriteBuffer(cl_event event) {
  // Differs from the read in direction and in reporting the buffer as dirty rather than golden.
  return _rtExecTransfer(event, true, false, [&](_rt_mem* mem, const ExecTarget& t) {
    const _rt_cmd_rw_buffer* rec = static_cast<const _rt_cmd_rw_buffer*>(t.ev->args);
    return _rtTransfer(false, mem, t, rec->ptr, rec->offset + mem->origin, rec->size);
  });
}

static cl_int _rtExecRect(cl_event event, bool read) {
  // Rectangles pass capture as false, so the golden argument has no effect for them.
  return _rtExecTransfer(event, false, false, [&](_rt_mem* mem, const ExecTarget& t) {
    const _rt_cmd_rw_buffer_rect* rec = static_cast<const _rt_cmd_rw_buffer_rect*>(t.ev->args);
    _rt_rect_geometry g;
    for (int i = 0; i < 3; ++i) {
      g.buffer_origin[i] = rec->buffer_origin[i];
      g.host_origin[i] = rec->host_origin[i];
      g.region[i] = rec->region[i];
    }
    g.buffer_row_pitch = rec->buffer_row_pitch;
    g.buffer_slice_pitch = rec->buffer_slice_pitch;
    g.host_row_pitch = rec->host_row_pitch;
    g.host_slice_pitch = rec->host_slice_pitch;
    // The object's origin travels in the context and not in the geometry, whose buffer positions
    // stay relative to the object.
    RectCtx ctx = {read, mem, &t, static_cast<uint8_t*>(rec->ptr), mem->origin};
    return rtRectForEachRow(&g, _rtRectRow, &ctx);
  });
}

cl_int rtCmdExecReadBufferRect(cl_event event) { return _rtExecRect(event, true); }
cl_int rtCmdExecWriteBufferRect(cl_event event) { return _rtExecRect(event, false); }

// Moves no data: it only counts the mapping and reports the buffer.
cl_int rtCmdExecMapBuffer(cl_event event) {
  ExecTarget t;
  if (!_rtExecTarget(event, &t)) return CL_INVALID_VALUE;
  _rt_event* ev = t.ev;
  // The handle is copied out first because the record is freed before the object is last used.
  cl_mem memobj = ev->args ? static_cast<_rt_cmd_map_buffer*>(ev->args)->memobj : nullptr;
  _rt_mem* mem = rtMemRecord(memobj);
  // The reference taken at enqueue belongs to the mapping until its unmap has run.
  if (RT_EVENT_LOCK(ev) != 0) {
    _rtFreeArgs(ev);
    // The mapping is counted even when the event lock fails, so that the unmap, which lowers the
    // count in that case too, stays balanced.
    if (mem) __atomic_add_fetch(&mem->map_count, 1, __ATOMIC_ACQ_REL);
    return CL_MUTEX_LOCK_FAIL;
  }
  if (!mem) {
    _rtFreeArgs(ev);
    RT_EVENT_UNLOCK(ev);
    return CL_INVALID_MEM_OBJECT;
  }
  ev->start_time = rtGetTimeStamp();
  _rtFreeArgs(ev);
  __atomic_add_fetch(&mem->map_count, 1, __ATOMIC_ACQ_REL);
  ev->end_time = rtGetTimeStamp();
  RT_EVENT_UNLOCK(ev);
  rtReportPatternCapture(mem, true);
  return CL_SUCCESS;
}

cl_int rtCmdExecUnmapMemobj(cl_event event) {
  ExecTarget t;
  if (!_rtExecTarget(event, &t)) return CL_INVALID_VALUE;
  _rt_event* ev = t.ev;
  cl_mem memobj = ev->args ? static_cast<_rt_cmd_unmap*>(ev->args)->memobj : nullptr;
  _rt_mem* mem = rtMemRecord(memobj);
  // A failed lock does not stop the unmap: the count and the reference still go, and only the time
  // stamps are left out. The failure is returned at the end.
  bool locked = RT_EVENT_LOCK(ev) == 0;
  if (!mem) {
    _rtFreeArgs(ev);
    if (locked) RT_EVENT_UNLOCK(ev);
    return locked ? CL_INVALID_MEM_OBJECT : CL_MUTEX_LOCK_FAIL;
  }
  if (locked) ev->start_time = rtGetTimeStamp();
  uint32_t count = __atomic_load_n(&mem->map_count, __ATOMIC_ACQUIRE);
  // Lowers the count by one but never below zero; a plain subtraction at 0 would wrap to
  // 4294967295. A failed exchange reloads count, so the loop retries with the current value and
  // ends if another thread has brought it to 0.
  while (count > 0 && !__atomic_compare_exchange_n(&mem->map_count, &count, count - 1, false, __ATOMIC_ACQ_REL,
                                                   __ATOMIC_ACQUIRE)) {
  }
  // Drops the mapping's reference.
  rtReleaseMemObject(memobj);
  _rtFreeArgs(ev);
  if (!locked) return CL_MUTEX_LOCK_FAIL;
  ev->end_time = rtGetTimeStamp();
  RT_EVENT_UNLOCK(ev);
  return CL_SUCCESS;
}

cl_int rtCmdExecMigrateMemobj(cl_event event) {
  ExecTarget t;
  if (!_rtExecTarget(event, &t)) return CL_INVALID_VALUE;
  _rt_event* ev = t.ev;
  _rt_cmd_migrate* rec = static_cast<_rt_cmd_migrate*>(ev->args);
  // The object array is a separate allocation reachable only through the record, so it is freed
  // first.
  auto freeRecord = [&] {
    if (rec) free(rec->mem_objects);
    _rtFreeArgs(ev);
  };
  bool locked = RT_EVENT_LOCK(ev) == 0;
  cl_int result = locked ? CL_SUCCESS : CL_MUTEX_LOCK_FAIL;
  if (locked) ev->start_time = rtGetTimeStamp();
  for (uint32_t i = 0; locked && rec && i < rec->num_mem_objects; ++i) {
    _rt_mem* mem = rtMemRecord(rec->mem_objects[i]);
    if (!mem) {
      RT_ERROR("Invalid memory object\n");
      result = CL_INVALID_MEM_OBJECT;
      break;
    }
    // Nothing moves for a migration to the host, without a queue, or when the object already
    // belongs to the queue's context.
    if ((rec->flags & CL_MIGRATE_MEM_OBJECT_HOST) || !t.q || mem->context == t.q->context) continue;
    if (!t.dev) {
      result = CL_INVALID_DEVICE;
      break;
    }
    const _cl_device_ops& ops = t.dev->info->ops;
    void* fresh = ops.AllocDevMem(mem->size, mem->flags);
    if (!fresh) {
      result = CL_OUT_OF_RESOURCES;
      break;
    }
    // Contents are carried over only if the caller did not declare them undefined and the object
    // already had device memory.
    if (!(rec->flags & CL_MIGRATE_MEM_OBJECT_CONTENT_UNDEFINED) && mem->dev_mem)
      ops.CpyMemDev2Dev(fresh, mem->dev_mem, 0, 0, mem->size);
    mem->dev_mem = fresh;
    mem->device = t.q->device;
    // Saved before the overwrite, since the removal below needs the old context.
    cl_context previous = mem->context;
    mem->context = t.q->context;
    // Adding comes before removing, so a failed add leaves the entry in the previous context's
    // list.
    result = rtContextAddMemobj(t.q->context, rec->mem_objects[i], mem->name);
    if (result == CL_SUCCESS) result = rtContextRemoveMemobj(previous, rec->mem_objects[i]);
    if (result != CL_SUCCESS) break;
  }
  if (locked) {
    ev->end_time = rtGetTimeStamp();
    RT_EVENT_UNLOCK(ev);
  }
  // Covers the whole list, including objects after the one that stopped the loop, and runs without
  // the lock too. It must precede freeRecord, which frees the array being read.
  for (uint32_t i = 0; rec && i < rec->num_mem_objects; ++i) rtReleaseMemObject(rec->mem_objects[i]);
  freeRecord();
  return result;
}

// ---- Kernel-argument walk ------------------------------------------------------------------------

namespace {

// Takes a run's event out of an object's event list under the object's mutex; nothing without an
// event.
cl_int _rtRemoveRunEvent(cl_event ev, pthread_mutex_t* mutex, _cl_event_list* events) {
  if (!ev || !mutex) return CL_SUCCESS;
  cl_int removed = CL_SUCCESS;
  if (RT_MUTEX_LOCK(mutex) == 0) {
    removed = rtRemoveEventFromList(ev, events);
    RT_MUTEX_UNLOCK(mutex);
  }
  return removed;
}

}  // namespace

cl_int rtTraverseCmdNDRArgWithCallback(_rt_cmd_ndrange_kernel* cmd, const rt_ndr_arg_callback* callbacks,
                                       void* context) {
  if (!cmd || !callbacks) return CL_INVALID_VALUE;
  if (!rtValidKernel(cmd->kernel) || !cmd->build_info) return CL_INVALID_KERNEL;
  if (cmd->arg_count == 0) return CL_SUCCESS;
  const uint64_t* types = cmd->build_info->argTypes();
  if (!types || !cmd->arg_values) return CL_INVALID_KERNEL;
  for (uint32_t i = 0; i < cmd->arg_count; ++i) {
    // types and arg_values run in parallel: entry i of both describes argument i.
    const uint64_t w = types[i];
    void* v = cmd->arg_values[i];
    cl_int ret = CL_SUCCESS;
    // At most one callback runs per argument, and the first match wins. A null table entry means
    // that kind is not wanted, and the test falls through to the next.
    if ((w & RT_ARG_ACCELERATOR) && callbacks[RT_NDR_ARG_ACCELERATOR]) {
      ret = callbacks[RT_NDR_ARG_ACCELERATOR](v, context);
    } else if ((w & RT_ARG_PARAM_MAP) && callbacks[RT_NDR_ARG_PARAM_MAP]) {
      ret = callbacks[RT_NDR_ARG_PARAM_MAP](v, context);
    } else if (!ozIsKernelArgLocal(w) && (ozIsKernelArgPtr(w) || ozIsKernelArgImage(w)) && v &&
               *static_cast<cl_mem*>(v) && callbacks[RT_NDR_ARG_MEM]) {
      // v points to the argument's stored cl_mem. Local arguments are excluded above, as are null
      // slots and null handles, so the callback gets a non-null handle.
      ret = callbacks[RT_NDR_ARG_MEM](v, context);
    }
    // The first failure ends the walk; later arguments are not visited.
    if (ret != CL_SUCCESS) return ret;
  }
  return CL_SUCCESS;
}

cl_int _rtSetupMem(uint64_t handle, SetupPtrInfo* info) {
  _hdl_obj_type_ type = HDL_TYPE_NONE;
  void* obj = nullptr;
  // A handle that is not a valid memory object is passed over as success, not treated as an error.
  if (!rtIsHandleValidWithType(handle, &type, &obj) || !rtIsMemHandleType(type)) return CL_SUCCESS;
  _rt_mem* mem = static_cast<_rt_mem*>(obj);
  if (mem->flags & CL_MEM_USE_HOST_PTR) {
    // The flag asks for the run to be finished before the worker returns, as the kernel works on
    // the application's own memory.
    if (info->event) info->event->sync_flag = 1;
    rtSetDeviceId(mem, info->device);
    return CL_SUCCESS;
  }
  // A sub-buffer has no descriptor of its own: it lives in its parent's device memory.
  if (mem->parent) return rtCheckParentDevMemAlloc(mem, info->dev_info, info->device);
  if (RT_MUTEX_LOCK(&mem->mutex) != 0) return CL_MUTEX_LOCK_FAIL;
  cl_int ret = rtPrepareDevMem(mem, info->dev_info, info->device, false);
  // The device is recorded only once the memory is really prepared there.
  if (ret == CL_SUCCESS) mem->device = info->device;
  RT_MUTEX_UNLOCK(&mem->mutex);
  return ret;
}

cl_int _rtProcArgSetupMemPtr(void* value, void* info) {
  if (!value) return CL_INVALID_VALUE;
  return _rtSetupMem(rtHandleOf(*static_cast<cl_mem*>(value)), static_cast<SetupPtrInfo*>(info));
}

cl_int _rtProcArgSetupMap(void* value, void* info) {
  if (!value) return CL_INVALID_VALUE;
  void* map = *static_cast<void**>(value);
  // An unset map argument is allowed, while a non-null one that is no valid map is an error.
  if (!map) return CL_SUCCESS;
  auto* m = static_cast<_rt_param_map*>(rtGetValidParamMapObj(map, HDL_TYPE_PARAM_MAP));
  if (!m) return CL_INVALID_VALUE;
  for (uint32_t i = 0; i < m->count && m->entries; ++i) {
    // Empty entries are skipped; the first entry that fails to set up ends the loop.
    if (!m->entries[i]) continue;
    cl_int ret = _rtSetupMem(rtHandleOf(m->entries[i]), static_cast<SetupPtrInfo*>(info));
    if (ret != CL_SUCCESS) return ret;
  }
  return CL_SUCCESS;
}

cl_int _rtProcPtrArgObjRelease(void* value, void* event) {
  if (!value) return CL_INVALID_VALUE;
  cl_mem obj = *static_cast<cl_mem*>(value);
  _hdl_obj_type_ type = HDL_TYPE_NONE;
  void* rec = nullptr;
  // Null or no longer valid handles have nothing to release and count as success.
  if (!obj || !rtIsHandleValidWithType(rtHandleOf(obj), &type, &rec)) return CL_SUCCESS;
  cl_event ev = static_cast<cl_event>(event);
  switch (type) {
    case HDL_TYPE_MEM_OBJ:
    case HDL_TYPE_TCM_MEM_OBJ: {
      // TCM objects are retained as arguments like DRAM ones, so they are released alike.
      if (rtUpdateShadowMemObj(obj, ev) == 0) return CL_INVALID_MEM_OBJECT;
      _rt_mem* mem = static_cast<_rt_mem*>(rec);
      cl_int removed = CL_SUCCESS;
      if (RT_MUTEX_LOCK(&mem->mutex) == 0) {
        removed = rtRemoveEventFromList(ev, mem->events);
        RT_MUTEX_UNLOCK(&mem->mutex);
      }
      // The release comes last because mem may not outlive it; the shadow copy and the event list
      // both still need the object. It happens even if the removal failed, whose error is then the
      // one returned.
      cl_int released = rtReleaseMemObject(obj);
      return removed != CL_SUCCESS ? removed : released;
    }
    case HDL_TYPE_LOM_RANGE: {
      _rt_lom_range* range = static_cast<_rt_lom_range*>(rec);
      cl_int removed = _rtRemoveRunEvent(ev, range->mutex, range->events);
      return removed != CL_SUCCESS ? removed : rtReleaseLOMRange(obj);
    }
    case HDL_TYPE_ACCELERATOR: {
      auto* a = static_cast<_rt_accelerator*>(rec);
      cl_int removed = _rtRemoveRunEvent(ev, a->mutex, a->events);
      return removed != CL_SUCCESS ? removed : rtReleaseAccelerator(obj);
    }
    case HDL_TYPE_PARAM_MAP: {
      auto* m = static_cast<_rt_param_map*>(rec);
      cl_int removed = _rtRemoveRunEvent(ev, m->mutex, m->events);
      return removed != CL_SUCCESS ? removed : rtReleaseParamMap(obj);
    }
    default:
      return CL_INVALID_VALUE;
  }
}

// Copies the device-side shadow of a host-pointer object back to the application's memory. Returns
// 0 only for a null object or event, and 1 otherwise, whether or not anything was copied.
int rtUpdateShadowMemObj(cl_mem memobj, cl_event event) {
  if (!memobj || !event) return 0;
  _rt_mem* mem = rtMemRecord(memobj);
  if (!mem || !(mem->flags & CL_MEM_USE_HOST_PTR) || !mem->shadow_present || !mem->shadow_dev_mem) return 1;
  _rt_event* ev = rtGetEventRecord(event);
  _rt_command_queue* q = ev ? rtGetCmdQ(ev->queue) : nullptr;
  // Falls back to the default device record when the event leads to no queue.
  _rt_device* dev = q ? rtGetDevice(q->device) : rtDeviceRecord();
  if (!dev || !dev->info) return 1;
  const _cl_device_ops& ops = dev->info->ops;
  uint8_t* host = static_cast<uint8_t*>(mem->host_ptr);
  const _cl_img_info* l = mem->img_info;
  if (!l) {
    // Only the shadow side is offset by origin; the host copy starts at host_ptr itself.
    ops.CpyMemFromDev(host, mem->shadow_dev_mem, 0, mem->origin, mem->size);
    return 1;
  }
  const uint64_t row_bytes = static_cast<uint64_t>(l->width) * l->element_size;
  // Shadow rows are padded to a multiple of 16 bytes: 5 pixels of 4 bytes make 20, rounded up to
  // 32.
  const uint64_t shadow_row = (row_bytes + 15) & ~uint64_t{15};
  // With no padding on either side, for example 8 pixels of 4 bytes with a host pitch of 32, one
  // copy moves the whole image.
  if (l->dev_row_pitch == row_bytes && l->dev_row_pitch == shadow_row) {
    ops.CpyMemFromDev(host, mem->shadow_dev_mem, 0, 0, l->total_size);
    return 1;
  }
  // Object types not listed below keep the value 1 for both and are copied as a single row.
  uint64_t rows = 1, slices = 1;
  switch (mem->obj_type) {
    case CL_MEM_OBJECT_IMAGE2D: rows = l->height; break;
    case CL_MEM_OBJECT_IMAGE3D:
    case CL_MEM_OBJECT_IMAGE1D_BUFFER: rows = l->height; slices = l->depth; break;
    case CL_MEM_OBJECT_IMAGE2D_ARRAY: rows = l->height; slices = l->array_size; break;
    case CL_MEM_OBJECT_IMAGE1D_ARRAY: rows = l->array_size; break;
    default: break;
  }
  // Copies only the pixel bytes of each row, leaving the host's padding untouched. Host positions
  // follow the image's own pitches, while shadow slices are packed: with 3 rows of 32 bytes, slice
  // 1 row 2 is read at 96 + 64 = 160.
  for (uint64_t s = 0; s < slices; ++s)
    for (uint64_t r = 0; r < rows; ++r)
      ops.CpyMemFromDev(host + s * l->dev_slice_pitch + r * l->dev_row_pitch, mem->shadow_dev_mem, 0,
                        s * rows * shadow_row + r * shadow_row, row_bytes);
  return 1;
}
