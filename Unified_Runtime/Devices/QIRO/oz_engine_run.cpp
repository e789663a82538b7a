// The engine run of a batch group: every registered sub-command, in registration order, becomes
// a sub-command of one IKU-system command with its memories, dependencies and parameters; the
// command carries the run's completion stamp and is built, run and destroyed (or kept for the
// next run of a pattern's implicit group).
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "oz_exec.h"
#include "oz_hw_event.h"
#include "oz_memory.h"
#include "oz_runtime.h"
#include "rt_batch_group.h"
#include "rt_batch_group_run.h"
#include "rt_copy_setup.h"
#include "rt_debug.h"
#include "rt_os.h"
#include "zrv_vpu_engine.h"

namespace {

int32_t _ozDeviceTypeOf(const SubCmd& s) {
  switch (s.engine_type) {
    case OZ_IKU_KRX_OZEL: return IKUSYS_DEVICE_OZEL;
    case OZ_IKU_KRX_EDMA: return IKUSYS_DEVICE_EDMA;
    case OZ_HW_ENGINE_PATTERN:
      return s.pattern_cmds.empty() ? 0 : static_cast<int32_t>(static_cast<uint32_t>(s.pattern_cmds[0].device_type));
    default: return 0;
  }
}

const char* _ozEngineName(uint32_t engine_type) {
  switch (engine_type) {
    case OZ_IKU_KRX_OZEL: return "OZEL";
    case OZ_IKU_KRX_EDMA: return "EDMA";
    case OZ_HW_ENGINE_PATTERN: return "PATTERN";
    default: return "unknown";
  }
}

// Guards the kept command of the instances: runs of one implicit group on several workers.
std::mutex& _ozKeptMutex() {
  static std::mutex m;
  return m;
}

// A section of the system trace for one step of the run.
struct OzRunSection {
  explicit OzRunSection(const char* name) { rtSystraceBegin(name); }
  ~OzRunSection() { rtSystraceEnd(); }
};

// Ends a run that will not reach (or did not reach) the device: the command is destroyed unless
// it is kept, and the group's engine state goes with its memories.
cl_int _ozEndRun(_rt_batch_group* group, IkusysCmd* cmd, bool kept, cl_int result) {
  if (cmd && !kept) {
    rtHwResLock();
    (void)masterEngine->destroyCmd(cmd);
    rtHwResUnlock();
  }
  ozDropBatchGroupInfo(group->group_id, true);
  return result;
}

// The memories and the IKU-system device type of one sub-command; false (logged) when it has too
// few memories or a pattern without commands.
bool _ozSubCmdMemories(const SubCmd& s, _rt_batch_instance* inst, int32_t* type, ikusys_mem* m[2]) {
  *type = _ozDeviceTypeOf(s);
  if (s.engine_type == OZ_HW_ENGINE_PATTERN) {
    if (s.pattern_cmds.empty() || s.pattern_cmds[0].mems.size() < 2) {
      RT_ERROR_AS("ozEngineRunCmd", "pattern sub-command %u has no command with two memories\n", s.subcmd_id);
      return false;
    }
    const PatternCmd& pc = s.pattern_cmds[0];
    m[0] = reinterpret_cast<ikusys_mem*>(static_cast<uintptr_t>(pc.mems[0]));
    m[1] = reinterpret_cast<ikusys_mem*>(static_cast<uintptr_t>(pc.mems[1]));
    for (const PatternCmdParam& p : pc.params) inst->properties.emplace(static_cast<uint32_t>(p.type), p.value);
    return true;
  }
  if (s.info.size() < 2) {
    RT_ERROR_AS("ozEngineRunCmd", "sub-command %u has %zu memories, two are needed\n", s.subcmd_id, s.info.size());
    return false;
  }
  m[0] = s.info[0]->mem;
  m[1] = s.info[1]->mem;
  if (rtLogEnabled(RT_LOG_MASK_INFO)) {
    RT_INFO("%s: \n", s.engine_type == OZ_IKU_KRX_OZEL ? "OZEL KREG" : "EDMA descriptor");
    for (const ikusys_mem* mem : {m[0], m[1]})
      RT_INFO("  subcmd->va=0x%llX, subcmd->iova=0x%X \n", static_cast<unsigned long long>(mem ? mem->va : 0),
              mem ? mem->iova : 0);
  }
  return true;
}

// The engine ids the sub-command waits for; false (logged) when a dependency is unknown or was
// not added before it.
bool _ozDependencyIds(_batch_group_info& e, const SubCmd& s, std::vector<uint32_t>* ids) {
  auto deps = e.dependencies.find(static_cast<int>(s.subcmd_id));
  if (deps == e.dependencies.end()) {
    RT_ERROR_AS("ozEngineRunCmd", "sub-command %u has no dependency list\n", s.subcmd_id);
    return false;
  }
  for (uint32_t d : deps->second) {
    auto it = e.subcmds.find(static_cast<int>(d));
    if (it == e.subcmds.end() || it->second.added_ids.empty()) {
      RT_ERROR_AS("ozEngineRunCmd", "sub-command %u waits for sub-command %u, which was not added before it\n",
                  s.subcmd_id, d);
      return false;
    }
    ids->push_back(it->second.added_ids.front());
  }
  return true;
}

// Step 4: every registered sub-command into the command. The first failure fails the run.
cl_int _ozAddSubCmds(_batch_group_info& e, IkusysCmd* cmd, uint64_t* checksum, std::vector<IkusysSubCmd*>* pack) {
  for (uint32_t id : e.order) {
    SubCmd& s = e.subcmds[static_cast<int>(id)];
    RT_CHECK(NULL != s.batch_instance);
    _rt_batch_instance* inst = s.batch_instance;
    int32_t type = 0;
    ikusys_mem* m[2] = {nullptr, nullptr};
    std::vector<uint32_t> deps;
    if (!_ozSubCmdMemories(s, inst, &type, m) || !_ozDependencyIds(e, s, &deps)) return CL_ENGINE_FAIL_ZRV;

    IkusysSubCmd* t = cmd->createSubCmd(type);
    if (!t) {
      RT_ERROR_AS("ozEngineRunCmd", "fail to createSubCmd \n");
      return ozEngineFailCode("ozEngineRunCmd", masterEngine);
    }
    t->subcmd_id = s.subcmd_id;
    if (cmd->addSubCmd(t, m[0], 0) != 0 || cmd->addSubCmd(t, m[1], 1) != 0) {
      RT_ERROR_AS("ozEngineRunCmd", "fail to addSubCmd to IkusysCmd \n");
      return ozEngineFailCode("ozEngineRunCmd", masterEngine);
    }
    if (cmd->setDependency(t, deps) != 0) {
      RT_ERROR_AS("ozEngineRunCmd", "fail to setDependency \n");
      return ozEngineFailCode("ozEngineRunCmd", masterEngine);
    }
    if (rtLogEnabled(RT_LOG_MASK_INFO)) {
      std::string text;
      for (uint32_t d : deps) text += std::to_string(d) + ",";
      RT_INFO_AS("ozEngineRunCmd", "engine->addSubCmd: subcmd_id=%d, engine_type=%s, dependency=%s \n",
                 static_cast<int>(s.subcmd_id), _ozEngineName(s.engine_type), text.c_str());
    }
    cmd->setSubCmdParam(t, IKUSYS_SUBCMD_PARAM_5, 1);
    for (const auto& p : inst->properties)
      cmd->setSubCmdParam(t, static_cast<ikusys_subcmd_param_type>(p.first), p.second);
    const auto& key = e.keys[static_cast<int>(id)];
    if (key.second != 0) {
      *checksum += key.first;
      pack->push_back(t);
    }
    s.added_ids.push_back(s.subcmd_id);
  }
  return CL_SUCCESS;
}

// Step 5: the sub-commands of a multi-core batch run together. -507 when no multi-core id of the
// group matches the checksum of the identity words.
cl_int _ozPackSubCmds(_batch_group_info& e, IkusysCmd* cmd, uint64_t checksum, const std::vector<IkusysSubCmd*>& pack) {
  if (checksum == 0) return CL_SUCCESS;
  RT_INFO("HSE RT2IKU: pack key of subcmds:\n");
  bool found = false;
  for (uint32_t id : e.order) {
    const uint64_t k = e.keys[static_cast<int>(id)].second;
    RT_INFO("    %zu\n", static_cast<size_t>(k));
    found = found || k == checksum;
  }
  if (!found) {
    if (pack.empty()) return CL_SUCCESS;
    RT_ERROR_AS("ozEngineRunCmd", "HSE RT2IKU: no any local key == key_checksum %zu\n", static_cast<size_t>(checksum));
    return CL_HSE_CMD_PACK_FAIL_ZRV;
  }
  for (size_t i = 1; i < pack.size(); ++i) {
    RT_INFO("HSE RT2IKU: success to pack cmd %p to %p\n", static_cast<void*>(pack[i]), static_cast<void*>(pack[0]));
    (void)cmd->packCmd(pack[0], pack[i]);
  }
  return CL_SUCCESS;
}

// Step 9 with the stamp: the value is taken and the run accepted under one lock, so the device
// sees runs in stamp order and its word only moves forward.
bool _ozRunWithStamp(IkusysCmd* cmd, uint32_t* stamp) {
  RT_MUTEX_LOCK(&pCLGbl->run_mutex);
  const uint32_t s = ozNextRunStamp();
  cmd->setCmdParam(IKUSYS_CMD_PARAM_STAMP_ADDR, ozDevMemGetPa(pCLGbl->stamp_mem));
  cmd->setCmdParam(IKUSYS_CMD_PARAM_STAMP_VALUE, s);
  rtHwResLock();
  const bool ok = masterEngine->runCmd(cmd);
  rtHwResUnlock();
  if (ok) {
    ozCommitStamp();
    *stamp = s;
  }
  RT_MUTEX_UNLOCK(&pCLGbl->run_mutex);
  return ok;
}

}  // namespace

void ozDestroyKeptCmd(_rt_batch_instance* instance) {
  if (!instance) return;
  std::lock_guard<std::mutex> hold(_ozKeptMutex());
  if (!instance->kept_cmd) return;
  // A run of it may still be on the device: the engine keeps what the run uses.
  rtHwResLock();
  if (masterEngine) (void)masterEngine->destroyCmd(instance->kept_cmd);
  rtHwResUnlock();
  instance->kept_cmd = nullptr;
  instance->kept_cmd_binary = nullptr;
}

cl_int ozExecBatchGroup(_rt_batch_group* group) {
  RT_LOG_FUNC();
  return ozEngineRunCmd(group);
}

cl_int ozEngineRunCmd(_rt_batch_group* group) {
  RT_LOG_FUNC();
  rt_batch_group_run* run = group->run;
  const bool reuse = (run ? run->reuse : group->enqueue_mode) != 0;
  const rt_cmd_param_map& cmd_params = run ? run->cmd_params : group->properties;
  _batch_group_info* e = ozGetBatchGroupInfo(group->group_id, false);
  if (!e || e->order.empty()) {
    RT_ERROR("batch group %u has no sub-command to run\n", group->group_id);
    return _ozEndRun(group, nullptr, false, CL_ENGINE_FAIL_ZRV);
  }
  if (!masterEngine) return _ozEndRun(group, nullptr, false, RT_FAIL(CL_ENGINE_FAIL_ZRV, "masterEngine is not available\n"));

  // A pattern's implicit group runs the command it kept, as long as this run leased the binary
  // whose memories that command refers to. A run that leased another one (an earlier run still
  // holds that binary) builds a command of its own and keeps none: the kept one stays with its
  // binary.
  _rt_batch_instance* keeper = nullptr;
  IkusysCmd* cmd = nullptr;
  bool kept = false;
  const SubCmd& first = e->subcmds[static_cast<int>(e->order.front())];
  void* const binary = first.batch_instance ? first.batch_instance->pattern_bin.binary : nullptr;
  if (reuse) {
    RT_CHECK_NOTNULL(first.batch_instance);
    keeper = first.batch_instance->origin ? first.batch_instance->origin : first.batch_instance;
    std::lock_guard<std::mutex> hold(_ozKeptMutex());
    if (keeper->kept_cmd && keeper->kept_cmd_binary == binary) {
      cmd = keeper->kept_cmd;
      kept = true;
    } else if (keeper->kept_cmd) {
      keeper = nullptr;
    }
  }
  const bool keep = reuse && keeper != nullptr;

  if (!kept) {
    RT_INFO("Initialize ikusys command\n");
    {
      OzRunSection section("[OZEL RT] EnqueueBatch: b. iku init cmd");
      rtHwResLock();
      cmd = masterEngine->initCmd();
      rtHwResUnlock();
    }
    if (!cmd) {
      RT_ERROR("fail to initCmd\n");
      return _ozEndRun(group, nullptr, false, ozEngineFailCode(__func__, masterEngine));
    }
    uint64_t checksum = 0;
    std::vector<IkusysSubCmd*> pack;
    cl_int err = CL_SUCCESS;
    {
      OzRunSection section("[OZEL RT] EnqueueBatch: c. iku add subcmd");
      err = _ozAddSubCmds(*e, cmd, &checksum, &pack);
      if (err == CL_SUCCESS) err = _ozPackSubCmds(*e, cmd, checksum, pack);
      if (err == CL_SUCCESS) {
        cmd->setCmdParam(IKUSYS_CMD_PARAM_UID, static_cast<uint64_t>(getuid()));
        for (const auto& p : cmd_params) cmd->setCmdParam(static_cast<ikusys_cmd_param_type>(p.first), p.second);
      }
    }
    if (err != CL_SUCCESS) return _ozEndRun(group, cmd, false, err);
    OzRunSection section("[OZEL RT] EnqueueBatch: d. iku build cmd");
    (void)cmd->buildCmd();
  }

  uint32_t stamp = 0;
  bool accepted = false;
  {
    OzRunSection section("[OZEL RT] EnqueueBatch: e. iku run cmd");
    accepted = _ozRunWithStamp(cmd, &stamp);
  }
  if (!accepted) {
    RT_ERROR("fail to runCmd\n");
    return _ozEndRun(group, cmd, kept, ozEngineFailCode(__func__, masterEngine));
  }
  __atomic_add_fetch(&pCLGbl->run_count, 1u, __ATOMIC_RELAXED);
  if (run) run->stamp = stamp;

  // A run of another binary may have kept a command meanwhile: the first one kept stays.
  bool stored = false;
  if (keep && !kept) {
    std::lock_guard<std::mutex> hold(_ozKeptMutex());
    if (!keeper->kept_cmd) {
      keeper->kept_cmd = cmd;
      keeper->kept_cmd_binary = binary;
      stored = true;
    }
  }
  cl_int result = CL_SUCCESS;
  if (!kept && !stored) {
    rtHwResLock();
    const bool destroyed = masterEngine->destroyCmd(cmd);
    rtHwResUnlock();
    if (!destroyed) {
      RT_ERROR("fail to destroyCmd\n");
      result = ozEngineFailCode(__func__, masterEngine);
    }
    // The device keeps what the accepted run uses, so the memories go now.
    ozDropBatchGroupInfo(group->group_id, true);
    return result;
  }
  if (stored) RT_INFO("Keep ikusys command\n");
  ozDropBatchGroupInfo(group->group_id, false);
  return CL_SUCCESS;
}
