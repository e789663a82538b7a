// Batch device preparation: constant pools and argument tables in the ring buffers, the
// buffers, kernel code and TCM buffers the pattern library must know, the batch's TCM amount,
// and then the device command table.
#include "oz_batch_info.h"

#include <string.h>

#include <memory>
#include <new>
#include <set>
#include <vector>

#include <CL/cl_ext_zrv.h>

#include "oz_arg_table.h"
#include "oz_compiler.h"
#include "oz_exec_info.h"
#include "oz_gopt.h"
#include "oz_hal.h"
#include "oz_memory.h"
#include "oz_modify_info.h"
#include "oz_profile.h"
#include "oz_runtime.h"
#include "rt_batch.h"
#include "rt_batch_finalize.h"
#include "rt_config.h"
#include "rt_debug.h"
#include "rt_device.h"
#include "rt_handle.h"
#include "rt_mem.h"
#include "rt_opted_cmd.h"
#include "rt_resource_list.h"

namespace {

constexpr const char* kRun = "ozPrepareBatchInfo";

// Empties one record but leaves it in its list or map, so its key and position stay valid. The
// remembered value and bytes go together with the places, because they describe what was last
// written to those places.
void _ozForgetPlaces(rt_batch_modify_info& r) {
  r.places.clear();
  r.flag = 0;
  r.last_value = 0;
  r.last_bytes.clear();
}

// Runs only after a replacement table was built successfully. All argument and TCM records are
// emptied first and the two calls at the end then fill them for the new table, so no place in the
// dropped table stays beside a new one.
void _ozRenewModifyInfo(_rt_batch* batch) {
  _rt_batch_buffer_info& bi = batch->buffer_info;
  for (auto& e : bi.arg_modify_info_list) _ozForgetPlaces(e.second);
  for (rt_batch_modify_info& r : bi.tcm_modify_info_list) _ozForgetPlaces(r);
  rtBatchSetupRingModifyRegions(bi);
  ozUpdateBatchModifyInfo(batch);
}
// The batch's sub-command parameter that carries its TCM bytes.
constexpr uint32_t kSubCmdParamTcmUsed = 3;

// A dump writer's failure is logged; the batch goes on.
void _ozDumpStep(const char* fn, const char* what, OZ_ERR_CODE e) {
  if (e != OZ_OK) RT_ERROR_AS(fn, "%s return fail (%s)\n", what, ozGetErrorString(e));
}

// False while the global state does not exist, so callers may ask without checking pCLGbl
// themselves.
bool _ozDumpOn() { return pCLGbl && pCLGbl->kernel_arg_dump_enable; }

// Places the constant pools kernel by kernel and keeps address and size under the kernel's index.
// With a total of 0 nothing is placed and the address and size arrays are left as they were. The
// first failure ends the loop, with the earlier kernels' entries already stored.
cl_int _ozSetupCPool(_HgcBuildInfo* hgc, _rt_batch_buffer_info& bi) {
  if (hgc->cpool_total == 0) return CL_SUCCESS;
  // One table serves all calls of the loop, with one entry per kernel that starts without a name.
  // It must outlive the loop, since it is how a call can see which pools earlier calls have
  // placed.
  std::vector<_CPOOLEXTInfo> table(hgc->kernel_count, _CPOOLEXTInfo{nullptr, {}, 0, 0});
  for (uint32_t k = 0; k < hgc->kernel_count; ++k) {
    uint32_t addr = 0, size = 0;
    cl_int rc = ozGetKnlCpoolInfo(hgc, k, table.data(), &addr, &size, bi);
    if (rc != CL_SUCCESS) return RT_FAIL_AS("_ozSetupCPool", rc, "_ozGetKnlCpoolInfo return fail!\n");
    hgc->cpool_addrs[k] = addr;
    hgc->cpool_sizes[k] = size;
    RT_INFO("[AssignMem][cpool_mem_base][%d]     Dram addr = 0x%x, size = %d\n", static_cast<int>(k), addr,
            static_cast<int>(size));
  }
  return CL_SUCCESS;
}

// The kernel nodes of the optimized list in order: kernel k's node is entry k, as the k-th node of
// that type (one walk instead of one per kernel and set).
std::vector<_rt_batch_opted_cmd_node*> _ozKernelNodes(_rt_batch_opted_cmd_list* list) {
  std::vector<_rt_batch_opted_cmd_node*> out;
  for (_rt_batch_opted_cmd_node* n = list ? list->first : nullptr; n; n = n->next)
    if (n->cmd_type == CL_COMMAND_NDRANGE_KERNEL) out.push_back(n);
  return out;
}

// One built set of kernel k.
cl_int _ozSetupOneArgTbl(_rt_batch* batch, _rt_scheduler_info* info, _cl_device* device, _HgcBuildInfo* hgc,
                         _rt_batch_opted_cmd_node* node, uint32_t k, uint32_t j) {
  // A kernel without its node in the optimized list arrives here as a null node and ends the
  // preparation with -30.
  if (!node || !node->command) return CL_INVALID_VALUE;
  auto* opted = static_cast<_rt_opted_kernel*>(node->command);
  const _kernel_build_info* b = hgc->build_infos[k];
  if (_ozDumpOn())
    _ozDumpStep("_ozSetupArgTbl", "ozDumpKernelInfoToKernelArgInfoFileStart",
                ozDumpKernelInfoToKernelArgInfoFileStart(b ? b->name() : nullptr, hgc->knl_user_infos[k].kernel_id,
                                                         opted->name, opted->instance_id));
  auto table = std::make_shared<_ArgTblInfo>(_ArgTblInfo{0, 0, 0, 0});
  cl_int rc = ozGetArgTblAddrInfo(device, info, hgc, opted, table, k, j, batch->buffer_info);
  if (rc != CL_SUCCESS) return RT_FAIL_AS("_ozSetupArgTbl", rc, "ozGetArgTblAddrInfo return fail!\n");
  // Addresses are kept per set and kernel, sizes only per kernel: with two sets built, set 1
  // writes the same size slot that set 0 wrote. The private block below follows the same scheme.
  hgc->argtbl_addrs[j][k] = table->argtbl_addr;
  hgc->argtbl_sizes[k] = table->argtbl_size;
  if (b && b->toolchain() == RT_TOOLCHAIN_OPENCL_C) {
    hgc->pmem_addrs[j][k] = table->pmem_addr;
    hgc->pmem_sizes[k] = table->pmem_size;
  }
  RT_INFO("[AssignMem][arg_mem_base][%d]      Dram addr = 0x%x, size = %d\n", static_cast<int>(k),
          table->argtbl_addr, static_cast<int>(table->argtbl_size));
  if (_ozDumpOn())
    _ozDumpStep("_ozSetupArgTbl", "ozDumpArgInfoToKernelArgInfoFileEnd", ozDumpArgInfoToKernelArgInfoFileEnd());
  return CL_SUCCESS;
}

// Walks set by set and, within a set, kernel by kernel, and stops at the first failure. Kernel k
// is paired with the k-th kernel node, so the build records and the optimized list must have the
// same order.
cl_int _ozSetupArgTbl(_rt_batch* batch, _rt_scheduler_info* info, _cl_device* device, _HgcBuildInfo* hgc) {
  // The sets that are built, within what the tables (sized when the execution information was made)
  // and the optimized kernels (two sets) hold.
  const uint32_t built = pCLGbl->argtbl_set_count < RT_OPTED_ARG_SETS ? pCLGbl->argtbl_set_count : RT_OPTED_ARG_SETS;
  const size_t sets = hgc->argtbl_addrs.size();
  const std::vector<_rt_batch_opted_cmd_node*> knodes = _ozKernelNodes(info->opted_cmd_list);
  cl_int rc = CL_SUCCESS;
  for (uint32_t j = 0; j < rtCfgU32(CFG_KEY_TH_NUMBER) && j < sets && rc == CL_SUCCESS; ++j) {
    for (uint32_t k = 0; k < hgc->kernel_count && rc == CL_SUCCESS; ++k) {
      // Sets beyond the built ones share the tables of the set before them. With 2 sets built and
      // 4 configured, set 2 takes the addresses of set 1, and set 3 takes those of set 2, which
      // are again set 1's. Set 0 has no predecessor, so it is built even when the built count is
      // 0.
      if (j > 0 && j >= built)
        hgc->argtbl_addrs[j][k] = hgc->argtbl_addrs[j - 1][k];
      else
        rc = _ozSetupOneArgTbl(batch, info, device, hgc, k < knodes.size() ? knodes[k] : nullptr, k, j);
    }
  }
  // The kernel section is closed only when every table was made. The graph section, which
  // _ozPrepare opened before this call, is closed on failure too.
  if (_ozDumpOn()) {
    if (rc == CL_SUCCESS)
      _ozDumpStep("_ozSetupArgTbl", "ozDumpKernelInfoToKernelArgInfoFileEnd", ozDumpKernelInfoToKernelArgInfoFileEnd());
    _ozDumpStep("_ozSetupArgTbl", "ozDumpGraphIDToKernelArgInfoFileEnd", ozDumpGraphIDToKernelArgInfoFileEnd());
  }
  return rc;
}

// The device memory descriptor of a DRAM object, NULL while it holds none.
const OzDevMem* _ozMemDevMem(const _rt_mem* m) {
  // For a host-pointer object the shadow is what the device uses, so dev_state is not asked. For
  // other objects dev_mem counts as a descriptor only in the ready state.
  if (m->flags & CL_MEM_USE_HOST_PTR) return m->shadow_present ? m->shadow_dev_mem : nullptr;
  if (m->dev_state != RT_MEM_DEV_READY) return nullptr;
  return static_cast<const OzDevMem*>(m->dev_mem);
}

// Calls fn once for every object a resource list stands for, in list order: a sub-buffer stands
// for its parent. An object without a name ends the walk with -30.
template <typename Fn>
cl_int _ozForEachRoot(_rt_resource_list* list, Fn fn) {
  // Keyed by the root handle: two sub-buffers of one parent, or a sub-buffer listed beside its
  // parent, give a single call. Handles that getBuf does not resolve are passed over without an
  // error.
  std::set<cl_mem> seen;
  for (_rt_resource_node* n = list ? list->first : nullptr; n; n = n->next) {
    cl_mem root = static_cast<cl_mem>(n->obj);
    _rt_mem* m = getBuf(root);
    if (m && m->parent) {
      root = m->parent;
      m = getBuf(root);
    }
    if (!m || !seen.insert(root).second) continue;
    if (!m->name) return RT_FAIL_AS(kRun, CL_INVALID_VALUE, "memory object %p has no name\n", static_cast<void*>(root));
    fn(m);
  }
  return CL_SUCCESS;
}

// The input/output flag is tested first, so an object carrying both flags counts as input/output.
uint32_t _ozBufferKind(cl_mem_flags f) {
  if (f & CL_MEM_BATCH_INPUT_OUTPUT_ZRV) return RT_BUFFER_KIND_IO;
  if (f & CL_MEM_BATCH_MALLOC_ONLY_ZRV) return RT_BUFFER_KIND_MALLOC_ONLY;
  return RT_BUFFER_KIND_RECORDED;
}

// Because the walk yields roots, a sub-buffer is entered with its parent's name, addresses and
// full size.
cl_int _ozAddBuffers(_rt_batch* batch) {
  return _ozForEachRoot(batch->res_dram, [&](_rt_mem* m) {
    const OzDevMem* dm = _ozMemDevMem(m);
    rt_buffer_info b;
    b.va = ozDevMemGetVa(dm);
    b.pa = ozDevMemGetPa(dm);
    b.name = m->name;
    b.size = m->size;
    b.kind = _ozBufferKind(m->flags);
    RT_INFO("[DumpPattern] add information for setPatternBufferInfo: name=%s, type=%d\n", m->name,
            static_cast<int>(b.kind));
    batch->buffer_info.buffer_info_list.push_back(std::move(b));
  });
}

// Kernels that share one device code object give one entry, named after the first of them in build
// order. Records without device code are skipped.
void _ozAddKernelCode(_rt_batch* batch, const _HgcBuildInfo* hgc) {
  std::set<const OzDevMem*> seen;
  for (const _kernel_build_info* b : hgc->build_infos) {
    const OzDevMem* inst = b ? b->devCodeInst() : nullptr;
    if (!inst || !seen.insert(inst).second) continue;
    const char* name = b->name() ? b->name() : "";
    rt_buffer_info info;
    info.va = ozDevMemGetVa(inst);
    info.pa = ozDevMemGetPa(inst);
    info.name = std::string("KNL_") + name;
    info.size = ozDevMemGetSize(inst);
    info.kind = RT_BUFFER_KIND_RECORDED;
    batch->buffer_info.buffer_info_list.push_back(std::move(info));
    RT_INFO("[DumpPattern] add information for setPatternBufferInfo: Kernel Instruction: name=KNL_%s, type=%d\n", name,
            static_cast<int>(RT_BUFFER_KIND_RECORDED));
  }
}

// The total adds each size rounded up to 16 bytes, while the list entry keeps the exact size:
// objects of 20 and 16 bytes add 32 + 16 = 48. Shared parents count once, as in the walk for the
// other buffers.
cl_int _ozAddTcmBuffers(_rt_batch* batch, uint64_t* total) {
  *total = 0;
  return _ozForEachRoot(batch->res_tcm, [&](_rt_mem* m) {
    rt_tcm_info t;
    // For a TCM object dev_mem holds an offset into TCM and not a host pointer, so it must not be
    // dereferenced. The device address is the TCM base plus that offset.
    t.pa = RT_TCM_DEVICE_BASE + static_cast<uint32_t>(reinterpret_cast<uintptr_t>(m->dev_mem));
    t.name = m->name;
    t.size = m->size;
    t.shared = (m->flags & CL_MEM_ATTR_SHARED_ZRV) ? 1 : 0;
    // Starts equal to the address just recorded, which is the one in use until a patch moves the
    // buffer.
    t.last_patched = t.pa;
    t.id = 0;
    batch->buffer_info.tcm_info_list.push_back(std::move(t));
    *total += (m->size + 15) & ~uint64_t{15};
    RT_INFO("[DumpPattern] add information for setPatternBufferInfo: TCM: name=%s\n", m->name);
  });
}

// Runs the steps in a fixed order and returns at the first failure. The ring blocks and the buffer
// lists come first, and the device command table is made last, when the blocks' addresses are in
// the build information.
cl_int _ozPrepare(_rt_batch* batch, _rt_scheduler_info* info) {
  _HgcBuildInfo* hgc = info->build_info.get();
  if (!hgc) return RT_FAIL_AS(kRun, CL_INVALID_VALUE, "the batch has no execution information\n");
  _rt_device* dev = rtGetDevice(batch->device);
  _cl_device* device = dev ? dev->info : nullptr;
  cl_int rc = _ozSetupCPool(hgc, batch->buffer_info);
  if (rc != CL_SUCCESS) return rc;
  if (_ozDumpOn())
    _ozDumpStep(kRun, "ozDumpGraphIDToKernelArgInfoFileStart", ozDumpGraphIDToKernelArgInfoFileStart(hgc->graph_id));
  // With a configured count of 0 no argument tables are made, and the remaining steps still run.
  if (rtCfgU32(CFG_KEY_TH_NUMBER) != 0) {
    rc = _ozSetupArgTbl(batch, info, device, hgc);
    if (rc != CL_SUCCESS) return rc;
  }
  if (_ozDumpOn())
    _ozDumpStep(kRun, "ozDumpBatchInfoToProgramInfoFile", ozDumpBatchInfoToProgramInfoFile(hgc, batch->name));
  rc = _ozAddBuffers(batch);
  if (rc != CL_SUCCESS) return rc;
  _ozAddKernelCode(batch, hgc);
  uint64_t tcm = 0;
  rc = _ozAddTcmBuffers(batch, &tcm);
  if (rc != CL_SUCCESS) return rc;
  // Recording a pattern binary passes all of these properties on as sub-command parameters, so the
  // amount must be stored before a binary is recorded.
  batch->properties[kSubCmdParamTcmUsed] = tcm;

  auto table = std::make_shared<_Ozel_BatchInfo>();
  const bool replacing = batch->batch_info != nullptr;
  // The old table is dropped while the batch's shared pointer still holds it. Assigning the new
  // one first could release the old table before ozDropBatchInfo sees it.
  if (replacing) ozDropBatchInfo(batch->batch_info.get());
  batch->batch_info = table;
  rc = ozSetOzelBatchInfo(batch, info, table.get());
  // The modify information named places in the table it replaces: they are found again in the
  // new one, and the next run writes every argument anew.
  if (replacing && rc == CL_SUCCESS) _ozRenewModifyInfo(batch);
  return rc;
}

}  // namespace

// ozRtReady must come before the lock, because the mutex lives in the global state. The mutex
// makes preparations of different batches run one after another.
cl_int ozPrepareBatchInfo(_rt_batch* batch, _rt_scheduler_info* info) {
  if (!batch || !info) return CL_INVALID_VALUE;
  if (!rtIsHandleValid(rtHandleOf(batch->context))) return CL_INVALID_CONTEXT;
  cl_int rc = ozRtReady(kRun);
  if (rc != CL_SUCCESS) return rc;
  RT_LOG_FUNC();
  RT_MUTEX_LOCK(&pCLGbl->batch_prep_mutex);
  // The vectors, sets and strings used below can throw. Catching std::bad_alloc here turns it into
  // -6 and lets the unlock run, where otherwise the mutex would stay held.
  try {
    rc = _ozPrepare(batch, info);
  } catch (const std::bad_alloc&) {
    rc = CL_OUT_OF_HOST_MEMORY;
  }
  RT_MUTEX_UNLOCK(&pCLGbl->batch_prep_mutex);
  return rc;
}
