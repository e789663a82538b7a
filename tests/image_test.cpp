// Images through the exported API: the supported formats, creation with its checks and codes,
// the vendor YUV order, 1-D buffer images and their buffer, the image queries, and the
// descriptor rules on a device that reports image limits.
// clCreateImage2D and clCreateImage3D are exported and tested, deprecated or not.
#define CL_USE_DEPRECATED_OPENCL_1_1_APIS
#include <gtest/gtest.h>

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <vector>

#include <CL/cl.h>
#include <CL/cl_ext_zrv.h>

#include "cl_fixture.h"
#include "image_desc.h"
#include "log_capture.h"
#include "rt_device.h"
#include "rt_global.h"
#include "rt_handle.h"
#include "rt_image.h"
#include "rt_mem.h"

namespace {

// Creates image objects through the OpenCL entry points and compares what comes back with the
// public queries and with the runtime's own records. The Images helpers carry the shared steps:
// one path expects a creation to succeed and notes the handle in made_, the other expects a null
// handle and returns the code. The same tests split over two device states: with zero image limits
// the YUV format can still be created while RGBA8 is refused, and ImagesWithLimits raises the
// limits so that RGBA8 images and the full descriptor rules can be reached.
const cl_image_format kYuv = {CL_YUV420_SEMIPLANAR_ZRV, CL_UNORM_INT8};
// Four bytes a pixel, which the pitch and layout figures further down build on. Creation with this
// format depends on the device limits, unlike kYuv.
const cl_image_format kRgba8 = {CL_RGBA, CL_UNORM_INT8};

// Goes from the API handle to the runtime's record, for fields such as dev_mem and dev_state that
// the tests read directly. The cast is unchecked, so pass only handles of memory objects.
_rt_mem* record(cl_mem m) { return static_cast<_rt_mem*>(rtGetObjFromHandle(rtHandleOf(m))); }

// Tests that release an image themselves create it without make(), so that its handle does not
// also stand in made_.
class Images : public OzContextTest {
 protected:
  cl_mem make(cl_mem_flags flags, const cl_image_format& f, const cl_image_desc& d, void* host = nullptr) {
    // OpenCL codes are zero or negative, so a starting value of 1 exposes a call that leaves err
    // unwritten.
    cl_int err = 1;
    cl_mem m = clCreateImage(ctx_, flags, &f, &d, host, &err);
    // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that returns a
    // value. Callers that use the handle afterwards must check it for null themselves.
    EXPECT_EQ(err, CL_SUCCESS);
    EXPECT_NE(m, nullptr);
    if (m) made_.push_back(m);
    return m;
  }
  // Format and descriptor are pointers here, unlike in make(), so that a test can pass null for
  // either. The code is returned and not judged: the caller compares it with the one it expects.
  cl_int refuse(cl_mem_flags flags, const cl_image_format* f, const cl_image_desc* d, void* host = nullptr) {
    cl_int err = 1;
    cl_mem m = clCreateImage(ctx_, flags, f, d, host, &err);
    EXPECT_EQ(m, nullptr);
    // An image created against expectation is still noted, so the failed test does not lose track
    // of its handle.
    if (m) made_.push_back(m);
    return err;
  }
  // The handle is not put in made_: each caller releases the buffer itself.
  cl_mem buffer(cl_mem_flags flags, size_t size) {
    cl_int err = 1;
    cl_mem m = clCreateBuffer(ctx_, flags, size, nullptr, &err);
    EXPECT_EQ(err, CL_SUCCESS);
    return m;
  }
  // T must have exactly the size of the answer, since the size reported by the query is compared
  // with sizeof(T). A cl_uint for a size_t query fails here and does not return half a value.
  template <typename T>
  T info(cl_mem image, cl_image_info param) {
    T v{};
    size_t size = 0;
    EXPECT_EQ(clGetImageInfo(image, param, sizeof(v), &v, &size), CL_SUCCESS) << std::hex << param;
    EXPECT_EQ(size, sizeof(v)) << std::hex << param;
    return v;
  }
  // Asks for no size back, so unlike info() it does not notice a T larger than the answer.
  template <typename T>
  T memInfo(cl_mem m, cl_mem_info param) {
    T v{};
    EXPECT_EQ(clGetMemObjectInfo(m, param, sizeof(v), &v, nullptr), CL_SUCCESS) << std::hex << param;
    return v;
  }
};

// ---- Supported formats -----------------------------------------------------------------------

TEST_F(Images, SupportedFormatsCountAndFirstEntries) {
  cl_uint n = 0;
  EXPECT_EQ(clGetSupportedImageFormats(ctx_, 0, CL_MEM_OBJECT_IMAGE2D, 0, nullptr, &n), CL_SUCCESS);
  EXPECT_EQ(n, 26u);

  // With an array given, the count is the number of entries written: 4 for room for 4, and 26 for
  // room for 30 below.
  cl_image_format four[4];
  memset(four, 0, sizeof(four));
  n = 0;
  EXPECT_EQ(clGetSupportedImageFormats(ctx_, CL_MEM_READ_ONLY, CL_MEM_OBJECT_IMAGE3D, 4, four, &n), CL_SUCCESS);
  EXPECT_EQ(n, 4u);
  const cl_channel_type first[4] = {CL_SIGNED_INT8, CL_SIGNED_INT16, CL_SIGNED_INT32, CL_UNSIGNED_INT8};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(four[i].image_channel_order, static_cast<cl_channel_order>(CL_RGBA)) << i;
    EXPECT_EQ(four[i].image_channel_data_type, first[i]) << i;
  }

  // Every entry starts as 0xEEEE, a marker to tell written entries from untouched ones. The last
  // of the 26 formats lands at index 25, so index 26 must still hold the marker.
  std::vector<cl_image_format> all(30, cl_image_format{0xEEEE, 0xEEEE});
  n = 0;
  EXPECT_EQ(clGetSupportedImageFormats(ctx_, 0, CL_MEM_OBJECT_IMAGE1D_BUFFER, 30, all.data(), &n), CL_SUCCESS);
  EXPECT_EQ(n, 26u);
  EXPECT_EQ(all[25].image_channel_order, static_cast<cl_channel_order>(CL_BGRA));
  EXPECT_EQ(all[26].image_channel_order, 0xEEEEu);  // nothing written past the table
  // An array without a count pointer is still filled.
  EXPECT_EQ(clGetSupportedImageFormats(ctx_, 0, CL_MEM_OBJECT_IMAGE2D, 1, four, nullptr), CL_SUCCESS);
}

TEST_F(Images, SupportedFormatsRefusals) {
  cl_image_format f[2];
  cl_uint n = 0;
  EXPECT_EQ(clGetSupportedImageFormats(nullptr, 0, CL_MEM_OBJECT_IMAGE2D, 0, nullptr, &n), CL_INVALID_CONTEXT);
  EXPECT_EQ(clGetSupportedImageFormats(ctx_, 0, CL_MEM_OBJECT_BUFFER, 0, nullptr, &n), CL_INVALID_VALUE);
  EXPECT_EQ(clGetSupportedImageFormats(ctx_, 0, 0x10F7, 0, nullptr, &n), CL_INVALID_VALUE);
  EXPECT_EQ(clGetSupportedImageFormats(ctx_, 0x400, CL_MEM_OBJECT_IMAGE2D, 0, nullptr, &n), CL_INVALID_VALUE);
  // An array with room for zero entries is refused, although zero entries with a null array is the
  // ordinary count query.
  EXPECT_EQ(clGetSupportedImageFormats(ctx_, 0, CL_MEM_OBJECT_IMAGE2D, 0, f, &n), CL_INVALID_VALUE);
}

TEST_F(Images, SupportedFormatsEntryLine) {
  LogCapture log(0x5);
  cl_uint n = 0;
  ASSERT_EQ(clGetSupportedImageFormats(ctx_, 0x1, CL_MEM_OBJECT_IMAGE2D, 0, nullptr, &n), CL_SUCCESS);
  char line[256];
  // The expected line is built at run time because the context and &n have different addresses on
  // each run. The null pointer goes through %p as well, since its printed form depends on the C
  // library.
  snprintf(line, sizeof(line), "[RT_API] clGetSupportedImageFormats(%p, 0x1, 0x10f1, 0, %p, %p)\n",
           static_cast<void*>(ctx_), static_cast<void*>(nullptr), static_cast<void*>(&n));
  EXPECT_TRUE(log.has(line)) << log.dump();
}

// ---- Creation codes --------------------------------------------------------------------------

TEST_F(Images, CreationRefusalCodes) {
  uint8_t host[64] = {};
  const cl_image_desc d2 = ozImageDesc(CL_MEM_OBJECT_IMAGE2D, 16, 16);
  // The flag and host pointer cases use the YUV format with this 4 x 4 descriptor, a pair that
  // this device accepts with flags 0 and no host pointer. The refusal then comes from the flags or
  // the pointer and not from the image limits.
  const cl_image_desc dy = ozImageDesc(CL_MEM_OBJECT_IMAGE2D, 4, 4);
  const cl_image_format rgb = {CL_RGB, CL_UNORM_INT8};
  const cl_image_format rg8 = {CL_RG, CL_UNORM_INT8};
  // Each row is one clCreateImage call with its expected code. A failure prints the row's index,
  // counted from 0.
  struct Case {
    cl_mem_flags flags;
    const cl_image_format* format;
    const cl_image_desc* desc;
    void* host;
    cl_int expected;
  } cases[] = {
      {0, &rgb, &d2, nullptr, CL_INVALID_IMAGE_FORMAT_DESCRIPTOR},
      {0, &rg8, &d2, nullptr, CL_IMAGE_FORMAT_NOT_SUPPORTED},
      {0, &kRgba8, &d2, nullptr, CL_INVALID_IMAGE_DESCRIPTOR},  // the device's zero limits
      {0, nullptr, &d2, nullptr, CL_INVALID_IMAGE_FORMAT_DESCRIPTOR},
      {0, &kRgba8, nullptr, nullptr, CL_INVALID_IMAGE_DESCRIPTOR},
      {0, &kYuv, &dy, host, CL_INVALID_VALUE},  // a host pointer with flags 0
      {CL_MEM_COPY_HOST_PTR, &kYuv, &dy, nullptr, CL_INVALID_VALUE},
      {CL_MEM_USE_HOST_PTR, &kYuv, &dy, nullptr, CL_INVALID_VALUE},
      {0x400, &kYuv, &dy, nullptr, CL_INVALID_VALUE},
      {CL_MEM_ALLOC_ON_IKU_TCM_ZRV, &kYuv, &dy, nullptr, CL_INVALID_VALUE},
      {CL_MEM_USE_HOST_PTR | CL_MEM_COPY_HOST_PTR, &kYuv, &dy, host, CL_INVALID_VALUE},
      {CL_MEM_USE_HOST_PTR | CL_MEM_ALLOC_HOST_PTR, &kYuv, &dy, host, CL_INVALID_VALUE},
      // Without a descriptor the flags are not looked at: the missing descriptor is the answer.
      {0x400, &kYuv, nullptr, host, CL_INVALID_IMAGE_DESCRIPTOR},
  };
  // Taken before the first refusal and compared after the last, so one context reference left
  // behind by any call in between shows up.
  const cl_uint refs = contextRefs();
  for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    const Case& c = cases[i];
    EXPECT_EQ(refuse(c.flags, c.format, c.desc, c.host), c.expected) << i;
  }
  cl_int err = 1;
  EXPECT_EQ(clCreateImage(nullptr, 0, &kYuv, &dy, nullptr, &err), nullptr);
  EXPECT_EQ(err, CL_INVALID_CONTEXT);
  // The two older entry points must end in the same descriptor refusal as clCreateImage with RGBA8
  // on a device without image limits.
  EXPECT_EQ(clCreateImage2D(ctx_, 0, &kRgba8, 16, 16, 0, nullptr, &err), nullptr);
  EXPECT_EQ(err, CL_INVALID_IMAGE_DESCRIPTOR);
  EXPECT_EQ(clCreateImage3D(ctx_, 0, &kRgba8, 4, 4, 4, 0, 0, nullptr, &err), nullptr);
  EXPECT_EQ(err, CL_INVALID_IMAGE_DESCRIPTOR);
  EXPECT_EQ(contextRefs(), refs);  // nothing held by a refused creation
}

TEST_F(Images, YuvImageWithCopiedHostData) {
  std::vector<uint8_t> host(64 * 32 * 3 / 2);
  // Neighbouring bytes differ, and so do neighbouring rows: byte 0 is 3, and byte 64 is 64 x 7 + 3
  // = 451, stored as 195. A copy shifted by one byte or one row therefore fails the memcmp.
  for (size_t i = 0; i < host.size(); ++i) host[i] = static_cast<uint8_t>(i * 7 + 3);
  const cl_uint refs = contextRefs();
  cl_mem m = make(CL_MEM_COPY_HOST_PTR, kYuv, ozImageDesc(CL_MEM_OBJECT_IMAGE2D, 64, 32), host.data());
  ASSERT_NE(m, nullptr);
  // A live image holds one reference on its context.
  EXPECT_EQ(contextRefs(), refs + 1);
  EXPECT_EQ(info<size_t>(m, CL_IMAGE_ELEMENT_SIZE), 2u);
  EXPECT_EQ(info<size_t>(m, CL_IMAGE_ROW_PITCH), 64u);
  EXPECT_EQ(info<size_t>(m, CL_IMAGE_WIDTH), 64u);
  EXPECT_EQ(info<size_t>(m, CL_IMAGE_HEIGHT), 32u);
  // 64 x 32 x 3 / 2. The size follows the YUV layout and not the element size, which would give 64
  // x 32 x 2 = 4096.
  EXPECT_EQ(memInfo<size_t>(m, CL_MEM_SIZE), 3072u);
  EXPECT_EQ(memInfo<cl_mem_object_type>(m, CL_MEM_TYPE), static_cast<cl_mem_object_type>(CL_MEM_OBJECT_IMAGE2D));
  EXPECT_EQ(memInfo<cl_mem_flags>(m, CL_MEM_FLAGS), static_cast<cl_mem_flags>(CL_MEM_COPY_HOST_PTR));
  EXPECT_EQ(memInfo<void*>(m, CL_MEM_HOST_PTR), host.data());
  // The host copy holds the application's bytes unchanged and is the image's own.
  _rt_mem* rec = record(m);
  ASSERT_NE(rec->dev_mem, nullptr);
  EXPECT_NE(rec->dev_mem, host.data());
  EXPECT_EQ(memcmp(rec->dev_mem, host.data(), host.size()), 0);
  // 1 goes with memory of the image's own; the CL_MEM_USE_HOST_PTR test below expects 0, where
  // dev_mem is the application's pointer.
  EXPECT_EQ(rec->dev_state, 1u);
  EXPECT_EQ(rec->name, nullptr);
  // An image has no name.
  char name[64];
  EXPECT_EQ(clGetMemObjectInfo(m, CL_MEM_NAME_ZRV, sizeof(name), name, nullptr), CL_INVALID_VALUE);
}

TEST_F(Images, QueriesOfA2DImage) {
  cl_int err = 1;
  cl_mem m = clCreateImage2D(ctx_, 0, &kYuv, 8, 6, 0, nullptr, &err);
  ASSERT_EQ(err, CL_SUCCESS);
  made_.push_back(m);
  EXPECT_EQ(info<size_t>(m, CL_IMAGE_ARRAY_SIZE), 0u);  // the 1 of clCreateImage2D is not kept
  EXPECT_EQ(info<size_t>(m, CL_IMAGE_DEPTH), 0u);
  EXPECT_EQ(info<size_t>(m, CL_IMAGE_SLICE_PITCH), 0u);
  EXPECT_EQ(info<size_t>(m, CL_IMAGE_ROW_PITCH), 16u);  // 8 x 2 bytes, already a multiple of 16
  EXPECT_EQ(info<cl_mem>(m, CL_IMAGE_BUFFER), nullptr);
  EXPECT_EQ(info<cl_uint>(m, CL_IMAGE_NUM_MIP_LEVELS), 0u);
  EXPECT_EQ(info<cl_uint>(m, CL_IMAGE_NUM_SAMPLES), 0u);
  cl_image_format f = info<cl_image_format>(m, CL_IMAGE_FORMAT);
  EXPECT_EQ(f.image_channel_order, static_cast<cl_channel_order>(CL_YUV420_SEMIPLANAR_ZRV));
  EXPECT_EQ(f.image_channel_data_type, static_cast<cl_channel_type>(CL_UNORM_INT8));
  // Created with flags 0, which are answered as the default access, CL_MEM_READ_WRITE.
  EXPECT_EQ(memInfo<cl_mem_flags>(m, CL_MEM_FLAGS), static_cast<cl_mem_flags>(CL_MEM_READ_WRITE));
  EXPECT_EQ(memInfo<size_t>(m, CL_MEM_SIZE), 72u);  // 8 x 6 x 3 / 2

  size_t v = 0, size = 0;
  // Four bytes cannot hold a size_t answer. The next query passes no destination and gets just the
  // size, 8, so these checks assume a 64-bit build.
  EXPECT_EQ(clGetImageInfo(m, CL_IMAGE_WIDTH, 4, &v, nullptr), CL_INVALID_VALUE);
  EXPECT_EQ(clGetImageInfo(m, CL_IMAGE_WIDTH, 0, nullptr, &size), CL_SUCCESS);
  EXPECT_EQ(size, 8u);
  EXPECT_EQ(clGetImageInfo(m, 0x111B, sizeof(v), &v, nullptr), CL_INVALID_VALUE);
  EXPECT_EQ(clGetImageInfo(nullptr, CL_IMAGE_WIDTH, sizeof(v), &v, nullptr), CL_INVALID_MEM_OBJECT);
  // A buffer is a valid memory object but not an image, and gets the same code as a null handle.
  cl_mem buf = buffer(0, 64);
  EXPECT_EQ(clGetImageInfo(buf, CL_IMAGE_WIDTH, sizeof(v), &v, nullptr), CL_INVALID_MEM_OBJECT);
  EXPECT_EQ(clReleaseMemObject(buf), CL_SUCCESS);
}

TEST_F(Images, UseHostPtrImageWorksInTheApplicationsMemory) {
  std::vector<uint8_t> host(16 * 4 * 3 / 2);
  cl_mem m = make(CL_MEM_USE_HOST_PTR, kYuv, ozImageDesc(CL_MEM_OBJECT_IMAGE2D, 16, 4), host.data());
  ASSERT_NE(m, nullptr);
  _rt_mem* rec = record(m);
  EXPECT_EQ(rec->dev_mem, host.data());
  EXPECT_EQ(rec->dev_state, 0u);
  EXPECT_EQ(info<size_t>(m, CL_IMAGE_ROW_PITCH), 32u);  // no rounding over the application's rows
}

// ---- The vendor order keeps the checks that guard memory -------------------------------------

TEST_F(Images, VendorOrderStillChecksTypeBufferSizesAndOverflow) {
  // A valid memory object of the wrong kind, for the case below that offers an image where a
  // buffer is needed.
  cl_mem img = make(0, kYuv, ozImageDesc(CL_MEM_OBJECT_IMAGE2D, 4, 4));
  // The arguments of ozImageDesc are type, width, height, depth, array size, row pitch, slice
  // pitch and buffer. The wrapping cases matter because a wrapped product looks small: 2^33 x 2^32
  // is 2^65, which a 64-bit size_t keeps as 0. In the last case the row count, 1024 x (2^52 - 1),
  // still fits and only the multiplication by the pitch overflows.
  const cl_image_desc cases[] = {
      ozImageDesc(0x10F0, 4, 4),
      ozImageDesc(0x10F7, 4, 4),
      ozImageDesc(CL_MEM_OBJECT_IMAGE1D_BUFFER, 4),                 // no buffer
      ozImageDesc(CL_MEM_OBJECT_IMAGE1D_BUFFER, 4, 0, 0, 0, 0, 0, img),  // an image is not a buffer
      ozImageDesc(CL_MEM_OBJECT_IMAGE2D, 0, 4),
      ozImageDesc(CL_MEM_OBJECT_IMAGE2D, 4, 0),
      ozImageDesc(CL_MEM_OBJECT_IMAGE3D, 4, 4, 0),
      ozImageDesc(CL_MEM_OBJECT_IMAGE2D_ARRAY, 4, 4, 0, 0),
      ozImageDesc(CL_MEM_OBJECT_IMAGE1D_ARRAY, 4, 0, 0, 0),
      ozImageDesc(CL_MEM_OBJECT_IMAGE2D, SIZE_MAX / 2, 4),           // width x height x 3 wraps
      ozImageDesc(CL_MEM_OBJECT_IMAGE2D, (size_t)1 << 33, (size_t)1 << 32),
      ozImageDesc(CL_MEM_OBJECT_IMAGE3D, 1024, 1024, SIZE_MAX / 4096),  // rows x pitch wraps
  };
  for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i)
    EXPECT_EQ(refuse(0, &kYuv, &cases[i]), CL_INVALID_IMAGE_DESCRIPTOR) << i;
}

// ---- 1-D buffer images -----------------------------------------------------------------------

TEST_F(Images, BufferImageHoldsItsBufferUntilItsFinalRelease) {
  // Both flags differ from the defaults, so finding them on an image created with flags 0 proves
  // that they were taken from the buffer.
  cl_mem buf = buffer(CL_MEM_READ_ONLY | CL_MEM_HOST_NO_ACCESS, 256);
  ASSERT_NE(buf, nullptr);
  cl_int err = 1;
  cl_image_desc d = ozImageDesc(CL_MEM_OBJECT_IMAGE1D_BUFFER, 32, 0, 0, 0, 0, 0, buf);
  // Created directly and not with make(), because the test has to time the image's release itself.
  cl_mem img = clCreateImage(ctx_, 0, &kYuv, &d, nullptr, &err);
  ASSERT_EQ(err, CL_SUCCESS);
  EXPECT_EQ(memInfo<cl_uint>(buf, CL_MEM_REFERENCE_COUNT), 2u);
  EXPECT_EQ(info<cl_mem>(img, CL_IMAGE_BUFFER), buf);
  EXPECT_EQ(memInfo<cl_mem>(img, CL_MEM_ASSOCIATED_MEMOBJECT), buf);
  // The image spans only 32 elements of 2 bytes, 64 bytes, yet it answers with the whole buffer.
  EXPECT_EQ(memInfo<size_t>(img, CL_MEM_SIZE), 256u);  // the buffer's size
  // Access bits come from the buffer.
  EXPECT_EQ(memInfo<cl_mem_flags>(img, CL_MEM_FLAGS),
            static_cast<cl_mem_flags>(CL_MEM_READ_ONLY | CL_MEM_HOST_NO_ACCESS));

  // The application lets go of the buffer first: the image still reaches it.
  ASSERT_EQ(clReleaseMemObject(buf), CL_SUCCESS);
  // From here the handle is valid only through the image's reference. Releasing buf once more at
  // this point would take that reference away.
  EXPECT_TRUE(rtValidMemobj(buf));
  EXPECT_EQ(memInfo<cl_uint>(buf, CL_MEM_REFERENCE_COUNT), 1u);
  ASSERT_EQ(clReleaseMemObject(img), CL_SUCCESS);
  // The handle is only looked up as a value in the set of live objects, since its object is gone
  // by now.
  EXPECT_EQ(pRtGbl->mem_set.count(buf), 0u);  // the image's release took the buffer with it
}

TEST_F(Images, BufferImageTakesNoHostPointerFlag) {
  cl_mem buf = buffer(0, 64);
  uint8_t host[64];
  cl_image_desc d = ozImageDesc(CL_MEM_OBJECT_IMAGE1D_BUFFER, 16, 0, 0, 0, 0, 0, buf);
  // Any one of the three is refused, not only all three together.
  EXPECT_EQ(refuse(CL_MEM_ALLOC_HOST_PTR, &kYuv, &d), CL_INVALID_VALUE);
  // A real host pointer is passed with the copy and use flags; otherwise the refusal could come
  // from the missing pointer, which has the same code.
  EXPECT_EQ(refuse(CL_MEM_COPY_HOST_PTR, &kYuv, &d, host), CL_INVALID_VALUE);
  EXPECT_EQ(refuse(CL_MEM_USE_HOST_PTR, &kYuv, &d, host), CL_INVALID_VALUE);
  // The refused creations must not leave a reference on the buffer, or the release below would not
  // be its last.
  EXPECT_EQ(memInfo<cl_uint>(buf, CL_MEM_REFERENCE_COUNT), 1u);
  EXPECT_EQ(clReleaseMemObject(buf), CL_SUCCESS);
}

// ---- On a device that reports image limits ---------------------------------------------------

class ImagesWithLimits : public Images {
 protected:
  // Writes the limits into the device record after the base set-up. The values are small so that
  // the tests can step just past them: depth 65 against 64, array size 9 against 8, buffer image
  // width 5000 against 4096. A plain 1-D image is held to the 2-D width, so 1024 passes and 1025
  // does not.
  void SetUp() override {
    Images::SetUp();
    _cl_device* d = rtDeviceRecord()->info;
    d->image2d_max_width = d->image2d_max_height = 1024;
    d->image3d_max_width = d->image3d_max_height = d->image3d_max_depth = 64;
    d->image_max_buffer_size = 4096;
    d->image_max_array_size = 8;
  }
};

TEST_F(ImagesWithLimits, DescriptorRules) {
  // Its size does not matter: no image is created from it, and the cases differ only in whether
  // the pointer is null.
  uint8_t host[8];
  cl_mem buf = buffer(0, 64);
  struct Case {
    cl_image_desc d;
    bool with_host;
    // Bytes per pixel; 0 is refused. With 4, a row of 16 pixels needs 64 bytes: pitch 66 is no
    // multiple of 4, and 60 is one but too short. A slice of 16 such rows needs 1024: 960 is 15
    // whole rows, and 2112 is enough for rows of 128 but amounts to 16.5 of them. With row pitch 0
    // the 64 is used. In a 1-D array a slice is a single row, so 64 suffices.
    size_t elem;
    bool valid;
  } cases[] = {
      {ozImageDesc(CL_MEM_OBJECT_IMAGE2D, 16, 16), false, 4, true},
      {ozImageDesc(CL_MEM_OBJECT_IMAGE2D, 16, 16), false, 0, false},
      {ozImageDesc(CL_MEM_OBJECT_IMAGE2D, 2048, 16), false, 4, false},
      {ozImageDesc(CL_MEM_OBJECT_IMAGE3D, 16, 16, 0), false, 4, false},
      {ozImageDesc(CL_MEM_OBJECT_IMAGE3D, 16, 16, 65), false, 4, false},
      {ozImageDesc(CL_MEM_OBJECT_IMAGE3D, 16, 16, 4), false, 4, true},
      {ozImageDesc(CL_MEM_OBJECT_IMAGE1D, 1024), false, 4, true},
      {ozImageDesc(CL_MEM_OBJECT_IMAGE1D, 1025), false, 4, false},
      {ozImageDesc(CL_MEM_OBJECT_IMAGE1D_BUFFER, 16), false, 4, false},  // needs a buffer
      {ozImageDesc(CL_MEM_OBJECT_IMAGE1D_BUFFER, 16, 0, 0, 0, 0, 0, buf), false, 4, true},
      {ozImageDesc(CL_MEM_OBJECT_IMAGE1D_BUFFER, 5000, 0, 0, 0, 0, 0, buf), false, 4, false},
      {ozImageDesc(CL_MEM_OBJECT_IMAGE2D, 16, 16, 0, 0, 0, 0, buf), false, 4, false},  // a buffer on a 2-D image
      {ozImageDesc(CL_MEM_OBJECT_IMAGE2D_ARRAY, 16, 16, 0, 0), false, 4, false},
      {ozImageDesc(CL_MEM_OBJECT_IMAGE2D_ARRAY, 16, 16, 0, 9), false, 4, false},
      {ozImageDesc(CL_MEM_OBJECT_IMAGE1D_ARRAY, 16, 0, 0, 8), false, 4, true},
      // Pitches.
      {ozImageDesc(CL_MEM_OBJECT_IMAGE2D, 16, 16, 0, 0, 66), true, 4, false},  // not a multiple of the element
      {ozImageDesc(CL_MEM_OBJECT_IMAGE2D, 16, 16, 0, 0, 60), true, 4, false},  // below the row bytes
      {ozImageDesc(CL_MEM_OBJECT_IMAGE2D, 16, 16, 0, 0, 64), true, 4, true},
      {ozImageDesc(CL_MEM_OBJECT_IMAGE2D, 16, 16, 0, 0, 64), false, 4, false},  // a row pitch needs a host pointer
      {ozImageDesc(CL_MEM_OBJECT_IMAGE2D, 16, 16, 0, 0, 0, 1024), true, 4, false},  // no slice pitch on 2-D
      {ozImageDesc(CL_MEM_OBJECT_IMAGE3D, 16, 16, 2, 0, 64, 1024), false, 4, false},  // slice pitch needs a host pointer
      {ozImageDesc(CL_MEM_OBJECT_IMAGE3D, 16, 16, 2, 0, 64, 1024), true, 4, true},
      {ozImageDesc(CL_MEM_OBJECT_IMAGE3D, 16, 16, 2, 0, 64, 960), true, 4, false},   // below height x row
      {ozImageDesc(CL_MEM_OBJECT_IMAGE3D, 16, 16, 2, 0, 128, 2112), true, 4, false},  // not a multiple of the row
      {ozImageDesc(CL_MEM_OBJECT_IMAGE3D, 16, 16, 2, 0, 0, 1024), true, 4, true},
      {ozImageDesc(CL_MEM_OBJECT_IMAGE3D, 16, 16, 2, 0, 0, 1000), true, 4, false},
      {ozImageDesc(CL_MEM_OBJECT_IMAGE3D, 16, 16, 2, 0, 0, 960), true, 4, false},  // a multiple, but too small
      {ozImageDesc(CL_MEM_OBJECT_IMAGE1D_ARRAY, 16, 0, 0, 4, 64, 64), true, 4, true},
      {ozImageDesc(CL_MEM_OBJECT_IMAGE1D_ARRAY, 16, 0, 0, 4, 64, 32), true, 4, false},
  };
  for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    cl_image_desc d = cases[i].d;
    // Calls the validation directly, without a format or flags, so a refusal can only come from
    // the descriptor, the host pointer or the element size.
    EXPECT_EQ(rtValidImageDesc(&d, cases[i].with_host ? host : nullptr, cases[i].elem, device_), cases[i].valid)
        << i;
  }
  // Same shape as the first valid case, so the one changed field is the cause of the refusal. The
  // mip count goes back to 0 before the sample count is set, to test each alone.
  cl_image_desc mip = ozImageDesc(CL_MEM_OBJECT_IMAGE2D, 16, 16);
  mip.num_mip_levels = 1;
  EXPECT_FALSE(rtValidImageDesc(&mip, nullptr, 4, device_));
  mip.num_mip_levels = 0;
  mip.num_samples = 2;
  EXPECT_FALSE(rtValidImageDesc(&mip, nullptr, 4, device_));
  EXPECT_EQ(clReleaseMemObject(buf), CL_SUCCESS);
}

TEST_F(ImagesWithLimits, CopiedHostDataLandsInTheDeviceLayout) {
  // A 3-D image of 3 x 2 x 2 RGBA8 pixels, rows of 12 bytes in the application's data.
  std::vector<uint8_t> host(12 * 2 * 2);
  // Values 1 to 48, all different and none zero, so a misplaced row or one left at zero cannot
  // match.
  for (size_t i = 0; i < host.size(); ++i) host[i] = static_cast<uint8_t>(i + 1);
  cl_int err = 1;
  // Both pitches are 0, so the host data is read as tightly packed: 3 x 4 = 12 bytes a row and 24
  // a slice.
  cl_mem m = clCreateImage3D(ctx_, CL_MEM_COPY_HOST_PTR, &kRgba8, 3, 2, 2, 0, 0, host.data(), &err);
  ASSERT_EQ(err, CL_SUCCESS);
  made_.push_back(m);
  // Rows are 16 bytes on the device; the answered pitches follow the copy.
  EXPECT_EQ(info<size_t>(m, CL_IMAGE_ROW_PITCH), 16u);
  // Two rows of 16 bytes, and two such slices make the 64 bytes of the size below.
  EXPECT_EQ(info<size_t>(m, CL_IMAGE_SLICE_PITCH), 32u);
  EXPECT_EQ(memInfo<size_t>(m, CL_MEM_SIZE), 64u);
  // Compares the 12 pixel bytes of each row and leaves out the 4 bytes of padding. For z = 1 and y
  // = 1, device offset 48 must hold the bytes from host offset 36.
  const uint8_t* dev = static_cast<const uint8_t*>(record(m)->dev_mem);
  for (size_t z = 0; z < 2; ++z)
    for (size_t y = 0; y < 2; ++y)
      EXPECT_EQ(memcmp(dev + z * 32 + y * 16, &host[z * 24 + y * 12], 12), 0) << z << " " << y;

  // A 2-D image made through clCreateImage2D passes its row pitch on.
  std::vector<uint8_t> host2(32 * 4);
  // A packed row would be 4 x 4 = 16 bytes. The pitch of 32 must survive, or later rows would be
  // read from the wrong place; the size is then 4 x 32 = 128, exactly the vector's length.
  cl_mem u = clCreateImage2D(ctx_, CL_MEM_USE_HOST_PTR, &kRgba8, 4, 4, 32, host2.data(), &err);
  ASSERT_EQ(err, CL_SUCCESS);
  made_.push_back(u);
  EXPECT_EQ(info<size_t>(u, CL_IMAGE_ROW_PITCH), 32u);
  EXPECT_EQ(memInfo<size_t>(u, CL_MEM_SIZE), 128u);
}

}  // namespace
