// Host execution of image commands, called directly (the API refuses image commands while the
// device reports no image support), and the fill-colour conversions.
#include <gtest/gtest.h>

#include <math.h>
#include <pthread.h>
#include <string.h>

#include <thread>
#include <vector>

#include <CL/cl.h>
#include <CL/cl_ext_zrv.h>

#include "image_desc.h"
#include "log_capture.h"
#include "queue_fixture.h"
#include "rt_device.h"
#include "rt_enqueue.h"
#include "rt_event.h"
#include "rt_exec.h"
#include "rt_exec_image.h"
#include "rt_handle.h"
#include "rt_image.h"
#include "rt_mem.h"
#include "rt_os.h"

namespace {

// ---- Fill colours ----------------------------------------------------------------------------

TEST(ImageFill, RintRoundsTiesToEven) {
  // Halves go to the even neighbour: 1.5 and 2.5 both give 2, and 126.5 gives 126 while 127.5
  // gives 128. From 2^23 on a float has no fraction bits left, so there is nothing to round.
  struct Case {
    float in, out;
  } cases[] = {
      {0.5f, 0.0f},     {1.5f, 2.0f},   {2.5f, 2.0f},   {3.5f, 4.0f},   {-0.5f, 0.0f},
      {-1.5f, -2.0f},   {-2.5f, -2.0f}, {0.49f, 0.0f},  {0.51f, 1.0f},  {127.5f, 128.0f},
      {126.5f, 126.0f}, {-3.7f, -4.0f}, {1e-30f, 0.0f}, {8388607.5f, 8388608.0f},
      {8388609.0f, 8388609.0f},  // 2^23 and above: unchanged
      {-16777216.0f, -16777216.0f},
  };
  // Floating-point comparison holds -0 equal to +0, so this loop cannot see the sign of a zero
  // result; the signbit checks after it do.
  for (const Case& c : cases) EXPECT_EQ(_s8p23_rint(c.in), c.out) << c.in;
  // A zero result is +0 whatever the sign of the input.
  EXPECT_FALSE(signbit(_s8p23_rint(-0.5f)));
  EXPECT_FALSE(signbit(_s8p23_rint(-0.0f)));
  EXPECT_TRUE(isinf(_s8p23_rint(INFINITY)));
  EXPECT_TRUE(isnan(_s8p23_rint(NAN)));
}

TEST(ImageFill, SingleToHalf) {
  // 65504 is the largest finite half, and 65536 already becomes infinity. 1e-8 lies below the
  // smallest subnormal and becomes zero. Negative zero keeps its sign as 0x8000. A NaN needs a
  // non-zero mantissa under the full exponent, or it would read as infinity.
  struct Case {
    float in;
    uint16_t out;
  } cases[] = {
      {65504.0f, 0x7BFF},  {1e-8f, 0x0000},    {-2.0f, 0xC000},  {1.0f, 0x3C00},      {0.5f, 0x3800},
      {0.0f, 0x0000},      {-0.0f, 0x8000},    {65536.0f, 0x7C00}, {-1e10f, 0xFC00},  {INFINITY, 0x7C00},
      {-INFINITY, 0xFC00}, {NAN, 0x7C01},
      // Subnormal halves: the smallest (2^-24) gives 1, 2^-15 gives 0x200.
      {5.9604645e-8f, 0x0001}, {3.0517578e-5f, 0x0200},
      // The mantissa is truncated, not rounded.
      {1.0f + 1.0f / 1024 + 1.0f / 4096, 0x3C01},
  };
  for (const Case& c : cases) EXPECT_EQ(_mesa_float_to_half(c.in), c.out) << c.in;
}

TEST(ImageFill, SwizzlesByChannelOrder) {
  // The input is 1, 2, 3, 4, so each output value names the component that ended up in that slot.
  // CL_BGRA gives 3, 2, 1, 4: red and blue change places. CL_A moves the fourth component to the
  // front and leaves the other slots as they were.
  struct Case {
    cl_channel_order order;
    float out[4];
  } cases[] = {
      {CL_RGBA, {1, 2, 3, 4}},      {CL_R, {1, 2, 3, 4}},       {CL_RGBx, {1, 2, 3, 4}},
      {CL_A, {4, 2, 3, 4}},         {CL_RA, {1, 4, 3, 4}},      {CL_BGRA, {3, 2, 1, 4}},
      {CL_ARGB, {4, 1, 2, 3}},      {CL_INTENSITY, {1, 1, 1, 1}}, {CL_LUMINANCE, {1, 1, 1, 4}},
  };
  // Small whole numbers convert exactly, so one table can check the float, unsigned and signed
  // variants, which have to agree on every order.
  for (const Case& c : cases) {
    float f[4] = {1, 2, 3, 4};
    _swizzle_vector_for_float(f, c.order);
    uint32_t u[4] = {1, 2, 3, 4};
    _swizzle_vector_for_uint(u, c.order);
    int32_t s[4] = {1, 2, 3, 4};
    _swizzle_vector_for_int(s, c.order);
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(f[i], c.out[i]) << std::hex << c.order << " " << i;
      EXPECT_EQ(u[i], static_cast<uint32_t>(c.out[i])) << std::hex << c.order << " " << i;
      EXPECT_EQ(s[i], static_cast<int32_t>(c.out[i])) << std::hex << c.order << " " << i;
    }
  }
}

TEST(ImageFill, UnknownOrderIsLoggedAndLeftUnchanged) {
  LogCapture log(0x1);
  float f[4] = {1, 2, 3, 4};
  _swizzle_vector_for_float(f, CL_YUV420_SEMIPLANAR_ZRV);
  EXPECT_EQ(f[0], 1);
  EXPECT_EQ(f[3], 4);
  int32_t s[4] = {1, 2, 3, 4};
  // The order is logged in decimal, so 0x1234 appears as 4660 in the expected line.
  _swizzle_vector_for_int(s, 0x1234);
  EXPECT_TRUE(log.has("[RT_ERROR][_swizzle_vector_for_float] unknown channelorder:12208\n")) << log.dump();
  EXPECT_TRUE(log.has("[RT_ERROR][_swizzle_vector_for_int] unknown channelorder:4660\n")) << log.dump();
}

std::vector<uint8_t> pack(cl_channel_order order, cl_channel_type type, const void* colour) {
  cl_image_format f = {order, type};
  size_t n = rtGetImageElementSize(&f);
  // A format with no known element size gets four bytes. The 0xCD filling makes a byte that the
  // conversion did not write stand out in the comparison.
  std::vector<uint8_t> out(n ? n : 4, 0xCD);
  // The colour is untyped here. The data type decides whether its four words are read as floats,
  // signed or unsigned integers, so the caller has to pass an array of the matching type.
  rtPackImageFillColour(colour, &f, out.data(), out.size());
  return out;
}

TEST(ImageFill, ConversionsByDataType) {
  // Values are clamped to the range from 0 to 1 before scaling, so 2.0 becomes 255. 0.5 * 255 is
  // 127.5, and the tie goes to the even 128.
  const float fc[4] = {1.0f, 0.5f, 0.0f, 2.0f};
  EXPECT_EQ(pack(CL_RGBA, CL_UNORM_INT8, fc), (std::vector<uint8_t>{255, 128, 0, 255}));
  // BGRA swaps red and blue before the conversion.
  EXPECT_EQ(pack(CL_BGRA, CL_UNORM_INT8, fc), (std::vector<uint8_t>{0, 128, 255, 255}));
  // Alpha comes first: the clamped 2.0 gives 255, followed by red 255, green 128 and blue 0.
  EXPECT_EQ(pack(CL_ARGB, CL_UNORM_INT8, fc), (std::vector<uint8_t>{255, 255, 128, 0}));

  // Signed values are clamped to the range from -1 to 1, so -2 becomes -127, stored as 0x81. The
  // value -128 is not reached this way.
  const float sn[4] = {-2.0f, 0.5f, -0.25f, 1.0f};
  EXPECT_EQ(pack(CL_RGBA, CL_SNORM_INT8, sn),
            (std::vector<uint8_t>{0x81, 64, static_cast<uint8_t>(-32), 127}));  // -127, 63.5 -> 64, -31.75 -> -32
  std::vector<uint8_t> s16 = pack(CL_RG, CL_SNORM_INT16, sn);
  int16_t s16v[2];
  memcpy(s16v, s16.data(), 4);
  EXPECT_EQ(s16v[0], -32767);
  EXPECT_EQ(s16v[1], 16384);  // 16383.5 rounds to the even 16384
  std::vector<uint8_t> u16 = pack(CL_R, CL_UNORM_INT16, fc);
  EXPECT_EQ(u16, (std::vector<uint8_t>{0xFF, 0xFF}));
  // A NaN compares false with both ends of a clamp, so it needs a defined result of its own, which
  // is zero.
  const float nan4[4] = {NAN, NAN, NAN, NAN};
  EXPECT_EQ(pack(CL_RGBA, CL_UNORM_INT8, nan4), (std::vector<uint8_t>{0, 0, 0, 0}));

  // Integer colours saturate and do not wrap: -1000 becomes -128 (0x80) and 1000 becomes 127 in
  // eight bits, while -5 is stored as 0xFB. At 16 and 32 bits the same values fit unchanged.
  const int32_t ic[4] = {-1000, 1000, 5, -5};
  EXPECT_EQ(pack(CL_RGBA, CL_SIGNED_INT8, ic), (std::vector<uint8_t>{0x80, 0x7F, 5, 0xFB}));
  std::vector<uint8_t> i16 = pack(CL_RG, CL_SIGNED_INT16, ic);
  int16_t i16v[2];
  memcpy(i16v, i16.data(), 4);
  EXPECT_EQ(i16v[0], -1000);
  EXPECT_EQ(i16v[1], 1000);
  std::vector<uint8_t> i32 = pack(CL_R, CL_SIGNED_INT32, ic);
  int32_t i32v;
  memcpy(&i32v, i32.data(), 4);
  EXPECT_EQ(i32v, -1000);

  // 70000 is above both narrow limits and becomes 255 or 65535, 300 is clamped only in eight bits,
  // and the 32-bit format keeps 70000 as it is.
  const uint32_t uc[4] = {300, 70000, 7, 0xFFFFFFFF};
  EXPECT_EQ(pack(CL_RGBA, CL_UNSIGNED_INT8, uc), (std::vector<uint8_t>{255, 255, 7, 255}));
  std::vector<uint8_t> ui16 = pack(CL_RG, CL_UNSIGNED_INT16, uc);
  uint16_t ui16v[2];
  memcpy(ui16v, ui16.data(), 4);
  EXPECT_EQ(ui16v[0], 300);
  EXPECT_EQ(ui16v[1], 65535);
  std::vector<uint8_t> ui32 = pack(CL_RG, CL_UNSIGNED_INT32, uc);
  uint32_t ui32v[2];
  memcpy(ui32v, ui32.data(), 8);
  EXPECT_EQ(ui32v[1], 70000u);

  const float hc[4] = {65504.0f, -2.0f, 0, 0};
  std::vector<uint8_t> h = pack(CL_RG, CL_HALF_FLOAT, hc);
  uint16_t hv[2];
  memcpy(hv, h.data(), 4);
  EXPECT_EQ(hv[0], 0x7BFF);
  EXPECT_EQ(hv[1], 0xC000);
  std::vector<uint8_t> fl = pack(CL_INTENSITY, CL_FLOAT, fc);
  float flv;
  memcpy(&flv, fl.data(), 4);
  EXPECT_EQ(flv, 1.0f);
}

// Packed formats have no conversion: the element is zero, not left as it was.
TEST(ImageFill, PackedFormatsStoreZero) {
  const float fc[4] = {1.0f, 1.0f, 1.0f, 1.0f};
  for (cl_channel_type t : {CL_UNORM_SHORT_565, CL_UNORM_SHORT_555, CL_UNORM_INT_101010}) {
    cl_image_format f = {CL_RGBA, static_cast<cl_channel_type>(t)};
    uint8_t out[4] = {0xCD, 0xCD, 0xCD, 0xCD};
    // All four bytes passed in are cleared, even for the 565 and 555 formats, whose elements take
    // only two.
    rtPackImageFillColour(fc, &f, out, sizeof(out));
    EXPECT_EQ(std::vector<uint8_t>(out, out + 4), (std::vector<uint8_t>{0, 0, 0, 0})) << std::hex << t;
  }
}

// ---- Executors -------------------------------------------------------------------------------

const cl_image_format kYuv = {CL_YUV420_SEMIPLANAR_ZRV, CL_UNORM_INT8};

// No check is made on what kind of object comes back, so the handle must belong to a live memory
// object.
_rt_mem* record(cl_mem m) { return static_cast<_rt_mem*>(rtGetObjFromHandle(rtHandleOf(m))); }

cl_image_desc desc2d(size_t w, size_t h) {
  cl_image_desc d;
  // The zeros matter: a row pitch of 0 asks the runtime to work the pitch out itself, and no
  // parent buffer is named.
  memset(&d, 0, sizeof(d));
  d.image_type = CL_MEM_OBJECT_IMAGE2D;
  d.image_width = w;
  d.image_height = h;
  return d;
}

// A context and queue on the device, with image limits raised so that standard formats can be
// made; commands are built as the enqueue functions would and handed to the executors.
class ImageExec : public ::testing::Test {
 protected:
  void SetUp() override {
    cl_platform_id platform = nullptr;
    ASSERT_EQ(clGetPlatformIDs(1, &platform, nullptr), CL_SUCCESS);
    ASSERT_EQ(clGetDeviceIDs(platform, CL_DEVICE_TYPE_ALL, 1, &device_, nullptr), CL_SUCCESS);
    // The limits are written into the device record that the runtime itself checks against, so
    // this has to happen before any image is created.
    _cl_device* d = rtDeviceRecord()->info;
    d->image2d_max_width = d->image2d_max_height = 1024;
    d->image3d_max_width = d->image3d_max_height = d->image3d_max_depth = 64;
    d->image_max_array_size = 8;
    cl_int err = 1;
    ctx_ = clCreateContext(nullptr, 1, &device_, nullptr, nullptr, &err);
    ASSERT_EQ(err, CL_SUCCESS);
    queue_ = clCreateCommandQueue(ctx_, device_, 0, &err);
    ASSERT_EQ(err, CL_SUCCESS);
  }
  void TearDown() override {
    // Objects go in the reverse order of their creation, so a sub-buffer or a buffer image is
    // released before the buffer it was made from.
    for (auto it = made_.rbegin(); it != made_.rend(); ++it) {
      EXPECT_EQ(clReleaseMemObject(*it), CL_SUCCESS);
    }
    // SetUp may stop at a failed assertion before the queue or the context exists, and TearDown
    // still runs then.
    if (queue_) {
      EXPECT_EQ(clReleaseCommandQueue(queue_), CL_SUCCESS);
    }
    if (ctx_) {
      EXPECT_EQ(clReleaseContext(ctx_), CL_SUCCESS);
    }
  }

  // The creation reference belongs to made_ and is given back in TearDown, so a test releases only
  // references that were added later. A failed creation is reported without stopping the test and
  // returns null, which is why callers check the result before going into the record.
  cl_mem image(cl_mem_flags flags, const cl_image_format& f, const cl_image_desc& d, void* host = nullptr) {
    cl_int err = 1;
    cl_mem m = clCreateImage(ctx_, flags, &f, &d, host, &err);
    EXPECT_EQ(err, CL_SUCCESS);
    if (m) made_.push_back(m);
    return m;
  }
  cl_mem buffer(cl_mem_flags flags, size_t size, void* host = nullptr) {
    cl_int err = 1;
    cl_mem m = clCreateBuffer(ctx_, flags, size, host, &err);
    EXPECT_EQ(err, CL_SUCCESS);
    if (m) made_.push_back(m);
    return m;
  }
  // A command event holding the record, with each object retained and listed as the enqueue
  // does; the executor runs and the event is released.
  template <typename Rec>
  cl_int run(uint32_t type, cl_int (*exec)(cl_event), Rec* rec, std::vector<cl_mem> objects) {
    cl_int err = 1;
    cl_event ev = rtCreateCmdEvent(ctx_, queue_, type, &err);
    EXPECT_EQ(err, CL_SUCCESS);
    // The event takes over the record, and the executor must have cleared args by the time it
    // returns. The record therefore has to come from rec() and must not be used after this call.
    rtGetEventRecord(ev)->args = rec;
    // The list must name the same objects as the record: the executor gives back one reference and
    // one list entry for each object of its command, and these lines supply them.
    for (cl_mem m : objects) {
      EXPECT_EQ(rtRetainMemObject(m), CL_SUCCESS);
      EXPECT_EQ(rtAddEventToList(ev, record(m)->events), CL_SUCCESS);
    }
    cl_int rc = exec(ev);
    EXPECT_EQ(rtGetEventRecord(ev)->args, nullptr);
    for (cl_mem m : objects) EXPECT_EQ(record(m)->events->head, nullptr) << "still listed";
    // The times are kept in a member because the event's record may be gone after the release
    // below.
    last_event_time_ok_ = rtGetEventRecord(ev)->start_time != 0 &&
                          rtGetEventRecord(ev)->end_time >= rtGetEventRecord(ev)->start_time;
    EXPECT_EQ(rtReleaseEvent(ev), CL_SUCCESS);
    return rc;
  }
  // Tests set only the fields they care about and count on the rest being zero, such as an origin
  // at the corner or a row pitch of 0 for packed rows.
  template <typename T>
  static T* rec() {
    return static_cast<T*>(rtMemAlloc(sizeof(T)));
  }
  // The bytes of an image or buffer as the device (or the host data) holds them.
  std::vector<uint8_t> bytes(cl_mem m) {
    _rt_mem* r = record(m);
    // dev_mem has two meanings. For an object over the application's memory it can be used as a
    // pointer directly; for one whose device memory has been made (dev_state 0) it is a device
    // handle that GetDevMemPtr turns into an address.
    const uint8_t* p = static_cast<const uint8_t*>(r->dev_mem);
    if (!(r->flags & CL_MEM_USE_HOST_PTR) && r->dev_state == 0)
      p = static_cast<const uint8_t*>(rtDeviceRecord()->info->ops.GetDevMemPtr(r->dev_mem));
    // The origin is what places a sub-buffer within its parent. The result is a copy, so later
    // commands do not change it.
    return std::vector<uint8_t>(p + r->origin, p + r->origin + r->size);
  }
  cl_uint refs(cl_mem m) { return record(m)->ref_cnt; }

  cl_device_id device_ = nullptr;
  cl_context ctx_ = nullptr;
  cl_command_queue queue_ = nullptr;
  std::vector<cl_mem> made_;
  bool last_event_time_ok_ = false;
};

std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  // 13 is odd, so the byte values repeat only after 256 steps, and a row read from the wrong
  // offset is very likely to differ. With seed 1 the bytes begin 1, 14, 27.
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 13 + seed);
  return v;
}

TEST_F(ImageExec, ReadAndWriteAYuvImageOnTheDevice) {
  // A 4:2:0 image has half as many chroma bytes as luma bytes: 64 * 32 * 3 / 2 = 3072.
  std::vector<uint8_t> host = pattern(64 * 32 * 3 / 2, 1);
  cl_mem img = image(CL_MEM_COPY_HOST_PTR, kYuv, desc2d(64, 32), host.data());
  ASSERT_NE(img, nullptr);
  // The Y plane: 32 two-byte elements a row, rows of 64 bytes.
  std::vector<uint8_t> out(64 * 32, 0);
  auto* r = rec<_rt_cmd_rw_image>();
  r->image = img;
  r->region[0] = 32;
  r->region[1] = 32;
  r->region[2] = 1;
  r->ptr = out.data();
  EXPECT_EQ(run(CL_COMMAND_READ_IMAGE, rtCmdExecReadImage, r, {img}), CL_SUCCESS);
  EXPECT_TRUE(last_event_time_ok_);
  EXPECT_EQ(record(img)->dev_state, 0u);  // device memory made on first use
  EXPECT_EQ(out, std::vector<uint8_t>(host.begin(), host.begin() + 64 * 32));
  EXPECT_EQ(refs(img), 1u);

  // Write 2 x 3 elements at (4, 5) from rows of 10 bytes.
  std::vector<uint8_t> src = pattern(30, 200);
  auto* w = rec<_rt_cmd_rw_image>();
  w->image = img;
  w->origin[0] = 4;
  w->origin[1] = 5;
  w->region[0] = 2;
  w->region[1] = 3;
  w->region[2] = 1;
  // Only 4 of the 10 bytes in each source row are used, so the step between source rows has to
  // come from this pitch and not from the region's width.
  w->row_pitch = 10;
  w->ptr = src.data();
  EXPECT_EQ(run(CL_COMMAND_WRITE_IMAGE, rtCmdExecWriteImage, w, {img}), CL_SUCCESS);
  // Starting from the whole original image means that a write outside the region fails the
  // comparison too. Element 4 of row 5 lies at 5 * 64 + 4 * 2 = 328.
  std::vector<uint8_t> expected = host;
  for (size_t y = 0; y < 3; ++y) memcpy(&expected[(5 + y) * 64 + 8], &src[y * 10], 4);
  EXPECT_EQ(bytes(img), expected);
}

TEST_F(ImageExec, HostPointerImageIsCopiedOnTheHost) {
  std::vector<uint8_t> host = pattern(16 * 4 * 3 / 2, 9);
  cl_mem img = image(CL_MEM_USE_HOST_PTR, kYuv, desc2d(16, 4), host.data());
  std::vector<uint8_t> src(8, 0xAB);
  auto* w = rec<_rt_cmd_rw_image>();
  w->image = img;
  // Row 2 starts at byte 64, because an image over host memory has rows of 16 elements of 2 bytes.
  // The four elements written cover bytes 64 to 71.
  w->origin[1] = 2;
  w->region[0] = 4;
  w->region[1] = 1;
  w->region[2] = 1;
  w->ptr = src.data();
  EXPECT_EQ(run(CL_COMMAND_WRITE_IMAGE, rtCmdExecWriteImage, w, {img}), CL_SUCCESS);
  for (size_t i = 0; i < 8; ++i) EXPECT_EQ(host[2 * 32 + i], 0xAB) << i;  // in the application's memory
  // The byte just after the written elements must still hold its pattern value.
  EXPECT_EQ(host[2 * 32 + 8], static_cast<uint8_t>((2 * 32 + 8) * 13 + 9));
  // The image works on the application's pointer itself: no separate device memory stands behind
  // it.
  EXPECT_EQ(record(img)->dev_mem, host.data());
  EXPECT_EQ(record(img)->device, device_);
}

TEST_F(ImageExec, CopiesBetweenImagesAndBuffers) {
  std::vector<uint8_t> a = pattern(8 * 8 * 3 / 2, 3), b_host(8 * 8 * 3 / 2, 0);
  cl_mem src = image(CL_MEM_COPY_HOST_PTR, kYuv, desc2d(8, 8), a.data());
  cl_mem dst = image(CL_MEM_USE_HOST_PTR, kYuv, desc2d(8, 8), b_host.data());
  // Device image to host-data image: 3 x 2 elements from (1, 1) to (4, 3).
  auto* c = rec<_rt_cmd_copy_image>();
  c->src_image = src;
  c->dst_image = dst;
  c->src_origin[0] = 1;
  c->src_origin[1] = 1;
  // The destination starts at row 3, element 4, which is byte 3 * 16 + 8 = 56. The source starts
  // at byte 1 * 8 + 2 = 10. Each of the two rows carries 3 elements, or 6 bytes.
  c->dst_origin[0] = 4;
  c->dst_origin[1] = 3;
  c->region[0] = 3;
  c->region[1] = 2;
  c->region[2] = 1;
  EXPECT_EQ(run(CL_COMMAND_COPY_IMAGE, rtCmdExecCopyImage, c, {src, dst}), CL_SUCCESS);
  // Each side walks its own stored rows: the copied YUV image's is its width (8 bytes), the
  // host-data image's 8 elements of 2 bytes.
  const size_t srow = record(src)->img_info->host_row_pitch, drow = record(dst)->img_info->host_row_pitch;
  for (size_t y = 0; y < 2; ++y)
    EXPECT_EQ(memcmp(&b_host[(3 + y) * drow + 8], &a[(1 + y) * srow + 2], 6), 0) << y;

  // Image to buffer: the rows land packed at the buffer offset.
  cl_mem buf = buffer(0, 64);
  auto* tb = rec<_rt_cmd_copy_image_to_buffer>();
  tb->src_image = src;
  tb->dst_buffer = buf;
  tb->region[0] = 2;
  tb->region[1] = 3;
  tb->region[2] = 1;
  // Rows of two elements take 4 bytes and follow one another without gaps, so the three of them
  // start at bytes 10, 14 and 18 of the buffer.
  tb->dst_offset = 10;
  EXPECT_EQ(run(CL_COMMAND_COPY_IMAGE_TO_BUFFER, rtCmdExecCopyImageToBuffer, tb, {src, buf}), CL_SUCCESS);
  std::vector<uint8_t> got = bytes(buf);
  for (size_t y = 0; y < 3; ++y) EXPECT_EQ(memcmp(&got[10 + y * 4], &a[y * srow], 4), 0) << y;

  // Buffer to image, from a sub-buffer: its origin counts.
  cl_buffer_region region = {16, 32};
  cl_int err = 1;
  cl_mem sub = clCreateSubBuffer(buf, 0, CL_BUFFER_CREATE_TYPE_REGION, &region, &err);
  ASSERT_EQ(err, CL_SUCCESS);
  // Added after its parent buffer, so the reverse order in TearDown releases the sub-buffer first.
  made_.push_back(sub);
  auto* fb = rec<_rt_cmd_copy_buffer_to_image>();
  fb->src_buffer = sub;
  fb->dst_image = dst;
  fb->region[0] = 4;
  fb->region[1] = 1;
  fb->region[2] = 1;
  EXPECT_EQ(run(CL_COMMAND_COPY_BUFFER_TO_IMAGE, rtCmdExecCopyBufferToImage, fb, {sub, dst}), CL_SUCCESS);
  // Offset 0 of the sub-buffer is byte 16 of its parent, so the four elements copied are bytes 16
  // to 23 of the parent's contents saved above.
  EXPECT_EQ(memcmp(&b_host[0], &got[16], 8), 0);
  EXPECT_EQ(refs(src), 1u);
  EXPECT_EQ(refs(sub), 1u);
}

// The reference the enqueue took stays with the mapping; the map is counted.
TEST_F(ImageExec, MapKeepsTheEnqueueReferenceAndCountsTheMap) {
  cl_mem img = image(0, kYuv, desc2d(8, 8));
  // Not sent through run(), whose callers expect the command's reference to be given back: a map
  // has to hold on to it until the unmap.
  auto* m = rec<_rt_cmd_map_image>();
  m->image = img;
  m->map_flags = CL_MAP_READ;
  cl_int err = 1;
  cl_event ev = rtCreateCmdEvent(ctx_, queue_, CL_COMMAND_MAP_IMAGE, &err);
  rtGetEventRecord(ev)->args = m;
  ASSERT_EQ(rtRetainMemObject(img), CL_SUCCESS);  // as the enqueue does
  EXPECT_EQ(rtCmdExecMapImage(ev), CL_SUCCESS);
  EXPECT_EQ(rtGetEventRecord(ev)->args, nullptr);
  EXPECT_EQ(record(img)->map_count, 1u);
  // One reference is the fixture's and the other belongs to the mapping. The executor must neither
  // drop the second nor add a third.
  EXPECT_EQ(refs(img), 2u);
  EXPECT_EQ(rtReleaseEvent(ev), CL_SUCCESS);
  EXPECT_EQ(clReleaseMemObject(img), CL_SUCCESS);  // the map's reference
}

// The colour is kept as raw 32-bit words so that one table can hold both float and integer
// colours; element is the byte sequence one filled pixel must show.
struct FillCase {
  cl_image_format format;
  uint32_t colour[4];
  std::vector<uint8_t> element;
};

TEST_F(ImageExec, FillWritesTheConvertedElementIntoTheRegionOnly) {
  auto f32 = [](float v) {
    uint32_t u;
    // Copying the bytes gives the float's bit pattern; a cast would convert the value and turn 0.5
    // into 0.
    memcpy(&u, &v, 4);
    return u;
  };
  const FillCase cases[] = {
      {{CL_RGBA, CL_UNORM_INT8}, {f32(1.0f), f32(0.5f), f32(0.0f), f32(2.0f)}, {255, 128, 0, 255}},
      {{CL_BGRA, CL_UNORM_INT8}, {f32(1.0f), f32(0.5f), f32(0.0f), f32(2.0f)}, {0, 128, 255, 255}},
      {{CL_R, CL_UNSIGNED_INT16}, {70000, 0, 0, 0}, {0xFF, 0xFF}},
  };
  for (const FillCase& c : cases) {
    const size_t elem = c.element.size();
    std::vector<uint8_t> host(4 * elem * 3, 0x11);
    cl_mem img = image(CL_MEM_COPY_HOST_PTR, c.format, desc2d(4, 3), host.data());
    ASSERT_NE(img, nullptr);
    // The stored pitch is used to find the rows when checking, so the test makes no assumption
    // about how the runtime lays them out.
    const size_t row = record(img)->img_info->host_row_pitch;
    auto* f = rec<_rt_cmd_fill_image>();
    f->image = img;
    // The colour is a separate heap block that goes to the command together with its record, so
    // the table's own array cannot be passed here.
    f->fill_color = rtMemAlloc(16);
    memcpy(f->fill_color, c.colour, 16);
    f->origin[0] = 1;
    f->origin[1] = 1;
    f->region[0] = 2;
    f->region[1] = 2;
    f->region[2] = 0;  // no slices given: one
    EXPECT_EQ(run(CL_COMMAND_FILL_IMAGE, rtCmdExecFillImage, f, {img}), CL_SUCCESS);
    std::vector<uint8_t> got = bytes(img);
    for (size_t y = 0; y < 3; ++y)
      for (size_t x = 0; x < 4; ++x) {
        // The region covers x from 1 to 2 and y from 1 to 2. The image has only three rows, so y
        // needs no upper limit. Four of the twelve pixels change and the other eight must keep
        // 0x11.
        const bool inside = x >= 1 && x < 3 && y >= 1;
        std::vector<uint8_t> px(got.begin() + y * row + x * elem, got.begin() + y * row + (x + 1) * elem);
        EXPECT_EQ(px, inside ? c.element : std::vector<uint8_t>(elem, 0x11)) << x << "," << y;
      }
  }
}

// A device that sized packed formats would still get a defined element: zero.
TEST_F(ImageExec, FillOfAPackedFormatWritesZero) {
  std::vector<uint8_t> host(4 * 2 * 3 / 2, 0x77);
  const cl_image_format f565 = {CL_YUV420_SEMIPLANAR_ZRV, CL_UNORM_SHORT_565};
  cl_mem img = image(CL_MEM_USE_HOST_PTR, f565, desc2d(4, 2), host.data());
  ASSERT_NE(img, nullptr);
  // The layout is overridden by hand to give this format a size: four elements of 2 bytes make a
  // row of 8 bytes.
  record(img)->img_info->element_size = 2;
  record(img)->img_info->host_row_pitch = 8;
  auto* f = rec<_rt_cmd_fill_image>();
  f->image = img;
  f->fill_color = rtMemAlloc(16);
  memset(f->fill_color, 0xFF, 16);
  f->region[0] = 4;
  f->region[1] = 1;
  f->region[2] = 1;
  EXPECT_EQ(run(CL_COMMAND_FILL_IMAGE, rtCmdExecFillImage, f, {img}), CL_SUCCESS);
  EXPECT_EQ(std::vector<uint8_t>(host.begin(), host.begin() + 8), std::vector<uint8_t>(8, 0));
  // Only the first row was filled, so the byte right after it must keep its old value.
  EXPECT_EQ(host[8], 0x77);
}

TEST_F(ImageExec, RefusalsLeaveNoReferenceBehind) {
  EXPECT_EQ(rtCmdExecReadImage(nullptr), CL_INVALID_VALUE);
  EXPECT_EQ(rtCmdExecFillImage(nullptr), CL_INVALID_VALUE);
  EXPECT_EQ(rtCmdExecMapImage(nullptr), CL_INVALID_VALUE);

  // A record whose image is not a memory object.
  cl_int err = 1;
  cl_event ev = rtCreateCmdEvent(ctx_, queue_, CL_COMMAND_READ_IMAGE, &err);
  auto* bad = rec<_rt_cmd_rw_image>();
  // A queue is a valid runtime object of the wrong kind, so this tests the type check and not just
  // the lookup.
  bad->image = reinterpret_cast<cl_mem>(queue_);
  rtGetEventRecord(ev)->args = bad;
  // Called directly and not through run(): at these early refusals the executor does not take the
  // record, so the test can use it again for the plain buffer and then has to free it itself.
  EXPECT_EQ(rtCmdExecReadImage(ev), CL_INVALID_MEM_OBJECT);
  bad->image = buffer(0, 64);  // a buffer is not an image
  EXPECT_EQ(rtCmdExecReadImage(ev), CL_INVALID_MEM_OBJECT);
  free(bad);
  // The event must not be released while it still points to the freed record.
  rtGetEventRecord(ev)->args = nullptr;
  EXPECT_EQ(rtReleaseEvent(ev), CL_SUCCESS);

  // A region past the image's memory is refused without touching memory; the command still
  // gives back its reference and leaves the pending list.
  std::vector<uint8_t> out(4096);
  cl_mem img = image(0, kYuv, desc2d(8, 8));
  auto* r = rec<_rt_cmd_rw_image>();
  r->image = img;
  // Starting at row 7, two rows would end at row 9 of an image that has 8.
  r->origin[1] = 7;
  r->region[0] = 8;
  r->region[1] = 2;
  r->region[2] = 1;
  r->ptr = out.data();
  EXPECT_EQ(run(CL_COMMAND_READ_IMAGE, rtCmdExecReadImage, r, {img}), CL_INVALID_VALUE);
  EXPECT_EQ(refs(img), 1u);
}

// An event mutex that cannot be taken means the command never ran: the executor reports the
// lock failure, not success, and still gives back its objects and its record.
TEST_F(ImageExec, EventLockFailureFailsTheCommandAndReleasesItsObjects) {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  // With this type a second lock by the owner returns an error at once. With a default mutex the
  // executor could block for ever on the thread it is running on.
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK);
  pthread_mutex_t held;
  pthread_mutex_init(&held, &attr);
  ASSERT_EQ(pthread_mutex_lock(&held), 0);  // a second lock by this thread gives EDEADLK
  // Does the same set-up as run(), but exchanges the event's mutex for the held one just before
  // the executor is called, since the creation and listing steps come first and should not meet
  // the held lock.
  auto runLocked = [&](uint32_t type, cl_int (*exec)(cl_event), void* args, std::vector<cl_mem> objects) {
    cl_int err = 1;
    cl_event ev = rtCreateCmdEvent(ctx_, queue_, type, &err);
    EXPECT_EQ(err, CL_SUCCESS);
    _rt_event* r = rtGetEventRecord(ev);
    r->args = args;
    for (cl_mem m : objects) {
      EXPECT_EQ(rtRetainMemObject(m), CL_SUCCESS);
      EXPECT_EQ(rtAddEventToList(ev, record(m)->events), CL_SUCCESS);
    }
    pthread_mutex_t* own = r->mutex;
    r->mutex = &held;
    LogCapture log(RT_LOG_MASK_ERROR);
    EXPECT_EQ(exec(ev), CL_MUTEX_LOCK_FAIL) << type;
    // The event's own mutex goes back before the release, which must not work on a lock that
    // belongs to the test.
    r->mutex = own;
    EXPECT_TRUE(log.contains("MUTEX_LOCK fail")) << log.dump();
    EXPECT_EQ(r->args, nullptr) << type;
    for (cl_mem m : objects) {
      EXPECT_EQ(record(m)->events->head, nullptr) << type;
      EXPECT_EQ(refs(m), 1u) << type;
    }
    EXPECT_EQ(rtReleaseEvent(ev), CL_SUCCESS);
  };
  cl_mem a = image(0, kYuv, desc2d(8, 8));
  cl_mem b = image(0, kYuv, desc2d(8, 8));
  cl_mem buf = buffer(0, 64);
  std::vector<uint8_t> out(4096);
  // The region stays zero: the command fails at the lock and never gets as far as the copy.
  auto* rw = rec<_rt_cmd_rw_image>();
  rw->image = a;
  rw->ptr = out.data();
  runLocked(CL_COMMAND_READ_IMAGE, rtCmdExecReadImage, rw, {a});
  auto* c = rec<_rt_cmd_copy_image>();
  c->src_image = a;
  c->dst_image = b;
  runLocked(CL_COMMAND_COPY_IMAGE, rtCmdExecCopyImage, c, {a, b});
  auto* tb = rec<_rt_cmd_copy_image_to_buffer>();
  tb->src_image = a;
  tb->dst_buffer = buf;
  runLocked(CL_COMMAND_COPY_IMAGE_TO_BUFFER, rtCmdExecCopyImageToBuffer, tb, {a, buf});
  auto* f = rec<_rt_cmd_fill_image>();
  f->image = b;
  f->fill_color = rtMemAlloc(16);
  runLocked(CL_COMMAND_FILL_IMAGE, rtCmdExecFillImage, f, {b});
  // A map's mapping was handed out at enqueue: it is counted, and keeps the enqueue's reference.
  auto* m = rec<_rt_cmd_map_image>();
  m->image = a;
  // No objects are listed, because runLocked expects its objects to be back at one reference,
  // while a map does not return the one it was given.
  runLocked(CL_COMMAND_MAP_IMAGE, rtCmdExecMapImage, m, {});
  EXPECT_EQ(record(a)->map_count, 1u);
  // Destroying a locked mutex is undefined behaviour, so it is unlocked first.
  pthread_mutex_unlock(&held);
  pthread_mutex_destroy(&held);
  pthread_mutexattr_destroy(&attr);
}

// A 1-D buffer image made before its buffer had device memory reads the buffer's device memory,
// not the host copy the buffer gave up when it was first prepared.
TEST_F(ImageExec, BufferImageFollowsItsBuffersDeviceMemory) {
  std::vector<uint8_t> data = pattern(64, 5);
  cl_mem buf = buffer(CL_MEM_COPY_HOST_PTR, 64, data.data());
  cl_image_desc d;
  memset(&d, 0, sizeof(d));
  d.image_type = CL_MEM_OBJECT_IMAGE1D_BUFFER;
  // 16 elements of 2 bytes cover only the first 32 of the buffer's 64 bytes.
  d.image_width = 16;
  d.buffer = buf;
  cl_mem img = image(0, kYuv, d);
  ASSERT_NE(img, nullptr);
  std::vector<uint8_t> out(32, 0);
  auto* r = rec<_rt_cmd_rw_image>();
  r->image = img;
  // Element 2 starts at byte 4, and 12 elements are 24 bytes, so the read must return bytes 4 to
  // 27 of the buffer.
  r->origin[0] = 2;
  r->region[0] = 12;
  r->region[1] = 1;
  r->region[2] = 1;
  r->ptr = out.data();
  EXPECT_EQ(run(CL_COMMAND_READ_IMAGE, rtCmdExecReadImage, r, {img}), CL_SUCCESS);
  // The command names only the image, yet the buffer behind it must have its device memory
  // afterwards, and the image must point to that same memory.
  EXPECT_EQ(record(buf)->dev_state, 0u);
  EXPECT_EQ(record(img)->dev_mem, record(buf)->dev_mem);
  EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 24), std::vector<uint8_t>(data.begin() + 4, data.begin() + 28));
}

// The execute handler finds an executor for every image command type.
TEST_F(ImageExec, TheExecuteHandlerDispatchesImageCommands) {
  LogCapture log(0x1);
  for (uint32_t type : {CL_COMMAND_READ_IMAGE, CL_COMMAND_WRITE_IMAGE, CL_COMMAND_COPY_IMAGE,
                        CL_COMMAND_COPY_IMAGE_TO_BUFFER, CL_COMMAND_COPY_BUFFER_TO_IMAGE, CL_COMMAND_MAP_IMAGE,
                        CL_COMMAND_FILL_IMAGE}) {
    _rt_msg msg = {};
    msg.cmd_type = type;
    msg.obj = nullptr;  // no event: the executor itself answers
    // CL_INVALID_VALUE is what the executors return for a null event, so getting it here shows
    // that the handler passed the command on.
    EXPECT_EQ(rtBranchHwExecMsgHandler(&msg), CL_INVALID_VALUE) << std::hex << type;
  }

  cl_mem img = image(0, kYuv, desc2d(4, 4));
  // A map leaves a trace that is easy to check: map_count rises to 1 only if the executor really
  // ran on this event.
  auto* m = rec<_rt_cmd_map_image>();
  m->image = img;
  cl_int err = 1;
  cl_event ev = rtCreateCmdEvent(ctx_, queue_, CL_COMMAND_MAP_IMAGE, &err);
  rtGetEventRecord(ev)->args = m;
  _rt_msg msg = {};
  msg.cmd_type = CL_COMMAND_MAP_IMAGE;
  msg.obj = ev;
  ASSERT_EQ(rtRetainMemObject(img), CL_SUCCESS);  // the mapping's, as the enqueue takes it
  EXPECT_EQ(rtBranchHwExecMsgHandler(&msg), CL_SUCCESS);
  EXPECT_EQ(record(img)->map_count, 1u);
  EXPECT_EQ(rtReleaseEvent(ev), CL_SUCCESS);
  EXPECT_EQ(clReleaseMemObject(img), CL_SUCCESS);
}

// A device that reports image support takes the commands through the enqueue functions, the
// queue walk and the workers to these executors.
TEST_F(ImageExec, WithImageSupportCommandsRunEndToEnd) {
  // Support is switched on before the first enqueue, because the enqueue functions refuse image
  // commands without it.
  rtDeviceRecord()->info->image_support = CL_TRUE;
  const cl_image_format rgba8 = {CL_RGBA, CL_UNORM_INT8};
  cl_mem img = image(0, rgba8, desc2d(4, 4));
  ASSERT_NE(img, nullptr);
  const float colour[4] = {1.0f, 0.5f, 0.0f, 2.0f};
  const size_t origin[3] = {0, 0, 0}, region[3] = {4, 4, 1};
  // Nothing waits for the fill here. The queue was created without the out-of-order property, so
  // the write and the read that follow are executed after it.
  ASSERT_EQ(clEnqueueFillImage(queue_, img, colour, origin, region, 0, nullptr, nullptr), CL_SUCCESS);
  const uint8_t patch[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  const size_t at[3] = {1, 2, 0}, two[3] = {2, 1, 1};
  ASSERT_EQ(clEnqueueWriteImage(queue_, img, CL_TRUE, at, two, 0, 0, patch, 0, nullptr, nullptr), CL_SUCCESS);
  std::vector<uint8_t> out(4 * 4 * 4, 0);
  ASSERT_EQ(clEnqueueReadImage(queue_, img, CL_TRUE, origin, region, 0, 0, out.data(), 0, nullptr, nullptr),
            CL_SUCCESS);
  for (size_t y = 0; y < 4; ++y)
    for (size_t x = 0; x < 4; ++x) {
      const uint8_t* px = &out[(y * 4 + x) * 4];
      std::vector<uint8_t> got(px, px + 4), want = {255, 128, 0, 255};
      // The patch holds two pixels for x = 1 and x = 2 of row 2, so pixel x takes its four bytes
      // from (x - 1) * 4 on. The other pixels show the converted colour, with 0.5 as 128 and 2.0
      // clamped to 255.
      if (y == 2 && (x == 1 || x == 2)) want.assign(patch + (x - 1) * 4, patch + x * 4);
      EXPECT_EQ(got, want) << x << "," << y;
    }
  EXPECT_EQ(refs(img), 1u);
}

// ---- Maps through the API, with image support reported ------------------------------------------

// A region with offsets is mapped at its first byte with the image's own pitches; what is written
// through the pointer is what a read gives back after the unmap, and the rest of the image stays
// as it was. The mapping ends with its unmap: a second one is refused.
TEST_F(ImageExec, MapWriteUnmapThenReadBackGivesTheBytes) {
  rtDeviceRecord()->info->image_support = CL_TRUE;
  const cl_image_format rgba8 = {CL_RGBA, CL_UNORM_INT8};
  struct Case {
    const char* name;
    cl_image_desc desc;
    size_t origin[3], region[3];
    bool blocking;
  } const cases[] = {
      {"2-D", ozImageDesc(CL_MEM_OBJECT_IMAGE2D, 8, 6), {2, 1, 0}, {3, 4, 1}, true},
      {"3-D", ozImageDesc(CL_MEM_OBJECT_IMAGE3D, 5, 4, 3), {1, 2, 1}, {3, 2, 2}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t w = c.desc.image_width, h = c.desc.image_height, d = c.desc.image_depth ? c.desc.image_depth : 1;
    const bool sliced = c.desc.image_type == CL_MEM_OBJECT_IMAGE3D;
    std::vector<uint8_t> expected = pattern(w * h * d * 4, 3);
    cl_mem img = image(CL_MEM_COPY_HOST_PTR, rgba8, c.desc, expected.data());
    ASSERT_NE(img, nullptr);
    // The slice pitch starts at 99 so that the 2-D case proves the map stores a 0 there and does
    // not just leave the variable alone.
    size_t row = 0, slice = 99, want_row = 0, want_slice = 0;
    ASSERT_EQ(clGetImageInfo(img, CL_IMAGE_ROW_PITCH, sizeof(want_row), &want_row, nullptr), CL_SUCCESS);
    ASSERT_EQ(clGetImageInfo(img, CL_IMAGE_SLICE_PITCH, sizeof(want_slice), &want_slice, nullptr), CL_SUCCESS);
    cl_int err = 1;
    cl_event mapped = nullptr;
    auto* p = static_cast<uint8_t*>(clEnqueueMapImage(queue_, img, c.blocking, CL_MAP_WRITE, c.origin, c.region, &row,
                                                      &slice, 0, nullptr, &mapped, &err));
    ASSERT_EQ(err, CL_SUCCESS);
    ASSERT_NE(p, nullptr);
    // The second case maps without blocking, and its pointer may be used only once the map's event
    // is complete. For the blocking case this returns at once.
    ASSERT_EQ(clWaitForEvents(1, &mapped), CL_SUCCESS);
    EXPECT_EQ(row, want_row);
    EXPECT_EQ(slice, sliced ? want_slice : 0u);
    EXPECT_EQ(record(img)->map_count, 1u);
    EXPECT_EQ(refs(img), 2u);  // the application's and the mapping's
    for (size_t z = 0; z < c.region[2]; ++z)
      for (size_t y = 0; y < c.region[1]; ++y)
        for (size_t x = 0; x < c.region[0] * 4; ++x) {
          const uint8_t v = static_cast<uint8_t>(0x80 + z * 31 + y * 7 + x);
          p[z * slice + y * row + x] = v;
          // The expected bytes are packed, so this index uses the image's width and height, while
          // the write through p uses the pitches the map returned. In the 2-D case the first byte
          // is (1 * 8 + 2) * 4 = 40.
          const size_t at = ((c.origin[2] + z) * h + c.origin[1] + y) * w * 4 + c.origin[0] * 4 + x;
          expected[at] = v;
        }
    ASSERT_EQ(clEnqueueUnmapMemObject(queue_, img, p, 0, nullptr, nullptr), CL_SUCCESS);
    // There is no finish between the two unmaps, so the refusal must hold whether or not the first
    // has been executed yet.
    EXPECT_EQ(clEnqueueUnmapMemObject(queue_, img, p, 0, nullptr, nullptr), CL_INVALID_VALUE);
    std::vector<uint8_t> out(expected.size(), 0);
    const size_t zero[3] = {0, 0, 0}, all[3] = {w, h, d};
    // This blocking read comes after the unmap on an in-order queue, so when it returns the unmap
    // is done and the map count and references below are settled.
    ASSERT_EQ(clEnqueueReadImage(queue_, img, CL_TRUE, zero, all, 0, 0, out.data(), 0, nullptr, nullptr), CL_SUCCESS);
    EXPECT_EQ(out, expected);
    EXPECT_EQ(record(img)->map_count, 0u);
    EXPECT_EQ(refs(img), 1u);
    EXPECT_EQ(clReleaseEvent(mapped), CL_SUCCESS);
  }
}

// A blocking map behind a user event returns once the event is set (from another thread, as the
// application would) and its mapping has run.
TEST_F(ImageExec, BlockingMapWaitsForItsWaitList) {
  rtDeviceRecord()->info->image_support = CL_TRUE;
  const cl_image_format rgba8 = {CL_RGBA, CL_UNORM_INT8};
  std::vector<uint8_t> data = pattern(4 * 4 * 4, 9);
  cl_mem img = image(CL_MEM_COPY_HOST_PTR, rgba8, desc2d(4, 4), data.data());
  cl_int err = 1;
  cl_event gate = clCreateUserEvent(ctx_, &err);
  ASSERT_EQ(err, CL_SUCCESS);
  // The setter waits until the map is on the queue. If the gate opened earlier, the map would find
  // its event already complete and the test would not see it wait.
  std::thread setter([&] {
    while (qtest::queued(queue_) == 0) sched_yield();
    EXPECT_EQ(clSetUserEventStatus(gate, CL_COMPLETE), CL_SUCCESS);
  });
  const size_t origin[3] = {1, 1, 0}, region[3] = {2, 2, 1};
  size_t row = 0;
  cl_event mapped = nullptr;
  auto* p = static_cast<const uint8_t*>(
      clEnqueueMapImage(queue_, img, CL_TRUE, CL_MAP_READ, origin, region, &row, nullptr, 1, &gate, &mapped, &err));
  // Joined before the assertions: a failed one returns from the test, and destroying a thread that
  // is still joinable ends the process.
  setter.join();
  ASSERT_EQ(err, CL_SUCCESS);
  ASSERT_NE(p, nullptr);
  cl_int status = 1;
  ASSERT_EQ(clGetEventInfo(mapped, CL_EVENT_COMMAND_EXECUTION_STATUS, sizeof(status), &status, nullptr), CL_SUCCESS);
  EXPECT_EQ(status, CL_COMPLETE);
  EXPECT_EQ(record(img)->map_count, 1u);
  // Pixel (1, 1) of an image four pixels wide starts at (1 * 4 + 1) * 4 = 20, and the pixel below
  // it one row later, at 36. Two pixels are 8 bytes.
  EXPECT_EQ(std::vector<uint8_t>(p, p + 8), std::vector<uint8_t>(data.begin() + 20, data.begin() + 28));
  EXPECT_EQ(std::vector<uint8_t>(p + row, p + row + 8), std::vector<uint8_t>(data.begin() + 36, data.begin() + 44));
  EXPECT_EQ(clEnqueueUnmapMemObject(queue_, img, const_cast<uint8_t*>(p), 0, nullptr, nullptr), CL_SUCCESS);
  // The unmap only goes on the queue, so the mapping's reference is sure to be gone only after the
  // finish.
  EXPECT_EQ(clFinish(queue_), CL_SUCCESS);
  EXPECT_EQ(refs(img), 1u);
  EXPECT_EQ(clReleaseEvent(mapped), CL_SUCCESS);
  EXPECT_EQ(clReleaseEvent(gate), CL_SUCCESS);
}

// Without image support the map refuses after its checks and queues nothing.
TEST_F(ImageExec, MapWithoutImageSupportIsRefused) {
  // Set explicitly because the device record is shared with the tests that turn support on.
  rtDeviceRecord()->info->image_support = CL_FALSE;
  const cl_image_format rgba8 = {CL_RGBA, CL_UNORM_INT8};
  cl_mem img = image(0, rgba8, desc2d(4, 4));
  const size_t origin[3] = {0, 0, 0}, region[3] = {4, 4, 1};
  size_t row = 0;
  cl_int err = 1;
  EXPECT_EQ(clEnqueueMapImage(queue_, img, CL_TRUE, CL_MAP_READ, origin, region, &row, nullptr, 0, nullptr, nullptr,
                              &err),
            nullptr);
  EXPECT_EQ(err, CL_INVALID_OPERATION);
  // The refusal has to leave nothing on the queue and no reference on the image, as no unmap will
  // follow to give one back.
  EXPECT_EQ(qtest::queued(queue_), 0u);
  EXPECT_EQ(refs(img), 1u);
}

// The elements of a 1-D image array lie a slice pitch apart, which may leave padding after each
// row: a copied array reads back without it, and commands on an array over the application's
// memory step over it.
TEST_F(ImageExec, OneDimensionalArrayElementsLieASlicePitchApart) {
  rtDeviceRecord()->info->image_support = CL_TRUE;
  const cl_image_format rgba8 = {CL_RGBA, CL_UNORM_INT8};
  // A row has 16 bytes and the slice pitch is 32, so 16 bytes of padding follow each of the three
  // elements and the whole array takes 96 bytes.
  const size_t width = 4, count = 3, row = width * 4, slice = 2 * row;
  const cl_image_desc desc = ozImageDesc(CL_MEM_OBJECT_IMAGE1D_ARRAY, width, 0, 0, count, 0, slice);
  std::vector<uint8_t> host = pattern(count * slice, 40);
  std::vector<uint8_t> packed(count * row);
  for (size_t i = 0; i < count; ++i) std::copy_n(host.begin() + i * slice, row, packed.begin() + i * row);
  // For a 1-D array the second coordinate counts array elements, so the region is width by count
  // with a depth of one.
  const size_t zero[3] = {0, 0, 0}, all[3] = {width, count, 1};

  cl_mem copied = image(CL_MEM_COPY_HOST_PTR, rgba8, desc, host.data());
  ASSERT_NE(copied, nullptr);
  std::vector<uint8_t> out(count * row, 0);
  ASSERT_EQ(clEnqueueReadImage(queue_, copied, CL_TRUE, zero, all, 0, 0, out.data(), 0, nullptr, nullptr), CL_SUCCESS);
  EXPECT_EQ(out, packed);

  // The image works directly on this copy, which keeps host unchanged as the reference for the
  // comparison below.
  std::vector<uint8_t> app = host;
  cl_mem used = image(CL_MEM_USE_HOST_PTR, rgba8, desc, app.data());
  ASSERT_NE(used, nullptr);
  size_t got = 0;
  ASSERT_EQ(clGetMemObjectInfo(used, CL_MEM_SIZE, sizeof(got), &got, nullptr), CL_SUCCESS);
  // The size includes the padding: 3 * 32 = 96 bytes, against 48 bytes of pixels.
  EXPECT_EQ(got, count * slice);
  std::fill(out.begin(), out.end(), 0);
  ASSERT_EQ(clEnqueueReadImage(queue_, used, CL_TRUE, zero, all, 0, 0, out.data(), 0, nullptr, nullptr), CL_SUCCESS);
  EXPECT_EQ(out, packed);
  const std::vector<uint8_t> fresh(row, 0x5A);
  const size_t second[3] = {0, 1, 0}, one[3] = {width, 1, 1};
  ASSERT_EQ(clEnqueueWriteImage(queue_, used, CL_TRUE, second, one, 0, 0, fresh.data(), 0, nullptr, nullptr),
            CL_SUCCESS);
  // Only bytes 32 to 47, the second element, may change. The comparison covers the entire array,
  // so a write that ran into the padding at 48 would show.
  std::vector<uint8_t> want = host;
  std::copy(fresh.begin(), fresh.end(), want.begin() + slice);
  EXPECT_EQ(app, want);

  const size_t third[3] = {1, 2, 0}, two[3] = {2, 1, 1};
  size_t map_row = 0, map_slice = 0;
  cl_int err = 1;
  auto* p = static_cast<uint8_t*>(clEnqueueMapImage(queue_, used, CL_TRUE, CL_MAP_READ, third, two, &map_row,
                                                    &map_slice, 0, nullptr, nullptr, &err));
  ASSERT_EQ(err, CL_SUCCESS);
  // Pixel 1 of the third element lies at 2 * 32 + 4 = 68 bytes from the start of the application's
  // memory, and the map returns that address without making a copy.
  EXPECT_EQ(p, app.data() + 2 * slice + 4);
  EXPECT_EQ(map_row, row);
  EXPECT_EQ(map_slice, slice);
  EXPECT_EQ(clEnqueueUnmapMemObject(queue_, used, p, 0, nullptr, nullptr), CL_SUCCESS);
  EXPECT_EQ(clFinish(queue_), CL_SUCCESS);
}

}  // namespace
