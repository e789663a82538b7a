// The graph optimizer's work seen from a run: batches finalized by the runtime (explicit,
// implicit through the queue, lazy with merging) and run on the device model, their bytes
// checked against references computed here. Wait lists that repeat and shortcut each other, LOM
// ranges and sub-ranges as copy operands, kernel code and argument tables preloaded into ITCM and
// L1, the schedule check over every finalized batch, and the instance ids of the device table.
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <deque>
#include <sstream>
#include <string>
#include <vector>

#include <ozel_config_control.h>

#include "host_vadd.h"
#include "log_capture.h"
#include "oz_gopt.h"
#include "oz_hal.h"
#include "rt_config.h"
#include "rt_lom_range.h"
#include "run_env.h"

namespace {

using Bytes = std::vector<uint8_t>;

// out[i] = constant pool word i; the pool's device address is kept for the test.
uint32_t g_cpool_addr = 0;
OZ_HOST_KERNEL void ozgopt_cpool(void* const* args, const uint32_t*, uint32_t n, const size_t* gid, const size_t*,
                                 const size_t*, const size_t*, const size_t*) {
  const OzHostKernelEnv* env = ozHostKernelEnv();
  if (n != 1 || !env || !env->const_pool || env->const_pool_bytes < 4 * (gid[0] + 1)) return;
  __atomic_store_n(&g_cpool_addr, env->const_pool_addr, __ATOMIC_RELAXED);
  memcpy(static_cast<int32_t*>(args[0]) + gid[0], static_cast<const uint8_t*>(env->const_pool) + 4 * gid[0], 4);
}

// Five kernels of their own code: x[i] = 3 x[i] + K, so every launch and its order show in x.
#define OZGOPT_STEP(K)                                                                                           \
  OZ_HOST_KERNEL void ozgopt_step##K(void* const* args, const uint32_t*, uint32_t n, const size_t* gid,         \
                                     const size_t*, const size_t*, const size_t*, const size_t*) {              \
    if (n != 1) return;                                                                                         \
    uint32_t* x = static_cast<uint32_t*>(args[0]);                                                              \
    x[gid[0]] = 3 * x[gid[0]] + K;                                                                              \
  }
OZGOPT_STEP(1)
OZGOPT_STEP(2)
OZGOPT_STEP(3)
OZGOPT_STEP(4)
OZGOPT_STEP(5)
#undef OZGOPT_STEP

class GoptE2E : public RunEnv {
 protected:
  void TearDown() override {
    for (cl_event e : events_) EXPECT_EQ(rtReleaseBatchEvent(e), CL_SUCCESS);
    events_.clear();
    RunEnv::TearDown();
  }
  cl_event* ev() {
    events_.push_back(nullptr);
    return &events_.back();
  }
  // A kernel of code_size bytes of code whose host function works on one buffer.
  cl_kernel stepKernel(const std::string& name, size_t code_size) {
    return hostKernel(name, {argOf("x", "int*", 8, kTwGlobalPtr)}, code_size);
  }
  // Runs a finalized batch on the queue and waits for it.
  void runBatch(cl_batch_zrv b) {
    cl_event done = nullptr;
    ASSERT_EQ(rtEnqueueBatch(q, b, 0, nullptr, &done), CL_SUCCESS);
    ASSERT_EQ(clFinish(q), CL_SUCCESS);
    EXPECT_EQ(status(done), CL_COMPLETE);
    EXPECT_EQ(clReleaseEvent(done), CL_SUCCESS);
  }
  // The kernel entries of a finalized batch's device table, in table order.
  static std::vector<_Ozel_KnlInfo*> tableKernels(cl_batch_zrv b) {
    std::vector<_Ozel_KnlInfo*> v;
    _Ozel_BatchInfo* t = rec(b)->batch_info.get();
    for (uint32_t i = 0; t && i < t->cmdNum(); ++i)
      if (t->cmdTypes()[i] == oz_tab::kCmdKernel) v.push_back(static_cast<_Ozel_KnlInfo*>(t->cmdInfos()[i]));
    return v;
  }
  // The instance ids of every command entry of the table, in table order.
  static std::vector<uint64_t> tableIds(cl_batch_zrv b) {
    std::vector<uint64_t> v;
    _Ozel_BatchInfo* t = rec(b)->batch_info.get();
    for (uint32_t i = 0; t && i < t->cmdNum(); ++i) {
      void* p = t->cmdInfos()[i];
      if (!p) continue;
      if (t->cmdTypes()[i] == oz_tab::kCmdKernel) v.push_back(static_cast<_Ozel_KnlInfo*>(p)->get(oz_tab::knl::instance_id));
      if (t->cmdTypes()[i] == oz_tab::kCmdCopy) v.push_back(static_cast<_Ozel_CmdInfo*>(p)->get(oz_tab::cmd::instance_id));
    }
    return v;
  }
  // The instance ids of the schedule text (":name:kernel:instance;" entries), in order.
  static std::vector<uint64_t> scheduleTextIds(cl_batch_zrv b) {
    size_t size = 0;
    EXPECT_EQ(rtGetBatchInfo(b, CL_BATCH_SCHEDULE_INFO_ZRV, 0, nullptr, &size), CL_SUCCESS);
    std::string text(size, '\0');
    EXPECT_EQ(rtGetBatchInfo(b, CL_BATCH_SCHEDULE_INFO_ZRV, size, &text[0], nullptr), CL_SUCCESS);
    std::vector<uint64_t> ids;
    std::stringstream ss(text.c_str());
    for (std::string entry; std::getline(ss, entry, ';');) {
      const size_t last = entry.rfind(':');
      if (last != std::string::npos) ids.push_back(std::stoull(entry.substr(last + 1)));
    }
    return ids;
  }
  static bool ascending(const std::vector<uint64_t>& v) {
    for (size_t i = 1; i < v.size(); ++i)
      if (v[i] < v[i - 1]) return false;
    return true;
  }
  static void preloadKeys(uint32_t code, uint32_t l1, uint32_t itcm) {
    ozCfgSetU32(CFG_KEY_PRELOAD_DESC_ENABLE, code);
    ozCfgSetU32(CFG_KEY_PRELOAD_L1_DESC_ENABLE, l1);
    ozCfgSetU32(CFG_KEY_ITCM_PRELOAD_ENABLE, itcm);
  }

  struct Arr {
    size_t origin[4];
    size_t region[4];
    size_t pitch[3];
  };
  std::deque<Arr> boxes_;
  std::deque<cl_event> events_;
};

// A copy feeding a kernel feeding a copy, once with the waits the data needs and once with every
// wait repeated and shortcut (the last copy also waits for the first): same bytes, and the
// optimizer leaves the same order and dependencies.
TEST_F(GoptE2E, RepeatedAndShortcutWaitsGiveTheSameBytes) {
  constexpr size_t kN = 64;
  cl_kernel k = vaddKernel();
  struct Shape {
    const char* name;
    bool extra;
  };
  std::vector<std::vector<uint32_t>> orders;
  for (const Shape& s : {Shape{"plain", false}, Shape{"repeated", true}}) {
    SCOPED_TRACE(s.name);
    cl_mem in = buffer(kN * 4), a = buffer(kN * 4), b = buffer(kN * 4), c = buffer(kN * 4), out = buffer(kN * 4);
    write(in, ints(kN, 7, 5));
    write(b, ints(kN, -100, 1));
    write(out, Bytes(kN * 4, 0xEE));
    set(k, 0, a);
    set(k, 1, b);
    set(k, 2, c);
    cl_batch_zrv batch_ = batch(s.name);
    cl_event *e_in = ev(), *e_k = ev();
    ASSERT_EQ(copy(batch_, in, a, kN * 4, "in", {}, e_in), CL_SUCCESS);
    const std::vector<cl_event> kw = s.extra ? std::vector<cl_event>{*e_in, *e_in} : std::vector<cl_event>{*e_in};
    ASSERT_EQ(launch(batch_, k, {kN}, {16}, "x", kw, e_k), CL_SUCCESS);
    const std::vector<cl_event> cw =
        s.extra ? std::vector<cl_event>{*e_k, *e_in, *e_k, *e_in} : std::vector<cl_event>{*e_k};
    ASSERT_EQ(copy(batch_, c, out, kN * 4, "out", cw), CL_SUCCESS);
    ASSERT_EQ(rtFinalizeBatch(batch_), CL_SUCCESS);
    std::vector<uint32_t> order;
    for (_rt_batch_opted_cmd_node* n : nodes(batch_)) order.push_back(n->cmd_type);
    orders.push_back(order);
    runBatch(batch_);
    EXPECT_EQ(read(out, kN * 4), ints(kN, -93, 6));
  }
  EXPECT_EQ(orders[0], orders[1]);
}

// LOM ranges as copy operands inside one batch: DRAM into a sub-range, from that sub-range into
// another range, through a whole range into a sub-range of a third, and back to DRAM.
TEST_F(GoptE2E, LomRangesCopiedToFromAndThroughSubRanges) {
  constexpr size_t kS = 256;
  cl_mem in = buffer(kS), out = buffer(4 * kS);
  const Bytes data = bytes(kS, 9);
  write(in, data);
  write(out, Bytes(4 * kS, 0xEE));
  cl_mem l1a = lom(2 * kS, CL_MEM_READ_WRITE, "l1a"), l1b = lom(kS, CL_MEM_READ_WRITE, "l1b");
  cl_mem l1c = lom(2 * kS, CL_MEM_READ_WRITE, "l1c");
  cl_mem a_hi = sub(l1a, kS, kS), c_lo = sub(l1c, 0, kS / 2), c_hi = sub(l1c, kS, kS);
  cl_batch_zrv b = batch("lom");
  cl_event *e0 = ev(), *e1 = ev(), *e2 = ev(), *e3 = ev();
  ASSERT_EQ(copy(b, in, a_hi, kS, "to_sub", {}, e0), CL_SUCCESS);        // DRAM -> sub-range
  ASSERT_EQ(copy(b, a_hi, l1b, kS, "from_sub", {*e0}, e1), CL_SUCCESS);  // sub-range -> range
  ASSERT_EQ(copy(b, l1b, c_hi, kS, "through", {*e1}, e2), CL_SUCCESS);   // range -> sub-range
  ASSERT_EQ(copy(b, c_hi, out, kS, "back", {*e2}, e3), CL_SUCCESS);      // sub-range -> DRAM
  // Half of it again, through the first half of the third range, to the output's second block.
  const cl_copy_buffer_desc_zrv half{CL_COPY_CMD_DESC_COPY_BUF_ZRV, CL_DMA_EDMA, c_hi, c_lo, 0, 0, kS / 2};
  cl_event* e4 = ev();
  ASSERT_EQ(rtBatchCopyBufferAdvance(b, CL_COMMAND_COPY_BUFFER, &half, 1, e2, e4, "half"), CL_SUCCESS);
  const cl_copy_buffer_desc_zrv back{CL_COPY_CMD_DESC_COPY_BUF_ZRV, CL_DMA_EDMA, c_lo, out, 0, 2 * kS, kS / 2};
  ASSERT_EQ(rtBatchCopyBufferAdvance(b, CL_COMMAND_COPY_BUFFER, &back, 1, e4, nullptr, "half_back"), CL_SUCCESS);
  ASSERT_EQ(rtFinalizeBatch(b), CL_SUCCESS);
  runBatch(b);
  Bytes want(4 * kS, 0xEE);
  memcpy(want.data(), data.data(), kS);
  memcpy(want.data() + 2 * kS, data.data(), kS / 2);
  EXPECT_EQ(read(out, 4 * kS), want);
  // Every range got a place of its own in L1.
  const uint32_t oa = static_cast<_rt_lom_range*>(rtGetObjOfType(rtHandleOf(l1a), HDL_TYPE_LOM_RANGE))->l1_offset;
  const uint32_t ob = static_cast<_rt_lom_range*>(rtGetObjOfType(rtHandleOf(l1b), HDL_TYPE_LOM_RANGE))->l1_offset;
  const uint32_t oc = static_cast<_rt_lom_range*>(rtGetObjOfType(rtHandleOf(l1c), HDL_TYPE_LOM_RANGE))->l1_offset;
  EXPECT_GE(oa, ozL1SystemRangesEnd());
  EXPECT_TRUE(oa + 2 * kS <= ob || ob + kS <= oa) << oa << " " << ob;
  EXPECT_TRUE(ob + kS <= oc || oc + 2 * kS <= ob) << ob << " " << oc;
}

// The vector add through clEnqueueNDRangeKernel gives the same bytes with the code and L1
// preloads on and off; with ITCM preload on, the location report says ITCM and the code was
// moved there before the kernel ran.
TEST_F(GoptE2E, VectorAddWithAndWithoutPreloads) {
  constexpr size_t kN = 256;
  // sets: argument-table sets (key 0x51); work groups alternate between them.
  struct Keys {
    uint32_t code, l1, itcm, sets;
    const char* location;
  };
  for (const Keys& keys : {Keys{0, 0, 0, 1, "location=DRAM"}, Keys{1, 1, 1, 1, "location=ITCM"},
                           Keys{1, 0, 1, 1, "location=ITCM"}, Keys{0, 0, 1, 1, "location=DRAM"},
                           Keys{1, 1, 1, 2, "location=ITCM"}, Keys{0, 0, 0, 2, "location=DRAM"}}) {
    SCOPED_TRACE(std::to_string(keys.code) + std::to_string(keys.l1) + std::to_string(keys.itcm) +
                 std::to_string(keys.sets));
    preloadKeys(keys.code, keys.l1, keys.itcm);
    ozCfgSetU32(CFG_KEY_TH_NUMBER, keys.sets);
    cl_kernel k = vaddKernel();
    cl_mem a = buffer(kN * 4), b = buffer(kN * 4), c = buffer(kN * 4);
    set(k, 0, a);
    set(k, 1, b);
    set(k, 2, c);
    write(a, ints(kN, 5, 1));
    write(b, ints(kN, 100, 2));
    write(c, Bytes(kN * 4, 0));
    const size_t global = kN, local = 64;
    LogCapture log(0x1F);
    ASSERT_EQ(clEnqueueNDRangeKernel(q, k, 1, nullptr, &global, &local, 0, nullptr, nullptr), CL_SUCCESS);
    ASSERT_EQ(clFinish(q), CL_SUCCESS);
    EXPECT_EQ(read(c, kN * 4), ints(kN, 105, 3));
    EXPECT_TRUE(log.contains(keys.location)) << log.dump();
    EXPECT_EQ(log.contains(":INST is preload size("), keys.code && keys.itcm) << log.dump();
    // One argument table per set.
    size_t tables = 0;
    for (const std::string& t : log.texts()) tables += t.find(":ARGBUF is preload size(") != std::string::npos;
    EXPECT_EQ(tables, keys.code && keys.l1 ? keys.sets : 0u) << log.dump();
  }
}

// Two launches of a kernel with a constant pool read it from L1 when the L1 preload is on (the
// first launch loads it, the second is redirected to the same place), from DRAM when it is off.
TEST_F(GoptE2E, ConstantPoolPreloadedIntoL1) {
  constexpr size_t kN = 16;
  const Bytes pool = ints(kN, 1000, 7);
  for (uint32_t on : {0u, 1u}) {
    SCOPED_TRACE(on);
    preloadKeys(on, on, 0);
    cl_kernel k = hostKernel("ozgopt_cpool", {argOf("out", "int*", 8, kTwGlobalPtr)}, 0, pool);
    cl_mem o0 = buffer(kN * 4), o1 = buffer(kN * 4);
    cl_batch_zrv b = batch(on ? "cpool_on" : "cpool_off");
    cl_event* e = ev();
    set(k, 0, o0);
    ASSERT_EQ(launch(b, k, {kN}, {}, "first", {}, e), CL_SUCCESS);
    set(k, 0, o1);
    ASSERT_EQ(launch(b, k, {kN}, {}, "second", {*e}), CL_SUCCESS);
    LogCapture log(0x1F);
    ASSERT_EQ(rtFinalizeBatch(b), CL_SUCCESS);
    // Loaded once, by the first launch.
    size_t loads = 0;
    for (const std::string& t : log.texts()) loads += t.find(":CPOOL is preload size(64) from 0x") != std::string::npos;
    EXPECT_EQ(loads, on ? 1u : 0u) << log.dump();
    const std::vector<_Ozel_KnlInfo*> table = tableKernels(b);
    ASSERT_EQ(table.size(), 2u);
    const uint64_t first = table[0]->get(oz_tab::knl::const_pools_mem);
    EXPECT_EQ(table[1]->get(oz_tab::knl::const_pools_mem), first);
    EXPECT_EQ(first >= 0x19640000u && first < 0x19680000u, on != 0) << std::hex << first;
    g_cpool_addr = 0;
    runBatch(b);
    EXPECT_EQ(read(o0, kN * 4), pool);
    EXPECT_EQ(read(o1, kN * 4), pool);
    EXPECT_EQ(__atomic_load_n(&g_cpool_addr, __ATOMIC_RELAXED), first);
  }
}

// A kernel with private memory: with the code and L1 preloads on, each argument set's private
// block is preloaded into L1 and the table points the kernel there (at the block's end); off, at
// its DRAM block. The run gives the same bytes either way.
TEST_F(GoptE2E, PrivateMemoryPreloadedIntoL1) {
  constexpr size_t kN = 64;
  OzTableLayout layout;
  layout.private_per_lane = 16;
  for (uint32_t on : {0u, 1u}) {
    SCOPED_TRACE(on);
    preloadKeys(on, on, 0);
    cl_kernel k = vaddKernel(layout);
    cl_mem a = buffer(kN * 4), b = buffer(kN * 4), c = buffer(kN * 4);
    write(a, ints(kN, 3, 3));
    write(b, ints(kN, -1, 1));
    set(k, 0, a), set(k, 1, b), set(k, 2, c);
    cl_batch_zrv bt = batch(on ? "private_on" : "private_off");
    ASSERT_EQ(launch(bt, k, {kN}, {16}, "p"), CL_SUCCESS);
    LogCapture log(0x1F);
    ASSERT_EQ(rtFinalizeBatch(bt), CL_SUCCESS);
    size_t loads = 0;
    for (const std::string& t : log.texts()) loads += t.find(":PRIVATE is preload size(") != std::string::npos;
    EXPECT_EQ(loads, on ? 1u : 0u) << log.dump();
    const std::vector<_Ozel_KnlInfo*> table = tableKernels(bt);
    ASSERT_EQ(table.size(), 1u);
    const uint64_t end = table[0]->get(oz_tab::knl::private_mems[0]);
    EXPECT_EQ(end > 0x19640000u && end <= 0x19680000u, on != 0) << std::hex << end;
    runBatch(bt);
    EXPECT_EQ(read(c, kN * 4), ints(kN, 2, 4));
  }
}

// A batch shaped like the second worked plan: five kernels of 2048 bytes of code and 6144 bytes
// of ITCM, K1 resident and the other four through the ping and pong buffers. Every launch runs
// its own code (the chain of x = 3x + K shows any wrong one), with the preloads on and off.
TEST_F(GoptE2E, OneResidentKernelAndFourThroughPingAndPong) {
  constexpr size_t kN = 32;
  const char* seq = "1 2 3 4 5 1 2 3 4 1 2 3 1 2 1";
  for (uint32_t on : {0u, 1u}) {
    SCOPED_TRACE(on);
    preloadKeys(on, on, on);
    ozCfgSetU32(CFG_KEY_ITCM_SIZE, rtCfgU32(CFG_KEY_ITCM_RESERVED_SIZE) + 6144);
    cl_mem x = buffer(kN * 4);
    write(x, ints(kN, 1, 1));
    cl_kernel ks[5];
    for (int i = 0; i < 5; ++i) {
      ks[i] = stepKernel("ozgopt_step" + std::to_string(i + 1), 2048);
      set(ks[i], 0, x);
    }
    cl_batch_zrv b = batch(on ? "plan_on" : "plan_off");
    std::vector<int> order;
    std::stringstream ss(seq);
    cl_event* prev = nullptr;
    for (int kid; ss >> kid;) {
      order.push_back(kid);
      cl_event* e = ev();
      const std::string suffix = "n" + std::to_string(order.size());
      ASSERT_EQ(launch(b, ks[kid - 1], {kN}, {8}, suffix.c_str(), prev ? std::vector<cl_event>{*prev}
                                                                         : std::vector<cl_event>{}, e),
                CL_SUCCESS);
      prev = e;
    }
    LogCapture log(0x1F);
    ASSERT_EQ(rtFinalizeBatch(b), CL_SUCCESS);
    const std::vector<_Ozel_KnlInfo*> table = tableKernels(b);
    ASSERT_EQ(table.size(), order.size());
    for (size_t i = 0; i < table.size(); ++i) EXPECT_EQ(table[i]->get(oz_tab::knl::code_in_dram), on ? 0u : 1u) << i;
    if (on) {
      // K1 stays after the two buffers; the others alternate between ping (0) and pong (2048).
      const uint32_t reserved = rtCfgU32(CFG_KEY_ITCM_RESERVED_SIZE);
      EXPECT_EQ(table[0]->get(oz_tab::knl::knl_inst_mem), reserved + 4096u);
      EXPECT_EQ(table[1]->get(oz_tab::knl::knl_inst_mem), reserved + 0u);
      EXPECT_EQ(table[2]->get(oz_tab::knl::knl_inst_mem), reserved + 2048u);
    }
    EXPECT_EQ(log.contains("location=ITCM"), on != 0) << log.dump();
    runBatch(b);
    std::vector<uint32_t> want(kN);
    for (size_t i = 0; i < kN; ++i) {
      uint32_t v = static_cast<uint32_t>(i) + 1;
      for (int kid : order) v = 3 * v + static_cast<uint32_t>(kid);
      want[i] = v;
    }
    Bytes want_bytes(kN * 4);
    memcpy(want_bytes.data(), want.data(), want_bytes.size());
    EXPECT_EQ(read(x, kN * 4), want_bytes);
  }
}

// The optimizer reads its log mask when the context makes it: with its debug bit set first, the
// schedule check reports each pass.
class GoptCheckE2E : public GoptE2E {
 protected:
  void SetUp() override {
    ozCfgSetU32(CFG_KEY_LOG_MASK, 0x5F);
    GoptE2E::SetUp();
  }
};

// With key 0x2d at 1 the schedule check runs over every batch the runtime finalizes: implicit
// batches of the queue, explicit ones, lazy ones whose copies merge. All pass and run with the
// right bytes; the instance ids of each device table and of query 0x2113 never decrease.
TEST_F(GoptCheckE2E, ScheduleCheckPassesOverEveryFinalizedBatch) {
  ozCfgSetU32(CFG_KEY_SCHEDULE_CHECK, 1);
  constexpr size_t kN = 64;
  cl_kernel k = vaddKernel();
  LogCapture log(0x5F);
  // Implicit: a launch and a copy through the queue.
  {
    cl_mem a = buffer(kN * 4), b = buffer(kN * 4), c = buffer(kN * 4), d = buffer(kN * 4);
    write(a, ints(kN, 1, 1));
    write(b, ints(kN, 2, 2));
    set(k, 0, a);
    set(k, 1, b);
    set(k, 2, c);
    const size_t global = kN;
    ASSERT_EQ(clEnqueueNDRangeKernel(q, k, 1, nullptr, &global, nullptr, 0, nullptr, nullptr), CL_SUCCESS);
    ASSERT_EQ(clEnqueueCopyBuffer(q, c, d, 0, 0, kN * 4, 0, nullptr, nullptr), CL_SUCCESS);
    ASSERT_EQ(clFinish(q), CL_SUCCESS);
    EXPECT_EQ(read(d, kN * 4), ints(kN, 3, 3));
  }
  // Explicit and lazy: copies in, three launches, copies out; the lazy order with merging (key
  // 0x2b) merges the copies that wait for one kernel, post-processing (0x2c) moves them behind
  // the next kernel.
  struct Mode {
    const char* name;
    uint64_t lazy;
    uint32_t merge, post;
  };
  for (const Mode& m : {Mode{"explicit", 0, 0, 0}, Mode{"lazy", 1, 1, 0}, Mode{"lazy_post", 1, 1, 1}}) {
    SCOPED_TRACE(m.name);
    ozCfgSetU32(CFG_KEY_MERGE_COPY_ENABLE, m.merge);
    ozCfgSetU32(CFG_KEY_MERGE_COPY_POST_PROCESS, m.post);
    cl_mem in0 = buffer(kN * 4), in1 = buffer(kN * 4), a = buffer(kN * 4), b = buffer(kN * 4);
    cl_mem c = buffer(kN * 4), d = buffer(kN * 4), o0 = buffer(kN * 4), o1 = buffer(kN * 4), o2 = buffer(kN * 4);
    write(in0, ints(kN, 10, 1));
    write(in1, ints(kN, 20, -1));
    cl_kernel k2 = vaddKernel(), k3 = vaddKernel();
    set(k, 0, a), set(k, 1, b), set(k, 2, c);
    set(k2, 0, c), set(k2, 1, a), set(k2, 2, b);
    set(k3, 0, a), set(k3, 1, a), set(k3, 2, d);
    cl_batch_zrv bt = batch(m.name, m.lazy);
    cl_event *c0 = ev(), *c1 = ev(), *k0 = ev(), *k1 = ev(), *k2e = ev();
    ASSERT_EQ(copy(bt, in0, a, kN * 4, "c0", {}, c0), CL_SUCCESS);
    ASSERT_EQ(copy(bt, in1, b, kN * 4, "c1", {}, c1), CL_SUCCESS);
    ASSERT_EQ(launch(bt, k, {kN}, {16}, "k0", {*c0, *c1}, k0), CL_SUCCESS);  // c = a + b
    ASSERT_EQ(launch(bt, k2, {kN}, {16}, "k1", {*k0}, k1), CL_SUCCESS);      // b = c + a
    ASSERT_EQ(copy(bt, c, o0, kN * 4, "o0", {*k1}), CL_SUCCESS);
    ASSERT_EQ(copy(bt, b, o1, kN * 4, "o1", {*k1}), CL_SUCCESS);
    ASSERT_EQ(launch(bt, k3, {kN}, {16}, "k2", {*k1}, k2e), CL_SUCCESS);     // d = a + a
    ASSERT_EQ(copy(bt, d, o2, kN * 4, "o2", {*k2e}), CL_SUCCESS);
    ASSERT_EQ(rtFinalizeBatch(bt), CL_SUCCESS) << log.dump();
    bool merged = false;
    for (_rt_batch_opted_cmd_node* n : nodes(bt)) merged = merged || n->will_merge;
    EXPECT_EQ(merged, m.merge != 0);
    const std::vector<uint64_t> ids = tableIds(bt);
    EXPECT_GE(ids.size(), 5u);
    EXPECT_TRUE(ascending(ids)) << testing::PrintToString(ids);
    const std::vector<uint64_t> text_ids = scheduleTextIds(bt);
    EXPECT_FALSE(text_ids.empty());
    EXPECT_TRUE(ascending(text_ids)) << testing::PrintToString(text_ids);
    runBatch(bt);
    EXPECT_EQ(read(o0, kN * 4), ints(kN, 30, 0));
    EXPECT_EQ(read(o1, kN * 4), ints(kN, 40, 1));
    EXPECT_EQ(read(o2, kN * 4), ints(kN, 20, 2));
  }
  EXPECT_FALSE(log.contains("schedule correctness check fail.")) << log.dump();
  EXPECT_EQ(log.count("[GOPT_DBG] Check Info End\n"), 5u);
  EXPECT_TRUE(log.has("[GOPT_DBG] Merge Copy Post Processing End\n"));
}

// A schedule the check refuses fails finalization with -501 and its lines: a copy named like
// a launch meets one name twice in the final order. With the key at 0 the same batch finalizes.
TEST_F(GoptE2E, AFailedScheduleCheckFailsFinalization) {
  constexpr size_t kN = 16;
  cl_kernel k = vaddKernel();
  cl_mem a = buffer(kN * 4), b = buffer(kN * 4), c = buffer(kN * 4), d = buffer(kN * 4);
  set(k, 0, a), set(k, 1, b), set(k, 2, c);
  for (uint32_t key : {1u, 0u}) {
    SCOPED_TRACE(key);
    ozCfgSetU32(CFG_KEY_SCHEDULE_CHECK, key);
    cl_batch_zrv bt = batch(key ? "checked" : "unchecked");
    cl_event* e = ev();
    ASSERT_EQ(launch(bt, k, {kN}, {}, "x", {}, e), CL_SUCCESS);
    ASSERT_EQ(copy(bt, c, d, kN * 4, "oztest_vadd:x", {*e}), CL_SUCCESS);
    LogCapture log(0x1F);
    EXPECT_EQ(rtFinalizeBatch(bt), key ? CL_INVALID_SCHEDULER_ZRV : CL_SUCCESS) << log.dump();
    EXPECT_EQ(log.contains("schedule correctness check fail."), key != 0) << log.dump();
    EXPECT_EQ(sched(bt)->validate_status, key ? RT_BATCH_VALIDATE_FAILED : RT_BATCH_VALIDATE_FINALIZED);
  }
}

// Vendor copies and kernels in one batch, explicit and lazy with merging: two unpacks feed a
// vector add, two flips of its result wait for it (and merge in the lazy order), a pack follows
// one of them. The bytes match a reference of the whole chain.
TEST_F(GoptE2E, VendorCopiesAroundKernelsInOneBatch) {
  constexpr size_t kN = 16;  // 16-bit samples per row, two rows
  auto box = [this](cl_mem m, size_t w, size_t h, size_t pitch) {
    boxes_.push_back({{0, 0, 0, 0}, {w, h, 1, 1}, {pitch, 0, 0}});
    Arr& a = boxes_.back();
    return cl_buf_info{m, a.origin, a.region, a.pitch};
  };
  for (uint64_t lazy : {0u, 1u}) {
    SCOPED_TRACE(lazy);
    ozCfgSetU32(CFG_KEY_MERGE_COPY_ENABLE, static_cast<uint32_t>(lazy));
    cl_mem p0 = buffer(64), p1 = buffer(64), a = buffer(kN * 4), b = buffer(kN * 4), c = buffer(kN * 4);
    cl_mem f0 = buffer(kN * 4), f1 = buffer(kN * 4), packed = buffer(64);
    // Two rows of 16 bytes: 16 8-bit samples each, unpacked into 32 bytes per row (= kN ints).
    const Bytes in0 = bytes(32, 3), in1 = bytes(32, 90);
    write(p0, in0);
    write(p1, in1);
    write(packed, Bytes(64, 0xEE));
    cl_kernel k = vaddKernel();
    set(k, 0, a), set(k, 1, b), set(k, 2, c);
    cl_batch_zrv bt = batch(lazy ? "vendor_lazy" : "vendor", lazy);
    // Two rows of a format conversion: rows of w_from bytes at pitch p_from into rows of w_to
    // bytes at pitch 32.
    auto fmtcvt = [&](cl_uint mode, cl_mem from, size_t w_from, size_t p_from, cl_mem to, size_t w_to) {
      cl_copy_buffer_fmtcvt_desc_zrv d{};
      d.cmd_desc_type = CL_COPY_CMD_DESC_FMTCVT_ZRV;
      d.dma_type = CL_DMA_EDMA;
      d.mode = mode;
      d.num_dim = 2;
      d.src_buf = box(from, w_from, 2, p_from);
      d.dst_buf = box(to, w_to, 2, 32);
      return d;
    };
    auto flip = [&](cl_mem from, cl_mem to, cl_uint mode) {
      cl_copy_buffer_flip_desc_zrv d{};
      d.cmd_desc_type = CL_COPY_CMD_DESC_FLIP_ZRV;
      d.dma_type = CL_DMA_EDMA;
      d.mode = mode;
      d.pixel_size = 4;
      d.num_dim = 2;
      d.src_buf = box(from, 32, 2, 32);
      d.dst_buf = box(to, 32, 2, 32);
      return d;
    };
    cl_event *u0 = ev(), *u1 = ev(), *kv = ev(), *fl = ev();
    const auto d0 = fmtcvt(FMTCVT_U8_TO_U16, p0, 16, 16, a, 32), d1 = fmtcvt(FMTCVT_U8_TO_U16, p1, 16, 16, b, 32);
    ASSERT_EQ(rtBatchCopyBufferAdvance(bt, CL_COMMAND_COPY_BUFFER_FMTCVT_ZRV, &d0, 0, nullptr, u0, "u0"), CL_SUCCESS);
    ASSERT_EQ(rtBatchCopyBufferAdvance(bt, CL_COMMAND_COPY_BUFFER_FMTCVT_ZRV, &d1, 0, nullptr, u1, "u1"), CL_SUCCESS);
    ASSERT_EQ(launch(bt, k, {kN}, {}, "add", {*u0, *u1}, kv), CL_SUCCESS);
    const auto fc = flip(c, f0, 0), fr = flip(c, f1, 1);
    ASSERT_EQ(rtBatchCopyBufferAdvance(bt, CL_COMMAND_COPY_BUFFER_FLIP_ZRV, &fc, 1, kv, fl, "cols"), CL_SUCCESS);
    ASSERT_EQ(rtBatchCopyBufferAdvance(bt, CL_COMMAND_COPY_BUFFER_FLIP_ZRV, &fr, 1, kv, nullptr, "rows"), CL_SUCCESS);
    const auto pk = fmtcvt(FMTCVT_U16_TO_U12, f0, 32, 32, packed, 24);
    ASSERT_EQ(rtBatchCopyBufferAdvance(bt, CL_COMMAND_COPY_BUFFER_FMTCVT_ZRV, &pk, 1, fl, nullptr, "pack"), CL_SUCCESS);
    ASSERT_EQ(rtFinalizeBatch(bt), CL_SUCCESS);
    bool merged = false;
    for (_rt_batch_opted_cmd_node* n : nodes(bt)) merged = merged || n->will_merge;
    EXPECT_EQ(merged, lazy != 0);
    runBatch(bt);

    // The reference: u16 samples, their int sums, the flips of 4-byte pixels, the 12-bit pack.
    std::vector<int32_t> sum(kN);
    for (size_t i = 0; i < kN; ++i) {
      auto sample = [](const Bytes& v, size_t j) { return static_cast<int32_t>(v[j]); };
      // Ints of the unpacked rows: int i holds samples 2i (low half) and 2i + 1 (high half).
      const int32_t x = sample(in0, 2 * i) | (sample(in0, 2 * i + 1) << 16);
      const int32_t y = sample(in1, 2 * i) | (sample(in1, 2 * i + 1) << 16);
      sum[i] = x + y;
    }
    Bytes cols(kN * 4), rows(kN * 4);
    for (size_t r = 0; r < 2; ++r)
      for (size_t x = 0; x < 8; ++x) {
        memcpy(&cols[r * 32 + x * 4], &sum[r * 8 + 7 - x], 4);
        memcpy(&rows[r * 32 + x * 4], &sum[(1 - r) * 8 + x], 4);
      }
    EXPECT_EQ(read(f0, kN * 4), cols);
    EXPECT_EQ(read(f1, kN * 4), rows);
    Bytes want_packed(64, 0xEE);
    for (size_t r = 0; r < 2; ++r) {
      uint8_t* row = &want_packed[r * 32];
      memset(row, 0, 24);
      for (size_t i = 0; i < 16; ++i) {
        const uint32_t w = cols[r * 32 + 2 * i] | (cols[r * 32 + 2 * i + 1] << 8);
        for (uint32_t bit = 0; bit < 12; ++bit)
          if ((w >> bit) & 1) row[(i * 12 + bit) / 8] |= static_cast<uint8_t>(1u << ((i * 12 + bit) % 8));
      }
    }
    EXPECT_EQ(read(packed, 64), want_packed);
  }
}

// Long chains of launches and copies whose every command also waits for random earlier ones
// (shortcuts, some twice), explicit and lazy with merging, the schedule check on: the optimizer's
// reduced order keeps the chain, so the bytes equal the chain's reference.
TEST_F(GoptE2E, RandomShortcutsKeepTheChainsResult) {
  constexpr size_t kN = 16;
  ozCfgSetU32(CFG_KEY_SCHEDULE_CHECK, 1);
  cl_kernel ks[5];
  for (int i = 0; i < 5; ++i) ks[i] = stepKernel("ozgopt_step" + std::to_string(i + 1), 256);
  uint32_t rng = 12345;
  auto next = [&rng] { return rng = rng * 1103515245u + 12345u, (rng >> 16) & 0x7FFF; };
  for (uint64_t lazy : {0u, 1u}) {
    SCOPED_TRACE(lazy);
    ozCfgSetU32(CFG_KEY_MERGE_COPY_ENABLE, static_cast<uint32_t>(lazy));
    cl_mem bufs[2] = {buffer(kN * 4), buffer(kN * 4)};
    write(bufs[0], ints(kN, 1, 2));
    write(bufs[1], Bytes(kN * 4, 0));
    cl_batch_zrv bt = batch(lazy ? "chain_lazy" : "chain", lazy);
    std::vector<cl_event> done;
    std::vector<uint32_t> want(kN);  // wraps modulo 2^32, as the kernels do
    for (size_t i = 0; i < kN; ++i) want[i] = 1 + 2 * static_cast<uint32_t>(i);
    int cur = 0;
    for (int step = 0; step < 40; ++step) {
      std::vector<cl_event> waits;
      if (!done.empty()) waits.push_back(done.back());
      for (size_t extra = next() % 4; extra > 0 && !done.empty(); --extra) waits.push_back(done[next() % done.size()]);
      if (!waits.empty() && next() % 3 == 0) waits.push_back(waits.front());
      cl_event* e = ev();
      const std::string name = "s" + std::to_string(step);
      if (step % 2 == 0) {
        const int kid = static_cast<int>(next() % 5);
        set(ks[kid], 0, bufs[cur]);
        ASSERT_EQ(launch(bt, ks[kid], {kN}, {4}, name.c_str(), waits, e), CL_SUCCESS);
        for (uint32_t& v : want) v = 3 * v + static_cast<uint32_t>(kid + 1);
      } else {
        ASSERT_EQ(copy(bt, bufs[cur], bufs[1 - cur], kN * 4, name.c_str(), waits, e), CL_SUCCESS);
        cur = 1 - cur;
      }
      done.push_back(*e);
    }
    LogCapture log(0x1);
    ASSERT_EQ(rtFinalizeBatch(bt), CL_SUCCESS) << log.dump();
    EXPECT_TRUE(ascending(tableIds(bt)));
    runBatch(bt);
    Bytes want_bytes(kN * 4);
    memcpy(want_bytes.data(), want.data(), want_bytes.size());
    EXPECT_EQ(read(bufs[cur], kN * 4), want_bytes);
  }
}

}  // namespace
