// Image formats, the image layout and the region checks, called directly.
#include <gtest/gtest.h>

#include <string.h>

#include <vector>

#include <CL/cl.h>
#include <CL/cl_ext_zrv.h>

#include "cl_fixture.h"
#include "image_desc.h"
#include "rt_device.h"
#include "rt_image.h"

namespace {

// The expected size is channel count times bytes per channel: CL_RG with CL_HALF_FLOAT is 2 * 2 =
// 4, and CL_RGBA with CL_FLOAT is 4 * 4 = 16. A size of 0 is the "no size" answer, given for the
// packed types 565 and 101010, for the orders CL_RGB and CL_A, and for a null format.
TEST(ImageFormat, ElementSizeIsChannelsTimesBytes) {
  struct Case {
    cl_channel_order order;
    cl_channel_type type;
    size_t size;
  } cases[] = {
      {CL_R, CL_UNORM_INT8, 1},
      {CL_RG, CL_HALF_FLOAT, 4},
      {CL_RGBA, CL_FLOAT, 16},
      {CL_BGRA, CL_UNORM_INT8, 4},
      {CL_ARGB, CL_SIGNED_INT8, 4},
      {CL_INTENSITY, CL_UNORM_INT16, 2},
      {CL_LUMINANCE, CL_FLOAT, 4},
      {CL_YUV420_SEMIPLANAR_ZRV, CL_UNORM_INT8, 2},
      {CL_RGBA, CL_CHANNEL_DATA_32BIT_ZRV, 16},
      {CL_RGBA, CL_UNORM_SHORT_565, 0},
      {CL_RGBA, CL_UNORM_INT_101010, 0},
      {CL_RGB, CL_UNORM_INT8, 0},
      {CL_A, CL_UNORM_INT8, 0},
  };
  for (const Case& c : cases) {
    cl_image_format f = {c.order, c.type};
    // Order and type are printed in hex on failure because cl.h defines these constants in hex.
    EXPECT_EQ(rtGetImageElementSize(&f), c.size) << std::hex << c.order << " " << c.type;
  }
  EXPECT_EQ(rtGetImageElementSize(nullptr), 0u);
}

// Validity is decided per order, each with its own set of types, and separately from the element
// size. CL_RGBA takes even the unknown type 0x1234, and CL_RGBA with CL_UNORM_SHORT_565 is valid
// although its element size is 0. A caller that needs a usable size must therefore check both
// answers.
TEST(ImageFormat, ValidPairsByOrder) {
  struct Case {
    cl_channel_order order;
    cl_channel_type type;
    bool valid;
  } cases[] = {
      {CL_R, CL_UNORM_INT8, true},          {CL_R, CL_SNORM_INT8, false},
      {CL_R, CL_UNORM_INT16, false},        {CL_RG, CL_CHANNEL_DATA_32BIT_ZRV, true},
      {CL_YUV420_SEMIPLANAR_ZRV, CL_FLOAT, true}, {CL_YUV420_SEMIPLANAR_ZRV, CL_SIGNED_INT8, false},
      {CL_RGBA, CL_UNORM_SHORT_565, true},  {CL_RGBA, 0x1234, true},
      {CL_BGRA, CL_UNORM_INT8, true},       {CL_BGRA, CL_UNORM_INT16, false},
      {CL_ARGB, CL_SIGNED_INT8, true},      {CL_ARGB, CL_FLOAT, false},
      {CL_INTENSITY, CL_HALF_FLOAT, true},  {CL_INTENSITY, CL_SIGNED_INT8, false},
      {CL_LUMINANCE, CL_SNORM_INT16, true}, {CL_LUMINANCE, CL_UNSIGNED_INT8, false},
      {CL_RGB, CL_UNORM_INT8, false},       {CL_A, CL_UNORM_INT8, false},
  };
  for (const Case& c : cases) {
    cl_image_format f = {c.order, c.type};
    EXPECT_EQ(rtValidImageFormat(&f), c.valid) << std::hex << c.order << " " << c.type;
  }
  EXPECT_FALSE(rtValidImageFormat(nullptr));
}

// The table is compared index by index, so reordering it fails the test just as adding or dropping
// a pair does. The count is 10 CL_RGBA + 9 CL_R + 6 CL_RG + 1 CL_BGRA = 26.
TEST(ImageFormat, SupportedTableHasTwentySixPairsInOrder) {
  const cl_image_format* t = rtSupportedImageFormats();
  std::vector<cl_image_format> expected;
  for (cl_channel_type ty : {CL_SIGNED_INT8, CL_SIGNED_INT16, CL_SIGNED_INT32, CL_UNSIGNED_INT8, CL_UNSIGNED_INT16,
                             CL_UNSIGNED_INT32, CL_UNORM_INT8, CL_UNORM_INT16, CL_HALF_FLOAT, CL_FLOAT})
    expected.push_back({CL_RGBA, static_cast<cl_channel_type>(ty)});
  for (cl_channel_type ty : {CL_UNSIGNED_INT8, CL_UNSIGNED_INT16, CL_UNSIGNED_INT32, CL_UNORM_INT8, CL_SNORM_INT16,
                             CL_SIGNED_INT16, CL_SIGNED_INT32, CL_HALF_FLOAT, CL_FLOAT})
    expected.push_back({CL_R, static_cast<cl_channel_type>(ty)});
  for (cl_channel_type ty :
       {CL_UNSIGNED_INT8, CL_UNSIGNED_INT32, CL_SIGNED_INT16, CL_SIGNED_INT32, CL_HALF_FLOAT, CL_FLOAT})
    expected.push_back({CL_RG, static_cast<cl_channel_type>(ty)});
  expected.push_back({CL_BGRA, CL_UNORM_INT8});
  // This has to be an ASSERT: the loop below indexes the table by expected.size(), so carrying on
  // after a mismatch could read past the table's end.
  ASSERT_EQ(expected.size(), RT_SUPPORTED_IMAGE_FORMAT_COUNT);
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(t[i].image_channel_order, expected[i].image_channel_order) << i;
    EXPECT_EQ(t[i].image_channel_data_type, expected[i].image_channel_data_type) << i;
    // Every pair in the table must also pass the per-order check and be found by the lookup, which
    // keeps the supported formats a subset of the valid ones.
    EXPECT_TRUE(rtValidImageFormat(&t[i])) << i;
    EXPECT_TRUE(rtIsSupportedImageFormat(&t[i])) << i;
  }
  cl_image_format rg8 = {CL_RG, CL_UNORM_INT8};  // a valid pair left out of the table
  EXPECT_FALSE(rtIsSupportedImageFormat(&rg8));
  // This pair has an element size of 2 but no table entry, so having a size does not make a format
  // supported.
  cl_image_format yuv = {CL_YUV420_SEMIPLANAR_ZRV, CL_UNORM_INT8};
  EXPECT_FALSE(rtIsSupportedImageFormat(&yuv));
}

// An order the runtime does not handle counts 0 channels, whatever its name suggests: CL_RA gives
// 0, not 2. The zeros for CL_RGB and CL_A agree with their zero element sizes in the first test.
TEST(ImageFormat, ChannelCounts) {
  struct Case {
    cl_channel_order order;
    uint32_t n;
  } cases[] = {{CL_R, 1},         {CL_RG, 2},         {CL_RGBA, 4}, {CL_BGRA, 4}, {CL_ARGB, 4},
               {CL_INTENSITY, 1}, {CL_LUMINANCE, 1}, {CL_YUV420_SEMIPLANAR_ZRV, 2},
               {CL_RGB, 0},       {CL_A, 0},          {CL_RA, 0}};
  for (const Case& c : cases) EXPECT_EQ(GetImageChannelOrder_ChannelCount(c.order), c.n) << std::hex << c.order;
}

// ---- Layout ----------------------------------------------------------------------------------

TEST(ImageLayout, PitchesAndDeviceLayoutByType) {
  // Each row gives a descriptor, element size and flags, then the expected layout. Ten 4-byte
  // pixels take 40 bytes, and the device row rounds that up to a multiple of 16, giving 48 and a
  // total of 48 * 3 = 144. With CL_MEM_USE_HOST_PTR the device row follows the host row instead,
  // so the total is 40 * 3 = 120.
  struct Case {
    cl_image_desc d;
    size_t elem;
    cl_mem_flags flags;
    // The host pitches describe the caller's memory and the dev pitches the device's. The data
    // pitches keep the caller's value, or the tight size if none was given: 40 where the device
    // row is 48. Dimensions a type does not use come back as 0, so the 1-D image described with
    // height 7 reports height 0, and the 2-D image described with array size 1 reports 0.
    size_t host_row, host_slice, dev_row, dev_slice, total, data_row, data_slice, height, depth, array;
  } cases[] = {
      // 2-D, 10 pixels of 4 bytes: rows rounded to 48 without a host pointer, 40 with one.
      {ozImageDesc(CL_MEM_OBJECT_IMAGE2D, 10, 3, 0, 1), 4, 0, 48, 0, 48, 0, 144, 40, 0, 3, 0, 0},
      {ozImageDesc(CL_MEM_OBJECT_IMAGE2D, 10, 3), 4, CL_MEM_COPY_HOST_PTR, 40, 0, 48, 0, 144, 40, 0, 3, 0, 0},
      {ozImageDesc(CL_MEM_OBJECT_IMAGE2D, 10, 3), 4, CL_MEM_USE_HOST_PTR, 40, 0, 40, 0, 120, 40, 0, 3, 0, 0},
      {ozImageDesc(CL_MEM_OBJECT_IMAGE2D, 10, 3, 0, 0, 64), 4, CL_MEM_USE_HOST_PTR, 64, 0, 64, 0, 192, 64, 0, 3, 0, 0},
      // A slice pitch given to a 2-D image is not kept.
      {ozImageDesc(CL_MEM_OBJECT_IMAGE2D, 10, 3, 0, 0, 0, 500), 4, 0, 48, 0, 48, 0, 144, 40, 500, 3, 0, 0},
      {ozImageDesc(CL_MEM_OBJECT_IMAGE3D, 4, 2, 5), 2, 0, 16, 32, 16, 32, 160, 8, 16, 2, 5, 0},
      {ozImageDesc(CL_MEM_OBJECT_IMAGE3D, 4, 2, 5, 0, 8, 40), 2, CL_MEM_USE_HOST_PTR, 8, 40, 8, 16, 80, 8, 40, 2, 5, 0},
      {ozImageDesc(CL_MEM_OBJECT_IMAGE2D_ARRAY, 4, 2, 0, 3), 4, 0, 16, 32, 16, 32, 96, 16, 32, 2, 0, 3},
      {ozImageDesc(CL_MEM_OBJECT_IMAGE2D_ARRAY, 4, 2, 0, 3, 0, 64), 4, CL_MEM_USE_HOST_PTR, 16, 64, 16, 32, 192, 16, 64,
       2, 0, 3},
      {ozImageDesc(CL_MEM_OBJECT_IMAGE1D, 5, 7), 1, 0, 16, 0, 16, 0, 16, 5, 0, 0, 0, 0},
      {ozImageDesc(CL_MEM_OBJECT_IMAGE1D_ARRAY, 5, 0, 0, 4), 1, CL_MEM_COPY_HOST_PTR, 5, 5, 16, 16, 64, 5, 5, 0, 0, 4},
  };
  for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    const Case& c = cases[i];
    _cl_img_info info;
    // The structure is filled with a non-zero pattern so that a field the function forgets to
    // write cannot pass as 0 or null. The zero expectations below rely on this.
    memset(&info, 0xAB, sizeof(info));
    rtCalculateImageParameters(&info, &c.d, c.elem, c.flags);
    EXPECT_EQ(info.width, c.d.image_width) << i;
    EXPECT_EQ(info.height, c.height) << i;
    EXPECT_EQ(info.depth, c.depth) << i;
    EXPECT_EQ(info.array_size, c.array) << i;
    EXPECT_EQ(info.host_row_pitch, c.host_row) << i;
    EXPECT_EQ(info.host_slice_pitch, c.host_slice) << i;
    EXPECT_EQ(info.dev_row_pitch, c.dev_row) << i;
    EXPECT_EQ(info.dev_slice_pitch, c.dev_slice) << i;
    EXPECT_EQ(info.total_size, c.total) << i;
    EXPECT_EQ(info.data_row_pitch, c.data_row) << i;
    EXPECT_EQ(info.data_slice_pitch, c.data_slice) << i;
    EXPECT_EQ(info.element_size, c.elem) << i;
    EXPECT_EQ(info.num_mip_levels, 0u) << i;
    EXPECT_EQ(info.num_samples, 0u) << i;
    EXPECT_EQ(info.buffer, nullptr) << i;
  }
}

// Copies a source with host pitches into a destination with device pitches and checks every
// byte: the row bytes land, padding stays untouched. The elements of a 1-D array lie a slice
// pitch apart.
TEST(ImageLayout, MemcpyTextureCopiesRowsIntoTheDeviceLayout) {
  // rows and slices are the counts the copy should walk, kept apart from the image's own fields
  // because those may be 0. A 1-D image has height 0 but still one row, and a 1-D array of 3 is
  // three slices of one row.
  struct Case {
    uint32_t type;
    size_t width, height, depth, array, rows, slices;
  } cases[] = {
      {CL_MEM_OBJECT_IMAGE2D, 3, 4, 0, 0, 4, 1},      {CL_MEM_OBJECT_IMAGE3D, 3, 2, 3, 0, 2, 3},
      {CL_MEM_OBJECT_IMAGE2D_ARRAY, 3, 2, 0, 2, 2, 2}, {CL_MEM_OBJECT_IMAGE1D, 5, 0, 0, 0, 1, 1},
      {CL_MEM_OBJECT_IMAGE1D_ARRAY, 5, 0, 0, 3, 1, 3},
  };
  for (const Case& c : cases) {
    _cl_img_info info;
    memset(&info, 0, sizeof(info));
    const size_t elem = 2;
    info.width = c.width;
    info.height = c.height;
    info.depth = c.depth;
    info.array_size = c.array;
    // The odd paddings make the host pitches differ from both the row bytes and the device
    // pitches, so mixing them up shows. For the first case the row pitch is 3 * 2 + 3 = 9 and the
    // slice pitch 9 * 4 + 5 = 41.
    info.host_row_pitch = c.width * elem + 3;
    info.host_slice_pitch = info.host_row_pitch * c.rows + 5;
    // The widest row is 5 * 2 = 10 bytes, so 16 leaves padding after every row, and the extra 16
    // in the slice pitch leaves an unused row after every slice.
    info.dev_row_pitch = 16;
    info.dev_slice_pitch = 16 * c.rows + 16;
    std::vector<uint8_t> src(info.host_slice_pitch * c.slices);
    // The largest source is 69 bytes (the 3-D case, 23 * 3), so the values neither repeat nor
    // reach the 0xEE fill. A byte copied from the wrong place is therefore always visible.
    for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<uint8_t>(i + 1);
    // The 32 extra bytes catch writes past the last slice.
    std::vector<uint8_t> dst(info.dev_slice_pitch * c.slices + 32, 0xEE);
    rtMemcpy_Texture(dst.data(), src.data(), elem, &info, c.type);
    // Starting from the same fill lets one comparison cover copied bytes, padding and tail
    // together.
    std::vector<uint8_t> expected(dst.size(), 0xEE);
    for (size_t z = 0; z < c.slices; ++z)
      for (size_t y = 0; y < c.rows; ++y)
        memcpy(&expected[z * info.dev_slice_pitch + y * info.dev_row_pitch],
               &src[z * info.host_slice_pitch + y * info.host_row_pitch], c.width * elem);
    EXPECT_EQ(dst, expected) << std::hex << c.type;
  }
}

// ---- Size limits -----------------------------------------------------------------------------

TEST(ImageLimits, ZeroDeviceLimitsRefuseEverySize) {
  // The test device's image limits act as 0, and a size is refused only when it exceeds the limit,
  // so 0 passes and 1 fails. The error depends on the check: the 1-D, 1-D buffer and array checks
  // return CL_INVALID_IMAGE_DESCRIPTOR, the 2-D and 3-D checks CL_INVALID_IMAGE_SIZE.
  cl_device_id d = ozTestDevice();
  EXPECT_EQ(rtCheckImage1DWidth(0, d), CL_SUCCESS);
  EXPECT_EQ(rtCheckImage1DWidth(1, d), CL_INVALID_IMAGE_DESCRIPTOR);
  EXPECT_EQ(rtCheckImage1DBufferSize(1, d), CL_INVALID_IMAGE_DESCRIPTOR);
  EXPECT_EQ(rtCheckImage2DSize(0, 0, d), CL_SUCCESS);
  EXPECT_EQ(rtCheckImage2DSize(16, 16, d), CL_INVALID_IMAGE_SIZE);
  // One dimension over its limit is enough, even when the other fits.
  EXPECT_EQ(rtCheckImage2DSize(0, 1, d), CL_INVALID_IMAGE_SIZE);
  EXPECT_EQ(rtCheckImage3DSize(1, 1, 1, d), CL_INVALID_IMAGE_SIZE);
  EXPECT_EQ(rtCheckImageArraySize(2, d), CL_INVALID_IMAGE_DESCRIPTOR);
}

// When the limit cannot be queried, the error of the query is passed on rather than turned into a
// size or descriptor error.
TEST(ImageLimits, AnInvalidDeviceGivesTheQueryError) {
  ozTestDevice();
  EXPECT_EQ(rtCheckImage1DWidth(1, nullptr), CL_INVALID_DEVICE);
  EXPECT_EQ(rtCheckImage2DSize(1, 1, nullptr), CL_INVALID_DEVICE);
  EXPECT_EQ(rtCheckImage3DSize(1, 1, 1, nullptr), CL_INVALID_DEVICE);
}

// ---- Region checks ---------------------------------------------------------------------------

TEST(ImageRegion, OperationValues) {
  // These checks see only the type, element size, region and pitches, not the image, so a 2-D
  // array origin of z = 5 passes here. Whether the region fits is left to rtValidImageRegionValue.
  struct Case {
    uint32_t type;
    size_t elem;
    // Axes a type lacks must have origin 0 and region 1. A 1-D array counts its layers in y, so
    // its region {8, 2, 1} is two layers, while z must stay unused.
    size_t origin[3], region[3];
    // A pitch of 0 means tightly packed. Otherwise the row pitch must hold the row: 4 elements of
    // 4 bytes accept 16 and refuse 15. For 3-D the slice pitch must hold all rows, so 8 * 3 = 24
    // passes and 23 fails. 2-D images and 1-D buffers refuse a non-zero slice pitch, and for a 1-D
    // array with 32-byte rows 32 passes but 64 does not.
    size_t row, slice;
    cl_int expected;
  } cases[] = {
      {CL_MEM_OBJECT_IMAGE1D_ARRAY, 4, {0, 0, 0}, {8, 2, 1}, 32, 64, CL_INVALID_VALUE},
      {CL_MEM_OBJECT_IMAGE1D_ARRAY, 4, {0, 0, 0}, {8, 2, 1}, 32, 32, CL_SUCCESS},
      {CL_MEM_OBJECT_IMAGE1D_ARRAY, 4, {0, 0, 0}, {8, 2, 1}, 0, 32, CL_SUCCESS},  // row pitch 0 = row bytes
      {CL_MEM_OBJECT_IMAGE1D_ARRAY, 4, {0, 0, 1}, {8, 2, 1}, 0, 0, CL_INVALID_VALUE},
      {CL_MEM_OBJECT_IMAGE1D_ARRAY, 4, {0, 0, 0}, {8, 2, 2}, 0, 0, CL_INVALID_VALUE},
      {CL_MEM_OBJECT_IMAGE2D, 4, {1, 2, 0}, {4, 4, 1}, 16, 0, CL_SUCCESS},
      {CL_MEM_OBJECT_IMAGE2D, 4, {1, 2, 0}, {4, 4, 1}, 15, 0, CL_INVALID_VALUE},
      {CL_MEM_OBJECT_IMAGE2D, 4, {1, 2, 0}, {4, 4, 1}, 16, 64, CL_INVALID_VALUE},
      {CL_MEM_OBJECT_IMAGE2D, 4, {0, 0, 1}, {4, 4, 1}, 0, 0, CL_INVALID_VALUE},
      {CL_MEM_OBJECT_IMAGE2D, 4, {0, 0, 0}, {4, 4, 2}, 0, 0, CL_INVALID_VALUE},
      {CL_MEM_OBJECT_IMAGE1D, 1, {3, 0, 0}, {4, 1, 1}, 0, 0, CL_SUCCESS},
      {CL_MEM_OBJECT_IMAGE1D, 1, {3, 1, 0}, {4, 1, 1}, 0, 0, CL_INVALID_VALUE},
      {CL_MEM_OBJECT_IMAGE1D_BUFFER, 1, {0, 0, 0}, {4, 2, 1}, 0, 0, CL_INVALID_VALUE},
      {CL_MEM_OBJECT_IMAGE1D_BUFFER, 1, {0, 0, 0}, {4, 1, 1}, 4, 4, CL_INVALID_VALUE},
      {CL_MEM_OBJECT_IMAGE3D, 2, {0, 0, 0}, {4, 3, 2}, 8, 24, CL_SUCCESS},
      {CL_MEM_OBJECT_IMAGE3D, 2, {0, 0, 0}, {4, 3, 2}, 8, 23, CL_INVALID_VALUE},
      {CL_MEM_OBJECT_IMAGE2D_ARRAY, 2, {0, 0, 5}, {4, 3, 2}, 0, 100, CL_SUCCESS},
      // Row bytes that overflow are refused, not wrapped.
      {CL_MEM_OBJECT_IMAGE2D, 16, {0, 0, 0}, {SIZE_MAX / 8, 1, 1}, 0, 0, CL_INVALID_VALUE},
  };
  for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    const Case& c = cases[i];
    EXPECT_EQ(rtCheckImageOperationValue(c.type, c.elem, c.origin, c.region, c.row, c.slice), c.expected) << i;
  }
  // As a region, {1, 1, 1} is acceptable for a 2-D image, so in the next check the null origin is
  // the only reason to refuse.
  size_t r[3] = {1, 1, 1};
  EXPECT_EQ(rtCheckImageOperationValue(CL_MEM_OBJECT_IMAGE2D, 4, nullptr, r, 0, 0), CL_INVALID_VALUE);
  EXPECT_EQ(rtCheckImageOperationValue(CL_MEM_OBJECT_IMAGE2D, 4, r, nullptr, 0, 0), CL_INVALID_VALUE);
}

// A region is inside when origin + region does not exceed the size on each axis, so ending exactly
// on the edge is allowed: 4 + 4 = 8 fits the width of 8. Axes the type lacks must be origin 0 and
// region 1.
TEST(ImageRegion, RegionInsideTheImage) {
  _cl_img_info info;
  memset(&info, 0, sizeof(info));
  info.width = 8;
  info.height = 4;
  info.depth = 3;
  // The array size is smaller than both height and depth so that reading the wrong field shows.
  // Layers 1 + 2 = 3 would fit the depth of 3 or the height of 4, but must fail against 2 for both
  // array types.
  info.array_size = 2;
  struct Case {
    uint32_t type;
    size_t origin[3], region[3];
    bool inside;
  } cases[] = {
      {CL_MEM_OBJECT_IMAGE2D, {0, 0, 0}, {8, 4, 1}, true},
      {CL_MEM_OBJECT_IMAGE2D, {1, 0, 0}, {8, 4, 1}, false},
      {CL_MEM_OBJECT_IMAGE2D, {0, 1, 0}, {8, 4, 1}, false},
      {CL_MEM_OBJECT_IMAGE2D, {0, 0, 1}, {8, 4, 1}, false},
      {CL_MEM_OBJECT_IMAGE2D, {0, 0, 0}, {8, 4, 2}, false},
      {CL_MEM_OBJECT_IMAGE1D, {4, 0, 0}, {4, 1, 1}, true},
      {CL_MEM_OBJECT_IMAGE1D, {4, 1, 0}, {4, 1, 1}, false},
      {CL_MEM_OBJECT_IMAGE1D_BUFFER, {0, 0, 0}, {4, 2, 1}, false},
      {CL_MEM_OBJECT_IMAGE3D, {0, 1, 1}, {8, 3, 2}, true},
      {CL_MEM_OBJECT_IMAGE3D, {0, 1, 2}, {8, 3, 2}, false},
      {CL_MEM_OBJECT_IMAGE2D_ARRAY, {0, 0, 1}, {8, 4, 1}, true},
      {CL_MEM_OBJECT_IMAGE2D_ARRAY, {0, 0, 1}, {8, 4, 2}, false},
      {CL_MEM_OBJECT_IMAGE1D_ARRAY, {0, 1, 0}, {8, 1, 1}, true},
      {CL_MEM_OBJECT_IMAGE1D_ARRAY, {0, 1, 0}, {8, 2, 1}, false},
      // Sums that wrap around are outside, not inside.
      {CL_MEM_OBJECT_IMAGE2D, {SIZE_MAX, 0, 0}, {2, 1, 1}, false},
      {CL_MEM_OBJECT_IMAGE3D, {0, 0, 1}, {1, 1, SIZE_MAX}, false},
  };
  // In the wrapping cases a plain sum would look small: SIZE_MAX + 2 becomes 1, which is below the
  // width of 8. The check has to notice this before comparing.
  for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    const Case& c = cases[i];
    EXPECT_EQ(rtValidImageRegionValue(c.type, &info, c.origin, c.region), c.inside) << i;
  }
  size_t o[3] = {0, 0, 0};
  // Null arguments simply answer false here, whereas rtCheckImageOperationValue reports them with
  // an error code.
  EXPECT_FALSE(rtValidImageRegionValue(CL_MEM_OBJECT_IMAGE2D, &info, nullptr, o));
  EXPECT_FALSE(rtValidImageRegionValue(CL_MEM_OBJECT_IMAGE2D, &info, o, nullptr));
}

// The function returns true when the two regions share nothing, so a caller must treat false as
// the overlap. Being apart on one compared axis is enough.
TEST(ImageRegion, OverlapAnswersTrueWhenApart) {
  struct Case {
    uint32_t type;
    // One region size serves both source and destination. Ranges are half-open, so touching is
    // apart: rows 0 to 4 and a copy starting at row 5 do not meet, while origins 4 and 0 with size
    // 5 share pixel 4.
    size_t src[3], dst[3], region[3];
    // Which axes count depends on the type: x for 1-D images and buffers, x and y for 2-D, and all
    // three for 3-D. Layers count as an axis too, y for a 1-D array and z for a 2-D array, so the
    // same rectangle in layers 3 and 2 is apart.
    bool apart;
  } cases[] = {
      {CL_MEM_OBJECT_IMAGE2D, {0, 0, 0}, {10, 0, 0}, {5, 5, 1}, true},
      {CL_MEM_OBJECT_IMAGE2D, {0, 0, 0}, {2, 2, 0}, {5, 5, 1}, false},
      {CL_MEM_OBJECT_IMAGE2D, {0, 0, 0}, {0, 5, 0}, {5, 5, 1}, true},
      {CL_MEM_OBJECT_IMAGE2D, {4, 4, 0}, {0, 0, 0}, {5, 5, 1}, false},
      {CL_MEM_OBJECT_IMAGE2D, {0, 0, 0}, {0, 0, 9}, {5, 5, 1}, false},  // z is not compared
      {CL_MEM_OBJECT_IMAGE1D, {0, 0, 0}, {3, 9, 9}, {4, 1, 1}, false},  // only x
      {CL_MEM_OBJECT_IMAGE1D_BUFFER, {0, 0, 0}, {4, 0, 0}, {4, 1, 1}, true},
      {CL_MEM_OBJECT_IMAGE1D_ARRAY, {0, 0, 0}, {0, 1, 0}, {4, 1, 1}, true},
      {CL_MEM_OBJECT_IMAGE3D, {0, 0, 0}, {1, 1, 1}, {2, 2, 2}, false},
      {CL_MEM_OBJECT_IMAGE3D, {0, 0, 0}, {1, 1, 2}, {2, 2, 2}, true},
      {CL_MEM_OBJECT_IMAGE2D_ARRAY, {0, 0, 3}, {0, 0, 2}, {2, 2, 1}, true},
  };
  for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    const Case& c = cases[i];
    EXPECT_EQ(rtIsImageOverLap(c.type, c.src, c.dst, c.region), c.apart) << i;
  }
}

}  // namespace
