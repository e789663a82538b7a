// Image enqueue commands. The device reports no image support, so each command refuses with -59
// once its own checks have passed; the checks still run in their order. A device that reports
// image support runs them on the host.
#include <stdlib.h>

#include "rt_command_queue.h"
#include "rt_debug.h"
#include "rt_device.h"
#include "rt_enqueue.h"
#include "rt_image.h"
#include "rt_mem.h"
#include "rt_os.h"

namespace {

// These are the types for which a slice pitch has a meaning. The answer decides whether a stored
// slice pitch is accepted, whether a missing one is derived for a read or write, and whether a map
// must be given somewhere to store it.
bool _rtIsArray3D(uint32_t type) {
  return type == CL_MEM_OBJECT_IMAGE3D || type == CL_MEM_OBJECT_IMAGE2D_ARRAY || type == CL_MEM_OBJECT_IMAGE1D_ARRAY;
}

// Folds an invalid handle and a handle without a record into one nullptr, so callers need a single
// test before they answer CL_INVALID_COMMAND_QUEUE.
_rt_command_queue* _rtQueue(cl_command_queue queue) { return rtValidCmdQ(queue) ? rtGetCmdQ(queue) : nullptr; }

// -59 when the device answers CL_DEVICE_IMAGE_SUPPORT with 4 bytes of 0; the query's own error.
cl_int _rtImageSupport(_rt_command_queue* q) {
  // Starting from CL_TRUE and a size of 0 means that a query which succeeds without a full 4-byte
  // answer counts as support; only an explicit zero refuses the command.
  cl_bool support = CL_TRUE;
  size_t got = 0;
  cl_int ret = rtGetDeviceInfo(q->device, CL_DEVICE_IMAGE_SUPPORT, sizeof(support), &support, &got);
  if (ret != CL_SUCCESS) return ret;
  if (got == sizeof(support) && support == CL_FALSE)
    return RT_FAIL(CL_INVALID_OPERATION, "the device does not support images\n");
  return CL_SUCCESS;
}

// The common sequence for an image command past its checks.
cl_int _rtEnqueueImageCmd(cl_command_queue queue, uint32_t cmd_type, const void* rec, size_t size, bool blocking,
                          const cl_mem* objs, uint32_t count, cl_uint num_events, const cl_event* wait_list,
                          cl_event* event, void (*free_args)(void*) = nullptr) {
  // Zeroed first, so any field not set below stays null or 0.
  _rt_host_cmd c = {};
  c.queue = queue;
  c.cmd_type = cmd_type;
  // Each caller builds its record on its own stack, so this pointer is good only until that
  // enqueue function returns.
  c.args = rec;
  c.args_size = size;
  c.num_events = num_events;
  c.wait_list = wait_list;
  c.blocking = blocking;
  // Only the first object becomes wait_mem, so the order of a caller's array matters: both kinds
  // of copy put their source first.
  c.wait_mem = objs ? objs[0] : nullptr;
  // The same array and count serve as the listed and the retained set, so an object of the command
  // is always in both.
  c.listed = objs;
  c.num_listed = count;
  c.retained = objs;
  c.num_retained = count;
  // Stays null unless the command owns memory outside its record, as a fill does with its colour.
  c.free_args = free_args;
  c.info_line = rtEnqueueCmdLine;
  return rtEnqueueHostCmd(c, event);
}

// Frees only the separately allocated colour, not the record that points to it. Clearing the
// pointer makes a second call harmless, because free accepts null.
void _rtFreeFillColor(void* args) {
  _rt_cmd_fill_image* rec = static_cast<_rt_cmd_fill_image*>(args);
  free(rec->fill_color);
  rec->fill_color = nullptr;
}

// Stores three size_t values in the record's 64-bit fields; a null src gives three zeros.
void _rtCopy3(uint64_t* dst, const size_t* src) {
  for (int i = 0; i < 3; ++i) dst[i] = src ? src[i] : 0;
}

}  // namespace

// Checks the image's stored dimensions against the queue's device, then its stored host pitches.
// The outcome of the dimension checks is held in size_ret and returned only at the end, so a bad
// pitch is reported ahead of a bad size. Map is the one image command here that does not call it.
cl_int rtCheckImageSize(cl_mem image, cl_command_queue queue) {
  if (!rtValidCmdQ(queue)) return CL_INVALID_COMMAND_QUEUE;
  if (!rtValidMemobj(image)) return CL_INVALID_MEM_OBJECT;
  _rt_command_queue* q = rtGetCmdQ(queue);
  if (!q) return CL_INVALID_COMMAND_QUEUE;
  _rt_mem* mem = rtMemRecord(image);
  const _cl_img_info* l = mem ? mem->img_info : nullptr;
  // Success of this function therefore proves that img_info is set, and _rtEnqueueRWImage relies
  // on that when it later reads the descriptor without a test.
  if (!l) return RT_FAIL(CL_INVALID_VALUE, "not an image\n");
  cl_int size_ret;
  switch (mem->obj_type) {
    case CL_MEM_OBJECT_IMAGE2D:
      size_ret = rtCheckImage2DSize(l->width, l->height, q->device);
      break;
    case CL_MEM_OBJECT_IMAGE2D_ARRAY:
      size_ret = rtCheckImage2DSize(l->width, l->height, q->device);
      size_ret = rtCheckImageArraySize(l->array_size, q->device);
      break;
    case CL_MEM_OBJECT_IMAGE3D:
      size_ret = rtCheckImage3DSize(l->width, l->height, l->depth, q->device);
      break;
    case CL_MEM_OBJECT_IMAGE1D:
      size_ret = rtCheckImage1DWidth(l->width, q->device);
      break;
    case CL_MEM_OBJECT_IMAGE1D_ARRAY:
      size_ret = rtCheckImage1DWidth(l->width, q->device);
      size_ret = rtCheckImageArraySize(l->array_size, q->device);
      break;
    case CL_MEM_OBJECT_IMAGE1D_BUFFER: {
      _rt_mem* buffer = rtMemRecord(l->buffer);
      if (!buffer || l->width > buffer->size) return RT_FAIL(CL_INVALID_VALUE, "image width exceeds its buffer\n");
      size_ret = CL_SUCCESS;
      break;
    }
    default:
      return RT_FAIL(CL_INVALID_VALUE, "invalid image type\n");
  }
  const size_t row = l->host_row_pitch, slice = l->host_slice_pitch, elem = l->element_size;
  // A stored row pitch of 0 passes; any other must hold whole elements. With 4-byte elements 1024
  // passes and 1022 fails, since it leaves 2 bytes over. Testing elem first keeps the modulo from
  // dividing by zero.
  if (row != 0 && (elem == 0 || row % elem != 0)) return RT_FAIL(CL_INVALID_VALUE, "invalid image row pitch\n");
  if (slice != 0) {
    if (!_rtIsArray3D(mem->obj_type)) return RT_FAIL(CL_INVALID_VALUE, "invalid image slice pitch\n");
    // A slice must hold whole rows. Without a row pitch the tight row stands in: 4-byte elements
    // and a width of 100 give a unit of 400, so a slice pitch of 40000 passes and 40100 fails. An
    // overflowing product becomes 0, which the next test refuses before it can be used as a
    // divisor.
    uint64_t unit = row;
    if (row == 0 && !rtMulU64(elem, l->width, &unit)) unit = 0;
    if (unit == 0 || slice % unit != 0) return RT_FAIL(CL_INVALID_VALUE, "invalid image slice pitch\n");
  }
  return size_ret;
}

// Holds origin and region against limits worked out from the host pitches rather than from the
// stored width. It checks its own pointers and descriptor, so a missing one gives CL_INVALID_VALUE
// instead of a crash.
cl_int rtCheckImageBound(cl_mem image, const size_t* origin, const size_t* region) {
  _rt_mem* mem = rtMemRecord(image);
  const _cl_img_info* l = mem ? mem->img_info : nullptr;
  if (!l || !origin || !region) return CL_INVALID_VALUE;
  // Both values are divisors just below.
  if (l->element_size == 0 || l->host_row_pitch == 0) return CL_INVALID_VALUE;
  const size_t pixels = l->host_row_pitch / l->element_size;
  // Rows per slice: a slice pitch of 65536 over a row pitch of 1024 gives 64. Without a slice
  // pitch the stored height is the limit.
  const size_t rows = l->host_slice_pitch ? l->host_slice_pitch / l->host_row_pitch : l->height;
  // Inverts rtRangeFits, so each condition below reads as a list of failures joined by ||.
  auto out = [](size_t o, size_t r, size_t limit) { return !rtRangeFits(o, r, limit); };
  switch (mem->obj_type) {
    case CL_MEM_OBJECT_IMAGE2D:
    case CL_MEM_OBJECT_IMAGE3D:
    case CL_MEM_OBJECT_IMAGE1D:
    case CL_MEM_OBJECT_IMAGE1D_BUFFER:
      // A height or depth of 0 marks an axis the image does not have, and that axis is then not
      // tested. An image with neither is bounded by its pixels per row alone.
      if (out(origin[0], region[0], pixels) || (l->height != 0 && out(origin[1], region[1], rows)) ||
          (l->depth != 0 && out(origin[2], region[2], l->depth)))
        return CL_INVALID_VALUE;
      return CL_SUCCESS;
    case CL_MEM_OBJECT_IMAGE1D_ARRAY:
      // The layers of a 1D array run along the second axis, so origin[1] and region[1] are held
      // against array_size. The third axis must be exactly one slice at 0.
      if (origin[2] != 0 || region[2] != 1 || out(origin[0], region[0], pixels) ||
          out(origin[1], region[1], l->array_size))
        return CL_INVALID_VALUE;
      return CL_SUCCESS;
    default:
      // A 2D array ends up here, with its layers along the third axis. Other types do not arrive
      // from a read or write, because rtCheckImageSize has refused them by then.
      if (out(origin[0], region[0], pixels) || out(origin[1], region[1], rows) ||
          out(origin[2], region[2], l->array_size))
        return CL_INVALID_VALUE;
      return CL_SUCCESS;
  }
}

// Shared body of read and write. The flag picks the order of the first checks, the access mask and
// the command type; the rest is the same for both. Zero pitches are replaced by computed ones
// before the record is filled, so the recorded row pitch is the one to use as it stands.
static cl_int _rtEnqueueRWImage(bool read, cl_command_queue queue, cl_mem image, cl_bool blocking,
                                const size_t* origin, const size_t* region, size_t row_pitch, size_t slice_pitch,
                                const void* ptr, cl_uint num_events, const cl_event* wait_list, cl_event* event) {
  _rt_command_queue* q = _rtQueue(queue);
  if (!q) return CL_INVALID_COMMAND_QUEUE;
  _rt_mem* mem = rtValidMemRecord(image);
  if (!mem) return CL_INVALID_MEM_OBJECT;
  cl_int ret;
  // The order differs on purpose of the result: with both a bad image and a bad wait list, a read
  // reports the image and a write reports the wait list.
  if (read) {
    if ((ret = rtCheckImageSize(image, queue)) != CL_SUCCESS) return ret;
    if ((ret = rtCheckEventWaitList(queue, num_events, wait_list, blocking == CL_TRUE)) != CL_SUCCESS) return ret;
  } else {
    if ((ret = rtCheckEventWaitList(queue, num_events, wait_list, blocking == CL_TRUE)) != CL_SUCCESS) return ret;
    if ((ret = rtCheckImageSize(image, queue)) != CL_SUCCESS) return ret;
  }
  if (q->context != mem->context) return RT_FAIL(CL_INVALID_CONTEXT, "image and command queue are in different contexts\n");
  if (mem->flags & (read ? RT_READ_DENIED_MASK : RT_WRITE_DENIED_MASK))
    return RT_FAIL(CL_INVALID_OPERATION, "the image does not allow this host access\n");
  if ((ret = _rtImageSupport(q)) != CL_SUCCESS) return ret;

  const _cl_img_info* l = mem->img_info;
  // This check gets the caller's own pitches, zeros included, so it has to come before the zeros
  // are filled in.
  ret = rtCheckImageOperationValue(mem->obj_type, l->element_size, origin, region, row_pitch, slice_pitch);
  if (ret != CL_SUCCESS) return ret;
  uint64_t row = row_pitch, slice = slice_pitch;
  // A pitch of 0 means tightly packed data. For a 3D image with 4-byte elements and a region of
  // 100 x 50 x 3, row becomes 400 and slice 20000. A product that overflows 64 bits is refused
  // rather than wrapped. For types without layers a slice of 0 stays 0.
  if (row == 0 && !rtMulU64(l->element_size, region[0], &row)) return CL_INVALID_VALUE;
  if (slice == 0 && _rtIsArray3D(mem->obj_type) && !rtMulU64(region[1], row, &slice)) return CL_INVALID_VALUE;
  if (!ptr) return CL_INVALID_VALUE;
  if ((ret = rtCheckImageBound(image, origin, region)) != CL_SUCCESS) return ret;
  _rt_cmd_rw_image rec = {};
  rec.image = image;
  _rtCopy3(rec.origin, origin);
  _rtCopy3(rec.region, region);
  rec.row_pitch = row;
  rec.slice_pitch = slice;
  // One record type serves both directions, so its pointer is not const; the cast only lets a
  // write's source be stored in it.
  rec.ptr = const_cast<void*>(ptr);
  return _rtEnqueueImageCmd(queue, read ? CL_COMMAND_READ_IMAGE : CL_COMMAND_WRITE_IMAGE, &rec, sizeof(rec),
                            blocking != 0, &image, 1, num_events, wait_list, event);
}

cl_int rtEnqueueReadImage(cl_command_queue command_queue, cl_mem image, cl_bool blocking_read, const size_t* origin,
                          const size_t* region, size_t row_pitch, size_t slice_pitch, void* ptr,
                          cl_uint num_events_in_wait_list, const cl_event* event_wait_list, cl_event* event) {
  return _rtEnqueueRWImage(true, command_queue, image, blocking_read, origin, region, row_pitch, slice_pitch, ptr,
                           num_events_in_wait_list, event_wait_list, event);
}

cl_int rtEnqueueWriteImage(cl_command_queue command_queue, cl_mem image, cl_bool blocking_write, const size_t* origin,
                           const size_t* region, size_t input_row_pitch, size_t input_slice_pitch, const void* ptr,
                           cl_uint num_events_in_wait_list, const cl_event* event_wait_list, cl_event* event) {
  return _rtEnqueueRWImage(false, command_queue, image, blocking_write, origin, region, input_row_pitch,
                           input_slice_pitch, ptr, num_events_in_wait_list, event_wait_list, event);
}

// The first failing check decides the code: queue, objects, contexts, device support, on-chip
// memory, regions, sizes, overlap, wait list. Moving one changes what a caller sees when several
// things are wrong.
cl_int rtEnqueueCopyImage(cl_command_queue command_queue, cl_mem src_image, cl_mem dst_image, const size_t* src_origin,
                          const size_t* dst_origin, const size_t* region, cl_uint num_events_in_wait_list,
                          const cl_event* event_wait_list, cl_event* event) {
  _rt_command_queue* q = _rtQueue(command_queue);
  if (!q) return CL_INVALID_COMMAND_QUEUE;
  _rt_mem* src = rtValidMemRecord(src_image);
  _rt_mem* dst = rtValidMemRecord(dst_image);
  if (!src || !dst) return CL_INVALID_MEM_OBJECT;
  if (q->context != src->context || q->context != dst->context)
    return RT_FAIL(CL_INVALID_CONTEXT, "images and command queue are in different contexts\n");
  cl_int ret = _rtImageSupport(q);
  if (ret != CL_SUCCESS) return ret;

  // Joining the flags tests both images at once; one on-chip image is enough to refuse the copy.
  if ((src->flags | dst->flags) & RT_ON_CHIP_MEM) return CL_INVALID_OPERATION;
  // One region serves both sides, so it must be valid in each image with that image's own type and
  // origin.
  if (!rtValidImageRegionValue(src->obj_type, src->img_info, src_origin, region) ||
      !rtValidImageRegionValue(dst->obj_type, dst->img_info, dst_origin, region))
    return CL_INVALID_VALUE;
  if ((ret = rtCheckImageSize(src_image, command_queue)) != CL_SUCCESS) return ret;
  if ((ret = rtCheckImageSize(dst_image, command_queue)) != CL_SUCCESS) return ret;
  if (src_image == dst_image && !rtIsImageOverLap(src->obj_type, src_origin, dst_origin, region))
    return CL_MEM_COPY_OVERLAP;
  if ((ret = rtCheckEventWaitList(command_queue, num_events_in_wait_list, event_wait_list, false)) != CL_SUCCESS)
    return ret;
  _rt_cmd_copy_image rec = {};
  rec.src_image = src_image;
  rec.dst_image = dst_image;
  _rtCopy3(rec.src_origin, src_origin);
  _rtCopy3(rec.dst_origin, dst_origin);
  _rtCopy3(rec.region, region);
  cl_mem objs[2] = {src_image, dst_image};
  return _rtEnqueueImageCmd(command_queue, CL_COMMAND_COPY_IMAGE, &rec, sizeof(rec), false, objs, 2,
                            num_events_in_wait_list, event_wait_list, event);
}

// Bytes the region covers in a buffer: pixel count by image type times the element size.
static bool _rtImageRegionBytes(const _rt_mem* image, const size_t* region, uint64_t* bytes) {
  // The type decides how many axes count, so unused region entries do not affect the size. For a
  // 3D image a region of 64 x 32 x 4 is 8192 pixels, or 32768 bytes with 4-byte elements. Each
  // product is checked, and false means that one overflowed.
  uint64_t pixels = region[0];
  switch (image->obj_type) {
    case CL_MEM_OBJECT_IMAGE1D:
    case CL_MEM_OBJECT_IMAGE1D_BUFFER:
      break;
    case CL_MEM_OBJECT_IMAGE2D:
    case CL_MEM_OBJECT_IMAGE1D_ARRAY:
      // A 1D array has its layer count in region[1], so it is counted like a 2D image.
      if (!rtMulU64(pixels, region[1], &pixels)) return false;
      break;
    default:
      if (!rtMulU64(pixels, region[1], &pixels) || !rtMulU64(pixels, region[2], &pixels)) return false;
      break;
  }
  return rtMulU64(pixels, image->img_info->element_size, bytes);
}

// Both directions share these checks. The origin always belongs to the image and the offset to the
// buffer, whichever of them is the source; to_buffer only selects the record, the command type and
// the order of the objects.
static cl_int _rtImageBufferCopy(bool to_buffer, cl_command_queue queue, cl_mem image, cl_mem buffer,
                                 const size_t* origin, const size_t* region, size_t offset, cl_uint num_events,
                                 const cl_event* wait_list, cl_event* event) {
  _rt_command_queue* q = _rtQueue(queue);
  if (!q) return CL_INVALID_COMMAND_QUEUE;
  _rt_mem* img = rtValidMemRecord(image);
  _rt_mem* buf = rtValidMemRecord(buffer);
  if (!img || !buf) return CL_INVALID_MEM_OBJECT;
  if (q->context != img->context || q->context != buf->context)
    return RT_FAIL(CL_INVALID_CONTEXT, "objects and command queue are in different contexts\n");
  // Has to come before _rtImageRegionBytes, which reads region without any test of its own.
  if (!rtValidImageRegionValue(img->obj_type, img->img_info, origin, region))
    return RT_FAIL(CL_INVALID_VALUE, "the region is out of the image\n");
  cl_int ret = _rtImageSupport(q);
  if (ret != CL_SUCCESS) return ret;

  uint64_t bytes = 0;
  // The region lies in the buffer without gaps, so its whole byte count, starting at offset, is
  // held against the buffer's size.
  if (!_rtImageRegionBytes(img, region, &bytes) || !rtRangeFits(offset, bytes, buf->size)) return CL_INVALID_VALUE;
  if ((img->flags | buf->flags) & RT_ON_CHIP_MEM) return CL_INVALID_OPERATION;
  if ((ret = rtCheckImageSize(image, queue)) != CL_SUCCESS) return ret;
  if ((ret = rtCheckEventWaitList(queue, num_events, wait_list, false)) != CL_SUCCESS) return ret;
  if (to_buffer) {
    _rt_cmd_copy_image_to_buffer rec = {};
    rec.src_image = image;
    rec.dst_buffer = buffer;
    _rtCopy3(rec.src_origin, origin);
    _rtCopy3(rec.region, region);
    rec.dst_offset = offset;
    cl_mem objs[2] = {image, buffer};
    return _rtEnqueueImageCmd(queue, CL_COMMAND_COPY_IMAGE_TO_BUFFER, &rec, sizeof(rec), false, objs, 2, num_events,
                              wait_list, event);
  }
  _rt_cmd_copy_buffer_to_image rec = {};
  rec.src_buffer = buffer;
  rec.dst_image = image;
  rec.src_offset = offset;
  _rtCopy3(rec.dst_origin, origin);
  _rtCopy3(rec.region, region);
  // The buffer comes first here because it is the source, the reverse of the branch above.
  cl_mem objs[2] = {buffer, image};
  return _rtEnqueueImageCmd(queue, CL_COMMAND_COPY_BUFFER_TO_IMAGE, &rec, sizeof(rec), false, objs, 2, num_events,
                            wait_list, event);
}

cl_int rtEnqueueCopyImageToBuffer(cl_command_queue command_queue, cl_mem src_image, cl_mem dst_buffer,
                                  const size_t* src_origin, const size_t* region, size_t dst_offset,
                                  cl_uint num_events_in_wait_list, const cl_event* event_wait_list, cl_event* event) {
  return _rtImageBufferCopy(true, command_queue, src_image, dst_buffer, src_origin, region, dst_offset,
                            num_events_in_wait_list, event_wait_list, event);
}

// The image is the destination but still goes in the image position, with dst_origin beside it and
// src_offset describing the buffer.
cl_int rtEnqueueCopyBufferToImage(cl_command_queue command_queue, cl_mem src_buffer, cl_mem dst_image,
                                  size_t src_offset, const size_t* dst_origin, const size_t* region,
                                  cl_uint num_events_in_wait_list, const cl_event* event_wait_list, cl_event* event) {
  return _rtImageBufferCopy(false, command_queue, dst_image, src_buffer, dst_origin, region, src_offset,
                            num_events_in_wait_list, event_wait_list, event);
}

// Failures found here go through the result lambda, which stores the code if the caller wants it
// and returns null. Once rtEnqueueMap is called, errcode_ret is left to that function and no code
// is written here.
void* rtEnqueueMapImage(cl_command_queue command_queue, cl_mem image, cl_bool blocking_map, cl_map_flags map_flags,
                        const size_t* origin, const size_t* region, size_t* image_row_pitch,
                        size_t* image_slice_pitch, cl_uint num_events_in_wait_list, const cl_event* event_wait_list,
                        cl_event* event, cl_int* errcode_ret) {
  auto result = [&](cl_int code) -> void* {
    if (errcode_ret) *errcode_ret = code;
    return nullptr;
  };
  _rt_command_queue* q = _rtQueue(command_queue);
  if (!q) return result(CL_INVALID_COMMAND_QUEUE);
  _rt_mem* mem = rtValidMemRecord(image);
  if (!mem) return result(CL_INVALID_MEM_OBJECT);
  // image_slice_pitch is not part of this test, since it may be null for types without layers; a
  // later check requires it for the others.
  if (!origin || !region || !image_row_pitch) return result(RT_FAIL(CL_INVALID_VALUE, "origin, region or image_row_pitch is NULL\n"));
  if ((map_flags & CL_MAP_READ) && (mem->flags & RT_HOST_READ_DENIAL))
    return result(RT_FAIL(CL_INVALID_OPERATION, "the image does not allow host reads\n"));
  // Mapping to invalidate counts as writing. Only the access asked for is tested, so an image that
  // denies host writes can still be mapped for reading.
  if ((map_flags & (CL_MAP_WRITE | CL_MAP_WRITE_INVALIDATE_REGION)) && (mem->flags & RT_HOST_WRITE_DENIAL))
    return result(RT_FAIL(CL_INVALID_OPERATION, "the image does not allow host writes\n"));
  if (mem->flags & RT_ON_CHIP_MEM) return result(RT_FAIL(CL_INVALID_OPERATION, "on-chip images cannot be mapped\n"));
  if (!image_slice_pitch && _rtIsArray3D(mem->obj_type))
    return result(RT_FAIL(CL_INVALID_VALUE, "image_slice_pitch is NULL\n"));
  cl_int ret = _rtImageSupport(q);
  if (ret != CL_SUCCESS) return result(ret);

  const _cl_img_info* l = mem->img_info;
  if (!rtValidImageRegionValue(mem->obj_type, l, origin, region))
    return result(RT_FAIL(CL_INVALID_VALUE, "the region is out of the image\n"));
  if (q->context != mem->context)
    return result(RT_FAIL(CL_INVALID_CONTEXT, "image and command queue are in different contexts\n"));
  ret = rtCheckEventWaitList(command_queue, num_events_in_wait_list, event_wait_list, blocking_map == CL_TRUE);
  if (ret != CL_SUCCESS) return result(ret);
  // The region's first byte in the image's memory, from its stored pitches.
  const size_t row_step = rtImageRowStep(l, mem->obj_type);
  // With 4-byte elements, a row step of 1024 and a slice pitch of 65536, origin {10, 2, 1} gives
  // 40 + 2048 + 65536 = 67624. The row step is chosen by image type, so it need not equal the
  // stored row pitch. Each product and sum is checked, because a wrapped offset could pass the
  // size test.
  uint64_t x, y, z, offset;
  if (!rtMulU64(origin[0], l->element_size, &x) || !rtMulU64(origin[1], row_step, &y) ||
      !rtMulU64(origin[2], l->host_slice_pitch, &z) || !rtAddU64(x, y, &offset) || !rtAddU64(offset, z, &offset) ||
      offset > mem->size)
    return result(RT_FAIL(CL_INVALID_VALUE, "the region is out of the image\n"));

  _rt_cmd_map_image rec = {};
  rec.image = image;
  rec.map_flags = map_flags;
  _rtCopy3(rec.origin, origin);
  _rtCopy3(rec.region, region);
  rec.row_pitch = l->host_row_pitch;
  // Types without layers report 0, even if the image stores a slice pitch.
  rec.slice_pitch = _rtIsArray3D(mem->obj_type) ? l->host_slice_pitch : 0;
  void* address = rtEnqueueMap(command_queue, image, mem, CL_COMMAND_MAP_IMAGE, &rec, sizeof(rec), offset,
                               blocking_map != 0, num_events_in_wait_list, event_wait_list, event, errcode_ret);
  // The caller's pitches are written only after the map succeeded, so a failed call leaves them
  // untouched.
  if (!address) return nullptr;
  *image_row_pitch = rec.row_pitch;
  if (image_slice_pitch) *image_slice_pitch = rec.slice_pitch;
  return address;
}

cl_int rtEnqueueFillImage(cl_command_queue command_queue, cl_mem image, const void* fill_color, const size_t* origin,
                          const size_t* region, cl_uint num_events_in_wait_list, const cl_event* event_wait_list,
                          cl_event* event) {
  // Tested before the queue, so a null colour is reported even when the queue is invalid too.
  if (!fill_color) return RT_FAIL(CL_INVALID_VALUE, "fill_color is NULL\n");
  _rt_command_queue* q = _rtQueue(command_queue);
  if (!q) return CL_INVALID_COMMAND_QUEUE;
  _rt_mem* mem = rtValidMemRecord(image);
  if (!mem) return CL_INVALID_MEM_OBJECT;
  if (q->context != mem->context) return RT_FAIL(CL_INVALID_CONTEXT, "image and command queue are in different contexts\n");
  // The size check precedes the support check here, unlike in the copies, so a size error is
  // reported even on a device without image support.
  cl_int ret = rtCheckImageSize(image, command_queue);
  if (ret != CL_SUCCESS) return ret;
  if ((ret = _rtImageSupport(q)) != CL_SUCCESS) return ret;

  if (!rtValidImageRegionValue(mem->obj_type, mem->img_info, origin, region)) return CL_INVALID_VALUE;
  if (mem->flags & RT_ON_CHIP_MEM) return CL_INVALID_OPERATION;
  if ((ret = rtCheckEventWaitList(command_queue, num_events_in_wait_list, event_wait_list, false)) != CL_SUCCESS)
    return ret;
  _rt_cmd_fill_image rec = {};
  rec.image = image;
  // A non-blocking command can run after the caller's colour is gone, so it gets its own copy:
  // four channels of 4 bytes. Allocating after the last check means no refused call has to free
  // it, and _rtFreeFillColor goes along with the command to release it.
  rec.fill_color = rtMemAlloc(16);
  if (!rec.fill_color) return CL_OUT_OF_HOST_MEMORY;
  rtMemCpy(rec.fill_color, fill_color, 16);
  _rtCopy3(rec.origin, origin);
  _rtCopy3(rec.region, region);
  return _rtEnqueueImageCmd(command_queue, CL_COMMAND_FILL_IMAGE, &rec, sizeof(rec), false, &image, 1,
                            num_events_in_wait_list, event_wait_list, event, _rtFreeFillColor);
}
