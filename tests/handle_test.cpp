// The handle registry.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include "log_capture.h"
#include "rt_global.h"
#include "rt_handle.h"
#include "runtime_env.h"

namespace {
// Checks the registry that turns a record's address into a handle and keeps its type and, if
// given, a shared owner. Registered entries stay in one table that the tests share, so each test
// removes what it added; a leftover would change the totals in the expected log lines. hex prints
// a pointer as those lines do. Later tests load the table with many entries and threads, and the
// last one runs with the runtime shut down.
std::string hex(const void* p) { return android_string_format("%p", p); }

class HandleRegistry : public ::testing::Test {
 protected:
  // Registration takes a lock that fails without a running runtime, as the last test shows, so the
  // runtime must be up before each test body.
  void SetUp() override { ozTestEnsureRuntime(); }
};
}  // namespace

TEST_F(HandleRegistry, RegisterLookUpRelease) {
  int record = 0;
  LogCapture log(0x1F);
  uint64_t h = rtAllocateHandle(&record, HDL_TYPE_CONTEXT);
  EXPECT_EQ(h, reinterpret_cast<uintptr_t>(&record));
  EXPECT_EQ(rtGetObjFromHandle(h), &record);
  EXPECT_EQ(rtGetHandleType(h), HDL_TYPE_CONTEXT);
  EXPECT_TRUE(rtIsHandleValid(h));
  // Registered by plain pointer, the entry has no shared owner to hand out, though the handle
  // itself is valid.
  EXPECT_FALSE(rtGetSharedPrtFromHandle(h));
  EXPECT_EQ(rtReleaseHandle(h), 0);
  // The totals 1 and 0 hold only if the table was empty when the test began.
  EXPECT_EQ(log.texts(), (std::vector<std::string>{
                             "[RT_INFO] =>Allocate Handle[" + hex(&record) + "], total handle=1 \n",
                             "[RT_INFO] =>Free Handle[" + hex(&record) + "], remain handle=0\n"}));
}

TEST_F(HandleRegistry, DuplicateRegistrationFailsAndKeepsTheEntry) {
  int record = 0;
  uint64_t h = rtAllocateHandle(&record, HDL_TYPE_KERNEL);
  LogCapture log(0x1F);
  EXPECT_EQ(rtAllocateHandle(&record, HDL_TYPE_EVENT), RT_INVALID_HANDLE);
  // The refused call still prints the allocate line first, and its total stays at 1 because no
  // entry was added. The error line ends in 4 for a duplicate, against 1 for the failed lock in
  // the last test.
  EXPECT_EQ(log.texts(), (std::vector<std::string>{
                             "[RT_INFO] =>Allocate Handle[" + hex(&record) + "], total handle=1 \n",
                             "[RT_ERROR][_rtAllocateHandle] Create Handle Failed: (" + hex(&record) + ", 4)\n"}));
  EXPECT_EQ(rtGetHandleType(h), HDL_TYPE_KERNEL);
  rtReleaseHandle(h);
}

TEST_F(HandleRegistry, UnknownHandlesGiveEmptyAnswers) {
  LogCapture log(RT_LOG_MASK_ERROR);
  const uint64_t h = 0x1234;
  EXPECT_EQ(rtGetObjFromHandle(h), nullptr);
  EXPECT_FALSE(rtGetSharedPrtFromHandle(h));
  EXPECT_EQ(rtGetHandleType(h), HDL_TYPE_NONE);
  EXPECT_FALSE(rtIsHandleValid(h));
  // Releasing an unknown handle also returns 0, so only the log line tells it from a real release.
  EXPECT_EQ(rtReleaseHandle(h), 0);
  EXPECT_EQ(log.texts(), (std::vector<std::string>{
                             "[RT_ERROR][rtGetObjFromHandle] handle 0x1234 cannot be found.\n",
                             "[RT_ERROR][rtGetSharedPrtFromHandle] handle 0x1234 cannot be found.\n",
                             "[RT_ERROR][rtGetHandleType] handle 0x1234 cannot be found.\n",
                             "[RT_ERROR][rtIsHandleValid] HandleValid: handle 0x1234 cannot be found.\n",
                             "[RT_ERROR][rtReleaseHandle] Release a unknown handle 0x1234\n"}));
}

TEST_F(HandleRegistry, TypeZeroAndEmptyEntriesAreNotValid) {
  int record = 0;
  // The entry exists and can be found, but a type of HDL_TYPE_NONE is enough to make the handle
  // invalid.
  uint64_t h = rtAllocateHandle(&record, HDL_TYPE_NONE);
  {
    LogCapture log(RT_LOG_MASK_ERROR);
    EXPECT_FALSE(rtIsHandleValid(h));
    EXPECT_EQ(log.texts(), std::vector<std::string>{"[RT_ERROR][rtIsHandleValid] HandleValid: type unknown\n"});
  }
  rtReleaseHandle(h);

  // The NULL record with no owner, registered with no kind: both tests fail, both lines appear.
  uint64_t z = rtAllocateHandle(nullptr, HDL_TYPE_NONE);
  // The handle is the address, so a null record gets handle 0, which is a real key in the table
  // and not a failure value.
  ASSERT_EQ(z, 0u);
  LogCapture log(RT_LOG_MASK_ERROR);
  EXPECT_FALSE(rtIsHandleValid(z));
  EXPECT_EQ(log.texts(), (std::vector<std::string>{"[RT_ERROR][rtIsHandleValid] HandleValid: type unknown\n",
                                                   "[RT_ERROR][rtIsHandleValid] HandleValid: obj and sp is null\n"}));
  // Without this, the entry under key 0 would stay in the shared table for later tests.
  rtReleaseHandle(z);
}

TEST_F(HandleRegistry, SharedOwnerFreedWithItsEntry) {
  // The destructor sets the caller's flag, so the test sees the moment the object dies even though
  // the registry holds it as a void owner.
  struct Batch {
    explicit Batch(bool* f) : freed(f) {}
    ~Batch() { *freed = true; }
    bool* freed;
  };
  bool freed = false;
  std::weak_ptr<void> watch;
  uint64_t h;
  {
    auto sp = std::make_shared<Batch>(&freed);
    watch = sp;
    h = rtAllocateHandleWithSharedPrt(sp, HDL_TYPE_BATCH);
    EXPECT_EQ(h, reinterpret_cast<uintptr_t>(sp.get()));
  }
  // sp is gone by now, so the table's own reference is the one keeping the object alive.
  EXPECT_FALSE(freed);
  EXPECT_EQ(rtGetObjFromHandle(h), reinterpret_cast<void*>(h));
  {
    // The copy is confined to this block; if it lived on, the release below would not destroy the
    // object and freed would stay false.
    std::shared_ptr<void> copy = rtGetSharedPrtFromHandle(h);
    EXPECT_EQ(copy.get(), reinterpret_cast<void*>(h));
  }
  EXPECT_EQ(rtGetHandleType(h), HDL_TYPE_BATCH);
  rtReleaseHandle(h);
  EXPECT_TRUE(freed);
  EXPECT_TRUE(watch.expired());
}

TEST_F(HandleRegistry, TypedLookUp) {
  int record = 0;
  uint64_t h = rtAllocateHandle(&record, HDL_TYPE_MEM_OBJ);
  EXPECT_EQ(rtGetObjOfType(h, HDL_TYPE_MEM_OBJ), &record);
  // A handle that exists under another type gives null, the same answer as a failed look-up.
  EXPECT_EQ(rtGetObjOfType(h, HDL_TYPE_CONTEXT), nullptr);
  struct Cell {
    uint64_t handle;
  } cell{h};
  EXPECT_EQ(rtHandleOf(&cell), h);
  // A null object gives 0 and is not read. The cast is there because a bare nullptr would not tell
  // the compiler which type is meant.
  EXPECT_EQ(rtHandleOf(static_cast<Cell*>(nullptr)), 0u);
  rtReleaseHandle(h);
}

TEST_F(HandleRegistry, InitEmptiesTheTable) {
  int a = 0;
  // Left registered on purpose, as rtInitHandleLib has to drop it.
  rtAllocateHandle(&a, HDL_TYPE_SAMPLER);
  LogCapture log(RT_LOG_MASK_INFO);
  EXPECT_EQ(rtInitHandleLib(), 0);
  EXPECT_EQ(log.texts(), std::vector<std::string>{"[RT_INFO] RT Handle Init\n"});
  // The look-up below is meant to miss, and this mask keeps its error line quiet.
  LogCapture quiet(0);
  EXPECT_EQ(rtGetHandleType(reinterpret_cast<uintptr_t>(&a)), HDL_TYPE_NONE);
}

// Records a fixed stride apart (as a buffer's blocks are) share probe runs; entries released in
// any order leave every other one reachable, and the released ones gone, as the table grows.
TEST_F(HandleRegistry, StridedHandlesReleasedInAnyOrder) {
  LogCapture quiet(0);
  for (uintptr_t stride : {uintptr_t{16}, uintptr_t{512}, uintptr_t{4656}}) {
    constexpr size_t kCount = 20000;
    // These addresses are made up and point at no real records, so the test relies on the registry
    // using them as keys without reading through them.
    const uintptr_t base = uintptr_t{0x7f0000000000} + stride * 3;
    std::vector<uint64_t> handles(kCount);
    for (size_t i = 0; i < kCount; ++i) {
      handles[i] = base + i * stride;
      ASSERT_EQ(rtAllocateHandle(reinterpret_cast<void*>(handles[i]), HDL_TYPE_MEM_OBJ), handles[i]);
    }
    std::vector<uint64_t> order(handles);
    std::shuffle(order.begin(), order.end(), std::mt19937(7));
    for (size_t i = 0; i < kCount / 2; ++i) rtReleaseHandle(order[i]);
    for (size_t i = 0; i < kCount; ++i) {
      // The first 10,000 places of the shuffled order were released above, so an entry is kept
      // from that index on.
      const bool kept = i >= kCount / 2;
      ASSERT_EQ(rtGetHandleType(order[i]), kept ? HDL_TYPE_MEM_OBJ : HDL_TYPE_NONE) << stride << " " << i;
    }
    // The rest must go before the next stride, whose addresses may coincide with these and would
    // then be refused as duplicates.
    for (size_t i = kCount / 2; i < kCount; ++i) rtReleaseHandle(order[i]);
    for (uint64_t h : handles) ASSERT_FALSE(rtIsHandleValid(h));
  }
}

TEST_F(HandleRegistry, ConcurrentRegistrationFromManyThreads) {
  LogCapture quiet(0);
  constexpr int kThreads = 8, kPer = 2000;
  // Sized in full before the threads start, so the addresses used as handles do not move. Each
  // thread writes only its own row, which needs no lock.
  std::vector<std::vector<int>> records(kThreads, std::vector<int>(kPer));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPer; ++i) {
        uint64_t h = rtAllocateHandle(&records[t][i], HDL_TYPE_EVENT);
        // A failure is stored in the record as -1 and checked after the joins, which keeps test
        // assertions out of the threads.
        if (h == RT_INVALID_HANDLE || rtGetObjFromHandle(h) != &records[t][i]) records[t][i] = -1;
      }
      for (int i = 0; i < kPer; ++i) rtReleaseHandle(reinterpret_cast<uintptr_t>(&records[t][i]));
    });
  for (auto& th : threads) th.join();
  for (auto& v : records)
    for (int r : v) EXPECT_EQ(r, 0);
}

// Look-ups take no lock: while threads register and release (growing the table several times
// over), other threads look up handles that stay registered the whole time and handles that
// never are, and always get the right answer.
TEST_F(HandleRegistry, LookUpsDuringRegistrationAndRelease) {
  LogCapture quiet(0);
  constexpr int kWriters = 4, kReaders = 4, kPer = 5000, kStable = 64;
  // absent is never registered, but its elements exist alongside stable's, so no live handle can
  // share their addresses.
  std::vector<int> stable(kStable), absent(kStable);
  for (int& r : stable) ASSERT_NE(rtAllocateHandle(&r, HDL_TYPE_SAMPLER), RT_INVALID_HANDLE);
  std::atomic<bool> writing{true};
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  std::vector<std::vector<int>> churn(kWriters, std::vector<int>(kPer));
  for (int t = 0; t < kWriters; ++t)
    threads.emplace_back([&, t] {
      // Later rounds register the same addresses again, so places left by released entries are
      // used under load. At the peak the writers can hold 4 * 5000 = 20,000 entries.
      for (int round = 0; round < 3; ++round) {
        for (int& r : churn[t])
          if (rtAllocateHandle(&r, HDL_TYPE_EVENT) == RT_INVALID_HANDLE) ++wrong;
        for (int& r : churn[t])
          if (rtGetHandleType(reinterpret_cast<uintptr_t>(&r)) != HDL_TYPE_EVENT) ++wrong;
        for (int& r : churn[t]) rtReleaseHandle(reinterpret_cast<uintptr_t>(&r));
      }
    });
  for (int t = 0; t < kReaders; ++t)
    threads.emplace_back([&] {
      while (writing.load()) {
        for (int i = 0; i < kStable; ++i) {
          if (rtGetObjFromHandle(reinterpret_cast<uintptr_t>(&stable[i])) != &stable[i]) ++wrong;
          if (rtGetHandleType(reinterpret_cast<uintptr_t>(&absent[i])) != HDL_TYPE_NONE) ++wrong;
        }
      }
    });
  // The writers come first in threads and are joined first. Readers loop until writing turns
  // false, so joining them before clearing it would wait forever.
  for (int t = 0; t < kWriters; ++t) threads[t].join();
  writing = false;
  for (size_t t = kWriters; t < threads.size(); ++t) threads[t].join();
  EXPECT_EQ(wrong.load(), 0);
  for (int& r : stable) rtReleaseHandle(reinterpret_cast<uintptr_t>(&r));
  for (auto& v : churn)
    for (int& r : v) EXPECT_FALSE(rtIsHandleValid(reinterpret_cast<uintptr_t>(&r)));
}

// A plain TEST and not TEST_F, because the fixture's SetUp would start the runtime again.
TEST(HandleRegistryWithoutRuntime, LockFailureRefusesRegistration) {
  if (pRtGbl) rtRuntimeDeInit();
  LogCapture log(RT_LOG_MASK_ERROR);
  int record = 0;
  EXPECT_EQ(rtAllocateHandle(&record, HDL_TYPE_CONTEXT), RT_INVALID_HANDLE);
  // The look-up needs no lock, so it still works here, and its null answer shows that the refused
  // registration left no entry.
  EXPECT_EQ(rtGetObjFromHandle(reinterpret_cast<uintptr_t>(&record)), nullptr);
  EXPECT_TRUE(log.has("[RT_ERROR][_rtAllocateHandle] Create Handle Failed: (" + hex(&record) + ", 1)\n"))
      << log.dump();
  EXPECT_TRUE(log.contains("MUTEX_LOCK fail"));
}
