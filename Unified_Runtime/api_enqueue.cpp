// Exported buffer and image enqueue functions.
#include "api_frame.h"
#include "rt_enqueue.h"

// Hands buffer and image transfers, maps and fills to the runtime functions that carry them out.
// The frame macro takes the runtime function, a printf-style format and one argument list that
// serves both the log line and the call, so the order has to suit the format and the runtime
// signature at once. These bodies check no handle, size or wait list and keep no state. The two
// map functions return a pointer instead of a status and therefore carry errcode_ret as an extra
// last argument.
RT_API_EXPORT cl_int CL_API_CALL clEnqueueReadBuffer(cl_command_queue command_queue, cl_mem buffer,
                                                     cl_bool blocking_read, size_t offset, size_t size, void* ptr,
                                                     cl_uint num_events_in_wait_list, const cl_event* event_wait_list,
                                                     cl_event* event) {
  // With offset 64 and size 256 the entry line shows 64, 256 between the blocking flag and the
  // host address. Both are size_t, so swapping them would compile and still log without complaint.
  RT_API_CALL(rtEnqueueReadBuffer, "%p, %p, %d, %zu, %zu, %p, %u, %p, %p", command_queue, buffer, blocking_read,
              offset, size, ptr, num_events_in_wait_list, event_wait_list, event);
}

// The host memory is the source here, hence the const pointer. With blocking_write CL_FALSE the
// caller must leave that memory unchanged until the command has finished; this function takes no
// copy of it.
RT_API_EXPORT cl_int CL_API_CALL clEnqueueWriteBuffer(cl_command_queue command_queue, cl_mem buffer,
                                                      cl_bool blocking_write, size_t offset, size_t size,
                                                      const void* ptr, cl_uint num_events_in_wait_list,
                                                      const cl_event* event_wait_list, cl_event* event) {
  // Same layout as the read call, so the log lines of the two can be compared field by field.
  RT_API_CALL(rtEnqueueWriteBuffer, "%p, %p, %d, %zu, %zu, %p, %u, %p, %p", command_queue, buffer, blocking_write,
              offset, size, ptr, num_events_in_wait_list, event_wait_list, event);
}

// The origins and the region are arrays of three size_t, passed on as pointers. A pitch of 0 is a
// valid input that asks for a tightly packed layout; it is not filled in here but reaches the
// runtime as 0.
RT_API_EXPORT cl_int CL_API_CALL clEnqueueReadBufferRect(
    cl_command_queue command_queue, cl_mem buffer, cl_bool blocking_read, const size_t* buffer_origin,
    const size_t* host_origin, const size_t* region, size_t buffer_row_pitch, size_t buffer_slice_pitch,
    size_t host_row_pitch, size_t host_slice_pitch, void* ptr, cl_uint num_events_in_wait_list,
    const cl_event* event_wait_list, cl_event* event) {
  // Fourteen conversions match fourteen arguments. The four pitches are all size_t, buffer pair
  // first and host pair second; exchanging the pairs would compile yet describe another memory
  // layout.
  RT_API_CALL(rtEnqueueReadBufferRect, "%p, %p, %d, %p, %p, %p, %zu, %zu, %zu, %zu, %p, %u, %p, %p", command_queue,
              buffer, blocking_read, buffer_origin, host_origin, region, buffer_row_pitch, buffer_slice_pitch,
              host_row_pitch, host_slice_pitch, ptr, num_events_in_wait_list, event_wait_list, event);
}

// The order stays buffer first, host second, although the host side is now the source. This
// differs from clEnqueueCopyBufferRect, which goes by source and destination.
RT_API_EXPORT cl_int CL_API_CALL clEnqueueWriteBufferRect(
    cl_command_queue command_queue, cl_mem buffer, cl_bool blocking_write, const size_t* buffer_origin,
    const size_t* host_origin, const size_t* region, size_t buffer_row_pitch, size_t buffer_slice_pitch,
    size_t host_row_pitch, size_t host_slice_pitch, const void* ptr, cl_uint num_events_in_wait_list,
    const cl_event* event_wait_list, cl_event* event) {
  // Origins and region are printed as addresses, so the log tells where the arrays are and not
  // what they hold.
  RT_API_CALL(rtEnqueueWriteBufferRect, "%p, %p, %d, %p, %p, %p, %zu, %zu, %zu, %zu, %p, %u, %p, %p", command_queue,
              buffer, blocking_write, buffer_origin, host_origin, region, buffer_row_pitch, buffer_slice_pitch,
              host_row_pitch, host_slice_pitch, ptr, num_events_in_wait_list, event_wait_list, event);
}

// The return value is the mapped pointer, so a failure can reach the caller as a code only through
// errcode_ret. For a non-blocking map the pointer must not be used before the map command has
// completed.
RT_API_EXPORT void* CL_API_CALL clEnqueueMapBuffer(cl_command_queue command_queue, cl_mem buffer, cl_bool blocking_map,
                                                   cl_map_flags map_flags, size_t offset, size_t size,
                                                   cl_uint num_events_in_wait_list, const cl_event* event_wait_list,
                                                   cl_event* event, cl_int* errcode_ret) {
  // map_flags is a 64-bit bit field and needs %lx; a narrower conversion would not match the
  // argument and would make the formatted output undefined.
  RT_API_CALL(rtEnqueueMapBuffer, "%p, %p, %d, 0x%lx, %zu, %zu, %u, %p, %p, %p", command_queue, buffer, blocking_map,
              map_flags, offset, size, num_events_in_wait_list, event_wait_list, event, errcode_ret);
}

// One function ends both kinds of mapping, since a cl_mem can be a buffer or an image. mapped_ptr
// has to be the address that clEnqueueMapBuffer or clEnqueueMapImage returned for the same object.
RT_API_EXPORT cl_int CL_API_CALL clEnqueueUnmapMemObject(cl_command_queue command_queue, cl_mem memobj,
                                                         void* mapped_ptr, cl_uint num_events_in_wait_list,
                                                         const cl_event* event_wait_list, cl_event* event) {
  // There is no blocking flag: a caller that needs to know when the unmap is done uses the event.
  RT_API_CALL(rtEnqueueUnmapMemObject, "%p, %p, %p, %u, %p, %p", command_queue, memobj, mapped_ptr,
              num_events_in_wait_list, event_wait_list, event);
}

// Two counted arrays are passed: num_mem_objects belongs to mem_objects and
// num_events_in_wait_list to event_wait_list. Both counts are cl_uint, so a mix-up would not be
// caught by the compiler.
RT_API_EXPORT cl_int CL_API_CALL clEnqueueMigrateMemObjects(cl_command_queue command_queue, cl_uint num_mem_objects,
                                                            const cl_mem* mem_objects, cl_mem_migration_flags flags,
                                                            cl_uint num_events_in_wait_list,
                                                            const cl_event* event_wait_list, cl_event* event) {
  // The log gives the number of objects and the address of the array, not the handles in it.
  RT_API_CALL(rtEnqueueMigrateMemObjects, "%p, %u, %p, 0x%lx, %u, %p, %p", command_queue, num_mem_objects,
              mem_objects, flags, num_events_in_wait_list, event_wait_list, event);
}

// Origin and region count pixels, while row_pitch and slice_pitch count bytes in host memory. For
// a 2D image the third region element has to be 1, not 0.
RT_API_EXPORT cl_int CL_API_CALL clEnqueueReadImage(cl_command_queue command_queue, cl_mem image,
                                                    cl_bool blocking_read, const size_t* origin, const size_t* region,
                                                    size_t row_pitch, size_t slice_pitch, void* ptr,
                                                    cl_uint num_events_in_wait_list, const cl_event* event_wait_list,
                                                    cl_event* event) {
  // Here the two pitches follow the region and come before ptr, with no second pair, because the
  // image's own layout is not the caller's concern.
  RT_API_CALL(rtEnqueueReadImage, "%p, %p, %d, %p, %p, %zu, %zu, %p, %u, %p, %p", command_queue, image, blocking_read,
              origin, region, row_pitch, slice_pitch, ptr, num_events_in_wait_list, event_wait_list, event);
}

// The input pitches describe the host memory at ptr and not the image. As with buffer writes, a
// non-blocking call needs that memory to stay unchanged until the command completes.
RT_API_EXPORT cl_int CL_API_CALL clEnqueueWriteImage(cl_command_queue command_queue, cl_mem image,
                                                     cl_bool blocking_write, const size_t* origin,
                                                     const size_t* region, size_t input_row_pitch,
                                                     size_t input_slice_pitch, const void* ptr,
                                                     cl_uint num_events_in_wait_list, const cl_event* event_wait_list,
                                                     cl_event* event) {
  // Eleven arguments in the same order as the image read, with only the direction of the transfer
  // differing.
  RT_API_CALL(rtEnqueueWriteImage, "%p, %p, %d, %p, %p, %zu, %zu, %p, %u, %p, %p", command_queue, image,
              blocking_write, origin, region, input_row_pitch, input_slice_pitch, ptr, num_events_in_wait_list,
              event_wait_list, event);
}

// Source and destination have an origin each but share one region, so a copy can move pixels but
// cannot scale them.
RT_API_EXPORT cl_int CL_API_CALL clEnqueueCopyImage(cl_command_queue command_queue, cl_mem src_image,
                                                    cl_mem dst_image, const size_t* src_origin,
                                                    const size_t* dst_origin, const size_t* region,
                                                    cl_uint num_events_in_wait_list, const cl_event* event_wait_list,
                                                    cl_event* event) {
  // src_origin and dst_origin have the same type and both print as %p; a swap would show up
  // neither in the build nor in the format, only as a copy of the wrong area.
  RT_API_CALL(rtEnqueueCopyImage, "%p, %p, %p, %p, %p, %p, %u, %p, %p", command_queue, src_image, dst_image,
              src_origin, dst_origin, region, num_events_in_wait_list, event_wait_list, event);
}

// The image side is addressed by an origin in pixels, the buffer side by one byte offset. No
// buffer pitch is given, so rows are packed: a region of {8, 2, 1} at 4 bytes per pixel fills 8 *
// 2 * 4 = 64 bytes from dst_offset.
RT_API_EXPORT cl_int CL_API_CALL clEnqueueCopyImageToBuffer(cl_command_queue command_queue, cl_mem src_image,
                                                            cl_mem dst_buffer, const size_t* src_origin,
                                                            const size_t* region, size_t dst_offset,
                                                            cl_uint num_events_in_wait_list,
                                                            const cl_event* event_wait_list, cl_event* event) {
  // The byte offset comes sixth, after the region.
  RT_API_CALL(rtEnqueueCopyImageToBuffer, "%p, %p, %p, %p, %p, %zu, %u, %p, %p", command_queue, src_image,
              dst_buffer, src_origin, region, dst_offset, num_events_in_wait_list, event_wait_list, event);
}

// The mirror of clEnqueueCopyImageToBuffer, but not with the same parameter order: the offset now
// belongs to the source and stands before the origin and region.
RT_API_EXPORT cl_int CL_API_CALL clEnqueueCopyBufferToImage(cl_command_queue command_queue, cl_mem src_buffer,
                                                            cl_mem dst_image, size_t src_offset,
                                                            const size_t* dst_origin, const size_t* region,
                                                            cl_uint num_events_in_wait_list,
                                                            const cl_event* event_wait_list, cl_event* event) {
  // %zu is the fourth conversion here, against the sixth in the opposite direction, so the format
  // string cannot be shared between the two.
  RT_API_CALL(rtEnqueueCopyBufferToImage, "%p, %p, %p, %zu, %p, %p, %u, %p, %p", command_queue, src_buffer,
              dst_image, src_offset, dst_origin, region, num_events_in_wait_list, event_wait_list, event);
}

// image_row_pitch and image_slice_pitch are outputs, unlike the pitches of the read and write
// calls. The caller needs them to step through the mapped memory, as the rows there may be wider
// than the region.
RT_API_EXPORT void* CL_API_CALL clEnqueueMapImage(cl_command_queue command_queue, cl_mem image, cl_bool blocking_map,
                                                  cl_map_flags map_flags, const size_t* origin, const size_t* region,
                                                  size_t* image_row_pitch, size_t* image_slice_pitch,
                                                  cl_uint num_events_in_wait_list, const cl_event* event_wait_list,
                                                  cl_event* event, cl_int* errcode_ret) {
  // The pitches are printed with %p because they are addresses to be filled in by the call, not
  // values known on entry.
  RT_API_CALL(rtEnqueueMapImage, "%p, %p, %d, 0x%lx, %p, %p, %p, %p, %u, %p, %p, %p", command_queue, image,
              blocking_map, map_flags, origin, region, image_row_pitch, image_slice_pitch, num_events_in_wait_list,
              event_wait_list, event, errcode_ret);
}

// fill_color has no size parameter, unlike the pattern of clEnqueueFillBuffer. It points to four
// components whose type, float, signed or unsigned integer, follows from the image's channel data
// type.
RT_API_EXPORT cl_int CL_API_CALL clEnqueueFillImage(cl_command_queue command_queue, cl_mem image,
                                                    const void* fill_color, const size_t* origin, const size_t* region,
                                                    cl_uint num_events_in_wait_list, const cl_event* event_wait_list,
                                                    cl_event* event) {
  // Only the address of the color is logged, as its component type is not known at this level.
  RT_API_CALL(rtEnqueueFillImage, "%p, %p, %p, %p, %p, %u, %p, %p", command_queue, image, fill_color, origin, region,
              num_events_in_wait_list, event_wait_list, event);
}
