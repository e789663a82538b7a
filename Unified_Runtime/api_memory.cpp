// Exported buffer and memory-object functions. The memory-object functions also serve LOM
// ranges: they choose by the object's handle type.
#include "api_frame.h"
#include "rt_lom_range.h"
#include "rt_mem.h"

// Passes buffer creation and memory-object calls through RT_API_CALL, so each runtime call runs
// under the API mutex, with its arguments logged first when API logging is on. The four creators
// end in two runtime functions, _clCreateBuffer and _clCreateSubBuffer, which take a trailing
// name; the standard forms give nullptr for it. Retain, release and query find the handle type
// inside the framed lambda, then choose the runtime function.
RT_API_EXPORT cl_mem CL_API_CALL clCreateBuffer(cl_context context, cl_mem_flags flags, size_t size, void* host_ptr,
                                                cl_int* errcode_ret) {
  // The lambda adds the missing name itself, so the frame sees five arguments for five
  // conversions; a sixth argument without a conversion would fail the compile-time format check.
  auto fn = [](cl_context c, cl_mem_flags f, size_t s, void* h, cl_int* e) {
    return _clCreateBuffer(c, f, s, h, e, nullptr);
  };
  RT_API_CALL(fn, "%p, 0x%lx, %zu, %p, %p", context, flags, size, host_ptr, errcode_ret);
}

RT_API_EXPORT cl_mem CL_API_CALL clCreateBufferZRV(cl_context context, cl_mem_flags flags, size_t size,
                                                   void* host_ptr, cl_int* errcode_ret, const char* name) {
  // A NULL name is logged as "(null)" but still reaches the runtime function as NULL. errcode_ret
  // need not come last: the frame takes the last argument of type cl_int*, here index 4 of 0 to 5.
  RT_API_CALL(_clCreateBuffer, "%p, 0x%lx, %zu, %p, %p, %s", context, flags, size, host_ptr, errcode_ret, name);
}

RT_API_EXPORT cl_mem CL_API_CALL clCreateSubBuffer(cl_mem buffer, cl_mem_flags flags,
                                                   cl_buffer_create_type buffer_create_type,
                                                   const void* buffer_create_info, cl_int* errcode_ret) {
  auto fn = [](cl_mem b, cl_mem_flags f, cl_buffer_create_type t, const void* i, cl_int* e) {
    return _clCreateSubBuffer(b, f, t, i, e, nullptr);
  };
  RT_API_CALL(fn, "%p, 0x%lx, 0x%x, %p, %p", buffer, flags, buffer_create_type, buffer_create_info, errcode_ret);
}

RT_API_EXPORT cl_mem CL_API_CALL clCreateSubBufferZRV(cl_mem buffer, cl_mem_flags flags,
                                                      cl_buffer_create_type buffer_create_type,
                                                      const void* buffer_create_info, cl_int* errcode_ret,
                                                      const char* name) {
  // Here name is logged by its address, which the format check also accepts for a text.
  RT_API_CALL(_clCreateSubBuffer, "%p, 0x%lx, 0x%x, %p, %p, %p", buffer, flags, buffer_create_type,
              buffer_create_info, errcode_ret, name);
}

RT_API_EXPORT cl_int CL_API_CALL clRetainMemObject(cl_mem memobj) {
  auto fn = [](cl_mem m) -> cl_int {
    // NULL or an unregistered handle gives HDL_TYPE_NONE and lands in default, so neither retain
    // function is reached.
    switch (rtApiHandleType(m)) {
      case HDL_TYPE_MEM_OBJ:
      case HDL_TYPE_TCM_MEM_OBJ: return rtRetainMemObject(m);
      case HDL_TYPE_LOM_RANGE: return rtRetainLOMRange(m);
      default: return CL_INVALID_MEM_OBJECT;
    }
  };
  RT_API_CALL(fn, "%p", memobj);
}

RT_API_EXPORT cl_int CL_API_CALL clReleaseMemObject(cl_mem memobj) {
  // The lookup belongs inside the lambda: with the API mutex held, no other framed call can
  // release the object between the type check and the release.
  auto fn = [](cl_mem m) -> cl_int {
    switch (rtApiHandleType(m)) {
      case HDL_TYPE_MEM_OBJ:
      case HDL_TYPE_TCM_MEM_OBJ: return rtReleaseMemObject(m);
      case HDL_TYPE_LOM_RANGE: return rtReleaseLOMRange(m);
      default: return CL_INVALID_MEM_OBJECT;
    }
  };
  RT_API_CALL(fn, "%p", memobj);
}

RT_API_EXPORT cl_int CL_API_CALL clGetMemObjectInfo(cl_mem memobj, cl_mem_info param_name, size_t param_value_size,
                                                    void* param_value, size_t* param_value_size_ret) {
  auto fn = [](cl_mem m, cl_mem_info p, size_t s, void* v, size_t* r) -> cl_int {
    switch (rtApiHandleType(m)) {
      case HDL_TYPE_MEM_OBJ:
      case HDL_TYPE_TCM_MEM_OBJ: return rtGetMemObjectInfo(m, p, s, v, r);
      case HDL_TYPE_LOM_RANGE: return rtGetLOMRangeInfo(m, p, s, v, r);
      default: return CL_INVALID_MEM_OBJECT;
    }
  };
  RT_API_CALL(fn, "%p, 0x%x, %zu, %p, %p", memobj, param_name, param_value_size, param_value, param_value_size_ret);
}

RT_API_EXPORT cl_int CL_API_CALL clSetMemObjectDestructorCallback(cl_mem memobj, rt_mem_destructor_fn pfn_notify,
                                                                  void* user_data) {
  // There is no switch on the handle type here; the object goes to the runtime function whatever
  // its kind.
  RT_API_CALL(rtSetMemObjectDestructorCallback, "%p, %p, %p", memobj, pfn_notify, user_data);
}
