// Copy commands in batches: command types and their builders, descriptor and DMA types, names,
// the byte-range copy's checks, references, resource lists, a failed recording taken back, and
// the vendor copy enqueue functions.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "batch_env.h"
#include "log_capture.h"
#include "rt_batch_copy.h"
#include "rt_command_queue.h"
#include "rt_copy_setup.h"
#include "rt_event.h"
#include "rt_global.h"
#include "rt_ndrange_cmd.h"

namespace {

// Fixture with one open batch and two separate 256-byte buffers. The range and overlap tests
// compute their limits from that size. Copies go through copyDesc() and copy(), and lastRec()
// reads back what was recorded.
class BatchCopies : public BatchEnv {
 protected:
  void SetUp() override {
    BatchEnv::SetUp();
    b_ = batch("copies");
    src_ = buffer(256);
    dst_ = buffer(256);
  }
  // The initializer follows the descriptor's field order, with both handles first, then both
  // offsets, then the size. The DMA type can be overridden so that tests can pass invalid ones.
  cl_copy_buffer_desc_zrv copyDesc(cl_mem src, cl_mem dst, size_t src_off, size_t dst_off, size_t size,
                                   cl_uint dma = CL_DMA_EDMA) {
    return cl_copy_buffer_desc_zrv{CL_COPY_CMD_DESC_COPY_BUF_ZRV, dma, src, dst, src_off, dst_off, size};
  }
  // Records a byte-range copy into b_. A null name asks for an automatic one, and a null event
  // means that the caller wants none back. Tests of other command types call
  // rtBatchCopyBufferAdvance themselves.
  cl_int copy(const cl_copy_buffer_desc_zrv& d, const char* name = nullptr, std::vector<cl_event> waits = {},
              cl_event* event = nullptr) {
    // An empty wait list goes in as count 0 with a null pointer, since data() of an empty vector
    // need not be null.
    return rtBatchCopyBufferAdvance(b_, CL_COMMAND_COPY_BUFFER, &d, static_cast<uint32_t>(waits.size()),
                                    waits.empty() ? nullptr : waits.data(), event, name);
  }
  // Reaches the newest command through the event of the list's last node. It needs at least one
  // recorded command, and that command must be a copy, because args is cast without a check.
  _rt_cmd_copy_buffer_universal* lastRec() {
    _rt_batch* r = rec(b_);
    return static_cast<_rt_cmd_copy_buffer_universal*>(rtGetEventRecord(r->cmd_list->last->event)->args);
  }

  cl_batch_zrv b_ = nullptr;
  cl_mem src_ = nullptr;
  cl_mem dst_ = nullptr;
};

TEST_F(BatchCopies, RecordsOneCopy) {
  cl_event ev = nullptr;
  // Read before the copy, because the command is expected to take the counter's current value as
  // its id.
  const uint32_t id_before = pRtGbl->cmd_id;
  ASSERT_EQ(copy(copyDesc(src_, dst_, 16, 32, 64), "first", {}, &ev), CL_SUCCESS);
  _rt_event* e = rtGetEventRecord(ev);
  EXPECT_EQ(e->cmd_type, static_cast<uint32_t>(CL_COMMAND_COPY_BUFFER));
  EXPECT_EQ(e->args_size, sizeof(_rt_cmd_copy_buffer_universal));
  _rt_cmd_copy_buffer_universal* r = lastRec();
  EXPECT_STREQ(r->name, "first");
  EXPECT_EQ(r->id, id_before);
  EXPECT_EQ(r->dma_type, CL_DMA_EDMA);
  EXPECT_EQ(r->num_src, 1u);
  EXPECT_EQ(r->num_dst, 1u);
  const _rt_cmd_buffer_shape_info& s = r->rt_src_buf[0];
  EXPECT_EQ(s.mem, src_);
  EXPECT_EQ(s.type, HDL_TYPE_MEM_OBJ);
  // A byte range is stored in the general 4-D shape: the offset 16 becomes the first origin, the
  // region is 64 by 1 by 1 by 1, and all three pitches equal the row of 64 bytes. The flat offset
  // and size are kept beside it.
  EXPECT_EQ(std::vector<uint64_t>(s.origin, s.origin + 4), (std::vector<uint64_t>{16, 0, 0, 0}));
  EXPECT_EQ(std::vector<uint64_t>(s.region, s.region + 4), (std::vector<uint64_t>{64, 1, 1, 1}));
  EXPECT_EQ(std::vector<uint64_t>(s.pitch, s.pitch + 3), (std::vector<uint64_t>{64, 64, 64}));
  EXPECT_EQ(s.offset, 16u);
  EXPECT_EQ(s.size, 64u);
  EXPECT_EQ(r->rt_dst_buf[0].offset, 32u);
  // Recording checks and stores the operands: descriptors come at finalization.
  EXPECT_EQ(r->filled, 0);
  EXPECT_EQ(r->edma_desc_info, nullptr);
  EXPECT_EQ(rec(b_)->num_node, 1u);
  // A copy adds a node but does not count as a kernel command.
  EXPECT_EQ(rec(b_)->num_ndr, 0u);
  // An event handed back to the caller carries a reference that the caller must give up.
  EXPECT_EQ(rtReleaseBatchEvent(ev), CL_SUCCESS);
}

TEST_F(BatchCopies, CommandTypesOutsideTheFamily) {
  LogCapture log;
  const cl_copy_buffer_desc_zrv d = copyDesc(src_, dst_, 0, 0, 8);
  // A type outside the copy family is turned away in the branch step, which logs it in hex. The
  // null descriptor and the null batch below are caught in rtBatchCopyBufferAdvance itself, as the
  // function name in their messages shows.
  EXPECT_EQ(rtBatchCopyBufferAdvance(b_, CL_COMMAND_COPY_IMAGE, &d, 0, nullptr, nullptr, nullptr), CL_INVALID_VALUE);
  EXPECT_TRUE(log.has("[RT_ERROR][rtBranchBatchCopyBufferAdvance] Does not support 0x11f8 in cmd_type \n"))
      << log.dump();
  EXPECT_EQ(rtBatchCopyBufferAdvance(b_, CL_COMMAND_COPY_BUFFER, nullptr, 0, nullptr, nullptr, nullptr),
            CL_INVALID_VALUE);
  EXPECT_TRUE(log.has("[RT_ERROR][rtBatchCopyBufferAdvance] cmd_desc == NULL \n")) << log.dump();
  EXPECT_EQ(rtBatchCopyBufferAdvance(nullptr, CL_COMMAND_COPY_BUFFER, &d, 0, nullptr, nullptr, nullptr),
            CL_INVALID_BATCH_OBJECT_ZRV);
  EXPECT_TRUE(log.has("[RT_ERROR][rtBatchCopyBufferAdvance] Error code: -500\n")) << log.dump();
  // None of the three refusals may leave a node behind.
  EXPECT_EQ(rec(b_)->num_node, 0u);
}

// Every type of the family reaches its builder, which first checks the descriptor type.
TEST_F(BatchCopies, FamilyTableAndDescriptorTypes) {
  struct Case {
    uint32_t cmd_type;
    const char* mismatch;
  };
  // Every case returns the same CL_INVALID_VALUE, so the logged text is what shows which builder
  // ran. The texts must match to the letter: the rectangular and 4-D copies share a descriptor
  // struct, and both messages name it.
  const Case cases[] = {
      {CL_COMMAND_COPY_BUFFER, "cl_copy_buffer_desc_zrv->cmd_desc_type != CL_COPY_CMD_DESC_COPY_BUF_ZRV \n"},
      {CL_COMMAND_COPY_BUFFER_RECT, "cl_copy_buffer_4D_desc_zrv->cmd_desc_type != CL_COPY_CMD_DESC_COPY_BUF_RECT_ZRV \n"},
      {CL_COMMAND_COPY_BUFFER_4D_ZRV, "cl_copy_buffer_4D_desc_zrv->cmd_desc_type != CL_COPY_CMD_DESC_COPY_BUF_4D_ZRV \n"},
      {CL_COMMAND_FILL_BUFFER, "cmd_desc_type != CL_COPY_CMD_DESC_FILL_ZRV \n"},
      {CL_COMMAND_FILL_BUFFER_4D_ZRV, "cmd_desc_type != CL_COPY_CMD_DESC_FILL_4D_ZRV \n"},
      {CL_COMMAND_COPY_BUFFER_COLORCVT_ZRV, "cmd_desc_type != CL_COPY_CMD_DESC_COLORCVT_ZRV \n"},
      {CL_COMMAND_COPY_BUFFER_ROTATE_ZRV, "cmd_desc_type != CL_COPY_CMD_DESC_ROTATE_ZRV \n"},
      {CL_COMMAND_COPY_BUFFER_SPLIT_ZRV, "cmd_desc_type != CL_COPY_CMD_DESC_SPLIT_ZRV \n"},
      {CL_COMMAND_COPY_BUFFER_MERGE_ZRV, "cmd_desc_type != CL_COPY_CMD_DESC_MERGE_ZRV \n"},
      {CL_COMMAND_COPY_BUFFER_FMTCVT_ZRV, "cmd_desc_type != CL_COPY_CMD_DESC_FMTCVT_ZRV \n"},
      {CL_COMMAND_COPY_BUFFER_SWAP_ZRV, "cmd_desc_type != CL_COPY_CMD_DESC_SWAP_ZRV \n"},
      {CL_COMMAND_COPY_BUFFER_FLIP_ZRV, "cmd_desc_type != CL_COPY_CMD_DESC_FLIP_ZRV \n"},
      {CL_COMMAND_COPY_BUFFER_COLORCVT_ADV_ZRV, "cmd_desc_type != CL_COPY_CMD_DESC_COLORCVT_ADV_ZRV \n"},
      {CL_COMMAND_COPY_BUFFER_PAD_ZRV, "cmd_desc_type != CL_COPY_CMD_DESC_PAD_ZRV \n"},
      {CL_COMMAND_COPY_BUFFER_TRANSPOSE_ZRV, "cmd_desc_type != CL_COPY_CMD_DESC_TRANSPOSE_ZRV \n"},
      {CL_COMMAND_COPY_BUFFER_USERDEF_ZRV, "cmd_desc_type != CL_COPY_CMD_DESC_USERDEF_ZRV \n"},
  };
  // As large as the largest descriptor: the recording reads the fields its type names.
  alignas(8) const uint32_t wrong[128] = {0x1234, CL_DMA_EDMA};
  // 128 words are 512 bytes. If the advanced colour conversion descriptor grows past that, the
  // build stops here instead of the test reading beyond the array.
  static_assert(sizeof wrong >= sizeof(cl_copy_buffer_color_cvt_adv_desc_zrv), "a descriptor is larger");
  for (const Case& c : cases) {
    // A fresh capture for each case keeps an earlier case's message from satisfying this one.
    LogCapture log;
    EXPECT_EQ(rtBatchCopyBufferAdvance(b_, c.cmd_type, wrong, 0, nullptr, nullptr, nullptr), CL_INVALID_VALUE)
        << std::hex << c.cmd_type;
    EXPECT_TRUE(log.has(std::string("[RT_ERROR][IsValid] ") + c.mismatch)) << log.dump();
    const rt_copy_family_entry* e = rtCopyFamilyEntry(c.cmd_type);
    // Stops the test here, since the next check reads through the pointer.
    ASSERT_NE(e, nullptr);
    EXPECT_NE(e->exec, nullptr);
  }
  // A type that is not in the table gives null, so callers have to test the result.
  EXPECT_EQ(rtCopyFamilyEntry(CL_COMMAND_NDRANGE_KERNEL), nullptr);
  EXPECT_EQ(rec(b_)->num_node, 0u);
}

// The header line of each descriptor kind, with log-mask bit 4.
TEST_F(BatchCopies, DescriptorHeaderLines) {
  // 0x11 sets bit 4, which the header lines need, together with bit 0.
  LogCapture log(0x11);
  ASSERT_EQ(copy(copyDesc(src_, dst_, 0, 0, 8)), CL_SUCCESS);
  EXPECT_TRUE(log.has("[RT_INFO] [Runtime] Command Information(CL_COPY_CMD_DESC_COPY_BUF_ZRV):\n")) << log.dump();
  EXPECT_TRUE(log.has("[RT_INFO] .dma_type      = CL_DMA_EDMA\n")) << log.dump();
  // Everything past the first two words stays zero, so the split is refused for its pixel size.
  // Its header line is still expected, which shows that the header is logged before the
  // operation's own checks.
  cl_copy_buffer_split_desc_zrv split{};
  split.cmd_desc_type = CL_COPY_CMD_DESC_SPLIT_ZRV;
  split.dma_type = CL_DMA_EDMA;
  EXPECT_EQ(rtBatchCopyBufferAdvance(b_, CL_COMMAND_COPY_BUFFER_SPLIT_ZRV, &split, 0, nullptr, nullptr, nullptr),
            CL_INVALID_PIXEL_SIZE_ZRV);
  EXPECT_TRUE(log.has("[RT_INFO] [Runtime] Command Information(CL_COPY_CMD_DESC_Split_ZRV):\n")) << log.dump();
  // The rectangular copy logs the 4-D header, as the two share a descriptor struct. The null
  // origins and region then make it fail.
  const cl_copy_buffer_4D_desc_zrv rect{CL_COPY_CMD_DESC_COPY_BUF_RECT_ZRV, CL_DMA_EDMA, src_, dst_, nullptr,
                                        nullptr, nullptr, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(rtBatchCopyBufferAdvance(b_, CL_COMMAND_COPY_BUFFER_RECT, &rect, 0, nullptr, nullptr, nullptr),
            CL_INVALID_VALUE);
  EXPECT_TRUE(log.has("[RT_INFO] [Runtime] Command Information(CL_COPY_CMD_DESC_COPY_BUF_4D_ZRV):\n")) << log.dump();
}

TEST_F(BatchCopies, DmaTypes) {
  LogCapture log;
  // Types 3 and 0 are both refused here.
  EXPECT_EQ(copy(copyDesc(src_, dst_, 0, 0, 8, 3)), CL_INVALID_DMA_TYPE_ZRV);
  EXPECT_TRUE(log.has("[RT_ERROR][rtBatchCopyBufferAdvance] dma type invalid.\n")) << log.dump();
  EXPECT_EQ(copy(copyDesc(src_, dst_, 0, 0, 8, 0)), CL_INVALID_DMA_TYPE_ZRV);
  // A value wider than the record's byte is not cut into a valid type.
  EXPECT_EQ(copy(copyDesc(src_, dst_, 0, 0, 8, 0x101)), CL_INVALID_DMA_TYPE_ZRV);
  // The second engine is accepted too. This is the only copy of the test that gets recorded, which
  // the node count at the end confirms.
  EXPECT_EQ(copy(copyDesc(src_, dst_, 0, 0, 8, CL_DMA_GLSU)), CL_SUCCESS);
  // Rectangular and 4-D copies and fills refuse DMA type 0 in their check.
  for (uint32_t t : {static_cast<uint32_t>(CL_COMMAND_COPY_BUFFER_RECT), static_cast<uint32_t>(CL_COMMAND_FILL_BUFFER),
                     static_cast<uint32_t>(CL_COMMAND_COPY_BUFFER_4D_ZRV),
                     static_cast<uint32_t>(CL_COMMAND_FILL_BUFFER_4D_ZRV)}) {
    // The descriptor type comes from the table so that the builder's first check passes, and DMA
    // type 0 is left as the reason for the refusal.
    const uint32_t d[8] = {rtCopyFamilyEntry(t)->desc_type, 0};
    EXPECT_EQ(rtBatchCopyBufferAdvance(b_, t, d, 0, nullptr, nullptr, nullptr), CL_INVALID_DMA_TYPE_ZRV) << t;
  }
  EXPECT_EQ(rec(b_)->num_node, 1u);
}

// An operation gets a descriptor block only for an engine it runs on.
TEST_F(BatchCopies, DmaTypeByOperation) {
  struct Case {
    uint32_t cmd_type;
    bool edma;
    bool glsu;
  };
  // Transpose is the only row that needs GLSU. Plain and rectangular copies, the 4-D fill and
  // padding run on either engine, and the remaining rows run on EDMA alone.
  const Case cases[] = {
      {CL_COMMAND_COPY_BUFFER, true, true},
      {CL_COMMAND_COPY_BUFFER_RECT, true, true},
      {CL_COMMAND_FILL_BUFFER_4D_ZRV, true, true},
      {CL_COMMAND_COPY_BUFFER_COLORCVT_ZRV, true, false},
      {CL_COMMAND_COPY_BUFFER_COLORCVT_ADV_ZRV, true, false},
      {CL_COMMAND_COPY_BUFFER_FMTCVT_ZRV, true, false},
      {CL_COMMAND_COPY_BUFFER_MERGE_ZRV, true, false},
      {CL_COMMAND_COPY_BUFFER_SPLIT_ZRV, true, false},
      {CL_COMMAND_COPY_BUFFER_ROTATE_ZRV, true, false},
      {CL_COMMAND_COPY_BUFFER_FLIP_ZRV, true, false},
      {CL_COMMAND_COPY_BUFFER_SWAP_ZRV, true, false},
      {CL_COMMAND_COPY_BUFFER_USERDEF_ZRV, true, false},
      {CL_COMMAND_COPY_BUFFER_PAD_ZRV, true, true},
      {CL_COMMAND_COPY_BUFFER_TRANSPOSE_ZRV, false, true},
  };
  for (const Case& c : cases) {
    // Asks the check directly, without a batch or a descriptor, so each pair of operation and
    // engine is tested on its own.
    EXPECT_EQ(rtCheckCopyCmdDmaType(c.cmd_type, CL_DMA_EDMA), c.edma ? CL_SUCCESS : CL_INVALID_DMA_TYPE_ZRV)
        << std::hex << c.cmd_type;
    EXPECT_EQ(rtCheckCopyCmdDmaType(c.cmd_type, CL_DMA_GLSU), c.glsu ? CL_SUCCESS : CL_INVALID_DMA_TYPE_ZRV)
        << std::hex << c.cmd_type;
    // Type 3 is refused whatever the operation.
    EXPECT_EQ(rtCheckCopyCmdDmaType(c.cmd_type, 3), CL_INVALID_DMA_TYPE_ZRV);
  }
}

TEST_F(BatchCopies, Names) {
  const cl_copy_buffer_desc_zrv d = copyDesc(src_, dst_, 0, 0, 8);
  // Unnamed copies are numbered from 0 within this batch.
  ASSERT_EQ(copy(d), CL_SUCCESS);
  EXPECT_STREQ(lastRec()->name, "auto_copy_name_0");
  ASSERT_EQ(copy(d), CL_SUCCESS);
  EXPECT_STREQ(lastRec()->name, "auto_copy_name_1");
  // The caller takes the very name that the generator would produce next.
  ASSERT_EQ(copy(d, "auto_copy_name_2"), CL_SUCCESS);
  LogCapture log;
  // The generated name now collides and the copy fails, but the number is used up all the same.
  // That is why the next unnamed copy succeeds as number 3 instead of failing on 2 again.
  EXPECT_EQ(copy(d), CL_INVALID_VALUE);
  EXPECT_TRUE(log.has("[RT_ERROR][_rtCheckCopyCmdNameInBatch] The copy command name(auto_copy_name_2) is already "
                      "used! \n"))
      << log.dump();
  ASSERT_EQ(copy(d), CL_SUCCESS);
  EXPECT_STREQ(lastRec()->name, "auto_copy_name_3");
  // The collision check works the other way too: a caller cannot reuse a name that was generated.
  EXPECT_EQ(copy(d, "auto_copy_name_0"), CL_INVALID_VALUE);
  // 127 characters and the terminating null make 128, the longest that is accepted. One more
  // character is refused.
  const std::string longest(127, 'n'), too_long(128, 'n');
  EXPECT_EQ(copy(d, longest.c_str()), CL_SUCCESS);
  EXPECT_EQ(copy(d, too_long.c_str()), CL_INVALID_VALUE);
  // An empty name is an error, unlike a null one, which asks for an automatic name.
  EXPECT_EQ(copy(d, ""), CL_INVALID_VALUE);
  EXPECT_TRUE(log.has("[RT_ERROR][rtPrepareCopyCmdName] The user specified name is empty, or the string length is "
                      "greater than or equal to 128!\n"))
      << log.dump();
  // The five are the automatic names 0, 1 and 3, the caller's number 2 and the 127-character name.
  // The refused copies added nothing.
  EXPECT_EQ(rec(b_)->num_node, 5u);
}

TEST_F(BatchCopies, ByteRangeChecks) {
  LogCapture log;
  // A size of 0 is an error and not a copy that does nothing.
  EXPECT_EQ(copy(copyDesc(src_, dst_, 0, 0, 0)), CL_INVALID_VALUE);
  EXPECT_TRUE(log.has("[RT_ERROR][_rtBatchCopyBufferValid] copy size cannot be 0! \n")) << log.dump();
  // 200 + 57 = 257, one byte past the end of the source. The destination case below also reaches
  // 257, as 255 + 2.
  EXPECT_EQ(copy(copyDesc(src_, dst_, 200, 0, 57)), CL_INVALID_VALUE);
  EXPECT_TRUE(log.contains("Src buffer: buffer offset(200) + copy size(57)) > buffer size(256)!")) << log.dump();
  EXPECT_EQ(copy(copyDesc(src_, dst_, 0, 255, 2)), CL_INVALID_VALUE);
  EXPECT_TRUE(log.contains("Dst buffer: buffer offset(255) + copy size(2)) > buffer size(256)!")) << log.dump();
  // Offsets near the top of size_t do not wrap past the check.
  EXPECT_EQ(copy(copyDesc(src_, dst_, SIZE_MAX - 4, 0, 8)), CL_INVALID_VALUE);
  // In size_t, 8 + SIZE_MAX wraps to 7, which a plain comparison of the sum with 256 would accept.
  // The case above wraps to 3 in the same way.
  EXPECT_EQ(copy(copyDesc(src_, dst_, 8, 0, SIZE_MAX)), CL_INVALID_VALUE);
  // 200 + 56 = 256 ends exactly at the end of both buffers and is allowed.
  EXPECT_EQ(copy(copyDesc(src_, dst_, 200, 200, 56)), CL_SUCCESS);
  // The operands are checked as objects too: a null source and a context passed as the destination
  // give the same code.
  EXPECT_EQ(copy(copyDesc(nullptr, dst_, 0, 0, 8)), CL_INVALID_MEM_OBJECT);
  cl_mem ctx_as_mem = reinterpret_cast<cl_mem>(ctx_);
  EXPECT_EQ(copy(copyDesc(src_, ctx_as_mem, 0, 0, 8)), CL_INVALID_MEM_OBJECT);
  // An operand of another context.
  cl_int err = 1;
  // The second context uses the same device, so the buffer is valid in itself and only its context
  // differs.
  cl_context other = clCreateContext(nullptr, 1, &device_, nullptr, nullptr, &err);
  cl_mem foreign = clCreateBuffer(other, CL_MEM_READ_WRITE, 64, nullptr, &err);
  EXPECT_EQ(copy(copyDesc(src_, foreign, 0, 0, 8)), CL_INVALID_CONTEXT);
  EXPECT_EQ(clReleaseMemObject(foreign), CL_SUCCESS);
  EXPECT_EQ(clReleaseContext(other), CL_SUCCESS);
  // Only the copy ending exactly at byte 256 was recorded.
  EXPECT_EQ(rec(b_)->num_node, 1u);
}

TEST_F(BatchCopies, Overlap) {
  struct Case {
    const char* what;
    size_t src_off, dst_off, size;
    cl_int expected;
  };
  // Ranges that only touch do not overlap: 50 bytes from 0 end at byte 49 and the destination
  // starts at 50. Copying a range onto itself counts as an overlap.
  for (const Case& c : {Case{"0..99 to 50..149", 0, 50, 100, CL_MEM_COPY_OVERLAP},
                        Case{"0..49 to 50..99", 0, 50, 50, CL_SUCCESS},
                        Case{"50..99 to 0..49", 50, 0, 50, CL_SUCCESS}, Case{"in place", 8, 8, 8, CL_MEM_COPY_OVERLAP}})
    EXPECT_EQ(copy(copyDesc(src_, src_, c.src_off, c.dst_off, c.size)), c.expected) << c.what;
  // Two sub-buffers of one parent meet in the parent.
  cl_mem a = sub(src_, 0, 128);
  // In the parent, a covers bytes 0..127 and b covers 64..191, so they share 64..127.
  cl_mem b = sub(src_, 64, 128);
  EXPECT_EQ(copy(copyDesc(a, b, 0, 0, 128)), CL_MEM_COPY_OVERLAP);
  // Now a gives parent bytes 0..63 and b, at its own offset 64, gives 128..191. Sub-buffers that
  // overlap are fine as long as the copied ranges do not.
  EXPECT_EQ(copy(copyDesc(a, b, 0, 64, 64)), CL_SUCCESS);
  // An object and its own sub-buffer are compared in the object.
  EXPECT_EQ(copy(copyDesc(src_, b, 96, 32, 16)), CL_MEM_COPY_OVERLAP);  // 96..111 in both
  // The first 64 bytes of b are 64..127 of src_, clear of the destination 0..63. Comparing the raw
  // offsets, 0 and 0, would wrongly report an overlap.
  EXPECT_EQ(copy(copyDesc(b, src_, 0, 0, 64)), CL_SUCCESS);
  EXPECT_EQ(copy(copyDesc(a, dst_, 0, 0, 128)), CL_SUCCESS);
}

TEST_F(BatchCopies, OperandsHeldAndListed) {
  ASSERT_EQ(copy(copyDesc(src_, dst_, 0, 0, 8)), CL_SUCCESS);
  ASSERT_EQ(copy(copyDesc(dst_, src_, 0, 0, 8)), CL_SUCCESS);
  // Each recorded command holds its own reference on each operand: one from the application and
  // one from each of the two copies make 3.
  EXPECT_EQ(memRefs(src_), 3u);
  EXPECT_EQ(memRefs(dst_), 3u);
  _rt_batch* r = rec(b_);
  // The resource lists hold an object once however many commands use it, so two copies between the
  // same buffers leave two entries, in order of first use.
  EXPECT_EQ(r->res_mem->count, 2u);
  EXPECT_EQ(r->res_dram->count, 2u);
  EXPECT_EQ(r->res_dram->first->obj, src_);
  // A TCM sub-buffer brings its parent; a DRAM sub-buffer comes alone.
  cl_mem tcm = buffer(256, CL_MEM_READ_WRITE | CL_MEM_ALLOC_ON_IKU_TCM_ZRV);
  cl_mem tcm_sub = sub(tcm, 0, 64);
  cl_mem dram_sub = sub(dst_, 64, 64);
  ASSERT_EQ(copy(copyDesc(tcm_sub, dram_sub, 0, 0, 8)), CL_SUCCESS);
  // The sub-buffer is listed first and its parent after it.
  EXPECT_EQ(r->res_tcm->count, 2u);
  EXPECT_EQ(r->res_tcm->first->obj, tcm_sub);
  EXPECT_EQ(r->res_tcm->last->obj, tcm);
  // src_ and dst_ were there already, so the DRAM sub-buffer is the only new entry.
  EXPECT_EQ(r->res_dram->count, 3u);
  EXPECT_EQ(r->res_dram->last->obj, dram_sub);
  // Releasing the batch has to drop the references of all its commands. The counts below are what
  // the application and the sub-buffers hold.
  EXPECT_EQ(rtReleaseBatch(b_), CL_SUCCESS);
  released(b_);
  EXPECT_EQ(memRefs(src_), 1u);
  EXPECT_EQ(memRefs(dst_), 2u);  // its sub-buffer holds one
  EXPECT_EQ(memRefs(tcm_sub), 1u);
}

TEST_F(BatchCopies, OnlyOpenBatchesTakeCopies) {
  // The state is set by hand, so the refusal comes from the batch's status alone, without a real
  // finalization.
  rec(b_)->scheduler.validate_status = RT_BATCH_VALIDATE_FINALIZED;
  EXPECT_EQ(copy(copyDesc(src_, dst_, 0, 0, 8)), CL_INVALID_PROGRAM_EXECUTABLE);
  EXPECT_EQ(rec(b_)->num_node, 0u);
  // The refused copy must not keep a reference on its operand.
  EXPECT_EQ(memRefs(src_), 1u);
}

// A copy whose wait list fails part-way, after it linked to another batch, takes back the link,
// its references and its resource-list entries.
TEST_F(BatchCopies, FailedRecordingIsTakenBack) {
  // A second batch supplies w, an event from outside b_. Waiting on it is what makes the recording
  // link the two batches.
  cl_batch_zrv other = batch("other");
  cl_event w = nullptr;
  const cl_copy_buffer_desc_zrv d = copyDesc(src_, dst_, 0, 0, 8);
  ASSERT_EQ(rtBatchCopyBufferAdvance(other, CL_COMMAND_COPY_BUFFER, &d, 0, nullptr, &w, nullptr), CL_SUCCESS);
  cl_int err = 1;
  cl_event user = rtCreateBatchCmdEvent(ctx_, b_, CL_COMMAND_USER, &err);
  // The wait property is set up by hand with one allowed wait and one owner, the event itself. A
  // first hand-over succeeds and a second one is refused.
  auto* prop = static_cast<_rt_event_hse_property*>(rtMemAlloc(sizeof(_rt_event_hse_property)));
  prop->prop.num_wait = 1;
  prop->owners = 1;
  rtGetEventRecord(user)->properties.wait_property = prop;
  // Taken after the copy in the other batch, whose reference on src_ is legitimate and must
  // survive the failure.
  const cl_uint refs = memRefs(src_);
  // The second hand-over of the same wait property fails the wait list.
  EXPECT_EQ(copy(d, nullptr, {w, user, user}), CL_INVALID_VALUE);
  // The link is recorded in both batches and on the event, so all three places have to be empty
  // again.
  EXPECT_TRUE(rec(b_)->related_batches.empty());
  EXPECT_TRUE(rec(other)->related_batches.empty());
  EXPECT_TRUE(rtGetEventRecord(w)->internal_sync.wake_events.empty());
  EXPECT_EQ(memRefs(src_), refs);
  EXPECT_EQ(rec(b_)->res_mem->count, 0u);
  EXPECT_EQ(rec(b_)->num_node, 0u);
  // The first hand-over added an owner, which the failure must take away again, leaving the event
  // as the only one.
  EXPECT_EQ(prop->owners, 1u);
  // The same copy waiting once records its link.
  ASSERT_EQ(copy(d, nullptr, {w}), CL_SUCCESS);
  EXPECT_EQ(rec(b_)->related_batches.size(), 2u);
  EXPECT_EQ(rtGetEventRecord(w)->internal_sync.wake_events.size(), 1u);
  EXPECT_EQ(rec(b_)->res_mem->count, 2u);
  EXPECT_EQ(rtReleaseEvent(user), CL_SUCCESS);
  EXPECT_EQ(rtReleaseBatchEvent(w), CL_SUCCESS);
}

// Each vendor function reaches the recording with its own command type.
TEST_F(BatchCopies, VendorEnqueueFunctionsRoute) {
  cl_int err = 1;
  cl_command_queue q = clCreateCommandQueue(ctx_, device_, 0, &err);
  ASSERT_EQ(err, CL_SUCCESS);
  using Fn = cl_int(CL_API_CALL*)(cl_command_queue, const void*, cl_uint, const cl_event*, cl_event*);
  struct Case {
    Fn fn;
    const char* name;
    uint32_t cmd_type;
  };
  // The name is kept beside the pointer because the API log line is expected to print it, and the
  // command type selects both the table entry and the expected refusal.
  const Case cases[] = {
      {reinterpret_cast<Fn>(clEnqueueCopyBufferColorCVTZRV), "clEnqueueCopyBufferColorCVTZRV",
       CL_COMMAND_COPY_BUFFER_COLORCVT_ZRV},
      {reinterpret_cast<Fn>(clEnqueueCopyBufferColorCVTAdvanceZRV), "clEnqueueCopyBufferColorCVTAdvanceZRV",
       CL_COMMAND_COPY_BUFFER_COLORCVT_ADV_ZRV},
      {reinterpret_cast<Fn>(clEnqueueCopyBufferFlipZRV), "clEnqueueCopyBufferFlipZRV", CL_COMMAND_COPY_BUFFER_FLIP_ZRV},
      {reinterpret_cast<Fn>(clEnqueueCopyBufferFmtCVTZRV), "clEnqueueCopyBufferFmtCVTZRV",
       CL_COMMAND_COPY_BUFFER_FMTCVT_ZRV},
      {reinterpret_cast<Fn>(clEnqueueCopyBufferMergeZRV), "clEnqueueCopyBufferMergeZRV",
       CL_COMMAND_COPY_BUFFER_MERGE_ZRV},
      {reinterpret_cast<Fn>(clEnqueueCopyBufferRotateZRV), "clEnqueueCopyBufferRotateZRV",
       CL_COMMAND_COPY_BUFFER_ROTATE_ZRV},
      {reinterpret_cast<Fn>(clEnqueueCopyBufferSplitZRV), "clEnqueueCopyBufferSplitZRV",
       CL_COMMAND_COPY_BUFFER_SPLIT_ZRV},
      {reinterpret_cast<Fn>(clEnqueueCopyBufferSwapZRV), "clEnqueueCopyBufferSwapZRV", CL_COMMAND_COPY_BUFFER_SWAP_ZRV},
      {reinterpret_cast<Fn>(clEnqueueCopyBufferPadZRV), "clEnqueueCopyBufferPadZRV", CL_COMMAND_COPY_BUFFER_PAD_ZRV},
      {reinterpret_cast<Fn>(clEnqueueCopyBufferTransposeZRV), "clEnqueueCopyBufferTransposeZRV",
       CL_COMMAND_COPY_BUFFER_TRANSPOSE_ZRV},
      {reinterpret_cast<Fn>(clEnqueueCopyBufferUserDefZRV), "clEnqueueCopyBufferUserDefZRV",
       CL_COMMAND_COPY_BUFFER_USERDEF_ZRV},
  };
  // What each operation's own checks say of a descriptor zeroed past its first two words: the
  // line shows the type arrived.
  struct Refusal {
    uint32_t cmd_type;
    cl_int code;
    const char* line;
  };
  // Merge, rotate and split return the same pixel-size code, so only the function name in the line
  // tells them apart. Transpose fails earlier, on the engine: the descriptor asks for EDMA, which
  // is type 1, and transpose runs only on GLSU.
  const Refusal refusals[] = {
      {CL_COMMAND_COPY_BUFFER_COLORCVT_ZRV, CL_UNSUPPORTED_COLOR_CONVERSION_ZRV, "This color conversion is not supported."},
      {CL_COMMAND_COPY_BUFFER_COLORCVT_ADV_ZRV, CL_UNSUPPORTED_COLOR_CONVERSION_ZRV,
       "This color conversion is not supported."},
      {CL_COMMAND_COPY_BUFFER_FLIP_ZRV, CL_INVALID_PIXEL_SIZE_ZRV, "[FillBufferInfo] Pixel size 0 is unsupported."},
      {CL_COMMAND_COPY_BUFFER_FMTCVT_ZRV, CL_INVALID_MEM_OBJECT, "[_rtGetOneBufferShapeInfo] cl_mem is null."},
      {CL_COMMAND_COPY_BUFFER_MERGE_ZRV, CL_INVALID_PIXEL_SIZE_ZRV, "[_rtBatchCopyBufferMerge] Pixel size 0"},
      {CL_COMMAND_COPY_BUFFER_ROTATE_ZRV, CL_INVALID_PIXEL_SIZE_ZRV, "[_rtBatchCopyBufferRotate] Pixel size 0"},
      {CL_COMMAND_COPY_BUFFER_SPLIT_ZRV, CL_INVALID_PIXEL_SIZE_ZRV, "[_rtBatchCopyBufferSplit] Pixel size 0"},
      {CL_COMMAND_COPY_BUFFER_SWAP_ZRV, CL_INVALID_PIXEL_SIZE_ZRV, "[FillBufferInfo] Pixel size 0 is unsupported."},
      {CL_COMMAND_COPY_BUFFER_PAD_ZRV, CL_INVALID_PIXEL_SIZE_ZRV, "[IsValid] [Pad] Pixel size 0 is unsupported."},
      {CL_COMMAND_COPY_BUFFER_TRANSPOSE_ZRV, CL_INVALID_VALUE, "[Transpose] It is not supported by DMA type 1."},
      // The second word of a user-mode descriptor is its mode; the key comes third.
      {CL_COMMAND_COPY_BUFFER_USERDEF_ZRV, CL_INVALID_VALUE, "[_rtBatchCopyBufferUserDef] Key 0x0 invalid"},
  };
  for (const Case& c : cases) {
    const rt_copy_family_entry* e = rtCopyFamilyEntry(c.cmd_type);
    // Zeroed past the two words, and large enough for every descriptor of the family.
    uint32_t desc[128] = {e->desc_type, CL_DMA_EDMA};
    // Mask 0x5 sets bits 0 and 2, so that both the refusal and the [RT_API] line are captured.
    LogCapture log(0x5);
    // Stays null if a case has no matching refusal. The assertion after the loop then names the
    // function instead of letting the test read through null.
    const Refusal* r = nullptr;
    for (const Refusal& x : refusals)
      if (x.cmd_type == c.cmd_type) r = &x;
    ASSERT_NE(r, nullptr) << c.name;
    EXPECT_EQ(c.fn(q, desc, 0, nullptr, nullptr), r->code) << c.name;
    EXPECT_TRUE(log.contains(r->line)) << log.dump();
    // The expected line is built from this run's queue and descriptor addresses, so it also shows
    // that the arguments were logged in order and unchanged.
    EXPECT_TRUE(log.has(android_string_format("[RT_API] %s(%p, %p, %u, %p, %p)\n", c.name, static_cast<void*>(q),
                                              static_cast<const void*>(desc), 0u, nullptr, nullptr)))
        << log.dump();
    // The same bad descriptor now gives the queue error, so the queue is checked before the
    // descriptor's contents.
    EXPECT_EQ(c.fn(nullptr, desc, 0, nullptr, nullptr), CL_INVALID_COMMAND_QUEUE) << c.name;
  }
  // These enqueues record into the queue's implicit batch, and a refused one must leave no node
  // there.
  EXPECT_EQ(rtGetBatch(rtGetCmdQ(q)->implicit_batch)->num_node, 0u);
  // Only the family's types go through the implicit batch.
  LogCapture log;
  // The table serves here only as a non-null descriptor pointer. The refusal is about the command
  // type, which the message prints as 0x11f0.
  EXPECT_EQ(rtEnqueueSingleCopyInBatch(q, cases, CL_COMMAND_NDRANGE_KERNEL, 0, nullptr, nullptr), CL_INVALID_VALUE);
  EXPECT_TRUE(log.has("[RT_ERROR][rtBranchSetupSingleCopyInBatch] EnqueueSingleCopyInBatch does not support 0x11f0 in "
                      "cmd_type \n"))
      << log.dump();
  EXPECT_EQ(clReleaseCommandQueue(q), CL_SUCCESS);
}

}  // namespace
