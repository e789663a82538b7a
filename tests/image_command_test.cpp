// Image commands through the exported API: each command's checks in their order, then the
// refusal of a device without image support. The images are buffer records given an image
// layout for the test (the device's zero limits let no standard image be created).
#include <gtest/gtest.h>

#include <stdint.h>

#include <functional>
#include <memory>
#include <vector>

#include <CL/cl.h>
#include <CL/cl_ext_zrv.h>

#include "enqueue_test_env.h"
#include "log_capture.h"
#include "rt_enqueue.h"
#include "rt_image.h"
#include "rt_mem.h"

namespace {

// Drives the exported image commands through their refusals in the order the checks are made, then
// calls the size, bound and overlap checks directly. The fixture turns plain buffer records into
// images by setting their type and layout, and turns them back before they are released. A command
// test builds a list of deferred calls that fail at later and later checks, and expectInOrder runs
// them one after another. The last call passes the argument checks and must produce this log line,
// which the earlier ones must not.
const char kNoSupport[] = "[RT_ERROR][_rtImageSupport] the device does not support images\n";

class ImageCommands : public enqueue_test::QueueEnv {
 protected:
  // The records only borrow their layouts, which layouts_ owns. An image released with img_info
  // still set would leave the runtime handling memory it did not allocate, so the base class's
  // TearDown has to run last.
  void TearDown() override {
    // Back to plain buffers before they are released.
    for (size_t i = 0; i < faked_.size(); ++i) {
      _rt_mem* m = rtMemRecord(faked_[i]);
      m->obj_type = CL_MEM_OBJECT_BUFFER;
      m->img_info = nullptr;
    }
    enqueue_test::QueueEnv::TearDown();
  }
  // A 1-D buffer image of 16 four-byte pixels over a buffer of its own.
  cl_mem image(cl_mem_flags flags = 0, cl_context c = nullptr, uint32_t type = CL_MEM_OBJECT_IMAGE1D_BUFFER) {
    // Both buffers belong to the same context, so an image made for another context is foreign as
    // a whole. 16 pixels of 4 bytes fill the 64 bytes exactly.
    cl_mem backing = buffer(0, 64, nullptr, c);
    cl_mem img = buffer(flags, 64, nullptr, c);
    // The braces zero the layout, so both pitches start at 0 and a test sets only the ones it
    // wants to check.
    layouts_.emplace_back(new _cl_img_info{});
    _cl_img_info* l = layouts_.back().get();
    l->width = 16;
    l->element_size = 4;
    l->buffer = backing;
    if (type != CL_MEM_OBJECT_IMAGE1D_BUFFER) l->width = 0;  // within the device's zero limits
    _rt_mem* m = rtMemRecord(img);
    m->obj_type = type;
    m->img_info = l;
    faked_.push_back(img);
    return img;
  }
  std::vector<std::unique_ptr<_cl_img_info>> layouts_;
  std::vector<cl_mem> faked_;
  size_t origin_[3] = {0, 0, 0};
  size_t region_[3] = {16, 1, 1};
  uint8_t host_[64] = {};
};

// Runs the calls in order; each must give its code, the last with the no-support line.
void expectInOrder(const std::vector<std::pair<cl_int, std::function<cl_int()>>>& steps) {
  for (size_t i = 0; i < steps.size(); ++i) {
    // A new capture for each step means that a line found in it was logged by that call and not by
    // an earlier one.
    LogCapture log(0x1);
    EXPECT_EQ(steps[i].second(), steps[i].first) << "step " << i;
    // Some lists hold CL_INVALID_OPERATION more than once, for denied host access and for the
    // missing image support. The log line is what tells the two apart, so it is required in the
    // last step and forbidden before it.
    EXPECT_EQ(log.has(kNoSupport), i + 1 == steps.size()) << "step " << i << "\n" << log.dump();
  }
}

TEST_F(ImageCommands, ReadImage) {
  cl_mem img = image(), denied = image(CL_MEM_HOST_WRITE_ONLY), plain = buffer(0, 64);
  cl_mem foreign = image(0, makeContext());
  cl_event none = nullptr;
  auto rd = [&](cl_command_queue q, cl_mem m, cl_uint n, const cl_event* list) {
    // The calls run later, inside expectInOrder, when the parameters of rd are gone, so they are
    // captured by value. The wait list is still a pointer, and the event it points to must outlive
    // the steps.
    return [=, this] { return clEnqueueReadImage(q, m, CL_TRUE, origin_, region_, 0, 0, (void*)host_, n, list, nullptr); };
  };
  // The third call has two faults, a plain buffer and a wait list with a null event. It must give
  // CL_INVALID_VALUE, which shows that a read looks at the image before the wait list.
  expectInOrder({{CL_INVALID_COMMAND_QUEUE, rd(nullptr, img, 0, nullptr)},
                 {CL_INVALID_MEM_OBJECT, rd(queue_, nullptr, 0, nullptr)},
                 {CL_INVALID_VALUE, rd(queue_, plain, 1, &none)},
                 {CL_INVALID_EVENT_WAIT_LIST, rd(queue_, img, 1, &none)},
                 {CL_INVALID_CONTEXT, rd(queue_, foreign, 0, nullptr)},
                 {CL_INVALID_OPERATION, rd(queue_, denied, 0, nullptr)},
                 {CL_INVALID_OPERATION, rd(queue_, img, 0, nullptr)}});
}

TEST_F(ImageCommands, WriteImageChecksTheWaitListBeforeTheSize) {
  cl_mem img = image(), denied = image(CL_MEM_HOST_READ_ONLY), plain = buffer(0, 64);
  cl_mem foreign = image(0, makeContext());
  cl_event none = nullptr;
  auto wr = [&](cl_command_queue q, cl_mem m, cl_uint n, const cl_event* list) {
    return [=, this] { return clEnqueueWriteImage(q, m, CL_TRUE, origin_, region_, 0, 0, host_, n, list, nullptr); };
  };
  // The plain buffer is tried twice. With the bad wait list the list is reported, and without it
  // CL_INVALID_VALUE comes through, so a write checks these two in the opposite order to a read.
  expectInOrder({{CL_INVALID_COMMAND_QUEUE, wr(nullptr, img, 0, nullptr)},
                 {CL_INVALID_MEM_OBJECT, wr(queue_, nullptr, 0, nullptr)},
                 {CL_INVALID_EVENT_WAIT_LIST, wr(queue_, plain, 1, &none)},
                 {CL_INVALID_VALUE, wr(queue_, plain, 0, nullptr)},
                 {CL_INVALID_CONTEXT, wr(queue_, foreign, 0, nullptr)},
                 {CL_INVALID_OPERATION, wr(queue_, denied, 0, nullptr)},
                 {CL_INVALID_OPERATION, wr(queue_, img, 0, nullptr)}});
}

TEST_F(ImageCommands, CopyImage) {
  cl_mem a = image(), b = image(), foreign = image(0, makeContext());
  auto cp = [&](cl_command_queue q, cl_mem s, cl_mem d) {
    return [=, this] { return clEnqueueCopyImage(q, s, d, origin_, origin_, region_, 0, nullptr, nullptr); };
  };
  // A null handle is tried on either side, as each of the two images has to be checked for itself.
  expectInOrder({{CL_INVALID_COMMAND_QUEUE, cp(nullptr, a, b)},
                 {CL_INVALID_MEM_OBJECT, cp(queue_, a, nullptr)},
                 {CL_INVALID_MEM_OBJECT, cp(queue_, nullptr, b)},
                 {CL_INVALID_CONTEXT, cp(queue_, a, foreign)},
                 {CL_INVALID_OPERATION, cp(queue_, a, b)}});
}

TEST_F(ImageCommands, CopyBetweenImageAndBuffer) {
  cl_mem img = image(), buf = buffer(0, 256), foreign = image(0, makeContext());
  // One pixel more than the 16 of the image. It would need 17 * 4 = 68 bytes, well within the
  // 256-byte buffer, so the refusal can only come from the image's bounds.
  size_t wide[3] = {17, 1, 1};
  auto toBuf = [&](cl_command_queue q, cl_mem i, cl_mem b, const size_t* r) {
    return [=, this] { return clEnqueueCopyImageToBuffer(q, i, b, origin_, r, 0, 0, nullptr, nullptr); };
  };
  auto toImg = [&](cl_command_queue q, cl_mem b, cl_mem i, const size_t* r) {
    return [=, this] { return clEnqueueCopyBufferToImage(q, b, i, 0, origin_, r, 0, nullptr, nullptr); };
  };
  expectInOrder({{CL_INVALID_COMMAND_QUEUE, toBuf(nullptr, img, buf, region_)},
                 {CL_INVALID_MEM_OBJECT, toBuf(queue_, img, nullptr, region_)},
                 {CL_INVALID_CONTEXT, toBuf(queue_, foreign, buf, region_)},
                 {CL_INVALID_VALUE, toBuf(queue_, img, buf, wide)},
                 {CL_INVALID_OPERATION, toBuf(queue_, img, buf, region_)}});
  // The same five checks with source and destination exchanged: the context and region faults
  // still sit on the image, which is now the destination.
  expectInOrder({{CL_INVALID_COMMAND_QUEUE, toImg(nullptr, buf, img, region_)},
                 {CL_INVALID_MEM_OBJECT, toImg(queue_, nullptr, img, region_)},
                 {CL_INVALID_CONTEXT, toImg(queue_, buf, foreign, region_)},
                 {CL_INVALID_VALUE, toImg(queue_, buf, img, wide)},
                 {CL_INVALID_OPERATION, toImg(queue_, buf, img, region_)}});
}

TEST_F(ImageCommands, MapImageReportsThroughErrcodeAndReturnsNull) {
  cl_mem img = image(), rd_denied = image(CL_MEM_HOST_WRITE_ONLY), wr_denied = image(CL_MEM_HOST_READ_ONLY);
  cl_mem tcm = image(CL_MEM_ALLOC_ON_IKU_TCM_ZRV);
  cl_mem array = image(0, nullptr, CL_MEM_OBJECT_IMAGE2D_ARRAY);
  size_t row = 0, slice = 0;
  auto map = [&](cl_command_queue q, cl_mem m, cl_map_flags f, const size_t* o, size_t* s) {
    // The row pitch is an output, so it is captured by reference; a by-value capture would be
    // const inside the lambda and its address could not be passed as writable.
    return [=, &row, this] {
      // 1 is not an OpenCL error code, so a call that never stored a result would show up in the
      // comparison.
      cl_int err = 1;
      void* p = clEnqueueMapImage(q, m, CL_TRUE, f, o, region_, &row, s, 0, nullptr, nullptr, &err);
      EXPECT_EQ(p, nullptr);
      return err;
    };
  };
  // rd_denied is first mapped with a null origin, so the origin is seen to be checked before host
  // access. The TCM image is refused even with no map flags. A null slice pitch pointer is an
  // error for the array but not for the 1-D buffer image, which gets as far as the support check.
  expectInOrder({{CL_INVALID_COMMAND_QUEUE, map(nullptr, img, CL_MAP_READ, origin_, &slice)},
                 {CL_INVALID_MEM_OBJECT, map(queue_, nullptr, CL_MAP_READ, origin_, &slice)},
                 {CL_INVALID_VALUE, map(queue_, rd_denied, CL_MAP_READ, nullptr, &slice)},
                 {CL_INVALID_OPERATION, map(queue_, rd_denied, CL_MAP_READ, origin_, &slice)},
                 {CL_INVALID_OPERATION, map(queue_, wr_denied, CL_MAP_WRITE, origin_, &slice)},
                 {CL_INVALID_OPERATION, map(queue_, tcm, 0, origin_, &slice)},
                 {CL_INVALID_VALUE, map(queue_, array, CL_MAP_READ, origin_, nullptr)},
                 {CL_INVALID_OPERATION, map(queue_, img, CL_MAP_READ, origin_, nullptr)}});
}

TEST_F(ImageCommands, FillImageChecksTheColourFirst) {
  cl_mem img = image(), plain = buffer(0, 64), foreign = image(0, makeContext());
  float colour[4] = {1, 2, 3, 4};
  auto fill = [&](cl_command_queue q, cl_mem m, const void* c) {
    return [=, this] { return clEnqueueFillImage(q, m, c, origin_, region_, 0, nullptr, nullptr); };
  };
  // With colour, image and queue all null, only the colour check can explain CL_INVALID_VALUE,
  // since a null queue alone gives CL_INVALID_COMMAND_QUEUE in the next step.
  expectInOrder({{CL_INVALID_VALUE, fill(nullptr, nullptr, nullptr)},
                 {CL_INVALID_COMMAND_QUEUE, fill(nullptr, img, colour)},
                 {CL_INVALID_MEM_OBJECT, fill(queue_, nullptr, colour)},
                 {CL_INVALID_CONTEXT, fill(queue_, foreign, colour)},
                 {CL_INVALID_VALUE, fill(queue_, plain, colour)},
                 {CL_INVALID_OPERATION, fill(queue_, img, colour)}});
}

// ---- The image checks themselves ---------------------------------------------------------------

TEST_F(ImageCommands, SizeCheckFollowsTheTypeAndThePitchRules) {
  cl_mem img = image();
  // The pointer leads to the live layout, so each change takes effect at the next check. A value
  // is put back before the next one is broken, which leaves a single fault at a time.
  _cl_img_info* l = rtMemRecord(img)->img_info;
  EXPECT_EQ(rtCheckImageSize(img, queue_), CL_SUCCESS);
  l->width = 65;  // more than the 64 bytes of its buffer
  EXPECT_EQ(rtCheckImageSize(img, queue_), CL_INVALID_VALUE);
  l->width = 16;
  l->host_row_pitch = 6;  // not a multiple of the element size
  EXPECT_EQ(rtCheckImageSize(img, queue_), CL_INVALID_VALUE);
  // 64 is 16 pixels of 4 bytes and therefore a valid row pitch, which leaves the slice pitch as
  // the only thing to refuse.
  l->host_row_pitch = 64;
  l->host_slice_pitch = 128;  // a slice pitch on a 1-D buffer image
  EXPECT_EQ(rtCheckImageSize(img, queue_), CL_INVALID_VALUE);
  l->host_slice_pitch = 0;
  EXPECT_EQ(rtCheckImageSize(nullptr, queue_), CL_INVALID_MEM_OBJECT);
  EXPECT_EQ(rtCheckImageSize(img, nullptr), CL_INVALID_COMMAND_QUEUE);
  // A 2-D image of one pixel exceeds the device's zero limits.
  cl_mem two_d = image(0, nullptr, CL_MEM_OBJECT_IMAGE2D);
  rtMemRecord(two_d)->img_info->width = 1;
  EXPECT_EQ(rtCheckImageSize(two_d, queue_), CL_INVALID_IMAGE_SIZE);
}

TEST_F(ImageCommands, BoundCheckUsesTheStoredPitches) {
  cl_mem img = image(0, nullptr, CL_MEM_OBJECT_IMAGE2D);
  _cl_img_info* l = rtMemRecord(img)->img_info;
  l->width = 8;
  l->height = 4;
  // The row pitch gives 64 / 4 = 16 pixels although the width is 8, so a region 16 wide is
  // accepted and one of 17 is not.
  l->host_row_pitch = 64;  // 16 pixels per row
  size_t o[3] = {0, 0, 0};
  size_t fits[3] = {16, 4, 1}, wide[3] = {17, 1, 1}, tall[3] = {1, 5, 1}, wraps[3] = {SIZE_MAX, 1, 1};
  EXPECT_EQ(rtCheckImageBound(img, o, fits), CL_SUCCESS);
  EXPECT_EQ(rtCheckImageBound(img, o, wide), CL_INVALID_VALUE);
  EXPECT_EQ(rtCheckImageBound(img, o, tall), CL_INVALID_VALUE);
  // 1 + SIZE_MAX wraps to 0, so a check that compared the plain sum with the row length would let
  // this region through.
  size_t o1[3] = {1, 0, 0};
  EXPECT_EQ(rtCheckImageBound(img, o1, wraps), CL_INVALID_VALUE);
  // 128 / 64 leaves two rows in a slice, so three rows are refused even though the height is still
  // 4.
  l->host_slice_pitch = 128;  // two rows per slice now
  size_t three[3] = {1, 3, 1};
  EXPECT_EQ(rtCheckImageBound(img, o, three), CL_INVALID_VALUE);
}

TEST(ImageRegions, OverlapAndOperationValues) {
  size_t r[3] = {5, 5, 1};
  // The function answers true for regions that stay apart. With 5 x 5 regions, far starts at x =
  // 10, past the end of a; near starts at (2, 2) and shares pixels with it; below starts at y = 5,
  // the first row after a, and so counts as apart.
  size_t a[3] = {0, 0, 0}, far[3] = {10, 0, 0}, near[3] = {2, 2, 0}, below[3] = {0, 5, 0};
  EXPECT_TRUE(rtIsImageOverLap(CL_MEM_OBJECT_IMAGE2D, a, far, r));
  EXPECT_FALSE(rtIsImageOverLap(CL_MEM_OBJECT_IMAGE2D, a, near, r));
  EXPECT_TRUE(rtIsImageOverLap(CL_MEM_OBJECT_IMAGE2D, a, below, r));
  // SIZE_MAX + 5 wraps to 4, which must not make the far region look as if it reached back to the
  // first one.
  size_t huge[3] = {SIZE_MAX, 0, 0};
  EXPECT_TRUE(rtIsImageOverLap(CL_MEM_OBJECT_IMAGE1D, a, huge, r));
  // Eight elements of 4 bytes make rows of 32 bytes, so a row pitch of 31 is too short. The 1-D
  // array takes a slice pitch equal to its row pitch but not one of 64, and the 2-D image takes no
  // slice pitch.
  size_t o[3] = {0, 0, 0}, r1a[3] = {8, 2, 1};
  EXPECT_EQ(rtCheckImageOperationValue(CL_MEM_OBJECT_IMAGE1D_ARRAY, 4, o, r1a, 32, 64), CL_INVALID_VALUE);
  EXPECT_EQ(rtCheckImageOperationValue(CL_MEM_OBJECT_IMAGE1D_ARRAY, 4, o, r1a, 32, 32), CL_SUCCESS);
  EXPECT_EQ(rtCheckImageOperationValue(CL_MEM_OBJECT_IMAGE2D, 4, o, r1a, 31, 0), CL_INVALID_VALUE);
  EXPECT_EQ(rtCheckImageOperationValue(CL_MEM_OBJECT_IMAGE2D, 4, o, r1a, 0, 64), CL_INVALID_VALUE);
}

}  // namespace
