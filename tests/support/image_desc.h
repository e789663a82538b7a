// An image descriptor from its fields, the rest zero.
#pragma once

#include <stdint.h>
#include <string.h>

#include <CL/cl.h>

// Returns the descriptor by value, so a plain 2D image needs just a type, width and height.
inline cl_image_desc ozImageDesc(uint32_t type, size_t w, size_t h = 0, size_t d = 0, size_t array = 0,
                                 size_t row = 0, size_t slice = 0, cl_mem buffer = nullptr) {
  cl_image_desc x;
  // Also zeroes fields no parameter sets, such as num_mip_levels.
  memset(&x, 0, sizeof(x));
  x.image_type = type;
  x.image_width = w;
  x.image_height = h;
  x.image_depth = d;
  x.image_array_size = array;
  x.image_row_pitch = row;
  x.image_slice_pitch = slice;
  x.buffer = buffer;
  return x;
}
