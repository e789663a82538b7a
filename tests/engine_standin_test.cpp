// The engine and pattern library stand-ins: what the runtime relies on from them.
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <set>

#include <ozel_pattern_control.h>

// All five objects stay allocated until the loop has ended, so the set compares device addresses
// that are live at the same time. An address reused after a free would not count as a clash.
TEST(EngineStandIn, MemoryObjectsAreHostMemoryWithUniqueDeviceAddresses) {
  Ozel_EdmaEngine engine;
  // Taken as a baseline, so the later checks hold whatever number of objects is already live.
  size_t before = ozEngineLiveMems();
  std::set<uint32_t> iovas;
  std::vector<ikusys_mem*> mems;
  for (uint64_t size : {1ull, 4ull, 100ull, 4096ull, 70000ull}) {
    ikusys_mem* m = engine.allocMem(size, 128, 0);
    ASSERT_NE(m, nullptr);
    // The record the runtime reads: u64 host address, then u32 device address.
    uint64_t va;
    uint32_t iova;
    // Bytes 0 to 7 and 8 to 11 are copied out by position instead of by field name, so a change in
    // the order or width of these two fields fails here.
    memcpy(&va, m, 8);
    memcpy(&iova, reinterpret_cast<char*>(m) + 8, 4);
    EXPECT_EQ(va % 128, 0u);
    EXPECT_NE(iova, 0u);
    // The second member of the result is false when the address is already in the set.
    EXPECT_TRUE(iovas.insert(iova).second);
    memset(reinterpret_cast<void*>(va), 0xAB, size);  // writable through its host address
    mems.push_back(m);
  }
  EXPECT_EQ(ozEngineLiveMems(), before + 5);
  for (ikusys_mem* m : mems) EXPECT_TRUE(engine.freeMem(m));
  EXPECT_EQ(ozEngineLiveMems(), before);
  // A second free, or an object the engine never made, is refused with a code and text.
  ikusys_mem bogus{};
  // bogus lives on the test's stack, so no allocMem call returned it and the refusal has to come
  // from the engine not knowing its address.
  EXPECT_FALSE(engine.freeMem(&bogus));
  EXPECT_EQ(engine.getLastError(), OZENGINE_ERR_UNKNOWN_MEM);
  EXPECT_STREQ(engine.getErrorText(engine.getLastError()), "unknown memory object");
}

TEST(EngineStandIn, ImportAndUnimport) {
  OzelEngine engine;
  // The test itself opens nothing as descriptor 5. It only expects the number to be kept in fd and
  // a device address to be given.
  ikusys_mem* m = engine.importMem(5, 256);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->fd, 5);
  EXPECT_NE(m->iova, 0u);
  EXPECT_TRUE(engine.unimportMem(m));
  // A negative descriptor gives a null object, and the reason is left in getLastError.
  EXPECT_EQ(engine.importMem(-1, 16), nullptr);
  EXPECT_EQ(engine.getLastError(), OZENGINE_ERR_INVALID_ARG);
}

TEST(EngineStandIn, InjectedFailureTakesTheNextNamedCallOnly) {
  OzelEngine a;
  Ozel_EdmaEngine b;
  // The name is qualified with the class, so only an Ozel_EdmaEngine call can use up this failure.
  // The call on a below leaves it armed.
  ozEngineFailNext("Ozel_EdmaEngine::allocMem", 42, "no room");
  ikusys_mem* ok = a.allocMem(8, 16, 0);  // another object: not taken
  EXPECT_NE(ok, nullptr);
  EXPECT_EQ(b.allocMem(8, 16, 0), nullptr);
  EXPECT_EQ(b.getLastError(), 42);
  EXPECT_STREQ(b.getErrorText(42), "no room");
  // The failure was used up by the call before, so the same call with the same arguments now
  // succeeds.
  ikusys_mem* again = b.allocMem(8, 16, 0);
  EXPECT_NE(again, nullptr);
  // Without a class in the name, the next freeMem on either engine takes the failure, which here
  // is the one on a.
  ozEngineFailNext("freeMem", 43, "stuck");
  EXPECT_FALSE(a.freeMem(ok));
  // A refused free leaves the object live and owned by the caller, so it can be freed again.
  EXPECT_TRUE(a.freeMem(ok));
  EXPECT_TRUE(b.freeMem(again));
}

TEST(EngineStandIn, SharedSessionLivesUntilItsLastEngineLetsGo) {
  int before = ozEngineLiveSessions();
  PatternManager pm;
  auto* edma = new IPatternEngine(Ozel_EdmaEngine::NAME, &pm);
  auto* ozel = new IPatternEngine(OzelEngine::NAME, &pm);
  EXPECT_EQ(edma->getSession(), nullptr);
  ikusys_session* s = edma->setupSession(nullptr);
  ASSERT_NE(s, nullptr);
  // Passing an existing session joins it instead of making another, which is why the live count
  // rises by one for two engines.
  EXPECT_EQ(ozel->setupSession(s), s);
  EXPECT_EQ(ozel->getSession(), s);
  EXPECT_EQ(ozEngineLiveSessions(), before + 1);
  // This gives up only the hold of ozel. The session stays alive because edma still has its own.
  ozel->releaseSession();
  EXPECT_EQ(ozel->getSession(), nullptr);
  EXPECT_EQ(edma->getSession(), s);
  DeviceEngine::deleteInstance(ozel);
  DeviceEngine::deleteInstance(edma);  // drops the last hold
  EXPECT_EQ(ozEngineLiveSessions(), before);
}

TEST(PatternStandIn, VersionBuffersAndCaptureReports) {
  auto* pm = new PatternManager();
  ozPatternSetVersion("PT 2.5");
  EXPECT_EQ(pm->GetVersion(), "PT 2.5");
  PatternBufferInfo ring;
  ring.address = 0x1000;
  ring.name = "Const_Pool";
  ring.size = 1024;
  ring.kind = 2;
  pm->setPatternBufferInfo({ring});
  pm->setPatternBufferInfo({ring});  // described again: still one entry
  ASSERT_EQ(pm->bufferInfos().size(), 1u);
  EXPECT_EQ(pm->bufferInfos()[0].name, "Const_Pool");
  pm->ptSetGoldenBuffer(0x10000000);
  pm->ptSetDirtyBuffer(0x10001000);
  EXPECT_EQ(ozPatternGoldenBuffers(), std::vector<uint32_t>{0x10000000});
  EXPECT_EQ(ozPatternDirtyBuffers(), std::vector<uint32_t>{0x10001000});
  // Only binaries the manager handed out can be freed, and only once.
  char binary[16] = {};
  ozEngineClearCalls();
  ozEngineFailNext("PatternManager::ptFreePatternBinary", 9, "busy");
  // The injected failure answers this call. The next two are refused on their own account, as
  // binary is a local array and the last pointer is null.
  EXPECT_FALSE(pm->ptFreePatternBinary(binary, true));
  EXPECT_FALSE(pm->ptFreePatternBinary(binary, false));
  EXPECT_FALSE(pm->ptFreePatternBinary(nullptr, false));
  std::vector<OzEngineCall> freed = ozEngineCalls();
  // Refused calls are recorded too, so all three appear.
  ASSERT_EQ(freed.size(), 3u);
  char expected[96];
  // The address changes from run to run, so the expected text is built here. The bool argument is
  // recorded as 1.
  snprintf(expected, sizeof expected, "PatternManager::ptFreePatternBinary(%p, 1)", static_cast<void*>(binary));
  EXPECT_EQ(freed[0].text(), expected);
  EXPECT_EQ(freed[1].op, "ptFreePatternBinary");
  // Counted while pm is still alive, so deleting it must lower the number by exactly one.
  int managers = ozPatternLiveManagers();
  PatternManager::deleteInstance(pm);
  EXPECT_EQ(ozPatternLiveManagers(), managers - 1);
  // The pattern engine's memAlloc is the engine's ordinary allocation.
  PatternManager other;
  IPatternEngine engine(OzelEngine::NAME, &other);
  ozEngineClearCalls();
  ikusys_mem* m = engine.memAlloc(64, 128);
  ASSERT_NE(m, nullptr);
  EXPECT_TRUE(engine.freeMem(m));
  std::vector<OzEngineCall> calls = ozEngineCalls();
  // memAlloc is recorded first and then calls allocMem with a third argument of 0, so one
  // allocation gives two entries before the free.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].text(), "IPatternEngine(OzelEngine)::memAlloc(64, 128)");
  EXPECT_EQ(calls[1].text(), "IPatternEngine(OzelEngine)::allocMem(64, 128, 0)");
}
