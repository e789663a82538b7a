// The copy-command record and its operands: the record, references by mask and operation,
// operand shapes with their pitch rules and overflow checks, bounds, offsets and device
// addresses, DMA suitability, and the executors' frame.
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include <ozel_engine_control.h>

#include "batch_env.h"
#include "kernel_env.h"
#include "log_capture.h"
#include "oz_memory.h"
#include "rt_copy_cmd.h"
#include "rt_copy_setup.h"
#include "rt_device.h"
#include "rt_enqueue.h"
#include "rt_event.h"
#include "rt_lom_range.h"
#include "rt_mem.h"

namespace {

// The tests build operand shapes by hand and call the runtime's internal functions directly.
// Nothing recorded on b_ is finalized or enqueued, so the checks see the result of a single call.
class CopyOperands : public BatchEnv {
 protected:
  // The batch is created after the base set-up has run, so each test starts with a fresh one.
  void SetUp() override {
    BatchEnv::SetUp();
    b_ = batch("ops");
  }
  // The zero initialization leaves region and pitch at 0, so the shape stands for a flat run of
  // size bytes at offset. The type tag is taken from the caller and not read from the object, so a
  // test must pass the tag that belongs to the buffer: TCM, LOM range or plain memory object.
  static _rt_cmd_buffer_shape_info shapeOf(cl_mem m, uint32_t type, uint64_t offset, uint64_t size) {
    _rt_cmd_buffer_shape_info s{};
    s.mem = m;
    s.type = type;
    s.offset = offset;
    s.size = size;
    return s;
  }
  _cl_device* devInfo() { return rtGetDevice(device_)->info; }

  cl_batch_zrv b_ = nullptr;
};

TEST_F(CopyOperands, RecordShapesAndMasks) {
  // Zero sources and zero destinations are a valid request and still yield a record.
  _rt_cmd_copy_buffer_universal* r = rtCreateCopyBufferRtDesc(0, 0);
  ASSERT_NE(r, nullptr);
  // All mask bits start set, so an operand is left out of the reference counting only when a
  // caller clears its bit, as the next test does.
  EXPECT_EQ(r->src_mask, 0xFF);
  EXPECT_EQ(r->dst_mask, 0xFF);
  EXPECT_NE(r->rt_src_buf, nullptr);  // at least one source entry
  EXPECT_EQ(r->num_src, 0u);
  EXPECT_EQ(r->param, nullptr);
  EXPECT_EQ(r->filled, 0);
  EXPECT_EQ(r->dma_type, 0);
  // No reference was retained through the record, so freeing it without a release step is enough.
  rtMemFreeCopyBufferRtDesc(r);
}

TEST_F(CopyOperands, ReferencesFollowTheMasks) {
  // A new buffer counts one reference. Below, 2 therefore means the record retained it and 1 that
  // it was skipped or given back.
  cl_mem a = buffer(64), b = buffer(64), c = buffer(64);
  _rt_cmd_copy_buffer_universal* r = rtCreateCopyBufferRtDesc(2, 1);
  r->rt_src_buf[0] = shapeOf(a, HDL_TYPE_MEM_OBJ, 0, 8);
  r->rt_src_buf[1] = shapeOf(b, HDL_TYPE_MEM_OBJ, 0, 8);
  r->rt_dst_buf[0] = shapeOf(c, HDL_TYPE_MEM_OBJ, 0, 8);
  // Only bit 0 is set, so a is retained and b is not. The destination mask keeps its initial 0xFF,
  // so c is retained too.
  r->src_mask = 0x1;  // source 1 unused
  EXPECT_EQ(rtOperandCopyBuffer(r, sizeof *r, RT_OPERAND_RETAIN), CL_SUCCESS);
  EXPECT_EQ(memRefs(a), 2u);
  EXPECT_EQ(memRefs(b), 1u);
  EXPECT_EQ(memRefs(c), 2u);
  LogCapture log;
  // The value 3 is refused as an operation. The refused calls here must leave the counts alone,
  // which the final counts of 1 for a and c confirm.
  EXPECT_EQ(rtOperandCopyBuffer(r, sizeof *r, 3), CL_INVALID_OPERAND_OP_ZRV);
  EXPECT_EQ(rtOperandCopyBuffer(nullptr, sizeof *r, RT_OPERAND_RETAIN), CL_INVALID_VALUE);
  EXPECT_TRUE(log.has("[RT_ERROR][rtOperandBuffers] rt_desc == NULL.\n")) << log.dump();
  // The size is compared for equality with the record type, so being one byte short is enough for
  // a refusal.
  EXPECT_EQ(rtOperandCopyBuffer(r, sizeof *r - 1, RT_OPERAND_RETAIN), CL_INVALID_VALUE);
  EXPECT_TRUE(log.has(android_string_format("[RT_ERROR][rtOperandBuffers] args_size %zu != sizeof(T) %zu.\n",
                                            sizeof *r - 1, sizeof *r)))
      << log.dump();
  // This drops the references chosen by the same masks and then frees the record, so r must not be
  // used afterwards.
  EXPECT_EQ(rtOperandCopyBuffer(r, sizeof *r, RT_OPERAND_RELEASE_AND_FREE), CL_SUCCESS);
  EXPECT_EQ(memRefs(a), 1u);
  EXPECT_EQ(memRefs(c), 1u);
}

// A retain that fails part-way gives back what it took: the record holds all or nothing.
TEST_F(CopyOperands, FailedRetainTakesNothing) {
  cl_mem a = buffer(64);
  // The object carries a sampler's type tag, so the destination fails the memory object check
  // although its shape below claims HDL_TYPE_MEM_OBJ.
  FakeObject not_mem(HDL_TYPE_SAMPLER);
  _rt_cmd_copy_buffer_universal* r = rtCreateCopyBufferRtDesc(1, 1);
  r->rt_src_buf[0] = shapeOf(a, HDL_TYPE_MEM_OBJ, 0, 8);
  r->rt_dst_buf[0] = shapeOf(not_mem.as<cl_mem>(), HDL_TYPE_MEM_OBJ, 0, 8);
  EXPECT_EQ(rtOperandCopyBuffer(r, sizeof *r, RT_OPERAND_RETAIN), CL_INVALID_MEM_OBJECT);
  // The source is valid, so a count of 1 shows that the failed call left no reference behind on
  // it.
  EXPECT_EQ(memRefs(a), 1u);
  rtMemFreeCopyBufferRtDesc(r);
}

TEST_F(CopyOperands, ShapeOfOneOperand) {
  cl_mem m = buffer(4096);
  // Zero pitches ask for tight ones. The row pitch becomes 64, the slice pitch 64 * 4 = 256 and
  // the third pitch 256 * 1 = 256.
  size_t origin[4] = {8, 2, 0, 0}, region[4] = {64, 4, 1, 1}, pitch[3] = {0, 0, 0};
  // The info points at these arrays, so the edits to pitch and region further down are seen by the
  // later calls without rebuilding it.
  cl_buf_info info{m, origin, region, pitch};
  _rt_cmd_buffer_shape_info s{};
  ASSERT_EQ(_rtGetOneBufferShapeInfo(&info, &s, 2), CL_SUCCESS);
  EXPECT_EQ(std::vector<uint64_t>(s.pitch, s.pitch + 3), (std::vector<uint64_t>{64, 256, 256}));
  // Eight bytes into row 2 at the tight pitch of 64 gives 8 + 128 = 136.
  EXPECT_EQ(s.offset, 8u + 64u * 2u);
  // The size is the span from the first to the last byte: three row steps of 64 plus a row of 64.
  EXPECT_EQ(s.size, 256u);
  EXPECT_EQ(s.type, HDL_TYPE_MEM_OBJ);
  EXPECT_EQ(std::vector<uint64_t>(s.region, s.region + 4), (std::vector<uint64_t>{64, 4, 1, 1}));

  // A row pitch tighter than the row: allowed only for the last given dimension.
  pitch[0] = 32;
  EXPECT_EQ(_rtGetOneBufferShapeInfo(&info, &s, 1), CL_SUCCESS);
  // The given 32 is not kept. With a single dimension no second row is stepped to, and the pitch
  // comes out as the row's own 64 bytes.
  EXPECT_EQ(s.pitch[0], 64u);
  LogCapture log;
  // The same arrays fail with two dimensions, because rows of 64 bytes placed 32 bytes apart would
  // overlap.
  EXPECT_EQ(_rtGetOneBufferShapeInfo(&info, &s, 2), CL_INVALID_COPY_PITCH_ZRV);
  EXPECT_TRUE(log.has("[RT_ERROR][_rtGetOneBufferShapeInfo] Pitch Check Error! Dim0 cur_region 64 * pre_pitch 1 > "
                      "cur_pitch 32 \n"))
      << log.dump();
  // The pitch goes back to tight so that the next refusal can come only from the empty dimension.
  pitch[0] = 0;
  region[1] = 0;
  EXPECT_EQ(_rtGetOneBufferShapeInfo(&info, &s, 2), CL_INVALID_COPY_PITCH_ZRV);
  EXPECT_TRUE(log.has("[RT_ERROR][_rtGetOneBufferShapeInfo] Dim1 cur_region == 0.\n")) << log.dump();
  region[1] = 4;
  region[3] = 0;
  EXPECT_EQ(_rtGetOneBufferShapeInfo(&info, &s, 4), CL_INVALID_COPY_PITCH_ZRV);
  EXPECT_TRUE(log.has("[RT_ERROR][_rtGetOneBufferShapeInfo] Dim4 cur_region == 0.\n")) << log.dump();
  region[3] = 2;
  ASSERT_EQ(_rtGetOneBufferShapeInfo(&info, &s, 4), CL_SUCCESS);
  // The second block of the fourth dimension starts one third pitch, 256 bytes, after the first,
  // and the block itself spans 256 bytes.
  EXPECT_EQ(s.size, 256u + 256u);
  // No dimension: one byte.
  ASSERT_EQ(_rtGetOneBufferShapeInfo(&info, &s, 0), CL_SUCCESS);
  // With no dimensions the origin {8, 2} does not count, so the offset is 0.
  EXPECT_EQ(s.offset, 0u);
  EXPECT_EQ(s.size, 1u);
}

// Application geometry that does not fit 64 bits, or arrays that are missing, are refused.
TEST_F(CopyOperands, ShapeOverflowAndMissingArrays) {
  cl_mem m = buffer(4096);
  size_t origin[4] = {0, 0, 0, 0}, region[4] = {64, 4, 1, 1}, pitch[3] = {0, 0, 0};
  _rt_cmd_buffer_shape_info s{};
  // The dimension count of a case is chosen so that the faulty value takes part in the
  // calculation.
  struct Case {
    const char* what;
    cl_buf_info info;
    uint32_t dims;
  };
  // Four rows of SIZE_MAX / 2 bytes need a slice pitch beyond 64 bits.
  size_t huge_region[4] = {SIZE_MAX / 2, 4, 1, 1};
  // This row pitch passes the pitch rule, being wider than the 64-byte row, but three steps of it
  // to the last row overflow the size.
  size_t huge_pitch[3] = {SIZE_MAX / 2, 0, 0};
  // SIZE_MAX / 8 rows at the tight pitch of 64 bytes overflow the offset.
  size_t huge_origin[4] = {0, SIZE_MAX / 8, 0, 0};
  const Case cases[] = {
      {"region x pitch", {m, origin, huge_region, pitch}, 3},
      {"size", {m, origin, region, huge_pitch}, 2},
      {"offset", {m, huge_origin, region, pitch}, 2},
      {"no origin", {m, nullptr, region, pitch}, 2},
      {"no region", {m, origin, nullptr, pitch}, 2},
      {"no pitch", {m, origin, region, nullptr}, 1},
  };
  // Overflow and missing arrays give CL_INVALID_VALUE, unlike a pitch that is merely too small,
  // which gives CL_INVALID_COPY_PITCH_ZRV.
  for (const Case& c : cases) EXPECT_EQ(_rtGetOneBufferShapeInfo(&c.info, &s, c.dims), CL_INVALID_VALUE) << c.what;
  EXPECT_EQ(_rtGetOneBufferShapeInfo(nullptr, &s, 1), CL_INVALID_VALUE);
  LogCapture log;
  cl_buf_info none{nullptr, origin, region, pitch};
  EXPECT_EQ(_rtGetOneBufferShapeInfo(&none, &s, 1), CL_INVALID_MEM_OBJECT);
  EXPECT_TRUE(log.has("[RT_ERROR][_rtGetOneBufferShapeInfo] cl_mem is null.\n")) << log.dump();
  char host[64];
  cl_int err = 1;
  cl_mem uhp = clCreateBuffer(ctx_, CL_MEM_READ_WRITE | CL_MEM_USE_HOST_PTR, sizeof host, host, &err);
  ASSERT_EQ(err, CL_SUCCESS);
  keep(uhp);
  cl_buf_info host_info{uhp, origin, region, pitch};
  // The 64-byte row fits the host array exactly, so the refusal is due to the kind of memory and
  // not to the geometry.
  EXPECT_EQ(_rtGetOneBufferShapeInfo(&host_info, &s, 1), CL_INVALID_OPERATION);
  EXPECT_TRUE(log.has("[RT_ERROR][_rtGetOneBufferShapeInfo] Host pointer in batch command not supported\n"))
      << log.dump();
}

TEST_F(CopyOperands, PitchRule) {
  uint64_t out = 0;
  // The arguments are the previous dimension's pitch, the given pitch and the previous dimension's
  // region. A given pitch of 0 is replaced by the product, here 1 * 64.
  EXPECT_EQ(_rtCheckPitch(1, 0, 64, &out), CL_SUCCESS);
  EXPECT_EQ(out, 64u);
  // The product 64 * 4 = 256 is below the given 512, so the wider pitch is kept.
  EXPECT_EQ(_rtCheckPitch(64, 512, 4, &out), CL_SUCCESS);
  EXPECT_EQ(out, 512u);
  LogCapture log;
  EXPECT_EQ(_rtCheckPitch(64, 100, 4, &out), CL_INVALID_COPY_PITCH_ZRV);
  EXPECT_TRUE(log.has("[RT_ERROR][_rtCheckPitch] check pitch fail! cur_dim_pitch=100 < (pre_dim_region=4 * "
                      "pre_dim_pitch=64) \n"))
      << log.dump();
  // The product itself overflows, which is reported as an invalid value and not as a pitch error.
  EXPECT_EQ(_rtCheckPitch(UINT64_MAX / 2, 0, 4, &out), CL_INVALID_VALUE);
}

TEST_F(CopyOperands, BoundsAgainstTheObject) {
  cl_mem m = buffer(256);
  LogCapture log;
  // 192 + 64 = 256 ends exactly at the buffer's end and is still inside. One byte further, at 193,
  // is refused.
  _rt_cmd_buffer_shape_info fits = shapeOf(m, HDL_TYPE_MEM_OBJ, 192, 64);
  EXPECT_EQ(_rtCheckOneBuffer(rec(b_), device_, &fits), CL_SUCCESS);
  _rt_cmd_buffer_shape_info past = shapeOf(m, HDL_TYPE_MEM_OBJ, 193, 64);
  EXPECT_EQ(_rtCheckOneBuffer(rec(b_), device_, &past), CL_COPY_OUT_OF_BUFFER_ZRV);
  EXPECT_TRUE(log.contains("(buffer offset(193) + copy size(64)) > buffer size(256)!")) << log.dump();
  // In 64 bits 8 + (UINT64_MAX - 4) wraps round to 3, which a plain comparison of the sum with 256
  // would accept.
  _rt_cmd_buffer_shape_info wraps = shapeOf(m, HDL_TYPE_MEM_OBJ, 8, UINT64_MAX - 4);
  EXPECT_EQ(_rtCheckOneBuffer(rec(b_), device_, &wraps), CL_COPY_OUT_OF_BUFFER_ZRV);
}

TEST_F(CopyOperands, OffsetsAndDeviceAddresses) {
  cl_mem tcm = buffer(1024, CL_MEM_READ_WRITE | CL_MEM_ALLOC_ON_IKU_TCM_ZRV);
  // For a TCM buffer the field holds a number and not a pointer to follow. The expected address
  // adds it to the operand offset: 0x100 + 0x10 = 0x110 above the TCM base.
  rtMemRecord(tcm)->dev_mem = reinterpret_cast<void*>(uintptr_t{0x100});
  _rt_cmd_buffer_shape_info s = shapeOf(tcm, HDL_TYPE_TCM_MEM_OBJ, 0x10, 8);
  uint32_t address = 0;
  ASSERT_EQ(rtGetBufferPhyAddress(device_, devInfo(), &s, address), CL_SUCCESS);
  EXPECT_EQ(address, RT_TCM_DEVICE_BASE + 0x110);

  cl_mem dram = buffer(1024);
  cl_mem dram_sub = sub(dram, 64, 128);
  s = shapeOf(dram_sub, HDL_TYPE_MEM_OBJ, 0x20, 8);
  // The sub-buffer's origin of 64 is added to the operand's own offset of 0x20, giving 96 from the
  // start of the parent.
  EXPECT_EQ(rtGetBufferOffset(HDL_TYPE_MEM_OBJ, &s), 64u + 0x20u);
  ASSERT_EQ(rtGetBufferPhyAddress(device_, devInfo(), &s, address), CL_SUCCESS);
  // The base is taken from the parent's record, since the sub-buffer lies inside the parent's
  // device memory.
  const uint32_t base = ozDevMemGetPa(static_cast<const OzDevMem*>(rtMemRecord(dram)->dev_mem));
  EXPECT_NE(base, 0u);
  EXPECT_EQ(address, base + 64 + 0x20);

  cl_mem range = buffer(256, CL_MEM_READ_WRITE | CL_MEM_ALLOC_ON_IKU_L1_ZRV);
  // No finalization has placed the range here, so its L1 offset is set by hand. The result is
  // 0x400 + 4 above the L1 base.
  static_cast<_rt_lom_range*>(rtGetObjOfType(rtHandleOf(range), HDL_TYPE_LOM_RANGE))->l1_offset = 0x400;
  s = shapeOf(range, HDL_TYPE_LOM_RANGE, 4, 8);
  ASSERT_EQ(rtGetBufferPhyAddress(device_, devInfo(), &s, address), CL_SUCCESS);
  EXPECT_EQ(address, RT_L1_DEVICE_BASE + 0x404);

  // A host-pointer buffer's field is the application's memory, not a device address.
  char host[64];
  cl_int err = 1;
  cl_mem uhp = clCreateBuffer(ctx_, CL_MEM_READ_WRITE | CL_MEM_USE_HOST_PTR, sizeof host, host, &err);
  keep(uhp);
  s = shapeOf(uhp, HDL_TYPE_MEM_OBJ, 0, 8);
  EXPECT_EQ(rtGetBufferPhyAddress(device_, devInfo(), &s, address), CL_INVALID_MEM_OBJECT);
}

TEST_F(CopyOperands, DmaSuitability) {
  char host[64];
  cl_int err = 1;
  cl_mem uhp = clCreateBuffer(ctx_, CL_MEM_READ_WRITE | CL_MEM_USE_HOST_PTR, sizeof host, host, &err);
  keep(uhp);
  cl_mem dram = buffer(64);
  cl_mem tcm = buffer(64, CL_MEM_READ_WRITE | CL_MEM_ALLOC_ON_IKU_TCM_ZRV);
  cl_mem lom = buffer(64, CL_MEM_READ_WRITE | CL_MEM_ALLOC_ON_IKU_L1_ZRV);
  const auto H = shapeOf(uhp, HDL_TYPE_MEM_OBJ, 0, 8), D = shapeOf(dram, HDL_TYPE_MEM_OBJ, 0, 8),
             T = shapeOf(tcm, HDL_TYPE_TCM_MEM_OBJ, 0, 8), L = shapeOf(lom, HDL_TYPE_LOM_RANGE, 0, 8);
  struct Case {
    const char* what;
    _rt_cmd_buffer_shape_info src, dst;
    cl_int code;
    bool dma;
  };
  // Two device operands go by DMA. Host memory paired with host or DRAM is accepted without DMA,
  // while host memory paired with TCM or a LOM range is refused.
  const Case cases[] = {
      {"LOM to LOM", L, L, CL_SUCCESS, true},        {"DRAM to DRAM", D, D, CL_SUCCESS, true},
      {"DRAM to TCM", D, T, CL_SUCCESS, true},       {"host to DRAM", H, D, CL_SUCCESS, false},
      {"DRAM to host", D, H, CL_SUCCESS, false},     {"host to host", H, H, CL_SUCCESS, false},
      {"host to TCM", H, T, CL_INVALID_MEM_OBJECT, false}, {"LOM to host", L, H, CL_INVALID_MEM_OBJECT, false},
  };
  for (const Case& c : cases) {
    // The flag starts as the opposite of the expected value, so a call that fails to set it is
    // noticed, on the error paths too.
    bool dma = !c.dma;
    EXPECT_EQ(rtCheckDMACopy(&c.src, &c.dst, dma), c.code) << c.what;
    EXPECT_EQ(dma, c.dma) << c.what;
  }
}

TEST_F(CopyOperands, ExecutorFrame) {
  cl_int err = 1;
  cl_event ev = rtCreateBatchCmdEvent(ctx_, b_, CL_COMMAND_COPY_BUFFER_SWAP_ZRV, &err);
  _rt_event* e = rtGetEventRecord(ev);
  // The value 15 is a marker: a refused executor must leave the engine number as it was, which is
  // checked after the refusals.
  uint32_t engine = 15;
  bool sync = false;
  LogCapture log;
  EXPECT_EQ(rtCmdExecFlip(device_, devInfo(), e, engine, sync), CL_INVALID_VALUE);
  EXPECT_TRUE(log.has("[RT_ERROR][rtCmdExecFlip] CL_COMMAND_COPY_BUFFER_FLIP_ZRV != _cmd_event->cmd_type \n"))
      << log.dump();
  EXPECT_EQ(rtCmdExecSwap(device_, devInfo(), e, engine, sync), CL_INVALID_VALUE);  // no record yet
  EXPECT_EQ(rtCmdExecFillBuffer4D(device_, devInfo(), e, engine, sync), CL_INVALID_VALUE);
  EXPECT_TRUE(log.has("[RT_ERROR][rtCmdExecFillBuffer4D] CL_COMMAND_FILL_BUFFER_4D_ZRV != _cmd_event->cmd_type \n"))
      << log.dump();
  EXPECT_EQ(engine, 15u);

  _rt_cmd_copy_buffer_universal* r = rtCreateCopyBufferRtDesc(1, 1);
  cl_mem lom = buffer(64, CL_MEM_READ_WRITE | CL_MEM_ALLOC_ON_IKU_L1_ZRV);
  cl_mem dram = buffer(64);
  r->rt_src_buf[0] = shapeOf(dram, HDL_TYPE_MEM_OBJ, 0, 8);
  r->rt_dst_buf[0] = shapeOf(dram, HDL_TYPE_MEM_OBJ, 0, 8);
  r->dma_type = CL_DMA_EDMA;
  // DRAM to DRAM with the EDMA runs on the EDMA engine itself. A LOM destination, or the GLSU as
  // DMA type, moves the command to the OZEL, as the next checks show.
  EXPECT_EQ(rtCopyExecEngine(r), OZ_IKU_KRX_EDMA);
  r->rt_dst_buf[0] = shapeOf(lom, HDL_TYPE_LOM_RANGE, 0, 8);
  EXPECT_EQ(rtCopyExecEngine(r), OZ_IKU_KRX_OZEL);
  r->dma_type = CL_DMA_GLSU;
  r->rt_dst_buf[0] = shapeOf(dram, HDL_TYPE_MEM_OBJ, 0, 8);
  EXPECT_EQ(rtCopyExecEngine(r), OZ_IKU_KRX_OZEL);
  // The record and its size are attached by hand, in place of what recording a command would do.
  e->args = r;
  e->args_size = sizeof *r;
  _rt_cmd_copy_buffer_universal* got = nullptr;
  EXPECT_EQ(rtCopyExecBegin(e, CL_COMMAND_COPY_BUFFER_SWAP_ZRV, CL_COMMAND_COPY_BUFFER_SWAP_ZRV, "X", "f", &got),
            CL_SUCCESS);
  EXPECT_EQ(got, r);
  // The test frees the record itself, so the event must let go of it first, or its release would
  // find a dangling pointer.
  e->args = nullptr;
  rtMemFreeCopyBufferRtDesc(r);
  EXPECT_EQ(rtReleaseEvent(ev), CL_SUCCESS);
}

// Every DRAM operand gets its device memory; the first failure is the executor's result, not the
// last operand's.
TEST_F(CopyOperands, SetupMemReportsTheFirstFailure) {
  cl_mem a = buffer(64), b = buffer(64);
  _rt_cmd_copy_buffer_universal* r = rtCreateCopyBufferRtDesc(1, 1);
  r->rt_src_buf[0] = shapeOf(a, HDL_TYPE_MEM_OBJ, 0, 8);
  r->rt_dst_buf[0] = shapeOf(b, HDL_TYPE_MEM_OBJ, 0, 8);
  // One allocation failure is armed, and the source operand meets it. The destination's allocation
  // then succeeds, which shows that the loop goes on after a failure.
  ozEngineFailNext("allocMem", 5, "no memory");
  bool sync = false;
  // The injected code 5 is not passed through; the caller gets the runtime's own code for memory
  // that could not be prepared.
  EXPECT_EQ(rtCopyExecSetupMem(device_, devInfo(), nullptr, r, sync), CL_DEVICE_MEM_PREPARE_FAIL_ZRV);
  EXPECT_NE(rtMemRecord(a)->dev_state, 0u);
  EXPECT_EQ(rtMemRecord(b)->dev_state, 0u);
  EXPECT_FALSE(sync);
  // The armed failure is used up, so a second call retries the source and clears its failure
  // state.
  EXPECT_EQ(rtCopyExecSetupMem(device_, devInfo(), nullptr, r, sync), CL_SUCCESS);
  EXPECT_EQ(rtMemRecord(a)->dev_state, 0u);
  rtMemFreeCopyBufferRtDesc(r);
}

TEST_F(CopyOperands, KernelCommandExecutor) {
  cl_int err = 1;
  // The event starts as a copy command so that the type check fails first. Changing cmd_type below
  // lets the call get as far as the missing kernel record.
  cl_event ev = rtCreateBatchCmdEvent(ctx_, b_, CL_COMMAND_COPY_BUFFER, &err);
  _rt_event* e = rtGetEventRecord(ev);
  uint32_t engine = 15;
  bool sync = false;
  LogCapture log;
  EXPECT_EQ(rtCmdEventKernel(device_, devInfo(), e, engine, sync), CL_INVALID_VALUE);
  EXPECT_TRUE(log.has("[RT_ERROR][rtCmdEventKernel] CL_COMMAND_NDRANGE_KERNEL != _cmd_event->cmd_type\n"))
      << log.dump();
  e->cmd_type = CL_COMMAND_NDRANGE_KERNEL;
  EXPECT_EQ(rtCmdEventKernel(device_, devInfo(), e, engine, sync), CL_INVALID_VALUE);
  EXPECT_TRUE(log.has("[RT_ERROR][rtCmdEventKernel] cmd_ndrange_kernel == NULL\n")) << log.dump();
  EXPECT_EQ(engine, 15u);
  EXPECT_EQ(rtReleaseEvent(ev), CL_SUCCESS);
}

}  // namespace
