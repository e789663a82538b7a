// The OpenCL C compiler binding: error names, option handling, builds, compiles and links over
// the on-demand compiler library, compiler loading and unloading, built-in kernels, and the
// behaviour without the library.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <CL/cl_ext_zrv.h>
#include <ozel_clc_control.h>
#include <ozel_config_control.h>

#include "log_capture.h"
#include "oz_compiler.h"
#include "oz_lazy_lib.h"
#include "rt_build_info.h"
#include "rt_config.h"
#include "rt_dl.h"
#include "rt_os.h"
#include "runtime_env.h"
#include "zrv_vpu.h"
#include "zrv_vpu_program.h"

namespace {

// The stand-in's control functions, through a reference of the test's own on the library.
class Clc {
 public:
  // Found the way the runtime finds it.
  Clc() : h_(rtLoadLibraryBesideRuntime("libozel_clc_cl_compiler.so", RTLD_LAZY)) {}
  // Gives back only the reference the constructor took. The dynamic loader counts references, so
  // the runtime's own use of the library is not affected.
  ~Clc() {
    if (h_) dlclose(h_);
  }
  Clc(const Clc&) = delete;
  Clc& operator=(const Clc&) = delete;
  // The count starts at this call, so nth = 1 makes the next call of fn fail, however many came
  // before. A failure is used up once it has happened and must be set again for another.
  void failCall(const char* fn, uint32_t nth) { sym<void (*)(const char*, uint32_t)>("ozClcFailCall")(fn, nth); }
  uint32_t calls(const char* fn) { return sym<uint32_t (*)(const char*)>("ozClcCallCount")(fn); }
  // Taken before and after a failing operation, equal values show that it freed the library
  // objects it had made.
  int live() { return sym<int (*)()>("ozClcLiveObjects")(); }

 private:
  // F must spell out the signature of the exported function, since the cast of the plain dlsym
  // pointer cannot check it.
  template <typename F>
  F sym(const char* name) {
    return reinterpret_cast<F>(dlsym(h_, name));
  }
  // While this is held the library stays mapped, so the call counts can still be read after the
  // runtime has closed its own handle.
  void* h_;
};

// Owns one build record and the kernel records kept with it. It cannot be copied, because two
// owners would free the same records twice.
class BuildInfo {
 public:
  BuildInfo() : info_(rtCreateBuildInfo()) {}
  // The kernel records go first, because their number is read from the build record that is freed
  // next.
  ~BuildInfo() {
    rtFreeKernelInfos(0, kernels_, info_->kernel_count);
    rtFreeBuildInfo(0, info_);
  }
  BuildInfo(const BuildInfo&) = delete;
  BuildInfo& operator=(const BuildInfo&) = delete;
  _cl_build_info* operator->() { return info_; }
  _cl_build_info* get() { return info_; }
  // A missing log reads as "<null>", which tells it apart from an empty one.
  std::string log() const { return info_->log ? info_->log : "<null>"; }
  // Keeps the kernel records an operation returned, so that they are freed with the record.
  _kernel_build_info** keep(_kernel_build_info** kernels) { return kernels_ = kernels; }
  // Takes another record's first binary as one more input.
  void addInput(BuildInfo& from) {
    const uint32_t n = info_->binary_count;
    // The two arrays grow in step, as entry n of one belongs to entry n of the other. A null
    // pointer makes realloc act as malloc, so a first input needs no case of its own.
    info_->binaries = static_cast<void**>(realloc(info_->binaries, (n + 1) * sizeof(void*)));
    info_->binary_sizes = static_cast<uint32_t*>(realloc(info_->binary_sizes, (n + 1) * 4));
    const uint32_t size = from->binary_sizes[0];
    // The bytes are copied so that each record frees its own memory and the source can be used
    // again.
    info_->binaries[n] = malloc(size);
    memcpy(info_->binaries[n], from->binaries[0], size);
    info_->binary_sizes[n] = size;
    info_->binary_count = n + 1;
  }

 private:
  _cl_build_info* info_;
  // Stays null in the tests that expect a failed build, as they have no kernel records to keep.
  _kernel_build_info** kernels_ = nullptr;
};

// helper has no kernel qualifier, so this source gives two records, scale and copy. Both spellings
// of the qualifiers occur, and the parameters of scale cover pointers, a vector type, a structure,
// a sampler and an image.
const char* kSource =
    "struct pair { int a; float4 b; };\n"
    "__kernel __attribute__((reqd_work_group_size(8, 4, 1)))\n"
    "void scale(__global float4* restrict out, __constant float* in, float k, struct pair p,\n"
    "           __local int* tmp, sampler_t s, __read_only image2d_t img) {\n"
    "  out[0] = in[0] * k;\n"
    "}\n"
    "int helper(int x) { return x; }\n"
    "kernel void copy(global uchar* d, const global uchar* s) { d[0] = s[0]; }\n";

// Lets the tests state the compiler's type mask and compare with what the runtime's own
// translation makes of it.
uint64_t wordOf(uint64_t mask) {
  uint64_t w = 0;
  ozTranslateArgType(mask, &w);
  return w;
}

class Compiler : public ::testing::Test {
 protected:
  void SetUp() override { ozTestEnsureRuntime(); }
  // Compiler, configuration and library folder are state of the whole process, so each test puts
  // them back for the next one.
  void TearDown() override {
    ozUnloadCompiler(0);
    ozCfgReset();
    rtDlSetSearchFolderForTest(nullptr);
  }
};

}  // namespace

// Codes outside the named set, among them 0x10306 which a failed serialization returns, all get
// the same text. The values 1 and 0xFFFFFFFF show that this holds far from the named range too.
TEST(CompilerErrorNames, EveryCodeAndTheUnnamedOnes) {
  const std::pair<uint32_t, const char*> cases[] = {
      {0, "OZ_OK"},
      {0x10000, "OZ_ERROR"},
      {0x10100, "OZ_FILE_OPEN_ERROR"},
      {0x10101, "OZ_FILE_CLOSE_ERROR"},
      {0x10102, "OZ_FILE_READ_ERROR"},
      {0x10103, "OZ_FILE_WRITE_ERROR"},
      {0x10104, "OZ_FILE_PRINTF_ERROR"},
      {0x10105, "OZ_FILE_END"},
      {0x10200, "OZ_DEVMEM_RESERVE_ERROR"},
      {0x10201, "OZ_DEVMEM_NOT_ENOUGH"},
      {0x10300, "OZ_COMPILER_BUILD_ERROR"},
      {0x10301, "OZ_COMPILER_LOAD_ERROR"},
      {0x10302, "OZ_COMPILER_UNLOAD_ERROR"},
      {0x10303, "OZ_COMPILER_INVALID_OPTIONS"},
      {0x10304, "OZ_COMPILER_INVALID_PARAM"},
      {0x10305, "OZ_COMPILER_OUT_OF_MEMORY"},
      {0x1FFFF, "OZ_UNDEF"},
      {0x10306, "(Unknown error code)"},
      {0x10307, "(Unknown error code)"},
      {1, "(Unknown error code)"},
      {0xFFFFFFFF, "(Unknown error code)"},
  };
  for (const auto& c : cases) EXPECT_STREQ(ozGetErrorString(c.first), c.second) << std::hex << c.first;
}

TEST(CompilerOptions, TrimSpaceAndQuote) {
  // One pair of quotes is removed and only when both ends have one, so a lone quote stays and a
  // doubly quoted a keeps its inner pair. Blanks outside the quotes go first.
  const std::pair<const char*, const char*> cases[] = {
      {"  \"ab\" ", "ab"}, {"ab", "ab"},     {"  x\t", "x"},        {"\"\"", ""},
      {"\"", "\""},        {"\"a", "\"a"},   {"\"\"a\"\"", "\"a\""}, {"   ", ""},
  };
  for (const auto& c : cases) {
    // The text is edited in place, so each literal is copied into a writable buffer. The + 1 takes
    // its NUL along.
    std::vector<char> buf(c.first, c.first + strlen(c.first) + 1);
    EXPECT_STREQ(trimSpaceAndQuote(buf.data()), c.second) << "[" << c.first << "]";
    // The result starts at the buffer's own start, so text behind a removed quote is moved down.
    // The second call may strip another pair, and for that reason only the pointer is compared.
    EXPECT_EQ(trimSpaceAndQuote(buf.data()), buf.data());
  }
  EXPECT_EQ(trimSpaceAndQuote(nullptr), nullptr);
}

TEST(CompilerOptions, BuildSplitStartsArgumentsAtDashesAndAfterDashedOnes) {
  using V = std::vector<std::string>;
  EXPECT_EQ(ozSplitBuildOptions("-D X=1 -I dir"), (V{"-D", "X=1", "-I", "dir"}));
  // After a dashed argument everything up to the next dash is one argument, so "a b" stays
  // together. In the row below, the quotes and the spare blanks around an argument are dropped.
  EXPECT_EQ(ozSplitBuildOptions(" -cl-opt a b"), (V{"-cl-opt", "a b"}));
  EXPECT_EQ(ozSplitBuildOptions("-I \"my dir\"  -w"), (V{"-I", "my dir", "-w"}));
  EXPECT_EQ(ozSplitBuildOptions(" "), V{});
  EXPECT_EQ(ozSplitBuildOptions(nullptr), V{});
}

TEST_F(Compiler, BuildGivesOneRecordPerKernelWithTranslatedArguments) {
  BuildInfo bi;
  LogCapture log(0x11);
  _kernel_build_info** ks =
      bi.keep(zrvVpuBuild(kSource, nullptr, nullptr, "-D X=1 -I dir", bi.get(), RT_TOOLCHAIN_OPENCL_C));
  ASSERT_NE(ks, nullptr) << bi.log() << log.dump();
  EXPECT_EQ(bi.log(),
            "\n[Err] : \n[Msg] : Built success\n[Out] : compiled 2 kernel(s); options: [+] [-D] "
            "[X=1] [-I] [dir]\n");
  // The recorded length leaves out the terminating NUL.
  EXPECT_EQ(bi->log_length, bi.log().size());
  EXPECT_EQ(bi->recorded_status, CL_BUILD_SUCCESS);
  ASSERT_EQ(bi->kernel_count, 2u);
  EXPECT_TRUE(log.has("[RT_INFO] Cl_compiler with dlopen\n")) << log.dump();

  _kernel_build_info* k = ks[0];
  EXPECT_STREQ(k->name(), "scale");
  // This length counts the NUL, 5 letters and 1, unlike the argument name lengths further down,
  // which equal strlen.
  EXPECT_EQ(k->nameLength(), 6u);
  ASSERT_EQ(k->argCount(), 7u);
  // The three bits mark global, constant and local memory, as used for out, in and tmp below.
  const uint64_t g = 1ull << 27, c = 1ull << 29, l = 1ull << 28;
  const uint64_t masks[7] = {0x400 | 0x35 | g | (1ull << 33), 0x400 | 0x5 | c, 0x5, 0xE00,
                             0x400 | 0x3 | l, 1ull << 15, (1ull << 17) | (1ull << 20)};
  // The structure takes 32 bytes: the int lies at 0, the float4 must start at a multiple of 16,
  // and 16 + 16 = 32. The two size lists differ only for the sampler, which has 8 here and 4 in
  // the other.
  const uint64_t sizes[7] = {8, 8, 4, 32, 8, 8, 8};
  const uint64_t coSizes[7] = {8, 8, 4, 32, 8, 4, 8};
  const char* names[7] = {"out", "in", "k", "p", "tmp", "s", "img"};
  const char* types[7] = {"float4*", "float*", "float", "struct pair", "int*", "sampler_t", "image2d_t"};
  for (uint32_t i = 0; i < 7; ++i) {
    EXPECT_EQ(k->argTypes()[i], wordOf(masks[i])) << i;
    EXPECT_EQ(k->argSizes()[i], sizes[i]) << i;
    EXPECT_EQ(k->coArgSizes()[i], coSizes[i]) << i;
    EXPECT_STREQ(k->argNames()[i], names[i]);
    EXPECT_EQ(k->argNameLens()[i], strlen(names[i]));
    EXPECT_STREQ(k->argTypeNames()[i], types[i]);
    EXPECT_EQ(k->argTypeNameLens()[i], strlen(types[i]));
    EXPECT_EQ(k->argValues()[i], i == 3 ? 16u : 0u) << i;  // the structure's alignment
  }
  // The three numbers of reqd_work_group_size(8, 4, 1) lie one after the other as 64-bit words,
  // hence the steps of 8 bytes.
  EXPECT_EQ(k->u64(KBI_COMPILE_WG_SIZE), 8u);
  EXPECT_EQ(k->u64(KBI_COMPILE_WG_SIZE + 8), 4u);
  EXPECT_EQ(k->u64(KBI_COMPILE_WG_SIZE + 16), 1u);
  EXPECT_EQ(k->u64(KBI_WG_SIZE), 64u);
  EXPECT_EQ(k->u64(KBI_PREF_WG_MULTIPLE), 64u);
  EXPECT_EQ(k->codeSize(), 0u);
  EXPECT_EQ(k->code(), nullptr);
  // The serialized program rides on the first record only; freeing the records frees it.
  ASSERT_NE(k->ptr(KBI_PROGRAM_BINARY), nullptr);
  EXPECT_EQ(memcmp(k->ptr(KBI_PROGRAM_BINARY), OZCLC_LIST_MAGIC, 4), 0);
  EXPECT_GT(k->u32(KBI_PROGRAM_BINARY_SIZE), 8u);
  EXPECT_EQ(ks[1]->ptr(KBI_PROGRAM_BINARY), nullptr);
  EXPECT_STREQ(ks[1]->name(), "copy");
  EXPECT_EQ(ks[1]->argTypes()[1], wordOf(0x400 | 0x101 | g | (1ull << 32)));
  // Without the attribute the required size is recorded as 0, which means that the kernel asks for
  // none.
  EXPECT_EQ(ks[1]->u64(KBI_COMPILE_WG_SIZE), 0u);
}

TEST_F(Compiler, BuildFailureKeepsTheCompilerLogAndNoRecords) {
  BuildInfo bi;
  LogCapture log(0x1);
  const char* bad = "#warning careful\n#error no such thing\nkernel void k(int a) {}\n";
  EXPECT_EQ(zrvVpuBuild(bad, nullptr, nullptr, nullptr, bi.get(), RT_TOOLCHAIN_OPENCL_C), nullptr);
  EXPECT_EQ(bi.log(),
            "\n[Err] : line 2: error: no such thing\n\n[Msg] : line 1: warning: careful\n\n"
            "[Out] : compiled 0 kernel(s); options: [+]\n");
  EXPECT_EQ(bi->recorded_status, CL_BUILD_ERROR);
  EXPECT_EQ(bi->kernel_count, 0u);
  EXPECT_EQ(log.texts(), (std::vector<std::string>{"[RT_ERROR][ozBuildCL] -> Fail to compile!\n",
                                                   "[RT_ERROR][zrvVpuBuildProgram] Build Failed! \n"}));

  // A parameter the compiler refuses, and a tool chain that does not exist.
  BuildInfo refused;
  EXPECT_EQ(zrvVpuBuild("kernel void k(int* p) {}", nullptr, nullptr, "", refused.get(), 0), nullptr);
  EXPECT_NE(refused.log().find("pointer parameter 'p' without an address space"), std::string::npos);
  // The source is valid here, so the failure can only come from the tool chain number 7.
  BuildInfo other;
  EXPECT_EQ(zrvVpuBuild("kernel void k() {}", nullptr, nullptr, "", other.get(), 7), nullptr);
  EXPECT_EQ(other->recorded_status, CL_BUILD_ERROR);
}

TEST_F(Compiler, SpirBuildPassesNoPrefixAndRefusesMissingBytes) {
  std::string spir("BC\xC0\xDE", 4);
  // The kernel text follows the four leading bytes, and an input that lacks those bytes is refused
  // further down.
  spir += "kernel void k(global int* a) {}";
  BuildInfo bi;
  _kernel_build_info** ks =
      bi.keep(zrvVpuBuildSPIR(spir.data(), spir.size(), nullptr, nullptr, "-w", bi.get()));
  ASSERT_NE(ks, nullptr) << bi.log();
  // A source build lists [+] ahead of its options. Here the caller's -w is the only one.
  EXPECT_NE(bi.log().find("options: [-w]\n"), std::string::npos) << bi.log();
  EXPECT_STREQ(ks[0]->name(), "k");

  BuildInfo notSpir;
  EXPECT_EQ(zrvVpuBuildSPIR("kernel", 6, nullptr, nullptr, "", notSpir.get()), nullptr);
  EXPECT_NE(notSpir.log().find("not a bitcode module"), std::string::npos);
  BuildInfo none;
  EXPECT_EQ(zrvVpuBuildSPIR(nullptr, 0, nullptr, nullptr, "", none.get()), nullptr);
  EXPECT_EQ(none->recorded_status, CL_BUILD_ERROR);
}

TEST_F(Compiler, CompileStoresTheOutputAsFirstBinaryAndLinkMakesTheKernels) {
  BuildInfo a, b;
  const char* headers[] = {"h1", "h2"};
  // The return value does not tell whether the source compiled: a broken source further down also
  // returns CL_SUCCESS. The outcome is in recorded_status.
  EXPECT_EQ(zrvVpuCompile("kernel void ka(global int* x, int n) {}", headers, 2,
                          "-D X=1\n-I \"dir\"", a.get()),
            CL_SUCCESS);
  // Compile options are cut at blanks and newlines only, quotes kept.
  EXPECT_EQ(a.log(),
            "\n[Err] : \n[Msg] : Compiled success\n[Out] : compiled 1 kernel(s); options: [+] [-D] "
            "[X=1] [-I] [\"dir\"]; headers: 2\n");
  EXPECT_EQ(a->log_length, a.log().size());
  EXPECT_EQ(a->recorded_status, CL_BUILD_SUCCESS);
  ASSERT_EQ(a->binary_count, 1u);
  ASSERT_NE(a->binaries[0], nullptr);
  // Compiling makes no kernel records, they come from the link.
  EXPECT_EQ(a->kernel_count, 0u);
  EXPECT_EQ(zrvVpuCompile("kernel void kb(void) {} kernel void kc(float f) {}", nullptr, 0, "",
                          b.get()),
            CL_SUCCESS);

  BuildInfo linked;
  // The order of the inputs decides the order of the kernels, so ka is record 0 and kb and kc of
  // the second input are 1 and 2.
  linked.addInput(a);
  linked.addInput(b);
  _kernel_build_info** ks = linked.keep(zrvVpuLink(nullptr, "", 0, linked.get(), 0));
  ASSERT_NE(ks, nullptr);
  ASSERT_EQ(linked->kernel_count, 3u);
  char lines[128];
  // The link log has one line for each kernel with its number of arguments, set to the right in
  // ten columns. A parameter list of (void) counts as 0.
  snprintf(lines, sizeof lines, "%s: %10d\n%s: %10d\n%s: %10d\n", "ka", 2, "kb", 0, "kc", 1);
  EXPECT_EQ(linked.log(), lines);
  EXPECT_EQ(linked->recorded_status, CL_BUILD_SUCCESS);
  EXPECT_STREQ(ks[2]->name(), "kc");
  EXPECT_EQ(ks[2]->argSizes()[0], 4u);
  // Unlike a build, a link puts no serialized program on the first record.
  EXPECT_EQ(ks[0]->ptr(KBI_PROGRAM_BINARY), nullptr);

  // Nothing to link: an empty program.
  BuildInfo empty;
  _kernel_build_info** none = empty.keep(zrvVpuLink(nullptr, "", 0, empty.get(), 0));
  // Null is kept for failure, so an empty result is still a valid pointer with a count of 0.
  EXPECT_NE(none, nullptr);
  EXPECT_EQ(empty->kernel_count, 0u);
  EXPECT_EQ(empty.log(), "");

  // A failed compile records -2 and keeps the earlier binary.
  void* before = a->binaries[0];
  EXPECT_EQ(zrvVpuCompile("#error x\n", nullptr, 0, "", a.get()), CL_SUCCESS);
  EXPECT_EQ(a->recorded_status, CL_BUILD_ERROR);
  EXPECT_EQ(a->binaries[0], before);
}

TEST_F(Compiler, LinkRefusesADamagedInputWithTheLibraryMessage) {
  BuildInfo good;
  ASSERT_EQ(zrvVpuCompile("kernel void k() {}", nullptr, 0, "", good.get()), CL_SUCCESS);
  BuildInfo linked;
  linked.addInput(good);
  // The bytes are all still there and only the stated size is one too small, so the reader has to
  // notice the cut by checking lengths.
  linked->binary_sizes[0] -= 1;  // cut short
  Clc clc;
  // Read after the successful compile, so that objects the loaded compiler keeps for itself are in
  // both counts.
  const int live = clc.live();
  LogCapture log(0x1);
  EXPECT_EQ(zrvVpuLink(nullptr, "", 0, linked.get(), 0), nullptr);
  // The first line carries the library's own message. The code returned for it has no name, so the
  // second line ends with the text for unknown codes.
  EXPECT_EQ(log.texts(),
            (std::vector<std::string>{
                "[RT_ERROR][ozLinkCL] -> [ozLinkCL] Error: truncated or damaged compile-output list\n",
                "[RT_ERROR][zrvVpuLink] ozLinkCL fail ret: (Unknown error code)\n"}));
  EXPECT_EQ(linked->kernel_count, 0u);
  EXPECT_EQ(clc.live(), live);  // streams, lists and the message freed
}

TEST_F(Compiler, LoadMakesTheContextOnceAndUnloadClearsIt) {
  Clc clc;
  ASSERT_EQ(ozLoadCompiler(), CL_SUCCESS);
  CompContext* first = ozCompilerContext();
  ASSERT_NE(first, nullptr);
  // A second load finds the context and returns success without initializing again, as the count
  // of 1 below shows.
  EXPECT_EQ(ozLoadCompiler(), CL_SUCCESS);
  EXPECT_EQ(clc.calls("qkParseOptionAndInitializeCompiler"), 1u);
  EXPECT_EQ(ozUnloadCompiler(1), CL_SUCCESS);
  EXPECT_EQ(ozCompilerContext(), nullptr);
  EXPECT_EQ(clc.calls("qkFreeCompContext"), 1u);
  // Unloading twice is allowed. The context pointer was cleared the first time, so the free
  // function is not called again.
  EXPECT_EQ(ozUnloadCompiler(1), CL_SUCCESS);  // nothing left to free
  EXPECT_EQ(clc.calls("qkFreeCompContext"), 1u);
  // A build after the unload makes a fresh context rather than using the freed one.
  BuildInfo bi;
  EXPECT_NE(bi.keep(zrvVpuBuild("kernel void k() {}", nullptr, nullptr, "", bi.get(), 0)), nullptr);
  EXPECT_EQ(clc.calls("qkParseOptionAndInitializeCompiler"), 2u);
  // The entry point without a result clears the context just as ozUnloadCompiler does.
  zrvVpuUnloadCompiler();
  EXPECT_EQ(ozCompilerContext(), nullptr);
  EXPECT_EQ(zrvVpuLoadCompiler(), CL_SUCCESS);
  EXPECT_EQ(ozCompilerContext(), nullptr);  // the compiler loads on first use
  EXPECT_EQ(zrvVpuLinkToLibrary(), CL_SUCCESS);
  EXPECT_EQ(zrvVpuGenerateCode(), CL_SUCCESS);
}

TEST_F(Compiler, FailedInitializationLogsTheContextTextsAndClosesTheLibrary) {
  Clc clc;
  // Armed before the load, so the very first initialization fails after the library itself was
  // opened.
  clc.failCall("qkParseOptionAndInitializeCompiler", 1);
  LogCapture log(0x1);
  EXPECT_EQ(ozLoadCompiler(), CL_COMPILER_NOT_AVAILABLE);
  EXPECT_EQ(log.texts(),
            (std::vector<std::string>{"[RT_ERROR][ozLoadCompiler] -> Fail to initialize compiler!\n",
                                      "[RT_ERROR][ozLoadCompiler] -> outStr: qk compiler stand-in\n",
                                      "[RT_ERROR][ozLoadCompiler] -> errStr: cannot initialize the compiler\n"}));
  EXPECT_EQ(ozCompilerContext(), nullptr);
  // The runtime has closed its handle, yet the next line can still read the call count through the
  // reference clc holds.
  EXPECT_FALSE(ozLazyLibIsOpen(ozCompilerLibrary()));
  EXPECT_EQ(clc.calls("qkFreeCompContext"), 1u);

  // The build reports it, and the next attempt opens the library again.
  BuildInfo bi;
  // The first failure was used up by the load above, so it is set once more for the build.
  clc.failCall("qkParseOptionAndInitializeCompiler", 1);
  EXPECT_EQ(zrvVpuBuild("kernel void k() {}", nullptr, nullptr, "", bi.get(), 0), nullptr);
  EXPECT_EQ(bi.log(), "Failed to load compiler when building program!");
  EXPECT_EQ(bi->recorded_status, CL_BUILD_ERROR);
  // A failed load leaves no lasting mark, and the next attempt starts from opening the library.
  EXPECT_EQ(ozLoadCompiler(), CL_SUCCESS);
  EXPECT_TRUE(ozLazyLibIsOpen(ozCompilerLibrary()));
}

TEST_F(Compiler, SerializingFailureGivesItsUnnamedCode) {
  Clc clc;
  ASSERT_EQ(ozLoadCompiler(), CL_SUCCESS);
  const int live = clc.live();
  clc.failCall("qkSerializeCompileOutList", 1);
  // Only the serialization fails here, after the compile itself has succeeded. The build must then
  // give no kernels and no program, although it had both in hand.
  oz_build_result r{};
  const char* options = "";
  EXPECT_EQ(ozBuildCL("+", "kernel void k() {}", &options, nullptr, 0, &r), 0x10306u);
  EXPECT_EQ(r.status, CL_BUILD_ERROR);
  EXPECT_EQ(r.program_binary, nullptr);
  EXPECT_EQ(r.kernels, nullptr);
  // The log is handed to the caller on failure too and has to be freed here.
  free(r.log);
  EXPECT_EQ(clc.live(), live);

  clc.failCall("qkSerializeCompileOutList", 1);
  void* bin = nullptr;
  uint32_t size = 0;
  char* text = nullptr;
  size_t length = 0;
  // The compile path gives the same code for the same failure and leaves the binary null, but its
  // text and length are still filled in.
  EXPECT_EQ(ozCompileCL("+", "kernel void k() {}", &options, 0, nullptr, nullptr, 0, &bin, &size,
                        &text, &length),
            0x10306u);
  EXPECT_EQ(bin, nullptr);
  EXPECT_EQ(length, strlen(text));
  free(text);
}

// No explicit load comes first, so the wrapper has to open the library and find its function by
// itself while 16 threads ask at once.
TEST_F(Compiler, WrappersResolveOnceUnderConcurrentFirstUse) {
  std::vector<std::thread> threads;
  // The start value -1 is neither the right size nor the 0 a wrapper gives without the library.
  // Each thread writes only its own element, so the vector needs no lock and is read after the
  // joins.
  std::vector<int32_t> sizes(16, -1);
  for (size_t i = 0; i < sizes.size(); ++i)
    threads.emplace_back([&sizes, i] { sizes[i] = qkGetTySize(0x400); });
  for (std::thread& t : threads) t.join();
  for (int32_t s : sizes) EXPECT_EQ(s, 8);
  EXPECT_EQ(qkGetTySize(0x35), 16);  // float4
  // In OpenCL C a vector of three is laid out like one of four, so int3 takes 4 * 4 = 16 bytes.
  EXPECT_EQ(qkGetTySize(0x23), 16);  // int3 takes four elements
}

TEST_F(Compiler, NoBuiltInKernelExists) {
  LogCapture log(0x1);
  EXPECT_EQ(ozGetBuiltInKernelType("blur"), 0u);
  EXPECT_FALSE(zrvVpuIsSupportedTheBuiltInKernel("blur"));
  EXPECT_EQ(log.count("[RT_ERROR][ozGetBuiltInKernelType] Not support built in type for kernel "
                      "function name(blur)!\n"),
            1u);
  EXPECT_TRUE(log.has("[RT_ERROR][zrvVpuIsSupportedTheBuiltInKernel] Not support built in type for "
                      "kernel function name(blur)!\n"));
  log.clear();

  BuildInfo bi;
  const char* names[] = {"blur", "sharpen"};
  // The log further down names only blur, so the preparation stops at the first unknown name and
  // never comes to sharpen.
  EXPECT_EQ(zrvVpuCreateBuiltInProgram(names, 2, bi.get()), nullptr);
  EXPECT_EQ(bi.log(), "\n[Err] : \n[Msg] : \n[Out] : \n");
  EXPECT_EQ(bi->recorded_status, CL_BUILD_ERROR);
  EXPECT_EQ(bi->kernel_count, 0u);
  EXPECT_EQ(log.texts(),
            (std::vector<std::string>{
                "[RT_ERROR][ozGetBuiltInKernelType] Not support built in type for kernel function "
                "name(blur)!\n",
                "[RT_ERROR][ozPrepareBuiltInProgram] Unknown built in type!",
                "[RT_ERROR][zrvVpuCreateBuiltInProgram] ozPrepareBuiltInProgram return "
                "Failed(OZ_COMPILER_INVALID_PARAM)! \n"}));

  BuildInfo empty;
  // No names at all is a success with a valid pointer and no kernels, as with a link of nothing.
  EXPECT_NE(empty.keep(zrvVpuCreateBuiltInProgram(nullptr, 0, empty.get())), nullptr);
  EXPECT_EQ(empty->recorded_status, CL_BUILD_SUCCESS);
  EXPECT_EQ(empty.log(), "\n[Err] : \n[Msg] : \n[Out] : \n");

  size_t len = 99;
  EXPECT_EQ(zrvVpuGetSupportedBuiltInKernelStringLen(&len), CL_SUCCESS);
  // The length leaves out the NUL, so an empty list has length 0 although the string itself needs
  // a buffer of one byte.
  EXPECT_EQ(len, 0u);
  char text[4] = {'x', 'x', 'x', 'x'};
  EXPECT_EQ(zrvVpuGetSupportedBuiltInKernelString(sizeof text, text), CL_SUCCESS);
  EXPECT_EQ(text[0], '\0');
  // Only the NUL is written and the rest of the buffer is left as it was.
  EXPECT_EQ(text[1], 'x');
  EXPECT_EQ(zrvVpuGetSupportedBuiltInKernelString(0, text), CL_INVALID_VALUE);
}

TEST_F(Compiler, SourceDumpsDoNotDisturbTheBuild) {
  // Both kinds of dump are switched on together, and TearDown resets the configuration for the
  // tests that follow.
  ozCfgSetU32(CFG_KEY_DUMP_KERNEL_SOURCE, 1);
  ozCfgSetU32(CFG_KEY_DUMP_COMPILE_INFO, 1);
  ozCfgSetStr(CFG_KEY_DUMP_DIR, "./dumps");
  BuildInfo bi;
  EXPECT_NE(bi.keep(zrvVpuBuild("kernel void k() {}", nullptr, nullptr, "", bi.get(), 0)), nullptr);
  // The file layer keeps dump texts in memory: no file appears.
  EXPECT_NE(access("./dumps/clsrc0.cl", F_OK), 0);
  EXPECT_NE(access("./dumps/clsrc0.cli", F_OK), 0);
}

// ---- Without the library --------------------------------------------------------------------------

namespace {

class CompilerAbsent : public Compiler {
 protected:
  void SetUp() override {
    Compiler::SetUp();
    // mkdtemp writes the final name into dir_ and makes an empty folder. If it fails, the
    // assertion ends SetUp and gtest does not run the test body, so no test goes on with the real
    // library folder.
    ASSERT_NE(mkdtemp(dir_), nullptr);
    rtDlSetSearchFolderForTest(dir_);
  }
  void TearDown() override {
    // The base class unloads the compiler and sets the search folder back first, so the folder is
    // out of use when it is removed. rmdir only takes an empty one.
    Compiler::TearDown();
    rmdir(dir_);
  }
  // Has to be a writable array, as mkdtemp replaces the six X characters in place.
  char dir_[32] = "/tmp/ozel_noclc_XXXXXX";
};

}  // namespace

TEST_F(CompilerAbsent, EveryWrapperAnswersZeroAndLoadingFails) {
  LogCapture log(0x1);
  EXPECT_EQ(ozLoadCompiler(), CL_COMPILER_NOT_AVAILABLE);
  // One line only: without the library there is no context, so the two lines with its texts are
  // missing.
  EXPECT_EQ(log.texts(),
            std::vector<std::string>{"[RT_ERROR][ozLoadCompiler] -> Fail to initialize compiler!\n"});
  uint8_t info[64] = {};
  // The list is only an address to pass along. No library function runs, so nothing reads the
  // zeroed bytes as a real list.
  qkCompileOutList* list = reinterpret_cast<qkCompileOutList*>(info);
  EXPECT_EQ(qkCompile(nullptr, "kernel void k() {}", 0, nullptr, 0, nullptr, &list), 0);
  EXPECT_EQ(qkCompileBitcode(nullptr, "BC", 2, 0, nullptr, &list), 0);
  EXPECT_EQ(qkGetCompileOut(list, 0), nullptr);
  EXPECT_EQ(qkGetCompileOutInfo(info, nullptr), 0);
  EXPECT_EQ(qkCreateWriteStream(rtMemAlloc), nullptr);
  EXPECT_EQ(qkSerializeCompileOutList(nullptr, nullptr, list, nullptr), 0);
  uint32_t size = 7;
  EXPECT_EQ(qkFlushWriteStream(nullptr, &size), nullptr);
  EXPECT_EQ(size, 7u);  // nothing was called
  EXPECT_EQ(qkGetFuncOutInfo(info, nullptr, 0), 0);
  EXPECT_EQ(qkGetArgOutInfo(info, nullptr, 0), 0);
  EXPECT_EQ(qkGetTySize(0x400), 0);
  EXPECT_EQ(qkNewCompileOutList(1), nullptr);
  EXPECT_EQ(qkSetCompileOut(list, 0, nullptr), 0);
  // This pointer leads to the array on the stack, so the call must do nothing at all when the
  // library is absent.
  qkFreeCompileOutList(list);
  qkFreeReadWriteStream(nullptr);
  qkFreeCompContext(nullptr);
  EXPECT_FALSE(ozLazyLibIsOpen(ozCompilerLibrary()));
}

TEST_F(CompilerAbsent, BuildCompileAndLinkReportNoCompiler) {
  BuildInfo bi;
  EXPECT_EQ(zrvVpuBuild("kernel void k() {}", nullptr, nullptr, "", bi.get(), 0), nullptr);
  EXPECT_EQ(bi.log(), "Failed to load compiler when building program!");
  EXPECT_EQ(bi->recorded_status, CL_BUILD_ERROR);
  // The return value is CL_SUCCESS even without a compiler, as for a broken source, and the
  // failure shows in the log and in recorded_status. The record is used a second time, so the new
  // text has to replace the one from the build.
  EXPECT_EQ(zrvVpuCompile("kernel void k() {}", nullptr, 0, "", bi.get()), CL_SUCCESS);
  EXPECT_EQ(bi.log(), "Failed to load compiler when compiling program!");
  EXPECT_EQ(bi->log_length, bi.log().size());
  EXPECT_EQ(bi->recorded_status, CL_BUILD_ERROR);
  LogCapture log(0x1);
  EXPECT_EQ(zrvVpuLink(nullptr, "", 0, bi.get(), 0), nullptr);
  // This failure has a named code, unlike the one for a damaged input.
  EXPECT_TRUE(log.has("[RT_ERROR][zrvVpuLink] ozLinkCL fail ret: OZ_COMPILER_LOAD_ERROR\n"))
      << log.dump();
  // Unloading succeeds as well when nothing was ever loaded.
  EXPECT_EQ(ozUnloadCompiler(0), CL_SUCCESS);
}

// ---- Through the API ------------------------------------------------------------------------------

namespace {

// Takes the first device of the first platform. EXPECT is used because the function returns a
// value, so after a failure the caller gets null and its own checks fail.
cl_device_id apiDevice() {
  cl_platform_id platform = nullptr;
  EXPECT_EQ(clGetPlatformIDs(1, &platform, nullptr), CL_SUCCESS);
  cl_device_id device = nullptr;
  EXPECT_EQ(clGetDeviceIDs(platform, CL_DEVICE_TYPE_ALL, 1, &device, nullptr), CL_SUCCESS);
  return device;
}

}  // namespace

TEST(CompilerApi, SupportedBuiltInKernelStringIsEmptyAndNeedsRoomForItsNul) {
  const cl_device_id d = apiDevice();
  char buf[2] = {'x', 'x'};
  size_t size = 99;
  ASSERT_EQ(clGetDeviceInfo(d, CL_DEVICE_BUILT_IN_KERNEL_STRING_ZRV, sizeof buf, buf, &size), CL_SUCCESS);
  EXPECT_EQ(buf[0], '\0');
  EXPECT_EQ(buf[1], 'x');
  // The reported size is 0 although one byte was written, because the NUL is not counted.
  EXPECT_EQ(size, 0u);
  // A buffer of no bytes cannot take even the NUL: refused, nothing written.
  buf[0] = 'x';
  EXPECT_EQ(clGetDeviceInfo(d, CL_DEVICE_BUILT_IN_KERNEL_STRING_ZRV, 0, buf, &size), CL_INVALID_VALUE);
  EXPECT_EQ(buf[0], 'x');
}

TEST(CompilerApi, ProgramFromBuiltInKernelNamesStopsAtTheFirstUnsupportedName) {
  cl_device_id d = apiDevice();
  cl_int err = 1;
  cl_context ctx = clCreateContext(nullptr, 1, &d, nullptr, nullptr, &err);
  ASSERT_EQ(err, CL_SUCCESS);
  LogCapture log(0x1);
  // Set back to 1, since the context creation left CL_SUCCESS in it and an unwritten result would
  // go unnoticed.
  err = 1;
  // The names come as one string with semicolons between them. They are checked before a program
  // is made, so the first unsupported one ends the call and sharpen never reaches the log.
  EXPECT_EQ(clCreateProgramWithBuiltInKernels(ctx, 1, &d, "blur;sharpen", &err), nullptr);
  EXPECT_EQ(err, CL_INVALID_VALUE);
  EXPECT_EQ(log.count("[RT_ERROR][zrvVpuIsSupportedTheBuiltInKernel] Not support built in type for "
                      "kernel function name(blur)!\n"),
            1u)
      << log.dump();
  EXPECT_FALSE(log.contains("name(sharpen)"));
  EXPECT_FALSE(log.contains("ozPrepareBuiltInProgram"));  // no program is made
  EXPECT_EQ(clReleaseContext(ctx), CL_SUCCESS);
}
