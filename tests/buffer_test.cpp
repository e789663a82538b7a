// Buffers and sub-buffers through the exported API: the flag rules and their lines, host
// pointers, the starting state of each kind of buffer, names, the L1 routing, sub-buffer regions
// and flag inheritance, and the undo of a failed creation.
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include <CL/cl.h>
#include <CL/cl_ext_zrv.h>

#include "cl_fixture.h"
#include "log_capture.h"
#include "runtime_env.h"
#include "rt_global.h"
#include "rt_handle.h"
#include "rt_mem.h"

namespace {

// The fixture drives buffer and sub-buffer creation through the exported calls, then checks the
// result twice: through the public queries, and in the runtime's own record behind the handle.
// Helpers that expect success and helpers that expect refusal both hand a returned object to the
// base fixture's made_ list, so a broken expectation does not leave a buffer behind. The tests
// share the base fixture's context and the runtime's global set of live objects. The reference
// count of the context and the size of that set show whether a refused creation undid what it had
// started.
class Buffers : public OzContextTest {
 protected:
  // A buffer that must be made; released at the end of the test.
  cl_mem make(cl_mem_flags flags, size_t size, void* host = nullptr, const char* name = nullptr) {
    // Starts at 1 because CL_SUCCESS is 0 and OpenCL error codes are negative: a call that forgot
    // to write the code would leave 1 and fail the check.
    cl_int err = 1;
    cl_mem m = clCreateBufferZRV(ctx_, flags, size, host, &err, name);
    EXPECT_EQ(err, CL_SUCCESS);
    EXPECT_NE(m, nullptr);
    // The expectations above do not stop the test, so a null handle can get this far; it must stay
    // out of the list that is released later.
    if (m) made_.push_back(m);
    return m;
  }
  cl_mem makeSub(cl_mem parent, cl_mem_flags flags, size_t origin, size_t size) {
    // The region is built as origin first, then size, the member order of cl_buffer_region.
    cl_buffer_region r{origin, size};
    cl_int err = 1;
    cl_mem m = clCreateSubBuffer(parent, flags, CL_BUFFER_CREATE_TYPE_REGION, &r, &err);
    EXPECT_EQ(err, CL_SUCCESS);
    EXPECT_NE(m, nullptr);
    if (m) made_.push_back(m);
    return m;
  }
  // The code of a creation that must fail; nothing is returned.
  cl_int refuse(cl_mem_flags flags, size_t size, void* host = nullptr, const char* name = nullptr) {
    cl_int err = 1;
    cl_mem m = clCreateBufferZRV(ctx_, flags, size, host, &err, name);
    EXPECT_EQ(m, nullptr);
    // A creation that wrongly succeeds is still recorded, so the failure stays in this test and
    // does not leave a live object that upsets the set and reference checks of later ones.
    if (m) made_.push_back(m);
    return err;
  }
  // Counterpart of makeSub for regions, parents or flags that must be turned down. The caller
  // compares the returned code, so one table can mix several kinds of refusal.
  cl_int refuseSub(cl_mem parent, cl_mem_flags flags, size_t origin, size_t size) {
    cl_buffer_region r{origin, size};
    cl_int err = 1;
    cl_mem m = clCreateSubBuffer(parent, flags, CL_BUFFER_CREATE_TYPE_REGION, &r, &err);
    EXPECT_EQ(m, nullptr);
    if (m) made_.push_back(m);
    return err;
  }
};

// Asks for the length first and fetches the text second. The reported size counts the terminating
// NUL, so the last character is checked to be NUL and dropped before the name is compared.
std::string nameOf(cl_mem m) {
  size_t size = 0;
  EXPECT_EQ(clGetMemObjectInfo(m, CL_MEM_NAME_ZRV, 0, nullptr, &size), CL_SUCCESS);
  std::string s(size, '?');
  EXPECT_EQ(clGetMemObjectInfo(m, CL_MEM_NAME_ZRV, size, &s[0], nullptr), CL_SUCCESS);
  EXPECT_EQ(s.back(), '\0');
  s.pop_back();
  return s;
}

// Reads the type tag of the runtime handle behind the cl_mem. The tag tells ordinary buffers, TCM
// buffers and L1 ranges apart, although the API hands out a cl_mem for each of them.
_hdl_obj_type_ typeOf(cl_mem m) { return rtGetHandleType(rtHandleOf(m)); }
// The cast is unchecked, so call this only for a live handle whose object is a _rt_mem. The L1
// test looks at the handle type and does not use this.
_rt_mem* recOf(cl_mem m) { return static_cast<_rt_mem*>(rtGetObjFromHandle(rtHandleOf(m))); }
// Looks up the pointer value without following it, so the question can also be asked after the
// application has released its reference.
bool isLive(cl_mem m) { return pRtGbl->mem_set.count(m) == 1; }

// Prefix of the error lines from buffer creation. Refusals in other functions carry their own tag,
// so a match also shows which function turned the call down.
const std::string kErr = "[RT_ERROR][rtCreateBuffer] ";
const std::string kSubErr = "[RT_ERROR][rtCreateSubBuffer] ";

}  // namespace

// ---- A plain buffer -----------------------------------------------------------------------------

TEST_F(Buffers, FlagsZeroAreStoredAsReadWriteAndTheRecordStartsEmpty) {
  // Flags 0 is the plainest request. The checks below fix the defaults that the later tests depart
  // from.
  cl_mem m = make(0, 64);
  EXPECT_EQ(ozMemInfo<cl_mem_flags>(m, CL_MEM_FLAGS), cl_mem_flags{CL_MEM_READ_WRITE});
  EXPECT_EQ(ozMemInfo<cl_mem_object_type>(m, CL_MEM_TYPE), cl_mem_object_type{CL_MEM_OBJECT_BUFFER});
  EXPECT_EQ(ozMemInfo<size_t>(m, CL_MEM_SIZE), 64u);
  EXPECT_EQ(ozMemInfo<void*>(m, CL_MEM_HOST_PTR), nullptr);
  EXPECT_EQ(ozMemInfo<cl_uint>(m, CL_MEM_MAP_COUNT), 0u);
  EXPECT_EQ(ozMemInfo<cl_uint>(m, CL_MEM_REFERENCE_COUNT), 1u);
  EXPECT_EQ(ozMemInfo<cl_context>(m, CL_MEM_CONTEXT), ctx_);
  EXPECT_EQ(ozMemInfo<cl_mem>(m, CL_MEM_ASSOCIATED_MEMOBJECT), nullptr);
  EXPECT_EQ(ozMemInfo<size_t>(m, CL_MEM_OFFSET), 0u);
  EXPECT_EQ(nameOf(m), "auto_buf_name_0");
  EXPECT_EQ(typeOf(m), HDL_TYPE_MEM_OBJ);
  EXPECT_TRUE(isLive(m));
  // One reference belongs to the fixture and one to the new buffer. After a refused creation the
  // same count must read 1.
  EXPECT_EQ(contextRefs(), 2u);
  _rt_mem* r = recOf(m);
  ASSERT_NE(r, nullptr);
  // RT_MEM_DEV_ALLOC together with a null dev_mem means that device memory is still to be
  // obtained. Creation only records the request.
  EXPECT_EQ(r->dev_state, RT_MEM_DEV_ALLOC);
  // The value for no descriptor is -1, since 0 is a valid file descriptor.
  EXPECT_EQ(r->dmabuf_fd, -1);
  EXPECT_EQ(r->device, nullptr);
  EXPECT_EQ(r->dev_mem, nullptr);
  EXPECT_EQ(r->img_info, nullptr);
  EXPECT_NE(r->callbacks, nullptr);
  EXPECT_NE(r->events, nullptr);
}

TEST_F(Buffers, UndefinedFlagBitsAreRefused) {
  // The list includes bits above the low 32. A check that cut the flags to 32 bits would see 0 for
  // 1 << 41 and make a default read-write buffer instead of refusing it.
  for (cl_mem_flags f : {cl_mem_flags{0x40}, cl_mem_flags{0x400}, cl_mem_flags{0x40000000}, cl_mem_flags{0x4000},
                         cl_mem_flags{0x80000000}, cl_mem_flags{1} << 41, cl_mem_flags{1} << 63}) {
    LogCapture log(0x1);
    EXPECT_EQ(refuse(f, 64), CL_INVALID_VALUE) << std::hex << f;
    // The capture is created anew in each round, so the count of 1 belongs to this flag value
    // alone.
    EXPECT_EQ(log.count(kErr + "Flag contains undefined bit fields. \n"), 1u) << log.dump();
  }
  EXPECT_EQ(contextRefs(), 1u);
}

// The rule works in both directions: the copy, use and import flags need a pointer, and flags
// without such a need must come with null. CL_MEM_ALLOC_HOST_PTR belongs to the second group,
// because there the runtime supplies the memory.
TEST_F(Buffers, HostPointerMustComeExactlyWithTheFlagsThatTakeIt) {
  char data[64] = {};
  int fd = 3;
  struct Case {
    cl_mem_flags flags;
    void* host;
  };
  const Case cases[] = {
      {CL_MEM_COPY_HOST_PTR, nullptr}, {CL_MEM_USE_HOST_PTR, nullptr},  {CL_IMPORT_DMA_BUF_ZRV, nullptr},
      {CL_IMPORT_AHARDWARE_BUF_ZRV, nullptr}, {0, data}, {CL_MEM_ALLOC_HOST_PTR, data},
      {CL_MEM_READ_ONLY | CL_MEM_HOST_READ_ONLY, &fd},
  };
  for (const Case& c : cases) {
    LogCapture log(0x1);
    EXPECT_EQ(refuse(c.flags, 64, c.host), CL_INVALID_HOST_PTR) << std::hex << c.flags;
    // This refusal is told by its code only. Lines from other functions are tolerated, but none
    // may carry the tag of rtCreateBuffer.
    for (const std::string& t : log.texts()) {
      EXPECT_EQ(t.find("[RT_ERROR][rtCreateBuffer]"), std::string::npos) << t;
    }
  }
}

TEST_F(Buffers, MutuallyExclusiveFlagsEachHaveTheirLine) {
  char data[16] = {};
  struct Case {
    cl_mem_flags flags;
    const char* message;
  };
  const Case cases[] = {
      {CL_MEM_HOST_NO_ACCESS | CL_MEM_HOST_READ_ONLY,
       "CL_MEM_HOST_NO_ACCESS and CL_MEM_HOST_READ_ONLY are mutually exclusive \n"},
      {CL_MEM_HOST_NO_ACCESS | CL_MEM_HOST_WRITE_ONLY,
       "CL_MEM_HOST_NO_ACCESS and CL_MEM_HOST_WRITE_ONLY are mutually exclusive \n"},
      {CL_MEM_BATCH_INPUT_OUTPUT_ZRV | CL_MEM_BATCH_MALLOC_ONLY_ZRV,
       "CL_MEM_BATCH_INPUT_OUTPUT_ZRV and CL_MEM_BATCH_MALLOC_ONLY_ZRV are mutually exclusive \n"},
      {CL_MEM_ATTR_SHARED_ZRV, "CL_MEM_ATTR_SHARED_ZRV not allow without CL_MEM_ALLOC_ON_IKU_TCM_ZRV \n"},
      {CL_MEM_USE_HOST_PTR | CL_MEM_ALLOC_HOST_PTR,
       "CL_MEM_ALLOC_HOST_PTR and CL_MEM_USE_HOST_PTR are mutually exclusive \n"},
      {CL_MEM_USE_HOST_PTR | CL_MEM_COPY_HOST_PTR,
       "CL_MEM_COPY_HOST_PTR and CL_MEM_USE_HOST_PTR are mutually exclusive \n"},
      {CL_MEM_USE_HOST_PTR | CL_MEM_ALLOC_ON_IKU_TCM_ZRV,
       "CL_MEM_ALLOC_ON_IKU_TCM_ZRV and CL_MEM_USE_HOST_PTR are mutually exclusive \n"},
      {CL_MEM_COPY_HOST_PTR | CL_MEM_ALLOC_ON_IKU_TCM_ZRV,
       "CL_MEM_ALLOC_ON_IKU_TCM_ZRV and CL_MEM_COPY_HOST_PTR are mutually exclusive \n"},
      {CL_IMPORT_DMA_BUF_ZRV | CL_MEM_COPY_HOST_PTR,
       "CL_IMPORT_DMA_BUF_ZRV and CL_MEM_COPY_HOST_PTR are mutually exclusive \n"},
      {CL_IMPORT_DMA_BUF_ZRV | CL_MEM_USE_HOST_PTR,
       "CL_IMPORT_DMA_BUF_ZRV and CL_MEM_USE_HOST_PTR are mutually exclusive \n"},
      {CL_IMPORT_DMA_BUF_ZRV | CL_MEM_ALLOC_HOST_PTR,
       "CL_IMPORT_DMA_BUF_ZRV and CL_MEM_ALLOC_HOST_PTR are mutually exclusive \n"},
      {CL_IMPORT_DMA_BUF_ZRV | CL_MEM_ALLOC_ON_IKU_TCM_ZRV,
       "CL_IMPORT_DMA_BUF_ZRV and CL_MEM_ALLOC_ON_IKU_TCM_ZRV are mutually exclusive \n"},
      {CL_IMPORT_AHARDWARE_BUF_ZRV | CL_MEM_COPY_HOST_PTR,
       "CL_IMPORT_AHARDWARE_BUF_ZRV and CL_MEM_COPY_HOST_PTR are mutually exclusive \n"},
      {CL_IMPORT_AHARDWARE_BUF_ZRV | CL_MEM_USE_HOST_PTR,
       "CL_IMPORT_AHARDWARE_BUF_ZRV and CL_MEM_USE_HOST_PTR are mutually exclusive \n"},
      {CL_IMPORT_AHARDWARE_BUF_ZRV | CL_MEM_ALLOC_HOST_PTR,
       "CL_IMPORT_AHARDWARE_BUF_ZRV and CL_MEM_ALLOC_HOST_PTR are mutually exclusive \n"},
      {CL_IMPORT_AHARDWARE_BUF_ZRV | CL_MEM_ALLOC_ON_IKU_TCM_ZRV,
       "CL_IMPORT_AHARDWARE_BUF_ZRV and CL_MEM_ALLOC_ON_IKU_TCM_ZRV are mutually exclusive \n"},
      // Both import flags: the dma-buf rows decide.
      {CL_IMPORT_DMA_BUF_ZRV | CL_IMPORT_AHARDWARE_BUF_ZRV | CL_MEM_USE_HOST_PTR,
       "CL_IMPORT_DMA_BUF_ZRV and CL_MEM_USE_HOST_PTR are mutually exclusive \n"},
      // Several clashes: the first row of the table is reported.
      {CL_MEM_HOST_NO_ACCESS | CL_MEM_HOST_WRITE_ONLY | CL_MEM_USE_HOST_PTR | CL_MEM_COPY_HOST_PTR,
       "CL_MEM_HOST_NO_ACCESS and CL_MEM_HOST_WRITE_ONLY are mutually exclusive \n"},
  };
  for (const Case& c : cases) {
    LogCapture log(0x1);
    // Supplies a pointer exactly when a flag needs one, so that a missing or surplus host pointer
    // cannot be the reason for the refusal and the clash of flags remains the sole cause.
    void* host = (c.flags & RT_MEM_HOST_PTR_NEEDED_MASK) ? data : nullptr;
    EXPECT_EQ(refuse(c.flags, 16, host), CL_INVALID_VALUE) << c.message;
    std::vector<std::string> mine;
    // rfind with position 0 can match only at the start of the text, so this is a prefix test that
    // keeps the lines of rtCreateBuffer and drops the others.
    for (const std::string& t : log.texts())
      if (t.rfind(kErr, 0) == 0) mine.push_back(t);
    // Comparing the whole list proves that one line was written and no second. In the last case
    // both the host access pair and the USE/COPY pair clash, yet only the host access line may
    // appear.
    EXPECT_EQ(mine, std::vector<std::string>{kErr + c.message}) << log.dump();
  }
  EXPECT_EQ(contextRefs(), 1u);
  // None of the refused creations may have entered the set of live objects.
  EXPECT_TRUE(pRtGbl->mem_set.empty());
}

TEST_F(Buffers, EveryDeviceAccessCombinationIsAccepted) {
  // The three device access flags are bits 0 to 2, so 1 to 7 covers each non-empty combination.
  // With 7, read-write, write-only and read-only are set together and must be stored unchanged,
  // not refused or reduced to one.
  for (cl_mem_flags f = 1; f <= 7; ++f) {
    cl_mem m = make(f | CL_MEM_ALLOC_HOST_PTR, 32);
    EXPECT_EQ(ozMemInfo<cl_mem_flags>(m, CL_MEM_FLAGS), f | CL_MEM_ALLOC_HOST_PTR);
    EXPECT_EQ(recOf(m)->dev_state, RT_MEM_DEV_ALLOC);
  }
}

TEST_F(Buffers, SizeZeroAndSizesAboveTheDeviceMaximumAreRefusedBeforeAnyAllocation) {
  size_t max = 0;
  ASSERT_EQ(clGetDeviceInfo(device_, CL_DEVICE_MAX_MEM_ALLOC_SIZE, sizeof(cl_ulong), &max, nullptr), CL_SUCCESS);
  // The public limit and the internal one must agree, because the sizes below are built from the
  // first while creation is expected to enforce the second.
  ASSERT_EQ(max, rtMemMaxAllocSize());
  {
    LogCapture log(0x1);
    EXPECT_EQ(refuse(0, 0), CL_INVALID_BUFFER_SIZE);
    EXPECT_TRUE(log.has(kErr + "Buffer size cannot be 0. \n")) << log.dump();
  }
  // The host data is far smaller than the size: a copy would read past it.
  char small[16] = {};
  // max + 1 tests the limit itself. The two values near SIZE_MAX would wrap to a small number if
  // anything were added before the comparison: SIZE_MAX + 64 is 63 and would look like a valid
  // size.
  for (size_t size : {max + 1, SIZE_MAX - 64, SIZE_MAX}) {
    LogCapture log(0x1);
    EXPECT_EQ(refuse(CL_MEM_COPY_HOST_PTR, size, small), CL_INVALID_BUFFER_SIZE) << size;
    // Only the beginning of the line is compared; the text after it is left open.
    EXPECT_TRUE(log.contains(kErr + "Buffer size ")) << log.dump();
  }
  // The largest buffer is fine: nothing is allocated until first use.
  cl_mem m = make(0, max);
  EXPECT_EQ(ozMemInfo<size_t>(m, CL_MEM_SIZE), max);
  // Four creations were refused above and one succeeded, so the count is the fixture's reference
  // plus one.
  EXPECT_EQ(contextRefs(), 2u);
}

// ---- Starting states --------------------------------------------------------------------------

TEST_F(Buffers, DmaBufDescriptorIsKeptForTheFirstUse) {
  // The number is not a descriptor opened here. Creation can succeed with it only because it
  // stores the value and leaves the import itself for later.
  int fd = 42;
  // Either import flag takes the same path, and so do both together. In each case the host pointer
  // is read as the address of an int.
  for (cl_mem_flags f : {CL_IMPORT_DMA_BUF_ZRV, CL_IMPORT_AHARDWARE_BUF_ZRV,
                         CL_IMPORT_DMA_BUF_ZRV | CL_IMPORT_AHARDWARE_BUF_ZRV}) {
    LogCapture log(0x10);
    cl_mem m = make(f | CL_MEM_READ_ONLY, 4096, &fd);
    ASSERT_NE(m, nullptr);
    _rt_mem* r = recOf(m);
    EXPECT_EQ(r->dev_state, RT_MEM_DEV_IMPORT);
    EXPECT_EQ(r->dmabuf_fd, 42);
    // The pointer served only to pass the descriptor, so it must not be kept as host memory or be
    // reported by CL_MEM_HOST_PTR.
    EXPECT_EQ(r->host_ptr, nullptr);
    EXPECT_EQ(r->dev_mem, nullptr);
    EXPECT_EQ(typeOf(m), HDL_TYPE_MEM_OBJ);
    EXPECT_EQ(ozMemInfo<void*>(m, CL_MEM_HOST_PTR), nullptr);
    EXPECT_TRUE(log.has("[RT_INFO] dmabuf fd = 42\n")) << log.dump();
  }
}

TEST_F(Buffers, UseHostPtrObjectKeepsTheApplicationsMemory) {
  alignas(64) char data[256];
  cl_mem m = make(CL_MEM_USE_HOST_PTR, sizeof(data), data);
  _rt_mem* r = recOf(m);
  EXPECT_EQ(r->host_ptr, data);
  // Both pointers are the application's address: nothing is copied, and the object is ready at
  // once because there is no memory left to obtain.
  EXPECT_EQ(r->dev_mem, data);
  EXPECT_EQ(r->dev_state, RT_MEM_DEV_READY);
  EXPECT_EQ(r->dmabuf_fd, -1);
  EXPECT_EQ(ozMemInfo<void*>(m, CL_MEM_HOST_PTR), static_cast<void*>(data));
}

TEST_F(Buffers, CopyHostPtrObjectTakesAHostCopyOfTheData) {
  std::vector<uint8_t> data(200);
  // The factor 7 makes neighbouring bytes differ, and the cast wraps at 256, so element 37 holds
  // 259 - 256 = 3. A shifted or partial copy would not compare equal.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
  cl_mem m = make(CL_MEM_COPY_HOST_PTR, data.size(), data.data());
  // The expected bytes are saved before the source is wiped. Assigning the same number of elements
  // keeps the vector's storage, so data.data() is still the address given at creation.
  std::vector<uint8_t> want = data;
  data.assign(data.size(), 0);
  _rt_mem* r = recOf(m);
  EXPECT_EQ(r->host_ptr, data.data());
  ASSERT_NE(r->dev_mem, nullptr);
  EXPECT_NE(r->dev_mem, data.data());
  // The source now holds zeros, so equality here proves that the bytes were taken during creation
  // and not merely referred to.
  EXPECT_EQ(memcmp(r->dev_mem, want.data(), want.size()), 0);
  // dev_mem is set, but it is the host copy. The state still says that device memory has to be
  // obtained, so a non-null dev_mem alone does not mean the object is ready.
  EXPECT_EQ(r->dev_state, RT_MEM_DEV_ALLOC);
  EXPECT_EQ(ozMemInfo<void*>(m, CL_MEM_HOST_PTR), static_cast<void*>(data.data()));
}

TEST_F(Buffers, TcmBuffersAndTheSharedAttribute) {
  {
    LogCapture log(0x1);
    EXPECT_EQ(refuse(CL_MEM_ATTR_SHARED_ZRV, 64), CL_INVALID_VALUE);
    EXPECT_TRUE(log.has(kErr + "CL_MEM_ATTR_SHARED_ZRV not allow without CL_MEM_ALLOC_ON_IKU_TCM_ZRV \n"));
  }
  // The shared attribute is valid as an addition to the TCM flag and changes neither the handle
  // type nor the starting state.
  for (cl_mem_flags f : {CL_MEM_ALLOC_ON_IKU_TCM_ZRV, CL_MEM_ALLOC_ON_IKU_TCM_ZRV | CL_MEM_ATTR_SHARED_ZRV}) {
    cl_mem m = make(f, 64);
    EXPECT_EQ(typeOf(m), HDL_TYPE_TCM_MEM_OBJ);
    EXPECT_EQ(recOf(m)->dev_state, RT_MEM_DEV_READY);
    // A TCM object is ready with a null dev_mem, so code that reads the record must not take null
    // as a sign of unfinished allocation for this type.
    EXPECT_EQ(recOf(m)->dev_mem, nullptr);
    EXPECT_EQ(ozMemInfo<cl_mem_flags>(m, CL_MEM_FLAGS), f);
    EXPECT_TRUE(isLive(m));
  }
}

// ---- Names ------------------------------------------------------------------------------------

TEST_F(Buffers, AutomaticNamesCountPerContextAndAClashUsesUpItsNumber) {
  EXPECT_EQ(nameOf(make(0, 16)), "auto_buf_name_0");
  EXPECT_EQ(nameOf(make(0, 16)), "auto_buf_name_1");
  // A name given by the caller does not advance the counter, which stays at 2. The next automatic
  // name therefore meets this one.
  EXPECT_EQ(nameOf(make(0, 16, nullptr, "auto_buf_name_2")), "auto_buf_name_2");
  {
    LogCapture log(0x1);
    // The automatic name becomes auto_buf_name_2 and is refused as a duplicate. There is no second
    // try with another number, but the number is spent, so the next call gets 3.
    EXPECT_EQ(refuse(0, 16), CL_INVALID_VALUE);
    EXPECT_TRUE(log.has("[RT_ERROR][rtCheckMemObjNameInContext] The memory object name(auto_buf_name_2) is already "
                        "used! \n"))
        << log.dump();
  }
  EXPECT_EQ(nameOf(make(0, 16)), "auto_buf_name_3");
  // Sub-buffers take their numbers from the same counter.
  EXPECT_EQ(nameOf(makeSub(made_[0], 0, 0, 16)), "auto_buf_name_4");

  // A second context counts from 0 again.
  cl_int err = 1;
  cl_context other = clCreateContext(nullptr, 1, &device_, nullptr, nullptr, &err);
  ASSERT_EQ(err, CL_SUCCESS);
  cl_mem m = clCreateBuffer(other, 0, 16, nullptr, &err);
  ASSERT_EQ(err, CL_SUCCESS);
  // The first context still has a live buffer of this name, so uniqueness is judged within one
  // context and not over the whole runtime.
  EXPECT_EQ(nameOf(m), "auto_buf_name_0");
  // This buffer and its context are not in the fixture's list and must be released by hand.
  EXPECT_EQ(clReleaseMemObject(m), CL_SUCCESS);
  EXPECT_EQ(clReleaseContext(other), CL_SUCCESS);
}

TEST_F(Buffers, UserNamesMustBeIdentifiersOfOneTo127Characters) {
  // 127 is the longest name accepted; the refusal starts at 128, which is tested below.
  const std::string longest(127, 'n');
  for (const std::string& ok : {std::string("a"), std::string("_x9"), std::string("Buf"), longest}) {
    EXPECT_EQ(nameOf(make(0, 16, nullptr, ok.c_str())), ok);
  }
  // Names are case-sensitive.
  EXPECT_EQ(nameOf(make(0, 16, nullptr, "buf")), "buf");

  const std::string tooLong(128, 'n');
  const std::string sizeLine =
      "[RT_ERROR][rtPrepareBufferName] The user specified name is empty, or the string length is greater than or "
      "equal to 128!\n";
  struct Case {
    std::string name;
    std::string line;
  };
  // An empty string is refused, while a null name asks for an automatic one. The last case needs
  // the buffer named "a" from the loop above to be still alive.
  const Case cases[] = {
      {"", sizeLine},
      {tooLong, sizeLine},
      {tooLong + "more", sizeLine},
      {"9a", "[RT_ERROR][rtPrepareBufferName] The user specified name(9a) includes invalid character!\n"},
      {"a-b", "[RT_ERROR][rtPrepareBufferName] The user specified name(a-b) includes invalid character!\n"},
      {"a b", "[RT_ERROR][rtPrepareBufferName] The user specified name(a b) includes invalid character!\n"},
      {"a", "[RT_ERROR][rtCheckMemObjNameInContext] The memory object name(a) is already used! \n"},
  };
  for (const Case& c : cases) {
    LogCapture log(0x1);
    EXPECT_EQ(refuse(0, 16, nullptr, c.name.c_str()), CL_INVALID_VALUE) << c.name;
    EXPECT_TRUE(log.has(c.line)) << c.name << "\n" << log.dump();
  }
  // Five names were accepted: four in the loop and "buf". The set must hold those five, and the
  // context must count them plus the fixture's own reference; the refused names add to neither.
  EXPECT_EQ(pRtGbl->mem_set.size(), made_.size());
  EXPECT_EQ(contextRefs(), 1u + made_.size());
}

TEST_F(Buffers, AnUnnamedMemoryObjectDoesNotBreakTheNameCheck) {
  // An image has no name; stand one in by taking a buffer's name away while others are named.
  cl_mem unnamed = make(0, 16);
  _rt_mem* r = recOf(unnamed);
  char* saved = r->name;
  // The duplicate check now meets a null name among the live objects. Comparing it as a string
  // would crash, and ending the search there could miss a real duplicate.
  r->name = nullptr;
  EXPECT_EQ(nameOf(make(0, 16, nullptr, "named")), "named");
  // The unnamed buffer used number 0 when it was made and "named" used none, so the next automatic
  // number is 1.
  EXPECT_EQ(nameOf(make(0, 16)), "auto_buf_name_1");
  // The duplicate is still found with the unnamed object in the set.
  EXPECT_EQ(refuse(0, 16, nullptr, "named"), CL_INVALID_VALUE);
  size_t size = 0;
  EXPECT_EQ(clGetMemObjectInfo(unnamed, CL_MEM_NAME_ZRV, 0, nullptr, &size), CL_INVALID_VALUE);
  // The record gets its name back before the buffer is released, so the teardown sees it as
  // creation left it.
  r->name = saved;
}

// ---- The L1 path ------------------------------------------------------------------------------

TEST_F(Buffers, L1FlagMakesALomRangeOrIsRefused) {
  char data[16] = {};
  {
    LogCapture log(0x1);
    // These refusals carry the tag _clCreateBuffer: the L1 flag is dealt with there, and the lines
    // do not come from rtCreateBuffer.
    EXPECT_EQ(refuse(CL_MEM_ALLOC_ON_IKU_L1_ZRV | CL_MEM_MANUAL_ADDR_MODE_ZRV, 64), CL_INVALID_MEM_MODE_ZRV);
    EXPECT_TRUE(log.has("[RT_ERROR][_clCreateBuffer] CL_MEM_MANUAL_ADDR_MODE_ZRV not supported by this API \n"))
        << log.dump();
  }
  {
    LogCapture log(0x1);
    // Manual mode is reported first, also with a host pointer.
    EXPECT_EQ(refuse(CL_MEM_ALLOC_ON_IKU_L1_ZRV | CL_MEM_MANUAL_ADDR_MODE_ZRV, 64, data), CL_INVALID_MEM_MODE_ZRV);
    EXPECT_EQ(refuse(CL_MEM_ALLOC_ON_IKU_L1_ZRV, 64, data), CL_INVALID_OPERATION);
    EXPECT_TRUE(log.has("[RT_ERROR][_clCreateBuffer] host_ptr not supported in L1 buffer \n")) << log.dump();
  }
  EXPECT_TRUE(pRtGbl->mem_set.empty());
  EXPECT_EQ(contextRefs(), 1u);

  cl_int err = 1;
  cl_mem range = clCreateBuffer(ctx_, CL_MEM_ALLOC_ON_IKU_L1_ZRV, 64, nullptr, &err);
  ASSERT_EQ(err, CL_SUCCESS);
  made_.push_back(range);
  // The handle refers to a LOM range and not to a plain buffer, yet it is listed in the same live
  // set and takes its name from the same counter. Number 0 shows that the refused calls above used
  // up none.
  EXPECT_EQ(typeOf(range), HDL_TYPE_LOM_RANGE);
  EXPECT_EQ(nameOf(range), "auto_buf_name_0");
  EXPECT_TRUE(isLive(range));
}

// ---- Sub-buffers ------------------------------------------------------------------------------

TEST_F(Buffers, SubBufferRegions) {
  cl_mem parent = make(0, 64);
  struct Case {
    size_t origin, size;
    cl_mem_flags flags;
    cl_int want;
  };
  // The order of the checks matters. With origin 65 and size 0 the bounds test answers first; with
  // origin 64 and size 0 the region ends exactly at 64, so the zero size is reported. SIZE_MAX - 7
  // is also misaligned, but its bounds error wins. Added plainly, SIZE_MAX - 7 + 16 would wrap to
  // 8 and pass as inside 64 bytes.
  const Case cases[] = {
      {16, 32, 0, CL_SUCCESS},
      {0, 64, 0, CL_SUCCESS},
      {48, 16, 0, CL_SUCCESS},
      {8, 8, 0, CL_MISALIGNED_SUB_BUFFER_OFFSET},
      {8, 8, CL_MEM_BYPASS_ALIGN_CHECK_ZRV, CL_SUCCESS},
      {48, 32, 0, CL_INVALID_VALUE},
      {0, 65, 0, CL_INVALID_VALUE},
      {65, 0, 0, CL_INVALID_VALUE},
      {64, 0, 0, CL_INVALID_BUFFER_SIZE},
      {16, 0, 0, CL_INVALID_BUFFER_SIZE},
      // A huge origin must not wrap past the bounds test.
      {SIZE_MAX - 7, 16, 0, CL_INVALID_VALUE},
      {16, SIZE_MAX - 7, 0, CL_INVALID_VALUE},
  };
  for (const Case& c : cases) {
    LogCapture log(0x1);
    if (c.want == CL_SUCCESS) {
      cl_mem sub = makeSub(parent, c.flags, c.origin, c.size);
      EXPECT_EQ(ozMemInfo<cl_mem>(sub, CL_MEM_ASSOCIATED_MEMOBJECT), parent);
      EXPECT_EQ(ozMemInfo<size_t>(sub, CL_MEM_OFFSET), c.origin);
      EXPECT_EQ(ozMemInfo<size_t>(sub, CL_MEM_SIZE), c.size);
      EXPECT_EQ(ozMemInfo<cl_mem_object_type>(sub, CL_MEM_TYPE), cl_mem_object_type{CL_MEM_OBJECT_BUFFER});
      EXPECT_EQ(typeOf(sub), HDL_TYPE_MEM_OBJ);
      // The sub-buffer is ready from the start, although its parent still waits for its device
      // memory.
      EXPECT_EQ(recOf(sub)->dev_state, RT_MEM_DEV_READY);
      continue;
    }
    EXPECT_EQ(refuseSub(parent, c.flags, c.origin, c.size), c.want) << c.origin << "/" << c.size;
    // In this table CL_INVALID_VALUE can only come from the bounds test, so the code is enough to
    // choose the expected line.
    std::string line = c.want == CL_INVALID_VALUE ? kSubErr + "Sub-buffer size greater than parent buffer size. \n"
                       : c.want == CL_INVALID_BUFFER_SIZE
                           ? kSubErr + "Buffer size cannot be 0. \n"
                           : "[RT_ERROR][subBufferOffsetAlignCheck] Sub-buffer cl_buffer_region->origin is not "
                             "aligned to 16\n";
    EXPECT_TRUE(log.has(line)) << c.origin << "/" << c.size << "\n" << log.dump();
  }
  // The parent holds one reference for itself and one for each sub-buffer.
  EXPECT_EQ(ozMemInfo<cl_uint>(parent, CL_MEM_REFERENCE_COUNT), 5u);
}

TEST_F(Buffers, SubBufferParentMustBeABufferThatIsNotASubBuffer) {
  cl_mem parent = make(0, 64);
  cl_mem sub = makeSub(parent, 0, 16, 32);
  // The region would fit inside the sub-buffer, so the refusal is about the parent's kind: nesting
  // is limited to one level.
  EXPECT_EQ(refuseSub(sub, 0, 0, 16), CL_INVALID_MEM_OBJECT);
  EXPECT_EQ(refuseSub(nullptr, 0, 0, 16), CL_INVALID_MEM_OBJECT);
  // A context is no memory object.
  EXPECT_EQ(refuseSub(reinterpret_cast<cl_mem>(ctx_), 0, 0, 16), CL_INVALID_MEM_OBJECT);
  EXPECT_EQ(ozMemInfo<cl_uint>(sub, CL_MEM_REFERENCE_COUNT), 1u);
  EXPECT_EQ(ozMemInfo<cl_uint>(parent, CL_MEM_REFERENCE_COUNT), 2u);
}

TEST_F(Buffers, SubBufferFlagRules) {
  // This parent restricts both device and host access. The next one restricts device access only,
  // which is why CL_MEM_HOST_READ_ONLY is refused under the first and accepted under the second.
  cl_mem ro = make(CL_MEM_READ_ONLY | CL_MEM_HOST_NO_ACCESS, 64);
  cl_mem wo = make(CL_MEM_WRITE_ONLY, 64);
  const std::string incompatible = kSubErr + "Parent flag and sub-buffer flag are not compatible. \n";
  const std::string hostPtr =
      kSubErr + "Flag must specify one of CL_MEM_USE_HOST_PTR, CL_MEM_ALLOC_HOST_PTR, CL_MEM_COPY_HOST_PTR. \n";
  struct Case {
    cl_mem parent;
    cl_mem_flags flags;
    std::string line;
  };
  // A sub-buffer may not widen its parent's access: even read-write is refused under a read-only
  // or write-only parent. Naming a host pointer flag is refused as well, since that property comes
  // from the parent.
  const Case cases[] = {
      {ro, CL_MEM_WRITE_ONLY, incompatible},  {ro, CL_MEM_READ_WRITE, incompatible},
      {wo, CL_MEM_READ_ONLY, incompatible},   {wo, CL_MEM_READ_WRITE, incompatible},
      {ro, CL_MEM_HOST_READ_ONLY, incompatible}, {ro, CL_MEM_HOST_WRITE_ONLY, incompatible},
      {wo, CL_MEM_USE_HOST_PTR, hostPtr},     {wo, CL_MEM_ALLOC_HOST_PTR, hostPtr},
      {wo, CL_MEM_COPY_HOST_PTR, hostPtr},
  };
  for (const Case& c : cases) {
    LogCapture log(0x1);
    EXPECT_EQ(refuseSub(c.parent, c.flags, 0, 16), CL_INVALID_VALUE) << std::hex << c.flags;
    EXPECT_TRUE(log.has(c.line)) << log.dump();
  }
  const std::string badType = kSubErr + "Invalid buffer_create_type or buffer_create_info. \n";
  {
    LogCapture log(0x1);
    cl_buffer_region r{0, 16};
    cl_int err = 1;
    EXPECT_EQ(clCreateSubBuffer(wo, 0, CL_BUFFER_CREATE_TYPE_REGION + 1, &r, &err), nullptr);
    EXPECT_EQ(err, CL_INVALID_VALUE);
    EXPECT_EQ(clCreateSubBuffer(wo, 0, CL_BUFFER_CREATE_TYPE_REGION, nullptr, &err), nullptr);
    EXPECT_EQ(err, CL_INVALID_VALUE);
    // An unknown creation type and a missing region share one line, so both calls together log it
    // twice.
    EXPECT_EQ(log.count(badType), 2u) << log.dump();
  }

  // Access bits not asked for are inherited; asked ones replace the parent's.
  EXPECT_EQ(ozMemInfo<cl_mem_flags>(makeSub(ro, 0, 0, 16), CL_MEM_FLAGS), CL_MEM_READ_ONLY | CL_MEM_HOST_NO_ACCESS);
  // Device access and host access are inherited separately. Asking for read-only here settles the
  // device part, and CL_MEM_HOST_NO_ACCESS still comes down from the parent.
  EXPECT_EQ(ozMemInfo<cl_mem_flags>(makeSub(ro, CL_MEM_READ_ONLY, 16, 16), CL_MEM_FLAGS),
            CL_MEM_READ_ONLY | CL_MEM_HOST_NO_ACCESS);
  EXPECT_EQ(ozMemInfo<cl_mem_flags>(makeSub(wo, CL_MEM_HOST_READ_ONLY, 0, 16), CL_MEM_FLAGS),
            CL_MEM_WRITE_ONLY | CL_MEM_HOST_READ_ONLY);
  // Other bits pass unchecked.
  EXPECT_EQ(ozMemInfo<cl_mem_flags>(makeSub(wo, CL_MEM_BATCH_INPUT_OUTPUT_ZRV, 32, 16), CL_MEM_FLAGS),
            CL_MEM_WRITE_ONLY | CL_MEM_BATCH_INPUT_OUTPUT_ZRV);
}

TEST_F(Buffers, SubBuffersOfHostPointerBuffers) {
  alignas(64) char data[128];
  cl_mem use = make(CL_MEM_USE_HOST_PTR | CL_MEM_READ_ONLY, sizeof(data), data);
  cl_mem sub = makeSub(use, 0, 32, 64);
  _rt_mem* r = recOf(sub);
  // host_ptr is moved by the origin of 32, while dev_mem stays at the parent's base. Code that
  // uses dev_mem must not assume that the origin is already included.
  EXPECT_EQ(r->host_ptr, data + 32);
  EXPECT_EQ(r->dev_mem, data);
  // The sub-buffer was made with flags 0, so both bits are inherited. Inheritance is its way to
  // CL_MEM_USE_HOST_PTR, because asking for that flag is refused.
  EXPECT_EQ(r->flags, CL_MEM_USE_HOST_PTR | CL_MEM_READ_ONLY);
  EXPECT_EQ(ozMemInfo<void*>(sub, CL_MEM_HOST_PTR), static_cast<void*>(data + 32));

  // A copy's sub-buffer shares the parent's host copy and its host pointer, without the origin.
  cl_mem copy = make(CL_MEM_COPY_HOST_PTR, sizeof(data), data);
  cl_mem csub = makeSub(copy, 0, 16, 16);
  EXPECT_EQ(recOf(csub)->host_ptr, data);
  EXPECT_EQ(recOf(csub)->dev_mem, recOf(copy)->dev_mem);
  // Only flags 0 become CL_MEM_READ_WRITE: this parent has no access bits to hand down.
  EXPECT_EQ(recOf(csub)->flags, cl_mem_flags{CL_MEM_COPY_HOST_PTR});
  EXPECT_EQ(recOf(csub)->dev_state, RT_MEM_DEV_READY);
}

TEST_F(Buffers, TcmSubBufferIsATcmObject) {
  cl_mem tcm = make(CL_MEM_ALLOC_ON_IKU_TCM_ZRV | CL_MEM_READ_WRITE, 256);
  // Narrowing a read-write parent to read-only is allowed. The request does not mention TCM; that
  // flag comes from the parent, and the handle type follows it.
  cl_mem sub = makeSub(tcm, CL_MEM_READ_ONLY, 64, 64);
  EXPECT_EQ(typeOf(sub), HDL_TYPE_TCM_MEM_OBJ);
  EXPECT_EQ(ozMemInfo<cl_mem_flags>(sub, CL_MEM_FLAGS), CL_MEM_ALLOC_ON_IKU_TCM_ZRV | CL_MEM_READ_ONLY);
  // The 16-byte alignment of the origin holds for TCM parents too.
  EXPECT_EQ(refuseSub(tcm, 0, 8, 8), CL_MISALIGNED_SUB_BUFFER_OFFSET);
}

TEST_F(Buffers, FailedSubBufferCreationLeavesParentAndContextAsTheyWere) {
  cl_mem parent = make(0, 64, nullptr, "p");
  cl_buffer_region r{0, 16};
  cl_int err = 1;
  // The region and the flags are valid, so only the name can fail: "p" belongs to the parent,
  // which is in the same context. The next call fails on a name that starts with a digit.
  EXPECT_EQ(clCreateSubBufferZRV(parent, 0, CL_BUFFER_CREATE_TYPE_REGION, &r, &err, "p"), nullptr);
  EXPECT_EQ(err, CL_INVALID_VALUE);
  EXPECT_EQ(clCreateSubBufferZRV(parent, 0, CL_BUFFER_CREATE_TYPE_REGION, &r, &err, "9"), nullptr);
  EXPECT_EQ(err, CL_INVALID_VALUE);
  // A reference to the parent taken on the way to the failure must have been given back, or the
  // parent would outlive its release.
  EXPECT_EQ(ozMemInfo<cl_uint>(parent, CL_MEM_REFERENCE_COUNT), 1u);
  EXPECT_EQ(contextRefs(), 2u);
  EXPECT_EQ(pRtGbl->mem_set.size(), 1u);

  // The same request with a free name succeeds, so the failures left nothing behind that blocks a
  // later creation.
  cl_mem named = clCreateSubBufferZRV(parent, 0, CL_BUFFER_CREATE_TYPE_REGION, &r, &err, "s");
  ASSERT_EQ(err, CL_SUCCESS);
  made_.push_back(named);
  EXPECT_EQ(nameOf(named), "s");
}

// ---- Lifetime as creation leaves it -------------------------------------------------------------

TEST_F(Buffers, ParentReleasedFirstGoesWithItsLastSubBuffer) {
  cl_int err = 1;
  // Created directly and not through make, because this test does the releasing itself; a handle
  // in the fixture's list would be released again at the end.
  cl_mem parent = clCreateBuffer(ctx_, 0, 64, nullptr, &err);
  ASSERT_EQ(err, CL_SUCCESS);
  cl_buffer_region r{16, 16};
  cl_mem sub = clCreateSubBuffer(parent, 0, CL_BUFFER_CREATE_TYPE_REGION, &r, &err);
  ASSERT_EQ(err, CL_SUCCESS);
  // The fixture, the parent and the sub-buffer hold one reference each.
  EXPECT_EQ(contextRefs(), 3u);
  EXPECT_EQ(clReleaseMemObject(parent), CL_SUCCESS);
  // The application's reference is gone, but the one held by the sub-buffer keeps the parent
  // alive.
  EXPECT_TRUE(isLive(parent));
  EXPECT_EQ(clReleaseMemObject(sub), CL_SUCCESS);
  // Releasing the sub-buffer dropped the last reference to the parent, so both left the set and
  // both context references were returned.
  EXPECT_TRUE(pRtGbl->mem_set.empty());
  EXPECT_EQ(contextRefs(), 1u);
}

TEST_F(Buffers, MemoryObjectCallsRefuseWhatIsNoMemoryObject) {
  EXPECT_EQ(clRetainMemObject(nullptr), CL_INVALID_MEM_OBJECT);
  EXPECT_EQ(clReleaseMemObject(nullptr), CL_INVALID_MEM_OBJECT);
  cl_uint v = 0;
  EXPECT_EQ(clGetMemObjectInfo(nullptr, CL_MEM_TYPE, sizeof(v), &v, nullptr), CL_INVALID_MEM_OBJECT);
  // A live context passed as a memory object tests the type check, which null alone would not
  // reach.
  cl_mem ctxAsMem = reinterpret_cast<cl_mem>(ctx_);
  EXPECT_EQ(clRetainMemObject(ctxAsMem), CL_INVALID_MEM_OBJECT);
  EXPECT_EQ(clGetMemObjectInfo(ctxAsMem, CL_MEM_TYPE, sizeof(v), &v, nullptr), CL_INVALID_MEM_OBJECT);

  cl_mem m = make(0, 64);
  EXPECT_EQ(clRetainMemObject(m), CL_SUCCESS);
  EXPECT_EQ(ozMemInfo<cl_uint>(m, CL_MEM_REFERENCE_COUNT), 2u);
  EXPECT_EQ(clReleaseMemObject(m), CL_SUCCESS);
  EXPECT_EQ(ozMemInfo<cl_uint>(m, CL_MEM_REFERENCE_COUNT), 1u);
  EXPECT_EQ(clGetMemObjectInfo(m, 0x1109, sizeof(v), &v, nullptr), CL_INVALID_VALUE);
  // One byte less than the four that the value needs. A result that does not fit is refused, not
  // cut short.
  EXPECT_EQ(clGetMemObjectInfo(m, CL_MEM_TYPE, sizeof(v) - 1, &v, nullptr), CL_INVALID_VALUE);
  char shortName[8];
  // The name is auto_buf_name_0, 15 characters and a NUL, so 16 bytes are needed and 8 are
  // offered. Names are not truncated either.
  EXPECT_EQ(clGetMemObjectInfo(m, CL_MEM_NAME_ZRV, sizeof(shortName), shortName, nullptr), CL_INVALID_VALUE);
}

TEST_F(Buffers, EntryLinesShowTheArguments) {
  LogCapture log(0x4);
  cl_int err = 1;
  cl_mem m = clCreateBufferZRV(ctx_, CL_MEM_READ_ONLY, 64, nullptr, &err, "entry");
  ASSERT_EQ(err, CL_SUCCESS);
  made_.push_back(m);
  cl_buffer_region r{0, 16};
  cl_mem s = clCreateSubBufferZRV(m, 0, CL_BUFFER_CREATE_TYPE_REGION, &r, &err, nullptr);
  ASSERT_EQ(err, CL_SUCCESS);
  made_.push_back(s);
  // The text that %p gives, above all for null, depends on the C library. Formatting the expected
  // values the same way keeps the comparison independent of it.
  auto p = [](const void* v) { return android_string_format("%p", v); };
  // Flags are shown in hexadecimal, the size in decimal, and a given name as plain text. The line
  // for the sub-buffer shows a null name as a pointer.
  EXPECT_TRUE(log.has("[RT_API] clCreateBufferZRV(" + p(ctx_) + ", 0x4, 64, " + p(nullptr) + ", " + p(&err) +
                      ", entry)\n"))
      << log.dump();
  EXPECT_TRUE(log.has("[RT_API] clCreateSubBufferZRV(" + p(m) + ", 0x0, 0x1220, " + p(&r) + ", " + p(&err) + ", " +
                      p(nullptr) + ")\n"))
      << log.dump();
}

// ---- Set of live memory objects -----------------------------------------------------------------

TEST(LiveMemorySet, InsertAndDeleteReportInconsistencies) {
  // This test has no fixture, so it must see to it that the runtime and its global set exist
  // before using them.
  ozTestEnsureRuntime();
  // A local cell serves as the handle; no buffer is created, so the set functions are tested by
  // themselves.
  _cl_mem cell{0x1234};
  cl_mem m = &cell;
  const std::string at = android_string_format("%p", static_cast<void*>(m));
  LogCapture log(0x1F);
  EXPECT_EQ(rtInsertMemHash(m), 0);
  // A second insert returns 1 and leaves the set as it was. The single delete that follows
  // therefore empties it, and the next delete finds nothing.
  EXPECT_EQ(rtInsertMemHash(m), 1);
  EXPECT_EQ(rtDeleteMemHash(m), 0);
  EXPECT_EQ(rtDeleteMemHash(m), 1);
  // The full list also fixes the order. The info line is written before the outcome is known, so a
  // failing call logs two lines and a successful one logs one, six in total.
  EXPECT_EQ(log.texts(), (std::vector<std::string>{
                             "[RT_INFO][rtInsertMemHash] insert handle: " + at + "\n",
                             "[RT_INFO][rtInsertMemHash] insert handle: " + at + "\n",
                             "[RT_ERROR][rtInsertMemHash] insert failed!\n",
                             "[RT_INFO][rtDeleteMemHash] delete handle: " + at + "\n",
                             "[RT_INFO][rtDeleteMemHash] delete handle: " + at + "\n",
                             "[RT_ERROR][rtDeleteMemHash] memory handle not found!\n",
                         }));
  EXPECT_TRUE(pRtGbl->mem_set.empty());
}
