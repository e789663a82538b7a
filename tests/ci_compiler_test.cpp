// The CI compiler stand-in: compile, list round trip, link, kernel binaries and the records it
// fills at the offsets the runtime reads.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include <ozel_ci_compiler.h>
#include <ozel_cic_control.h>

#include "ci_fixture.h"

namespace {

// Reads a field of an information record by its byte offset. The copy through memcpy works for any
// alignment and for pointer fields. Strings and arrays reached through such a pointer still belong
// to the object the record describes, so they must be read before it is freed.
template <typename T>
T at(const uint8_t* p, size_t off) {
  T v;
  memcpy(&v, p + off, sizeof v);
  return v;
}

// The stream takes its output memory from here, so the flushed bytes are released with free().
void* testAlloc(uint64_t n) { return malloc(n); }

class CiCompiler : public ::testing::Test {
 protected:
  // The reset comes first and the live count is taken before the context exists. TearDown()
  // finalizes the context and then expects the same count, so an object a test forgets to free
  // fails that test.
  void SetUp() override {
    ozCicReset();
    live_ = ozCicLiveObjects();
    ASSERT_EQ(ciParseOptionAndInitializeCompiler(&ctx_), 1);
  }
  void TearDown() override {
    ciFinalizeCompiler(&ctx_);
    EXPECT_EQ(ctx_, nullptr);
    EXPECT_EQ(ozCicLiveObjects(), live_);
  }
  ciCompContext* ctx_ = nullptr;
  int live_ = 0;
};

// The input is a script, one directive per line. "local 8 1122" asks for 8 bytes of local memory
// with 2 bytes of initial data, and the three numbers of "words" end up at offsets 4, 8 and 32 of
// the link record. The second kernel is there to fail at link time.
const char* kSource =
    "# two kernels\n"
    "kernel add 64 1 1\n"
    "arg a int* 0x2000403\n"
    "arg n int 0x3\n"
    "code 0102 0304\n"
    "const aabb\n"
    "local 8 1122\n"
    "private 16\n"
    "stack 2048\n"
    "words 7 12 9\n"
    "flags 2\n"
    "elf\n"
    "linkmsg linked fine\n"
    "line int x;\n"
    "line x = 1;\n"
    "kernel broken\n"
    "linkfail\n"
    "msg hello\n";

}  // namespace

TEST_F(CiCompiler, CompileWriteReadAndLinkFillsTheLinkRecords) {
  ciCompileOutList* compiled = nullptr;
  const char* opts[] = {"+", "-O2"};
  ASSERT_EQ(ciCompile(ctx_, kSource, 2, opts, 0, nullptr, &compiled), 1);
  uint8_t coInfo[CI_COMPILE_OUT_INFO_SIZE];
  ASSERT_EQ(ciGetCompileOutInfo(coInfo, ciGetCompileOut(compiled, 0)), 1);
  EXPECT_EQ(at<uint32_t>(coInfo, 0), 2u);
  EXPECT_STREQ(at<const char*>(coInfo, 32), "compiled 2 function(s); options: [+] [-O2]");
  EXPECT_STREQ(at<const char*>(coInfo, 40), "hello");
  EXPECT_EQ(at<const char*>(coInfo, 48), nullptr);

  // The flushed bytes do not depend on the stream or on the list they came from: both are freed
  // before the bytes are read back.
  ciStream* ws = ciCreateWriteStream(testAlloc);
  ASSERT_EQ(ciSerializeCompileOutList(ws, ctx_, compiled, nullptr), 1);
  uint32_t size = 0;
  void* bytes = ciFlushWriteStream(ws, &size);
  ciFreeReadWriteStream(ws);
  ciFreeCompileOutList(&compiled);
  EXPECT_EQ(compiled, nullptr);
  ASSERT_NE(bytes, nullptr);
  EXPECT_EQ(memcmp(bytes, "CICL", 4), 0);

  ciStream* rs = ciCreateReadStream(bytes, size);
  ciCompileOutList* list = ciNewCompileOutList(0);
  ASSERT_EQ(ciSerializeCompileOutList(rs, ctx_, list, nullptr), 1);
  ciFreeReadWriteStream(rs);
  // The bytes are freed before the link, so the list that was read must hold its own copies.
  free(bytes);
  ASSERT_EQ(ciGetCompileOutCount(list), 1u);

  ciLinkOut* lo = nullptr;
  ASSERT_EQ(ciLink(&list, "add", 0, nullptr, &lo), 1);
  uint8_t info[CI_LINK_INFO_SIZE];
  ASSERT_EQ(ciGetLinkOutInfo(info, lo), 1);
  EXPECT_EQ(at<uint32_t>(info, 0), 4u);
  EXPECT_EQ(at<uint32_t>(info, 4), 7u);
  EXPECT_EQ(at<uint32_t>(info, 8), 12u);
  EXPECT_EQ(at<uint32_t>(info, 16), 16u);
  EXPECT_EQ(at<uint32_t>(info, 20), 8u);
  EXPECT_EQ(at<uint32_t>(info, 28), 2048u);
  EXPECT_EQ(at<uint32_t>(info, 32), 9u);
  EXPECT_EQ(info[40], 2);
  EXPECT_STREQ(at<const char*>(info, 48), "linked fine");
  ASSERT_EQ(at<uint32_t>(info, 56), 2u);
  const char* const* lines = at<const char* const*>(info, 64);
  EXPECT_STREQ(lines[0], "int x;\n");
  EXPECT_STREQ(lines[1], "x = 1;\n");

  ciBuffer code = ciGetLinkOutInstrBuf(lo), cpool = ciGetLinkOutConstPool(lo),
           local = ciGetLinkOutLocal(lo);
  ASSERT_EQ(code.size, 4u);
  EXPECT_EQ(memcmp(code.data, "\x01\x02\x03\x04", 4), 0);
  ASSERT_EQ(cpool.size, 2u);
  EXPECT_EQ(memcmp(cpool.data, "\xaa\xbb", 2), 0);
  ASSERT_EQ(local.size, 2u);
  // A link from a list gives no compile output of its own; a kernel binary does.
  EXPECT_EQ(ciGetBinaryCompileOut(lo), nullptr);

  OZELELF* elf = ciGetLinkOutELF(lo);
  ASSERT_NE(elf, nullptr);
  EXPECT_EQ(elf->magic, OZELELF_MAGIC);
  ASSERT_EQ(elf->section_count, 3u);
  EXPECT_STREQ(elf->sections[0].name, ".text");
  EXPECT_STREQ(elf->sections[1].name, ".rodata");
  EXPECT_STREQ(elf->sections[2].name, ".bss");
  // The size of .bss is the 8 bytes of local memory, not the 2 bytes of initial data.
  EXPECT_EQ(elf->sections[2].size, 8u);
  // The ELF object is the caller's to free, apart from the link output: first the data of each
  // section, then the section array, then the object.
  for (uint32_t i = 0; i < elf->section_count; ++i) free(elf->sections[i].data);
  free(elf->sections);
  free(elf);
  ciFreeLinkOut(&lo);
  EXPECT_EQ(lo, nullptr);

  // A kernel marked to fail links with no message; an unknown name says why.
  ASSERT_EQ(ciLink(&list, "broken", 0, nullptr, &lo), 0);
  ASSERT_NE(lo, nullptr);
  ASSERT_EQ(ciGetLinkOutInfo(info, lo), 1);
  EXPECT_EQ(at<const char*>(info, 48), nullptr);
  EXPECT_EQ(ciGetLinkOutELF(lo), nullptr);
  ciFreeLinkOut(&lo);
  ASSERT_EQ(ciLink(&list, "nope", 0, nullptr, &lo), 0);
  ASSERT_EQ(ciGetLinkOutInfo(info, lo), 1);
  EXPECT_STREQ(at<const char*>(info, 48), "ci link: undefined kernel 'nope'");
  ciFreeLinkOut(&lo);
  ciFreeCompileOutList(&list);
}

TEST_F(CiCompiler, CompileErrorsStillGiveAnOutputWithTheReason) {
  ciCompileOutList* list = nullptr;
  // The two bad lines are both reported, with lines counted from 1, so compiling goes on after the
  // first error.
  EXPECT_EQ(ciCompile(ctx_, "kernel k\nbogus 1\nerror no good\n", 0, nullptr, 0, nullptr, &list),
            0);
  ASSERT_NE(list, nullptr);
  uint8_t coInfo[CI_COMPILE_OUT_INFO_SIZE];
  ciGetCompileOutInfo(coInfo, ciGetCompileOut(list, 0));
  EXPECT_EQ(at<uint32_t>(coInfo, 0), 0u);
  EXPECT_EQ(at<const void*>(coInfo, 8), nullptr);
  EXPECT_STREQ(at<const char*>(coInfo, 48), "line 2: unknown directive 'bogus'\nline 3: no good\n");
  ciFreeCompileOutList(&list);
}

TEST_F(CiCompiler, ReadingRefusesEveryTruncationAndForeignBytes) {
  // The function has an argument, code, a source line and a link message, so the cuts below fall
  // inside each of these parts.
  CiFixtureFunc f;
  f.name = "k";
  f.args = {{"a", "int", kCiTyInt, 0}};
  f.code = {1, 2, 3};
  f.lines = {"l\n"};
  f.linkMsg = "m";
  std::vector<uint8_t> bytes = ciFixtureList({{std::string("o"), std::nullopt, std::nullopt, {f}}});
  for (size_t n = 0; n < bytes.size(); ++n) {
    ciStream* rs = ciCreateReadStream(bytes.data(), static_cast<uint32_t>(n));
    ciCompileOutList* list = ciNewCompileOutList(0);
    char* msg = nullptr;
    // A refused read sets a message, which the caller frees, and leaves the list empty instead of
    // half filled.
    ASSERT_EQ(ciSerializeCompileOutList(rs, ctx_, list, &msg), 0) << n;
    ASSERT_NE(msg, nullptr);
    EXPECT_EQ(ciGetCompileOutCount(list), 0u);
    free(msg);
    ciFreeReadWriteStream(rs);
    ciFreeCompileOutList(&list);
  }
  ciStream* rs = ciCreateReadStream(bytes.data(), static_cast<uint32_t>(bytes.size()));
  ciCompileOutList* list = ciNewCompileOutList(0);
  // The call without a context takes nothing from the stream, since the next call reads the
  // complete list from the same one.
  EXPECT_EQ(ciSerializeCompileOutList(rs, nullptr, list, nullptr), 0);  // no context
  EXPECT_EQ(ciSerializeCompileOutList(rs, ctx_, list, nullptr), 1);
  EXPECT_EQ(ciGetCompileOutCount(list), 1u);
  ciFreeReadWriteStream(rs);
  ciFreeCompileOutList(&list);

  ciLinkOut* lo = nullptr;
  // A list and a kernel binary are different formats; the output pointer stays null when the wrong
  // one is given.
  EXPECT_EQ(_ciCreateKernelWithBinary(bytes.data(), bytes.size(), &lo), 0);  // a list, not a kernel
  EXPECT_EQ(lo, nullptr);
}

TEST_F(CiCompiler, KernelBinaryGivesItsCompileOutputFunctionAndArguments) {
  CiFixtureFunc f;
  f.name = "blend";
  f.wg[0] = 8;
  f.wg[1] = -1;
  f.args = {{"dst", "float4*", kCiTyGlobalPtr, 0}, {"p", "params", kCiTyStruct, 12}};
  f.code = {9, 9};
  f.stack = 512;
  std::vector<uint8_t> bin = ciFixtureBinary(f);
  ciLinkOut* lo = nullptr;
  ASSERT_EQ(_ciCreateKernelWithBinary(bin.data(), bin.size(), &lo), 1);
  uint8_t info[CI_LINK_INFO_SIZE];
  ciGetLinkOutInfo(info, lo);
  EXPECT_EQ(at<uint32_t>(info, 0), 2u);
  EXPECT_EQ(at<uint32_t>(info, 28), 512u);
  ciCompileOut* co = ciGetBinaryCompileOut(lo);
  ASSERT_NE(co, nullptr);
  uint8_t coInfo[CI_COMPILE_OUT_INFO_SIZE], fn[CI_FUNC_INFO_SIZE], arg[CI_ARG_INFO_SIZE];
  ciGetCompileOutInfo(coInfo, co);
  ASSERT_EQ(at<uint32_t>(coInfo, 0), 1u);
  ASSERT_EQ(ciGetFuncOutInfo(fn, at<const void*>(coInfo, 8), 0), 1);
  EXPECT_EQ(ciGetFuncOutInfo(fn, at<const void*>(coInfo, 8), 1), 0);  // out of range
  // The record is filled again because the refused call above may not be relied on to leave it
  // intact.
  ASSERT_EQ(ciGetFuncOutInfo(fn, at<const void*>(coInfo, 8), 0), 1);
  EXPECT_STREQ(at<const char*>(fn, 0), "blend");
  EXPECT_EQ(at<int32_t>(fn, 8), 8);
  EXPECT_EQ(at<int32_t>(fn, 12), -1);
  ASSERT_EQ(at<uint32_t>(fn, 20), 2u);
  ASSERT_EQ(ciGetArgOutInfo(arg, at<const void*>(fn, 24), 1), 1);
  EXPECT_STREQ(at<const char*>(arg, 0), "p");
  EXPECT_STREQ(at<const char*>(arg, 8), "params");
  EXPECT_EQ(at<uint64_t>(arg, 16), kCiTyStruct);
  EXPECT_EQ(at<uint32_t>(arg, 24), 12u);
  ciFreeLinkOut(&lo);  // frees the compile output with it

  // Every truncation of a kernel binary is refused.
  for (size_t n = 0; n < bin.size(); ++n) {
    EXPECT_EQ(_ciCreateKernelWithBinary(bin.data(), n, &lo), 0) << n;
    EXPECT_EQ(lo, nullptr);
  }
}

TEST(CiCompilerTypes, SizesOfCompilerTypeWords) {
  // A vector of three shorts counts 6 bytes, with no padding to four elements. A size of 0 stands
  // for types whose word does not tell the size, such as a struct.
  struct {
    uint64_t type;
    int32_t size;
  } cases[] = {{kCiTyChar, 1},  {kCiTyInt, 4},       {kCiTyShort3, 6}, {kCiTyFloat4, 16},
               {0x4, 8},        {0x78, 0},           {kCiTyGlobalPtr, 8}, {kCiTyStruct, 0},
               {kCiTySampler, 4}, {1ull << 17, 8},    {0x9, 0}};
  for (const auto& c : cases) EXPECT_EQ(ciGetTySize(c.type), c.size) << std::hex << c.type;
}

TEST_F(CiCompiler, PlannedFailuresAndCallCounts) {
  // The second call from now on fails, and failed calls are counted too, hence the total of 3.
  ozCicFailCall("ciNewCompileOutList", 2);
  ciCompileOutList* a = ciNewCompileOutList(1);
  EXPECT_NE(a, nullptr);
  EXPECT_EQ(ciNewCompileOutList(1), nullptr);
  ciCompileOutList* b = ciNewCompileOutList(1);
  EXPECT_NE(b, nullptr);
  EXPECT_EQ(ozCicCallCount("ciNewCompileOutList"), 3u);
  ciFreeCompileOutList(&a);
  ciFreeCompileOutList(&b);

  ciCompContext* other = nullptr;
  // SetUp() has already made one successful call, so the planned number counts from the moment the
  // failure is set.
  ozCicFailCall("ciParseOptionAndInitializeCompiler", 1);
  EXPECT_EQ(ciParseOptionAndInitializeCompiler(&other), 0);
  EXPECT_EQ(other, nullptr);
  // Finalizing a context that was never created is accepted.
  ciFinalizeCompiler(&other);
}
