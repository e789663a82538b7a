// Batch device preparation: the buffers, kernel code and TCM buffers described for the pattern
// library, the TCM amount, the argument-table sets, and the refusals before any device table.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backend_env.h"
#include "log_capture.h"
#include "oz_gopt.h"
#include "oz_hal.h"
#include "oz_memory.h"
#include "rt_mem.h"

namespace {

// Fixture with one kernel of two global pointer arguments. Tests set k_'s arguments, launch it
// into a batch, then inspect what preparation left in the batch's record.
class BatchPrepare : public BackendEnv {
 protected:
  void SetUp() override {
    BackendEnv::SetUp();
    OzTableLayout l;
    // Non-zero so that preparation has private memory to place; the argument-table test expects a
    // non-zero private memory address for the first set.
    l.private_per_lane = 4;
    prog_ = program({ozLayoutKernel("k", {argOf("a", "int*", 8, kTwGlobalPtr), argOf("b", "int*", 8, kTwGlobalPtr)}, l)});
    k_ = kernel(prog_, "k");
  }
  // Success here is kPreparedUpToTheTable, not CL_SUCCESS, so callers compare against that value.
  cl_int run(cl_batch_zrv b) { return finalize(b); }
  // A reference into the batch's record, not a copy: it shows the state of the latest preparation.
  static const std::vector<rt_buffer_info>& buffers(cl_batch_zrv b) { return rec(b)->buffer_info.buffer_info_list; }

  cl_program prog_ = nullptr;
  cl_kernel k_ = nullptr;
};

TEST_F(BatchPrepare, BuffersKernelCodeAndTcm) {
  cl_mem io = buffer(256, CL_MEM_READ_WRITE | CL_MEM_BATCH_INPUT_OUTPUT_ZRV);
  cl_mem s1 = sub(io, 0, 64), s2 = sub(io, 128, 64);
  cl_mem scratch = buffer(64, CL_MEM_READ_WRITE | CL_MEM_BATCH_MALLOC_ONLY_ZRV);
  cl_mem kept = buffer(32);
  cl_mem t1 = buffer(100, CL_MEM_READ_WRITE | CL_MEM_ALLOC_ON_IKU_TCM_ZRV | CL_MEM_ATTR_SHARED_ZRV);
  cl_mem t2 = buffer(40, CL_MEM_READ_WRITE | CL_MEM_ALLOC_ON_IKU_TCM_ZRV);
  cl_batch_zrv b = batch("b");
  set(k_, 0, s1);
  set(k_, 1, s2);
  // A launch takes the arguments set at that moment, so setting k_ again below adds buffers
  // without altering this command.
  ASSERT_EQ(launch(b, k_, {64}), CL_SUCCESS);
  set(k_, 0, scratch);
  set(k_, 1, kept);
  ASSERT_EQ(launch(b, k_, {64}), CL_SUCCESS);
  set(k_, 0, t1);
  set(k_, 1, t2);
  ASSERT_EQ(launch(b, k_, {64}), CL_SUCCESS);
  ASSERT_EQ(run(b), kPreparedUpToTheTable);
  ASSERT_NE(rec(b)->batch_info, nullptr);

  // Sub-buffers stand for their parent, each object once; then the kernel code, once for the
  // three launches of one code instance.
  const std::vector<rt_buffer_info>& list = buffers(b);
  // Three plain buffers plus one kernel code entry. The two TCM buffers are not counted here,
  // since they have a list of their own.
  ASSERT_EQ(list.size(), 4u);
  struct {
    cl_mem mem;
    uint32_t kind;
  } want[] = {{io, RT_BUFFER_KIND_IO}, {scratch, RT_BUFFER_KIND_MALLOC_ONLY}, {kept, RT_BUFFER_KIND_RECORDED}};
  for (size_t i = 0; i < 3; ++i) {
    _rt_mem* m = getBuf(want[i].mem);
    EXPECT_EQ(list[i].name, m->name) << i;
    EXPECT_EQ(list[i].size, m->size) << i;
    EXPECT_EQ(list[i].kind, want[i].kind) << i;
    EXPECT_EQ(list[i].pa, rtGetMemObjPA(m)) << i;
    EXPECT_EQ(list[i].va, ozDevMemGetVa(static_cast<const OzDevMem*>(m->dev_mem))) << i;
    EXPECT_EQ(list[i].debug_kind, RT_BUFFER_DEBUG_NONE) << i;
  }
  const _kernel_build_info* bi = rec(k_)->build_info;
  EXPECT_EQ(list[3].name, "KNL_k");
  EXPECT_EQ(list[3].kind, RT_BUFFER_KIND_RECORDED);
  EXPECT_EQ(list[3].pa, ozDevMemGetPa(bi->devCodeInst()));
  EXPECT_EQ(list[3].size, ozDevMemGetSize(bi->devCodeInst()));

  const std::vector<rt_tcm_info>& tcm = rec(b)->buffer_info.tcm_info_list;
  ASSERT_EQ(tcm.size(), 2u);
  EXPECT_EQ(tcm[0].name, getBuf(t1)->name);
  EXPECT_EQ(tcm[0].pa, RT_TCM_DEVICE_BASE + 0u);
  EXPECT_EQ(tcm[0].last_patched, tcm[0].pa);
  // The entry keeps the requested 100 bytes, although the next buffer starts 112 bytes in.
  EXPECT_EQ(tcm[0].size, 100u);
  EXPECT_EQ(tcm[0].shared, 1);
  EXPECT_EQ(tcm[1].pa, RT_TCM_DEVICE_BASE + 112u);
  EXPECT_EQ(tcm[1].shared, 0);
  EXPECT_EQ(tcm[1].id, 0u);
  // The amount counts rounded sizes: 100 takes 112 and 40 takes 48, so 160 bytes in total rather
  // than 140.
  EXPECT_EQ(rec(b)->properties.at(3), 112u + 48);
}

TEST_F(BatchPrepare, NoTcmGivesZeroTcmBytes) {
  set(k_, 0, buffer(64));
  set(k_, 1, buffer(64));
  cl_batch_zrv b = batch("b");
  ASSERT_EQ(launch(b, k_, {64}), CL_SUCCESS);
  ASSERT_EQ(run(b), kPreparedUpToTheTable);
  // at() throws on a missing key, so the property must be written even when no TCM is used.
  EXPECT_EQ(rec(b)->properties.at(3), 0u);
  EXPECT_TRUE(rec(b)->buffer_info.tcm_info_list.empty());
}

TEST_F(BatchPrepare, SetsBeyondTheBuiltOnesTakeTheLastTable) {
  ozCfgSetU32(CFG_KEY_TH_NUMBER, 2);
  set(k_, 0, buffer(64));
  set(k_, 1, buffer(64));
  cl_batch_zrv b = batch("b");
  // 256 work-items in groups of 64 make 4 work-groups.
  ASSERT_EQ(launch(b, k_, {256}, {64}), CL_SUCCESS);
  ASSERT_EQ(run(b), kPreparedUpToTheTable);
  _HgcBuildInfo* h = hgc(b);
  ASSERT_EQ(h->argtbl_addrs.size(), 2u);
  EXPECT_NE(h->argtbl_addrs[0][0], 0u);
  // The second set shares the first one's argument table, but its private memory address stays 0.
  EXPECT_EQ(h->argtbl_addrs[1][0], h->argtbl_addrs[0][0]);
  EXPECT_NE(h->pmem_addrs[0][0], 0u);
  EXPECT_EQ(h->pmem_addrs[1][0], 0u);
  EXPECT_EQ(h->pmem_sizes[0], 4u * 64);
  EXPECT_EQ(h->argtbl_sizes[0], 48u + 64);
  // Raising the set count after the tables were sized reaches no set past them.
  ozCfgSetU32(CFG_KEY_TH_NUMBER, 5);
  // Prepares the same batch a second time, without going through finalize again.
  EXPECT_EQ(prepareBatch(b), kPreparedUpToTheTable);
  EXPECT_EQ(h->argtbl_addrs.size(), 2u);
}

// The earlier steps are run by hand so that prepareBatch can be called alone. Each block breaks
// one thing and restores it, so the next refusal can only come from its own cause.
TEST_F(BatchPrepare, Refusals) {
  cl_mem a = buffer(64), c = buffer(64);
  set(k_, 0, a);
  set(k_, 1, c);
  cl_batch_zrv b = batch("b");
  ASSERT_EQ(launch(b, k_, {64}), CL_SUCCESS);
  ASSERT_EQ(generate(b), CL_SUCCESS);
  ASSERT_EQ(prepareExec(b), CL_SUCCESS);
  ASSERT_EQ(setupCommands(b), CL_SUCCESS);

  // The context is no longer registered.
  cl_context saved = rec(b)->context;
  const uint64_t unregistered = 0x1234;
  // The handle is the address of a live local, which no context was registered under.
  rec(b)->context = reinterpret_cast<cl_context>(const_cast<uint64_t*>(&unregistered));
  EXPECT_EQ(prepareBatch(b), CL_INVALID_CONTEXT);
  rec(b)->context = saved;

  // A memory object without a name: no device table is made.
  _rt_mem* m = getBuf(a);
  char* name = m->name;
  m->name = nullptr;
  EXPECT_EQ(prepareBatch(b), CL_INVALID_VALUE);
  // Holds only because no earlier call in this test got as far as the table; a successful
  // prepareBatch must not be moved above this.
  EXPECT_EQ(rec(b)->batch_info, nullptr);
  m->name = name;

  // A kernel without its node in the optimized list.
  _rt_batch_opted_cmd_node* n = nodes(b)[0];
  // The batch holds a single launch, so node 0 is that kernel's; retyping it as a copy leaves the
  // kernel unmatched.
  n->cmd_type = CL_COMMAND_COPY_BUFFER;
  EXPECT_EQ(prepareBatch(b), CL_INVALID_VALUE);
  n->cmd_type = CL_COMMAND_NDRANGE_KERNEL;

  // Without execution information there is nothing to prepare.
  std::shared_ptr<_HgcBuildInfo> info = sched(b)->build_info;
  // The local shared_ptr keeps the information alive across the reset, so the same object goes
  // back.
  sched(b)->build_info.reset();
  EXPECT_EQ(prepareBatch(b), CL_INVALID_VALUE);
  sched(b)->build_info = info;
  // Succeeds only if every field changed above was restored.
  EXPECT_EQ(prepareBatch(b), kPreparedUpToTheTable);
}

}  // namespace
