// Buffer enqueue commands: reads and writes (plain and rectangular), maps, unmaps and migrations.
#include <stdlib.h>

#include <mutex>
#include <unordered_map>
#include <vector>

#include "rt_check.h"
#include "rt_command_queue.h"
#include "rt_context.h"
#include "rt_debug.h"
#include "rt_device.h"
#include "rt_enqueue.h"
#include "rt_event.h"
#include "rt_mem.h"
#include "rt_os.h"

namespace {

// Outstanding mappings: the addresses handed out by map commands and not yet unmapped, per
// object. An unmap must name one of them.
std::mutex g_mapLock;
// Guarded by g_mapLock. The list may hold one address several times, because mapping the same
// region twice can hand out the same address twice, and each needs its own unmap. rtEnqueueMap
// adds entries and rtEnqueueUnmapMemObject removes them.
std::unordered_map<cl_mem, std::vector<void*>> g_mappings;

// Compares for the exact address: a pointer into the middle of a mapping does not count as one.
bool _rtHasMapping(cl_mem memobj, void* ptr) {
  std::lock_guard<std::mutex> hold(g_mapLock);
  auto it = g_mappings.find(memobj);
  if (it == g_mappings.end()) return false;
  for (void* p : it->second)
    if (p == ptr) return true;
  return false;
}

// Removes a single occurrence, so an address handed out twice still has one mapping left. An
// unknown object or address changes nothing.
void _rtTakeMapping(cl_mem memobj, void* ptr) {
  std::lock_guard<std::mutex> hold(g_mapLock);
  auto it = g_mappings.find(memobj);
  if (it == g_mappings.end()) return;
  for (auto p = it->second.begin(); p != it->second.end(); ++p)
    if (*p == ptr) {
      it->second.erase(p);
      break;
    }
  if (it->second.empty()) g_mappings.erase(it);
}

// The host address range [ptr, ptr + bytes) must not wrap.
bool _rtHostRangeFits(const void* ptr, uint64_t bytes) {
  // Only the carry matters; end is discarded. On a 64-bit host a pointer 16 bytes below the top of
  // the address space fits 15 bytes but not 16, and zero bytes fit at any address.
  uintptr_t end;
  return !__builtin_add_overflow(reinterpret_cast<uintptr_t>(ptr), bytes, &end);
}

// Each handle is validated before its record is looked up. The queue is judged first, so a call
// with both handles bad returns CL_INVALID_COMMAND_QUEUE and leaves *mem unset.
cl_int _rtCheckQueueAndMem(cl_command_queue queue, cl_mem memobj, _rt_command_queue** q, _rt_mem** mem) {
  *q = rtValidCmdQ(queue) ? rtGetCmdQ(queue) : nullptr;
  if (!*q) return CL_INVALID_COMMAND_QUEUE;
  *mem = rtValidMemobj(memobj) ? rtMemRecord(memobj) : nullptr;
  if (!*mem) return CL_INVALID_MEM_OBJECT;
  return CL_SUCCESS;
}

cl_int _rtSubBufferCheck(const _rt_mem* mem) {
  return subBufferOffsetAlignCheck(HDL_TYPE_MEM_OBJ, reinterpret_cast<_cl_mem*>(mem->parent), mem->flags,
                                   mem->origin);
}

// The checks that close a buffer read or write: same context, host access (when denied_mask is
// given), the wait list and a sub-buffer's origin. Logs under fn.
cl_int _rtCheckBufferCmd(const _rt_command_queue* q, const _rt_mem* mem, cl_command_queue queue, cl_uint num_events,
                         const cl_event* wait_list, cl_bool blocking, cl_mem_flags denied_mask, const char* fn) {
  if (q->context != mem->context)
    return RT_FAIL_AS(fn, CL_INVALID_CONTEXT, "buffer and command queue are in different contexts\n");
  // A mask of 0 matches nothing; the rectangle path passes it because it has already tested host
  // access itself.
  if (mem->flags & denied_mask)
    return RT_FAIL_AS(fn, CL_INVALID_OPERATION, "the buffer does not allow this host access\n");
  cl_int ret = rtCheckEventWaitList(queue, num_events, wait_list, blocking == CL_TRUE);
  if (ret != CL_SUCCESS) return ret;
  return _rtSubBufferCheck(mem);
}

// Queues a host command that works on one buffer, which it lists, retains and waits on.
// *buffer must outlive the call.
cl_int _rtEnqueueOnBuffer(cl_command_queue queue, cl_mem* buffer, cl_command_type cmd_type, void* args,
                          size_t args_size, cl_uint num_events, const cl_event* wait_list, cl_bool blocking,
                          void (*info_line)(cl_command_queue, cl_event, cl_mem), cl_event* event) {
  _rt_host_cmd c = {};
  c.queue = queue;
  c.cmd_type = cmd_type;
  // rtEnqueueHostCmd copies args_size bytes, so args may point to a local of the caller.
  c.args = args;
  c.args_size = args_size;
  c.num_events = num_events;
  c.wait_list = wait_list;
  c.blocking = blocking != 0;
  c.wait_mem = *buffer;
  // The single handle serves as a one-element array for both the listed and the retained objects,
  // which is why the caller passes its address.
  c.listed = buffer;
  c.num_listed = 1;
  c.retained = buffer;
  c.num_retained = 1;
  c.info_line = info_line;
  c.info_mem = *buffer;
  return rtEnqueueHostCmd(c, event);
}

void _rtReadLine(cl_command_queue q, cl_event e, cl_mem m) {
  RT_INFO("CL_COMMAND_READ_BUFFER: cmdq= %p, event= %p, buffer= %p \n", (void*)q, (void*)e, (void*)m);
}
void _rtWriteLine(cl_command_queue q, cl_event e, cl_mem m) {
  RT_INFO("CL_COMMAND_WRITE_BUFFER : cmdq= %p, event=%p, buffer=%p \n", (void*)q, (void*)e, (void*)m);
}
void _rtReadRectLine(cl_command_queue q, cl_event e, cl_mem) {
  RT_INFO("cmdq= %p, event= %p \n", (void*)q, (void*)e);
}

// Shared path of plain reads and writes: read selects the denial mask, the command type and the
// log line, and the checks are otherwise the same. Nothing is queued or retained until all of them
// pass.
cl_int _rtEnqueueRW(bool read, cl_command_queue queue, cl_mem buffer, cl_bool blocking, size_t offset, size_t size,
                    const void* ptr, cl_uint num_events, const cl_event* wait_list, cl_event* event) {
  _rt_command_queue* q;
  _rt_mem* mem;
  cl_int ret = _rtCheckQueueAndMem(queue, buffer, &q, &mem);
  if (ret != CL_SUCCESS) return ret;
  if (!ptr) return RT_FAIL(CL_INVALID_VALUE, "ptr is NULL\n");
  if (!rtRangeFits(offset, size, mem->size) || !_rtHostRangeFits(ptr, size))
    return RT_FAIL(CL_INVALID_VALUE, "offset + size is out of the buffer\n");
  ret = _rtCheckBufferCmd(q, mem, queue, num_events, wait_list, blocking,
                          read ? RT_READ_DENIED_MASK : RT_WRITE_DENIED_MASK, __func__);
  if (ret != CL_SUCCESS) return ret;

  // offset stays relative to this buffer; unlike in a map record, mem->origin is not added. The
  // constness of a write's ptr is cast away because both directions share one record type.
  _rt_cmd_rw_buffer rec = {buffer, size, const_cast<void*>(ptr), offset};
  return _rtEnqueueOnBuffer(queue, &buffer, read ? CL_COMMAND_READ_BUFFER : CL_COMMAND_WRITE_BUFFER, &rec,
                            sizeof(rec), num_events, wait_list, blocking, read ? _rtReadLine : _rtWriteLine, event);
}

// Settles the pitches, then checks the bounds, then the host address range. Each step relies on
// the one before: the bounds use the filled-in pitches, and the host end is meaningful only after
// the bounds check has ruled out overflow.
cl_int _rtEnqueueRWRect(bool read, cl_command_queue queue, cl_mem buffer, cl_bool blocking,
                        const size_t* buffer_origin, const size_t* host_origin, const size_t* region,
                        size_t buffer_row_pitch, size_t buffer_slice_pitch, size_t host_row_pitch,
                        size_t host_slice_pitch, const void* ptr, cl_uint num_events, const cl_event* wait_list,
                        cl_event* event) {
  _rt_command_queue* q;
  _rt_mem* mem;
  cl_int ret = _rtCheckQueueAndMem(queue, buffer, &q, &mem);
  if (ret != CL_SUCCESS) return ret;
  // The null tests come first, so the extents are read only through a non-null region. Zero
  // extents are refused here because the end of a rectangle is computed from region - 1.
  auto regionBad = [&] {
    return !region || !buffer_origin || !host_origin || region[0] == 0 || region[1] == 0 || region[2] == 0;
  };
  // The order differs by direction: with both a denied access and a bad region, a read returns
  // CL_INVALID_OPERATION and a write CL_INVALID_VALUE.
  if (read) {
    if (mem->flags & RT_READ_DENIED_MASK) return RT_FAIL(CL_INVALID_OPERATION, "the buffer does not allow host reads\n");
    if (regionBad()) return RT_FAIL(CL_INVALID_VALUE, "invalid region or origin\n");
  } else {
    if (regionBad()) return RT_FAIL(CL_INVALID_VALUE, "invalid region or origin\n");
    if (mem->flags & RT_WRITE_DENIED_MASK) return RT_FAIL(CL_INVALID_OPERATION, "the buffer does not allow host writes\n");
  }
  _rt_rect_geometry g = {};
  for (int i = 0; i < 3; ++i) {
    g.buffer_origin[i] = buffer_origin[i];
    g.host_origin[i] = host_origin[i];
    g.region[i] = region[i];
  }
  g.buffer_row_pitch = buffer_row_pitch;
  g.buffer_slice_pitch = buffer_slice_pitch;
  g.host_row_pitch = host_row_pitch;
  g.host_slice_pitch = host_slice_pitch;
  ret = rtRectApplyPitches(&g);
  if (ret != CL_SUCCESS) return ret;
  if (!ptr) return RT_FAIL(CL_INVALID_VALUE, "ptr is NULL\n");
  ret = rtRectCheckBounds(&g, mem->size);
  if (ret != CL_SUCCESS) return ret;
  // host_end is the offset one past the last host byte. With host origin {0, 0, 0}, region {8, 2,
  // 1} and row pitch 8 it is 16, so ptr + 16 must not wrap.
  uint64_t host_end = 0;
  rtRectHostEnd(&g, &host_end);
  if (!_rtHostRangeFits(ptr, host_end)) return RT_FAIL(CL_INVALID_VALUE, "the host region wraps\n");
  ret = _rtCheckBufferCmd(q, mem, queue, num_events, wait_list, blocking, 0, __func__);
  if (ret != CL_SUCCESS) return ret;

  _rt_cmd_rw_buffer_rect rec = {};
  rec.memobj = buffer;
  rec.ptr = const_cast<void*>(ptr);
  for (int i = 0; i < 3; ++i) {
    rec.buffer_origin[i] = g.buffer_origin[i];
    rec.host_origin[i] = g.host_origin[i];
    rec.region[i] = g.region[i];
  }
  // The record takes the pitches from g, not from the parameters, so a pitch passed as 0 arrives
  // already filled in.
  rec.buffer_row_pitch = g.buffer_row_pitch;
  rec.buffer_slice_pitch = g.buffer_slice_pitch;
  rec.host_row_pitch = g.host_row_pitch;
  rec.host_slice_pitch = g.host_slice_pitch;
  return _rtEnqueueOnBuffer(queue, &buffer, read ? CL_COMMAND_READ_BUFFER_RECT : CL_COMMAND_WRITE_BUFFER_RECT, &rec,
                            sizeof(rec), num_events, wait_list, blocking,
                            read ? _rtReadRectLine : rtEnqueueCmdLine, event);
}

// What a map command's address is made from, and the address.
struct _rt_map_setup {
  _rt_mem* mem;
  cl_device_id device;  // the queue's
  uint64_t offset;      // of the mapped region in the object's memory
  // Set by _rtMapAddress during the enqueue and read by rtEnqueueMap once that has succeeded.
  void* address;
};

// The mapped address, fixed at enqueue once the event exists: the host data of a USE_HOST_PTR
// object, otherwise the host mapping of its device memory, prepared here; plus the offset.
cl_int _rtMapAddress(cl_event, void*, void* ctx) {
  // Runs as the after_setup step of rtEnqueueHostCmd, so an error returned here undoes the event
  // before the command reaches the queue.
  auto* s = static_cast<_rt_map_setup*>(ctx);
  _rt_mem* mem = s->mem;
  uint8_t* base = nullptr;
  if (mem->flags & CL_MEM_USE_HOST_PTR) {
    base = static_cast<uint8_t*>(mem->dev_mem);
  } else {
    _rt_device* dev = rtGetDevice(s->device);
    if (!dev) return CL_INVALID_DEVICE;
    // The object's mutex covers the parent check, the preparation and the pointer lookup as one
    // unit, so no other holder of the lock can change dev_mem between them.
    if (RT_MUTEX_LOCK(&mem->mutex) != 0) return CL_MUTEX_LOCK_FAIL;
    cl_int ret = CL_SUCCESS;
    // A sub-buffer goes through rtCheckParentDevMemAlloc before its own preparation, and each
    // later step runs only if the one before succeeded.
    if (mem->parent) ret = rtCheckParentDevMemAlloc(mem, dev->info, s->device);
    if (ret == CL_SUCCESS) ret = rtPrepareDevMem(mem, dev->info, s->device, true);
    if (ret == CL_SUCCESS) base = static_cast<uint8_t*>(dev->info->ops.GetDevMemPtr(mem->dev_mem));
    RT_MUTEX_UNLOCK(&mem->mutex);
    if (ret != CL_SUCCESS) return ret;
  }
  if (!base) return RT_FAIL(CL_MAP_FAILURE, "the buffer has no host address\n");
  // For buffer maps the offset already includes the object's origin: 64 bytes into a sub-buffer at
  // origin 4096 gives base + 4160.
  s->address = base + s->offset;
  // Holds just the latest mapping; g_mappings keeps every outstanding one.
  mem->mapped_ptr = s->address;
  return CL_SUCCESS;
}

// Frees the handle array alone; the record that points to it is left to the caller, such as
// _rtUndo. The null stops a second call on the same record from freeing the array again.
void _rtMigrateFreeList(void* args) {
  _rt_cmd_migrate* rec = static_cast<_rt_cmd_migrate*>(args);
  free(rec->mem_objects);
  rec->mem_objects = nullptr;
}

}  // namespace

void* rtEnqueueMap(cl_command_queue queue, cl_mem memobj, _rt_mem* mem, uint32_t cmd_type, const void* rec,
                   size_t rec_size, uint64_t offset, bool blocking, cl_uint num_events, const cl_event* wait_list,
                   cl_event* event, cl_int* errcode_ret) {
  // The caller must have validated the queue, as its record is read without a test. The address is
  // known on return even when blocking is false, since _rtMapAddress fixes it during the enqueue
  // rather than when the command runs.
  _rt_map_setup setup = {mem, rtGetCmdQ(queue)->device, offset, nullptr};
  _rt_host_cmd c = {};
  c.queue = queue;
  c.cmd_type = cmd_type;
  c.args = rec;
  c.args_size = rec_size;
  c.num_events = num_events;
  c.wait_list = wait_list;
  c.blocking = blocking;
  c.wait_mem = memobj;
  // The map's reference, taken here and handed to the mapping until its unmap has run.
  c.retained = &memobj;
  c.num_retained = 1;
  c.after_setup = _rtMapAddress;
  // setup is a local, so ctx may be used only inside the enqueue call and not by the command
  // later.
  c.ctx = &setup;
  c.info_line = rtEnqueueCmdLine;
  cl_int ret = rtEnqueueHostCmd(c, event);
  if (errcode_ret) *errcode_ret = ret;
  if (ret != CL_SUCCESS) return nullptr;
  std::lock_guard<std::mutex> hold(g_mapLock);
  // Recorded only after success, so a failed map leaves no address that an unmap would accept. The
  // object's list is created by its first mapping.
  g_mappings[memobj].push_back(setup.address);
  return setup.address;
}

void rtEnqueueCmdLine(cl_command_queue q, cl_event e, cl_mem) {
  RT_INFO("cmdq=%p, event=%p \n", (void*)q, (void*)e);
}

cl_int rtEnqueueReadBuffer(cl_command_queue command_queue, cl_mem buffer, cl_bool blocking_read, size_t offset,
                           size_t size, void* ptr, cl_uint num_events_in_wait_list, const cl_event* event_wait_list,
                           cl_event* event) {
  return _rtEnqueueRW(true, command_queue, buffer, blocking_read, offset, size, ptr, num_events_in_wait_list,
                      event_wait_list, event);
}

cl_int rtEnqueueWriteBuffer(cl_command_queue command_queue, cl_mem buffer, cl_bool blocking_write, size_t offset,
                            size_t size, const void* ptr, cl_uint num_events_in_wait_list,
                            const cl_event* event_wait_list, cl_event* event) {
  return _rtEnqueueRW(false, command_queue, buffer, blocking_write, offset, size, ptr, num_events_in_wait_list,
                      event_wait_list, event);
}

cl_int rtEnqueueReadBufferRect(cl_command_queue command_queue, cl_mem buffer, cl_bool blocking_read,
                               const size_t* buffer_origin, const size_t* host_origin, const size_t* region,
                               size_t buffer_row_pitch, size_t buffer_slice_pitch, size_t host_row_pitch,
                               size_t host_slice_pitch, void* ptr, cl_uint num_events_in_wait_list,
                               const cl_event* event_wait_list, cl_event* event) {
  return _rtEnqueueRWRect(true, command_queue, buffer, blocking_read, buffer_origin, host_origin, region,
                          buffer_row_pitch, buffer_slice_pitch, host_row_pitch, host_slice_pitch, ptr,
                          num_events_in_wait_list, event_wait_list, event);
}

cl_int rtEnqueueWriteBufferRect(cl_command_queue command_queue, cl_mem buffer, cl_bool blocking_write,
                                const size_t* buffer_origin, const size_t* host_origin, const size_t* region,
                                size_t buffer_row_pitch, size_t buffer_slice_pitch, size_t host_row_pitch,
                                size_t host_slice_pitch, const void* ptr, cl_uint num_events_in_wait_list,
                                const cl_event* event_wait_list, cl_event* event) {
  return _rtEnqueueRWRect(false, command_queue, buffer, blocking_write, buffer_origin, host_origin, region,
                          buffer_row_pitch, buffer_slice_pitch, host_row_pitch, host_slice_pitch, ptr,
                          num_events_in_wait_list, event_wait_list, event);
}

void* rtEnqueueMapBuffer(cl_command_queue command_queue, cl_mem buffer, cl_bool blocking_map, cl_map_flags map_flags,
                         size_t offset, size_t size, cl_uint num_events_in_wait_list, const cl_event* event_wait_list,
                         cl_event* event, cl_int* errcode_ret) {
  auto fail = [&](cl_int code) -> void* {
    if (errcode_ret) *errcode_ret = code;
    return nullptr;
  };
  _rt_command_queue* q = rtValidCmdQ(command_queue) ? rtGetCmdQ(command_queue) : nullptr;
  if (!q) return fail(CL_INVALID_COMMAND_QUEUE);
  _rt_mem* mem = rtValidMemobj(buffer) ? rtMemRecord(buffer) : nullptr;
  if (!mem) return fail(CL_INVALID_MEM_OBJECT);
  if (!rtRangeFits(offset, size, mem->size)) return fail(RT_FAIL(CL_INVALID_VALUE, "offset + size is out of the buffer\n"));
  if (q->context != mem->context)
    return fail(RT_FAIL(CL_INVALID_CONTEXT, "buffer and command queue are in different contexts\n"));
  if ((map_flags & CL_MAP_READ) && (mem->flags & RT_HOST_READ_DENIAL))
    return fail(RT_FAIL(CL_INVALID_OPERATION, "the buffer does not allow host reads\n"));
  // On-chip memory is refused whatever map_flags says; a write denial counts only when the caller
  // asks for one of the two kinds of write access.
  if (((map_flags & (CL_MAP_WRITE | CL_MAP_WRITE_INVALIDATE_REGION)) && (mem->flags & RT_HOST_WRITE_DENIAL)) ||
      (mem->flags & RT_ON_CHIP_MEM))
    return fail(RT_FAIL(CL_INVALID_OPERATION, "the buffer does not allow this host mapping\n"));
  cl_int ret = rtCheckEventWaitList(command_queue, num_events_in_wait_list, event_wait_list, blocking_map == CL_TRUE);
  if (ret != CL_SUCCESS) return fail(ret);
  ret = _rtSubBufferCheck(mem);
  if (ret != CL_SUCCESS) return fail(ret);

  // origin is added because the mapped address is computed from the base of the object's memory.
  // The same sum goes to rtEnqueueMap as the offset.
  _rt_cmd_map_buffer rec = {buffer, map_flags, offset + mem->origin, size};
  return rtEnqueueMap(command_queue, buffer, mem, CL_COMMAND_MAP_BUFFER, &rec, sizeof(rec), rec.offset,
                      blocking_map != 0, num_events_in_wait_list, event_wait_list, event, errcode_ret);
}

cl_int rtEnqueueUnmapMemObject(cl_command_queue command_queue, cl_mem memobj, void* mapped_ptr,
                               cl_uint num_events_in_wait_list, const cl_event* event_wait_list, cl_event* event) {
  _rt_command_queue* q;
  _rt_mem* mem;
  cl_int ret = _rtCheckQueueAndMem(command_queue, memobj, &q, &mem);
  if (ret != CL_SUCCESS) return ret;
  if (!mapped_ptr) return RT_FAIL(CL_INVALID_VALUE, "mapped_ptr is NULL\n");
  // Only a mapped object has the host address the range is taken from.
  if (!_rtHasMapping(memobj, mapped_ptr))
    return RT_FAIL(CL_INVALID_VALUE, "mapped_ptr is not a mapping of this object\n");
  uint8_t* base = nullptr;
  // Must choose the base the same way as _rtMapAddress, or addresses handed out by a map would
  // fall out of range. Without a device or dev_mem the base stays null and the call fails below.
  if (mem->flags & CL_MEM_USE_HOST_PTR) {
    base = static_cast<uint8_t*>(mem->dev_mem);
  } else {
    _rt_device* dev = rtGetDevice(q->device);
    if (dev && mem->dev_mem) base = static_cast<uint8_t*>(dev->info->ops.GetDevMemPtr(mem->dev_mem));
  }
  uintptr_t lo = reinterpret_cast<uintptr_t>(base) + mem->origin;
  uintptr_t p = reinterpret_cast<uintptr_t>(mapped_ptr);
  // p < lo is tested before the subtraction, which would otherwise wrap. With lo at 0x1000 and
  // size 256, 0x0FFF fails, 0x1100 passes and 0x1101 fails.
  if (!base || p < lo || p - lo > mem->size) return RT_FAIL(CL_INVALID_VALUE, "mapped_ptr is out of range\n");
  if (q->context != mem->context)
    return RT_FAIL(CL_INVALID_CONTEXT, "memory object and command queue are in different contexts\n");
  ret = rtCheckEventWaitList(command_queue, num_events_in_wait_list, event_wait_list, false);
  if (ret != CL_SUCCESS) return ret;

  _rt_cmd_unmap rec = {memobj, mapped_ptr};
  // The wait, listed and retained fields stay empty: an unmap does not block, and the reference
  // taken by the map still holds the object.
  _rt_host_cmd c = {};
  c.queue = command_queue;
  c.cmd_type = CL_COMMAND_UNMAP_MEM_OBJECT;
  c.args = &rec;
  c.args_size = sizeof(rec);
  c.num_events = num_events_in_wait_list;
  c.wait_list = event_wait_list;
  c.info_line = rtEnqueueCmdLine;
  ret = rtEnqueueHostCmd(c, event);
  // The mapping goes once the command is queued, not once it has run, so a second unmap of an
  // address mapped once is refused from here on. A failed enqueue keeps it, and the unmap can be
  // tried again.
  if (ret == CL_SUCCESS) _rtTakeMapping(memobj, mapped_ptr);
  return ret;
}

cl_int rtEnqueueMigrateMemObjects(cl_command_queue command_queue, cl_uint num_mem_objects, const cl_mem* mem_objects,
                                  cl_mem_migration_flags flags, cl_uint num_events_in_wait_list,
                                  const cl_event* event_wait_list, cl_event* event) {
  if (!rtValidCmdQ(command_queue)) return CL_INVALID_COMMAND_QUEUE;
  _rt_command_queue* q = rtGetCmdQ(command_queue);
  if (!q) return CL_INVALID_COMMAND_QUEUE;
  if (num_mem_objects == 0 || !mem_objects) return RT_FAIL(CL_INVALID_VALUE, "no memory objects\n");
  // The two flags are the bits 1 and 2, so a valid combination is at most 3 and the first refused
  // value is 4.
  if (flags > (CL_MIGRATE_MEM_OBJECT_HOST | CL_MIGRATE_MEM_OBJECT_CONTENT_UNDEFINED))
    return RT_FAIL(CL_INVALID_VALUE, "invalid migration flags\n");
  // Two passes: all handles are validated before any record is read, so a bad handle anywhere in
  // the list wins over a context mismatch earlier in it.
  for (cl_uint i = 0; i < num_mem_objects; ++i)
    if (!rtValidMemobj(mem_objects[i])) return RT_FAIL(CL_INVALID_MEM_OBJECT, "invalid memory object\n");
  for (cl_uint i = 0; i < num_mem_objects; ++i) {
    _rt_mem* mem = rtMemRecord(mem_objects[i]);
    if (!mem || mem->context != q->context)
      return RT_FAIL(CL_INVALID_CONTEXT, "memory object and command queue are in different contexts\n");
  }
  cl_int ret = rtCheckEventWaitList(command_queue, num_events_in_wait_list, event_wait_list, false);
  if (ret != CL_SUCCESS) return ret;
  if (!rtValidContext(q->context)) return CL_INVALID_CONTEXT;

  _rt_cmd_migrate rec = {};
  rec.queue = command_queue;
  rec.num_mem_objects = num_mem_objects;
  // The caller's array need not outlive the call, so the command gets its own copy of the handles,
  // reached through the argument record.
  rec.mem_objects = static_cast<cl_mem*>(rtMemAlloc(sizeof(cl_mem) * num_mem_objects));
  if (!rec.mem_objects) return CL_OUT_OF_HOST_MEMORY;
  rtMemCpy(rec.mem_objects, mem_objects, sizeof(cl_mem) * num_mem_objects);
  rec.flags = flags;
  _rt_host_cmd c = {};
  c.queue = command_queue;
  c.cmd_type = CL_COMMAND_MIGRATE_MEM_OBJECTS;
  c.args = &rec;
  c.args_size = sizeof(rec);
  c.num_events = num_events_in_wait_list;
  c.wait_list = event_wait_list;
  // References are taken entry by entry from the copied list, so a handle listed twice is retained
  // twice.
  c.retained = rec.mem_objects;
  c.num_retained = num_mem_objects;
  c.free_args = _rtMigrateFreeList;
  c.info_line = rtEnqueueCmdLine;
  return rtEnqueueHostCmd(c, event);
}
