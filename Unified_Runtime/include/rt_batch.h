// Batches: recorded command graphs of kernel launches and copy commands, recorded once and run
// many times. The record with its schedule record, and the functions that create, validate,
// describe, configure, retain and release a batch.
#pragma once

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include <CL/cl.h>
#include <CL/cl_ext_zrv.h>

#include "oz_exec.h"
#include "rt_batch_arg.h"
#include "rt_batch_info.h"
#include "rt_event_list.h"
#include "rt_resource_list.h"

struct OzDevMem;
struct _Ozel_BatchInfo;
struct _HgcBuildInfo;
struct _edmaTaskInfo_;
struct _rt_batch_opted_cmd_list;
struct _rt_batch_opted_cmd_node;
struct _rt_event;

// The cell behind the cl_batch_zrv given to applications.
struct _cl_batch_zrv {
  uint64_t handle;
};

enum rt_batch_validate_status : uint32_t {
  RT_BATCH_VALIDATE_NEW = 0,
  RT_BATCH_VALIDATE_FINALIZED = 1,
  RT_BATCH_VALIDATE_FAILED = 2,
};

// One recorded command: its event (the command record is the event's argument block).
struct _rt_batch_cmd_node {
  cl_event event;
  uint32_t index;                        // the node count when appended: 0, 1, 2, ...
  _rt_batch_opted_cmd_node* opted_node;  // linked by the back end
  _rt_batch_cmd_node* prev;
  _rt_batch_cmd_node* next;
};

struct _rt_batch_cmd_list {
  _rt_batch_cmd_node* first;
  _rt_batch_cmd_node* last;
};

// Device memory held for the batch by a back end of its own: the debug buffers of its kernels'
// argument tables.
struct rt_sched_dev_mem {
  OzDevMem* mem;
  std::string name;
};
using kernel_debug_buffer = rt_sched_dev_mem;

// The schedule result of a batch.
struct _rt_scheduler_info {
  uint32_t validate_status;  // rt_batch_validate_status
  uint32_t mem_total[3];     // grown by the optimizer adapter while it feeds the batch
  uint64_t l1_peak[4];       // other, named, system and free bytes at the least free moment
  std::string schedule_info;
  std::vector<rt_sched_dev_mem> dev_mem_blocks;
  uint8_t opt_log_flag;  // set by a schedule; the batch's optimizer files go when it never ran
  std::shared_ptr<_HgcBuildInfo> build_info;
  _rt_batch_opted_cmd_list* opted_cmd_list;
};

// A copy or fill done on the host (engine 0): its event and command type, run when the batch runs.
struct rt_batch_host_work {
  _rt_event* event;
  uint32_t cmd_type;
};

// Batch properties by the engine's sub-command parameter type (ikusys_subcmd_param_type).
using rt_subcmd_param_map = std::map<uint32_t, uint64_t>;

// Owned by a shared pointer registered with the handle (type 9).
struct _rt_batch {
  uint64_t handle;
  uint32_t ref_cnt;
  pthread_mutex_t* mutex;  // guards ref_cnt and the command list
  cl_context context;      // holds one reference
  uint8_t implicit;        // 1 for a command queue's implicit batch
  char* name;
  uint32_t name_hash;  // from the utility library; 0 without it
  cl_device_id device;
  uint64_t optimize;  // bit 0: lazy command order and copy merging
  _cl_batch_zrv* holder;
  uint32_t num_node;
  uint32_t num_ndr;  // recorded CL_COMMAND_NDRANGE_KERNEL commands
  _rt_batch_cmd_list* cmd_list;
  // Resource lists, in this order: every memory operand, DRAM objects (7), TCM objects (19),
  // LOM ranges (12), accelerators (13), parameter maps (14).
  _rt_resource_list* res_mem;
  _rt_resource_list* res_dram;
  _rt_resource_list* res_tcm;
  _rt_resource_list* res_lom;
  _rt_resource_list* res_accelerator;
  _rt_resource_list* res_param_map;
  uint32_t auto_suffix_cnt;     // next automatic execution-name number
  uint32_t auto_copy_name_cnt;  // next automatic copy-command name number
  uint16_t batch_id;            // shared with patterns, unique among the live ones
  uint32_t device_id;
  uint32_t num_wait_event;
  _cl_event_list* wait_event_list;  // each event holds a reference
  std::set<_rt_batch*> related_batches;  // tied to this one by cross-batch hardware sync
  uint64_t related_id_sum;
  uint8_t in_finalized_group;
  _rt_scheduler_info scheduler;
  uint8_t sync_flag;
  std::shared_ptr<_Ozel_BatchInfo> batch_info;
  std::vector<uint64_t> dma_desc_info;
  _edmaTaskInfo_* edma_task;
  std::vector<uint64_t> cmd_engines;  // command type | engine << 32
  _rt_batch_buffer_info buffer_info;
  rt_subcmd_param_map properties;
  rt_batch_arg_map args;
  uint8_t subcmd_generated;
  SubCmd subcmd;
  uint8_t pattern_bin_stale;
  uint64_t pattern_bin_size;
  void* pattern_bin;
  // The names of the recorded commands, so that a name check does not walk the command list:
  // kernel execution names and copy names are separate name spaces.
  std::unordered_set<std::string> exec_names;
  std::unordered_set<std::string> copy_names;
  // The commands finalization gave to the host, in command order.
  std::vector<rt_batch_host_work> host_work;
  // User batch events made for this batch (rtSetBatchEventPropertyZRV): their link to the batch
  // is cut when the batch goes, since the application may keep them longer.
  std::unordered_set<_rt_event*> user_events;
  // Serialises what a run or a pattern recording rewrites in the batch (device table, ring
  // relocations, sub-command, EDMA task) between the threads that prepare it.
  std::mutex run_prep_mutex;
};

// ---- Runtime functions behind the exported batch calls -----------------------------------------
cl_batch_zrv rtCreateBatch(cl_context context, cl_device_id device, const char* name, const uint64_t* optimize,
                           cl_int* errcode_ret);
// True for a live batch; logs why it refuses (no line for a handle of another kind).
bool rtValidBatch(cl_batch_zrv batch);
cl_int rtSetBatchProperty(cl_batch_zrv batch, uint32_t property, size_t value);
// The property rules shared by batches and patterns.
cl_int rtSetBatchOrPatternProperty(rt_subcmd_param_map& properties, uint32_t property, size_t value);
cl_int rtGetBatchInfo(cl_batch_zrv batch, uint32_t param, size_t value_size, void* value, size_t* value_size_ret);
cl_int rtRetainBatch(cl_batch_zrv batch);
cl_int rtReleaseBatch(cl_batch_zrv batch);

// Resets validate status, totals, L1 peak and log flag, drops the build information and forgets
// the optimized list; the text and the device-memory blocks stay.
void _rtInitialScheduler(_rt_scheduler_info* info);

// The batch's identity among the batches it runs with: its record address when
// CFG_KEY_BATCH_ID_BY_ADDRESS is set, else the first 8 bytes of its name as a little-endian
// number (a shorter name padded with zero bytes).
uint64_t rtBatchIdentityWord(const _rt_batch* batch);

// The record behind a registered batch (handle type 9), else NULL. No line.
_rt_batch* rtGetBatch(cl_batch_zrv batch);

// Batch ids, shared by batches and patterns: the global counter's next value that no live batch
// or pattern holds. False when all 65536 are taken.
bool rtTakeBatchId(uint16_t* id);
void rtGiveBackBatchId(uint16_t id);
