// L1 address resolution: static placement by order, argument sets, each launch's own memory with
// preloading of the next launch, the L1 peak and usage text, and the address getters.
#include <stdint.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gopt_graph.h"
#include "log_capture.h"

namespace {

// Sizes are bytes except privateLane, which counts in steps of the fixed 64 that kernel() passes
// last: a privateLane of 2 becomes 128 bytes of private memory and 4 becomes 256. The defaults ask
// for no memory at all, so a test names only the parts it measures; argument table and private
// memory are preloaded unless it says otherwise.
struct KernelSpec {
  uint64_t cpool = 0;
  uint64_t local = 0;
  bool localPreload = false;
  uint64_t argTable = 0;
  bool argPreload = true;
  uint64_t privateLane = 0;
  bool privatePreload = true;
  uint64_t stack = 0;
};

class Resolve {
 public:
  // The default L1 is 0x80000 bytes, or 524288, and the usage and offset figures expected below
  // are worked out from it. threads caps how many argument sets a launch gets, so the default of 1
  // gives each launch a single set.
  explicit Resolve(uint32_t threads = 1, uint32_t mask = 0, uint32_t l1 = 0x80000) {
    cfg_.logMask = mask;
    s_ = std::make_unique<gopt::Scheduler>(cfg_);
    s_->setupInfo(goptTestInfo(l1, threads));
  }
  gopt::Scheduler& s() { return *s_; }

  // The key byte makes two kernels' keys differ and shows up as the first two hex digits of the
  // constant pool's name. The id 0x100 + k has to agree with the one launch() puts in its command
  // info. The assertions are fatal only to this helper: a failure returns from here and the test
  // goes on.
  void kernel(int k, const std::string& name, const KernelSpec& sp, uint8_t keyByte = 0) {
    uint8_t key[16] = {keyByte};
    ASSERT_EQ(s_->createKernel(goptFakeKernel(k), name, 0x100 + k, key), gopt::GOPT_SUCCESS);
    ASSERT_EQ(s_->setKernelMemSize(goptFakeKernel(k), sp.cpool, sp.local, sp.local, sp.localPreload, sp.argTable,
                                   sp.argPreload, sp.privateLane, sp.privatePreload, sp.stack, 64),
              gopt::GOPT_SUCCESS);
  }
  // A 1-D launch with the given number of work groups.
  gopt::NDR& launch(int k, const std::string& name, uint64_t groups, uint32_t instance = 1,
                    std::vector<uint64_t> localArgs = {}) {
    // Arguments are set on the kernel before the launch is added, because the launch takes them
    // from there. The checks here are EXPECT, since ASSERT cannot be used in a function that
    // returns a value.
    for (size_t i = 0; i < localArgs.size(); ++i)
      EXPECT_EQ(s_->setKernelArg(goptFakeKernel(k), "l" + std::to_string(i), gopt::MEM_LOCAL, localArgs[i], ""),
                gopt::GOPT_SUCCESS);
    const uint64_t gws = groups * 4, lws = 4;
    // The event is made from the command's index, so goptFakeEvent(i) belongs to command i. life()
    // depends on this, and copy() numbers its events the same way.
    const uint64_t n = s_->commands().size();
    EXPECT_EQ(s_->addNdr(goptFakeEvent(n), name, goptFakeKernel(k), 1, nullptr, &gws, &lws,
                         gopt::CmdInfo::make(instance, 0x100 + k, true, false, false), 0, nullptr),
              gopt::GOPT_SUCCESS);
    // The command list holds pointers, so the reference still points to this launch after later
    // launches or copies make the list grow. The cast holds because the last command added is the
    // launch just made.
    return static_cast<gopt::NDR&>(*s_->commands().back());
  }
  void copy(const std::string& name, std::vector<std::string> src, std::vector<std::string> dst) {
    const uint64_t n = s_->commands().size();
    ASSERT_EQ(s_->addCopyBuffer(goptFakeEvent(n), name, src, dst, gopt::CmdInfo::make(50 + n, 0, false, false, false),
                                0, nullptr),
              gopt::GOPT_SUCCESS);
  }
  gopt::ErrorCode resolve(uint32_t order = 0) {
    gopt::Option o;
    o.l1AllocOrder = order;
    gopt::SystemCmdInfo none;
    // Through the pipeline, so the buffer kinds and the allocator reset come first.
    return s_->schedule(o, none);
  }
  // Calls the address step alone, so a test can read the usage text and see this step's own error
  // code. The buffer kinds must be set first, which resolve() leaves to the pipeline.
  gopt::ErrorCode resolveOnly(std::string& text) {
    EXPECT_EQ(s_->setL1StaticMemBufferType(), gopt::GOPT_SUCCESS);
    return s_->resolveBaseAddresses(text);
  }
  // The name must be registered, since the result of find is used without a check. For a
  // sub-buffer this gives the parent's offset, without the sub-buffer's own offset inside it.
  uint32_t offset(const std::string& name) { return s_->buffers().find(name)->offset; }
  // The buffer's use starts and ends at the commands of these indexes.
  void life(const std::string& buffer, uint64_t start, uint64_t end) {
    // The indexes count commands in the order they were added, so the launches or copies concerned
    // should be added before their buffer's life is given.
    cl_event s = goptFakeEvent(start), e = goptFakeEvent(end);
    ASSERT_EQ(s_->addBufferLifeCycles(buffer, &s, &e, 1, 1), gopt::GOPT_SUCCESS);
  }

 private:
  // The configuration is declared before the scheduler, so it is built first and destroyed last.
  gopt::Config cfg_;
  std::unique_ptr<gopt::Scheduler> s_;
};

// Keeps the order of the log and matches only at the start of a line's text. An empty prefix
// matches every line, which is how a test gets the whole log.
std::vector<std::string> logTexts(const LogCapture& cap, const std::string& prefix) {
  std::vector<std::string> out;
  for (const OzLogLine& l : cap.lines())
    if (l.text.compare(0, prefix.size(), prefix) == 0) out.push_back(l.text);
  return out;
}

// Usage is reported per launch, so with copies alone there is no text, not even the header. The
// peak then stays at zero use with all of L1 free, although a system buffer of 4096 bytes is
// registered and dst is placed.
TEST(AddressResolution, CopiesOnlyLeaveThePeakEmptyAndStillTraceEachCopy) {
  Resolve r(1, gopt::kLogMaskGoptDebug);
  ASSERT_EQ(r.s().addSystemBuffer(0, "SYS", gopt::BUFFER_L1, 4096, true, true, 0), gopt::GOPT_SUCCESS);
  ASSERT_EQ(r.s().addMemBuffer("src", gopt::BUFFER_DRAM, 256, 16, "", 0, true, true, 1), gopt::GOPT_SUCCESS);
  ASSERT_EQ(r.s().addMemBuffer("dst", gopt::BUFFER_L1, 256, 16, "", 0, true, true, 2), gopt::GOPT_SUCCESS);
  r.copy("cp", {"src"}, {"dst"});
  LogCapture cap;
  std::string text;
  ASSERT_EQ(r.resolveOnly(text), gopt::GOPT_SUCCESS);
  EXPECT_EQ(text, "");
  const gopt::L1Peak& p = r.s().getL1PeakInfo();
  EXPECT_EQ(p.other, 0u);
  EXPECT_EQ(p.named, 0u);
  EXPECT_EQ(p.system, 0u);
  EXPECT_EQ(p.free, 0x80000u);
  // Order 0 places from the back; the copy trace shows the L1 address.
  EXPECT_EQ(r.offset("dst"), 0x80000u - 256);
  // The address in the trace is 0x80000 - 0x100 = 0x7ff00, the same offset that was checked on the
  // buffer.
  EXPECT_EQ(logTexts(cap, "[GOPT_DBG] cp:"),
            std::vector<std::string>{"[GOPT_DBG] cp: Src dram=src; Dst L1=dst, addr=0x7ff00, size=256;\n"});
  EXPECT_EQ(logTexts(cap, "[GOPT_DBG] L1 Status"), std::vector<std::string>{"[GOPT_DBG] L1 Status: EnqueueCmd id=0\n"});
}

TEST(AddressResolution, OneLaunchGetsItsOwnMemoryAndOneUsageRow) {
  Resolve r;
  r.kernel(0, "k", {.cpool = 0, .local = 64, .localPreload = false, .argTable = 128, .argPreload = true,
                    .privateLane = 2, .privatePreload = true, .stack = 32});
  // Instance id 0x10005 is 65541. Ids from 65536 on are printed as the low 16 bits followed by the
  // full value, hence 5(65541) in the usage row.
  gopt::NDR& n = r.launch(0, "k:n", 1, 0x10005, {16});
  std::string text;
  ASSERT_EQ(r.resolveOnly(text), gopt::GOPT_SUCCESS);
  ASSERT_EQ(n.argSetCount, 1u);
  ASSERT_EQ(n.addrs.size(), 1u);
  // Preloaded first, from the front: argument table at 0, private memory (256-aligned) at 256;
  // then the launch's own: local memory, stack and the local argument in the gap.
  EXPECT_EQ(n.addrs[0].argTable, 0u);
  EXPECT_EQ(n.addrs[0].privateMem, 256u);
  EXPECT_EQ(n.addrs[0].localMem, 128u);
  EXPECT_EQ(n.addrs[0].stack, 192u);
  ASSERT_EQ(n.localArgAddrs.size(), 1u);
  // The gap between the argument table's end at 128 and the private memory at 256 is filled in
  // turn: local memory 128 to 192, stack 192 to 224, local argument 224 to 240.
  EXPECT_EQ(n.localArgAddrs[0], std::vector<uint32_t>{224});
  EXPECT_EQ(n.kernel.privateTotal, 128u);
  // The sum is 368, leaving 523920 bytes free. The 16 bytes from 240 to 256, lost to the private
  // memory's alignment, count as free and not as used.
  const uint64_t named = 128 + 128 + 64 + 32 + 16;
  EXPECT_EQ(text, "instance id, ndr name, kernel, free, user=0, system=0\n5(65541), k:n, " + std::to_string(named) +
                      ", " + std::to_string(0x80000 - named) + "\n");
  const gopt::L1Peak& p = r.s().getL1PeakInfo();
  EXPECT_EQ(p.named, named);
  EXPECT_EQ(p.free, 0x80000 - named);
  // Everything of the launch is given back at its end.
  EXPECT_EQ(r.s().l1Alloc().useMap().size(), 0u);
  EXPECT_EQ(r.s().l1Alloc().freeList().freeBytes(), 0x80000u);
}

TEST(AddressResolution, StaticBuffersByRegistrationOrder) {
  // Order 1 places from the front, order 0 from the back, and 2 stands for a value that is not
  // known.
  for (uint32_t order : {0u, 1u, 2u}) {
    Resolve r;
    ASSERT_EQ(r.s().addMemBuffer("A", gopt::BUFFER_L1, 64, 16, "", 0, true, true, 1), gopt::GOPT_SUCCESS);
    ASSERT_EQ(r.s().addMemBuffer("B", gopt::BUFFER_L1, 40, 32, "", 0, true, true, 2), gopt::GOPT_SUCCESS);
    ASSERT_EQ(r.s().addMemBuffer("Bs", gopt::BUFFER_L1_SUB, 8, 16, "B", 16, true, true, 3), gopt::GOPT_SUCCESS);
    r.kernel(0, "k", {});
    r.launch(0, "k:n", 1);
    // Both buffers live at the same launch, so they may not share addresses and the second has to
    // go beside the first.
    r.life("A", 0, 0);
    r.life("B", 0, 0);
    testing::internal::CaptureStdout();
    ASSERT_EQ(r.resolve(order), gopt::GOPT_SUCCESS);
    const std::string out = testing::internal::GetCapturedStdout();
    if (order == 1) {
      EXPECT_EQ(r.offset("A"), 0u);
      // A ends at 64, which already suits B's alignment of 32, so no bytes are reserved in front
      // of B.
      EXPECT_EQ(r.offset("B"), 64u);
      EXPECT_EQ(r.s().l1Alloc().useMap().find("B")->frontReserve, 0u);
      EXPECT_EQ(out, "");
    } else {
      // The most recently registered first, at the highest fitting offset, slack kept behind.
      EXPECT_EQ(r.offset("B"), 0x80000u - 64);
      // B needs 40 bytes at a multiple of 32. The highest such offset is 64 below the end, which
      // leaves 64 - 40 = 24 bytes behind it; A's 64 bytes then go directly below, at 128 from the
      // end.
      EXPECT_EQ(r.s().l1Alloc().useMap().find("B")->backReserve, 24u);
      EXPECT_EQ(r.offset("A"), 0x80000u - 128);
      EXPECT_EQ(out.empty(), order == 0) << "an unknown order is taken as 0 with a warning: " << out;
    }
    EXPECT_EQ(r.offset("Bs"), r.offset("B")) << "a sub-buffer's offset is its parent's";
    uint32_t got = 0;
    ASSERT_EQ(r.s().getL1BufferAddr("Bs", got), gopt::GOPT_SUCCESS);
    EXPECT_EQ(got, r.offset("B"));
    EXPECT_EQ(gopt::checkL1Alloc(r.s().l1Alloc()), "");
  }
}

// Kernel a is created first but b is launched first, and b's pool gets offset 0 with a's behind it
// at 32. The order that counts is therefore that of the launches. The pools start at the front
// although order 0 places ordinary buffers from the back.
TEST(AddressResolution, ConstantPoolsArePlacedInRegistrationOrder) {
  Resolve r;
  r.kernel(0, "a", {.cpool = 48}, 1);
  r.kernel(1, "b", {.cpool = 32}, 2);
  r.launch(1, "b:n", 1);
  r.launch(0, "a:n", 1);
  ASSERT_EQ(r.resolve(), gopt::GOPT_SUCCESS);
  EXPECT_EQ(r.offset("b_02000000000000000000000000000000_cpool"), 0u);
  EXPECT_EQ(r.offset("a_01000000000000000000000000000000_cpool"), 32u);
}

// The number of sets is the smaller of work groups and threads, with zero threads taken as one: 10
// groups on 4 threads give 4 sets, 3 groups give 3.
TEST(AddressResolution, ArgumentSetsFollowWorkGroupsUpToTheThreads) {
  struct Case {
    uint32_t threads;
    uint64_t groups;
    uint32_t sets;
  } cases[] = {{4, 10, 4}, {4, 3, 3}, {1, 10, 1}, {0, 10, 1} /* no threads configured: still one set */};
  for (const Case& c : cases) {
    Resolve r(c.threads);
    r.kernel(0, "k", {.argTable = 32, .privateLane = 1});
    gopt::NDR& n = r.launch(0, "k:n", c.groups);
    uint64_t index = 0;
    bool pingPong = false;
    std::vector<std::string> names;
    ASSERT_EQ(r.s().allocateNeedPreloadNonSharedMemory(index, names, pingPong), gopt::GOPT_SUCCESS);
    EXPECT_EQ(n.argSetCount, c.sets);
    // The index moves past the launch just handled and the flag flips, so that the next call goes
    // on with the next launch from the other end of L1.
    EXPECT_EQ(index, 1u);
    EXPECT_TRUE(pingPong);
    std::vector<std::string> want;
    for (uint32_t t = 0; t < c.sets; ++t) {
      want.push_back("k:n:k:arg_table_" + std::to_string(t));
      want.push_back("k:n:k:pmem_" + std::to_string(t));
    }
    EXPECT_EQ(names, want);
  }
}

// Local memory that is preloaded is joined to the argument table: 64 + 128 = 192 bytes under the
// table's name, and the separate local size drops to 0. The sizes belong to the kernel, so a
// second fold would add the 64 bytes again.
TEST(AddressResolution, PreloadedLocalMemoryTravelsInTheArgumentTable) {
  Resolve r(1, gopt::kLogMaskGoptDebug);
  r.kernel(0, "k", {.local = 64, .localPreload = true, .argTable = 128});
  gopt::NDR& a = r.launch(0, "k:a", 1);
  r.launch(0, "k:b", 1);
  LogCapture cap;
  uint64_t index = 0;
  bool pingPong = false;
  std::vector<std::string> names;
  ASSERT_EQ(r.s().allocateNeedPreloadNonSharedMemory(index, names, pingPong), gopt::GOPT_SUCCESS);
  EXPECT_EQ(names, std::vector<std::string>{"k:a:k:arg_table_0"});
  EXPECT_EQ(a.kernel.argTableSize, 192u);
  EXPECT_EQ(a.kernel.secondArgTableSize, 192u);
  EXPECT_EQ(a.kernel.localSize, 0u);
  EXPECT_EQ(logTexts(cap, "[GOPT_DBG] C+I"),
            std::vector<std::string>{
                "[GOPT_DBG] C+I kernel(k)workaround, arg_table_0 is lmem_0(size=64) + arg_table_0(size=128)\n"});
  EXPECT_EQ(r.s().l1Alloc().useMap().find("k:a:k:arg_table_0")->size, 192u);
  // The next launch of the kernel finds the fold already made.
  names.clear();
  ASSERT_EQ(r.s().allocateNeedPreloadNonSharedMemory(index, names, pingPong), gopt::GOPT_SUCCESS);
  EXPECT_EQ(names, std::vector<std::string>{"k:b:k:arg_table_0"});
  EXPECT_EQ(logTexts(cap, "[GOPT_DBG] C+I").size(), 1u);
}

// Preloaded memory of neighbouring launches goes to opposite ends, so the next launch's can be
// loaded while the current one still holds its own. The table here is 16 + 48 = 64 bytes with the
// local memory folded in.
TEST(AddressResolution, ConsecutiveLaunchesPreloadFromAlternateEnds) {
  Resolve r(1, 0, 0x10000);
  r.kernel(0, "k", {.local = 16, .localPreload = true, .argTable = 48, .privateLane = 4});
  r.launch(0, "k:a", 1);
  r.copy("c", {}, {});
  r.launch(0, "k:b", 1);
  uint64_t index = 0;
  bool pingPong = false;
  std::vector<std::string> first, second;
  ASSERT_EQ(r.s().allocateNeedPreloadNonSharedMemory(index, first, pingPong), gopt::GOPT_SUCCESS);
  ASSERT_EQ(r.s().allocateNeedPreloadNonSharedMemory(index, second, pingPong), gopt::GOPT_SUCCESS);
  EXPECT_EQ(index, 3u) << "the copy is stepped over";
  EXPECT_EQ(first, (std::vector<std::string>{"k:a:k:arg_table_0", "k:a:k:pmem_0"}));
  EXPECT_EQ(second, (std::vector<std::string>{"k:b:k:pmem_0", "k:b:k:arg_table_0"}));
  const auto& use = r.s().l1Alloc().useMap();
  EXPECT_EQ(use.find("k:a:k:arg_table_0")->begin, 0u);
  EXPECT_EQ(use.find("k:a:k:pmem_0")->begin, 256u);
  EXPECT_EQ(use.find("k:b:k:pmem_0")->begin, 0x10000u - 256);
  // From the back the private memory goes first and ends flush with L1, already aligned to 256,
  // and the table sits directly below it. From the front the table goes first, which is why the
  // two name lists are in opposite order.
  EXPECT_EQ(use.find("k:b:k:arg_table_0")->begin, 0x10000u - 256 - 64);
  EXPECT_FALSE(pingPong);
}

// Each launch gives one sample, taken with the next launch's preloaded memory in place. For a that
// is 64 + 1024 = 1088 bytes, for b 1024 + 512 + 64 = 1600, and the peak is b's sample because
// 522688 is the least free.
TEST(AddressResolution, PeakIsTheSampleWithLeastFreeL1) {
  Resolve r;
  r.kernel(0, "small", {.argTable = 64});
  r.kernel(1, "big", {.argTable = 1024, .stack = 512});
  r.launch(0, "small:a", 1, 1);
  r.launch(1, "big:b", 1, 2);
  r.launch(0, "small:c", 1, 3);
  std::string text;
  ASSERT_EQ(r.resolveOnly(text), gopt::GOPT_SUCCESS);
  // Rows: a holds its table and b's preloaded one; b its table, its stack and c's table; c its own.
  EXPECT_EQ(text, "instance id, ndr name, kernel, free, user=0, system=0\n"
                  "1, small:a, 1088, 523200\n"
                  "2, big:b, 1600, 522688\n"
                  "3, small:c, 64, 524224\n");
  const gopt::L1Peak& p = r.s().getL1PeakInfo();
  EXPECT_EQ(p.named, 1600u);
  EXPECT_EQ(p.free, 522688u);
}

TEST(AddressResolution, ArgumentOffsetsIncludeTheOffsetInTheParent) {
  Resolve r;
  ASSERT_EQ(r.s().addMemBuffer("P", gopt::BUFFER_L1, 256, 16, "", 0, true, true, 1), gopt::GOPT_SUCCESS);
  ASSERT_EQ(r.s().addMemBuffer("S", gopt::BUFFER_L1_SUB, 64, 16, "P", 32, true, true, 2), gopt::GOPT_SUCCESS);
  r.kernel(0, "k", {});
  ASSERT_EQ(r.s().setKernelArg(goptFakeKernel(0), "x", gopt::MEM_FAST_GLOBAL, 64, "S"), gopt::GOPT_SUCCESS);
  gopt::NDR& n = r.launch(0, "k:n", 1);
  r.life("P", 0, 0);
  ASSERT_EQ(r.resolve(1), gopt::GOPT_SUCCESS);
  EXPECT_EQ(r.offset("P"), 0u);
  // The launch's argument holds the final address, the parent's offset 0 plus 32 inside it. The
  // sub-buffer's entry in the buffer table holds only the parent's part.
  EXPECT_EQ(n.smem.l1[0].offset, 32u);
}

TEST(AddressResolution, SubBufferParentMustBeRegistered) {
  Resolve r(1, gopt::kLogMaskError);
  // Registration accepts a parent that does not exist; the name is looked up only when addresses
  // are resolved.
  ASSERT_EQ(r.s().addMemBuffer("S", gopt::BUFFER_L1_SUB, 64, 16, "ghost", 0, true, true, 2), gopt::GOPT_SUCCESS);
  LogCapture cap;
  testing::internal::CaptureStderr();
  std::string text;
  EXPECT_EQ(r.resolveOnly(text), gopt::GOPT_INVALID_VALUE);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[GOPT_ERR] gopt/gopt_schedule:948 GOPT_INVALID_VALUE\n");
  EXPECT_EQ(logTexts(cap, "[GOPT_ERR]"),
            std::vector<std::string>{"[GOPT_ERR] resolveBaseAddresses: err = GOPT_INVALID_VALUE, set sub-buffer(S) "
                                     "fail, parent buffer(ghost) not exist!\n"});
}

// A parent that exists outside L1 fails with GOPT_INVALID_BUFFER, while a missing parent gives
// GOPT_INVALID_VALUE, so the two cases can be told apart.
TEST(AddressResolution, SubBufferOfABufferOutsideL1IsRefusedByTheAllocator) {
  Resolve r;
  ASSERT_EQ(r.s().addMemBuffer("D", gopt::BUFFER_DRAM, 256, 16, "", 0, true, true, 1), gopt::GOPT_SUCCESS);
  ASSERT_EQ(r.s().addMemBuffer("S", gopt::BUFFER_L1_SUB, 64, 16, "D", 0, true, true, 2), gopt::GOPT_SUCCESS);
  testing::internal::CaptureStderr();
  std::string text;
  EXPECT_EQ(r.resolveOnly(text), gopt::GOPT_INVALID_BUFFER);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[GOPT_ERR] gopt/gopt_schedule:956 GOPT_INVALID_BUFFER\n");
}

// The table needs 8192 bytes and L1 has 4096. The failure is passed up through three callers and
// each adds its warning, innermost first; warnings go to stdout, errors to stderr.
TEST(AddressResolution, LaunchMemoryThatDoesNotFitFailsTheMethodWithItsLines) {
  Resolve r(1, gopt::kLogMaskWarning, 0x1000);
  r.kernel(0, "k", {.argTable = 0x2000});
  r.launch(0, "k:n", 1);
  LogCapture cap;
  testing::internal::CaptureStdout();
  std::string text;
  EXPECT_EQ(r.resolveOnly(text), gopt::GOPT_L1_ALLOC_FAIL);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "[GOPT_WARN] gopt/gopt_schedule:1163 GOPT_L1_ALLOC_FAIL\n"
            "[GOPT_WARN] gopt/gopt_schedule:1097 GOPT_L1_ALLOC_FAIL\n"
            "[GOPT_WARN] gopt/gopt_schedule:975 GOPT_L1_ALLOC_FAIL\n");
  std::vector<std::string> lines = logTexts(cap, "");
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "[GOPT_WARN] fail to allocate L1 memory for k:n:k:arg_table_0, size=8192\n");
  EXPECT_EQ(lines[2], " ---- FreeList ---- \n") << "the allocator's display follows";
}

TEST(AddressResolution, GettersAnswerOnlyTheirKindsAndLeaveTheOffsetOnFailure) {
  Resolve r;
  ASSERT_EQ(r.s().addMemBuffer("D", gopt::BUFFER_DRAM, 16, 16, "", 0, 1, 1, 1), gopt::GOPT_SUCCESS);
  ASSERT_EQ(r.s().addMemBuffer("T", gopt::BUFFER_TCM, 16, 16, "", 0, 1, 1, 2), gopt::GOPT_SUCCESS);
  ASSERT_EQ(r.s().addMemBuffer("Ts", gopt::BUFFER_TCM_SUB, 8, 16, "T", 0, 1, 1, 3), gopt::GOPT_SUCCESS);
  ASSERT_EQ(r.s().addMemBuffer("L", gopt::BUFFER_L1, 16, 16, "", 0, 1, 1, 4), gopt::GOPT_SUCCESS);
  ASSERT_EQ(r.s().addSystemBuffer(0x40, "F", gopt::BUFFER_L1, 16, 1, 1, 5), gopt::GOPT_SUCCESS);
  struct Case {
    const char* name;
    bool l1, tcm;
  } cases[] = {{"D", false, false}, {"T", false, true}, {"Ts", false, true}, {"L", true, false},
               {"F", true, false},  {"none", false, false}};
  testing::internal::CaptureStderr();
  for (const Case& c : cases) {
    // The odd start value shows whether a refused call wrote to the offset. Successful calls are
    // checked only for their code, because nothing has been resolved yet.
    uint32_t off = 0xABCD;
    EXPECT_EQ(r.s().getL1BufferAddr(c.name, off), c.l1 ? gopt::GOPT_SUCCESS : gopt::GOPT_INVALID_BUFFER) << c.name;
    if (!c.l1) {
      EXPECT_EQ(off, 0xABCDu) << c.name;
    }
    off = 0xABCD;
    EXPECT_EQ(r.s().getTCMBufferAddr(c.name, off), c.tcm ? gopt::GOPT_SUCCESS : gopt::GOPT_INVALID_BUFFER) << c.name;
    if (!c.tcm) {
      EXPECT_EQ(off, 0xABCDu) << c.name;
    }
  }
  testing::internal::GetCapturedStderr();
  // A system buffer brings its address with it at registration, so the getter returns 0x40 without
  // a resolve.
  uint32_t off = 0;
  ASSERT_EQ(r.s().getL1BufferAddr("F", off), gopt::GOPT_SUCCESS);
  EXPECT_EQ(off, 0x40u);
}

}  // namespace
