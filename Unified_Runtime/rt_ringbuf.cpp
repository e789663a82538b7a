// Ring-buffer sizes and usage as the application sets and reads them.
#include "rt_ringbuf.h"

#include <string.h>

#include "oz_ringbuf.h"
#include "rt_device.h"
#include "rt_info.h"

// Both calls check the device handle and then go to process-wide oz functions, which are not told
// which device was named.
cl_int rtSetRingBufferSize(cl_device_id device, cl_uint type, cl_uint size) {
  if (!rtIsValidDeviceID(device)) return CL_INVALID_DEVICE;
  return ozSetRingBufferSize(type, size);
}

cl_int rtGetRingBufferInfo(cl_device_id device, cl_uint param, size_t size, void* value, size_t* size_ret) {
  if (!rtIsValidDeviceID(device)) return CL_INVALID_DEVICE;
  uint32_t answer = 0;
  cl_int err = ozGetRingBufferInfo(param, answer);
  // A failed query leaves value and size_ret untouched.
  if (err != CL_SUCCESS) return err;
  return rtAnswerInfo(&answer, sizeof answer, size, value, size_ret);
}
