// Native kernels: a host function the application hands to a queue, run by a worker thread on a
// private copy of its argument block in which the memory objects' locations hold host addresses.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <CL/cl.h>

typedef void(CL_CALLBACK* rt_native_kernel_fn)(void* args);

// The command's argument block: this header, then the memory-object list, the location list
// and the argument copy, all in one zero-filled allocation.
struct _rt_cmd_native_kernel {
  rt_native_kernel_fn user_func;  // called with args_copy
  uint64_t args_addr;             // address of the argument copy (= args_copy)
  uint64_t cb_args;               // size of the argument copy
  uint32_t num_mem_objects;
  cl_mem* mem_list;   // num_mem_objects objects, in the caller's order
  void** mem_loc;     // where each object's address goes, inside the copy
  void* args_copy;    // cb_args bytes copied from the application's block
};
static_assert(sizeof(_rt_cmd_native_kernel) == 7 * sizeof(uint64_t), "the header is seven 64-bit fields");

// The native kernel's own checks, before anything is made: the function, the argument block
// with its size, the object list and location list, each object, and every location lying in
// the block with room for an address. 0, -30 or -38.
cl_int rtCheckNativeKernelArgs(rt_native_kernel_fn user_func, const void* args, size_t cb_args,
                               cl_uint num_mem_objects, const cl_mem* mem_list, const void** args_mem_loc);

// Bytes of the whole block, 0 when the sizes overflow.
uint64_t rtNativeKernelBlockSize(size_t cb_args, cl_uint num_mem_objects);

// Allocates the block and fills the header, both lists and the argument copy, from arguments
// that passed rtCheckNativeKernelArgs. -6 when it cannot be allocated.
cl_int rtNewNativeKernelBlock(rt_native_kernel_fn user_func, const void* args, size_t cb_args,
                              cl_uint num_mem_objects, const cl_mem* mem_list, const void** args_mem_loc,
                              _rt_cmd_native_kernel** block_out, uint64_t* size_out);

// Writes each object's host address into the copy, calls the function, then gives up the
// command's hold on its objects and frees the block. The worker calls it with the event running.
cl_int rtCmdExecNativeKernel(cl_event event);
