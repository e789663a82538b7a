// Patterns: prerecorded device command binaries that batch functions accept in place of a batch
// (handle type 10). The record and the reference operations that batch groups use.
#pragma once

#include <pthread.h>
#include <stdint.h>

#include <vector>

#include <CL/cl.h>
#include <CL/cl_ext_zrv.h>

#include "rt_batch.h"
#include "rt_batch_arg.h"
#include "rt_batch_info.h"

struct _PatternBin;

// A replayable copy of a pattern binary that one instance leases for a run.
struct _rt_ikusys_pattern_bin {
  uint64_t word;         // always 0
  _PatternBin* binary;
  void* cmds;            // the binary's PatternCmd list, made at its first use
};

// Owned by a shared pointer registered with the handle (type 10).
struct _rt_pattern {
  uint64_t handle;
  uint32_t ref_cnt;
  pthread_mutex_t* mutex;  // recursive
  pthread_mutexattr_t mutex_attr;
  char* name;
  _cl_batch_zrv* holder;
  cl_batch_group_zrv implicit_group;  // made by the first enqueue of the pattern
  uint16_t id;                        // shared with batches
  uint64_t binary_size;
  void* binary;
  _PatternBin* own_bin;
  uint64_t info[2];  // identity word and multi-core id of its group instances
  std::vector<rt_tcm_info> tcm_info_list;  // the binary's TCM buffers, then its shared ones
  rt_subcmd_param_map properties;
  rt_batch_arg_map args;
  std::vector<_rt_ikusys_pattern_bin> pool;
  // The application's own references (creation, clRetainBatchZRV), apart from those groups and
  // runs hold: the cached implicit group goes when the last of them is released.
  uint32_t app_ref_cnt;
};

// The record behind a registered pattern (handle type 10), else NULL. No line.
_rt_pattern* rtGetPattern(cl_batch_zrv pattern);
bool rtValidPattern(cl_batch_zrv pattern);

// A pattern over a copy of the binary, with the arguments and TCM buffers the binary declares;
// NULL with -34 (context), -30 (name, binary), -6, -5 or -540 (refused binary), and nothing
// left behind.
cl_batch_zrv rtCreatePattern(cl_context context, size_t size, const char* binary, const char* name,
                             int* errcode_ret);
// The runtime argument type of a pattern argument type; state receives the initial state.
uint32_t _rtPatternArgType2RuntimeArgType(uint32_t pattern_arg_type, uint32_t* state);
cl_int rtSetPatternProperty(cl_batch_zrv pattern, uint32_t property, uint64_t value);
cl_int rtSetPatternArg(cl_batch_zrv pattern, uint32_t arg_id, size_t arg_size, const void* arg_value);
// 0x210E to 0x2112 only.
cl_int rtGetPatternInfo(cl_batch_zrv pattern, uint32_t param, size_t value_size, void* value, size_t* value_size_ret);

// The application's retain; groups and runs take theirs through rtRetainPatternRef.
cl_int rtRetainPattern(cl_batch_zrv pattern);
cl_int rtRetainPatternRef(cl_batch_zrv pattern);
// The application's release is these two, in this order: the first gives up the application's
// reference count and, at its last one, the cached implicit group; the second the reference.
cl_int rtReleasePatternImplicitBatchGroup(cl_batch_zrv pattern);
cl_int rtReleasePattern(cl_batch_zrv pattern);
// Places the pattern in the group as an instance (0x2142) with copies of its properties and
// arguments; the group holds one reference. A failure leaves group and pattern as they were.
cl_int rtAddPatternToBatchGroup(cl_batch_group_zrv group, cl_batch_zrv pattern, uint32_t num_events,
                                const cl_batch_group_event_zrv* wait_list, cl_batch_group_event_zrv* event);
