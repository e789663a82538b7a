// Kernel command information: the device addresses a launch runs with, its work information and
// the GLSU descriptors that preload its code, constant pool, argument tables and private memory,
// with the kernel's addresses redirected to where a preload puts them.
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <new>
#include <string>
#include <vector>

#include <CL/cl_ext_zrv.h>

#include "oz_arg_table.h"
#include "oz_build_fields.h"
#include "oz_debuginfo.h"
#include "oz_compiler.h"
#include "oz_exec_info.h"
#include "oz_hal.h"
#include "oz_kernel_inst.h"
#include "oz_memory.h"
#include "oz_profile.h"
#include "oz_runtime.h"
#include "rt_batch_finalize.h"
#include "rt_config.h"
#include "rt_debug.h"
#include "rt_device.h"
#include "rt_event.h"
#include "rt_opted_cmd.h"
#include "rt_os.h"

namespace {

// Preload descriptor types.
enum : uint32_t { kPldInst = 2, kPldArgBuf = 3, kPldPrivate = 4, kPldCpool = 5 };

// The length test is strict, so a name that is nothing but the suffix does not match; some text
// has to stand before the kind.
bool _ozEndsWith(const std::string& s, const char* suffix, size_t n) {
  return s.size() > n && s.compare(s.size() - n, n, suffix) == 0;
}

// The argument set an ":ARGBUF" or ":PRIVATE" entry names: the decimal number after the launch's
// execution name and one separator, as %d reads it (a sign, then at most 9 digits count). A name
// with no number there is a fatal check, as no optimizer makes one.
long _ozEntrySet(const std::string& name, const char* exec_name, size_t suffix_len) {
  // Worked example: with the execution name "foo", the entry "foo_1:ARGBUF" has 12 characters, at
  // is 4 and the suffix takes 7, which leaves the one character "1". A null execution name counts
  // as empty.
  const size_t at = strlen(exec_name ? exec_name : "") + 1;
  // The length is tested first because the subtraction is unsigned: a name shorter than prefix
  // plus suffix would wrap around instead of giving empty text.
  const std::string text = name.size() >= at + suffix_len ? name.substr(at, name.size() - at - suffix_len) : "";
  const size_t sign = !text.empty() && text[0] == '-' ? 1 : 0;
  // The scan stops after 9 digits, so the largest value is 999999999, which strtol can return even
  // where long has 32 bits. Characters after the digits are ignored.
  size_t n = sign;
  while (n < text.size() && n < sign + 9 && text[n] >= '0' && text[n] <= '9') ++n;
  // Empty text and a lone minus sign both end up here, since neither moves n past the sign.
  if (n == sign)
    rtFatal(__FILE__, __LINE__, RT_FATAL_TAG,
            "Check failed: sscanf((src_buf + strlen(hgc_info->knl_user_infos[knl_idx].knl_exec_name) + 1u), \"%d\", "
            "&wg) == 1 ");
  return strtol(text.substr(0, n).c_str(), nullptr, 10);
}

// One preload transfer that becomes a descriptor.
struct OzPreload {
  // Parallel arrays: index i in all four describes one transfer, so entries go in through add,
  // which keeps the lengths equal.
  std::vector<uint32_t> dst, src, sizes, types;
  // Number of zero-size private memory entries that are still present in the arrays. The
  // descriptor builder subtracts it from the array length.
  uint32_t skipped = 0;
  void add(uint32_t d, uint32_t s, uint32_t size, uint32_t type) {
    dst.push_back(d);
    src.push_back(s);
    sizes.push_back(size);
    types.push_back(type);
  }
};

// Every work-information field is as wide as the value it takes.
void _ozWriteWork(uint8_t* rec, const rt_work_info& wi) {
  namespace W = oz_tab::work;
  // The work fields are written relative to this sub-record, not to the start of the kernel
  // record.
  uint8_t* at = rec + oz_tab::knl::kWork;
  OzDescWriter ww(at);
  ww.put(W::work_dim, wi.work_dim);
  ozTabPutPtr(at, W::global_offset, wi.global_offset);
  ozTabPutPtr(at, W::global_size, wi.global_size);
  ozTabPutPtr(at, W::local_size, wi.local_size);
  // All three dimensions are written whatever work_dim says.
  for (int d = 0; d < 3; ++d) {
    ww.putF32(W::rcp_local[d], wi.rcp_local[d]);
    ww.put(W::num_groups[d], wi.num_groups[d]);
  }
  ww.put(W::local_xy, wi.local_xy);
  ww.putF32(W::rcp_local_xy, wi.rcp_local_xy);
}

// Turns the state of a writer into a return code after a whole series of puts, so single puts need
// no check of their own. The message names the field and the value that did not fit.
cl_int _ozWritten(const OzDescWriter& w) {
  if (w.ok()) return CL_SUCCESS;
  return RT_FAIL_AS("CmdNdrKernel", CL_INVALID_VALUE, "%s = %llu does not fit its %u-byte field\n",
                    w.badField()->name, static_cast<unsigned long long>(w.badValue()), w.badField()->width);
}

}  // namespace

namespace oz_hal {
namespace SetBatch {

// Builds the record of one kernel launch and enters it at index. Addresses are first written as
// they lie in device memory; the preload plan then overwrites those it moves, and the code and
// constant pool are looked up in the two maps, which carry preloads from kernel to kernel. Only
// after the fields pass their width check are the descriptors built and attached. On success
// knl_idx moves on to the next kernel.
cl_int CmdNdrKernel(_rt_event* event, uint32_t& knl_idx, _HgcBuildInfo* hgc, OzPreloadMap& inst_map,
                    OzPreloadMap& cpool_map, _rt_batch_opted_cmd_node* node, _Ozel_BatchInfo* info, uint32_t index) {
  RT_LOG_FUNC();
  namespace K = oz_tab::knl;
  // A copy, as knl_idx itself is advanced at the end and the plan loop and the arrays need one
  // fixed index.
  const uint32_t k = knl_idx;
  auto* o = static_cast<_rt_opted_kernel*>(node->command);
  if (!hgc || k >= hgc->kernel_count || !hgc->build_infos[k] || !o)
    return RT_FAIL(CL_INVALID_VALUE, "kernel %u of the table has no execution information\n", k);
  _kernel_build_info* b = hgc->build_infos[k];
  _KnlUserInfo& u = hgc->knl_user_infos[k];
  // Taken by reference because the loop below writes the real private memory size back into the
  // plan.
  _KnlPldInfo& plan = hgc->pld_infos[k];

  auto* ki = new (std::nothrow) _Ozel_KnlInfo();
  OZ_TAB_CHECK(ki, "(ozelKnlInfo)");
  // Entered first: whatever happens below, the table owns it.
  info->cmdTypes()[index] = oz_tab::kCmdKernel;
  info->cmdInfos()[index] = ki;
  info->events()[index] = event;
  event->ozel_cmd_info = ki;

  OzDescWriter w(ki->bytes);
  const uint32_t code = ozDevMemGetPa(b->devCodeInst());
  w.put(K::kernel_num, u.kernel_id);
  ozTabPutPtr(ki->bytes, K::kernel_name, o->name);
  w.put(K::instruct_size, b->codeSize());
  w.put(K::knl_inst_mem, code);
  // Provisional, like the code address above it: both are replaced further down if the code turns
  // out to be preloaded.
  w.put(K::code_in_dram, 1);
  w.put(K::instance_id, u.instance_id);
  _ozWriteWork(ki->bytes, u.work_info);
  w.put(K::toolchain, static_cast<uint32_t>(b->toolchain()) & 0xFFFF);

  // The per-set arrays have room for two sets, the execution information for what it was sized.
  const uint32_t th = rtCfgU32(CFG_KEY_TH_NUMBER);
  // The smallest of the three limits wins: a TH number of 4 is cut to the two sets of the record,
  // and an execution information holding one set cuts it to 1. Both the address loop and the set
  // check of the plan rely on this bound.
  size_t sets = th < oz_tab::kSets ? th : oz_tab::kSets;
  if (sets > hgc->argtbl_addrs.size()) sets = hgc->argtbl_addrs.size();
  if (sets > hgc->pmem_addrs.size()) sets = hgc->pmem_addrs.size();
  // Decides where memory comes from. Other toolchains than OpenCL C find local memory inside the
  // argument table, at local_offset, and take private memory from the optimized command; OpenCL C
  // does it the other way round, with local memory from the command and private memory from the
  // execution information.
  const bool ci = b->toolchain() != RT_TOOLCHAIN_OPENCL_C;
  const uint64_t pmem_size = hgc->pmem_sizes[k];
  const uint64_t local_offset = ci ? ozCiGetLocalMemOffset(b) : 0;
  // Private memory and the stack are addressed at the end of their regions.
  for (size_t j = 0; j < sets; ++j) {
    const uint64_t table = hgc->argtbl_addrs[j][k];
    w.put(K::arg_tbls_mem[j], table);
    if (ci) {
      w.put(K::local_mems[j], table + local_offset);
      w.put(K::private_mems[j], uint64_t{o->private_mem_addr[j]} + pmem_size);
    } else {
      w.put(K::private_mems[j], uint64_t{hgc->pmem_addrs[j][k]} + pmem_size);
      w.put(K::local_mems[j], o->local_mem_addr[j]);
    }
    w.put(K::cq40_stack_mems[j], uint64_t{o->stack_addr[j]} + ozKbiStackSize(b));
  }
  uint64_t cpool = hgc->cpool_addrs[k];
  w.put(K::const_pools_mem, cpool);

  // The preload plan. Entries of an unknown kind or of a set the kernel has no arrays for are
  // dropped: a descriptor without a source would move whatever lies at address 0.
  const std::string inst_key = std::to_string(code) + "_inst";
  const std::string cpool_key = ozKnlDigestText(ozKbiKey(b)) + "_cpool";
  OzPreload pre;
  // The plan's count is not relied on alone: the shortest of the three arrays also limits the
  // loop, so no index runs past an end.
  const uint32_t n = std::min<uint32_t>(plan.count, static_cast<uint32_t>(std::min(
                                                        {plan.sizes.size(), plan.dst_addrs.size(), plan.names.size()})));
  for (uint32_t i = 0; i < n; ++i) {
    const std::string& name = plan.names[i];
    // A set the per-set arrays hold; a negative or larger one drops the entry.
    auto setOf = [&](size_t suffix_len, const char* kind, uint32_t* out) {
      const long v = _ozEntrySet(name, u.knl_exec_name, suffix_len);
      if (v >= 0 && static_cast<uint64_t>(v) < sets) {
        *out = static_cast<uint32_t>(v);
        return true;
      }
      RT_ERROR_AS("CmdNdrKernel", "%s(%s) wg(%d) larger then TH_NUMBER(%d)\n", kind, name.c_str(), static_cast<int>(v),
                  static_cast<int>(th));
      return false;
    };
    const uint32_t dst = plan.dst_addrs[i];
    uint32_t size = plan.sizes[i], src = 0, type = 0, set = 0;
    if (_ozEndsWith(name, ":INST", 5)) {
      src = code;
      type = kPldInst;
      // Stored as an offset from the ITCM base, the form the instruction address field takes once
      // the code is preloaded. The constant pool map below keeps the full address. A later preload
      // under the same key replaces the earlier value.
      inst_map[inst_key] = dst - RT_ITCM_DEVICE_BASE;
    } else if (_ozEndsWith(name, ":CPOOL", 6)) {
      src = static_cast<uint32_t>(cpool);
      type = kPldCpool;
      cpool_map[cpool_key] = dst;
    } else if (_ozEndsWith(name, ":ARGBUF", 7)) {
      // Leaving here keeps the set's address from the first loop, so a dropped entry changes
      // neither the record nor the descriptors.
      if (!setOf(7, "ARGBUF", &set)) continue;
      src = hgc->argtbl_addrs[set][k];
      type = kPldArgBuf;
      if (ci) {
        w.put(K::arg_tbls_mem[set], dst);
        // Local memory lies inside the table here and has to move with it: with dst 0x1000 and an
        // offset of 0x40, the table is at 0x1000 and local memory at 0x1040.
        w.put(K::local_mems[set], uint64_t{dst} + local_offset);
      } else {
        // Local memory is separate from the table in this case, so its address stays as the first
        // loop set it.
        w.put(K::arg_tbls_mem[set], uint64_t{dst} + b->u32(OZ_KBI_ARGTBL_PRELOAD_OFFSET));
      }
    } else if (_ozEndsWith(name, ":PRIVATE", 8)) {
      if (!setOf(8, "PRIVATE", &set)) continue;
      // The size the plan brought is replaced by the kernel's real private memory size, in the
      // plan as well.
      size = static_cast<uint32_t>(pmem_size);
      plan.sizes[i] = size;
      src = hgc->pmem_addrs[set][k];
      type = kPldPrivate;
      w.put(K::private_mems[set], ci ? uint64_t{dst} : uint64_t{dst} + pmem_size);
      // Nothing to copy, but the entry is still added and counted as skipped; the two must go
      // together, as the builder works out its descriptor count from both.
      if (size == 0) {
        ++pre.skipped;
        pre.add(dst, src, size, type);
        continue;
      }
    } else {
      RT_ERROR_AS("CmdNdrKernel", "buffer(%s) not set\n", name.c_str());
      continue;
    }
    pre.add(dst, src, size, type);
    RT_INFO("%s is preload size(%d) from 0x%x to 0x%x\n", name.c_str(), static_cast<int>(size), src, dst);
  }

  // Code and constant pools preloaded by this kernel or an earlier one of the batch.
  auto ii = inst_map.find(inst_key);
  // This lookup comes after the loop so that the kernel's own preload is already in the map.
  // Without a hit the device memory address and the flag set at the start stand.
  if (ii != inst_map.end()) {
    w.put(K::knl_inst_mem, ii->second);
    w.put(K::code_in_dram, 0);
  }
  auto ci_it = cpool_map.find(cpool_key);
  if (ci_it != cpool_map.end()) w.put(K::const_pools_mem, ci_it->second);
  w.put(K::wait, event->hse_has_wait ? 1 : 0);
  w.put(K::faf, 0);
  // One check covers every put through w above. On failure knl_idx is not advanced and no
  // descriptors have been allocated yet.
  cl_int rc = _ozWritten(w);
  if (rc != CL_SUCCESS) return rc;

  // The addresses are read back from the record, so the log shows them after redirection.
  RT_INFO("[RT][BatchInfo][Context] Kernel Name:   %s\n", b->name() ? b->name() : "");
  RT_INFO("[RT][BatchInfo][Context] instance id:   %d\n", static_cast<int>(ki->get(K::instance_id)));
  RT_INFO("[RT][BatchInfo][Context] instruct mem:  0x%x\n", static_cast<unsigned>(ki->get(K::knl_inst_mem)));
  RT_INFO("[RT][BatchInfo][Context] instruct size: %d\n", static_cast<int>(ki->get(K::instruct_size)));
  RT_INFO("[RT][BatchInfo][Context] arg table mem: 0x%x\n", static_cast<unsigned>(ki->get(K::arg_tbls_mem[0])));
  RT_INFO("[RT][BatchInfo][Context] private mem:   0x%x\n", static_cast<unsigned>(ki->get(K::private_mems[0])));
  RT_INFO("[RT][BatchInfo][Context] local mem:     0x%x\n", static_cast<unsigned>(ki->get(K::local_mems[0])));
  RT_INFO("[RT][BatchInfo][Context] cq40 stack mem:0x%x\n", static_cast<unsigned>(ki->get(K::cq40_stack_mems[0])));
  RT_INFO("[RT][BatchInfo][Context] cpool mem:     0x%x\n", static_cast<unsigned>(ki->get(K::const_pools_mem)));

  // Still includes the skipped entries; the builder takes them off.
  const uint32_t kept = static_cast<uint32_t>(pre.dst.size());
  _glsuTaskInfo_* task =
      ozSetGLSUPreloadInfo(kept, pre.skipped, pre.dst.data(), pre.src.data(), pre.sizes.data(), pre.types.data());
  // No task means that no transfer was left, and the list is then set up empty.
  const uint32_t num = task ? ozGlsuTaskNum(task) : 0;
  ozPldSet(ki->pldGlsu(), num, task);
  ozPldSet(ki->pldEdma(), 0, nullptr);
  rtSetBatchPldDmaInfoName(ki->pldEdma(), false, ki->pldGlsu(), true, o->name, num);
  const uint32_t async = b->u32(OZ_KBI_ASYNC_GLSU_DESC_COUNT);
  // Copied straight into the record, because the writer's check has already been made.
  memcpy(ki->bytes + K::async_desc_num.offset, &async, 4);
  RT_INFO("[RT][BatchInfo][VCU] async desc num = %d\n", static_cast<int>(async));

  // Both debug outputs below just log a failure; the launch goes on and still returns success.
  if (pCLGbl && pCLGbl->dump_enable) {
    OZ_ERR_CODE e = ozDumpKernelInfoToProgramInfoFile(b, u.instance_id, u.kernel_id, hgc->graph_id, u.knl_exec_name);
    if (e != OZ_OK) RT_ERROR("ozDumpKernelInfoToProgramInfoFile return fail (%s)\n", ozGetErrorString(e));
  }
  if (rtCfgU32(CFG_KEY_DEBUG_DUMP) == 1) {
    const uint32_t e = ozAddKernelInfoToDbgList(pCLGbl ? pCLGbl->dbg_list : nullptr, hgc->graph_id, u.kernel_id, b,
                                                static_cast<uint32_t>(ki->get(K::knl_inst_mem)),
                                                static_cast<uint32_t>(ki->get(K::const_pools_mem)));
    if (e != OZ_OK) RT_ERROR("ozAddKernelInfoToDbgList return fail (%s)\n", ozGetErrorString(e));
  }
  ++knl_idx;
  return CL_SUCCESS;
}

}  // namespace SetBatch
}  // namespace oz_hal

// Allocates a task and one block of n - skipped descriptors, then fills the block in input order,
// leaving out skipped entries of size 0. The caller gets the task and attaches it to its list.
_glsuTaskInfo_* ozSetGLSUPreloadInfo(uint32_t n, uint32_t skipped, const uint32_t* dst, const uint32_t* src,
                                     const uint32_t* sizes, const uint32_t* types) {
  // Returns null when nothing is left to copy, and keeps the unsigned subtraction below from
  // wrapping.
  if (n <= skipped) return nullptr;
  const uint32_t num = n - skipped;
  auto* task = static_cast<_glsuTaskInfo_*>(rtMemAlloc(sizeof(_glsuTaskInfo_)));
  OZ_TAB_CHECK(task, "(glsuTask)");
  auto* descs = static_cast<GLSUDesc*>(rtMemAlloc(uint64_t{sizeof(GLSUDesc)} * num));
  OZ_TAB_CHECK(descs, "(glsuTask->pst_desc_info)");
  ozGlsuTaskSet(task, num, descs);
  namespace G = oz_glsu;
  uint32_t d = 0, passed = 0;
  for (uint32_t i = 0; i < n && d < num; ++i) {
    // At most skipped empty entries are passed over. Sizes 64, 0 and 128 with skipped 1 give num
    // 2: the middle one is left out, and the others fill descriptors 0 and 1.
    if (sizes[i] == 0 && passed < skipped) {
      ++passed;
      continue;
    }
    // A one-dimensional copy of sizes[i] bytes; every value is a u32, so nothing is refused.
    const uint32_t s = sizes[i];
    OzDescWriter w(descs[d++].bytes);
    w.put(G::src_addr, src[i]);
    w.put(G::dst_addr, dst[i]);
    // With one-byte elements, pitches, regions and totals all count bytes. A size of 64 becomes a
    // region of 64 x 1 x 1 x 1 with a total of 64.
    w.put(G::elem_size, 1);
    for (int k = 0; k < 3; ++k) {
      w.put(G::src_pitch[k], s);
      w.put(G::dst_pitch[k], s);
    }
    w.put(G::src_region[0], s);
    w.put(G::dst_region[0], s);
    for (int k = 1; k < 4; ++k) {
      w.put(G::src_region[k], 1);
      w.put(G::dst_region[k], 1);
    }
    w.put(G::src_total, s);
    w.put(G::dst_total, s);
    w.put(G::const_enable, 1);
    w.put(G::word_64, 1);
    // The preload type chosen from the entry's suffix travels to the device in this field.
    w.put(G::op_word, types[i]);
  }
  return task;
}
