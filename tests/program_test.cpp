// Program objects through the exported functions, with programs made from binaries written by
// the fixture writer (tools/progbin).
#define CL_USE_DEPRECATED_OPENCL_1_1_APIS
#include <string.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <CL/cl.h>
#include <CL/cl_ext_zrv.h>
#include <gtest/gtest.h>

#include <ozel_engine_control.h>

#include "log_capture.h"
#include "progbin_writer.h"
#include "rt_context.h"
#include "rt_handle.h"
#include "rt_kernel.h"
#include "rt_os.h"
#include "rt_program.h"
#include "runtime_env.h"

namespace {

using ozfix::Bytes;
using ozfix::KernelDesc;
using ozfix::ProgramDesc;

// ---- Fixture ------------------------------------------------------------------------------------

cl_device_id theDevice() {
  // EXPECT_ is used because the fatal ASSERT_ macros only compile in functions returning void. A
  // failed lookup is therefore recorded, and the function still returns whatever device holds.
  cl_platform_id platform = nullptr;
  cl_device_id device = nullptr;
  EXPECT_EQ(clGetPlatformIDs(1, &platform, nullptr), CL_SUCCESS);
  EXPECT_EQ(clGetDeviceIDs(platform, CL_DEVICE_TYPE_ALL, 1, &device, nullptr), CL_SUCCESS);
  return device;
}

// A value that is registered but is not the device.
struct Stranger {
  // Zero means not registered yet; strangerDevice() tests for that before it allocates a handle.
  uint64_t hdl;
};
// The record is what the handle is registered for, and the cell is what callers get a pointer to;
// both carry the same handle. Static storage starts them at zero and keeps the returned pointer
// valid across tests.
Stranger g_strangerRecord, g_strangerCell;
cl_device_id strangerDevice() {
  // Registers on the first call and hands out the same cell afterwards, so tests can call this
  // repeatedly without using up more handles.
  if (g_strangerCell.hdl == 0) {
    // The handle is real but of the sampler type, so a device lookup has to refuse it for its type
    // and not just because it is unknown.
    g_strangerRecord.hdl = rtAllocateHandle(&g_strangerRecord, HDL_TYPE_SAMPLER);
    g_strangerCell.hdl = g_strangerRecord.hdl;
  }
  return reinterpret_cast<cl_device_id>(&g_strangerCell);
}

// The list may name a device twice, which BinarySizesCoverEveryDevice relies on. The caller owns
// one reference and gives it back through releaseContext().
cl_context makeContext(const std::vector<cl_device_id>& devices) {
  cl_int err = 1;
  cl_context c = clCreateContext(nullptr, static_cast<cl_uint>(devices.size()), devices.data(), nullptr, nullptr,
                                 &err);
  EXPECT_EQ(err, CL_SUCCESS);
  return c;
}

// Offsets where two binaries differ, for failure messages.
std::string diffOffsets(const Bytes& a, const Bytes& b) {
  // Only the common length is compared, so a difference in size shows in the prefix alone. For
  // {1,2,3} and {1,9} the text is "sizes 3/2: 1".
  std::string out = "sizes " + std::to_string(a.size()) + "/" + std::to_string(b.size()) + ":";
  for (size_t i = 0; i < a.size() && i < b.size(); ++i)
    if (a[i] != b[i]) out += " " + std::to_string(i);
  return out;
}

// A container as the runtime writes it back: the kernel records carry the device code size their
// upload recorded.
Bytes asUploaded(const ProgramDesc& d) {
  // The size is patched in place, four bytes per kernel, so the result is as long as what
  // writeProgramBinary() returns. For twoKernels() the values stored are 16 and 32; a kernel
  // without code gets 0.
  Bytes b = ozfix::writeProgramBinary(d);
  for (size_t i = 0; i < d.kernels.size(); ++i)
    ozfix::storeLE(b, ozfix::kernelRecordOffset(d, i) + 478, 4, d.kernels[i].code.size());
  return b;
}

// The container header carries the low half of the writing device's id.
uint32_t deviceWord(cl_device_id d) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(d)); }

// Drops one reference only. A context that still has programs outlives this call, as
// ProgramHoldsItsContext shows.
void releaseContext(cl_context c) { EXPECT_EQ(clReleaseContext(c), CL_SUCCESS); }

// Describes a kernel with a single 8-byte pointer argument. A code_bytes of 0 gives a kernel with
// no device code, which the upload test needs; an empty log still takes up its zero byte in the
// container.
KernelDesc kernel(const std::string& name, size_t code_bytes = 16, const std::string& log = "") {
  KernelDesc k;
  k.name = name;
  k.code.assign(code_bytes, 0x5a);
  k.log = log;
  ozfix::ArgDesc a;
  a.name = "dst";
  a.type_name = "int*";
  a.size = 8;
  a.type_word = 0x2000400;
  k.args.push_back(a);
  return k;
}

// Several tests have these contents written into their expectations: the names "a;bb", the options
// "-O2", code sizes 16 and 32, the 12-byte embedded binary and the 8-character log. A change here
// has to be carried into those numbers, above all in ThinBinariesNeedAKernel.
ProgramDesc twoKernels() {
  ProgramDesc d;
  d.options = "-O2";
  // Must stay at 8 bytes or more: UnreadableBinariesReportInvalidBinary cuts this one to 4 to get
  // the container refused.
  d.binaries.push_back(Bytes(12, 0x11));
  d.kernels.push_back(kernel("a", 16, "log of a"));
  d.kernels.push_back(kernel("bb", 32));
  return d;
}

// Gives each test its own context on the one device. A program holds a reference to its context,
// so a test must release its programs itself, or the release in TearDown() will not be the last
// one.
class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ozTestEnsureRuntime();
    dev = theDevice();
    ctx = makeContext({dev});
  }
  void TearDown() override { releaseContext(ctx); }

  // Expects nothing itself, so that tests of refused binaries can use it too; the result may be
  // null. The locals start at 1, which is neither CL_SUCCESS nor a negative OpenCL error, so an
  // output that was not written stands out.
  cl_program fromBinary(const Bytes& bin, cl_int* err_out = nullptr, cl_int* status_out = nullptr) {
    const unsigned char* b = bin.data();
    size_t len = bin.size();
    cl_int err = 1, status = 1;
    cl_program p = clCreateProgramWithBinary(ctx, 1, &dev, &len, &b, &status, &err);
    if (err_out) *err_out = err;
    if (status_out) *status_out = status;
    return p;
  }

  // Zero devices with a null list builds for the devices of the program. CL_SUCCESS here says only
  // that the call went through: a container recorded with status -1 passes this helper and still
  // reports CL_BUILD_NONE.
  cl_program built(const ProgramDesc& d) {
    cl_int err = 1;
    cl_program p = fromBinary(ozfix::writeProgramBinary(d), &err);
    EXPECT_EQ(err, CL_SUCCESS);
    EXPECT_EQ(clBuildProgram(p, 0, nullptr, nullptr, nullptr, nullptr), CL_SUCCESS);
    return p;
  }

  // Asks for the size first and then for the text. The returned string keeps the terminating zero,
  // so two kernels "a" and "bb" give 5 characters and callers compare with "a;bb" plus '\0'. On
  // failure the text is "<error>" and the code goes to err when the caller passed one.
  std::string kernelNames(cl_program p, cl_int* err = nullptr) {
    size_t n = 0;
    cl_int e = clGetProgramInfo(p, CL_PROGRAM_KERNEL_NAMES, 0, nullptr, &n);
    if (err) *err = e;
    if (e != CL_SUCCESS) return "<error>";
    std::string s(n, '?');
    EXPECT_EQ(clGetProgramInfo(p, CL_PROGRAM_KERNEL_NAMES, n, &s[0], nullptr), CL_SUCCESS);
    return s;
  }

  // Follows the order the query requires: number of devices, size per device, then an array of
  // destination pointers into buffers the caller has allocated. The thin form uses the same steps
  // with the other pair of parameter names.
  std::vector<Bytes> binaries(cl_program p, bool thin) {
    cl_uint n = 0;
    EXPECT_EQ(clGetProgramInfo(p, CL_PROGRAM_NUM_DEVICES, sizeof n, &n, nullptr), CL_SUCCESS);
    std::vector<size_t> sizes(n);
    EXPECT_EQ(clGetProgramInfo(p, thin ? CL_PROGRAM_THIN_BINARY_SIZES_ZRV : CL_PROGRAM_BINARY_SIZES,
                               sizeof(size_t) * n, sizes.data(), nullptr),
              CL_SUCCESS);
    std::vector<Bytes> out(n);
    std::vector<unsigned char*> dst(n);
    for (cl_uint i = 0; i < n; ++i) {
      // The filler makes bytes the runtime did not write show up in a comparison.
      out[i].assign(sizes[i], 0xee);
      // A device without a binary has size 0 and gets a null destination, which the query accepts
      // and passes over.
      dst[i] = sizes[i] ? out[i].data() : nullptr;
    }
    size_t ret = 0;
    EXPECT_EQ(clGetProgramInfo(p, thin ? CL_PROGRAM_THIN_BINARIES_ZRV : CL_PROGRAM_BINARIES,
                               sizeof(void*) * n, dst.data(), &ret),
              CL_SUCCESS);
    // The size reported is that of the pointer array, not of the binaries: 8 for one device with
    // 8-byte pointers.
    EXPECT_EQ(ret, sizeof(void*) * n);
    return out;
  }

  cl_int buildStatus(cl_program p, cl_device_id d = nullptr) {
    // 99 is no OpenCL build status, so an output left unwritten cannot be taken for a real answer.
    cl_build_status s = 99;
    EXPECT_EQ(clGetProgramBuildInfo(p, d ? d : dev, CL_PROGRAM_BUILD_STATUS, sizeof s, &s, nullptr), CL_SUCCESS);
    return s;
  }

  // Kernels count here as well: with two attached and the caller's own reference the answer is 3.
  cl_uint refCount(cl_program p) {
    cl_uint n = 0;
    EXPECT_EQ(clGetProgramInfo(p, CL_PROGRAM_REFERENCE_COUNT, sizeof n, &n, nullptr), CL_SUCCESS);
    return n;
  }

  cl_device_id dev = nullptr;
  cl_context ctx = nullptr;
};

// A kernel made the way kernel creation makes one by name: registered, on the program's list,
// holding a program reference, and the program in state 4.
cl_kernel attachKernel(cl_program program) {
  // Record and cell are separate allocations that share one handle, the same split as in
  // strangerDevice(). The runtime finds the record through the handle, while the API value is the
  // address of the cell.
  auto* k = static_cast<_rt_kernel*>(rtMemAlloc(sizeof(_rt_kernel)));
  auto* cell = static_cast<_cl_kernel*>(rtMemAlloc(sizeof(_cl_kernel)));
  k->hdl = rtAllocateHandle(k, HDL_TYPE_KERNEL);
  cell->hdl = k->hdl;
  k->program = program;
  // One reference, owned by the caller, so a single rtReleaseKernel() ends the kernel and also
  // gives back the program reference taken below.
  k->ref_count = 1;
  k->program_kind = RT_PROGRAM_KIND_BINARY;
  k->mutex = static_cast<pthread_mutex_t*>(rtMemAlloc(sizeof(pthread_mutex_t)));
  RT_MUTEX_INIT(k->mutex);
  _rt_program* p = rtGetProgramRecord(program);
  p->state = RT_PROGRAM_STATE_KERNELS;
  auto* kernel = reinterpret_cast<cl_kernel>(cell);
  // The list entry and the reference are added under one hold of the program's mutex, so another
  // thread taking that mutex cannot find a listed kernel whose reference is not yet counted.
  EXPECT_EQ(RT_MUTEX_LOCK(p->mutex), 0);
  EXPECT_EQ(rtProgramAddKernel(program, kernel), CL_SUCCESS);
  // This reference keeps the program alive after the application has released it;
  // ProgramLivesUntilItsLastKernelIsReleased depends on it.
  ++p->ref_count;
  RT_MUTEX_UNLOCK(p->mutex);
  return kernel;
}

// ---- Source ------------------------------------------------------------------------------------

TEST_F(ProgramTest, SourceIsStoredAndBuildingItReportsNoCompiler) {
  // The second string is cut to its first 2 characters, so "junk" must not reach the stored
  // source.
  const char* strings[] = {"kernel void a() {}", "XXjunk", " // end"};
  const size_t lengths[] = {0, 2, 0};  // 0: the string's own length
  cl_int err = 1;
  cl_program p = clCreateProgramWithSource(ctx, 3, strings, lengths, &err);
  ASSERT_EQ(err, CL_SUCCESS);
  ASSERT_NE(p, nullptr);

  size_t n = 0;
  ASSERT_EQ(clGetProgramInfo(p, CL_PROGRAM_SOURCE, 0, nullptr, &n), CL_SUCCESS);
  std::string src(n, '?');
  ASSERT_EQ(clGetProgramInfo(p, CL_PROGRAM_SOURCE, n, &src[0], nullptr), CL_SUCCESS);
  // The parts are joined with nothing between them: 18 + 2 + 7 characters and one zero byte, so n
  // is 28.
  EXPECT_EQ(src, std::string("kernel void a() {}XX // end") + '\0');

  EXPECT_EQ(clBuildProgram(p, 0, nullptr, "-O2", nullptr, nullptr), CL_COMPILER_NOT_AVAILABLE);
  EXPECT_EQ(clCompileProgram(p, 0, nullptr, nullptr, 0, nullptr, nullptr, nullptr, nullptr),
            CL_COMPILER_NOT_AVAILABLE);
  // The refused build and compile leave the build record as creation made it, so there is neither
  // a status nor a binary type.
  EXPECT_EQ(buildStatus(p), CL_BUILD_NONE);
  cl_program_binary_type type = 99;
  EXPECT_EQ(clGetProgramBuildInfo(p, dev, CL_PROGRAM_BINARY_TYPE, sizeof type, &type, nullptr), CL_SUCCESS);
  EXPECT_EQ(type, static_cast<cl_program_binary_type>(CL_PROGRAM_BINARY_TYPE_NONE));
  // Starts as CL_SUCCESS, so the check below passes only if the helper really stored an error.
  cl_int names_err = 0;
  kernelNames(p, &names_err);
  EXPECT_EQ(names_err, CL_INVALID_PROGRAM_EXECUTABLE);
  EXPECT_EQ(clReleaseProgram(p), CL_SUCCESS);
}

// Each bad argument must give a null program and its own code. The null entry comes second in
// with_null, so checking the first string alone would not be enough.
TEST_F(ProgramTest, SourceCreationRefusesBadArguments) {
  const char* ok[] = {"x"};
  const char* with_null[] = {"x", nullptr};
  struct Case {
    cl_context c;
    cl_uint count;
    const char** strings;
    cl_int code;
  } cases[] = {
      {nullptr, 1, ok, CL_INVALID_CONTEXT},
      {ctx, 0, ok, CL_INVALID_VALUE},
      {ctx, 1, nullptr, CL_INVALID_VALUE},
      {ctx, 2, with_null, CL_INVALID_VALUE},
  };
  for (const Case& c : cases) {
    cl_int err = 1;
    EXPECT_EQ(clCreateProgramWithSource(c.c, c.count, c.strings, nullptr, &err), nullptr);
    EXPECT_EQ(err, c.code);
  }
  // Not a context: a program value.
  cl_int err = 1;
  // A live program carries a registered handle of another type, so the context lookup has to check
  // the type as well as the registration.
  cl_program p = clCreateProgramWithSource(ctx, 1, ok, nullptr, &err);
  EXPECT_EQ(clCreateProgramWithSource(reinterpret_cast<cl_context>(p), 1, ok, nullptr, &err), nullptr);
  EXPECT_EQ(err, CL_INVALID_CONTEXT);
  EXPECT_EQ(clReleaseProgram(p), CL_SUCCESS);
}

// ---- Binaries ------------------------------------------------------------------------------------

TEST_F(ProgramTest, BinaryProgramBuildsToTheRecordedStatus) {
  // err reports on the whole call, while status is the per-device answer. They are checked apart
  // because they can differ, as with bitcode.
  cl_int err = 1, status = 1;
  cl_program p = fromBinary(ozfix::writeProgramBinary(twoKernels()), &err, &status);
  ASSERT_EQ(err, CL_SUCCESS);
  EXPECT_EQ(status, CL_SUCCESS);
  // Not built yet: the status is CL_BUILD_NONE and there are no kernels to name.
  EXPECT_EQ(buildStatus(p), CL_BUILD_NONE);
  cl_int names_err = 0;
  kernelNames(p, &names_err);
  EXPECT_EQ(names_err, CL_INVALID_PROGRAM_EXECUTABLE);

  // The options given here are dropped: the query further down still answers "-O2", the text
  // recorded in the container.
  ASSERT_EQ(clBuildProgram(p, 1, &dev, "ignored", nullptr, nullptr), CL_SUCCESS);
  EXPECT_EQ(buildStatus(p), CL_BUILD_SUCCESS);
  EXPECT_EQ(kernelNames(p), std::string("a;bb") + '\0');
  size_t n = 0, size = 0;
  EXPECT_EQ(clGetProgramInfo(p, CL_PROGRAM_NUM_KERNELS, sizeof n, &n, &size), CL_SUCCESS);
  EXPECT_EQ(n, 2u);
  // The count is a size_t, hence 8 bytes; a 4-byte destination is refused in the next call.
  EXPECT_EQ(size, 8u);
  EXPECT_EQ(clGetProgramInfo(p, CL_PROGRAM_NUM_KERNELS, 4, &n, nullptr), CL_INVALID_VALUE);

  char opts[8] = {};
  EXPECT_EQ(clGetProgramBuildInfo(p, dev, CL_PROGRAM_BUILD_OPTIONS, sizeof opts, opts, &size), CL_SUCCESS);
  EXPECT_STREQ(opts, "-O2");
  // Three characters of "-O2" and the zero byte.
  EXPECT_EQ(size, 4u);
  cl_program_binary_type type = 0;
  EXPECT_EQ(clGetProgramBuildInfo(p, dev, CL_PROGRAM_BINARY_TYPE, sizeof type, &type, nullptr), CL_SUCCESS);
  EXPECT_EQ(type, static_cast<cl_program_binary_type>(CL_PROGRAM_BINARY_TYPE_EXECUTABLE));
  char log[4] = {'x', 'x', 'x', 'x'};
  EXPECT_EQ(clGetProgramBuildInfo(p, dev, CL_PROGRAM_BUILD_LOG, sizeof log, log, &size), CL_SUCCESS);
  // The log of kernel "a" is not part of the program's build log, which is empty here: one zero
  // byte, with the rest of the buffer left alone.
  EXPECT_EQ(size, 1u);
  EXPECT_EQ(log[0], '\0');
  // A value smaller than the answer gets its first bytes and -30.
  char small[2] = {};
  EXPECT_EQ(clGetProgramBuildInfo(p, dev, CL_PROGRAM_BUILD_OPTIONS, 2, small, nullptr), CL_INVALID_VALUE);
  EXPECT_EQ(std::string(small, 2), "-O");

  // Compile refuses a program made from binaries; a failed build leaves the status.
  EXPECT_EQ(clCompileProgram(p, 0, nullptr, nullptr, 0, nullptr, nullptr, nullptr, nullptr), CL_INVALID_OPERATION);
  EXPECT_EQ(clBuildProgram(p, 1, nullptr, nullptr, nullptr, nullptr), CL_INVALID_VALUE);
  EXPECT_EQ(buildStatus(p), CL_BUILD_SUCCESS);
  EXPECT_EQ(clReleaseProgram(p), CL_SUCCESS);
}

TEST_F(ProgramTest, ContainerStatusWordAndBinaryKinds) {
  // The status word in the container decides what a build reports. With -1, which is
  // CL_BUILD_NONE, clBuildProgram succeeds but the program is not executable, so its kernels
  // cannot be named.
  ProgramDesc failed = twoKernels();
  failed.status = -1;
  cl_program p = built(failed);
  EXPECT_EQ(buildStatus(p), CL_BUILD_NONE);
  cl_int err = 0;
  kernelNames(p, &err);
  EXPECT_EQ(err, CL_INVALID_PROGRAM_EXECUTABLE);
  EXPECT_EQ(clReleaseProgram(p), CL_SUCCESS);

  struct Case {
    Bytes bin;
    cl_program_binary_type type;
    cl_build_status status;  // after clBuildProgram
  };
  // Neither kind has kernels; each holds one 10-byte embedded binary. The library is a copy of the
  // object that differs in its kind only, so the reported type can come from nothing else.
  ProgramDesc object;
  object.kind = ozfix::Kind::kObject;
  object.binaries.push_back(Bytes(10, 1));
  ProgramDesc library = object;
  library.kind = ozfix::Kind::kLibrary;
  const Case cases[] = {
      {ozfix::writeProgramBinary(object), CL_PROGRAM_BINARY_TYPE_COMPILED_OBJECT, CL_BUILD_NONE},
      {ozfix::writeProgramBinary(library), CL_PROGRAM_BINARY_TYPE_LIBRARY, CL_BUILD_NONE},
      {ozfix::writeAsmBinary(Bytes(9, 2)), CL_PROGRAM_BINARY_TYPE_COMPILED_OBJECT, CL_BUILD_SUCCESS},
  };
  for (const Case& c : cases) {
    cl_program q = fromBinary(c.bin, &err);
    ASSERT_EQ(err, CL_SUCCESS);
    ASSERT_EQ(clBuildProgram(q, 0, nullptr, nullptr, nullptr, nullptr), CL_SUCCESS);
    cl_program_binary_type type = 99;
    EXPECT_EQ(clGetProgramBuildInfo(q, dev, CL_PROGRAM_BINARY_TYPE, sizeof type, &type, nullptr), CL_SUCCESS);
    EXPECT_EQ(type, c.type);
    // Building is accepted for all three, but the object and library containers stay at
    // CL_BUILD_NONE, while the assembler binary ends in CL_BUILD_SUCCESS although its type is a
    // compiled object too.
    EXPECT_EQ(buildStatus(q), c.status);
    EXPECT_EQ(clReleaseProgram(q), CL_SUCCESS);
  }
}

TEST_F(ProgramTest, BitcodeIsCreatedWithAnInvalidBinaryStatus) {
  // The first four bytes are the magic of LLVM bitcode. Creation hands out a program and
  // CL_SUCCESS, and the complaint appears only in the per-device status, so a caller must look at
  // both.
  Bytes bc = {'B', 'C', 0xc0, 0xde, 1, 2, 3, 4};
  cl_int err = 1, status = 1;
  cl_program p = fromBinary(bc, &err, &status);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(err, CL_SUCCESS);
  EXPECT_EQ(status, CL_INVALID_BINARY);
  // Capturing starts after creation, so the line checked below comes from the type query. That
  // query logs the unexpected build step and still succeeds, answering with no type.
  LogCapture log(RT_LOG_MASK_ERROR);
  cl_program_binary_type type = 99;
  EXPECT_EQ(clGetProgramBuildInfo(p, dev, CL_PROGRAM_BINARY_TYPE, sizeof type, &type, nullptr), CL_SUCCESS);
  EXPECT_EQ(type, static_cast<cl_program_binary_type>(CL_PROGRAM_BINARY_TYPE_NONE));
  EXPECT_TRUE(log.has("[RT_ERROR][rtGetProgramBuildInfo] Wrong build step: 6\n")) << log.dump();
  EXPECT_EQ(clReleaseProgram(p), CL_SUCCESS);
}

TEST_F(ProgramTest, BinaryRoundTripThroughProgramInfo) {
  // The optional parts are spread over the two kernels, so each of them is written both present
  // and absent.
  ProgramDesc d = twoKernels();
  d.kernels[0].cpool = Bytes(24, 0x33);
  d.kernels[1].elf = Bytes(20, 0x44);
  d.kernels[1].aux_text = "aux";
  // The runtime puts the device's own word into the header when it writes a container. Without the
  // same word here the comparison would fail on the header.
  d.device_word = deviceWord(dev);
  const Bytes original = asUploaded(d);
  cl_program p = built(d);
  std::vector<Bytes> full = binaries(p, false);
  ASSERT_EQ(full.size(), 1u);
  EXPECT_EQ(full[0], original) << diffOffsets(full[0], original);

  // A second pass feeds the written container back in. The output must then be identical to the
  // input, since the code sizes are already filled in.
  cl_int err = 1;
  cl_program q = fromBinary(full[0], &err);
  ASSERT_EQ(err, CL_SUCCESS);
  ASSERT_EQ(clBuildProgram(q, 0, nullptr, nullptr, nullptr, nullptr), CL_SUCCESS);
  EXPECT_EQ(kernelNames(q), std::string("a;bb") + '\0');
  EXPECT_EQ(binaries(q, false), full);
  EXPECT_EQ(clReleaseProgram(q), CL_SUCCESS);
  EXPECT_EQ(clReleaseProgram(p), CL_SUCCESS);
}

TEST_F(ProgramTest, ReadingABinaryUploadsEachKernelWithCode) {
  ProgramDesc d = twoKernels();
  // A kernel without code must not cause an upload, yet it keeps its place in the list of names.
  d.kernels.push_back(kernel("nocode", 0));
  // Live memory is counted for the whole engine, so the test works with differences from this
  // starting value.
  const size_t mems = ozEngineLiveMems();
  // Clearing the record of calls leaves only those made for this program to be counted below.
  ozEngineClearCalls();
  cl_program p = built(d);
  size_t allocs = 0;
  for (const OzEngineCall& c : ozEngineCalls()) {
    if (c.op != "allocMem") continue;
    ++allocs;
    // Kernel-code memory: engine flags 8.
    EXPECT_EQ(c.args.substr(c.args.rfind(", ") + 2), "8") << c.text();
  }
  // Two uploads for three kernels: "a" with 16 bytes and "bb" with 32.
  EXPECT_EQ(allocs, 2u);
  EXPECT_EQ(ozEngineLiveMems(), mems + 2);
  EXPECT_EQ(kernelNames(p), std::string("a;bb;nocode") + '\0');
  EXPECT_EQ(clReleaseProgram(p), CL_SUCCESS);
  // Releasing the program gives back the code memory of both kernels.
  EXPECT_EQ(ozEngineLiveMems(), mems);
}

TEST_F(ProgramTest, BinariesWithoutDestinationOrSizesQuery) {
  cl_program p = built(twoKernels());
  size_t ret = 0;
  // Size 0 with a null destination only asks how large the pointer array must be.
  EXPECT_EQ(clGetProgramInfo(p, CL_PROGRAM_BINARIES, 0, nullptr, &ret), CL_SUCCESS);
  EXPECT_EQ(ret, sizeof(void*));
  // A destination array may hold null for a device whose binary is not wanted; the call still
  // succeeds and reports the size of the array.
  unsigned char* none[1] = {nullptr};
  ret = 0;
  EXPECT_EQ(clGetProgramInfo(p, CL_PROGRAM_BINARIES, sizeof none, none, &ret), CL_SUCCESS);
  EXPECT_EQ(ret, sizeof(void*));
  // 4 bytes cannot hold even one pointer or one size_t, so both queries refuse.
  EXPECT_EQ(clGetProgramInfo(p, CL_PROGRAM_BINARIES, 4, none, &ret), CL_INVALID_VALUE);
  size_t sizes[1];
  EXPECT_EQ(clGetProgramInfo(p, CL_PROGRAM_BINARY_SIZES, 4, sizes, &ret), CL_INVALID_VALUE);
  EXPECT_EQ(clReleaseProgram(p), CL_SUCCESS);
}

TEST_F(ProgramTest, ProgramInfoPlainValues) {
  cl_program p = built(twoKernels());
  cl_context c = nullptr;
  cl_uint n = 0;
  cl_device_id d = nullptr;
  size_t size = 0;
  EXPECT_EQ(clGetProgramInfo(p, CL_PROGRAM_CONTEXT, sizeof c, &c, &size), CL_SUCCESS);
  EXPECT_EQ(c, ctx);
  EXPECT_EQ(size, 8u);
  EXPECT_EQ(clGetProgramInfo(p, CL_PROGRAM_NUM_DEVICES, sizeof n, &n, &size), CL_SUCCESS);
  EXPECT_EQ(n, 1u);
  EXPECT_EQ(size, 4u);
  EXPECT_EQ(clGetProgramInfo(p, CL_PROGRAM_DEVICES, sizeof d, &d, &size), CL_SUCCESS);
  EXPECT_EQ(d, dev);
  EXPECT_EQ(clGetProgramInfo(p, CL_PROGRAM_REFERENCE_COUNT, 2, &n, nullptr), CL_INVALID_VALUE);
  char src[4] = {'x'};
  // A program made from binaries has no source; the query answers with the empty text, one zero
  // byte, and not with an error.
  EXPECT_EQ(clGetProgramInfo(p, CL_PROGRAM_SOURCE, sizeof src, src, &size), CL_SUCCESS);
  EXPECT_EQ(size, 1u);
  EXPECT_EQ(src[0], '\0');
  EXPECT_EQ(clGetProgramInfo(p, 0x1169, sizeof n, &n, nullptr), CL_INVALID_VALUE);
  EXPECT_EQ(clGetProgramInfo(nullptr, CL_PROGRAM_REFERENCE_COUNT, sizeof n, &n, nullptr), CL_INVALID_PROGRAM);
  // A context is a registered object of the wrong type, so it must be refused in the same way as
  // null.
  EXPECT_EQ(clGetProgramInfo(reinterpret_cast<cl_program>(ctx), CL_PROGRAM_REFERENCE_COUNT, sizeof n, &n,
                             nullptr),
            CL_INVALID_PROGRAM);

  EXPECT_EQ(clRetainProgram(p), CL_SUCCESS);
  EXPECT_EQ(refCount(p), 2u);
  EXPECT_EQ(clReleaseProgram(p), CL_SUCCESS);
  EXPECT_EQ(refCount(p), 1u);
  // The handle is read while the program is still alive, because the cell behind p cannot be used
  // after the last release. The saved number can still be looked up to show that it is no longer
  // registered.
  const uint64_t hdl = rtHandleOf(p);
  EXPECT_EQ(clReleaseProgram(p), CL_SUCCESS);
  EXPECT_FALSE(rtIsHandleValid(hdl));
  EXPECT_EQ(clRetainProgram(nullptr), CL_INVALID_PROGRAM);
  EXPECT_EQ(clReleaseProgram(nullptr), CL_INVALID_PROGRAM);
}

TEST_F(ProgramTest, ProgramHoldsItsContext) {
  // A context of its own, because this test drops the application's reference early; the fixture's
  // context has to last until TearDown().
  cl_context own = makeContext({dev});
  const uint64_t ctx_hdl = rtHandleOf(own);
  const char* text = "x";
  cl_int err = 1;
  cl_program p = clCreateProgramWithSource(own, 1, &text, nullptr, &err);
  ASSERT_EQ(err, CL_SUCCESS);
  cl_uint refs = 0;
  EXPECT_EQ(clGetContextInfo(own, CL_CONTEXT_REFERENCE_COUNT, sizeof refs, &refs, nullptr), CL_SUCCESS);
  // One reference is the caller's and one is the program's.
  EXPECT_EQ(refs, 2u);
  EXPECT_EQ(rtContextAttachedCount(own), 1u);  // on the context's program list
  // Only the program's reference is left after this, so the context must remain usable through the
  // program until clReleaseProgram() below ends both.
  releaseContext(own);
  ASSERT_TRUE(rtIsHandleValid(ctx_hdl));
  cl_context c = nullptr;
  EXPECT_EQ(clGetProgramInfo(p, CL_PROGRAM_CONTEXT, sizeof c, &c, nullptr), CL_SUCCESS);
  EXPECT_EQ(c, own);
  EXPECT_EQ(rtContextAttachedCount(own), 1u);
  EXPECT_EQ(clReleaseProgram(p), CL_SUCCESS);
  EXPECT_FALSE(rtIsHandleValid(ctx_hdl));
}

TEST_F(ProgramTest, BinaryCreationRefusesBadArguments) {
  // The binary is valid, so each refusal below comes from the one argument that is wrong in its
  // case.
  const Bytes bin = ozfix::writeProgramBinary(twoKernels());
  const unsigned char* b = bin.data();
  const unsigned char* null_binary = nullptr;
  size_t len = bin.size();
  size_t zero = 0;
  cl_device_id stranger = strangerDevice();
  struct Case {
    cl_context c;
    cl_uint n;
    const cl_device_id* devices;
    const size_t* lengths;
    const unsigned char** binaries;
    cl_int code;
  } cases[] = {
      {nullptr, 1, &dev, &len, &b, CL_INVALID_CONTEXT},
      {ctx, 1, nullptr, &len, &b, CL_INVALID_VALUE},
      {ctx, 1, &dev, nullptr, &b, CL_INVALID_VALUE},
      {ctx, 1, &dev, &len, nullptr, CL_INVALID_VALUE},
      {ctx, 1, &dev, &len, &null_binary, CL_INVALID_VALUE},
      {ctx, 1, &dev, &zero, &b, CL_INVALID_VALUE},
      {ctx, 1, &stranger, &len, &b, CL_INVALID_DEVICE},
  };
  for (const Case& c : cases) {
    // The 7 must survive: when the arguments are refused, no per-device status is written. An
    // unreadable binary behaves differently and does set the status.
    cl_int err = 1, status = 7;
    EXPECT_EQ(clCreateProgramWithBinary(c.c, c.n, c.devices, c.lengths, c.binaries, &status, &err), nullptr);
    EXPECT_EQ(err, c.code);
    EXPECT_EQ(status, 7);
  }
}

// ---- Faults mended ------------------------------------------------------------------------------

TEST_F(ProgramTest, UnreadableBinariesReportInvalidBinary) {
  Bytes truncated = ozfix::writeProgramBinary(twoKernels());
  truncated.resize(100);
  ProgramDesc wrong_version = twoKernels();
  // Only the second kernel record is wrong, so the first has already been read and its code
  // uploaded when the reader fails. That gives the memory check at the end something to find.
  wrong_version.kernels[1].version = 1;
  ProgramDesc short_embedded = twoKernels();
  // 4 bytes, half of the 8 an embedded binary needs at least.
  short_embedded.binaries[0].resize(4);
  struct Case {
    const char* what;
    Bytes bad;
    cl_int code;
  } cases[] = {
      {"no known magic", Bytes(64, 'X'), CL_INVALID_BINARY},  // the reader says -2
      {"cut short", truncated, CL_INVALID_BINARY},
      {"object without its binary", {'Q', 'K', 'O', 'J', 0, 0, 0, 0}, CL_INVALID_BINARY},
      {"embedded binary below 8 bytes", ozfix::writeProgramBinary(short_embedded), CL_INVALID_BINARY},  // -1
      {"kernel record version", ozfix::writeProgramBinary(wrong_version), CL_BINARY_VERSION_MISMATCH_ZRV},
  };
  // Taken once before the loop, so memory left behind by a single case is enough to fail the final
  // comparison.
  const size_t mems = ozEngineLiveMems();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    cl_int err = 1, status = 7;
    EXPECT_EQ(fromBinary(c.bad, &err, &status), nullptr);
    // The call's error may be more precise than the device status: the version case returns
    // CL_BINARY_VERSION_MISMATCH_ZRV, while the status is CL_INVALID_BINARY for each case.
    EXPECT_EQ(err, c.code);
    EXPECT_EQ(status, CL_INVALID_BINARY);
  }
  // The kernels read before the failing one gave their code memory back.
  EXPECT_EQ(ozEngineLiveMems(), mems);
}

TEST_F(ProgramTest, DeviceListedTwiceIsRefused) {
  // Both entries would be accepted if given alone; only the repeated device makes the call fail.
  // Contrast BinarySizesCoverEveryDevice, where the context repeats the device and the program
  // names it once.
  const Bytes bin = ozfix::writeProgramBinary(twoKernels());
  const unsigned char* bins[2] = {bin.data(), bin.data()};
  size_t lens[2] = {bin.size(), bin.size()};
  cl_device_id devices[2] = {dev, dev};
  const size_t mems = ozEngineLiveMems();
  cl_int err = 1;
  EXPECT_EQ(clCreateProgramWithBinary(ctx, 2, devices, lens, bins, nullptr, &err), nullptr);
  EXPECT_EQ(err, CL_INVALID_VALUE);
  // Neither copy left kernel code behind, and the context lists nothing.
  EXPECT_EQ(ozEngineLiveMems(), mems);
  EXPECT_EQ(rtContextAttachedCount(ctx), 0u);
}

TEST_F(ProgramTest, BuildCallsTheNotificationOnceOnTheCallingThread) {
  // Passed as user data, because a lambda converts to a plain function pointer only when it
  // captures nothing.
  struct Seen {
    int calls = 0;
    cl_program program = nullptr;
    std::thread::id thread;
  };
  auto notify = [](cl_program program, void* user) {
    auto* s = static_cast<Seen*>(user);
    ++s->calls;
    s->program = program;
    s->thread = std::this_thread::get_id();
  };
  cl_program bin = built(twoKernels());
  const char* text = "x";
  cl_int err = 1;
  // A source program whose build fails for want of a compiler: the notification must come for a
  // failed build too, not just for a successful one.
  cl_program src = clCreateProgramWithSource(ctx, 1, &text, nullptr, &err);
  struct Case {
    cl_program p;
    cl_int code;
  } cases[] = {{bin, CL_SUCCESS}, {src, CL_COMPILER_NOT_AVAILABLE}};
  for (const Case& c : cases) {
    Seen seen;
    EXPECT_EQ(clBuildProgram(c.p, 0, nullptr, nullptr, notify, &seen), c.code);
    // Read right after the call with no waiting, which works because the notification runs on this
    // thread before clBuildProgram returns.
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(seen.program, c.p);
    EXPECT_EQ(seen.thread, std::this_thread::get_id());
  }
  // Calls that never reach a build do not notify.
  Seen seen;
  // Three refusals before any build: no program, a device count without a list, and user data
  // without a function to receive it.
  EXPECT_EQ(clBuildProgram(nullptr, 0, nullptr, nullptr, notify, &seen), CL_INVALID_PROGRAM);
  EXPECT_EQ(clBuildProgram(bin, 1, nullptr, nullptr, notify, &seen), CL_INVALID_VALUE);
  EXPECT_EQ(clBuildProgram(bin, 0, nullptr, nullptr, nullptr, &seen), CL_INVALID_VALUE);
  EXPECT_EQ(seen.calls, 0);
  EXPECT_EQ(clReleaseProgram(src), CL_SUCCESS);
  EXPECT_EQ(clReleaseProgram(bin), CL_SUCCESS);
}

TEST_F(ProgramTest, BuildInfoRefusesForeignDevicesAndUnknownParameters) {
  cl_program p = built(twoKernels());
  // Both outputs start with values no valid answer would give. The checks at the end show that
  // refused queries write neither the value nor the size.
  cl_build_status s = 99;
  size_t size = 77;
  EXPECT_EQ(clGetProgramBuildInfo(p, strangerDevice(), CL_PROGRAM_BUILD_STATUS, sizeof s, &s, &size),
            CL_INVALID_DEVICE);
  EXPECT_EQ(clGetProgramBuildInfo(p, nullptr, CL_PROGRAM_BUILD_STATUS, sizeof s, &s, &size), CL_INVALID_DEVICE);
  EXPECT_EQ(clGetProgramBuildInfo(p, dev, 0x1185, sizeof s, &s, &size), CL_INVALID_VALUE);
  EXPECT_EQ(clGetProgramBuildInfo(nullptr, dev, CL_PROGRAM_BUILD_STATUS, sizeof s, &s, &size), CL_INVALID_PROGRAM);
  EXPECT_EQ(s, 99);
  EXPECT_EQ(size, 77u);
  EXPECT_EQ(clReleaseProgram(p), CL_SUCCESS);
}

TEST_F(ProgramTest, BinarySizesCoverEveryDevice) {
  // The context lists the device twice; the program has a build record for each entry, and the
  // binary goes to the first.
  cl_context two = makeContext({dev, dev});
  // The header word is set so that the expected bytes match what the runtime writes back for this
  // device.
  ProgramDesc d = twoKernels();
  d.device_word = deviceWord(dev);
  const Bytes bin = ozfix::writeProgramBinary(d);
  const Bytes written = asUploaded(d);
  const unsigned char* b = bin.data();
  size_t len = bin.size();
  cl_int err = 1;
  cl_program p = clCreateProgramWithBinary(two, 1, &dev, &len, &b, nullptr, &err);
  ASSERT_EQ(err, CL_SUCCESS);
  ASSERT_EQ(clBuildProgram(p, 0, nullptr, nullptr, nullptr, nullptr), CL_SUCCESS);
  EXPECT_EQ(kernelNames(p), std::string("a;bb") + '\0');

  // Preset to 7 so that the 0 expected for the second entry must have been written by the call.
  size_t sizes[2] = {7, 7};
  size_t ret = 0;
  EXPECT_EQ(clGetProgramInfo(p, CL_PROGRAM_BINARY_SIZES, sizeof sizes, sizes, &ret), CL_SUCCESS);
  EXPECT_EQ(ret, sizeof sizes);
  // The written container has the length of the one read, since the runtime only fills in fields
  // that are already there.
  EXPECT_EQ(sizes[0], bin.size());
  EXPECT_EQ(sizes[1], 0u);
  // Room for one of two entries is refused outright; the query does not return a partial list.
  EXPECT_EQ(clGetProgramInfo(p, CL_PROGRAM_BINARY_SIZES, sizeof sizes[0], sizes, &ret), CL_INVALID_VALUE);
  Bytes out(sizes[0]);
  // The second entry has no binary, so its destination is null, yet the array must still have a
  // slot for it.
  unsigned char* dst[2] = {out.data(), nullptr};
  EXPECT_EQ(clGetProgramInfo(p, CL_PROGRAM_BINARIES, sizeof dst, dst, &ret), CL_SUCCESS);
  EXPECT_EQ(ret, sizeof dst);
  EXPECT_EQ(out, written) << diffOffsets(out, written);
  EXPECT_EQ(clGetProgramInfo(p, CL_PROGRAM_BINARIES, sizeof dst[0], dst, &ret), CL_INVALID_VALUE);
  EXPECT_EQ(clGetProgramInfo(p, CL_PROGRAM_BINARIES, 0, nullptr, &ret), CL_SUCCESS);
  EXPECT_EQ(ret, sizeof dst);
  EXPECT_EQ(clReleaseProgram(p), CL_SUCCESS);
  releaseContext(two);
}

TEST_F(ProgramTest, ProgramWithoutKernelsNamesTheEmptyText) {
  // An empty description is still a valid container that builds. Its names query succeeds with one
  // zero byte, unlike that of an unbuilt program, which fails with CL_INVALID_PROGRAM_EXECUTABLE.
  ProgramDesc d;
  cl_program p = built(d);
  char names[4] = {'x', 'x', 'x', 'x'};
  size_t size = 0, n = 9;
  EXPECT_EQ(clGetProgramInfo(p, CL_PROGRAM_KERNEL_NAMES, sizeof names, names, &size), CL_SUCCESS);
  EXPECT_EQ(size, 1u);
  EXPECT_EQ(names[0], '\0');
  EXPECT_EQ(clGetProgramInfo(p, CL_PROGRAM_NUM_KERNELS, sizeof n, &n, nullptr), CL_SUCCESS);
  EXPECT_EQ(n, 0u);
  // Size 0 counts as a size query only with a null destination. Here a destination is given, so it
  // is a buffer too small for even the zero byte.
  EXPECT_EQ(clGetProgramInfo(p, CL_PROGRAM_KERNEL_NAMES, 0, names, &size), CL_INVALID_VALUE);
  EXPECT_EQ(clReleaseProgram(p), CL_SUCCESS);
}

// ---- Built-in kernels, compile, link, unload ------------------------------------------------------

TEST_F(ProgramTest, BuiltInKernelNamesAreRefused) {
  // The foreign device stands in the last case together with a refused name, which shows which of
  // the two checks answers first.
  cl_device_id stranger = strangerDevice();
  struct Case {
    cl_uint n;
    const cl_device_id* devices;
    const char* names;
    cl_int code;
  } cases[] = {
      {1, &dev, "copy", CL_INVALID_VALUE},
      {1, &dev, "copy;blur;", CL_INVALID_VALUE},
      {1, &dev, ";", CL_INVALID_VALUE},  // no name at all
      {1, &dev, "", CL_INVALID_VALUE},
      {1, &dev, nullptr, CL_INVALID_VALUE},
      {1, nullptr, "copy", CL_INVALID_VALUE},
      {1, &stranger, "copy", CL_INVALID_VALUE},  // names are checked before the device
  };
  for (const Case& c : cases) {
    cl_int err = 1;
    EXPECT_EQ(clCreateProgramWithBuiltInKernels(ctx, c.n, c.devices, c.names, &err), nullptr);
    EXPECT_EQ(err, c.code) << (c.names ? c.names : "(null)");
  }
  cl_int err = 1;
  EXPECT_EQ(clCreateProgramWithBuiltInKernels(nullptr, 1, &dev, "copy", &err), nullptr);
  EXPECT_EQ(err, CL_INVALID_CONTEXT);

  // Without devices nothing is checked; such a program cannot be built.
  cl_program p = clCreateProgramWithBuiltInKernels(ctx, 0, nullptr, "copy", &err);
  ASSERT_EQ(err, CL_SUCCESS);
  // The program exists but has neither source nor binaries to work from, so build and compile both
  // answer CL_INVALID_OPERATION.
  EXPECT_EQ(clBuildProgram(p, 0, nullptr, nullptr, nullptr, nullptr), CL_INVALID_OPERATION);
  EXPECT_EQ(clCompileProgram(p, 0, nullptr, nullptr, 0, nullptr, nullptr, nullptr, nullptr), CL_INVALID_OPERATION);
  EXPECT_EQ(clReleaseProgram(p), CL_SUCCESS);
}

TEST_F(ProgramTest, LinkNeverMakesAProgram) {
  cl_program p = built(twoKernels());
  // A registered object that is not a program; the input list must be checked for type as well as
  // for null.
  cl_program bogus = reinterpret_cast<cl_program>(ctx);
  // The null comes after a good program, so every entry of the list has to be checked.
  cl_program with_null[2] = {p, nullptr};
  auto notify = [](cl_program, void*) {};
  int user = 0;
  struct Case {
    cl_uint num_devices;
    const cl_device_id* devices;
    cl_uint n;
    const cl_program* inputs;
    void(CL_CALLBACK* notify)(cl_program, void*);
    void* user;
    cl_int code;
  } cases[] = {
      {0, nullptr, 1, &p, nullptr, nullptr, CL_LINKER_NOT_AVAILABLE},
      {1, &dev, 1, &p, notify, &user, CL_LINKER_NOT_AVAILABLE},
      {1, nullptr, 1, &p, nullptr, nullptr, CL_INVALID_VALUE},
      {0, &dev, 1, &p, nullptr, nullptr, CL_INVALID_VALUE},
      {0, nullptr, 0, &p, nullptr, nullptr, CL_INVALID_VALUE},
      {0, nullptr, 1, nullptr, nullptr, nullptr, CL_INVALID_VALUE},
      {0, nullptr, 1, &p, nullptr, &user, CL_INVALID_VALUE},
      {0, nullptr, 2, with_null, nullptr, nullptr, CL_INVALID_PROGRAM},
      {0, nullptr, 1, &bogus, nullptr, nullptr, CL_INVALID_PROGRAM},
  };
  // The first two cases are well formed and get as far as the missing linker. The others must
  // report their argument error instead, so the arguments are checked first.
  for (const Case& c : cases) {
    cl_int err = 1;
    EXPECT_EQ(clLinkProgram(ctx, c.num_devices, c.devices, nullptr, c.n, c.inputs, c.notify, c.user, &err), nullptr);
    EXPECT_EQ(err, c.code);
  }
  EXPECT_EQ(clUnloadCompiler(), CL_SUCCESS);
  EXPECT_EQ(clUnloadPlatformCompiler(nullptr), CL_SUCCESS);
  EXPECT_EQ(clCompileProgram(nullptr, 0, nullptr, nullptr, 0, nullptr, nullptr, nullptr, nullptr), CL_INVALID_PROGRAM);
  EXPECT_EQ(clReleaseProgram(p), CL_SUCCESS);
}

// ---- Kernels of a program -------------------------------------------------------------------------

TEST_F(ProgramTest, ThinBinariesNeedAKernel) {
  ProgramDesc d = twoKernels();
  // A second embedded binary of another length makes sure that each of them is left out of the
  // thin form, not just the first.
  d.binaries.push_back(Bytes(9, 0x22));
  cl_program p = built(d);
  size_t sizes[1] = {0};
  {
    LogCapture log(RT_LOG_MASK_ERROR);
    EXPECT_EQ(clGetProgramThinBinarySizesZRV(p, sizeof sizes, sizes, nullptr), CL_INVALID_VALUE);
    EXPECT_EQ(clGetProgramInfo(p, CL_PROGRAM_THIN_BINARIES_ZRV, sizeof sizes, sizes, nullptr), CL_INVALID_VALUE);
    // Two lines for two calls: the dedicated function and the plain info query reach the same
    // check in rtGetProgramInfo.
    EXPECT_EQ(log.count("[RT_ERROR][rtGetProgramInfo] [Binary] clGetProgramBinaryZRV must be after "
                        "clCreateKernel.\n"),
              2u)
        << log.dump();
  }
  // From here on the program has a kernel, and the thin queries that were refused above succeed.
  cl_kernel k = attachKernel(p);
  ProgramDesc thin_desc = d;
  thin_desc.thin = true;
  thin_desc.device_word = deviceWord(dev);
  const Bytes expected = asUploaded(thin_desc);
  size_t full = 0;
  // The full size is asked for after attaching, to show that a kernel on the list does not change
  // the ordinary container.
  ASSERT_EQ(clGetProgramInfo(p, CL_PROGRAM_BINARY_SIZES, sizeof full, &full, nullptr), CL_SUCCESS);
  ASSERT_EQ(clGetProgramThinBinarySizesZRV(p, sizeof sizes, sizes, nullptr), CL_SUCCESS);
  EXPECT_EQ(full, ozfix::writeProgramBinary(d).size());
  EXPECT_EQ(sizes[0], expected.size());
  // Left out: two embedded binaries with their sizes, the log "log of a" and both logs' zero bytes.
  EXPECT_GE(full - sizes[0] + 3, (4u + 12) + (4 + 9) + (8 + 1) + 1);
  EXPECT_LE(full - sizes[0], (4u + 12) + (4 + 9) + (8 + 1) + 1 + 3);

  Bytes thin(sizes[0]);
  unsigned char* dst[1] = {thin.data()};
  size_t ret = 0;
  ASSERT_EQ(clGetProgramThinBinariesZRV(p, sizeof dst, dst, &ret), CL_SUCCESS);
  EXPECT_EQ(ret, sizeof dst);
  EXPECT_EQ(thin, expected) << diffOffsets(thin, expected);

  // With a kernel attached the program cannot be built again.
  EXPECT_EQ(clBuildProgram(p, 0, nullptr, nullptr, nullptr, nullptr), CL_INVALID_OPERATION);
  // The kernel goes first and takes its program reference with it, so the release after it is the
  // last one.
  EXPECT_EQ(rtReleaseKernel(k), CL_SUCCESS);
  EXPECT_EQ(clReleaseProgram(p), CL_SUCCESS);
}

TEST_F(ProgramTest, ProgramLivesUntilItsLastKernelIsReleased) {
  cl_program p = built(twoKernels());
  cl_kernel k1 = attachKernel(p);
  cl_kernel k2 = attachKernel(p);
  // The caller's reference and one for each kernel.
  EXPECT_EQ(refCount(p), 3u);
  // The caller gives up its reference here, but p stays usable below because the two kernels still
  // hold theirs.
  EXPECT_EQ(clReleaseProgram(p), CL_SUCCESS);
  EXPECT_EQ(refCount(p), 2u);
  // Removing a kernel that is not on the list changes nothing.
  _rt_program* rec = rtGetProgramRecord(p);
  EXPECT_EQ(rtProgramRemoveKernel(p, nullptr), CL_INVALID_KERNEL);
  EXPECT_EQ(rtReleaseKernel(k1), CL_SUCCESS);
  // With k1 gone, k2 is the only entry, so head and tail must be the same node. Removing the first
  // of two must move the head and leave the tail.
  EXPECT_EQ(rec->kernels->head->kernel, k2);
  EXPECT_EQ(rec->kernels->head, rec->kernels->tail);
  EXPECT_EQ(refCount(p), 1u);
  const uint64_t hdl = rtHandleOf(p);
  // This takes the last reference, so the program ends inside the kernel's release without another
  // clReleaseProgram().
  EXPECT_EQ(rtReleaseKernel(k2), CL_SUCCESS);
  EXPECT_FALSE(rtIsHandleValid(hdl));
}

TEST_F(ProgramTest, LastReleaseWaitsForOperationsInProgress) {
  cl_program p = built(twoKernels());
  // Counts an operation as in progress. This is separate from the reference count: it does not
  // keep a reference but holds up the last release.
  EXPECT_EQ(rtRetainProgramOperation(p), CL_SUCCESS);
  EXPECT_EQ(rtRetainProgramOperation(nullptr), CL_INVALID_PROGRAM);
  EXPECT_EQ(rtRemoveProgramOperation(nullptr), CL_INVALID_PROGRAM);
  const uint64_t hdl = rtHandleOf(p);
  std::atomic<bool> released{false};
  // The release needs its own thread because it blocks until the operation is removed; made from
  // the test's thread it would not return.
  std::thread releaser([&] {
    EXPECT_EQ(rtReleaseProgram(p), CL_SUCCESS);
    released = true;
  });
  // Whichever comes first, the release ends only after the operation is over.
  EXPECT_FALSE(released.load());
  // Must come before the join. The releasing thread is waiting for exactly this, so joining first
  // would hang the test.
  EXPECT_EQ(rtRemoveProgramOperation(p), CL_SUCCESS);
  releaser.join();
  EXPECT_TRUE(released.load());
  EXPECT_FALSE(rtIsHandleValid(hdl));
}

// ---- Entry lines ---------------------------------------------------------------------------------

TEST_F(ProgramTest, EntryLinesShowGuardedArguments) {
  // Set up before the first call, since the lines checked below are written on entry to each
  // function, including calls that are then refused.
  LogCapture log(RT_LOG_MASK_API);
  cl_int err = 0;
  // With no list of lengths there is no first length to read, so the entry line has to show 0 in
  // its place and (nil) for both null lists.
  EXPECT_EQ(clCreateProgramWithBinary(ctx, 1, &dev, nullptr, nullptr, nullptr, &err), nullptr);
  const Bytes bin = ozfix::writeProgramBinary(twoKernels());
  const unsigned char* b = bin.data();
  size_t len = bin.size();
  cl_program p = clCreateProgramWithBinary(ctx, 1, &dev, &len, &b, nullptr, &err);
  EXPECT_EQ(clCreateProgramWithBuiltInKernels(ctx, 1, &dev, nullptr, &err), nullptr);
  EXPECT_EQ(clCreateProgramWithBuiltInKernels(ctx, 1, &dev, "copy;blur", &err), nullptr);
  EXPECT_EQ(clUnloadCompiler(), CL_SUCCESS);

  // Uses the runtime's own formatter for the expected text, so pointers are printed in the same
  // form as in the log. The casts to void* below are needed because %p takes that type through
  // variable arguments.
  auto line = [](const char* fmt, auto... a) { return android_string_format(fmt, a...); };
  EXPECT_TRUE(log.has(line("[RT_API] clCreateProgramWithBinary(%p, 1, %p, 0, (nil), (nil), %p)\n", (void*)ctx,
                           (void*)&dev, (void*)&err)))
      << log.dump();
  // The length is shown by value, that of the first binary, while the list of binaries is shown as
  // the address of the array: &b and not b.
  EXPECT_TRUE(log.has(line("[RT_API] clCreateProgramWithBinary(%p, 1, %p, %zu, %p, (nil), %p)\n", (void*)ctx,
                           (void*)&dev, bin.size(), (void*)&b, (void*)&err)))
      << log.dump();
  EXPECT_TRUE(log.has(line("[RT_API] clCreateProgramWithBuiltInKernels(%p, 1, %p, (null), %p)\n", (void*)ctx,
                           (void*)&dev, (void*)&err)))
      << log.dump();
  // Names are logged as text when present; the null list in the call before appears as (null).
  EXPECT_TRUE(log.has(line("[RT_API] clCreateProgramWithBuiltInKernels(%p, 1, %p, copy;blur, %p)\n", (void*)ctx,
                           (void*)&dev, (void*)&err)))
      << log.dump();
  EXPECT_TRUE(log.has("[RT_API] clUnloadCompiler()\n")) << log.dump();
  EXPECT_EQ(clReleaseProgram(p), CL_SUCCESS);
}

}  // namespace
