// LOM ranges through the exported API: creation with the L1 flag and its flag rules, sub-ranges
// and their bounds, reference counting with the parent reference, the queries, and the undo of a
// failed creation.
#include <gtest/gtest.h>

#include <stdint.h>

#include <string>
#include <vector>

#include <CL/cl.h>
#include <CL/cl_ext_zrv.h>

#include "cl_fixture.h"
#include "log_capture.h"
#include "rt_global.h"
#include "rt_handle.h"
#include "rt_lom_range.h"
#include "rt_mem.h"

namespace {

constexpr cl_mem_flags L1 = CL_MEM_ALLOC_ON_IKU_L1_ZRV;

// The helpers put every object they get into made_. Tests that release objects themselves call the
// API directly, so that those handles are not recorded there.
class LomRanges : public OzContextTest {
 protected:
  cl_mem make(cl_mem_flags flags, size_t size, const char* name = nullptr) {
    cl_int err = 1;
    // err starts at 1 because OpenCL error codes are zero or negative; a call that never writes it
    // fails the check below.
    cl_mem m = clCreateBufferZRV(ctx_, flags, size, nullptr, &err, name);
    EXPECT_EQ(err, CL_SUCCESS) << std::hex << flags;
    if (m) made_.push_back(m);
    return m;
  }
  // Returns the error code for the caller to compare. An object created against expectation is
  // still recorded, so it is not lost when the check fails.
  cl_int refuse(cl_mem_flags flags, size_t size, const char* name = nullptr) {
    cl_int err = 1;
    cl_mem m = clCreateBufferZRV(ctx_, flags, size, nullptr, &err, name);
    EXPECT_EQ(m, nullptr);
    if (m) made_.push_back(m);
    return err;
  }
  // Origin and size are in bytes from the start of the parent. A failure is only recorded and null
  // returned, so a caller that goes on to use the result has to test it.
  cl_mem makeSub(cl_mem parent, cl_mem_flags flags, size_t origin, size_t size, const char* name = nullptr) {
    cl_buffer_region r{origin, size};
    cl_int err = 1;
    cl_mem m = clCreateSubBufferZRV(parent, flags, CL_BUFFER_CREATE_TYPE_REGION, &r, &err, name);
    EXPECT_EQ(err, CL_SUCCESS) << origin << "/" << size;
    if (m) made_.push_back(m);
    return m;
  }
  cl_int refuseSub(cl_mem parent, cl_mem_flags flags, size_t origin, size_t size, const char* name = nullptr) {
    cl_buffer_region r{origin, size};
    cl_int err = 1;
    cl_mem m = clCreateSubBufferZRV(parent, flags, CL_BUFFER_CREATE_TYPE_REGION, &r, &err, name);
    EXPECT_EQ(m, nullptr);
    if (m) made_.push_back(m);
    return err;
  }
};

std::string nameOf(cl_mem m) {
  char buf[128] = {};
  size_t size = 0;
  EXPECT_EQ(clGetMemObjectInfo(m, CL_MEM_NAME_ZRV, sizeof(buf), buf, &size), CL_SUCCESS);
  // The reported size includes the terminating zero: "lom" gives 4. The buffer therefore holds
  // names of up to 127 characters.
  EXPECT_EQ(size, strlen(buf) + 1);
  return buf;
}

_hdl_obj_type_ typeOf(cl_mem m) { return rtGetHandleType(rtHandleOf(m)); }
// The cast is unchecked, so this may be called only on a range; for a buffer's handle it would
// give a record of the wrong type.
_rt_lom_range* recOf(cl_mem m) { return static_cast<_rt_lom_range*>(rtGetObjFromHandle(rtHandleOf(m))); }
// Looks up the pointer value without reading through it, so it can be asked about an object that
// has already been destroyed.
bool isLive(cl_mem m) { return pRtGbl->mem_set.count(m) == 1; }

}  // namespace

TEST_F(LomRanges, CreateBufferWithTheL1FlagMakesARange) {
  cl_mem r = make(L1 | CL_MEM_READ_ONLY, 4096);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(typeOf(r), HDL_TYPE_LOM_RANGE);
  EXPECT_EQ(ozMemInfo<cl_mem_object_type>(r, CL_MEM_TYPE), cl_mem_object_type{CL_MEM_OBJECT_BUFFER});
  EXPECT_EQ(ozMemInfo<cl_mem_flags>(r, CL_MEM_FLAGS), L1 | CL_MEM_READ_ONLY);
  EXPECT_EQ(ozMemInfo<size_t>(r, CL_MEM_SIZE), 4096u);
  EXPECT_EQ(ozMemInfo<void*>(r, CL_MEM_HOST_PTR), nullptr);
  EXPECT_EQ(ozMemInfo<cl_uint>(r, CL_MEM_MAP_COUNT), 0u);
  EXPECT_EQ(ozMemInfo<cl_uint>(r, CL_MEM_REFERENCE_COUNT), 1u);
  EXPECT_EQ(ozMemInfo<cl_context>(r, CL_MEM_CONTEXT), ctx_);
  EXPECT_EQ(ozMemInfo<cl_mem>(r, CL_MEM_ASSOCIATED_MEMOBJECT), nullptr);
  EXPECT_EQ(ozMemInfo<size_t>(r, CL_MEM_OFFSET), 0u);
  // No batch has placed it yet.
  EXPECT_EQ(ozMemInfo<cl_uint>(r, CL_MEM_L1_OFFSET_ZRV), 0u);
  EXPECT_EQ(nameOf(r), "auto_buf_name_0");
  EXPECT_TRUE(isLive(r));
  // One reference is the fixture's own and the other is held by the range for as long as it lives.
  EXPECT_EQ(contextRefs(), 2u);
  _rt_lom_range* rec = recOf(r);
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->app_l1_offset, 0u);
  EXPECT_NE(rec->mutex, nullptr);
  // The event list exists from creation but starts empty. It is asserted because the next line
  // reads through it.
  ASSERT_NE(rec->events, nullptr);
  EXPECT_EQ(rec->events->head, nullptr);

  // The answer written once the optimizer has placed the range.
  rec->l1_offset = 0x1240;
  // The query reads the record at the time of the call, so a placement made after creation shows
  // up without any further step.
  EXPECT_EQ(ozMemInfo<cl_uint>(r, CL_MEM_L1_OFFSET_ZRV), 0x1240u);
  // Ranges share the automatic names of buffers.
  cl_int err = 1;
  cl_mem b = clCreateBuffer(ctx_, 0, 64, nullptr, &err);
  ASSERT_EQ(err, CL_SUCCESS);
  made_.push_back(b);
  EXPECT_EQ(nameOf(b), "auto_buf_name_1");
}

TEST_F(LomRanges, FlagRules) {
  const std::string fn = "[RT_ERROR][rtCreateLOMRange] ";
  struct Case {
    cl_mem_flags flags;
    std::string line;  // empty: accepted
  };
  // Bypassing the alignment check counts as one of the alignment flags: it is accepted alone but
  // refused together with a 2-byte alignment. The last row sets all three access bits, so it
  // breaks every pair rule at once and the logged line shows which is tested first.
  const Case cases[] = {
      {L1, ""},
      {L1 | CL_MEM_READ_WRITE, ""},
      {L1 | CL_MEM_WRITE_ONLY, ""},
      {L1 | CL_MEM_BYPASS_ALIGN_CHECK_ZRV, ""},
      {L1 | CL_MEM_ALIGNMENT_2_ZRV, ""},
      {L1 | CL_MEM_ALIGNMENT_1024_ZRV | CL_MEM_READ_ONLY, ""},
      {L1 | CL_MEM_USE_HOST_PTR, fn + "Flag contains undefined bit fields. \n"},
      {L1 | CL_MEM_ALLOC_ON_IKU_TCM_ZRV, fn + "Flag contains undefined bit fields. \n"},
      {L1 | (cl_mem_flags{1} << 41), fn + "Flag contains undefined bit fields. \n"},
      {L1 | CL_MEM_BYPASS_ALIGN_CHECK_ZRV | CL_MEM_ALIGNMENT_2_ZRV, fn + "ALIGNMENT flags are mutually exclusive \n"},
      {L1 | CL_MEM_ALIGNMENT_4_ZRV | CL_MEM_ALIGNMENT_1024_ZRV, fn + "ALIGNMENT flags are mutually exclusive \n"},
      {L1 | CL_MEM_READ_ONLY | CL_MEM_WRITE_ONLY, fn + "CL_MEM_READ_ONLY and CL_MEM_WRITE_ONLY are mutually exclusive \n"},
      {L1 | CL_MEM_READ_WRITE | CL_MEM_READ_ONLY, fn + "CL_MEM_READ_WRITE and CL_MEM_READ_ONLY are mutual exclusive \n"},
      {L1 | CL_MEM_READ_WRITE | CL_MEM_WRITE_ONLY,
       fn + "CL_MEM_READ_WRITE and CL_MEM_WRITE_ONLY are mutual exclusive \n"},
      // The read-only and write-only pair is tested first.
      {L1 | 0x7, fn + "CL_MEM_READ_ONLY and CL_MEM_WRITE_ONLY are mutually exclusive \n"},
  };
  size_t made = 0;
  for (const Case& c : cases) {
    // Built anew in each round, so a line logged for an earlier case cannot satisfy the check of a
    // later one.
    LogCapture log(0x1);
    if (c.line.empty()) {
      cl_mem r = make(c.flags, 64);
      ASSERT_NE(r, nullptr);
      // The flags come back exactly as passed: plain L1 is not widened with CL_MEM_READ_WRITE.
      EXPECT_EQ(ozMemInfo<cl_mem_flags>(r, CL_MEM_FLAGS), c.flags);
      ++made;
      continue;
    }
    EXPECT_EQ(refuse(c.flags, 64), CL_INVALID_MEM_MODE_ZRV) << std::hex << c.flags;
    EXPECT_TRUE(log.has(c.line)) << log.dump();
  }
  // Six rows are accepted, which gives six live objects and 1 + 6 = 7 context references. A
  // refused creation that left an object or a reference behind would raise these numbers.
  EXPECT_EQ(pRtGbl->mem_set.size(), made);
  EXPECT_EQ(contextRefs(), 1u + made);
}

TEST_F(LomRanges, InvalidContextIsRefused) {
  cl_int err = 1;
  EXPECT_EQ(clCreateBuffer(nullptr, L1, 64, nullptr, &err), nullptr);
  EXPECT_EQ(err, CL_INVALID_CONTEXT);
  cl_mem b = make(0, 64);
  // A live memory object passed as a context: the pointer is not null, so the refusal has to come
  // from its kind.
  EXPECT_EQ(clCreateBuffer(reinterpret_cast<cl_context>(b), L1, 64, nullptr, &err), nullptr);
  EXPECT_EQ(err, CL_INVALID_CONTEXT);
}

TEST_F(LomRanges, SubRangeRegionsAndFlags) {
  cl_mem parent = make(L1 | CL_MEM_READ_ONLY, 256);
  const std::string fn = "[RT_ERROR][rtCreateSubLOMRange] ";
  const std::string bounds = fn + "Sub-buffer size greater than parent buffer size. \n";
  struct Case {
    size_t origin, size;
    cl_mem_flags flags;
    cl_int want;
    std::string line;
  };
  // A region may end exactly at 256, as 16 + 240 does, while 16 + 241 is one byte too far. The two
  // SIZE_MAX rows wrap when added, to 8 and to 15, and would look valid to a check on the plain
  // sum. An origin of 257 fails the bounds even with size 0, whereas 256 with size 0 passes them
  // and is refused for being empty. Origin 8 is accepted only with the bypass flag.
  const Case cases[] = {
      {0, 256, 0, CL_SUCCESS, ""},
      {16, 240, 0, CL_SUCCESS, ""},
      {8, 8, CL_MEM_BYPASS_ALIGN_CHECK_ZRV, CL_SUCCESS, ""},
      {32, 32, CL_MEM_READ_ONLY | L1, CL_SUCCESS, ""},
      {16, 241, 0, CL_INVALID_VALUE, bounds},
      {257, 0, 0, CL_INVALID_VALUE, bounds},
      {SIZE_MAX - 7, 16, 0, CL_INVALID_VALUE, bounds},
      {16, SIZE_MAX, 0, CL_INVALID_VALUE, bounds},
      {256, 0, 0, CL_INVALID_BUFFER_SIZE, fn + "Buffer size cannot be 0. \n"},
      {8, 8, 0, CL_MISALIGNED_SUB_BUFFER_OFFSET,
       "[RT_ERROR][subBufferOffsetAlignCheck] Sub-buffer cl_buffer_region->origin is not aligned to 16\n"},
      {0, 16, CL_MEM_WRITE_ONLY, CL_INVALID_VALUE, fn + "Parent flag and sub-buffer flag are not compatible. \n"},
      {0, 16, CL_MEM_READ_WRITE, CL_INVALID_VALUE, fn + "Parent flag and sub-buffer flag are not compatible. \n"},
      {0, 16, CL_MEM_ALIGNMENT_2_ZRV, CL_INVALID_MEM_MODE_ZRV, fn + "Flag contains undefined bit fields. \n"},
      {0, 16, CL_MEM_MANUAL_ADDR_MODE_ZRV, CL_INVALID_MEM_MODE_ZRV, fn + "Flag contains undefined bit fields. \n"},
  };
  cl_uint subs = 0;
  for (const Case& c : cases) {
    LogCapture log(0x1);
    if (c.want == CL_SUCCESS) {
      cl_mem s = makeSub(parent, c.flags, c.origin, c.size);
      ASSERT_NE(s, nullptr);
      ++subs;
      EXPECT_EQ(typeOf(s), HDL_TYPE_LOM_RANGE);
      // L1 is added even when the caller passes 0, but the parent's read-only flag is not copied:
      // such a sub-range reports L1 alone.
      EXPECT_EQ(ozMemInfo<cl_mem_flags>(s, CL_MEM_FLAGS), c.flags | L1);
      EXPECT_EQ(ozMemInfo<cl_mem>(s, CL_MEM_ASSOCIATED_MEMOBJECT), parent);
      EXPECT_EQ(ozMemInfo<size_t>(s, CL_MEM_OFFSET), c.origin);
      EXPECT_EQ(ozMemInfo<size_t>(s, CL_MEM_SIZE), c.size);
      EXPECT_EQ(ozMemInfo<cl_context>(s, CL_MEM_CONTEXT), ctx_);
      continue;
    }
    EXPECT_EQ(refuseSub(parent, c.flags, c.origin, c.size), c.want) << c.origin << "/" << c.size;
    EXPECT_TRUE(log.has(c.line)) << log.dump();
  }
  // Each of the four accepted sub-ranges holds one reference on the parent, so 5 is expected.
  // Refused ones must not leave a reference behind.
  EXPECT_EQ(ozMemInfo<cl_uint>(parent, CL_MEM_REFERENCE_COUNT), 1u + subs);

  // The access pairs of creation, named by the sub-range function.
  cl_mem rw = make(L1, 64);
  LogCapture log(0x1);
  EXPECT_EQ(refuseSub(rw, CL_MEM_READ_ONLY | CL_MEM_WRITE_ONLY, 0, 16), CL_INVALID_MEM_MODE_ZRV);
  EXPECT_TRUE(log.has(fn + "CL_MEM_READ_ONLY and CL_MEM_WRITE_ONLY are mutually exclusive \n")) << log.dump();
  EXPECT_EQ(refuseSub(rw, CL_MEM_READ_WRITE | CL_MEM_WRITE_ONLY, 0, 16), CL_INVALID_MEM_MODE_ZRV);
  EXPECT_TRUE(log.has(fn + "CL_MEM_READ_WRITE and CL_MEM_WRITE_ONLY are mutual exclusive \n")) << log.dump();
  cl_buffer_region r{0, 16};
  cl_int err = 1;
  // A wrong type with a good region, then a good type with no region. Both end in the same
  // message, hence the count of 2 below.
  EXPECT_EQ(clCreateSubBuffer(rw, 0, CL_BUFFER_CREATE_TYPE_REGION + 1, &r, &err), nullptr);
  EXPECT_EQ(err, CL_INVALID_VALUE);
  EXPECT_EQ(clCreateSubBuffer(rw, 0, CL_BUFFER_CREATE_TYPE_REGION, nullptr, &err), nullptr);
  EXPECT_EQ(err, CL_INVALID_VALUE);
  EXPECT_EQ(log.count(fn + "Invalid buffer_create_type or buffer_create_info. \n"), 2u);
}

TEST_F(LomRanges, SubRangeOfASubRangeIsRefused) {
  cl_mem parent = make(L1, 64);
  cl_mem sub = makeSub(parent, 0, 16, 16);
  // The region 0/16 would fit the sub-range exactly, so only the nesting is at fault. The counts
  // that follow show that neither the sub-range nor its parent gained a reference.
  EXPECT_EQ(refuseSub(sub, 0, 0, 16), CL_INVALID_MEM_OBJECT);
  EXPECT_EQ(ozMemInfo<cl_uint>(sub, CL_MEM_REFERENCE_COUNT), 1u);
  EXPECT_EQ(ozMemInfo<cl_uint>(parent, CL_MEM_REFERENCE_COUNT), 2u);
}

TEST_F(LomRanges, ReleasingASubRangeReleasesItsParentOnce) {
  cl_int err = 1;
  cl_mem parent = clCreateBuffer(ctx_, L1, 128, nullptr, &err);
  ASSERT_EQ(err, CL_SUCCESS);
  cl_buffer_region r{32, 32};
  cl_mem sub = clCreateSubBuffer(parent, 0, CL_BUFFER_CREATE_TYPE_REGION, &r, &err);
  ASSERT_EQ(err, CL_SUCCESS);
  // A second reference on the sub-range stays with the sub-range: the parent keeps its 2, one from
  // its creation and one from the sub-range. The context has 3, for the fixture and the two
  // ranges.
  EXPECT_EQ(clRetainMemObject(sub), CL_SUCCESS);
  EXPECT_EQ(ozMemInfo<cl_uint>(sub, CL_MEM_REFERENCE_COUNT), 2u);
  EXPECT_EQ(ozMemInfo<cl_uint>(parent, CL_MEM_REFERENCE_COUNT), 2u);
  EXPECT_EQ(contextRefs(), 3u);

  // Only lowers the sub-range from 2 to 1, so the parent is untouched. The second release destroys
  // the sub-range, and that is when its single parent reference and its context reference are
  // given back.
  EXPECT_EQ(clReleaseMemObject(sub), CL_SUCCESS);
  EXPECT_EQ(ozMemInfo<cl_uint>(parent, CL_MEM_REFERENCE_COUNT), 2u);
  EXPECT_EQ(clReleaseMemObject(sub), CL_SUCCESS);
  EXPECT_FALSE(isLive(sub));
  EXPECT_EQ(ozMemInfo<cl_uint>(parent, CL_MEM_REFERENCE_COUNT), 1u);
  EXPECT_EQ(contextRefs(), 2u);

  // Read before the last release, because afterwards the object can no longer be asked for its
  // handle.
  uint64_t handle = rtHandleOf(parent);
  EXPECT_EQ(clReleaseMemObject(parent), CL_SUCCESS);
  EXPECT_FALSE(isLive(parent));
  EXPECT_FALSE(rtIsHandleValid(handle));
  EXPECT_EQ(contextRefs(), 1u);
  EXPECT_TRUE(pRtGbl->mem_set.empty());
}

TEST_F(LomRanges, ParentReleasedFirstStaysUntilItsSubRangeGoes) {
  cl_int err = 1;
  cl_mem parent = clCreateBuffer(ctx_, L1, 128, nullptr, &err);
  ASSERT_EQ(err, CL_SUCCESS);
  cl_buffer_region r{0, 64};
  cl_mem sub = clCreateSubBuffer(parent, 0, CL_BUFFER_CREATE_TYPE_REGION, &r, &err);
  ASSERT_EQ(err, CL_SUCCESS);
  // Drops the creation reference only. The one held by the sub-range keeps the parent alive,
  // although the application has given up its own.
  EXPECT_EQ(clReleaseMemObject(parent), CL_SUCCESS);
  EXPECT_TRUE(isLive(parent));
  EXPECT_EQ(ozMemInfo<size_t>(sub, CL_MEM_SIZE), 64u);
  // Destroying the sub-range drops the last reference on the parent, so this one call removes both
  // objects and returns both context references.
  EXPECT_EQ(clReleaseMemObject(sub), CL_SUCCESS);
  EXPECT_TRUE(pRtGbl->mem_set.empty());
  EXPECT_EQ(contextRefs(), 1u);
}

TEST_F(LomRanges, QueriesRefuseUnknownParametersAndShortBuffers) {
  cl_mem r = make(L1, 64, "lom");
  cl_uint v = 0;
  EXPECT_EQ(clGetMemObjectInfo(r, 0x1109, sizeof(v), &v, nullptr), CL_INVALID_VALUE);
  EXPECT_EQ(clGetMemObjectInfo(r, 0x2202, sizeof(v), &v, nullptr), CL_INVALID_VALUE);
  // The size is a size_t, so on a 64-bit build it needs 8 bytes and the 4 of v are too few.
  EXPECT_EQ(clGetMemObjectInfo(r, CL_MEM_SIZE, sizeof(v), &v, nullptr), CL_INVALID_VALUE);
  // One byte short: "lom" takes 4 with its terminator.
  char name[3];
  EXPECT_EQ(clGetMemObjectInfo(r, CL_MEM_NAME_ZRV, sizeof(name), name, nullptr), CL_INVALID_VALUE);
  size_t size = 0;
  // Without a buffer the call only reports the length needed, so the zero size is not treated as
  // too short.
  EXPECT_EQ(clGetMemObjectInfo(r, CL_MEM_NAME_ZRV, 0, nullptr, &size), CL_SUCCESS);
  EXPECT_EQ(size, 4u);
  EXPECT_EQ(nameOf(r), "lom");
  // A range without a name is refused rather than read.
  _rt_lom_range* rec = recOf(r);
  char* saved = rec->name;
  rec->name = nullptr;
  EXPECT_EQ(clGetMemObjectInfo(r, CL_MEM_NAME_ZRV, 0, nullptr, &size), CL_INVALID_VALUE);
  // Put back so that the record is whole again before the fixture ends.
  rec->name = saved;
}

TEST_F(LomRanges, FailedCreationsUndoEverything) {
  make(0, 64, "taken");
  cl_mem parent = make(L1, 64, "range");
  // Both baselines are taken after the two setup objects exist, so any difference later comes from
  // the refused calls.
  const size_t live = pRtGbl->mem_set.size();
  const cl_uint refs = contextRefs();
  // A range's name must be unique among the context's memory objects; naming comes last but one.
  EXPECT_EQ(refuse(L1, 64, "taken"), CL_INVALID_VALUE);
  EXPECT_EQ(refuse(L1, 64, "bad-name"), CL_INVALID_VALUE);
  // The clash is with the name of an ordinary buffer. A sub-range also takes a reference on its
  // parent, so the parent's count must be back at 1 afterwards.
  EXPECT_EQ(refuseSub(parent, 0, 0, 16, "taken"), CL_INVALID_VALUE);
  EXPECT_EQ(pRtGbl->mem_set.size(), live);
  EXPECT_EQ(contextRefs(), refs);
  EXPECT_EQ(ozMemInfo<cl_uint>(parent, CL_MEM_REFERENCE_COUNT), 1u);
  // The same region under a free name succeeds, which shows that the parent is still usable after
  // the failures.
  EXPECT_EQ(nameOf(makeSub(parent, 0, 0, 16, "part")), "part");
}

TEST_F(LomRanges, RetainAndReleaseRefuseInvalidRanges) {
  cl_mem r = make(L1, 64);
  _rt_lom_range* rec = recOf(r);
  // A range whose context is not valid is not a valid range.
  cl_context saved = rec->context;
  // Changes the record directly while the handle stays as it was, so the validity test must look
  // past the handle. The context is restored before the object is used normally again.
  rec->context = nullptr;
  EXPECT_EQ(clRetainMemObject(r), CL_INVALID_MEM_OBJECT);
  EXPECT_EQ(clReleaseMemObject(r), CL_INVALID_MEM_OBJECT);
  cl_uint v = 0;
  EXPECT_EQ(clGetMemObjectInfo(r, CL_MEM_TYPE, sizeof(v), &v, nullptr), CL_INVALID_MEM_OBJECT);
  rec->context = saved;
  EXPECT_EQ(clRetainMemObject(r), CL_SUCCESS);
  EXPECT_EQ(clReleaseMemObject(r), CL_SUCCESS);
  // The accepted retain and release cancel out, so a count of 1 also shows that the refused pair
  // above changed nothing.
  EXPECT_EQ(ozMemInfo<cl_uint>(r, CL_MEM_REFERENCE_COUNT), 1u);
  // The internal calls test the kind: a buffer is no range.
  cl_mem b = make(0, 64);
  EXPECT_FALSE(rtValidLOMRange(nullptr));
  // The buffer is live and valid as a memory object, so the refusal can only come from its kind.
  EXPECT_EQ(rtRetainLOMRange(b), CL_INVALID_MEM_OBJECT);
  EXPECT_EQ(rtGetLOMRangeInfo(b, CL_MEM_TYPE, sizeof(v), &v, nullptr), CL_INVALID_MEM_OBJECT);
}
