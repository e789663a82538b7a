// Kernel preload planning and preload descriptors: TCM placement, the two plans and their marks,
// deterministic ties, the code buffers, constant pools, argument tables and private memory, and
// every refusal with its lines.
#include <stdint.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gopt.h"
#include "gopt_dmagen.h"
#include "gopt_graph.h"
#include "log_capture.h"
#include "simple_alloc.h"

namespace {

// Sizes and switches of one test kernel, which Preload::kernel hands to createKernel and
// setKernelMemSize. The defaults describe a kernel with 1024 bytes of code and no constant pool,
// argument table or private memory, so a test that names just .program sees code descriptors and
// nothing else.
struct KernelSpec {
  uint64_t program = 1024;
  uint64_t cpool = 0;
  uint64_t argTable = 0;
  bool argPreload = true;
  uint64_t privateLane = 0;
  bool privatePreload = true;
  uint32_t id = 0;  // 0: one of its own
};

// Owns a Scheduler with fake kernels and launches, and offers three ways into the work: run()
// takes the whole pipeline, plan() takes the planning step by itself, and throughBuffers() or
// residentIn() set a plan by hand so that the descriptor step can be tested without the planner.
class Preload {
 public:
  explicit Preload(uint32_t itcm = 8192, uint32_t mask = 0, uint32_t threads = 1) {
    cfg_.logMask = mask;
    info_ = goptTestInfo(0x80000, threads);
    info_.itcmCapacity = itcm;
    s_ = std::make_unique<gopt::Scheduler>(cfg_);
    s_->setupInfo(info_);
  }
  gopt::Scheduler& s() { return *s_; }
  gopt::Commands& cmds() { return s_->commands(); }
  const gopt::Config& config() const { return cfg_; }
  // Returns the info held by the scheduler after setupInfo, not the info_ passed in, so that
  // allocators and generators built by the tests work from the same values as the scheduler.
  const gopt::OZEL2Info& info() const { return s_->info(); }

  // Registers a kernel object under a name; several objects may share a name.
  void kernel(const std::string& object, const std::string& name, const KernelSpec& k) {
    // The index gives the fake handle, the first key byte and the default id, so it must be
    // unique. It comes from the map's size, so each object string may be registered once per
    // Preload: a repeated one would not grow the map, and the next kernel would get the same index
    // again.
    const size_t i = kernels_.size();
    kernels_[object] = i;
    const uint8_t key[16] = {static_cast<uint8_t>(i)};
    // The default id is 0x100 plus the index, so the first kernel has id 256. That is why its
    // resident code shows up as buffer "A:256" in the allocator.
    ASSERT_EQ(s_->createKernel(goptFakeKernel(i), name, k.id ? k.id : 0x100 + static_cast<uint32_t>(i), key),
              gopt::GOPT_SUCCESS);
    ASSERT_EQ(s_->setKernelMemSize(goptFakeKernel(i), k.cpool, 0, 0, false, k.argTable, k.argPreload, k.privateLane,
                                   k.privatePreload, 0, k.program),
              gopt::GOPT_SUCCESS);
  }
  void kernel(const std::string& name, const KernelSpec& k) { kernel(name, name, k); }
  // Launches of the kernel objects named in the text, in order ("A B A C"), each with groups work groups.
  void launches(const std::string& seq, uint64_t groups = 1) {
    std::stringstream ss(seq);
    for (std::string object; ss >> object;) {
      // Read again for each launch, because addNdr has lengthened the list. Event, name and
      // command info all derive from it: the third launch gets event 2, suffix ":n2" and 3 as its
      // first command value.
      const uint64_t n = cmds().size();
      // A local size of 4 against a global size of 4 * groups gives exactly that many work groups,
      // for example 20 / 4 = 5.
      const uint64_t gws = 4 * groups, lws = 4;
      const size_t i = kernels_.at(object);
      // The text names objects, but the launch is named after the kernel. Object "A1" registered
      // under the name "A" and launched first becomes "A:n0". An object that was never registered
      // throws from at().
      const std::string name = s_->kernels().at(goptFakeKernel(i)).name + ":n" + std::to_string(n);
      ASSERT_EQ(s_->addNdr(goptFakeEvent(n), name, goptFakeKernel(i), 1, nullptr, &gws, &lws,
                           gopt::CmdInfo::make(static_cast<uint32_t>(n + 1), 0x100, true, false, false), 0, nullptr),
                gopt::GOPT_SUCCESS);
    }
  }
  // Runs the complete pipeline. With preload false the code stays in DRAM, which the data
  // descriptor tests use to keep code descriptors out of their expected strings.
  gopt::ErrorCode run(bool preload = true) {
    gopt::Option o;
    o.graphId = 6;
    o.isItcmPreload = preload;
    gopt::SystemCmdInfo none;
    return s_->schedule(o, none);
  }
  // The plan alone, on the launches as registered.
  void plan(uint64_t& ping, uint64_t& pong, std::string& chosen, bool preload = true) {
    // A fresh allocator per call, so planning starts with nothing placed. The results are the
    // marks left on the launches in cmds() and the three reference arguments.
    gopt::SimpleAlloc alloc(cfg_, s_->info());
    gopt::DescriptorGen gen(cfg_, s_->info());
    std::vector<std::string> locations;
    if (preload) locations.push_back("ITCM");
    gen.markPreLoadKernel(alloc, cmds(), locations, chosen, ping, pong);
  }
  // The cast is unchecked, so command i must be a kernel launch. A test that inserts another kind
  // of command has to finish its calls to ndr() first, since the insertion also shifts the
  // indices.
  gopt::NDR& ndr(size_t i) { return static_cast<gopt::NDR&>(*cmds().at(i)); }
  // Per launch: kernel name and R (resident), D (DRAM), ping, pong, or P (planned for the code
  // buffers, not yet given one).
  std::string flags() {
    std::string out;
    for (auto& c : cmds()) {
      if (!c->isEnqueueNdr()) continue;
      const gopt::NDR& n = static_cast<const gopt::NDR&>(*c);
      // The order of the tests matters: resident wins over the other marks, and P is what remains
      // when a launch is neither resident nor in DRAM but has no buffer. That is the state after
      // plan() and before the descriptor step chooses ping or pong.
      const char* f = n.resident ? "R" : n.codeInDram ? "D" : n.ping ? "ping" : n.pong ? "pong" : "P";
      out += (out.empty() ? "" : " ") + n.kernel.name + ":" + f;
    }
    return out;
  }
  // Marks a launch as planned for the code buffers of ITCM.
  void throughBuffers(size_t i) {
    ndr(i).codeInDram = 0;
    ndr(i).codeLocation = "ITCM";
    // Rounds up to a multiple of 32 in 64 bits: 1000 + 31 = 1031, which drops to 1024, while 1024
    // stays 1024.
    ndr(i).alignedCodeSize = (ndr(i).kernel.programSize + 31) & ~uint64_t{31};
  }
  // A resident launch needs the same location and aligned size as a buffered one; the resident
  // mark then gives it a place of its own instead of ping or pong.
  void residentIn(size_t i) {
    throughBuffers(i);
    ndr(i).resident = 1;
  }

 private:
  gopt::Config cfg_;
  gopt::OZEL2Info info_;
  std::unique_ptr<gopt::Scheduler> s_;
  std::map<std::string, size_t> kernels_;
};

// "name@address/type/size" of each descriptor of a command, joined by blanks.
std::string descs(const gopt::EnqueueCmd& c) {
  std::string out;
  for (const gopt::DmaDescriptor& d : c.dmaDescriptors) {
    // The source is checked here for each descriptor and left out of the text. In the expected
    // strings, destination type 5 goes with code in ITCM and 3 with data in TCM.
    EXPECT_EQ(d.srcType, gopt::kDmaMemDram);
    out += gopt::cat(out.empty() ? "" : " ", d.name, "@", d.dstAddress, "/", d.dstType, "/", d.size);
  }
  return out;
}

std::vector<std::string> logTexts(const LogCapture& cap, const std::string& prefix = "") {
  std::vector<std::string> out;
  for (const OzLogLine& l : cap.lines())
    if (l.text.compare(0, prefix.size(), prefix) == 0) out.push_back(l.tag + " " + l.text);
  return out;
}

// Runs the launches as the device would: a code descriptor fills the buffer at its address; a
// launch through a code buffer must find its own kernel's code there, a resident one at its place.
void expectEveryLaunchFindsItsCode(Preload& p, uint32_t pingOffset, uint32_t pongOffset) {
  // Maps a destination address to the kernel whose code was last loaded there. A later load at the
  // same address replaces the entry, just as it overwrites the buffer.
  std::map<uint32_t, std::string> held;
  for (auto& c : p.cmds()) {
    if (!c->isEnqueueNdr()) continue;
    const gopt::NDR& n = static_cast<const gopt::NDR&>(*c);
    // The launch's own descriptors are applied before its check, because they bring in the code
    // that this launch runs. Checking first would report every freshly loaded kernel as missing.
    for (const gopt::DmaDescriptor& d : n.dmaDescriptors)
      if (d.name == n.kernel.name + ":INST") held[d.dstAddress] = n.kernel.name;
    // Later launches of a resident kernel find the code its first launch placed.
    if (n.codeInDram || n.resident) continue;
    const uint32_t at = n.ping ? pingOffset : pongOffset;
    // Exactly one of the two marks must be set. With neither set, the line above would still pick
    // the pong address.
    EXPECT_EQ(n.ping + n.pong, 1) << n.fullName;
    EXPECT_EQ(held[at], n.kernel.name) << n.fullName << " runs from 0x" << gopt::hex(at);
  }
}

// ---- Plans ------------------------------------------------------------------------------------

TEST(PreloadPlan, ThreeKernelsThatFitAllStayResident) {
  // The aligned sizes are 1024 + 1024 + 2048 = 4096, half of the 8192 bytes, so no code buffers
  // are needed.
  Preload p(8192);
  p.kernel("A", {.program = 1024});
  p.kernel("B", {.program = 1000});
  p.kernel("C", {.program = 2048});
  p.launches("A B C A");
  // The value 7 is no size a plan could produce, since sizes are multiples of 32. Finding it
  // unchanged shows that the planner did not write to the arguments.
  uint64_t ping = 7, pong = 7;
  std::string chosen;
  p.plan(ping, pong, chosen);
  EXPECT_EQ(chosen, "ITCM");
  EXPECT_EQ(ping, 7u) << "the first plan stands: the caller's sizes are left";
  EXPECT_EQ(pong, 7u);
  EXPECT_EQ(p.flags(), "A:R B:R C:R A:R");
  EXPECT_EQ(p.ndr(1).alignedCodeSize, 1024u);
  EXPECT_EQ(p.ndr(0).codeLocation, "ITCM");
}

TEST(PreloadPlan, OneResidentKernelAndFourThroughTheCodeBuffers) {
  // Five kernels of 2048 bytes need 10240, so they cannot all stay in 6144. K1 to K5 are launched
  // 5, 4, 3, 2 and 1 times. Keeping K1 leaves 4096, exactly enough for two buffers of 2048;
  // keeping K2 as well would leave 2048 and is refused.
  Preload p(6144);
  for (const char* k : {"K1", "K2", "K3", "K4", "K5"}) p.kernel(k, {.program = 2048});
  const char* seq = "K1 K2 K3 K4 K5 K1 K2 K3 K4 K1 K2 K3 K1 K2 K1";
  p.launches(seq);
  uint64_t ping = 0, pong = 0;
  std::string chosen;
  p.plan(ping, pong, chosen);
  EXPECT_EQ(ping, 2048u);
  EXPECT_EQ(pong, 2048u);
  EXPECT_EQ(p.flags(), "K1:R K2:P K3:P K4:P K5:P K1:R K2:P K3:P K4:P K1:R K2:P K3:P K1:R K2:P K1:R");

  // Through the pipeline: the buffers first, the resident code after them.
  Preload q(6144);
  for (const char* k : {"K1", "K2", "K3", "K4", "K5"}) q.kernel(k, {.program = 2048});
  q.launches(seq);
  ASSERT_EQ(q.run(), gopt::GOPT_SUCCESS);
  EXPECT_EQ(q.flags(), "K1:R K2:ping K3:pong K4:ping K5:pong K1:R K2:ping K3:pong K4:ping K1:R K2:pong K3:ping K1:R "
                       "K2:pong K1:R");
  // The two buffers take 0 to 4095, so the resident code starts at 4096. Its first launch carries
  // the one descriptor that loads it.
  EXPECT_EQ(descs(q.ndr(0)), "K1:INST@4096/5/2048");
  EXPECT_EQ(descs(q.ndr(1)), "K2:INST@0/5/2048");
  EXPECT_EQ(descs(q.ndr(13)), "") << "pong still holds K2";
  // These kernels have no constant pool, argument table or private memory, so each descriptor
  // counted is a code load. K1 needs one. The other ten launches need nine, because the last K2
  // finds its code still in pong.
  size_t code = 0;
  for (auto& c : q.cmds()) code += c->dmaDescriptors.size();
  EXPECT_EQ(code, 10u);
  expectEveryLaunchFindsItsCode(q, 0, 2048);
}

TEST(PreloadPlan, CasesThatKeepCodeInDram) {
  struct Case {
    const char* what;
    uint32_t itcm;
    std::vector<uint64_t> sizes;  // kernels A, B, C, ...
    const char* seq;
    bool preload;
    const char* flags;
  } cases[] = {
      {"two kernels never get code buffers", 2048, {4096, 4096}, "A B A B A", true, "A:D B:D A:D B:D A:D"},
      {"preload off", 0x10000, {64, 64, 64}, "A B C", false, "A:D B:D C:D"},
      {"capacity 0", 0, {64, 64, 64, 64}, "A B C D A", true, "A:D B:D C:D D:D A:D"},
      {"what does not fit stays behind", 1024, {1024, 4096}, "B A B", true, "B:D A:R B:D"},
  };
  // In the last case B is launched more often but its 4096 bytes exceed the capacity of 1024. It
  // is passed over rather than ending the fill, so A still becomes resident.
  for (const Case& c : cases) {
    Preload p(c.itcm);
    for (size_t i = 0; i < c.sizes.size(); ++i) p.kernel(std::string(1, static_cast<char>('A' + i)), {.program = c.sizes[i]});
    p.launches(c.seq);
    ASSERT_EQ(p.run(c.preload), gopt::GOPT_SUCCESS) << c.what;
    EXPECT_EQ(p.flags(), c.flags) << c.what;
    for (size_t i = 0; i < p.cmds().size(); ++i) {
      // A launch left in DRAM must have neither a descriptor nor a code location, so that nothing
      // later takes it for preloaded.
      if (!p.ndr(i).codeInDram) continue;
      EXPECT_EQ(descs(p.ndr(i)), "") << c.what;
      EXPECT_EQ(p.ndr(i).codeLocation, "") << c.what;
    }
  }
}

TEST(PreloadPlan, ItcmReservedAboveItsSizeKeepsEveryKernelInDram) {
  // Goes through the GOPT interface instead of the fixture, which has no parameter for the
  // reserved size.
  gopt::GOPT opt{gopt::Config{}};
  gopt::OZEL2Info info = goptTestInfo();
  info.itcmCapacity = 0x1000;
  // The reservation exceeds the capacity by 0x1000. Taken as an unsigned 32-bit difference, 0x1000
  // - 0x2000 would wrap to 0xFFFFF000, and the 32-byte kernels would all seem to fit.
  info.itcmReservedSize = 0x2000;
  // Keeps anything setupInfo prints to stdout out of the test output; the text is dropped without
  // being checked.
  testing::internal::CaptureStdout();
  opt.setupInfo(info);
  testing::internal::GetCapturedStdout();
  // Four distinct kernels, so that the count alone does not rule out the code buffers and the lack
  // of usable ITCM decides the result.
  for (int i = 0; i < 4; ++i) {
    const uint8_t key[16] = {static_cast<uint8_t>(i)};
    ASSERT_EQ(opt.addKernel(goptFakeKernel(i), "k" + std::to_string(i), i, key), gopt::GOPT_SUCCESS);
    ASSERT_EQ(opt.setKernelMemSize(goptFakeKernel(i), 0, 0, 0, false, 0, true, 0, true, 0, 32), gopt::GOPT_SUCCESS);
    const uint64_t one = 1;
    ASSERT_EQ(opt.addNdr(goptFakeEvent(i), "k" + std::to_string(i) + ":n", goptFakeKernel(i), 1, nullptr, &one, &one,
                         gopt::CmdInfo::make(i + 1, i, true, false, false), 0, nullptr),
              gopt::GOPT_SUCCESS);
  }
  gopt::Option o;
  o.isItcmPreload = 1;
  ASSERT_EQ(opt.prepareGraph(o, {}), gopt::GOPT_SUCCESS);
  for (const auto& c : opt.getGraphCmds()) {
    EXPECT_EQ(static_cast<const gopt::NDR&>(*c).codeInDram, 1);
    EXPECT_TRUE(c->dmaDescriptors.empty());
  }
}

// Equal launch counts and sizes: the kernel launched first wins, whatever its name or object.
TEST(PreloadPlan, TiesGoToTheKeyLaunchedFirst) {
  for (const char* seq : {"A B", "B A"}) {
    // There is room for exactly one of the two kernels. Counts and sizes are equal, so only the
    // launch order can decide, and reversing it must reverse the result.
    Preload p(1024);
    p.kernel("A", {.program = 1024});
    p.kernel("B", {.program = 1024});
    p.launches(seq);
    ASSERT_EQ(p.run(), gopt::GOPT_SUCCESS);
    EXPECT_EQ(p.flags(), std::string(seq) == "A B" ? "A:R B:D" : "B:R A:D");
  }
  gopt::Config cfg;
  gopt::OZEL2Info info = goptTestInfo();
  gopt::DescriptorGen gen(cfg, info);
  gopt::LoadTable t;
  gopt::Kernel a, b, c;
  a.name = "a", b.name = "b", c.name = "c";
  // The keys are added out of name order: b is key 0, c is key 1 and a is key 2. A tie broken by
  // name would therefore give a different answer from one broken by index.
  for (const gopt::Kernel* k : {&b, &c, &a}) t.keys.add(*k);
  t.launchCount = {2, 2, 2};
  // The counts are equal, so size decides first: b and c at 64 are given up before a at 32, and
  // between those two the lower index goes first.
  t.alignedSize = {64, 64, 32};
  gopt::KeySet resident, giveUp;
  ASSERT_TRUE(gen.giveUpOnes(t, resident, giveUp));
  // The set reaches only as far as the highest key given up, so it holds one entry here and two
  // after the next call. Readers must take a missing entry as not set.
  EXPECT_EQ(giveUp, (gopt::KeySet{1})) << "b: the first of the full tie";
  ASSERT_TRUE(gen.giveUpOnes(t, resident, giveUp));
  EXPECT_EQ(giveUp, (gopt::KeySet{1, 1}));
  // With b and c already given up, only a is left, and at size 0 it would free nothing. The call
  // reports false instead of picking it.
  t.alignedSize[2] = 0;
  EXPECT_FALSE(gen.giveUpOnes(t, resident, giveUp)) << "a key without code is never given up";
}

// The fill with code buffers as the plan states it: the buffers counted again for every candidate
// that fits.
void fillByRecount(gopt::DescriptorGen& gen, const gopt::LaunchSequence& seq, const gopt::LoadTable& t,
                   uint64_t capacity, uint64_t& ping, uint64_t& pong, gopt::KeySet& resident,
                   const gopt::KeySet& giveUp) {
  // The sets may be shorter than the number of keys, so an index past the end counts as absent.
  auto in = [](const gopt::KeySet& set, uint32_t k) { return k < set.size() && set[k]; };
  std::vector<uint32_t> cand;
  for (uint32_t k = 0; k < t.keys.size(); ++k)
    if (!in(resident, k) && !in(giveUp, k)) cand.push_back(k);
  // Most launches first, then the smaller code, then the lower key. The last comparison makes the
  // order total, so std::sort gives one result even though it is not stable.
  std::sort(cand.begin(), cand.end(), [&](uint32_t a, uint32_t b) {
    if (t.launchCount[a] != t.launchCount[b]) return t.launchCount[a] > t.launchCount[b];
    if (t.alignedSize[a] != t.alignedSize[b]) return t.alignedSize[a] < t.alignedSize[b];
    return a < b;
  });
  resident.resize(t.keys.size(), 0);
  // The whole capacity is offered to the candidates. Keys already resident on entry are not
  // subtracted, so the caller must pass what is left beside them.
  uint64_t remaining = capacity;
  for (uint32_t k : cand) {
    if (t.alignedSize[k] > remaining) continue;
    // The mark is set before counting, because a resident key no longer needs the code buffers and
    // may let them shrink. Counting without it would reject keys that fit.
    resident[k] = 1;
    const uint64_t savedPing = ping, savedPong = pong;
    gen.countPingPong(seq, t, ping, pong, resident, giveUp);
    remaining -= t.alignedSize[k];
    // Equality is enough. With 6144 bytes and keys of 2048, the first leaves 4096 for buffers of
    // 2048 + 2048 and stays; the second leaves 2048, so its mark, its bytes and both buffer sizes
    // are put back.
    if (remaining < ping + pong) {
      ping = savedPing, pong = savedPong;
      remaining += t.alignedSize[k];
      resident[k] = 0;
    }
  }
}

TEST(PreloadPlan, TheBoundedFillEqualsTheFillThatCountsEveryCandidate) {
  gopt::Config cfg;
  gopt::OZEL2Info info = goptTestInfo();
  gopt::DescriptorGen gen(cfg, info);
  // A fixed seed makes every run draw the same 2000 rounds, so a round number in a failure message
  // can be reproduced.
  std::mt19937 rng(41);
  std::vector<gopt::Kernel> kernels(16);
  for (size_t i = 0; i < kernels.size(); ++i) kernels[i].name = "k" + std::to_string(i);
  for (int round = 0; round < 2000; ++round) {
    const uint32_t d = 1 + rng() % 12;
    gopt::LoadTable t;
    gopt::LaunchSequence seq;
    for (uint32_t i = 0; i < d; ++i) {
      t.keys.add(kernels[i]);
      t.launchCount.push_back(0);
      // Sizes run from 32 to 192 in steps of 32. So few values among up to twelve keys make ties
      // frequent, which exercises the tie order.
      t.alignedSize.push_back(32 * (1 + rng() % 6));
    }
    for (uint32_t i = 0; i < d; ++i) seq.push_back(i);  // every key launched
    for (uint32_t n = rng() % 40; n > 0; --n) seq.push_back(rng() % d);
    std::shuffle(seq.begin(), seq.end(), rng);
    // The counts are taken from the finished sequence, so table and sequence cannot disagree.
    for (uint32_t k : seq) t.launchCount[k] += 1;
    gopt::KeySet giveUp(d, 0), start(d, 0);
    for (uint32_t i = 0; i < d; ++i) {
      giveUp[i] = rng() % 5 == 0;
      // A key given up never starts as resident, so the two sets do not overlap.
      start[i] = !giveUp[i] && rng() % 6 == 0;
    }
    // The range runs from 0, where nothing fits, to just under 192 * (d + 2), nearly enough for
    // every key at full size plus two full buffers. Both the refusing and the accepting paths are
    // thereby reached.
    const uint64_t capacity = rng() % (32 * 6 * (d + 2));
    uint64_t ping = 0, pong = 0;
    // Both fills start from buffer sizes that match the initial sets; these sizes are what remains
    // if no candidate is accepted.
    gen.countPingPong(seq, t, ping, pong, start, giveUp);
    uint64_t wantPing = ping, wantPong = pong;
    gopt::KeySet got = start, want = start;
    gen.priorityFillUp(seq, t, true, capacity, ping, pong, got, giveUp);
    fillByRecount(gen, seq, t, capacity, wantPing, wantPong, want, giveUp);
    // The fill may return a set shorter than d, while the reference always resizes its own.
    // Padding with zeros makes the comparison about members, not length.
    got.resize(d, 0);
    ASSERT_EQ(got, want) << "round " << round;
    ASSERT_EQ(ping, wantPing) << "round " << round;
    ASSERT_EQ(pong, wantPong) << "round " << round;
  }
}

// A program of about 4 GiB would round to 32 bytes in 32 bits and be placed over its neighbour.
TEST(PreloadPlan, AProgramPastFourGiBStaysInDram) {
  Preload p(0x10000);
  p.kernel("P", {.program = (uint64_t{1} << 32) + 32});
  p.kernel("Q", {.program = 64});
  p.launches("P Q P");
  ASSERT_EQ(p.run(), gopt::GOPT_SUCCESS);
  EXPECT_EQ(p.flags(), "P:D Q:R P:D");
  // The aligned size keeps its upper 32 bits. Cut to 32 bits it would read 32, look smaller than
  // the 64 bytes of Q and appear to fit.
  EXPECT_EQ(p.ndr(0).alignedCodeSize, (uint64_t{1} << 32) + 32);
  EXPECT_EQ(descs(p.ndr(1)), "Q:INST@0/5/64");
}

// ---- TCM --------------------------------------------------------------------------------------

TEST(PreloadTcm, BuffersInRegistrationOrderAndSubBuffersAtTheirParents) {
  Preload p;
  ASSERT_EQ(p.s().addMemBuffer("B", gopt::BUFFER_TCM, 100, 16, "", 0, true, true, 1), gopt::GOPT_SUCCESS);
  // The sub-buffer is registered before its parent A, so its place can only be resolved once the
  // TCM buffers have theirs.
  ASSERT_EQ(p.s().addMemBuffer("As", gopt::BUFFER_TCM_SUB, 8, 16, "A", 8, true, true, 2), gopt::GOPT_SUCCESS);
  ASSERT_EQ(p.s().addMemBuffer("A", gopt::BUFFER_TCM, 16, 16, "", 0, true, true, 3), gopt::GOPT_SUCCESS);
  ASSERT_EQ(p.run(), gopt::GOPT_SUCCESS);
  // A value that is none of the expected offsets, so the 0 expected for B proves that the call
  // wrote its result.
  uint32_t off = 0xFFFF;
  ASSERT_EQ(p.s().getTCMBufferAddr("B", off), gopt::GOPT_SUCCESS);
  EXPECT_EQ(off, 0u);
  ASSERT_EQ(p.s().getTCMBufferAddr("A", off), gopt::GOPT_SUCCESS);
  // B takes 100 bytes rounded up to its alignment of 16, which is 112, and A follows directly. The
  // sub-buffer then reports the same 112, although 8 is passed after its parent's name.
  EXPECT_EQ(off, 112u);
  ASSERT_EQ(p.s().getTCMBufferAddr("As", off), gopt::GOPT_SUCCESS);
  EXPECT_EQ(off, 112u);
}

TEST(PreloadTcm, RefusalsWithTheirLines) {
  struct Case {
    const char* what;
    const char* parent;  // registered as DRAM when "D"
    uint64_t size;
    const char* stderrStart;
    std::vector<std::string> lines;
  } cases[] = {
      {"a missing parent", "ghost", 8,
       "[GOPT_ERR] gopt/gopt_schedule:1421 GOPT_INVALID_VALUE\n[GOPT_ERR] gopt/gopt_schedule:",
       {"ozel_edma_s [GOPT_ERR] preloadKernelAndGenDescriptor: err = GOPT_INVALID_VALUE, set sub-buffer(S) fail, "
        "parent buffer(ghost) not exist!\n"}},
      {"a parent outside TCM", "D", 8,
       "[GOPT_ERR] gopt/gopt_schedule:1425 GOPT_INVALID_VALUE\n[GOPT_ERR] gopt/gopt_schedule:",
       {"ozel_edma_s [GOPT_ERR] preloadKernelAndGenDescriptor: err = GOPT_INVALID_VALUE, set sub-buffer(S) fail, "
        "parent buffer(D) not exist!\n"}},
      {"a buffer larger than TCM", nullptr, 0x10001,
       "[GOPT_ERR] gopt/simple_alloc:37 GOPT_INVALID_VALUE\n[GOPT_ERR] gopt/gopt_schedule:",
       {"ozel_runtime [GOPT_ERR] allocBuffer: err = GOPT_INVALID_VALUE, invalid simpleAlloc(TCM) size, not enough "
        "space!\n",
        "ozel_edma_s [GOPT_ERR] preloadKernelAndGenDescriptor: err = GOPT_INVALID_VALUE, fail to allocate TCM memory "
        "for T, size=65537\n"}},
  };
  for (const Case& c : cases) {
    // The error bit must be set for the log lines compared below to be produced.
    Preload p(8192, gopt::kLogMaskError);
    ASSERT_EQ(p.s().addMemBuffer("T", gopt::BUFFER_TCM, c.size, 16, "", 0, true, true, 1), gopt::GOPT_SUCCESS);
    ASSERT_EQ(p.s().addMemBuffer("D", gopt::BUFFER_DRAM, 64, 16, "", 0, true, true, 2), gopt::GOPT_SUCCESS);
    // A null parent means that the case registers no sub-buffer and the failure has to come from T
    // itself: 0x10001 is 65537, one byte more than the 65536 bytes of TCM.
    if (c.parent) {
      ASSERT_EQ(p.s().addMemBuffer("S", gopt::BUFFER_TCM_SUB, 8, 16, c.parent, 0, true, true, 3), gopt::GOPT_SUCCESS);
    }
    LogCapture cap;
    testing::internal::CaptureStderr();
    EXPECT_EQ(p.run(), gopt::GOPT_INVALID_VALUE) << c.what;
    const std::string err = testing::internal::GetCapturedStderr();
    // Matches the beginning only. The expected text stops inside its second line, so the position
    // reported by the caller is left open.
    EXPECT_EQ(err.rfind(c.stderrStart, 0), 0u) << c.what << ": " << err;
    EXPECT_EQ(logTexts(cap, "[GOPT_ERR]"), c.lines) << c.what;
  }
}

TEST(PreloadTcm, DisplaysFollowTheDebugBit) {
  Preload p(8192, gopt::kLogMaskGoptDebug);
  ASSERT_EQ(p.s().addMemBuffer("T", gopt::BUFFER_TCM, 40, 16, "", 0, true, true, 1), gopt::GOPT_SUCCESS);
  p.kernel("A", {.program = 100});
  p.launches("A");
  LogCapture cap;
  ASSERT_EQ(p.run(), gopt::GOPT_SUCCESS);
  std::vector<std::string> shown;
  // Keeps the lines of the two memory displays and drops the other debug output, so that unrelated
  // messages do not break the comparison.
  for (const std::string& t : logTexts(cap))
    if (t.find("memory display") != std::string::npos || t.find("BeginOffset") != std::string::npos ||
        t.find("SUMMARY") != std::string::npos || t.find("size=") != std::string::npos)
      shown.push_back(t);
  // The displays show rounded sizes: 40 becomes 48 and leaves 65536 - 48 = 65488 in TCM; 100
  // becomes 128 and leaves 8192 - 128 = 8064 in ITCM.
  EXPECT_EQ(shown, (std::vector<std::string>{
                       "ozel_runtime [GOPT_DBG] TCM memory display\n",
                       "ozel_runtime   BeginOffset=0x0, EndOffset=0x30, Size=48, BufferName=T\n",
                       "ozel_runtime   TCM SUMMARY\n",
                       "ozel_runtime   total used size=48\n",
                       "ozel_runtime   free size=65488\n",
                       "ozel_runtime [GOPT_DBG] ITCM memory display\n",
                       "ozel_runtime   BeginOffset=0x0, EndOffset=0x80, Size=128, BufferName=A:256\n",
                       "ozel_runtime   ITCM SUMMARY\n",
                       "ozel_runtime   total used size=128\n",
                       "ozel_runtime   free size=8064\n",
                       "ozel_runtime   superloop BeginAddr=0x0, EndAddr=0x0, size=0\n",
                   }));
}

// ---- Descriptors ------------------------------------------------------------------------------

struct Gen {
  // Pairs an allocator with a generator for running the descriptor step apart from the scheduler.
  // Both use the fixture's config and info, and the allocator starts empty, so offsets in the
  // tests count from 0.
  explicit Gen(Preload& p) : alloc(p.config(), p.info()), gen(p.config(), p.info()) {}
  gopt::SimpleAlloc alloc;
  gopt::DescriptorGen gen;
};

// A launch reuses a buffer that already holds its code; otherwise it loads into the buffer not
// used last. In "A B A C" the second A is found in ping and counts as a use, so C replaces B in
// pong. Were the reuse not counted, C would overwrite A in ping.
TEST(PreloadDescriptors, CodeBuffersAlternateAndKeepWhatTheyHold) {
  struct Case {
    const char* seq;
    const char* flags;
    std::vector<const char*> code;  // each launch's descriptors
  } cases[] = {
      {"A B A C", "A:ping B:pong A:ping C:pong", {"A:INST@0/5/1000", "B:INST@1024/5/1000", "", "C:INST@1024/5/1000"}},
      {"A A B", "A:ping A:ping B:pong", {"A:INST@0/5/1000", "", "B:INST@1024/5/1000"}},
      {"A B B A", "A:ping B:pong B:pong A:ping", {"A:INST@0/5/1000", "B:INST@1024/5/1000", "", ""}},
  };
  for (const Case& c : cases) {
    Preload p;
    for (const char* k : {"A", "B", "C"}) p.kernel(k, {.program = 1000});
    p.launches(c.seq);
    for (size_t i = 0; i < p.cmds().size(); ++i) p.throughBuffers(i);
    Gen g(p);
    ASSERT_EQ(g.gen.genCmdsDescriptor(g.alloc, p.cmds(), "ITCM", 1024, 1024), gopt::GOPT_SUCCESS) << c.seq;
    EXPECT_EQ(p.flags(), c.flags) << c.seq;
    for (size_t i = 0; i < c.code.size(); ++i) EXPECT_EQ(descs(p.ndr(i)), c.code[i]) << c.seq << " launch " << i;
    // Only the two buffers are taken from ITCM, however many kernels pass through them.
    EXPECT_EQ(g.alloc.remaining("ITCM"), 8192u - 2048);
    expectEveryLaunchFindsItsCode(p, 0, 1024);
  }
}

TEST(PreloadDescriptors, ResidentCodeIsLoadedOnceAfterTheBuffers) {
  Preload p;
  p.kernel("A", {.program = 1000});
  p.kernel("B", {.program = 100});
  p.launches("A B A");
  // Both launches of A are marked resident while B keeps its initial state, which is code in DRAM.
  p.residentIn(0);
  p.residentIn(2);
  Gen g(p);
  // The sizes are passed unrounded: each 500 is placed as 512, so the resident code begins at
  // 1024.
  ASSERT_EQ(g.gen.genCmdsDescriptor(g.alloc, p.cmds(), "ITCM", 500, 500), gopt::GOPT_SUCCESS);
  EXPECT_EQ(descs(p.ndr(0)), "A:INST@1024/5/1000") << "after bufferPing (512) and bufferPong (512)";
  EXPECT_EQ(p.ndr(0).codeOffset, 1024u);
  // Only the launch that carries the load is marked as preloading its instructions. The third
  // launch uses the same code without loading it again.
  EXPECT_EQ(p.ndr(0).preloadKernelInstruction, 1);
  EXPECT_EQ(descs(p.ndr(2)), "");
  EXPECT_EQ(p.ndr(2).preloadKernelInstruction, 0);
  EXPECT_EQ(p.ndr(0).nextCodeInDram, 1) << "B runs from DRAM";
  EXPECT_EQ(p.ndr(1).nextCodeInDram, 0);
  EXPECT_EQ(p.ndr(2).nextCodeInDram, 0) << "the last launch has no next";
  const std::vector<gopt::SimpleBuffer>& itcm = *g.alloc.buffers("ITCM");
  ASSERT_EQ(itcm.size(), 3u);
  EXPECT_EQ(itcm[0].name, "bufferPing");
  EXPECT_EQ(itcm[1].name, "bufferPong");
  EXPECT_EQ(itcm[2].name, "A:256");
}

TEST(PreloadDescriptors, ADramLaunchMarksTheLaunchBeforeIt) {
  Preload p;
  for (const char* k : {"A", "B", "C"}) p.kernel(k, {.program = 64});
  p.launches("A B C");
  // B is left untouched between two buffered launches. It takes no buffer, so C goes to pong as
  // the direct successor of A in the alternation.
  p.throughBuffers(0);
  p.throughBuffers(2);
  Gen g(p);
  ASSERT_EQ(g.gen.genCmdsDescriptor(g.alloc, p.cmds(), "ITCM", 64, 64), gopt::GOPT_SUCCESS);
  EXPECT_EQ(p.flags(), "A:ping B:D C:pong");
  EXPECT_EQ(p.ndr(0).nextCodeInDram, 1);
  EXPECT_EQ(p.ndr(1).nextCodeInDram, 0);
}

TEST(PreloadDescriptors, AnEmptyLocationAllocatesNothing) {
  Preload p;
  p.kernel("A", {.program = 64});
  p.launches("A");
  Gen g(p);
  // Without a location the buffer sizes are ignored: no ITCM list comes into being and the full
  // 8192 bytes remain.
  ASSERT_EQ(g.gen.genCmdsDescriptor(g.alloc, p.cmds(), "", 1024, 1024), gopt::GOPT_SUCCESS);
  EXPECT_EQ(g.alloc.buffers("ITCM"), nullptr);
  EXPECT_EQ(g.alloc.remaining("ITCM"), 8192u);
  EXPECT_EQ(descs(p.ndr(0)), "");
}

// Argument tables and private memory per argument set, alternating, at the resolved offsets.
TEST(PreloadDescriptors, DataDescriptorsPerArgumentSet) {
  Preload p(8192, 0, 3);
  p.kernel("k", {.program = 64, .argTable = 96, .privateLane = 2});
  p.kernel("noTable", {.program = 64, .argTable = 96, .argPreload = false, .privateLane = 2});
  p.kernel("noPrivate", {.program = 64, .argTable = 0, .privateLane = 2, .privatePreload = false});
  // Five work groups on three threads give three argument sets, and each set needs its own table
  // and private memory.
  p.launches("k noTable noPrivate", 5);
  ASSERT_EQ(p.run(false), gopt::GOPT_SUCCESS);
  const gopt::NDR& n = p.ndr(0);
  ASSERT_EQ(n.argSetCount, 3u);
  std::string want;
  // The expected offsets are read from the launch, so the test pins the order (table before
  // private memory within a set), the names and the sizes, not the layout of TCM. A privateLane of
  // 2 is expected as 128 bytes per set.
  for (uint32_t t = 0; t < 3; ++t)
    want += gopt::cat(t ? " " : "", "k:n0:", t, ":ARGBUF@", n.addrs[t].argTable, "/3/96 k:n0:", t, ":PRIVATE@",
                      n.addrs[t].privateMem, "/3/128");
  EXPECT_EQ(descs(n), want);
  EXPECT_EQ(n.preloadArgTable, 1);
  EXPECT_EQ(n.preloadPrivateMem, 1);
  const gopt::NDR& m = p.ndr(1);
  std::string privOnly;
  for (uint32_t t = 0; t < 3; ++t)
    privOnly += gopt::cat(t ? " " : "", "noTable:n1:", t, ":PRIVATE@", m.addrs[t].privateMem, "/3/128");
  EXPECT_EQ(descs(m), privOnly) << "argument tables not preloaded";
  EXPECT_EQ(m.preloadArgTable, 0);
  EXPECT_EQ(descs(p.ndr(2)), "") << "no table, private memory not preloaded";
}

TEST(PreloadDescriptors, EachConstantPoolIsLoadedByItsFirstLaunchInListOrder) {
  Preload p;
  p.kernel("P", {.program = 64, .cpool = 48});
  p.kernel("Q", {.program = 64, .cpool = 32});
  p.launches("P Q P");
  ASSERT_EQ(p.run(false), gopt::GOPT_SUCCESS);
  // Names and offsets are copied out before the list is reversed, since ndr(0) and ndr(1) are
  // looked up by position.
  const std::string poolP = p.ndr(0).kernel.constantPoolName(), poolQ = p.ndr(1).kernel.constantPoolName();
  const uint32_t offP = p.s().buffers().find(poolP)->offset, offQ = p.s().buffers().find(poolQ)->offset;
  EXPECT_EQ(descs(p.ndr(0)), gopt::cat(poolP, ":CPOOL@", offP, "/3/48"));
  EXPECT_EQ(descs(p.ndr(1)), gopt::cat(poolQ, ":CPOOL@", offQ, "/3/32"));
  EXPECT_EQ(descs(p.ndr(2)), "");
  EXPECT_EQ(p.ndr(0).preloadConstPool, 1);
  EXPECT_EQ(p.ndr(2).preloadConstPool, 0);
  // In another order the launch now first gets it.
  std::reverse(p.cmds().begin(), p.cmds().end());
  // Removes the descriptors from the pipeline run, so that what descs() shows afterwards comes
  // from the second generation alone.
  for (auto& c : p.cmds()) c->dmaDescriptors.clear();
  Gen g(p);
  ASSERT_EQ(g.gen.genCPOOLDescriptor(p.cmds(), p.s().buffers()), gopt::GOPT_SUCCESS);
  EXPECT_EQ(descs(p.ndr(0)), gopt::cat(poolP, ":CPOOL@", offP, "/3/48")) << "the third launch, now first";
  EXPECT_EQ(descs(p.ndr(2)), "");
}

// A command whose type the descriptor step does not know, used to reach its refusal of unknown
// commands.
class ForeignCmd final : public gopt::EnqueueCmd {
 public:
  ForeignCmd() : EnqueueCmd(9, {}) {}
  uint32_t getCmdType() const override { return 2; }
};

TEST(PreloadDescriptors, RefusalsWithTheirLines) {
  struct Case {
    const char* what;
    uint32_t itcm;
    uint64_t ping, pong;
    int setup;  // 0 through the buffers, 1 code location TCM, 2 resident, 3 an unknown command
    const char* err;
    const char* line;  // Android line, or nullptr
  } cases[] = {
      {"code larger than its buffer", 8192, 512, 1024, 0, "[GOPT_ERR] gopt/gopt_dmagen:405 GOPT_INVALID_VALUE\n",
       "ozel_runtime [GOPT_ERR] genCmdsDescriptor: err = GOPT_INVALID_VALUE, invalid ping-pong buffer size for "
       "preload!\n"},
      {"code buffers of another location", 8192, 1024, 1024, 1, "[GOPT_ERR] gopt/gopt_dmagen:398 GOPT_INVALID_VALUE\n",
       "ozel_runtime [GOPT_ERR] genCmdsDescriptor: err = GOPT_INVALID_VALUE, invalid ping-pong buffer location for "
       "preload!\n"},
      {"an unknown command", 8192, 1024, 1024, 3, "[GOPT_ERR] gopt/gopt_dmagen:442 GOPT_INVALID_VALUE\n",
       "ozel_runtime [GOPT_ERR] genCmdsDescriptor: err = GOPT_INVALID_VALUE, invalid enqueue command type: unknown!\n"},
      {"no room for bufferPing", 512, 1024, 1024, 0,
       "[GOPT_ERR] gopt/simple_alloc:37 GOPT_INVALID_VALUE\n[GOPT_ERR] gopt/gopt_dmagen:339 GOPT_INVALID_VALUE\n",
       nullptr},
      {"no room for bufferPong", 1536, 1024, 1024, 0,
       "[GOPT_ERR] gopt/simple_alloc:37 GOPT_INVALID_VALUE\n[GOPT_ERR] gopt/gopt_dmagen:344 GOPT_INVALID_VALUE\n",
       nullptr},
      {"no room for resident code", 2048, 1024, 1024, 2,
       "[GOPT_ERR] gopt/simple_alloc:37 GOPT_INVALID_VALUE\n[GOPT_ERR] gopt/gopt_dmagen:386 GOPT_INVALID_VALUE\n",
       nullptr},
  };
  // The code of 1000 bytes needs 1024 aligned. A ping buffer of 512 is too small for it; an ITCM
  // of 1536 holds ping but has only 512 left for pong; and 2048 is used up by both buffers,
  // leaving nothing for resident code.
  for (const Case& c : cases) {
    Preload p(c.itcm, gopt::kLogMaskError);
    p.kernel("A", {.program = 1000});
    p.launches("A");
    if (c.setup == 2)
      p.residentIn(0);
    else
      p.throughBuffers(0);
    if (c.setup == 1) p.ndr(0).codeLocation = "TCM";
    // Inserted at the front and after the launch has been set up, so the foreign command is met
    // first and the calls to ndr(0) above still reach A.
    if (c.setup == 3) p.cmds().insert(p.cmds().begin(), std::make_unique<ForeignCmd>());
    Gen g(p);
    LogCapture cap;
    testing::internal::CaptureStderr();
    // Calls the outer step, so each failure also shows how it is passed on: the inner position
    // comes first on stderr, then the one of genAllDescriptor.
    EXPECT_EQ(g.gen.genAllDescriptor(g.alloc, p.cmds(), p.s().buffers(), "ITCM", c.ping, c.pong),
              gopt::GOPT_INVALID_VALUE)
        << c.what;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), std::string(c.err) + "[GOPT_ERR] gopt/gopt_dmagen:107 GOPT_INVALID_VALUE\n")
        << c.what;
    // Restricted to lines from genCmdsDescriptor. In the three cases without room no such line is
    // expected, and lines logged by the allocator are not compared here.
    std::vector<std::string> lines = logTexts(cap, "[GOPT_ERR] genCmds");
    EXPECT_EQ(lines, c.line ? std::vector<std::string>{c.line} : std::vector<std::string>{}) << c.what;
  }
}

// Two kernel objects share a key but not a program size: the buffers are sized for the first,
// and the pipeline stops at the second with the descriptor step's lines.
TEST(PreloadDescriptors, APipelineFailureCarriesTheStepsLines) {
  // One byte less than 3 * 1024. With 3072, A could stay resident beside two buffers of 1024; with
  // 3071 only 2047 would be left for them, so all four kernels go through the buffers.
  Preload p(3071);
  p.kernel("A1", "A", {.program = 1024, .id = 7});
  // The name and id match A1, while the fake handle and the first key byte still differ. The 3000
  // bytes align to 3008, far above the 1024 of the buffer.
  p.kernel("A2", "A", {.program = 3000, .id = 7});
  for (const char* k : {"B", "C", "D"}) p.kernel(k, {.program = 1024});
  p.launches("A1 B C D A2");
  testing::internal::CaptureStderr();
  EXPECT_EQ(p.run(), gopt::GOPT_INVALID_VALUE);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.rfind("[GOPT_ERR] gopt/gopt_dmagen:405 GOPT_INVALID_VALUE\n[GOPT_ERR] gopt/gopt_dmagen:107 "
                      "GOPT_INVALID_VALUE\n[GOPT_ERR] gopt/gopt_schedule:1451 GOPT_INVALID_VALUE\n",
                      0),
            0u)
      << err;
  // The four launches before the failure keep their buffers. A2 was planned for the code buffers
  // but was refused before it got one, hence P.
  EXPECT_EQ(p.flags(), "A:ping B:pong C:ping D:pong A:P") << "what was done stays";
}

}  // namespace
