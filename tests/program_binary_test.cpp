// The program binary container and the ASM binary, against binaries written by the fixture
// writer (tools/progbin), which is independent of the runtime.
#include <string.h>

#include <string>
#include <utility>
#include <vector>

#include <CL/cl_ext_zrv.h>
#include <gtest/gtest.h>

#include "log_capture.h"
#include "progbin_writer.h"
#include "rt_program_binary.h"
#include "runtime_env.h"

namespace {

using ozfix::Bytes;
using ozfix::KernelDesc;
using ozfix::ProgramDesc;

// A build record for the length of a test.
struct Record {
  // Tests hand p to the functions under test and reach the fields through the arrow. Pass a Record
  // by reference, as unpack and pack do: a copy would free p a second time.
  _cl_build_info* p;
  Record() : p(rtCreateBuildInfo()) { ozTestEnsureRuntime(); }
  ~Record() { rtFreeBuildInfo(0, p); }
  _cl_build_info* operator->() const { return p; }
};

// Kernel code uploads seen by the reader.
struct Upload {
  std::string name;
  uint32_t size;
};
// The upload callback has no parameter for a caller's own data, so it reports through globals. A
// test that counts uploads has to clear the list first.
std::vector<Upload> g_uploads;
// Index of the upload that is to fail. -1 matches none, and a test that changes it must set it
// back.
int g_failUploadAt = -1;

cl_int recordUpload(uint32_t, _kernel_build_info* k, const void* code, uint32_t size) {
  // The reader must hand over the code held in the record, not a pointer into the file's bytes,
  // and the kernel's mutex has to exist by then.
  EXPECT_EQ(code, k->code());
  EXPECT_NE(k->mutex(), nullptr);
  // Recorded before the result is chosen, so a failing upload counts too: with index 1 set to fail
  // the list ends up with two entries.
  g_uploads.push_back({k->name(), size});
  return static_cast<int>(g_uploads.size()) - 1 == g_failUploadAt ? CL_OUT_OF_RESOURCES : CL_SUCCESS;
}

// Reads a binary and, on success, adopts the recorded status as clBuildProgram does, so that
// writing it again gives the same status word.
int unpack(Record& r, const Bytes& b, size_t len = SIZE_MAX) {
  // The default length stands for the whole buffer. A shorter one presents a truncated file while
  // the buffer itself stays intact.
  const int rc = rt_sw_unpack_bin(0, r.p, b.data(), len == SIZE_MAX ? b.size() : len, recordUpload);
  if (rc == 0) r->build_status = r->recorded_status;
  return rc;
}

Bytes pack(Record& r, bool thin, int* rc = nullptr) {
  const uint64_t size = rt_sw_get_pack_bin_size(r.p, thin);
  Bytes out(size);
  // The writer measures the destination by packed_size, so it has to be set before the call. A
  // record with nothing to write has size 0, and then the writer isn't called.
  r->packed_size = size;
  unsigned char* dst = out.data();
  const int res = size ? rt_sw_pack_bin(r.p, &dst, thin) : 0;
  if (rc) *rc = res;
  return out;
}

// Takes the length explicitly, so zero bytes inside the data are compared like any others.
std::string str(const void* p, size_t n) { return std::string(static_cast<const char*>(p), n); }

KernelDesc vaddKernel() {
  KernelDesc k;
  k.name = "vadd";
  // The fields are name, type name, size, type word and value. Only the last argument has a value
  // other than 0, which shows that values are stored per argument.
  k.args = {{"a", "float*", 8, 0x2080400, 0},
            {"b", "float*", 8, 0x2080400, 0},
            {"n", "int", 4, 0x80000, 0},
            {"pt", "struct point", 12, 0x80E00, 12}};
  k.code = Bytes(40);
  // The products wrap at 256, as 37 * 7 = 259 becomes 3, but all 40 bytes stay different, so code
  // read from a shifted position would not match.
  for (size_t i = 0; i < k.code.size(); ++i) k.code[i] = static_cast<uint8_t>(i * 7);
  k.cpool = {1, 2, 3, 4, 5, 6, 7, 8};
  k.log = "built vadd";
  k.elf = Bytes(24, 0x7F);
  k.aux_text = "aux";
  k.aux_data = {9, 8, 7};
  k.wg_size = 32;
  return k;
}

// Two embedded binaries, options, a kernel with every part and one with none.
ProgramDesc richProgram() {
  ProgramDesc d;
  d.options = "-DN=4 -cl-mad-enable";
  // Both sizes are above the eight bytes an embedded binary needs at least, and they differ so
  // that an exchange would show.
  d.binaries = {Bytes(10, 0xB0), Bytes(12, 0xB1)};
  // The kernel with nothing but a name comes last, so that name is the last part with content. The
  // truncation and thin-size tests depend on this order.
  KernelDesc empty;
  empty.name = "empty";
  d.kernels = {vaddKernel(), empty};
  return d;
}

// What a refused binary must leave behind: no step, no counts and no pointers, so that the record
// can be freed or used for another read.
void expectEmpty(const Record& r) {
  EXPECT_EQ(r->build_step, 0u);
  EXPECT_EQ(r->options, nullptr);
  EXPECT_EQ(r->kernels, nullptr);
  EXPECT_EQ(r->kernel_count, 0u);
  EXPECT_EQ(r->binaries, nullptr);
  EXPECT_EQ(r->binary_sizes, nullptr);
  EXPECT_EQ(r->binary_count, 0u);
}

TEST(ProgramBinarySizes, ObjectWithTenByteBinaryIs52) {
  ProgramDesc d;
  d.kind = ozfix::Kind::kObject;
  d.status = -1;  // what the writer stores for an object that is not in progress
  d.binaries = {Bytes(10, 0x42)};
  const Bytes b = ozfix::writeProgramBinary(d);
  // The header takes 36 bytes, the size word 4 and the binary 10. That makes 50, rounded up to a
  // multiple of four: 52.
  ASSERT_EQ(b.size(), 52u);
  Record r;
  ASSERT_EQ(unpack(r, b), 0);
  EXPECT_EQ(r->build_step, 1u);
  EXPECT_EQ(rt_sw_get_pack_bin_size(r.p, false), 52u);
  // The thin form leaves out the embedded binaries of a linked program only. For an object the
  // binary is the content, so both forms have the same size.
  EXPECT_EQ(rt_sw_get_pack_bin_size(r.p, true), 52u);
  EXPECT_EQ(pack(r, false), b);
}

TEST(ProgramBinarySizes, OneKernelIs620InBothForms) {
  ProgramDesc d;
  KernelDesc k;
  k.name = "k";
  k.code = Bytes(16, 0xC0);
  d.kernels = {k};
  const Bytes full = ozfix::writeProgramBinary(d);
  d.thin = true;
  const Bytes thin = ozfix::writeProgramBinary(d);
  // The full form has one byte more, the zero of the empty log, and rounding to four bytes absorbs
  // it. Both forms therefore come to 620.
  ASSERT_EQ(full.size(), 620u);
  ASSERT_EQ(thin.size(), 620u);

  Record r;
  ASSERT_EQ(unpack(r, full), 0);
  EXPECT_EQ(rt_sw_get_pack_bin_size(r.p, false), 620u);
  EXPECT_EQ(rt_sw_get_pack_bin_size(r.p, true), 620u);
  const Bytes packed = pack(r, false);
  EXPECT_EQ(packed, full);
  // Offsets inside a kernel record count from the start of the file, not from the record. The name
  // follows the only record, at 36 + 562 = 598.
  const uint64_t name_off = ozfix::loadLE(packed, 36 + KBI_NAME, 8);
  EXPECT_EQ(name_off, 36u + 562u);
  // The length is given because the literal contains zero bytes; without it the string would end
  // after the k.
  EXPECT_EQ(str(packed.data() + name_off, 3), std::string("k\0\0", 3));
  EXPECT_EQ(pack(r, true), thin);
}

TEST(ProgramBinaryRoundTrip, FullContainerKeepsEveryPart) {
  const ProgramDesc d = richProgram();
  const Bytes full = ozfix::writeProgramBinary(d);
  Record r;
  // Earlier tests may have left uploads in the list, and the count is checked below.
  g_uploads.clear();
  ASSERT_EQ(unpack(r, full), 0);

  EXPECT_EQ(r->build_step, 4u);
  EXPECT_STREQ(r->options, "-DN=4 -cl-mad-enable");
  EXPECT_EQ(r->recorded_status, 0);
  ASSERT_EQ(r->binary_count, 2u);
  EXPECT_EQ(str(r->binaries[0], r->binary_sizes[0]), std::string(10, '\xB0'));
  EXPECT_EQ(str(r->binaries[1], r->binary_sizes[1]), std::string(12, '\xB1'));
  ASSERT_EQ(r->kernel_count, 2u);

  const KernelDesc want = vaddKernel();
  const _kernel_build_info* k = r->kernels[0];
  EXPECT_STREQ(k->name(), "vadd");
  // The kernel's name length includes the final zero, so "vadd" gives 5. The lengths of argument
  // names and type names below do not include theirs.
  EXPECT_EQ(k->nameLength(), 5u);
  ASSERT_EQ(k->argCount(), 4u);
  for (uint32_t i = 0; i < 4; ++i) {
    // The argument fields are parallel tables with one entry per argument, so each index has to
    // agree in all of them.
    EXPECT_EQ(k->argSizes()[i], want.args[i].size);
    EXPECT_EQ(k->argTypes()[i], want.args[i].type_word);
    EXPECT_STREQ(k->argNames()[i], want.args[i].name.c_str());
    EXPECT_EQ(k->argNameLens()[i], want.args[i].name.size());
    EXPECT_STREQ(k->argTypeNames()[i], want.args[i].type_name.c_str());
    EXPECT_EQ(k->argTypeNameLens()[i], want.args[i].type_name.size());
    EXPECT_EQ(k->argValues()[i], want.args[i].value);
  }
  EXPECT_EQ(Bytes(static_cast<uint8_t*>(k->code()), static_cast<uint8_t*>(k->code()) + k->codeSize()),
            want.code);
  EXPECT_EQ(str(k->cpool(), k->cpoolSize()), str(want.cpool.data(), want.cpool.size()));
  EXPECT_STREQ(k->log(), "built vadd");
  EXPECT_EQ(str(k->elf(), k->elfSize()), std::string(24, '\x7F'));
  EXPECT_STREQ(k->ptr<char>(KBI_AUX_TEXT), "aux");
  EXPECT_EQ(str(k->ptr(KBI_AUX_DATA), k->u64(KBI_AUX_DATA_SIZE)), "\x09\x08\x07");
  EXPECT_EQ(k->u64(KBI_WG_SIZE), 32u);

  const _kernel_build_info* e = r->kernels[1];
  EXPECT_STREQ(e->name(), "empty");
  // The callback is not run for a kernel without code, which is why the single upload below
  // belongs to vadd.
  EXPECT_EQ(e->code(), nullptr);  // no code, no upload
  EXPECT_EQ(e->argSizes(), nullptr);
  EXPECT_EQ(e->log(), nullptr);
  EXPECT_EQ(e->elf(), nullptr);
  ASSERT_NE(e->ptr<char>(KBI_AUX_TEXT), nullptr);  // always allocated
  EXPECT_STREQ(e->ptr<char>(KBI_AUX_TEXT), "");
  ASSERT_EQ(g_uploads.size(), 1u);
  EXPECT_EQ(g_uploads[0].name, "vadd");
  EXPECT_EQ(g_uploads[0].size, 40u);

  // Written again, both forms match the independent writer byte for byte.
  EXPECT_EQ(pack(r, false), full);
  ProgramDesc thin_desc = d;
  thin_desc.thin = true;
  const Bytes thin = ozfix::writeProgramBinary(thin_desc);
  EXPECT_EQ(pack(r, true), thin);
}

TEST(ProgramBinaryRoundTrip, ThinContainerDropsBinariesAndLogs) {
  ProgramDesc d = richProgram();
  d.thin = true;
  const Bytes thin = ozfix::writeProgramBinary(d);
  Record r;
  ASSERT_EQ(unpack(r, thin), 0);
  EXPECT_EQ(r->binary_count, 0u);
  ASSERT_EQ(r->kernel_count, 2u);
  // The log is gone rather than empty: the pointer is null and the length 0. Argument names and
  // types survive, so kernels can still be described.
  EXPECT_EQ(r->kernels[0]->log(), nullptr);
  EXPECT_EQ(r->kernels[0]->logLength(), 0u);
  EXPECT_EQ(r->kernels[0]->argCount(), 4u);
  EXPECT_EQ(pack(r, true), thin);
  // The full form of this record adds only each kernel's empty log with its zero byte.
  const size_t last = ozfix::kernelRecordOffset(d, 1);
  // The last kernel has no auxiliary data, so the offset of that part marks where the unpadded
  // contents end.
  const uint64_t end = ozfix::loadLE(thin, last + KBI_AUX_DATA, 8);
  // Two kernels add two zero bytes, and adding 3 before clearing the low two bits rounds up to
  // four. An end of 1001 would give 1003 and then 1004.
  EXPECT_EQ(rt_sw_get_pack_bin_size(r.p, false), (end + 2 + 3) & ~uint64_t{3});
}

TEST(ProgramBinaryReader, KernelVersionMismatchGives508AndLeavesRecordEmpty) {
  // With index 1 the first kernel has already been read when the mismatch turns up, so the reader
  // has to release it as well.
  for (size_t bad : {0, 1}) {
    ProgramDesc d = richProgram();
    d.kernels[bad].version = 0x1;
    LogCapture log(0x1);
    Record r;
    EXPECT_EQ(unpack(r, ozfix::writeProgramBinary(d)), CL_BINARY_VERSION_MISMATCH_ZRV);
    EXPECT_TRUE(log.has("[RT_ERROR][rt_sw_unpack_bin] [CL Program] Binary version 0x1 mismatch "
                        "with host version 0xc902c24\n"))
        << log.dump();
    expectEmpty(r);
  }
}

TEST(ProgramBinaryReader, ChecksumIsLoggedNotChecked) {
  ProgramDesc d = richProgram();
  // A value that the data does not have to match; the reader reports it and goes on.
  d.checksum = 0xDEADBEEF;
  // The wider mask lets the warning and information lines through; the tests that look only for
  // errors use 0x1.
  LogCapture log(0x13);
  Record r;
  ASSERT_EQ(unpack(r, ozfix::writeProgramBinary(d)), 0);
  EXPECT_TRUE(log.has("[RT_WARNING] [Binary] binary checksum 0xdeadbeef (non-protected)\n")) << log.dump();
  EXPECT_TRUE(log.has("[RT_INFO] [CL Program] Unpack Binary Version: 0xc902c24\n")) << log.dump();
  const Bytes again = pack(r, false);
  // The checksum read from the file is not carried over: what is written again holds 0.
  EXPECT_EQ(ozfix::loadLE(again, RT_BIN_CHECKSUM, 4), 0u);
  EXPECT_TRUE(log.has("[RT_INFO] [Binary] Checksum is 0x0\n")) << log.dump();
}

TEST(ProgramBinaryReader, MagicChecks) {
  // Only the three container magics pass. ASM and BC are refused here although
  // rtUnpackProgramBinary accepts such binaries, because it tells the kinds apart itself.
  const struct {
    std::string bytes;
    int verify;
  } cases[] = {{"QKEE", 0}, {"QKOJ", 0}, {"QKLB", 0}, {"QKXX", -2}, {"QEKE", -2},
               {"ASM", -2}, {"BC", -2},  {"QK", -2}};
  for (const auto& c : cases)
    EXPECT_EQ(rt_verify_bin(c.bytes.size(), c.bytes.data()), c.verify) << c.bytes;
  // Null data gives -1, which keeps it apart from the -2 of an unknown magic.
  EXPECT_EQ(rt_verify_bin(4, nullptr), -1);

  Bytes b = ozfix::writeProgramBinary(richProgram());
  // Changing one letter of the magic in an otherwise good container makes the reader give the
  // magic check's own code, with the record untouched.
  b[2] = 'X';
  Record r;
  EXPECT_EQ(unpack(r, b), -2);
  expectEmpty(r);
}

TEST(ProgramBinaryReader, BitcodeIsAcceptedAsStep6WithInvalidStatus) {
  const Bytes bc = {'B', 'C', 0xC0, 0xDE};
  Record r;
  cl_int status = 0;
  // The call succeeds while the status for this binary says invalid, so a caller has to look at
  // both values.
  EXPECT_EQ(rtUnpackProgramBinary(0, r.p, bc.data(), bc.size(), &status, recordUpload), 0);
  EXPECT_EQ(status, CL_INVALID_BINARY);
  EXPECT_EQ(r->build_step, 6u);
  EXPECT_EQ(r->binary_count, 0u);
  EXPECT_EQ(rt_sw_get_pack_bin_size(r.p, false), 0u);  // nothing to write again
}

TEST(ProgramBinaryReader, EachBinaryIsClassifiedByItself) {
  const Bytes asm_bin = ozfix::writeAsmBinary(Bytes(10, 0xAA));
  const Bytes container = ozfix::writeProgramBinary(richProgram());
  // Nine bytes are more than the eight an ASM binary needs at least, so it is the leading letters
  // that get this one refused.
  const Bytes junk = {'J', 'U', 'N', 'K', 0, 0, 0, 0, 0};
  Record a, c, j;
  // The statuses start at 1, which is none of the expected values, so one that was never written
  // would be noticed.
  cl_int sa = 1, sc = 1, sj = 1;
  EXPECT_EQ(rtUnpackProgramBinary(0, a.p, asm_bin.data(), asm_bin.size(), &sa, recordUpload), 0);
  EXPECT_EQ(rtUnpackProgramBinary(0, c.p, container.data(), container.size(), &sc, recordUpload), 0);
  EXPECT_EQ(rtUnpackProgramBinary(0, j.p, junk.data(), junk.size(), &sj, recordUpload), -2);
  EXPECT_EQ(sa, CL_SUCCESS);
  EXPECT_EQ(sc, CL_SUCCESS);
  EXPECT_EQ(sj, CL_INVALID_BINARY);
  EXPECT_EQ(a->build_step, 1u);
  EXPECT_EQ(c->build_step, 4u);  // not read as an ASM binary
  EXPECT_EQ(c->kernel_count, 2u);
}

TEST(AsmBinary, ChecksAndReading) {
  const Bytes obj(10, 0xAA);
  // The layout is four bytes of magic, a four-byte size and the object, 4 + 4 + 10 = 18 bytes.
  const Bytes b = ozfix::writeAsmBinary(obj);
  EXPECT_EQ(rt_verify_asm_bin(b.size(), b.data()), 0);
  EXPECT_EQ(rt_verify_asm_bin(7, b.data()), -1);  // "ASM\0" plus three bytes is not one
  EXPECT_EQ(rt_verify_asm_bin(8, nullptr), -1);
  Bytes other = b;
  // The zero after the three letters belongs to the magic, so replacing it is enough for a
  // refusal.
  other[3] = 'X';
  EXPECT_EQ(rt_verify_asm_bin(other.size(), other.data()), -2);

  Record r;
  // Set to something other than 0 so that the check below shows the reader storing success.
  // Reading an object from a container leaves this field alone.
  r->recorded_status = CL_BUILD_NONE;
  ASSERT_EQ(rt_sw_unpack_asm_bin(r.p, b.data(), b.size()), 0);
  EXPECT_EQ(r->build_step, 1u);
  EXPECT_EQ(r->kernel_count, 0u);
  ASSERT_EQ(r->binary_count, 1u);
  EXPECT_EQ(r->binary_sizes[0], 10u);
  EXPECT_EQ(str(r->binaries[0], 10), std::string(10, '\xAA'));
  EXPECT_EQ(r->recorded_status, 0);

  // The size must fit the length given.
  for (size_t len : {size_t{7}, size_t{8}, size_t{17}}) {
    Record t;
    EXPECT_EQ(rt_sw_unpack_asm_bin(t.p, b.data(), len), CL_INVALID_BINARY) << len;
    expectEmpty(t);
  }
  Record big;
  Bytes huge = b;
  // In 32 bits 0xFFFFFFFF + 8 wraps to 7, which would seem to fit in 18 bytes. The comparison must
  // not wrap.
  ozfix::storeLE(huge, 4, 4, 0xFFFFFFFF);
  EXPECT_EQ(rt_sw_unpack_asm_bin(big.p, huge.data(), huge.size()), CL_INVALID_BINARY);
}

// Every byte up to the last kernel's name (the last part with bytes) is needed; the zero bytes
// after names and logs and the padding are not.
TEST(ProgramBinaryReader, TruncatedContainerIsRefused) {
  const ProgramDesc d = richProgram();
  const Bytes b = ozfix::writeProgramBinary(d);
  const size_t last = ozfix::kernelRecordOffset(d, 1);
  // The exact end of the last name. The loop tries each length below it, and the final read shows
  // that this length itself is enough.
  const size_t end = ozfix::loadLE(b, last + KBI_NAME, 8) + ozfix::loadLE(b, last + KBI_NAME_LEN, 8);
  // Guards the test itself: header and one record take 598 bytes, so a smaller end would mean the
  // loop never got into the parts behind the records.
  ASSERT_GT(end, 600u);
  LogCapture log(0);
  for (size_t len = 0; len < end; ++len) {
    Record r;
    const int rc = unpack(r, b, len);
    EXPECT_NE(rc, 0) << len;
    // With fewer than four bytes the magic can't be read, which gives -2. From four on the magic
    // is good and the length is what gets refused.
    EXPECT_EQ(rc, len < 4 ? -2 : CL_INVALID_BINARY) << len;
    expectEmpty(r);
  }
  Record r;
  EXPECT_EQ(unpack(r, b, end), 0);
}

TEST(ProgramBinaryReader, OversizedFieldsAreRefused) {
  const ProgramDesc d = richProgram();
  const Bytes good = ozfix::writeProgramBinary(d);
  const size_t rec0 = ozfix::kernelRecordOffset(d, 0);
  // The record holds the offset of a table of 8-byte lengths, one per argument. The cases change
  // entries of that table and not the record.
  const size_t tnl = ozfix::loadLE(good, rec0 + KBI_ARG_TYPE_NAME_LENS, 8);  // type-name lengths
  // The options are stored without a final zero, so the size word of the first binary follows
  // directly after them.
  const size_t opt = RT_BIN_HEADER_SIZE + d.options.size();
  const uint64_t max = UINT64_MAX;
  // Several values are picked to look small once they wrap: 0x40000000 * 4 and 0x20000000 * 8 are
  // 0 in 32 bits, and a code offset of 2^64 - 4 plus 40 bytes ends at 36, inside the file.
  const struct {
    const char* what;
    size_t off;
    unsigned width;
    uint64_t value;
  } cases[] = {
      {"option length", RT_BIN_OPTION_LEN, 4, 0xFFFFFFFF},
      {"binary count", RT_BIN_BINARY_COUNT, 4, 0xFFFFFFFF},
      {"binary count x4 wraps 32 bits", RT_BIN_BINARY_COUNT, 4, 0x40000000},
      {"kernel count", RT_BIN_KERNEL_COUNT, 4, 0xFFFFFFFF},
      {"kernel count x562 wraps 32 bits", RT_BIN_KERNEL_COUNT, 4, 0x74A0B1},
      {"kernel count one too many", RT_BIN_KERNEL_COUNT, 4, 3},
      {"first binary size", opt, 4, 0xFFFFFFFF},
      {"name length", rec0 + KBI_NAME_LEN, 8, max},
      {"name offset", rec0 + KBI_NAME, 8, max},
      {"argument count", rec0 + KBI_ARG_COUNT, 4, 0xFFFFFFFF},
      {"argument count x8 wraps 32 bits", rec0 + KBI_ARG_COUNT, 4, 0x20000000},
      {"argument sizes offset", rec0 + KBI_ARG_SIZES, 8, good.size()},
      {"code size", rec0 + KBI_CODE_SIZE, 8, max},
      {"code size above 32 bits", rec0 + KBI_CODE_SIZE, 8, 1ull << 32},
      {"code offset wraps", rec0 + KBI_CODE, 8, max - 3},
      {"constant pool size", rec0 + KBI_CPOOL_SIZE, 8, 1ull << 63},
      {"type-name length", tnl, 8, max},
      {"type-name lengths summing past 2^64", tnl, 8, (1ull << 63) + 1},
      {"log length + 1 wraps", rec0 + KBI_LOG_LEN, 8, max},
      {"ELF size", rec0 + KBI_ELF_SIZE, 8, 1ull << 63},
      {"auxiliary text length", rec0 + KBI_AUX_TEXT_LEN, 8, max},
      {"auxiliary data offset", rec0 + KBI_AUX_DATA, 8, good.size() + 1},
  };
  LogCapture log(0x1);
  for (const auto& c : cases) {
    Bytes b = good;
    ozfix::storeLE(b, c.off, c.width, c.value);
    // This case needs two entries: 2^63 + 1 and 2^63 - 1 sum to 2^64, which wraps to 0. A check of
    // the total alone would accept both.
    if (c.off == tnl && c.value == (1ull << 63) + 1) ozfix::storeLE(b, tnl + 8, 8, (1ull << 63) - 1);
    Record r;
    EXPECT_EQ(unpack(r, b), CL_INVALID_BINARY) << c.what;
    // Many of these fields are reached after some parts have been allocated, so the record must be
    // emptied from whatever point the reader got to.
    expectEmpty(r);
  }
  EXPECT_TRUE(log.contains("[RT_ERROR][rt_sw_unpack_bin] [Binary] kernel code at offset")) << log.dump();
}

TEST(ProgramBinaryReader, ShorterThanHeaderIsRefused) {
  const Bytes b = ozfix::writeProgramBinary(richProgram());
  LogCapture log(0x1);
  Record r;
  // One byte short of the 36-byte header. The magic is intact, so the refusal is about the length.
  EXPECT_EQ(unpack(r, b, 35), CL_INVALID_BINARY);
  EXPECT_TRUE(log.has("[RT_ERROR][rt_sw_unpack_bin] [Binary] binary of 35 bytes is shorter than its header\n"))
      << log.dump();
  // Null data with a length gives the invalid-binary code here, not the -1 of the bare magic
  // check. The record is still empty after the refusal above and can be used again.
  EXPECT_EQ(rt_sw_unpack_bin(0, r.p, nullptr, 100, recordUpload), CL_INVALID_BINARY);
}

TEST(ProgramBinaryReader, PointerFieldsOfTheFileAreNeverUsed) {
  const ProgramDesc d = richProgram();
  Bytes b = ozfix::writeProgramBinary(d);
  // These slots lie inside the stored record but hold pointers of a running process. Whatever a
  // file has there must be replaced, since freeing the record would otherwise act on it.
  const uint32_t fields[] = {KBI_CO_ARG_SIZES, KBI_TOOLCHAIN_ARRAY, KBI_OWNED_370, KBI_LOCAL_INIT_DATA,
                             KBI_OWNED_490,    KBI_PROGRAM_BINARY,  KBI_DEV_CODE_INST, KBI_MUTEX,
                             KBI_COND};
  for (size_t i = 0; i < d.kernels.size(); ++i)
    for (uint32_t f : fields) ozfix::storeLE(b, ozfix::kernelRecordOffset(d, i) + f, 8, 0x4141414141414141);
  Record r;
  ASSERT_EQ(unpack(r, b), 0);
  for (uint32_t i = 0; i < r->kernel_count; ++i) {
    const _kernel_build_info* k = r->kernels[i];
    for (uint32_t f : fields) {
      // These two are made anew by the reader for each kernel, so they must be neither zero nor
      // the pattern from the file.
      if (f == KBI_MUTEX || f == KBI_COND) {
        EXPECT_NE(k->u64(f), 0x4141414141414141u);
        EXPECT_NE(k->u64(f), 0u);
      } else {
        EXPECT_EQ(k->u64(f), 0u) << f;
      }
    }
  }
  // Freeing the record frees only what the reader made (the sanitizer build checks).
}

TEST(ProgramBinaryReader, EmbeddedBinaryBelow8BytesGivesMinus1) {
  ProgramDesc exe = richProgram();
  // The first binary is still good, so the reader has taken it before it meets the short one and
  // has to give it back.
  exe.binaries[1] = Bytes(7, 1);
  ProgramDesc obj;
  obj.kind = ozfix::Kind::kLibrary;
  obj.binaries = {Bytes(7, 1)};
  for (const ProgramDesc& d : {exe, obj}) {
    Record r;
    EXPECT_EQ(unpack(r, ozfix::writeProgramBinary(d)), -1);
    expectEmpty(r);
  }
}

TEST(ProgramBinaryReader, FailedUploadGivesItsCodeAndReleasesEverything) {
  ProgramDesc d = richProgram();
  // This kernel has code, so the program causes two uploads, vadd and then second; the empty
  // kernel between them causes none.
  KernelDesc second = vaddKernel();
  second.name = "second";
  d.kernels.push_back(second);
  for (int fail_at : {0, 1}) {
    g_uploads.clear();
    g_failUploadAt = fail_at;
    Record r;
    EXPECT_EQ(unpack(r, ozfix::writeProgramBinary(d)), CL_OUT_OF_RESOURCES);  // the upload's code
    // Reading stops at the first failed upload. With index 0 just one is seen and the code of the
    // third kernel is never sent.
    EXPECT_EQ(g_uploads.size(), static_cast<size_t>(fail_at + 1));
    expectEmpty(r);
  }
  // The setting is global and would make an upload fail in later tests.
  g_failUploadAt = -1;
}

TEST(ProgramBinaryReader, RecordedStatusFromTheStatusWord) {
  struct {
    ozfix::Kind kind;
    int32_t status_word;
    bool kernels;
    cl_int expect;
  } cases[] = {
      {ozfix::Kind::kExecutable, 0, true, 0},
      {ozfix::Kind::kExecutable, -1, true, -1},
      {ozfix::Kind::kExecutable, -1, false, -1},  // no kernels: stored at once
      {ozfix::Kind::kObject, 0, false, 5},        // an object leaves what was there
      {ozfix::Kind::kLibrary, 0, false, 5},
  };
  for (const auto& c : cases) {
    ProgramDesc d = richProgram();
    d.kind = c.kind;
    d.status = c.status_word;
    if (!c.kernels) d.kernels.clear();
    Record r;
    // 5 is neither 0 nor -1, so a field the reader left alone can be told from one it wrote.
    r->recorded_status = 5;
    ASSERT_EQ(unpack(r, ozfix::writeProgramBinary(d)), 0);
    EXPECT_EQ(r->recorded_status, c.expect);
  }
}

TEST(ProgramBinaryWriter, StatusWordFromBuildStatus) {
  struct {
    ozfix::Kind kind;
    cl_int build_status;
    // The word has two values: 0 for what counts as success and -1 for everything else.
    int32_t word;
  } cases[] = {
      {ozfix::Kind::kExecutable, CL_BUILD_SUCCESS, 0},
      {ozfix::Kind::kExecutable, CL_BUILD_IN_PROGRESS, 0},
      {ozfix::Kind::kExecutable, CL_BUILD_NONE, -1},
      {ozfix::Kind::kExecutable, CL_BUILD_ERROR, -1},
      // Objects and libraries count only "in progress" as success: stored files carry this.
      {ozfix::Kind::kObject, CL_BUILD_IN_PROGRESS, 0},
      {ozfix::Kind::kObject, CL_BUILD_SUCCESS, -1},
      {ozfix::Kind::kLibrary, CL_BUILD_IN_PROGRESS, 0},
  };
  for (const auto& c : cases) {
    ProgramDesc d = richProgram();
    d.kind = c.kind;
    Record r;
    ASSERT_EQ(unpack(r, ozfix::writeProgramBinary(d)), 0);
    // Replaces the status that unpack adopted, so the written word depends on this value alone.
    r->build_status = c.build_status;
    const Bytes b = pack(r, false);
    // The stored word is read unsigned, so the cast is needed for 0xFFFFFFFF to compare equal to
    // -1.
    EXPECT_EQ(static_cast<int32_t>(ozfix::loadLE(b, RT_BIN_STATUS, 4)), c.word);
    // The total in the header counts the padding as well, so it equals the number of bytes
    // written.
    EXPECT_EQ(ozfix::loadLE(b, RT_BIN_TOTAL_SIZE, 8), b.size());
  }
}

TEST(ProgramBinaryWriter, NullDestinationAndUnpackableRecords) {
  Record r;
  unsigned char* null_dst = nullptr;
  // A null pointer to the destination and a null destination are both refused, before the build
  // step is looked at.
  EXPECT_EQ(rt_sw_pack_bin(r.p, nullptr, false), -1);
  EXPECT_EQ(rt_sw_pack_bin(r.p, &null_dst, false), -1);

  LogCapture log(0x1);
  Bytes dst(64, 0xEE);
  unsigned char* p = dst.data();
  r->packed_size = dst.size();
  EXPECT_EQ(rt_sw_get_pack_bin_size(r.p, false), 0u);  // build step 0
  // A record that can't be written gives 0, not an error code; only the log and the untouched
  // buffer tell it from a success.
  EXPECT_EQ(rt_sw_pack_bin(r.p, &p, false), 0);
  // Counted after both calls: the writer checks the step itself, so asking it to write does not
  // add a second line from the size query.
  EXPECT_EQ(log.count("[RT_ERROR][rt_sw_get_pack_bin_size] Wrong build step: 0\n"), 1u) << log.dump();
  EXPECT_EQ(log.count("[RT_ERROR][rt_sw_pack_bin] Wrong build step: 0\n"), 1u) << log.dump();
  r->build_step = 6;
  EXPECT_EQ(rt_sw_pack_bin(r.p, &p, false), 0);
  EXPECT_EQ(dst, Bytes(64, 0xEE));  // left untouched
}

// The destination is sized by the last sizes query, which may have been for the other form.
TEST(ProgramBinaryWriter, WritesOnlyTheRequestedFormWithinTheQueriedSize) {
  ProgramDesc d = richProgram();
  Record r;
  ASSERT_EQ(unpack(r, ozfix::writeProgramBinary(d)), 0);
  const uint64_t full = rt_sw_get_pack_bin_size(r.p, false);
  const uint64_t thin = rt_sw_get_pack_bin_size(r.p, true);
  ASSERT_LT(thin, full);

  // Thin sizes queried, full binaries asked: refused, nothing written past the buffer.
  Bytes small(thin, 0xEE);
  unsigned char* p = small.data();
  // Plays a caller who asked for thin sizes, so the buffer ends well before the full form would.
  r->packed_size = thin;
  LogCapture log(0x1);
  EXPECT_EQ(rt_sw_pack_bin(r.p, &p, false), CL_INVALID_VALUE);
  // The check happens before the first byte is written, so the whole buffer keeps its filling.
  EXPECT_EQ(small, Bytes(thin, 0xEE));
  EXPECT_TRUE(log.contains("[RT_ERROR][rt_sw_pack_bin] [Binary] the full binary needs")) << log.dump();

  // Full sizes queried, thin binaries asked: a proper thin container, the rest untouched.
  Bytes large(full, 0xEE);
  p = large.data();
  r->packed_size = full;
  EXPECT_EQ(rt_sw_pack_bin(r.p, &p, true), 0);
  d.thin = true;
  const Bytes want = ozfix::writeProgramBinary(d);
  // The container's length comes from the form asked for and not from the larger buffer, so it
  // must match a thin file exactly.
  EXPECT_EQ(Bytes(large.begin(), large.begin() + static_cast<long>(thin)), want);
  EXPECT_EQ(Bytes(large.begin() + static_cast<long>(thin), large.end()), Bytes(full - thin, 0xEE));
}

// The seed corpus of the fuzz target must hold only binaries the reader accepts.
TEST(ProgramBinarySeeds, EverySeedIsAccepted) {
  for (const auto& seed : ozfix::seedCorpus()) {
    Record r;
    cl_int status = 1;
    // Only the return value counts as acceptance. The status may still be invalid, as it is for
    // bitcode, which the reader takes with a result of 0.
    EXPECT_EQ(rtUnpackProgramBinary(0, r.p, seed.second.data(), seed.second.size(), &status,
                                    recordUpload),
              0)
        << seed.first;
  }
}

TEST(ProgramBinaryTool, ParsesDescriptions) {
  // The 16 digits of the binary line make eight bytes across the space, the least an embedded
  // binary may have. The last number of an arg line is its value and may be left out.
  const std::string text =
      "# one kernel\n"
      "options -DX\n"
      "status -1\n"
      "binary 00112233 44556677\n"
      "kernel scale\n"
      "  arg dst float* 8 0x2080400\n"
      "  arg s struct_s 12 0x80E00 12\n"
      "  code deadbeef\n"
      "  log ok\n";
  ProgramDesc d;
  Bytes asm_obj;
  // Starts as the opposite of the expected answer, so the parser has to set it.
  bool is_asm = true;
  std::string error;
  ASSERT_TRUE(ozfix::parseDescription(text, &d, &asm_obj, &is_asm, &error)) << error;
  EXPECT_FALSE(is_asm);
  Record r;
  ASSERT_EQ(unpack(r, ozfix::writeProgramBinary(d)), 0);
  EXPECT_STREQ(r->options, "-DX");
  EXPECT_EQ(r->recorded_status, -1);
  ASSERT_EQ(r->kernel_count, 1u);
  EXPECT_STREQ(r->kernels[0]->name(), "scale");
  // The second argument gives 12 twice, first as the size and then as the value; this checks the
  // value.
  EXPECT_EQ(r->kernels[0]->argValues()[1], 12u);
  EXPECT_EQ(r->kernels[0]->codeSize(), 4u);
  // An arg line belongs to the kernel line before it, so without one the parse fails. Lines in the
  // message count from 1.
  EXPECT_FALSE(ozfix::parseDescription("arg x y 1 2\n", &d, &asm_obj, &is_asm, &error));
  EXPECT_EQ(error, "line 1: arg before any kernel");
}

}  // namespace
