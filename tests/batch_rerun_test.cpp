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
  static std::vector<uint8_t> ints(size_t n, int32_t start, int32_t step) {
    std::vector<uint8_t> v(n * 4);
    for (size_t i = 0; i < n; ++i) {
      const int32_t x = start + step * static_cast<int32_t>(i);
      memcpy(v.data() + 4 * i, &x, 4);
    }
    return v;
  }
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

}  // namespace
