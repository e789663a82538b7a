// Kernel, work-group and argument information through the exported functions, for kernels of
// OpenCL C programs and CI kernels.
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "kernel_env.h"
#include "log_capture.h"

namespace {

// The shift is done on a 64-bit 1, so bit(31) gives 0x80000000 with no sign to spread into the
// upper half of a type word. n must stay below 64.
constexpr uint64_t bit(unsigned n) { return 1ull << n; }

// SetUp builds a program holding the single kernel "info" and leaves its handle in k, which the
// helpers wg and argInfo query. The tests compare the answers with the numbers SetUp put into the
// program binary, so a changed value there has to be changed in the tests too.
class KernelInfo : public KernelEnv {
 protected:
  void SetUp() override {
    KernelEnv::SetUp();
    ozfix::ProgramDesc d;
    d.options = "-O2";
    d.binaries.push_back(ozfix::Bytes(8, 1));
    // The argument order is what the tests index by: 0 is a global pointer with bits 29 and 31, 1
    // a plain uint, 2 a local pointer, 3 a constant pointer with bit 30, and 4 a nameless value
    // whose type word AccessQualifierBits overwrites.
    d.kernels.push_back(kernelOf(
        "info", {argOf("dst", "float*", 8, kTwGlobalPtr | bit(29) | bit(31)), argOf("n", "uint", 4, kTwInt | 1),
                 argOf("tmp", "float*", 8, kTwLocalPtr), argOf("tab", "float*", 8, kTwConstantPtr | bit(30)),
                 argOf("", "", 4, kTwInt)}));
    d.kernels[0].wg_size = 48;
    d.kernels[0].pref_wg_multiple = 16;
    bin = ozfix::writeProgramBinary(d);
    // Build results the writer leaves at 0.
    const size_t r = ozfix::kernelRecordOffset(d, 0);
    // After the offset come the width in bytes and the value: three 8-byte numbers, 8, 4 and 2,
    // which WorkGroupValues reads back as the compile work-group size. The patches must go in
    // before programFrom reads bin below.
    ozfix::storeLE(bin, r + 88, 8, 8);
    ozfix::storeLE(bin, r + 96, 8, 4);
    ozfix::storeLE(bin, r + 104, 8, 2);
    // The local memory size is reported as the sum of these two fields, 96 + 32 = 128, so a query
    // that drops one of them is noticed.
    ozfix::storeLE(bin, r + 136, 8, 96);
    ozfix::storeLE(bin, r + 144, 8, 32);
    // Stored in 4 bytes but queried as a cl_ulong, so the runtime has to widen it.
    ozfix::storeLE(bin, r + 152, 4, 256);
    ozfix::storeLE(bin, r + 240, 8, 640);
    ozfix::storeLE(bin, r + 330, 4, 72);
    prog = programFrom(bin);
    k = kernel(prog, "info");
  }

  // Queries one work-group value of k. T must be the exact result type, because the reported size
  // is compared with sizeof T. The checks are EXPECT, since ASSERT cannot be used in a function
  // that returns a value; v starts at zero, so a failed query yields 0 and not an indeterminate
  // value.
  template <typename T>
  T wg(cl_kernel_work_group_info param, cl_device_id d) {
    T v{};
    size_t n = 0;
    EXPECT_EQ(clGetKernelWorkGroupInfo(k, d, param, sizeof v, &v, &n), CL_SUCCESS) << std::hex << param;
    EXPECT_EQ(n, sizeof v);
    return v;
  }
  // The counterpart of wg for argument i. It reads the fixture's kernel k, so the CI kernel test
  // calls clGetKernelArgInfo itself.
  template <typename T>
  T argInfo(cl_uint i, cl_kernel_arg_info param) {
    T v{};
    size_t n = 0;
    EXPECT_EQ(clGetKernelArgInfo(k, i, param, sizeof v, &v, &n), CL_SUCCESS) << i;
    EXPECT_EQ(n, sizeof v);
    return v;
  }

  ozfix::Bytes bin;
  cl_program prog = nullptr;
  cl_kernel k = nullptr;
};

TEST_F(KernelInfo, KernelValues) {
  size_t n = 0;
  // A null buffer with size 0 asks for the length alone: four characters and the closing zero make
  // 5.
  ASSERT_EQ(clGetKernelInfo(k, CL_KERNEL_FUNCTION_NAME, 0, nullptr, &n), CL_SUCCESS);
  EXPECT_EQ(n, 5u);
  char name[5] = {'?', '?', '?', '?', '?'};
  ASSERT_EQ(clGetKernelInfo(k, CL_KERNEL_FUNCTION_NAME, sizeof name, name, nullptr), CL_SUCCESS);
  // Both strings are built with length 5, so the comparison takes in the closing zero as well as
  // the four letters.
  EXPECT_EQ(std::string(name, 5), std::string("info", 5));
  // Too small a buffer: nothing is written.
  char small[4] = {'?', '?', '?', '?'};
  // 99 cannot be a real answer here, so finding it unchanged shows that a refused query leaves the
  // size alone too.
  n = 99;
  EXPECT_EQ(clGetKernelInfo(k, CL_KERNEL_FUNCTION_NAME, sizeof small, small, &n), CL_INVALID_VALUE);
  EXPECT_EQ(std::string(small, 4), "????");
  EXPECT_EQ(n, 99u);

  cl_uint u = 0;
  ASSERT_EQ(clGetKernelInfo(k, CL_KERNEL_NUM_ARGS, sizeof u, &u, &n), CL_SUCCESS);
  EXPECT_EQ(u, 5u);
  EXPECT_EQ(n, 4u);
  ASSERT_EQ(clGetKernelInfo(k, CL_KERNEL_REFERENCE_COUNT, sizeof u, &u, nullptr), CL_SUCCESS);
  EXPECT_EQ(u, 1u);
  cl_context c = nullptr;
  ASSERT_EQ(clGetKernelInfo(k, CL_KERNEL_CONTEXT, sizeof c, &c, &n), CL_SUCCESS);
  EXPECT_EQ(c, ctx);
  // The result is the handle itself, a pointer of 8 bytes, and not anything it refers to.
  EXPECT_EQ(n, 8u);
  cl_program p = nullptr;
  ASSERT_EQ(clGetKernelInfo(k, CL_KERNEL_PROGRAM, sizeof p, &p, nullptr), CL_SUCCESS);
  EXPECT_EQ(p, prog);
  // No attributes: the empty text.
  char attrs[4] = {'?', '?', '?', '?'};
  ASSERT_EQ(clGetKernelInfo(k, CL_KERNEL_ATTRIBUTES, sizeof attrs, attrs, &n), CL_SUCCESS);
  // An empty text still has its closing zero, so the size is 1 and not 0.
  EXPECT_EQ(n, 1u);
  EXPECT_EQ(attrs[0], '\0');
  EXPECT_EQ(clGetKernelInfo(k, 0x1196, sizeof u, &u, nullptr), CL_INVALID_VALUE);
  EXPECT_EQ(clGetKernelInfo(nullptr, CL_KERNEL_NUM_ARGS, sizeof u, &u, nullptr), CL_INVALID_KERNEL);
  // A live handle of another kind gets the same code as null, so the runtime must check what the
  // handle is before it uses it as a kernel.
  EXPECT_EQ(clGetKernelInfo(reinterpret_cast<cl_kernel>(prog), CL_KERNEL_NUM_ARGS, sizeof u, &u, nullptr),
            CL_INVALID_KERNEL);
}

TEST_F(KernelInfo, WorkGroupValues) {
  // The program has a binary for one device, so a null device is enough to pick it and must give
  // the same answers. With two devices null is refused, as the kernel creation tests show.
  for (cl_device_id d : {dev, static_cast<cl_device_id>(nullptr)}) {
    EXPECT_EQ(wg<size_t>(CL_KERNEL_WORK_GROUP_SIZE, d), 48u);
    EXPECT_EQ(wg<size_t>(CL_KERNEL_PREFERRED_WORK_GROUP_SIZE_MULTIPLE, d), 16u);
    EXPECT_EQ(wg<cl_ulong>(CL_KERNEL_LOCAL_MEM_SIZE, d), 96u + 32u);
    EXPECT_EQ(wg<cl_ulong>(CL_KERNEL_PRIVATE_MEM_SIZE, d), 256u);
    EXPECT_EQ(wg<cl_ulong>(CL_KERNEL_ARG_TABLE_SIZE_ZRV, d), 72u);
    EXPECT_EQ(wg<cl_ulong>(CL_KERNEL_CONST_POOL_SIZE_ZRV, d), 640u);
  }
  size_t three[3] = {};
  size_t n = 0;
  // The result is three size_t values of 8 bytes each, 24 in all.
  ASSERT_EQ(clGetKernelWorkGroupInfo(k, dev, CL_KERNEL_COMPILE_WORK_GROUP_SIZE, sizeof three, three, &n), CL_SUCCESS);
  EXPECT_EQ(n, 24u);
  EXPECT_EQ(three[0], 8u);
  EXPECT_EQ(three[1], 4u);
  EXPECT_EQ(three[2], 2u);
  // Asked for the size alone, the answer is the size of all three.
  ASSERT_EQ(clGetKernelWorkGroupInfo(k, dev, CL_KERNEL_COMPILE_WORK_GROUP_SIZE, 8, nullptr, &n), CL_SUCCESS);
  EXPECT_EQ(n, 24u);
  // 16 bytes would hold two of the three numbers; the query is refused and not cut short.
  EXPECT_EQ(clGetKernelWorkGroupInfo(k, dev, CL_KERNEL_COMPILE_WORK_GROUP_SIZE, 16, three, &n), CL_INVALID_VALUE);

  // Local arguments add to the local memory.
  ASSERT_EQ(clSetKernelArg(k, 2, 1000, nullptr), CL_SUCCESS);
  EXPECT_EQ(wg<cl_ulong>(CL_KERNEL_LOCAL_MEM_SIZE, dev), 96u + 32u + 1000u);

  size_t v = 0;
  EXPECT_EQ(clGetKernelWorkGroupInfo(k, dev, 0x11B5, sizeof v, &v, nullptr), CL_INVALID_VALUE);
  // This object carries the device type, so the refusal has to come from it not being a device of
  // the kernel, not from a handle of the wrong kind.
  FakeObject other(HDL_TYPE_DEVICE);
  EXPECT_EQ(clGetKernelWorkGroupInfo(k, other.as<cl_device_id>(), CL_KERNEL_WORK_GROUP_SIZE, sizeof v, &v, nullptr),
            CL_INVALID_DEVICE);
  EXPECT_EQ(clGetKernelWorkGroupInfo(nullptr, dev, CL_KERNEL_WORK_GROUP_SIZE, sizeof v, &v, nullptr),
            CL_INVALID_KERNEL);
}

TEST_F(KernelInfo, ArgumentValues) {
  // The address space follows from the pointer kind in the type word. Argument 1 is passed by
  // value and is reported as private.
  EXPECT_EQ(argInfo<cl_kernel_arg_address_qualifier>(0, CL_KERNEL_ARG_ADDRESS_QUALIFIER),
            cl_kernel_arg_address_qualifier(CL_KERNEL_ARG_ADDRESS_GLOBAL));
  EXPECT_EQ(argInfo<cl_kernel_arg_address_qualifier>(2, CL_KERNEL_ARG_ADDRESS_QUALIFIER),
            cl_kernel_arg_address_qualifier(CL_KERNEL_ARG_ADDRESS_LOCAL));
  EXPECT_EQ(argInfo<cl_kernel_arg_address_qualifier>(3, CL_KERNEL_ARG_ADDRESS_QUALIFIER),
            cl_kernel_arg_address_qualifier(CL_KERNEL_ARG_ADDRESS_CONSTANT));
  EXPECT_EQ(argInfo<cl_kernel_arg_address_qualifier>(1, CL_KERNEL_ARG_ADDRESS_QUALIFIER),
            cl_kernel_arg_address_qualifier(CL_KERNEL_ARG_ADDRESS_PRIVATE));
  // Bits 29 and 31 together come back as const and volatile, and bit 30 on argument 3 as restrict.
  // Argument 1 has none of them and gives NONE.
  EXPECT_EQ(argInfo<cl_kernel_arg_type_qualifier>(0, CL_KERNEL_ARG_TYPE_QUALIFIER),
            cl_kernel_arg_type_qualifier(CL_KERNEL_ARG_TYPE_CONST | CL_KERNEL_ARG_TYPE_VOLATILE));
  EXPECT_EQ(argInfo<cl_kernel_arg_type_qualifier>(3, CL_KERNEL_ARG_TYPE_QUALIFIER),
            cl_kernel_arg_type_qualifier(CL_KERNEL_ARG_TYPE_RESTRICT));
  EXPECT_EQ(argInfo<cl_kernel_arg_type_qualifier>(1, CL_KERNEL_ARG_TYPE_QUALIFIER),
            cl_kernel_arg_type_qualifier(CL_KERNEL_ARG_TYPE_NONE));
  EXPECT_EQ(argInfo<cl_kernel_arg_access_qualifier>(0, CL_KERNEL_ARG_ACCESS_QUALIFIER),
            cl_kernel_arg_access_qualifier(CL_KERNEL_ARG_ACCESS_NONE));

  char text[16] = {};
  size_t n = 0;
  ASSERT_EQ(clGetKernelArgInfo(k, 1, CL_KERNEL_ARG_TYPE_NAME, sizeof text, text, &n), CL_SUCCESS);
  EXPECT_STREQ(text, "uint");
  EXPECT_EQ(n, 5u);
  ASSERT_EQ(clGetKernelArgInfo(k, 2, CL_KERNEL_ARG_NAME, sizeof text, text, &n), CL_SUCCESS);
  EXPECT_STREQ(text, "tmp");
  // Three bytes would hold the letters of "tmp" but not the closing zero, so the call fails.
  EXPECT_EQ(clGetKernelArgInfo(k, 2, CL_KERNEL_ARG_NAME, 3, text, &n), CL_INVALID_VALUE);
  // The kernel has five arguments, so 4 is the last valid index and 5 the first refused one.
  EXPECT_EQ(clGetKernelArgInfo(k, 5, CL_KERNEL_ARG_NAME, sizeof text, text, &n), CL_INVALID_ARG_INDEX);
  EXPECT_EQ(clGetKernelArgInfo(k, 0, 0x119F, sizeof text, text, &n), CL_INVALID_VALUE);

  // Kernels of built-in-kernel programs carry no argument information.
  rec(k)->program_kind = 4;
  EXPECT_EQ(clGetKernelArgInfo(k, 0, CL_KERNEL_ARG_NAME, sizeof text, text, &n), CL_KERNEL_ARG_INFO_NOT_AVAILABLE);
  // The index is checked before the kind of program: with the kind still 4, index 5 gives the
  // index error and not the missing-information one.
  EXPECT_EQ(clGetKernelArgInfo(k, 5, CL_KERNEL_ARG_NAME, sizeof text, text, &n), CL_INVALID_ARG_INDEX);
  // The live record was changed in place, so it must not keep kind 4 when the test ends.
  rec(k)->program_kind = 3;
}

// The access field as the qualifier reads it, over the bits a type word can carry.
TEST_F(KernelInfo, AccessQualifierBits) {
  // One set of access bits and the qualifier they must give. Bits 17 and 18 act as a pair: 17
  // alone is read-only, 18 alone write-only, both together read-write. Bits 14, 15 and 16 each
  // give one answer by themselves, and bit 19 adds nothing.
  struct Case {
    uint64_t bits;
    cl_kernel_arg_access_qualifier want;
  } cases[] = {
      {bit(16), CL_KERNEL_ARG_ACCESS_READ_WRITE},
      {bit(17) | bit(18), CL_KERNEL_ARG_ACCESS_READ_WRITE},
      {bit(18), CL_KERNEL_ARG_ACCESS_WRITE_ONLY},
      {bit(15), CL_KERNEL_ARG_ACCESS_WRITE_ONLY},
      {bit(14), CL_KERNEL_ARG_ACCESS_READ_ONLY},
      {bit(17), CL_KERNEL_ARG_ACCESS_READ_ONLY},
      {bit(19), CL_KERNEL_ARG_ACCESS_NONE},
      {0, CL_KERNEL_ARG_ACCESS_NONE},
  };
  for (const Case& c : cases) {
    // The word is written straight into the kernel's record and read by the next query, without a
    // new build. 0x800 is the same in every case, so the answers differ through the access bits
    // alone; the pair 17 and 18, for instance, makes 0x60800.
    rec(k)->arg_types[4] = 0x800 | c.bits;
    EXPECT_EQ(argInfo<cl_kernel_arg_access_qualifier>(4, CL_KERNEL_ARG_ACCESS_QUALIFIER), c.want) << std::hex
                                                                                                  << c.bits;
  }
}

// A CI kernel is made without a program, so queries that would need one must fail cleanly while
// the context, the name and part of the argument information stay available.
TEST_F(KernelInfo, CiKernelsHaveNoProgramAndNoWorkGroupInfo) {
  cl_kernel ci = ciKernel(ciFunc("ci", {{"a", "int*", kCiTyGlobalPtr, 0}}));
  ASSERT_NE(ci, nullptr);
  // Opened after the kernel was made, so it holds lines from the queries and none from the
  // creation.
  LogCapture log(0x1);
  cl_program p = nullptr;
  EXPECT_EQ(clGetKernelInfo(ci, CL_KERNEL_PROGRAM, sizeof p, &p, nullptr), CL_INVALID_VALUE);
  EXPECT_TRUE(log.has("[RT_ERROR][rtGetKernelInfo] the program of c+i kernel is unqueriable.\n")) << log.dump();
  cl_context c = nullptr;
  ASSERT_EQ(clGetKernelInfo(ci, CL_KERNEL_CONTEXT, sizeof c, &c, nullptr), CL_SUCCESS);
  EXPECT_EQ(c, ctx);
  char name[4] = {};
  ASSERT_EQ(clGetKernelInfo(ci, CL_KERNEL_FUNCTION_NAME, sizeof name, name, nullptr), CL_SUCCESS);
  EXPECT_STREQ(name, "ci");

  const std::vector<cl_kernel_work_group_info> params = {CL_KERNEL_WORK_GROUP_SIZE, CL_KERNEL_LOCAL_MEM_SIZE,
                                                          CL_KERNEL_ARG_TABLE_SIZE_ZRV, 0x9999u};
  // The valid names and the unknown 0x9999 fail alike, because the whole query is refused for this
  // kind of kernel.
  for (cl_kernel_work_group_info param : params) {
    size_t v = 0;
    EXPECT_EQ(clGetKernelWorkGroupInfo(ci, dev, param, sizeof v, &v, nullptr), CL_INVALID_VALUE);
  }
  EXPECT_TRUE(log.has("[RT_ERROR][rtGetKernelWorkGroupInfo] clGetKernelWorkGroupInfo doesn't support kernel built "
                      "from RT_TOOLCHAIN_CODELINE."))
      << log.dump();

  cl_kernel_arg_address_qualifier q = 0;
  ASSERT_EQ(clGetKernelArgInfo(ci, 0, CL_KERNEL_ARG_ADDRESS_QUALIFIER, sizeof q, &q, nullptr), CL_SUCCESS);
  EXPECT_EQ(q, cl_kernel_arg_address_qualifier(CL_KERNEL_ARG_ADDRESS_GLOBAL));
  // The kernel has one argument, so index 1 is already out of range.
  EXPECT_EQ(clGetKernelArgInfo(ci, 1, CL_KERNEL_ARG_ADDRESS_QUALIFIER, sizeof q, &q, nullptr), CL_INVALID_ARG_INDEX);
  // No type names in a CI binary.
  char text[8];
  // The refusal covers the type name and not the argument: the address qualifier of the same
  // argument was answered above. The code also differs from the CL_KERNEL_ARG_INFO_NOT_AVAILABLE
  // that built-in-kernel programs give.
  EXPECT_EQ(clGetKernelArgInfo(ci, 0, CL_KERNEL_ARG_TYPE_NAME, sizeof text, text, nullptr), CL_INVALID_VALUE);
}

}  // namespace
