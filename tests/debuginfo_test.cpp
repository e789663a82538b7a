// The kernel debug-information list over the on-demand debug-information library, and the
// behaviour without it.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include <ozel_debuginfo_control.h>
#include <ozel_elf_control.h>

#include "elf_counters.h"
#include "oz_ci.h"
#include "oz_debuginfo.h"
#include "oz_lazy_lib.h"
#include "oz_runtime.h"
#include "rt_build_info.h"
#include "rt_dl.h"
#include "runtime_env.h"

namespace {

template <typename F>
F dbgSym(const char* name) {
  // RTLD_NOLOAD yields a handle just when the library is already loaded, so a lookup cannot open
  // it by accident and hide a missing load. The handle counts as a reference, which the dlclose
  // below gives back; the returned function is usable while the runtime keeps the library open.
  void* h = dlopen("libozel_clc_ozel_debuginfo.so", RTLD_LAZY | RTLD_NOLOAD);
  if (!h) return nullptr;
  F f = reinterpret_cast<F>(dlsym(h, name));
  dlclose(h);
  return f;
}

OzDbgUnitInfo unitOf(OZELDbgList* list, uint32_t index) {
  OzDbgUnitInfo info{};
  auto fn = dbgSym<int (*)(const OZELDbgList*, uint32_t, OzDbgUnitInfo*)>("ozDbgUnit");
  EXPECT_NE(fn, nullptr);
  // EXPECT_NE does not stop the function, so the pointer is tested again before the call. Without
  // the library the caller gets a zeroed record.
  if (fn) {
    EXPECT_EQ(fn(list, index, &info), 1);
  }
  return info;
}

uint32_t unitCount(OZELDbgList* list) {
  // The looked-up function is called at once, so the library must already be loaded, as it is once
  // a list has been allocated.
  return dbgSym<uint32_t (*)(const OZELDbgList*)>("ozDbgUnitCount")(list);
}

// A kernel record whose ELF image has the given sections.
class KernelWithElf {
 public:
  explicit KernelWithElf(std::vector<const char*> sections) : k_(rtAllocKernelInfo()) {
    // An empty section list leaves the record without an ELF image, which is how a test gets a
    // kernel that must be refused.
    if (sections.empty()) return;
    OZELELF elf{};
    std::vector<OZELELFSection> s(sections.size());
    static uint8_t bytes[4] = {1, 2, 3, 4};
    for (size_t i = 0; i < sections.size(); ++i) {
      strcpy(s[i].name, sections[i]);
      s[i].type = 1;
      s[i].data = bytes;
      s[i].size = sizeof bytes;
    }
    elf.magic = OZELELF_MAGIC;
    elf.section_count = static_cast<uint32_t>(s.size());
    elf.sections = s.data();
    OZELELFBin bin = ozelELFSave(&elf);
    if (!bin.data) return;
    // The record gets its own malloc'ed copy because the saved image is freed at the end of this
    // constructor.
    void* image = malloc(bin.size);
    memcpy(image, bin.data, bin.size);
    k_->setPtr(KBI_ELF, image);
    k_->setU64(KBI_ELF_SIZE, bin.size);
    ozelELFFreeBin(bin);
  }
  ~KernelWithElf() {
    // The release routine takes an array of records, so the single record is wrapped in a
    // one-entry list.
    auto** list = static_cast<_kernel_build_info**>(malloc(sizeof(void*)));
    list[0] = k_;
    rtFreeKernelInfos(0, list, 1);
  }
  // The destructor frees the record, so a copied object would free it a second time.
  KernelWithElf(const KernelWithElf&) = delete;
  KernelWithElf& operator=(const KernelWithElf&) = delete;
  operator _kernel_build_info*() { return k_; }

 private:
  _kernel_build_info* k_;
};

class DebugList : public ::testing::Test {
 protected:
  void SetUp() override {
    ozTestEnsureRuntime();
    list_ = ozAllocDbgList();
  }
  void TearDown() override {
    // A test may have set list_ to null by now. The search folder is reset here as well, so a test
    // that stops at a failed ASSERT does not hide the library from later ones.
    ozFreeDbgList(list_);
    rtDlSetSearchFolderForTest(nullptr);
  }
  OZELDbgList* list_ = nullptr;
};

}  // namespace

TEST(DebugId, KeysAndTheConstantLowWord) {
  // The low 32 bits are the constant 1, the next 16 bits the first key, and the top 16 bits the
  // low half of the second key: 0x00030004 contributes 0004 and loses its 3.
  EXPECT_EQ(OZELDbgID(0x0102, 0x00030004).value, 0x0004010200000001ull);
  EXPECT_EQ(OZELDbgID(0xFFFF, 0xABCD1234).value, 0x1234FFFF00000001ull);  // high key bits dropped
  EXPECT_EQ(OZELDbgID(0, 0).value, 1ull);
}

TEST_F(DebugList, AddingAKernelRecordsItsSectionAddresses) {
  ASSERT_NE(list_, nullptr);
  ASSERT_NE(pCLGbl, nullptr);
  EXPECT_NE(pCLGbl->dbg_list, nullptr);  // start-up made the process-wide list
  KernelWithElf k({".text", ".rodata", ".bss"});
  ASSERT_NE(static_cast<_kernel_build_info*>(k)->elf(), nullptr);
  // Loads and frees are compared as differences from this point, since building the kernel and
  // earlier tests may have moved the counters.
  const OzElfCounters before = ozElfLoadedCounters();
  EXPECT_EQ(ozAddKernelInfoToDbgList(list_, 0x0102, 0x00030004, k, 0x1000, 0x2000), uint32_t(OZ_OK));
  EXPECT_EQ(ozAddKernelInfoToDbgList(list_, 7, 9, k, 0x3000, 0x4000), uint32_t(OZ_OK));
  ASSERT_EQ(unitCount(list_), 2u);
  const OzDbgUnitInfo u = unitOf(list_, 0);
  EXPECT_EQ(u.key16, 0x0102);
  EXPECT_EQ(u.key32, 0x00030004u);
  EXPECT_EQ(u.section_count, 3u);
  // Three sections are recorded but two get an address: .text and .rodata are passed in, .bss is
  // not.
  EXPECT_EQ(u.addressed_count, 2u);
  EXPECT_EQ(u.text_address, 0x1000u);
  EXPECT_EQ(u.rodata_address, 0x2000u);
  EXPECT_EQ(unitOf(list_, 1).text_address, 0x3000u);
  EXPECT_EQ(dbgSym<uint32_t (*)(const OZELDbgList*)>("ozDbgStrayAddresses")(list_), 0u);
  // Every ELF object loaded for an addition is freed again.
  const OzElfCounters after = ozElfLoadedCounters();
  EXPECT_EQ(after.loads - before.loads, 2u);
  EXPECT_EQ(after.frees - before.frees, 2u);
}

TEST_F(DebugList, RefusedAdditionsGiveOzError) {
  ASSERT_NE(list_, nullptr);
  KernelWithElf noElf({});
  EXPECT_EQ(ozAddKernelInfoToDbgList(list_, 1, 2, noElf, 0x10, 0x20), uint32_t(OZ_ERROR));
  KernelWithElf k({".text"});
  EXPECT_EQ(ozAddKernelInfoToDbgList(nullptr, 1, 2, k, 0x10, 0x20), uint32_t(OZ_ERROR));
  EXPECT_EQ(ozAddKernelInfoToDbgList(list_, 1, 2, nullptr, 0x10, 0x20), uint32_t(OZ_ERROR));
  EXPECT_EQ(unitCount(list_), 0u);
  // A kernel without read-only data: its ".rodata" address finds no section.
  EXPECT_EQ(ozAddKernelInfoToDbgList(list_, 1, 2, k, 0x10, 0x20), uint32_t(OZ_OK));
  EXPECT_EQ(unitOf(list_, 0).addressed_count, 1u);
  // The address 0x20 matched no section and is counted as a stray, yet the addition itself still
  // reports success.
  EXPECT_EQ(dbgSym<uint32_t (*)(const OZELDbgList*)>("ozDbgStrayAddresses")(list_), 1u);
}

TEST_F(DebugList, WritingOutDoesNothing) {
  EXPECT_EQ(ozWriteOutDbgList(list_, "./ozel.dbg"), 0u);
  EXPECT_NE(access("./ozel.dbg", F_OK), 0);
}

TEST_F(DebugList, WithoutTheLibraryThereIsNoListAndAdditionsFail) {
  // Start-up opened the library; take its list back and close it, then hide it.
  ozFreeDbgList(list_);
  list_ = nullptr;
  ozFreeDbgList(pCLGbl->dbg_list);
  pCLGbl->dbg_list = nullptr;
  // The library closes here just when nothing uses it any more, so this test's own list and the
  // process-wide one have to be freed first.
  ozLazyLibCloseIfUnused(ozDbgLibrary());
  ASSERT_FALSE(ozLazyLibIsOpen(ozDbgLibrary()));
  KernelWithElf k({".text", ".rodata"});  // the ELF library stays available
  // mkdtemp writes the chosen name over the X characters, so this must be a writable array. The
  // new folder is empty, so a library search limited to it finds nothing.
  char dir[] = "/tmp/ozel_nodbg_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  rtDlSetSearchFolderForTest(dir);

  EXPECT_EQ(ozAllocDbgList(), nullptr);
  EXPECT_EQ(ozAddKernelInfoToDbgList(nullptr, 0x0102, 0x00030004, k, 0x1000, 0x2000),
            uint32_t(OZ_ERROR));
  // With no list and no library, this call and the free after it must return quietly without
  // trying to open the library, as the next check confirms.
  ozelDbgSetSectionAddr(nullptr, OZELDbgID(1, 2).value, ".text", 0x10);
  ozFreeDbgList(nullptr);
  EXPECT_FALSE(ozLazyLibIsOpen(ozDbgLibrary()));
  rmdir(dir);
}
