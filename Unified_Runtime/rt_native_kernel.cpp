// Native kernels: the argument block a native-kernel command carries, and its executor.
#include "rt_native_kernel.h"

#include <stdlib.h>
#include <string.h>

#include "rt_debug.h"
#include "rt_device.h"
#include "rt_event.h"
#include "rt_handle.h"
#include "rt_mem.h"
#include "rt_os.h"

// ---- The argument block -----------------------------------------------------------------------

cl_int rtCheckNativeKernelArgs(rt_native_kernel_fn user_func, const void* args, size_t cb_args,
                               cl_uint num_mem_objects, const cl_mem* mem_list, const void** args_mem_loc) {
  if (!user_func) return CL_INVALID_VALUE;
  if (!args) {
    if (cb_args != 0 || num_mem_objects != 0 || mem_list || args_mem_loc) return CL_INVALID_VALUE;
    return CL_SUCCESS;
  }
  if (cb_args == 0) return CL_INVALID_VALUE;
  if (num_mem_objects == 0) return (mem_list || args_mem_loc) ? CL_INVALID_VALUE : CL_SUCCESS;
  if (!mem_list || !args_mem_loc) return CL_INVALID_VALUE;
  for (cl_uint i = 0; i < num_mem_objects; ++i) {
    if (!rtValidMemobj(mem_list[i])) return CL_INVALID_MEM_OBJECT;
    // TCM memory has no host address for the function to use.
    if (rtGetHandleType(rtHandleOf(mem_list[i])) != HDL_TYPE_MEM_OBJ)
      return RT_FAIL(CL_INVALID_MEM_OBJECT, "mem_list[%u] = %p is not a memory object in DRAM\n", i,
                     static_cast<const void*>(mem_list[i]));
  }
  // Every address is written into the copy at its location: each must lie in the block with
  // room for a pointer.
  const uintptr_t base = reinterpret_cast<uintptr_t>(args);
  for (cl_uint i = 0; i < num_mem_objects; ++i) {
    const uintptr_t loc = reinterpret_cast<uintptr_t>(args_mem_loc[i]);
    if (loc < base || loc - base > cb_args || cb_args - (loc - base) < sizeof(void*))
      return RT_FAIL(CL_INVALID_VALUE, "args_mem_loc[%u] = %p lies outside the argument block %p (%zu bytes)\n",
                     i, args_mem_loc[i], args, cb_args);
  }
  return CL_SUCCESS;
}

uint64_t rtNativeKernelBlockSize(size_t cb_args, cl_uint num_mem_objects) {
  const uint64_t lists = uint64_t{num_mem_objects} * (sizeof(cl_mem) + sizeof(void*));
  const uint64_t fixed = sizeof(_rt_cmd_native_kernel) + lists;
  if (cb_args > UINT64_MAX - fixed) return 0;
  return fixed + cb_args;
}

cl_int rtNewNativeKernelBlock(rt_native_kernel_fn user_func, const void* args, size_t cb_args,
                              cl_uint num_mem_objects, const cl_mem* mem_list, const void** args_mem_loc,
                              _rt_cmd_native_kernel** block_out, uint64_t* size_out) {
  *block_out = nullptr;
  const uint64_t size = rtNativeKernelBlockSize(cb_args, num_mem_objects);
  if (size == 0 || size > SIZE_MAX) return CL_OUT_OF_HOST_MEMORY;
  auto* block = static_cast<_rt_cmd_native_kernel*>(rtMemAlloc(size));
  if (!block) return CL_OUT_OF_HOST_MEMORY;
  rtMemSet(block, 0, size);

  uint8_t* bytes = reinterpret_cast<uint8_t*>(block);
  block->mem_list = reinterpret_cast<cl_mem*>(bytes + sizeof(_rt_cmd_native_kernel));
  block->mem_loc = reinterpret_cast<void**>(block->mem_list + num_mem_objects);
  block->args_copy = reinterpret_cast<uint8_t*>(block->mem_loc + num_mem_objects);
  block->user_func = user_func;
  block->args_addr = reinterpret_cast<uintptr_t>(block->args_copy);
  block->cb_args = cb_args;
  block->num_mem_objects = num_mem_objects;

  uint8_t* copy = static_cast<uint8_t*>(block->args_copy);
  for (cl_uint i = 0; i < num_mem_objects; ++i) {
    block->mem_list[i] = mem_list[i];
    const size_t offset = static_cast<const uint8_t*>(args_mem_loc[i]) - static_cast<const uint8_t*>(args);
    block->mem_loc[i] = copy + offset;
  }
  if (cb_args) rtMemCpy(copy, args, cb_args);
  *block_out = block;
  if (size_out) *size_out = size;
  return CL_SUCCESS;
}

// ---- Execution ---------------------------------------------------------------------------------

namespace {

// The host address the function sees for one object; the caller holds the event mutex.
cl_int _rtNativeKernelMemAddr(_rt_mem* mem, _cl_device* dev_rec, cl_device_id device, uint64_t* addr) {
  if (mem->flags & CL_MEM_USE_HOST_PTR) {
    // The application's own memory (a sub-buffer's host pointer is already at its origin).
    mem->device = device;
    if (mem->parent) {
      auto* parent = static_cast<_rt_mem*>(rtGetObjFromHandle(rtHandleOf(mem->parent)));
      if (parent) parent->device = device;
    }
    *addr = reinterpret_cast<uintptr_t>(mem->host_ptr);
    return CL_SUCCESS;
  }
  RT_MUTEX_LOCK(&mem->mutex);
  cl_int rc = CL_SUCCESS;
  if (mem->parent) rc = rtCheckParentDevMemAlloc(mem, dev_rec, device);
  if (rc == CL_SUCCESS) rc = rtPrepareDevMem(mem, dev_rec, device, false);
  void* dev_mem = mem->dev_mem;
  const uint64_t origin = mem->parent ? mem->origin : 0;
  RT_MUTEX_UNLOCK(&mem->mutex);
  if (rc != CL_SUCCESS) return rc;
  // A sub-buffer shares its parent's memory; its own bytes start at its origin.
  *addr = reinterpret_cast<uintptr_t>(dev_rec->ops.GetDevMemPtr(dev_mem)) + origin;
  return CL_SUCCESS;
}

// Patches every object's address into the copy and runs the function, under the event mutex.
cl_int _rtRunNativeKernel(_rt_event* ev, _rt_cmd_native_kernel* block) {
  _rt_device* dev = rtDeviceRecord();
  _cl_device* dev_rec = dev ? dev->info : nullptr;
  if (!dev_rec) return CL_INVALID_DEVICE;
  cl_device_id device = rtDeviceID();
  for (cl_uint i = 0; i < block->num_mem_objects; ++i) {
    auto* mem = static_cast<_rt_mem*>(rtGetObjOfType(rtHandleOf(block->mem_list[i]), HDL_TYPE_MEM_OBJ));
    if (!mem) return CL_INVALID_MEM_OBJECT;
    uint64_t addr = 0;
    cl_int rc = _rtNativeKernelMemAddr(mem, dev_rec, device, &addr);
    if (rc != CL_SUCCESS) return rc;
    // A location need not be aligned.
    memcpy(block->mem_loc[i], &addr, sizeof addr);
  }
  block->user_func(block->args_copy);
  ev->end_time = rtGetTimeStamp();
  return CL_SUCCESS;
}

// Gives up the command's hold on its objects: out of their pending lists, the enqueue's
// reference dropped. -30 when an object's list does not hold the event.
cl_int _rtReleaseNativeKernelObjects(cl_event event, _rt_cmd_native_kernel* block) {
  cl_int result = CL_SUCCESS;
  for (cl_uint i = 0; i < block->num_mem_objects; ++i) {
    cl_mem m = block->mem_list[i];
    auto* mem = static_cast<_rt_mem*>(rtGetObjOfType(rtHandleOf(m), HDL_TYPE_MEM_OBJ));
    if (!mem) {
      result = CL_INVALID_MEM_OBJECT;
      continue;
    }
    if (RT_MUTEX_LOCK(&mem->mutex) == 0) {
      if (rtRemoveEventFromList(event, mem->events) != CL_SUCCESS && result == CL_SUCCESS) result = CL_INVALID_VALUE;
      RT_MUTEX_UNLOCK(&mem->mutex);
    }
    rtReleaseMemObject(m);
  }
  return result;
}

}  // namespace

cl_int rtCmdExecNativeKernel(cl_event event) {
  _rt_event* ev = rtGetEventRecord(event);
  if (!ev) return CL_INVALID_VALUE;
  auto* block = static_cast<_rt_cmd_native_kernel*>(ev->args);
  if (!block) return RT_FAIL(CL_INVALID_VALUE, "event %p carries no native kernel\n", static_cast<void*>(event));
  // Without the event mutex the function never ran: the command failed, it did not succeed.
  cl_int rc = CL_MUTEX_LOCK_FAIL;
  if (RT_EVENT_LOCK(ev) == 0) {
    rc = _rtRunNativeKernel(ev, block);
    RT_EVENT_UNLOCK(ev);
  }
  // The command is over whether or not it ran: nothing would ever give its objects back later.
  cl_int released = _rtReleaseNativeKernelObjects(event, block);
  ev->args = nullptr;
  ev->args_size = 0;
  free(block);
  return rc != CL_SUCCESS ? rc : released;
}
