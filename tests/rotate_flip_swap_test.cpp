// Rotate, flip and swap: recording checks (the 8-bit cut of flip and swap sizes kept, a size
// without a unit refused), their layout-A descriptors, and the device model's results on a
// small image worked out by hand.
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <vector>

#include "copy_env.h"
#include "log_capture.h"

namespace {

// Builds descriptors for the three pixel-wise copies and follows them through successive stages of
// the runtime. The static helpers fill a zeroed descriptor, and the put() overloads pick the
// command type from the descriptor's C++ type, so generic lambdas can record all three kinds. The
// first test looks only at return codes, log lines and the recorded pixel size; the second walks
// the recorded list and compares the bytes each command's exec produces; the last two run the
// commands and read device memory back. A derived fixture adds a small source image whose pixels
// all differ, so a misplaced pixel changes the result.
class RotateFlipSwap : public CopyEnv {
 protected:
  // Rotate and flip share their fields; swap has a unit in place of mode and pixel size.
  template <typename D>
  static D pixelDesc(cl_uint type, cl_uint mode, size_t pixel, cl_buf_info src, cl_buf_info dst, size_t num_dim = 2) {
    // Value-initialisation zeroes whatever is not assigned below, so no test depends on stack
    // contents.
    D d{};
    d.cmd_desc_type = type;
    d.dma_type = CL_DMA_EDMA;
    d.mode = mode;
    d.pixel_size = pixel;
    d.num_dim = num_dim;
    d.src_buf = src;
    d.dst_buf = dst;
    return d;
  }
  static cl_copy_buffer_rotate_desc_zrv rotate(cl_uint mode, size_t pixel, cl_buf_info src, cl_buf_info dst) {
    return pixelDesc<cl_copy_buffer_rotate_desc_zrv>(CL_COPY_CMD_DESC_ROTATE_ZRV, mode, pixel, src, dst);
  }
  static cl_copy_buffer_flip_desc_zrv flip(cl_uint mode, size_t pixel, cl_buf_info src, cl_buf_info dst) {
    return pixelDesc<cl_copy_buffer_flip_desc_zrv>(CL_COPY_CMD_DESC_FLIP_ZRV, mode, pixel, src, dst);
  }
  static cl_copy_buffer_swap_desc_zrv swap(size_t unit, cl_buf_info src, cl_buf_info dst) {
    cl_copy_buffer_swap_desc_zrv d{};
    d.cmd_desc_type = CL_COPY_CMD_DESC_SWAP_ZRV;
    d.dma_type = CL_DMA_EDMA;
    d.swap_size = unit;
    d.num_dim = 2;
    d.src_buf = src;
    d.dst_buf = dst;
    return d;
  }
  cl_int put(const cl_copy_buffer_rotate_desc_zrv& d) { return record(CL_COMMAND_COPY_BUFFER_ROTATE_ZRV, &d); }
  cl_int put(const cl_copy_buffer_flip_desc_zrv& d) { return record(CL_COMMAND_COPY_BUFFER_FLIP_ZRV, &d); }
  cl_int put(const cl_copy_buffer_swap_desc_zrv& d) { return record(CL_COMMAND_COPY_BUFFER_SWAP_ZRV, &d); }
};

TEST_F(RotateFlipSwap, RecordingChecks) {
  cl_mem a = buffer(4096), b = buffer(4096);
  const cl_buf_info s = bufInfo(a, {12, 4}), d = bufInfo(b, {16, 3});
  // The three GLSU descriptors are valid apart from the DMA type, so a refusal can only come from
  // that field.
  auto rotGlsu = rotate(ROTATE_180, 2, s, d);
  rotGlsu.dma_type = CL_DMA_GLSU;
  auto flipGlsu = flip(0, 2, s, d);
  flipGlsu.dma_type = CL_DMA_GLSU;
  auto swapGlsu = swap(2, s, d);
  swapGlsu.dma_type = CL_DMA_GLSU;
  auto noRegion = rotate(ROTATE_180, 2, s, d);
  noRegion.dst_buf.region = nullptr;
  // A null line means the log is not examined. The capture is created before put() and lives for
  // one call, so a message from an earlier case cannot satisfy a later one.
  auto check = [&](const char* name, cl_int want, const char* line, uint8_t pixel, auto desc) {
    LogCapture log;
    const cl_int got = put(desc);
    EXPECT_EQ(got, want) << name;
    if (line) {
      EXPECT_TRUE(log.has(line)) << name << "\n" << log.dump();
    }
    // The pixel size is compared only after a success that was expected; a refused command adds no
    // record, and lastRec() would then not describe this case. The 0 passed with refused cases is
    // just a filler.
    if (got == CL_SUCCESS && want == CL_SUCCESS) {
      EXPECT_EQ(lastRec()->pixel_size, pixel) << name;
    }
  };
  // The source box of 12 bytes by 4 rows is 3 x 4 pixels of 4 bytes; turned, it is 4 x 3 pixels,
  // hence the destination of 16 bytes by 3 rows.
  check("rotate, 4-byte pixels", CL_SUCCESS, nullptr, 4, rotate(ROTATE_90_CLOCKWISE, 4, s, bufInfo(b, {16, 3})));
  check("rotate, pixel size 0", CL_INVALID_PIXEL_SIZE_ZRV,
        "[RT_ERROR][_rtBatchCopyBufferRotate] Pixel size 0 is unsupported.\n", 0, rotate(ROTATE_180, 0, s, d));
  check("rotate, pixel size 5", CL_INVALID_PIXEL_SIZE_ZRV,
        "[RT_ERROR][_rtBatchCopyBufferRotate] Pixel size 5 is unsupported.\n", 0, rotate(ROTATE_180, 5, s, d));
  check("rotate, mode 3", CL_INVALID_COPY_MODE_ZRV, "[RT_ERROR][_rtBatchCopyBufferRotate] Rotate Mode is unknown.\n",
        0, rotate(3, 2, s, d));
  check("rotate on the GLSU", CL_INVALID_DMA_TYPE_ZRV, "[RT_ERROR][rtBatchCopyBufferAdvance] dma type invalid.\n", 0,
        rotGlsu);
  check("rotate without a destination region", CL_INVALID_VALUE, nullptr, 0, noRegion);
  // Flip has no unknown mode: 7 is accepted here, while rotate refuses mode 3 above.
  check("flip, mode 7", CL_SUCCESS, nullptr, 3, flip(7, 3, s, d));
  // The cut to 8 bits is kept: 258 records 2; a size whose low byte is 0 has no unit.
  check("flip, pixel size 258", CL_SUCCESS, nullptr, 2, flip(0, 258, s, d));
  check("flip, pixel size 0", CL_INVALID_PIXEL_SIZE_ZRV, "[RT_ERROR][FillBufferInfo] Pixel size 0 is unsupported.\n", 0,
        flip(0, 0, s, d));
  // The low byte of 256 is 0, which causes the refusal, yet the message must show the size as the
  // caller gave it.
  check("flip, pixel size 256", CL_INVALID_PIXEL_SIZE_ZRV,
        "[RT_ERROR][FillBufferInfo] Pixel size 256 is unsupported.\n", 0, flip(0, 256, s, d));
  check("flip on the GLSU", CL_INVALID_DMA_TYPE_ZRV, "[RT_ERROR][rtBatchCopyBufferAdvance] dma type invalid.\n", 0,
        flipGlsu);
  check("swap, unit 258", CL_SUCCESS, nullptr, 2, swap(258, s, d));
  check("swap, unit 0", CL_INVALID_PIXEL_SIZE_ZRV, "[RT_ERROR][FillBufferInfo] Pixel size 0 is unsupported.\n", 0,
        swap(0, s, d));
  check("swap, unit 256", CL_INVALID_PIXEL_SIZE_ZRV, "[RT_ERROR][FillBufferInfo] Pixel size 256 is unsupported.\n", 0,
        swap(256, s, d));
  check("swap on the GLSU", CL_INVALID_DMA_TYPE_ZRV, "[RT_ERROR][rtBatchCopyBufferAdvance] dma type invalid.\n", 0,
        swapGlsu);
  // Only the 4-byte rotate, flip mode 7, flip size 258 and swap unit 258 were accepted, so refused
  // commands must leave no node behind.
  EXPECT_EQ(rec(b_)->num_node, 4u);

  // The direct enqueue calls must refuse the same bad sizes as recording does; 512 is another size
  // whose low byte is 0.
  cl_command_queue q = queue();
  const auto bad_rot = rotate(ROTATE_180, 5, s, d);
  const auto bad_flip = flip(0, 512, s, d);
  const auto bad_swap = swap(0, s, d);
  EXPECT_EQ(clEnqueueCopyBufferRotateZRV(q, &bad_rot, 0, nullptr, nullptr), CL_INVALID_PIXEL_SIZE_ZRV);
  EXPECT_EQ(clEnqueueCopyBufferFlipZRV(q, &bad_flip, 0, nullptr, nullptr), CL_INVALID_PIXEL_SIZE_ZRV);
  EXPECT_EQ(clEnqueueCopyBufferSwapZRV(q, &bad_swap, 0, nullptr, nullptr), CL_INVALID_PIXEL_SIZE_ZRV);
}

// Layout A with the pixel size at 71: type 6 and 0x5A + mode, type 13 and 0x6B or 0x6C, type 10
// and 0; the destination sizes are the destination's.
TEST_F(RotateFlipSwap, DescriptorBytes) {
  cl_mem a = buffer(4096), b = buffer(4096);
  const cl_buf_info s = bufInfo(a, {12, 4}, {16}, {4, 1}), d = bufInfo(b, {8, 6}, {10}, {0, 2});
  struct Case {
    const char* name;
    uint32_t type;
    uint8_t fmt, pixel;
  };
  // The order must match the put() calls below, because the loop pairs the n-th recorded node with
  // the n-th entry.
  const Case cases[] = {{"rotate 90", 6, 0x5A, 2},  {"rotate 180", 6, 0x5B, 2},     {"rotate 270", 6, 0x5C, 2},
                        {"flip 0", 13, 0x6B, 3},    {"flip 7", 13, 0x6C, 3},       {"flip 256", 13, 0x6C, 3},
                        {"swap", 10, 0, 4}};
  ASSERT_EQ(put(rotate(ROTATE_90_CLOCKWISE, 2, s, d)), CL_SUCCESS);
  ASSERT_EQ(put(rotate(ROTATE_180, 2, s, d)), CL_SUCCESS);
  ASSERT_EQ(put(rotate(ROTATE_90_COUNTERCLOCKWISE, 2, s, d)), CL_SUCCESS);
  ASSERT_EQ(put(flip(0, 3, s, d)), CL_SUCCESS);
  ASSERT_EQ(put(flip(7, 3, s, d)), CL_SUCCESS);
  // Any mode but 0 flips rows, also one whose low byte is 0.
  ASSERT_EQ(put(flip(256, 3, s, d)), CL_SUCCESS);
  ASSERT_EQ(put(swap(4, s, d)), CL_SUCCESS);
  size_t i = 0;
  for (_rt_batch_cmd_node* n = rec(b_)->cmd_list->first; n; n = n->next, ++i) {
    // Stops before reading past the table if the list holds more nodes than there are cases.
    ASSERT_LT(i, sizeof cases / sizeof cases[0]);
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    _rt_event* e = rtGetEventRecord(n->event);
    auto* r = static_cast<_rt_cmd_copy_buffer_universal*>(e->args);
    // The descriptor storage is set up before exec is called, since the bytes compared at the end
    // are read through r->edma_desc_info.
    ozAllocDmaDesc(r, e);
    uint32_t engine = 0;
    bool sync = false;
    ASSERT_EQ(rtCopyFamilyEntry(e->cmd_type)->exec(device_, devInfo(), e, engine, sync), CL_SUCCESS);
    EXPECT_EQ(engine, static_cast<uint32_t>(OZ_IKU_KRX_EDMA));
    // Starting from zeros and comparing the whole structure means that a byte not set below must
    // be 0 in the descriptor too.
    std::vector<uint8_t> want(sizeof(edmaUnifyInfo), 0);
    // Offsets such as 7 and 11 are not multiples of 4, so the value is copied with memcpy instead
    // of being stored through a uint32_t pointer.
    auto w32 = [&](size_t off, uint32_t v) { memcpy(&want[off], &v, 4); };
    w32(0, c.type);
    want[4] = static_cast<uint8_t>(c.type);
    want[6] = c.fmt;
    // The source origin is byte 4 of row 1: one row pitch of 16 plus 4 gives offset 20.
    w32(7, devAddr(a) + 16 + 4);
    w32(11, 12), w32(15, 4), w32(19, 1), w32(23, 1);
    // The slice pitch is not given, so it is derived from row pitch times rows: 16 * 4 = 64.
    w32(27, 16), w32(31, 64), w32(35, 64);
    // The destination origin is byte 0 of row 2, and 2 * 10 = 20.
    w32(39, devAddr(b) + 20);
    w32(43, 8), w32(47, 6), w32(51, 1), w32(55, 1);
    // The same derivation with the destination's own pitch and rows: 10 * 6 = 60.
    w32(59, 10), w32(63, 60), w32(67, 60);
    want[71] = c.pixel;
    want[297] = 1;
    EXPECT_EQ(std::vector<uint8_t>(r->edma_desc_info->bytes, r->edma_desc_info->bytes + sizeof(edmaUnifyInfo)), want);
  }
}

// A 3 x 2 image of 2-byte pixels; pixel (x, y) holds the bytes 0x10 y + x and 0x80 + 0x10 y + x.
class ModelImage : public RotateFlipSwap {
 protected:
  static std::vector<uint8_t> px(int x, int y) {
    // Pixel (2, 1), for example, is 0x12 followed by 0x92. The two halves of a pixel always
    // differ, which lets a swap of single bytes show up.
    return {static_cast<uint8_t>(0x10 * y + x), static_cast<uint8_t>(0x80 + 0x10 * y + x)};
  }
  // Rows of pixels, each row padded with 0xEE to the pitch.
  static std::vector<uint8_t> image(const std::vector<std::vector<std::pair<int, int>>>& rows, size_t pitch,
                                    size_t total) {
    // No pixel byte used here equals 0xEE, so a stray write of image data into the padding or past
    // the last row shows in a full comparison. The caller must make total large enough for the
    // last row.
    std::vector<uint8_t> v(total, 0xEE);
    for (size_t y = 0; y < rows.size(); ++y)
      for (size_t x = 0; x < rows[y].size(); ++x) {
        const std::vector<uint8_t> p = px(rows[y][x].first, rows[y][x].second);
        memcpy(&v[y * pitch + 2 * x], p.data(), 2);
      }
    return v;
  }
  void SetUp() override {
    RotateFlipSwap::SetUp();
    src_ = buffer(256);
    dst_ = buffer(256);
    // Source rows at pitch 8.
    setDeviceBytes(src_, image({{{0, 0}, {1, 0}, {2, 0}}, {{0, 1}, {1, 1}, {2, 1}}}, 8, 256));
  }
  cl_mem src_ = nullptr, dst_ = nullptr;
};

TEST_F(ModelImage, RotationsFlipsAndSwaps) {
  using Rows = std::vector<std::vector<std::pair<int, int>>>;
  const cl_buf_info s = bufInfo(src_, {6, 2}, {8});
  // Each result at the destination's pitch of 10.
  auto run_case = [&](const char* name, auto desc, const std::vector<uint8_t>& want) {
    SCOPED_TRACE(name);
    // Refilling the destination before each case keeps an earlier result from passing for this
    // one, and makes the 256-byte comparison cover the padding as well.
    setDeviceBytes(dst_, std::vector<uint8_t>(256, 0xEE));
    // A failed ASSERT returns from the lambda only, so the remaining cases still run.
    ASSERT_EQ(put(desc), CL_SUCCESS);
    EXPECT_EQ(run(), static_cast<uint32_t>(OZ_IKU_KRX_EDMA));
    EXPECT_EQ(deviceBytes(dst_, 256), want);
  };
  // A quarter turn makes the 3 x 2 image 2 x 3, so its box is 4 bytes by 3 rows; the other
  // operations keep 6 bytes by 2 rows.
  const cl_buf_info tall = bufInfo(dst_, {4, 3}, {10}), wide = bufInfo(dst_, {6, 2}, {10});
  // Destination (x, y) takes source (y, 1 - x): the left column read from the bottom up becomes
  // the first row.
  run_case("90 clockwise", rotate(ROTATE_90_CLOCKWISE, 2, s, tall),
           image(Rows{{{0, 1}, {0, 0}}, {{1, 1}, {1, 0}}, {{2, 1}, {2, 0}}}, 10, 256));
  run_case("180", rotate(ROTATE_180, 2, s, wide), image(Rows{{{2, 1}, {1, 1}, {0, 1}}, {{2, 0}, {1, 0}, {0, 0}}}, 10, 256));
  // Destination (x, y) takes source (2 - y, x): the right column read from the top down becomes
  // the first row.
  run_case("90 counter-clockwise", rotate(ROTATE_90_COUNTERCLOCKWISE, 2, s, tall),
           image(Rows{{{2, 0}, {2, 1}}, {{1, 0}, {1, 1}}, {{0, 0}, {0, 1}}}, 10, 256));
  run_case("flip columns", flip(0, 2, s, wide), image(Rows{{{2, 0}, {1, 0}, {0, 0}}, {{2, 1}, {1, 1}, {0, 1}}}, 10, 256));
  run_case("flip rows", flip(1, 2, s, wide), image(Rows{{{0, 1}, {1, 1}, {2, 1}}, {{0, 0}, {1, 0}, {2, 0}}}, 10, 256));
  // Swap units of 2: pixels 0 and 1 change places, pixel 2 has no partner and stays.
  run_case("swap units of 2", swap(2, s, wide), image(Rows{{{1, 0}, {0, 0}, {2, 0}}, {{1, 1}, {0, 1}, {2, 1}}}, 10, 256));
  // Swap units of 1: the two bytes of every pixel change places.
  std::vector<uint8_t> bytes = image(Rows{{{0, 0}, {1, 0}, {2, 0}}, {{0, 1}, {1, 1}, {2, 1}}}, 10, 256);
  // Only the 6 pixel bytes of each 10-byte row are exchanged; pixel (2, 1) turns from 0x12, 0x92
  // into 0x92, 0x12.
  for (size_t y = 0; y < 2; ++y)
    for (size_t x = 0; x < 3; ++x) std::swap(bytes[y * 10 + 2 * x], bytes[y * 10 + 2 * x + 1]);
  run_case("swap units of 1", swap(1, s, wide), bytes);
}

// Through a LOM range the EDMA is issued by the OZEL; a destination box too small for the result
// fails the run and is left untouched.
TEST_F(ModelImage, IntoL1AndIntoATooSmallBox) {
  using Rows = std::vector<std::vector<std::pair<int, int>>>;
  cl_mem l1 = lom(64, 0x200);
  ASSERT_EQ(put(rotate(ROTATE_180, 2, bufInfo(src_, {6, 2}, {8}), bufInfo(l1, {6, 2}))), CL_SUCCESS);
  EXPECT_EQ(run(), static_cast<uint32_t>(OZ_IKU_KRX_OZEL));
  // No pitch is given for the L1 box, so its rows are packed: pitch 6 and 12 bytes in total, with
  // no padding.
  const std::vector<uint8_t> want = image(Rows{{{2, 1}, {1, 1}, {0, 1}}, {{2, 0}, {1, 0}, {0, 0}}}, 6, 12);
  EXPECT_EQ(deviceBytes(l1, 12), want);

  expect_device_errors_ = true;
  // Earlier errors are dropped so that the search below sees only what this run reports.
  ozEngineClearDeviceErrors();
  setDeviceBytes(dst_, std::vector<uint8_t>(256, 0xEE));
  // The turned image needs 4 bytes by 3 rows but the box is 6 by 2. Both hold 12 bytes, so only
  // the shape is wrong; recording still succeeds and the mismatch surfaces when the command runs.
  ASSERT_EQ(put(rotate(ROTATE_90_CLOCKWISE, 2, bufInfo(src_, {6, 2}, {8}), bufInfo(dst_, {6, 2}, {10}))), CL_SUCCESS);
  run();
  EXPECT_EQ(deviceBytes(dst_, 256), std::vector<uint8_t>(256, 0xEE));
  bool found = false;
  for (const std::string& e : ozEngineDeviceErrors())
    found = found || e.find("rotation writes 3 rows of 4 bytes, the destination box holds 2 of 6") != std::string::npos;
  EXPECT_TRUE(found);
}

}  // namespace
