// Transpose: the recording checks in their order, the GLSU descriptor, and the device model's
// transposes into L1 of 1- and 4-byte elements, read back.
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <vector>

#include "copy_env.h"
#include "log_capture.h"

namespace {

using Desc = cl_copy_buffer_transpose_desc_zrv;

// Both helpers work on one command type: desc builds a descriptor by value and tr records it, so a
// test can change a single field in between.
class Transpose : public CopyEnv {
 protected:
  // Value-initialised, so a field not set here stays zero. The defaults (GLSU, two dimensions) are
  // the accepted combination; a test overrides just what it wants refused.
  static Desc desc(size_t pixel, cl_buf_info src, cl_buf_info dst, cl_uint dma = CL_DMA_GLSU, size_t num_dim = 2) {
    Desc d{};
    d.cmd_desc_type = CL_COPY_CMD_DESC_TRANSPOSE_ZRV;
    d.dma_type = dma;
    d.pixel_size = pixel;
    d.num_dim = num_dim;
    d.src_buf = src;
    d.dst_buf = dst;
    return d;
  }
  cl_int tr(const Desc& d) { return record(CL_COMMAND_COPY_BUFFER_TRANSPOSE_ZRV, &d); }
};

TEST_F(Transpose, RecordingChecksInTheirOrder) {
  // l1b starts where l1 ends, at 16 KiB, so the L1 to L1 case has separate source and destination
  // ranges.
  cl_mem dram = buffer(1 << 16), dram2 = buffer(1 << 16), l1 = lom(1 << 14, 0), l1b = lom(1 << 14, 1 << 14);
  struct Case {
    const char* name;
    Desc d;
    cl_int want;
    const char* line;
  };
  // Rows are also used by index below: cases[2] must stay the EDMA one. The first two are the only
  // ones that succeed, which the node count relies on. The size cases keep the destination the
  // exact swap of the source, so the mismatch checks cannot be what refuses them.
  const Case cases[] = {
      {"256 x 32 from DRAM into L1 as 32 x 256", desc(1, bufInfo(dram, {256, 32}), bufInfo(l1, {32, 256})), CL_SUCCESS,
       nullptr},
      {"L1 to L1", desc(1, bufInfo(l1b, {128, 16}), bufInfo(l1, {16, 128})), CL_SUCCESS, nullptr},
      {"on the EDMA", desc(1, bufInfo(dram, {256, 32}), bufInfo(l1, {32, 256}), CL_DMA_EDMA), CL_INVALID_VALUE,
       "[RT_ERROR][_rtBatchCopyBufferTranspose] [Transpose] It is not supported by DMA type 1."},
      {"pixel size 3", desc(3, bufInfo(dram, {256, 32}), bufInfo(l1, {32, 256})), CL_INVALID_PIXEL_SIZE_ZRV,
       "[RT_ERROR][_rtBatchCopyBufferTranspose] [Transpose] Pixel size 3 is unsupported.\n"},
      {"a width of 64", desc(1, bufInfo(dram, {64, 32}), bufInfo(l1, {32, 64})), CL_INVALID_VALUE,
       "[RT_ERROR][_rtCheckDstBufSizeWithTranspose] src_buf->region[0] (64) should be multiple of 128.\n"},
      {"a height of 24", desc(1, bufInfo(dram, {128, 24}), bufInfo(l1, {24, 128})), CL_INVALID_VALUE,
       "[RT_ERROR][_rtCheckDstBufSizeWithTranspose] src_buf->region[1] (24) should be multiple of 16.\n"},
      // 0 is a multiple of 128: the minimum catches it.
      {"a width of 0", desc(1, bufInfo(dram, {0, 32}), bufInfo(l1, {32, 0})), CL_INVALID_VALUE,
       "[RT_ERROR][_rtCheckDstBufSizeWithTranspose] src_buf->region[0] (0) < min x (128).\n"},
      {"a height of 0", desc(1, bufInfo(dram, {128, 0}), bufInfo(l1, {0, 128})), CL_INVALID_VALUE,
       "[RT_ERROR][_rtCheckDstBufSizeWithTranspose] src_buf->region[1] (0) < min y (16).\n"},
      {"a destination width other than the source height", desc(1, bufInfo(dram, {256, 32}), bufInfo(l1, {16, 256})),
       CL_INVALID_VALUE, "[RT_ERROR][_rtCheckDstBufSizeWithTranspose] dst_buf->region[0] (16) != assume_x (32).\n"},
      {"a destination height other than the source width", desc(1, bufInfo(dram, {256, 32}), bufInfo(l1, {32, 128})),
       CL_INVALID_VALUE, "[RT_ERROR][_rtCheckDstBufSizeWithTranspose] dst_buf->region[1] (128) != assume_y (256).\n"},
      {"DRAM to DRAM", desc(1, bufInfo(dram, {256, 32}), bufInfo(dram2, {32, 256})), CL_INVALID_VALUE,
       "[RT_ERROR][_rtCheckDstBufSizeWithTranspose] GLSU Transpose only supports DRAM to L1 or L1 to L1.\n"},
      {"L1 to DRAM", desc(1, bufInfo(l1, {128, 16}), bufInfo(dram, {16, 128})), CL_INVALID_VALUE,
       "[RT_ERROR][_rtCheckDstBufSizeWithTranspose] GLSU Transpose only supports DRAM to L1 or L1 to L1.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expectRecording(CL_COMMAND_COPY_BUFFER_TRANSPOSE_ZRV, &c.d, c.want, c.line);
  }
  // Two accepted cases, two nodes: a refused command must leave nothing in the batch. The last
  // record is therefore still the L1 to L1 one.
  EXPECT_EQ(rec(b_)->num_node, 2u);
  EXPECT_EQ(lastRec()->dma_type, CL_DMA_GLSU);
  EXPECT_EQ(lastRec()->pixel_size, 1u);
  // A missing region array is refused, not read.
  Desc no_region = desc(1, bufInfo(dram, {256, 32}), bufInfo(l1, {32, 256}));
  // Changes the local copy after it was built with valid shapes, so the null region is its only
  // difference from the first accepted case.
  no_region.src_buf.region = nullptr;
  EXPECT_EQ(tr(no_region), CL_INVALID_VALUE);

  cl_command_queue q = queue();
  // The direct enqueue must refuse the EDMA descriptor with the same code as the recording.
  EXPECT_EQ(clEnqueueCopyBufferTransposeZRV(q, &cases[2].d, 0, nullptr, nullptr), CL_INVALID_VALUE);
}

TEST_F(Transpose, DescriptorWords) {
  cl_mem dram = buffer(1 << 16), l1 = lom(1 << 15, 0x100);
  // Source pitch 512 exceeds the 256-byte row and the origin is non-zero, so pitch, width and
  // offset cannot be confused. Destination pitch 128 is 32 elements of 4 bytes.
  ASSERT_EQ(tr(desc(4, bufInfo(dram, {256, 32}, {512}, {8, 2}), bufInfo(l1, {32, 256}, {128}))), CL_SUCCESS);
  EXPECT_EQ(prepare(), static_cast<uint32_t>(OZ_IKU_KRX_OZEL));
  // Starts as zeros and is compared whole, so a stray value in a word not listed below fails too.
  std::vector<uint8_t> want(sizeof(GLSUDesc), 0);
  auto w32 = [&](size_t off, uint32_t v) { memcpy(&want[off], &v, 4); };
  // The x origin counts bytes: 2 * 512 + 8 = 1032, with no scaling by the 4-byte element.
  w32(0x08, devAddr(dram) + 2 * 512 + 8), w32(0x0C, OZDEV_L1_BASE + 0x100);
  w32(0x10, 4);  // the element size
  w32(0x14, 256), w32(0x18, 32), w32(0x1C, 1), w32(0x20, 1);
  // Row pitch, then 512 * 32 = 16384, repeated because the higher dimensions are 1. The
  // destination's is 128 * 256 = 32768.
  w32(0x24, 512), w32(0x28, 16384), w32(0x2C, 16384), w32(0x30, 16384);
  w32(0x34, 32), w32(0x38, 256), w32(0x3C, 1), w32(0x40, 1);
  w32(0x44, 128), w32(0x48, 32768), w32(0x4C, 32768), w32(0x50, 32768);
  w32(0x54, 1), w32(0x64, 1);
  w32(0x68, 2);  // operation: transpose
  w32(0x74, 6);
  want[0x78] = 1;
  EXPECT_EQ(std::vector<uint8_t>(glsuBytes(), glsuBytes() + sizeof(GLSUDesc)), want);
}

// A 128 x 16 block of 1- and 4-byte elements into L1: element (r, c) lands at row c, element r.
// With 4-byte elements a destination row holds 16 x 4 bytes, so the destination pitch gives that
// room. The block is read back from L1 by the test.
TEST_F(Transpose, ModelTransposesIntoL1) {
  // The smallest block the checks accept. W is in bytes, H in rows.
  const size_t W = 128, H = 16;
  for (size_t p : {size_t{1}, size_t{4}}) {
    SCOPED_TRACE(p);
    // Each element size gets its own 16 KiB of L1.
    cl_mem dram = buffer(W * H), l1 = lom(1 << 14, p == 1 ? 0 : 1 << 14);
    const std::vector<uint8_t> in = ozPatternBytes(W * H, static_cast<uint8_t>(p));
    setDeviceBytes(dram, in);
    // Size 1 gives pitch 16 and 128 elements per row; size 4 gives pitch 64 and 32 elements.
    // Either way 2048 bytes are written.
    const size_t pitch = H * p, n = W / p;
    // The fill exposes writes outside the block. With 4-byte elements the region still says 128
    // rows, yet only the first 32 may change.
    setDeviceBytes(l1, std::vector<uint8_t>(1 << 14, 0xEE));
    ASSERT_EQ(tr(desc(p, bufInfo(dram, {W, H}), bufInfo(l1, {H, W}, {pitch}))), CL_SUCCESS);
    EXPECT_EQ(run(), static_cast<uint32_t>(OZ_IKU_KRX_OZEL));
    const std::vector<uint8_t> out = deviceBytes(l1, 1 << 14);
    std::vector<uint8_t> want(1 << 14, 0xEE);
    // For size 4, element (1, 2) moves from byte 1 * 128 + 2 * 4 = 136 to byte 2 * 64 + 1 * 4 =
    // 132.
    for (size_t r = 0; r < H; ++r)
      for (size_t c = 0; c < n; ++c) memcpy(&want[c * pitch + r * p], &in[r * W + c * p], p);
    EXPECT_EQ(out, want);
  }
}

}  // namespace
