// Kernel code upload, device code instances and their de-duplication registry.
#include <stdio.h>
#include <string.h>

#include <string>
#include <thread>
#include <vector>

#include <CL/cl_ext_zrv.h>
#include <gtest/gtest.h>
#include <ozel_config_control.h>
#include <ozel_engine_control.h>

#include "log_capture.h"
#include "oz_kernel_inst.h"
#include "oz_memory.h"
#include "oz_runtime.h"
#include "progbin_writer.h"
#include "rt_build_info.h"
#include "rt_config.h"
#include "rt_device_hooks.h"
#include "rt_program_binary.h"
#include "runtime_env.h"
#include "zrv_vpu_kernel.h"

namespace {

using Bytes = std::vector<uint8_t>;

// MD5 of the salt, its zero byte and "abc", worked out independently of the runtime.
constexpr const char* kAbcDigest = "3C2313698264056B2E4D5A4FED7862FC";

// Makes a repeatable pattern in which byte i is seed + 7 * i, cut to 8 bits; seed 1 starts 1, 8,
// 15. The same size and seed give identical code, which the sharing tests depend on, and another
// seed changes every byte.
Bytes codeOf(size_t size, uint8_t seed = 1) {
  Bytes code(size);
  for (size_t i = 0; i < size; ++i) code[i] = static_cast<uint8_t>(seed + i * 7);
  return code;
}

// Writes addresses the way the log lines and dumps do: lower case after 0x, without leading zeros.
std::string hex(uint32_t v) {
  char buf[16];
  snprintf(buf, sizeof buf, "0x%x", v);
  return buf;
}

// A kernel record with a name, freed (with its device code) like the records of a program.
class Kernel {
 public:
  explicit Kernel(const char* name = "k") : k_(rtAllocKernelInfo()) {
    // The stored length counts the closing zero, so the name "k" has length 2.
    k_->setU64(KBI_NAME_LEN, strlen(name) + 1);
    k_->setPtr(KBI_NAME, strdup(name));
  }
  // The record goes through rtFreeKernelInfos, which takes a list and a count, so a list of one is
  // made on the heap. It is handed over with the record and not touched again here. This call also
  // releases the device code, which is why tests look at the registry after a scope ends.
  ~Kernel() {
    auto** list = static_cast<_kernel_build_info**>(malloc(sizeof(_kernel_build_info*)));
    list[0] = k_;
    rtFreeKernelInfos(0, list, 1);
  }
  // A copy would hold the same record, and the second destructor would free it again.
  Kernel(const Kernel&) = delete;
  Kernel& operator=(const Kernel&) = delete;
  operator _kernel_build_info*() { return k_; }
  cl_int upload(const Bytes& code) {
    return ozCopyKernelToDevice(0, k_, code.data(), static_cast<uint32_t>(code.size()));
  }
  OzDevMem* inst() const { return k_->devCodeInst(); }
  uint32_t pa() const { return ozKnlInstDeviceAddr(k_); }
  // Reads n bytes of the block through its address as ordinary memory, so n must not be larger
  // than the block. Without an address the result is empty.
  Bytes held(size_t n) const {
    const auto* p = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(ozDevMemGetVa(inst())));
    return p ? Bytes(p, p + n) : Bytes();
  }

 private:
  _kernel_build_info* k_;
};

// Counts calls of one kind since the list was last cleared, so tests clear it just before the step
// they measure.
size_t engineCalls(const std::string& op) {
  size_t n = 0;
  for (const OzEngineCall& c : ozEngineCalls()) n += c.op == op;
  return n;
}

// Notes the number of live device memory blocks and clears the recorded engine calls before each
// test. Tests then check three things against each other: the instance a record holds, the
// registry with its counts, and the blocks the engine has really given out.
class KernelUpload : public ::testing::Test {
 protected:
  void SetUp() override {
    ozTestEnsureRuntime();
    ASSERT_NE(pCLGbl, nullptr);
    mems_ = ozEngineLiveMems();
    ozEngineClearCalls();
  }
  // Switches sharing for the uploads and releases that follow; instances that exist already are
  // not changed. Tests that do not call it expect a private block for each upload.
  void dedup(bool on) { ozCfgSetU32(CFG_KEY_KERNEL_INSTANCE_DEDUP, on ? 1 : 0); }
  // A view of the live list and not a copy. Entries stand in the order they were added, and it is
  // read without a lock, so no other thread may be uploading meanwhile.
  const std::vector<knl_inst_info>& registry() const { return pCLGbl->knl_inst_list; }
  // Device memory blocks made since the test began and not yet freed.
  long newMems() const { return static_cast<long>(ozEngineLiveMems()) - static_cast<long>(mems_); }

 private:
  size_t mems_ = 0;
};

// ---- Size limit ------------------------------------------------------------------------------

TEST_F(KernelUpload, SizeLimitIsInKiBAndAnEqualSizePasses) {
  struct Case {
    uint32_t limit_kb;
    size_t size;
    cl_int result;
  } cases[] = {
      {4, 4096, CL_SUCCESS},
      {4, 4097, CL_KERNEL_SIZE_OVER_LIMIT_ZRV},
      {0, 300000, CL_SUCCESS},  // 0 means no limit
      // 0x400001 KiB wraps to 1 KiB in 32 bits; the real limit is far above the code.
      {0x400001, 2000, CL_SUCCESS},
  };
  // The limit includes its own value: 4 KiB is 4096 bytes, which pass, and 4097 fail. In the last
  // case a 32-bit product would come out as 1024, and the 2000 bytes would be refused by mistake.
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.limit_kb << " KiB, " << c.size << " bytes");
    ozCfgSetU32(CFG_KEY_KERNEL_SIZE_LIMIT_KB, c.limit_kb);
    Kernel k("big");
    EXPECT_EQ(k.upload(codeOf(c.size)), c.result);
    EXPECT_EQ(k.inst() != nullptr, c.result == CL_SUCCESS);
  }
}

TEST_F(KernelUpload, OverTheLimitLeavesTheRecordAsItWas) {
  ozCfgSetU32(CFG_KEY_KERNEL_SIZE_LIMIT_KB, 4);
  Kernel k("big");
  ASSERT_EQ(k.upload(codeOf(100)), CL_SUCCESS);
  OzDevMem* first = k.inst();
  // Cleared after the first upload, so the check for no calls at the end speaks of the refused one
  // alone.
  ozEngineClearCalls();
  LogCapture log(RT_LOG_MASK_ERROR);
  EXPECT_EQ(k.upload(codeOf(4097)), CL_KERNEL_SIZE_OVER_LIMIT_ZRV);
  EXPECT_EQ(log.texts(), std::vector<std::string>{
                             "[RT_ERROR][ozCopyKernelToDevice] [AssignMem] kernel[big] size(4097) is "
                             "bigger then kernel size warning limit(4096)!\n"});
  // The size is checked before the old instance is released, so the record keeps its first block
  // and its size of 100. An allocation failure is different: there the old block is already gone.
  EXPECT_EQ(k.inst(), first);
  EXPECT_EQ(static_cast<_kernel_build_info*>(k)->devCodeSize(), 100u);
  EXPECT_TRUE(ozEngineCalls().empty());
}

// ---- Code blocks -----------------------------------------------------------------------------

TEST_F(KernelUpload, CodeBlocksRoundUpTo32BytesAndHoldTheCode) {
  // Block is the size rounded up to a multiple of 32: 100 becomes 128, 96 is a multiple already,
  // and 1 takes a full 32.
  struct Case {
    size_t size;
    uint32_t block;
  } cases[] = {{100, 128}, {96, 96}, {1, 32}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    Kernel k("blk");
    const Bytes code = codeOf(c.size, 3);
    // Cleared inside the loop, because the previous kernel's upload and release have added calls
    // of their own.
    ozEngineClearCalls();
    LogCapture log(RT_LOG_MASK_INFO);
    ASSERT_EQ(k.upload(code), CL_SUCCESS);
    EXPECT_EQ(ozDevMemGetSize(k.inst()), c.block);
    EXPECT_EQ(k.held(c.size), code);
    // The record keeps the true code size, while the block reports the rounded one.
    EXPECT_EQ(static_cast<_kernel_build_info*>(k)->devCodeSize(), c.size);
    EXPECT_NE(k.pa(), 0u);
    // Kernel-code memory: engine flags 8, alignment 128.
    const std::vector<OzEngineCall> calls = ozEngineCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].op, "allocMem");
    EXPECT_EQ(calls[0].args, std::to_string(c.block) + ", 128, 8");
    EXPECT_TRUE(log.has("[RT_INFO] [AssignMem][instr_base][blk] Dram addr = " + hex(k.pa()) +
                        ", size = " + std::to_string(c.size) + "\n"))
        << log.dump();
  }
  EXPECT_EQ(newMems(), 0);
}

TEST_F(KernelUpload, TcmFallsBackToOrdinaryMemoryOnce) {
  const Bytes code = codeOf(64);
  // Creating the block directly bypasses both the kernel record and the registry, so the test has
  // to free it itself.
  OzDevMem* tcm = _ozDeviceKnlInstCreate(DEV_MEM_TYPE_TCM, code.data(), 64);
  ASSERT_NE(tcm, nullptr);
  EXPECT_EQ(tcm->flags, OZ_DEVMEM_FLAGS_TCM);
  ozDevMemFree(0, tcm);

  ozEngineClearCalls();
  // The failure hits the next allocation alone: the TCM try fails and the second try, for ordinary
  // memory, succeeds. That gives two calls and a block with flags 0.
  ozEngineFailNext("allocMem", 12, "no TCM left");
  OzDevMem* fallback = _ozDeviceKnlInstCreate(DEV_MEM_TYPE_TCM, code.data(), 64);
  ASSERT_NE(fallback, nullptr);
  EXPECT_EQ(fallback->flags, 0u);
  EXPECT_EQ(engineCalls("allocMem"), 2u);
  ozDevMemFree(0, fallback);

  // Ordinary memory is not tried twice.
  ozEngineClearCalls();
  ozEngineFailNext("allocMem", 12, "no memory");
  EXPECT_EQ(_ozDeviceKnlInstCreate(DEV_MEM_TYPE_NORMAL, code.data(), 64), nullptr);
  EXPECT_EQ(engineCalls("allocMem"), 1u);
  EXPECT_EQ(newMems(), 0);
}

// ---- De-duplication ---------------------------------------------------------------------------

TEST_F(KernelUpload, IdenticalCodeSharesOneInstanceUntilTheLastRelease) {
  dedup(true);
  const Bytes abc = {'a', 'b', 'c'};
  LogCapture log(RT_LOG_MASK_INFO);
  // Made with new so that the test decides when each kernel ends and can look at the log between
  // the two releases.
  auto* a = new Kernel("a");
  auto* b = new Kernel("b");
  ASSERT_EQ(a->upload(abc), CL_SUCCESS);
  ASSERT_EQ(b->upload(abc), CL_SUCCESS);
  EXPECT_EQ(a->inst(), b->inst());
  ASSERT_EQ(registry().size(), 1u);
  EXPECT_EQ(registry()[0].inst, a->inst());
  EXPECT_EQ(registry()[0].ref_cnt, 2u);
  EXPECT_EQ(ozKnlDigestText(registry()[0].md5), kAbcDigest);
  // Two kernels, one block: the second upload raised the count and asked for no memory.
  EXPECT_EQ(newMems(), 1);
  // Kept as text, because the address is needed in the expected lines after the kernel it came
  // from has been deleted.
  const std::string addr = hex(a->pa());
  EXPECT_TRUE(log.has("[RT_INFO] Create new kernel(md5=" + std::string(kAbcDigest) + ", addr=" + addr +
                      ", size=3), set reference_count = 1\n"))
      << log.dump();
  EXPECT_TRUE(log.has("[RT_INFO] Duplicated kernel, skip create(md5=" + std::string(kAbcDigest) +
                      ", addr=" + addr + ", size=3), set reference_count + 1\n"))
      << log.dump();

  log.clear();
  delete a;
  ASSERT_EQ(registry().size(), 1u);
  EXPECT_EQ(registry()[0].ref_cnt, 1u);
  EXPECT_EQ(newMems(), 1);
  // The line shows the count before it is lowered: 2 for the first release and 1 for the last,
  // which is the one that frees the block.
  EXPECT_EQ(log.texts(), (std::vector<std::string>{
                             "[RT_INFO] Kernel md5=" + std::string(kAbcDigest) + ", addr=" + addr +
                                 ", reference_count=2\n",
                             "[RT_INFO] Kernel reference_count > 1, set reference_count - 1\n"}));
  log.clear();
  delete b;
  EXPECT_TRUE(registry().empty());
  EXPECT_EQ(newMems(), 0);
  EXPECT_EQ(log.texts(), (std::vector<std::string>{
                             "[RT_INFO] Kernel md5=" + std::string(kAbcDigest) + ", addr=" + addr +
                                 ", reference_count=1\n",
                             "[RT_INFO] Kernel reference_count = 1, OK to free kernel\n"}));
}

TEST_F(KernelUpload, OneDifferingByteGivesTwoInstances) {
  dedup(true);
  Bytes code = codeOf(200);
  Kernel a("a"), b("b");
  ASSERT_EQ(a.upload(code), CL_SUCCESS);
  // One bit of the last byte changes, so a digest that stopped short of the end would wrongly
  // treat the two codes as equal.
  code[199] ^= 1;
  ASSERT_EQ(b.upload(code), CL_SUCCESS);
  EXPECT_NE(a.inst(), b.inst());
  ASSERT_EQ(registry().size(), 2u);
  EXPECT_EQ(registry()[0].ref_cnt, 1u);
  EXPECT_EQ(registry()[1].ref_cnt, 1u);
  EXPECT_EQ(b.held(200), code);
}

TEST_F(KernelUpload, WithoutDedupEveryUploadMakesItsOwnBlock) {
  const Bytes code = codeOf(64);
  // Outlives the kernels in the block below, so it also catches the lines their destructors cause.
  LogCapture log(RT_LOG_MASK_INFO);
  {
    Kernel a("a"), b("b");
    ASSERT_EQ(a.upload(code), CL_SUCCESS);
    ASSERT_EQ(b.upload(code), CL_SUCCESS);
    EXPECT_NE(a.inst(), b.inst());
    EXPECT_TRUE(registry().empty());
    EXPECT_EQ(newMems(), 2);
    // One line per upload, and one per release further down: with the setting off each kernel
    // makes and frees its own block.
    EXPECT_EQ(log.count("[RT_INFO] Setting not to prevent duplicate kernel, need to create new kernel\n"), 2u);
  }
  EXPECT_EQ(log.count("[RT_INFO] Setting not to prevent duplicate kernel, OK to free kernel \n"), 2u);
  EXPECT_EQ(newMems(), 0);
}

TEST_F(KernelUpload, UploadingAgainReplacesOrKeepsTheSharedBlock) {
  dedup(true);
  const Bytes code = codeOf(80);
  {
    // Sole owner: the first block goes, a new one comes with count 1.
    Kernel a("a");
    ASSERT_EQ(a.upload(code), CL_SUCCESS);
    // Kept as a number, because the block it belongs to is freed by the next upload.
    const uint32_t first = a.pa();
    ozEngineClearCalls();
    ASSERT_EQ(a.upload(code), CL_SUCCESS);
    EXPECT_EQ(engineCalls("freeMem"), 1u);
    EXPECT_EQ(engineCalls("allocMem"), 1u);
    // The old instance is released before the registry is searched. As sole owner the kernel takes
    // its entry away with it, finds no match for the same code and gets a new block.
    EXPECT_NE(a.pa(), first);
    ASSERT_EQ(registry().size(), 1u);
    EXPECT_EQ(registry()[0].ref_cnt, 1u);
    EXPECT_EQ(newMems(), 1);
  }
  {
    // Shared: the count drops to 1 and rises back to 2; the block stays.
    Kernel a("a"), b("b");
    ASSERT_EQ(a.upload(code), CL_SUCCESS);
    ASSERT_EQ(b.upload(code), CL_SUCCESS);
    OzDevMem* shared = a.inst();
    ozEngineClearCalls();
    ASSERT_EQ(a.upload(code), CL_SUCCESS);
    // Since b still uses the block, the release just lowers the count, the search finds the entry
    // again, and the engine is not called.
    EXPECT_TRUE(ozEngineCalls().empty());
    EXPECT_EQ(a.inst(), shared);
    ASSERT_EQ(registry().size(), 1u);
    EXPECT_EQ(registry()[0].ref_cnt, 2u);
  }
  EXPECT_TRUE(registry().empty());
  EXPECT_EQ(newMems(), 0);
}

TEST_F(KernelUpload, ReleaseFollowsHowTheInstanceWasMadeWhenTheSettingChanges) {
  const Bytes code = codeOf(48);
  {
    // Made privately, released with de-duplication on: the block is still freed.
    Kernel a("a");
    ASSERT_EQ(a.upload(code), CL_SUCCESS);
    // The change comes before the closing brace, so the destructor runs with the new setting.
    dedup(true);
  }
  EXPECT_EQ(newMems(), 0);
  EXPECT_TRUE(registry().empty());
  {
    // Made through the registry, released with de-duplication off: the entry goes with its
    // last use, and the shared block is freed once.
    Kernel a("a"), b("b");
    ASSERT_EQ(a.upload(code), CL_SUCCESS);
    ASSERT_EQ(b.upload(code), CL_SUCCESS);
    dedup(false);
    ozEngineClearCalls();
    // This lowers the count from 2 to 1 and empties b's record. The entry must stay for a, and b's
    // destructor must not count down a second time.
    ozFreeExecResource(0, b);
    EXPECT_EQ(registry().size(), 1u);
    EXPECT_EQ(engineCalls("freeMem"), 0u);
  }
  EXPECT_TRUE(registry().empty());
  // Counted from the clear above: b's release freed nothing and a's destructor freed the block.
  EXPECT_EQ(engineCalls("freeMem"), 1u);
  EXPECT_EQ(newMems(), 0);
}

TEST_F(KernelUpload, DigestMatchAloneDoesNotShareCode) {
  dedup(true);
  const Bytes code = codeOf(64);
  // Entries whose digest matches the code but whose block or size does not (a collision, as far
  // as the registry can tell).
  enum Tamper { kBytes, kSize };
  for (Tamper t : {kBytes, kSize}) {
    SCOPED_TRACE(t == kBytes ? "bytes" : "size");
    // Declared inside the loop, so both are gone after a pass and the next one starts with an
    // empty registry.
    Kernel a("a"), b("b");
    ASSERT_EQ(a.upload(code), CL_SUCCESS);
    ASSERT_EQ(registry().size(), 1u);
    // Either change leaves the stored digest as it was. One alters byte 10 of the block in device
    // memory; the other makes the entry claim 65 bytes for a code of 64. To refuse the match the
    // runtime has to compare the size and the bytes too.
    if (t == kBytes)
      reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(ozDevMemGetVa(a.inst())))[10] ^= 0xFF;
    else
      pCLGbl->knl_inst_list[0].code_size += 1;
    ASSERT_EQ(b.upload(code), CL_SUCCESS);
    EXPECT_NE(b.inst(), a.inst());
    // The second kernel must get its true code and not the altered block of the first.
    EXPECT_EQ(b.held(64), code);
    ASSERT_EQ(registry().size(), 2u);
    EXPECT_EQ(registry()[0].ref_cnt, 1u);
    EXPECT_EQ(registry()[1].ref_cnt, 1u);
  }
  // Release still finds both entries after the change, so it does not depend on the code size or
  // bytes that were altered.
  EXPECT_TRUE(registry().empty());
  EXPECT_EQ(newMems(), 0);
}

// Eight threads upload the same code 50 times each, every thread into its own kernel record, so
// what they share is the registry. An upload releases the kernel's previous use first, so 400
// uploads must end in a count of 8 and not 400.
TEST_F(KernelUpload, ConcurrentUploadsOfOneCodeShareOneEntry) {
  dedup(true);
  const Bytes code = codeOf(256);
  constexpr int kThreads = 8;
  std::vector<Kernel*> kernels;
  for (int i = 0; i < kThreads; ++i) kernels.push_back(new Kernel("t"));
  std::vector<std::thread> threads;
  for (Kernel* k : kernels)
    threads.emplace_back([k, &code] {
      for (int n = 0; n < 50; ++n) EXPECT_EQ(k->upload(code), CL_SUCCESS);
    });
  // The threads must have ended before the registry is read, since the tests read it without a
  // lock.
  for (std::thread& t : threads) t.join();
  ASSERT_EQ(registry().size(), 1u);
  EXPECT_EQ(registry()[0].ref_cnt, static_cast<uint32_t>(kThreads));
  for (Kernel* k : kernels) delete k;
  EXPECT_TRUE(registry().empty());
  EXPECT_EQ(newMems(), 0);
}

// ---- Failures --------------------------------------------------------------------------------

TEST_F(KernelUpload, EngineAllocationFailureIsReportedAndRegistersNothing) {
  for (bool on : {false, true}) {
    SCOPED_TRACE(on ? "dedup on" : "dedup off");
    dedup(on);
    Kernel k("nomem");
    ASSERT_EQ(k.upload(codeOf(64)), CL_SUCCESS);  // an instance to be replaced
    LogCapture log(RT_LOG_MASK_ERROR);
    // Armed after the first upload, so it hits the replacement. By then the old instance has been
    // released, and the kernel ends with no code at all.
    ozEngineFailNext("allocMem", 12, "out of device memory");
    EXPECT_EQ(k.upload(codeOf(64, 9)), CL_OUT_OF_RESOURCES);
    // The record must not go on pointing at the released block, so the instance, the size and the
    // address are all cleared.
    EXPECT_EQ(k.inst(), nullptr);
    EXPECT_EQ(static_cast<_kernel_build_info*>(k)->devCodeSize(), 0u);
    EXPECT_EQ(k.pa(), 0u);
    EXPECT_TRUE(registry().empty());
    EXPECT_EQ(newMems(), 0);
    // The whole list is compared, in order from the engine's error up to the upload that reports
    // it, so an extra or missing error line fails the test.
    EXPECT_EQ(log.texts(), (std::vector<std::string>{
                               "[RT_ERROR][ozDevMemAlloc] masterEngine fail to allocate memory.\n",
                               "[RT_ERROR][ozDevMemAlloc] [DRV] Err 12: out of device memory\n",
                               "[RT_ERROR][_ozDeviceKnlInstCreate] ozDevMemSys2Dev return ptr fail\n",
                               "[RT_ERROR][ozCopyKernelToDevice] [AssignMem] kernel[nomem] no device "
                               "memory for its code, size(64)\n"}));
  }
}

TEST_F(KernelUpload, EngineFreeFailureStillDropsTheEntry) {
  dedup(true);
  {
    Kernel k("k");
    ASSERT_EQ(k.upload(codeOf(64)), CL_SUCCESS);
    ozEngineFailNext("freeMem", 5, "busy");
    LogCapture log(RT_LOG_MASK_ERROR);
    // Released by hand and not by the destructor, so the log and the record can be checked while
    // the kernel still exists.
    ozFreeExecResource(0, k);
    EXPECT_TRUE(log.has("[RT_ERROR][ozDevMemFree] masterEngine fail to free memory.\n")) << log.dump();
    // The record lets go of the instance although the engine refused to free it; otherwise the
    // destructor would release it a second time.
    EXPECT_EQ(k.inst(), nullptr);
  }
  EXPECT_TRUE(registry().empty());
}

TEST_F(KernelUpload, BadArgumentsAreRefused) {
  EXPECT_EQ(ozCopyKernelToDevice(0, nullptr, "x", 1), CL_INVALID_VALUE);
  Kernel k("k");
  // A null code with a size is an error. A null code of size 0, below, is accepted and means that
  // the kernel shall hold no code.
  EXPECT_EQ(ozCopyKernelToDevice(0, k, nullptr, 16), CL_INVALID_VALUE);
  EXPECT_EQ(k.inst(), nullptr);
  // No code: the held instance is released and none replaces it.
  ASSERT_EQ(k.upload(codeOf(16)), CL_SUCCESS);
  EXPECT_EQ(ozCopyKernelToDevice(0, k, nullptr, 0), CL_SUCCESS);
  EXPECT_EQ(k.inst(), nullptr);
  EXPECT_EQ(newMems(), 0);
  // Both release functions accept a null pointer and do nothing, so callers need no check of their
  // own.
  ozFreeExecResource(0, nullptr);
  _ozDeviceDuplicateKnlInstFree(0, nullptr);
}

// ---- Through the program binary reader and the device hooks ------------------------------------

TEST_F(KernelUpload, ProgramsFromOneContainerShareTheirKernelsCode) {
  dedup(true);
  ozfix::ProgramDesc desc;
  desc.kernels.resize(3);
  desc.kernels[0].name = "k0";
  desc.kernels[0].code = codeOf(100, 1);
  desc.kernels[1].name = "k1";
  desc.kernels[1].code = codeOf(100, 2);
  desc.kernels[2].name = "k2";  // same code as k0
  desc.kernels[2].code = codeOf(100, 1);
  const Bytes bin = ozfix::writeProgramBinary(desc);

  _cl_build_info* p1 = rtCreateBuildInfo();
  _cl_build_info* p2 = rtCreateBuildInfo();
  ASSERT_EQ(rt_sw_unpack_bin(0, p1, bin.data(), bin.size()), 0);
  ASSERT_EQ(rt_sw_unpack_bin(0, p2, bin.data(), bin.size()), 0);
  ASSERT_EQ(registry().size(), 2u);
  // k0 and k2 have the same code and each program holds both: 2 uses in 2 programs make 4. The
  // code of k1 is used once per program, which makes 2.
  EXPECT_EQ(registry()[0].ref_cnt, 4u);
  EXPECT_EQ(registry()[1].ref_cnt, 2u);
  EXPECT_EQ(p1->kernels[0]->devCodeInst(), p2->kernels[2]->devCodeInst());
  EXPECT_EQ(newMems(), 2);

  // Freeing the first program takes away its own uses, two and one, and leaves the blocks to the
  // second.
  rtFreeBuildInfo(0, p1);
  ASSERT_EQ(registry().size(), 2u);
  EXPECT_EQ(registry()[0].ref_cnt, 2u);
  EXPECT_EQ(registry()[1].ref_cnt, 1u);
  rtFreeBuildInfo(0, p2);
  EXPECT_TRUE(registry().empty());
  EXPECT_EQ(newMems(), 0);
}

TEST_F(KernelUpload, FailedUploadFailsTheProgramBinary) {
  dedup(true);
  ozfix::ProgramDesc desc;
  desc.kernels.resize(2);
  desc.kernels[0].name = "k0";
  desc.kernels[0].code = codeOf(64, 1);
  desc.kernels[1].name = "k1";
  desc.kernels[1].code = codeOf(64, 2);
  const Bytes bin = ozfix::writeProgramBinary(desc);
  _cl_build_info* p = rtCreateBuildInfo();
  // The first kernel is placed, the second finds no memory.
  static int allocs;
  // Reset here because a static keeps its value if the test is run again in the same process; the
  // hook captures nothing, so the counter cannot be a plain local.
  allocs = 0;
  ozEngineSetCallHook([](const OzEngineCall& call) {
    // The failure is armed from within the hook on the second allocation and hits that same call.
    // The final count of 2 also shows that the failed allocation is not tried again.
    if (call.op == "allocMem" && ++allocs == 2) ozEngineFailNext("allocMem", 12, "out of device memory");
  });
  EXPECT_EQ(rt_sw_unpack_bin(0, p, bin.data(), bin.size()), CL_OUT_OF_RESOURCES);  // not an invalid binary
  // The hook would otherwise stay in place for the tests that follow.
  ozEngineSetCallHook(nullptr);
  EXPECT_EQ(allocs, 2);
  // The program keeps no kernel, not even the first one, whose code had already been placed; its
  // registry entry and block are undone as well.
  EXPECT_EQ(p->kernel_count, 0u);
  EXPECT_TRUE(registry().empty());
  EXPECT_EQ(newMems(), 0);
  rtFreeBuildInfo(0, p);
}

TEST_F(KernelUpload, DeviceHookUploadsUnderTheRecordMutex) {
  Kernel k("hooked");
  const Bytes code = codeOf(40);
  EXPECT_EQ(rtSetupDeviceKernelInst(0, k, code.data(), 40), CL_SUCCESS);
  EXPECT_EQ(k.held(40), code);
  // Taking the lock without waiting shows that the hook gave it back. It is unlocked again at
  // once, so the release below does not meet a held mutex.
  EXPECT_EQ(pthread_mutex_trylock(static_cast<_kernel_build_info*>(k)->mutex()), 0);
  pthread_mutex_unlock(static_cast<_kernel_build_info*>(k)->mutex());
  rtFreeKnlDeviceResource(0, k);
  EXPECT_EQ(k.inst(), nullptr);
  EXPECT_EQ(newMems(), 0);
}

// ---- Dumps -----------------------------------------------------------------------------------

TEST_F(KernelUpload, DumpLinesCarryTheInstanceAddress) {
  Kernel k("dumped");
  ASSERT_EQ(k.upload(codeOf(32)), CL_SUCCESS);
  const std::string addr = hex(k.pa());
  static_cast<_kernel_build_info*>(k)->setU32(KBI_TOOLCHAIN, RT_TOOLCHAIN_OPENCL_C);
  ozCfgSetU32(CFG_KEY_DUMP_KERNEL_ASM, 1);
  // Opened just before the two dumps, since they print to standard output and not to the log.
  testing::internal::CaptureStdout();
  ozPrintCiShaderCodeStrWithKnlID(k, 7, nullptr);
  EXPECT_EQ(zrvVpuCopyKernel(k, 8), CL_SUCCESS);
  // The ids 7 and 8 differ so that each line can be told apart, while both must show the one
  // address of this kernel's block.
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Dump kernel (kid=7, addr=" + addr + ") str\nDump kernel (kid=8, addr=" + addr + ") asm\n");
}

}  // namespace
