// Images: the layout record and the size and region checks the image commands use.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <CL/cl.h>

struct _cl_img_info {
  size_t width;
  size_t height;  // 0 for the 1-D kinds
  size_t depth;   // 3-D images only
  size_t host_row_pitch;
  size_t host_slice_pitch;
  size_t array_size;  // 2-D and 1-D arrays only
  uint32_t num_mip_levels;
  uint32_t num_samples;
  cl_mem buffer;  // the buffer of a 1-D buffer image
  size_t element_size;
  cl_image_format format;
  size_t total_size;
  size_t dev_row_pitch;
  size_t dev_slice_pitch;
  size_t data_row_pitch;
  size_t data_slice_pitch;
};

// Each 0, or the device query's error, or the limit's code (-65 width, array and buffer size;
// -40 2-D and 3-D sizes).
cl_int rtCheckImage1DWidth(size_t width, cl_device_id device);
cl_int rtCheckImage1DBufferSize(size_t width, cl_device_id device);
cl_int rtCheckImage2DSize(size_t width, size_t height, cl_device_id device);
cl_int rtCheckImage3DSize(size_t width, size_t height, size_t depth, cl_device_id device);
cl_int rtCheckImageArraySize(size_t array_size, cl_device_id device);

// The read and write image region and pitches against the image type: 0 or -30.
cl_int rtCheckImageOperationValue(uint32_t image_type, size_t element_size, const size_t* origin,
                                  const size_t* region, size_t row_pitch, size_t slice_pitch);
// True when the region lies inside the image.
bool rtValidImageRegionValue(uint32_t image_type, const _cl_img_info* layout, const size_t* origin,
                             const size_t* region);
// True when the two regions of one image do not overlap.
bool rtIsImageOverLap(uint32_t image_type, const size_t* src_origin, const size_t* dst_origin, const size_t* region);
