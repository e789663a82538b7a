// Kernel objects through the exported functions: creation by name and from CI binaries, all
// kernels of a program, kernel ids, retain and release, and the entry lines.
#include <string.h>

#include <string>
#include <vector>

#include <ozel_engine_control.h>

#include "kernel_env.h"
#include "log_capture.h"
#include "rt_context.h"
#include "rt_program.h"

namespace {

// A kernel with an 8-byte pointer at index 0 and a 4-byte int at index 1. Tests below rely on that
// order and on both sizes, so a change here reaches them.
ozfix::KernelDesc simple(const std::string& name) {
  return kernelOf(name, {argOf("dst", "int*", 8, kTwGlobalPtr), argOf("n", "int", 4, kTwInt)});
}

// Reads reference counts through the public queries. A kernel made from a program holds one
// reference on it, so a program's count is the application's own 1 plus its live kernels. Many
// tests use this to show that a failed or released kernel left nothing behind.
class Kernel : public KernelEnv {
 protected:
  cl_uint refCount(cl_kernel k) {
    cl_uint n = 0;
    EXPECT_EQ(clGetKernelInfo(k, CL_KERNEL_REFERENCE_COUNT, sizeof n, &n, nullptr), CL_SUCCESS);
    return n;
  }
  cl_uint programRefCount(cl_program p) {
    cl_uint n = 0;
    EXPECT_EQ(clGetProgramInfo(p, CL_PROGRAM_REFERENCE_COUNT, sizeof n, &n, nullptr), CL_SUCCESS);
    return n;
  }
};

TEST_F(Kernel, CreatedByNameSharesTheProgramsBuildRecord) {
  cl_program p = program({simple("first"), simple("second")});
  EXPECT_EQ(programRefCount(p), 1u);
  // The second kernel is asked for, so a lookup that just returned the first record would fail the
  // checks below.
  cl_kernel k = kernel(p, "second");
  ASSERT_NE(k, nullptr);
  _rt_kernel* r = rec(k);
  _rt_program* pr = rtGetProgramRecord(p);
  // The pointers are equal: the kernel points at the program's record for it and has no copy. This
  // is why later tests can spoil a creation by changing that record.
  EXPECT_EQ(r->build_info, pr->build_info[0]->kernels[1]);
  EXPECT_EQ(r->device_build_info[0], r->build_info);
  EXPECT_EQ(r->arg_count, 2u);
  EXPECT_EQ(r->arg_sizes[0], 8u);
  EXPECT_EQ(r->arg_sizes[1], 4u);
  // A zero sum means that neither argument counts as set in a new kernel.
  EXPECT_EQ(r->arg_set[0] + r->arg_set[1], 0);
  EXPECT_EQ(r->program_kind, uint32_t(RT_PROGRAM_KIND_BINARY));
  EXPECT_EQ(r->toolchain, RT_TOOLCHAIN_OPENCL_C);
  EXPECT_EQ(pr->state, uint32_t(RT_PROGRAM_STATE_KERNELS));
  // The program's count rises from 1 to 2 through the reference the new kernel holds.
  EXPECT_EQ(programRefCount(p), 2u);
  // The program also lists its kernels, and the new one is at the head. The error tests look for
  // an empty head to show that no kernel remained.
  EXPECT_EQ(pr->kernels->head->kernel, k);
  // Kernels attached: no second build.
  EXPECT_EQ(clBuildProgram(p, 0, nullptr, nullptr, nullptr, nullptr), CL_INVALID_OPERATION);
}

TEST_F(Kernel, KernelIdsCountFromZeroAndFailuresAfterTheIdConsumeIt) {
  cl_program p = program({simple("a"), simple("b")});
  cl_kernel k0 = kernel(p, "a");
  ASSERT_NE(k0, nullptr);
  EXPECT_EQ(rec(k0)->kernel_id, 0u);

  // Failures before the id is taken do not consume one.
  cl_int err = 0;
  // An unknown name is refused before an id is handed out, so this failure leaves the count at 1
  // for the next kernel.
  EXPECT_EQ(clCreateKernel(p, "missing", &err), nullptr);
  EXPECT_EQ(err, CL_INVALID_KERNEL_NAME);

  // A record without code makes the device operation refuse, after the id was taken.
  _kernel_build_info* b = rtGetProgramRecord(p)->build_info[0]->kernels[1];
  const uint64_t codeSize = b->codeSize();
  b->setU64(KBI_CODE_SIZE, 0);
  EXPECT_EQ(clCreateKernel(p, "b", &err), nullptr);
  EXPECT_EQ(err, CL_COMPILER_NOT_AVAILABLE);
  b->setU64(KBI_CODE_SIZE, codeSize);

  cl_kernel k2 = kernel(p, "b");
  ASSERT_NE(k2, nullptr);
  // "a" took id 0 and the failed "b" took 1, so the second try gets 2. Ids are not given back.
  EXPECT_EQ(rec(k2)->kernel_id, 2u);
  // The failed creation left nothing behind.
  EXPECT_EQ(programRefCount(p), 3u);
}

TEST_F(Kernel, CreationErrors) {
  cl_program p = program({simple("k")});
  cl_int err = 0;
  EXPECT_EQ(clCreateKernel(nullptr, "k", &err), nullptr);
  EXPECT_EQ(err, CL_INVALID_PROGRAM);
  // A context handle is not null, so this fails only if the runtime checks the kind of handle.
  EXPECT_EQ(clCreateKernel(reinterpret_cast<cl_program>(ctx), "k", &err), nullptr);
  EXPECT_EQ(err, CL_INVALID_PROGRAM);
  EXPECT_EQ(clCreateKernel(p, nullptr, &err), nullptr);
  EXPECT_EQ(err, CL_INVALID_VALUE);
  // "kk" starts with the name of an existing kernel but must not match it: whole names are
  // compared. The empty string below counts as an unknown name, while a null pointer is an invalid
  // value.
  EXPECT_EQ(clCreateKernel(p, "kk", &err), nullptr);
  EXPECT_EQ(err, CL_INVALID_KERNEL_NAME);
  EXPECT_EQ(clCreateKernel(p, "", &err), nullptr);
  EXPECT_EQ(err, CL_INVALID_KERNEL_NAME);

  // A program without kernels.
  ozfix::ProgramDesc empty;
  cl_program none = program(empty);
  EXPECT_EQ(clCreateKernel(none, "k", &err), nullptr);
  EXPECT_EQ(err, CL_INVALID_KERNEL_NAME);

  // A program whose build record for the device is missing.
  _rt_program* pr = rtGetProgramRecord(p);
  // The pointer is kept because the program still needs its record later; without it the record
  // would be lost to the program when it is released.
  _cl_build_info* saved = pr->build_info[0];
  pr->build_info[0] = nullptr;
  EXPECT_EQ(clCreateKernel(p, "k", &err), nullptr);
  EXPECT_EQ(err, CL_INVALID_PROGRAM_EXECUTABLE);
  cl_uint n = 7;
  // Asking just for the count needs the build record too, so it fails with the same code as making
  // a kernel.
  EXPECT_EQ(clCreateKernelsInProgram(p, 0, nullptr, &n), CL_INVALID_PROGRAM_EXECUTABLE);
  pr->build_info[0] = saved;
  // After all these failures on p its list is still empty: no half-made kernel was attached.
  EXPECT_EQ(rtGetProgramRecord(p)->kernels->head, nullptr);
}

// Two devices whose kernels of one name differ in an argument cannot make one kernel object.
TEST_F(Kernel, DefinitionsThatDifferBetweenDevicesAreRefused) {
  // This stands in for a second device. The context's device array and count are swapped for the
  // local ones and must be put back at the end, because the local array goes away with this
  // function.
  FakeObject second(HDL_TYPE_DEVICE);
  _rt_context* c = rtGetContextObj(ctx);
  cl_device_id* own = c->devices;
  const uint32_t ownCount = c->num_devices;
  cl_device_id both[2] = {dev, second.as<cl_device_id>()};
  c->devices = both;
  c->num_devices = 2;

  // The second argument as the second device defines it, and the code the creation must give. The
  // first case has identical definitions and shows that two devices as such are no obstacle.
  struct Case {
    const char* what;
    ozfix::ArgDesc arg;
    cl_int code;
  } cases[] = {
      {"same", argOf("n", "int", 4, kTwInt), CL_SUCCESS},
      {"type word", argOf("n", "int", 4, kTwInt | 1), CL_INVALID_KERNEL_DEFINITION},
      {"size", argOf("n", "int", 8, kTwInt), CL_INVALID_KERNEL_DEFINITION},
      {"name", argOf("m", "int", 4, kTwInt), CL_INVALID_KERNEL_DEFINITION},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.what);
    ozfix::ProgramDesc d0, d1;
    d0.binaries.push_back(ozfix::Bytes(8, 1));
    d1.binaries.push_back(ozfix::Bytes(8, 1));
    // The first device's kernel stays the same in every case. The second one's differs from it in
    // cs.arg at most, so a refusal can be traced to that one property.
    d0.kernels.push_back(kernelOf("k", {argOf("dst", "int*", 8, kTwGlobalPtr), argOf("n", "int", 4, kTwInt)}));
    d1.kernels.push_back(kernelOf("k", {argOf("dst", "int*", 8, kTwGlobalPtr), cs.arg}));
    const ozfix::Bytes b0 = ozfix::writeProgramBinary(d0), b1 = ozfix::writeProgramBinary(d1);
    // These are plain pointers into b0 and b1, so both byte vectors must stay alive until the
    // program has been created.
    const unsigned char* bins[2] = {b0.data(), b1.data()};
    size_t lens[2] = {b0.size(), b1.size()};
    cl_int err = 1;
    cl_program p = clCreateProgramWithBinary(ctx, 2, both, lens, bins, nullptr, &err);
    ASSERT_EQ(err, CL_SUCCESS);
    ASSERT_EQ(clBuildProgram(p, 0, nullptr, nullptr, nullptr, nullptr), CL_SUCCESS);
    cl_kernel k = clCreateKernel(p, "k", &err);
    EXPECT_EQ(err, cs.code);
    if (k) {
      _rt_program* pr = rtGetProgramRecord(p);
      // Records are kept in device order: entry 1 belongs to the second device of the context.
      EXPECT_EQ(rec(k)->device_build_info[1], pr->build_info[1]->kernels[0]);
      size_t wg = 0;
      // With two devices a null device is ambiguous and is refused; naming the device works.
      EXPECT_EQ(clGetKernelWorkGroupInfo(k, nullptr, CL_KERNEL_WORK_GROUP_SIZE, sizeof wg, &wg, nullptr),
                CL_INVALID_DEVICE);
      EXPECT_EQ(clGetKernelWorkGroupInfo(k, both[1], CL_KERNEL_WORK_GROUP_SIZE, sizeof wg, &wg, nullptr),
                CL_SUCCESS);
      EXPECT_EQ(clReleaseKernel(k), CL_SUCCESS);
    } else {
      // A refused definition must also give back the reference on the program, so the count is 1
      // again.
      EXPECT_EQ(programRefCount(p), 1u);
    }
    EXPECT_EQ(clReleaseProgram(p), CL_SUCCESS);
  }
  // Put back before the test ends, since the context must not keep pointing at the local array.
  c->devices = own;
  c->num_devices = ownCount;
}

TEST_F(Kernel, LongNamesWarnAndStillCreate) {
  // The two lengths sit on either side of the limit: 128 characters pass silently and 129 bring
  // the warning.
  const std::string n128(128, 'x'), n129(129, 'y');
  cl_program p = program({simple(n128), simple(n129)});
  LogCapture log(0x3);
  // The shorter name comes first. The log gathers lines over the whole test, so the check for no
  // warning has to come before the longer name causes one.
  ASSERT_NE(kernel(p, n128.c_str()), nullptr);
  EXPECT_FALSE(log.contains("is very long")) << log.dump();
  cl_kernel k = kernel(p, n129.c_str());
  ASSERT_NE(k, nullptr);
  EXPECT_TRUE(log.has("[RT_WARNING] (Warning) The kernel name (" + n129 + ") is very long. \n")) << log.dump();
  // Room for 129 characters and the closing zero, so the check shows that the name was warned
  // about but not cut.
  char name[200] = {};
  ASSERT_EQ(clGetKernelInfo(k, CL_KERNEL_FUNCTION_NAME, sizeof name, name, nullptr), CL_SUCCESS);
  EXPECT_EQ(std::string(name), n129);
}

TEST_F(Kernel, AllKernelsOfAProgram) {
  cl_program p = program({simple("a"), simple("bb"), simple("ccc")});
  cl_uint n = 0;
  // With no array the call counts the kernels and makes none, which the empty list confirms.
  ASSERT_EQ(clCreateKernelsInProgram(p, 0, nullptr, &n), CL_SUCCESS);
  EXPECT_EQ(n, 3u);
  EXPECT_EQ(rtGetProgramRecord(p)->kernels->head, nullptr);

  cl_kernel ks[4] = {};
  // 9 marks the count as untouched. There is room for two kernels and the program has three, so
  // the call is refused before it makes or writes anything.
  n = 9;
  EXPECT_EQ(clCreateKernelsInProgram(p, 2, ks, &n), CL_INVALID_VALUE);
  EXPECT_EQ(n, 9u);
  EXPECT_EQ(ks[0], nullptr);
  EXPECT_EQ(rtGetProgramRecord(p)->kernels->head, nullptr);
  // A count but no array: the count only.
  ASSERT_EQ(clCreateKernelsInProgram(p, 4, nullptr, &n), CL_SUCCESS);
  EXPECT_EQ(n, 3u);

  // One entry more than needed: the three kernels fill the front of the array in program order,
  // and the fourth entry stays null.
  ASSERT_EQ(clCreateKernelsInProgram(p, 4, ks, &n), CL_SUCCESS);
  EXPECT_EQ(n, 3u);
  const char* names[] = {"a", "bb", "ccc"};
  for (int i = 0; i < 3; ++i) {
    ASSERT_NE(ks[i], nullptr);
    char name[8] = {};
    ASSERT_EQ(clGetKernelInfo(ks[i], CL_KERNEL_FUNCTION_NAME, sizeof name, name, nullptr), CL_SUCCESS);
    EXPECT_STREQ(name, names[i]);
    EXPECT_EQ(clReleaseKernel(ks[i]), CL_SUCCESS);
  }
  EXPECT_EQ(ks[3], nullptr);
  EXPECT_EQ(clCreateKernelsInProgram(nullptr, 0, nullptr, &n), CL_INVALID_PROGRAM);

  // A program without kernels reports 0 when asked for its kernels.
  cl_program none = program(ozfix::ProgramDesc());
  n = 9;
  // No kernels is a valid answer here, with success and a count of 0. Asking such a program for a
  // kernel by name is an error instead.
  ASSERT_EQ(clCreateKernelsInProgram(none, 4, ks, &n), CL_SUCCESS);
  EXPECT_EQ(n, 0u);
}

// All or nothing: when one kernel cannot be made, the kernels made before it are released (none
// holds the program or device memory) and nothing is written to the array.
TEST_F(Kernel, APartialCreateKernelsInProgramLeavesNoKernel) {
  cl_program p = program({simple("a"), simple("bb"), simple("ccc")});
  // Taken after the program was built, so its own device memory is part of the starting level and
  // what a failed creation leaves behind would show.
  const size_t mems = ozEngineLiveMems();
  // The middle kernel is the one to fail, so "a" has already been made and has to be undone.
  _kernel_build_info* b = rtGetProgramRecord(p)->build_info[0]->kernels[1];
  const uint64_t codeSize = b->codeSize();
  b->setU64(KBI_CODE_SIZE, 0);  // the device operation refuses this one
  cl_kernel ks[3] = {};
  cl_uint n = 9;
  EXPECT_EQ(clCreateKernelsInProgram(p, 3, ks, &n), CL_COMPILER_NOT_AVAILABLE);
  EXPECT_EQ(n, 9u);
  for (cl_kernel k : ks) EXPECT_EQ(k, nullptr);
  EXPECT_EQ(programRefCount(p), 1u);
  EXPECT_EQ(rtGetProgramRecord(p)->kernels->head, nullptr);
  EXPECT_EQ(ozEngineLiveMems(), mems);
  b->setU64(KBI_CODE_SIZE, codeSize);
  // With the size put back the same program yields its three kernels, so the failed call did not
  // damage it.
  ASSERT_EQ(clCreateKernelsInProgram(p, 3, ks, &n), CL_SUCCESS);
  for (cl_kernel k : ks) EXPECT_EQ(clReleaseKernel(k), CL_SUCCESS);
  EXPECT_EQ(programRefCount(p), 1u);
}

// Follows the counts down to the last release. The kernel is made with clCreateKernel itself,
// because the test performs that release on its own.
TEST_F(Kernel, RetainReleaseAndTheProgramsLife) {
  cl_program p = program({simple("k")});
  cl_int err = 1;
  cl_kernel k = clCreateKernel(p, "k", &err);
  ASSERT_EQ(err, CL_SUCCESS);
  EXPECT_EQ(refCount(k), 1u);
  EXPECT_EQ(clRetainKernel(k), CL_SUCCESS);
  EXPECT_EQ(refCount(k), 2u);
  EXPECT_EQ(clReleaseKernel(k), CL_SUCCESS);
  EXPECT_EQ(refCount(k), 1u);

  // The application lets go of the program first: the kernel keeps it until its own release.
  const uint64_t programHandle = rtHandleOf(p);
  const uint64_t kernelHandle = rtHandleOf(k);
  EXPECT_EQ(clReleaseProgram(p), CL_SUCCESS);
  releasedProgram(p);
  EXPECT_TRUE(rtIsHandleValid(programHandle));
  EXPECT_EQ(clReleaseKernel(k), CL_SUCCESS);
  // The release that ends the kernel also drops the last reference on its program, so both handles
  // become invalid in one call.
  EXPECT_FALSE(rtIsHandleValid(kernelHandle));
  EXPECT_FALSE(rtIsHandleValid(programHandle));

  EXPECT_EQ(clRetainKernel(nullptr), CL_INVALID_KERNEL);
  EXPECT_EQ(clReleaseKernel(nullptr), CL_INVALID_KERNEL);
  FakeObject mem(HDL_TYPE_MEM_OBJ);
  EXPECT_EQ(clRetainKernel(mem.as<cl_kernel>()), CL_INVALID_KERNEL);
  EXPECT_EQ(clReleaseKernel(reinterpret_cast<cl_kernel>(ctx)), CL_INVALID_KERNEL);
}

TEST_F(Kernel, KernelWhoseProgramIsGoneIsInvalid) {
  cl_program p = program({simple("k")});
  cl_kernel k = kernel(p, "k");
  _rt_kernel* r = rec(k);
  // Kept because a kernel with a wrong program fails validation in later calls as well; the right
  // one goes back at the end of the test.
  cl_program own = r->program;
  FakeObject notAProgram(HDL_TYPE_CONTEXT);
  r->program = notAProgram.as<cl_program>();
  LogCapture log(0x1);
  // The kernel's own handle is still good. The refusal comes from following it to its program and
  // finding an object that is a context.
  EXPECT_EQ(clRetainKernel(k), CL_INVALID_KERNEL);
  EXPECT_TRUE(log.has("[RT_ERROR][rtValidKernel] the program of kernel is invalid!!!\n")) << log.dump();
  r->program = own;
}

// ---- From a CI binary ----------------------------------------------------------------------------

TEST_F(Kernel, FromCiBinary) {
  CiFixtureFunc f = ciFunc("ci_add", {{"a", "int*", kCiTyGlobalPtr, 0}, {"n", "int", kCoInt, 0}});
  // Opened before the kernel is made, because the creation line is one of the things checked.
  LogCapture log(0x11);
  cl_kernel k = ciKernel(f);
  ASSERT_NE(k, nullptr);
  _rt_kernel* r = rec(k);
  // With no program to reach them through, the kernel record holds the context and the device
  // directly.
  EXPECT_EQ(r->program, nullptr);
  EXPECT_EQ(r->context, ctx);
  EXPECT_EQ(r->device, dev);
  EXPECT_EQ(r->program_kind, 3u);
  EXPECT_EQ(r->toolchain, RT_TOOLCHAIN_CODELINE);
  EXPECT_EQ(r->kernel_id, 0u);
  EXPECT_EQ(r->arg_count, 2u);
  EXPECT_EQ(r->arg_sizes[0], 8u);
  EXPECT_EQ(r->arg_sizes[1], 4u);
  EXPECT_NE(r->build_info->devCodeInst(), nullptr);
  // Checked up to the start of the address, which differs from run to run; the kid in the line is
  // the kernel_id 0 seen above.
  EXPECT_TRUE(log.contains("[RT_INFO] Create new kernel (kid=0, addr=0x")) << log.dump();
  EXPECT_EQ(refCount(k), 1u);
  EXPECT_EQ(clRetainKernel(k), CL_SUCCESS);
  EXPECT_EQ(clReleaseKernel(k), CL_SUCCESS);
  EXPECT_EQ(refCount(k), 1u);
}

// A CI kernel holds no reference on its context: it may outlive the context's cell.
TEST_F(Kernel, FromCiBinaryOutlivesItsContext) {
  cl_int err = 1;
  cl_context other = clCreateContext(nullptr, 1, &dev, nullptr, nullptr, &err);
  ASSERT_EQ(err, CL_SUCCESS);
  std::vector<uint8_t> bin = ciFixtureBinary(ciFunc("k", {{"n", "int", kCoInt, 0}}));
  cl_kernel k = ciCreateKernelWithBinaryZRV(other, dev, "k", bin.data(), bin.size(), &err);
  ASSERT_EQ(err, CL_SUCCESS);
  // The record keeps the low 32 bits of the context's handle as an id, next to the pointer to the
  // context.
  EXPECT_EQ(rec(k)->ctx_id, static_cast<uint32_t>(rtHandleOf(other)));
  EXPECT_EQ(clReleaseContext(other), CL_SUCCESS);
  const int32_t v = 2;
  // The context has been released by now, so setting an argument and releasing the kernel must
  // work without it.
  EXPECT_EQ(clSetKernelArg(k, 0, sizeof v, &v), CL_SUCCESS);
  EXPECT_EQ(clReleaseKernel(k), CL_SUCCESS);
}

TEST_F(Kernel, FromCiBinaryErrorsReturnNoKernel) {
  std::vector<uint8_t> bin = ciFixtureBinary(ciFunc("k", {}));
  std::vector<uint8_t> junk(64, 0x5a);
  FakeObject strangerDevice(HDL_TYPE_SAMPLER);
  // Each case spoils one parameter of an otherwise good call and names the code for it. The wrong
  // handles are live objects of another kind, so a null check would not be enough to refuse them.
  struct Case {
    const char* what;
    cl_context c;
    cl_device_id d;
    const char* name;
    const unsigned char* bin;
    size_t size;
    cl_int code;
  } cases[] = {
      {"no context", nullptr, dev, "k", bin.data(), bin.size(), CL_INVALID_CONTEXT},
      {"a device as context", reinterpret_cast<cl_context>(dev), dev, "k", bin.data(), bin.size(),
       CL_INVALID_CONTEXT},
      {"no device", ctx, nullptr, "k", bin.data(), bin.size(), CL_INVALID_DEVICE},
      {"not a device", ctx, strangerDevice.as<cl_device_id>(), "k", bin.data(), bin.size(), CL_INVALID_DEVICE},
      {"no name", ctx, dev, nullptr, bin.data(), bin.size(), CL_INVALID_VALUE},
      {"no binary", ctx, dev, "k", nullptr, bin.size(), CL_INVALID_VALUE},
      {"empty binary", ctx, dev, "k", bin.data(), 0, CL_INVALID_VALUE},
      {"not a CI binary", ctx, dev, "k", junk.data(), junk.size(), CL_INVALID_BINARY},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    cl_int err = 1;
    EXPECT_EQ(ciCreateKernelWithBinaryZRV(c.c, c.d, c.name, c.bin, c.size, &err), nullptr);
    EXPECT_EQ(err, c.code);
  }
  // The refused binary consumed a kernel id; nothing else did.
  cl_int err = 1;
  cl_kernel k = ciCreateKernelWithBinaryZRV(ctx, dev, "k", bin.data(), bin.size(), &err);
  ASSERT_EQ(err, CL_SUCCESS);
  // Eight calls were refused above, but the junk binary was the only one to get past the argument
  // checks. It took id 0, and this kernel has 1.
  EXPECT_EQ(rec(k)->kernel_id, 1u);
  EXPECT_EQ(clReleaseKernel(k), CL_SUCCESS);
}

// The expected lines are built after the calls with the same %p format, because the addresses are
// not known beforehand. After its release k is just printed here and not handed to the runtime
// again.
TEST_F(Kernel, EntryLines) {
  cl_program p = program({simple("k")});
  // Held in a variable because the entry line shows the address of the name and not its text.
  const char* name = "k";
  LogCapture log(0x4);
  cl_int err = 1;
  cl_kernel k = clCreateKernel(p, name, &err);
  const int32_t v = 1;
  clSetKernelArg(k, 1, 4, &v);
  clReleaseKernel(k);
  char buf[160];
  snprintf(buf, sizeof buf, "[RT_API] clCreateKernel(%p, %p, %p)\n", static_cast<void*>(p),
           static_cast<const void*>(name), static_cast<void*>(&err));
  EXPECT_TRUE(log.has(buf)) << log.dump();
  snprintf(buf, sizeof buf, "[RT_API] clSetKernelArg(%p, 1, 4, %p)\n", static_cast<void*>(k),
           static_cast<const void*>(&v));
  EXPECT_TRUE(log.has(buf)) << log.dump();
  snprintf(buf, sizeof buf, "[RT_API] clReleaseKernel(%p)\n", static_cast<void*>(k));
  EXPECT_TRUE(log.has(buf)) << log.dump();
}

}  // namespace
