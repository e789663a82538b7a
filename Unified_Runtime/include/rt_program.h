// Program objects: creation from source, binaries or built-in kernel names, build, compile and
// link, information queries and the program's kernel list.
#pragma once

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include <CL/cl.h>
#include <CL/cl_ext_zrv.h>

#include "rt_build_info.h"

// The application's cl_program: a cell holding the program's handle.
struct _cl_program {
  uint64_t hdl;
};

enum _rt_program_kind : uint32_t {
  RT_PROGRAM_KIND_SOURCE = 1,
  RT_PROGRAM_KIND_BINARY = 3,
  RT_PROGRAM_KIND_BUILT_IN = 4,
};

enum _rt_program_state : uint32_t {
  RT_PROGRAM_STATE_CREATED = 1,
  RT_PROGRAM_STATE_BUILT = 3,
  RT_PROGRAM_STATE_KERNELS = 4,  // at least one kernel created; thin binaries need it
};

struct _rt_program_kernel_node {
  cl_kernel kernel;
  _rt_program_kernel_node* prev;
  _rt_program_kernel_node* next;
};

struct _rt_program_kernel_list {
  _rt_program_kernel_node* head;
  _rt_program_kernel_node* tail;
};

// A notification function of the program messages, called when a build, compile or link ends.
struct _rt_program_notify {
  void(CL_CALLBACK* pfn_notify)(cl_program, void*);
  void* user_data;
  _rt_program_notify* next;
};

struct _rt_program {
  uint64_t hdl;
  uint32_t ref_count;
  cl_context context;        // one context reference is held
  uint32_t num_devices;      // the context's device count at creation
  cl_device_id* devices;     // the context's own array, not a copy
  uint32_t kind;             // _rt_program_kind
  _toolchain_type toolchain;
  uint32_t state;            // _rt_program_state
  uint8_t from_source;       // makes a build report CL_COMPILER_NOT_AVAILABLE
  uint8_t has_compiler_input;  // no creator sets it; owns inputs and input_sizes when set
  char* source;
  _cl_build_info** build_info;  // one per context device, by the device's index in the context
  void** inputs;
  size_t* input_sizes;
  _rt_program_kernel_list* kernels;
  uint32_t num_input_programs;
  cl_program* input_programs;
  pthread_mutex_t* mutex;    // reference count, operation count and kernel list
  pthread_cond_t cond;       // signalled when an operation ends after the last release
  uint32_t operations;       // operations in progress
  _rt_program_notify* notify;  // in registration order; owned; guarded by mutex
};

// The record behind a program value registered as a program; NULL otherwise.
_rt_program* rtGetProgramRecord(cl_program program);

cl_program rtCreateProgramWithSource(cl_context context, cl_uint count, const char** strings,
                                     const size_t* lengths, _toolchain_type toolchain,
                                     cl_int* errcode_ret);
cl_program rtCreateProgramWithBinary(cl_context context, cl_uint num_devices,
                                     const cl_device_id* device_list, const size_t* lengths,
                                     const unsigned char** binaries, cl_int* binary_status,
                                     cl_int* errcode_ret);
cl_program rtCreateProgramWithBuiltInKernels(cl_context context, cl_uint num_devices,
                                             const cl_device_id* device_list,
                                             const char* kernel_names, cl_int* errcode_ret);
cl_int rtRetainProgram(cl_program program);
cl_int rtReleaseProgram(cl_program program);

using RtProgramNotify = void(CL_CALLBACK*)(cl_program, void*);

cl_int rtBuildProgram(cl_program program, cl_uint num_devices, const cl_device_id* device_list,
                      const char* options, RtProgramNotify pfn_notify, void* user_data);
cl_int rtCompileProgram(cl_program program, cl_uint num_devices, const cl_device_id* device_list,
                        const char* options, cl_uint num_input_headers,
                        const cl_program* input_headers, const char** header_include_names,
                        RtProgramNotify pfn_notify, void* user_data);
cl_program rtLinkProgram(cl_context context, cl_uint num_devices, const cl_device_id* device_list,
                         const char* options, cl_uint num_input_programs,
                         const cl_program* input_programs, RtProgramNotify pfn_notify,
                         void* user_data, cl_int* errcode_ret);
cl_int rtUnloadCompiler();

cl_int rtGetProgramInfo(cl_program program, cl_program_info param, size_t size, void* value,
                        size_t* size_ret, bool thin);
cl_int rtGetProgramBuildInfo(cl_program program, cl_device_id device, cl_program_build_info param,
                             size_t size, void* value, size_t* size_ret);

// One operation in progress more / less (program messages of the worker threads).
cl_int rtRetainProgramOperation(cl_program program);
cl_int rtRemoveProgramOperation(cl_program program);

// The kernel list. rtProgramAddKernel runs with the program mutex held by the caller, which also
// counts the kernel's program reference; rtProgramRemoveKernel drops that reference and frees the
// program when it was the last one.
cl_int rtProgramAddKernel(cl_program program, cl_kernel kernel);
cl_int rtProgramRemoveKernel(cl_program program, cl_kernel kernel);

// Appends a notification function for the program messages (-44 bad program, -30 no function,
// -6 out of memory). No exported function registers one.
cl_int rtProgramAddNotify(cl_program program, RtProgramNotify pfn_notify, void* user_data);

// The build record of one of the program's devices.
cl_int rtGetBuildInfo(cl_program program, cl_device_id device, _cl_build_info** out);
