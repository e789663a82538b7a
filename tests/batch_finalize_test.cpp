// Batch finalization: the statuses and refusals, the command engines and EDMA descriptor list,
// the HSE descriptors' preset, host work (recorded, left out of the device table, run on every
// run, never before a device command it waits for), the related-id sum and the modify
// information with its argument ids.
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "backend_env.h"
#include "log_capture.h"
#include "oz_dma_desc.h"
#include "oz_gopt.h"
#include "oz_hal.h"
#include "oz_memory.h"
#include "rt_batch_finalize.h"
#include "rt_mem.h"
#include "run_env.h"

namespace {

// Copies the value out with memcpy because the descriptor fields the tests read sit at offsets
// such as 6 and 10, which are not aligned for a uint32_t. Nothing checks the bounds, so the caller
// must keep off + sizeof(T) inside the record.
template <typename T>
T at(const void* rec, size_t off) {
  T v;
  memcpy(&v, static_cast<const uint8_t*>(rec) + off, sizeof v);
  return v;
}

// SetUp sets argument 1 of "k" but leaves the pointer argument 0 open, so a test must set argument
// 0 before it launches k_. Events from ev() and buffers from hostBuffer() are released in
// TearDown, ahead of the base class's own teardown.
class Finalize : public BackendEnv {
 protected:
  void SetUp() override {
    BackendEnv::SetUp();
    prog_ = program({ozLayoutKernel("k", {argOf("a", "int*", 8, kTwGlobalPtr), argOf("v", "int", 4, kTwInt)})});
    k_ = kernel(prog_, "k");
    set(k_, 1, int32_t{5});
  }
  void TearDown() override {
    for (cl_event e : events_) EXPECT_EQ(rtReleaseBatchEvent(e), CL_SUCCESS);
    for (cl_mem m : host_mems_) clReleaseMemObject(m);
    BackendEnv::TearDown();
  }
  // Hands out a slot that TearDown releases later. The slots live in a deque because push_back
  // there leaves pointers to existing elements valid; with a vector, a second ev() could leave the
  // first pointer dangling.
  cl_event* ev() {
    events_.push_back(nullptr);
    return &events_.back();
  }
  // A buffer over host memory the test owns.
  cl_mem hostBuffer(std::vector<uint8_t>& host) {
    // Starts at a value other than CL_SUCCESS, so a call that leaves err unwritten fails the
    // check.
    cl_int err = 1;
    // The buffer works on the vector's own storage, which lets a test see the result of host work
    // by looking at the vector. Resizing the vector while the buffer is in use would break that
    // link.
    cl_mem m = clCreateBuffer(ctx, CL_MEM_READ_WRITE | CL_MEM_USE_HOST_PTR, host.size(), host.data(), &err);
    EXPECT_EQ(err, CL_SUCCESS);
    host_mems_.push_back(m);
    return m;
  }
  // offset, size and n are in bytes, n being the length of the pattern. The fill is recorded with
  // an empty wait list, so it depends on no event.
  cl_int fill(cl_batch_zrv b, cl_mem m, size_t offset, size_t size, const void* pattern, size_t n,
              cl_uint dma = CL_DMA_EDMA) {
    const cl_copy_buffer_fill_desc_zrv d{CL_COPY_CMD_DESC_FILL_ZRV, dma, m, offset, size, pattern, n};
    return rtBatchCopyBufferAdvance(b, CL_COMMAND_FILL_BUFFER, &d, 0, nullptr, nullptr, nullptr);
  }
  static uint32_t status(cl_batch_zrv b) { return sched(b)->validate_status; }
  // Reads device memory at the buffer's physical address instead of going through a recorded
  // command. If the read fails the expectation reports it and the result is whatever out holds,
  // initially zeros.
  std::vector<uint8_t> bytesOf(cl_mem m, size_t n) {
    std::vector<uint8_t> out(n, 0);
    EXPECT_TRUE(ozEngineDeviceRead(rtGetMemObjPA(getBuf(m)), out.data(), n));
    return out;
  }

  cl_program prog_ = nullptr;
  cl_kernel k_ = nullptr;
  std::deque<cl_event> events_;
  std::vector<cl_mem> host_mems_;
};

TEST_F(Finalize, StatusesAndRefusals) {
  // Nothing recorded: -501 and failed; nothing can be recorded afterwards.
  cl_batch_zrv empty = batch("empty");
  EXPECT_EQ(rtFinalizeBatch(empty), CL_INVALID_SCHEDULER_ZRV);
  EXPECT_EQ(status(empty), RT_BATCH_VALIDATE_FAILED);
  set(k_, 0, buffer(64));
  // Argument 0 is set just before this, so the refusal comes from the failed batch and not from a
  // missing kernel argument.
  EXPECT_EQ(launch(empty, k_, {64}), CL_INVALID_PROGRAM_EXECUTABLE);
  EXPECT_EQ(rtFinalizeBatch(nullptr), CL_INVALID_BATCH_OBJECT_ZRV);

  cl_batch_zrv b = batch("b");
  ASSERT_EQ(launch(b, k_, {64}), CL_SUCCESS);
  ASSERT_EQ(rtFinalizeBatch(b), CL_SUCCESS);
  EXPECT_EQ(status(b), RT_BATCH_VALIDATE_FINALIZED);
  ASSERT_NE(rec(b)->batch_info, nullptr);
  // A second finalization is refused and the batch stays finalized.
  LogCapture log;
  // The batch's status is what refuses the call: the message prints it as 1, the value of the
  // finalized state checked above.
  EXPECT_EQ(rtFinalizeBatch(b), CL_INVALID_SCHEDULER_ZRV);
  EXPECT_TRUE(log.has("[RT_ERROR][rtFinalizeBatch] invalid batch->validate_status (1) \n")) << log.dump();
  EXPECT_EQ(status(b), RT_BATCH_VALIDATE_FINALIZED);
  // A failed batch is refused in the same way and keeps its failed status, so a batch cannot be
  // retried after a failure.
  EXPECT_EQ(rtFinalizeBatch(empty), CL_INVALID_SCHEDULER_ZRV);
  EXPECT_EQ(status(empty), RT_BATCH_VALIDATE_FAILED);

  // A failing step fails the batch with its code: a manual LOM range over the system L1 ranges
  // is refused by the optimizer adapter.
  cl_batch_zrv c = batch("c");
  // Recording the bad range succeeds; the error surfaces at finalization.
  ASSERT_EQ(copy(c, manualLom(16, 16), buffer(16), 16), CL_SUCCESS);
  EXPECT_EQ(rtFinalizeBatch(c), CL_INVALID_VALUE);
  EXPECT_EQ(status(c), RT_BATCH_VALIDATE_FAILED);
  EXPECT_EQ(rec(c)->batch_info, nullptr);
}

TEST_F(Finalize, EnginesDescriptorsAndTheDeviceTable) {
  cl_mem a = buffer(64), d = buffer(64);
  set(k_, 0, a);
  cl_batch_zrv b = batch("e");
  ASSERT_EQ(launch(b, k_, {64}), CL_SUCCESS);
  ASSERT_EQ(copy(b, a, d, 64, "edma"), CL_SUCCESS);
  ASSERT_EQ(copy(b, d, a, 64, "glsu", {}, nullptr, CL_DMA_GLSU), CL_SUCCESS);
  ASSERT_EQ(rtFinalizeBatch(b), CL_SUCCESS);
  _rt_batch* r = rec(b);
  // An entry holds the command type in the low 32 bits and the engine in the high 32 bits: 1 for
  // the kernel, 2 for the EDMA copy, 1 again for the GLSU copy. The constants are 64-bit because
  // shifting a 32-bit int by 32 is undefined.
  const std::vector<uint64_t> engines = {CL_COMMAND_NDRANGE_KERNEL | (1ull << 32), CL_COMMAND_COPY_BUFFER | (2ull << 32),
                                         CL_COMMAND_COPY_BUFFER | (1ull << 32)};
  EXPECT_EQ(r->cmd_engines, engines);
  // first->next is the second recorded command, the EDMA copy.
  auto* edma = static_cast<_rt_cmd_copy_buffer_universal*>(rtGetEventRecord(r->cmd_list->first->next->event)->args);
  // One entry for three commands: the GLSU copy adds none, and without events shared with other
  // batches there are no wait or wake descriptors around the EDMA one.
  EXPECT_EQ(r->dma_desc_info, std::vector<uint64_t>{reinterpret_cast<uintptr_t>(edma->edma_desc_info)});
  EXPECT_EQ(r->sync_flag, 0);
  EXPECT_TRUE(r->host_work.empty());
  EXPECT_EQ(r->batch_info->cmdNum(), 3u);
}

TEST_F(Finalize, HseDescriptorsArePresetAndBounded) {
  cl_mem a = buffer(64), d = buffer(64);
  set(k_, 0, a);
  // mid waits for an event of first, and last waits for an event of mid, so the copy in mid needs
  // both a wait and a wake descriptor. last is recorded before mid is finalized so that its
  // dependency is already known then.
  cl_batch_zrv first = batch("first"), mid = batch("mid"), last = batch("last");
  cl_event* e0 = ev();
  cl_event* e1 = ev();
  ASSERT_EQ(launch(first, k_, {64}, {}, "w", {}, e0), CL_SUCCESS);
  ASSERT_EQ(copy(mid, a, d, 64, "c", {*e0}, e1), CL_SUCCESS);
  ASSERT_EQ(launch(last, k_, {64}, {}, "z", {*e1}), CL_SUCCESS);
  ASSERT_EQ(rtFinalizeBatch(mid), CL_SUCCESS);
  auto* r = static_cast<_rt_cmd_copy_buffer_universal*>(rtGetEventRecord(*e1)->args);
  // Wait (18) and wake (17): the type word and byte, the count of the direction and 255 per entry.
  for (auto [desc, type] : {std::pair<edmaUnifyInfo*, uint32_t>{r->edma_hse_wait, 18}, {r->edma_hse_wake, 17}}) {
    ASSERT_NE(desc, nullptr);
    EXPECT_EQ(at<uint32_t>(desc->bytes, 0), type);
    EXPECT_EQ(desc->bytes[4], type);
    // One peer per direction: the kernel in first for the wait, the kernel in last for the wake.
    EXPECT_EQ(at<uint32_t>(desc->bytes, 6), 1u);
    EXPECT_EQ(at<uint32_t>(desc->bytes, 10), 255u);
  }
  // The order matters: wait for the peer, copy, then wake the next one.
  const std::vector<uint64_t> list = {reinterpret_cast<uintptr_t>(r->edma_hse_wait),
                                      reinterpret_cast<uintptr_t>(r->edma_desc_info),
                                      reinterpret_cast<uintptr_t>(r->edma_hse_wake)};
  EXPECT_EQ(rec(mid)->dma_desc_info, list);

  // 33 peers do not fit the descriptor's 32 ids.
  cl_batch_zrv many = batch("many"), waiter = batch("waiter");
  std::vector<cl_event> peers;
  // The 33 events come from a single batch, so the limit counts events and not the batches they
  // belong to.
  for (int i = 0; i < 33; ++i) {
    cl_event* p = ev();
    ASSERT_EQ(launch(many, k_, {64}, {}, ("p" + std::to_string(i)).c_str(), {}, p), CL_SUCCESS);
    peers.push_back(*p);
  }
  // The long wait list is accepted while recording; its length is checked when the descriptor is
  // preset.
  ASSERT_EQ(copy(waiter, a, d, 64, "w33", peers), CL_SUCCESS);
  LogCapture log;
  EXPECT_EQ(rtFinalizeBatch(waiter), CL_INVALID_VALUE);
  EXPECT_TRUE(log.has("[RT_ERROR][rtBranchCmdExecBatch] HSE preset: 33 wait ids do not fit an EDMA HSE descriptor (at "
                      "most 32).\n"))
      << log.dump();
  EXPECT_EQ(status(waiter), RT_BATCH_VALIDATE_FAILED);
}

TEST_F(Finalize, HostWorkRunsOnEveryRunAndStaysOutOfTheTable) {
  // A fill whose 2-byte pattern the EDMA cannot take, into every row of its range.
  std::vector<uint8_t> host(64, 0xEE);
  cl_mem h = hostBuffer(host);
  cl_batch_zrv b = batch("host");
  const uint8_t pattern[2] = {0xA1, 0xB2};
  ASSERT_EQ(fill(b, h, 8, 20, pattern, 2), CL_SUCCESS);
  ASSERT_EQ(rtFinalizeBatch(b), CL_SUCCESS);
  _rt_batch* r = rec(b);
  EXPECT_EQ(r->cmd_engines, std::vector<uint64_t>{CL_COMMAND_FILL_BUFFER});  // engine 0
  ASSERT_EQ(r->host_work.size(), 1u);
  EXPECT_EQ(r->batch_info, nullptr);  // nothing for the device
  EXPECT_EQ(r->sync_flag, 1);
  std::vector<uint8_t> want(64, 0xEE);
  // The pattern starts at the beginning of the range, not of the buffer: byte 8 gets 0xA1, byte 9
  // gets 0xB2, and byte 27, the last, gets 0xB2 since 19 % 2 is 1. Bytes 0 to 7 and 28 to 63 must
  // stay 0xEE.
  for (size_t i = 8; i < 28; ++i) want[i] = pattern[(i - 8) % 2];
  EXPECT_EQ(host, std::vector<uint8_t>(64, 0xEE));  // nothing happens at finalization
  for (int run = 0; run < 2; ++run) {
    ASSERT_EQ(rtRunBatchHostWork(r), CL_SUCCESS);
    EXPECT_EQ(host, want) << run;
    // Wipes the result so that the second pass proves the work ran again and was not used up by
    // the first.
    memset(host.data(), 0xEE, host.size());
  }

  // Beside a kernel: the kernel keeps its device command, the host copy has none.
  std::vector<uint8_t> src(64);
  for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<uint8_t>(i);
  // The source lies over host memory, which makes this copy host work, while dst is an ordinary
  // buffer read back through bytesOf.
  cl_mem hs = hostBuffer(src), dst = buffer(64);
  set(k_, 0, buffer(64));
  cl_batch_zrv m = batch("mixed");
  ASSERT_EQ(copy(m, hs, dst, 64, "in"), CL_SUCCESS);
  ASSERT_EQ(launch(m, k_, {64}), CL_SUCCESS);
  ASSERT_EQ(rtFinalizeBatch(m), CL_SUCCESS);
  ASSERT_NE(rec(m)->batch_info, nullptr);
  EXPECT_EQ(rec(m)->batch_info->cmdNum(), 1u);
  // The copy was recorded first, yet entry 0 belongs to the kernel, because host work takes no
  // slot in the table.
  EXPECT_EQ(rec(m)->batch_info->cmdTypes()[0], 0x11F0);
  ASSERT_EQ(rec(m)->host_work.size(), 1u);
  ASSERT_EQ(rtRunBatchHostWork(rec(m)), CL_SUCCESS);
  EXPECT_EQ(bytesOf(dst, 64), src);
}

TEST_F(Finalize, HostWorkCannotWaitForADeviceCommandOfItsBatch) {
  std::vector<uint8_t> host(64, 0);
  cl_mem h = hostBuffer(host), out = buffer(64);
  set(k_, 0, out);
  cl_batch_zrv b = batch("order");
  cl_event* k = ev();
  ASSERT_EQ(launch(b, k_, {64}, {}, "x", {}, k), CL_SUCCESS);
  // The dependency is accepted here and refused at finalization, where the message names the copy
  // by its label "out".
  ASSERT_EQ(copy(b, out, h, 64, "out", {*k}), CL_SUCCESS);
  LogCapture log;
  EXPECT_EQ(rtFinalizeBatch(b), CL_INVALID_OPERATION);
  EXPECT_TRUE(log.has("[RT_ERROR][rtBranchCmdExecBatch] out is done on the host and cannot wait for a device "
                      "command of its batch\n"))
      << log.dump();
  EXPECT_EQ(status(b), RT_BATCH_VALIDATE_FAILED);
}

TEST_F(Finalize, RelatedIdSum) {
  set(k_, 0, buffer(64));
  cl_batch_zrv a = batch("a"), b = batch("b");
  cl_event* ea = ev();
  ASSERT_EQ(launch(a, k_, {64}, {}, "x", {}, ea), CL_SUCCESS);
  ASSERT_EQ(launch(b, k_, {64}, {}, "y", {*ea}), CL_SUCCESS);
  ASSERT_EQ(rtFinalizeBatch(b), CL_SUCCESS);
  ASSERT_EQ(rtFinalizeBatch(a), CL_SUCCESS);
  // The sum depends on the direction of the dependency: b, which waits, expects 0x61 + 0x62 =
  // 0xC3, while a, which is waited for, expects 0x62.
  EXPECT_EQ(rec(b)->related_id_sum, 0x61u + 0x62u);
  EXPECT_EQ(rec(a)->related_id_sum, 0x62u);
}

TEST_F(Finalize, ModifyInformationAndArgumentIds) {
  prog_ = program({ozLayoutKernel("v3", {argOf("x", "int", 4, kTwInt), argOf("y", "int", 4, kTwInt),
                                         argOf("z", "int", 4, kTwInt)})});
  cl_kernel v = kernel(prog_, "v3");
  set(v, 0, int32_t{1});
  set(v, 1, int32_t{2});
  set(v, 2, int32_t{3});
  // The input/output flag is what turns io1 and io2 into batch arguments; the TCM buffer t lacks
  // it and gets a region but no id.
  cl_mem io1 = buffer(64, CL_MEM_READ_WRITE | CL_MEM_BATCH_INPUT_OUTPUT_ZRV);
  cl_mem io2 = buffer(128, CL_MEM_READ_WRITE | CL_MEM_BATCH_INPUT_OUTPUT_ZRV);
  cl_mem t = buffer(48, CL_MEM_READ_WRITE | CL_MEM_ALLOC_ON_IKU_TCM_ZRV);
  cl_batch_zrv b = batch("m");
  ASSERT_EQ(copy(b, io1, io2, 64, "c"), CL_SUCCESS);
  ASSERT_EQ(copy(b, io2, t, 48, "t"), CL_SUCCESS);
  ASSERT_EQ(launch(b, v, {64}), CL_SUCCESS);
  ASSERT_EQ(rtFinalizeBatch(b), CL_SUCCESS);
  _rt_batch* r = rec(b);
  const _rt_batch_buffer_info& bi = r->buffer_info;
  // One region per ring-buffer block.
  ASSERT_EQ(bi.ring_buffer_modify_info_list.size(), bi.ring_buffer_usage_info.size());
  for (size_t u = 0; u < bi.ring_buffer_usage_info.size(); ++u) {
    const rt_ring_buffer_usage_info& use = bi.ring_buffer_usage_info[u];
    ASSERT_EQ(bi.ring_buffer_modify_info_list[u].size(), use.blocks.size());
    for (size_t k = 0; k < use.blocks.size(); ++k) {
      const rt_batch_modify_info& m = bi.ring_buffer_modify_info_list[u][k];
      // A block is an offset and a length, and end is exclusive: offset 64 with length 32 gives pa
      // + 64 to pa + 96.
      EXPECT_EQ(m.begin, use.pa + use.blocks[k].first);
      EXPECT_EQ(m.end, m.begin + use.blocks[k].second);
      EXPECT_EQ(m.base, m.begin);
    }
  }
  // The IO buffers first (ids 0 and 1), then the three argument-table values (2, 3, 4).
  ASSERT_EQ(r->args.size(), 5u);
  // The sizes are those of the whole buffers, not of the copies: io2 counts 128 bytes although the
  // copies touch 64 and 48 of them.
  const std::vector<std::pair<cl_mem, uint64_t>> io = {{io1, 64}, {io2, 128}};
  for (uint32_t id = 0; id < 2; ++id) {
    const _rt_batch_arg_info& a = r->args.at(id);
    EXPECT_EQ(a.name, getBuf(io[id].first)->name) << id;
    EXPECT_EQ(a.size, io[id].second);
    EXPECT_EQ(a.type, RT_BATCH_ARG_TYPE_MEM);
    EXPECT_EQ(a.state, RT_BATCH_ARG_DEFAULT);
    EXPECT_EQ(a.value, nullptr);
    const rt_batch_modify_info& m = bi.arg_modify_info_list.at(id);
    EXPECT_EQ(m.begin, rtGetMemObjPA(getBuf(io[id].first)));
    EXPECT_EQ(m.end, m.begin + io[id].second);
    EXPECT_EQ(m.base, m.begin);
  }
  uint32_t flagged = 0;
  // io2 is used by two copies but must be flagged once, which keeps the total at 2.
  for (const rt_buffer_info& buf : bi.buffer_info_list) flagged += buf.is_arg;
  EXPECT_EQ(flagged, 2u);
  ASSERT_EQ(bi.argument_info_list.size(), 3u);
  for (uint32_t k = 0; k < 3; ++k) {
    const rt_argument_info& ai = bi.argument_info_list[k];
    EXPECT_EQ(ai.arg_id, 2 + k);
    const _rt_batch_arg_info& a = r->args.at(2 + k);
    EXPECT_EQ(a.name, ai.name);
    EXPECT_EQ(a.size, ai.size);
    EXPECT_EQ(a.type, 1u);
    EXPECT_EQ(a.state, RT_BATCH_ARG_DEFAULT);
    // A table value has no address range of its own at this point: it is found through its index
    // in argument_info_list, and end stays 0. Id 3, for example, leads to index 1.
    EXPECT_EQ(bi.arg_modify_info_list.at(2 + k).argument_info_index, k);
    EXPECT_EQ(bi.arg_modify_info_list.at(2 + k).end, 0u);
  }
  // The TCM buffer's region, with base 0.
  ASSERT_EQ(bi.tcm_modify_info_list.size(), 1u);
  EXPECT_EQ(bi.tcm_modify_info_list[0].begin, bi.tcm_info_list[0].pa);
  EXPECT_EQ(bi.tcm_modify_info_list[0].end, bi.tcm_info_list[0].pa + 48);
  EXPECT_EQ(bi.tcm_modify_info_list[0].base, 0u);
}

// A batch's recorded pattern binary goes back to the pattern library; one the library refuses
// stays recorded.
using FreePatternBinary = RunEnv;
TEST_F(FreePatternBinary, GoesBackToThePatternLibrary) {
  const uint64_t info[2] = {0x2222, 0};
  char* bin = nullptr;
  size_t size = 0;
  _rt_batch* b = recordBinary("recorded", 64, info, &bin, &size);
  ASSERT_NE(bin, nullptr);
  // A stack array the pattern library never handed out, so the library must refuse it. The refusal
  // has to leave the recorded pointer in place.
  char other[8] = {};
  b->pattern_bin = other;
  b->pattern_bin_size = sizeof other;
  LogCapture log;
  EXPECT_EQ(rtFreeBatchPatternBinary(b, false), CL_INVALID_BATCH_OBJECT_ZRV);
  EXPECT_TRUE(log.contains("PatternManager::ptFreePatternBinary failed")) << log.dump();
  EXPECT_EQ(b->pattern_bin, other);
  // Puts the real binary back so that the next call can return it to the library.
  b->pattern_bin = bin;
  b->pattern_bin_size = size;
  EXPECT_EQ(rtFreeBatchPatternBinary(b, true), CL_SUCCESS);
  EXPECT_EQ(b->pattern_bin, nullptr);
  EXPECT_EQ(b->pattern_bin_size, 0u);
  // The library took it: it no longer knows the pointer.
  EXPECT_FALSE(g_patternManager->ptFreePatternBinary(bin, false));
  // With no binary recorded any more, freeing again has nothing to do and succeeds.
  EXPECT_EQ(rtFreeBatchPatternBinary(b, false), CL_SUCCESS);
}

}  // namespace
