// Batch execution information after the optimizer's schedule: commands linked to their nodes
// and renumbered, the launches' tables in the optimizer's order, the preload plans and the report
// of where each kernel's code runs from.
#include <gtest/gtest.h>

#include <string.h>

#include <iomanip>
#include <sstream>
#include <string>
#include <vector>

#include "backend_env.h"
#include "log_capture.h"
#include "oz_exec_info.h"
#include "oz_gopt.h"
#include "oz_memory.h"
#include "rt_check.h"
#include "rt_copy_cmd.h"

namespace {

// Drives recorded batches through generation and then through preparation of their execution
// information, and compares the resulting tables with both the recorded commands and the
// optimizer's nodes. The fixture supplies one program with two kernels and a buffer, with the
// kernel arguments already set. A test records commands, generates the batch, may alter the
// optimizer's nodes in place, and only then prepares it, because preparation reads those nodes.
// Preload settings have to be made before generation, which is where the descriptors come from.
// The report lines are caught by a log capture opened ahead of preparation.
class ExecInfo : public BackendEnv {
 protected:
  void SetUp() override {
    BackendEnv::SetUp();
    OzTableLayout l;
    l.private_per_lane = 8;
    // Only k carries the 24 extra bytes, so a batch that launches each kernel once must show a
    // cpool_total of 24.
    prog_ = program({ozLayoutKernel("k", {argOf("dst", "int*", 8, kTwGlobalPtr), argOf("n", "int", 4, kTwInt)}, l,
                                    ozfix::Bytes(24, 0x5a)),
                     ozLayoutKernel("plain", {argOf("n", "int", 4, kTwInt)})});
    k_ = kernel(prog_, "k");
    plain_ = kernel(prog_, "plain");
    buf_ = buffer(256);
    set(k_, 0, buf_);
    set(k_, 1, 7);
    set(plain_, 0, 3);
  }
  static _rt_event* ev(_rt_batch_cmd_node* n) { return rtGetEventRecord(n->event); }

  // The location report of a launch, as its fields read.
  static std::string report(uint32_t kid, uint32_t jid, bool own, bool itcm, const char* buffer, uint32_t addr,
                            uint64_t size, const std::string& kernel, const std::string& ndr) {
    // The comma is joined to each id before padding, so id 7 fills its six columns as "7," and
    // four spaces. The address is padded with spaces, not zeros, and std::dec has to come back
    // before the size, or 32 would read as 20.
    std::ostringstream s;
    s << "kid=" << std::left << std::setw(6) << (std::to_string(kid) + ",") << " jid=" << std::setw(6)
      << (std::to_string(jid) + ",") << " preload=" << (own ? "Y" : "N") << ", location=" << (itcm ? "ITCM" : "DRAM")
      << buffer << " addr=0x" << std::right << std::setw(8) << std::hex << addr << std::dec << ", size=" << size
      << ", kernel_name=" << kernel << ", ndr_name=" << ndr;
    return s.str();
  }

  cl_program prog_ = nullptr;
  cl_kernel k_ = nullptr;
  cl_kernel plain_ = nullptr;
  cl_mem buf_ = nullptr;
};

TEST_F(ExecInfo, LaunchesInTheOptimizersOrderWithTheirTables) {
  ozCfgSetU32(CFG_KEY_TH_NUMBER, 2);
  cl_batch_zrv b = batch("b");
  cl_mem other = buffer(64);
  cl_event first = nullptr;
  ASSERT_EQ(launch(b, k_, {64}, {}, "one", {}, &first), CL_SUCCESS);
  ASSERT_EQ(copy(b, buf_, other, 64, "c", {first}), CL_SUCCESS);
  // This launch waits for nothing, so the recording does not fix its place among the kernel nodes.
  // The checks further down find it by name for that reason.
  ASSERT_EQ(launch(b, plain_, {128, 2}, {16, 2}, "two"), CL_SUCCESS);
  ASSERT_EQ(generate(b), CL_SUCCESS);
  ASSERT_EQ(prepareExec(b), CL_SUCCESS);
  _HgcBuildInfo* h = hgc(b);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->kernel_count, 2u);
  EXPECT_EQ(h->copy_count, 1u);
  EXPECT_EQ(h->fill_count, 0u);
  EXPECT_EQ(h->graph_id, rec(b)->batch_id);
  EXPECT_EQ(h->batch_tag, rec(b)->device_id);
  EXPECT_EQ(h->implicit, 0);
  EXPECT_EQ(h->cpool_total, 24u);
  ASSERT_EQ(h->argtbl_addrs.size(), 2u);
  ASSERT_EQ(h->pmem_addrs.size(), 2u);
  // Preparation sizes these address tables but leaves the entries at zero.
  EXPECT_EQ(h->argtbl_addrs[1], std::vector<uint32_t>(2, 0));

  // Every command is linked to its node and carries the optimizer's instance id.
  std::vector<_rt_opted_kernel*> ks = kernels(b);
  ASSERT_EQ(ks.size(), 2u);
  for (_rt_batch_cmd_node* c = rec(b)->cmd_list->first; c; c = c->next) {
    ASSERT_NE(c->opted_node, nullptr);
    EXPECT_EQ(c->opted_node->batch_cmd_node, c);
    // The record behind args depends on the command type, and the id sits in a differently named
    // field of each. The batch holds only launches and one copy, so the other branch can take the
    // copy's record.
    const uint32_t iid = ev(c)->cmd_type == CL_COMMAND_NDRANGE_KERNEL
                             ? static_cast<_rt_cmd_ndrange_kernel*>(ev(c)->args)->cmd_id
                             : static_cast<_rt_cmd_copy_buffer_universal*>(ev(c)->args)->id;
    const uint32_t want = c->opted_node->cmd_type == CL_COMMAND_NDRANGE_KERNEL
                              ? static_cast<_rt_opted_kernel*>(c->opted_node->command)->instance_id
                              : static_cast<_rt_opted_cmd*>(c->opted_node->command)->instance_id;
    EXPECT_EQ(iid, want);
  }
  // Kernel k of the tables is the k-th kernel node.
  for (uint32_t k = 0; k < 2; ++k) {
    SCOPED_TRACE(k);
    const _KnlUserInfo& u = h->knl_user_infos[k];
    _rt_opted_kernel* o = ks[k];
    // Goes from the k-th kernel node back to its recorded command, so that entry k is compared
    // with the launch scheduled k-th and not with the one recorded k-th.
    auto* cmd_node = static_cast<_rt_batch_cmd_node*>(
        rtGetKernelNodeByIdFromOptedCmdList(sched(b)->opted_cmd_list, k, CL_COMMAND_NDRANGE_KERNEL)->batch_cmd_node);
    auto* cmd = static_cast<_rt_cmd_ndrange_kernel*>(ev(cmd_node)->args);
    EXPECT_EQ(h->build_infos[k], cmd->build_info);
    EXPECT_EQ(u.instance_id, o->instance_id);
    EXPECT_EQ(u.kernel_id, rtGetKernelRecord(cmd->kernel)->kernel_id);
    EXPECT_EQ(u.knl_exec_name, cmd->exec_name);
    EXPECT_STREQ(u.kernel_name, cmd->build_info->name());
    EXPECT_EQ(u.arg_count, cmd->arg_count);
    EXPECT_EQ(u.arg_values, cmd->arg_values);
    EXPECT_EQ(u.arg_types, rtGetKernelRecord(cmd->kernel)->arg_types);
    EXPECT_EQ(u.work_info.global_size, cmd->global);
    EXPECT_EQ(h->pmem_sizes[k], o->private_size);
    // No preload key is set in this test, so each launch is expected to have an empty plan.
    EXPECT_EQ(h->pld_infos[k].count, 0u);
  }
  // A node's name is the kernel's name, a colon and the launch's own name.
  const _KnlUserInfo& two = h->knl_user_infos[std::string(ks[0]->name) == "plain:two" ? 0 : 1];
  EXPECT_EQ(two.work_info.work_dim, 2u);
  // Global {128, 2} over local {16, 2} gives 8 groups by 1. The unused third dimension counts as
  // 1, not 0, so a product over all three stays right.
  EXPECT_EQ(two.work_info.num_groups[0], 8u);
  EXPECT_EQ(two.work_info.num_groups[1], 1u);
  EXPECT_EQ(two.work_info.num_groups[2], 1u);
  EXPECT_FLOAT_EQ(two.work_info.rcp_local[0], 1.0f / 16);
  // 16 * 2 work-items in the first two dimensions, with 1/32 as the reciprocal below.
  EXPECT_EQ(two.work_info.local_xy, 32u);
  EXPECT_FLOAT_EQ(two.work_info.rcp_local_xy, 1.0f / 32);

  // A second run changes nothing.
  _HgcBuildInfo* before = h;
  EXPECT_EQ(prepareExec(b), CL_SUCCESS);
  // Compares pointers, not contents: the tables must stay the same object, so a pointer taken
  // earlier remains usable.
  EXPECT_EQ(hgc(b), before);
  // A test that asks a launch for its event holds a reference to it and has to give it back
  // itself.
  EXPECT_EQ(rtReleaseBatchEvent(first), CL_SUCCESS);
}

TEST_F(ExecInfo, BatchWithoutKernels) {
  cl_batch_zrv b = batch("b");
  cl_mem a = buffer(64), d = buffer(64);
  ASSERT_EQ(copy(b, a, d, 64), CL_SUCCESS);
  ASSERT_EQ(generate(b), CL_SUCCESS);
  LogCapture log;
  // A batch with copies alone still gets its information record, with empty kernel tables.
  // Location lines are written per launch, so none may appear.
  ASSERT_EQ(prepareExec(b), CL_SUCCESS);
  EXPECT_EQ(hgc(b)->kernel_count, 0u);
  EXPECT_TRUE(hgc(b)->build_infos.empty());
  EXPECT_EQ(hgc(b)->copy_count, 1u);
  EXPECT_FALSE(log.contains("kid=")) << log.dump();
}

TEST_F(ExecInfo, HseDummyLinksBackToTheKernelsCommand) {
  cl_batch_zrv waker = batch("waker");
  cl_batch_zrv waiter = batch("waiter");
  cl_event wake_ev = nullptr;
  ASSERT_EQ(launch(waker, plain_, {64}, {}, "w", {}, &wake_ev), CL_SUCCESS);
  // Waiting on an event of another batch makes generation put an extra node in front of the
  // kernel, so one command ends up with two nodes.
  ASSERT_EQ(launch(waiter, plain_, {64}, {}, "x", {wake_ev}), CL_SUCCESS);
  ASSERT_EQ(generate(waiter), CL_SUCCESS);
  ASSERT_EQ(prepareExec(waiter), CL_SUCCESS);
  std::vector<_rt_batch_opted_cmd_node*> n = nodes(waiter);
  ASSERT_EQ(n.size(), 2u);
  _rt_batch_cmd_node* cmd = rec(waiter)->cmd_list->first;
  // The links are not symmetric here. Both nodes point back to the command, but the command points
  // to the kernel node, and the extra node must not be counted as a kernel.
  EXPECT_EQ(cmd->opted_node, n[1]);
  EXPECT_EQ(n[0]->batch_cmd_node, cmd);
  EXPECT_EQ(n[1]->batch_cmd_node, cmd);
  EXPECT_EQ(hgc(waiter)->kernel_count, 1u);
  EXPECT_EQ(hgc(waiter)->build_infos[0], static_cast<_rt_cmd_ndrange_kernel*>(ev(cmd)->args)->build_info);
  EXPECT_EQ(rtReleaseBatchEvent(wake_ev), CL_SUCCESS);
}

TEST_F(ExecInfo, KernelsInDram) {
  for (uint32_t is_error : {0u, 1u}) {
    SCOPED_TRACE(is_error);
    // The setting changes the log level and the result, not the text of the report. Each round
    // uses a fresh batch, since a batch already prepared would not be prepared again.
    ozCfgSetU32(CFG_KEY_KERNEL_IN_DRAM_IS_ERROR, is_error);
    cl_batch_zrv b = batch(is_error ? "error" : "warning");
    ASSERT_EQ(launch(b, k_, {64}, {}, "one"), CL_SUCCESS);
    ASSERT_EQ(generate(b), CL_SUCCESS);
    _rt_opted_kernel* o = kernels(b)[0];
    const _kernel_build_info* bi = rec(k_)->build_info;
    // Without preloading, the expected address is that of the build's own code in device memory,
    // and neither Ping nor Pong is shown.
    const std::string text = report(rec(k_)->kernel_id, o->instance_id, false, false, ",      ",
                                    ozDevMemGetPa(bi->devCodeInst()), 32, "k", "k:one");
    LogCapture log;
    if (!is_error) {
      EXPECT_EQ(prepareExec(b), CL_SUCCESS);
      EXPECT_EQ(log.count("[RT_WARNING] " + text + "\n"), 1u) << log.dump();
      EXPECT_NE(hgc(b), nullptr);
    } else {
      EXPECT_EQ(prepareExec(b), CL_INVALID_SCHEDULER_ZRV);
      EXPECT_TRUE(log.has("[RT_ERROR][ozPrepareBatchExecutionInfo]   " + text + "\n")) << log.dump();
      EXPECT_TRUE(log.has("[RT_ERROR][ozPrepareBatchExecutionInfo]   kernel(k) is in DRAM!\n"));
      // Nothing half-built counts as done; the links and ids stay.
      EXPECT_EQ(hgc(b), nullptr);
      // Linking and renumbering come before the location check and are not undone when it fails.
      EXPECT_EQ(rec(b)->cmd_list->first->opted_node, nodes(b)[0]);
      EXPECT_EQ(static_cast<_rt_cmd_ndrange_kernel*>(ev(rec(b)->cmd_list->first)->args)->cmd_id, o->instance_id);
    }
  }
}

TEST_F(ExecInfo, PreloadedCodeAndItsSharers) {
  ozCfgSetU32(CFG_KEY_ITCM_PRELOAD_ENABLE, 1);
  ozCfgSetU32(CFG_KEY_PRELOAD_DESC_ENABLE, 1);
  ozCfgSetU32(CFG_KEY_PRELOAD_L1_DESC_ENABLE, 1);
  ozCfgSetU32(CFG_KEY_ITCM_RESERVED_SIZE, 0x100);
  cl_batch_zrv b = batch("b");
  cl_event first = nullptr;
  ASSERT_EQ(launch(b, plain_, {64}, {}, "one", {}, &first), CL_SUCCESS);
  // The dependency keeps "one" ahead of "two", so ks[0] is the launch that brings the code in and
  // ks[1] the one that shares it.
  ASSERT_EQ(launch(b, plain_, {64}, {}, "two", {first}), CL_SUCCESS);
  ASSERT_EQ(generate(b), CL_SUCCESS);
  std::vector<_rt_opted_kernel*> ks = kernels(b);
  ASSERT_EQ(ks.size(), 2u);
  // The first launch preloads the code; the second finds it there.
  uint32_t inst = UINT32_MAX;
  for (uint32_t i = 0; i < ks[0]->descs.count; ++i)
    if (std::string(ks[0]->descs.names[i]) == "plain:INST") inst = i;
  ASSERT_NE(inst, UINT32_MAX);
  // The descriptor holds an offset, reached through a pointer, to which the reserved size is
  // added. An offset of 0x40 would give the ITCM base plus 0x140.
  const uint32_t itcm = RT_ITCM_DEVICE_BASE + 0x100 + *ks[0]->descs.dst_addrs[inst];
  LogCapture log;
  ASSERT_EQ(prepareExec(b), CL_SUCCESS);
  const _KnlPldInfo& plan = hgc(b)->pld_infos[0];
  ASSERT_EQ(plan.count, ks[0]->descs.count);
  EXPECT_EQ(plan.names[inst], "plain:INST");
  EXPECT_EQ(plan.dst_addrs[inst], itcm);
  EXPECT_EQ(plan.sizes[inst], 32u);
  for (uint32_t i = 0; i < plan.count; ++i) {
    if (i == inst) continue;
    // The other entries go to L1, where the reserved ITCM size plays no part in the address.
    EXPECT_EQ(plan.dst_addrs[i], RT_L1_DEVICE_BASE + *ks[0]->descs.dst_addrs[i]) << plan.names[i];
  }
  // All three texts are seven characters long, which keeps the addresses that follow in one
  // column.
  const char* buffer0 = ks[0]->ping ? "(Ping)," : ks[0]->pong ? "(Pong)," : ",      ";
  const char* buffer1 = ks[1]->ping ? "(Ping)," : ks[1]->pong ? "(Pong)," : ",      ";
  const uint32_t kid = rec(plain_)->kernel_id;
  EXPECT_TRUE(log.has("[RT_INFO]    " +
                      report(kid, ks[0]->instance_id, true, true, buffer0, itcm, 32, "plain", "plain:one") + "\n"))
      << log.dump();
  bool own = false;
  for (uint32_t i = 0; i < ks[1]->descs.count; ++i) own = own || std::string(ks[1]->descs.names[i]) == "plain:INST";
  // A sharer reports preload=N but still ITCM, at the first launch's address. If the optimizer
  // gave the second launch its own code descriptor, that line is not expected and the check is
  // skipped.
  if (!own) {
    EXPECT_TRUE(log.has("[RT_INFO]    " +
                        report(kid, ks[1]->instance_id, false, true, buffer1, itcm, 32, "plain", "plain:two") + "\n"))
        << log.dump();
  }
  EXPECT_EQ(rtReleaseBatchEvent(first), CL_SUCCESS);
}

TEST_F(ExecInfo, CodePreloadedIntoL1StillRunsPreloaded) {
  ozCfgSetU32(CFG_KEY_ITCM_PRELOAD_ENABLE, 1);
  ozCfgSetU32(CFG_KEY_PRELOAD_DESC_ENABLE, 1);
  cl_batch_zrv b = batch("b");
  ASSERT_EQ(launch(b, plain_, {64}, {}, "one"), CL_SUCCESS);
  ASSERT_EQ(generate(b), CL_SUCCESS);
  _descs_info& d = kernels(b)[0]->descs;
  ASSERT_GE(d.count, 1u);
  uint32_t inst = UINT32_MAX;
  for (uint32_t i = 0; i < d.count; ++i)
    if (std::string(d.names[i]) == "plain:INST") inst = i;
  ASSERT_NE(inst, UINT32_MAX);
  // Redirects the code's descriptor after generation, so that preparation sees an L1 destination
  // at offset 0x800.
  d.dst_types[inst] = RT_OPTED_MEM_L1;
  *d.dst_addrs[inst] = 0x800;
  LogCapture log;
  ASSERT_EQ(prepareExec(b), CL_SUCCESS);
  EXPECT_TRUE(log.contains("preload=Y, location=ITCM")) << log.dump();
  // The address is the L1 base 0x19640000 plus the offset 0x800, although the location field still
  // reads ITCM.
  EXPECT_TRUE(log.contains(" addr=0x19640800, size=32")) << log.dump();
}

TEST_F(ExecInfo, UnsupportedPreloadEntriesEndThePlan) {
  ozCfgSetU32(CFG_KEY_ITCM_PRELOAD_ENABLE, 1);
  ozCfgSetU32(CFG_KEY_PRELOAD_DESC_ENABLE, 1);
  ozCfgSetU32(CFG_KEY_PRELOAD_L1_DESC_ENABLE, 1);
  const std::string fn = "[RT_ERROR][ozPrepareBatchExecutionInfo] ";
  for (int dst : {1, 0}) {
    cl_batch_zrv b = batch(dst ? "dst" : "src");
    ASSERT_EQ(launch(b, k_, {64}, {}, "x"), CL_SUCCESS);
    ASSERT_EQ(generate(b), CL_SUCCESS);
    _descs_info& d = kernels(b)[0]->descs;
    // The first entry is spoiled and the second inspected, so two are needed.
    ASSERT_GE(d.count, 2u);
    if (dst)
      d.dst_types[0] = 3;
    else
      d.src_types[0] = RT_OPTED_MEM_L1;
    LogCapture log;
    // A bad entry is logged as an error but does not fail the preparation.
    ASSERT_EQ(prepareExec(b), CL_SUCCESS);
    EXPECT_TRUE(log.has(fn + (dst ? "preload dst is not device memory\n" : "preload src is not host memory\n")))
        << log.dump();
    const _KnlPldInfo& plan = hgc(b)->pld_infos[0];
    // The count stays that of the descriptors even though filling stopped early. Entry 1 keeps its
    // default empty name and zero address, so the count alone does not tell which entries were
    // filled.
    EXPECT_EQ(plan.count, d.count);
    EXPECT_EQ(plan.names[1], "");
    EXPECT_EQ(plan.dst_addrs[1], 0u);
  }
}

TEST_F(ExecInfo, NodesAndCommandsMatchedByName) {
  cl_batch_zrv b = batch("b");
  cl_mem a = buffer(64), d = buffer(64);
  cl_event k_ev = nullptr;
  ASSERT_EQ(launch(b, plain_, {64}, {}, "x", {}, &k_ev), CL_SUCCESS);
  // A copy may carry a kernel's execution name: each still gets its own node.
  ASSERT_EQ(copy(b, a, d, 64, "plain:x", {k_ev}), CL_SUCCESS);
  ASSERT_EQ(copy(b, d, a, 64, "lost"), CL_SUCCESS);
  ASSERT_EQ(generate(b), CL_SUCCESS);
  // A node whose command is gone (renamed here) becomes a dummy.
  for (_rt_batch_opted_cmd_node* n : nodes(b)) {
    // The type has to be tested before the cast, because a kernel node's command is a different
    // structure.
    if (n->cmd_type != CL_COMMAND_COPY_BUFFER) continue;
    auto* c = static_cast<_rt_opted_cmd*>(n->command);
    if (std::string(c->name) == "lost") c->name[0] = 'L';
  }
  LogCapture log;
  ASSERT_EQ(prepareExec(b), CL_SUCCESS);
  EXPECT_TRUE(log.has("[RT_INFO] Lost will set to dummy cmd\n")) << log.dump();
  // The command list keeps the recorded order: the launch, the copy sharing its name, then the
  // copy whose node was renamed.
  _rt_batch_cmd_node* kernel_cmd = rec(b)->cmd_list->first;
  _rt_batch_cmd_node* named_copy = kernel_cmd->next;
  ASSERT_NE(kernel_cmd->opted_node, nullptr);
  ASSERT_NE(named_copy->opted_node, nullptr);
  EXPECT_EQ(kernel_cmd->opted_node->cmd_type, CL_COMMAND_NDRANGE_KERNEL);
  EXPECT_EQ(named_copy->opted_node->cmd_type, CL_COMMAND_COPY_BUFFER);
  EXPECT_EQ(kernel_cmd->opted_node->batch_cmd_node, kernel_cmd);
  EXPECT_EQ(named_copy->opted_node->batch_cmd_node, named_copy);
  // The recorded command still says "lost", which no longer matches "Lost", so it ends without a
  // node. Code that walks the commands has to accept a null link here.
  EXPECT_EQ(named_copy->next->opted_node, nullptr);
  EXPECT_EQ(hgc(b)->kernel_count, 1u);
  EXPECT_EQ(hgc(b)->build_infos[0], rec(plain_)->build_info);
  EXPECT_EQ(rtReleaseBatchEvent(k_ev), CL_SUCCESS);
}

}  // namespace
