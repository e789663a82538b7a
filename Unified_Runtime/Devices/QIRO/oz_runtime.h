// The device back end's start-up and tear-down, and its global record.
#pragma once

#include <pthread.h>
#include <stdint.h>

#include <unordered_map>
#include <vector>

#include <CL/cl.h>

#include "oz_err_code.h"
#include "oz_exec.h"
#include "rt_event_list.h"

struct OzDevMem;
struct OzRingBuf;
struct OZELDbgList;
struct _rt_file;

// Ring-buffer slots of _cl_global.
enum oz_ring_buf_slot : uint32_t {
  OZ_RING_CONST_POOL = 0,
  OZ_RING_ARGUMENT_TBL = 1,
  OZ_RING_LOCAL_MEMORY = 2,
  OZ_RING_PRIVATE_MEMORY = 3,
  OZ_RING_COUNT = 4,
};

// One device code instance shared by kernels with identical code.
struct knl_inst_info {
  OzDevMem* inst;
  uint8_t md5[16];
  uint32_t ref_cnt;
  uint32_t code_size;  // bytes of code in the block; sharing needs the same size and bytes
};

// The back end's process-wide record. Its mutexes are plain (not recursive).
struct _cl_global {
  uint32_t argtbl_set_count;         // argument-table sets that are built; 1
  pthread_mutex_t batch_prep_mutex;  // batch memory setup, preparation and cache flush
  pthread_mutex_t hw_event_mutex;    // guards the in-flight list and count
  _cl_event_list* hw_event_list;     // command events submitted and not yet completed
  uint32_t hw_event_count;
  OzDevMem* stamp_mem;  // the device writes completion stamps here
  OzRingBuf* ring_buf[OZ_RING_COUNT];
  uint32_t ring_buf_size[OZ_RING_COUNT];  // bytes
  pthread_mutex_t knl_inst_mutex;         // guards knl_inst_list
  std::vector<knl_inst_info> knl_inst_list;
  // Sub-command ids and the group map are taken by every thread that prepares or runs a group.
  pthread_mutex_t subcmd_mutex;  // guards subcmd_id and the map (not the entries' contents)
  std::unordered_map<uint16_t, _batch_group_info> batch_group_map;
  // Stamps are handed out and runs accepted in one order, so the device word only moves forward.
  pthread_mutex_t run_mutex;
  uint32_t stamp;       // the stamp the next run carries
  uint32_t run_count;   // engine runs so far
  uint32_t subcmd_id;   // next sub-command id
  uint8_t dump_enable;  // profiling texts and the program-information file
  _rt_file* prog_info_file;
  uint8_t kernel_arg_dump_enable;
  OZELDbgList* dbg_list;  // kernel debug information
};

extern _cl_global* pCLGbl;

void zrvVpuInit();
OZ_ERR_CODE ozRtInit();
OZ_ERR_CODE ozRtDeInit();

// 0 when the back end started completely. Device work asks this first and refuses with the code
// (logged under the caller's name) instead of using what a failed start-up left missing:
// CL_OUT_OF_HOST_MEMORY without the record or its in-flight list, CL_OUT_OF_RESOURCES without
// the stamp buffer.
cl_int ozRtReady(const char* caller);
