// Ring-buffer sizes and usage as the application sets and reads them.
#include "rt_ringbuf.h"

#include <string.h>

#include "oz_ringbuf.h"
#include "rt_handle.h"

namespace {
// Only the device may be named here; any other registered object is refused like NULL.
bool _rtIsRingBufferDevice(cl_device_id device) {
  uint64_t h = rtHandleOf(device);
  return device && rtIsHandleValid(h) && rtGetHandleType(h) == HDL_TYPE_DEVICE;
}
}  // namespace

cl_int rtSetRingBufferSize(cl_device_id device, cl_uint type, cl_uint size) {
  if (!_rtIsRingBufferDevice(device)) return CL_INVALID_DEVICE;
  return ozSetRingBufferSize(type, size);
}

cl_int rtGetRingBufferInfo(cl_device_id device, cl_uint param, size_t size, void* value, size_t* size_ret) {
  if (!_rtIsRingBufferDevice(device)) return CL_INVALID_DEVICE;
  uint32_t answer = 0;
  cl_int err = ozGetRingBufferInfo(param, answer);
  if (err != CL_SUCCESS) return err;
  if (value && size < sizeof answer) return CL_INVALID_VALUE;
  if (value) memcpy(value, &answer, sizeof answer);
  if (size_ret) *size_ret = sizeof answer;
  return CL_SUCCESS;
}
