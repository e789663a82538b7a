// Batch execution information: the batch's commands linked to their optimized nodes and given
// their instance ids, the launches' build records, launch data and preload plans in the
// optimizer's order, and the report of where each kernel's code runs from.
#include "oz_exec_info.h"

#include <stdio.h>
#include <string.h>

#include <memory>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include <CL/cl_ext_zrv.h>

#include "oz_build_fields.h"
#include "oz_gopt.h"
#include "oz_memory.h"
#include "oz_runtime.h"
#include "rt_batch.h"
#include "rt_config.h"
#include "rt_copy_cmd.h"
#include "rt_debug.h"
#include "rt_event.h"
#include "rt_kernel.h"
#include "rt_ndrange_cmd.h"
#include "rt_opted_cmd.h"
#include "rt_os.h"

namespace {

// Builds the execution record of a batch once per scheduler info. Under the preparation mutex,
// commands are first linked by name to the optimized nodes. The nodes are then walked in list
// order: each linked kernel launch fills the next entry of the tables, while copies and fills only
// take their instance id. Each launch also leaves a location message, and these decide the result:
// depending on the configuration, a kernel in DRAM is a warning or a failure that discards the
// record. Event locks taken in the walk are held until the build ends.
constexpr const char* kRun = "ozPrepareBatchExecutionInfo";

enum CmdKind { KIND_NONE, KIND_KERNEL, KIND_COPY, KIND_FILL };

CmdKind _ozKindOf(uint32_t type) {
  if (type == CL_COMMAND_NDRANGE_KERNEL) return KIND_KERNEL;
  if (rtIsBatchCopyCmd(type)) return KIND_COPY;
  if (rtIsBatchFillCmd(type)) return KIND_FILL;
  return KIND_NONE;
}

// The name a command is matched by. ev->args is untyped, so the command type decides which record
// it is cast to; without args or with an unknown type the result is null and the command stays
// unlinked.
const char* _ozCmdName(const _rt_event* ev) {
  switch (_ozKindOf(ev->cmd_type)) {
    case KIND_KERNEL:
      return ev->args ? static_cast<const _rt_cmd_ndrange_kernel*>(ev->args)->exec_name : nullptr;
    case KIND_COPY:
    case KIND_FILL:
      return ev->args ? static_cast<const _rt_cmd_copy_buffer_universal*>(ev->args)->name : nullptr;
    default:
      RT_ERROR_AS("ozBranchPrepareBatchExecutionInfoGetName", "Unknown command type.\n");
      return nullptr;
  }
}

// The optimized nodes by name, in list order. A kernel command only links to kernel and HSE
// dummy nodes, a copy or fill to copy nodes: the two kinds name themselves in separate spaces, so
// a copy may carry a kernel's execution name.
struct NodeIndex {
  // Several nodes may carry one name, so each name keeps a list; its order is the optimizer's,
  // which _ozLinkCommands relies on.
  std::unordered_map<std::string, std::vector<_rt_batch_opted_cmd_node*>> kernels, copies;

  // A null list gives an empty index. The names are copied into the keys, but the nodes are only
  // pointed to and must outlive the index.
  explicit NodeIndex(_rt_batch_opted_cmd_list* list) {
    for (_rt_batch_opted_cmd_node* n = list ? list->first : nullptr; n; n = n->next) {
      const char* name = rtOptedCmdName(n);
      if (n->cmd_type == CL_COMMAND_NDRANGE_KERNEL || n->cmd_type == RT_OPTED_CMD_HSE_DUMMY) {
        if (name) kernels[name].push_back(n);
      } else if (n->cmd_type == CL_COMMAND_COPY_BUFFER) {
        if (name) copies[name].push_back(n);
      } else {
        RT_ERROR_AS(kRun, "Unknown opted command type.\n");
      }
    }
  }
};

// Step 3: the first matching node links both ways; matching HSE dummies before it link back too,
// so the command ends up linked to its kernel node.
void _ozLinkCommands(_rt_batch* batch, const NodeIndex& index) {
  for (_rt_batch_cmd_node* c = batch->cmd_list ? batch->cmd_list->first : nullptr; c; c = c->next) {
    // Clears any earlier link, so a command without a matching node ends up with null.
    c->opted_node = nullptr;
    _rt_event* ev = rtGetEventRecord(c->event);
    if (!ev) continue;
    // The outcome is remembered so that the unlock below runs only after a lock that succeeded.
    const bool locked = RT_EVENT_LOCK(ev) == 0;
    const CmdKind kind = _ozKindOf(ev->cmd_type);
    const char* name = _ozCmdName(ev);
    const auto& by_name = kind == KIND_KERNEL ? index.kernels : index.copies;
    auto it = name && kind != KIND_NONE ? by_name.find(name) : by_name.end();
    if (it != by_name.end()) {
      // For a dummy D followed by kernel nodes K1 and K2 of one name, D and K1 point back to the
      // command, the command ends at K1, and K2 is not reached. If only dummies match, it stays
      // linked to the last one.
      for (_rt_batch_opted_cmd_node* n : it->second) {
        c->opted_node = n;
        n->batch_cmd_node = c;
        if (n->cmd_type != RT_OPTED_CMD_HSE_DUMMY) break;
      }
    }
    if (locked) RT_EVENT_UNLOCK(ev);
  }
}

// Counts the batch's own commands, not the optimizer's nodes; the kernel count later sizes the
// launch tables. An event without a record is logged as unknown and not counted.
void _ozCountCommands(_rt_batch* batch, _HgcBuildInfo& h) {
  for (_rt_batch_cmd_node* c = batch->cmd_list ? batch->cmd_list->first : nullptr; c; c = c->next) {
    _rt_event* ev = rtGetEventRecord(c->event);
    switch (ev ? _ozKindOf(ev->cmd_type) : KIND_NONE) {
      case KIND_KERNEL: ++h.kernel_count; break;
      case KIND_COPY: ++h.copy_count; break;
      case KIND_FILL: ++h.fill_count; break;
      default: RT_ERROR_AS("ozBranchGetBatchNodesInfo", "Unknown command type.\n"); break;
    }
  }
}

std::string _ozLocationText(uint32_t kernel_id, uint32_t instance_id, bool own_preload, bool itcm,
                            const _rt_opted_kernel& o, uint32_t code_addr, const _kernel_build_info* b) {
  // Sixteen bytes are enough: the largest 32-bit id has ten digits, plus the comma and the
  // terminator.
  char kid[16], jid[16];
  snprintf(kid, sizeof kid, "%u,", kernel_id);
  snprintf(jid, sizeof jid, "%u,", instance_id);
  // All three texts are seven characters long, which keeps the columns of the report aligned. Ping
  // wins if both flags are set.
  const char* buffer = o.ping ? "(Ping)," : o.pong ? "(Pong)," : ",      ";
  const char* kname = b->name() ? b->name() : "";
  return android_string_format("kid=%-6s jid=%-6s preload=%s, location=%s%s addr=0x%8x, size=%llu, kernel_name=%s, "
                               "ndr_name=%s",
                               kid, jid, own_preload ? "Y" : "N", itcm ? "ITCM" : "DRAM", buffer, code_addr,
                               static_cast<unsigned long long>(b->codeSize()), kname, o.name ? o.name : "");
}

// One launch into table entry k (steps 7.4).
void _ozAddLaunch(_HgcBuildInfo& h, uint32_t k, _rt_cmd_ndrange_kernel* cmd, const _rt_opted_kernel& o,
                  std::unordered_map<std::string, uint32_t>& instances, std::vector<KernelLocationMessage>& messages) {
  _kernel_build_info* b = cmd->build_info;
  const uint32_t code = ozDevMemGetPa(b->devCodeInst());
  // Keyed by the address of the code, not by the launch, so launches that run the same code share
  // one entry.
  const std::string key = std::to_string(code) + "_inst";
  _rt_kernel* kern = rtGetKernelRecord(cmd->kernel);
  cmd->cmd_id = o.instance_id;
  h.pmem_sizes[k] = o.private_size;
  h.cpool_total += static_cast<uint32_t>(ozKbiCpoolSize2(b));
  h.build_infos[k] = b;
  h.knl_user_infos[k] = {kern ? kern->kernel_id : 0, o.instance_id, cmd->exec_name, b->name(),
                         rtSetupWorkInfoFromCmd(cmd), cmd->arg_count, cmd->arg_values, ozCmdArgTypes(cmd)};

  _KnlPldInfo& plan = h.pld_infos[k];
  // The lists get their full length with zero and empty entries up front, so a break in the loop
  // below leaves the remaining entries in that state while count stays n.
  const uint32_t n = o.descs.count;
  plan.count = n;
  plan.sizes.assign(n, 0);
  plan.dst_addrs.assign(n, 0);
  plan.names.assign(n, std::string());
  bool own_preload = false;
  for (uint32_t i = 0; i < n; ++i) {
    plan.sizes[i] = static_cast<uint32_t>(o.descs.sizes[i]);
    const uint32_t t = o.descs.dst_types[i];
    // Relies on the numbering of the memory types: whatever passes this test and is neither L1 nor
    // ITCM gets the TCM base below.
    if (t > RT_OPTED_MEM_TCM) {
      RT_ERROR_AS(kRun, "preload dst is not device memory\n");
      break;
    }
    // ITCM offsets start behind the reserved part: with 0x1000 reserved, an offset of 0x100 lands
    // at the ITCM base + 0x1100.
    const uint32_t base = t == RT_OPTED_MEM_L1     ? RT_L1_DEVICE_BASE
                          : t == RT_OPTED_MEM_ITCM ? RT_ITCM_DEVICE_BASE + rtCfgU32(CFG_KEY_ITCM_RESERVED_SIZE)
                                                   : RT_TCM_DEVICE_BASE;
    // A null offset pointer counts as offset 0.
    plan.dst_addrs[i] = base + (o.descs.dst_addrs[i] ? *o.descs.dst_addrs[i] : 0);
    if (o.descs.src_types[i] != RT_OPTED_MEM_DRAM) {
      RT_ERROR_AS(kRun, "preload src is not host memory\n");
      break;
    }
    const std::string name = o.descs.names[i] ? o.descs.names[i] : "";
    plan.names[i] = name;
    // Something must precede the suffix: "conv:INST" marks a code preload, a bare ":INST" does
    // not.
    if (name.size() > 5 && name.compare(name.size() - 5, 5, ":INST") == 0) {
      instances[key] = plan.dst_addrs[i];
      own_preload = true;
    }
  }
  // Looks beyond this launch's own plan: if an earlier launch preloaded the same code, this one is
  // reported at that address with preload=N. A launch that comes before the preload is still
  // reported in DRAM.
  auto it = instances.find(key);
  const bool itcm = it != instances.end();
  const std::string text = _ozLocationText(h.knl_user_infos[k].kernel_id, o.instance_id, own_preload, itcm, o,
                                           itcm ? it->second : code, b);
  messages.push_back({!itcm, b->name(), text});
}

// Goes through all messages before returning, so the log names every kernel in DRAM and not just
// the first.
cl_int _ozReport(const std::vector<KernelLocationMessage>& messages) {
  const bool error = rtCfgU32(CFG_KEY_KERNEL_IN_DRAM_IS_ERROR) != 0;
  cl_int rc = CL_SUCCESS;
  for (const KernelLocationMessage& m : messages) {
    if (!m.in_dram) {
      RT_INFO("   %s\n", m.text.c_str());
    } else if (!error) {
      RT_WARN("%s\n", m.text.c_str());
    } else {
      RT_ERROR_AS(kRun, "  %s\n", m.text.c_str());
      RT_ERROR_AS(kRun, "  kernel(%s) is in DRAM!\n", m.kernel_name ? m.kernel_name : "");
      rc = CL_INVALID_SCHEDULER_ZRV;
    }
  }
  return rc;
}

// Steps 4 to 8 under the batch-preparation mutex; the events locked in step 7 are in held.
cl_int _ozBuild(_rt_batch* batch, _rt_scheduler_info* info, _HgcBuildInfo& h, std::vector<_rt_event*> (&held)[3]) {
  // Must come first, since the table sizes and reservations below are taken from these counts.
  _ozCountCommands(batch, h);
  h.process_id = 0;
  h.thread_id = 0;
  h.batch_tag = batch->device_id;
  h.graph_id = batch->batch_id;
  h.implicit = batch->implicit;
  const uint32_t sets = rtCfgU32(CFG_KEY_TH_NUMBER);
  const uint32_t n = h.kernel_count;
  h.build_infos.assign(n, nullptr);
  h.knl_user_infos.assign(n, _KnlUserInfo());
  h.pld_infos.assign(n, _KnlPldInfo());
  h.cpool_addrs.assign(n, 0);
  h.cpool_sizes.assign(n, 0);
  // One row per set with one column per launch: 2 sets and 3 launches give two rows of three
  // zeros.
  h.argtbl_addrs.assign(sets, std::vector<uint32_t>(n, 0));
  h.argtbl_sizes.assign(n, 0);
  h.pmem_addrs.assign(sets, std::vector<uint32_t>(n, 0));
  h.pmem_sizes.assign(n, 0);
  // Reserved before any lock is taken, so within these counts push_back cannot throw between
  // locking an event and recording it, which would leave the event locked.
  held[0].reserve(n);
  held[1].reserve(h.copy_count);
  held[2].reserve(h.fill_count);

  std::unordered_map<std::string, uint32_t> instances;
  std::vector<KernelLocationMessage> messages;
  // Counts launches, not nodes: for kernel, copy, kernel the two launches take entries 0 and 1.
  uint32_t k = 0;
  for (_rt_batch_opted_cmd_node* node = info->opted_cmd_list ? info->opted_cmd_list->first : nullptr; node;
       node = node->next) {
    if (node->cmd_type == RT_OPTED_CMD_HSE_DUMMY) continue;
    auto* cmd_node = static_cast<_rt_batch_cmd_node*>(node->batch_cmd_node);
    // A node that no command was linked to is only logged; it takes no table entry, so k does not
    // move.
    if (!cmd_node) {
      const char* name = node->cmd_type == CL_COMMAND_NDRANGE_KERNEL || node->cmd_type == CL_COMMAND_COPY_BUFFER
                             ? rtOptedCmdName(node)
                             : "ERROR!";
      RT_INFO("%s will set to dummy cmd\n", name ? name : "");
      continue;
    }
    _rt_event* ev = rtGetEventRecord(cmd_node->event);
    // The lock is not released in this loop; the caller unlocks everything in held once the build
    // is over.
    if (!ev || RT_EVENT_LOCK(ev) != 0) {
      RT_ERROR_AS(kRun, "lock of the event of %s failed\n", rtOptedCmdName(node) ? rtOptedCmdName(node) : "");
      continue;
    }
    const CmdKind kind = _ozKindOf(ev->cmd_type);
    held[kind == KIND_KERNEL ? 0 : kind == KIND_COPY ? 1 : 2].push_back(ev);
    if (kind == KIND_KERNEL) {
      // More kernel nodes than kernel commands would write past the tables.
      if (k >= n) continue;
      _ozAddLaunch(h, k, static_cast<_rt_cmd_ndrange_kernel*>(ev->args),
                   *static_cast<const _rt_opted_kernel*>(node->command), instances, messages);
      ++k;
    } else if (kind == KIND_COPY || kind == KIND_FILL) {
      RT_LOG_FUNC_AS("ozBranchPrepareBatchExecutionInfo");
      // Both ids live in differently typed records, so the node's command is read as the common
      // _rt_opted_cmd here and not as a kernel.
      static_cast<_rt_cmd_copy_buffer_universal*>(ev->args)->id =
          static_cast<const _rt_opted_cmd*>(node->command)->instance_id;
    }
  }
  return _ozReport(messages);
}

}  // namespace

cl_int ozPrepareBatchExecutionInfo(_rt_batch* batch, _rt_scheduler_info* info) {
  cl_int rc = ozRtReady(kRun);
  if (rc != CL_SUCCESS) return rc;
  if (!batch || !info) return CL_INVALID_VALUE;
  RT_MUTEX_LOCK(&pCLGbl->batch_prep_mutex);
  // Tested under the mutex, so of two callers with the same info one builds and the other finds
  // the record and returns success.
  if (info->build_info) {
    RT_MUTEX_UNLOCK(&pCLGbl->batch_prep_mutex);
    return CL_SUCCESS;
  }
  // Declared outside the try block so that the events locked before a failed allocation can still
  // be unlocked.
  std::vector<_rt_event*> held[3];
  try {
    info->build_info = std::make_shared<_HgcBuildInfo>();
    // Linking has to precede the build, which reads the back links of the nodes. The index is a
    // temporary and is gone once the links are set.
    _ozLinkCommands(batch, NodeIndex(info->opted_cmd_list));
    rc = _ozBuild(batch, info, *info->build_info, held);
  } catch (const std::bad_alloc&) {
    rc = CL_OUT_OF_RESOURCES;
  }
  // Runs on success and on failure alike, while the preparation mutex is still held.
  for (auto& list : held)
    for (_rt_event* ev : list) RT_EVENT_UNLOCK(ev);
  // A half-built record must not count as built: the next run would take it as done.
  if (rc != CL_SUCCESS) info->build_info.reset();
  RT_MUTEX_UNLOCK(&pCLGbl->batch_prep_mutex);
  return rc;
}
