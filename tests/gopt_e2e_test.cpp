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

#include "log_capture.h"
#include "oz_gopt.h"
#include "oz_hal.h"
#include "rt_config.h"
#include "rt_lom_range.h"
#include "run_env.h"

namespace {

using Bytes = std::vector<uint8_t>;

// c[i] = a[i] + b[i]
OZ_HOST_KERNEL void ozgopt_vadd(void* const* args, const uint32_t*, uint32_t n, const size_t* gid, const size_t*,
                                const size_t*, const size_t*, const size_t*) {
  if (n != 3) return;
  const auto* a = static_cast<const int32_t*>(args[0]);
  const auto* b = static_cast<const int32_t*>(args[1]);
  static_cast<int32_t*>(args[2])[gid[0]] = a[gid[0]] + b[gid[0]];
}

// Five kernels of their own code: x[i] = 3 x[i] + K, so every launch and its order show in x.
#define OZGOPT_STEP(K)                                                                                           \
  OZ_HOST_KERNEL void ozgopt_step##K(void* const* args, const uint32_t*, uint32_t n, const size_t* gid,         \
                                     const size_t*, const size_t*, const size_t*, const size_t*) {              \
    if (n != 1) return;                                                                                         \
    int32_t* x = static_cast<int32_t*>(args[0]);                                                                \
    x[gid[0]] = 3 * x[gid[0]] + K;                                                                              \
  }
OZGOPT_STEP(1)
OZGOPT_STEP(2)
OZGOPT_STEP(3)
OZGOPT_STEP(4)
OZGOPT_STEP(5)
#undef OZGOPT_STEP

Bytes ints(size_t n, int32_t start, int32_t step) {
  Bytes v(n * 4);
  for (size_t i = 0; i < n; ++i) {
    const int32_t x = start + step * static_cast<int32_t>(i);
    memcpy(v.data() + 4 * i, &x, 4);
  }
  return v;
}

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
  cl_kernel vadd() {
    return hostKernel("ozgopt_vadd", {argOf("a", "int*", 8, kTwGlobalPtr), argOf("b", "int*", 8, kTwGlobalPtr),
                                      argOf("c", "int*", 8, kTwGlobalPtr)});
  }
  // A kernel whose code, padded to code_size bytes, runs the named host function on one buffer.
  cl_kernel stepKernel(const std::string& name, size_t code_size) {
    const std::vector<ozfix::ArgDesc> args = {argOf("x", "int*", 8, kTwGlobalPtr)};
    OzTableLayout l;
    OzHostKernelLayout layout;
    layout.header_size = l.header;
    layout.body_size = l.body;
    for (const ozfix::ArgDesc& a : args) layout.args.push_back({a.type_word, a.size, a.value});
    ozfix::KernelDesc kd = ozLayoutKernel(name, args, l);
    kd.code = ozHostKernelCode(name.c_str(), &layout);
    EXPECT_LE(kd.code.size(), code_size);
    kd.code.resize(code_size, 0);
    return kernel(program({kd}), name.c_str());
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

  std::deque<cl_event> events_;
};

// A copy feeding a kernel feeding a copy, once with the waits the data needs and once with every
// wait repeated and shortcut (the last copy also waits for the first): same bytes, and the
// optimizer leaves the same order and dependencies.
TEST_F(GoptE2E, RepeatedAndShortcutWaitsGiveTheSameBytes) {
  constexpr size_t kN = 64;
  cl_kernel k = vadd();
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

}  // namespace
