// HSE property settings whose allocations fail: the call reports -30 and the event keeps the
// property it had, arrays included, instead of a record whose arrays are gone.
#include <gtest/gtest.h>

#include <vector>

#include "cl_fixture.h"
#include "log_capture.h"
#include "rt_alloc_failure.h"
#include "rt_event.h"
#include "rt_hse.h"
#include "runtime_env.h"

namespace {

// Makes a chosen runtime allocation fail while an event property is being set, then checks what
// the event still holds. ozFailRtAlloc(n) picks the nth allocation from that point, and
// ozDisarmRtAlloc ends the failure before anything else runs. The fixture gives each test a user
// event of its own, on the context made by its base class.
class HseAlloc : public OzContextTest {
 protected:
  void SetUp() override {
    ozTestEnsureRuntime();
    OzContextTest::SetUp();
    // Starts as a value other than CL_SUCCESS, so the check proves that the call wrote it.
    cl_int err = 1;
    ev_ = clCreateUserEvent(ctx_, &err);
    ASSERT_EQ(err, CL_SUCCESS);
  }
  void TearDown() override {
    // Disarmed first, in case a test stopped early with a failure still set, which could hit the
    // clean-up calls below.
    ozDisarmRtAlloc();
    EXPECT_EQ(clReleaseEvent(ev_), CL_SUCCESS);
    OzContextTest::TearDown();
  }
  std::vector<cl_uint> waitVids() {
    cl_event_wait_properties_zrv p{};
    EXPECT_EQ(clGetEventInfo(ev_, CL_EVENT_PROPERTY_WAIT_ZRV, sizeof p, &p, nullptr), CL_SUCCESS);
    // Copied out, so the result does not depend on the array p.vid points to once the property is
    // changed again.
    return std::vector<cl_uint>(p.vid, p.vid + p.num_wait);
  }
  cl_event ev_ = nullptr;
};

}  // namespace

TEST_F(HseAlloc, FailedUpdateKeepsTheOldArrays) {
  cl_uint ready[2] = {1, 1}, vid[2] = {3, 4};
  cl_event_wait_properties_zrv first{2, ready, vid};
  ASSERT_EQ(clSetEventPropertyZRV(ctx_, &ev_, CL_EVENT_PROPERTY_WAIT_ZRV, &first), CL_SUCCESS);
  _rt_event_hse_property* rec = rtGetEventRecord(ev_)->properties.wait_property;
  cl_uint r3[3] = {0, 0, 0}, v3[3] = {7, 8, 9};
  cl_event_wait_properties_zrv update{3, r3, v3};
  // An update makes its two arrays; either may fail.
  for (uint64_t fail_at : {1u, 2u}) {
    LogCapture log;
    ozFailRtAlloc(fail_at);
    EXPECT_EQ(clSetEventPropertyZRV(ctx_, &ev_, CL_EVENT_PROPERTY_WAIT_ZRV, &update), CL_INVALID_VALUE);
    ozDisarmRtAlloc();
    EXPECT_TRUE(log.has("[RT_ERROR][_rtSetEventWaitPropertyZRV] cannot create cl_event_wait_properties_zrv\n"))
        << log.dump();
    EXPECT_EQ(rtGetEventRecord(ev_)->properties.wait_property, rec);
    EXPECT_EQ(waitVids(), (std::vector<cl_uint>{3, 4}));
  }
  // The same update now succeeds, so the refusals above came from the failed allocations and not
  // from its arguments.
  ASSERT_EQ(clSetEventPropertyZRV(ctx_, &ev_, CL_EVENT_PROPERTY_WAIT_ZRV, &update), CL_SUCCESS);
  EXPECT_EQ(waitVids(), (std::vector<cl_uint>{7, 8, 9}));
}

TEST_F(HseAlloc, FailedFirstSettingLeavesNoRecord) {
  cl_uint ready = 0, vid = 5;
  cl_event_wake_properties_zrv wake{1, &ready, &vid};
  // A first setting can fail at three points, one more than an update, which keeps its existing
  // record.
  for (uint64_t fail_at : {1u, 2u, 3u}) {
    ozFailRtAlloc(fail_at);
    EXPECT_EQ(clSetEventPropertyZRV(ctx_, &ev_, CL_EVENT_PROPERTY_WAKE_ZRV, &wake), CL_INVALID_VALUE) << fail_at;
    ozDisarmRtAlloc();
    // With no record left behind, the next round is again a first setting.
    EXPECT_EQ(rtGetEventRecord(ev_)->properties.wake_property, nullptr);
  }
}
