// The standard enqueue path of host-executed commands: wait lists, the command records of the
// buffer and image commands, and the range arithmetic their checks and executors share.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <CL/cl.h>

// ---- Command records (zero-filled, held by the command event until its executor frees them) ----
struct _rt_cmd_rw_buffer {
  cl_mem memobj;
  uint64_t size;
  void* ptr;
  uint64_t offset;
};

struct _rt_cmd_rw_buffer_rect {
  cl_mem memobj;
  void* ptr;
  uint64_t buffer_origin[3];
  uint64_t host_origin[3];
  uint64_t region[3];
  // After the defaults were applied.
  uint64_t buffer_row_pitch;
  uint64_t buffer_slice_pitch;
  uint64_t host_row_pitch;
  uint64_t host_slice_pitch;
};

struct _rt_cmd_map_buffer {
  cl_mem memobj;
  uint64_t map_flags;
  uint64_t offset;  // the sub-buffer's origin already added
  uint64_t size;
};

struct _rt_cmd_unmap {
  cl_mem memobj;
  void* mapped_ptr;
};

struct _rt_cmd_migrate {
  cl_command_queue queue;
  uint32_t num_mem_objects;
  cl_mem* mem_objects;  // a copy of the application's list, owned by the record
  uint64_t flags;
};

struct _rt_cmd_rw_image {
  cl_mem image;
  uint64_t origin[3];
  uint64_t region[3];
  uint64_t row_pitch;
  uint64_t slice_pitch;
  void* ptr;
};

struct _rt_cmd_copy_image {
  cl_mem src_image;
  cl_mem dst_image;
  uint64_t src_origin[3];
  uint64_t dst_origin[3];
  uint64_t region[3];
};

struct _rt_cmd_copy_image_to_buffer {
  cl_mem src_image;
  cl_mem dst_buffer;
  uint64_t src_origin[3];
  uint64_t region[3];
  uint64_t dst_offset;
};

struct _rt_cmd_copy_buffer_to_image {
  cl_mem src_buffer;
  cl_mem dst_image;
  uint64_t src_offset;
  uint64_t dst_origin[3];
  uint64_t region[3];
};

struct _rt_cmd_map_image {
  cl_mem image;
  uint64_t map_flags;
  uint64_t origin[3];
  uint64_t region[3];
  uint64_t row_pitch;
  uint64_t slice_pitch;
};

struct _rt_cmd_fill_image {
  cl_mem image;
  void* fill_color;  // a 16-byte copy, a block of its own
  uint64_t origin[3];
  uint64_t region[3];
};

// Host-access masks of the read and write commands: host-read (or host-write) denial and the
// on-chip memories.
constexpr cl_mem_flags RT_READ_DENIED_MASK = 0x300280;
constexpr cl_mem_flags RT_WRITE_DENIED_MASK = 0x300300;
constexpr cl_mem_flags RT_HOST_READ_DENIAL = CL_MEM_HOST_WRITE_ONLY | CL_MEM_HOST_NO_ACCESS;
constexpr cl_mem_flags RT_HOST_WRITE_DENIAL = CL_MEM_HOST_READ_ONLY | CL_MEM_HOST_NO_ACCESS;
constexpr cl_mem_flags RT_ON_CHIP_MEM = 0x300000;

// ---- Range arithmetic, all without wrap-around -------------------------------------------------
// True when [offset, offset + size) lies within [0, total).
inline bool rtRangeFits(uint64_t offset, uint64_t size, uint64_t total) {
  return offset <= total && size <= total - offset;
}

// a * b and a + b into *out; false when the result does not fit 64 bits.
inline bool rtMulU64(uint64_t a, uint64_t b, uint64_t* out) { return !__builtin_mul_overflow(a, b, out); }
inline bool rtAddU64(uint64_t a, uint64_t b, uint64_t* out) { return !__builtin_add_overflow(a, b, out); }

// The geometry of a rectangle copy between a buffer and host memory.
struct _rt_rect_geometry {
  uint64_t buffer_origin[3];
  uint64_t host_origin[3];
  uint64_t region[3];
  uint64_t buffer_row_pitch;
  uint64_t buffer_slice_pitch;
  uint64_t host_row_pitch;
  uint64_t host_slice_pitch;
};

// Applies the pitch defaults (0 means the region's own row and slice) and checks them; -30 for a
// row pitch below region[0], a slice pitch below row pitch x region[1] that is not a multiple of
// the row pitch, or a default that does not fit 64 bits.
cl_int rtRectApplyPitches(_rt_rect_geometry* g);

// 0 when the rectangle's last byte lies inside a buffer of buffer_size bytes and every host
// position it touches can be formed without wrap-around; -30 otherwise.
cl_int rtRectCheckBounds(const _rt_rect_geometry* g, uint64_t buffer_size);

// One past the last host byte, relative to the host pointer (valid after rtRectCheckBounds).
void rtRectHostEnd(const _rt_rect_geometry* g, uint64_t* end);

// Calls row(buffer position, host position, bytes, ctx) for every row of the rectangle, slice by
// slice; a non-zero result stops the walk and is returned. Positions are relative to the buffer
// and the host pointer; the geometry must have passed rtRectCheckBounds.
typedef cl_int (*rt_rect_row_fn)(uint64_t buffer_pos, uint64_t host_pos, uint64_t bytes, void* ctx);
cl_int rtRectForEachRow(const _rt_rect_geometry* g, rt_rect_row_fn row, void* ctx);

// ---- Wait lists ----------------------------------------------------------------------------------
// Validates a wait list for a queue (-57, -36, -34, -14); blocking does not change the result.
cl_int rtCheckEventWaitList(cl_command_queue queue, cl_uint num_events_in_wait_list,
                            const cl_event* event_wait_list, bool blocking);
// Links a new command event with every listed event that has not completed.
cl_int rtSetupWaitList(cl_event event, cl_uint num_events_in_wait_list, const cl_event* event_wait_list);

// ---- The common sequence of a host command -------------------------------------------------------
// One host command after its own checks: the sequence makes the event, copies the record, links
// the wait list, lists and retains the objects, queues the event and, for a blocking command,
// waits for it. Any failure after the event exists undoes every step.
struct _rt_host_cmd {
  cl_command_queue queue;
  uint32_t cmd_type;
  const void* args;  // the filled record, copied into a block the event owns
  size_t args_size;
  cl_uint num_events;
  const cl_event* wait_list;
  bool blocking;
  cl_mem wait_mem;  // the object whose mutex and condition wake a blocking caller
  const cl_mem* listed;  // objects whose pending-command list takes the event
  uint32_t num_listed;
  const cl_mem* retained;  // objects retained for the executor
  uint32_t num_retained;
  // After the event, record and wait list exist (the map's address); a failure undoes all.
  cl_int (*after_setup)(cl_event event, void* args, void* ctx);
  void* ctx;
  // Frees what the record owns besides itself (the migration's object list).
  void (*free_args)(void* args);
  // The command's information line.
  void (*info_line)(cl_command_queue queue, cl_event event, cl_mem memobj);
  cl_mem info_mem;
};

// CL_SUCCESS, or the failing step's code (after the event exists: OR-ed with the undo's codes).
// A blocking command that failed gives -14 when the failure came from its wait list, else its own
// status. The event goes to *event_out when given, also after a failed blocking command.
cl_int rtEnqueueHostCmd(const _rt_host_cmd& cmd, cl_event* event_out);

// ---- Maps ----------------------------------------------------------------------------------------
// The common end of a map command past its checks: the host command with the map's reference
// retained for the mapping, the address (the object's mapped memory plus offset) fixed once the
// event exists, and the mapping recorded for its unmap. The address, or NULL with the code.
struct _rt_mem;
void* rtEnqueueMap(cl_command_queue queue, cl_mem memobj, _rt_mem* mem, uint32_t cmd_type, const void* rec,
                   size_t rec_size, uint64_t offset, bool blocking, cl_uint num_events, const cl_event* wait_list,
                   cl_event* event, cl_int* errcode_ret);

// The information line of the commands without one of their own: "cmdq=%p, event=%p".
void rtEnqueueCmdLine(cl_command_queue queue, cl_event event, cl_mem memobj);

// ---- Buffer commands -----------------------------------------------------------------------------
cl_int rtEnqueueReadBuffer(cl_command_queue command_queue, cl_mem buffer, cl_bool blocking_read, size_t offset,
                           size_t size, void* ptr, cl_uint num_events_in_wait_list, const cl_event* event_wait_list,
                           cl_event* event);
cl_int rtEnqueueWriteBuffer(cl_command_queue command_queue, cl_mem buffer, cl_bool blocking_write, size_t offset,
                            size_t size, const void* ptr, cl_uint num_events_in_wait_list,
                            const cl_event* event_wait_list, cl_event* event);
cl_int rtEnqueueReadBufferRect(cl_command_queue command_queue, cl_mem buffer, cl_bool blocking_read,
                               const size_t* buffer_origin, const size_t* host_origin, const size_t* region,
                               size_t buffer_row_pitch, size_t buffer_slice_pitch, size_t host_row_pitch,
                               size_t host_slice_pitch, void* ptr, cl_uint num_events_in_wait_list,
                               const cl_event* event_wait_list, cl_event* event);
cl_int rtEnqueueWriteBufferRect(cl_command_queue command_queue, cl_mem buffer, cl_bool blocking_write,
                                const size_t* buffer_origin, const size_t* host_origin, const size_t* region,
                                size_t buffer_row_pitch, size_t buffer_slice_pitch, size_t host_row_pitch,
                                size_t host_slice_pitch, const void* ptr, cl_uint num_events_in_wait_list,
                                const cl_event* event_wait_list, cl_event* event);
// The mapped address, or NULL with the code in *errcode_ret.
void* rtEnqueueMapBuffer(cl_command_queue command_queue, cl_mem buffer, cl_bool blocking_map, cl_map_flags map_flags,
                         size_t offset, size_t size, cl_uint num_events_in_wait_list, const cl_event* event_wait_list,
                         cl_event* event, cl_int* errcode_ret);
// mapped_ptr must be an outstanding mapping of memobj.
cl_int rtEnqueueUnmapMemObject(cl_command_queue command_queue, cl_mem memobj, void* mapped_ptr,
                               cl_uint num_events_in_wait_list, const cl_event* event_wait_list, cl_event* event);
// Objects of another context than the queue's are refused (-34).
cl_int rtEnqueueMigrateMemObjects(cl_command_queue command_queue, cl_uint num_mem_objects, const cl_mem* mem_objects,
                                  cl_mem_migration_flags flags, cl_uint num_events_in_wait_list,
                                  const cl_event* event_wait_list, cl_event* event);

// ---- Image commands (refused with -59 after their checks: the device has no image support) -------
cl_int rtEnqueueReadImage(cl_command_queue command_queue, cl_mem image, cl_bool blocking_read, const size_t* origin,
                          const size_t* region, size_t row_pitch, size_t slice_pitch, void* ptr,
                          cl_uint num_events_in_wait_list, const cl_event* event_wait_list, cl_event* event);
cl_int rtEnqueueWriteImage(cl_command_queue command_queue, cl_mem image, cl_bool blocking_write, const size_t* origin,
                           const size_t* region, size_t input_row_pitch, size_t input_slice_pitch, const void* ptr,
                           cl_uint num_events_in_wait_list, const cl_event* event_wait_list, cl_event* event);
cl_int rtEnqueueCopyImage(cl_command_queue command_queue, cl_mem src_image, cl_mem dst_image, const size_t* src_origin,
                          const size_t* dst_origin, const size_t* region, cl_uint num_events_in_wait_list,
                          const cl_event* event_wait_list, cl_event* event);
cl_int rtEnqueueCopyImageToBuffer(cl_command_queue command_queue, cl_mem src_image, cl_mem dst_buffer,
                                  const size_t* src_origin, const size_t* region, size_t dst_offset,
                                  cl_uint num_events_in_wait_list, const cl_event* event_wait_list, cl_event* event);
cl_int rtEnqueueCopyBufferToImage(cl_command_queue command_queue, cl_mem src_buffer, cl_mem dst_image,
                                  size_t src_offset, const size_t* dst_origin, const size_t* region,
                                  cl_uint num_events_in_wait_list, const cl_event* event_wait_list, cl_event* event);
void* rtEnqueueMapImage(cl_command_queue command_queue, cl_mem image, cl_bool blocking_map, cl_map_flags map_flags,
                        const size_t* origin, const size_t* region, size_t* image_row_pitch,
                        size_t* image_slice_pitch, cl_uint num_events_in_wait_list, const cl_event* event_wait_list,
                        cl_event* event, cl_int* errcode_ret);
cl_int rtEnqueueFillImage(cl_command_queue command_queue, cl_mem image, const void* fill_color, const size_t* origin,
                          const size_t* region, cl_uint num_events_in_wait_list, const cl_event* event_wait_list,
                          cl_event* event);
// -36, -38, the image's size checks and its pitch rules (-30).
cl_int rtCheckImageSize(cl_mem image, cl_command_queue queue);
// -30 when the region lies outside the image's stored pitches and sizes.
cl_int rtCheckImageBound(cl_mem image, const size_t* origin, const size_t* region);
