// Exported kernel, copy and fill enqueue functions: each command is recorded in the queue's
// implicit batch, which is enqueued as a batch group at once. Copy and fill arguments become a
// copy descriptor on the caller's stack before the frame.
#include <stdint.h>

#include <CL/cl_ext_zrv.h>

#include "api_frame.h"
#include "rt_batch_copy.h"
#include "rt_enqueue_implicit.h"

namespace {

// Narrows the runtime call to the nine arguments of the standard entry point, so that the frame
// can log and forward one and the same list.
cl_int _rtEnqueueNDRangeNoSuffix(cl_command_queue q, cl_kernel k, cl_uint dim, const size_t* offset,
                                 const size_t* global, const size_t* local, cl_uint n, const cl_event* list,
                                 cl_event* event) {
  // The suffix is fixed to null and the last argument to 1. The suffix variant passes 0 instead,
  // so a null suffix given by its caller still differs from a call made through here.
  return rtEnqueueNDRangeKernel(q, k, dim, offset, global, local, n, list, event, nullptr, 1);
}

// Takes the suffix as const void*, the type that %p expects, and turns it back into a character
// pointer for the runtime.
cl_int _rtEnqueueNDRangeWithSuffix(cl_command_queue q, cl_kernel k, cl_uint dim, const size_t* offset,
                                   const size_t* global, const size_t* local, cl_uint n, const cl_event* list,
                                   cl_event* event, const void* suffix) {
  return rtEnqueueNDRangeKernel(q, k, dim, offset, global, local, n, list, event, static_cast<const char*>(suffix), 0);
}

}  // namespace

// Goes through the adapter and not straight to rtEnqueueNDRangeKernel, whose two further arguments
// have no counterpart in this signature.
RT_API_EXPORT cl_int CL_API_CALL clEnqueueNDRangeKernel(cl_command_queue command_queue, cl_kernel kernel,
                                                        cl_uint work_dim, const size_t* global_work_offset,
                                                        const size_t* global_work_size, const size_t* local_work_size,
                                                        cl_uint num_events_in_wait_list,
                                                        const cl_event* event_wait_list, cl_event* event) {
  RT_API_CALL(_rtEnqueueNDRangeNoSuffix, "%p, %p, %u, %p, %p, %p, %u, %p, %p", command_queue, kernel, work_dim,
              global_work_offset, global_work_size, local_work_size, num_events_in_wait_list, event_wait_list, event);
}

// suffix comes after event, at the end of the list, so the first nine parameters match those of
// clEnqueueNDRangeKernel.
RT_API_EXPORT cl_int CL_API_CALL clEnqueueNDRangeKernelWithSuffixZRV(
    cl_command_queue command_queue, cl_kernel kernel, cl_uint work_dim, const size_t* global_work_offset,
    const size_t* global_work_size, const size_t* local_work_size, cl_uint num_events_in_wait_list,
    const cl_event* event_wait_list, cl_event* event, const char* suffix) {
  // Without the cast the argument would be a const char*. The entry line prints the suffix as an
  // address and does not read the text.
  RT_API_CALL(_rtEnqueueNDRangeWithSuffix, "%p, %p, %u, %p, %p, %p, %u, %p, %p, %p", command_queue, kernel, work_dim,
              global_work_offset, global_work_size, local_work_size, num_events_in_wait_list, event_wait_list, event,
              static_cast<const void*>(suffix));
}

// Takes a number of groups instead of a global size. Only num_groups[0] is read; further elements
// are ignored even when work_dim is above 1.
RT_API_EXPORT cl_int CL_API_CALL ciEnqueueNDRangeKernelZRV(cl_command_queue command_queue, cl_kernel kernel,
                                                           cl_uint work_dim, const size_t* num_groups,
                                                           cl_uint num_events_in_wait_list,
                                                           const cl_event* event_wait_list, cl_event* event) {
  // 64 work-items per group in one dimension, whatever work_dim says; the group count is read
  // before the frame. A NULL count, or one whose items do not fit a size_t, gives the global size
  // 0, which recording refuses.
  const size_t groups = num_groups ? num_groups[0] : 0;
  // 10 groups give 640 work-items. The bound is tested before multiplying because the product
  // would wrap: with a 64-bit size_t, 2^58 + 1 groups would come out as 64 items, a small launch
  // that looks valid.
  const size_t global[3] = {groups <= SIZE_MAX / 64 ? groups * 64 : 0, 1, 1};
  // Must stay equal to the factor used for the global size, so that the global size divides evenly
  // into groups.
  const size_t local[3] = {64, 1, 1};
  // The unnamed parameters receive work_dim and num_groups, which are in the list only to be
  // logged. Both arrays are captured by reference and live on this stack frame, so the lambda must
  // not outlive the function.
  auto launch = [&global, &local](cl_command_queue q, cl_kernel k, cl_uint, const size_t*, cl_uint n,
                                  const cl_event* list, cl_event* ev) {
    // One dimension and no offset, so only the first element of each size array counts.
    return rtEnqueueNDRangeKernel(q, k, 1, nullptr, global, local, n, list, ev, nullptr, 1);
  };
  RT_API_CALL(launch, "%p, %p, %u, %p, %u, %p, %p", command_queue, kernel, work_dim, num_groups,
              num_events_in_wait_list, event_wait_list, event);
}

// A task has no sizes to convert, and rtEnqueueTask takes the five arguments as they are, so no
// adapter is needed.
RT_API_EXPORT cl_int CL_API_CALL clEnqueueTask(cl_command_queue command_queue, cl_kernel kernel,
                                               cl_uint num_events_in_wait_list, const cl_event* event_wait_list,
                                               cl_event* event) {
  RT_API_CALL(rtEnqueueTask, "%p, %p, %u, %p, %p", command_queue, kernel, num_events_in_wait_list, event_wait_list,
              event);
}

RT_API_EXPORT cl_int CL_API_CALL clEnqueueCopyBuffer(cl_command_queue command_queue, cl_mem src_buffer,
                                                     cl_mem dst_buffer, size_t src_offset, size_t dst_offset,
                                                     size_t size, cl_uint num_events_in_wait_list,
                                                     const cl_event* event_wait_list, cl_event* event) {
  // Filled by position: buffers, then offsets, then size. The last three are size_t, so a wrong
  // order would compile and copy the wrong range.
  const cl_copy_buffer_desc_zrv desc{CL_COPY_CMD_DESC_COPY_BUF_ZRV, CL_DMA_EDMA, src_buffer, dst_buffer,
                                     src_offset, dst_offset, size};
  // Accepts the full logged list but uses only the queue and the event arguments; the rest already
  // sits in desc. That descriptor ends with this function, so recording must take what it needs
  // from it before returning.
  auto copy = [&desc](cl_command_queue q, cl_mem, cl_mem, size_t, size_t, size_t, cl_uint n, const cl_event* list,
                      cl_event* ev) { return rtEnqueueSingleCopyInBatch(q, &desc, CL_COMMAND_COPY_BUFFER, n, list, ev); };
  RT_API_CALL(copy, "%p, %p, %p, %zu, %zu, %zu, %u, %p, %p", command_queue, src_buffer, dst_buffer, src_offset,
              dst_offset, size, num_events_in_wait_list, event_wait_list, event);
}

RT_API_EXPORT cl_int CL_API_CALL clEnqueueCopyBufferRect(cl_command_queue command_queue, cl_mem src_buffer,
                                                         cl_mem dst_buffer, const size_t* src_origin,
                                                         const size_t* dst_origin, const size_t* region,
                                                         size_t src_row_pitch, size_t src_slice_pitch,
                                                         size_t dst_row_pitch, size_t dst_slice_pitch,
                                                         cl_uint num_events_in_wait_list,
                                                         const cl_event* event_wait_list, cl_event* event) {
  // Built ahead of the frame, from the raw origin and region pointers, and thus before the entry
  // line is printed.
  const cl_copy_buffer_4D_desc_zrv desc = rtRectCopyDesc(src_buffer, dst_buffer, src_origin, dst_origin, region,
                                                          src_row_pitch, src_slice_pitch, dst_row_pitch,
                                                          dst_slice_pitch);
  // The ten parameters after the queue up to the wait list count are unnamed except for none being
  // used: they exist so that the signature fits the logged arguments.
  auto copy = [&desc](cl_command_queue q, cl_mem, cl_mem, const size_t*, const size_t*, const size_t*, size_t,
                      size_t, size_t, size_t, cl_uint n, const cl_event* list, cl_event* ev) {
    return rtEnqueueSingleCopyInBatch(q, &desc, CL_COMMAND_COPY_BUFFER_RECT, n, list, ev);
  };
  RT_API_CALL(copy, "%p, %p, %p, %p, %p, %p, %zu, %zu, %zu, %zu, %u, %p, %p", command_queue, src_buffer, dst_buffer,
              src_origin, dst_origin, region, src_row_pitch, src_slice_pitch, dst_row_pitch, dst_slice_pitch,
              num_events_in_wait_list, event_wait_list, event);
}

// The pattern is repeated over the range, so offset and size have to be multiples of pattern_size:
// a 4-byte pattern over 64 bytes is written 16 times.
RT_API_EXPORT cl_int CL_API_CALL clEnqueueFillBuffer(cl_command_queue command_queue, cl_mem buffer,
                                                     const void* pattern, size_t pattern_size, size_t offset,
                                                     size_t size, cl_uint num_events_in_wait_list,
                                                     const cl_event* event_wait_list, cl_event* event) {
  // The descriptor order differs from the parameter order: offset and size come before the pattern
  // and its size. The pattern goes in as the caller's pointer, not as a copy of its bytes.
  const cl_copy_buffer_fill_desc_zrv desc{CL_COPY_CMD_DESC_FILL_ZRV, CL_DMA_EDMA, buffer, offset, size, pattern,
                                          pattern_size};
  // Calls rtEnqueueFillBuffer and not the single copy function used above, hence no command type
  // is given.
  auto fill = [&desc](cl_command_queue q, cl_mem, const void*, size_t, size_t, size_t, cl_uint n,
                      const cl_event* list, cl_event* ev) { return rtEnqueueFillBuffer(q, &desc, n, list, ev); };
  RT_API_CALL(fill, "%p, %p, %p, %zu, %zu, %zu, %u, %p, %p", command_queue, buffer, pattern, pattern_size, offset,
              size, num_events_in_wait_list, event_wait_list, event);
}
