// Image formats, the image layout and the region checks: the parts of images that need no object.
#include "rt_image.h"

#include <string.h>

#include "rt_debug.h"
#include "rt_device.h"

namespace {

// Holds the format tables and the arithmetic behind images: element sizes, memory layout, device
// limits and region checks. Two table lookups multiplied give a format's element size. From it and
// a descriptor, rtCalculateImageParameters derives pitches and a total size, and rtMemcpy_Texture
// follows those pitches when it moves application data into the device layout. Later requests are
// compared with the sizes stored at creation. The functions keep no changeable state of their own,
// and the layout code relies on a descriptor that has already been checked for overflow.
struct _rt_channel_count {
  cl_channel_order order;
  uint32_t channels;
};

// An order missing from this table counts 0 channels, which makes the element size 0.
const _rt_channel_count kChannelCounts[] = {
    {CL_R, 1},         {CL_RG, 2},        {CL_RGBA, 4},      {CL_BGRA, 4},
    {CL_ARGB, 4},      {CL_INTENSITY, 1}, {CL_LUMINANCE, 1}, {CL_YUV420_SEMIPLANAR_ZRV, 2},
};

struct _rt_channel_size {
  cl_channel_type type;
  uint32_t bytes;
};

// Bytes of a single channel; a type missing here also leads to an element size of 0.
const _rt_channel_size kChannelSizes[] = {
    {CL_SNORM_INT8, 1},      {CL_UNORM_INT8, 1},      {CL_SIGNED_INT8, 1},  {CL_UNSIGNED_INT8, 1},
    {CL_SNORM_INT16, 2},     {CL_UNORM_INT16, 2},     {CL_SIGNED_INT16, 2}, {CL_UNSIGNED_INT16, 2},
    {CL_HALF_FLOAT, 2},      {CL_SIGNED_INT32, 4},    {CL_UNSIGNED_INT32, 4}, {CL_FLOAT, 4},
    {CL_CHANNEL_DATA_32BIT_ZRV, 4},
};

// Types accepted with CL_R, CL_RG and the vendor order. The CL_R and CL_RG entries of
// kSupportedFormats draw their types from this list; a new one there must be here too, or
// rtValidImageFormat refuses it first.
const cl_channel_type kPlanarTypes[] = {
    CL_SNORM_INT16,  CL_UNORM_INT8,     CL_SIGNED_INT16, CL_SIGNED_INT32, CL_UNSIGNED_INT8,
    CL_UNSIGNED_INT16, CL_UNSIGNED_INT32, CL_HALF_FLOAT, CL_FLOAT,        CL_CHANNEL_DATA_32BIT_ZRV,
};
// Types accepted with CL_BGRA and CL_ARGB.
const cl_channel_type kByteTypes[] = {CL_SNORM_INT8, CL_UNORM_INT8, CL_SIGNED_INT8, CL_UNSIGNED_INT8};
// Types accepted with CL_INTENSITY and CL_LUMINANCE. Neither order appears in kSupportedFormats,
// so these pairs are well formed but not supported.
const cl_channel_type kLuminanceTypes[] = {CL_SNORM_INT8,  CL_SNORM_INT16, CL_UNORM_INT8,
                                           CL_UNORM_INT16, CL_HALF_FLOAT,  CL_FLOAT};

// Image creation and the application's format query both read this table, so the two agree. The
// application sees the entries in this order, and an array that is too short receives the first
// ones.
const cl_image_format kSupportedFormats[RT_SUPPORTED_IMAGE_FORMAT_COUNT] = {
    {CL_RGBA, CL_SIGNED_INT8},    {CL_RGBA, CL_SIGNED_INT16},  {CL_RGBA, CL_SIGNED_INT32},
    {CL_RGBA, CL_UNSIGNED_INT8},  {CL_RGBA, CL_UNSIGNED_INT16}, {CL_RGBA, CL_UNSIGNED_INT32},
    {CL_RGBA, CL_UNORM_INT8},     {CL_RGBA, CL_UNORM_INT16},   {CL_RGBA, CL_HALF_FLOAT},
    {CL_RGBA, CL_FLOAT},          {CL_R, CL_UNSIGNED_INT8},    {CL_R, CL_UNSIGNED_INT16},
    {CL_R, CL_UNSIGNED_INT32},    {CL_R, CL_UNORM_INT8},       {CL_R, CL_SNORM_INT16},
    {CL_R, CL_SIGNED_INT16},      {CL_R, CL_SIGNED_INT32},     {CL_R, CL_HALF_FLOAT},
    {CL_R, CL_FLOAT},             {CL_RG, CL_UNSIGNED_INT8},   {CL_RG, CL_UNSIGNED_INT32},
    {CL_RG, CL_SIGNED_INT16},     {CL_RG, CL_SIGNED_INT32},    {CL_RG, CL_HALF_FLOAT},
    {CL_RG, CL_FLOAT},            {CL_BGRA, CL_UNORM_INT8},
};

// Taking the table by reference lets N follow its length, so a table can grow without a separate
// count.
template <size_t N>
bool _rtTypeIn(const cl_channel_type (&types)[N], cl_channel_type type) {
  for (cl_channel_type t : types)
    if (t == type) return true;
  return false;
}

// Adding 15 and clearing the low four bits rounds up to a multiple of 16: 20 becomes 32, and 32
// stays 32. The addition would wrap for values above SIZE_MAX - 15, which _rtImageSizesFit refuses
// beforehand.
size_t _rtAlign16(size_t v) { return (v + 15) & ~static_cast<size_t>(15); }

// A size_t device-information value; the query's error when it fails.
cl_int _rtImageLimit(cl_device_id device, cl_device_info param, size_t* value) {
  *value = 0;
  return rtGetDeviceInfo(device, param, sizeof(size_t), value, nullptr);
}

// a + b <= limit, without overflow.
bool _rtWithin(size_t a, size_t b, size_t limit) { return a <= limit && b <= limit - a; }

}  // namespace

uint32_t GetImageChannelOrder_ChannelCount(cl_channel_order order) {
  for (const _rt_channel_count& c : kChannelCounts)
    if (c.order == order) return c.channels;
  return 0;
}

uint32_t rtGetImageChannelTypeSize(cl_channel_type type) {
  for (const _rt_channel_size& s : kChannelSizes)
    if (s.type == type) return s.bytes;
  return 0;
}

// CL_RGBA with CL_HALF_FLOAT gives 4 x 2 = 8 bytes. An unknown order, an unknown type or no format
// gives 0, which rtValidImageDesc refuses.
size_t rtGetImageElementSize(const cl_image_format* format) {
  if (!format) return 0;
  return static_cast<size_t>(GetImageChannelOrder_ChannelCount(format->image_channel_order)) *
         rtGetImageChannelTypeSize(format->image_channel_data_type);
}

// Tells only whether order and type may go together; whether the pair is offered is left to
// rtIsSupportedImageFormat, so creation asks both.
bool rtValidImageFormat(const cl_image_format* format) {
  if (!format) return false;
  cl_channel_type type = format->image_channel_data_type;
  switch (format->image_channel_order) {
    case CL_R:
    case CL_RG:
    case CL_YUV420_SEMIPLANAR_ZRV:
      return _rtTypeIn(kPlanarTypes, type);
    case CL_RGBA:
      // Lets any type value through, even one the size table lacks; the table of supported formats
      // decides afterwards.
      return true;
    case CL_BGRA:
    case CL_ARGB:
      return _rtTypeIn(kByteTypes, type);
    case CL_INTENSITY:
    case CL_LUMINANCE:
      return _rtTypeIn(kLuminanceTypes, type);
    default:
      return false;
  }
}

bool rtIsSupportedImageFormat(const cl_image_format* format) {
  if (!format) return false;
  for (const cl_image_format& f : kSupportedFormats)
    if (f.image_channel_order == format->image_channel_order &&
        f.image_channel_data_type == format->image_channel_data_type)
      return true;
  return false;
}

// The table is static, so the caller must not free it, and may read
// RT_SUPPORTED_IMAGE_FORMAT_COUNT entries.
const cl_image_format* rtSupportedImageFormats() { return kSupportedFormats; }

// Works out three sets of pitches: host for the application's memory, dev for the device layout,
// and data for the descriptor's pitches with packed defaults. The results differ when rows need
// padding, so code has to pick the set that matches the memory it walks.
void rtCalculateImageParameters(_cl_img_info* info, const cl_image_desc* desc, size_t elem_size,
                                cl_mem_flags flags) {
  const uint32_t type = desc->image_type;
  const bool one_d = type == CL_MEM_OBJECT_IMAGE1D || type == CL_MEM_OBJECT_IMAGE1D_ARRAY ||
                     type == CL_MEM_OBJECT_IMAGE1D_BUFFER;
  const bool sliced = type == CL_MEM_OBJECT_IMAGE3D || type == CL_MEM_OBJECT_IMAGE2D_ARRAY ||
                      type == CL_MEM_OBJECT_IMAGE1D_ARRAY;
  const bool use_host = (flags & CL_MEM_USE_HOST_PTR) != 0;
  const size_t row_bytes = desc->image_width * elem_size;

  info->width = desc->image_width;
  // 1-D types store 0, not 1, so code that multiplies by the height must treat them separately.
  info->height = one_d ? 0 : desc->image_height;
  info->depth = type == CL_MEM_OBJECT_IMAGE3D ? desc->image_depth : 0;

  info->host_row_pitch = desc->image_row_pitch;
  // Host memory without a stated pitch is packed, while an image without host memory gets aligned
  // rows. Five 4-byte elements make 20 in the first case and 32 in the second.
  if (info->host_row_pitch == 0)
    info->host_row_pitch = (flags & (CL_MEM_USE_HOST_PTR | CL_MEM_COPY_HOST_PTR)) ? row_bytes : _rtAlign16(row_bytes);
  info->host_slice_pitch = sliced ? desc->image_slice_pitch : 0;
  // The default is one full slice: height 4 at a row pitch of 20 gives 80. A layer of a 1-D array
  // is a single row, and types without slices keep 0.
  if (info->host_slice_pitch == 0) {
    if (type == CL_MEM_OBJECT_IMAGE3D || type == CL_MEM_OBJECT_IMAGE2D_ARRAY)
      info->host_slice_pitch = info->height * info->host_row_pitch;
    else if (type == CL_MEM_OBJECT_IMAGE1D_ARRAY)
      info->host_slice_pitch = info->host_row_pitch;
  }

  info->array_size =
      (type == CL_MEM_OBJECT_IMAGE2D_ARRAY || type == CL_MEM_OBJECT_IMAGE1D_ARRAY) ? desc->image_array_size : 0;
  info->num_mip_levels = 0;
  info->num_samples = 0;
  info->buffer = type == CL_MEM_OBJECT_IMAGE1D_BUFFER ? desc->buffer : nullptr;
  info->element_size = elem_size;

  // With CL_MEM_USE_HOST_PTR the application's memory is used in place, so its row pitch has to be
  // kept; otherwise rows are aligned to 16 bytes.
  const size_t r = use_host ? info->host_row_pitch : _rtAlign16(row_bytes);
  info->dev_row_pitch = r;
  switch (type) {
    case CL_MEM_OBJECT_IMAGE2D:
      // For 5 x 4 elements of 4 bytes outside host memory r is 32, which makes 128 bytes.
      info->total_size = info->height * r;
      info->dev_slice_pitch = 0;
      break;
    case CL_MEM_OBJECT_IMAGE3D:
      info->total_size = info->height * r * info->depth;
      info->dev_slice_pitch = info->height * r;
      break;
    case CL_MEM_OBJECT_IMAGE2D_ARRAY:
      // The application may leave a gap between layers, so its slice pitch decides the size: three
      // layers of four rows, at a row pitch of 20 and a slice pitch of 100, take 300 bytes and not
      // 240.
      info->total_size = use_host ? info->array_size * info->host_slice_pitch : info->height * r * info->array_size;
      info->dev_slice_pitch = info->height * r;
      break;
    case CL_MEM_OBJECT_IMAGE1D:
      info->total_size = r;
      info->dev_slice_pitch = 0;
      break;
    case CL_MEM_OBJECT_IMAGE1D_ARRAY:
      // The application's elements lie a slice pitch apart, which may be more than a row.
      info->total_size = use_host ? info->array_size * info->host_slice_pitch : info->array_size * r;
      info->dev_slice_pitch = r;
      break;
    default:  // a 1-D buffer image: the caller sets its buffer's size
      info->total_size = 0;
      info->dev_slice_pitch = 0;
      break;
  }

  // Unlike the host pitch, this default stays packed even without host memory, 20 rather than 32
  // in the example above, and rtCreateImage does not replace it after a copy.
  info->data_row_pitch = desc->image_row_pitch ? desc->image_row_pitch : row_bytes;
  info->data_slice_pitch = desc->image_slice_pitch;
  if (info->data_slice_pitch == 0) {
    if (type == CL_MEM_OBJECT_IMAGE3D || type == CL_MEM_OBJECT_IMAGE2D_ARRAY)
      info->data_slice_pitch = info->height * info->data_row_pitch;
    else if (type == CL_MEM_OBJECT_IMAGE1D_ARRAY)
      info->data_slice_pitch = info->data_row_pitch;
  }
}

// Copies row by row because source and destination pitches may differ. Only the element bytes are
// written, so the padding in dst keeps what it held; rtCreateImage zeroes the copy first for that
// reason.
void rtMemcpy_Texture(void* dst, const void* src, size_t elem_size, const _cl_img_info* info, uint32_t type) {
  size_t rows = 1, slices = 1;
  switch (type) {
    case CL_MEM_OBJECT_IMAGE2D: rows = info->height; break;
    case CL_MEM_OBJECT_IMAGE3D: rows = info->height; slices = info->depth; break;
    case CL_MEM_OBJECT_IMAGE2D_ARRAY: rows = info->height; slices = info->array_size; break;
    // The elements of a 1-D array lie a slice pitch apart, which may be more than a row.
    case CL_MEM_OBJECT_IMAGE1D_ARRAY: slices = info->array_size; break;
    default: break;
  }
  // Leaving the pitch out of this length keeps the last row from reading past the end of the
  // application's data.
  const size_t row_bytes = info->width * elem_size;
  auto* d = static_cast<uint8_t*>(dst);
  auto* s = static_cast<const uint8_t*>(src);
  // With rows of 20 bytes going to 32 and four rows per slice, row 2 of slice 1 moves from offset
  // 80 + 40 = 120 to 128 + 64 = 192.
  for (size_t z = 0; z < slices; ++z)
    for (size_t y = 0; y < rows; ++y)
      memcpy(d + z * info->dev_slice_pitch + y * info->dev_row_pitch,
             s + z * info->host_slice_pitch + y * info->host_row_pitch, row_bytes);
}

// ---- Size limits -----------------------------------------------------------------------------

cl_int rtCheckImage1DWidth(size_t width, cl_device_id device) {
  // 1-D images and 1-D arrays are held to the 2-D width limit. A width equal to the limit passes.
  size_t max_width;
  cl_int err = _rtImageLimit(device, CL_DEVICE_IMAGE2D_MAX_WIDTH, &max_width);
  if (err != CL_SUCCESS) return err;
  return max_width < width ? CL_INVALID_IMAGE_DESCRIPTOR : CL_SUCCESS;
}

cl_int rtCheckImage1DBufferSize(size_t width, cl_device_id device) {
  // The width is compared in elements, not bytes.
  size_t max_size;
  cl_int err = _rtImageLimit(device, CL_DEVICE_IMAGE_MAX_BUFFER_SIZE, &max_size);
  if (err != CL_SUCCESS) return err;
  return max_size < width ? CL_INVALID_IMAGE_DESCRIPTOR : CL_SUCCESS;
}

cl_int rtCheckImage2DSize(size_t width, size_t height, cl_device_id device) {
  size_t max_width, max_height;
  cl_int err = _rtImageLimit(device, CL_DEVICE_IMAGE2D_MAX_WIDTH, &max_width);
  // The second limit is read only if the first query succeeded, and a query error is returned
  // before the sizes are compared.
  if (err == CL_SUCCESS) err = _rtImageLimit(device, CL_DEVICE_IMAGE2D_MAX_HEIGHT, &max_height);
  if (err != CL_SUCCESS) return err;
  return (max_width < width || max_height < height) ? CL_INVALID_IMAGE_SIZE : CL_SUCCESS;
}

cl_int rtCheckImage3DSize(size_t width, size_t height, size_t depth, cl_device_id device) {
  size_t max_width, max_height, max_depth;
  cl_int err = _rtImageLimit(device, CL_DEVICE_IMAGE3D_MAX_WIDTH, &max_width);
  if (err == CL_SUCCESS) err = _rtImageLimit(device, CL_DEVICE_IMAGE3D_MAX_HEIGHT, &max_height);
  if (err == CL_SUCCESS) err = _rtImageLimit(device, CL_DEVICE_IMAGE3D_MAX_DEPTH, &max_depth);
  if (err != CL_SUCCESS) return err;
  // One dimension over its limit is enough. rtValidImageDesc turns this code, like every other
  // failure here, into a plain refusal.
  return (max_width < width || max_height < height || max_depth < depth) ? CL_INVALID_IMAGE_SIZE : CL_SUCCESS;
}

cl_int rtCheckImageArraySize(size_t array_size, cl_device_id device) {
  // Counts layers, for 1-D and 2-D arrays alike.
  size_t max_array;
  cl_int err = _rtImageLimit(device, CL_DEVICE_IMAGE_MAX_ARRAY_SIZE, &max_array);
  if (err != CL_SUCCESS) return err;
  return max_array < array_size ? CL_INVALID_IMAGE_DESCRIPTOR : CL_SUCCESS;
}

// ---- Region checks ---------------------------------------------------------------------------

cl_int rtCheckImageOperationValue(uint32_t type, size_t elem_size, const size_t* origin, const size_t* region,
                                  size_t row_pitch, size_t slice_pitch) {
  // Checks the shape of a transfer and the pitches of the memory on its other side. Whether the
  // region lies inside the image is a matter for rtValidImageRegionValue.
  if (!origin || !region) return CL_INVALID_VALUE;
  switch (type) {
    case CL_MEM_OBJECT_IMAGE2D:
      // Unused dimensions must have origin 0 and region 1, so that the region still counts one
      // plane.
      if (origin[2] != 0 || region[2] != 1) return CL_INVALID_VALUE;
      break;
    case CL_MEM_OBJECT_IMAGE1D:
    case CL_MEM_OBJECT_IMAGE1D_BUFFER:
      if (origin[1] != 0 || origin[2] != 0 || region[1] != 1 || region[2] != 1) return CL_INVALID_VALUE;
      break;
    case CL_MEM_OBJECT_IMAGE1D_ARRAY:
      // The second coordinate selects layers here, so only the third is unused.
      if (origin[2] != 0 || region[2] != 1) return CL_INVALID_VALUE;
      break;
    default:
      break;
  }
  size_t row_bytes;
  if (__builtin_mul_overflow(region[0], elem_size, &row_bytes)) return CL_INVALID_VALUE;
  // The packed default is stored back into row_pitch, because the slice checks below calculate
  // with it. A region 10 elements wide at 4 bytes each gives 40.
  if (row_pitch == 0)
    row_pitch = row_bytes;
  else if (row_pitch < row_bytes)
    return CL_INVALID_VALUE;
  // 0 means no slice pitch was given, which suits every type; beyond this point the value must fit
  // the type.
  if (slice_pitch == 0) return CL_SUCCESS;
  switch (type) {
    case CL_MEM_OBJECT_IMAGE2D:
    case CL_MEM_OBJECT_IMAGE1D:
    case CL_MEM_OBJECT_IMAGE1D_BUFFER:
      return CL_INVALID_VALUE;
    case CL_MEM_OBJECT_IMAGE1D_ARRAY:
      // Each layer is one row, so both pitches must agree, including when the row pitch was
      // defaulted above.
      return slice_pitch == row_pitch ? CL_SUCCESS : CL_INVALID_VALUE;
    default: {
      size_t slice_bytes;
      if (__builtin_mul_overflow(region[1], row_pitch, &slice_bytes)) return CL_INVALID_VALUE;
      // A slice may be longer than its rows but not shorter: 4 rows at a pitch of 48 need at least
      // 192.
      return slice_bytes > slice_pitch ? CL_INVALID_VALUE : CL_SUCCESS;
    }
  }
}

bool rtValidImageRegionValue(uint32_t type, const _cl_img_info* info, const size_t* origin, const size_t* region) {
  if (!info || !origin || !region) return false;
  // The sum of origin and region is never formed, so huge values cannot wrap into range. With
  // width 10, origin 8 and region 2 fit, while region 3 does not.
  if (!_rtWithin(origin[0], region[0], info->width)) return false;
  // True when the request stays in one plane, as types without a third coordinate require.
  const bool flat_z = origin[2] == 0 && region[2] == 1;
  switch (type) {
    case CL_MEM_OBJECT_IMAGE2D:
      return flat_z && _rtWithin(origin[1], region[1], info->height);
    case CL_MEM_OBJECT_IMAGE1D:
    case CL_MEM_OBJECT_IMAGE1D_BUFFER:
      // The stored height of these types is 0, so the second coordinate is compared with fixed
      // values instead.
      return flat_z && origin[1] == 0 && region[1] == 1;
    case CL_MEM_OBJECT_IMAGE3D:
      return _rtWithin(origin[1], region[1], info->height) && _rtWithin(origin[2], region[2], info->depth);
    case CL_MEM_OBJECT_IMAGE2D_ARRAY:
      return _rtWithin(origin[1], region[1], info->height) && _rtWithin(origin[2], region[2], info->array_size);
    case CL_MEM_OBJECT_IMAGE1D_ARRAY:
      // Layers are addressed by the second coordinate and bounded by array_size, since the height
      // is 0 here.
      return flat_z && _rtWithin(origin[1], region[1], info->array_size);
    default:
      return false;
  }
}

// Returns true when the two regions are apart and false when they share elements, so callers must
// read the result that way round. Being apart in one dimension is enough; sharing takes an overlap
// in all dimensions the type uses.
bool rtIsImageOverLap(uint32_t type, const size_t* src_origin, const size_t* dst_origin, const size_t* region) {
  // Coordinates the type does not use are left out of the comparison; a 1-D array uses its second
  // one for the layer.
  size_t dims = 3;
  if (type == CL_MEM_OBJECT_IMAGE1D || type == CL_MEM_OBJECT_IMAGE1D_BUFFER)
    dims = 1;
  else if (type == CL_MEM_OBJECT_IMAGE2D || type == CL_MEM_OBJECT_IMAGE1D_ARRAY)
    dims = 2;
  for (size_t i = 0; i < dims; ++i) {
    // [s, s + r) and [d, d + r) meet when each starts before the other ends.
    const size_t s = src_origin[i], d = dst_origin[i], r = region[i];
    // Subtracting the smaller start from the larger avoids unsigned wrap. Starts 0 and 4 with
    // length 4 only touch, as 4 < 4 is false, while length 5 overlaps. An empty region meets
    // nothing.
    const bool meet = r != 0 && (s < d ? d - s < r : s - d < r);
    if (!meet) return true;
  }
  return false;
}
