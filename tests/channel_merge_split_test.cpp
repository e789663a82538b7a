// Channel merge and split: recording checks, the type-8 and type-7 descriptors byte by byte (the
// split's slots filled in index order), and the device model's interleaving and de-interleaving
// against references computed here.
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <vector>

#include "copy_env.h"
#include "log_capture.h"

namespace {

using MergeDesc = cl_copy_buffer_merge_desc_zrv;
using SplitDesc = cl_copy_buffer_split_desc_zrv;

// Helpers that build a merge or split descriptor, record it and read the outcome back. A test
// calls put() first, then prepare() to get the EDMA descriptor bytes or run() to carry out the
// copy, and then reads edmaBytes() or deviceBytes().
class MergeSplit : public CopyEnv {
 protected:
  // The descriptor starts zeroed, so source slots past src.size() stay null. Nothing here checks
  // src.size() against the array in the descriptor. The region is held by pointer, so what
  // bufInfo() points to has to last until the descriptor is used.
  static MergeDesc merge(cl_uint mode, size_t q, std::vector<cl_buf_info> src, cl_buf_info dst, size_t num_dim = 2) {
    MergeDesc d{};
    d.cmd_desc_type = CL_COPY_CMD_DESC_MERGE_ZRV;
    d.dma_type = CL_DMA_EDMA;
    d.mode = mode;
    d.pixel_size = q;
    d.num_dim = num_dim;
    for (size_t i = 0; i < src.size(); ++i) d.src_buf[i] = src[i];
    d.dst_buf = dst;
    return d;
  }
  // The pixel argument is the size of the whole source pixel, so three channels of 2 bytes need 6.
  // In merge() the matching argument q is the size of a single sample.
  static SplitDesc split(cl_uint mode, size_t pixel, cl_uint mask, cl_buf_info src, std::vector<cl_buf_info> dst,
                         size_t num_dim = 2) {
    SplitDesc d{};
    d.cmd_desc_type = CL_COPY_CMD_DESC_SPLIT_ZRV;
    d.dma_type = CL_DMA_EDMA;
    d.mode = mode;
    d.pixel_size = pixel;
    d.channel_mask = mask;
    d.num_dim = num_dim;
    d.src_buf = src;
    for (size_t i = 0; i < dst.size(); ++i) d.dst_buf[i] = dst[i];
    return d;
  }
  cl_int put(const MergeDesc& d) { return record(CL_COMMAND_COPY_BUFFER_MERGE_ZRV, &d); }
  cl_int put(const SplitDesc& d) { return record(CL_COMMAND_COPY_BUFFER_SPLIT_ZRV, &d); }
  // The error code starts at 1, which is not CL_SUCCESS, so a create call that left it unwritten
  // would fail the check as well.
  cl_mem hostBuffer() {
    host_.emplace_back(256);
    cl_int err = 1;
    cl_mem m = keep(clCreateBuffer(ctx_, CL_MEM_READ_WRITE | CL_MEM_USE_HOST_PTR, 256, host_.back().data(), &err));
    EXPECT_EQ(err, CL_SUCCESS);
    return m;
  }
  // The 32-byte block at off: address, region[0..3], pitch[0..2].
  std::vector<uint32_t> block(size_t off) {
    // Blocks that follow each other are 32 bytes apart: block(7) covers bytes 7 to 38 and
    // block(39) starts right after it. The offsets are not multiples of 4, so each word goes
    // through ozDescU32 and not through a uint32_t pointer.
    std::vector<uint32_t> v(8);
    for (size_t i = 0; i < 8; ++i) v[i] = ozDescU32(edmaBytes(), off + 4 * i);
    return v;
  }
  // Memory behind the host-pointer buffers, which has to outlive their use. Adding to the back of
  // a deque leaves the earlier elements in place.
  std::deque<std::vector<uint8_t>> host_;
};

TEST_F(MergeSplit, MergeRecordingChecks) {
  cl_mem a = buffer(4096), host = hostBuffer();
  // Without a pitch the rows are packed, so an origin in row 2 of a 16-byte-wide box is byte 32
  // and row 4 is byte 64. The three sources therefore lie one after another in the same buffer.
  const cl_buf_info s0 = bufInfo(a, {16, 2}), s1 = bufInfo(a, {16, 2}, {}, {0, 2}), s2 = bufInfo(a, {16, 2}, {}, {0, 4});
  const cl_buf_info d = bufInfo(a, {48, 2}, {}, {0, 8}), zero = bufInfo(a, {0, 2});
  struct Case {
    const char* name;
    MergeDesc desc;
    cl_int want;
    const char* line;
  };
  MergeDesc glsu = merge(MERGE_3_CHANNELS, 1, {s0, s1, s2}, d);
  glsu.dma_type = CL_DMA_GLSU;
  MergeDesc no_region = merge(MERGE_3_CHANNELS, 1, {s0, s1, s2}, d);
  // The second source is the broken one, so a check that looked at the first source alone would
  // miss it.
  no_region.src_buf[1].region = nullptr;
  const Case cases[] = {
      {"three channels", merge(MERGE_3_CHANNELS, 1, {s0, s1, s2}, d), CL_SUCCESS, nullptr},
      {"mode 3", merge(3, 1, {s0, s1, s2, s0}, d), CL_INVALID_COPY_MODE_ZRV,
       "[RT_ERROR][_rtBatchCopyBufferMerge] Merge Mode is unknown.\n"},
      {"samples of 4 bytes", merge(MERGE_2_CHANNELS, 4, {s0, s1}, d), CL_INVALID_PIXEL_SIZE_ZRV,
       "[RT_ERROR][_rtBatchCopyBufferMerge] Pixel size 4 is unsupported.\n"},
      {"a host-pointer source", merge(MERGE_2_CHANNELS, 1, {s0, bufInfo(host, {16, 2})}, d), CL_INVALID_OPERATION,
       "[RT_ERROR][_rtGetOneBufferShapeInfo] Host pointer in batch command not supported\n"},
      {"a host-pointer destination", merge(MERGE_2_CHANNELS, 1, {s0, s1}, bufInfo(host, {32, 2})),
       CL_INVALID_OPERATION, "[RT_ERROR][_rtGetOneBufferShapeInfo] Host pointer in batch command not supported\n"},
      // Of two failing operands the first one's code is the result, not the codes OR-ed (-49).
      {"a host-pointer source before a zero region", merge(MERGE_2_CHANNELS, 1, {bufInfo(host, {16, 2}), zero}, zero),
       CL_INVALID_OPERATION, nullptr},
      {"the GLSU", glsu, CL_INVALID_DMA_TYPE_ZRV, "[RT_ERROR][rtBatchCopyBufferAdvance] dma type invalid.\n"},
      {"a source without a region array", no_region, CL_INVALID_VALUE, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expectRecording(CL_COMMAND_COPY_BUFFER_MERGE_ZRV, &c.desc, c.want, c.line);
  }
  // One case of the table succeeds, so a single node shows that the refused commands added nothing
  // to the command buffer.
  ASSERT_EQ(rec(b_)->num_node, 1u);
  const _rt_cmd_copy_buffer_universal* r = static_cast<_rt_cmd_copy_buffer_universal*>(lastEvent()->args);
  EXPECT_EQ(r->num_src, 3u);
  EXPECT_EQ(r->rt_src_buf[2].offset, 4u * 16);
  EXPECT_EQ(r->mode, MERGE_3_CHANNELS);
  EXPECT_EQ(r->pixel_size, 1u);

  cl_command_queue q = queue();
  // The third case, with samples of 4 bytes, is used again here to show that the immediate enqueue
  // refuses it with the same code as recording. Moving the cases around changes what this line
  // tests.
  EXPECT_EQ(clEnqueueCopyBufferMergeZRV(q, &cases[2].desc, 0, nullptr, nullptr), CL_INVALID_PIXEL_SIZE_ZRV);
}

TEST_F(MergeSplit, SplitRecordingChecks) {
  cl_mem a = buffer(4096), host = hostBuffer();
  const cl_buf_info s = bufInfo(a, {48, 2});
  const cl_buf_info d0 = bufInfo(a, {16, 2}, {}, {0, 2}), d1 = bufInfo(a, {16, 2}, {}, {0, 4}),
                    d2 = bufInfo(a, {16, 2}, {}, {0, 6}), d3 = bufInfo(a, {16, 2}, {}, {0, 8});
  struct Case {
    const char* name;
    SplitDesc desc;
    cl_int want;
    uint8_t mask;  // the record's, on success
    const char* line;
  };
  SplitDesc glsu = split(SPLIT_3_CHANNELS, 3, 7, s, {d0, d1, d2});
  glsu.dma_type = CL_DMA_GLSU;
  SplitDesc no_region = split(SPLIT_3_CHANNELS, 3, 7, s, {d0, d1, d2});
  no_region.src_buf.region = nullptr;
  // A disabled destination is not read: its description may be anything.
  const cl_buf_info nothing{nullptr, nullptr, nullptr, nullptr};
  // A pixel must hold one sample of 1 or 2 bytes for each channel. Three channels accept 3 and 6,
  // while 4 is refused here although it would suit four 1-byte channels.
  const Case cases[] = {
      {"three 1-byte channels", split(SPLIT_3_CHANNELS, 3, 7, s, {d0, d1, d2}), CL_SUCCESS, 7, nullptr},
      {"three 2-byte channels", split(SPLIT_3_CHANNELS, 6, 7, s, {d0, d1, d2}), CL_SUCCESS, 7, nullptr},
      {"a pixel of 4 bytes for three channels", split(SPLIT_3_CHANNELS, 4, 7, s, {d0, d1, d2}),
       CL_INVALID_PIXEL_SIZE_ZRV, 0, "[RT_ERROR][_rtBatchCopyBufferSplit] Pixel size 4 is unsupported.\n"},
      {"mode 3", split(3, 5, 7, s, {d0, d1, d2, d3}), CL_INVALID_COPY_MODE_ZRV, 0,
       "[RT_ERROR][_rtBatchCopyBufferSplit] Split Mode is unknown.\n"},
      {"mask 0b101 leaves destination 1 unread", split(SPLIT_3_CHANNELS, 3, 5, s, {d0, nothing, d2}), CL_SUCCESS, 5,
       nullptr},
      {"the GLSU", glsu, CL_INVALID_DMA_TYPE_ZRV, 0, "[RT_ERROR][rtBatchCopyBufferAdvance] dma type invalid.\n"},
      {"a source without a region array", no_region, CL_INVALID_VALUE, 0, nullptr},
      {"a host-pointer destination before a zero region",
       split(SPLIT_3_CHANNELS, 3, 7, s, {bufInfo(host, {16, 2}), d1, bufInfo(a, {0, 2})}), CL_INVALID_OPERATION, 0,
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    EXPECT_EQ(put(c.desc), c.want);
    if (c.line) {
      EXPECT_TRUE(log.has(c.line)) << log.dump();
    }
    // The record still counts three destinations under mask 0b101; the disabled one shows in
    // dst_mask alone.
    if (c.want == CL_SUCCESS) {
      EXPECT_EQ(lastRec()->dst_mask, c.mask);
      EXPECT_EQ(lastRec()->num_dst, 3u);
      EXPECT_EQ(log.count("[RT_WARNING] the channel enable bitmap is all zeros. the mask function is disabled.\n"),
                0u);
    }
  }

  // No channel among the mode's enables them all, with one warning; bits past the channel count
  // are dropped first.
  struct Mask {
    cl_uint mode, mask;
    uint8_t effective;
    size_t warnings;
  };
  // With two channels just bits 0 and 1 count. Mask 0xC loses both of its bits, becomes 0 and so
  // enables both channels (3) with a warning; 0xE keeps bit 1, giving 2 and no warning.
  for (const Mask& m : {Mask{SPLIT_4_CHANNELS, 0, 0xF, 1}, Mask{SPLIT_2_CHANNELS, 0xC, 3, 1},
                        Mask{SPLIT_2_CHANNELS, 0xE, 2, 0}}) {
    SCOPED_TRACE(m.mask);
    LogCapture log;
    // The mode plus 2 is the channel count, which is also the pixel size for 1-byte channels. Four
    // destinations are passed whatever the mode is, and the surplus ones do not make recording
    // fail.
    ASSERT_EQ(put(split(m.mode, m.mode + 2, m.mask, s, {d0, d1, d2, d3})), CL_SUCCESS);
    EXPECT_EQ(lastRec()->dst_mask, m.effective);
    EXPECT_EQ(log.count("[RT_WARNING] the channel enable bitmap is all zeros. the mask function is disabled.\n"),
              m.warnings)
        << log.dump();
  }
}

TEST_F(MergeSplit, MergeDescriptorBytes) {
  cl_mem a = buffer(4096), b = buffer(4096);
  // Samples are 2 bytes wide, so each 8-byte source row holds four of them and the destination row
  // needs 3 * 8 = 24 bytes.
  const MergeDesc d = merge(MERGE_3_CHANNELS, 2,
                            {bufInfo(a, {8, 2}, {16}), bufInfo(a, {8, 2}, {16}, {0, 4}), bufInfo(a, {8, 2}, {32}, {0, 4})},
                            bufInfo(b, {24, 2}, {24}, {2, 1}));
  LogCapture log(0x11);
  ASSERT_EQ(put(d), CL_SUCCESS);
  EXPECT_TRUE(log.has("[RT_INFO] [Runtime] Command Information(CL_COPY_CMD_DESC_MERGE_ZRV):\n")) << log.dump();
  EXPECT_TRUE(log.has("[RT_INFO] .mode          = MERGE_3_CHANNELS\n")) << log.dump();
  EXPECT_EQ(prepare(), static_cast<uint32_t>(OZ_IKU_KRX_EDMA));
  // The logged 97 is 0x61, the value checked in byte 6 below.
  EXPECT_TRUE(log.has("[RT_INFO] [EnqEdma3][Desc] uc_fmt           = 97\n")) << log.dump();
  const uint8_t* e = edmaBytes();
  EXPECT_EQ(ozDescU32(e, 0), 8u);
  EXPECT_EQ(e[4], 8);
  EXPECT_EQ(e[5], 0);
  EXPECT_EQ(e[6], 0x61);
  const uint32_t A = devAddr(a), B = devAddr(b);
  // Only the row pitch was given. The other two are derived from it: 16 * 2 rows = 32, and 32 * 1
  // slice = 32.
  EXPECT_EQ(block(7), (std::vector<uint32_t>{A, 8, 2, 1, 1, 16, 32, 32}));
  EXPECT_EQ(block(39), (std::vector<uint32_t>{A + 64, 8, 2, 1, 1, 16, 32, 32}));
  // This source has its own pitch of 32, so its origin in row 4 is 4 * 32 = 128 bytes in, where
  // the same origin at pitch 16 gave 64 for the source before it.
  EXPECT_EQ(block(71), (std::vector<uint32_t>{A + 128, 8, 2, 1, 1, 32, 64, 64}));
  EXPECT_EQ(block(103), std::vector<uint32_t>(8, 0));  // the fourth source is not used
  // The destination origin {2, 1} at pitch 24 is 1 * 24 + 2 = 26 bytes from the start of the
  // buffer.
  EXPECT_EQ(block(135), (std::vector<uint32_t>{B + 26, 24, 2, 1, 1, 24, 48, 48}));
  EXPECT_EQ(e[167], 2);
  for (size_t i = 168; i < 297; ++i) ASSERT_EQ(e[i], 0) << i;
  EXPECT_EQ(e[297], 1);
}

// Destinations fill the slots in index order; a disabled one leaves the neutral shape in the next
// free slot, which the next enabled one takes; the slots past stay 0.
TEST_F(MergeSplit, SplitSlots) {
  cl_mem a = buffer(4096), b = buffer(4096);
  const uint32_t A = devAddr(a), B = devAddr(b);
  // The neutral shape has address 0 but ones for its regions and pitches, which tells a slot
  // written for a disabled destination from one that was not written at all.
  const std::vector<uint32_t> neutral = {0, 1, 1, 1, 1, 1, 1, 1}, zero(8, 0);
  // Each destination has its own width, 4 + i, and its own address, so a swapped slot shows up.
  // Destination 2 is 6 bytes wide and starts at row 4 of pitch 64, which is byte 256.
  auto dst = [&](size_t i) { return bufInfo(b, {4 + i, 2}, {64}, {0, 2 * i}); };
  auto slot = [&](size_t i) {
    return std::vector<uint32_t>{static_cast<uint32_t>(B + 128 * i), static_cast<uint32_t>(4 + i), 2, 1, 1, 64, 128,
                                 128};
  };
  struct Case {
    cl_uint mode, mask;
    uint8_t byte167;
    std::vector<std::vector<uint32_t>> slots;
  };
  // The layouts fit a walk over all four indices in which those past the mode's channels count as
  // disabled. For three channels and mask 0x5, destination 0 takes slot 0, destination 1 leaves
  // the neutral shape in slot 1, destination 2 replaces it, and index 3 leaves the neutral shape
  // in slot 2.
  const Case cases[] = {
      {SPLIT_3_CHANNELS, 0x5, 5, {slot(0), slot(2), neutral, zero}},
      {SPLIT_4_CHANNELS, 0xE, 0xE, {slot(1), slot(2), slot(3), zero}},
      {SPLIT_4_CHANNELS, 0x7, 7, {slot(0), slot(1), slot(2), neutral}},
      {SPLIT_4_CHANNELS, 0, 0xF, {slot(0), slot(1), slot(2), slot(3)}},
      {SPLIT_2_CHANNELS, 0x2, 2, {slot(1), neutral, zero, zero}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mask);
    const uint32_t channels = c.mode + 2;
    ASSERT_EQ(put(split(c.mode, channels, c.mask, bufInfo(a, {12 * channels, 2}, {}, {0, 1}), {dst(0), dst(1), dst(2), dst(3)})),
              CL_SUCCESS);
    prepare();
    const uint8_t* e = edmaBytes();
    EXPECT_EQ(ozDescU32(e, 0), 7u);
    EXPECT_EQ(e[4], 7);
    EXPECT_EQ(e[6], 0x5D + c.mode);
    EXPECT_EQ(block(7), (std::vector<uint32_t>{A + 12 * channels, 12 * channels, 2, 1, 1, 12 * channels,
                                               24 * channels, 24 * channels}));
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(block(39 + 32 * i), c.slots[i]) << i;
    // Byte 167 holds the mask after correction, so a requested mask of 0 reads 0xF here. In the
    // merge descriptor the same byte held the sample size.
    EXPECT_EQ(e[167], c.byte167);
    EXPECT_EQ(e[168], channels);
    EXPECT_EQ(e[297], 1);
  }
}

// Each destination pixel is sample k of source k, over the rows of both dimensions 1 and 2 at each
// operand's pitches; the bytes between the rows stay as they were.
TEST_F(MergeSplit, ModelMerges) {
  struct Case {
    cl_uint mode;
    size_t q;
  };
  const size_t W = 5, H = 3, Z = 2;
  for (const Case& c : {Case{MERGE_2_CHANNELS, 1}, Case{MERGE_3_CHANNELS, 1}, Case{MERGE_4_CHANNELS, 1},
                        Case{MERGE_2_CHANNELS, 2}, Case{MERGE_3_CHANNELS, 2}, Case{MERGE_4_CHANNELS, 2}}) {
    SCOPED_TRACE(c.mode * 10 + c.q);
    // The row pitches are wider than the rows by 3 and 5 bytes, and a slice spans four rows
    // although the box has three. A model that ignored a pitch would read or write at the wrong
    // place.
    const size_t ch = c.mode + 2, sp = W * c.q + 3, dp = W * ch * c.q + 5;
    cl_mem src = buffer(4096), dst = buffer(4096);
    const std::vector<uint8_t> in = ozPatternBytes(4096, static_cast<uint8_t>(c.q));
    setDeviceBytes(src, in);
    setDeviceBytes(dst, std::vector<uint8_t>(4096, 0xEE));
    std::vector<cl_buf_info> planes;
    // Each plane is two slices deep, so plane k starts at slice 2 * k and the planes do not
    // overlap.
    for (size_t k = 0; k < ch; ++k) planes.push_back(bufInfo(src, {W * c.q, H, Z}, {sp, 4 * sp}, {0, 0, 2 * k}));
    ASSERT_EQ(put(merge(c.mode, c.q, planes, bufInfo(dst, {W * ch * c.q, H, Z}, {dp, 4 * dp}), 3)), CL_SUCCESS);
    run();
    std::vector<uint8_t> want(4096, 0xEE);
    // For three channels of 2 bytes, sample 1 of source 2 starts at byte 2 of its row and lands at
    // (1 * 3 + 2) * 2 = byte 10 of the destination row.
    for (size_t z = 0; z < Z; ++z)
      for (size_t y = 0; y < H; ++y)
        for (size_t x = 0; x < W; ++x)
          for (size_t k = 0; k < ch; ++k)
            for (size_t j = 0; j < c.q; ++j)
              want[z * 4 * dp + y * dp + (x * ch + k) * c.q + j] = in[(2 * k + z) * 4 * sp + y * sp + x * c.q + j];
    // The whole buffer is compared, so a write into the gaps between rows or past the box fails
    // too.
    EXPECT_EQ(deviceBytes(dst, 4096), want);
  }
  // Only the pixels every box holds are written: a narrower second source bounds the row.
  cl_mem src = buffer(256), dst = buffer(256);
  setDeviceBytes(src, ozPatternBytes(256));
  setDeviceBytes(dst, std::vector<uint8_t>(256, 0xEE));
  // The sources hold four and three samples. Three pixels of two bytes are complete, so bytes 6
  // and 7 of the destination keep their fill.
  ASSERT_EQ(put(merge(MERGE_2_CHANNELS, 1, {bufInfo(src, {4}), bufInfo(src, {3}, {}, {64})}, bufInfo(dst, {8}), 1)),
            CL_SUCCESS);
  run();
  const std::vector<uint8_t> in = ozPatternBytes(256);
  EXPECT_EQ(deviceBytes(dst, 8), (std::vector<uint8_t>{in[0], in[64], in[1], in[65], in[2], in[66], 0xEE, 0xEE}));
}

// Mask 0b101 of three channels: channels 0 and 2 reach destinations 0 and 2; destination 1 is not
// touched. Then the same from a LOM range, through the OZEL.
TEST_F(MergeSplit, ModelSplits) {
  const size_t W = 6, H = 2;
  cl_mem src = buffer(1024), d0 = buffer(256), d1 = buffer(256), d2 = buffer(256);
  const std::vector<uint8_t> in = ozPatternBytes(1024, 9);
  setDeviceBytes(src, in);
  for (cl_mem m : {d0, d1, d2}) setDeviceBytes(m, std::vector<uint8_t>(256, 0xEE));
  // 2-byte channels: pixels of 6 bytes, rows at pitch 40; destinations at pitch 16.
  ASSERT_EQ(put(split(SPLIT_3_CHANNELS, 6, 0x5, bufInfo(src, {W * 6, H}, {40}),
                      {bufInfo(d0, {W * 2, H}, {16}), bufInfo(d1, {W * 2, H}, {16}), bufInfo(d2, {W * 2, H}, {16})})),
            CL_SUCCESS);
  EXPECT_EQ(run(), static_cast<uint32_t>(OZ_IKU_KRX_EDMA));
  for (size_t k : {0u, 2u}) {
    std::vector<uint8_t> want(256, 0xEE);
    // Channel 2 of the pixel at row 1, column 2 is read from 40 + 12 + 4 = byte 56 of the source
    // and written to 16 + 4 = byte 20 of its destination.
    for (size_t y = 0; y < H; ++y)
      for (size_t x = 0; x < W; ++x)
        for (size_t j = 0; j < 2; ++j) want[y * 16 + x * 2 + j] = in[y * 40 + x * 6 + k * 2 + j];
    EXPECT_EQ(deviceBytes(k == 0 ? d0 : d2, 256), want) << k;
  }
  EXPECT_EQ(deviceBytes(d1, 256), std::vector<uint8_t>(256, 0xEE));

  cl_mem l1 = lom(256, 0x800);
  setDeviceBytes(l1, {1, 2, 3, 4, 5, 6, 7, 8});
  // Mask 0 enables both channels, so the eight bytes are dealt out in turn to the two
  // destinations. The descriptor names CL_DMA_EDMA, yet the LOM source makes the copy run on the
  // OZEL engine.
  ASSERT_EQ(put(split(SPLIT_2_CHANNELS, 2, 0, bufInfo(l1, {8}), {bufInfo(d0, {4}), bufInfo(d1, {4})}, 1)), CL_SUCCESS);
  EXPECT_EQ(run(), static_cast<uint32_t>(OZ_IKU_KRX_OZEL));
  EXPECT_EQ(deviceBytes(d0, 4), (std::vector<uint8_t>{1, 3, 5, 7}));
  EXPECT_EQ(deviceBytes(d1, 4), (std::vector<uint8_t>{2, 4, 6, 8}));
}

}  // namespace
