// Pattern instances' arguments and TCM addresses, set into the leased binary.
#include "oz_pattern_arg.h"

#include <string.h>

#include <ozel_pattern.h>

#include "oz_memory.h"
#include "rt_debug.h"
#include "rt_mem.h"
#include "rt_pattern.h"
#include "zrv_vpu_engine.h"

namespace {

// The engine memory record of the object's device memory, moved to a sub-buffer's start; false
// when the object holds none.
bool _ozArgEngineMem(cl_mem mem, ikusys_mem* out) {
  const _rt_mem* m = mem ? rtMemRecord(mem) : nullptr;
  if (!m) return false;
  // A sub-buffer is resolved through its parent's device memory, one level up.
  const _rt_mem* root = m->parent ? rtMemRecord(m->parent) : m;
  if (!root) return false;
  // Objects created over a host pointer are reached through their shadow device memory instead of
  // dev_mem.
  const OzDevMem* dm = (root->flags & CL_MEM_USE_HOST_PTR) ? root->shadow_dev_mem : static_cast<const OzDevMem*>(root->dev_mem);
  if (!dm || !dm->engine_mem) return false;
  // Works on a copy, so the shifts below leave the engine's own record unchanged.
  memcpy(out, dm->engine_mem, sizeof *out);
  const uint64_t origin = m->parent ? m->origin : 0;
  // Host and device address move together, and the size becomes the object's own. A sub-buffer
  // with origin 0x200 and size 0x100 in a parent at iova 0x10000000 gives iova 0x10000200 and size
  // 0x100.
  out->va += origin;
  out->iova += static_cast<uint32_t>(origin);
  out->size = static_cast<uint32_t>(m->size);
  return true;
}

}  // namespace

bool _ozUpdatePatternArg(rt_batch_arg_map& args, const std::map<uint32_t, uint64_t>& tcm_map, _rt_pattern* pattern,
                         _PatternBin* binary) {
  bool changed = false;
  for (auto& kv : args) {
    const uint32_t id = kv.first;
    _rt_batch_arg_info& arg = kv.second;
    int rc = 0;
    if (arg.type == RT_BATCH_ARG_TYPE_MEM &&
        (arg.state == RT_BATCH_ARG_NULL_MEM || arg.state == RT_BATCH_ARG_MEM_SET)) {
      ikusys_mem rec{};
      // A set memory object without device memory ends up like a null one: the library gets the 8
      // zero bytes.
      const bool has = arg.state == RT_BATCH_ARG_MEM_SET && _ozArgEngineMem(static_cast<cl_mem>(arg.value), &rec);
      const uint8_t none[8] = {};
      rc = has ? g_patternPlayer->SetPatternInfo(binary, id, sizeof rec, &rec)
               : g_patternPlayer->SetPatternInfo(binary, id, sizeof none, none);
    } else if (arg.type >= 1 && arg.type <= 3 && arg.state == RT_BATCH_ARG_BYTES_SET) {
      rc = g_patternPlayer->SetPatternInfo(binary, id, arg.size, arg.value);
    } else {
      // An argument in any other type and state combination is passed over and does not count as a
      // change.
      continue;
    }
    if (rc != 0) RT_ERROR_AS("_ozUpdateArg", "pattern set arg_id(%u) info fail\n", id);
    changed = true;
  }
  for (const auto& kv : tcm_map) {
    // The map key is an index into the pattern's TCM list, not an id; keys past the list are
    // skipped before the lookup.
    if (kv.first >= pattern->tcm_info_list.size()) continue;
    const uint32_t tcm_id = pattern->tcm_info_list[kv.first].id;
    const uint32_t addr = static_cast<uint32_t>(kv.second);
    if (g_patternManager->SetTCMInfo(binary, tcm_id, sizeof addr, &addr) != 0)
      RT_ERROR_AS("_ozUpdateArg", "pattern set arg_id(%u) info fail\n", tcm_id);
  }
  return changed || !tcm_map.empty();
}
