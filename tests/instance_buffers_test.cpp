// An instance's own copies of a batch's argument-table and private-memory ring blocks, every
// recorded address moved into them, and the run's memory as the pattern library is told of it.
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <mutex>
#include <string>
#include <vector>

#include "engine_calls.h"
#include "log_capture.h"
#include "oz_hal.h"
#include "oz_instance_buffers.h"
#include "oz_instance_prep.h"
#include "oz_ringbuf.h"
#include "oz_runtime.h"
#include "run_env.h"
#include "zrv_vpu_engine.h"

namespace {

// c[i] = a[i] + 1
OZ_HOST_KERNEL void ozbuf_inc(void* const* args, const uint32_t*, uint32_t n, const size_t* gid, const size_t*,
                              const size_t*, const size_t*, const size_t*) {
  if (n != 2) return;
  static_cast<int32_t*>(args[1])[gid[0]] = static_cast<const int32_t*>(args[0])[gid[0]] + 1;
}

uint32_t word(const uint8_t* at) {
  uint32_t v = 0;
  memcpy(&v, at, 4);
  return v;
}

// The argument-table address field of the first kernel of a batch's device table.
uint8_t* argTableField(_rt_batch* b) {
  auto* k = static_cast<_Ozel_KnlInfo*>(b->batch_info->cmdInfos()[0]);
  return k->bytes + oz_tab::knl::arg_tbls_mem[0].offset;
}

class InstanceBuffers : public RunEnv {
 protected:
  // A finalized batch of one kernel launch: its argument table and private memory in their rings.
  cl_batch_zrv kernelBatch(const char* name, cl_mem* in, cl_mem* out) {
    cl_kernel k = hostKernel("ozbuf_inc", {argOf("a", "int*", 8, kTwGlobalPtr), argOf("c", "int*", 8, kTwGlobalPtr)});
    *in = buffer(64 * 4);
    *out = buffer(64 * 4);
    set(k, 0, *in);
    set(k, 1, *out);
    cl_batch_zrv b = batch(name);
    EXPECT_EQ(launch(b, k, {64}), CL_SUCCESS);
    EXPECT_EQ(finalizeForRun(b), CL_SUCCESS);
    return b;
  }
  // The regions finalization records for a batch's ring blocks, with the kernel's argument-table
  // field as a place of the block it points into.
  static void recordArgTableField(_rt_batch* b) {
    _rt_batch_buffer_info& bi = b->buffer_info;
    bi.ring_buffer_modify_info_list.clear();
    uint8_t* field = argTableField(b);
    const uint64_t value = word(field);
    for (const rt_ring_buffer_usage_info& u : bi.ring_buffer_usage_info) {
      std::vector<rt_batch_modify_info> regions;
      for (const auto& block : u.blocks) {
        rt_batch_modify_info r;
        r.begin = u.pa + block.first;
        r.end = r.begin + block.second;
        r.base = r.begin;
        if (value >= r.begin && value < r.end) r.places.push_back({"arg_tbls_mem[0]", field, 4, value - r.begin});
        regions.push_back(r);
      }
      bi.ring_buffer_modify_info_list.push_back(regions);
    }
  }
  static const rt_ring_buffer_usage_info* usageIn(const _rt_batch_buffer_info& bi, uint32_t slot) {
    for (const rt_ring_buffer_usage_info& u : bi.ring_buffer_usage_info)
      if (u.ring_buffer == pCLGbl->ring_buf[slot]) return &u;
    return nullptr;
  }
};

TEST_F(InstanceBuffers, EachInstanceGetsItsOwnBlocksWithEveryAddressMovedIntoThem) {
  cl_mem in, out;
  _rt_batch* b = rec(kernelBatch("k", &in, &out));
  recordArgTableField(b);
  const rt_ring_buffer_usage_info* src = usageIn(b->buffer_info, OZ_RING_ARGUMENT_TBL);
  ASSERT_NE(src, nullptr);
  ASSERT_NE(usageIn(b->buffer_info, OZ_RING_PRIVATE_MEMORY), nullptr);
  const uint32_t original = word(argTableField(b));
  const std::vector<uint32_t> replace = b->buffer_info.buf_dup_info.replace_list;
  ASSERT_FALSE(replace.empty());  // the two buffer addresses in the table

  _rt_batch_buffer_info one, two;
  int err = 1;
  ASSERT_TRUE(_ozDupRingBuffer(b, one, err));
  EXPECT_EQ(err, CL_SUCCESS);
  const uint32_t first = word(argTableField(b));
  ASSERT_TRUE(_ozDupRingBuffer(b, two, err));
  const uint32_t second = word(argTableField(b));
  EXPECT_NE(first, original);
  EXPECT_NE(second, first);

  for (_rt_batch_buffer_info* d : {&one, &two}) {
    const rt_ring_buffer_usage_info* copy = usageIn(*d, OZ_RING_ARGUMENT_TBL);
    ASSERT_NE(copy, nullptr);
    ASSERT_EQ(copy->blocks.size(), src->blocks.size());
    ASSERT_NE(usageIn(*d, OZ_RING_PRIVATE_MEMORY), nullptr);
    EXPECT_EQ(usageIn(*d, OZ_RING_CONST_POOL), nullptr);  // shared, never copied
  }
  // The field points at the same place of the last copy as it did in the batch's block, and the
  // copy holds the same bytes; the table's relocation list names the same words in the copy.
  const uint64_t block = src->blocks[0].first, len = src->blocks[0].second;
  const uint64_t off_in_block = original - (src->pa + block);
  const uint64_t copy_start = src->base + (second - src->pa) - off_in_block;
  EXPECT_EQ(memcmp(reinterpret_cast<void*>(static_cast<uintptr_t>(copy_start)),
                   reinterpret_cast<void*>(static_cast<uintptr_t>(src->base + block)), len),
            0);
  const std::vector<uint32_t>& moved = b->batch_info->replaceList();
  ASSERT_EQ(moved.size(), replace.size());
  for (size_t k = 0; k < replace.size(); ++k) EXPECT_EQ(moved[k], replace[k] + (second - original)) << k;
  ozRingBufRelease(one);
  ozRingBufRelease(two);
}

TEST_F(InstanceBuffers, TwoInstancesOfOneKernelBatchRunWithTablesOfTheirOwn) {
  cl_mem in, out;
  cl_batch_zrv batch_ = kernelBatch("k", &in, &out);
  _rt_batch* b = rec(batch_);
  recordArgTableField(b);
  std::vector<uint8_t> v(64 * 4);
  for (int32_t i = 0; i < 64; ++i) memcpy(v.data() + 4 * i, &i, 4);
  write(in, v);
  const uint32_t original = word(argTableField(b));
  cl_batch_group_zrv g = groupOf({batch_, batch_}, true);

  // What each sub-command was filled from: the table field at the moment of its fill.
  static std::mutex m;
  static std::vector<uint32_t> seen;
  static uint8_t* field = nullptr;
  field = argTableField(b);
  seen.clear();
  ozEngineSetCallHook([](const OzEngineCall& call) {
    if (call.op != "fillDesc") return;
    std::lock_guard<std::mutex> lock(m);
    seen.push_back(word(field));
  });
  cl_event ev = nullptr;
  ASSERT_EQ(enqueue(g, &ev), CL_SUCCESS);
  ASSERT_EQ(clWaitForEvents(1, &ev), CL_SUCCESS);
  ozEngineSetCallHook(nullptr);
  EXPECT_EQ(status(ev), CL_COMPLETE);
  EXPECT_EQ(clReleaseEvent(ev), CL_SUCCESS);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_NE(seen[0], original);
  EXPECT_NE(seen[1], original);
  EXPECT_NE(seen[0], seen[1]);
  const std::vector<uint8_t> got = read(out, 64 * 4);
  for (int32_t i = 0; i < 64; ++i) EXPECT_EQ(static_cast<int32_t>(word(got.data() + 4 * i)), i + 1) << i;
}

TEST_F(InstanceBuffers, BlocksOfSharedRingsAreNotCopied) {
  cl_mem src = buffer(16), dst = buffer(16);
  _rt_batch* b = rec(edmaBatch("copy", src, dst, 16));
  ASSERT_NE(ozRingBufAcquire(pCLGbl->ring_buf[OZ_RING_CONST_POOL], 256, 128, b->buffer_info), 0u);
  _rt_batch_buffer_info d;
  int err = 1;
  EXPECT_FALSE(_ozDupRingBuffer(b, d, err));
  EXPECT_EQ(err, CL_SUCCESS);
  EXPECT_TRUE(d.ring_buffer_usage_info.empty());
}

TEST_F(InstanceBuffers, ARingWithoutRoomFailsTheInstanceWithItsCode) {
  cl_mem in, out;
  _rt_batch* b = rec(kernelBatch("k", &in, &out));
  struct Case {
    uint32_t slot;
    cl_int code;
  } const cases[] = {{OZ_RING_ARGUMENT_TBL, CL_OUT_OF_ARGTBL_RING_BUFFER_RESOURCES_ZRV},
                     {OZ_RING_PRIVATE_MEMORY, CL_OUT_OF_PRIVATE_RING_BUFFER_RESOURCES_ZRV}};
  for (const Case& k : cases) {
    // Another owner takes all the ring has left.
    _rt_batch_buffer_info hog;
    OzRingBuf* rb = pCLGbl->ring_buf[k.slot];
    for (uint32_t size = rb->size; size >= 128; size /= 2)
      while (ozRingBufAcquire(rb, size - 64, 128, hog) != 0) {
      }
    _rt_batch_buffer_info d;
    int err = 0;
    LogCapture quiet(0);
    EXPECT_FALSE(_ozDupRingBuffer(b, d, err));
    EXPECT_EQ(err, k.code) << k.slot;
    ozRingBufRelease(d);
    ozRingBufRelease(hog);
  }
}

TEST_F(InstanceBuffers, TheRunsBuffersAreReportedOnceEachWithTheirKinds) {
  cl_mem m = buffer(128);
  ASSERT_EQ(clEnqueueWriteBuffer(q, m, CL_TRUE, 0, 4, "abcd", 0, nullptr, nullptr), CL_SUCCESS);
  rt_batch_arg_map args;
  for (uint32_t id : {0u, 1u}) {
    args[id].name = "io";
    ASSERT_EQ(clRetainMemObject(m), CL_SUCCESS);
    args[id].setMem(m);
  }
  args[2].name = "none";
  args[2].setMem(nullptr);
  auto entry = [](uint64_t va, const char* name, uint32_t kind, bool arg, uint32_t id) {
    rt_buffer_info b;
    b.va = va;
    b.name = name;
    b.size = 64;
    b.kind = kind;
    b.is_arg = arg;
    b.arg_id = id;
    return b;
  };
  // Prepared device memory for m, as a run's argument preparation leaves it.
  ASSERT_EQ(_ozCheckAndSetupArgMemPtr(args, dev), CL_SUCCESS);
  const std::vector<rt_buffer_info> list = {entry(0x5000, "code", 3, false, 0), entry(0x5000, "again", 3, false, 0),
                                            entry(0x6000, "io0", 1, true, 0),   entry(0x6000, "io1", 1, true, 1),
                                            entry(0x7000, "null", 1, true, 2)};
  rt_tcm_info t, shared;
  t.name = "t";
  t.size = 64;
  t.last_patched = 0x2000100;
  shared = t;
  shared.name = "s";
  shared.shared = 1;
  LogCapture log(0x11);
  ozEngineClearCalls();
  _ozSendPatternBufferInformation(list, args, {t, shared}, RT_SEND_BUFFER_ORDINARY);
  // A repeated address is logged and sent again; the object bound twice goes once, with its own
  // name and size; the NULL argument not at all; then the TCM buffers, kinds 5 and 6.
  const std::string obj = android_string_format(
      "0x%llx, %s, 128, 1", static_cast<unsigned long long>(ozDevMemGetVa(static_cast<OzDevMem*>(rtMemRecord(m)->dev_mem))),
      rtMemRecord(m)->name);
  EXPECT_EQ(ozEngineCallTexts(), std::vector<std::string>{"PatternManager::setPatternBufferInfo({0x5000, code, 64, 3}, "
                                                          "{0x5000, again, 64, 3}, {" + obj +
                                                          "}, {0x2000100, t, 64, 5}, {0x2000100, s, 64, 6})"});
  EXPECT_TRUE(log.has("[RT_ERROR][_ozCheckBufferPAList] buffer should not exist\n")) << log.dump();
  // The object bound twice goes once; the NULL argument not at all.
  EXPECT_EQ(log.count(android_string_format(
                "[RT_INFO] Modify Info: skip send buffer(%s) information to pattern, is same buffer or NULL(0)\n",
                rtMemRecord(m)->name)),
            1u)
      << log.dump();
  EXPECT_TRUE(log.has("[RT_INFO] Modify Info: skip send buffer(NULL buffer) information to pattern, is same buffer or "
                      "NULL(0)\n"));

  // Debug and print buffers, sent on every run.
  rt_buffer_info dbg = entry(0x8000, "kernel_debug_k_1", 4, false, 0), print = entry(0x9000, "print", 4, false, 0);
  dbg.debug_kind = RT_BUFFER_DEBUG;
  print.debug_kind = RT_BUFFER_DEBUG_PRINT;
  print.cpool_base = 0x100;
  print.cpool_addr = 0x180;
  print.cpool_size = 32;
  dbg.graph_id = 3;
  ozEngineClearCalls();
  _ozSendPatternBufferInformation({list[0], dbg, print}, args, {t}, RT_SEND_BUFFER_DEBUG);
  EXPECT_EQ(ozEngineCallTexts(), std::vector<std::string>{"PatternManager::setPatternBufferInfo({0x8000, "
                                                          "kernel_debug_k_1, 64, 4}, {0x9000, print, 64, 4})"});
  const PatternBufferInfo* d = nullptr;
  const PatternBufferInfo* p = nullptr;
  const std::vector<PatternBufferInfo>& known = g_patternManager->bufferInfos();
  for (const PatternBufferInfo& x : known) {
    if (x.name == "kernel_debug_k_1") d = &x;
    if (x.name == "print") p = &x;
  }
  ASSERT_TRUE(d && p);
  EXPECT_EQ(d->debug_kind, 1u);
  EXPECT_EQ(d->graph_id, 3u);
  EXPECT_EQ(d->debug_flag, 1u);
  EXPECT_EQ(d->cpool_addr, 0u);
  EXPECT_EQ(p->debug_kind, 2u);
  EXPECT_EQ(p->cpool_base, 0x100u);
  EXPECT_EQ(p->cpool_addr, 0x180u);
  EXPECT_EQ(p->cpool_size, 32u);
  for (auto& a : args) {
    if (a.second.arg_need_release) {
      EXPECT_EQ(clReleaseMemObject(m), CL_SUCCESS);
    }
  }
}

TEST_F(InstanceBuffers, PatternCaptureReportsRingUseAndArgumentLayout) {
  cl_mem in, out;
  cl_batch_zrv batch_ = kernelBatch("k", &in, &out);
  rt_argument_info a;
  a.base = pCLGbl->ring_buf[OZ_RING_ARGUMENT_TBL]->base;
  a.name = "k:n";
  a.size = 4;
  a.copies = {{0, 256, 4}};
  rec(batch_)->buffer_info.argument_info_list = {a};
  cl_batch_group_zrv g = groupOf({batch_});
  ozCfgSetU32(CFG_KEY_PATTERN_CAPTURE, 1);
  ozEngineClearCalls();
  cl_event ev = nullptr;
  ASSERT_EQ(enqueue(g, &ev), CL_SUCCESS);
  ASSERT_EQ(clWaitForEvents(1, &ev), CL_SUCCESS);
  EXPECT_EQ(clReleaseEvent(ev), CL_SUCCESS);
  ozCfgClear(CFG_KEY_PATTERN_CAPTURE);
  size_t usage = 0, args = 0, buffers = 0;
  for (const std::string& c : ozEngineCallTexts()) {
    usage += c.find("PatternManager::setMemUsageAmount(") == 0;
    args += c.find("PatternManager::setKernelArgInfo(") == 0;
    buffers += c.find("PatternManager::setPatternBufferInfo(") == 0;
  }
  // The shared rings' blocks of the batch and the run's own copies of the others.
  EXPECT_GE(usage, 2u);
  EXPECT_EQ(args, 1u);
  EXPECT_EQ(buffers, 2u);  // ordinary buffers, then debug buffers
}

}  // namespace
