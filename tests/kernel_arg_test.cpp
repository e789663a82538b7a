// clSetKernelArg through the exported function: the OpenCL C and CI rules, what a set stores, and
// the argument state that stays with one kernel object.
#include <string.h>

#include <cstdint>
#include <string>
#include <vector>

#include "kernel_env.h"
#include "log_capture.h"
#include "rt_program.h"

namespace {

using ozfix::ArgDesc;

// One kernel with an argument of every OpenCL C kind.
enum ArgIndex : cl_uint { kDst, kN, kLom, kCst, kAny, kScratch, kSmp, kAcc, kPm, kSt, kImg, kArgCount };

ozfix::KernelDesc everyKind(const std::string& name) {
  return kernelOf(name, {argOf("dst", "int*", 8, kTwGlobalPtr), argOf("n", "int", 4, kTwInt),
                         argOf("lom", "int*", 8, kTwFastGlobalPtr), argOf("cst", "int*", 8, kTwConstantPtr),
                         argOf("any", "int*", 8, kTwPlainPtr), argOf("scratch", "int*", 8, kTwLocalPtr),
                         argOf("smp", "sampler_t", 8, kTwSampler), argOf("acc", "accel", 8, kTwAccelerator),
                         argOf("pm", "pmap", 8, kTwParamMap), argOf("st", "params", 12, kTwStruct),
                         argOf("img", "image2d_t", 8, 0x2000 | kTwNone)});
}

class KernelArg : public KernelEnv {
 protected:
  void SetUp() override {
    KernelEnv::SetUp();
    prog = program({everyKind("every"), everyKind("sibling")});
    k = kernel(prog, "every");
  }

  std::vector<uint8_t> value(cl_kernel kern, cl_uint i) {
    _rt_kernel* r = rec(kern);
    return std::vector<uint8_t>(r->arg_values[i], r->arg_values[i] + r->arg_capacity[i]);
  }
  template <typename T>
  static std::vector<uint8_t> bytesOf(const T& v, size_t total) {
    std::vector<uint8_t> b(total, 0);
    memcpy(b.data(), &v, sizeof(v) < total ? sizeof(v) : total);
    return b;
  }

  cl_program prog = nullptr;
  cl_kernel k = nullptr;
  FakeObject dram{HDL_TYPE_MEM_OBJ}, tcm{HDL_TYPE_TCM_MEM_OBJ}, lom{HDL_TYPE_LOM_RANGE};
  FakeObject sampler{HDL_TYPE_SAMPLER}, accel{HDL_TYPE_ACCELERATOR}, pmap{HDL_TYPE_PARAM_MAP};
  FakeObject ctxLike{HDL_TYPE_CONTEXT};
};

// Every rule of the OpenCL C tool chain, in one sequence on one kernel: each step gives its code
// and, when accepted, leaves the value and the size it was set with.
TEST_F(KernelArg, OpenCLCRulesTable) {
  cl_mem mDram = dram.as<cl_mem>(), mTcm = tcm.as<cl_mem>(), mLom = lom.as<cl_mem>();
  cl_mem mSampler = sampler.as<cl_mem>(), mCtx = ctxLike.as<cl_mem>(), mNull = nullptr;
  cl_mem mAccel = accel.as<cl_mem>(), mPmap = pmap.as<cl_mem>();
  uint64_t unregistered = 0x1234;
  cl_mem mUnregistered = reinterpret_cast<cl_mem>(&unregistered);
  const int32_t four = 0x11223344;
  uint8_t st[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  struct Step {
    cl_uint index;
    size_t size;
    const void* value;
    cl_int code;
  } steps[] = {
      // By value: the build's size, or 1 to 3 bytes of a 4-byte argument; a short set does not
      // lock out the real size afterwards.
      {kN, 4, &four, CL_SUCCESS},
      {kN, 2, &four, CL_SUCCESS},
      {kN, 4, &four, CL_SUCCESS},
      {kN, 8, &four, CL_INVALID_ARG_SIZE},
      {kN, 0, &four, CL_INVALID_ARG_SIZE},
      {kSt, 12, st, CL_SUCCESS},
      {kSt, 16, st, CL_INVALID_ARG_SIZE},
      // Global pointers: DRAM, TCM, NULL and a pointer to NULL; no LOM range, nothing else.
      {kDst, 8, nullptr, CL_SUCCESS},
      {kDst, 4, nullptr, CL_INVALID_ARG_SIZE},
      {kDst, 8, &mNull, CL_SUCCESS},
      {kDst, 8, &mTcm, CL_SUCCESS},
      {kDst, 8, &mLom, CL_INVALID_ARG_VALUE},
      {kDst, 8, &mSampler, CL_INVALID_ARG_VALUE},
      {kDst, 8, &mUnregistered, CL_INVALID_MEM_OBJECT},
      {kDst, 8, &mDram, CL_SUCCESS},
      // Fast global takes LOM ranges only; constant takes all three memory kinds.
      {kLom, 8, &mDram, CL_INVALID_ARG_VALUE},
      {kLom, 8, &mLom, CL_SUCCESS},
      {kCst, 8, &mSampler, CL_INVALID_ARG_VALUE},
      {kCst, 8, &mLom, CL_SUCCESS},
      {kCst, 8, &mTcm, CL_SUCCESS},
      {kCst, 8, &mDram, CL_SUCCESS},
      // A pointer without a memory class takes memory objects and LOM ranges, nothing else.
      {kAny, 8, &mLom, CL_SUCCESS},
      {kAny, 8, &mSampler, CL_INVALID_MEM_OBJECT},
      {kAny, 8, &mCtx, CL_INVALID_MEM_OBJECT},
      {kAny, 8, &mTcm, CL_SUCCESS},
      // Images are memory objects too.
      {kImg, 8, &mSampler, CL_INVALID_MEM_OBJECT},
      {kImg, 8, &mDram, CL_SUCCESS},
      // Local: no value, a size that is not 0.
      {kScratch, 64, &four, CL_INVALID_ARG_VALUE},
      {kScratch, 0, nullptr, CL_INVALID_ARG_SIZE},
      {kScratch, 256, nullptr, CL_SUCCESS},
      {kScratch, 128, nullptr, CL_SUCCESS},
      // Samplers must be samplers.
      {kSmp, 8, &mDram, CL_INVALID_SAMPLER},
      {kSmp, 8, &mNull, CL_INVALID_SAMPLER},
      {kSmp, 8, &mSampler, CL_SUCCESS},
      // Accelerators and parameter maps: their own kind, within the argument's space.
      {kAcc, 8, nullptr, CL_INVALID_MEM_OBJECT},
      {kAcc, 8, &mPmap, CL_INVALID_ARG_VALUE},
      {kAcc, 16, &mAccel, CL_INVALID_ARG_SIZE},
      {kAcc, 4, &mAccel, CL_INVALID_ARG_SIZE},
      {kAcc, 8, &mAccel, CL_SUCCESS},
      {kPm, 8, &mAccel, CL_INVALID_ARG_VALUE},
      {kPm, 8, &mPmap, CL_SUCCESS},
      {kArgCount, 4, &four, CL_INVALID_ARG_INDEX},
  };
  _rt_kernel* r = rec(k);
  for (const Step& s : steps) {
    SCOPED_TRACE("arg " + std::to_string(s.index) + " size " + std::to_string(s.size));
    std::vector<uint8_t> before = s.index < kArgCount ? value(k, s.index) : std::vector<uint8_t>();
    const uint64_t sizeBefore = s.index < kArgCount ? r->arg_sizes[s.index] : 0;
    ASSERT_EQ(clSetKernelArg(k, s.index, s.size, s.value), s.code);
    if (s.index >= kArgCount) continue;
    if (s.code != CL_SUCCESS) {
      EXPECT_EQ(value(k, s.index), before);
      EXPECT_EQ(r->arg_sizes[s.index], sizeBefore);
      continue;
    }
    EXPECT_EQ(r->arg_set[s.index], 1u);
    EXPECT_EQ(r->arg_sizes[s.index], s.size);
    std::vector<uint8_t> want(r->arg_capacity[s.index], 0);
    if (s.index == kScratch) {
      const uint32_t size32 = static_cast<uint32_t>(s.size);
      memcpy(want.data(), &size32, 4);
    } else if (s.value) {
      memcpy(want.data(), s.value, s.size);
    }
    EXPECT_EQ(value(k, s.index), want);
  }
  // Each local set replaces the earlier one in the kernel's local-argument memory.
  EXPECT_EQ(r->local_arg_mem, 128u);
}

// The same rules with buffers, TCM buffers, LOM ranges and samplers made through the exported
// functions.
TEST_F(KernelArg, BuffersTcmBuffersLomRangesAndSamplers) {
  cl_int err = 1;
  cl_mem buf = clCreateBuffer(ctx, CL_MEM_READ_WRITE, 256, nullptr, &err);
  ASSERT_EQ(err, CL_SUCCESS);
  cl_mem tcmBuf = clCreateBuffer(ctx, CL_MEM_READ_WRITE | CL_MEM_ALLOC_ON_IKU_TCM_ZRV, 256, nullptr, &err);
  ASSERT_EQ(err, CL_SUCCESS);
  cl_mem range = clCreateBuffer(ctx, CL_MEM_READ_WRITE | CL_MEM_ALLOC_ON_IKU_L1_ZRV, 256, nullptr, &err);
  ASSERT_EQ(err, CL_SUCCESS);
  EXPECT_EQ(clSetKernelArg(k, kDst, sizeof buf, &buf), CL_SUCCESS);
  EXPECT_EQ(memcmp(rec(k)->arg_values[kDst], &buf, sizeof buf), 0);
  EXPECT_EQ(clSetKernelArg(k, kDst, sizeof tcmBuf, &tcmBuf), CL_SUCCESS);
  EXPECT_EQ(clSetKernelArg(k, kDst, sizeof range, &range), CL_INVALID_ARG_VALUE);
  EXPECT_EQ(clSetKernelArg(k, kLom, sizeof range, &range), CL_SUCCESS);
  EXPECT_EQ(clSetKernelArg(k, kLom, sizeof buf, &buf), CL_INVALID_ARG_VALUE);
  EXPECT_EQ(clSetKernelArg(k, kCst, sizeof range, &range), CL_SUCCESS);
  EXPECT_EQ(clSetKernelArg(k, kSmp, sizeof buf, &buf), CL_INVALID_SAMPLER);
  cl_sampler smp = clCreateSampler(ctx, CL_FALSE, CL_ADDRESS_CLAMP, CL_FILTER_NEAREST, &err);
  ASSERT_EQ(err, CL_SUCCESS);
  EXPECT_EQ(clSetKernelArg(k, kSmp, sizeof smp, &smp), CL_SUCCESS);
  EXPECT_EQ(memcmp(rec(k)->arg_values[kSmp], &smp, sizeof smp), 0);
  EXPECT_EQ(clSetKernelArg(k, kDst, sizeof smp, &smp), CL_INVALID_ARG_VALUE);
  EXPECT_EQ(clSetKernelArg(k, kAny, sizeof smp, &smp), CL_INVALID_MEM_OBJECT);
  EXPECT_EQ(clReleaseSampler(smp), CL_SUCCESS);

  cl_kernel ci = ciKernel(ciFunc("ci", {{"a", "int*", kCiTyGlobalPtr, 0}}));
  ASSERT_NE(ci, nullptr);
  EXPECT_EQ(clSetKernelArg(ci, 0, sizeof range, &range), CL_SUCCESS);
  EXPECT_EQ(rtKernelArgType(rec(ci), 0) & ((1ull << 25) | (1ull << 28)), 1ull << 28);
  EXPECT_EQ(clSetKernelArg(ci, 0, sizeof tcmBuf, &tcmBuf), CL_SUCCESS);
  EXPECT_EQ(rtKernelArgType(rec(ci), 0) & ((1ull << 25) | (1ull << 28)), 1ull << 25);

  EXPECT_EQ(clReleaseMemObject(range), CL_SUCCESS);
  EXPECT_EQ(clReleaseMemObject(tcmBuf), CL_SUCCESS);
  EXPECT_EQ(clReleaseMemObject(buf), CL_SUCCESS);
}

TEST_F(KernelArg, ShortSetWarnsAgainstTheBuildSizeAndIndexLineNamesTheCount) {
  LogCapture log(0x3);
  const int32_t v = 7;
  ASSERT_EQ(clSetKernelArg(k, kN, 2, &v), CL_SUCCESS);
  ASSERT_EQ(clSetKernelArg(k, kN, 2, &v), CL_SUCCESS);
  EXPECT_EQ(log.count("[RT_WARNING] Argument index(1) arg_size(2) is diff with compiler output size(4)!\n"), 2u)
      << log.dump();
  EXPECT_EQ(clSetKernelArg(k, kArgCount, 4, &v), CL_INVALID_ARG_INDEX);
  EXPECT_TRUE(log.has("[RT_ERROR][rtSetKernelArg] CL_INVALID_ARG_INDEX idx11 >= 11\n")) << log.dump();
  cl_mem lomRange = lom.as<cl_mem>();
  EXPECT_EQ(clSetKernelArg(k, kDst, 8, &lomRange), CL_INVALID_ARG_VALUE);
  EXPECT_TRUE(log.has("[RT_ERROR][_rtClSetKernelArg] Invalid Arg Value: global mem type should be "
                      "DRAM/TCMRANGE/NULL/(Pointer to NULL).\n"))
      << log.dump();
  cl_mem p = pmap.as<cl_mem>();
  EXPECT_EQ(clSetKernelArg(k, kAcc, 8, &p), CL_INVALID_ARG_VALUE);
  EXPECT_TRUE(log.has("[RT_ERROR][_rtClSetKernelArg] Invalid Arg Value: mem type should be ACCELERATOR.\n"))
      << log.dump();
}

// Objects of the wrong kind are refused with the kernel's code, before any record is read.
TEST_F(KernelArg, WrongKindsOfKernelAndUnknownToolChain) {
  const int32_t v = 1;
  EXPECT_EQ(clSetKernelArg(nullptr, 0, 4, &v), CL_INVALID_KERNEL);
  LogCapture log(0x1);
  EXPECT_EQ(clSetKernelArg(reinterpret_cast<cl_kernel>(prog), kN, 4, &v), CL_INVALID_KERNEL);
  EXPECT_EQ(clSetKernelArg(sampler.as<cl_kernel>(), kN, 4, &v), CL_INVALID_KERNEL);
  EXPECT_EQ(log.count("[RT_ERROR][rtValidKernel] kernel is invalid!!!\n"), 2u) << log.dump();

  rec(k)->toolchain = static_cast<_toolchain_type>(2);
  EXPECT_EQ(clSetKernelArg(k, kN, 4, &v), CL_INVALID_KERNEL);
  EXPECT_TRUE(log.has("[RT_ERROR][rtSetKernelArg] Unknown Toolchain Type.\n")) << log.dump();
  rec(k)->toolchain = RT_TOOLCHAIN_OPENCL_C;
}

// The fast-global and constant totals count each argument once, with its latest size.
TEST_F(KernelArg, PointerTotalsCountEachArgumentOnce) {
  cl_mem l = lom.as<cl_mem>(), d = dram.as<cl_mem>();
  _rt_kernel* r = rec(k);
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(clSetKernelArg(k, kLom, 8, &l), CL_SUCCESS);
    ASSERT_EQ(clSetKernelArg(k, kCst, 8, &d), CL_SUCCESS);
  }
  EXPECT_EQ(r->fast_global_total, 8u);
  EXPECT_EQ(r->constant_total, 8u);
  ASSERT_EQ(clSetKernelArg(k, kCst, 8, nullptr), CL_SUCCESS);
  EXPECT_EQ(r->constant_total, 8u);
  // A refused set changes nothing.
  uint64_t unregistered = 0x99;
  cl_mem u = reinterpret_cast<cl_mem>(&unregistered);
  EXPECT_EQ(clSetKernelArg(k, kCst, 8, &u), CL_INVALID_MEM_OBJECT);
  EXPECT_EQ(r->constant_total, 8u);
}

// Arguments set on one kernel object touch neither its sibling of the same name nor the build
// record, so the packed binary is the one the program was made from.
TEST_F(KernelArg, ArgumentStateStaysWithTheKernelObject) {
  cl_kernel twin = kernel(prog, "every");
  size_t packedSize = 0;
  ASSERT_EQ(clGetProgramInfo(prog, CL_PROGRAM_BINARY_SIZES, sizeof packedSize, &packedSize, nullptr), CL_SUCCESS);
  auto packed = [&] {
    ozfix::Bytes b(packedSize);
    unsigned char* dst[1] = {b.data()};
    EXPECT_EQ(clGetProgramInfo(prog, CL_PROGRAM_BINARIES, sizeof dst, dst, nullptr), CL_SUCCESS);
    return b;
  };
  const ozfix::Bytes before = packed();

  ASSERT_EQ(clSetKernelArg(k, kScratch, 512, nullptr), CL_SUCCESS);
  cl_mem l = lom.as<cl_mem>();
  ASSERT_EQ(clSetKernelArg(k, kLom, 8, &l), CL_SUCCESS);
  ASSERT_EQ(clSetKernelArg(k, kCst, 8, &l), CL_SUCCESS);

  cl_ulong mine = 0, theirs = 0;
  ASSERT_EQ(clGetKernelWorkGroupInfo(k, dev, CL_KERNEL_LOCAL_MEM_SIZE, sizeof mine, &mine, nullptr), CL_SUCCESS);
  ASSERT_EQ(clGetKernelWorkGroupInfo(twin, dev, CL_KERNEL_LOCAL_MEM_SIZE, sizeof theirs, &theirs, nullptr),
            CL_SUCCESS);
  EXPECT_EQ(mine, theirs + 512);
  EXPECT_EQ(rec(twin)->fast_global_total, 0u);
  _kernel_build_info* shared = rec(k)->build_info;
  EXPECT_EQ(shared, rec(twin)->build_info);
  EXPECT_EQ(shared->u64(KBI_LOCAL_ARG_MEM_SIZE), 0u);
  EXPECT_EQ(shared->u32(KBI_CO_WORDS_156), 0u);
  EXPECT_EQ(shared->u32(KBI_CO_WORDS_156 + 4), 0u);
  EXPECT_EQ(packed(), before);

  // A program made from the packed binary reports no local-argument memory.
  cl_program again = programFrom(packed());
  cl_kernel fresh = kernel(again, "every");
  cl_ulong local = 1;
  ASSERT_EQ(clGetKernelWorkGroupInfo(fresh, dev, CL_KERNEL_LOCAL_MEM_SIZE, sizeof local, &local, nullptr),
            CL_SUCCESS);
  EXPECT_EQ(local, theirs);
}

// The back end's handle predicates answer by kind, and refuse unregistered handles.
TEST_F(KernelArg, HandlePredicatesByKind) {
  EXPECT_TRUE(ozIsValidKernelArgDramOrTcm(dram.hdl));
  EXPECT_TRUE(ozIsValidKernelArgDramOrTcm(tcm.hdl));
  EXPECT_FALSE(ozIsValidKernelArgDramOrTcm(lom.hdl));
  EXPECT_FALSE(ozIsValidKernelArgDramOrTcm(rtHandleOf(k)));
  EXPECT_TRUE(ozIsValidKernelArgLomrange(lom.hdl));
  EXPECT_FALSE(ozIsValidKernelArgLomrange(dram.hdl));
  EXPECT_FALSE(ozIsValidKernelArgLomrange(0x1234));
  // A structure has the pointer bit too, but is no pointer.
  EXPECT_TRUE(ozIsKernelArgStruct(kTwStruct));
  EXPECT_FALSE(ozIsKernelArgPtr(kTwStruct));
  EXPECT_TRUE(ozIsKernelArgPtr(kTwLocalPtr));
  EXPECT_FALSE(ozIsKernelArgPtr(kTwInt));
}

// ---- CI rules ------------------------------------------------------------------------------------

class CiKernelArg : public KernelArg {};

TEST_F(CiKernelArg, ByValueWordsAndStructures) {
  CiFixtureFunc f = ciFunc("ci", {{"", "", kCoSChar, 0},
                                  {"", "", kCoUChar, 0},
                                  {"", "", kCoSShort, 0},
                                  {"", "", kCoUShort, 0},
                                  {"", "", kCoLong, 0},
                                  {"", "", kCoInt, 0},
                                  {"", "", kCiTyStruct, 12},
                                  {"", "", 0x3, 0}});
  cl_kernel ci = ciKernel(f);
  ASSERT_NE(ci, nullptr);
  const uint8_t ff = 0xFF;
  const uint16_t h = 0x8001;
  const int32_t i32 = -5;
  // Bytes of a registered memory object: a structure is stored as given, never looked up.
  cl_mem asMem[2] = {dram.as<cl_mem>(), dram.as<cl_mem>()};
  struct Step {
    cl_uint index;
    size_t size;
    const void* value;
    cl_int code;
    uint32_t word;  // the stored first word when accepted
  } steps[] = {
      {0, 1, &ff, CL_SUCCESS, 0xFFFFFFFFu},
      {1, 1, &ff, CL_SUCCESS, 0xFFu},
      {1, 8, &ff, CL_INVALID_ARG_SIZE, 0},
      {1, 1, nullptr, CL_INVALID_ARG_VALUE, 0},
      {2, 2, &h, CL_SUCCESS, 0xFFFF8001u},
      {2, 1, &h, CL_INVALID_ARG_SIZE, 0},
      {3, 2, &h, CL_SUCCESS, 0x8001u},
      {4, 8, &i32, CL_INVALID_ARG_VALUE, 0},
      {5, 4, &i32, CL_SUCCESS, 0xFFFFFFFBu},
      {5, 3, &i32, CL_SUCCESS, 0x00FFFFFBu},
      {6, 12, asMem, CL_SUCCESS, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(asMem[0]))},
      {6, 13, asMem, CL_INVALID_ARG_SIZE, 0},
      {7, 4, &i32, CL_INVALID_ARG_VALUE, 0},
  };
  _rt_kernel* r = rec(ci);
  for (const Step& s : steps) {
    SCOPED_TRACE("arg " + std::to_string(s.index) + " size " + std::to_string(s.size));
    ASSERT_EQ(clSetKernelArg(ci, s.index, s.size, s.value), s.code);
    if (s.code != CL_SUCCESS) continue;
    uint32_t word = 0;
    memcpy(&word, r->arg_values[s.index], 4);
    EXPECT_EQ(word, s.word);
    EXPECT_EQ(r->arg_sizes[s.index], s.size);
  }
  EXPECT_EQ(memcmp(r->arg_values[6], asMem, 12), 0);
  // The structure's memory class stays as built.
  EXPECT_EQ(rtKernelArgType(r, 6) & ((1ull << 25) | (1ull << 28)), 0u);

  LogCapture log(0x1);
  EXPECT_EQ(clSetKernelArg(ci, 4, 8, &i32), CL_INVALID_ARG_VALUE);
  EXPECT_TRUE(log.has("[RT_ERROR][_rtCiSetKernelArg] un-supported type 0x80840 (long) of CI kernel.\n"))
      << log.dump();
  EXPECT_EQ(clSetKernelArg(ci, 7, 4, &i32), CL_INVALID_ARG_VALUE);
  EXPECT_TRUE(log.has("[RT_ERROR][_rtCiSetKernelArg] Invalid Kernel Arg Type: not ptr also not byValue.\n"))
      << log.dump();
}

TEST_F(CiKernelArg, MemoryClassesFollowTheObject) {
  cl_kernel ci = ciKernel(ciFunc("mem", {{"", "", kCiTyGlobalPtr, 0}}));
  ASSERT_NE(ci, nullptr);
  _rt_kernel* r = rec(ci);
  const uint64_t global = 1ull << 25, fast = 1ull << 28;
  cl_mem t = tcm.as<cl_mem>(), l = lom.as<cl_mem>(), s = sampler.as<cl_mem>(), none = nullptr;
  ASSERT_EQ(clSetKernelArg(ci, 0, 8, &t), CL_SUCCESS);
  EXPECT_EQ(rtKernelArgType(r, 0) & (global | fast), global);
  ASSERT_EQ(clSetKernelArg(ci, 0, 8, &l), CL_SUCCESS);
  EXPECT_EQ(rtKernelArgType(r, 0) & (global | fast), fast);
  cl_kernel_arg_address_qualifier q = 0;
  ASSERT_EQ(clGetKernelArgInfo(ci, 0, CL_KERNEL_ARG_ADDRESS_QUALIFIER, sizeof q, &q, nullptr), CL_SUCCESS);
  EXPECT_EQ(q, static_cast<cl_kernel_arg_address_qualifier>(CL_KERNEL_ARG_ADDRESS_PRIVATE));

  LogCapture log(0x1);
  EXPECT_EQ(clSetKernelArg(ci, 0, 8, &s), CL_INVALID_ARG_VALUE);
  EXPECT_TRUE(log.has("[RT_ERROR][_rtUpdateCiKernelArgType] Invalid Arg Value: mem type should be "
                      "DRAM/TCMRANGE/LOMRANGE.\n"))
      << log.dump();
  EXPECT_EQ(rtKernelArgType(r, 0) & (global | fast), 0u);
  EXPECT_EQ(memcmp(r->arg_values[0], &l, 8), 0);  // the value stays
  EXPECT_EQ(clSetKernelArg(ci, 0, 8, &none), CL_INVALID_MEM_OBJECT);
  EXPECT_EQ(clSetKernelArg(ci, 0, 8, nullptr), CL_INVALID_MEM_OBJECT);
  EXPECT_EQ(clSetKernelArg(ci, 0, 4, &t), CL_INVALID_ARG_SIZE);
  EXPECT_EQ(clSetKernelArg(ci, 0, 16, &t), CL_INVALID_ARG_SIZE);
  EXPECT_EQ(clSetKernelArg(ci, 1, 8, &t), CL_INVALID_ARG_INDEX);
  // The kernel's class lives in the kernel; its build record keeps the built word.
  EXPECT_EQ(r->build_info->argTypes()[0] & fast, 0u);
}

TEST_F(CiKernelArg, DefaultNamesOnFirstSet) {
  std::vector<CiFixtureArg> args(43, CiFixtureArg{"", "uint", kCoInt, 0});
  cl_kernel ci = ciKernel(ciFunc("named", args));
  ASSERT_NE(ci, nullptr);
  char name[16] = {};
  EXPECT_EQ(clGetKernelArgInfo(ci, 42, CL_KERNEL_ARG_NAME, sizeof name, name, nullptr), CL_INVALID_VALUE);
  const int32_t v = 3;
  for (cl_uint i : {0u, 7u, 42u}) {
    ASSERT_EQ(clSetKernelArg(ci, i, 4, &v), CL_SUCCESS);
    size_t n = 0;
    ASSERT_EQ(clGetKernelArgInfo(ci, i, CL_KERNEL_ARG_NAME, sizeof name, name, &n), CL_SUCCESS);
    const std::string want = "arg" + std::to_string(i);
    EXPECT_EQ(std::string(name), want);
    EXPECT_EQ(n, want.size() + 1);
    EXPECT_EQ(rec(ci)->build_info->argNameLens()[i], want.size());
  }
  // A refused set names the argument all the same.
  EXPECT_EQ(clSetKernelArg(ci, 9, 4, nullptr), CL_INVALID_ARG_VALUE);
  ASSERT_EQ(clGetKernelArgInfo(ci, 9, CL_KERNEL_ARG_NAME, sizeof name, name, nullptr), CL_SUCCESS);
  EXPECT_STREQ(name, "arg9");
}

}  // namespace
