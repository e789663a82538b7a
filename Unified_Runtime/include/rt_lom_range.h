// LOM ranges: named ranges of the OZEL's L1 memory that applications use like buffers. Their
// L1 offset is chosen by the graph optimizer when a batch using them is finalized.
#pragma once

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include <CL/cl.h>
#include <CL/cl_ext_zrv.h>

#include "rt_event_list.h"

// Flags a top-level range accepts: the device-access bits, manual address mode, the L1 flag and
// bits 30..40 (the alignment bypass and the alignment requests).
constexpr cl_mem_flags RT_LOM_RANGE_FLAGS_MASK = 0x1ffc0200407ull;
// Flags a sub-range accepts.
constexpr cl_mem_flags RT_LOM_SUB_RANGE_FLAGS_MASK = 0x40200007ull;
// Bits 30..40, of which at most one may be set.
constexpr cl_mem_flags RT_LOM_ALIGNMENT_FLAGS_MASK = 0x1ffc0000000ull;

struct _rt_lom_range {
  uint64_t handle;  // type 12
  uint32_t ref_cnt;
  cl_context context;
  uint32_t l1_offset;  // written by the optimizer adapter after each schedule
  pthread_mutex_t* mutex;
  char* name;
  uint32_t obj_type;  // CL_MEM_OBJECT_BUFFER
  cl_mem_flags flags;  // a sub-range carries the L1 flag too
  uint64_t size;
  uint64_t app_l1_offset;  // the application's offset in manual address mode
  _cl_event_list* events;  // the run events that use the range
  cl_mem parent;           // NULL for a top-level range
  uint64_t parent_offset;
};

// Not NULL, registered, with a record whose context is valid. The handle type is the caller's to test.
bool rtValidLOMRange(cl_mem range);
cl_mem rtCreateLOMRange(cl_context context, cl_mem_flags flags, size_t size, size_t l1_offset, cl_int* errcode_ret,
                        const char* name);
cl_mem rtCreateSubLOMRange(cl_mem parent, cl_mem_flags flags, cl_buffer_create_type create_type,
                           const void* create_info, cl_int* errcode_ret, const char* name);
cl_int rtRetainLOMRange(cl_mem range);
cl_int rtReleaseLOMRange(cl_mem range);
// Frees a range whose count reached 0; called with its mutex held.
cl_int rtDestroyLOMRange(cl_mem range);
cl_int rtGetLOMRangeInfo(cl_mem range, cl_mem_info param_name, size_t param_value_size, void* param_value,
                         size_t* param_value_size_ret);
