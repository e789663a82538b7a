// Samplers through the exported API: creation and its checks, the parameter answers, reference
// counting, wrong kinds of object, and the context reference a sampler holds.
#include <gtest/gtest.h>

#include <CL/cl.h>
#include <CL/cl_ext_zrv.h>

#include "log_capture.h"
#include "rt_context.h"
#include "rt_handle.h"
#include "rt_sampler.h"

namespace {

// Drives samplers through the cl* calls and cross-checks the results with rt* probes for handle
// kind, handle validity, attached objects and live contexts. Each test makes its own context with
// makeContext, so a fresh context starts at one reference and nothing attached. Each sampler then
// adds one to both numbers until its last release. The helpers check with EXPECT, so a failed
// setup call is reported but does not stop the test.
cl_device_id device() {
  cl_platform_id p = nullptr;
  EXPECT_EQ(clGetPlatformIDs(1, &p, nullptr), CL_SUCCESS);
  cl_device_id d = nullptr;
  EXPECT_EQ(clGetDeviceIDs(p, CL_DEVICE_TYPE_ALL, 1, &d, nullptr), CL_SUCCESS);
  return d;
}

// The caller owns the single reference returned. err starts at 1, which is neither CL_SUCCESS nor
// a (negative) CL error, so the check also fails if the call leaves it unwritten.
cl_context makeContext() {
  cl_device_id d = device();
  cl_int err = 1;
  cl_context c = clCreateContext(nullptr, 1, &d, nullptr, nullptr, &err);
  EXPECT_EQ(err, CL_SUCCESS);
  return c;
}

// Only for the 4-byte parameters: CL_SAMPLER_CONTEXT needs 8 bytes and would be refused with
// CL_INVALID_VALUE. The all-ones start value keeps an unwritten answer from passing as a small
// count or mode.
cl_uint samplerU32(cl_sampler s, cl_sampler_info param) {
  cl_uint v = 0xFFFFFFFFu;
  size_t size = 0;
  EXPECT_EQ(clGetSamplerInfo(s, param, sizeof(v), &v, &size), CL_SUCCESS);
  EXPECT_EQ(size, sizeof(v));
  return v;
}

// Something must still hold a reference to the context when this is called, be it the application
// or a sampler.
cl_uint contextRefs(cl_context c) {
  cl_uint v = 0;
  EXPECT_EQ(clGetContextInfo(c, CL_CONTEXT_REFERENCE_COUNT, sizeof(v), &v, nullptr), CL_SUCCESS);
  return v;
}

// A registered cell of another kind.
struct FakeObject {
  // First member, so the handle lies at the very address asSampler passes as the object pointer.
  uint64_t handle = 0;
  // The handle is registered for this one byte. It stays 0 unless a call writes to it as if it
  // were a real record.
  char record = 0;
  explicit FakeObject(_hdl_obj_type_ type) { handle = rtAllocateHandle(&record, type); }
  ~FakeObject() {
    // Skips a handle that is already invalid, so it is not released a second time.
    if (rtIsHandleValid(handle)) rtReleaseHandle(handle);
  }
  cl_sampler asSampler() { return reinterpret_cast<cl_sampler>(this); }
};

}  // namespace

// The 7 must come back as 7 and not be folded to CL_TRUE.
TEST(Sampler, StoresAndAnswersTheParametersUnchecked) {
  cl_context c = makeContext();
  cl_int err = 1;
  cl_sampler s = clCreateSampler(c, 7, CL_ADDRESS_CLAMP, CL_FILTER_LINEAR, &err);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(err, CL_SUCCESS);
  EXPECT_EQ(rtGetHandleType(rtHandleOf(s)), HDL_TYPE_SAMPLER);
  EXPECT_EQ(samplerU32(s, CL_SAMPLER_NORMALIZED_COORDS), 7u);
  EXPECT_EQ(samplerU32(s, CL_SAMPLER_ADDRESSING_MODE), cl_uint{CL_ADDRESS_CLAMP});
  EXPECT_EQ(samplerU32(s, CL_SAMPLER_FILTER_MODE), cl_uint{CL_FILTER_LINEAR});
  EXPECT_EQ(samplerU32(s, CL_SAMPLER_REFERENCE_COUNT), 1u);
  cl_context got = nullptr;
  EXPECT_EQ(clGetSamplerInfo(s, CL_SAMPLER_CONTEXT, sizeof(got), &got, nullptr), CL_SUCCESS);
  EXPECT_EQ(got, c);
  EXPECT_EQ(rtContextAttachedCount(c), 1u);
  // One reference from clCreateContext plus one held by the sampler.
  EXPECT_EQ(contextRefs(c), 2u);

  EXPECT_EQ(clReleaseSampler(s), CL_SUCCESS);
  EXPECT_EQ(rtContextAttachedCount(c), 0u);
  EXPECT_EQ(contextRefs(c), 1u);
  EXPECT_EQ(clReleaseContext(c), CL_SUCCESS);
}

// Stepping with ++ relies on the addressing modes being consecutive, 0x1130 to 0x1134; with two
// filters that makes ten samplers.
TEST(Sampler, EveryAddressingAndFilterModeInRangeIsAccepted) {
  cl_context c = makeContext();
  for (cl_addressing_mode a = CL_ADDRESS_NONE; a <= CL_ADDRESS_MIRRORED_REPEAT; ++a) {
    for (cl_filter_mode f : {CL_FILTER_NEAREST, CL_FILTER_LINEAR}) {
      cl_int err = 1;
      cl_sampler s = clCreateSampler(c, CL_FALSE, a, f, &err);
      ASSERT_NE(s, nullptr) << std::hex << a << " " << f;
      EXPECT_EQ(err, CL_SUCCESS);
      EXPECT_EQ(clReleaseSampler(s), CL_SUCCESS);
    }
  }
  EXPECT_EQ(clReleaseContext(c), CL_SUCCESS);
}

// The bad modes lie just outside the accepted ranges: 0x112F and 0x1135 around the addressing
// modes, 0x113F and 0x1142 around the filters 0x1140 and 0x1141.
TEST(Sampler, CreationChecksContextThenModes) {
  cl_context c = makeContext();
  FakeObject not_context(HDL_TYPE_PROGRAM);
  struct Case {
    cl_context context;
    cl_addressing_mode addressing;
    cl_filter_mode filter;
    cl_int code;
  } cases[] = {
      {nullptr, CL_ADDRESS_CLAMP, CL_FILTER_LINEAR, CL_INVALID_CONTEXT},
      {reinterpret_cast<cl_context>(&not_context), CL_ADDRESS_CLAMP, CL_FILTER_LINEAR, CL_INVALID_CONTEXT},
      // The context is checked before the modes.
      {nullptr, 0x1135, 0x1142, CL_INVALID_CONTEXT},
      {c, 0x1135, CL_FILTER_NEAREST, CL_INVALID_VALUE},
      {c, 0x112F, CL_FILTER_NEAREST, CL_INVALID_VALUE},
      {c, CL_ADDRESS_REPEAT, 0x1142, CL_INVALID_VALUE},
      {c, CL_ADDRESS_REPEAT, 0x113F, CL_INVALID_VALUE},
  };
  for (const Case& k : cases) {
    cl_int err = 1;
    EXPECT_EQ(clCreateSampler(k.context, CL_TRUE, k.addressing, k.filter, &err), nullptr);
    EXPECT_EQ(err, k.code) << std::hex << k.addressing << " " << k.filter;
    // Nothing is created without an errcode_ret either.
    EXPECT_EQ(clCreateSampler(k.context, CL_TRUE, k.addressing, k.filter, nullptr), nullptr);
  }
  // Four cases name the real context and each is tried twice, so eight refused creations must
  // leave no attachment and no extra reference.
  EXPECT_EQ(rtContextAttachedCount(c), 0u);
  EXPECT_EQ(contextRefs(c), 1u);
  EXPECT_EQ(clReleaseContext(c), CL_SUCCESS);
}

TEST(Sampler, InfoSizeRules) {
  cl_context c = makeContext();
  cl_sampler s = clCreateSampler(c, CL_TRUE, CL_ADDRESS_NONE, CL_FILTER_NEAREST, nullptr);
  ASSERT_NE(s, nullptr);

  // Four bytes, half of what a cl_context needs; the pattern shows whether a refused query wrote
  // part of the answer.
  uint32_t small = 0xAAAAAAAAu;
  EXPECT_EQ(clGetSamplerInfo(s, CL_SAMPLER_CONTEXT, sizeof(small), &small, nullptr), CL_INVALID_VALUE);
  EXPECT_EQ(small, 0xAAAAAAAAu) << "a short buffer was written";
  size_t size = 0;
  EXPECT_EQ(clGetSamplerInfo(s, CL_SAMPLER_CONTEXT, 0, nullptr, &size), CL_SUCCESS);
  EXPECT_EQ(size, sizeof(cl_context));

  struct Param {
    cl_sampler_info name;
    // Literal sizes rather than sizeof, which fixes the answers' layout; the 8 for the context
    // assumes 64-bit pointers.
    size_t size;
  } params[] = {{CL_SAMPLER_REFERENCE_COUNT, 4}, {CL_SAMPLER_CONTEXT, 8}, {CL_SAMPLER_NORMALIZED_COORDS, 4},
                {CL_SAMPLER_ADDRESSING_MODE, 4}, {CL_SAMPLER_FILTER_MODE, 4}};
  for (const Param& p : params) {
    size = 0;
    EXPECT_EQ(clGetSamplerInfo(s, p.name, 0, nullptr, &size), CL_SUCCESS);
    EXPECT_EQ(size, p.size) << std::hex << p.name;
    unsigned char buf[16] = {};
    // One byte too few is refused, while the 16-byte buffer on the next line, larger than any
    // answer, is accepted.
    EXPECT_EQ(clGetSamplerInfo(s, p.name, p.size - 1, buf, nullptr), CL_INVALID_VALUE);
    EXPECT_EQ(clGetSamplerInfo(s, p.name, sizeof(buf), buf, nullptr), CL_SUCCESS);
  }
  // The first two names sit directly below and above the sampler parameters, 0x1150 to 0x1154.
  for (cl_sampler_info bad : {0x114Fu, 0x1155u, 0x1100u}) {
    // A value no parameter reports, so a refused name that still wrote a size would show.
    size = 77;
    EXPECT_EQ(clGetSamplerInfo(s, bad, 0, nullptr, &size), CL_INVALID_VALUE) << std::hex << bad;
    EXPECT_EQ(size, 77u);
  }
  EXPECT_EQ(clReleaseSampler(s), CL_SUCCESS);
  EXPECT_EQ(clReleaseContext(c), CL_SUCCESS);
}

// The count goes 1, 3, 1 and then 0, and only the last release ends the handle.
TEST(Sampler, RetainAndReleaseCount) {
  cl_context c = makeContext();
  cl_sampler s = clCreateSampler(c, CL_TRUE, CL_ADDRESS_REPEAT, CL_FILTER_NEAREST, nullptr);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(clRetainSampler(s), CL_SUCCESS);
  EXPECT_EQ(clRetainSampler(s), CL_SUCCESS);
  EXPECT_EQ(samplerU32(s, CL_SAMPLER_REFERENCE_COUNT), 3u);
  EXPECT_EQ(clReleaseSampler(s), CL_SUCCESS);
  EXPECT_EQ(clReleaseSampler(s), CL_SUCCESS);
  EXPECT_EQ(samplerU32(s, CL_SAMPLER_REFERENCE_COUNT), 1u);
  // Read before the last release, because s must not be used after it.
  uint64_t hdl = rtHandleOf(s);
  EXPECT_EQ(clReleaseSampler(s), CL_SUCCESS);
  EXPECT_FALSE(rtIsHandleValid(hdl));
  EXPECT_EQ(rtContextAttachedCount(c), 0u);
  EXPECT_EQ(clReleaseContext(c), CL_SUCCESS);
}

TEST(Sampler, OtherKindsOfObjectAreRefused) {
  cl_context c = makeContext();
  FakeObject buffer(HDL_TYPE_MEM_OBJ);
  FakeObject tcm(HDL_TYPE_TCM_MEM_OBJ);
  FakeObject lom(HDL_TYPE_LOM_RANGE);
  cl_mem real_buffer = clCreateBuffer(c, CL_MEM_READ_WRITE, 64, nullptr, nullptr);
  ASSERT_NE(real_buffer, nullptr);
  // Null, live objects of other kinds and registered fakes all have to give the same error.
  cl_sampler values[] = {nullptr, reinterpret_cast<cl_sampler>(c), reinterpret_cast<cl_sampler>(device()),
                         reinterpret_cast<cl_sampler>(real_buffer), buffer.asSampler(), tcm.asSampler(),
                         lom.asSampler()};
  for (cl_sampler v : values) {
    EXPECT_EQ(clRetainSampler(v), CL_INVALID_SAMPLER);
    EXPECT_EQ(clReleaseSampler(v), CL_INVALID_SAMPLER);
    cl_uint out = 0;
    EXPECT_EQ(clGetSamplerInfo(v, CL_SAMPLER_REFERENCE_COUNT, sizeof(out), &out, nullptr), CL_INVALID_SAMPLER);
  }
  // The wrong-kind records were not touched.
  EXPECT_EQ(buffer.record, 0);
  cl_uint refs = 0;
  EXPECT_EQ(clGetMemObjectInfo(real_buffer, CL_MEM_REFERENCE_COUNT, sizeof(refs), &refs, nullptr), CL_SUCCESS);
  EXPECT_EQ(refs, 1u);
  EXPECT_EQ(clReleaseMemObject(real_buffer), CL_SUCCESS);
  // Read once the buffer is gone, so just the application's own reference may remain; a retain or
  // release wrongly applied to the context would change this.
  EXPECT_EQ(contextRefs(c), 1u);
  EXPECT_EQ(clReleaseContext(c), CL_SUCCESS);
}

TEST(Sampler, ContextOutlivesItsReleaseUntilTheLastSamplerGoes) {
  cl_context c = makeContext();
  cl_sampler a = clCreateSampler(c, CL_TRUE, CL_ADDRESS_CLAMP, CL_FILTER_NEAREST, nullptr);
  cl_sampler b = clCreateSampler(c, CL_FALSE, CL_ADDRESS_NONE, CL_FILTER_LINEAR, nullptr);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(clReleaseContext(c), CL_SUCCESS);
  // Counts contexts in the whole process, so this holds only if earlier tests left none alive.
  EXPECT_EQ(rtGetLiveContextCount(), 1u);
  // Three references before the release, one from the application and two from the samplers, so
  // two remain.
  EXPECT_EQ(contextRefs(c), 2u);
  cl_context got = nullptr;
  EXPECT_EQ(clGetSamplerInfo(a, CL_SAMPLER_CONTEXT, sizeof(got), &got, nullptr), CL_SUCCESS);
  EXPECT_EQ(got, c);

  EXPECT_EQ(clReleaseSampler(a), CL_SUCCESS);
  EXPECT_EQ(rtGetLiveContextCount(), 1u);
  EXPECT_EQ(rtContextAttachedCount(c), 1u);
  // Taken while b still keeps the context alive; after the next release c can no longer be read.
  uint64_t context_handle = rtHandleOf(c);
  EXPECT_EQ(clReleaseSampler(b), CL_SUCCESS);
  EXPECT_EQ(rtGetLiveContextCount(), 0u);
  EXPECT_FALSE(rtIsHandleValid(context_handle));
}

TEST(Sampler, FrameLines) {
  cl_context c = makeContext();
  LogCapture log(0x5);
  cl_int err = 0;
  EXPECT_EQ(clCreateSampler(c, 7, 0x1135, CL_FILTER_LINEAR, &err), nullptr);
  char expect[160];
  // Built at run time because the addresses differ from run to run. The coordinate flag is logged
  // in decimal and the modes in hex, with CL_FILTER_LINEAR as 0x1141.
  snprintf(expect, sizeof expect, "[RT_API] clCreateSampler(%p, 7, 0x1135, 0x1141, %p)\n", static_cast<void*>(c),
           static_cast<void*>(&err));
  EXPECT_TRUE(log.has(expect)) << log.dump();
  EXPECT_TRUE(log.has("[RT_ERROR][clCreateSampler] Error code : CL_INVALID_VALUE(-30)\n")) << log.dump();
  EXPECT_EQ(clRetainSampler(nullptr), CL_INVALID_SAMPLER);
  // (nil) is how glibc prints a null pointer with %p.
  EXPECT_TRUE(log.has("[RT_API] clRetainSampler((nil))\n")) << log.dump();
  EXPECT_TRUE(log.has("[RT_ERROR][clRetainSampler] Error code : CL_INVALID_SAMPLER(-41)\n")) << log.dump();
  EXPECT_EQ(clReleaseContext(c), CL_SUCCESS);
}
