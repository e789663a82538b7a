// The ELF library stand-in: saved objects are well-formed ELF64 files and load back unchanged.
#include <gtest/gtest.h>

#include <elf.h>

#include <cstdlib>
#include <cstring>

#include <ozel_elf.h>
#include <ozel_elf_control.h>

namespace {

// Builds one section of each kind the tests need: .text with 5 data bytes, .rodata with a size of
// 0, and .bss with a size of 64 but no bytes of its own. The zeroed allocations leave the data
// pointers of the last two null and end each copied name with a NUL. The caller hands the result
// to ozelELFFree.
OZELELF* makeObject() {
  OZELELF* e = static_cast<OZELELF*>(calloc(1, sizeof(OZELELF)));
  e->magic = OZELELF_MAGIC;
  e->machine = OZELELF_MACHINE_OZEL;
  e->section_count = 3;
  e->sections = static_cast<OZELELFSection*>(calloc(3, sizeof(OZELELFSection)));
  strcpy(e->sections[0].name, ".text");
  e->sections[0].type = SHT_PROGBITS;
  e->sections[0].flags = SHF_ALLOC | SHF_EXECINSTR;
  e->sections[0].size = 5;
  e->sections[0].data = static_cast<uint8_t*>(malloc(5));
  // The length is given because the literal also carries a closing NUL, which must not become a
  // sixth byte.
  memcpy(e->sections[0].data, "\x10\x20\x30\x40\x50", 5);
  strcpy(e->sections[1].name, ".rodata");
  e->sections[1].type = SHT_PROGBITS;
  e->sections[1].size = 0;
  strcpy(e->sections[2].name, ".bss");
  e->sections[2].type = SHT_NOBITS;
  e->sections[2].size = 64;
  return e;
}

}  // namespace

TEST(ElfStandIn, SaveWritesAnElf64FileThatLoadsBack) {
  OZELELF* e = makeObject();
  OZELELFBin bin = ozelELFSave(e);
  ASSERT_NE(bin.data, nullptr);
  const uint8_t* p = static_cast<const uint8_t*>(bin.data);
  Elf64_Ehdr eh;
  // The header is copied out instead of read through a cast pointer, so the test assumes nothing
  // about the buffer's alignment.
  memcpy(&eh, p, sizeof eh);
  EXPECT_EQ(memcmp(eh.e_ident, ELFMAG, SELFMAG), 0);
  EXPECT_EQ(eh.e_ident[EI_CLASS], ELFCLASS64);
  EXPECT_EQ(eh.e_type, ET_REL);
  EXPECT_EQ(eh.e_machine, OZELELF_MACHINE_OZEL);
  EXPECT_EQ(eh.e_shnum, 5);  // null, three sections, names
  // The section header table is the last thing in the file: five headers of 64 bytes, so the file
  // ends 320 bytes after e_shoff.
  EXPECT_EQ(bin.size, eh.e_shoff + 5 * sizeof(Elf64_Shdr));

  OZELELF* back = ozelELFLoad(bin.data, bin.size);
  ASSERT_NE(back, nullptr);
  ASSERT_EQ(back->section_count, 3u);
  EXPECT_STREQ(back->sections[0].name, ".text");
  ASSERT_EQ(back->sections[0].size, 5u);
  EXPECT_EQ(memcmp(back->sections[0].data, "\x10\x20\x30\x40\x50", 5), 0);
  EXPECT_EQ(back->sections[0].flags, uint32_t(SHF_ALLOC | SHF_EXECINSTR));
  // An empty section comes back with a null pointer, just as makeObject left it, not with a
  // zero-length allocation.
  EXPECT_EQ(back->sections[1].data, nullptr);
  EXPECT_EQ(back->sections[2].type, uint32_t(SHT_NOBITS));
  EXPECT_EQ(back->sections[2].size, 64u);

  // Saving the loaded object gives the same bytes.
  OZELELFBin again = ozelELFSave(back);
  ASSERT_EQ(again.size, bin.size);
  EXPECT_EQ(memcmp(again.data, bin.data, bin.size), 0);

  ozelELFFree(back);
  ozelELFFree(e);
  ozelELFFreeBin(again);
  ozelELFFreeBin(bin);
  // Nothing resets the counters here, so the totals expect no counted calls before this test. The
  // two saves are bin and again, the one load is back.
  OzElfCounters c = ozElfCounters();
  EXPECT_EQ(c.saves, 2u);
  EXPECT_EQ(c.free_bins, 2u);
  EXPECT_EQ(c.loads, 1u);
  EXPECT_EQ(c.frees, 2u);
}

TEST(ElfStandIn, LoadRefusesTruncatedOrForeignBytes) {
  OZELELF* e = makeObject();
  OZELELFBin bin = ozelELFSave(e);
  // Tries each shorter length, from 0 up to one byte short. Even that last one must fail, because
  // it cuts into the final section header.
  for (size_t n = 0; n < bin.size; ++n) EXPECT_EQ(ozelELFLoad(bin.data, n), nullptr) << n;
  std::vector<uint8_t> bad(static_cast<uint8_t*>(bin.data),
                           static_cast<uint8_t*>(bin.data) + bin.size);
  // Only the class byte differs from a file that loads, so the refusal can come from nothing else.
  bad[EI_CLASS] = ELFCLASS32;
  EXPECT_EQ(ozelELFLoad(bad.data(), bad.size()), nullptr);
  EXPECT_EQ(ozelELFLoad(nullptr, 100), nullptr);
  ozelELFFreeBin(bin);
  ozelELFFree(e);
}

TEST(ElfStandIn, MalformedObjectsSaveNothing) {
  OZELELFBin none = ozelELFSave(nullptr);
  EXPECT_EQ(none.data, nullptr);
  EXPECT_EQ(none.size, 0u);
  OZELELF* e = makeObject();
  e->magic = 0;
  EXPECT_EQ(ozelELFSave(e).data, nullptr);
  // With the magic valid again, the next refusal can only be due to the name.
  e->magic = OZELELF_MAGIC;
  memset(e->sections[1].name, 'x', sizeof e->sections[1].name);  // no NUL
  EXPECT_EQ(ozelELFSave(e).data, nullptr);
  ozelELFFree(e);
  // Freeing the empty result of a failed save has to be harmless too.
  ozelELFFreeBin(none);
}
