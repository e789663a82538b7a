// Image objects: the descriptor checks, creation, the format and image queries, and what an
// image gives up at its final release.
#include <stdlib.h>
#include <string.h>

#include "rt_context.h"
#include "rt_debug.h"
#include "rt_handle.h"
#include "rt_image.h"
#include "rt_info.h"
#include "rt_mem.h"
#include "rt_os.h"

namespace {

// Creates image objects, answers queries about them and gives up what an image holds at its end.
// rtCreateImage checks its arguments, then builds a record step by step and notes finished steps
// in an ImageBuild, from which _rtFailImage knows what to undo. The descriptor checks have to run
// before the layout is computed, because rtCalculateImageParameters does not test its products for
// overflow. The resulting _cl_img_info hangs on the record, where rtGetImageInfo reads it and
// rtReleaseImageParts frees it and drops the reference on a shared buffer.
inline void setErr(cl_int* errcode_ret, cl_int code) {
  if (errcode_ret) *errcode_ret = code;
}

// The record of a registered buffer or sub-buffer, else NULL.
_rt_mem* _rtBufferRecord(cl_mem mem) {
  // A registered image is turned away as well, since only a buffer can lend its memory to a 1-D
  // buffer image.
  _rt_mem* rec = rtValidMemRecord(mem);
  return rec && rec->obj_type == CL_MEM_OBJECT_BUFFER ? rec : nullptr;
}

// Only these types use image_array_size; for the others rtCalculateImageParameters stores 0.
bool _rtIsArrayType(uint32_t type) {
  return type == CL_MEM_OBJECT_IMAGE2D_ARRAY || type == CL_MEM_OBJECT_IMAGE1D_ARRAY;
}

// Every size the layout of this descriptor computes, without wrapping around.
bool _rtImageSizesFit(const cl_image_desc* d, size_t elem_size) {
  // v receives products that are thrown away; what counts is whether the multiplication
  // overflowed.
  size_t row_bytes, rows, v;
  if (__builtin_mul_overflow(d->image_width, elem_size, &row_bytes)) return false;
  if (row_bytes > SIZE_MAX - 15) return false;
  // This bound covers both row pitches the layout may pick, the width rounded up to 16 bytes and
  // the descriptor's own. Ten 4-byte elements give 40 + 15 = 55, above the aligned 48; a
  // descriptor pitch of 64 raises the bound to 64.
  const size_t row = (row_bytes + 15) > d->image_row_pitch ? row_bytes + 15 : d->image_row_pitch;
  // The most rows any layout holds: height x depth or height x array size.
  const size_t height = d->image_height ? d->image_height : 1;
  // One value stands for depth and array size, and 0 becomes 1 so that the products below still
  // test a single plane.
  size_t planes = d->image_depth > d->image_array_size ? d->image_depth : d->image_array_size;
  if (planes == 0) planes = 1;
  if (__builtin_mul_overflow(height, planes, &rows)) return false;
  if (__builtin_mul_overflow(rows, row, &v)) return false;
  if (__builtin_mul_overflow(planes, d->image_slice_pitch, &v)) return false;
  // The vendor order's width x height x 3.
  if (__builtin_mul_overflow(d->image_width, height, &v) || __builtin_mul_overflow(v, size_t{3}, &v)) return false;
  return true;
}

// The checks the vendor order keeps although it skips the descriptor rules: the type, the
// buffer of a 1-D buffer image, sizes that are not zero and a layout that does not overflow.
bool _rtValidVendorImageDesc(const cl_image_desc* d, size_t elem_size) {
  // Device limits, pitches and mip levels are not looked at here, unlike in rtValidImageDesc.
  const uint32_t type = d->image_type;
  if (!rtIsImageType(type)) return false;
  if (type == CL_MEM_OBJECT_IMAGE1D_BUFFER && !_rtBufferRecord(d->buffer)) return false;
  if (d->image_width == 0) return false;
  if ((type == CL_MEM_OBJECT_IMAGE2D || type == CL_MEM_OBJECT_IMAGE3D || type == CL_MEM_OBJECT_IMAGE2D_ARRAY) &&
      d->image_height == 0)
    return false;
  if (type == CL_MEM_OBJECT_IMAGE3D && d->image_depth == 0) return false;
  if (_rtIsArrayType(type) && d->image_array_size == 0) return false;
  return _rtImageSizesFit(d, elem_size);
}

// An image on its way in or out, with what has been done to it.
struct ImageBuild {
  _rt_mem* mem = nullptr;
  // What the application receives as its cl_mem; it carries the handle of the record.
  _cl_mem* cell = nullptr;
  bool registered = false;
  // The mutex and the condition variable exist and have to be destroyed.
  bool sync_made = false;
  bool host_copy = false;    // dev_mem holds a host copy this image owns
  bool buffer_held = false;  // a reference on the buffer of a 1-D buffer image
  // The context's list of memory objects holds the image.
  bool listed = false;
  bool hashed = false;
};

// Takes the image out of the hash, the context and the handle table before anything in it is
// freed, then returns NULL so that callers can return the result directly. When the first
// allocations fail, mem may still be NULL; no flag is set by then, so the steps that read the
// record are skipped.
cl_mem _rtFailImage(ImageBuild& b, cl_int code, cl_int* errcode_ret) {
  cl_mem api = reinterpret_cast<cl_mem>(b.cell);
  _rt_mem* mem = b.mem;
  if (b.hashed) rtDeleteMemHash(api);
  if (b.listed) rtContextRemoveMemobj(mem->context, api);
  if (b.registered) rtReleaseHandle(mem->handle);
  if (b.buffer_held) rtReleaseMemObject(mem->parent);
  if (mem) {
    if (b.sync_made) {
      RT_MUTEX_DESTROY(&mem->mutex);
      RT_COND_DESTROY(&mem->cond);
    }
    // With CL_MEM_USE_HOST_PTR or a shared buffer, dev_mem belongs to someone else and host_copy
    // stays false.
    if (b.host_copy) free(mem->dev_mem);
    // Freed directly and not through rtReleaseImageParts, which would release the buffer a second
    // time.
    free(mem->img_info);
    rtFreeMemBlock(mem);
  }
  setErr(errcode_ret, code);
  return nullptr;
}

}  // namespace

// ---- Descriptor rules ------------------------------------------------------------------------

bool rtValidImageDesc(const cl_image_desc* desc, const void* host_ptr, size_t elem_size, cl_device_id device) {
  // An element size of 0 means the format tables do not know the order or the type. It would also
  // be the divisor of the row pitch test below.
  if (!desc || elem_size == 0) return false;
  const uint32_t type = desc->image_type;
  if (!rtIsImageType(type)) return false;
  if (desc->num_mip_levels != 0 || desc->num_samples != 0) return false;

  const size_t w = desc->image_width, h = desc->image_height;
  // A buffer goes with the 1-D buffer type alone, and the switch below refuses that type when it
  // comes without one.
  if (desc->buffer) {
    if (type != CL_MEM_OBJECT_IMAGE1D_BUFFER) return false;
    if (!_rtBufferRecord(desc->buffer)) return false;
    if (rtCheckImage1DBufferSize(w, device) != CL_SUCCESS) return false;
  } else {
    cl_int rc = CL_SUCCESS;
    switch (type) {
      case CL_MEM_OBJECT_IMAGE1D:
      case CL_MEM_OBJECT_IMAGE1D_ARRAY: rc = rtCheckImage1DWidth(w, device); break;
      case CL_MEM_OBJECT_IMAGE1D_BUFFER: return false;
      case CL_MEM_OBJECT_IMAGE3D:
        if (desc->image_depth == 0) return false;
        rc = rtCheckImage3DSize(w, h, desc->image_depth, device);
        break;
      // 2-D images and 2-D arrays share the 2-D limits; the number of layers is checked after the
      // switch.
      default: rc = rtCheckImage2DSize(w, h, device); break;
    }
    // A limit that could not be read refuses the descriptor too, since the check functions hand
    // back the query's error.
    if (rc != CL_SUCCESS) return false;
  }
  if (_rtIsArrayType(type)) {
    if (desc->image_array_size == 0) return false;
    if (rtCheckImageArraySize(desc->image_array_size, device) != CL_SUCCESS) return false;
  }

  const size_t row = desc->image_row_pitch, slice = desc->image_slice_pitch;
  if (row % elem_size != 0) return false;
  size_t row_bytes;
  if (__builtin_mul_overflow(w, elem_size, &row_bytes)) return false;
  const bool tall = type == CL_MEM_OBJECT_IMAGE3D || type == CL_MEM_OBJECT_IMAGE2D_ARRAY;
  size_t need;
  // A slice pitch needs a type with slices and host memory to describe. It must be a whole number
  // of rows and hold a full slice: for 10 x 8 elements of 4 bytes at a row pitch of 48, 384
  // passes, while 400 leaves a remainder of 16 and fails.
  if (slice) {
    if (!tall && type != CL_MEM_OBJECT_IMAGE1D_ARRAY) return false;
    if (!host_ptr) return false;
    if (row) {
      if (slice % row != 0 || row < row_bytes) return false;
      if (tall && (__builtin_mul_overflow(h, row, &need) || slice < need)) return false;
      if (type == CL_MEM_OBJECT_IMAGE1D_ARRAY && (slice < row || slice < row_bytes)) return false;
    } else {
      // Without a row pitch the rows count as packed, so row_bytes takes its place; the zero test
      // comes first because it is the divisor.
      if (row_bytes == 0 || slice % row_bytes != 0) return false;
      if (tall && (__builtin_mul_overflow(row_bytes, h, &need) || slice < need)) return false;
    }
  } else if (host_ptr) {
    if (row && row < row_bytes) return false;
  } else if (row) {
    // A row pitch describes host memory, so without a host pointer it has nothing to apply to.
    return false;
  }
  return _rtImageSizesFit(desc, elem_size);
}

// ---- Creation --------------------------------------------------------------------------------

cl_mem rtCreateImage(cl_context context, cl_mem_flags flags, const cl_image_format* format,
                     const cl_image_desc* desc, void* host_ptr, cl_int* errcode_ret) {
  if (!rtValidContext(context)) {
    setErr(errcode_ret, CL_INVALID_CONTEXT);
    return nullptr;
  }
  _rt_context* ctx = rtGetContextObj(context);
  if (!ctx) {
    setErr(errcode_ret, CL_INVALID_CONTEXT);
    return nullptr;
  }
  const cl_mem_flags host_flags = CL_MEM_USE_HOST_PTR | CL_MEM_COPY_HOST_PTR;
  // These checks read the descriptor's type, so a NULL desc skips them and is refused only after
  // the format checks. A host pointer must come with CL_MEM_USE_HOST_PTR or CL_MEM_COPY_HOST_PTR,
  // and those flags must come with a host pointer.
  if (desc) {
    const bool bad_flags = (flags & ~RT_IMAGE_FLAGS_MASK) != 0 ||
                           // A 1-D buffer image takes its memory from its buffer: no host pointer flag.
                           (desc->image_type == CL_MEM_OBJECT_IMAGE1D_BUFFER && (flags & RT_MEM_HOST_PTR_MASK)) ||
                           (host_ptr != nullptr) != ((flags & host_flags) != 0);
    if (bad_flags) {
      setErr(errcode_ret, CL_INVALID_VALUE);
      return nullptr;
    }
  }
  if (!format) {
    setErr(errcode_ret, CL_INVALID_IMAGE_FORMAT_DESCRIPTOR);
    return nullptr;
  }
  const bool vendor = format->image_channel_order == CL_YUV420_SEMIPLANAR_ZRV;
  if (!vendor) {
    if (!rtValidImageFormat(format)) {
      setErr(errcode_ret, CL_INVALID_IMAGE_FORMAT_DESCRIPTOR);
      return nullptr;
    }
    // A well-formed pair can still be missing from the table: CL_ARGB with CL_UNORM_INT8 passes
    // the check above and ends here, with a different error code.
    if (!rtIsSupportedImageFormat(format)) {
      setErr(errcode_ret, CL_IMAGE_FORMAT_NOT_SUPPORTED);
      return nullptr;
    }
  }
  if (!desc) {
    setErr(errcode_ret, CL_INVALID_IMAGE_DESCRIPTOR);
    return nullptr;
  }
  const size_t elem_size = rtGetImageElementSize(format);
  // The size limits are those of the context's first device.
  cl_device_id device = ctx->num_devices ? ctx->devices[0] : nullptr;
  const bool desc_ok =
      vendor ? _rtValidVendorImageDesc(desc, elem_size) : rtValidImageDesc(desc, host_ptr, elem_size, device);
  if (!desc_ok) {
    setErr(errcode_ret, CL_INVALID_IMAGE_DESCRIPTOR);
    return nullptr;
  }
  if ((flags & CL_MEM_USE_HOST_PTR) && (flags & (CL_MEM_ALLOC_HOST_PTR | CL_MEM_COPY_HOST_PTR))) {
    setErr(errcode_ret, CL_INVALID_VALUE);
    return nullptr;
  }

  ImageBuild b;
  b.mem = rtAllocMemBlock(&b.cell);
  if (b.mem) b.mem->img_info = static_cast<_cl_img_info*>(rtMemAlloc(sizeof(_cl_img_info)));
  if (!b.mem || !b.mem->img_info) return _rtFailImage(b, CL_OUT_OF_HOST_MEMORY, errcode_ret);
  _rt_mem* mem = b.mem;
  // _rtFailImage reads the context from the record when it takes the image off the context's list.
  mem->context = context;
  const uint64_t handle = rtAllocateHandle(mem, HDL_TYPE_MEM_OBJ);
  if (handle == RT_INVALID_HANDLE) return _rtFailImage(b, CL_OUT_OF_RESOURCES, errcode_ret);
  mem->handle = handle;
  b.cell->handle = handle;
  b.registered = true;

  const uint32_t type = desc->image_type;
  _cl_img_info* info = mem->img_info;
  rtCalculateImageParameters(info, desc, elem_size, flags);
  info->format = *format;
  // The record is fetched for its size, flags and memory. Without a buffer, the vendor order needs
  // one and a half bytes per pixel, multiplied before the division: 640 x 480 x 3 = 921600, halved
  // to 460800.
  _rt_mem* buffer = type == CL_MEM_OBJECT_IMAGE1D_BUFFER ? _rtBufferRecord(desc->buffer) : nullptr;
  // A 1-D buffer image is as large as the memory it shares, whatever its order.
  if (buffer)
    info->total_size = buffer->size;
  else if (vendor)
    info->total_size = info->width * info->height * 3 / 2;

  // Memory that already exists, a buffer's or the application's, is ready at once. Other images
  // switch to RT_MEM_DEV_ALLOC below, even when they hold a host copy.
  uint32_t state = RT_MEM_DEV_READY;
  if (type == CL_MEM_OBJECT_IMAGE1D_BUFFER) {
    // Its memory is the buffer's.
  } else if (flags & CL_MEM_USE_HOST_PTR) {
    mem->dev_mem = host_ptr;
  } else {
    state = RT_MEM_DEV_ALLOC;
    if (flags & CL_MEM_COPY_HOST_PTR) {
      void* copy = rtMemAllocAlign(info->total_size);
      if (!copy) return _rtFailImage(b, CL_OUT_OF_RESOURCES, errcode_ret);
      mem->dev_mem = copy;
      b.host_copy = true;
      if (vendor) {
        // Vendor data is taken as one block of total_size bytes, without regard to pitches.
        memcpy(copy, host_ptr, info->total_size);
        info->host_row_pitch = info->width;
      } else {
        // Row padding goes to the device too: zero rather than whatever the allocator left.
        rtMemSet(copy, 0, info->total_size);
        // The source is read by the host pitches, so these may be replaced only afterwards. Packed
        // rows of five 4-byte elements come in 20 bytes apart and lie 32 bytes apart in the copy.
        rtMemcpy_Texture(copy, host_ptr, elem_size, info, type);
        // The copy is in the device layout now; both pitches follow it.
        info->host_row_pitch = info->dev_row_pitch;
        info->host_slice_pitch = info->dev_slice_pitch;
      }
    }
  }

  // A 1-D buffer image is left out because it takes access flags from its buffer below.
  if (flags == 0 && type != CL_MEM_OBJECT_IMAGE1D_BUFFER) flags = CL_MEM_READ_WRITE;
  if (buffer) {
    if ((flags & RT_MEM_DEVICE_ACCESS_MASK) != RT_MEM_DEVICE_ACCESS_MASK)
      flags = (flags & ~RT_MEM_DEVICE_ACCESS_MASK) | (buffer->flags & RT_MEM_DEVICE_ACCESS_MASK);
    if ((flags & RT_MEM_HOST_ACCESS_MASK) != RT_MEM_HOST_ACCESS_MASK)
      flags = (flags & ~RT_MEM_HOST_ACCESS_MASK) | (buffer->flags & RT_MEM_HOST_ACCESS_MASK);
    // The image's own flags cannot contain these bits, as the first flag check refuses them for
    // this type.
    flags |= buffer->flags & RT_MEM_HOST_PTR_MASK;
    mem->dev_mem = buffer->dev_mem;
    // _rtFailImage releases the buffer through parent and rtReleaseImageParts through
    // info->buffer; both name the one reference taken below.
    mem->parent = desc->buffer;
    info->buffer = desc->buffer;
    // The image reads and writes the buffer's memory: it keeps the buffer alive.
    cl_int rc = rtRetainMemObject(desc->buffer);
    if (rc != CL_SUCCESS) return _rtFailImage(b, rc, errcode_ret);
    // Set after the retain has succeeded, or a failure would drop a reference this image never
    // took.
    b.buffer_held = true;
  }

  // The record is filled in before the context's list and the hash can lead anyone to it.
  mem->ref_cnt = 1;
  mem->obj_type = type;
  mem->flags = flags;
  mem->size = info->total_size;
  mem->host_ptr = host_ptr;
  // 0 is a valid file descriptor, so -1 stands for none.
  mem->dmabuf_fd = -1;
  mem->dev_state = state;
  RT_MUTEX_INIT(&mem->mutex);
  RT_COND_INIT(&mem->cond);
  b.sync_made = true;

  cl_mem api = reinterpret_cast<cl_mem>(b.cell);
  cl_int rc = rtContextAddMemobj(context, api, nullptr);
  if (rc != CL_SUCCESS) return _rtFailImage(b, rc, errcode_ret);
  b.listed = true;
  if (rtInsertMemHash(api) != 0) return _rtFailImage(b, CL_OUT_OF_RESOURCES, errcode_ret);
  b.hashed = true;
  // Retaining the context comes last: nothing after it can fail, so _rtFailImage needs no flag for
  // this reference.
  rc = rtRetainContext(context);
  if (rc != CL_SUCCESS) return _rtFailImage(b, rc, errcode_ret);
  setErr(errcode_ret, CL_SUCCESS);
  return api;
}

void rtReleaseImageParts(_rt_mem* mem) {
  if (!mem || !mem->img_info) return;
  // The buffer is read before img_info goes away and released at the very end. Clearing img_info
  // makes a second call return at once, so the reference is dropped once.
  cl_mem buffer = mem->obj_type == CL_MEM_OBJECT_IMAGE1D_BUFFER ? mem->img_info->buffer : nullptr;
  free(mem->img_info);
  mem->img_info = nullptr;
  if (buffer) rtReleaseMemObject(buffer);
}

// ---- Queries ---------------------------------------------------------------------------------

cl_int rtGetSupportedImageFormats(cl_context context, cl_mem_flags flags, cl_mem_object_type image_type,
                                  cl_uint num_entries, cl_image_format* formats, cl_uint* num_image_formats) {
  if (!rtValidContext(context)) return CL_INVALID_CONTEXT;
  if (!rtIsImageType(image_type)) return CL_INVALID_VALUE;
  if (flags & ~RT_IMAGE_FLAGS_MASK) return CL_INVALID_VALUE;
  if (num_entries == 0 && formats) return CL_INVALID_VALUE;
  // Type and flags are checked but do not narrow the list. With formats NULL the full count comes
  // back, so a caller can size its array and ask again.
  cl_uint count = RT_SUPPORTED_IMAGE_FORMAT_COUNT;
  if (formats) {
    if (num_entries < count) count = num_entries;
    memcpy(formats, rtSupportedImageFormats(), count * sizeof(cl_image_format));
  }
  if (num_image_formats) *num_image_formats = count;
  return CL_SUCCESS;
}

cl_int rtGetImageInfo(cl_mem image, cl_image_info param_name, size_t param_value_size, void* param_value,
                      size_t* param_value_size_ret) {
  _rt_mem* rec = rtValidMemRecord(image);
  // Buffers have valid records too, so the type is tested before the image fields are used.
  if (!rec || !rtIsImageType(rec->obj_type) || !rec->img_info) return CL_INVALID_MEM_OBJECT;
  const _cl_img_info& info = *rec->img_info;
  // The answer's size follows the type of the field passed in, so changing a field's type in
  // _cl_img_info changes what the application receives.
  auto answer = [&](const auto& v) {
    return rtAnswerInfo(&v, sizeof(v), param_value_size, param_value, param_value_size_ret);
  };
  switch (param_name) {
    case CL_IMAGE_FORMAT: return answer(info.format);
    case CL_IMAGE_ELEMENT_SIZE: return answer(info.element_size);
    // After a copy in rtCreateImage this is no longer the pitch the application passed, but the
    // one of the stored copy.
    case CL_IMAGE_ROW_PITCH: return answer(info.host_row_pitch);
    case CL_IMAGE_SLICE_PITCH: return answer(info.host_slice_pitch);
    case CL_IMAGE_WIDTH: return answer(info.width);
    case CL_IMAGE_HEIGHT: return answer(info.height);
    case CL_IMAGE_DEPTH: return answer(info.depth);
    case CL_IMAGE_ARRAY_SIZE: return answer(info.array_size);
    case CL_IMAGE_BUFFER: return answer(info.buffer);
    case CL_IMAGE_NUM_MIP_LEVELS:
    case CL_IMAGE_NUM_SAMPLES: return answer(cl_uint{0});
    default: return CL_INVALID_VALUE;
  }
}
