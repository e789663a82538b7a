// Images: size limits of the device and the region checks of the image commands.
#include "rt_image.h"

#include "rt_device.h"
#include "rt_enqueue.h"

namespace {

// The device's 8-byte limit, or the query's error.
cl_int _rtLimit(cl_device_id device, cl_device_info param, size_t* value) {
  *value = 0;
  return rtGetDeviceInfo(device, param, sizeof(size_t), value, nullptr);
}

}  // namespace

cl_int rtCheckImage1DWidth(size_t width, cl_device_id device) {
  size_t max = 0;
  cl_int ret = _rtLimit(device, CL_DEVICE_IMAGE2D_MAX_WIDTH, &max);
  if (ret != CL_SUCCESS) return ret;
  return width > max ? CL_INVALID_IMAGE_DESCRIPTOR : CL_SUCCESS;
}

cl_int rtCheckImage1DBufferSize(size_t width, cl_device_id device) {
  size_t max = 0;
  cl_int ret = _rtLimit(device, CL_DEVICE_IMAGE_MAX_BUFFER_SIZE, &max);
  if (ret != CL_SUCCESS) return ret;
  return width > max ? CL_INVALID_IMAGE_DESCRIPTOR : CL_SUCCESS;
}

cl_int rtCheckImage2DSize(size_t width, size_t height, cl_device_id device) {
  size_t max_w = 0, max_h = 0;
  cl_int ret = _rtLimit(device, CL_DEVICE_IMAGE2D_MAX_WIDTH, &max_w);
  if (ret == CL_SUCCESS) ret = _rtLimit(device, CL_DEVICE_IMAGE2D_MAX_HEIGHT, &max_h);
  if (ret != CL_SUCCESS) return ret;
  return (width > max_w || height > max_h) ? CL_INVALID_IMAGE_SIZE : CL_SUCCESS;
}

cl_int rtCheckImage3DSize(size_t width, size_t height, size_t depth, cl_device_id device) {
  size_t max_w = 0, max_h = 0, max_d = 0;
  cl_int ret = _rtLimit(device, CL_DEVICE_IMAGE3D_MAX_WIDTH, &max_w);
  if (ret == CL_SUCCESS) ret = _rtLimit(device, CL_DEVICE_IMAGE3D_MAX_HEIGHT, &max_h);
  if (ret == CL_SUCCESS) ret = _rtLimit(device, CL_DEVICE_IMAGE3D_MAX_DEPTH, &max_d);
  if (ret != CL_SUCCESS) return ret;
  return (width > max_w || height > max_h || depth > max_d) ? CL_INVALID_IMAGE_SIZE : CL_SUCCESS;
}

cl_int rtCheckImageArraySize(size_t array_size, cl_device_id device) {
  size_t max = 0;
  cl_int ret = _rtLimit(device, CL_DEVICE_IMAGE_MAX_ARRAY_SIZE, &max);
  if (ret != CL_SUCCESS) return ret;
  return array_size > max ? CL_INVALID_IMAGE_DESCRIPTOR : CL_SUCCESS;
}

cl_int rtCheckImageOperationValue(uint32_t type, size_t element_size, const size_t* origin, const size_t* region,
                                  size_t row_pitch, size_t slice_pitch) {
  if (!origin || !region) return CL_INVALID_VALUE;
  switch (type) {
    case CL_MEM_OBJECT_IMAGE2D:
      if (origin[2] != 0 || region[2] != 1) return CL_INVALID_VALUE;
      break;
    case CL_MEM_OBJECT_IMAGE1D:
    case CL_MEM_OBJECT_IMAGE1D_BUFFER:
      if (origin[1] != 0 || origin[2] != 0 || region[1] != 1 || region[2] != 1) return CL_INVALID_VALUE;
      break;
    case CL_MEM_OBJECT_IMAGE1D_ARRAY:
      if (origin[2] != 0 || region[2] != 1) return CL_INVALID_VALUE;
      break;
    default:
      break;
  }
  uint64_t row_bytes = 0;
  if (!rtMulU64(region[0], element_size, &row_bytes)) return CL_INVALID_VALUE;
  if (row_pitch == 0) row_pitch = row_bytes;
  else if (row_pitch < row_bytes) return CL_INVALID_VALUE;
  if (slice_pitch == 0) return CL_SUCCESS;
  switch (type) {
    case CL_MEM_OBJECT_IMAGE2D:
    case CL_MEM_OBJECT_IMAGE1D:
    case CL_MEM_OBJECT_IMAGE1D_BUFFER:
      return CL_INVALID_VALUE;
    case CL_MEM_OBJECT_IMAGE1D_ARRAY:
      return slice_pitch == row_pitch ? CL_SUCCESS : CL_INVALID_VALUE;
    default: {
      uint64_t plane = 0;
      return (rtMulU64(region[1], row_pitch, &plane) && plane <= slice_pitch) ? CL_SUCCESS : CL_INVALID_VALUE;
    }
  }
}

bool rtValidImageRegionValue(uint32_t type, const _cl_img_info* l, const size_t* origin, const size_t* region) {
  if (!origin || !region || !l) return false;
  auto within = [](size_t o, size_t r, size_t limit) { return rtRangeFits(o, r, limit); };
  if (!within(origin[0], region[0], l->width)) return false;
  switch (type) {
    case CL_MEM_OBJECT_IMAGE2D:
      return origin[2] == 0 && region[2] == 1 && within(origin[1], region[1], l->height);
    case CL_MEM_OBJECT_IMAGE1D:
    case CL_MEM_OBJECT_IMAGE1D_BUFFER:
      return origin[1] == 0 && origin[2] == 0 && region[1] == 1 && region[2] == 1;
    case CL_MEM_OBJECT_IMAGE3D:
      return within(origin[1], region[1], l->height) && within(origin[2], region[2], l->depth);
    case CL_MEM_OBJECT_IMAGE2D_ARRAY:
      return within(origin[1], region[1], l->height) && within(origin[2], region[2], l->array_size);
    case CL_MEM_OBJECT_IMAGE1D_ARRAY:
      return origin[2] == 0 && region[2] == 1 && within(origin[1], region[1], l->array_size);
    default:
      return false;
  }
}

bool rtIsImageOverLap(uint32_t type, const size_t* src, const size_t* dst, const size_t* region) {
  int dims = 3;
  if (type == CL_MEM_OBJECT_IMAGE1D || type == CL_MEM_OBJECT_IMAGE1D_BUFFER) dims = 1;
  else if (type == CL_MEM_OBJECT_IMAGE2D || type == CL_MEM_OBJECT_IMAGE1D_ARRAY) dims = 2;
  for (int i = 0; i < dims; ++i) {
    // [src, src + r) and [dst, dst + r) meet when the later start lies within r of the earlier.
    bool meet = (src[i] < dst[i] ? dst[i] - src[i] : src[i] - dst[i]) < region[i];
    if (!meet) return true;
  }
  return false;
}
