// User-defined EDMA modes: the guard value (from the configuration, never logged), the recording
// checks in their order with the mode's exact counts, the type-30 to 33 words, the engine's
// update entries for their addresses, and the device model's meaning of the modes.
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include <ozel_config_control.h>
#include <ozel_engine.h>

#include "copy_env.h"
#include "log_capture.h"

namespace {

using Desc = cl_copy_buffer_userdef_desc_zrv;

class UserMode : public CopyEnv {
 protected:
  void TearDown() override {
    ozCfgClear(0xF0);
    CopyEnv::TearDown();
  }
  // A descriptor over arrays the fixture keeps.
  Desc desc(cl_uint mode, std::vector<cl_buf_info> src, std::vector<cl_buf_info> dst, std::vector<cl_uint> para,
            cl_uint key = CL_COPY_USERDEF_KEY_ZRV) {
    srcs_.push_back(src);
    dsts_.push_back(dst);
    paras_.push_back(para);
    Desc d{};
    d.cmd_desc_type = CL_COPY_CMD_DESC_USERDEF_ZRV;
    d.mode = mode;
    d.key = key;
    d.dma_type = CL_DMA_EDMA;
    d.num_src_buffer = static_cast<cl_uint>(src.size());
    d.num_dst_buffer = static_cast<cl_uint>(dst.size());
    d.src_buffer = srcs_.back().data();
    d.dst_buffer = dsts_.back().data();
    d.num_para = static_cast<cl_uint>(para.size());
    d.para = paras_.back().data();
    return d;
  }
  // n operands of a row of `bytes` bytes and `rows` rows at the given pitch, one after the other.
  std::vector<cl_buf_info> operands(cl_mem m, size_t n, size_t bytes = 8, size_t rows = 2, size_t pitch = 16) {
    std::vector<cl_buf_info> v;
    for (size_t i = 0; i < n; ++i) v.push_back(bufInfo(m, {bytes, rows, 1, 1}, {pitch}, {0, 4 * i}));
    return v;
  }
  cl_int user(const Desc& d) { return record(CL_COMMAND_COPY_BUFFER_USERDEF_ZRV, &d); }
  std::deque<std::vector<cl_buf_info>> srcs_, dsts_;
  std::deque<std::vector<cl_uint>> paras_;
};

TEST_F(UserMode, RecordingChecksInTheirOrder) {
  cl_mem a = buffer(4096);
  std::vector<uint8_t> app(256);
  cl_int err = 1;
  cl_mem host = keep(clCreateBuffer(ctx_, CL_MEM_READ_WRITE | CL_MEM_USE_HOST_PTR, 256, app.data(), &err));
  ASSERT_EQ(err, CL_SUCCESS);
  struct Case {
    const char* name;
    Desc d;
    cl_int want;
    std::vector<std::string> lines;
  };
  Desc glsu = desc(2, operands(a, 1), operands(a, 2), {8, 2});
  glsu.dma_type = CL_DMA_GLSU;
  Desc glsu_bad_key = desc(2, operands(a, 1), operands(a, 2), {8, 2}, 0x12345678);
  glsu_bad_key.dma_type = CL_DMA_GLSU;
  Desc no_src = desc(2, operands(a, 1), operands(a, 2), {8, 2});
  no_src.src_buffer = nullptr;
  Desc no_para = desc(2, operands(a, 1), operands(a, 2), {8, 2});
  no_para.para = nullptr;
  const std::string counts0 = "[RT_ERROR][_rtBatchCopyBufferUserDef] USER mode 0 needs 5 src, 3 dst, 3 para\n";
  const std::string counts2 = "[RT_ERROR][_rtBatchCopyBufferUserDef] USER mode 2 needs 1 src, 2 dst, 2 para\n";
  std::vector<cl_buf_info> first_fails = operands(a, 5);
  first_fails[0] = bufInfo(host, {8, 2, 1, 1});
  first_fails[1] = bufInfo(a, {8, 0, 1, 1});
  const Case cases[] = {
      {"mode 2", desc(2, operands(a, 1), operands(a, 2), {8, 2}), CL_SUCCESS, {}},
      {"mode 1", desc(1, operands(a, 7), operands(a, 4), {8, 2, 1}), CL_SUCCESS, {}},
      {"the GLSU with the right key", glsu, CL_INVALID_VALUE,
       {"[RT_ERROR][_rtBatchCopyBufferUserDef] USER0 only can use EDMA\n"}},
      {"the GLSU and a wrong key: both lines", glsu_bad_key, CL_INVALID_VALUE,
       {"[RT_ERROR][_rtBatchCopyBufferUserDef] USER0 only can use EDMA\n",
        "[RT_ERROR][_rtBatchCopyBufferUserDef] Key 0x12345678 invalid\n"}},
      {"a wrong key", desc(2, operands(a, 1), operands(a, 2), {8, 2}, 0xDEADBEEF), CL_INVALID_VALUE,
       {"[RT_ERROR][_rtBatchCopyBufferUserDef] Key 0xdeadbeef invalid\n"}},
      {"mode 4", desc(4, operands(a, 1), operands(a, 2), {8, 2}), CL_INVALID_VALUE, {}},
      {"mode 0 with four sources", desc(0, operands(a, 4), operands(a, 3), {8, 2, 0}), CL_INVALID_VALUE, {counts0}},
      {"mode 0 with 300 sources", desc(0, operands(a, 300), operands(a, 3), {8, 2, 0}), CL_INVALID_VALUE, {counts0}},
      {"mode 2 with one parameter", desc(2, operands(a, 1), operands(a, 2), {8}), CL_INVALID_VALUE, {counts2}},
      {"no source array", no_src, CL_INVALID_VALUE, {counts2}},
      {"no parameter array", no_para, CL_INVALID_VALUE, {counts2}},
      // The first failing shape decides, not the results OR-ed.
      {"a host-pointer source before a zero region", desc(0, first_fails, operands(a, 3), {8, 2, 0}),
       CL_INVALID_OPERATION, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    EXPECT_EQ(user(c.d), c.want);
    for (const std::string& line : c.lines) EXPECT_TRUE(log.has(line)) << log.dump();
    if (c.want != CL_SUCCESS && c.lines.empty() && c.want == CL_INVALID_VALUE) {
      EXPECT_FALSE(log.contains("[_rtBatchCopyBufferUserDef]")) << log.dump();
    }
  }
  EXPECT_EQ(rec(b_)->num_node, 2u);
  EXPECT_EQ(lastRec()->num_src, 7u);
  EXPECT_EQ(lastRec()->num_dst, 4u);
  ASSERT_NE(lastRec()->param, nullptr);
  EXPECT_EQ(std::vector<uint32_t>(lastRec()->param, lastRec()->param + 3), (std::vector<uint32_t>{8, 2, 1}));
  EXPECT_EQ(lastRec()->rt_src_buf[6].offset, 6u * 4 * 16);

  cl_command_queue q = queue();
  EXPECT_EQ(clEnqueueCopyBufferUserDefZRV(q, &cases[4].d, 0, nullptr, nullptr), CL_INVALID_VALUE);
}

// The guard comes from configuration key 0xf0, the header's value when it is unset, and no line
// ever shows it.
TEST_F(UserMode, GuardFromTheConfigurationNeverLogged) {
  cl_mem a = buffer(4096);
  EXPECT_EQ(rtGetUserKey(0), CL_COPY_USERDEF_KEY_ZRV);
  LogCapture log(0x1F);
  ASSERT_EQ(user(desc(2, operands(a, 1), operands(a, 2), {8, 2})), CL_SUCCESS);
  EXPECT_TRUE(log.has("[RT_INFO] [Runtime] Command Information(CL_COPY_CMD_DESC_USEDEF_ZRV):\n")) << log.dump();
  EXPECT_TRUE(log.has("[RT_INFO] .mode           = 2\n")) << log.dump();
  EXPECT_TRUE(log.has("[RT_INFO] .num_src_buffer = 1\n")) << log.dump();
  EXPECT_TRUE(log.has("[RT_INFO] .dst_buffer[1].origin = [0 4 0 0]\n")) << log.dump();
  ozCfgSetU32(0xF0, 0xCAFEF00D);
  EXPECT_EQ(user(desc(2, operands(a, 1), operands(a, 2), {8, 2})), CL_INVALID_VALUE);
  EXPECT_TRUE(log.has("[RT_ERROR][_rtBatchCopyBufferUserDef] Key 0x4f5a454c invalid\n")) << log.dump();
  log.clear();
  ASSERT_EQ(user(desc(2, operands(a, 1), operands(a, 2), {8, 2}, 0xCAFEF00D)), CL_SUCCESS);
  prepare();
  for (const std::string& t : log.texts()) {
    EXPECT_EQ(t.find("cafef00d"), std::string::npos) << t;
    EXPECT_EQ(t.find("CAFEF00D"), std::string::npos) << t;
    EXPECT_EQ(t.find(std::to_string(0xCAFEF00Du)), std::string::npos) << t;
  }
}

// Mode 2 in nine words: the type, the source's address and pitch, each destination's, the two
// parameters. The engine's update entries name the three address words.
TEST_F(UserMode, DescriptorWordsAndUpdateEntries) {
  cl_mem a = buffer(4096), b = buffer(4096);
  ASSERT_EQ(user(desc(2, {bufInfo(a, {8, 2, 1, 1}, {24}, {4, 1})},
                      {bufInfo(b, {8, 2, 1, 1}, {16}), bufInfo(b, {8, 2, 1, 1}, {32}, {0, 2})}, {8, 2})),
            CL_SUCCESS);
  EXPECT_EQ(prepare(), static_cast<uint32_t>(OZ_IKU_KRX_EDMA));
  EXPECT_EQ(lastRec()->filled, 1);
  std::vector<uint8_t> want(sizeof(edmaUnifyInfo), 0);
  const uint32_t words[9] = {32, devAddr(a) + 24 + 4, 24, devAddr(b), 16, devAddr(b) + 64, 32, 8, 2};
  memcpy(want.data(), words, sizeof words);
  want[297] = 1;
  EXPECT_EQ(std::vector<uint8_t>(edmaBytes(), edmaBytes() + sizeof(edmaUnifyInfo)), want);

  std::vector<TaskUpdateInfo> u;
  ozEngineSetTaskUpdateResolver(ozEngineModelTaskUpdates);
  const bool answered = ozel_.getTaskUpdateInfo(edmaBytes(), "copy", 1, u);
  ozEngineSetTaskUpdateResolver(nullptr);
  ASSERT_TRUE(answered);
  ASSERT_EQ(u.size(), 3u);
  const char* names[3] = {"copy:src_addr0", "copy:dst_addr0", "copy:dst_addr1"};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(u[i].name, names[i]);
    EXPECT_EQ(ozDescU32(edmaBytes(), u[i].offset), words[1 + 2 * i]) << i;
  }
}

// Every word counts: destination j is the sum of the sources i with i mod D = j (or source j mod S
// when there is none), plus j, plus parameter 2, over parameter 1 rows of parameter 0 bytes, each
// operand at its own pitch.
TEST_F(UserMode, ModelUsesEveryWord) {
  struct Case {
    cl_uint mode;
    size_t src, dst;
    std::vector<cl_uint> para;
  };
  const size_t bytes = 5, rows = 3;
  for (const Case& c : {Case{2, 1, 2, {bytes, rows}}, Case{3, 1, 3, {bytes, rows}}, Case{0, 5, 3, {bytes, rows, 40}},
                        Case{1, 7, 4, {bytes, rows, 7}}}) {
    SCOPED_TRACE(c.mode);
    cl_mem in = buffer(4096), out = buffer(4096);
    const std::vector<uint8_t> v = ozPatternBytes(4096, static_cast<uint8_t>(c.mode));
    setDeviceBytes(in, v);
    setDeviceBytes(out, std::vector<uint8_t>(4096, 0xEE));
    std::vector<cl_buf_info> src, dst;
    // Operand i at row 8 i, its own pitch 8 + i (sources) or 6 + j (destinations), 4-D shapes.
    for (size_t i = 0; i < c.src; ++i) src.push_back(bufInfo(in, {bytes, rows, 1, 1}, {8 + i}, {0, 8 * i}));
    for (size_t j = 0; j < c.dst; ++j) dst.push_back(bufInfo(out, {bytes, rows, 1, 1}, {6 + j}, {0, 8 * j}));
    ASSERT_EQ(user(desc(c.mode, src, dst, c.para)), CL_SUCCESS);
    EXPECT_EQ(run(), static_cast<uint32_t>(OZ_IKU_KRX_EDMA));
    std::vector<uint8_t> want(4096, 0xEE);
    const uint8_t addend = c.para.size() > 2 ? static_cast<uint8_t>(c.para[2]) : 0;
    for (size_t j = 0; j < c.dst; ++j)
      for (size_t r = 0; r < rows; ++r)
        for (size_t x = 0; x < bytes; ++x) {
          uint8_t sum = static_cast<uint8_t>(j + addend);
          auto at = [&](size_t i) { return v[8 * i * (8 + i) + r * (8 + i) + x]; };
          if (j < c.src)
            for (size_t i = j; i < c.src; i += c.dst) sum = static_cast<uint8_t>(sum + at(i));
          else
            sum = static_cast<uint8_t>(sum + at(j % c.src));
          want[8 * j * (6 + j) + r * (6 + j) + x] = sum;
        }
    EXPECT_EQ(deviceBytes(out, 4096), want);
  }
  // With a LOM range the mode is issued through the OZEL.
  cl_mem in = buffer(64), l1 = lom(64, 0x40);
  setDeviceBytes(in, {1, 2, 3, 4});
  setDeviceBytes(l1, std::vector<uint8_t>(12, 0));
  ASSERT_EQ(user(desc(2, {bufInfo(in, {4, 1, 1, 1})}, {bufInfo(l1, {4, 1, 1, 1}), bufInfo(l1, {4, 1, 1, 1}, {}, {8})},
                      {4, 1})),
            CL_SUCCESS);
  EXPECT_EQ(run(), static_cast<uint32_t>(OZ_IKU_KRX_OZEL));
  EXPECT_EQ(deviceBytes(l1, 12), (std::vector<uint8_t>{1, 2, 3, 4, 0, 0, 0, 0, 2, 3, 4, 5}));
}

}  // namespace
