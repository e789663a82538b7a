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
