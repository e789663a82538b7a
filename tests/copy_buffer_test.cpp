// Buffer, rectangular and 4-D copies: their recording checks and overlap rules, the EDMA and GLSU
// descriptors the executor writes (byte for byte), the engines, the host fallback's row walk, and
// the device model moving the bytes of runtime-made descriptors.
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "copy_env.h"
#include "log_capture.h"
#include "oz_edma.h"
#include "oz_glsu.h"

namespace {

using devtab::Box;

// Every byte of a box in row order, as offsets from its first byte.
std::vector<uint64_t> boxOffsets(const uint64_t region[4], const uint64_t pitch[3]) {
  std::vector<uint64_t> out;
  for (uint64_t w = 0; w < region[3]; ++w)
    for (uint64_t z = 0; z < region[2]; ++z)
      for (uint64_t y = 0; y < region[1]; ++y)
        for (uint64_t x = 0; x < region[0]; ++x) out.push_back(x + y * pitch[0] + z * pitch[1] + w * pitch[2]);
  return out;
}

// A copy as the test describes it: a byte range (origins[0] only), a rectangle or a 4-D box.
struct CopyCase {
  const char* name;
  uint32_t cmd_type;
  uint64_t src_origin[4];
  uint64_t dst_origin[4];
  uint64_t region[4];
  uint64_t src_pitch[3];  // as given (0: tight)
  uint64_t dst_pitch[3];
  uint64_t want_src_pitch[3];  // as checked
  uint64_t want_dst_pitch[3];
};

const CopyCase kCopies[] = {
    {"plain copy of 100 bytes", CL_COMMAND_COPY_BUFFER, {4}, {12}, {100, 1, 1, 1}, {}, {}, {100, 100, 100},
     {100, 100, 100}},
    {"rectangle", CL_COMMAND_COPY_BUFFER_RECT, {3, 1, 0, 0}, {0, 2, 1, 0}, {8, 3, 2, 1}, {16, 64, 0}, {10, 0, 0},
     {16, 64, 128}, {10, 30, 60}},
    {"4-D box", CL_COMMAND_COPY_BUFFER_4D_ZRV, {1, 0, 1, 1}, {0, 1, 0, 0}, {4, 2, 2, 3}, {8, 24, 64}, {0, 0, 0},
     {8, 24, 64}, {4, 8, 16}},
};

class CopyBuffer : public CopyEnv {
 protected:
  // Records a case between two buffers with one DMA type.
  cl_int recordCase(const CopyCase& c, cl_mem src, cl_mem dst, cl_uint dma) {
    if (c.cmd_type == CL_COMMAND_COPY_BUFFER) {
      const cl_copy_buffer_desc_zrv d{CL_COPY_CMD_DESC_COPY_BUF_ZRV, dma, src, dst, c.src_origin[0], c.dst_origin[0],
                                      c.region[0]};
      return record(c.cmd_type, &d);
    }
    for (int k = 0; k < 4; ++k) so_[k] = c.src_origin[k], do_[k] = c.dst_origin[k], rg_[k] = c.region[k];
    const bool is4d = c.cmd_type == CL_COMMAND_COPY_BUFFER_4D_ZRV;
    d4_ = cl_copy_buffer_4D_desc_zrv{is4d ? cl_uint{CL_COPY_CMD_DESC_COPY_BUF_4D_ZRV} : cl_uint{CL_COPY_CMD_DESC_COPY_BUF_RECT_ZRV},
                                     dma, src, dst, so_, do_, rg_, c.src_pitch[0], c.src_pitch[1], c.dst_pitch[0],
                                     c.dst_pitch[1], c.src_pitch[2], c.dst_pitch[2]};
    return record(c.cmd_type, &d4_);
  }
  cl_copy_buffer_4D_desc_zrv desc4(cl_uint type, cl_mem src, cl_mem dst, std::vector<size_t> so,
                                   std::vector<size_t> dso, std::vector<size_t> region, size_t srow = 0,
                                   size_t sslice = 0, size_t drow = 0, size_t dslice = 0, size_t scube = 0,
                                   size_t dcube = 0) {
    for (int k = 0; k < 4; ++k) {
      so_[k] = k < static_cast<int>(so.size()) ? so[k] : 0;
      do_[k] = k < static_cast<int>(dso.size()) ? dso[k] : 0;
      rg_[k] = k < static_cast<int>(region.size()) ? region[k] : 1;
    }
    return cl_copy_buffer_4D_desc_zrv{type, CL_DMA_EDMA, src, dst, so_, do_, rg_, srow, sslice, drow, dslice,
                                      scube, dcube};
  }
  cl_int record4(const cl_copy_buffer_4D_desc_zrv& d) {
    return record(d.cmd_desc_type == CL_COPY_CMD_DESC_COPY_BUF_4D_ZRV ? CL_COMMAND_COPY_BUFFER_4D_ZRV
                                                                       : CL_COMMAND_COPY_BUFFER_RECT,
                  &d);
  }

  size_t so_[4] = {}, do_[4] = {}, rg_[4] = {};
  cl_copy_buffer_4D_desc_zrv d4_{};
};

// The executor writes each engine's descriptor as the layouts give it, every byte it does not
// write stays 0, and the device model moves exactly the box.
TEST_F(CopyBuffer, DescriptorsFollowTheLayoutsAndTheModelMovesTheBox) {
  for (cl_uint dma : {CL_DMA_EDMA, CL_DMA_GLSU}) {
    for (const CopyCase& c : kCopies) {
      SCOPED_TRACE(std::string(c.name) + (dma == CL_DMA_EDMA ? " on the EDMA" : " on the GLSU"));
      cl_mem src = buffer(1024), dst = buffer(1024);
      ASSERT_EQ(recordCase(c, src, dst, dma), CL_SUCCESS);
      _rt_cmd_copy_buffer_universal* r = lastRec();
      uint32_t engine = 0;
      bool sync = true;
      ASSERT_EQ(exec(&engine, &sync), CL_SUCCESS);
      EXPECT_EQ(engine, dma == CL_DMA_EDMA ? 2u : 1u);
      EXPECT_FALSE(sync);
      EXPECT_EQ(r->filled, 1);

      uint64_t src_off = c.src_origin[0], dst_off = c.dst_origin[0];
      for (int k = 1; k < 4; ++k)
        src_off += c.src_origin[k] * c.want_src_pitch[k - 1], dst_off += c.dst_origin[k] * c.want_dst_pitch[k - 1];
      Box s{static_cast<uint32_t>(devAddr(src) + src_off), {}, {}};
      Box d{static_cast<uint32_t>(devAddr(dst) + dst_off), {}, {}};
      for (int k = 0; k < 4; ++k) s.size[k] = d.size[k] = static_cast<uint32_t>(c.region[k]);
      for (int k = 0; k < 3; ++k)
        s.pitch[k] = static_cast<uint32_t>(c.want_src_pitch[k]), d.pitch[k] = static_cast<uint32_t>(c.want_dst_pitch[k]);
      if (dma == CL_DMA_EDMA) {
        devtab::Rec want(298);
        devtab::edmaCopy(want, s, d);
        EXPECT_EQ(std::vector<uint8_t>(r->edma_desc_info->bytes, r->edma_desc_info->bytes + 298),
                  std::vector<uint8_t>(want.data(), want.data() + 298));
      } else {
        devtab::Rec want(124);
        devtab::glsu(want.data(), s, d, 0, 1, 0, 6);
        want.u8(0x78, 1);
        EXPECT_EQ(std::vector<uint8_t>(r->glsu_desc_info->bytes, r->glsu_desc_info->bytes + 124),
                  std::vector<uint8_t>(want.data(), want.data() + 124));
      }

      const std::vector<uint8_t> in = ozPatternBytes(1024), before = ozPatternBytes(1024, 0x55);
      setDeviceBytes(src, in);
      setDeviceBytes(dst, before);
      std::vector<uint8_t> want = before;
      const std::vector<uint64_t> from = boxOffsets(c.region, c.want_src_pitch),
                                  to = boxOffsets(c.region, c.want_dst_pitch);
      for (size_t k = 0; k < to.size(); ++k) want[dst_off + to[k]] = in[src_off + from[k]];
      runOnModel(r, engine);
      EXPECT_EQ(deviceBytes(dst, 1024), want);
    }
  }
}

// The descriptor of a plain EDMA copy, and its dump with log-mask bit 4.
TEST_F(CopyBuffer, PlainEdmaCopyDescriptorAndItsDump) {
  cl_mem src = buffer(256), dst = buffer(256);
  const cl_copy_buffer_desc_zrv d{CL_COPY_CMD_DESC_COPY_BUF_ZRV, CL_DMA_EDMA, src, dst, 0, 0, 100};
  ASSERT_EQ(record(CL_COMMAND_COPY_BUFFER, &d), CL_SUCCESS);
  LogCapture log;
  uint32_t engine = 0;
  bool sync = false;
  ASSERT_EQ(exec(&engine, &sync), CL_SUCCESS);
  const edmaUnifyInfo* e = lastRec()->edma_desc_info;
  auto u32 = [&](uint32_t off) {
    uint32_t v = 0;
    memcpy(&v, e->bytes + off, 4);
    return v;
  };
  EXPECT_EQ(u32(11), 100u);  // ui_src_size_x
  EXPECT_EQ(u32(43), 100u);  // ui_dst_size_x
  for (uint32_t off : {15u, 19u, 23u, 47u, 51u, 55u}) EXPECT_EQ(u32(off), 1u) << off;
  EXPECT_EQ(e->bytes[6], 0);   // uc_fmt: copy
  EXPECT_EQ(u32(92), 6u);      // operation word
  EXPECT_EQ(e->bytes[297], 1);  // the allocator's main flag is kept
  EXPECT_TRUE(log.has("[RT_INFO] [EnqEdma3][Desc] uc_desc_type     = 0\n")) << log.dump();
  EXPECT_TRUE(log.has(android_string_format("[RT_INFO] [EnqEdma3][Desc] ui_src_addr_0    = 0x%x\n", devAddr(src))))
      << log.dump();
  EXPECT_TRUE(log.has("[RT_INFO] [EnqEdma3][Desc] fl_fix8tofp32_min = 0.000000\n")) << log.dump();
  EXPECT_TRUE(log.has("[RT_INFO] [EnqEdma3][Desc] ui_operation     = 6\n")) << log.dump();
  EXPECT_FALSE(log.contains("main_desc")) << log.dump();
}

// The shared builders on their own: the GLSU copy's element size, an operation the builder does
// not know, a missing descriptor, and values wider than their fields.
TEST_F(CopyBuffer, SharedBuildersRefuseWhatTheyCannotWrite) {
  _rt_cmd_buffer_shape_info s{};
  for (int k = 0; k < 4; ++k) s.region[k] = 1;
  s.region[0] = 16;
  s.pitch[0] = s.pitch[1] = s.pitch[2] = 16;
  GLSUDesc g{};
  ASSERT_EQ(ozSetGLSUCopyBufferInfo(&g, &s, 0x1000, &s, 0x2000, oz_glsu::kOpCopy, 0xAB, 4), CL_SUCCESS);
  uint32_t v = 0;
  memcpy(&v, g.bytes + 0x10, 4);
  EXPECT_EQ(v, 1u);  // element size of a copy
  memcpy(&v, g.bytes + 0x58, 4);
  EXPECT_EQ(v, 0u);
  // Another operation leaves the element size, constant and operation word as they are.
  memset(g.bytes + 0x10, 0x11, 4);
  memset(g.bytes + 0x58, 0x22, 4);
  memset(g.bytes + 0x74, 0x33, 4);
  ASSERT_EQ(ozSetGLSUCopyBufferInfo(&g, &s, 0x1000, &s, 0x2000, 2, 0xAB, 4), CL_SUCCESS);
  EXPECT_EQ(g.bytes[0x10], 0x11);
  EXPECT_EQ(g.bytes[0x58], 0x22);
  EXPECT_EQ(g.bytes[0x74], 0x33);
  EXPECT_EQ(g.bytes[0x68], 2);

  LogCapture log;
  EXPECT_EQ(ozSetGLSUCopyBufferInfo(nullptr, &s, 0, &s, 0, 0, 0, 1), CL_OUT_OF_RESOURCES);
  EXPECT_EQ(ozSetEDMACopyBufferInfo(nullptr, &s, 0, &s, 0, 0, 0), CL_OUT_OF_RESOURCES);
  EXPECT_TRUE(log.has("[RT_ERROR][ozSetGLSUCopyBufferInfo] CL_OUT_OF_RESOURCE!\n")) << log.dump();
  EXPECT_TRUE(log.has("[RT_ERROR][ozSetEDMACopyBufferInfo] CL_OUT_OF_RESOURCE!\n")) << log.dump();

  // A pitch beyond 32 bits, and a GLSU total (pitch[2] x region[3]) beyond 32 bits although both
  // factors fit: refused, the descriptor untouched.
  _rt_cmd_buffer_shape_info wide = s;
  wide.pitch[0] = 1ull << 32;
  edmaUnifyInfo e{};
  e.bytes[297] = 1;
  const edmaUnifyInfo e_before = e;
  EXPECT_EQ(ozSetEDMACopyBufferInfo(&e, &wide, 0x1000, &s, 0x2000, 0, 0), CL_INVALID_VALUE);
  EXPECT_EQ(memcmp(&e, &e_before, sizeof e), 0);
  EXPECT_TRUE(log.has("[RT_ERROR][ozSetEDMACopyBufferInfo] ui_src_pitch_x_0 = 4294967296 does not fit its 4-byte "
                      "field\n"))
      << log.dump();
  _rt_cmd_buffer_shape_info tall = s;
  tall.pitch[2] = 0x80000000u;
  tall.region[3] = 2;
  const GLSUDesc g_before = g;
  EXPECT_EQ(ozSetGLSUCopyBufferInfo(&g, &tall, 0x1000, &s, 0x2000, 0, 0, 1), CL_INVALID_VALUE);
  EXPECT_EQ(memcmp(&g, &g_before, sizeof g), 0);
  EXPECT_TRUE(log.contains("src_total = 4294967296 does not fit its 4-byte field")) << log.dump();
}

// A row pitch beyond 32 bits passes recording (one row needs no pitch) but is not cut into the
// descriptor: finalization refuses it.
TEST_F(CopyBuffer, WidePitchIsRefusedNotCut) {
  cl_mem src = buffer(256), dst = buffer(256);
  const auto d = desc4(CL_COPY_CMD_DESC_COPY_BUF_RECT_ZRV, src, dst, {}, {}, {8, 1, 1}, size_t{1} << 33);
  ASSERT_EQ(record4(d), CL_SUCCESS);
  uint32_t engine = 0;
  bool sync = false;
  EXPECT_EQ(exec(&engine, &sync), CL_INVALID_VALUE);
  EXPECT_EQ(lastRec()->filled, 0);
}

struct CheckCase {
  const char* name;
  cl_uint desc_type;
  std::vector<size_t> so, dso, region;
  size_t srow, sslice, drow, dslice, scube, dcube;
  cl_int want;
  const char* line;  // NULL: no line to look for
};

TEST_F(CopyBuffer, RectAnd4DRecordingChecks) {
  const cl_uint R = CL_COPY_CMD_DESC_COPY_BUF_RECT_ZRV, Q = CL_COPY_CMD_DESC_COPY_BUF_4D_ZRV;
  const CheckCase cases[] = {
      {"a tight rectangle", R, {0, 0, 0}, {0, 0, 0}, {16, 4, 4}, 0, 0, 0, 0, 0, 0, CL_SUCCESS, nullptr},
      {"region[2] 0", R, {}, {}, {16, 4, 0}, 0, 0, 0, 0, 0, 0, CL_INVALID_VALUE,
       "[RT_ERROR][IsValid] region[n] cannot be 0! \n"},
      {"region[3] 0 of a 4-D copy", Q, {}, {}, {16, 4, 4, 0}, 0, 0, 0, 0, 0, 0, CL_INVALID_VALUE,
       "[RT_ERROR][IsValid] region[n] cannot be 0! \n"},
      {"a row pitch below region[0]", R, {}, {}, {16, 4, 1}, 8, 0, 0, 0, 0, 0, CL_INVALID_COPY_PITCH_ZRV,
       "check pitch fail! cur_dim_pitch=8 < (pre_dim_region=16 * pre_dim_pitch=1) \n"},
      {"a destination slice pitch below its rows", R, {}, {}, {16, 4, 2}, 0, 0, 32, 100, 0, 0,
       CL_INVALID_COPY_PITCH_ZRV, "check pitch fail! cur_dim_pitch=100 < (pre_dim_region=4 * pre_dim_pitch=32) \n"},
      {"a cube pitch below its slices", Q, {}, {}, {16, 2, 2, 2}, 0, 0, 0, 0, 60, 0, CL_INVALID_COPY_PITCH_ZRV,
       "check pitch fail! cur_dim_pitch=60 < (pre_dim_region=2 * pre_dim_pitch=32) \n"},
      {"a source past its end", R, {0, 0, 4}, {}, {16, 4, 1}, 0, 0, 0, 0, 0, 0, CL_INVALID_VALUE,
       "[RT_ERROR][IsValid] Src buffer: buffer offset(256) + copy size(64)) > buffer size(256)! \n"},
      {"a destination past its end", Q, {}, {0, 0, 0, 1}, {16, 4, 2, 2}, 0, 0, 0, 0, 0, 0, CL_INVALID_VALUE,
       "[RT_ERROR][IsValid] Dst buffer: buffer offset(128) + copy size(256)) > buffer size(256)! \n"},
      {"an origin whose offset wraps", R, {0, size_t{1} << 62, 0}, {}, {16, 1, 1}, 16, 0, 0, 0, 0, 0,
       CL_INVALID_VALUE, "Src buffer: buffer offset(18446744073709551615)"},
      {"the 4-D descriptor type for a rectangle", Q, {}, {}, {16, 1, 1}, 0, 0, 0, 0, 0, 0, CL_INVALID_VALUE,
       "cl_copy_buffer_4D_desc_zrv->cmd_desc_type != CL_COPY_CMD_DESC_COPY_BUF_RECT_ZRV \n"},
  };
  cl_mem src = buffer(256), dst = buffer(256);
  for (const CheckCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = desc4(c.desc_type, src, dst, c.so, c.dso, c.region, c.srow, c.sslice, c.drow, c.dslice, c.scube,
                   c.dcube);
    // The wrong type for a rectangle is recorded as a rectangle.
    const uint32_t type = strstr(c.name, "for a rectangle") || c.desc_type == R ? CL_COMMAND_COPY_BUFFER_RECT
                                                                               : CL_COMMAND_COPY_BUFFER_4D_ZRV;
    LogCapture log;
    EXPECT_EQ(record(type, &d), c.want);
    if (c.line) {
      EXPECT_TRUE(log.contains(c.line)) << log.dump();
    }
  }
  // dma_type 0 fails before the operands are looked at; NULL arrays are refused.
  auto d = desc4(R, nullptr, nullptr, {}, {}, {16, 1, 1});
  d.dma_type = 0;
  EXPECT_EQ(record4(d), CL_INVALID_DMA_TYPE_ZRV);
  d = desc4(R, src, dst, {}, {}, {16, 1, 1});
  d.region = nullptr;
  EXPECT_EQ(record4(d), CL_INVALID_VALUE);
  // A rectangle reads three entries: whatever follows region[2] is not its region[3].
  d = desc4(R, src, dst, {}, {}, {16, 4, 4});
  rg_[3] = 0;
  EXPECT_EQ(record4(d), CL_SUCCESS);
  EXPECT_EQ(lastRec()->rt_src_buf[0].region[3], 1u);
  EXPECT_EQ(lastRec()->rt_dst_buf[0].pitch[2], 256u);  // cube pitch: region[2] x slice pitch
  EXPECT_EQ(lastRec()->rt_src_buf[0].size, 256u);
}

TEST_F(CopyBuffer, OverlapRules) {
  const cl_uint R = CL_COPY_CMD_DESC_COPY_BUF_RECT_ZRV, Q = CL_COPY_CMD_DESC_COPY_BUF_4D_ZRV;
  cl_mem a = buffer(4096);
  cl_mem lo = sub(a, 0, 1024), hi = sub(a, 512, 1024);
  struct Case {
    const char* name;
    cl_mem src, dst;
    cl_uint type;
    std::vector<size_t> so, dso, region;
    size_t srow, sslice, drow, dslice, scube, dcube;
    cl_int want;
  };
  const Case cases[] = {
      {"one buffer, the same rows", a, a, R, {0, 0, 0}, {4, 0, 0}, {8, 4, 1}, 16, 0, 16, 0, 0, 0,
       CL_MEM_COPY_OVERLAP},
      {"one buffer, interleaved columns", a, a, R, {0, 0, 0}, {8, 0, 0}, {8, 4, 1}, 16, 0, 16, 0, 0, 0, CL_SUCCESS},
      {"one buffer, interleaved slices", a, a, R, {0, 0, 0}, {0, 4, 0}, {16, 4, 2}, 16, 128, 16, 128, 0, 0,
       CL_SUCCESS},
      {"one buffer, cube 0 to cube 1", a, a, Q, {0, 0, 0, 0}, {0, 0, 0, 1}, {16, 2, 2, 1}, 0, 0, 0, 0, 64, 64,
       CL_SUCCESS},
      {"one buffer, cubes that meet", a, a, Q, {0, 0, 0, 0}, {0, 0, 1, 1}, {16, 2, 2, 2}, 0, 0, 0, 0, 64, 64,
       CL_MEM_COPY_OVERLAP},
      {"one buffer, different pitches", a, a, R, {0, 0, 0}, {0, 0, 1}, {8, 2, 1}, 16, 0, 32, 0, 0, 0,
       CL_INVALID_VALUE},
      {"sub-buffers sharing bytes", lo, hi, R, {0, 0, 0}, {0, 0, 0}, {64, 10, 1}, 64, 0, 64, 0, 0, 0,
       CL_MEM_COPY_OVERLAP},
      {"sub-buffers in the same parent rows", lo, hi, R, {0, 0, 0}, {32, 0, 0}, {32, 16, 1}, 64, 0, 64, 0, 0, 0,
       CL_SUCCESS},
      {"a buffer and its own sub-buffer", a, hi, R, {512, 0, 0}, {0, 0, 0}, {16, 1, 1}, 0, 0, 0, 0, 0, 0,
       CL_MEM_COPY_OVERLAP},
      // Rows of 8 at pitch 16 from byte 512 of the parent, rows of 8 at pitch 32 from byte 520
      // (8 in the upper sub-buffer): their spans cross but no byte is shared.
      {"sub-buffers, different pitches, interleaved", lo, hi, R, {512, 0, 0}, {8, 0, 0}, {8, 30, 1}, 16, 0, 32, 0, 0,
       0, CL_SUCCESS},
      // Rows at pitch 24 from byte 520 meet the pitch-16 rows at 544: the rule that assumes one
      // pitch (a gap of 8 in every 16) would miss it.
      {"sub-buffers, different pitches, a later row meets", lo, hi, R, {512, 0, 0}, {8, 0, 0}, {8, 20, 1}, 16, 0, 24,
       0, 0, 0, CL_MEM_COPY_OVERLAP},
      {"sub-buffers, different pitches, one row meets", lo, hi, R, {512, 0, 0}, {0, 0, 0}, {8, 30, 1}, 16, 0, 32, 0,
       0, 0, CL_MEM_COPY_OVERLAP},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = desc4(c.type, c.src, c.dst, c.so, c.dso, c.region, c.srow, c.sslice, c.drow, c.dslice, c.scube,
                   c.dcube);
    LogCapture log;
    EXPECT_EQ(record4(d), c.want);
    if (c.want == CL_INVALID_VALUE) {
      EXPECT_TRUE(log.has("[RT_ERROR][IsValid] check src/dst copy region overlap fail! src_pitch should equal to "
                          "dst_pitch \n"))
          << log.dump();
    }
  }
}

TEST_F(CopyBuffer, EnginesAndTheHostFallbackChoice) {
  // An EDMA copy that touches a LOM range is issued through the OZEL, and runs there.
  cl_mem dram = buffer(256), range = lom(256, 0x1000);
  cl_copy_buffer_desc_zrv d{CL_COPY_CMD_DESC_COPY_BUF_ZRV, CL_DMA_EDMA, dram, range, 16, 32, 64};
  ASSERT_EQ(record(CL_COMMAND_COPY_BUFFER, &d), CL_SUCCESS);
  uint32_t engine = 0;
  bool sync = false;
  ASSERT_EQ(exec(&engine, &sync), CL_SUCCESS);
  EXPECT_EQ(engine, 1u);
  EXPECT_EQ(devAddr(range), RT_L1_DEVICE_BASE + 0x1000);
  const std::vector<uint8_t> in = ozPatternBytes(256);
  setDeviceBytes(dram, in);
  setDeviceBytes(range, std::vector<uint8_t>(256, 0));
  runOnModel(lastRec(), engine);
  std::vector<uint8_t> want(256, 0);
  memcpy(want.data() + 32, in.data() + 16, 64);
  EXPECT_EQ(deviceBytes(range, 256), want);

  // A host-pointer source: no descriptor, the host copies at run time, synchronous completion.
  std::vector<uint8_t> app(256, 7);
  cl_int err = 1;
  cl_mem host = keep(clCreateBuffer(ctx_, CL_MEM_READ_WRITE | CL_MEM_USE_HOST_PTR, 256, app.data(), &err));
  ASSERT_EQ(err, CL_SUCCESS);
  d = cl_copy_buffer_desc_zrv{CL_COPY_CMD_DESC_COPY_BUF_ZRV, CL_DMA_EDMA, host, dram, 0, 0, 64};
  ASSERT_EQ(record(CL_COMMAND_COPY_BUFFER, &d), CL_SUCCESS);
  ASSERT_EQ(exec(&engine, &sync), CL_SUCCESS);
  EXPECT_EQ(engine, 0u);
  EXPECT_TRUE(sync);
  EXPECT_EQ(lastRec()->filled, 0);
  const edmaUnifyInfo untouched = [] {
    edmaUnifyInfo e{};
    e.bytes[297] = 1;
    return e;
  }();
  EXPECT_EQ(memcmp(lastRec()->edma_desc_info, &untouched, sizeof untouched), 0);

  // A host-pointer destination and a TCM source cannot meet.
  cl_mem tcm = buffer(256, CL_MEM_READ_WRITE | CL_MEM_ALLOC_ON_IKU_TCM_ZRV);
  d = cl_copy_buffer_desc_zrv{CL_COPY_CMD_DESC_COPY_BUF_ZRV, CL_DMA_EDMA, tcm, host, 0, 0, 64};
  ASSERT_EQ(record(CL_COMMAND_COPY_BUFFER, &d), CL_SUCCESS);
  LogCapture log;
  EXPECT_EQ(exec(&engine, &sync), CL_INVALID_MEM_OBJECT);
  EXPECT_TRUE(log.has("[RT_ERROR][rtCheckDMACopy] should not copy from type19 to CL_MEM_USE_HOST_PTR\n"))
      << log.dump();
}

// The host copy moves every row of the box, whichever side lives in host memory.
TEST_F(CopyBuffer, HostCopyWalksEveryRow) {
  const CopyCase& c = kCopies[2];  // the 4-D box
  std::vector<uint8_t> app_src = ozPatternBytes(1024), app_dst(1024, 0x55);
  cl_int err = 1;
  cl_mem hsrc = keep(clCreateBuffer(ctx_, CL_MEM_READ_WRITE | CL_MEM_USE_HOST_PTR, 1024, app_src.data(), &err));
  cl_mem hdst = keep(clCreateBuffer(ctx_, CL_MEM_READ_WRITE | CL_MEM_USE_HOST_PTR, 1024, app_dst.data(), &err));
  cl_mem dsrc = buffer(1024), ddst = buffer(1024);
  uint64_t src_off = c.src_origin[0], dst_off = c.dst_origin[0];
  for (int k = 1; k < 4; ++k)
    src_off += c.src_origin[k] * c.want_src_pitch[k - 1], dst_off += c.dst_origin[k] * c.want_dst_pitch[k - 1];
  const std::vector<uint64_t> from = boxOffsets(c.region, c.want_src_pitch), to = boxOffsets(c.region, c.want_dst_pitch);
  struct Pair {
    const char* name;
    cl_mem src, dst;
  };
  for (const Pair& p : {Pair{"host to device", hsrc, ddst}, Pair{"device to host", dsrc, hdst},
                        Pair{"host to host", hsrc, hdst}}) {
    SCOPED_TRACE(p.name);
    std::fill(app_dst.begin(), app_dst.end(), 0x55);
    ASSERT_EQ(recordCase(c, p.src, p.dst, CL_DMA_GLSU), CL_SUCCESS);
    uint32_t engine = 9;
    bool sync = false;
    ASSERT_EQ(exec(&engine, &sync), CL_SUCCESS);
    EXPECT_EQ(engine, 0u);
    const std::vector<uint8_t> in = ozPatternBytes(1024);
    if (p.src == dsrc) setDeviceBytes(dsrc, in);
    if (p.dst == ddst) setDeviceBytes(ddst, std::vector<uint8_t>(1024, 0x55));
    ASSERT_EQ(rtCopyFamilyEntry(c.cmd_type)->host(device_, devInfo(), lastEvent()), CL_SUCCESS);
    std::vector<uint8_t> want(1024, 0x55);
    for (size_t k = 0; k < to.size(); ++k) want[dst_off + to[k]] = in[src_off + from[k]];
    EXPECT_EQ(p.dst == ddst ? deviceBytes(ddst, 1024) : app_dst, want);
  }

  // Called for a copy that has no host-memory side, the host copy refuses.
  ASSERT_EQ(recordCase(c, dsrc, ddst, CL_DMA_EDMA), CL_SUCCESS);
  LogCapture log;
  EXPECT_EQ(rtCmdHostCopyBuffer(device_, devInfo(), lastEvent()), CL_INVALID_OPERATION);
  EXPECT_TRUE(log.has("[RT_ERROR][rtCmdHostCopyBuffer] enter CPU Copy but no buffer using host ptr.\n"))
      << log.dump();
}

}  // namespace
