// Device kernel creation: CI kernels linked at kernel creation, CI kernels from linked binaries,
// the CI type sizes, the ELF image through the on-demand ELF library, and the CI build.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <CL/cl_ext_zrv.h>
#include <ozel_cic_control.h>
#include <ozel_config_control.h>
#include <ozel_elf_control.h>

#include "elf_counters.h"
#include "ci_fixture.h"
#include "log_capture.h"
#include "oz_ci.h"
#include "oz_compiler.h"
#include "oz_kernel_inst.h"
#include "rt_build_info.h"
#include "rt_config.h"
#include "rt_dl.h"
#include "runtime_env.h"
#include "zrv_vpu_kernel.h"

namespace {

// A kernel build record as program loading or kernel creation from a binary makes it: zeroed,
// with its name, mutex and condition.
class Record {
 public:
  // The stored name length includes the terminating zero, and the name is a heap copy that goes
  // with the record when it is freed.
  explicit Record(const char* name, uint32_t toolchain = RT_TOOLCHAIN_CODELINE)
      : k_(rtAllocKernelInfo()) {
    k_->setU64(KBI_NAME_LEN, strlen(name) + 1);
    k_->setPtr(KBI_NAME, strdup(name));
    k_->setU32(KBI_TOOLCHAIN, toolchain);
  }
  ~Record() {
    auto** list = static_cast<_kernel_build_info**>(malloc(sizeof(_kernel_build_info*)));
    list[0] = k_;
    rtFreeKernelInfos(0, list, 1);  // frees the list too
  }
  // The destructor frees the record, so a copy would free it a second time.
  Record(const Record&) = delete;
  Record& operator=(const Record&) = delete;
  // Lets a Record be passed straight to the runtime's functions and to rd() and wr().
  operator _kernel_build_info*() { return k_; }
  // Compiler argument sizes, as the CI build gives them to the records of a CI program.
  void setCompilerArgSizes(const std::vector<uint64_t>& sizes) {
    // The record keeps the pointer, so the sizes are copied to heap memory of their own and not
    // taken from the caller's vector.
    auto* p = static_cast<uint64_t*>(calloc(sizes.size(), 8));
    memcpy(p, sizes.data(), sizes.size() * 8);
    k_->setU32(KBI_ARG_COUNT, static_cast<uint32_t>(sizes.size()));
    k_->setPtr(KBI_CO_ARG_SIZES, p);
  }
  std::string log() const { return k_->log() ? k_->log() : "<null>"; }
  // Follows the pointer stored at ptrOff and copies size bytes from there. A null pointer gives an
  // empty vector, so a comparison fails instead of crashing.
  std::vector<uint8_t> bytes(uint32_t ptrOff, size_t size) const {
    const uint8_t* p = k_->ptr<uint8_t>(ptrOff);
    return p ? std::vector<uint8_t>(p, p + size) : std::vector<uint8_t>();
  }

 private:
  _kernel_build_info* k_;
};

// Reads a record field by byte offset. Fields such as the one at 386 are not aligned to their
// size, so integers are put together from little-endian bytes, while pointer types go through the
// record's own accessor.
template <typename T>
T rd(const _kernel_build_info* k, uint32_t off) {
  if constexpr (std::is_pointer_v<T>)
    return k->ptr<std::remove_pointer_t<T>>(off);
  else
    return static_cast<T>(rtLoadLE(k->raw + off, sizeof(T)));
}
template <typename T>
void wr(_kernel_build_info* k, uint32_t off, T v) {
  rtStoreLE(k->raw + off, sizeof(T), static_cast<uint64_t>(v));
}

// A program's per-device build record holding CI link inputs.
class BuildInfo {
 public:
  // Each input is copied to its own heap block, since the record is freed as a whole by
  // rtFreeBuildInfo. The extra array element keeps the two allocations from having size zero when
  // there are no inputs. Because of the copies, a test may change or drop its input vectors
  // afterwards.
  explicit BuildInfo(const std::vector<std::vector<uint8_t>>& inputs) : info_(rtCreateBuildInfo()) {
    info_->binary_count = static_cast<uint32_t>(inputs.size());
    info_->binaries = static_cast<void**>(calloc(inputs.size() + 1, sizeof(void*)));
    info_->binary_sizes = static_cast<uint32_t*>(calloc(inputs.size() + 1, sizeof(uint32_t)));
    for (size_t i = 0; i < inputs.size(); ++i) {
      info_->binaries[i] = malloc(inputs[i].size());
      memcpy(info_->binaries[i], inputs[i].data(), inputs[i].size());
      info_->binary_sizes[i] = static_cast<uint32_t>(inputs[i].size());
    }
  }
  ~BuildInfo() { rtFreeBuildInfo(0, info_); }
  BuildInfo(const BuildInfo&) = delete;
  BuildInfo& operator=(const BuildInfo&) = delete;
  _cl_build_info* get() { return info_; }
  std::string log() const { return info_->log ? std::string(info_->log) : "<null>"; }
  uint64_t logLength() const { return info_->log_length; }

 private:
  _cl_build_info* info_;
};

CiFixtureFunc simpleKernel(const std::string& name) {
  CiFixtureFunc f;
  f.name = name;
  f.code = {0xde, 0xad, 0xbe, 0xef, 0x01, 0x02, 0x03, 0x04};
  return f;
}

// Puts the functions into one compile output and serializes it, which gives one link input. Tests
// that need several inputs call this once for each.
std::vector<uint8_t> listOf(std::vector<CiFixtureFunc> funcs) {
  CiFixtureCompileOut co;
  co.funcs = std::move(funcs);
  return ciFixtureList({co});
}

class CiKernel : public ::testing::Test {
 protected:
  void SetUp() override {
    ozTestEnsureRuntime();
    ozCicReset();
  }
  // The configuration and the library search folder are not part of the fixture object, so they
  // are put back here and the next test starts without them.
  void TearDown() override {
    ozCfgReset();
    rtDlSetSearchFolderForTest(nullptr);
  }
};

}  // namespace

TEST_F(CiKernel, LinkFillsTheRecordFromTheLinkOutput) {
  // The fields get different values, so a value stored at the wrong offset of the record shows up
  // in the checks below.
  CiFixtureFunc f = simpleKernel("blur");
  f.cpool = {1, 2, 3, 4, 5};
  f.local = {0xaa, 0xbb, 0xcc};
  f.localMem = 16;
  f.privateMem = 96;
  f.stack = 1024;
  f.words[0] = 0x11;
  f.words[1] = 0x20;
  f.words[2] = 0x33;
  f.flags = 0x2;
  f.elf = true;
  f.linkMsg = "blur: 3 warnings";
  // The kernel sits in the second link input; the first one holds another kernel.
  BuildInfo bi({listOf({simpleKernel("other")}), listOf({f})});
  Record rec("blur");
  // The link takes argument sizes from the record, where the CI build would have put them, so they
  // have to be set before the kernel is created.
  rec.setCompilerArgSizes({1, 4, 6});

  ASSERT_EQ(zrvVpuCreateCIKernel(7, rec, bi.get(), nullptr, 0, 42), CL_SUCCESS);
  EXPECT_EQ(rd<uint32_t>(rec, 386), 42u);
  ASSERT_EQ(rd<uint64_t>(rec, 56), 8u);
  EXPECT_EQ(rec.bytes(64, 8), f.code);
  EXPECT_EQ(rd<uint32_t>(rec, 478), 8u);
  EXPECT_EQ(rd<uint64_t>(rec, 370), 0u);
  EXPECT_EQ(rd<uint64_t>(rec, 232), 5u);
  EXPECT_EQ(rd<uint64_t>(rec, 240), 5u);
  EXPECT_EQ(rec.bytes(248, 5), f.cpool);
  // The kernel asks for 16 bytes of local memory but has 3 bytes of data. The record keeps both
  // numbers, and the rest of the 16-byte block is zero.
  EXPECT_EQ(rd<uint64_t>(rec, 136), 16u);
  EXPECT_EQ(rd<uint32_t>(rec, 482), 3u);
  std::vector<uint8_t> local(16, 0);
  local[0] = 0xaa, local[1] = 0xbb, local[2] = 0xcc;
  EXPECT_EQ(rec.bytes(450, 16), local);
  EXPECT_EQ(rd<uint32_t>(rec, 312), 0x11u);
  EXPECT_EQ(rd<uint32_t>(rec, 316), 0x20u);
  EXPECT_EQ(rd<uint32_t>(rec, 320), 16u);  // 1, 4 and 6 rounded up to 4 each
  EXPECT_EQ(rd<uint16_t>(rec, 324), 0u);
  EXPECT_EQ(rd<uint32_t>(rec, 326), 0u);
  // The total is the second word, 32, plus the 16 bytes of rounded arguments plus 4, which makes
  // 52.
  EXPECT_EQ(rd<uint32_t>(rec, 330), 0x20u + 16u + 4u);
  EXPECT_EQ(rd<uint32_t>(rec, 152), 96u);
  EXPECT_EQ(rd<uint64_t>(rec, 422), 1024u);
  EXPECT_EQ(rd<uint32_t>(rec, 358), 0x33u);
  EXPECT_EQ(rd<uint64_t>(rec, 362), 0x2u);
  EXPECT_EQ(rec.log(), "blur: 3 warnings");
  EXPECT_EQ(rd<uint64_t>(rec, 334), strlen("blur: 3 warnings"));
  // The build log is a copy of the kernel log.
  EXPECT_EQ(bi.log(), "blur: 3 warnings");
  EXPECT_EQ(bi.logLength(), strlen("blur: 3 warnings"));

  // The ELF image is the ELF library's saved form of the linked kernel.
  const uint64_t elfSize = rd<uint64_t>(rec, 414);
  // A 64-bit ELF header alone takes 64 bytes, so a larger image holds more than the header.
  ASSERT_GT(elfSize, 64u);
  std::vector<uint8_t> image = rec.bytes(406, elfSize);
  EXPECT_EQ(memcmp(image.data(), "\x7f" "ELF", 4), 0);
  // RTLD_NOLOAD gives a handle only when the library is already in the process, so this shows that
  // kernel creation opened it. The handle adds a reference, which dlclose() below gives back.
  void* lib = dlopen("libozel_clc_ozel_elf.so", RTLD_LAZY | RTLD_NOLOAD);
  ASSERT_NE(lib, nullptr) << "the ELF library was opened on demand";
  auto load = reinterpret_cast<OZELELF* (*)(const void*, size_t)>(dlsym(lib, "ozelELFLoad"));
  OZELELF* elf = load(image.data(), image.size());
  ASSERT_NE(elf, nullptr);
  ASSERT_EQ(elf->section_count, 3u);
  EXPECT_STREQ(elf->sections[0].name, ".text");
  EXPECT_EQ(std::vector<uint8_t>(elf->sections[0].data, elf->sections[0].data + 8), f.code);
  ozelELFFree(elf);
  dlclose(lib);
  // What the runtime took from the libraries it gave back.
  OzElfCounters c = ozElfLoadedCounters();
  EXPECT_EQ(c.saves, 1u);
  EXPECT_EQ(c.free_bins, 1u);
  EXPECT_EQ(c.frees, 2u);  // the link output's object and the one loaded here
  EXPECT_EQ(ozCicLiveObjects(), 1);  // only the compiler context stays
}

TEST_F(CiKernel, LinkFailureKeepsItsLogAndGivesLinkFailure) {
  // A failed link without a message gets a default text, and one with a message gets a line break
  // added. After a successful link the message is kept as it is.
  struct {
    std::optional<std::string> message;
    std::string log;
  } cases[] = {{std::nullopt, "Error: fail to link!\n"}, {"undefined symbol foo", "undefined symbol foo\n"}};
  for (const auto& c : cases) {
    CiFixtureFunc f = simpleKernel("k");
    f.linkFail = true;
    f.linkMsg = c.message;
    BuildInfo bi({listOf({f})});
    Record rec("k");
    EXPECT_EQ(zrvVpuCreateCIKernel(0, rec, bi.get(), nullptr, 0, 3), CL_LINK_PROGRAM_FAILURE);
    EXPECT_EQ(rec.log(), c.log);
    // The stored length leaves out the terminating zero.
    EXPECT_EQ(rd<uint64_t>(rec, 334), c.log.size());
    EXPECT_EQ(bi.log(), c.log);
    EXPECT_EQ(rd<uint64_t>(rec, 56), 0u);
    EXPECT_EQ(rd<void*>(rec, 64), nullptr);
    EXPECT_EQ(rd<void*>(rec, 406), nullptr);
  }
  // A kernel none of the inputs defines.
  BuildInfo bi({listOf({simpleKernel("other")})});
  Record rec("missing");
  EXPECT_EQ(zrvVpuCreateCIKernel(0, rec, bi.get(), nullptr, 0, 3), CL_LINK_PROGRAM_FAILURE);
  EXPECT_EQ(bi.log(), "ci link: undefined kernel 'missing'\n");
  // The compiler context is the one object left, so failed links freed their lists and outputs.
  EXPECT_EQ(ozCicLiveObjects(), 1);
}

TEST_F(CiKernel, SecondCreationCopiesDumpsAndDoesNotLinkAgain) {
  BuildInfo bi({listOf({simpleKernel("k")})});
  Record rec("k");
  ozCfgSetU32(CFG_KEY_DUMP_KERNEL_ASM, 1);
  ozCfgSetU32(CFG_KEY_DUMP_KERNEL_SOURCE, 1);
  ozCfgSetU32(CFG_KEY_DUMP_KERNEL_ELF, 1);  // not one of the CI copies
  // The link dumps the kernel; only the source dump writes a line of its own.
  testing::internal::CaptureStdout();
  ASSERT_EQ(zrvVpuCreateCIKernel(0, rec, bi.get(), nullptr, 0, 5), CL_SUCCESS);
  // The lines carry the device address of the uploaded code.
  char addr[16];
  snprintf(addr, sizeof addr, "0x%x", ozKnlInstDeviceAddr(rec));
  // A zero address would make the text comparisons below pass for a kernel that was not uploaded.
  ASSERT_STRNE(addr, "0x0");
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Dump kernel (kid=5, addr=" + std::string(addr) + ") str\n");
  EXPECT_EQ(ozCicCallCount("ciLink"), 1u);
  const void* code = rd<void*>(rec, 64);

  testing::internal::CaptureStdout();
  // The record already holds code, so this call just writes the dump copies: assembly and source,
  // but no ELF although its dump is switched on. The new id 6 appears in the lines, while the
  // address and the code pointer stay the same.
  EXPECT_EQ(zrvVpuCreateCIKernel(0, rec, bi.get(), nullptr, 0, 6), CL_SUCCESS);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Dump kernel (kid=6, addr=" + std::string(addr) + ") asm\nDump kernel (kid=6, addr=" +
                std::string(addr) + ") str\n");
  EXPECT_EQ(ozCicCallCount("ciLink"), 1u);
  EXPECT_EQ(rd<void*>(rec, 64), code);
  EXPECT_EQ(rd<uint32_t>(rec, 386), 5u);  // the record keeps the id its dumps were made under
}

TEST_F(CiKernel, DryRunAndCompilerOutputWordSkipTheLink) {
  {
    ozCfgSetU32(CFG_KEY_DEVICE_DRY_RUN, 2);
    BuildInfo bi({listOf({simpleKernel("k")})});
    Record rec("k");
    EXPECT_EQ(zrvVpuCreateCIKernel(0, rec, bi.get(), nullptr, 0, 1), CL_SUCCESS);
    EXPECT_EQ(rd<uint64_t>(rec, 56), 0u);
    EXPECT_EQ(bi.log(), "");
    // Cleared before the next block, so that the link is skipped there because of the word in the
    // record and not because of the dry run.
    ozCfgClear(CFG_KEY_DEVICE_DRY_RUN);
  }
  {
    BuildInfo bi({listOf({simpleKernel("k")})});
    Record rec("k");
    // A nonzero word at offset 354 is enough to skip the link; creation succeeds and leaves the
    // code size at 0.
    wr<uint32_t>(rec, 354, 1);
    EXPECT_EQ(zrvVpuCreateCIKernel(0, rec, bi.get(), nullptr, 0, 1), CL_SUCCESS);
    EXPECT_EQ(rd<uint64_t>(rec, 56), 0u);
  }
  EXPECT_EQ(ozCicCallCount("ciLink"), 0u);
  // The compiler is not even started when there is nothing to link.
  EXPECT_EQ(ozCicCallCount("ciParseOptionAndInitializeCompiler"), 0u);
}

TEST_F(CiKernel, ToolChainChecksOfTheCreationOperations) {
  LogCapture log(0x1);
  Record ci("k", RT_TOOLCHAIN_CODELINE), cl("k", RT_TOOLCHAIN_OPENCL_C), other("k", 7);
  BuildInfo bi({listOf({simpleKernel("k")})});
  // The tool chain matches the operation here, but the record holds no code, so creation fails for
  // want of a compiler. The id is stored all the same, and this call adds no line to the log
  // checked below.
  EXPECT_EQ(zrvVpuCreateCLKernel(0, cl, bi.get(), nullptr, 0, 9), CL_COMPILER_NOT_AVAILABLE);
  EXPECT_EQ(rd<uint32_t>(cl, 386), 9u);
  EXPECT_EQ(zrvVpuCreateCLKernel(0, ci, bi.get(), nullptr, 0, 9), CL_INVALID_PROGRAM);
  EXPECT_EQ(zrvVpuCreateCIKernel(0, cl, bi.get(), nullptr, 0, 9), CL_INVALID_PROGRAM);
  EXPECT_EQ(zrvVpuCreateCIKernel(0, other, bi.get(), nullptr, 0, 9), CL_INVALID_PROGRAM);
  EXPECT_EQ(log.texts(),
            (std::vector<std::string>{
                "[RT_ERROR][zrvVpuCreateCLKernel] toolchain type 1 is invalid.",
                "[RT_ERROR][zrvVpuCreateCIKernel] toolchain type 0 is invalid.\n",
                "[RT_ERROR][zrvVpuCreateCIKernel] toolchain type 7 is invalid.\n"}));

  // An OpenCL C record that holds code only gets its dump copies.
  wr<uint64_t>(cl, 56, 4);
  ozCfgSetU32(CFG_KEY_DUMP_KERNEL_ELF, 1);
  ozCfgSetU32(CFG_KEY_DUMP_KERNEL_SOURCE, 1);
  testing::internal::CaptureStdout();
  EXPECT_EQ(zrvVpuCreateCLKernel(0, cl, bi.get(), nullptr, 0, 10), CL_SUCCESS);
  // For OpenCL C kernels the ELF dump is among the copies, unlike for CI kernels. The address is 0
  // because nothing was uploaded.
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Dump kernel (kid=10, addr=0x0) elf\nDump kernel (kid=10, addr=0x0) str\n");
  // The size stood for code that was never allocated, so it goes back to 0 before the record is
  // freed.
  wr<uint64_t>(cl, 56, 0);
}

TEST_F(CiKernel, UnreadableLinkInputsAndFailedListsAreReported) {
  // A damaged input is reported and skipped; the kernel comes from the next one.
  {
    LogCapture log(0x1);
    std::vector<uint8_t> damaged = listOf({simpleKernel("k")});
    // Three bytes are cut off the end, so the input starts like a proper list and fails while it
    // is being read.
    damaged.resize(damaged.size() - 3);
    BuildInfo bi({damaged, listOf({simpleKernel("k")})});
    Record rec("k");
    EXPECT_EQ(zrvVpuCreateCIKernel(0, rec, bi.get(), nullptr, 0, 1), CL_SUCCESS);
    EXPECT_EQ(log.texts(), (std::vector<std::string>{
                               "[RT_ERROR][ozCICreateKernelWithELF] -> [rtCreateKernel] Error: "
                               "truncated or damaged CI compile-output list\n"}));
  }
  // The same failure is checked at two levels, since the device operation may turn the back end's
  // code into a different one. A null line means that nothing may be logged.
  struct {
    const char* function;
    uint32_t nth;
    cl_int direct;    // ozCICreateKernelWithELF
    cl_int creation;  // the device operation
    const char* line;
  } cases[] = {
      {"ciCreateReadStream", 2, CL_INVALID_COMPILER_OPTIONS, CL_INVALID_COMPILER_OPTIONS,
       "[RT_ERROR][ozCICreateKernelWithELF] ciCreateReadStream return null.\n"},
      {"ciNewCompileOutList", 1, CL_INVALID_COMPILER_OPTIONS, CL_INVALID_COMPILER_OPTIONS,
       "[RT_ERROR][ozCICreateKernelWithELF] ciNewCompileOutList return null.\n"},
      // The merged list: the back end's code from the back end, -6 from kernel creation.
      {"ciNewCompileOutList", 3, static_cast<cl_int>(OZ_COMPILER_OUT_OF_MEMORY),
       CL_OUT_OF_HOST_MEMORY, nullptr},
  };
  for (const auto& c : cases) {
    // Build information and record are made anew for each round, so the second path does not find
    // anything left by the first.
    for (bool viaDevice : {false, true}) {
      BuildInfo bi({listOf({simpleKernel("k")}), listOf({simpleKernel("j")})});
      Record rec("k");
      LogCapture log(0x1);
      ozCicFailCall(c.function, c.nth);
      cl_int ret = viaDevice ? zrvVpuCreateCIKernel(0, rec, bi.get(), nullptr, 0, 1)
                             : ozCICreateKernelWithELF(0, rec, bi.get(), nullptr, 0, 1);
      EXPECT_EQ(ret, viaDevice ? c.creation : c.direct) << c.function << c.nth;
      EXPECT_EQ(log.texts(),
                c.line ? std::vector<std::string>{c.line} : std::vector<std::string>{});
      EXPECT_EQ(rd<uint64_t>(rec, 56), 0u);
      // Streams and lists opened before the failure are freed again; the compiler context alone
      // stays.
      EXPECT_EQ(ozCicLiveObjects(), 1) << c.function << c.nth;
      // Takes the planned failure away, so it cannot reach into the next round.
      ozCicFailCall(c.function, 0);
    }
  }
}

TEST_F(CiKernel, CompilerThatCannotStartGivesCompilerNotAvailable) {
  BuildInfo bi({listOf({simpleKernel("k")})});
  Record rec("k");
  LogCapture log(0x1);
  ozCicFailCall("ciParseOptionAndInitializeCompiler", 1);
  EXPECT_EQ(zrvVpuCreateCIKernel(0, rec, bi.get(), nullptr, 0, 1), CL_COMPILER_NOT_AVAILABLE);
  EXPECT_EQ(log.texts(), (std::vector<std::string>{
                             "[RT_ERROR][ozLoadCiCompiler] -> Fail to initialize compiler!\n"}));
  // The context stays null after a failed start, and that is what lets the next creation try
  // again.
  EXPECT_EQ(ozCiCompContext(), nullptr);
  EXPECT_EQ(ozCicCallCount("ciFinalizeCompiler"), 1u);
  // The next creation starts it; later ones find it.
  EXPECT_EQ(zrvVpuCreateCIKernel(0, rec, bi.get(), nullptr, 0, 1), CL_SUCCESS);
  EXPECT_EQ(ozLoadCiCompiler(), CL_SUCCESS);
  // One failed start and one good one. The explicit load after them finds the context and does not
  // start the compiler a third time.
  EXPECT_EQ(ozCicCallCount("ciParseOptionAndInitializeCompiler"), 2u);
}

TEST_F(CiKernel, UploadFailurePassesThroughAndClearsTheCode) {
  ozCfgSetU32(CFG_KEY_KERNEL_SIZE_LIMIT_KB, 1);
  CiFixtureFunc big = simpleKernel("big");
  // The limit is 1 KB, which is 1024 bytes, so 1025 is the smallest size that is refused. The
  // constant pool and the ELF image are there to show that they are cleared along with the code.
  big.code.assign(1025, 0x5a);
  big.cpool = {1, 2};
  big.elf = true;
  BuildInfo bi({listOf({big})});
  Record rec("big");
  EXPECT_EQ(zrvVpuCreateCIKernel(0, rec, bi.get(), nullptr, 0, 1), CL_KERNEL_SIZE_OVER_LIMIT_ZRV);
  EXPECT_EQ(rd<uint64_t>(rec, 56), 0u);
  EXPECT_EQ(rd<void*>(rec, 64), nullptr);
  EXPECT_EQ(rd<void*>(rec, 248), nullptr);
  EXPECT_EQ(rd<void*>(rec, 406), nullptr);
  // The upload failure leaves no kernel log, and the build log stays empty rather than missing.
  EXPECT_EQ(rec.log(), "<null>");
  EXPECT_EQ(bi.log(), "");

  Record fromBin("big");
  std::vector<uint8_t> bin = ciFixtureBinary(big);
  EXPECT_EQ(zrvVpuCreateKernelWithBinary(0, fromBin, bin.data(), bin.size(), 2),
            CL_KERNEL_SIZE_OVER_LIMIT_ZRV);
  EXPECT_EQ(rd<void*>(fromBin, 64), nullptr);
  EXPECT_EQ(rd<uint64_t>(fromBin, 56), 0u);

  // At the limit the code passes.
  big.code.resize(1024);
  BuildInfo fits({listOf({big})});
  Record ok("big");
  EXPECT_EQ(zrvVpuCreateCIKernel(0, ok, fits.get(), nullptr, 0, 1), CL_SUCCESS);
  EXPECT_EQ(ozCicLiveObjects(), 1);
}

TEST_F(CiKernel, KernelFromBinaryTakesArgumentsSizesAndCompileWorkGroup) {
  // The arguments cover the cases in which the sizes differ: a pointer, a char smaller than its
  // 4-byte slot, a three-element vector, a struct with an explicit size, and a sampler.
  CiFixtureFunc f = simpleKernel("fromBin");
  f.args = {{"dst", "int*", kCiTyGlobalPtr, 0},
            {"c", "char", kCiTyChar, 0},
            {"n", "int", kCiTyInt, 0},
            {"v", "short3", kCiTyShort3, 0},
            {"p", "params", kCiTyStruct, 12},
            {"s", "sampler_t", kCiTySampler, 0}};
  f.words[1] = 8;
  f.stack = 300;
  f.privateMem = 32;
  f.localMem = 4;
  f.local = {9, 9, 9, 9, 9, 9};  // more data than local memory: only 4 bytes are kept
  f.elf = true;
  std::vector<uint8_t> bin = ciFixtureBinary(f);
  Record rec("fromBin");
  ASSERT_EQ(zrvVpuCreateKernelWithBinary(0, rec, bin.data(), bin.size(), 11), CL_SUCCESS);

  ASSERT_EQ(rd<uint32_t>(rec, 20), 6u);
  EXPECT_EQ(rd<uint32_t>(rec, 446), uint32_t(RT_TOOLCHAIN_CODELINE));
  EXPECT_EQ(rd<uint64_t>(rec, 88), 64u);
  EXPECT_EQ(rd<uint64_t>(rec, 96), 1u);
  EXPECT_EQ(rd<uint64_t>(rec, 104), 1u);
  const uint64_t* sizes = rd<const uint64_t*>(rec, 24);
  const uint64_t* coSizes = rd<const uint64_t*>(rec, 32);
  const uint64_t* types = rd<const uint64_t*>(rec, 40);
  // The two size arrays differ in the last entry: the sampler takes 8 bytes in the runtime's sizes
  // but 4 in the compiler's. The struct has no size in its type word, so its 12 comes from the
  // argument itself.
  const uint64_t wantSizes[] = {8, 1, 4, 6, 12, 8};
  const uint64_t wantCo[] = {8, 1, 4, 6, 12, 4};
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(sizes[i], wantSizes[i]) << i;
    EXPECT_EQ(coSizes[i], wantCo[i]) << i;
  }
  EXPECT_EQ(types[0], 0x403u | (1u << 25) | 0x80000u);  // global pointer, no access bits
  EXPECT_EQ(types[4], 0xE00u | 0x80000u);
  EXPECT_EQ(types[5], 0x1000u | 0x80000u);
  // 8 + 4 + 4 + 8 + 12 + 4.
  EXPECT_EQ(rd<uint32_t>(rec, 320), 40u);
  // The same sum as for a linked kernel: the second word, 8, plus 40 bytes of arguments plus 4,
  // which makes 52. The arguments come from the compiler's sizes, so the sampler counts 4 here.
  EXPECT_EQ(rd<uint32_t>(rec, 330), 8u + 40u + 4u);
  EXPECT_NE(rd<void*>(rec, 288), nullptr);  // name arrays made empty for argument info
  EXPECT_EQ(rd<char**>(rec, 296)[5], nullptr);
  EXPECT_EQ(rd<uint64_t>(rec, 422), 300u);
  EXPECT_EQ(rd<uint32_t>(rec, 152), 32u);
  EXPECT_EQ(rd<uint32_t>(rec, 482), 4u);
  EXPECT_EQ(rec.bytes(450, 4), (std::vector<uint8_t>{9, 9, 9, 9}));
  // Creation from a binary does not store the id it was given, 11, in the record.
  EXPECT_EQ(rd<uint32_t>(rec, 386), 0u);
  EXPECT_EQ(rd<uint32_t>(rec, 354), 0u);
  EXPECT_EQ(rd<void*>(rec, 342), nullptr);
  EXPECT_GT(rd<uint64_t>(rec, 414), 0u);
  // No compiler context is left, so this path does not start the compiler, while linking leaves
  // one live object behind.
  EXPECT_EQ(ozCicLiveObjects(), 0);
}

TEST_F(CiKernel, StackSizeOverrideFromConfiguration) {
  CiFixtureFunc f = simpleKernel("k");
  f.stack = 512;
  std::vector<uint8_t> bin = ciFixtureBinary(f);
  struct {
    uint32_t override, size;
    // The configured size replaces the kernel's own when the switch is exactly 1 and the size is
    // not 0. A switch of 2, or a size of 0, keeps the 512 from the binary.
    uint64_t stack;
  } cases[] = {{1, 4096, 4096}, {1, 0, 512}, {0, 4096, 512}, {2, 4096, 512}};
  for (const auto& c : cases) {
    ozCfgSetU32(CFG_KEY_CI_STACK_SIZE_OVERRIDE, c.override);
    ozCfgSetU32(CFG_KEY_CI_STACK_SIZE, c.size);
    Record rec("k");
    ASSERT_EQ(zrvVpuCreateKernelWithBinary(0, rec, bin.data(), bin.size(), 0), CL_SUCCESS);
    EXPECT_EQ(rd<uint64_t>(rec, 422), c.stack) << c.override << " " << c.size;
  }
}

TEST_F(CiKernel, UnusableBinariesGiveInvalidBinary) {
  std::vector<uint8_t> list = listOf({simpleKernel("k")});
  std::vector<uint8_t> bin = ciFixtureBinary(simpleKernel("k"));
  // One missing byte at the end is enough to make the binary unusable.
  bin.pop_back();
  Record rec("k");
  EXPECT_EQ(zrvVpuCreateKernelWithBinary(0, rec, list.data(), list.size(), 0), CL_INVALID_BINARY);
  EXPECT_EQ(zrvVpuCreateKernelWithBinary(0, rec, bin.data(), bin.size(), 0), CL_INVALID_BINARY);
  EXPECT_EQ(zrvVpuCreateKernelWithBinary(0, rec, nullptr, 0, 0), CL_INVALID_BINARY);
  EXPECT_EQ(rd<void*>(rec, 64), nullptr);
  EXPECT_EQ(ozCicLiveObjects(), 0);
}

TEST_F(CiKernel, TypeSizesThroughTheDeviceOperation) {
  // Runtime type words: translated to the compiler's layout and sized by the compiler.
  uint64_t ptr = 0, i32 = 0, sampler = 0, s3 = 0;
  ozTranslateArgType(kCiTyGlobalPtr, &ptr);
  ozTranslateArgType(kCiTyInt, &i32);
  ozTranslateArgType(kCiTySampler, &sampler);
  ozTranslateArgType(kCiTyShort3, &s3);
  EXPECT_EQ(zrvVpuCiGetTypeSize(ptr), 8);
  EXPECT_EQ(zrvVpuCiGetTypeSize(i32), 4);
  EXPECT_EQ(zrvVpuCiGetTypeSize(sampler), 4);
  EXPECT_EQ(zrvVpuCiGetTypeSize(s3), 6);
  // The type word of a struct does not tell its size, so the result is 0 and a caller has to get
  // the size elsewhere.
  EXPECT_EQ(zrvVpuCiGetTypeSize(0xE00), 0);
}

TEST_F(CiKernel, WithoutTheElfLibraryKernelsHaveNoElfImage) {
  // mkdtemp() writes the final name into this array, so it cannot be a string literal.
  char dir[] = "/tmp/ozel_noelf_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  // The search folder is empty, so the on-demand load finds no ELF library. Kernels are still
  // created with their code, and just the image and its size stay empty.
  rtDlSetSearchFolderForTest(dir);
  CiFixtureFunc f = simpleKernel("k");
  f.elf = true;
  BuildInfo bi({listOf({f})});
  Record rec("k");
  EXPECT_EQ(zrvVpuCreateCIKernel(0, rec, bi.get(), nullptr, 0, 1), CL_SUCCESS);
  EXPECT_EQ(rd<uint64_t>(rec, 56), 8u);
  EXPECT_EQ(rd<void*>(rec, 406), nullptr);
  EXPECT_EQ(rd<uint64_t>(rec, 414), 0u);
  std::vector<uint8_t> bin = ciFixtureBinary(f);
  Record fromBin("k");
  EXPECT_EQ(zrvVpuCreateKernelWithBinary(0, fromBin, bin.data(), bin.size(), 2), CL_SUCCESS);
  EXPECT_EQ(rd<void*>(fromBin, 406), nullptr);
  // Without the library the save returns an empty result, which callers can treat as no image.
  OZELELFBin none = ozelELFSave(nullptr);
  EXPECT_EQ(none.data, nullptr);
  EXPECT_EQ(none.size, 0u);
  // A null handle shows that nothing loaded the library from another place, without which the
  // checks above would prove little.
  EXPECT_EQ(dlopen("libozel_clc_ozel_elf.so", RTLD_LAZY | RTLD_NOLOAD), nullptr);
  rmdir(dir);
}

TEST(RuntimeLibraryLoading, FindsLibrariesBesideTheRuntimeFirst) {
  // The tests' runtime library lies in the build's lib/ with the stand-ins.
  const std::string folder = rtRuntimeFolder();
  // The length is checked first because size() - 4 would wrap around for a shorter path and make
  // substr() throw.
  ASSERT_GE(folder.size(), 4u);
  EXPECT_EQ(folder.substr(folder.size() - 4), "/lib");
  void* h = rtLoadLibraryBesideRuntime("libozel_clc_ozel_elf.so", RTLD_LAZY);
  ASSERT_NE(h, nullptr);
  Dl_info info;
  void* sym = dlsym(h, "ozelELFSave");
  // dladdr() names the file that a loaded symbol comes from, which tells this copy of the library
  // from one found elsewhere on the search path.
  ASSERT_TRUE(dladdr(sym, &info));
  EXPECT_EQ(std::string(info.dli_fname), folder + "/libozel_clc_ozel_elf.so");
  dlclose(h);
  EXPECT_EQ(rtLoadLibraryBesideRuntime("libozel_no_such_library.so", RTLD_LAZY), nullptr);
  EXPECT_EQ(rtLoadLibraryBesideRuntime(nullptr, RTLD_LAZY), nullptr);
}

namespace {
// Owns what ozBuildCI() puts into the result. The result starts zeroed, so after a build that gave
// no log, binary or kernels there is nothing wrong to free.
struct BuildResult {
  oz_build_result r{};
  ~BuildResult() {
    free(r.log);
    free(r.program_binary);
    if (r.kernels) ozFreeKernels(r.kernels, r.kernel_count);
  }
};
}  // namespace

TEST_F(CiKernel, CiBuildCompilesKernelsAndItsBinaryLinks) {
  const char* source =
      "kernel scale 16 -1 2\n"
      "arg dst float4* 0x8000435\n"
      "arg f short3 0x22\n"
      "arg p params 0xE00 6\n"
      "code 0a0b0c0d\n";
  // The double space must not give an empty option, and the quoted folder has to arrive as one
  // option without its quotes, as the log below shows with [my dir].
  const char* options = "-D X=1  -I \"my dir\" -cl-fast";
  BuildResult b;
  ASSERT_EQ(ozBuildCI("+", source, &options, nullptr, 0, &b.r), uint32_t(OZ_OK));
  EXPECT_EQ(b.r.status, CL_SUCCESS);
  EXPECT_STREQ(b.r.log,
               "\n[Err] :  \n[Msg] : Built success \n[Out] : compiled 1 function(s); options: [+] "
               "[-D] [X=1] [-I] [my dir] [-cl-fast]\n");
  ASSERT_EQ(b.r.kernel_count, 1u);
  const _oz_kernel* k = b.r.kernels[0];
  EXPECT_STREQ(k->name, "scale");
  // Five letters and the terminating zero.
  EXPECT_EQ(k->name_len, 6u);
  EXPECT_EQ(k->compile_wg_size[0], 16u);
  EXPECT_EQ(k->compile_wg_size[1], 0u);  // negative sizes become 0
  EXPECT_EQ(k->compile_wg_size[2], 2u);
  EXPECT_EQ(k->wg_size, 64u);
  EXPECT_EQ(k->pref_wg_multiple, 64u);
  ASSERT_EQ(k->arg_count, 3u);
  // The global flag of the compiler's type word is moved to the runtime's own bit, and the access
  // bits say none because the argument is a plain pointer.
  EXPECT_EQ(k->arg_types[0], 0x435u | RT_ARG_GLOBAL | RT_ARG_ACCESS_NONE);
  const uint64_t sizes[] = {8, 6, 6}, coSizes[] = {8, 6, 6};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(k->arg_sizes[i], sizes[i]);
    EXPECT_EQ(k->co_arg_sizes[i], coSizes[i]);
  }
  ASSERT_NE(b.r.program_binary, nullptr);
  EXPECT_EQ(memcmp(b.r.program_binary, "CICL", 4), 0);

  // The serialized output is a link input of the program's kernels.
  const uint8_t* bytes = static_cast<const uint8_t*>(b.r.program_binary);
  BuildInfo bi({std::vector<uint8_t>(bytes, bytes + b.r.program_binary_size)});
  Record rec("scale");
  // The build returned these sizes for the kernel; they are copied to the record by hand because
  // no program object does it here.
  rec.setCompilerArgSizes({8, 6, 6});
  ASSERT_EQ(zrvVpuCreateCIKernel(0, rec, bi.get(), nullptr, 0, 1), CL_SUCCESS);
  EXPECT_EQ(rec.bytes(64, 4), (std::vector<uint8_t>{0x0a, 0x0b, 0x0c, 0x0d}));
  // The pointer takes 8 bytes, and the two 6-byte arguments are rounded up to 8 each.
  EXPECT_EQ(rd<uint32_t>(rec, 320), 8u + 8u + 8u);
}

TEST_F(CiKernel, CiBuildFailures) {
  {
    LogCapture log(0x1);
    BuildResult b;
    const char* options = "";
    EXPECT_EQ(ozBuildCI("+", "kernel k\nerror bad thing\n", &options, nullptr, 0, &b.r),
              uint32_t(OZ_COMPILER_BUILD_ERROR));
    EXPECT_EQ(b.r.status, CL_BUILD_ERROR);
    EXPECT_STREQ(b.r.log, "\n[Err] : line 2: bad thing\n \n[Msg] :  \n[Out] : compiled 0 "
                          "function(s); options: [+]\n");
    // A failed build gives its log but neither kernels nor a binary, so callers must look at the
    // status before they use them.
    EXPECT_EQ(b.r.kernel_count, 0u);
    EXPECT_EQ(b.r.program_binary, nullptr);
    EXPECT_EQ(log.texts(), (std::vector<std::string>{"[RT_ERROR][ozBuildCI] -> Fail to compile!\n"}));
  }
  {
    BuildResult b;
    const char* options = "-O2";
    const uint8_t spir[4] = {1, 2, 3, 4};
    // Counted beforehand, because the block above has compiled once already. The equal count
    // afterwards shows that a build with intermediate code is refused before the compiler is
    // called.
    const uint32_t compiles = ozCicCallCount("ciCompile");
    EXPECT_EQ(ozBuildCI("+", "kernel k\n", &options, spir, sizeof spir, &b.r),
              uint32_t(OZ_COMPILER_BUILD_ERROR));
    EXPECT_EQ(b.r.status, CL_BUILD_ERROR);
    EXPECT_EQ(ozCicCallCount("ciCompile"), compiles);
  }
}

TEST_F(CiKernel, CiBuildWithoutCompiler) {
  ozCicFailCall("ciParseOptionAndInitializeCompiler", 1);
  BuildResult b;
  const char* options = "";
  EXPECT_EQ(ozBuildCI("+", "kernel k\n", &options, nullptr, 0, &b.r),
            uint32_t(OZ_COMPILER_LOAD_ERROR));
  // The text ends up in the result, where BuildResult releases it with free(), so it has to be
  // heap memory.
  EXPECT_STREQ(b.r.log, "Failed to load compiler when building program!");
}

TEST(CompilerOptions, TrimmingAndSplitting) {
  // An array and not a literal, because the function takes a char pointer that it may write
  // through.
  char text[] = "  \"ab\" ";
  EXPECT_STREQ(trimSpaceAndQuote(text), "ab");
  // Splitting looks at spaces and leading dashes, not at quotes. In the case with "two words" the
  // first word starts a new argument after -I, and the words after it join that argument because
  // it does not start with a dash. The quotes stay in the text, to be trimmed separately.
  struct {
    const char* text;
    std::vector<std::string> args;
  } cases[] = {
      {"+ -D X=1 -I dir", {"+", "-D", "X=1", "-I", "dir"}},
      {"+ a b -x", {"+ a b", "-x"}},
      // After an argument that starts with '-', any word starts a new one.
      {" -O2 -Dname=\"v w\"  ", {"-O2", "-Dname=\"v", "w\""}},
      {"+ -I \"two words\" tail", {"+", "-I", "\"two words\" tail"}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ozSplitBuildOptions(c.text), c.args) << c.text;
}
