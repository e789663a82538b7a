// Engine sub-commands: generated from a batch's device command table (OZEL) or EDMA task, taken
// ready-made from a pattern binary, and registered in the group's engine state for the run.
#include "oz_subcmd.h"

#include <stdlib.h>

#include "oz_debuginfo.h"
#include "oz_hal.h"
#include "oz_runtime.h"
#include "rt_batch.h"
#include "rt_batch_finalize.h"
#include "rt_batch_group.h"
#include "rt_config.h"
#include "rt_copy_setup.h"
#include "rt_debug.h"
#include "rt_os.h"
#include "zrv_vpu_engine.h"

namespace {

// Register blocks of an OZEL command, as the engine lays them out; logged for information.
struct OzKregSize {
  const char* line;
  int size;
};
constexpr OzKregSize kKregSizes[] = {
    {"[%s] [RT]OzelKreg    size = %d\n", 288}, {"[%s] [RT]KregFuncTop size = %d\n", 64},
    {"[%s] [RT]KregContext size = %d\n", 76},  {"[%s] [RT]KregVcu     size = %d\n", 64},
    {"[%s] [RT]KregGlsu    size = %d\n", 20},  {"[%s] [RT]KregCq40    size = %d\n", 64},
};

// Steps shared by both generators: the debug list is written out with the debug dump, and a dry
// run or a sub-command that is still ready is kept.
bool _ozKeepSubCmd(_rt_batch* batch) {
  if (rtCfgU32(CFG_KEY_DEBUG_DUMP) == 1) (void)ozWriteOutDbgList(pCLGbl->dbg_list, "./ozel.dbg");
  if (rtCfgU32(CFG_KEY_DEVICE_DRY_RUN) != 0) {
    // A dry run never renews the batch's sub-command; registering it again for the next
    // instance must not find it taken.
    if (!batch->subcmd_generated) batch->subcmd.batch_instance = nullptr;
    return true;
  }
  return batch->subcmd_generated != 0;
}

void _ozFreshSubCmd(_rt_batch* batch, uint32_t engine_type) {
  batch->subcmd = SubCmd();
  batch->subcmd.subcmd_id = ozTakeSubCmdId();
  batch->subcmd.engine_type = engine_type;
}

void _ozAppendSubCmdInfo(SubCmd& subcmd, ikusys_mem* mem) {
  auto info = std::make_shared<_SubCmdInfo>();
  memset(info.get(), 0, sizeof(_SubCmdInfo));
  info->mem = mem;
  subcmd.info.push_back(std::move(info));
}

// A generation that fails part-way gives its memories back: the next generation starts afresh
// and would otherwise lose them.
cl_int _ozDropFailedSubCmd(_rt_batch* batch, cl_int code) {
  (void)ozFreeSubCmdMemories(batch->subcmd, "ozGenSubCmd");
  return code;
}

cl_int _ozMissingEngine(const char* func, const char* which, cl_int code) {
  return RT_FAIL_AS(func, code, "%s is not available\n", which);
}

// Steps 2 and 3 of a registration: the group's engine state takes a copy of the sub-command.
_batch_group_info* _ozRegisterSubCmd(_rt_batch_instance* instance, const SubCmd& subcmd) {
  _batch_group_info* e = ozGetBatchGroupInfo(instance->group->group_id, true);
  const int id = static_cast<int>(subcmd.subcmd_id);
  e->inst_subcmd.emplace(instance, subcmd.subcmd_id);
  e->subcmds.emplace(id, subcmd);
  e->order.push_back(subcmd.subcmd_id);
  e->keys.emplace(id, std::make_pair(instance->identity_word, instance->multi_core_id));
  return e;
}

// Registration of a batch's sub-command for one of its instances.
_rt_batch* _ozSetBatchSubCmd(_rt_batch_instance* instance) {
  _rt_batch* batch = instance->batch;
  RT_CHECK(NULL == batch->subcmd.batch_instance);
  batch->subcmd.batch_instance = instance;
  _ozRegisterSubCmd(instance, batch->subcmd);
  // The next run of the batch makes a new sub-command; the group owns this one's memories now.
  batch->subcmd_generated = 0;
  return batch;
}

}  // namespace

OZ_HW_ENGINE ozPatternCmdEngine(const PatternCmd& cmd) {
  switch (static_cast<uint32_t>(cmd.device_type)) {
    case IKUSYS_DEVICE_OZEL: return OZ_IKU_KRX_OZEL;
    case IKUSYS_DEVICE_EDMA: return OZ_IKU_KRX_EDMA;
    default: return OZ_HW_ENGINE_UNKNOWN;
  }
}

std::vector<_SubCmdInfo*> SubCmd::toRawPtr() const {
  std::vector<_SubCmdInfo*> raw;
  raw.reserve(info.size());
  for (const auto& i : info) raw.push_back(i.get());
  return raw;
}

// ---- Process-wide state ---------------------------------------------------------------------
uint32_t ozTakeSubCmdId() {
  RT_MUTEX_LOCK(&pCLGbl->subcmd_mutex);
  const uint32_t id = pCLGbl->subcmd_id++;
  RT_MUTEX_UNLOCK(&pCLGbl->subcmd_mutex);
  return id;
}

_batch_group_info* ozGetBatchGroupInfo(uint16_t group_id, bool create) {
  RT_MUTEX_LOCK(&pCLGbl->subcmd_mutex);
  _batch_group_info* e = nullptr;
  auto it = pCLGbl->batch_group_map.find(group_id);
  if (it != pCLGbl->batch_group_map.end())
    e = &it->second;
  else if (create)
    e = &pCLGbl->batch_group_map[group_id];
  RT_MUTEX_UNLOCK(&pCLGbl->subcmd_mutex);
  return e;
}

void ozDropBatchGroupInfo(uint16_t group_id, bool free_memories) {
  _batch_group_info taken;
  bool found = false;
  RT_MUTEX_LOCK(&pCLGbl->subcmd_mutex);
  auto it = pCLGbl->batch_group_map.find(group_id);
  if (it != pCLGbl->batch_group_map.end()) {
    taken = std::move(it->second);
    pCLGbl->batch_group_map.erase(it);
    found = true;
  }
  RT_MUTEX_UNLOCK(&pCLGbl->subcmd_mutex);
  if (!found || !free_memories) return;
  for (auto& s : taken.subcmds) (void)ozFreeSubCmdMemories(s.second, "ozEngineRunCmd");
}

// ---- Memories -------------------------------------------------------------------------------
bool ozFreeSubCmdMemories(SubCmd& subcmd, const char* caller) {
  bool ok = true;
  std::vector<std::shared_ptr<_SubCmdInfo>> kept;
  for (auto& info : subcmd.info) {
    if (!info->mem) continue;
    rtHwResLock();
    const bool freed = masterEngine && masterEngine->freeMem(info->mem);
    rtHwResUnlock();
    if (freed) {
      info->mem = nullptr;
      continue;
    }
    if (ok) {
      RT_ERROR_AS(caller, "ozelEngine fail to free memory\n");
      (void)ozEngineFailCode(caller, masterEngine);
    }
    ok = false;
    kept.push_back(info);
  }
  subcmd.info = std::move(kept);
  return ok;
}

// ---- Generation -----------------------------------------------------------------------------
cl_int ozGenOzelSubCmd(_rt_batch* batch, _Ozel_BatchInfo* info) {
  RT_LOG_FUNC();
  if (!info) return RT_FAIL(CL_INVALID_SCHEDULER_ZRV, "ozelBatchInfo is NULL \n");
  if (_ozKeepSubCmd(batch)) return CL_SUCCESS;
  _ozFreshSubCmd(batch, OZ_IKU_KRX_OZEL);
  if (!g_ozelEngine || !masterEngine) return _ozMissingEngine(__func__, "ozelEngine", CL_ENGINE_FAIL_ZRV);

  const std::vector<void*> tables{info};
  std::vector<uint32_t> sizes;
  if (!g_ozelEngine->querySubCmdInfo(tables, sizes)) {
    RT_ERROR("ozelEngine fail to querySubCmdInfo\n");
    return ozEngineFailCode(__func__, g_ozelEngine);
  }
  for (size_t k = 0; k < sizes.size(); ++k) {
    rtHwResLock();
    ikusys_mem* mem = k < 2 ? masterEngine->allocMem(sizes[k], 16, 2) : masterEngine->memAlloc(sizes[k]);
    rtHwResUnlock();
    if (!mem) {
      RT_ERROR("ozelEngine fail to allocate memory for OZEL subCmd (KREG)\n");
      return _ozDropFailedSubCmd(batch, ozEngineFailCode(__func__, masterEngine));
    }
    _ozAppendSubCmdInfo(batch->subcmd, mem);
    RT_INFO("[RT] Alloc IkusysMem(size = %d) for ozel engine, addr_PA = 0x%x\n", static_cast<int>(sizes[k]),
            mem->iova);
  }
  for (const OzKregSize& k : kKregSizes) RT_LOG_LINE(RT_LOG_MASK_INFO, ANDROID_LOG_DEBUG, k.line, "RT_INFO", k.size);

  if (!g_ozelEngine->fillDesc(tables, batch->subcmd.toRawPtr())) {
    RT_ERROR("ozelEngine fail to prepare an execution command (fillDesc)\n");
    return _ozDropFailedSubCmd(batch, ozEngineFailCode(__func__, g_ozelEngine));
  }
  batch->subcmd_generated = 1;
  return CL_SUCCESS;
}

cl_int ozGenEDMASubCmd(_rt_batch* batch) {
  RT_LOG_FUNC();
  // A new task per call; the one before was only read while its sub-command was filled.
  rtFreeBatchEdmaTask(batch);
  auto* task = static_cast<_edmaTaskInfo_*>(rtMemAlloc(sizeof(_edmaTaskInfo_)));
  if (!task) return RT_FAIL(CL_INVALID_SCHEDULER_ZRV, "ozelBatchInfo is NULL \n");
  const size_t n = batch->dma_desc_info.size();
  auto* descs = static_cast<edmaUnifyInfo**>(rtMemAlloc((n ? n : 1) * sizeof(edmaUnifyInfo*)));
  if (!descs) {
    free(task);
    return RT_FAIL(CL_INVALID_SCHEDULER_ZRV, "fail to allocate memory \n");
  }
  for (size_t i = 0; i < n; ++i) descs[i] = reinterpret_cast<edmaUnifyInfo*>(batch->dma_desc_info[i]);
  ozEdmaTaskSet(task, static_cast<uint32_t>(n), descs);
  batch->edma_task = task;

  if (_ozKeepSubCmd(batch)) return CL_SUCCESS;
  _ozFreshSubCmd(batch, OZ_IKU_KRX_EDMA);
  if (!g_ozel_edmaEngine) return _ozMissingEngine(__func__, "edmaEngine", CL_EDMA_ENGINE_FAIL_ZRV);

  const std::vector<void*> tables{task};
  std::vector<uint32_t> sizes;
  if (!g_ozel_edmaEngine->querySubCmdInfo(tables, sizes)) {
    RT_ERROR("edmaEngine fail to querySubCmdInfo\n");
    return ozEngineFailCode(__func__, g_ozel_edmaEngine);
  }
  for (uint32_t size : sizes) {
    rtHwResLock();
    ikusys_mem* mem = g_ozel_edmaEngine->allocMem(size, 16, 2);
    rtHwResUnlock();
    if (!mem) {
      // The EDMA engine refused, so its error is the one to report.
      RT_ERROR("ozelEngine fail to allocate memory for EDMA subCmd\n");
      return _ozDropFailedSubCmd(batch, ozEngineFailCode(__func__, g_ozel_edmaEngine));
    }
    _ozAppendSubCmdInfo(batch->subcmd, mem);
    RT_INFO("[RT] Alloc IkusysMem for edma engine, addr_PA = 0x%x\n", mem->iova);
  }
  if (!g_ozel_edmaEngine->fillDesc(tables, batch->subcmd.toRawPtr())) {
    RT_ERROR("edmaEngine fail to prepare an execution command (fillDesc)\n");
    return _ozDropFailedSubCmd(batch, ozEngineFailCode(__func__, g_ozel_edmaEngine));
  }
  batch->subcmd_generated = 1;
  return CL_SUCCESS;
}

// ---- Registration ---------------------------------------------------------------------------
cl_int ozSetOzelSubCmd(_rt_batch_instance* instance, _Ozel_BatchInfo* /*info*/) {
  RT_LOG_FUNC();
  const uint32_t id = instance->batch->subcmd.subcmd_id;
  _rt_batch* batch = _ozSetBatchSubCmd(instance);
  RT_INFO_AS(__func__, "batch_group_id=%u, batch_id=%u, subcmd_id=%d, subcmd.info.size=%zu \n",
             instance->group->group_id, batch->batch_id, static_cast<int>(id), batch->subcmd.info.size());
  return CL_SUCCESS;
}

cl_int ozSetEDMASubCmd(_rt_batch_instance* instance) {
  RT_LOG_FUNC();
  const uint32_t id = instance->batch->subcmd.subcmd_id;
  _rt_batch* batch = _ozSetBatchSubCmd(instance);
  RT_INFO_AS(__func__, "batch_group_id=%u, subcmd_id=%d, subcmd.info.size=%zu \n", instance->group->group_id,
             static_cast<int>(id), batch->subcmd.info.size());
  return CL_SUCCESS;
}

cl_int ozGenAndSetPatternSubCmd(_rt_batch_instance* instance, std::vector<uint32_t>& engines) {
  RT_LOG_FUNC();
  SubCmd subcmd;
  subcmd.subcmd_id = ozTakeSubCmdId();
  subcmd.engine_type = OZ_HW_ENGINE_PATTERN;

  // The commands belong to the leased binary: made at its first use, brought up to date after.
  _rt_ikusys_pattern_bin& lease = instance->pattern_bin;
  auto* cmds = static_cast<std::vector<PatternCmd>*>(lease.cmds);
  int ret = 0;
  if (cmds) {
    ret = g_patternPlayer->UpdatePattern(lease.binary);
  } else {
    std::vector<PatternCmd> made = g_patternPlayer->GetPatternCmds(lease.binary, ret);
    if (ret == 0) {
      cmds = new std::vector<PatternCmd>(std::move(made));
      lease.cmds = cmds;
    }
  }
  // The binary's bytes come from the application, so a refusal is an error of the run.
  if (ret != 0) return RT_FAIL(CL_INVALID_VALUE, "pattern library refused the pattern binary (%d)\n", ret);

  subcmd.pattern_cmds = *cmds;
  for (const PatternCmd& c : subcmd.pattern_cmds) engines.push_back(ozPatternCmdEngine(c));
  RT_CHECK(NULL == subcmd.batch_instance);
  subcmd.batch_instance = instance;
  _ozRegisterSubCmd(instance, subcmd);
  RT_INFO_AS(__func__, "batch_group_id=%u, subcmd_id=%d, subcmd.info.size=%zu \n", instance->group->group_id,
             static_cast<int>(subcmd.subcmd_id), subcmd.info.size());
  return CL_SUCCESS;
}
