// Re-running a finalized batch with changed arguments: the batch is recorded and finalized once,
// its arguments changed between enqueues, and every run on the device model reads what was set.
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "log_capture.h"
#include "oz_arg_patch.h"
#include "rt_batch_arg.h"
#include "rt_batch_finalize.h"
#include "rt_config.h"
#include "run_env.h"

namespace {

// out[i] = in[i] * k + i
OZ_HOST_KERNEL void ozrerun_scale(void* const* args, const uint32_t*, uint32_t n, const size_t* gid, const size_t*,
                                  const size_t*, const size_t*, const size_t*) {
  if (n != 3) return;
  const auto* in = static_cast<const int32_t*>(args[0]);
  int32_t k = 0;
  memcpy(&k, args[1], 4);
  static_cast<int32_t*>(args[2])[gid[0]] = in[gid[0]] * k + static_cast<int32_t>(gid[0]);
}

constexpr size_t kN = 64;
constexpr cl_mem_flags kIo = CL_MEM_READ_WRITE | CL_MEM_BATCH_INPUT_OUTPUT_ZRV;

class BatchRerun : public RunEnv {
 protected:
  static std::vector<uint8_t> scaled(const std::vector<uint8_t>& in, int32_t k) {
    std::vector<uint8_t> out(in.size());
    for (size_t i = 0; i < in.size() / 4; ++i) {
      int32_t x = 0;
      memcpy(&x, in.data() + 4 * i, 4);
      x = x * k + static_cast<int32_t>(i);
      memcpy(out.data() + 4 * i, &x, 4);
    }
    return out;
  }
  // The id of the batch argument with this name.
  static uint32_t argId(cl_batch_zrv b, const std::string& name) {
    for (const auto& e : rtGetBatch(b)->args)
      if (e.second.name == name) return e.first;
    std::string all;
    for (const auto& e : rtGetBatch(b)->args) all += " " + std::to_string(e.first) + "=" + e.second.name;
    ADD_FAILURE() << "no argument " << name << ":" << all;
    return ~0u;
  }
  cl_int run(cl_batch_zrv b) {
    cl_int rc = rtEnqueueBatch(q, b, 0, nullptr, nullptr);
    if (rc == CL_SUCCESS) rc = clFinish(q);
    return rc;
  }

  // A kernel out = in * k + i, then an EDMA copy of in into copy_out, both on IO buffers.
  void record() {
    cl_kernel k = hostKernel("ozrerun_scale", {argOf("in", "int*", 8, kTwGlobalPtr), argOf("k", "int", 4, kTwInt),
                                               argOf("out", "int*", 8, kTwGlobalPtr)});
    in_ = named(kN * 4, "in");
    out_ = named(kN * 4, "out");
    copy_out_ = named(kN * 4, "copy_out");
    set(k, 0, in_);
    set(k, 1, int32_t{3});
    set(k, 2, out_);
    b_ = batch("rerun");
    ASSERT_EQ(launch(b_, k, {kN}, {}, "scale"), CL_SUCCESS);
    ASSERT_EQ(copy(b_, in_, copy_out_, kN * 4, "copy_in"), CL_SUCCESS);
    ASSERT_EQ(rtFinalizeBatch(b_), CL_SUCCESS);
  }
  cl_mem named(size_t size, const char* name) {
    cl_int err = 1;
    cl_mem m = clCreateBufferZRV(ctx, kIo, size, nullptr, &err, name);
    EXPECT_EQ(err, CL_SUCCESS);
    return objs_.keep(m);
  }

  cl_batch_zrv b_ = nullptr;
  cl_mem in_ = nullptr, out_ = nullptr, copy_out_ = nullptr;
};

TEST_F(BatchRerun, ChangedBufferAndValueReachTheNextRunWithoutFinalizingAgain) {
  record();
  _rt_batch* r = rec(b_);
  const _Ozel_BatchInfo* table = r->batch_info.get();
  ASSERT_NE(table, nullptr);
  // The IO buffers first, then the kernel's by-value argument.
  const uint32_t id_in = argId(b_, "in"), id_out = argId(b_, "out"), id_k = argId(b_, "scale:k");
  EXPECT_EQ(rtGetBatch(b_)->args.at(id_k).type, 1u);
  // The input's address is held by the kernel's argument table and by the copy's descriptor.
  EXPECT_EQ(r->buffer_info.arg_modify_info_list.at(id_in).places.size(), 2u);
  EXPECT_EQ(r->buffer_info.arg_modify_info_list.at(id_out).places.size(), 1u);

  const std::vector<uint8_t> a = ints(kN, 1, 2);
  write(in_, a);
  cl_mem in_ids[] = {in_};
  ASSERT_EQ(rtSetBatchArg(b_, id_in, sizeof(cl_mem), in_ids), CL_SUCCESS);
  ASSERT_EQ(run(b_), CL_SUCCESS);
  EXPECT_EQ(read(out_, kN * 4), scaled(a, 3));
  EXPECT_EQ(read(copy_out_, kN * 4), a);

  // Another input and another factor: the same table, finalized once.
  cl_mem in2 = named(kN * 4, "in2");
  const std::vector<uint8_t> b = ints(kN, -40, 7);
  write(in2, b);
  ASSERT_EQ(rtSetBatchArg(b_, id_in, sizeof(cl_mem), &in2), CL_SUCCESS);
  const int32_t k5 = 5;
  ASSERT_EQ(rtSetBatchArg(b_, id_k, sizeof k5, &k5), CL_SUCCESS);
  ASSERT_EQ(run(b_), CL_SUCCESS);
  EXPECT_EQ(read(out_, kN * 4), scaled(b, 5));
  EXPECT_EQ(read(copy_out_, kN * 4), b);
  EXPECT_EQ(r->batch_info.get(), table);
  EXPECT_EQ(r->scheduler.validate_status, static_cast<uint32_t>(RT_BATCH_VALIDATE_FINALIZED));

  // The factor set again in place: the argument keeps its storage, the new bytes still count.
  const int32_t k9 = 9;
  ASSERT_EQ(rtSetBatchArg(b_, id_k, sizeof k9, &k9), CL_SUCCESS);
  ASSERT_EQ(run(b_), CL_SUCCESS);
  EXPECT_EQ(read(out_, kN * 4), scaled(b, 9));

  // Nothing changed: the run writes no argument place.
  LogCapture log(0x10);
  ASSERT_EQ(run(b_), CL_SUCCESS);
  EXPECT_FALSE(log.contains("Modify Info: arg_modify_info_list")) << log.dump();
  EXPECT_FALSE(log.contains("update user value")) << log.dump();
  EXPECT_EQ(read(out_, kN * 4), scaled(b, 9));
}

// Group instances copy the arguments when the batch is added: one added before the arguments
// were set keeps the recorded buffer and value, also after another instance's run.
TEST_F(BatchRerun, AnInstanceKeepingTheRecordedArgumentsGetsThemBack) {
  record();
  const std::vector<uint8_t> a = ints(kN, 2, 5), b = ints(kN, 9, -1);
  write(in_, a);
  cl_batch_group_zrv kept = groupOf({b_}, false, "kept");
  cl_mem in2 = named(kN * 4, "in2");
  write(in2, b);
  ASSERT_EQ(rtSetBatchArg(b_, argId(b_, "in"), sizeof(cl_mem), &in2), CL_SUCCESS);
  const int32_t k7 = 7;
  ASSERT_EQ(rtSetBatchArg(b_, argId(b_, "scale:k"), sizeof k7, &k7), CL_SUCCESS);
  cl_batch_group_zrv changed = groupOf({b_}, false, "changed");
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(enqueue(changed), CL_SUCCESS);
    ASSERT_EQ(clFinish(q), CL_SUCCESS);
    EXPECT_EQ(read(out_, kN * 4), scaled(b, 7)) << round;
    EXPECT_EQ(read(copy_out_, kN * 4), b) << round;
    ASSERT_EQ(enqueue(kept), CL_SUCCESS);
    ASSERT_EQ(clFinish(q), CL_SUCCESS);
    EXPECT_EQ(read(out_, kN * 4), scaled(a, 3)) << round;
    EXPECT_EQ(read(copy_out_, kN * 4), a) << round;
  }
}

TEST_F(BatchRerun, ASmallerObjectIsRefusedBeforeAnythingIsPatched) {
  record();
  const uint32_t id_in = argId(b_, "in");
  cl_mem small = named(kN * 2, "small");
  ASSERT_EQ(rtSetBatchArg(b_, id_in, sizeof(cl_mem), &small), CL_SUCCESS);
  LogCapture log;
  cl_event ev = nullptr;
  ASSERT_EQ(rtEnqueueBatch(q, b_, 0, nullptr, &ev), CL_SUCCESS);
  clWaitForEvents(1, &ev);
  EXPECT_EQ(status(ev), CL_INVALID_BATCH_ARG_VALUE_ZRV);
  EXPECT_EQ(clReleaseEvent(ev), CL_SUCCESS);
  EXPECT_TRUE(log.contains("Arg ID(" + std::to_string(id_in) + ") memory object of 128 bytes is smaller than the "
                           "recorded 256 bytes"))
      << log.dump();
  EXPECT_FALSE(rec(b_)->buffer_info.arg_modify_info_list.at(id_in).flag);
}

// A sub-buffer stands for the bytes at its origin in its parent, as every command addresses it.
TEST_F(BatchRerun, ASubBufferArgumentIsAddressedAtItsOrigin) {
  record();
  cl_mem parent = named(kN * 4 + 256, "parent");
  cl_mem part = sub(parent, 256, kN * 4);
  std::vector<uint8_t> whole(kN * 4 + 256, 0xEE);
  const std::vector<uint8_t> c = ints(kN, 11, -3);
  memcpy(whole.data() + 256, c.data(), c.size());
  write(parent, whole);
  ASSERT_EQ(rtSetBatchArg(b_, argId(b_, "in"), sizeof(cl_mem), &part), CL_SUCCESS);
  ASSERT_EQ(run(b_), CL_SUCCESS);
  EXPECT_EQ(read(out_, kN * 4), scaled(c, 3));
  EXPECT_EQ(read(copy_out_, kN * 4), c);
}

// A batch whose TCM buffer another group places elsewhere: its copies follow the placement of
// the group it runs in.
TEST_F(BatchRerun, TcmBuffersPlacedAnewByAnotherGroup) {
  ozCfgSetU32(CFG_KEY_TCM_SIZE, 0x10000);
  constexpr size_t kBytes = 256;
  cl_mem in = named(kBytes, "in"), out = named(kBytes, "out");
  cl_mem t = buffer(kBytes, CL_MEM_READ_WRITE | CL_MEM_ALLOC_ON_IKU_TCM_ZRV);
  cl_batch_zrv through = batch("through_tcm");
  ASSERT_EQ(copy(through, in, t, kBytes, "to_tcm"), CL_SUCCESS);
  ASSERT_EQ(copy(through, t, out, kBytes, "from_tcm"), CL_SUCCESS);
  ASSERT_EQ(rtFinalizeBatch(through), CL_SUCCESS);
  ASSERT_EQ(rec(through)->buffer_info.tcm_modify_info_list.size(), 1u);
  EXPECT_EQ(rec(through)->buffer_info.tcm_modify_info_list[0].places.size(), 2u);

  cl_mem pin = named(kBytes, "pin");
  cl_mem tp = buffer(kBytes, CL_MEM_READ_WRITE | CL_MEM_ALLOC_ON_IKU_TCM_ZRV);
  cl_batch_zrv first = batch("first_tcm");
  ASSERT_EQ(copy(first, pin, tp, kBytes, "fill_tp"), CL_SUCCESS);
  ASSERT_EQ(rtFinalizeBatch(first), CL_SUCCESS);

  auto runGroup = [&](cl_batch_group_zrv g) {
    cl_event ev = nullptr;
    ASSERT_EQ(enqueue(g, &ev), CL_SUCCESS);
    ASSERT_EQ(clWaitForEvents(1, &ev), CL_SUCCESS);
    EXPECT_EQ(status(ev), CL_COMPLETE);
    EXPECT_EQ(clReleaseEvent(ev), CL_SUCCESS);
  };
  auto tcmAt = [](uint64_t addr) {
    std::vector<uint8_t> v(kBytes);
    EXPECT_TRUE(ozEngineDeviceRead(static_cast<uint32_t>(addr), v.data(), v.size()));
    return v;
  };
  const std::vector<uint8_t> a = bytes(kBytes, 3), p = bytes(kBytes, 77);
  write(in, a);
  write(pin, p);
  cl_batch_group_zrv alone = groupOf({through}, false, "alone");
  runGroup(alone);
  EXPECT_EQ(read(out, kBytes), a);

  // Behind another batch's TCM buffer: the batch's buffer moves up, and the first one keeps its bytes.
  const std::vector<uint8_t> b = bytes(kBytes, 150);
  write(in, b);
  cl_event e_first = nullptr;
  cl_batch_group_zrv behind = group("behind");
  e_first = add(behind, first);
  cl_event e_through = add(behind, through, {e_first});
  ASSERT_EQ(rtFinalizeBatchGroup(behind), CL_SUCCESS);
  const uint64_t moved = rtGroupEventInstance(rtGetEventRecord(e_through))->tcm_map.at(0);
  const uint64_t kept = rtGroupEventInstance(rtGetEventRecord(e_first))->tcm_map.at(0);
  ASSERT_NE(moved, kept);
  runGroup(behind);
  EXPECT_EQ(read(out, kBytes), b);
  EXPECT_EQ(tcmAt(moved), b);
  EXPECT_EQ(tcmAt(kept), p);
}

// A pattern's memory arguments go to the pattern library: its replay copies between the objects
// set last.
TEST_F(BatchRerun, APatternRunsOnTheBuffersSetForIt) {
  constexpr size_t kBytes = 128;
  cl_batch_zrv pt = pattern("copy_pattern", kBytes, 1);
  _rt_pattern* p = rtGetPattern(pt);
  int err = 1;
  for (const PatternArgInfo& a : g_patternPlayer->GetPatternInfo(p->own_bin, err)) {
    _rt_batch_arg_info& x = p->args[a.id];
    x.name.assign(a.name, a.name_len);
    x.size = a.size;
    x.type = a.type;
    x.state = a.type == RT_BATCH_ARG_TYPE_MEM ? RT_BATCH_ARG_NOT_SET : RT_BATCH_ARG_DEFAULT;
  }
  ASSERT_EQ(err, 0);
  ASSERT_EQ(p->args.size(), 2u);
  for (int round = 0; round < 2; ++round) {
    cl_mem src = buffer(kBytes), dst = buffer(kBytes);
    const std::vector<uint8_t> v = bytes(kBytes, static_cast<uint8_t>(round * 40 + 9));
    write(src, v);
    ASSERT_EQ(rtSetBatchOrPatternArg(p->args, 0, sizeof src, &src, nullptr), CL_SUCCESS);
    ASSERT_EQ(rtSetBatchOrPatternArg(p->args, 1, sizeof dst, &dst, nullptr), CL_SUCCESS);
    ASSERT_EQ(rtEnqueueBatch(q, pt, 0, nullptr, nullptr), CL_SUCCESS);
    ASSERT_EQ(clFinish(q), CL_SUCCESS);
    EXPECT_EQ(read(dst, kBytes), v) << round;
  }
  releasePattern(pt);
}

// A value the engine lets a run change inside a descriptor (a GLSU fill's constant) becomes a
// batch argument of kind 3; setting it changes what the next run writes, within its region.
TEST_F(BatchRerun, ADescriptorValueArgumentChangesTheFill) {
  ozEngineSetTaskUpdateResolver([](const void* desc, const char*, uint32_t kind, std::vector<TaskUpdateInfo>& out) {
    uint32_t op = 0;
    memcpy(&op, static_cast<const uint8_t*>(desc) + 0x68, 4);  // the operation word
    if (kind == 0 && op == 1) out.push_back({"fill_value", 0x58, {4, 0x100, 0xFFFF}});
    return true;
  });
  struct Reset {
    ~Reset() { ozEngineSetTaskUpdateResolver(nullptr); }
  } reset;
  constexpr size_t kBytes = 64;
  cl_mem dst = named(kBytes, "dst");
  const uint32_t pattern = 0x1234;
  const cl_copy_buffer_fill_desc_zrv d{CL_COPY_CMD_DESC_FILL_ZRV, CL_DMA_GLSU, dst, 0, kBytes, &pattern, 4};
  cl_batch_zrv b = batch("fill");
  ASSERT_EQ(rtBatchCopyBufferAdvance(b, CL_COMMAND_FILL_BUFFER, &d, 0, nullptr, nullptr, "the_fill"), CL_SUCCESS);
  ASSERT_EQ(rtFinalizeBatch(b), CL_SUCCESS);
  const uint32_t id = argId(b, "fill_value");
  EXPECT_EQ(rtGetBatch(b)->args.at(id).type, 3u);
  auto words = [&](uint32_t v) {
    std::vector<uint8_t> w(kBytes);
    for (size_t i = 0; i < kBytes; i += 4) memcpy(w.data() + i, &v, 4);
    return w;
  };
  ASSERT_EQ(run(b), CL_SUCCESS);
  EXPECT_EQ(read(dst, kBytes), words(0x1234));
  const uint32_t v = 0xABCD, outside = 0x20000;
  EXPECT_EQ(rtSetBatchArg(b, id, 4, &outside), CL_BATCH_ARG_OUT_OF_RANGE_ZRV);
  ASSERT_EQ(rtSetBatchArg(b, id, 4, &v), CL_SUCCESS);
  ASSERT_EQ(run(b), CL_SUCCESS);
  EXPECT_EQ(read(dst, kBytes), words(0xABCD));
}

}  // namespace
