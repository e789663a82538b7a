// Exported ring-buffer functions.
#include "api_frame.h"
#include "rt_ringbuf.h"

// Sets and queries a device's ring buffers by handing the arguments unchanged to the runtime under
// the API mutex.
RT_API_EXPORT cl_int CL_API_CALL clSetRingBufferSizeZRV(cl_device_id device, cl_ring_buffer_type_zrv type,
                                                        cl_uint size) {
  RT_API_CALL(rtSetRingBufferSize, "%p, 0x%x, %u", device, type, size);
}

RT_API_EXPORT cl_int CL_API_CALL clGetRingBufferInfoZRV(cl_device_id device, cl_ring_buffer_info_zrv param_name,
                                                        size_t param_value_size, void* param_value,
                                                        size_t* param_value_size_ret) {
  // Sizes and pointers are not checked here; a non-zero code from the runtime function is logged
  // and returned.
  RT_API_CALL(rtGetRingBufferInfo, "%p, %d, %zu, %p, %p", device, param_name, param_value_size, param_value,
              param_value_size_ret);
}
