// Buffer fills and 4-D fills: their recording checks, the pattern copy, the engine each pattern
// size goes to, the EDMA and GLSU fill descriptors run by the device model, and the host fill,
// each writing exactly the box (the pattern restarting at every row, the gaps untouched).
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "copy_env.h"
#include "log_capture.h"

namespace {

class FillBuffer : public CopyEnv {
 protected:
  cl_copy_buffer_fill_desc_zrv plain(cl_mem buf, size_t offset, size_t size, const void* pattern, size_t n,
                                     cl_uint dma = CL_DMA_EDMA) {
    return cl_copy_buffer_fill_desc_zrv{CL_COPY_CMD_DESC_FILL_ZRV, dma, buf, offset, size, pattern, n};
  }
  cl_copy_buffer_fill_4D_desc_zrv box(cl_mem buf, std::vector<size_t> origin, std::vector<size_t> region,
                                      size_t row, size_t slice, size_t cube, const void* pattern, size_t n,
                                      cl_uint dma = CL_DMA_EDMA) {
    for (int k = 0; k < 4; ++k) {
      origin_[k] = k < static_cast<int>(origin.size()) ? origin[k] : 0;
      region_[k] = k < static_cast<int>(region.size()) ? region[k] : 1;
    }
    return cl_copy_buffer_fill_4D_desc_zrv{CL_COPY_CMD_DESC_FILL_4D_ZRV, dma, buf, origin_, region_, row, slice,
                                           cube, pattern, n};
  }
  cl_int fill(const cl_copy_buffer_fill_desc_zrv& d) { return record(CL_COMMAND_FILL_BUFFER, &d); }
  cl_int fill(const cl_copy_buffer_fill_4D_desc_zrv& d) { return record(CL_COMMAND_FILL_BUFFER_4D_ZRV, &d); }

  // What a fill of the box must leave: the pattern from the start of every row, cut at its end.
  static std::vector<uint8_t> expected(std::vector<uint8_t> bytes, const uint64_t origin[4], const uint64_t region[4],
                                       const uint64_t pitch[3], const uint8_t* pattern, size_t n) {
    const uint64_t base = origin[0] + origin[1] * pitch[0] + origin[2] * pitch[1] + origin[3] * pitch[2];
    for (uint64_t w = 0; w < region[3]; ++w)
      for (uint64_t z = 0; z < region[2]; ++z)
        for (uint64_t y = 0; y < region[1]; ++y)
          for (uint64_t x = 0; x < region[0]; ++x)
            bytes[base + x + y * pitch[0] + z * pitch[1] + w * pitch[2]] = pattern[x % n];
    return bytes;
  }

  size_t origin_[4] = {}, region_[4] = {};
};

const uint8_t kPattern[128] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22};

TEST_F(FillBuffer, RecordingChecks) {
  cl_mem buf = buffer(256);
  cl_mem tcm = buffer(256, CL_MEM_READ_WRITE | CL_MEM_ALLOC_ON_IKU_TCM_ZRV);
  cl_mem range = lom(256, 0);
  const char* kBadPattern = "[RT_ERROR][IsValid] Invalid pattern or pattern_size \n";
  struct Case {
    const char* name;
    cl_copy_buffer_fill_desc_zrv d;
    cl_int want;
    const char* line;
  };
  const Case plains[] = {
      {"a 3-byte pattern", plain(buf, 0, 12, kPattern, 3), CL_INVALID_VALUE, kBadPattern},
      {"a 256-byte pattern", plain(buf, 0, 256, kPattern, 256), CL_INVALID_VALUE, kBadPattern},
      {"no pattern", plain(buf, 0, 16, nullptr, 4), CL_INVALID_VALUE, kBadPattern},
      {"a 64-byte pattern", plain(buf, 0, 128, kPattern, 64), CL_SUCCESS, nullptr},
      {"GLSU, 2 bytes into 7", plain(buf, 0, 7, kPattern, 2, CL_DMA_GLSU), CL_INVALID_VALUE,
       "[RT_ERROR][IsValid] (size % pattern_size) != 0 \n"},
      {"dma_type 0", plain(buf, 0, 16, kPattern, 4, 0), CL_INVALID_DMA_TYPE_ZRV, nullptr},
      {"up to the last byte", plain(buf, 200, 56, kPattern, 4), CL_SUCCESS, nullptr},
      {"one byte past the end", plain(buf, 200, 57, kPattern, 4), CL_INVALID_VALUE,
       "[RT_ERROR][IsValid] Fill data size > buffer size \n"},
      {"size 0", plain(buf, 0, 0, kPattern, 4), CL_INVALID_VALUE, "[RT_ERROR][IsValid] region[n] cannot be 0! \n"},
      {"EDMA, 2 bytes into TCM", plain(tcm, 0, 16, kPattern, 2), CL_INVALID_MEM_OBJECT,
       "[RT_ERROR][IsValid] pattern_size 2 cannot be filled into type19\n"},
      {"GLSU, 8 bytes into L1", plain(range, 0, 16, kPattern, 8, CL_DMA_GLSU), CL_INVALID_MEM_OBJECT,
       "[RT_ERROR][IsValid] pattern_size 8 cannot be filled into type12\n"},
      {"EDMA, 4 bytes into TCM", plain(tcm, 0, 16, kPattern, 4), CL_SUCCESS, nullptr},
      // Recorded, then refused for its DMA type: the pattern copy goes with the record.
      {"dma_type 3", plain(buf, 0, 16, kPattern, 4, 3), CL_INVALID_DMA_TYPE_ZRV,
       "[RT_ERROR][rtBatchCopyBufferAdvance] dma type invalid.\n"},
  };
  for (const Case& c : plains) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    EXPECT_EQ(fill(c.d), c.want);
    if (c.line) {
      EXPECT_TRUE(log.has(c.line)) << log.dump();
    }
  }
  struct BoxCase {
    const char* name;
    std::vector<size_t> origin, region;
    size_t row, slice, cube, n;
    cl_int want;
  };
  const BoxCase boxes[] = {
      {"a 64-byte pattern", {}, {64, 1, 1, 1}, 0, 0, 0, 64, CL_INVALID_VALUE},
      {"a 32-byte pattern", {}, {64, 1, 1, 1}, 0, 0, 0, 32, CL_SUCCESS},
      {"region[2] 0", {}, {8, 2, 0, 1}, 0, 0, 0, 4, CL_INVALID_VALUE},
      {"a slice pitch below its rows", {}, {8, 4, 2, 1}, 10, 32, 0, 4, CL_INVALID_COPY_PITCH_ZRV},
      {"a box past the end", {0, 0, 0, 1}, {8, 2, 2, 2}, 16, 64, 128, 4, CL_INVALID_VALUE},
  };
  for (const BoxCase& c : boxes) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fill(box(buf, c.origin, c.region, c.row, c.slice, c.cube, kPattern, c.n)), c.want);
  }
  auto d = box(buf, {}, {8}, 0, 0, 0, kPattern, 4);
  d.buf_size = nullptr;
  EXPECT_EQ(fill(d), CL_INVALID_VALUE);
  EXPECT_EQ(rec(b_)->num_node, 4u);
}

// The record keeps a copy of the pattern of at least four bytes, zero-filled past the pattern.
TEST_F(FillBuffer, PatternCopyAndShape) {
  cl_mem buf = buffer(256);
  uint8_t ab = 0xAB;
  ASSERT_EQ(fill(plain(buf, 16, 64, &ab, 1, CL_DMA_GLSU)), CL_SUCCESS);
  ab = 0;  // the application's bytes may change after the call
  const _rt_cmd_copy_buffer_universal* r = lastRec();
  EXPECT_EQ(r->num_src, 0u);
  EXPECT_EQ(r->rt_src_buf[0].size, 1u);
  const uint8_t want[4] = {0xAB, 0, 0, 0};
  EXPECT_EQ(memcmp(r->rt_src_buf[0].mem, want, 4), 0);
  const _rt_cmd_buffer_shape_info& s = r->rt_dst_buf[0];
  EXPECT_EQ(s.origin[0], 16u);
  EXPECT_EQ(s.region[0], 64u);
  EXPECT_EQ(s.region[1] * s.region[2] * s.region[3], 1u);
  EXPECT_EQ(s.pitch[0], 64u);
  EXPECT_EQ(s.offset, 16u);
  EXPECT_EQ(s.size, 64u);
  EXPECT_EQ(memRefs(buf), 2u);  // the pattern slot is no operand: only the buffer is held
}

// Which engine writes a fill, the descriptor it gets, and the bytes the model writes.
TEST_F(FillBuffer, EnginesDescriptorsAndTheModel) {
  cl_mem buf = buffer(256), range = lom(256, 0x2000);
  struct Case {
    const char* name;
    cl_mem target;
    cl_uint dma;
    size_t n;
    uint32_t engine;
  };
  for (const Case& c : {Case{"EDMA, 4 bytes", buf, CL_DMA_EDMA, 4, 2}, Case{"EDMA, 4 bytes into L1", range, CL_DMA_EDMA, 4, 2},
                        Case{"GLSU, 1 byte", buf, CL_DMA_GLSU, 1, 1}, Case{"GLSU, 2 bytes into L1", range, CL_DMA_GLSU, 2, 1},
                        Case{"GLSU, 4 bytes", buf, CL_DMA_GLSU, 4, 1}}) {
    SCOPED_TRACE(c.name);
    // 01 02 03 04 for the 4-byte fills, 0xAB (then 02 03 04, not part of it) for the others.
    const uint8_t pattern[4] = {static_cast<uint8_t>(c.n == 4 ? 0x01 : 0xAB), 0x02, 0x03, 0x04};
    ASSERT_EQ(fill(plain(c.target, 8, 64, pattern, c.n, c.dma)), CL_SUCCESS);
    uint32_t engine = 0;
    bool sync = true;
    ASSERT_EQ(exec(&engine, &sync), CL_SUCCESS);
    EXPECT_EQ(engine, c.engine);
    EXPECT_FALSE(sync);
    const _rt_cmd_copy_buffer_universal* r = lastRec();
    const uint32_t at = devAddr(c.target) + 8;
    uint32_t v = 0;
    if (c.dma == CL_DMA_EDMA) {
      const uint8_t* e = r->edma_desc_info->bytes;
      EXPECT_EQ(e[6], 1);                          // uc_fmt: fill
      EXPECT_EQ(memcmp(e + 88, pattern, 4), 0);    // ui_fill_value: the pattern's bytes in order
      memcpy(&v, e + 92, 4);
      EXPECT_EQ(v, 7u);                            // operation word
      memcpy(&v, e + 7, 4);
      EXPECT_EQ(v, 0u);                            // no source
      memcpy(&v, e + 39, 4);
      EXPECT_EQ(v, at);
    } else {
      const uint8_t* g = r->glsu_desc_info->bytes;
      memcpy(&v, g + 0x10, 4);
      EXPECT_EQ(v, c.n);  // element size
      memcpy(&v, g + 0x58, 4);
      uint32_t value = 0;
      memcpy(&value, pattern, c.n);
      EXPECT_EQ(v, value);  // 0x000000AB for one byte
      if (c.n == 1) {
        EXPECT_EQ(v, 0xABu);
      }
      memcpy(&v, g + 0x68, 4);
      EXPECT_EQ(v, 1u);
      memcpy(&v, g + 0x74, 4);
      EXPECT_EQ(v, 7u);
      memcpy(&v, g + 0x0C, 4);
      EXPECT_EQ(v, at);
    }
    setDeviceBytes(c.target, std::vector<uint8_t>(256, 0xEE));
    runOnModel(r, engine);
    const uint64_t origin[4] = {8, 0, 0, 0}, region[4] = {64, 1, 1, 1}, pitch[3] = {64, 64, 64};
    EXPECT_EQ(deviceBytes(c.target, 256), expected(std::vector<uint8_t>(256, 0xEE), origin, region, pitch, pattern, c.n));
  }
}

// A box with padded pitches: every row starts the pattern anew, and the gaps keep their bytes,
// whoever writes it.
TEST_F(FillBuffer, BoxesWithPaddedPitchesOnEveryEngine) {
  struct Case {
    const char* name;
    cl_uint dma;
    size_t n;
    uint32_t engine;
  };
  const uint64_t origin[4] = {1, 1, 0, 1}, region[4] = {8, 3, 2, 2}, pitch[3] = {10, 40, 100};
  for (const Case& c : {Case{"EDMA", CL_DMA_EDMA, 4, 2}, Case{"GLSU", CL_DMA_GLSU, 2, 1},
                        Case{"host, 16 bytes cut at every row", CL_DMA_EDMA, 16, 0},
                        Case{"host, 8 bytes on the GLSU", CL_DMA_GLSU, 8, 0}}) {
    SCOPED_TRACE(c.name);
    cl_mem buf = buffer(512);
    ASSERT_EQ(fill(box(buf, {1, 1, 0, 1}, {8, 3, 2, 2}, 10, 40, 100, kPattern, c.n, c.dma)), CL_SUCCESS);
    uint32_t engine = 9;
    bool sync = false;
    ASSERT_EQ(exec(&engine, &sync), CL_SUCCESS);
    EXPECT_EQ(engine, c.engine);
    const std::vector<uint8_t> before = ozPatternBytes(512, 0x40);
    setDeviceBytes(buf, before);
    if (engine)
      runOnModel(lastRec(), engine);
    else
      ASSERT_EQ(rtCopyFamilyEntry(CL_COMMAND_FILL_BUFFER_4D_ZRV)->host(device_, devInfo(), lastEvent()), CL_SUCCESS);
    EXPECT_EQ(deviceBytes(buf, 512), expected(before, origin, region, pitch, kPattern, c.n));
  }
}

TEST_F(FillBuffer, HostFallback) {
  // An EDMA fill of 2-byte patterns: written by the host, one warning.
  cl_mem buf = buffer(256);
  ASSERT_EQ(fill(plain(buf, 3, 101, kPattern, 2)), CL_SUCCESS);
  uint32_t engine = 9;
  bool sync = false;
  {
    LogCapture log;
    ASSERT_EQ(exec(&engine, &sync), CL_SUCCESS);
    EXPECT_EQ(engine, 0u);
    EXPECT_EQ(log.count("[RT_WARNING] DMA fill not support pattern_size:2, fallback to use CPU \n"), 1u)
        << log.dump();
  }
  EXPECT_EQ(lastRec()->filled, 0);
  setDeviceBytes(buf, std::vector<uint8_t>(256, 0xEE));
  ASSERT_EQ(rtCmdHostFillBuffer(device_, devInfo(), lastEvent()), CL_SUCCESS);
  const uint64_t origin[4] = {3, 0, 0, 0}, region[4] = {101, 1, 1, 1}, pitch[3] = {101, 101, 101};
  EXPECT_EQ(deviceBytes(buf, 256), expected(std::vector<uint8_t>(256, 0xEE), origin, region, pitch, kPattern, 2));

  // 8-byte patterns on 12-byte rows: one and a half patterns per row.
  ASSERT_EQ(fill(box(buf, {}, {12, 3}, 16, 0, 0, kPattern, 8)), CL_SUCCESS);
  ASSERT_EQ(exec(&engine, &sync), CL_SUCCESS);
  setDeviceBytes(buf, std::vector<uint8_t>(256, 0xEE));
  ASSERT_EQ(rtCmdHostFillBuffer(device_, devInfo(), lastEvent()), CL_SUCCESS);
  std::vector<uint8_t> want(256, 0xEE);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 12; ++x) want[16 * y + x] = kPattern[x % 8];
  EXPECT_EQ(deviceBytes(buf, 256), want);

  // A host-pointer buffer is written in place, even with a pattern the EDMA takes, and needs
  // synchronous completion.
  std::vector<uint8_t> app(128, 0xEE);
  cl_int err = 1;
  cl_mem host = keep(clCreateBuffer(ctx_, CL_MEM_READ_WRITE | CL_MEM_USE_HOST_PTR, 128, app.data(), &err));
  ASSERT_EQ(err, CL_SUCCESS);
  ASSERT_EQ(fill(plain(host, 4, 64, kPattern, 4)), CL_SUCCESS);
  ASSERT_EQ(exec(&engine, &sync), CL_SUCCESS);
  EXPECT_EQ(engine, 0u);
  EXPECT_TRUE(sync);
  ASSERT_EQ(rtCmdHostFillBuffer(device_, devInfo(), lastEvent()), CL_SUCCESS);
  const uint64_t horigin[4] = {4, 0, 0, 0}, hregion[4] = {64, 1, 1, 1}, hpitch[3] = {64, 64, 64};
  EXPECT_EQ(app, expected(std::vector<uint8_t>(128, 0xEE), horigin, hregion, hpitch, kPattern, 4));

  // A pattern length the record cannot hold is refused, not reported as done.
  ASSERT_EQ(fill(plain(buf, 0, 16, kPattern, 4)), CL_SUCCESS);
  lastRec()->rt_src_buf[0].size = 3;
  LogCapture log;
  EXPECT_EQ(exec(&engine, &sync), CL_INVALID_VALUE);
  EXPECT_TRUE(log.has("[RT_ERROR][rtCmdExecFillBuffer4D] unsupported pattern_size:3\n")) << log.dump();
  EXPECT_EQ(rtCmdHostFillBuffer(device_, devInfo(), lastEvent()), CL_INVALID_VALUE);
}

}  // namespace
