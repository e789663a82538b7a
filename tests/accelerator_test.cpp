// Accelerators and parameter maps: validity by kind, retain and release, and the final release
// leaving the context.
#include <gtest/gtest.h>

#include "batch_env.h"
#include "log_capture.h"

namespace {

// Checks the reference counting and kind checks of accelerators and parameter maps against the
// context they are made in. The tests create objects on ctx_, drive them through the retain and
// release calls, and watch three things: the returned code, whether the handle is still valid, and
// how many references and attachments the context holds. The last test breaks the link to the
// context first, to see how a release copes.
class Accelerators : public OzContextTest {};

// Null gives the error code of the kind that was asked for, while the lookup answers with a null
// pointer.
TEST_F(Accelerators, NullIsRefusedByKind) {
  EXPECT_EQ(rtRetainAccelerator(nullptr), CL_INVALID_ACCELERATOR_ZRV);
  EXPECT_EQ(rtReleaseAccelerator(nullptr), CL_INVALID_ACCELERATOR_ZRV);
  EXPECT_EQ(rtRetainParamMap(nullptr), CL_INVALID_PARAM_MAP_ZRV);
  EXPECT_EQ(rtReleaseParamMap(nullptr), CL_INVALID_PARAM_MAP_ZRV);
  EXPECT_EQ(rtGetValidParamMapObj(nullptr, HDL_TYPE_PARAM_MAP), nullptr);
}

// Each kind is found only as itself: an accelerator is no parameter map, and no other object
// passes for either.
TEST_F(Accelerators, ValidityTestsTheKind) {
  void* acc = ozMakeAccelerator(ctx_);
  void* map = ozMakeParamMap(ctx_, {});
  EXPECT_NE(rtGetValidParamMapObj(acc, HDL_TYPE_ACCELERATOR), nullptr);
  EXPECT_EQ(rtGetValidParamMapObj(acc, HDL_TYPE_PARAM_MAP), nullptr);
  EXPECT_NE(rtGetValidParamMapObj(map, HDL_TYPE_PARAM_MAP), nullptr);
  EXPECT_EQ(rtGetValidParamMapObj(map, HDL_TYPE_ACCELERATOR), nullptr);
  EXPECT_EQ(rtGetValidParamMapObj(ctx_, HDL_TYPE_ACCELERATOR), nullptr);
  // A call for the wrong kind is refused with the code of the kind it expected, not of the object
  // it was given. Both objects must survive this, as the matching releases below still succeed.
  EXPECT_EQ(rtRetainParamMap(acc), CL_INVALID_PARAM_MAP_ZRV);
  EXPECT_EQ(rtReleaseAccelerator(map), CL_INVALID_ACCELERATOR_ZRV);
  EXPECT_EQ(rtReleaseAccelerator(acc), CL_SUCCESS);
  EXPECT_EQ(rtReleaseParamMap(map), CL_SUCCESS);
}

TEST_F(Accelerators, RetainTwiceReleaseThreeTimes) {
  cl_int err = 1;
  cl_mem m = clCreateBuffer(ctx_, CL_MEM_READ_WRITE, 16, nullptr, &err);
  ASSERT_EQ(err, CL_SUCCESS);
  void* acc = ozMakeAccelerator(ctx_);
  void* map = ozMakeParamMap(ctx_, {m});
  // One reference is the context's own; the buffer, the accelerator and the map add one each.
  EXPECT_EQ(contextRefs(), 4u);
  const uint32_t attached = rtContextAttachedCount(ctx_);
  for (auto kind : {std::make_pair(acc, HDL_TYPE_ACCELERATOR), std::make_pair(map, HDL_TYPE_PARAM_MAP)}) {
    // Both kinds go through the same steps, with the functions chosen to match the object.
    auto retain = kind.second == HDL_TYPE_ACCELERATOR ? rtRetainAccelerator : rtRetainParamMap;
    auto release = kind.second == HDL_TYPE_ACCELERATOR ? rtReleaseAccelerator : rtReleaseParamMap;
    EXPECT_EQ(retain(kind.first), CL_SUCCESS);
    EXPECT_EQ(retain(kind.first), CL_SUCCESS);
    EXPECT_EQ(release(kind.first), CL_SUCCESS);
    EXPECT_EQ(release(kind.first), CL_SUCCESS);
    EXPECT_NE(rtGetValidParamMapObj(kind.first, kind.second), nullptr);
    // Taken before the last release, since the object can't be asked for its handle afterwards.
    // The count goes from 1 up to 3 and back to 1, so the third release is the final one.
    const uint64_t handle = rtHandleOf(kind.first);
    EXPECT_EQ(release(kind.first), CL_SUCCESS);
    EXPECT_FALSE(rtIsHandleValid(handle));
  }
  // The accelerator and the map have each detached, and the remaining 2 references are the
  // context's own and the buffer's.
  EXPECT_EQ(rtContextAttachedCount(ctx_), attached - 2);
  EXPECT_EQ(contextRefs(), 2u);
  // The map's entries are its creator's: the buffer is untouched.
  EXPECT_EQ(ozMemInfo<cl_uint>(m, CL_MEM_REFERENCE_COUNT), 1u);
  EXPECT_EQ(clReleaseMemObject(m), CL_SUCCESS);
}

// A final release whose context removal fails still frees the record and reports -800 / -801.
TEST_F(Accelerators, FailedContextRemovalIsReported) {
  void* acc = ozMakeAccelerator(ctx_);
  // Detaching by hand makes the removal inside the final release fail.
  ASSERT_EQ(rtContextRemoveAccelerator(ctx_, acc), CL_SUCCESS);
  const uint64_t handle = rtHandleOf(acc);
  LogCapture log;
  EXPECT_EQ(rtReleaseAccelerator(acc), CL_INVALID_ACCELERATOR_ZRV);
  EXPECT_TRUE(log.has("[RT_ERROR][_rtDestroyAccelerator] rtContextRemoveAccelerator return fail \n")) << log.dump();
  EXPECT_TRUE(log.has("[RT_ERROR][_rtDestroyAccelerator] _rtDestroyAccelerator returned fail CL_INVALID_VALUE \n"))
      << log.dump();
  // Despite the error code the handle is gone and the context has its reference back, so the
  // caller must not release again.
  EXPECT_FALSE(rtIsHandleValid(handle));
  EXPECT_EQ(contextRefs(), 1u);
}

}  // namespace
