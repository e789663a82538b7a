// The optimizer adapter over recorded batches: the fixed L1 ranges, buffers and LOM ranges with
// their checks, kernels with their key and demand, commands with their tags and HSE snapshots,
// the optimized command list and the offsets written back, and every failure leaving the
// optimizer empty and the list gone.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "backend_env.h"
#include "log_capture.h"
#include "oz_gopt.h"
#include "oz_kernel_inst.h"
#include "rt_copy_cmd.h"
#include "rt_mem.h"
#include "rt_resource_list.h"

namespace {

constexpr uint32_t NDR = CL_COMMAND_NDRANGE_KERNEL;
constexpr uint32_t COPY = CL_COMMAND_COPY_BUFFER;
// Type of the extra node that goes before a kernel which waits for an event of another batch.
constexpr uint32_t HSE = RT_OPTED_CMD_HSE_DUMMY;

// Gives the tests one program with three kernels: k with private memory, a stack and a 40-byte
// pool, plain with a single int, and fast with an L1 range and local scratch memory.
class Adapter : public BackendEnv {
 protected:
  void SetUp() override {
    BackendEnv::SetUp();
    OzTableLayout l;
    // 16 bytes for each lane, so a launch of 64 lanes needs 16 * 64 = 1024 bytes of private
    // memory; several tests below count on this.
    l.private_per_lane = 16;
    l.stack = 64;
    prog_ = program({ozLayoutKernel("k", {argOf("dst", "int*", 8, kTwGlobalPtr), argOf("n", "int", 4, kTwInt)}, l,
                                    ozfix::Bytes(40, 0x5a)),
                     ozLayoutKernel("plain", {argOf("n", "int", 4, kTwInt)}),
                     ozLayoutKernel("fast", {argOf("lom", "int*", 8, kTwFastGlobalPtr),
                                             argOf("scratch", "int*", 8, kTwLocalPtr)})});
    k_ = kernel(prog_, "k");
    plain_ = kernel(prog_, "plain");
    // Left without arguments here: tests that launch fast_ must first set its range (0) and
    // scratch size (1), while k_ and plain_ are ready after SetUp.
    fast_ = kernel(prog_, "fast");
    buf_ = buffer(256);
    set(k_, 0, buf_);
    set(k_, 1, 7);
    set(plain_, 0, 3);
  }

  // True when the context's optimizer holds nothing of a run.
  bool optimizerEmpty() const {
    // The optimizer belongs to the context and serves one batch after another, so whatever a run
    // leaves in these four tables would leak into the next one.
    const gopt::Scheduler& s = optimizer()->scheduler();
    return s.buffers().size() == 0 && s.commands().empty() && s.kernels().empty() && s.eventCount() == 0;
  }

  cl_program prog_ = nullptr;
  cl_kernel k_ = nullptr;
  cl_kernel plain_ = nullptr;
  cl_kernel fast_ = nullptr;
  cl_mem buf_ = nullptr;
};

TEST_F(Adapter, OneKernelGivesOneNodeAndClearsTheOptimizer) {
  cl_batch_zrv b = batch("b");
  ASSERT_EQ(launch(b, k_, {64}, {}, "first"), CL_SUCCESS);
  ASSERT_EQ(generate(b), CL_SUCCESS);
  std::vector<_rt_batch_opted_cmd_node*> n = nodes(b);
  // One launch without events gives exactly one node, at index 0. Its record is named after the
  // kernel plus the suffix given at launch, "k:first".
  ASSERT_EQ(n.size(), 1u);
  EXPECT_EQ(sched(b)->opted_cmd_list->count, 1u);
  EXPECT_EQ(n[0]->cmd_type, NDR);
  EXPECT_EQ(n[0]->index, 0u);
  EXPECT_EQ(n[0]->batch_cmd_node, nullptr);
  auto* k = static_cast<_rt_opted_kernel*>(n[0]->command);
  // command is the untyped view of the record that owner holds, so both must name the same object.
  EXPECT_EQ(n[0]->owner.get(), k);
  EXPECT_STREQ(k->name, "k:first");
  EXPECT_STREQ(k->kernel_name, "k");
  EXPECT_EQ(k->kernel_num, rec(k_)->kernel_id);
  // 16 bytes per lane times 64 lanes, 1024 in all.
  EXPECT_EQ(k->private_size, 16u * 64);
  EXPECT_EQ(sched(b)->opt_log_flag, 1);
  EXPECT_TRUE(optimizerEmpty());
}

TEST_F(Adapter, FixedL1Ranges) {
  struct {
    uint32_t rv, driver;
    uint64_t system;
  } cases[] = {{0, 0, 512}, {0x100, 0x200, 0x100 + 0x200 + 512}, {0x100, 0, 0x100 + 512}};
  // The first free offset is the sum of both configured sizes plus the fixed 512 bytes: 0x100 +
  // 0x200 + 512 = 1280 for the second case.
  for (const auto& c : cases) {
    ozCfgSetU32(CFG_KEY_SYSTEM_RV_USE_SIZE, c.rv);
    ozCfgSetU32(CFG_KEY_SYSTEM_DRIVER_USE_SIZE, c.driver);
    EXPECT_EQ(ozL1SystemRangesEnd(), c.system);
    // Built from the sizes so that each case records into a batch with its own name.
    const std::string name = "fixed_" + std::to_string(c.rv) + "_" + std::to_string(c.driver);
    cl_batch_zrv b = batch(name.c_str());
    ASSERT_EQ(launch(b, plain_, {64}), CL_SUCCESS);
    ASSERT_EQ(generate(b), CL_SUCCESS) << name;
    // Slot 2 of the peak holds the system part, so it must equal the end of the fixed ranges.
    EXPECT_EQ(sched(b)->l1_peak[2], c.system) << name;
    // A range placed by the application fits right after them and nowhere below.
    cl_batch_zrv m = batch((name + "_m").c_str());
    // The range starts exactly at the end of the system ranges, the lowest offset that has to be
    // accepted.
    cl_mem at_end = manualLom(c.system, 16);
    set(fast_, 0, at_end);
    setLocal(fast_, 1, 16);
    ASSERT_EQ(launch(m, fast_, {64}), CL_SUCCESS);
    EXPECT_EQ(generate(m), CL_SUCCESS) << name;
  }
  // Sizes whose sum does not fit 32 bits are refused instead of wrapping over the first range.
  ozCfgSetU32(CFG_KEY_SYSTEM_RV_USE_SIZE, 0xFFFFFF00u);
  // 0xFFFFFF00 + 0x200 is 0x100000100, which would shrink to 0x100 in 32 bits and make the ranges
  // look small enough.
  ozCfgSetU32(CFG_KEY_SYSTEM_DRIVER_USE_SIZE, 0x200);
  cl_batch_zrv w = batch("wrap");
  ASSERT_EQ(launch(w, plain_, {64}), CL_SUCCESS);
  LogCapture log;
  EXPECT_EQ(generate(w), CL_INVALID_SCHEDULER_ZRV);
  EXPECT_TRUE(log.has("[RT_ERROR][ozGenerateScheduler] GOPT Add L1 Buffer With Addr Failed\n")) << log.dump();
  EXPECT_TRUE(optimizerEmpty());
  EXPECT_EQ(sched(w)->opted_cmd_list, nullptr);
}

TEST_F(Adapter, ManualLomRanges) {
  // Makes the upper limit 65536, the number the expected lines below contain.
  ozCfgSetU32(CFG_KEY_MAX_L1_SIZE, 0x10000);
  const std::string fn = "[RT_ERROR][AddLOMInfoToGopt] ";
  // Edges around both limits. 520 % 16 is 8, hence misaligned; 528 + 65016 = 65544 is 8 bytes too
  // many, while a range ending exactly at 65536 passes. 496 + 32 crosses the end of the system
  // ranges at 512 and is refused.
  struct {
    size_t offset, size;
    cl_mem_flags flags;
    cl_int expected;
    std::string line;
  } cases[] = {
      {0x208, 16, 0, CL_MISALIGNED_MEM_OBJECT_OFFSET_ZRV, fn + "buffer(%s): offset(520) % L1 alignment(16) != 0\n"},
      {0x208, 16, CL_MEM_BYPASS_ALIGN_CHECK_ZRV, CL_SUCCESS, ""},
      {0x210, 0x10000 - 0x208, 0, CL_INVALID_VALUE,
       fn + "buffer(%s): offset(528) + size(65016) > MAX_L1_SIZE(65536)\n"},
      {0x10000 - 16, 16, 0, CL_SUCCESS, ""},
      {0x200, 0x1000, 0, CL_SUCCESS, ""},
      // Over the template range at 0..512.
      {16, 16, 0, CL_INVALID_VALUE, fn + "buffer(%s): offset(16) lies in the system L1 ranges below 0x200\n"},
      {0x1F0, 32, 0, CL_INVALID_VALUE, fn + "buffer(%s): offset(496) lies in the system L1 ranges below 0x200\n"},
  };
  int i = 0;
  for (const auto& c : cases) {
    const std::string name = "manual_" + std::to_string(i++);
    cl_batch_zrv b = batch(name.c_str());
    cl_mem r = manualLom(c.offset, c.size, c.flags);
    set(fast_, 0, r);
    setLocal(fast_, 1, 16);
    ASSERT_EQ(launch(b, fast_, {64}), CL_SUCCESS);
    LogCapture log;
    EXPECT_EQ(generate(b), c.expected) << name;
    // Accepted cases expect no line. They must skip this block, since replacing at a position that
    // was not found would throw.
    if (!c.line.empty()) {
      std::string line = c.line;
      // The range gets its name only when it is created, so the table carries a placeholder that
      // is filled in here.
      line.replace(line.find("%s"), 2, getL1(r)->name);
      EXPECT_TRUE(log.has(line)) << name << "\n" << log.dump();
    }
    // Holds for accepted and refused cases alike: a run cleans up after itself whatever its
    // result.
    EXPECT_TRUE(optimizerEmpty());
  }
}

TEST_F(Adapter, HseWaitGivesADummyNodeBeforeItsKernel) {
  cl_batch_zrv waker = batch("waker");
  cl_batch_zrv waiter = batch("waiter");
  cl_event wake_ev = nullptr, wait_ev = nullptr;
  ASSERT_EQ(launch(waker, plain_, {64}, {}, "w", {}, &wake_ev), CL_SUCCESS);
  // Waiting on an event of the other batch is what makes this an HSE wait; both kernels are
  // otherwise the same.
  ASSERT_EQ(launch(waiter, plain_, {64}, {}, "x", {wake_ev}, &wait_ev), CL_SUCCESS);
  // The waiter goes first on purpose, so the waker has no id yet and the wait entry below must
  // still show 0xFFFF and not ready.
  ASSERT_EQ(generate(waiter), CL_SUCCESS);
  std::vector<_rt_batch_opted_cmd_node*> n = nodes(waiter);
  ASSERT_EQ(n.size(), 2u);
  EXPECT_EQ(n[0]->cmd_type, HSE);
  EXPECT_EQ(n[1]->cmd_type, NDR);
  EXPECT_EQ(n[0]->index, 0u);
  EXPECT_EQ(n[1]->index, 1u);
  // Both nodes refer to one command record: the dummy stands for the wait of the kernel that
  // follows it.
  EXPECT_EQ(n[0]->command, n[1]->command);
  EXPECT_FALSE(n[0]->will_merge);
  _rt_event* e = rtGetEventRecord(wait_ev);
  EXPECT_EQ(e->hse_en, 1);
  EXPECT_EQ(e->hse_has_wait, 1);
  EXPECT_EQ(e->hse_has_wake, 0);
  ASSERT_EQ(e->hse_property.wait.vids.size(), 1u);
  // The peer is already known although its id is not; it ties the wait entry to the waker's event.
  EXPECT_EQ(e->hse_property.wait.vids[0].peer, rtGetEventRecord(wake_ev));
  EXPECT_EQ(e->hse_property.wait.vids[0].vid, 0xFFFFu);
  EXPECT_FALSE(e->hse_property.wait.vids[0].vid_ready);
  // The waking side gets its wake entry and one node.
  ASSERT_EQ(generate(waker), CL_SUCCESS);
  // Waking needs no dummy, so the kernel's own node is the only one.
  EXPECT_EQ(nodes(waker).size(), 1u);
  _rt_event* w = rtGetEventRecord(wake_ev);
  EXPECT_EQ(w->hse_has_wake, 1);
  EXPECT_EQ(w->hse_property.wake.vids.size(), 1u);
  // Events requested from launch are the caller's to release.
  EXPECT_EQ(rtReleaseBatchEvent(wake_ev), CL_SUCCESS);
  EXPECT_EQ(rtReleaseBatchEvent(wait_ev), CL_SUCCESS);
}

TEST_F(Adapter, CommandInformationWords) {
  cl_batch_zrv waker = batch("waker");
  cl_batch_zrv waiter = batch("waiter");
  cl_event wake_ev = nullptr, wait_ev = nullptr;
  ASSERT_EQ(launch(waker, plain_, {64}, {}, "w", {}, &wake_ev), CL_SUCCESS);
  ASSERT_EQ(launch(waiter, plain_, {64}, {}, "x", {wake_ev}, &wait_ev), CL_SUCCESS);
  // A private optimizer instead of the context's, because generate empties that one and the added
  // commands could no longer be read.
  gopt::GOPT g{gopt::Config{}};
  gopt::OZEL2Info info;
  info.l1Size = 0x40000;
  g.setupInfo(info);
  std::unordered_set<std::string> keys;
  for (cl_event ev : {wake_ev, wait_ev}) {
    _rt_batch* b = rec(ev == wake_ev ? waker : waiter);
    // Calls the kernel step directly, without the rest of a run, so the information words can be
    // checked as soon as they are made.
    ASSERT_EQ(oz_gopt::AddBuffer::CmdNdrKernel(&g, b, rtGetEventRecord(ev), b->cmd_list->first, 0, nullptr, keys),
              CL_SUCCESS);
  }
  const gopt::Commands& cmds = g.scheduler().commands();
  ASSERT_EQ(cmds.size(), 2u);
  auto* first = static_cast<_rt_cmd_ndrange_kernel*>(rtGetEventRecord(wake_ev)->args);
  // The command id fills the upper 32 bits and the kernel id the lower: ids 5 and 3 would give
  // 0x500000003.
  EXPECT_EQ(cmds[0]->cmdInfo().word0, uint64_t{first->cmd_id} << 32 | rec(plain_)->kernel_id);
  // Byte 2 marks the OZEL and byte 4 a wake. The waiter below sets byte 3 instead, so 0x1010000
  // differs from this only in which of the two flags is up.
  EXPECT_EQ(cmds[0]->cmdInfo().word1, 0x100010000ull);  // on the OZEL, wakes
  EXPECT_EQ(cmds[1]->cmdInfo().word1, 0x1010000ull);    // on the OZEL, waits
  EXPECT_EQ(rtReleaseBatchEvent(wake_ev), CL_SUCCESS);
  EXPECT_EQ(rtReleaseBatchEvent(wait_ev), CL_SUCCESS);

  // A copy: the GLSU flag in byte 2, nothing for EDMA.
  cl_batch_zrv c = batch("copies");
  cl_mem a = buffer(64), d = buffer(64);
  ASSERT_EQ(copy(c, a, d, 64, "edma"), CL_SUCCESS);
  ASSERT_EQ(copy(c, a, d, 64, "glsu", {}, nullptr, CL_DMA_GLSU), CL_SUCCESS);
  gopt::GOPT h{gopt::Config{}};
  h.setupInfo(info);
  // A whole run registers the buffers itself. Called by hand, the step needs them entered here
  // under the names the copies refer to.
  ASSERT_EQ(h.addBuffer(gopt::BUFFER_DRAM, getBuf(a)->name, 64, 16, true, true, 1), gopt::GOPT_SUCCESS);
  ASSERT_EQ(h.addBuffer(gopt::BUFFER_DRAM, getBuf(d)->name, 64, 16, true, true, 2), gopt::GOPT_SUCCESS);
  for (_rt_batch_cmd_node* n = rec(c)->cmd_list->first; n; n = n->next) {
    _rt_event* e = rtGetEventRecord(n->event);
    ASSERT_EQ(oz_gopt::AddBuffer::CmdCopyBufferAdvance(&h, e, n, 0, nullptr,
                                                       static_cast<_rt_cmd_copy_buffer_universal*>(e->args)),
              CL_SUCCESS);
  }
  const gopt::Commands& copies = h.scheduler().commands();
  ASSERT_EQ(copies.size(), 2u);
  auto* first_copy = static_cast<_rt_cmd_copy_buffer_universal*>(rtGetEventRecord(rec(c)->cmd_list->first->event)->args);
  // A copy has no kernel, so the lower half stays 0 and only the command id is left.
  EXPECT_EQ(copies[0]->cmdInfo().word0, uint64_t{first_copy->id} << 32);
  EXPECT_EQ(copies[0]->cmdInfo().word1, 0u);
  // The recorded order is kept: the first copy is the EDMA one with no flags, the second the GLSU
  // one with byte 2 set.
  EXPECT_EQ(copies[1]->cmdInfo().word1, 0x10000u);
  const auto& cb = static_cast<const gopt::CopyBuffer&>(*copies[0]);
  // Operands are kept by buffer name, which is how the optimizer links a command to its registered
  // buffers.
  EXPECT_EQ(cb.sources, std::vector<std::string>{getBuf(a)->name});
  EXPECT_EQ(cb.destinations, std::vector<std::string>{getBuf(d)->name});
}

TEST_F(Adapter, CopiesGiveCopyNodesWithTheirInstanceIds) {
  cl_batch_zrv b = batch("b");
  cl_mem a = buffer(64), d = buffer(64), e = buffer(64);
  cl_event first = nullptr;
  ASSERT_EQ(copy(b, a, d, 64, "one", {}, &first), CL_SUCCESS);
  // Waiting on the first copy fixes the order, so the nodes can be compared with the recorded
  // commands one by one.
  ASSERT_EQ(copy(b, d, e, 64, "two", {first}), CL_SUCCESS);
  ASSERT_EQ(generate(b), CL_SUCCESS);
  std::vector<_rt_batch_opted_cmd_node*> n = nodes(b);
  ASSERT_EQ(n.size(), 2u);
  const char* names[] = {"one", "two"};
  _rt_batch_cmd_node* cmd = rec(b)->cmd_list->first;
  for (size_t i = 0; i < 2; ++i, cmd = cmd->next) {
    EXPECT_EQ(n[i]->cmd_type, COPY);
    EXPECT_EQ(n[i]->index, i);
    auto* c = static_cast<_rt_opted_cmd*>(n[i]->command);
    EXPECT_STREQ(c->name, names[i]);
    auto* r = static_cast<_rt_cmd_copy_buffer_universal*>(rtGetEventRecord(cmd->event)->args);
    // The instance id is the recorded command's id, which leads from an optimized node back to the
    // command it came from.
    EXPECT_EQ(c->instance_id, r->id);
    EXPECT_EQ(c->descs.count, 0u);
  }
  EXPECT_EQ(rtReleaseBatchEvent(first), CL_SUCCESS);
}

TEST_F(Adapter, SetDescsKeepsWhatTheKeysAllow) {
  // One transfer for each kind of target: L1, TCM and ITCM. Those that are kept must bring their
  // address and size through unchanged.
  const std::vector<gopt::DmaDescriptor> descs = {
      {"k_X_cpool:CPOOL", gopt::kDmaMemDram, 0x100, gopt::kDmaMemL1, 40},
      {"t:TCM", gopt::kDmaMemDram, 0x40, gopt::kDmaMemTcm, 16},
      {"k:INST", gopt::kDmaMemDram, 0x20, gopt::kDmaMemItcm, 32},
  };
  // desc_enable is the main switch and l1_enable only adds the L1 entry, so 0 and 1 keep nothing.
  // The TCM entry is dropped in all four cases, with a warning.
  struct {
    uint32_t desc_enable, l1_enable;
    std::vector<std::string> kept;
  } cases[] = {{1, 1, {"k_X_cpool:CPOOL", "k:INST"}}, {1, 0, {"k:INST"}}, {0, 1, {}}, {0, 0, {}}};
  for (const auto& c : cases) {
    ozCfgSetU32(CFG_KEY_PRELOAD_DESC_ENABLE, c.desc_enable);
    ozCfgSetU32(CFG_KEY_PRELOAD_L1_DESC_ENABLE, c.l1_enable);
    LogCapture log(0x3);
    _descs_info info;
    ASSERT_EQ(_ozSetDescs(descs, info), CL_SUCCESS);
    ASSERT_EQ(info.count, c.kept.size());
    for (uint32_t i = 0; i < info.count; ++i) {
      EXPECT_EQ(info.names[i], c.kept[i]);
      const bool l1 = c.kept[i] == "k_X_cpool:CPOOL";
      EXPECT_EQ(info.src_types[i], RT_OPTED_MEM_DRAM);
      EXPECT_EQ(info.dst_types[i], l1 ? RT_OPTED_MEM_L1 : RT_OPTED_MEM_ITCM);
      // The list stores pointers to addresses, hence the dereference.
      EXPECT_EQ(*info.dst_addrs[i], l1 ? 0x100u : 0x20u);
      EXPECT_EQ(info.sizes[i], l1 ? 40u : 32u);
    }
    EXPECT_TRUE(log.has("[RT_WARNING] [preload_debug] TCM is not ready, t:TCM use DRAM\n")) << log.dump();
  }
  // A transfer of a kind the adapter does not know stops the list; what came before stays.
  ozCfgSetU32(CFG_KEY_PRELOAD_DESC_ENABLE, 1);
  ozCfgSetU32(CFG_KEY_PRELOAD_L1_DESC_ENABLE, 1);
  const std::string fn = "[RT_ERROR][_ozSetDescs] ";
  for (const auto& bad : {gopt::DmaDescriptor{"bad", 7, 0, gopt::kDmaMemL1, 4},
                          gopt::DmaDescriptor{"bad", gopt::kDmaMemDram, 0, 2, 4}}) {
    LogCapture log;
    _descs_info info;
    // The good entry after the bad one tells stopping from skipping: the count is 1 where skipping
    // would give 2. The call still returns CL_SUCCESS.
    ASSERT_EQ(_ozSetDescs({descs[0], bad, descs[2]}, info), CL_SUCCESS);
    EXPECT_EQ(info.count, 1u);
    // Each bad entry has just one unknown side, so the source type tells which of the two messages
    // to expect.
    EXPECT_TRUE(log.has(fn + (bad.srcType != gopt::kDmaMemDram ? "Unknown src memory type.\n"
                                                              : "Unknown dst memory type.\n")))
        << log.dump();
  }
}

TEST_F(Adapter, PreloadDescriptorsThroughTheRun) {
  // These cases leave the ITCM preload on and vary only the two descriptor switches.
  ozCfgSetU32(CFG_KEY_ITCM_PRELOAD_ENABLE, 1);
  struct {
    uint32_t desc_enable, l1_enable;
    bool cpool, inst;
  } cases[] = {{1, 1, true, true}, {1, 0, false, true}, {0, 1, false, false}};
  int i = 0;
  for (const auto& c : cases) {
    ozCfgSetU32(CFG_KEY_PRELOAD_DESC_ENABLE, c.desc_enable);
    ozCfgSetU32(CFG_KEY_PRELOAD_L1_DESC_ENABLE, c.l1_enable);
    cl_batch_zrv b = batch(("b" + std::to_string(i++)).c_str());
    ASSERT_EQ(launch(b, k_, {64}, {}, "x"), CL_SUCCESS);
    ASSERT_EQ(generate(b), CL_SUCCESS);
    ASSERT_EQ(kernels(b).size(), 1u);
    const _descs_info& d = kernels(b)[0]->descs;
    bool cpool = false, inst = false;
    for (uint32_t e = 0; e < d.count; ++e) {
      const std::string name = d.names[e];
      // The pool entry is recognised by its ending alone. The length check comes first because
      // size() - 6 would wrap for shorter names and compare would throw.
      if (name.size() > 6 && name.compare(name.size() - 6, 6, ":CPOOL") == 0) {
        cpool = true;
        EXPECT_EQ(d.dst_types[e], RT_OPTED_MEM_L1);
        // The 40 bytes given to k as its pool in SetUp.
        EXPECT_EQ(d.sizes[e], 40u);
      }
      if (name == "k:INST") {
        inst = true;
        EXPECT_EQ(d.dst_types[e], RT_OPTED_MEM_ITCM);
        EXPECT_EQ(d.sizes[e], 32u);
      }
    }
    // Checked after the loop so that a missing entry fails as well as one that should not be
    // there.
    EXPECT_EQ(cpool, c.cpool) << i;
    EXPECT_EQ(inst, c.inst) << i;
  }
}

TEST_F(Adapter, ArgumentSets) {
  set(fast_, 0, lom(64));
  setLocal(fast_, 1, 32);
  // One set: set 1 keeps nothing.
  cl_batch_zrv one = batch("one");
  ASSERT_EQ(launch(one, fast_, {256}, {64}), CL_SUCCESS);
  ASSERT_EQ(generate(one), CL_SUCCESS);
  _rt_opted_kernel* k = kernels(one)[0];
  ASSERT_EQ(k->local_args[0].size(), 1u);
  EXPECT_STREQ(k->local_args[0][0].arg_name, "scratch");
  EXPECT_EQ(k->local_args[0][0].size, 32u);
  // With a single set the second slot must stay empty and its addresses 0, so a reader can tell
  // that it is unused.
  EXPECT_TRUE(k->local_args[1].empty());
  EXPECT_EQ(k->local_mem_addr[1], 0u);
  EXPECT_EQ(k->private_mem_addr[1], 0u);
  EXPECT_EQ(k->stack_addr[1], 0u);
  ASSERT_EQ(k->l1_args.size(), 1u);
  EXPECT_STREQ(k->l1_args[0].arg_name, "lom");
  EXPECT_EQ(k->l1_args[0].size, 64u);
  // The id comes from the range itself, taken from the batch's resource list, so the argument can
  // be matched to its buffer.
  EXPECT_EQ(k->l1_args[0].buf_id, ozGoptBufferId(rec(one)->res_lom->first ? static_cast<cl_mem>(rec(one)->res_lom->first->obj) : nullptr, true));

  // Two sets with two threads.
  ozCfgSetU32(CFG_KEY_TH_NUMBER, 2);
  cl_batch_zrv two = batch("two");
  ASSERT_EQ(launch(two, fast_, {256}, {64}), CL_SUCCESS);
  ASSERT_EQ(generate(two), CL_SUCCESS);
  k = kernels(two)[0];
  ASSERT_EQ(k->local_args[1].size(), 1u);
  // Two sets in use at the same time must not share scratch memory, so their offsets have to
  // differ.
  EXPECT_NE(k->local_args[0][0].offset, k->local_args[1][0].offset);
  // A used set carries a full device address at or above the L1 base, unlike the 0 of an unused
  // one.
  EXPECT_GE(k->private_mem_addr[1], RT_L1_DEVICE_BASE);

  // More sets than the record holds are refused, not written past it.
  ozCfgSetU32(CFG_KEY_TH_NUMBER, 3);
  cl_batch_zrv three = batch("three");
  ASSERT_EQ(launch(three, fast_, {256}, {64}), CL_SUCCESS);
  LogCapture log;
  EXPECT_EQ(generate(three), CL_INVALID_SCHEDULER_ZRV);
  EXPECT_TRUE(log.has("[RT_ERROR][ozGenerateScheduler] kernel(fast:auto_suffix_name_0) has 3 argument sets, at most 2 "
                      "are supported\n"))
      << log.dump();
  EXPECT_EQ(sched(three)->opted_cmd_list, nullptr);
  EXPECT_TRUE(optimizerEmpty());
}

TEST_F(Adapter, L1ExhaustionGivesMinus502AndLeavesNothing) {
  // The range alone would fit, but 512 bytes of system ranges + 4000 + 16 of scratch = 4528, which
  // is more than 4096.
  ozCfgSetU32(CFG_KEY_MAX_L1_SIZE, 4096);
  set(fast_, 0, lom(4000));
  setLocal(fast_, 1, 16);
  cl_batch_zrv b = batch("b");
  ASSERT_EQ(launch(b, fast_, {64}), CL_SUCCESS);
  LogCapture log;
  EXPECT_EQ(generate(b), CL_INVALID_MEM_AUTO_ALLOC_FAIL_ZRV);
  EXPECT_TRUE(log.has("[RT_ERROR][ozGenerateScheduler] GOPT Prepare Graph Failed\n")) << log.dump();
  // The optimizer's failure is turned into a CL code of its own, so a caller can tell a full L1
  // from an invalid batch.
  EXPECT_TRUE(log.has("[RT_ERROR][ozGenerateScheduler] GOPT_RET_ERR: CL_INVALID_MEM_AUTO_ALLOC_FAIL_ZRV\n"));
  EXPECT_TRUE(optimizerEmpty());
  EXPECT_EQ(sched(b)->opted_cmd_list, nullptr);
}

TEST_F(Adapter, KernelKeyIsTheSaltedMd5OfTheCode) {
  cl_batch_zrv b = batch("b");
  ASSERT_EQ(launch(b, plain_, {64}), CL_SUCCESS);
  ASSERT_EQ(generate(b), CL_SUCCESS);
  // hashlib.md5(b"qorvel kite prad\0" + b"\x6b" * 32)
  EXPECT_EQ(ozKnlDigestText(ozKbiKey(rec(plain_)->build_info)), "4939FDF1AB0633747E5F13CDBE2D8461");
  // A bare record without code or size: the key is still produced and the call still reports
  // success.
  _kernel_build_info* r = rtAllocKernelInfo();
  uint8_t key[16];
  // Filled with another value first, so a key that the call left untouched would show.
  memset(key, 0xEE, sizeof key);
  ASSERT_TRUE(ozKernelCodeKey(r, key));
  EXPECT_EQ(ozKnlDigestText(key), std::string(32, '0'));
  uint8_t code[3] = {0x11, 0x22, 0x33};
  r->setPtr(KBI_CODE, code);
  r->setU64(KBI_CODE_SIZE, 3);
  ASSERT_TRUE(ozKernelCodeKey(r, key));
  EXPECT_EQ(ozKnlDigestText(key), "F559E346A7FCB3B25983D32BDC6CF434");
  // The code bytes are a local array, so the record lets go of them before it is freed.
  r->setPtr(KBI_CODE, nullptr);
  rtFreeKernelInfo(0, r);
}

TEST_F(Adapter, RingBufferDemand) {
  cl_batch_zrv b = batch("b");
  ASSERT_EQ(launch(b, k_, {64}), CL_SUCCESS);
  ASSERT_EQ(launch(b, k_, {64}), CL_SUCCESS);
  ASSERT_EQ(launch(b, plain_, {64}), CL_SUCCESS);
  ASSERT_EQ(generate(b), CL_SUCCESS);
  const uint32_t* t = sched(b)->mem_total;
  // The pool is counted once per kernel and not per launch: 40 + 128 = 168. plain has no pool and
  // adds nothing.
  EXPECT_EQ(t[0], 40u + 128);                            // one pool for the two launches of k
  // Grows with each launch, even of the same kernel: 3 * 368 = 1104.
  EXPECT_EQ(t[1], 3u * (48 + 64 + 256));                 // every launch
  // k needs 16 * 64 + 256 = 1280 for each of its two launches, and plain only the 256 as it has no
  // private memory: 2816 in total.
  EXPECT_EQ(t[2], 2u * (16 * 64 + 256) + (0 * 64 + 256));  // OpenCL C launches
  EXPECT_EQ(info<cl_uint>(b, CL_BATCH_MEM_TOTAL_0_ZRV), t[0]);
}

TEST_F(Adapter, BufferAlignmentFromTheFlags) {
  cl_mem plain_range = lom(64);
  EXPECT_EQ(_ozGetBufferAlign(HDL_TYPE_LOM_RANGE, plain_range), 16u);
  // 16 is the default for both kinds of object. A null object gives 0 and a handle type without
  // buffers gives 1.
  EXPECT_EQ(_ozGetBufferAlign(HDL_TYPE_MEM_OBJ, buf_), 16u);
  EXPECT_EQ(_ozGetBufferAlign(HDL_TYPE_MEM_OBJ, nullptr), 0u);
  EXPECT_EQ(_ozGetBufferAlign(HDL_TYPE_CONTEXT, buf_), 1u);
  // Each bit from 35 up doubles the alignment, starting at 32. When several are set the largest
  // wins: bits 35 and 38 together give 256, not 32.
  struct {
    cl_mem_flags bits;
    uint32_t align;
  } cases[] = {{1ull << 35, 32},  {1ull << 36, 64},  {1ull << 37, 128}, {1ull << 38, 256},
               {1ull << 39, 512}, {1ull << 40, 1024}, {(1ull << 35) | (1ull << 38), 256}};
  // The flags are changed on the record itself to avoid creating a buffer per case, and must be
  // restored before the fixture goes on using buf_.
  _rt_mem* m = getBuf(buf_);
  const cl_mem_flags saved = m->flags;
  for (const auto& c : cases) {
    m->flags = saved | c.bits;
    EXPECT_EQ(_ozGetBufferAlign(HDL_TYPE_MEM_OBJ, buf_), c.align) << std::hex << c.bits;
  }
  m->flags = saved;
  cl_mem aligned = lom(64, CL_MEM_READ_WRITE | (1ull << 37));
  EXPECT_EQ(_ozGetBufferAlign(HDL_TYPE_LOM_RANGE, aligned), 128u);
}

// A copy with several operands as the transforms make them.
struct FakeCopy {
  // Event and record are wired together the way the resource check reads them: the type in the
  // event, the operands behind args. The struct owns rec and frees it; the handles put into its
  // slots belong to the fixture.
  _rt_event ev{};
  _rt_cmd_copy_buffer_universal* rec;
  FakeCopy(uint32_t type, uint8_t srcs, uint8_t dsts) {
    rec = rtCreateCopyBufferRtDesc(srcs, dsts);
    ev.cmd_type = type;
    ev.args = rec;
  }
  ~FakeCopy() { rtMemFreeCopyBufferRtDesc(rec); }
};

TEST_F(Adapter, UsesResourceOverEveryMaskedOperand) {
  cl_mem r[4] = {lom(64), lom(64), lom(64), lom(64)};
  cl_mem whole = lom(256);
  cl_mem part = sub(whole, 64, 64);
  FakeCopy split(CL_COMMAND_COPY_BUFFER_SPLIT_ZRV, 1, 4);
  split.rec->rt_src_buf[0].mem = r[0];
  for (int i = 0; i < 3; ++i) split.rec->rt_dst_buf[i].mem = r[i + 1];
  split.rec->rt_dst_buf[3].mem = part;
  // Bit i of the mask selects destination i, which holds r[i + 1], and bit 3 the sub-range. So 0x4
  // means r[3] only and 0x6 means r[2] and r[3]; r[0] is the source and counts in all cases.
  struct {
    uint8_t dst_mask;
    std::vector<bool> uses;  // r[0..3], whole
  } cases[] = {
      {0x4, {true, false, false, true, false}},
      {0x6, {true, false, true, true, false}},
      {0xF, {true, true, true, true, true}},  // the sub-range is inside whole
      {0x8, {true, false, false, false, true}},
  };
  for (const auto& c : cases) {
    split.rec->dst_mask = c.dst_mask;
    for (int i = 0; i < 4; ++i) EXPECT_EQ(ozBatchDoesCmdUseResource(&split.ev, r[i]), c.uses[i]) << int(c.dst_mask) << i;
    EXPECT_EQ(ozBatchDoesCmdUseResource(&split.ev, whole), c.uses[4]) << int(c.dst_mask);
  }
  // No destination in the mask: only the sources decide, with one line.
  split.rec->dst_mask = 0;
  LogCapture log;
  EXPECT_TRUE(ozBatchDoesCmdUseResource(&split.ev, r[0]));
  EXPECT_FALSE(ozBatchDoesCmdUseResource(&split.ev, r[1]));
  // One line for each of the two queries, whatever their answer.
  EXPECT_EQ(log.count("[RT_ERROR][ozBranchBatchDoesCmdUseResource] without any output buffer of out_ch_mask.\n"), 2u);

  // Every masked source of a merge counts.
  FakeCopy merge(CL_COMMAND_COPY_BUFFER_MERGE_ZRV, 3, 1);
  for (int i = 0; i < 3; ++i) merge.rec->rt_src_buf[i].mem = r[i];
  merge.rec->rt_dst_buf[0].mem = r[3];
  // 0x5 selects sources 0 and 2, so r[1] does not count although its slot is filled.
  merge.rec->src_mask = 0x5;
  merge.rec->dst_mask = 0x1;
  EXPECT_TRUE(ozBatchDoesCmdUseResource(&merge.ev, r[0]));
  EXPECT_FALSE(ozBatchDoesCmdUseResource(&merge.ev, r[1]));
  EXPECT_TRUE(ozBatchDoesCmdUseResource(&merge.ev, r[2]));
  EXPECT_TRUE(ozBatchDoesCmdUseResource(&merge.ev, r[3]));

  // A fill: its first destination only (its first source slot holds the pattern).
  FakeCopy fill(CL_COMMAND_FILL_BUFFER, 1, 1);
  fill.rec->rt_dst_buf[0].mem = r[2];
  fill.rec->rt_src_buf[0].mem = r[0];
  EXPECT_TRUE(ozBatchDoesCmdUseResource(&fill.ev, r[2]));
  EXPECT_FALSE(ozBatchDoesCmdUseResource(&fill.ev, r[0]));
  EXPECT_FALSE(ozBatchDoesCmdUseResource(nullptr, r[0]));
  EXPECT_FALSE(ozBatchDoesCmdUseResource(&fill.ev, nullptr));
}

TEST_F(Adapter, SubRangeUseCountsForItsParent) {
  cl_mem whole = lom(256);
  cl_mem part = sub(whole, 64, 64);
  set(fast_, 0, part);
  setLocal(fast_, 1, 16);
  cl_batch_zrv b = batch("b");
  ASSERT_EQ(launch(b, fast_, {64}), CL_SUCCESS);
  // Only the sub-range was set as an argument; its parent joins the list by itself, because the
  // parent is what gets a place in L1.
  ASSERT_EQ(rec(b)->res_lom->count, 2u);
  ASSERT_EQ(generate(b), CL_SUCCESS);
  // Both carry the parent's offset, so the sub-range's own position of 64 is not part of
  // l1_offset.
  EXPECT_EQ(getL1(part)->l1_offset, getL1(whole)->l1_offset);
  EXPECT_GE(getL1(whole)->l1_offset, ozL1SystemRangesEnd());
}

TEST_F(Adapter, LomRangeWithoutUsersFails) {
  cl_mem used = lom(64);
  cl_mem unused = lom(64);
  set(fast_, 0, used);
  setLocal(fast_, 1, 16);
  cl_batch_zrv b = batch("b");
  ASSERT_EQ(launch(b, fast_, {64}), CL_SUCCESS);
  // Put in by hand, as recording only lists ranges that a command uses. Without a user there is no
  // first and last command to build a life cycle from.
  ASSERT_EQ(_rtAddResourceToList(rec(b)->res_lom, unused), 1);
  LogCapture log;
  EXPECT_EQ(generate(b), CL_INVALID_SCHEDULER_ZRV);
  EXPECT_TRUE(log.has("[RT_ERROR][AddBufferLifeCyclesToGopt] GOPT add L1 buffer life cycles Failed\n")) << log.dump();
  // The optimizer's own status is logged as a number, while the caller gets the general scheduler
  // error.
  EXPECT_TRUE(log.has("[RT_ERROR][AddBufferLifeCyclesToGopt] GOPT_RET_ERR: 14\n"));
  EXPECT_TRUE(optimizerEmpty());
}

TEST_F(Adapter, OffsetsAndPeakWrittenBack) {
  // 100 bytes round up to 112 at the alignment of 16, which is where t2 must start below.
  cl_mem t1 = buffer(100, CL_MEM_READ_WRITE | CL_MEM_ALLOC_ON_IKU_TCM_ZRV);
  cl_mem t2 = buffer(16, CL_MEM_READ_WRITE | CL_MEM_ALLOC_ON_IKU_TCM_ZRV);
  cl_mem range = lom(128);
  cl_batch_zrv b = batch("b");
  set(k_, 0, t1);
  ASSERT_EQ(launch(b, k_, {64}), CL_SUCCESS);
  set(k_, 0, t2);
  ASSERT_EQ(launch(b, k_, {64}), CL_SUCCESS);
  set(fast_, 0, range);
  setLocal(fast_, 1, 16);
  ASSERT_EQ(launch(b, fast_, {64}), CL_SUCCESS);
  // A stale value, so the 0 expected afterwards must have been written by the run.
  getBuf(t1)->dev_mem = reinterpret_cast<void*>(0x777);
  ASSERT_EQ(generate(b), CL_SUCCESS);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(getBuf(t1)->dev_mem), 0u);
  // Placed behind t1 although different launches use the two: they do not share TCM space. dev_mem
  // holds an offset here, stored as a pointer.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(getBuf(t2)->dev_mem), 112u);
  EXPECT_GE(getL1(range)->l1_offset, 512u);
  // The kernel record and the range must agree, since the offset is handed out in both places.
  EXPECT_EQ(kernels(b)[2]->l1_args[0].offset, getL1(range)->l1_offset);
  const uint64_t* p = sched(b)->l1_peak;
  // The four parts of the peak always add up to the whole L1 size in this layout, with the 512
  // bytes of system ranges in slot 2.
  EXPECT_EQ(p[0] + p[1] + p[2] + p[3], rtCfgU32(CFG_KEY_MAX_L1_SIZE));
  EXPECT_EQ(p[2], 512u);
}

TEST_F(Adapter, Refusals) {
  cl_batch_zrv b = batch("b");
  ASSERT_EQ(launch(b, plain_, {64}), CL_SUCCESS);
  // No optimizer in the context.
  _rt_context* c = rtGetContextObj(ctx);
  // Kept aside and put back right after the check, since the rest of the test and the fixture
  // still need the optimizer.
  void* saved = c->gopt;
  c->gopt = nullptr;
  EXPECT_EQ(generate(b), CL_INVALID_CONTEXT);
  EXPECT_EQ(sched(b)->opted_cmd_list, nullptr);
  c->gopt = saved;
  // A kernel of a built-in kernel program.
  const uint32_t kind = rec(plain_)->program_kind;
  // Changed on the recorded kernel after the launch, so the refusal comes from generating the
  // batch and not from recording it.
  rec(plain_)->program_kind = 4;
  LogCapture log;
  EXPECT_EQ(generate(b), CL_INVALID_EVENT);
  EXPECT_TRUE(log.has("[RT_ERROR][CmdNdrKernel] GOPT add wexa cmd Failed\n")) << log.dump();
  EXPECT_TRUE(log.has("[RT_ERROR][CmdNdrKernel] GOPT_RET_ERR: 0\n"));
  EXPECT_TRUE(optimizerEmpty());
  rec(plain_)->program_kind = kind;
  // The same batch generates once its kernel is restored, so the two failed attempts have left
  // nothing behind that blocks a retry.
  EXPECT_EQ(generate(b), CL_SUCCESS);
}

}  // namespace
