// Pad: the seven recording checks and the mended ones (EDMA slices, sums that wrap, borders beyond
// 32 bits), the EDMA type-19 and GLSU descriptors, and the device model's padding, equal on both
// engines, against a clamp-to-edge reference computed here.
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <vector>

#include "copy_env.h"
#include "log_capture.h"

namespace {

using Desc = cl_copy_buffer_pad_desc_zrv;

// Fixture that builds pad descriptors from short argument lists and records them. Sizes along a
// row (region[0], pitch, left, right) are in bytes, while top and bottom count rows.
class Pad : public CopyEnv {
 protected:
  // tblr holds top, bottom, left, right in that order and must have four entries, as they are read
  // without a check. The defaults describe a 2-D pad with constant 0.
  static Desc desc(cl_uint dma, cl_uint mode, size_t pixel, std::vector<size_t> tblr, cl_buf_info src, cl_buf_info dst,
                   size_t num_dim = 2, cl_uint constant = 0) {
    // Value initialisation zeroes the fields that are not set below.
    Desc d{};
    d.cmd_desc_type = CL_COPY_CMD_DESC_PAD_ZRV;
    d.dma_type = dma;
    d.mode = mode;
    d.constant = constant;
    d.pixel_size = pixel;
    d.num_dim = num_dim;
    d.top = tblr[0], d.bottom = tblr[1], d.left = tblr[2], d.right = tblr[3];
    d.src_buf = src;
    d.dst_buf = dst;
    return d;
  }
  cl_int pad(const Desc& d) { return record(CL_COMMAND_COPY_BUFFER_PAD_ZRV, &d); }
};

TEST_F(Pad, RecordingChecks) {
  cl_mem a = buffer(1 << 16), b = buffer(1 << 16);
  // With borders 2, 3, 4, 5 a 100 x 50 source needs 4 + 100 + 5 = 109 bytes per row and 2 + 50 + 3
  // = 55 rows, hence the 109 x 55 destinations below.
  const cl_buf_info s = bufInfo(a, {100, 50}), s3 = bufInfo(a, {100, 50, 2}), line = bufInfo(a, {100});
  // 4294967296, the first value that no longer fits in 32 bits.
  const size_t huge = size_t{1} << 32;
  struct Case {
    const char* name;
    Desc d;
    cl_int want;
    const char* line;
  };
  const std::vector<size_t> borders = {2, 3, 4, 5};
  // A copy of the accepted descriptor with one field changed, so that only the check under test
  // can refuse it. The same goes for no_region.
  Desc wrong_type = desc(CL_DMA_EDMA, 0, 2, borders, s, bufInfo(b, {109, 55}));
  wrong_type.cmd_desc_type = CL_COPY_CMD_DESC_TRANSPOSE_ZRV;
  Desc no_region = desc(CL_DMA_EDMA, 0, 2, borders, s, bufInfo(b, {109, 55}));
  no_region.dst_buf.region = nullptr;
  // Each row gives the expected result and log line, null where recording succeeds. The wrapping
  // rows size the destination to the wrapped sum: SIZE_MAX - 50 + 100 is 49 in 64 bits, equal to
  // the region of 49, so a plain comparison would accept it. In the same way the row beyond 32
  // bits has a destination of huge + 100, which leaves only the range check to refuse it.
  const Case cases[] = {
      {"100 x 50 with borders 2, 3, 4, 5 into 109 x 55", desc(CL_DMA_EDMA, 0, 2, borders, s, bufInfo(b, {109, 55})),
       CL_SUCCESS, nullptr},
      {"into 108 x 55", desc(CL_DMA_EDMA, 0, 2, borders, s, bufInfo(b, {108, 55})), CL_INVALID_VALUE,
       "[RT_ERROR][_rtCheckEDMAIOWithPad] dst_buf->region[0] (108) != assume_x (109).\n"},
      {"into 109 x 54", desc(CL_DMA_EDMA, 0, 2, borders, s, bufInfo(b, {109, 54})), CL_INVALID_VALUE,
       "[RT_ERROR][_rtCheckEDMAIOWithPad] dst_buf->region[1] (54) != assume_y (55).\n"},
      {"on the GLSU into 108 x 55", desc(CL_DMA_GLSU, 0, 2, borders, s, bufInfo(b, {108, 55})), CL_INVALID_VALUE,
       "[RT_ERROR][_rtCheckGLSUIOWithPad] dst_buf->region[0] (108) != assume_x (109).\n"},
      {"one dimension on the EDMA with top 1", desc(CL_DMA_EDMA, 0, 1, {1, 0, 4, 5}, line, bufInfo(b, {109}), 1),
       CL_INVALID_VALUE,
       "[RT_ERROR][_rtCheckEDMAIOWithPad] cl_desc->top and cl_desc->bottom should be zero when cl_desc->num_dim is "
       "equal to 1.\n"},
      {"one dimension on the GLSU with top 1 and bottom 2",
       desc(CL_DMA_GLSU, 0, 1, {1, 2, 4, 5}, line, bufInfo(b, {109}), 1), CL_SUCCESS, nullptr},
      {"a GLSU left border of 64", desc(CL_DMA_GLSU, 0, 1, {0, 0, 64, 0}, s, bufInfo(b, {164, 50})),
       CL_INVALID_VALUE,
       "[RT_ERROR][IsValid] border size of top, bottom, left, right should be less than or equal to 63\n"},
      {"a GLSU left border of 63", desc(CL_DMA_GLSU, 0, 1, {0, 0, 63, 0}, s, bufInfo(b, {163, 50})), CL_SUCCESS,
       nullptr},
      {"pixel size 3", desc(CL_DMA_EDMA, 0, 3, borders, s, bufInfo(b, {109, 55})), CL_INVALID_PIXEL_SIZE_ZRV,
       "[RT_ERROR][IsValid] [Pad] Pixel size 3 is unsupported.\n"},
      {"DMA type 0", desc(0, 0, 2, borders, s, bufInfo(b, {109, 55})), CL_INVALID_VALUE,
       "[RT_ERROR][IsValid] [Pad] It is not supported by DMA type 0."},
      {"mode 2", desc(CL_DMA_EDMA, 2, 2, borders, s, bufInfo(b, {109, 55})), CL_INVALID_COPY_MODE_ZRV,
       "[RT_ERROR][IsValid] [Pad] Mode 2 is unknown.\n"},
      {"another descriptor type", wrong_type, CL_INVALID_VALUE,
       "[RT_ERROR][IsValid] cmd_desc_type != CL_COPY_CMD_DESC_PAD_ZRV \n"},
      {"no destination region", no_region, CL_INVALID_VALUE,
       "[RT_ERROR][IsValid] origin, region or pitch of the buffer info is NULL.\n"},
      // The EDMA descriptor has no slice count.
      {"two slices on the EDMA", desc(CL_DMA_EDMA, 0, 2, borders, s3, bufInfo(b, {109, 55, 2}), 3), CL_INVALID_VALUE,
       "[RT_ERROR][_rtCheckEDMAIOWithPad] [Pad] EDMA pads one slice only.\n"},
      {"two slices on the GLSU", desc(CL_DMA_GLSU, 0, 2, borders, s3, bufInfo(b, {109, 55, 2}), 3), CL_SUCCESS,
       nullptr},
      {"a left border that wraps the sum", desc(CL_DMA_GLSU, 0, 2, {0, 0, SIZE_MAX - 50, 0}, s, bufInfo(b, {49, 50})),
       CL_INVALID_VALUE,
       "[RT_ERROR][_rtCheckGLSUIOWithPad] [Pad] left 18446744073709551565 + region[0] 100 + right 0 does not fit.\n"},
      {"a bottom border that wraps the sum", desc(CL_DMA_EDMA, 0, 2, {0, SIZE_MAX, 0, 0}, s, bufInfo(b, {100, 49})),
       CL_INVALID_VALUE,
       "[RT_ERROR][_rtCheckEDMAIOWithPad] [Pad] top 0 + region[1] 50 + bottom 18446744073709551615 does not fit.\n"},
      {"an EDMA border beyond 32 bits", desc(CL_DMA_EDMA, 0, 2, {0, 0, huge, 0}, s, bufInfo(b, {huge + 100, 50})),
       CL_INVALID_VALUE, "[RT_ERROR][_rtCheckEDMAIOWithPad] [Pad] border size 4294967296 does not fit 32 bits.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expectRecording(CL_COMMAND_COPY_BUFFER_PAD_ZRV, &c.d, c.want, c.line);
  }
  // Four rows expect CL_SUCCESS, and each adds one node; refused descriptors add none.
  EXPECT_EQ(rec(b_)->num_node, 4u);

  // Borders in order top, bottom, left, right; a 1-D GLSU pad records top and bottom as 0; the
  // constant only in constant mode.
  ASSERT_EQ(pad(desc(CL_DMA_GLSU, CL_BORDER_CONSTANT, 1, {1, 2, 4, 5}, line, bufInfo(b, {109}), 1, 0x1234)),
            CL_SUCCESS);
  EXPECT_EQ(std::vector<uint32_t>(lastRec()->border, lastRec()->border + 4), (std::vector<uint32_t>{0, 0, 4, 5}));
  EXPECT_EQ(lastRec()->value, 0x1234u);
  // The same constant is passed in replicate mode, where the record must hold 0 instead.
  ASSERT_EQ(pad(desc(CL_DMA_EDMA, CL_BORDER_REPLICATE, 4, borders, s, bufInfo(b, {109, 55}), 2, 0x1234)), CL_SUCCESS);
  EXPECT_EQ(std::vector<uint32_t>(lastRec()->border, lastRec()->border + 4), (std::vector<uint32_t>{2, 3, 4, 5}));
  EXPECT_EQ(lastRec()->value, 0u);
  EXPECT_EQ(lastRec()->mode, CL_BORDER_REPLICATE);
  EXPECT_EQ(lastRec()->pixel_size, 4u);

  cl_command_queue q = queue();
  // cases[1] is the 108 x 55 destination: the enqueue path refuses it with the same code as
  // recording.
  EXPECT_EQ(clEnqueueCopyBufferPadZRV(q, &cases[1].d, 0, nullptr, nullptr), CL_INVALID_VALUE);
}

TEST_F(Pad, EdmaDescriptorWords) {
  cl_mem a = buffer(1 << 16), b = buffer(1 << 16);
  // Source 100 x 50 at pitch 128 from (8, 1); destination 109 x 55 at pitch 120.
  for (cl_uint mode : {CL_BORDER_REPLICATE, CL_BORDER_CONSTANT}) {
    SCOPED_TRACE(mode);
    ASSERT_EQ(pad(desc(CL_DMA_EDMA, mode, 2, {2, 3, 4, 5}, bufInfo(a, {100, 50}, {128}, {8, 1}),
                       bufInfo(b, {109, 55}, {120}), 2, 0xA1B2C3D4)),
              CL_SUCCESS);
    EXPECT_EQ(prepare(), static_cast<uint32_t>(OZ_IKU_KRX_OZEL));  // a pad is always issued through the OZEL
    // The expected descriptor starts as zeros and is compared over its full size, so a stray value
    // in a field not set below fails the test too.
    std::vector<uint8_t> want(sizeof(edmaUnifyInfo), 0);
    // Writes a 32-bit value at a byte offset, in the machine's own byte order.
    auto w32 = [&](size_t off, uint32_t v) { memcpy(&want[off], &v, 4); };
    w32(0, 19);
    // The word at offset 4 depends on the mode: 500 for a constant border, 501 for a replicated
    // one.
    w32(4, mode == CL_BORDER_CONSTANT ? 500 : 501);
    want[9] = 2;
    w32(12, 100), w32(16, 50);
    w32(20, 4), w32(24, 5), w32(28, 2), w32(32, 3);  // left, right, top, bottom
    w32(36, 128), w32(40, 50);                        // rows per slice: pitch[1] / pitch[0]
    w32(44, 120), w32(48, 55);
    // The caller passes the constant in both modes, but it reaches the descriptor only in constant
    // mode.
    w32(52, mode == CL_BORDER_CONSTANT ? 0xA1B2C3D4 : 0);
    // The source origin (8, 1) is folded into the address: one row of 128 bytes plus 8 bytes, so
    // 136 past the buffer's start. The destination has no origin and keeps its plain address.
    w32(56, devAddr(a) + 128 + 8), w32(60, devAddr(b));
    want[297] = 1;
    EXPECT_EQ(std::vector<uint8_t>(edmaBytes(), edmaBytes() + sizeof(edmaUnifyInfo)), want);
  }
}

TEST_F(Pad, GlsuDescriptorWords) {
  cl_mem a = buffer(1 << 16), b = buffer(1 << 16);
  // The destination is 4 + 100 + 60 = 164 bytes by 2 + 50 + 3 = 55 rows, with two slices on both
  // sides. The right border of 60 stays within the GLSU limit of 63.
  ASSERT_EQ(pad(desc(CL_DMA_GLSU, CL_BORDER_CONSTANT, 4, {2, 3, 4, 60}, bufInfo(a, {100, 50, 2}, {128, 8192}),
                     bufInfo(b, {164, 55, 2}, {168, 9600}), 3, 0xA1B2C3D4)),
            CL_SUCCESS);
  EXPECT_EQ(prepare(), static_cast<uint32_t>(OZ_IKU_KRX_OZEL));
  std::vector<uint8_t> want(sizeof(GLSUDesc), 0);
  auto w32 = [&](size_t off, uint32_t v) { memcpy(&want[off], &v, 4); };
  w32(0x08, devAddr(a)), w32(0x0C, devAddr(b));
  w32(0x10, 4);  // element size: the pixel size
  w32(0x14, 100), w32(0x18, 50), w32(0x1C, 2), w32(0x20, 1);
  // pitch[2] of a 3-D shape: region[2] x pitch[1]; 0x30 and 0x50: pitch[2] x region[3].
  w32(0x24, 128), w32(0x28, 8192), w32(0x2C, 16384), w32(0x30, 16384);
  w32(0x34, 164), w32(0x38, 55), w32(0x3C, 2), w32(0x40, 1);  // the destination's own region
  w32(0x44, 168), w32(0x48, 9600), w32(0x4C, 19200), w32(0x50, 19200);
  // The constant enable comes first, then the constant; both are 0 when replicating, as checked at
  // the end.
  w32(0x54, 1), w32(0x58, 0xA1B2C3D4);
  // The GLSU packs the borders into one byte each as top, bottom, left, right, whereas the EDMA
  // uses 32-bit words and puts left and right first.
  want[0x5C] = 2, want[0x5D] = 3, want[0x5E] = 4, want[0x5F] = 60;
  w32(0x64, 1);
  w32(0x68, 0);  // operation
  w32(0x74, 6);
  want[0x78] = 1;
  EXPECT_EQ(std::vector<uint8_t>(glsuBytes(), glsuBytes() + sizeof(GLSUDesc)), want);
  // Replicating: no constant enable, no constant.
  ASSERT_EQ(pad(desc(CL_DMA_GLSU, CL_BORDER_REPLICATE, 4, {2, 3, 4, 60}, bufInfo(a, {100, 50}),
                     bufInfo(b, {164, 55}), 2, 0xA1B2C3D4)),
            CL_SUCCESS);
  // Builds the descriptor again from the new record, so that glsuBytes() shows the replicate pad
  // and not the one before.
  prepare();
  EXPECT_EQ(ozDescU32(glsuBytes(), 0x54), 0u);
  EXPECT_EQ(ozDescU32(glsuBytes(), 0x58), 0u);
}

// A 4 x 3 image of 2-byte pixels padded by 1 row above, 2 below, 2 pixels left and 1 right, both
// modes, on the EDMA and on the GLSU: the same bytes as clamp-to-edge or the constant, and the
// bytes past the destination rows untouched.
TEST_F(Pad, ModelPadsAlikeOnBothEngines) {
  // W, L and R count pixels, H, T and B rows, and p, sp and dp bytes. A source row is 8 bytes at
  // pitch 12, so a wrong pitch picks up other pattern bytes.
  const size_t W = 4, H = 3, p = 2, T = 1, B = 2, L = 2, R = 1, sp = 12, dp = 16;
  // 7 pixels by 6 rows: 14 bytes per padded row at pitch 16, which leaves 2 bytes after each row
  // that must stay as they were.
  const size_t OW = L + W + R, OH = T + H + B;
  cl_mem src = buffer(256);
  const std::vector<uint8_t> in = ozPatternBytes(256, 5);
  setDeviceBytes(src, in);
  const uint32_t constant = 0xA1B2C3D4;
  for (cl_uint mode : {CL_BORDER_CONSTANT, CL_BORDER_REPLICATE}) {
    // The same fill as the destination gets, so bytes outside the padded image are expected
    // unchanged.
    std::vector<uint8_t> want(256, 0xEE);
    for (size_t y = 0; y < OH; ++y)
      for (size_t x = 0; x < OW; ++x)
        for (size_t j = 0; j < p; ++j) {
          const bool inside = y >= T && y < T + H && x >= L && x < L + W;
          // Coordinates outside the image move to its nearest edge: x = 0 gives column 0 and x = 6
          // gives column 3, y = 0 gives row 0 and y = 5 gives row 2. Inside, x = 3 less the border
          // of 2 is column 1.
          const size_t cy = y < T ? 0 : y >= T + H ? H - 1 : y - T, cx = x < L ? 0 : x >= L + W ? W - 1 : x - L;
          // Constant bytes are taken lowest first: for 0xA1B2C3D4 and 2-byte pixels each border
          // pixel is D4, C3, and the upper half goes unused.
          want[y * dp + x * p + j] = inside || mode == CL_BORDER_REPLICATE ? in[cy * sp + cx * p + j]
                                                                          : static_cast<uint8_t>(constant >> (8 * j));
        }
    for (cl_uint dma : {CL_DMA_EDMA, CL_DMA_GLSU}) {
      SCOPED_TRACE(mode * 10 + dma);
      // Each engine and mode gets a freshly filled destination, so no run can pass on bytes left
      // by another.
      cl_mem dst = buffer(256);
      setDeviceBytes(dst, std::vector<uint8_t>(256, 0xEE));
      // Left and right are scaled to bytes, 4 and 2 here, while top and bottom stay in rows.
      ASSERT_EQ(pad(desc(dma, mode, p, {T, B, L * p, R * p}, bufInfo(src, {W * p, H}, {sp}), bufInfo(dst, {OW * p, OH}, {dp}),
                         2, constant)),
                CL_SUCCESS);
      EXPECT_EQ(run(), static_cast<uint32_t>(OZ_IKU_KRX_OZEL));
      EXPECT_EQ(deviceBytes(dst, 256), want);
    }
  }
}

// Borders count in bytes: a left border of 3 bytes of 2-byte pixels takes bytes 1, 0, 1 of the
// constant's pixel (columns -3, -2, -1). The GLSU pads every slice.
TEST_F(Pad, ModelBordersInBytesAndSlices) {
  cl_mem src = buffer(256), dst = buffer(256);
  // Each slice is one row of 4 bytes, and the second starts at the slice pitch of 8. The 0xEE
  // bytes between them must not turn up in the result.
  setDeviceBytes(src, {1, 2, 3, 4, 0xEE, 0xEE, 0xEE, 0xEE, 5, 6, 7, 8});
  setDeviceBytes(dst, std::vector<uint8_t>(256, 0xEE));
  ASSERT_EQ(pad(desc(CL_DMA_GLSU, CL_BORDER_CONSTANT, 2, {0, 0, 3, 1}, bufInfo(src, {4, 1, 2}, {4, 8}),
                     bufInfo(dst, {8, 1, 2}, {8, 16}), 3, 0xAABBCCDD)),
            CL_SUCCESS);
  run();
  // A border byte depends on whether its column is even or odd: even takes DD, odd takes CC. The
  // right border sits in column 4 and so gets DD.
  const std::vector<uint8_t> row0 = {0xCC, 0xDD, 0xCC, 1, 2, 3, 4, 0xDD}, row1 = {0xCC, 0xDD, 0xCC, 5, 6, 7, 8, 0xDD};
  std::vector<uint8_t> want(32, 0xEE);
  std::copy(row0.begin(), row0.end(), want.begin());
  // The second slice lands at the destination's slice pitch of 16; bytes 8 to 15 between the
  // slices keep their fill.
  std::copy(row1.begin(), row1.end(), want.begin() + 16);
  EXPECT_EQ(deviceBytes(dst, 32), want);
}

}  // namespace
