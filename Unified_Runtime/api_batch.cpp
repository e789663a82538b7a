// Exported vendor batch functions: batches and batch groups, their events, recording, finalization,
// enqueue and patterns from binaries. The functions that take a batch also take a pattern and
// choose the runtime function by the object's handle type.
#include <stdint.h>
#include <stdlib.h>

#include <cutils/properties.h>

#include <CL/cl_ext_zrv.h>

#include "api_frame.h"
#include "rt_batch.h"
#include "rt_batch_arg.h"
#include "rt_batch_copy.h"
#include "rt_batch_enqueue.h"
#include "rt_batch_finalize.h"
#include "rt_batch_group.h"
#include "rt_event.h"
#include "rt_ndrange_cmd.h"
#include "rt_pattern.h"

namespace {

// 9 the batch call, 10 the pattern call, anything else (NULL included) -500.
template <typename OnBatch, typename OnPattern>
cl_int _rtByBatchKind(cl_batch_zrv obj, OnBatch&& on_batch, OnPattern&& on_pattern) {
  // Batches and patterns share the handle type cl_batch_zrv, so the compiler cannot tell them
  // apart and the choice is made from the object at run time. Only the chosen callable runs, and
  // its result is returned unchanged; for any other handle neither runtime function is entered.
  switch (rtApiHandleType(obj)) {
    case HDL_TYPE_BATCH: return on_batch();
    case HDL_TYPE_PATTERN: return on_pattern();
    default: return CL_INVALID_BATCH_OBJECT_ZRV;
  }
}

cl_int _rtBatchCopy(cl_batch_zrv batch, uint32_t cmd_type, const void* desc, cl_uint n,
                    const cl_batch_event_zrv* list, cl_batch_event_zrv* event, const char* name) {
  // The copy, rectangle copy, fill and caller-described commands all meet here. desc is untyped,
  // so cmd_type is what tells the runtime which structure it points to, and the two must agree:
  // CL_COMMAND_COPY_BUFFER goes with cl_copy_buffer_desc_zrv, CL_COMMAND_COPY_BUFFER_RECT with
  // cl_copy_buffer_4D_desc_zrv and CL_COMMAND_FILL_BUFFER with cl_copy_buffer_fill_desc_zrv.
  return rtBatchCopyBufferAdvance(batch, cmd_type, desc, n, list, event, name);
}

constexpr const char* kSecurityProperty = "ro.vendor.zrv_ozel_security_support";

// Secure binaries are read only where the platform says it supports them; the value is read
// afresh at every call.
cl_int _rtSecureBinaryEnabled() {
  char value[PROPERTY_VALUE_MAX] = {};
  // The default "0" makes a platform that does not define the property count as one without
  // support.
  property_get(kSecurityProperty, value, "0");
  // Only a value that parses to 1 enables the feature. "0" and "2" are refused, and so is "true",
  // since strtol finds no digits in it and returns 0.
  if (strtol(value, nullptr, 10) == 1) return CL_SUCCESS;
  return RT_FAIL_AS("clCreateBatchWithSecureBinaryZRV", CL_INVALID_PATTERN_BINARY_ZRV,
                    "Security Flow is disable on this platform\n");
}

}  // namespace

// ---- Batches -----------------------------------------------------------------------------------
RT_API_EXPORT cl_batch_zrv CL_API_CALL clCreateBatchZRV(cl_context context, cl_device_id device, const char* name,
                                                        const cl_ulong* optimize, cl_int* errcode_ret) {
  // The arguments after the format are handed to the runtime function in this order, so they must
  // follow its parameter list as well as the conversions in the format. The macro also supplies
  // the return statement.
  RT_API_CALL(rtCreateBatch, "%p, %p, %s, %p, %p", context, device, name, optimize, errcode_ret);
}

RT_API_EXPORT cl_int CL_API_CALL clSetBatchPropertyZRV(cl_batch_zrv batch, cl_uint property, size_t value) {
  // RT_API_CALL takes a single callable and passes it the exported arguments, so the choice
  // between batch and pattern is wrapped in a lambda with the same parameters. The functions below
  // that accept both kinds are built the same way.
  auto fn = [](cl_batch_zrv b, cl_uint prop, size_t v) {
    return _rtByBatchKind(
        b, [&] { return rtSetBatchProperty(b, prop, v); }, [&] { return rtSetPatternProperty(b, prop, v); });
  };
  RT_API_CALL(fn, "%p, %u, %zu", batch, property, value);
}

RT_API_EXPORT cl_int CL_API_CALL clGetBatchInfoZRV(cl_batch_zrv batch, cl_uint param_name, size_t param_value_size,
                                                   void* param_value, size_t* param_value_size_ret) {
  // The size and pointer arguments go on untouched, so checking the buffer size and filling in
  // size_ret is left to the runtime query for the object's kind.
  auto fn = [](cl_batch_zrv b, cl_uint param, size_t size, void* value, size_t* size_ret) {
    return _rtByBatchKind(
        b, [&] { return rtGetBatchInfo(b, param, size, value, size_ret); },
        [&] { return rtGetPatternInfo(b, param, size, value, size_ret); });
  };
  RT_API_CALL_TRACED(fn, "%p, 0x%x, %zu, %p, %p", batch, param_name, param_value_size, param_value,
                     param_value_size_ret);
}

RT_API_EXPORT cl_int CL_API_CALL clSetBatchArgZRV(cl_batch_zrv batch, cl_uint arg_id, size_t arg_size,
                                                  const void* arg_value) {
  auto fn = [](cl_batch_zrv b, cl_uint id, size_t size, const void* value) {
    return _rtByBatchKind(
        b, [&] { return rtSetBatchArg(b, id, size, value); }, [&] { return rtSetPatternArg(b, id, size, value); });
  };
  RT_API_CALL(fn, "%p, %u, %zu, %p", batch, arg_id, arg_size, arg_value);
}

RT_API_EXPORT cl_int CL_API_CALL clRetainBatchZRV(cl_batch_zrv batch) {
  // Retain and release must choose by the same handle type, so that a reference taken on a pattern
  // is also dropped on the pattern.
  auto fn = [](cl_batch_zrv b) {
    return _rtByBatchKind(
        b, [&] { return rtRetainBatch(b); }, [&] { return rtRetainPattern(b); });
  };
  RT_API_CALL(fn, "%p", batch);
}

RT_API_EXPORT cl_int CL_API_CALL clReleaseBatchZRV(cl_batch_zrv batch) {
  auto fn = [](cl_batch_zrv b) {
    return _rtByBatchKind(
        b, [&] { return rtReleaseBatch(b); },
        [&] {
          // The implicit batch group is released first because it is looked up through the
          // pattern, and the pattern handle may no longer be usable once rtReleasePattern has
          // dropped a reference.
          const cl_int group = rtReleasePatternImplicitBatchGroup(b);
          // The pattern is released even if the group's release failed. The combined result is
          // CL_SUCCESS, which is 0, only when both calls succeeded: 0 | 0 is 0, while 0 | -500 is
          // -500.
          return group | rtReleasePattern(b);
        });
  };
  RT_API_CALL(fn, "%p", batch);
}

RT_API_EXPORT cl_int CL_API_CALL clFinalizeBatchZRV(cl_batch_zrv batch) {
  // No choice by handle type is made here; the handle goes to rtFinalizeBatch as it is.
  RT_API_CALL(rtFinalizeBatch, "%p", batch);
}

// ---- Recording ---------------------------------------------------------------------------------
RT_API_EXPORT cl_int CL_API_CALL ciBatchNDRangeKernelZRV(cl_batch_zrv batch, cl_kernel kernel, cl_uint work_dim,
                                                         const size_t* num_groups, cl_uint num_events_in_wait_list,
                                                         const cl_batch_event_zrv* event_wait_list,
                                                         cl_batch_event_zrv* event, const char* name) {
  // One dimension of 64-item groups whatever work_dim says; a count whose items overflow a
  // size_t is refused like a missing one.
  auto fn = [](cl_batch_zrv b, cl_kernel k, cl_uint, const size_t* groups, cl_uint n, const cl_batch_event_zrv* list,
               cl_batch_event_zrv* ev, const char* suffix) -> cl_int {
    // The NULL test has to come first because the second test reads groups[0]. With a 64-bit
    // size_t the limit is 2^58 - 1: that many groups make 2^64 - 64 items, which still fits,
    // whereas 2^58 groups would wrap around to 0 items.
    if (!groups || groups[0] > SIZE_MAX / 64) return CL_INVALID_GLOBAL_WORK_SIZE;
    // The caller counts groups but the runtime expects items, hence the factor 64. For example,
    // groups[0] = 3 gives a global size of 192 and a local size of 64, which is 3 groups again. A
    // change to the group size must be made in the limit above, here and in the local size
    // together.
    const size_t global[3] = {groups[0] * 64, 1, 1};
    const size_t local[3] = {64, 1, 1};
    // The dimension is fixed at 1, so entries 1 and 2 of both arrays are only fillers, and the
    // NULL offset starts the range at item 0.
    return rtBatchNDRangeKernel(b, k, 1, nullptr, global, local, n, list, ev, suffix);
  };
  RT_API_CALL(fn, "%p, %p, %u, %p, %u, %p, %p, %p", batch, kernel, work_dim, num_groups, num_events_in_wait_list,
              event_wait_list, event, name);
}

RT_API_EXPORT cl_int CL_API_CALL clBatchNDRangeKernelZRV(cl_batch_zrv batch, cl_kernel kernel, cl_uint work_dim,
                                                         const size_t* global_work_offset,
                                                         const size_t* global_work_size,
                                                         const size_t* local_work_size,
                                                         cl_uint num_events_in_wait_list,
                                                         const cl_batch_event_zrv* event_wait_list,
                                                         cl_batch_event_zrv* event, const char* name) {
  // Dimension, offset and sizes are passed on as the caller gave them, in items and not in groups
  // as in ciBatchNDRangeKernelZRV.
  RT_API_CALL(rtBatchNDRangeKernel, "%p, %p, %u, %p, %p, %p, %u, %p, %p, %p", batch, kernel, work_dim,
              global_work_offset, global_work_size, local_work_size, num_events_in_wait_list, event_wait_list, event,
              name);
}

RT_API_EXPORT cl_int CL_API_CALL clBatchCopyBufferZRV(cl_batch_zrv batch, cl_mem src_buffer, cl_mem dst_buffer,
                                                      size_t src_offset, size_t dst_offset, size_t size,
                                                      cl_uint num_events_in_wait_list,
                                                      const cl_batch_event_zrv* event_wait_list,
                                                      cl_batch_event_zrv* event, const char* name) {
  // The fields are set by position, so their order must follow the structure: kind, DMA engine,
  // buffers, offsets, size. The descriptor is a local and ends with this call, so a pointer to it
  // must not be kept for the later enqueue.
  const cl_copy_buffer_desc_zrv desc{CL_COPY_CMD_DESC_COPY_BUF_ZRV, CL_DMA_EDMA, src_buffer, dst_buffer,
                                     src_offset, dst_offset, size};
  // The unnamed parameters are there because the macro passes on all the exported arguments; their
  // values already travel in desc. Capturing by reference is enough, as the lambda runs before
  // desc goes out of scope.
  auto fn = [&desc](cl_batch_zrv b, cl_mem, cl_mem, size_t, size_t, size_t, cl_uint n,
                    const cl_batch_event_zrv* list, cl_batch_event_zrv* ev, const char* cmd_name) {
    return _rtBatchCopy(b, CL_COMMAND_COPY_BUFFER, &desc, n, list, ev, cmd_name);
  };
  RT_API_CALL(fn, "%p, %p, %p, %zu, %zu, %zu, %u, %p, %p, %s", batch, src_buffer, dst_buffer, src_offset, dst_offset,
              size, num_events_in_wait_list, event_wait_list, event, name);
}

RT_API_EXPORT cl_int CL_API_CALL clBatchCopyBufferRectZRV(
    cl_batch_zrv batch, cl_mem src_buffer, cl_mem dst_buffer, const size_t* src_origin, const size_t* dst_origin,
    const size_t* region, size_t src_row_pitch, size_t src_slice_pitch, size_t dst_row_pitch, size_t dst_slice_pitch,
    cl_uint num_events_in_wait_list, const cl_batch_event_zrv* event_wait_list, cl_batch_event_zrv* event,
    const char* name) {
  // The descriptor is built before the argument check in the lambda, so rtRectCopyDesc also
  // receives the origins and region when the caller left one of them NULL.
  const cl_copy_buffer_4D_desc_zrv desc = rtRectCopyDesc(src_buffer, dst_buffer, src_origin, dst_origin, region,
                                                          src_row_pitch, src_slice_pitch, dst_row_pitch,
                                                          dst_slice_pitch);
  auto fn = [&desc](cl_batch_zrv b, cl_mem, cl_mem, const size_t*, const size_t*, const size_t*, size_t, size_t,
                    size_t, size_t, cl_uint n, const cl_batch_event_zrv* list, cl_batch_event_zrv* ev,
                    const char* cmd_name) -> cl_int {
    // A missing origin or region is refused before anything is recorded. The check sits inside the
    // lambda so that the refusal comes back through RT_API_CALL like any other result.
    if (!desc.src_origin || !desc.dst_origin || !desc.region) return CL_INVALID_VALUE;
    return _rtBatchCopy(b, CL_COMMAND_COPY_BUFFER_RECT, &desc, n, list, ev, cmd_name);
  };
  RT_API_CALL(fn, "%p, %p, %p, %p, %p, %p, %zu, %zu, %zu, %zu, %u, %p, %p, %s", batch, src_buffer, dst_buffer,
              src_origin, dst_origin, region, src_row_pitch, src_slice_pitch, dst_row_pitch, dst_slice_pitch,
              num_events_in_wait_list, event_wait_list, event, name);
}

RT_API_EXPORT cl_int CL_API_CALL clBatchFillBufferZRV(cl_batch_zrv batch, cl_mem buffer, const void* pattern,
                                                      size_t pattern_size, size_t offset, size_t size,
                                                      cl_uint num_events_in_wait_list,
                                                      const cl_batch_event_zrv* event_wait_list,
                                                      cl_batch_event_zrv* event, const char* name) {
  // The order differs from the exported parameters: offset and size come before the pattern and
  // its size. A fill of 64 bytes at offset 16 with a 4-byte pattern is stored as buffer, 16, 64,
  // pattern, 4. Offset, size and pattern_size share one type, so the compiler would not notice if
  // they were swapped.
  const cl_copy_buffer_fill_desc_zrv desc{CL_COPY_CMD_DESC_FILL_ZRV, CL_DMA_EDMA, buffer, offset, size, pattern,
                                          pattern_size};
  auto fn = [&desc](cl_batch_zrv b, cl_mem, const void*, size_t, size_t, size_t, cl_uint n,
                    const cl_batch_event_zrv* list, cl_batch_event_zrv* ev, const char* cmd_name) {
    return _rtBatchCopy(b, CL_COMMAND_FILL_BUFFER, &desc, n, list, ev, cmd_name);
  };
  RT_API_CALL(fn, "%p, %p, %p, %zu, %zu, %zu, %u, %p, %p, %s", batch, buffer, pattern, pattern_size, offset, size,
              num_events_in_wait_list, event_wait_list, event, name);
}

RT_API_EXPORT cl_int CL_API_CALL clBatchCopyBufferAdvanceZRV(cl_batch_zrv batch, cl_uint command_type,
                                                             const void* cmd_desc, cl_uint num_events_in_wait_list,
                                                             const cl_batch_event_zrv* event_wait_list,
                                                             cl_batch_event_zrv* event, const char* name) {
  // Here the caller builds the descriptor and has to match it with command_type; the three
  // functions above show the pairs. No lambda is needed because the parameters of _rtBatchCopy
  // already equal the exported ones.
  RT_API_CALL(_rtBatchCopy, "%p, 0x%x, %p, %u, %p, %p, %s", batch, command_type, cmd_desc, num_events_in_wait_list,
              event_wait_list, event, name);
}

// ---- Batch groups ------------------------------------------------------------------------------
RT_API_EXPORT cl_batch_group_zrv CL_API_CALL clCreateBatchGroupZRV(cl_context context, const char* name,
                                                                   const cl_ulong* properties, cl_int* errcode_ret) {
  RT_API_CALL(rtCreateBatchGroup, "%p, %s, %p, %p", context, name, properties, errcode_ret);
}

RT_API_EXPORT cl_int CL_API_CALL clSetBatchGroupPropertyZRV(cl_batch_group_zrv batch_group, cl_uint property,
                                                            size_t value) {
  RT_API_CALL(rtSetBatchGroupProperty, "%p, %u, %zu", batch_group, property, value);
}

RT_API_EXPORT cl_int CL_API_CALL clAddBatchToBatchGroupZRV(cl_batch_group_zrv batch_group, cl_batch_zrv batch,
                                                           cl_uint num_events_in_wait_list,
                                                           const cl_batch_group_event_zrv* event_wait_list,
                                                           cl_batch_group_event_zrv* event) {
  // The choice depends on the object being added and not on the group, which goes unchanged to
  // whichever runtime function is chosen.
  auto fn = [](cl_batch_group_zrv g, cl_batch_zrv b, cl_uint n, const cl_batch_group_event_zrv* list,
               cl_batch_group_event_zrv* ev) {
    return _rtByBatchKind(
        b, [&] { return rtAddBatchToBatchGroup(g, b, n, list, ev); },
        [&] {
          // The warning does not stop the call: the pattern is still added, and the caller gets
          // the result of that.
          RT_WARN("Not supported yet, Might cause error in some cases!\n");
          return rtAddPatternToBatchGroup(g, b, n, list, ev);
        });
  };
  RT_API_CALL_TRACED(fn, "%p, %p, %u, %p, %p", batch_group, batch, num_events_in_wait_list, event_wait_list, event);
}

RT_API_EXPORT cl_int CL_API_CALL clFinalizeBatchGroupZRV(cl_batch_group_zrv batch_group) {
  RT_API_CALL(rtFinalizeBatchGroup, "%p", batch_group);
}

RT_API_EXPORT cl_int CL_API_CALL clRetainBatchGroupZRV(cl_batch_group_zrv batch_group) {
  RT_API_CALL(rtRetainBatchGroup, "%p", batch_group);
}

RT_API_EXPORT cl_int CL_API_CALL clReleaseBatchGroupZRV(cl_batch_group_zrv batch_group) {
  RT_API_CALL(rtReleaseBatchGroup, "%p", batch_group);
}

// ---- Batch and batch-group events -----------------------------------------------------------------
RT_API_EXPORT cl_int CL_API_CALL clGetBatchEventInfoZRV(cl_batch_event_zrv event, cl_uint param_name,
                                                        size_t param_value_size, void* param_value,
                                                        size_t* param_value_size_ret) {
  // Batch events and batch-group events are separate handle types, each with its own retain and
  // release pair; the information query exists here for batch events only.
  RT_API_CALL(rtGetBatchEventInfo, "%p, 0x%x, %zu, %p, %p", event, param_name, param_value_size, param_value,
              param_value_size_ret);
}

RT_API_EXPORT cl_int CL_API_CALL clRetainBatchEventZRV(cl_batch_event_zrv event) {
  RT_API_CALL(rtRetainBatchEvent, "%p", event);
}

RT_API_EXPORT cl_int CL_API_CALL clReleaseBatchEventZRV(cl_batch_event_zrv event) {
  RT_API_CALL(rtReleaseBatchEvent, "%p", event);
}

RT_API_EXPORT cl_int CL_API_CALL clRetainBatchGroupEventZRV(cl_batch_group_event_zrv event) {
  RT_API_CALL(rtRetainBatchGroupEvent, "%p", event);
}

RT_API_EXPORT cl_int CL_API_CALL clReleaseBatchGroupEventZRV(cl_batch_group_event_zrv event) {
  RT_API_CALL(rtReleaseBatchGroupEvent, "%p", event);
}

// ---- Enqueue -------------------------------------------------------------------------------------
RT_API_EXPORT cl_int CL_API_CALL clEnqueueBatchZRV(cl_command_queue command_queue, cl_batch_zrv batch,
                                                   cl_uint num_events_in_wait_list, const cl_event* event_wait_list,
                                                   cl_event* event) {
  // The wait list and the returned event are ordinary cl_event objects that order the whole batch
  // on the queue, unlike the cl_batch_event_zrv lists used while recording. The handle is passed
  // on without a choice by its type.
  RT_API_CALL(rtEnqueueBatch, "%p, %p, %u, %p, %p", command_queue, batch, num_events_in_wait_list, event_wait_list,
              event);
}

RT_API_EXPORT cl_int CL_API_CALL clEnqueueBatchGroupZRV(cl_command_queue command_queue,
                                                        cl_batch_group_zrv batch_group,
                                                        cl_uint num_events_in_wait_list,
                                                        const cl_event* event_wait_list, cl_event* event) {
  auto fn = [](cl_command_queue q, cl_batch_group_zrv g, cl_uint n, const cl_event* list, cl_event* ev) {
    // The lambda is there to add the last argument, which the exported signature does not have; a
    // caller of this function cannot change it from 0.
    return rtEnqueueBatchGroup(q, g, n, list, ev, 0);
  };
  RT_API_CALL(fn, "%p, %p, %u, %p, %p", command_queue, batch_group, num_events_in_wait_list, event_wait_list, event);
}

// ---- Patterns from binaries ----------------------------------------------------------------------
RT_API_EXPORT cl_batch_zrv CL_API_CALL clCreateBatchWithBinaryZRV(cl_context context, size_t size, const void* binary,
                                                                  const char* name, cl_int* errcode_ret) {
  auto fn = [](cl_context ctx, size_t n, const void* bin, const char* pattern_name, cl_int* err) {
    // The new object is a pattern although it is returned as a cl_batch_zrv. That is why the
    // property, information, argument, retain, release and group functions above look at the
    // handle type before they choose a runtime function.
    return rtCreatePattern(ctx, n, static_cast<const char*>(bin), pattern_name, err);
  };
  RT_API_CALL(fn, "%p, %zu, %p, %s, %p", context, size, binary, name, errcode_ret);
}

RT_API_EXPORT cl_batch_zrv CL_API_CALL clCreateBatchWithSecureBinaryZRV(cl_context context, const void* reserved0,
                                                                        const void* reserved1, size_t size,
                                                                        const void* binary, const char* name,
                                                                        cl_int* errcode_ret) {
  // The two reserved pointers appear in the trace but are dropped here, so a secure binary is
  // created by the same rtCreatePattern call as in clCreateBatchWithBinaryZRV.
  auto fn = [](cl_context ctx, const void*, const void*, size_t n, const void* bin, const char* pattern_name,
               cl_int* err) { return rtCreatePattern(ctx, n, static_cast<const char*>(bin), pattern_name, err); };
  // The platform check is passed separately from the creating function so that it can refuse the
  // call before any of the binary is read.
  RT_API_CALL_CHECKED(_rtSecureBinaryEnabled, fn, "%p, %p, %p, %zu, %p, %s, %p", context, reserved0, reserved1, size,
                      binary, name, errcode_ret);
}
