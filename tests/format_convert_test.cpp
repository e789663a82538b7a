// Format conversion: the recording checks in their order, the type-9 and type-12 descriptors byte
// by byte, and the device model's unpacking and packing against samples worked out by hand.
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <vector>

#include "copy_env.h"
#include "log_capture.h"

namespace {

using Desc = cl_copy_buffer_fmtcvt_desc_zrv;

class FormatConvert : public CopyEnv {
 protected:
  static Desc desc(cl_uint mode, cl_uint pos, cl_buf_info src, cl_buf_info dst, size_t num_dim = 2) {
    Desc d{};
    d.cmd_desc_type = CL_COPY_CMD_DESC_FMTCVT_ZRV;
    d.dma_type = CL_DMA_EDMA;
    d.mode = mode;
    d.pos_flag = pos;
    d.num_dim = num_dim;
    d.src_buf = src;
    d.dst_buf = dst;
    return d;
  }
  cl_int cvt(const Desc& d) { return record(CL_COMMAND_COPY_BUFFER_FMTCVT_ZRV, &d); }
};

TEST_F(FormatConvert, RecordingChecksInTheirOrder) {
  cl_mem a = buffer(4096), b = buffer(4096);
  struct Case {
    const char* name;
    cl_uint mode, pos;
    size_t width;  // source region[0]
    cl_uint dma, desc_type;
    cl_int want;
    const char* line;
  };
  const cl_uint T = CL_COPY_CMD_DESC_FMTCVT_ZRV, WRONG = CL_COPY_CMD_DESC_COPY_BUF_ZRV;
  const Case cases[] = {
      {"U10 from 20 bytes (160 bits)", FMTCVT_U10_TO_U16, 0, 20, 1, T, CL_SUCCESS, nullptr},
      {"U10 from 16 bytes", FMTCVT_U10_TO_U16, 0, 16, 1, T, CL_INVALID_VALUE,
       "[RT_ERROR][IsValid] Width of bits should be multiple of 10\n"},
      {"U12 from 9 bytes", FMTCVT_U12_TO_U16, 0, 9, 1, T, CL_SUCCESS, nullptr},
      {"U12 from 8 bytes", FMTCVT_U12_TO_U16, 0, 8, 1, T, CL_INVALID_VALUE,
       "[RT_ERROR][IsValid] Width of bits should be multiple of 12\n"},
      {"U14 from 7 bytes", FMTCVT_U14_TO_U16, 0, 7, 1, T, CL_SUCCESS, nullptr},
      {"U14 from 8 bytes", FMTCVT_U14_TO_U16, 0, 8, 1, T, CL_INVALID_VALUE,
       "[RT_ERROR][IsValid] Width of bits should be multiple of 14\n"},
      {"U8 and the packing modes take any width", FMTCVT_U16_TO_U12, 1, 14, 1, T, CL_SUCCESS, nullptr},
      {"the width comes before the descriptor type", FMTCVT_U10_TO_U16, 0, 16, 1, WRONG, CL_INVALID_VALUE,
       "[RT_ERROR][IsValid] Width of bits should be multiple of 10\n"},
      {"the descriptor type before the mode", 6, 0, 16, 1, WRONG, CL_INVALID_VALUE,
       "[RT_ERROR][IsValid] cmd_desc_type != CL_COPY_CMD_DESC_FMTCVT_ZRV \n"},
      {"mode 6", 6, 0, 16, 1, T, CL_INVALID_COPY_MODE_ZRV,
       "[RT_ERROR][_rtBatchCopyBufferFmtCVT] FmtCVT Mode 6 is unknown.\n"},
      {"pos_flag 2", FMTCVT_U8_TO_U16, 2, 16, 1, T, CL_INVALID_VALUE,
       "[RT_ERROR][_rtBatchCopyBufferFmtCVT] pos_flag 2 is undefined.\n"},
      // An EDMA-only operation gets no GLSU-sized descriptor block.
      {"the GLSU", FMTCVT_U8_TO_U16, 0, 16, CL_DMA_GLSU, T, CL_INVALID_DMA_TYPE_ZRV,
       "[RT_ERROR][rtBatchCopyBufferAdvance] dma type invalid.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Desc d = desc(c.mode, c.pos, bufInfo(a, {c.width, 2}), bufInfo(b, {64, 2}));
    d.dma_type = c.dma;
    d.cmd_desc_type = c.desc_type;
    expectRecording(CL_COMMAND_COPY_BUFFER_FMTCVT_ZRV, &d, c.want, c.line);
  }
  EXPECT_EQ(rec(b_)->num_node, 4u);

  // The exported function returns the recording's code.
  cl_command_queue q = queue();
  const Desc bad = desc(FMTCVT_U10_TO_U16, 0, bufInfo(a, {16, 2}), bufInfo(b, {64, 2}));
  EXPECT_EQ(clEnqueueCopyBufferFmtCVTZRV(q, &bad, 0, nullptr, nullptr), CL_INVALID_VALUE);
}

// The width rule reads the source region first: missing arrays are refused before anything is read.
TEST_F(FormatConvert, MissingArraysAreRefusedBeforeTheyAreRead) {
  cl_mem a = buffer(4096), b = buffer(4096);
  for (int which = 0; which < 4; ++which) {
    SCOPED_TRACE(which);
    Desc d = desc(FMTCVT_U10_TO_U16, 0, bufInfo(a, {20, 2}), bufInfo(b, {64, 2}));
    if (which == 0) d.src_buf.region = nullptr;
    if (which == 1) d.src_buf.origin = nullptr;
    if (which == 2) d.src_buf.pitch = nullptr;
    if (which == 3) d.dst_buf.region = nullptr;
    LogCapture log;
    EXPECT_EQ(cvt(d), CL_INVALID_VALUE);
    EXPECT_TRUE(log.has("[RT_ERROR][IsValid] origin, region or pitch of the buffer info is NULL.\n")) << log.dump();
  }
  EXPECT_EQ(rec(b_)->num_node, 0u);
}

TEST_F(FormatConvert, DescriptorLines) {
  cl_mem a = buffer(4096), b = buffer(4096);
  LogCapture log(0x11);
  EXPECT_EQ(cvt(desc(FMTCVT_U12_TO_U16, 1, bufInfo(a, {9, 2}), bufInfo(b, {12, 2}))), CL_SUCCESS);
  EXPECT_TRUE(log.has("[RT_INFO] [Runtime] Command Information(CL_COPY_CMD_DESC_FMTCVT_ZRV):\n")) << log.dump();
  EXPECT_TRUE(log.has("[RT_INFO] .dma_type      = CL_DMA_EDMA\n")) << log.dump();
  EXPECT_TRUE(log.has("[RT_INFO] .mode          = FMTCVT_U12_TO_U16\n")) << log.dump();
  EXPECT_TRUE(log.has("[RT_INFO] .src_buf.region = [9 2]\n")) << log.dump();
  EXPECT_EQ(cvt(desc(9, 0, bufInfo(a, {9, 2}), bufInfo(b, {12, 2}))), CL_INVALID_COPY_MODE_ZRV);
  EXPECT_TRUE(log.has("[RT_INFO] .mode          = CL_FMTCVT_MODE_UNKNOWN\n")) << log.dump();
  // The descriptor of the command that recorded, once filled.
  log.clear();
  prepare();
  EXPECT_TRUE(log.has("[RT_INFO] [EnqEdma3][Desc] uc_desc_type     = 9\n")) << log.dump();
  EXPECT_TRUE(log.has("[RT_INFO] [EnqEdma3][Desc] uc_fmt           = 101\n")) << log.dump();
  EXPECT_TRUE(log.has("[RT_INFO] [EnqEdma3][Desc] ui_dst_size_x    = 12\n")) << log.dump();
  EXPECT_TRUE(log.has("[RT_INFO] [EnqEdma3][Desc] uc_pos_flag      = 1\n")) << log.dump();
}

// Layout A: type 9 or 12, uc_desc_type 9, uc_fmt 0x63 + mode, both boxes with their own sizes, and
// the position byte: the flag for unpacking, its negation for packing.
TEST_F(FormatConvert, DescriptorBytes) {
  cl_mem a = buffer(4096), b = buffer(4096);
  struct Case {
    cl_uint mode, pos;
    uint32_t type;
    uint8_t fmt, position;
  };
  const Case cases[] = {
      {FMTCVT_U16_TO_U10, 0, 12, 0x67, 1}, {FMTCVT_U16_TO_U12, 1, 12, 0x68, 0}, {FMTCVT_U8_TO_U16, 0, 9, 0x63, 0},
      {FMTCVT_U8_TO_U16, 1, 9, 0x63, 1},   {FMTCVT_U14_TO_U16, 1, 9, 0x66, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode * 10 + c.pos);
    // Source 14 x 3 at pitch 40 from (2, 1); destination 20 x 3 at pitch 24 from (4, 2).
    ASSERT_EQ(cvt(desc(c.mode, c.pos, bufInfo(a, {14, 3}, {40}, {2, 1}), bufInfo(b, {20, 3}, {24}, {4, 2}))),
              CL_SUCCESS);
    EXPECT_EQ(prepare(), static_cast<uint32_t>(OZ_IKU_KRX_EDMA));
    EXPECT_EQ(lastRec()->filled, 1);
    std::vector<uint8_t> want(sizeof(edmaUnifyInfo), 0);
    auto put = [&](size_t off, uint32_t v) { memcpy(&want[off], &v, 4); };
    put(0, c.type);
    want[4] = 9;  // uc_desc_type
    want[6] = c.fmt;
    put(7, devAddr(a) + 40 + 2);  // ui_src_addr_0
    put(11, 14), put(15, 3), put(19, 1), put(23, 1);
    put(27, 40), put(31, 120), put(35, 120);
    put(39, devAddr(b) + 48 + 4);  // ui_dst_addr_0
    put(43, 20), put(47, 3), put(51, 1), put(55, 1);
    put(59, 24), put(63, 72), put(67, 72);
    want[71] = c.position;
    want[297] = 1;  // the allocator's main flag
    EXPECT_EQ(std::vector<uint8_t>(edmaBytes(), edmaBytes() + sizeof(edmaUnifyInfo)), want);
  }
}

// Samples worked out by hand: 01 FF as 8-bit samples; 0x3FF, 0x000, 0x155, 0x2AA as 10-bit ones,
// bit i*10 upwards of a little-endian stream: FF 03 50 95 AA.
TEST_F(FormatConvert, ModelUnpacksAndPacksHandWorkedSamples) {
  cl_mem a = buffer(64), b = buffer(64), c = buffer(64);
  setDeviceBytes(a, {0x01, 0xFF});
  for (cl_uint pos : {0u, 1u}) {
    setDeviceBytes(b, std::vector<uint8_t>(8, 0xEE));
    ASSERT_EQ(cvt(desc(FMTCVT_U8_TO_U16, pos, bufInfo(a, {2}), bufInfo(b, {4}), 1)), CL_SUCCESS);
    EXPECT_EQ(run(), static_cast<uint32_t>(OZ_IKU_KRX_EDMA));
    const std::vector<uint8_t> want =
        pos ? std::vector<uint8_t>{0x00, 0x01, 0x00, 0xFF} : std::vector<uint8_t>{0x01, 0x00, 0xFF, 0x00};
    std::vector<uint8_t> got = deviceBytes(b, 8);
    EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.begin() + 4), want) << pos;
    EXPECT_EQ(got[4], 0xEE);
  }

  const std::vector<uint8_t> packed = {0xFF, 0x03, 0x50, 0x95, 0xAA};
  setDeviceBytes(a, packed);
  ASSERT_EQ(cvt(desc(FMTCVT_U10_TO_U16, 0, bufInfo(a, {5}), bufInfo(b, {8}), 1)), CL_SUCCESS);
  run();
  EXPECT_EQ(deviceBytes(b, 8), (std::vector<uint8_t>{0xFF, 0x03, 0x00, 0x00, 0x55, 0x01, 0xAA, 0x02}));
  setDeviceBytes(c, std::vector<uint8_t>(8, 0xEE));
  ASSERT_EQ(cvt(desc(FMTCVT_U16_TO_U10, 0, bufInfo(b, {8}), bufInfo(c, {5}), 1)), CL_SUCCESS);
  run();
  std::vector<uint8_t> back = deviceBytes(c, 6);
  EXPECT_EQ(std::vector<uint8_t>(back.begin(), back.begin() + 5), packed);
  EXPECT_EQ(back[5], 0xEE);

  // Three 10-bit samples fill 30 bits: the top two bits of the fourth byte stay as they were.
  setDeviceBytes(c, std::vector<uint8_t>(8, 0xFF));
  setDeviceBytes(b, std::vector<uint8_t>(6, 0));
  ASSERT_EQ(cvt(desc(FMTCVT_U16_TO_U10, 0, bufInfo(b, {6}), bufInfo(c, {4}), 1)), CL_SUCCESS);
  run();
  EXPECT_EQ(deviceBytes(c, 5), (std::vector<uint8_t>{0x00, 0x00, 0x00, 0xC0, 0xFF}));
}

// Unpacking and then packing in one batch gives the input back for both flags, over boxes of two
// slices at padded pitches, with the bytes between rows untouched.
TEST_F(FormatConvert, ModelUnpackThenPackIsTheIdentity) {
  struct Case {
    cl_uint unpack, pack;
    size_t width;  // packed bytes per row
  };
  for (const Case& m : {Case{FMTCVT_U10_TO_U16, FMTCVT_U16_TO_U10, 15}, Case{FMTCVT_U12_TO_U16, FMTCVT_U16_TO_U12, 9}}) {
    for (cl_uint pos : {0u, 1u}) {
      SCOPED_TRACE(m.unpack * 10 + pos);
      cl_mem a = buffer(1024), mid = buffer(1024), c = buffer(1024);
      const size_t samples = m.width * 8 / (m.unpack == FMTCVT_U10_TO_U16 ? 10 : 12);
      const std::vector<uint8_t> input = ozPatternBytes(1024, 3);
      setDeviceBytes(a, input);
      setDeviceBytes(mid, std::vector<uint8_t>(1024, 0xEE));
      setDeviceBytes(c, std::vector<uint8_t>(1024, 0xEE));
      ASSERT_EQ(cvt(desc(m.unpack, pos, bufInfo(a, {m.width, 3, 2}, {20, 100}), bufInfo(mid, {2 * samples, 3, 2}, {40, 200}),
                         3)),
                CL_SUCCESS);
      run();
      ASSERT_EQ(cvt(desc(m.pack, pos, bufInfo(mid, {2 * samples, 3, 2}, {40, 200}), bufInfo(c, {m.width, 3, 2}, {20, 100}),
                         3)),
                CL_SUCCESS);
      run();
      const std::vector<uint8_t> out = deviceBytes(c, 1024);
      for (size_t z = 0; z < 2; ++z)
        for (size_t y = 0; y < 3; ++y)
          for (size_t x = 0; x < 20; ++x) {
            const size_t at = z * 100 + y * 20 + x;
            ASSERT_EQ(out[at], x < m.width ? input[at] : 0xEE) << at;
          }
      EXPECT_EQ(out[200], 0xEE);
      // Unpacked samples sit low for flag 0, high for flag 1.
      const std::vector<uint8_t> wide = deviceBytes(mid, 2);
      const uint16_t first = static_cast<uint16_t>(wide[0] | (wide[1] << 8));
      const uint32_t bits = m.unpack == FMTCVT_U10_TO_U16 ? 10 : 12;
      if (pos == 0)
        EXPECT_LT(first, 1u << bits);
      else
        EXPECT_EQ(first & ((1u << (16 - bits)) - 1), 0u);
    }
  }
}

// With a LOM range the command is issued through the OZEL.
TEST_F(FormatConvert, IntoL1ThroughTheOzel) {
  cl_mem a = buffer(64), l1 = lom(64, 0x400);
  setDeviceBytes(a, {0x01, 0xFF, 0x7F});
  ASSERT_EQ(cvt(desc(FMTCVT_U8_TO_U16, 1, bufInfo(a, {3}), bufInfo(l1, {6}), 1)), CL_SUCCESS);
  EXPECT_EQ(run(), static_cast<uint32_t>(OZ_IKU_KRX_OZEL));
  EXPECT_EQ(deviceBytes(l1, 6), (std::vector<uint8_t>{0x00, 0x01, 0x00, 0xFF, 0x00, 0x7F}));
}

}  // namespace
