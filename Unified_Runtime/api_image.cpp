// Exported image functions.
#include <string.h>

#include "api_frame.h"
#include "rt_image.h"

// Creates and queries images by way of the runtime. clCreateImage passes the caller's descriptor
// through, whereas the 2D and 3D forms build one from their separate size parameters and then call
// the same rtCreateImage, so creation has a single path below this level. Their lambdas take the
// arguments in logged order and build the descriptor inside the call.
RT_API_EXPORT cl_mem CL_API_CALL clCreateImage(cl_context context, cl_mem_flags flags,
                                               const cl_image_format* image_format,
                                               const cl_image_desc* image_desc, void* host_ptr,
                                               cl_int* errcode_ret) {
  RT_API_CALL(rtCreateImage, "%p, 0x%lx, %p, %p, %p, %p", context, flags, image_format, image_desc, host_ptr,
              errcode_ret);
}

RT_API_EXPORT cl_mem CL_API_CALL clCreateImage2D(cl_context context, cl_mem_flags flags,
                                                 const cl_image_format* image_format, size_t image_width,
                                                 size_t image_height, size_t image_row_pitch, void* host_ptr,
                                                 cl_int* errcode_ret) {
  // Captures nothing: its values arrive as arguments. The descriptor is local to the lambda and
  // valid only until rtCreateImage returns, so it must not be kept by address.
  auto fn = [](cl_context c, cl_mem_flags f, const cl_image_format* fmt, size_t w, size_t h, size_t row, void* p,
               cl_int* e) {
    cl_image_desc d;
    // Clears the fields not set below, such as depth, slice pitch, mip levels, samples and the
    // source memory object. Left as stack contents, they could turn a plain image into an invalid
    // request.
    memset(&d, 0, sizeof(d));
    d.image_type = CL_MEM_OBJECT_IMAGE2D;
    d.image_width = w;
    d.image_height = h;
    d.image_array_size = 1;
    // Passed on as given; 0 leaves the pitch to be worked out from the width.
    d.image_row_pitch = row;
    return rtCreateImage(c, f, fmt, &d, p, e);
  };
  // The format follows the eight parameters of this signature and not the fields of the
  // descriptor.
  RT_API_CALL(fn, "%p, 0x%lx, %p, %zu, %zu, %zu, %p, %p", context, flags, image_format, image_width, image_height,
              image_row_pitch, host_ptr, errcode_ret);
}

RT_API_EXPORT cl_mem CL_API_CALL clCreateImage3D(cl_context context, cl_mem_flags flags,
                                                 const cl_image_format* image_format, size_t image_width,
                                                 size_t image_height, size_t image_depth, size_t image_row_pitch,
                                                 size_t image_slice_pitch, void* host_ptr, cl_int* errcode_ret) {
  // Two parameters more than the 2D form, depth and slice pitch, placed after the height and after
  // the row pitch.
  auto fn = [](cl_context c, cl_mem_flags f, const cl_image_format* fmt, size_t w, size_t h, size_t depth,
               size_t row, size_t slice, void* p, cl_int* e) {
    cl_image_desc d;
    // Still needed, although more fields are set than in the 2D case: mip levels, samples and the
    // memory object rely on it.
    memset(&d, 0, sizeof(d));
    d.image_type = CL_MEM_OBJECT_IMAGE3D;
    d.image_width = w;
    d.image_height = h;
    d.image_depth = depth;
    d.image_array_size = 1;
    d.image_row_pitch = row;
    d.image_slice_pitch = slice;
    return rtCreateImage(c, f, fmt, &d, p, e);
  };
  RT_API_CALL(fn, "%p, 0x%lx, %p, %zu, %zu, %zu, %zu, %zu, %p, %p", context, flags, image_format, image_width,
              image_height, image_depth, image_row_pitch, image_slice_pitch, host_ptr, errcode_ret);
}

// Can be called twice: first with no array to get the count in num_image_formats, then with an
// array of num_entries elements.
RT_API_EXPORT cl_int CL_API_CALL clGetSupportedImageFormats(cl_context context, cl_mem_flags flags,
                                                            cl_mem_object_type image_type, cl_uint num_entries,
                                                            cl_image_format* image_formats,
                                                            cl_uint* num_image_formats) {
  // flags is 64 bits wide and image_type 32 bits, hence %lx next to %x.
  RT_API_CALL(rtGetSupportedImageFormats, "%p, 0x%lx, 0x%x, %u, %p, %p", context, flags, image_type, num_entries,
              image_formats, num_image_formats);
}

RT_API_EXPORT cl_int CL_API_CALL clGetImageInfo(cl_mem image, cl_image_info param_name, size_t param_value_size,
                                                void* param_value, size_t* param_value_size_ret) {
  RT_API_CALL(rtGetImageInfo, "%p, %d, %zu, %p, %p", image, param_name, param_value_size, param_value,
              param_value_size_ret);
}
