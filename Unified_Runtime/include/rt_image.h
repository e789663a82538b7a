// Images: formats and their element sizes, the image layout record, the descriptor, size and
// region checks, creation and queries, and the fill-colour conversions of the image commands.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <CL/cl.h>
#include <CL/cl_ext_zrv.h>

struct _rt_mem;

// The layout of one image, owned by its memory-object record.
struct _cl_img_info {
  size_t width;
  size_t height;  // 0 for 1-D kinds
  size_t depth;   // 3-D only
  // The pitches the image's data is addressed with (the queries answer these).
  size_t host_row_pitch;
  size_t host_slice_pitch;
  size_t array_size;  // 2-D and 1-D arrays only
  uint32_t num_mip_levels;
  uint32_t num_samples;
  cl_mem buffer;  // the buffer of a 1-D buffer image
  size_t element_size;
  cl_image_format format;
  // The device layout.
  size_t total_size;
  size_t dev_row_pitch;
  size_t dev_slice_pitch;
  // The pitches of the application's data.
  size_t data_row_pitch;
  size_t data_slice_pitch;
};

// The standard access and host-pointer flags, the only ones images take.
constexpr cl_mem_flags RT_IMAGE_FLAGS_MASK = 0x3BF;
constexpr uint32_t RT_IMAGE_TYPE_FIRST = CL_MEM_OBJECT_IMAGE2D;
constexpr uint32_t RT_IMAGE_TYPE_LAST = CL_MEM_OBJECT_IMAGE1D_BUFFER;
constexpr uint32_t RT_SUPPORTED_IMAGE_FORMAT_COUNT = 26;

inline bool rtIsImageType(uint32_t type) { return type >= RT_IMAGE_TYPE_FIRST && type <= RT_IMAGE_TYPE_LAST; }

// ---- Formats ---------------------------------------------------------------------------------
uint32_t GetImageChannelOrder_ChannelCount(cl_channel_order order);
// Bytes per channel of a data type; 0 for the packed and unknown types.
uint32_t rtGetImageChannelTypeSize(cl_channel_type type);
// Channels x bytes per channel; 0 when the format has no size.
size_t rtGetImageElementSize(const cl_image_format* format);
bool rtValidImageFormat(const cl_image_format* format);
// True when the pair is in the table of supported formats.
bool rtIsSupportedImageFormat(const cl_image_format* format);
const cl_image_format* rtSupportedImageFormats();

// ---- Layout ----------------------------------------------------------------------------------
// Fills info from the descriptor (the vendor order's total size is set by the caller).
void rtCalculateImageParameters(_cl_img_info* info, const cl_image_desc* desc, size_t elem_size,
                                cl_mem_flags flags);
// Copies the application's rows (host pitches) into the device layout (device pitches).
void rtMemcpy_Texture(void* dst, const void* src, size_t elem_size, const _cl_img_info* info, uint32_t type);
// The step from one row of a region to the next in the image's data: the row pitch, except in a
// 1-D array, whose rows are its elements, a slice pitch apart.
inline size_t rtImageRowStep(const _cl_img_info* info, uint32_t type) {
  return type == CL_MEM_OBJECT_IMAGE1D_ARRAY ? info->host_slice_pitch : info->host_row_pitch;
}

// ---- Checks ----------------------------------------------------------------------------------
// 0 or the error of the limit (or of the device query).
cl_int rtCheckImage1DWidth(size_t width, cl_device_id device);
cl_int rtCheckImage1DBufferSize(size_t width, cl_device_id device);
cl_int rtCheckImage2DSize(size_t width, size_t height, cl_device_id device);
cl_int rtCheckImage3DSize(size_t width, size_t height, size_t depth, cl_device_id device);
cl_int rtCheckImageArraySize(size_t array_size, cl_device_id device);
bool rtValidImageDesc(const cl_image_desc* desc, const void* host_ptr, size_t elem_size, cl_device_id device);
// The region and pitches of a read or write image command.
cl_int rtCheckImageOperationValue(uint32_t type, size_t elem_size, const size_t* origin, const size_t* region,
                                  size_t row_pitch, size_t slice_pitch);
// True when the region lies inside the image.
bool rtValidImageRegionValue(uint32_t type, const _cl_img_info* info, const size_t* origin, const size_t* region);
// True when the two regions of one image do NOT overlap.
bool rtIsImageOverLap(uint32_t type, const size_t* src_origin, const size_t* dst_origin, const size_t* region);

// ---- Objects ---------------------------------------------------------------------------------
cl_mem rtCreateImage(cl_context context, cl_mem_flags flags, const cl_image_format* format,
                     const cl_image_desc* desc, void* host_ptr, cl_int* errcode_ret);
cl_int rtGetSupportedImageFormats(cl_context context, cl_mem_flags flags, cl_mem_object_type image_type,
                                  cl_uint num_entries, cl_image_format* formats, cl_uint* num_image_formats);
cl_int rtGetImageInfo(cl_mem image, cl_image_info param_name, size_t param_value_size, void* param_value,
                      size_t* param_value_size_ret);
// The final release of an image: gives up the buffer a 1-D buffer image holds, frees the layout.
void rtReleaseImageParts(_rt_mem* mem);

// ---- Fill colours ----------------------------------------------------------------------------
// Rearranges the four components for the channel order, in place.
void _swizzle_vector_for_float(float* colour, cl_channel_order order);
void _swizzle_vector_for_uint(uint32_t* colour, cl_channel_order order);
void _swizzle_vector_for_int(int32_t* colour, cl_channel_order order);
// Round to nearest, ties to even.
float _s8p23_rint(float x);
// Single to half precision: mantissa truncated, out-of-range values to 0 or infinity.
uint16_t _mesa_float_to_half(float value);
// The element of a fill colour (16 bytes) for the format: the first channel-count components,
// converted and packed into elem_size bytes at out.
void rtPackImageFillColour(const void* colour, const cl_image_format* format, void* out, size_t elem_size);
