// The engine stand-in's device model: hand-built device tables and descriptors run on it, and the
// bytes, kernel arguments, stamps and error texts it produces.
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include <ozel_config_control.h>
#include <ozel_engine_control.h>

#include "device_tables.h"

using devtab::Arena;
using devtab::Box;
using devtab::kernelRecord;
using devtab::Launch;
using devtab::Rec;
using devtab::Sub;
using devtab::SubCmdMems;
using devtab::Table;

namespace {

// A DRAM allocation of the engine with its host bytes.
struct Mem {
  ikusys_mem* m = nullptr;
  uint8_t* host() const { return reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(m->va)); }
  uint32_t at(uint32_t off = 0) const { return m->iova + off; }
};

bool hasError(const std::string& words) {
  for (const std::string& e : ozEngineDeviceErrors())
    if (e.find(words) != std::string::npos) return true;
  return false;
}

std::string errorList() {
  std::string all;
  for (const std::string& e : ozEngineDeviceErrors()) all += e + "\n";
  return all;
}


class DeviceModel : public ::testing::Test {
 protected:
  void SetUp() override {
    ozEngineClearDeviceErrors();
    ozEngineClearFailures();
  }
  void TearDown() override {
    ozEngineWaitDeviceIdle();
    for (SubCmdMems& s : subs_) devtab::freeSubCmd(ozel_, s);
    for (Mem& m : mems_) ozel_.freeMem(m.m);
    if (!expect_errors_) {
      EXPECT_TRUE(ozEngineDeviceErrors().empty()) << errorList();
    }
    ozCfgReset();
  }

  Mem alloc(uint32_t size, uint8_t fill = 0) {
    Mem m{ozel_.allocMem(size, 128, 0)};
    EXPECT_NE(m.m, nullptr);
    memset(m.host(), fill, size);
    mems_.push_back(m);
    return m;
  }
  // Sub-command memories for a table on an engine.
  SubCmdMems& fill(DeviceEngine& engine, void* table) {
    subs_.push_back(devtab::makeSubCmd(engine, table));
    EXPECT_TRUE(subs_.back().ok) << engine.getErrorText(engine.getLastError());
    return subs_.back();
  }
  // Runs one table as the only sub-command of a command and waits for the device.
  void runOne(DeviceEngine& engine, void* table, int32_t type, uint32_t stamp_addr = 0, uint32_t stamp = 0) {
    SubCmdMems& s = fill(engine, table);
    ASSERT_TRUE(devtab::runSubs(engine, {Sub{1, type, &s, {}}}, stamp_addr, stamp));
    ozEngineWaitDeviceIdle();
  }
  // An EDMA task (_edmaTaskInfo_) over descriptors.
  void* edmaTask(const std::vector<Rec*>& descs) {
    Rec& array = arena_.make(8 * descs.size() + 8);
    for (size_t i = 0; i < descs.size(); ++i) array.u64(8 * i, descs[i]->addr());
    Rec& task = arena_.make(13);
    task.u32(0, static_cast<uint32_t>(descs.size())).u64(4, array.addr());
    return task.data();
  }

  OzelEngine ozel_;
  Ozel_EdmaEngine edma_;
  Arena arena_;
  std::vector<Mem> mems_;
  std::deque<SubCmdMems> subs_;
  std::vector<std::unique_ptr<Launch>> launches_;
  bool expect_errors_ = false;
};

// Reference: every byte a box covers, in row order.
std::vector<uint64_t> offsets(const Box& b) {
  std::vector<uint64_t> out;
  for (uint32_t w = 0; w < b.size[3]; ++w)
    for (uint32_t z = 0; z < b.size[2]; ++z)
      for (uint32_t y = 0; y < b.size[1]; ++y)
        for (uint32_t x = 0; x < b.size[0]; ++x)
          out.push_back(x + uint64_t{y} * b.pitch[0] + uint64_t{z} * b.pitch[1] + uint64_t{w} * b.pitch[2]);
  return out;
}

struct BoxCase {
  const char* name;
  Box src;  // addresses are offsets into the source and destination buffers
  Box dst;
  bool fill;
};

const BoxCase kBoxCases[] = {
    {"plain copy of 100 bytes", devtab::line(4, 100), devtab::line(12, 100), false},
    {"rectangular copy", Box{0, {8, 3, 1, 1}, {16, 48, 48}}, Box{2, {8, 3, 1, 1}, {10, 30, 30}}, false},
    {"4-D copy", Box{1, {4, 2, 2, 2}, {8, 16, 40}}, Box{0, {4, 2, 2, 2}, {4, 8, 16}}, false},
    {"fill of a rectangle", Box{0, {6, 2, 1, 1}, {8, 16, 16}}, Box{3, {6, 2, 1, 1}, {8, 16, 16}}, true},
};

TEST_F(DeviceModel, EdmaCopyAndFillDescriptorsMoveTheRightBytes) {
  for (const BoxCase& c : kBoxCases) {
    SCOPED_TRACE(c.name);
    Mem src = alloc(256), dst = alloc(256, 0xEE);
    for (int i = 0; i < 256; ++i) src.host()[i] = static_cast<uint8_t>(i * 7 + 1);
    Box s = c.src, d = c.dst;
    s.addr = src.at(c.src.addr);
    d.addr = dst.at(c.dst.addr);
    Rec& desc = arena_.make(298);
    const uint32_t value = 0x04030201;
    if (c.fill)
      devtab::edmaCopy(desc, d, d, 1, value);
    else
      devtab::edmaCopy(desc, s, d);
    std::vector<uint8_t> want(dst.host(), dst.host() + 256);
    const std::vector<uint64_t> from = offsets(c.src), to = offsets(c.dst);
    for (size_t k = 0; k < to.size(); ++k)
      want[c.dst.addr + to[k]] = c.fill ? static_cast<uint8_t>(value >> (8 * ((to[k] % c.dst.pitch[0]) % 4)))
                                        : src.host()[c.src.addr + from[k]];
    runOne(edma_, edmaTask({&desc}), IKUSYS_DEVICE_EDMA);
    EXPECT_EQ(std::vector<uint8_t>(dst.host(), dst.host() + 256), want);
  }
}

TEST_F(DeviceModel, GlsuAndEdmaListsOfAnOzelCopyCommandRunInOrder) {
  Mem a = alloc(64), b = alloc(64, 0xEE), c = alloc(64, 0xEE);
  for (int i = 0; i < 64; ++i) a.host()[i] = static_cast<uint8_t>(i);
  Arena& ar = arena_;
  Table t(ar);
  Rec& copy = t.cmd();
  copy.u32(0x00, 0xFFFF).u32(0x04, 7);
  // pld_glsu: a 2x3 rectangle a -> b, then a 2-byte fill of b's tail.
  Rec& g = t.glsuList(copy, 0x48, 2);
  devtab::glsu(g.data(), Box{a.at(0), {2, 3, 1, 1}, {8, 24, 24}}, Box{b.at(0), {2, 3, 1, 1}, {4, 12, 12}}, 0, 1, 0, 6);
  devtab::glsu(g.data() + 124, devtab::line(0, 6), devtab::line(b.at(32), 6), 1, 2, 0xBEEF, 7);
  // pld_edma: b -> c afterwards.
  Rec& e = ar.make(298);
  devtab::edmaCopy(e, devtab::line(b.at(0), 40), devtab::line(c.at(0), 40));
  t.edmaList(copy, 0x28, {&e});
  runOne(ozel_, t.finish(), IKUSYS_DEVICE_OZEL);
  const uint8_t want_b[12] = {0, 1, 0xEE, 0xEE, 8, 9, 0xEE, 0xEE, 16, 17, 0xEE, 0xEE};
  EXPECT_EQ(0, memcmp(b.host(), want_b, sizeof want_b));
  const uint8_t want_fill[8] = {0xEF, 0xBE, 0xEF, 0xBE, 0xEF, 0xBE, 0xEE, 0xEE};
  EXPECT_EQ(0, memcmp(b.host() + 32, want_fill, sizeof want_fill));
  EXPECT_EQ(0, memcmp(c.host(), b.host(), 40));
  EXPECT_EQ(c.host()[40], 0xEE);
}

// ---- host kernels ----

struct Call {
  size_t gid[3], lid[3], group[3], gsize[3], lsize[3];
  uint32_t set;
  std::vector<void*> args;
  std::vector<uint32_t> sizes;
  std::vector<std::vector<uint8_t>> bytes;  // the first bytes of every argument
  uint32_t cpool;
};
std::mutex g_calls_mutex;
std::vector<Call> g_calls;

OZ_HOST_KERNEL void ozdm_record_kernel(void* const* args, const uint32_t* sizes, uint32_t n, const size_t gid[3],
                                       const size_t gsize[3], const size_t lid[3], const size_t lsize[3],
                                       const size_t group[3]) {
  Call c;
  for (int d = 0; d < 3; ++d)
    c.gid[d] = gid[d], c.lid[d] = lid[d], c.group[d] = group[d], c.gsize[d] = gsize[d], c.lsize[d] = lsize[d];
  const OzHostKernelEnv* env = ozHostKernelEnv();
  c.set = env ? env->arg_set : 99;
  c.cpool = 0;
  if (env && env->const_pool) memcpy(&c.cpool, env->const_pool, 4);
  for (uint32_t i = 0; i < n; ++i) {
    c.args.push_back(args[i]);
    c.sizes.push_back(sizes[i]);
    const uint8_t* p = static_cast<const uint8_t*>(args[i]);
    c.bytes.emplace_back(p, p + (sizes[i] < 16 ? sizes[i] : 16));
  }
  std::lock_guard<std::mutex> lock(g_calls_mutex);
  g_calls.push_back(c);
}

// out[i] = in[i] * scale + c + s.x + s.y + st.a + st.b, for the arguments of the main layout.
OZ_HOST_KERNEL void ozdm_compute_kernel(void* const* args, const uint32_t* sizes, uint32_t n, const size_t gid[3],
                                        const size_t gsize[3], const size_t lid[3], const size_t lsize[3],
                                        const size_t group[3]) {
  ozdm_record_kernel(args, sizes, n, gid, gsize, lid, lsize, group);
  int32_t* out = static_cast<int32_t*>(args[0]);
  const int32_t* in = static_cast<const int32_t*>(args[1]);
  int32_t scale, st[2];
  int8_t ch;
  int16_t s2[2];
  memcpy(&scale, args[2], 4);
  memcpy(&ch, args[3], 1);
  memcpy(s2, args[4], 4);
  memcpy(st, args[6], 8);
  static_cast<int32_t*>(args[5])[0] = 0x5A5A;  // local memory is writable
  const size_t i = gid[0] + gid[1] * 16;
  out[i] = in[i] * scale + ch + s2[0] + s2[1] + st[0] + st[1];
}

std::vector<Call> takeCalls() {
  std::lock_guard<std::mutex> lock(g_calls_mutex);
  std::vector<Call> out;
  out.swap(g_calls);
  return out;
}

// Type words in the runtime's bit layout.
constexpr uint64_t kGlobalPtr = 0x400 | (1ull << 25) | 0x80000;
constexpr uint64_t kLocalPtr = 0x400 | (1ull << 26) | 0x80000;
constexpr uint64_t kInt = 0x80000;
constexpr uint64_t kChar = 0x8 | 0x80000;
constexpr uint64_t kShort2 = 0x10 | (1ull << 20) | 0x80000;
constexpr uint64_t kStruct = 0xE00 | 0x80000;
constexpr uint64_t kLongSplit = 0x40 | (1ull << 33) | 0x80000;
constexpr uint64_t kChar3Packed = 0x8 | (1ull << 21) | (1ull << 32) | 0x80000;

// The header of an OpenCL C argument table: graph id, kernel id, instance id, 0.
void tableHeader(uint8_t* t, uint32_t graph) {
  const uint32_t h[4] = {graph, 5, 9, 0};
  memcpy(t, h, sizeof h);
}

TEST_F(DeviceModel, HostKernelGetsItsArgumentsCodeAndWorkSizesFromTheTables) {
  // Layout: H 48, Z 48, G 0, B 88; the arguments start at H + S = 96.
  OzHostKernelLayout lay;
  lay.header_size = 48;
  lay.struct_size = 48;
  lay.body_size = 88;
  lay.args = {{kGlobalPtr, 8, 0}, {kGlobalPtr, 8, 0}, {kInt, 4, 0}, {kChar, 1, 0},
              {kShort2, 4, 0},    {kLocalPtr, 8, 0},  {kStruct, 8, 32}};
  const std::vector<uint8_t> code = ozHostKernelCode("ozdm_compute_kernel", &lay);
  Mem code_mem = alloc(static_cast<uint32_t>(code.size()));
  memcpy(code_mem.host(), code.data(), code.size());
  Mem in = alloc(256), out = alloc(256), cpool = alloc(16);
  for (int i = 0; i < 64; ++i) reinterpret_cast<int32_t*>(in.host())[i] = i * 3;
  memcpy(cpool.host(), "CPL!", 4);

  // Two argument tables, set 0 preloaded into L1, set 1 read from DRAM; they differ in local memory.
  Mem tables[2] = {alloc(136), alloc(136)};
  const uint32_t locals[2] = {OZDEV_L1_BASE + 0x3000, OZDEV_L1_BASE + 0x2000};
  for (int s = 0; s < 2; ++s) {
    uint8_t* t = tables[s].host();
    tableHeader(t, 3);
    const uint32_t out_at = out.at(), in_at = in.at(16);  // `in` starts at in[4]
    const int32_t scale = 2;
    memcpy(t + 96, &out_at, 4);
    memcpy(t + 100, &in_at, 4);
    memcpy(t + 104, &scale, 4);
    const uint8_t ch[2] = {0xFD, 0xFF};  // -3, sign-extended into its 2-byte unit
    memcpy(t + 108, ch, 2);
    const int16_t s2[2] = {10, -4};
    memcpy(t + 110, s2, 4);
    memcpy(t + 116, &locals[s], 4);
    const int32_t st[2] = {100, 1000};
    memcpy(t + 80, st, 8);  // structure copy at H + 32, in the stack region
  }
  Launch w;
  w.offset[0] = 2;
  w.global[0] = 8;
  w.global[1] = 2;
  w.local[0] = 4;
  Table t(arena_);
  Rec& k = t.kernel();
  kernelRecord(k, w, 2, 0x400, false, code.size(), 0, OZDEV_L1_BASE + 0x1000, tables[1].at());
  k.u32(0x0A0, OZDEV_L1_BASE + 0x4000);
  // Preloads: code to ITCM + 0x400, set 0's table to L1 + 0x1000, the constant pool to L1 + 0x4000.
  Rec& g = t.glsuList(k, 0xE0, 3);
  devtab::glsu(g.data(), devtab::line(code_mem.at(), static_cast<uint32_t>(code.size())),
               devtab::line(OZDEV_ITCM_BASE + 0x400, static_cast<uint32_t>(code.size())), 0, 1, 0, 2);
  devtab::glsu(g.data() + 124, devtab::line(tables[0].at(), 136), devtab::line(OZDEV_L1_BASE + 0x1000, 136), 0, 1, 0, 3);
  devtab::glsu(g.data() + 248, devtab::line(cpool.at(), 16), devtab::line(OZDEV_L1_BASE + 0x4000, 16), 0, 1, 0, 5);
  takeCalls();
  runOne(ozel_, t.finish(0x11, 3), IKUSYS_DEVICE_OZEL);

  const std::vector<Call> calls = takeCalls();
  ASSERT_EQ(calls.size(), 16u);
  for (size_t n = 0; n < calls.size(); ++n) {
    const Call& c = calls[n];
    SCOPED_TRACE(n);
    // Groups in order, work items in order inside each group; sets alternate by group.
    const size_t group = n / 4;
    EXPECT_EQ(c.group[0], group % 2);
    EXPECT_EQ(c.group[1], group / 2);
    EXPECT_EQ(c.lid[0], n % 4);
    EXPECT_EQ(c.gid[0], 2 + (group % 2) * 4 + n % 4);
    EXPECT_EQ(c.gid[1], group / 2);
    EXPECT_EQ(c.gsize[0], 8u);
    EXPECT_EQ(c.lsize[0], 4u);
    EXPECT_EQ(c.set, group % 2);
    EXPECT_EQ(c.cpool, 0x214C5043u);  // "CPL!" preloaded before the kernel ran
    ASSERT_EQ(c.args.size(), 7u);
    EXPECT_EQ(c.args[0], out.host());
    EXPECT_EQ(c.sizes[0], 256u);
    EXPECT_EQ(c.args[1], in.host() + 16);
    EXPECT_EQ(c.sizes[1], 240u);
    EXPECT_EQ(c.sizes[2], 4u);
    EXPECT_EQ(c.sizes[3], 1u);
    EXPECT_EQ(c.bytes[3], std::vector<uint8_t>{0xFD});
    EXPECT_EQ(c.sizes[6], 8u);
  }
  // Local memory is the set's block in L1.
  EXPECT_NE(calls[0].args[5], calls[4].args[5]);
  uint32_t local0 = 0;
  ASSERT_TRUE(ozEngineDeviceRead(locals[0], &local0, 4));
  EXPECT_EQ(local0, 0x5A5Au);
  const int32_t* o = reinterpret_cast<const int32_t*>(out.host());
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 16; ++x) {
      const bool ran = x >= 2 && x < 10;
      const int32_t i = x + y * 16;
      EXPECT_EQ(o[i], ran ? (i + 4) * 3 * 2 - 3 + 10 - 4 + 100 + 1000 : 0) << x << "," << y;
    }
}

// Argument tables of other layouts, read by one recording kernel: the values each argument gets.
struct LayoutCase {
  const char* name;
  uint16_t toolchain;
  OzHostKernelLayout layout;
  std::vector<std::pair<uint32_t, std::vector<uint8_t>>> table;  // bytes at offsets
  std::vector<std::vector<uint8_t>> want;                         // each argument's value bytes
};

std::vector<uint8_t> le32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }

std::vector<LayoutCase> layoutCases() {
  std::vector<LayoutCase> out;
  {
    // H 16, S 8 (G 8), B 16: four ints from 24; the second reaches the end (32) and the cursor
    // goes on at H.
    LayoutCase c{"OpenCL C table that wraps to the stack region", 0, {}, {}, {}};
    c.layout.header_size = 16;
    c.layout.gap_size = 8;
    c.layout.body_size = 16;
    c.layout.args = {{kInt, 4, 0}, {kInt, 4, 0}, {kInt, 4, 0}, {kInt, 4, 0}};
    c.table = {{0, le32(3)}, {4, le32(5)}, {8, le32(9)}, {24, le32(11)}, {28, le32(22)}, {16, le32(33)}, {20, le32(44)}};
    c.want = {le32(11), le32(22), le32(33), le32(44)};
    out.push_back(c);
  }
  {
    // H 16, Z 8, G 4 (S 12), B 20: a structure copy at H, then the arguments from 28; the second
    // int reaches the end (36) and the cursor goes on after the structure area, at 24.
    LayoutCase c{"OpenCL C table that wraps past the structure copies", 0, {}, {}, {}};
    c.layout.header_size = 16;
    c.layout.struct_size = 8;
    c.layout.gap_size = 4;
    c.layout.body_size = 20;
    c.layout.args = {{kStruct, 8, 0}, {kInt, 4, 0}, {kInt, 4, 0}};
    c.table = {{0, le32(3)}, {4, le32(5)}, {8, le32(9)}, {16, le32(0x11111111)}, {20, le32(0x22222222)},
               {32, le32(66)}, {24, le32(77)}};
    c.want = {{0x11, 0x11, 0x11, 0x11, 0x22, 0x22, 0x22, 0x22}, le32(66), le32(77)};
    out.push_back(c);
  }
  {
    // A packed char3 in two 2-byte units, the second half used.
    LayoutCase c{"OpenCL C packed char3", 0, {}, {}, {}};
    c.layout.header_size = 16;
    c.layout.body_size = 16;
    c.layout.args = {{kChar3Packed, 4, 0}, {kInt, 4, 0}};
    c.table = {{0, le32(3)}, {4, le32(5)}, {8, le32(9)}, {16, {1, 2, 3, 0}}, {20, le32(44)}};
    c.want = {{1, 2, 3, 0}, le32(44)};
    out.push_back(c);
  }
  {
    // A 64-bit value split in two 4-byte units, then a char zero-extended (bit 0: unsigned).
    LayoutCase c{"OpenCL C split long and unsigned char", 0, {}, {}, {}};
    c.layout.header_size = 16;
    c.layout.body_size = 32;
    c.layout.args = {{kLongSplit, 8, 0}, {kChar | 1, 1, 0}};
    c.table = {{0, le32(3)}, {4, le32(5)}, {8, le32(9)}, {16, le32(0x89ABCDEF)}, {20, le32(0x01234567)},
               {24, {0xF0, 0x00}}};
    c.want = {{0xEF, 0xCD, 0xAB, 0x89, 0x67, 0x45, 0x23, 0x01}, {0xF0}};
    out.push_back(c);
  }
  {
    // CI: the extra block's word (B - 4) / 4, structures (Z 8), gap (G 4), values (V 16).
    LayoutCase c{"CI table with extra block", 1, {}, {}, {}};
    c.layout.header_size = 0;
    c.layout.body_size = 36;
    c.layout.ci_extra_size = 4;
    c.layout.ci_extra_block = 1;
    c.layout.struct_size = 8;
    c.layout.gap_size = 4;
    c.layout.value_size = 16;
    c.layout.args = {{kInt, 4, 0}, {kStruct, 8, 0}, {kInt, 4, 0}};
    c.table = {{0, le32(8)}, {4, le32(0x11111111)}, {8, le32(0x22222222)}, {16, le32(77)}, {24, le32(88)}};
    c.want = {le32(77), {0x11, 0x11, 0x11, 0x11, 0x22, 0x22, 0x22, 0x22}, le32(88)};
    out.push_back(c);
  }
  return out;
}

TEST_F(DeviceModel, ArgumentTablesAreReadByTheLayoutOfTheirToolChain) {
  for (const LayoutCase& c : layoutCases()) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> code = ozHostKernelCode("ozdm_record_kernel", &c.layout);
    Mem code_mem = alloc(static_cast<uint32_t>(code.size()));
    memcpy(code_mem.host(), code.data(), code.size());
    Mem table = alloc(64);
    for (const auto& b : c.table) memcpy(table.host() + b.first, b.second.data(), b.second.size());
    Launch w;
    Table t(arena_);
    kernelRecord(t.kernel(), w, 1, code_mem.at(), true, code.size(), c.toolchain, table.at(), 0);
    takeCalls();
    runOne(ozel_, t.finish(0x11, 3), IKUSYS_DEVICE_OZEL);
    const std::vector<Call> calls = takeCalls();
    ASSERT_EQ(calls.size(), 1u) << errorList();
    ASSERT_EQ(calls[0].bytes.size(), c.want.size());
    for (size_t i = 0; i < c.want.size(); ++i) EXPECT_EQ(calls[0].bytes[i], c.want[i]) << "argument " << i;
  }
}

// ---- failures are data ----

struct BadRun {
  const char* name;
  const char* words;  // in the device error text
};

TEST_F(DeviceModel, StrayAddressesAndBadCodeFailTheRunWithATextAndStillWriteTheStamp) {
  expect_errors_ = true;
  Mem buf = alloc(64), stamp = alloc(16);
  const std::vector<uint8_t> no_fn = ozHostKernelCode("ozdm_no_such_function", nullptr);
  Mem bad_code = alloc(static_cast<uint32_t>(no_fn.size()));
  memcpy(bad_code.host(), no_fn.data(), no_fn.size());
  Mem not_text = alloc(16, 0x90);
  struct Case {
    BadRun what;
    std::function<void*(Table&)> build;
  };
  const std::vector<Case> cases = {
      {{"source outside every allocation", "address 0x30000000 is outside every allocation"},
       [&](Table& t) {
         Rec& e = arena_.make(298);
         devtab::edmaCopy(e, devtab::line(0x30000000, 8), devtab::line(buf.at(), 8));
         t.edmaList(t.cmd(), 0x28, {&e});
         return t.finish();
       }},
      {{"destination past the allocation's end", "run past the end of the allocation"},
       [&](Table& t) {
         Rec& e = arena_.make(298);
         devtab::edmaCopy(e, devtab::line(buf.at(), 32), devtab::line(buf.at(48), 32));
         t.edmaList(t.cmd(), 0x28, {&e});
         return t.finish();
       }},
      {{"L1 access past its configured size", "run past the end of L1"},
       [&](Table& t) {
         Rec& g = t.glsuList(t.cmd(), 0x48, 1);
         devtab::glsu(g.data(), devtab::line(buf.at(), 16), devtab::line(OZDEV_L1_BASE + 0x40000 - 8, 16), 0, 1, 0, 6);
         return t.finish();
       }},
      {{"code naming no function", "names function \"ozdm_no_such_function\""},
       [&](Table& t) {
         Launch* w = new Launch();
         launches_.emplace_back(w);
         kernelRecord(t.kernel(), *w, 1, bad_code.at(), true, no_fn.size(), 0, 0, 0);
         return t.finish();
       }},
      {{"code that is no host kernel text", "not a host kernel text"},
       [&](Table& t) {
         Launch* w = new Launch();
         launches_.emplace_back(w);
         kernelRecord(t.kernel(), *w, 1, not_text.at(), true, 16, 0, 0, 0);
         return t.finish();
       }},
      {{"EDMA descriptor type the model does not run", "EDMA descriptor type 99 is not modelled"},
       [&](Table& t) {
         Rec& e = arena_.make(298);
         e.u32(0, 99);
         t.edmaList(t.cmd(), 0x28, {&e});
         return t.finish();
       }},
      {{"HSE wait that nothing wakes", "waits for HSE id 99"},
       [&](Table& t) {
         t.cmd(0x213F).u32(0x68, 1).u32(0x68 + 4, 99);
         return t.finish();
       }},
  };
  uint32_t value = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what.name);
    ozEngineClearDeviceErrors();
    Table t(arena_);
    const uint64_t failed = ozEngineDeviceFailedRuns();
    runOne(ozel_, c.build(t), IKUSYS_DEVICE_OZEL, stamp.at(), ++value);
    EXPECT_EQ(ozEngineDeviceFailedRuns(), failed + 1);
    EXPECT_TRUE(hasError(c.what.words)) << errorList();
    const uint32_t* words = reinterpret_cast<const uint32_t*>(stamp.host());
    EXPECT_EQ(__atomic_load_n(&words[0], __ATOMIC_ACQUIRE), value);  // the wait ends
    EXPECT_EQ(words[1], value);                                      // and names the failed run
  }
  // The device goes on with the next run.
  ozEngineClearDeviceErrors();
  Table ok(arena_);
  ok.cmd();
  runOne(ozel_, ok.finish(), IKUSYS_DEVICE_OZEL, stamp.at(), 500);
  EXPECT_TRUE(ozEngineDeviceErrors().empty()) << errorList();
  EXPECT_EQ(reinterpret_cast<const uint32_t*>(stamp.host())[0], 500u);
  EXPECT_EQ(reinterpret_cast<const uint32_t*>(stamp.host())[1], value);
}

TEST_F(DeviceModel, StampsFollowTheRunsInTheOrderTheyWereAccepted) {
  Mem src = alloc(4096), dst = alloc(4096), stamp = alloc(16);
  memset(src.host(), 0x3C, 4096);
  Table t(arena_);
  Rec& e = arena_.make(298);
  devtab::edmaCopy(e, devtab::line(src.at(), 4096), devtab::line(dst.at(), 4096));
  t.edmaList(t.cmd(), 0x28, {&e});
  SubCmdMems& s = fill(ozel_, t.finish());
  const uint64_t runs = ozEngineDeviceRuns();
  for (uint32_t v = 1; v <= 20; ++v) ASSERT_TRUE(devtab::runSubs(ozel_, {Sub{v, IKUSYS_DEVICE_OZEL, &s, {}}}, stamp.at(), v));
  // A wait as the back end does it: spin until the word reaches the run's stamp.
  const uint32_t* word = reinterpret_cast<const uint32_t*>(stamp.host());
  while (static_cast<int32_t>(__atomic_load_n(word, __ATOMIC_ACQUIRE) - 20u) < 0) {
  }
  EXPECT_EQ(dst.host()[4095], 0x3C);  // the data is there once the stamp is
  ozEngineWaitDeviceIdle();
  EXPECT_EQ(ozEngineDeviceRuns(), runs + 20);
  EXPECT_EQ(word[1], 0u);  // no run failed
}

TEST_F(DeviceModel, SubCommandsRunInDependencyOrderAndWaitForTheirHseIds) {
  Mem x = alloc(32), y = alloc(32), z = alloc(32), w = alloc(32);
  memcpy(x.host(), "abcdefghijklmnopqrstuvwxyz012345", 32);
  // A (added first) waits for HSE id 7 and then copies y -> z; B copies x -> y and wakes 7; C,
  // which depends on A, copies z -> w.
  Table ta(arena_);
  ta.cmd(0x213F).u32(0x68, 1).u32(0x6C, 7);
  Rec& ea = arena_.make(298);
  devtab::edmaCopy(ea, devtab::line(y.at(), 32), devtab::line(z.at(), 32));
  ta.edmaList(ta.cmd(), 0x28, {&ea});
  Table tb(arena_);
  Rec& eb = arena_.make(298);
  Rec& wake = arena_.make(298);
  devtab::edmaCopy(eb, devtab::line(x.at(), 32), devtab::line(y.at(), 32));
  devtab::edmaHse(wake, 17, {7});
  tb.edmaList(tb.cmd(), 0x28, {&eb, &wake});
  Rec& ec = arena_.make(298);
  devtab::edmaCopy(ec, devtab::line(z.at(), 32), devtab::line(w.at(), 32));
  void* tc = edmaTask({&ec});
  SubCmdMems& a = fill(ozel_, ta.finish());
  SubCmdMems& b = fill(ozel_, tb.finish());
  SubCmdMems& c = fill(edma_, tc);
  ASSERT_TRUE(devtab::runSubs(ozel_, {Sub{21, IKUSYS_DEVICE_OZEL, &a, {}}, Sub{22, IKUSYS_DEVICE_OZEL, &b, {}},
                                      Sub{23, IKUSYS_DEVICE_EDMA, &c, {21}}}));
  ozEngineWaitDeviceIdle();
  EXPECT_EQ(0, memcmp(w.host(), x.host(), 32));
}

// Each wake of an id releases one wait on it: two commands waiting for id 7 need two wakes, and
// with one the second waiter never starts and the run fails.
TEST_F(DeviceModel, EachHseWakeReleasesOneWait) {
  expect_errors_ = true;
  for (const std::vector<uint32_t>& wakes : {std::vector<uint32_t>{7}, std::vector<uint32_t>{7, 7}}) {
    SCOPED_TRACE(wakes.size());
    ozEngineClearDeviceErrors();
    Mem x = alloc(32), y = alloc(32), z = alloc(32);
    memcpy(x.host(), "abcdefghijklmnopqrstuvwxyz012345", 32);
    memset(z.host(), 0, 32);
    // Two waiting commands copy x -> y and y -> z; a third, added last, wakes id 7.
    Table ta(arena_);
    Rec& ea = arena_.make(298);
    devtab::edmaCopy(ea, devtab::line(x.at(), 32), devtab::line(y.at(), 32));
    ta.edmaList(ta.cmd().u32(0x68, 1).u32(0x6C, 7), 0x28, {&ea});
    Rec& eb = arena_.make(298);
    devtab::edmaCopy(eb, devtab::line(y.at(), 32), devtab::line(z.at(), 32));
    ta.edmaList(ta.cmd().u32(0x68, 1).u32(0x6C, 7), 0x28, {&eb});
    Table tb(arena_);
    Rec& wake = arena_.make(298);
    devtab::edmaHse(wake, 17, wakes);
    tb.edmaList(tb.cmd(), 0x28, {&wake});
    SubCmdMems& a = fill(ozel_, ta.finish());
    SubCmdMems& b = fill(ozel_, tb.finish());
    const uint64_t failed = ozEngineDeviceFailedRuns();
    ASSERT_TRUE(devtab::runSubs(ozel_, {Sub{31, IKUSYS_DEVICE_OZEL, &a, {}}, Sub{32, IKUSYS_DEVICE_OZEL, &b, {}}}));
    ozEngineWaitDeviceIdle();
    if (wakes.size() == 2) {
      EXPECT_EQ(ozEngineDeviceFailedRuns(), failed);
      EXPECT_EQ(0, memcmp(z.host(), x.host(), 32));
    } else {
      EXPECT_EQ(ozEngineDeviceFailedRuns(), failed + 1);
      EXPECT_TRUE(hasError("sub-command 31 waits for HSE id 7, which nothing in the run wakes")) << errorList();
      EXPECT_EQ(z.host()[0], 0);  // the second waiter never ran
    }
  }
}

TEST_F(DeviceModel, TablesTheEngineCannotReadAreRefusedWithTheirText) {
  expect_errors_ = true;
  struct Case {
    const char* name;
    std::function<void*(Table&)> build;
    const char* words;
  };
  const std::vector<Case> cases = {
      {"unknown command type", [](Table& t) { t.cmd(0x1234); return t.finish(); }, "command 0 (type 0x1234): unknown"},
      {"list count without a task", [](Table& t) { t.cmd().u32(0x28, 2); return t.finish(); },
       "pld_edma.num is 2 but it has no task"},
      {"list count unlike its task's",
       [this](Table& t) {
         Rec& c = t.cmd();
         Rec& e = arena_.make(298);
         t.edmaList(c, 0x28, {&e});
         c.u32(0x28, 3);
         return t.finish();
       },
       "pld_edma.num is 3 but its task holds 1"},
      {"five HSE wait ids", [](Table& t) { t.cmd(0x213F).u32(0x68, 5); return t.finish(); }, "num_wait is 5, above 4"},
      {"notify list that is no vector",
       [](Table& t) { t.cmd().u64(0x10, 0x1000).u64(0x18, 0x1003).u64(0x20, 0x1003); return t.finish(); },
       "notify_list is not a vector"},
      {"kernel without global sizes", [](Table& t) { t.kernel().u32(0x028, 1); return t.finish(); },
       "work_info.global_size is NULL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ozEngineClearDeviceErrors();
    Table t(arena_);
    void* table = c.build(t);
    std::vector<uint32_t> sizes;
    EXPECT_FALSE(ozel_.querySubCmdInfo({table}, sizes));
    EXPECT_EQ(ozel_.getLastError(), OZENGINE_ERR_BAD_TABLE);
    EXPECT_NE(std::string(ozel_.getErrorText(OZENGINE_ERR_BAD_TABLE)).find(c.words), std::string::npos)
        << ozel_.getErrorText(OZENGINE_ERR_BAD_TABLE);
    ASSERT_EQ(ozEngineDeviceErrors().size(), 1u);
    EXPECT_EQ(ozEngineDeviceErrors()[0].rfind("querySubCmdInfo: command 0 (type 0x", 0), 0u) << errorList();
    EXPECT_TRUE(hasError(c.words)) << errorList();
  }
  // The EDMA engine reads EDMA tasks only through its own kind; an engine of another kind none.
  DeviceEngine other("SomeEngine");
  std::vector<uint32_t> sizes;
  Table t(arena_);
  EXPECT_FALSE(other.querySubCmdInfo({t.finish()}, sizes));
  EXPECT_EQ(other.getLastError(), OZENGINE_ERR_INVALID_ARG);
}

TEST_F(DeviceModel, CommandMemoriesOutliveTheirDestroyAndFreeUntilTheRunEnds) {
  // The first run holds the device until the test lets it go.
  static std::atomic<bool> release{false};
  ozEngineSetKernelResolver([](const char*) -> OzHostKernelFn {
    return [](void* const*, const uint32_t*, uint32_t, const size_t*, const size_t*, const size_t*, const size_t*,
              const size_t*) {
      while (!release.load()) {
      }
    };
  });
  release = false;
  const std::vector<uint8_t> code = ozHostKernelCode("ozdm_gate", nullptr);
  Mem code_mem = alloc(static_cast<uint32_t>(code.size()));
  memcpy(code_mem.host(), code.data(), code.size());
  Launch w;
  Table gate(arena_);
  kernelRecord(gate.kernel(), w, 1, code_mem.at(), true, code.size(), 0, 0, 0);
  SubCmdMems& g = fill(ozel_, gate.finish());
  ASSERT_TRUE(devtab::runSubs(ozel_, {Sub{1, IKUSYS_DEVICE_OZEL, &g, {}}}));

  Mem src = alloc(64, 0x77), dst = alloc(64);
  Table t(arena_);
  Rec& e = arena_.make(298);
  devtab::edmaCopy(e, devtab::line(src.at(), 64), devtab::line(dst.at(), 64));
  t.edmaList(t.cmd(), 0x28, {&e});
  SubCmdMems s = devtab::makeSubCmd(ozel_, t.finish());
  ASSERT_TRUE(s.ok);
  const size_t live = ozEngineLiveMems();
  ASSERT_TRUE(devtab::runSubs(ozel_, {Sub{2, IKUSYS_DEVICE_OZEL, &s, {}}}));  // destroys the command
  devtab::freeSubCmd(ozel_, s);
  EXPECT_EQ(ozEngineLiveMems(), live - 2);
  release = true;
  ozEngineWaitDeviceIdle();
  ozEngineSetKernelResolver(nullptr);
  EXPECT_EQ(dst.host()[63], 0x77);
}

// What a launch does to device memory is seen by the next launch of the same run, although the
// model keeps the code it parsed and the allocations it resolved from one launch to the next.
uint8_t* g_code_at = nullptr;
std::vector<uint8_t> g_code_with;
DeviceEngine* g_free_on = nullptr;
ikusys_mem* g_free_mem = nullptr;

OZ_HOST_KERNEL void ozdm_rewrite_kernel(void* const*, const uint32_t*, uint32_t, const size_t*, const size_t*,
                                        const size_t*, const size_t*, const size_t*) {
  memcpy(g_code_at, g_code_with.data(), g_code_with.size());
}

OZ_HOST_KERNEL void ozdm_free_kernel(void* const*, const uint32_t*, uint32_t, const size_t*, const size_t*,
                                     const size_t*, const size_t*, const size_t*) {
  g_free_on->freeMem(g_free_mem);
}

TEST_F(DeviceModel, LaunchesOfOneRunSeeCodeAnEarlierLaunchRewroteOrFreed) {
  constexpr uint32_t kCodeBytes = 64;
  Launch w;
  {
    SCOPED_TRACE("code rewritten: the second launch at the same address runs the new function");
    Mem code_mem = alloc(kCodeBytes);
    const std::vector<uint8_t> first = ozHostKernelCode("ozdm_rewrite_kernel", nullptr);
    memcpy(code_mem.host(), first.data(), first.size());
    g_code_at = code_mem.host();
    g_code_with.assign(kCodeBytes, 0);
    const std::vector<uint8_t> second = ozHostKernelCode("ozdm_record_kernel", nullptr);
    std::copy(second.begin(), second.end(), g_code_with.begin());
    Table t(arena_);
    for (int i = 0; i < 2; ++i) kernelRecord(t.kernel(), w, 1, code_mem.at(), true, kCodeBytes, 0, 0, 0);
    takeCalls();
    runOne(ozel_, t.finish(), IKUSYS_DEVICE_OZEL);
    EXPECT_EQ(takeCalls().size(), 1u);
  }
  {
    SCOPED_TRACE("code memory freed: the second launch fails");
    expect_errors_ = true;
    ozEngineClearDeviceErrors();
    ikusys_mem* m = ozel_.allocMem(kCodeBytes, 128, 0);
    ASSERT_NE(m, nullptr);
    const std::vector<uint8_t> code = ozHostKernelCode("ozdm_free_kernel", nullptr);
    memcpy(reinterpret_cast<void*>(static_cast<uintptr_t>(m->va)), code.data(), code.size());
    g_free_on = &ozel_;
    g_free_mem = m;
    const uint32_t at = m->iova;
    Table t(arena_);
    for (int i = 0; i < 2; ++i) kernelRecord(t.kernel(), w, 1, at, true, kCodeBytes, 0, 0, 0);
    runOne(ozel_, t.finish(), IKUSYS_DEVICE_OZEL);
    EXPECT_TRUE(hasError("command 1: kernel  (instance 9): code: address 0x" )) << errorList();
    EXPECT_TRUE(hasError("lies in memory that was freed while the device used it")) << errorList();
  }
}

TEST_F(DeviceModel, DeviceMemorySizeOfTheConfigurationIsEnforced) {
  const uint64_t used = ozEngineUsedBytes();
  ozCfgSetU32(0x4b, static_cast<uint32_t>(used + (1u << 20)));
  ikusys_mem* a = ozel_.allocMem(512u << 10, 128, 0);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(ozEngineUsedBytes(), used + (512u << 10));
  EXPECT_EQ(ozel_.allocMem(768u << 10, 128, 0), nullptr);
  EXPECT_EQ(ozel_.getLastError(), OZENGINE_ERR_NO_MEMORY);
  EXPECT_STREQ(ozel_.getErrorText(OZENGINE_ERR_NO_MEMORY), "out of device memory");
  ikusys_mem* imported = ozel_.importMem(3, 4u << 20);  // another device's memory: not counted
  ASSERT_NE(imported, nullptr);
  EXPECT_TRUE(ozel_.unimportMem(imported));
  EXPECT_TRUE(ozel_.freeMem(a));
  ikusys_mem* b = ozel_.allocMem(768u << 10, 128, 0);
  ASSERT_NE(b, nullptr);
  EXPECT_TRUE(ozel_.freeMem(b));
  EXPECT_EQ(ozEngineUsedBytes(), used);
}

TEST_F(DeviceModel, DramAddressesStayAwayFromZeroAndTheFixedMemories) {
  std::vector<ikusys_mem*> ms;
  for (int i = 0; i < 64; ++i) ms.push_back(ozel_.allocMem(i * 1000 + 1, 16, 0));
  for (ikusys_mem* m : ms) {
    ASSERT_NE(m, nullptr);
    EXPECT_GE(m->iova, 0x40000000u);
    EXPECT_EQ(m->iova % 4096, 0u);
  }
  for (ikusys_mem* m : ms) EXPECT_TRUE(ozel_.freeMem(m));
}

TEST_F(DeviceModel, FixedMemoriesTakeTheirSizesFromTheConfiguration) {
  const struct {
    uint32_t base, key;
  } fixed[] = {{OZDEV_L1_BASE, 0x55}, {OZDEV_ITCM_BASE, 0x53}, {OZDEV_TCM_BASE, 0x4c}};
  for (const auto& f : fixed) {
    SCOPED_TRACE(f.key);
    ozCfgSetU32(f.key, 0x1000);
    const uint32_t v = 0x12345678;
    uint32_t got = 0;
    EXPECT_TRUE(ozEngineDeviceWrite(f.base + 0xFFC, &v, 4));
    EXPECT_FALSE(ozEngineDeviceWrite(f.base + 0xFFE, &v, 4));
    ozCfgSetU32(f.key, 0x2000);  // grows, keeping what it holds
    EXPECT_TRUE(ozEngineDeviceRead(f.base + 0xFFC, &got, 4));
    EXPECT_EQ(got, v);
    EXPECT_TRUE(ozEngineDeviceWrite(f.base + 0x1FFC, &v, 4));
  }
}

TEST_F(DeviceModel, TaskUpdateInfoNamesTheFieldsARerunMayChange) {
  std::vector<TaskUpdateInfo> u;
  Rec& fill = arena_.make(124);
  devtab::glsu(fill.data(), devtab::line(0, 8), devtab::line(0x40000000, 8), 1, 2, 0xAB, 7);
  // No field by default; the model's answer when a test asks for it.
  ASSERT_TRUE(ozel_.getTaskUpdateInfo(fill.data(), "f1", 0, u));
  EXPECT_TRUE(u.empty());
  ozEngineSetTaskUpdateResolver(ozEngineModelTaskUpdates);
  struct Reset {
    ~Reset() { ozEngineSetTaskUpdateResolver(nullptr); }
  } reset;
  ASSERT_TRUE(ozel_.getTaskUpdateInfo(fill.data(), "f1", 0, u));
  ASSERT_EQ(u.size(), 1u);
  EXPECT_EQ(u[0].name, "f1:fill_value");
  EXPECT_EQ(u[0].offset, 0x58u);
  EXPECT_EQ(u[0].values[0], 2u);
  EXPECT_EQ(u[0].values[2], 0xFFFFu);
  Rec& copy = arena_.make(124);
  devtab::glsu(copy.data(), devtab::line(0, 8), devtab::line(0, 8), 0, 1, 0, 6);
  ASSERT_TRUE(ozel_.getTaskUpdateInfo(copy.data(), "c", 0, u));
  EXPECT_TRUE(u.empty());
  Rec& user = arena_.make(298);
  user.u32(0, 32);  // user mode 2: one source, two destinations, each an address and a pitch word
  ASSERT_TRUE(ozel_.getTaskUpdateInfo(user.data(), "u", 1, u));
  ASSERT_EQ(u.size(), 3u);
  EXPECT_EQ(u[0].name, "u:src_addr0");
  EXPECT_EQ(u[0].offset, 4u);
  EXPECT_EQ(u[1].name, "u:dst_addr0");
  EXPECT_EQ(u[1].offset, 12u);
  EXPECT_EQ(u[2].name, "u:dst_addr1");
  EXPECT_EQ(u[2].offset, 20u);
  EXPECT_EQ(u[2].values[0], 4u);
  user.u32(0, 31);  // mode 1: seven sources, four destinations
  ASSERT_TRUE(ozel_.getTaskUpdateInfo(user.data(), "u", 1, u));
  ASSERT_EQ(u.size(), 11u);
  EXPECT_EQ(u[7].name, "u:dst_addr0");
  EXPECT_EQ(u[7].offset, 4u * 15);
  Rec& hse = arena_.make(298);
  devtab::edmaHse(hse, 18, {1});
  ASSERT_TRUE(ozel_.getTaskUpdateInfo(hse.data(), "h", 1, u));
  EXPECT_TRUE(u.empty());
  EXPECT_FALSE(ozel_.getTaskUpdateInfo(hse.data(), "h", 2, u));
  EXPECT_EQ(ozel_.getLastError(), OZENGINE_ERR_INVALID_ARG);
}

TEST_F(DeviceModel, CommandCallsAreRecordedAndFailOnDemand) {
  expect_errors_ = true;
  Mem stamp = alloc(16);
  Table t(arena_);
  t.cmd();
  SubCmdMems& s = fill(ozel_, t.finish());
  ozEngineClearCalls();
  IkusysCmd* cmd = ozel_.initCmd();
  ASSERT_NE(cmd, nullptr);
  IkusysSubCmd* sub = cmd->createSubCmd(IKUSYS_DEVICE_OZEL);
  ASSERT_NE(sub, nullptr);
  sub->subcmd_id = 4;
  EXPECT_EQ(cmd->addSubCmd(sub, s.mems[0], 0), 0);
  EXPECT_EQ(cmd->addSubCmd(sub, s.mems[1], 2), OZENGINE_ERR_INVALID_ARG);
  EXPECT_EQ(cmd->addSubCmd(sub, s.mems[1], 1), 0);
  EXPECT_EQ(cmd->setDependency(sub, {3}), OZENGINE_ERR_BAD_DEPENDENCY);
  EXPECT_EQ(cmd->setDependency(sub, {}), 0);
  EXPECT_EQ(cmd->setSubCmdParam(sub, IKUSYS_SUBCMD_PARAM_BOOST, 50), 0);
  EXPECT_EQ(cmd->setCmdParam(IKUSYS_CMD_PARAM_UID, 1000), 0);
  EXPECT_FALSE(ozel_.runCmd(cmd));  // not built
  EXPECT_EQ(ozel_.getLastError(), OZENGINE_ERR_NOT_BUILT);
  EXPECT_EQ(cmd->buildCmd(), 0);
  EXPECT_EQ(cmd->setCmdParam(IKUSYS_CMD_PARAM_STAMP_ADDR, stamp.at()), 0);  // stamps may follow the build
  EXPECT_EQ(cmd->setCmdParam(IKUSYS_CMD_PARAM_STAMP_VALUE, 8), 0);
  ozEngineFailNext("runCmd", 77, "device busy");
  EXPECT_FALSE(ozel_.runCmd(cmd));
  EXPECT_EQ(ozel_.getLastError(), 77);
  EXPECT_STREQ(ozel_.getErrorText(77), "device busy");
  ozEngineFailNextRun("the device fell over");
  EXPECT_TRUE(ozel_.runCmd(cmd));
  ozEngineWaitDeviceIdle();
  EXPECT_TRUE(hasError("the device fell over"));
  EXPECT_EQ(reinterpret_cast<const uint32_t*>(stamp.host())[0], 8u);
  EXPECT_TRUE(ozel_.destroyCmd(cmd));
  EXPECT_FALSE(ozel_.destroyCmd(cmd));
  EXPECT_EQ(ozel_.getLastError(), OZENGINE_ERR_UNKNOWN_CMD);
  std::vector<std::string> texts;
  for (const OzEngineCall& c : ozEngineCalls()) texts.push_back(c.object + "::" + c.op);
  const std::vector<std::string> want = {
      "OzelEngine::initCmd",          "IkusysCmd::createSubCmd",   "IkusysCmd::addSubCmd",
      "IkusysCmd::addSubCmd",         "IkusysCmd::addSubCmd",      "IkusysCmd::setDependency",
      "IkusysCmd::setDependency",     "IkusysCmd::setSubCmdParam", "IkusysCmd::setCmdParam",
      "OzelEngine::runCmd",           "IkusysCmd::buildCmd",       "IkusysCmd::setCmdParam",
      "IkusysCmd::setCmdParam",       "OzelEngine::runCmd",        "OzelEngine::runCmd",
      "OzelEngine::destroyCmd",       "OzelEngine::destroyCmd"};
  EXPECT_EQ(texts, want);
  EXPECT_EQ(ozEngineCalls()[2].args, "4, " + std::string(ozEngineCalls()[2].args.substr(3)));

  // fillDesc and allocations fail on demand too.
  ozEngineFailNext("fillDesc", 5, "no");
  SubCmdMems f = devtab::makeSubCmd(ozel_, t.finish());
  EXPECT_FALSE(f.ok);
  devtab::freeSubCmd(ozel_, f);
  ozEngineFailNext("OzelEngine::allocMem", 2, "full");
  EXPECT_EQ(ozel_.allocMem(16, 16, 0), nullptr);
  EXPECT_EQ(ozel_.getLastError(), 2);
}

}  // namespace
