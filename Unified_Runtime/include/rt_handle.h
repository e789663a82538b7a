// The process-wide handle registry: every object the application can name, with its kind.
#pragma once

#include <stdint.h>

#include <memory>

#include <CL/cl.h>

enum _hdl_obj_type_ : uint32_t {
  HDL_TYPE_NONE = 0,
  HDL_TYPE_CONTEXT = 1,
  HDL_TYPE_DEVICE = 2,
  HDL_TYPE_COMMAND_QUEUE = 3,
  HDL_TYPE_EVENT = 4,
  HDL_TYPE_PROGRAM = 5,
  HDL_TYPE_KERNEL = 6,
  HDL_TYPE_MEM_OBJ = 7,  // in DRAM: buffer, sub-buffer, image
  HDL_TYPE_SAMPLER = 8,
  HDL_TYPE_BATCH = 9,
  HDL_TYPE_PATTERN = 10,
  HDL_TYPE_BATCH_GROUP = 11,
  HDL_TYPE_LOM_RANGE = 12,
  HDL_TYPE_ACCELERATOR = 13,
  HDL_TYPE_PARAM_MAP = 14,
  HDL_TYPE_TCM_MEM_OBJ = 19,
};

// The value returned when registration fails.
constexpr uint64_t RT_INVALID_HANDLE = 0xdeaddeadull;

struct _rt_handle_element {
  void* obj;
  std::shared_ptr<void> sp;
  _hdl_obj_type_ type;
};

cl_int rtInitHandleLib();
uint64_t rtAllocateHandle(void* obj, _hdl_obj_type_ type);
uint64_t rtAllocateHandleWithSharedPrt(std::shared_ptr<void> sp, _hdl_obj_type_ type);
uint64_t _rtAllocateHandle(uint64_t handle, std::shared_ptr<void> sp, _hdl_obj_type_ type);
cl_int rtReleaseHandle(uint64_t handle);
void* rtGetObjFromHandle(uint64_t handle);
std::shared_ptr<void> rtGetSharedPrtFromHandle(uint64_t handle);
_hdl_obj_type_ rtGetHandleType(uint64_t handle);
bool rtIsHandleValid(uint64_t handle);

// Every API object is a cell whose first field is the handle of its runtime record.
template <typename ApiObj>
inline uint64_t rtHandleOf(ApiObj obj) {
  return obj ? *reinterpret_cast<const uint64_t*>(obj) : 0;
}

// rtIsHandleValid with the entry's type and record in the same look-up (one lock), for the
// validity checks that then test the kind. type and obj may be NULL; they are set only when the
// handle is registered.
bool rtIsHandleValidWithType(uint64_t handle, _hdl_obj_type_* type, void** obj);

// The record behind an API object when it is registered with the given type, else NULL.
void* rtGetObjOfType(uint64_t handle, _hdl_obj_type_ type);
