// The pattern-library stand-in: a batch recorded into a pattern binary and replayed on the device
// model in memory of its own, with its arguments set anew.
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <ozel_pattern_control.h>

#include "device_tables.h"

using devtab::Arena;
using devtab::Rec;
using devtab::Sub;
using devtab::SubCmdMems;
using devtab::Table;

namespace {

// out[i] = in[i] + add
OZ_HOST_KERNEL void ozpt_add_kernel(void* const* args, const uint32_t*, uint32_t n, const size_t gid[3], const size_t*,
                                    const size_t*, const size_t*, const size_t*) {
  // Does nothing unless it gets exactly the three arguments in, out and add.
  if (n != 3) return;
  int32_t add;
  // args[2] points to the value itself, not to a buffer; memcpy reads it without assuming
  // alignment. Each call then writes only the element of its own global id.
  memcpy(&add, args[2], 4);
  static_cast<int32_t*>(args[1])[gid[0]] = static_cast<const int32_t*>(args[0])[gid[0]] + add;
}

constexpr uint64_t kGlobalPtr = 0x400 | (1ull << 25) | 0x80000;
constexpr uint64_t kInt = 0x80000;
constexpr uint32_t kTable = 256;  // the argument table's offset in its ring

// va can be read and written directly by the test, while the kernel record and argument table
// refer to memory by iova.
uint8_t* host(ikusys_mem* m) { return reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(m->va)); }
int32_t* ints(ikusys_mem* m) { return reinterpret_cast<int32_t*>(host(m)); }

PatternBufferInfo buffer(ikusys_mem* m, const char* name, uint32_t kind) {
  PatternBufferInfo b;
  b.address = m->va;
  b.name = name;
  b.size = m->size;
  b.kind = kind;
  return b;
}

// Fixture that hand-builds a kernel record and its argument table in SetUp. record() runs that
// batch once and turns it into a binary, and runPattern() runs the commands the player makes from
// one. TearDown checks that no device error and no device memory is left over.
class PatternRecording : public ::testing::Test {
 protected:
  void SetUp() override {
    ozEngineClearDeviceErrors();
    session_ = engine_.setupSession(nullptr);
    // Counted after the session is set up, so TearDown compares it before releasing the session.
    mems_ = ozEngineLiveMems();
    OzHostKernelLayout lay;
    lay.header_size = 16;
    lay.body_size = 16;
    lay.args = {{kGlobalPtr, 8, 0}, {kGlobalPtr, 8, 0}, {kInt, 4, 0}};
    const std::vector<uint8_t> code = ozHostKernelCode("ozpt_add_kernel", &lay);
    code_ = engine_.allocMem(code.size(), 16, 8);
    memcpy(host(code_), code.data(), code.size());
    code_size_ = code.size();
    ring_ = engine_.allocMem(4096, 128, 0);
    in_ = engine_.allocMem(64, 128, 0);
    out_ = engine_.allocMem(64, 128, 0);
    for (int i = 0; i < 16; ++i) ints(in_)[i] = i * 10;
    // The argument table: header, then in, out, add.
    uint8_t* t = host(ring_) + kTable;
    // Four header words, then the arguments: in at byte 16 of the table, out at 20 and add at 24.
    const uint32_t words[7] = {3, 5, 9, 0, in_->iova, out_->iova, 5};
    memcpy(t, words, sizeof words);
    // The kernel record, and the table with its argument-table slots in buf_dup_info.
    Rec& k = table_.kernel();
    k.u32(0x000, 5).u64(0x010, code_size_).u32(0x018, code_->iova).u8(0x01C, 1).u32(0x020, 9);
    // The record holds the addresses of the fixture's own arrays, which therefore have to stay
    // alive while it is in use.
    k.u32(0x028, 1).u64(0x030, reinterpret_cast<uintptr_t>(zero_)).u64(0x038, reinterpret_cast<uintptr_t>(global_));
    k.u64(0x040, reinterpret_cast<uintptr_t>(local_)).u64(0x058, 1).u64(0x060, 1).u64(0x068, 1);
    k.u32(0x080, ring_->iova + kTable);
    Rec& replace = arena_.make(8);
    // Ring offsets of the two slots that hold device addresses: 256 + 16 = 272 for in and 256 + 20
    // = 276 for out. add is a plain value and is not listed.
    replace.u32(0, kTable + 16).u32(4, kTable + 20);
    // 0x40 gets the start of the 8-byte slot list, and 0x48 and 0x50 both its end.
    table_.batch().u64(0x38, ring_->va).u64(0x40, replace.addr()).u64(0x48, replace.addr() + 8).u64(0x50, replace.addr() + 8);
  }
  void TearDown() override {
    // Waits for the device before its memory is freed below.
    ozEngineWaitDeviceIdle();
    EXPECT_TRUE(ozEngineDeviceErrors().empty());
    for (ikusys_mem* m : {code_, ring_, in_, out_})
      if (m) engine_.freeMem(m);
    devtab::freeSubCmd(engine_, sub_);
    EXPECT_EQ(ozEngineLiveMems(), mems_);
    engine_.releaseSession();
  }

  // Records the batch: runs it once, then hands its memories to the pattern manager.
  std::vector<uint8_t> record() {
    sub_ = devtab::makeSubCmd(engine_, table_.finish(0x11, 3));
    EXPECT_TRUE(sub_.ok);
    EXPECT_TRUE(devtab::runSubs(engine_, {Sub{1, IKUSYS_DEVICE_OZEL, &sub_, {}}}));
    ozEngineWaitDeviceIdle();
    // in[15] is 150 and add is 5, so the recorded run itself must have worked before its binary is
    // judged.
    EXPECT_EQ(ints(out_)[15], 155);
    const uint8_t info[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    EXPECT_TRUE(pm_.setPatternInformation(info, sizeof info));
    EXPECT_TRUE(pm_.StartRecord());
    // 288 bytes, enough to cover the table, which ends at 256 + 28 = 284.
    pm_.setMemUsageAmount(ring_->va, kTable + 32);
    pm_.setPatternBufferInfo({buffer(in_, "in", 1), buffer(out_, "out", 1), buffer(code_, "KNL_add", 3)});
    KernelArgInfo add;
    add.base = ring_->va;
    add.name = "nd:add";
    add.size = 4;
    // Places the 4-byte value at ring offset 280, the slot of add in the argument table. This is
    // what lets a replay set it by name and id.
    add.copies = {{0, kTable + 24, 4}};
    pm_.setKernelArgInfo({add});
    std::vector<_SubCmdInfo*> raw = {&sub_.infos[0], &sub_.infos[1]};
    EXPECT_TRUE(pm_.EndRecord(&engine_, raw, IKUSYS_DEVICE_OZEL, {{IKUSYS_SUBCMD_PARAM_5, 1}}));
    char* bin = nullptr;
    size_t size = 0;
    EXPECT_TRUE(pm_.ptGetPatternBinary(bin, size));
    // Copied out before the manager's buffer is released; releasing it a second time is refused.
    std::vector<uint8_t> out(bin, bin + size);
    EXPECT_TRUE(pm_.ptFreePatternBinary(bin, false));
    EXPECT_FALSE(pm_.ptFreePatternBinary(bin, false));
    return out;
  }

  // Runs a pattern's commands as sub-commands of one command.
  void runPattern(const std::vector<PatternCmd>& cmds) {
    // A failed ASSERT leaves only this function, and the calling test goes on.
    ASSERT_EQ(cmds.size(), 1u);
    SubCmdMems mems;
    // The pattern carries its memories as integers, which are turned back into handles here.
    for (uint64_t m : cmds[0].mems) mems.mems.push_back(reinterpret_cast<ikusys_mem*>(static_cast<uintptr_t>(m)));
    ASSERT_TRUE(devtab::runSubs(engine_, {Sub{7, static_cast<int32_t>(cmds[0].device_type), &mems, {}}}));
    ozEngineWaitDeviceIdle();
  }

  OzelEngine engine_;
  PatternManager pm_;
  ozelPlayer player_;
  ikusys_session* session_ = nullptr;
  // Must stay above table_, which is built from it: members are constructed in order of
  // declaration.
  Arena arena_;
  Table table_{arena_};
  SubCmdMems sub_;
  // 16 work items in a single group, one for each int32 of the 64-byte buffers.
  size_t zero_[3] = {0, 0, 0}, global_[3] = {16, 1, 1}, local_[3] = {16, 1, 1};
  ikusys_mem *code_ = nullptr, *ring_ = nullptr, *in_ = nullptr, *out_ = nullptr;
  size_t code_size_ = 0;
  size_t mems_ = 0;
};

TEST_F(PatternRecording, ABinaryReplaysInItsOwnMemoryWithNewArguments) {
  std::vector<uint8_t> bin = record();
  // Everything the recording used may go: the replay has its own copies.
  memset(host(ring_), 0xEE, 4096);
  engine_.freeMem(code_);
  // Set to null so that TearDown does not free it again.
  code_ = nullptr;
  devtab::freeSubCmd(engine_, sub_);

  // Starts non-zero, so the 0 checked below must have been written by the call.
  int err = -1;
  _PatternBin* pb = player_.CreatePatternBinary(reinterpret_cast<const char*>(bin.data()), static_cast<int>(bin.size()),
                                                err, session_);
  ASSERT_NE(pb, nullptr);
  EXPECT_EQ(err, 0);
  EXPECT_EQ(ozPatternLiveBinaries(), 1);
  size_t len = 0;
  const uint8_t* info = static_cast<const uint8_t*>(player_.getPatternInformation(pb, len, err));
  ASSERT_EQ(len, 16u);
  EXPECT_EQ(info[15], 16);
  const std::vector<PatternArgInfo> args = player_.GetPatternInfo(pb, err);
  // The two data buffers and the value are listed; the code buffer is not. Type 0 marks the
  // buffers and type 1 the value.
  ASSERT_EQ(args.size(), 3u);
  EXPECT_EQ(std::string(args[0].name, args[0].name_len), "in");
  EXPECT_EQ(args[0].type, 0u);
  EXPECT_EQ(args[1].id, 1u);
  EXPECT_EQ(std::string(args[2].name, args[2].name_len), "nd:add");
  EXPECT_EQ(args[2].type, 1u);
  EXPECT_EQ(args[2].size, 4u);
  EXPECT_TRUE(pm_.GetTCMInfo(pb, err).empty());
  EXPECT_EQ(pm_.SetTCMInfo(pb, 0, 4, &err), OZPATTERN_ERR_UNKNOWN_ID);

  // New buffers and a new value for the replay.
  ikusys_mem* in2 = engine_.allocMem(64, 128, 0);
  ikusys_mem* out2 = engine_.allocMem(64, 128, 0);
  for (int i = 0; i < 16; ++i) ints(in2)[i] = 1000 + i;
  const int32_t add = 7;
  // Ids follow the order of the argument list. A buffer is set by passing its ikusys_mem with that
  // struct's size, a value by passing its bytes, whose count must match the recorded 4.
  EXPECT_EQ(player_.SetPatternInfo(pb, 0, sizeof(ikusys_mem), in2), 0);
  EXPECT_EQ(player_.SetPatternInfo(pb, 1, sizeof(ikusys_mem), out2), 0);
  EXPECT_EQ(player_.SetPatternInfo(pb, 2, 4, &add), 0);
  EXPECT_EQ(player_.SetPatternInfo(pb, 2, 8, &add), OZPATTERN_ERR_BAD_SIZE);
  EXPECT_EQ(player_.SetPatternInfo(pb, 3, 4, &add), OZPATTERN_ERR_UNKNOWN_ID);
  const std::vector<PatternCmd> cmds = player_.GetPatternCmds(pb, err);
  ASSERT_EQ(err, 0);
  ASSERT_EQ(cmds.size(), 1u);
  EXPECT_EQ(cmds[0].device_type, static_cast<uint64_t>(IKUSYS_DEVICE_OZEL));
  ASSERT_EQ(cmds[0].params.size(), 1u);
  EXPECT_EQ(cmds[0].params[0].type, IKUSYS_SUBCMD_PARAM_5);
  runPattern(cmds);
  // 1000 + i from the new input plus the new value 7, so neither the recorded buffers nor the
  // recorded 5 were used.
  for (int i = 0; i < 16; ++i) EXPECT_EQ(ints(out2)[i], 1007 + i);
  EXPECT_EQ(ints(out_)[3], 35);  // the recorded run's output is left alone

  const int32_t add2 = 9;
  EXPECT_EQ(player_.SetPatternInfo(pb, 2, 4, &add2), 0);
  // Applies the new value to the commands already fetched, which then run again as they are: 1015
  // + 9 = 1024.
  EXPECT_EQ(player_.UpdatePattern(pb), 0);
  runPattern(cmds);
  EXPECT_EQ(ints(out2)[15], 1024);

  EXPECT_EQ(player_.ClosePatternBinary(pb), 0);
  EXPECT_EQ(player_.ClosePatternBinary(pb), OZPATTERN_ERR_UNKNOWN_BINARY);
  EXPECT_EQ(ozPatternLiveBinaries(), 0);
  // Freed by hand, because TearDown knows only the fixture's buffers and would count these as left
  // over.
  engine_.freeMem(in2);
  engine_.freeMem(out2);
}

TEST_F(PatternRecording, BadBinariesAndRecordingOutOfOrderAreRefused) {
  std::vector<_SubCmdInfo*> none;
  EXPECT_FALSE(pm_.EndRecord(&engine_, none, IKUSYS_DEVICE_OZEL, {}));  // not recording
  char* out = nullptr;
  size_t size = 0;
  // With nothing recorded yet there is no binary to hand out, and pattern information of 5 bytes
  // is refused.
  EXPECT_FALSE(pm_.ptGetPatternBinary(out, size));
  EXPECT_FALSE(pm_.setPatternInformation("short", 5));

  std::vector<uint8_t> bin = record();
  int err = 0;
  // The binary is valid, so the null session alone causes the refusal.
  EXPECT_EQ(player_.CreatePatternBinary(reinterpret_cast<const char*>(bin.data()), static_cast<int>(bin.size()), err,
                                        nullptr),
            nullptr);
  EXPECT_EQ(err, OZPATTERN_ERR_NO_SESSION);
  // Every cut-off binary is refused, none replays.
  for (size_t cut = 0; cut < bin.size(); cut += 7) {
    EXPECT_EQ(player_.CreatePatternBinary(reinterpret_cast<const char*>(bin.data()), static_cast<int>(cut), err,
                                          session_),
              nullptr);
    EXPECT_EQ(err, OZPATTERN_ERR_FORMAT);
  }
  std::vector<uint8_t> bad = bin;
  bad[0] ^= 0xFF;
  EXPECT_EQ(player_.CreatePatternBinary(reinterpret_cast<const char*>(bad.data()), static_cast<int>(bad.size()), err,
                                        session_),
            nullptr);
  // Makes the next call fail although its binary and session are good, so the code checked can
  // come only from the injected failure.
  ozEngineFailNext("ozelPlayer::CreatePatternBinary", 1, "no");
  EXPECT_EQ(player_.CreatePatternBinary(reinterpret_cast<const char*>(bin.data()), static_cast<int>(bin.size()), err,
                                        session_),
            nullptr);
  EXPECT_EQ(err, OZPATTERN_ERR_INJECTED);
  // No refused attempt may leave a live binary behind.
  EXPECT_EQ(ozPatternLiveBinaries(), 0);
}

}  // namespace
