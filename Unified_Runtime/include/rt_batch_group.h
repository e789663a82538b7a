// Batch groups: finalized batches and patterns placed as instances, each with its own group
// event, run together as one command with the dependencies between the instances. The group and
// instance records, and the operations that create, check, configure, fill, walk, retain and
// release a group.
#pragma once

#include <pthread.h>
#include <stdint.h>

#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include <CL/cl.h>
#include <CL/cl_ext_zrv.h>

#include "rt_batch.h"
#include "rt_batch_arg.h"
#include "rt_batch_info.h"
#include "rt_pattern.h"

struct _rt_context;
struct _rt_event;
struct rt_batch_group_run;
class IkusysCmd;

// The cell behind the cl_batch_group_zrv given to applications.
struct _cl_batch_group_zrv {
  uint64_t handle;
};

enum rt_batch_group_validate_status : uint32_t {
  RT_BATCH_GROUP_VALIDATE_OPEN = 16,
  RT_BATCH_GROUP_VALIDATE_FINALIZED = 17,
  RT_BATCH_GROUP_VALIDATE_FAILED = 18,
};

// Group properties by the engine's command parameter type (ikusys_cmd_param_type).
using rt_cmd_param_map = std::map<uint32_t, uint64_t>;

// Owned by a shared pointer registered with the handle (type 11). A group is in no list of its
// context.
struct _rt_batch_group {
  uint64_t handle;
  uint32_t ref_cnt;
  pthread_mutex_t* mutex;  // guards ref_cnt
  cl_context context;      // holds one reference
  uint16_t group_id;       // the back end keys its per-group state by it; unique among live groups
  char* name;
  uint64_t properties_word;  // what the create call's optional pointer pointed to
  _cl_batch_group_zrv* holder;
  uint32_t validate_status;  // rt_batch_group_validate_status
  rt_cmd_param_map properties;
  // Group events with nothing to wait for, in the order added. Every group event is a root or
  // waits for an earlier one, so every walk from the roots reaches all of them.
  std::vector<_rt_event*> root_events;
  uint8_t enqueue_mode;  // low bit of the last enqueue's mode; read by the back end
  // Runs of one group are prepared and handed to the engine one at a time (their engine state
  // shares the group id); run is the one being executed, NULL between runs.
  std::mutex exec_mutex;
  rt_batch_group_run* run = nullptr;

  // Breadth-first from the roots, each event once.
  std::vector<_rt_event*> getEventList() const;
  // The batch of every batch instance (a batch placed twice is listed twice), in the same walk.
  std::vector<_rt_batch*> getBatchList() const;
  std::vector<_rt_pattern*> getPatternList() const;
};

// One batch or pattern placed in a group; the group event's argument block holds an owner.
struct _rt_batch_instance {
  _rt_batch_group* group;
  uint32_t cmd_type;  // CL_COMMAND_BATCH_ZRV or CL_COMMAND_PATTERN_ZRV
  _rt_batch* batch;
  _rt_pattern* pattern;
  uint64_t identity_word;
  uint64_t multi_core_id;
  _rt_batch_buffer_info buffer_info;  // the instance's own ring-buffer blocks for a run
  _rt_ikusys_pattern_bin pattern_bin;  // leased for a run
  rt_subcmd_param_map properties;
  rt_batch_arg_map args;
  std::map<uint32_t, uint64_t> tcm_map;  // TCM buffer index -> device address
  // The engine command a pattern's implicit group keeps for its next runs, and the binary its
  // sub-command memories belong to. Destroyed with the instance.
  IkusysCmd* kept_cmd = nullptr;
  void* kept_cmd_binary = nullptr;
  // A run works on its own copy of each instance; the copy names the group's instance here
  // (NULL for the group's own instances).
  _rt_batch_instance* origin = nullptr;
};

// The argument block of a group event.
struct rt_cmd_batch {
  std::shared_ptr<_rt_batch_instance> owner;
  _rt_batch_instance* instance;
};

// The instance a group event stands for, else NULL.
_rt_batch_instance* rtGroupEventInstance(const _rt_event* ev);
// The batch of every batch instance among the events, in their order (getBatchList over a walk
// the caller already has).
std::vector<_rt_batch*> rtBatchesOfEvents(const std::vector<_rt_event*>& events);

// ---- Runtime functions behind the exported group calls --------------------------------------------
cl_batch_group_zrv rtCreateBatchGroup(cl_context context, const char* name, const uint64_t* properties,
                                      cl_int* errcode_ret);
// True for a live group; logs why it refuses (no line for a handle of another kind).
bool rtValidBatchGroup(cl_batch_group_zrv group);
// The record behind a registered group (handle type 11), else NULL. No line.
_rt_batch_group* rtGetBatchGroup(cl_batch_group_zrv group);
cl_int rtSetBatchGroupProperty(cl_batch_group_zrv group, uint32_t property, size_t value);
// True for a name a pattern may take: 1 to 127 characters and no batch of the context's.
bool rtCheckValidPatternName(_rt_context* context, uint32_t length, const char* name);
// Makes the instance and its group event and links the wait list; a failure leaves the group,
// its members and the given batch or pattern as they were. With event_out given it receives a
// reference of its own.
cl_int rtAddBatchOrPatternToBatchGroup(cl_batch_group_zrv group, uint32_t cmd_type, _rt_batch* batch,
                                       _rt_pattern* pattern, uint32_t num_events,
                                       const cl_batch_group_event_zrv* wait_list,
                                       cl_batch_group_event_zrv* event_out);
cl_int rtAddBatchToBatchGroup(cl_batch_group_zrv group, cl_batch_zrv batch, uint32_t num_events,
                              const cl_batch_group_event_zrv* wait_list, cl_batch_group_event_zrv* event);
// The shared part of adding a checked batch (or pattern) given as member: the instance with its
// group event, the group's reference and the copies of the member's properties and arguments.
cl_int rtAddMemberToBatchGroup(cl_batch_group_zrv group, cl_batch_zrv member, _rt_batch* batch, _rt_pattern* pattern,
                               uint32_t num_events, const cl_batch_group_event_zrv* wait_list,
                               cl_batch_group_event_zrv* event);
cl_int rtRetainBatchGroup(cl_batch_group_zrv group);
cl_int rtReleaseBatchGroup(cl_batch_group_zrv group);

// Group ids: the global counter's next value that no live group holds. False when all 65536 are
// taken.
bool rtTakeBatchGroupId(uint16_t* id);
void rtGiveBackBatchGroupId(uint16_t id);

// ---- Finalization -------------------------------------------------------------------------------
// Lays out the TCM buffers of every instance, pairs the HSE links between the group's batches
// and gives them sync ids; status 17 on success, 18 after any failure past the validity check.
cl_int rtFinalizeBatchGroup(cl_batch_group_zrv group);
