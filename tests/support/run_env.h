// Fixture of the run tests: batches in the state finalization leaves them in, groups of them
// enqueued on a queue through the runtime, and their runs on the engine stand-in's device model.
// A stand-alone EDMA copy batch is made the way finalization makes one (its descriptor filled by
// the copy executor, its descriptor and engine lists set); its run goes through the whole back
// end: preparation, the engine sub-command, the engine command with its stamp, the finish loop.
#pragma once

#include <gtest/gtest.h>

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include <CL/cl.h>
#include <CL/cl_ext_zrv.h>
#include <ozel_config_control.h>
#include <ozel_engine_control.h>

#include "backend_env.h"
#include "oz_dma_desc.h"
#include "oz_hal.h"
#include "oz_memory.h"
#include "oz_runtime.h"
#include "rt_batch.h"
#include "rt_batch_enqueue.h"
#include "rt_batch_group.h"
#include "rt_copy_setup.h"
#include "rt_device.h"
#include "rt_event.h"
#include "rt_handle.h"
#include "rt_mem.h"
#include "rt_pattern.h"
#include "oz_subcmd.h"
#include "rt_batch_finalize.h"
#include "zrv_vpu_engine.h"

class RunEnv : public BackendEnv {
 protected:
  void SetUp() override {
    BackendEnv::SetUp();
    ozEngineClearDeviceErrors();
    ozEngineClearCalls();
    cl_int err = 1;
    q = clCreateCommandQueue(ctx, dev, 0, &err);
    ASSERT_EQ(err, CL_SUCCESS);
  }
  void TearDown() override {
    if (q) {
      EXPECT_EQ(clFinish(q), CL_SUCCESS);
      EXPECT_EQ(clReleaseCommandQueue(q), CL_SUCCESS);
    }
    for (auto it = groups_.rbegin(); it != groups_.rend(); ++it) EXPECT_EQ(rtReleaseBatchGroup(*it), CL_SUCCESS);
    groups_.clear();
    ozEngineWaitDeviceIdle();
    BackendEnv::TearDown();
    if (!expect_device_errors_) {
      std::string all;
      for (const std::string& e : ozEngineDeviceErrors()) all += e + "\n";
      EXPECT_TRUE(all.empty()) << all;
    }
  }

  // A batch of one EDMA copy of size bytes, finalized by hand: the descriptor the back end
  // allocates, filled by the copy executor; the batch's descriptor and engine lists.
  cl_batch_zrv edmaBatch(const char* name, cl_mem src, cl_mem dst, size_t size, size_t src_off = 0,
                         size_t dst_off = 0) {
    cl_batch_zrv b = batch(name);
    const cl_copy_buffer_desc_zrv d{CL_COPY_CMD_DESC_COPY_BUF_ZRV, CL_DMA_EDMA, src, dst, src_off, dst_off, size};
    EXPECT_EQ(rtBatchCopyBufferAdvance(b, CL_COMMAND_COPY_BUFFER, &d, 0, nullptr, nullptr, nullptr), CL_SUCCESS);
    _rt_batch* r = rec(b);
    _rt_event* e = rtGetEventRecord(r->cmd_list->last->event);
    auto* c = static_cast<_rt_cmd_copy_buffer_universal*>(e->args);
    ozAllocDmaDesc(c, e);
    uint32_t engine = 99;
    bool sync = false;
    EXPECT_EQ(rtCopyFamilyEntry(e->cmd_type)->exec(dev, rtGetDevice(dev)->info, e, engine, sync), CL_SUCCESS);
    EXPECT_EQ(engine, static_cast<uint32_t>(OZ_IKU_KRX_EDMA));
    r->dma_desc_info.push_back(reinterpret_cast<uintptr_t>(c->edma_desc_info));
    r->cmd_engines.push_back(CL_COMMAND_COPY_BUFFER | (uint64_t{engine} << 32));
    r->sync_flag = static_cast<uint8_t>(r->sync_flag | (sync ? 1 : 0));
    r->scheduler.validate_status = RT_BATCH_VALIDATE_FINALIZED;
    return b;
  }
  // Finalizes a recorded batch for its runs: the device operations in finalization's order, then
  // the lists finalization keeps for the run (each command's engine, the stand-alone EDMA
  // descriptors, the synchronous flag).
  cl_int finalizeForRun(cl_batch_zrv b) {
    cl_int rc = generate(b);
    if (rc == CL_SUCCESS) rc = prepareExec(b);
    _rt_batch* r = rec(b);
    for (_rt_batch_opted_cmd_node* n : rc == CL_SUCCESS ? nodes(b) : std::vector<_rt_batch_opted_cmd_node*>{}) {
      if (n->cmd_type == RT_OPTED_CMD_HSE_DUMMY || !n->batch_cmd_node) continue;
      _rt_event* ev = rtGetEventRecord(static_cast<_rt_batch_cmd_node*>(n->batch_cmd_node)->event);
      uint32_t engine = 15;
      bool sync = false;
      if (n->cmd_type == CL_COMMAND_NDRANGE_KERNEL) {
        rc = rtCmdEventKernel(dev, rtGetDevice(dev)->info, ev, engine, sync);
      } else {
        auto* c = static_cast<_rt_cmd_copy_buffer_universal*>(ev->args);
        ozAllocDmaDesc(c, ev);
        rc = rtCopyFamilyEntry(ev->cmd_type)->exec(dev, rtGetDevice(dev)->info, ev, engine, sync);
        if (rc == CL_SUCCESS && engine == OZ_IKU_KRX_EDMA && c->dma_type == CL_DMA_EDMA)
          r->dma_desc_info.push_back(reinterpret_cast<uintptr_t>(c->edma_desc_info));
      }
      if (rc != CL_SUCCESS) return rc;
      r->cmd_engines.push_back(ev->cmd_type | (uint64_t{engine} << 32));
      if (sync) r->sync_flag = 1;
    }
    if (rc == CL_SUCCESS) rc = prepareBatch(b);
    if (rc == CL_SUCCESS) r->scheduler.validate_status = RT_BATCH_VALIDATE_FINALIZED;
    return rc;
  }
  // A kernel whose code runs the named host function, with the argument layout its build record
  // carries; its code padded to code_size bytes when that is larger, its constant pool cpool, the
  // layout words of its record l.
  cl_kernel hostKernel(const std::string& name, const std::vector<ozfix::ArgDesc>& args, size_t code_size = 0,
                       ozfix::Bytes cpool = {}, const OzTableLayout& l = OzTableLayout()) {
    OzHostKernelLayout layout;
    layout.header_size = l.header;
    layout.body_size = l.body;
    for (const ozfix::ArgDesc& a : args) layout.args.push_back({a.type_word, a.size, a.value});
    ozfix::KernelDesc kd = ozLayoutKernel(name, args, l, std::move(cpool));
    kd.code = ozHostKernelCode(name.c_str(), &layout);
    if (kd.code.size() < code_size) kd.code.resize(code_size, 0);
    return kernel(program({kd}), name.c_str());
  }
  // The vector add c = a + b over ints of host_vadd.h (a test that uses it includes that header),
  // its record laid out by l.
  cl_kernel vaddKernel(const OzTableLayout& l = OzTableLayout()) {
    return hostKernel("oztest_vadd", {argOf("a", "int*", 8, kTwGlobalPtr), argOf("b", "int*", 8, kTwGlobalPtr),
                                      argOf("c", "int*", 8, kTwGlobalPtr)},
                      0, {}, l);
  }
  // The same with its three buffers set.
  cl_kernel vadd(cl_mem a, cl_mem b, cl_mem c) {
    cl_kernel k = vaddKernel();
    set(k, 0, a);
    set(k, 1, b);
    set(k, 2, c);
    return k;
  }
  // A finalized batch whose every command is done on the host.
  cl_batch_zrv hostBatch(const char* name) {
    cl_batch_zrv b = batch(name);
    rec(b)->cmd_engines.push_back(CL_COMMAND_COPY_BUFFER);
    rec(b)->scheduler.validate_status = RT_BATCH_VALIDATE_FINALIZED;
    return b;
  }

  // The binary the pattern library records from an EDMA copy batch's sub-command (its buffers
  // recorded with their bytes, as buffers of the given kind), handed out to the caller; the
  // recorded batch is returned.
  _rt_batch* recordBinary(const char* batch_name, size_t size, const uint64_t (&info)[2], char** bin,
                          size_t* bin_size, uint32_t kind = 3) {
    cl_mem src = buffer(size), dst = buffer(size);
    _rt_batch* b = rec(edmaBatch(batch_name, src, dst, size));
    EXPECT_EQ(ozGenEDMASubCmd(b), CL_SUCCESS);
    auto described = [kind](cl_mem m, const char* n) {
      PatternBufferInfo p;
      p.address = ozDevMemGetVa(static_cast<OzDevMem*>(rtMemRecord(m)->dev_mem));
      p.name = n;
      p.size = static_cast<uint32_t>(rtMemRecord(m)->size);
      p.kind = kind;
      return p;
    };
    EXPECT_TRUE(g_patternManager->setPatternInformation(info, sizeof info));
    EXPECT_TRUE(g_patternManager->StartRecord());
    g_patternManager->setPatternBufferInfo({described(src, "src"), described(dst, "dst")});
    EXPECT_TRUE(g_patternManager->EndRecord(g_ozel_edmaEngine, b->subcmd.toRawPtr(), IKUSYS_DEVICE_EDMA,
                                            {{IKUSYS_SUBCMD_PARAM_5, 1}}));
    EXPECT_TRUE(g_patternManager->ptGetPatternBinary(*bin, *bin_size));
    EXPECT_EQ(rtFreeBatchSubcmd(b), CL_SUCCESS);
    return b;
  }
  // A pattern made by pattern creation from such a binary. Released by the test. With kind 1
  // (IO_Buffer) the two buffers are the pattern's memory arguments 0 and 1.
  cl_batch_zrv pattern(const char* name, size_t size, uint32_t kind = 3) {
    const uint64_t info[2] = {0x1111, 0};
    char* bin = nullptr;
    size_t bin_size = 0;
    recordBinary((std::string(name) + "_recorded").c_str(), size, info, &bin, &bin_size, kind);
    int err = 1;
    cl_batch_zrv p = rtCreatePattern(ctx, bin_size, bin, name, &err);
    EXPECT_EQ(err, CL_SUCCESS);
    EXPECT_TRUE(g_patternManager->ptFreePatternBinary(bin, false));
    return p;
  }
  // What clReleaseBatchZRV does with a pattern.
  void releasePattern(cl_batch_zrv pattern) {
    EXPECT_EQ(rtReleasePatternImplicitBatchGroup(pattern), CL_SUCCESS);
    EXPECT_EQ(rtReleasePattern(pattern), CL_SUCCESS);
  }
  cl_event addPattern(cl_batch_group_zrv g, cl_batch_zrv pattern, std::vector<cl_event> waits = {}) {
    cl_event ev = nullptr;
    EXPECT_EQ(rtAddPatternToBatchGroup(g, pattern, static_cast<uint32_t>(waits.size()),
                                       waits.empty() ? nullptr : waits.data(), &ev),
              CL_SUCCESS);
    if (ev) {
      EXPECT_EQ(rtReleaseBatchGroupEvent(ev), CL_SUCCESS);
    }
    return ev;
  }

  cl_batch_group_zrv group(const char* name = "group") {
    cl_int err = 1;
    cl_batch_group_zrv g = rtCreateBatchGroup(ctx, name, nullptr, &err);
    EXPECT_EQ(err, CL_SUCCESS) << name;
    if (g) groups_.push_back(g);
    return g;
  }
  void releasedGroup(cl_batch_group_zrv g) { ozForget(groups_, g); }
  cl_event add(cl_batch_group_zrv g, cl_batch_zrv b, std::vector<cl_event> waits = {}) {
    cl_event ev = nullptr;
    EXPECT_EQ(rtAddBatchToBatchGroup(g, b, static_cast<uint32_t>(waits.size()), waits.empty() ? nullptr : waits.data(),
                                     &ev),
              CL_SUCCESS);
    // The group keeps the event; the test uses it while the group lives.
    if (ev) {
      EXPECT_EQ(rtReleaseBatchGroupEvent(ev), CL_SUCCESS);
    }
    return ev;
  }
  // A group of the given batches, each after the one before when chained, finalized.
  cl_batch_group_zrv groupOf(std::vector<cl_batch_zrv> batches, bool chained = false, const char* name = "group") {
    cl_batch_group_zrv g = group(name);
    cl_event prev = nullptr;
    for (cl_batch_zrv b : batches) prev = add(g, b, chained && prev ? std::vector<cl_event>{prev} : std::vector<cl_event>{});
    EXPECT_EQ(rtFinalizeBatchGroup(g), CL_SUCCESS);
    return g;
  }
  cl_int enqueue(cl_batch_group_zrv g, cl_event* ev = nullptr, std::vector<cl_event> waits = {}) {
    return rtEnqueueBatchGroup(q, g, static_cast<uint32_t>(waits.size()), waits.empty() ? nullptr : waits.data(), ev,
                               0);
  }

  // Bytes of a buffer as the application reads them, and written the same way.
  // Enqueues the group and waits: the enqueue's failure, else the run's final status.
  cl_int runAndWait(cl_batch_group_zrv g) {
    cl_event ev = nullptr;
    cl_int rc = enqueue(g, &ev);
    if (rc != CL_SUCCESS) return rc;
    clWaitForEvents(1, &ev);
    const cl_int s = status(ev);
    EXPECT_EQ(clReleaseEvent(ev), CL_SUCCESS);
    return s;
  }
  std::vector<uint8_t> read(cl_mem m, size_t n, size_t offset = 0) {
    std::vector<uint8_t> v(n, 0);
    EXPECT_EQ(clEnqueueReadBuffer(q, m, CL_TRUE, offset, n, v.data(), 0, nullptr, nullptr), CL_SUCCESS);
    return v;
  }
  void write(cl_mem m, const std::vector<uint8_t>& v, size_t offset = 0) {
    EXPECT_EQ(clEnqueueWriteBuffer(q, m, CL_TRUE, offset, v.size(), v.data(), 0, nullptr, nullptr), CL_SUCCESS);
  }
  static cl_int status(cl_event ev) {
    cl_int s = 1;
    EXPECT_EQ(clGetEventInfo(ev, CL_EVENT_COMMAND_EXECUTION_STATUS, sizeof s, &s, nullptr), CL_SUCCESS);
    return s;
  }
  static cl_uint groupRefs(cl_batch_group_zrv g) { return rtGetBatchGroup(g)->ref_cnt; }
  static cl_uint batchRefs(cl_batch_zrv b) { return rtGetBatch(b)->ref_cnt; }
  // n little-endian int32 values start, start + step, ...
  static std::vector<uint8_t> ints(size_t n, int32_t start, int32_t step) {
    std::vector<uint8_t> v(n * 4);
    for (size_t i = 0; i < n; ++i) {
      const int32_t x = start + step * static_cast<int32_t>(i);
      memcpy(v.data() + 4 * i, &x, 4);
    }
    return v;
  }
  static std::vector<uint8_t> bytes(size_t n, uint8_t seed = 1) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 13 + seed);
    return v;
  }
  static uint32_t liveGroupStates() { return static_cast<uint32_t>(pCLGbl->batch_group_map.size()); }

  cl_command_queue q = nullptr;
  bool expect_device_errors_ = false;
  std::vector<cl_batch_group_zrv> groups_;
};
