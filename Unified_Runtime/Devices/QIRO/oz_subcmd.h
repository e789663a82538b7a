// Engine sub-commands: the sub-command memories the engines fill from a batch's device command
// table (or EDMA task), the ready-made commands of a pattern, and their registration in the
// per-group engine state that the engine run consumes.
#pragma once

#include <stdint.h>

#include <list>
#include <map>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include <CL/cl.h>

#include <ozel_engine.h>
#include <ozel_pattern.h>

struct _rt_batch;
struct _rt_batch_instance;
struct _Ozel_BatchInfo;
class DeviceEngine;

// Engine numbers (OZ_HW_ENGINE): 1 OZ_IKU_KRX_OZEL and 2 OZ_IKU_KRX_EDMA as the copy executors
// report them (rt_copy_setup.h), 3 the WEXA, 14 a pattern's ready-made commands, 15 a pattern
// device type the runtime does not know.
using OZ_HW_ENGINE = uint32_t;
constexpr OZ_HW_ENGINE OZ_IKU_KRX_WEXA = 3;
constexpr OZ_HW_ENGINE OZ_HW_ENGINE_PATTERN = 14;
constexpr OZ_HW_ENGINE OZ_HW_ENGINE_UNKNOWN = 15;

// The engine number of a pattern command's IKU-system device type.
OZ_HW_ENGINE ozPatternCmdEngine(const PatternCmd& cmd);

// One engine sub-command set. Copies share the _SubCmdInfo records; the memories they name are
// freed once, by whoever owns the run (the engine run, or the batch while it is still ready).
struct SubCmd {
  uint32_t subcmd_id = 0;
  std::vector<uint32_t> added_ids;  // one entry per time it was added to an engine command
  uint32_t engine_type = 0;         // OZ_HW_ENGINE
  std::vector<std::shared_ptr<_SubCmdInfo>> info;
  std::vector<PatternCmd> pattern_cmds;
  _rt_batch_instance* batch_instance = nullptr;

  std::vector<_SubCmdInfo*> toRawPtr() const;
};

// The engine state of one group during one run, in pCLGbl->batch_group_map under the group id.
// Only the thread running the group touches an entry's contents.
struct _batch_group_info {
  std::map<int, SubCmd> subcmds;
  std::list<uint32_t> order;                           // registration order
  std::map<int, std::pair<uint64_t, uint64_t>> keys;  // identity word, multi-core id
  std::unordered_map<_rt_batch_instance*, uint32_t> inst_subcmd;
  std::unordered_map<int, std::vector<uint32_t>> dependencies;
};

// ---- Generation and registration ------------------------------------------------------------
cl_int ozGenOzelSubCmd(_rt_batch* batch, _Ozel_BatchInfo* info);
cl_int ozGenEDMASubCmd(_rt_batch* batch);
// Register the batch's sub-command for the instance; 0.
cl_int ozSetOzelSubCmd(_rt_batch_instance* instance, _Ozel_BatchInfo* info);
cl_int ozSetEDMASubCmd(_rt_batch_instance* instance);
// Makes and registers a pattern instance's sub-command from its leased binary and appends the
// engine number of each pattern command to engines. -30 when the pattern library refuses the
// binary (it comes from the application).
cl_int ozGenAndSetPatternSubCmd(_rt_batch_instance* instance, std::vector<uint32_t>& engines);

// ---- Process-wide state ---------------------------------------------------------------------
uint32_t ozTakeSubCmdId();
// The group's engine state; created when asked to. NULL when absent and not created.
_batch_group_info* ozGetBatchGroupInfo(uint16_t group_id, bool create);
// Frees every sub-command memory the state still holds (a run that never reached the device, or
// one that is not kept) and erases it. Nothing when the group has no state.
void ozDropBatchGroupInfo(uint16_t group_id, bool free_memories);

// ---- Memories -------------------------------------------------------------------------------
// Frees the memories of a sub-command set through the master engine and empties its list. The
// first refusal is logged with the driver line and the rest are still freed; false then.
bool ozFreeSubCmdMemories(SubCmd& subcmd, const char* caller);
