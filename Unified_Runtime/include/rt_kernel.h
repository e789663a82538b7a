// Kernel objects: the record, creation by name and from a CI binary, reference counting, the
// argument values set by clSetKernelArg, the argument type-word predicates and the kernel
// information queries.
#pragma once

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include <CL/cl.h>

#include "rt_build_info.h"
#include "rt_handle.h"

// The application's cl_kernel: a cell holding the kernel's handle.
struct _cl_kernel {
  uint64_t hdl;
};

struct _rt_kernel {
  uint64_t hdl;
  cl_context context;      // kernels made from a binary only
  cl_device_id device;     // kernels made from a binary only
  cl_program program;      // NULL for kernels made from a binary
  uint32_t ref_count;
  uint32_t kernel_id;
  char* name;
  uint32_t program_kind;   // 3 for kernels made from a binary
  _toolchain_type toolchain;
  _kernel_build_info* build_info;          // of the first program device
  _kernel_build_info** device_build_info;  // by the device's position in the context
  pthread_mutex_t* mutex;                  // guards ref_count
  uint32_t arg_count;
  uint64_t* arg_sizes;     // the size of the last accepted set (the build record's size at first)
  uint8_t* arg_set;        // 1 once the argument has been set
  uint8_t** arg_values;    // the last value set, in a zero-filled buffer of arg_capacity bytes

  // What setting arguments changes lives here, not in the build record: the record is shared by
  // every kernel of that name and is packed back into CL_PROGRAM_BINARIES, so it keeps only what
  // the build produced.
  uint32_t* arg_capacity;        // bytes of each value buffer
  uint64_t* arg_types;           // the kernel's type words; CI memory classes are set here
  uint32_t* arg_total_share;     // what each argument added to the fast-global or constant total
  uint64_t local_arg_mem;        // local-argument memory, added to CL_KERNEL_LOCAL_MEM_SIZE
  uint32_t fast_global_total;    // bytes set for fast-global pointer arguments
  uint32_t constant_total;       // bytes set for constant pointer arguments
  // The context identifier of a kernel made from a binary, kept from creation: the kernel holds no
  // reference on its context, whose cell may be gone by the kernel's last release.
  uint32_t ctx_id;
};

// ---- Objects -------------------------------------------------------------------------------------
// Non-NULL, registered as a kernel, with its record, and (for a kernel made by name) its program
// still registered as a program. Logs why it refuses.
bool rtValidKernel(cl_kernel kernel);
// The record behind a valid kernel, else NULL.
_rt_kernel* rtGetKernelRecord(cl_kernel kernel);
// A kernel made from a CI binary: no program, a private build record.
inline bool rtIsKernelFromBinary(const _rt_kernel* k) {
  return k->program_kind == 3 && k->toolchain == RT_TOOLCHAIN_CODELINE;
}

cl_kernel rtCreateKernel(cl_program program, const char* kernel_name, cl_int* errcode_ret);
cl_kernel rtCreateKernelWithELF(cl_program program, const char* kernel_name, const void* binary,
                                size_t binary_size, cl_int* errcode_ret);
cl_kernel rtCreateKernelWithBinary(cl_context context, cl_device_id device, const char* kernel_name,
                                   const unsigned char* binary, size_t binary_size, cl_int* errcode_ret);
cl_int rtCreateKernelsInProgram(cl_program program, cl_uint num_kernels, cl_kernel* kernels,
                                cl_uint* num_kernels_ret);
cl_int rtRetainKernel(cl_kernel kernel);
cl_int rtReleaseKernel(cl_kernel kernel);
// Frees the private build record of a kernel made from a binary, with its device code.
void rtFreeKernelInfoCreatedFromBinary(_rt_kernel* kernel);
// The kernel record of exactly this name in the build record; NULL when there is none.
_kernel_build_info* rtGetKernelFromBuildInfo(_cl_build_info* build_info, const char* name);

// ---- Arguments -----------------------------------------------------------------------------------
cl_int rtSetKernelArg(cl_kernel kernel, cl_uint arg_index, size_t arg_size, const void* arg_value);
// The kernel's type word of an argument (with the CI memory class its last set gave it); 0 for an
// index out of range. Launches and the argument walk read the type words from here.
uint64_t rtKernelArgType(const _rt_kernel* kernel, uint32_t arg_index);

bool ozIsKernelArgPtr(uint64_t type);
bool ozIsKernelArgClSampler(uint64_t type);
bool ozIsKernelArgStruct(uint64_t type);
bool ozIsKernelArgImage(uint64_t type);
bool ozIsKernelArgGlobalAndNotImplicit(uint64_t type);
bool ozIsKernelArgLocal(uint64_t type);
bool ozIsKernelArgConstant(uint64_t type);
bool ozIsKernelArgFastGlobalOrImplicit(uint64_t type);
// The handle is registered as a memory object in DRAM (7) or TCM (19).
bool ozIsValidKernelArgDramOrTcm(uint64_t handle);
// The handle is registered as a LOM range (12).
bool ozIsValidKernelArgLomrange(uint64_t handle);

// ---- Information ---------------------------------------------------------------------------------
cl_int rtGetKernelInfo(cl_kernel kernel, cl_kernel_info param_name, size_t param_value_size, void* param_value,
                       size_t* param_value_size_ret);
cl_int rtGetKernelWorkGroupInfo(cl_kernel kernel, cl_device_id device, cl_kernel_work_group_info param_name,
                                size_t param_value_size, void* param_value, size_t* param_value_size_ret);
cl_int rtGetKernelArgInfo(cl_kernel kernel, cl_uint arg_index, cl_kernel_arg_info param_name,
                          size_t param_value_size, void* param_value, size_t* param_value_size_ret);
