// Constant pools and argument tables of finalized batches: the bytes of every argument kind in
// the device's encoding, the places recorded for patching and relocation, structures and the
// stack region broadcast into private memory, debug buffers, CI tables, every bound, the ring
// exhaustion codes, and the device model reading the tables back.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <mutex>
#include <string>
#include <vector>

#include <ozel_engine.h>
#include <ozel_engine_control.h>

#include "backend_env.h"
#include "device_tables.h"
#include "log_capture.h"
#include "oz_arg_table.h"
#include "oz_gopt.h"
#include "oz_ringbuf.h"
#include "oz_runtime.h"
#include "rt_mem.h"
#include "zrv_vpu_engine.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The cases below OR further bits into this base word. In them bit 3 marks a char, bit 4 a short
// and bit 6 a long; bit 0 makes the char unsigned; bits 20, 21 and 22 give two, three and four
// elements; bit 32 packs elements together and bit 33 splits a long into halves. With none of them
// set the argument is a plain 4-byte int.
constexpr uint64_t kTwValue = 0x800 | kTwNone;
constexpr uint64_t kBit(int b) { return 1ull << b; }

// Spells the bytes out low byte first instead of copying the integer's memory, so the expected
// table bytes are the same on any host: 0x11223344 gives 44 33 22 11.
Bytes le32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }

// Fixture that takes a batch through the preparation steps and reads the result back from device
// memory. The helpers translate between device addresses, which the tables hold, and offsets in a
// ring buffer, which the recorded places use.
class ArgTables : public BackendEnv {
 protected:
  // A batch of one launch of kernel `name` of prog, prepared up to the device table.
  cl_batch_zrv prepared(cl_kernel k, const char* batch_name, cl_int expect = kPreparedUpToTheTable,
                        const char* suffix = "x", std::vector<size_t> local = {}) {
    cl_batch_zrv b = batch(batch_name);
    // The steps must run in this order, as each one works on what the previous one left in the
    // batch. They use EXPECT because gtest's ASSERT macros cannot be used in a function that
    // returns a value, so after a failure the batch is still returned.
    EXPECT_EQ(launch(b, k, {64}, local, suffix), CL_SUCCESS);
    EXPECT_EQ(generate(b), CL_SUCCESS);
    EXPECT_EQ(prepareExec(b), CL_SUCCESS);
    EXPECT_EQ(setupCommands(b), CL_SUCCESS);
    // The argument tables are built in this step. A test of a refused argument passes its error
    // code as `expect`, which pins the failure to this step because the four before it must still
    // succeed.
    EXPECT_EQ(prepareBatch(b), expect);
    return b;
  }
  // The first index is the set and the second the kernel, the reverse of the parameter order.
  static uint32_t tableAddr(cl_batch_zrv b, uint32_t k = 0, uint32_t set = 0) { return hgc(b)->argtbl_addrs[set][k]; }
  // Reads the table back through its device address with the size the batch recorded, so a wrong
  // address or size shows up as wrong bytes. It looks at set 0.
  static Bytes table(cl_batch_zrv b, uint32_t k = 0) { return deviceBytes(tableAddr(b, k), hgc(b)->argtbl_sizes[k]); }
  static OzRingBuf* ring(uint32_t slot) { return pCLGbl->ring_buf[slot]; }
  // The result is unsigned, so `pa` must not lie below the ring's device base. Recorded places are
  // relative to the ring, hence tests add this offset to a position inside the table: a table at
  // ring offset 256 has its byte 16 at 272.
  static uint32_t ringOffset(uint32_t slot, uint32_t pa) { return pa - ring(slot)->pa; }
  // Names are the launch suffix, a colon and the argument name, as in "x:v". The pointer refers
  // into the batch's own list, so it is good only while that list is unchanged; null means that no
  // argument of that name was recorded.
  static const rt_argument_info* argInfo(cl_batch_zrv b, const std::string& name) {
    for (const rt_argument_info& a : rec(b)->buffer_info.argument_info_list)
      if (a.name == name) return &a;
    return nullptr;
  }
};

// One by-value argument, alone in a table of H 16 and B 64: its units from offset 16.
struct EncodingCase {
  const char* name;
  uint64_t type;
  Bytes value;
  Bytes units;                                   // the table bytes from 16
  // These are the steps a later patch repeats to write a new value. They cover bytes that come
  // from the value, so a char widened to a two-byte unit has a copy of one byte.
  std::vector<std::vector<uint64_t>> copies;     // {value offset, table offset, bytes}
};

// A lone char takes a 16-bit unit and is extended by its sign: 0x80 becomes 80 FF, 0x05 becomes 05
// 00, and the unsigned 0xFD becomes FD 00. Packed chars share a unit and are not extended. Padding
// depends on packing too: short3 leaves its fourth short out and writes 6 bytes, while packed
// char3 moves in pairs and takes its padding byte along.
const EncodingCase kEncodings[] = {
    {"int", kTwValue, le32(0x11223344), le32(0x11223344), {{0, 16, 4}}},
    {"signed char", kTwValue | kBit(3), {0xFD}, {0xFD, 0xFF}, {{0, 16, 1}}},
    {"unsigned char", kTwValue | kBit(3) | kBit(0), {0xFD}, {0xFD, 0x00}, {{0, 16, 1}}},
    {"char2", kTwValue | kBit(3) | kBit(20), {0x80, 0x05}, {0x80, 0xFF, 0x05, 0x00}, {{0, 16, 1}, {1, 18, 1}}},
    {"char2 packed", kTwValue | kBit(3) | kBit(20) | kBit(32), {0x80, 0x05}, {0x80, 0x05}, {{0, 16, 2}}},
    // Three elements in two units; the last unit holds the vector's padding byte.
    {"char3 packed", kTwValue | kBit(3) | kBit(21) | kBit(32), {1, 2, 3, 9}, {1, 2, 3, 9}, {{0, 16, 2}, {2, 18, 2}}},
    {"short", kTwValue | kBit(4), {0xFE, 0xFF}, {0xFE, 0xFF}, {{0, 16, 2}}},
    {"short2 packed", kTwValue | kBit(4) | kBit(20) | kBit(32), {1, 0, 0xFF, 0xFF}, {1, 0, 0xFF, 0xFF}, {{0, 16, 4}}},
    {"short3", kTwValue | kBit(4) | kBit(21), {1, 0, 2, 0, 3, 0, 0, 0}, {1, 0, 2, 0, 3, 0},
     {{0, 16, 2}, {2, 18, 2}, {4, 20, 2}}},
    {"long split", kTwValue | kBit(6) | kBit(33), {0xEF, 0xCD, 0xAB, 0x89, 0x67, 0x45, 0x23, 0x01},
     {0xEF, 0xCD, 0xAB, 0x89, 0x67, 0x45, 0x23, 0x01}, {{0, 16, 4}, {4, 20, 4}}},
    {"float4", kTwValue | kBit(22), {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16},
     {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}, {{0, 16, 4}, {4, 20, 4}, {8, 24, 4}, {12, 28, 4}}},
};

// Gives each case a kernel of its own in one program, so that the value under test is alone in its
// table. The bytes, the zeros after them and the copies recorded for patching are then checked
// against the same case entry.
TEST_F(ArgTables, ByValueArgumentsInTheDevicesEncoding) {
  OzTableLayout l;
  l.header = 16;
  l.body = 64;
  l.private_per_lane = 2;
  std::vector<ozfix::KernelDesc> ks;
  for (size_t i = 0; i < sizeof kEncodings / sizeof kEncodings[0]; ++i)
    ks.push_back(ozLayoutKernel("enc" + std::to_string(i),
                                {argOf("v", "t", kEncodings[i].value.size(), kEncodings[i].type)}, l));
  cl_program p = program(ks);
  for (size_t i = 0; i < sizeof kEncodings / sizeof kEncodings[0]; ++i) {
    const EncodingCase& c = kEncodings[i];
    SCOPED_TRACE(c.name);
    cl_kernel k = kernel(p, ("enc" + std::to_string(i)).c_str());
    // The size is that of the whole value with its padding, for example 4 bytes for the
    // three-element char vector.
    ASSERT_EQ(clSetKernelArg(k, 0, c.value.size(), c.value.data()), CL_SUCCESS);
    cl_batch_zrv b = prepared(k, ("b" + std::to_string(i)).c_str());
    const Bytes t = table(b);
    // 80 is the header of 16 plus the body of 64.
    ASSERT_EQ(t.size(), 80u);
    EXPECT_EQ(Bytes(t.begin() + 16, t.begin() + 16 + c.units.size()), c.units);
    // The rest of the body has to be zero and not left over from an earlier use of the ring. For
    // the four floats that is 64 - 16 = 48 bytes.
    EXPECT_EQ(Bytes(t.begin() + 16 + c.units.size(), t.end()), Bytes(64 - c.units.size(), 0));
    const rt_argument_info* a = argInfo(b, "x:v");
    ASSERT_NE(a, nullptr);
    // The base is that of the ring and not of this table, which is why the expected destinations
    // below have the table's ring offset added.
    EXPECT_EQ(a->base, ring(OZ_RING_ARGUMENT_TBL)->base);
    EXPECT_EQ(a->size, c.value.size());
    // Has to stop the test on a mismatch, since the loop below indexes the recorded copies by the
    // case's count.
    ASSERT_EQ(a->copies.size(), c.copies.size());
    const uint32_t at = ringOffset(OZ_RING_ARGUMENT_TBL, tableAddr(b));
    for (size_t u = 0; u < c.copies.size(); ++u) {
      EXPECT_EQ(a->copies[u].value_offset, c.copies[u][0]) << u;
      EXPECT_EQ(a->copies[u].dst_offset, at + c.copies[u][1]) << u;
      EXPECT_EQ(a->copies[u].size, c.copies[u][2]) << u;
    }
  }
  // A 64-bit value not split into halves is refused.
  cl_program q = program({ozLayoutKernel("lng", {argOf("v", "long", 8, kTwValue | kBit(6))}, l)});
  // Setting the value succeeds; the type is refused later, when the table is built. The three log
  // lines show the refusal passing up from the value copy to the table setup, and the batch gets
  // CL_INVALID_ARG_VALUE.
  cl_kernel k = kernel(q, "lng");
  const uint64_t v = 5;
  ASSERT_EQ(clSetKernelArg(k, 0, 8, &v), CL_SUCCESS);
  LogCapture log;
  prepared(k, "long", CL_INVALID_ARG_VALUE);
  EXPECT_TRUE(log.has("[RT_ERROR][_ozCopyArgValue] Not support argument type \"long\".\n")) << log.dump();
  EXPECT_TRUE(log.has("[RT_ERROR][_ozGetCoArgSize] Not support argument type about \"long\" type.\n"));
  EXPECT_TRUE(log.has("[RT_ERROR][_ozSetupArgTbl] ozGetArgTblAddrInfo return fail!\n"));
}

// The size is that of one table unit, not of the OpenCL element. A char counts 2 because it is
// widened, and also when packed because two of them fill a 16-bit unit. Packed shorts make 4, a
// split long makes 4 for each half, and an unsplit long 8. Both toolchains must agree on these
// words.
TEST_F(ArgTables, ElementSizes) {
  struct {
    uint64_t type;
    uint32_t opencl_c, ci;
  } cases[] = {
      {kTwGlobalPtr, 4, 4},           {kTwStruct, 4, 4},
      {kTwValue | kBit(3), 2, 2},     {kTwValue | kBit(3) | kBit(32), 2, 2},
      {kTwValue | kBit(4), 2, 2},     {kTwValue | kBit(4) | kBit(32), 4, 4},
      {kTwValue, 4, 4},               {kTwValue | kBit(6) | kBit(33), 4, 4},
      {kTwValue | kBit(6), 8, 8},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(_ozGetCoArgSize(c.type, RT_TOOLCHAIN_OPENCL_C), c.opencl_c) << std::hex << c.type;
    EXPECT_EQ(_ozGetCoArgSize(c.type, RT_TOOLCHAIN_CODELINE), c.ci) << std::hex << c.type;
  }
}

// Arguments are declared with 8 bytes, but a pointer takes a 4-byte slot holding a device address,
// so the five slots are at 16, 20, 24, 28 and 32. The test covers plain memory, a sub-buffer, and
// three kinds of pointer into L1.
TEST_F(ArgTables, PointersAndTheirRecordedPlaces) {
  OzTableLayout l;
  l.header = 16;
  l.body = 32;
  cl_program p = program({ozLayoutKernel("ptrs", {argOf("g", "int*", 8, kTwGlobalPtr), argOf("s", "int*", 8, kTwGlobalPtr),
                                                  argOf("c", "int*", 8, kTwConstantPtr),
                                                  argOf("f", "int*", 8, kTwFastGlobalPtr),
                                                  argOf("l", "int*", 8, kTwLocalPtr)},
                                         l)});
  cl_kernel k = kernel(p, "ptrs");
  cl_mem g = buffer(256);
  cl_mem s = sub(g, 64, 64);
  cl_mem whole = lom(256);
  cl_mem part = sub(whole, 32, 32);
  cl_mem fast = lom(64);
  set(k, 0, g);
  set(k, 1, s);
  set(k, 2, part);
  set(k, 3, fast);
  // A local argument has a size and no memory object; its address comes from the place recorded in
  // the optimized kernel.
  setLocal(k, 4, 48);
  cl_batch_zrv b = prepared(k, "b");
  const uint32_t at = tableAddr(b);
  const uint32_t gpa = rtGetMemObjPA(getBuf(g));
  // Without this check an address of 0 would match a slot that was never written.
  ASSERT_NE(gpa, 0u);
  _rt_opted_kernel* o = kernels(b)[0];
  EXPECT_EQ(deviceWord(at + 16), gpa);
  EXPECT_EQ(deviceWord(at + 20), gpa + 64);
  // The slot adds three parts: the L1 base, the offset of the whole allocation and the origin of
  // the sub-buffer, here 32.
  EXPECT_EQ(deviceWord(at + 24), RT_L1_DEVICE_BASE + getL1(whole)->l1_offset + 32);
  ASSERT_EQ(o->l1_args.size(), 1u);
  // The address is checked twice, against the optimized kernel's record and against the memory
  // object's own L1 offset, so the two records must agree.
  EXPECT_EQ(deviceWord(at + 28), RT_L1_DEVICE_BASE + o->l1_args[0].offset);
  EXPECT_EQ(deviceWord(at + 28), RT_L1_DEVICE_BASE + getL1(fast)->l1_offset);
  ASSERT_EQ(o->local_args[0].size(), 1u);
  EXPECT_EQ(deviceWord(at + 32), RT_L1_DEVICE_BASE + o->local_args[0][0].offset);
  // The memory objects' places are recorded for relocation, relative to the ring's base.
  const _BufDupInfo& dup = rec(b)->buffer_info.buf_dup_info;
  EXPECT_EQ(dup.arg_tbl_rb_ptr, ring(OZ_RING_ARGUMENT_TBL)->base);
  const uint32_t off = ringOffset(OZ_RING_ARGUMENT_TBL, at);
  // The list holds the slots of the global pointer and its sub-buffer. The three L1 slots at 24,
  // 28 and 32 must be absent, since their addresses do not follow a buffer in device memory.
  EXPECT_EQ(dup.replace_list, (std::vector<uint32_t>{off + 16, off + 20}));
}

// Table building finds the L1 place of a local or fast-global argument by its name. The test
// renames the optimizer's entry between two steps, so the lookup finds nothing and the batch must
// fail instead of getting a made-up address.
TEST_F(ArgTables, PointersThatCannotBeAddressed) {
  OzTableLayout l;
  l.header = 16;
  l.body = 16;
  cl_program p = program({ozLayoutKernel("loc", {argOf("l", "int*", 8, kTwLocalPtr)}, l),
                          ozLayoutKernel("fst", {argOf("f", "int*", 8, kTwFastGlobalPtr)}, l)});
  struct {
    const char* kernel;
    const char* line;
  } cases[] = {{"loc", "prepared __local failed!\n"}, {"fst", "prepared __fast_global failed!\n"}};
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kernel);
    cl_kernel k = kernel(p, c.kernel);
    if (std::string(c.kernel) == "loc")
      setLocal(k, 0, 16);
    else
      set(k, 0, lom(64));
    // The steps are written out here because `prepared` leaves no gap between prepareExec, after
    // which the optimizer's entries exist, and prepareBatch, which reads them.
    cl_batch_zrv b = batch(("b" + std::to_string(i++)).c_str());
    ASSERT_EQ(launch(b, k, {64}), CL_SUCCESS);
    ASSERT_EQ(generate(b), CL_SUCCESS);
    ASSERT_EQ(prepareExec(b), CL_SUCCESS);
    // The optimizer placed the argument under another name.
    _rt_opted_kernel* o = kernels(b)[0];
    // `at` throws if the optimizer recorded no place, so the test cannot write through a missing
    // entry.
    _rt_opted_arg& a = std::string(c.kernel) == "loc" ? o->local_args[0].at(0) : o->l1_args.at(0);
    a.arg_name[0] = 'X';
    LogCapture log;
    EXPECT_EQ(prepareBatch(b), CL_INVALID_KERNEL_ARGS);
    EXPECT_TRUE(log.has(std::string("[RT_ERROR][_ozCopyArgPtr] ") + c.line)) << log.dump();
  }
}

// The table is 16 bytes of header, 16 of structure area, 8 of gap and 8 of values, 48 in all. The
// structure sits at 16 + 4 = 20, its slot at 16 + 24 = 40 and the int at 44. Private memory is 24
// bytes for each of 64 lanes, which is 1536.
TEST_F(ArgTables, StructuresInTheStackRegion) {
  OzTableLayout l;
  l.header = 16;
  l.structs = 16;  // Z
  l.gap = 8;       // G: S = 24
  l.body = 24 + 8;
  l.private_per_lane = 24;  // P = 1536: 12 rows of the stack region fit
  ozfix::ArgDesc st = argOf("st", "struct s", 8, kTwStruct);
  st.value = 4;  // structure offset
  cl_program p = program({ozLayoutKernel("st", {st, argOf("n", "int", 4, kTwInt)}, l)});
  cl_kernel k = kernel(p, "st");
  const uint8_t value[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  ASSERT_EQ(clSetKernelArg(k, 0, 8, value), CL_SUCCESS);
  set(k, 1, 0x55667788);
  for (uint32_t divisor : {0u, 1u}) {
    SCOPED_TRACE(divisor);
    // Has to be set before the batch is prepared, because it changes what the structure's slot
    // holds. With 0 the slot is the bare offset 4; with 1 it is 4 plus the end of the private
    // block.
    ozCfgSetU32(CFG_KEY_STRUCT_ARG_OFFSET_DIVISOR, divisor);
    cl_batch_zrv b = prepared(k, divisor ? "d1" : "d0");
    const Bytes t = table(b);
    ASSERT_EQ(t.size(), 48u);
    EXPECT_EQ(Bytes(t.begin() + 20, t.begin() + 28), Bytes(value, value + 8));  // H + 4
    const uint32_t top = kernels(b)[0]->private_mem_addr[0] + 1536;
    EXPECT_EQ(deviceWord(tableAddr(b) + 40), divisor ? 4 + top : 4u);  // the slot at H + S
    EXPECT_EQ(deviceWord(tableAddr(b) + 44), 0x55667788u);
    const rt_argument_info* a = argInfo(b, "x:st");
    ASSERT_NE(a, nullptr);
    // A structure is moved as one run of bytes and gets a single copy of 8, unlike a vector value,
    // which is copied by units.
    ASSERT_EQ(a->copies.size(), 1u);
    EXPECT_EQ(a->copies[0].dst_offset, ringOffset(OZ_RING_ARGUMENT_TBL, tableAddr(b)) + 20);
    EXPECT_EQ(a->copies[0].size, 8u);
    // The stack region, 24 bytes, is broadcast into the top 12 rows of the private block.
    const uint32_t priv = hgc(b)->pmem_addrs[0][0];
    EXPECT_EQ(hgc(b)->pmem_sizes[0], 1536u);
    // The 24 bytes of the stack region are 12 units of 2 bytes. Each unit fills a row of 64 lanes,
    // 128 bytes, so 12 rows take 1536 bytes and here fill the private block exactly.
    const Bytes pm = deviceBytes(priv, 1536);
    for (int row = 0; row < 12; ++row)
      for (int lane : {0, 31, 63}) {
        // Rows are counted back from the end of the block, and a lane is 2 bytes wide. Row 3, lane
        // 31 is at 0 + 384 + 62 = 446 and must hold table bytes 22 and 23.
        const size_t at = 1536 - 12 * 128 + row * 128 + 2 * lane;
        EXPECT_EQ(pm[at], t[16 + 2 * row]) << row << "/" << lane;
        EXPECT_EQ(pm[at + 1], t[17 + 2 * row]) << row << "/" << lane;
      }
    const _BufDupInfo& dup = rec(b)->buffer_info.buf_dup_info;
    EXPECT_EQ(dup.arg_tbl_rb_addr_info, ring(OZ_RING_ARGUMENT_TBL)->base);
    EXPECT_EQ(dup.pmem_rb_addr_info, ring(OZ_RING_PRIVATE_MEMORY)->base);
    // This entry is what allows the broadcast to be repeated after a patch changes the table. Its
    // size is the 24 source bytes, not the 1536 bytes they expand to, and its source starts after
    // the 16-byte header.
    ASSERT_EQ(dup.dup_list.size(), 1u);
    EXPECT_EQ(dup.dup_list[0].src_offset, ringOffset(OZ_RING_ARGUMENT_TBL, tableAddr(b)) + 16);
    EXPECT_EQ(dup.dup_list[0].dst_offset, ringOffset(OZ_RING_PRIVATE_MEMORY, priv));
    EXPECT_EQ(dup.dup_list[0].size, 24u);
  }
}

// Each case breaks one bound of the table layout, and the last one stays just inside. Values start
// after the stack region; when they reach the end of the table they go on in the gap, behind the
// structure area, until the gap is full.
TEST_F(ArgTables, EveryWriteStaysInsideItsBlock) {
  auto intArgs = [](int n) {
    std::vector<ozfix::ArgDesc> a;
    for (int i = 0; i < n; ++i) a.push_back(argOf("a" + std::to_string(i), "int", 4, kTwInt));
    return a;
  };
  // Stops before the printed pointer, whose value changes from run to run, so the test looks for
  // this text inside a log entry.
  const std::string outside = "[RT_ERROR][ozGetArgTblAddrInfo] Prepare Argument table error!\n arg_tbl_write_ptr = ";
  struct Case {
    const char* name;
    OzTableLayout layout;
    std::vector<ozfix::ArgDesc> args;
    cl_int expected;
    std::string line;
  };
  // Takes the sizes in table order: header, structure area, gap, body, then private bytes per
  // lane. The body includes the structure area and the gap, so 16, 4, 4, 16 leaves 8 bytes for
  // values behind them, from 24 to 32.
  auto layout = [](uint32_t h, uint32_t z, uint32_t g, uint32_t b, uint32_t lanes) {
    OzTableLayout l;
    l.header = h, l.structs = z, l.gap = g, l.body = b, l.private_per_lane = lanes;
    return l;
  };
  ozfix::ArgDesc wide = argOf("st", "struct s", 8, kTwStruct);
  wide.value = 12;  // 12 + 8 > Z
  // The private size matters as well. A stack region of 8 bytes is 4 rows of 128 bytes, so it
  // needs 512: 8 bytes per lane times 64 gives just that, while 2 per lane gives 128 and is
  // refused. With no stack region, two ints fill 16 to 24 and the third has nowhere to go.
  std::vector<Case> cases = {
      // Four ints from 24: the third reaches T = 32 and goes on at H + Z = 20, the fourth has no room.
      {"past the stack region", layout(16, 4, 4, 16, 8), intArgs(4), CL_INVALID_ARG_VALUE, outside},
      {"no stack region to wrap into", layout(16, 0, 0, 8, 0), intArgs(3), CL_INVALID_ARG_VALUE, outside},
      {"stack region larger than the table", layout(16, 16, 16, 8, 16), intArgs(1), CL_INVALID_ARG_VALUE, outside},
      {"structure past the structure area", layout(16, 16, 0, 20, 16), {wide}, CL_INVALID_VALUE,
       "[RT_ERROR][_ozCopyStructToArgTbl] arg_write is out of boundary.\n"},
      {"stack region larger than private memory", layout(16, 0, 8, 12, 2), intArgs(1), CL_INVALID_ARG_VALUE,
       "[RT_ERROR][ozGetArgTblAddrInfo] stack region of 8 bytes does not fit private memory of 128 bytes\n"},
      {"the wrap that fits", layout(16, 4, 4, 16, 8), intArgs(3), kPreparedUpToTheTable, ""},
  };
  std::vector<ozfix::KernelDesc> ks;
  for (size_t i = 0; i < cases.size(); ++i) ks.push_back(ozLayoutKernel("w" + std::to_string(i), cases[i].args, cases[i].layout));
  cl_program p = program(ks);
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    cl_kernel k = kernel(p, ("w" + std::to_string(i)).c_str());
    for (size_t a = 0; a < c.args.size(); ++a) {
      if (c.args[a].type_word == kTwStruct) {
        const uint8_t v[8] = {};
        // The structure's contents do not matter, as its offset 12 plus 8 bytes passes the area of
        // 16 whatever they are.
        ASSERT_EQ(clSetKernelArg(k, static_cast<cl_uint>(a), 8, v), CL_SUCCESS);
      } else {
        set(k, static_cast<cl_uint>(a), static_cast<int>(100 + a));
      }
    }
    LogCapture log;
    cl_batch_zrv b = prepared(k, ("b" + std::to_string(i)).c_str(), c.expected);
    if (!c.line.empty()) {
      EXPECT_TRUE(log.contains(c.line)) << log.dump();
    }
    if (c.expected == kPreparedUpToTheTable) {
      // The values are 100 plus the argument's index, so they show which argument landed where:
      // the first two at 24 and 28, and the third wrapped to 20, the start of the gap.
      EXPECT_EQ(deviceWord(tableAddr(b) + 24), 100u);
      EXPECT_EQ(deviceWord(tableAddr(b) + 28), 101u);
      EXPECT_EQ(deviceWord(tableAddr(b) + 20), 102u);
    }
  }
}

TEST_F(ArgTables, StackBroadcastRows) {
  const uint8_t src[5] = {1, 2, 3, 4, 5};
  // Five bytes make three units and so three rows. The fourth row is a guard: byte 384 must keep
  // its 0xEE.
  std::vector<uint8_t> dst(4 * 128, 0xEE);
  ozCopyArgToStack(dst.data(), src, 5);
  for (int lane = 0; lane < 64; ++lane) {
    EXPECT_EQ(dst[2 * lane], 1);
    EXPECT_EQ(dst[2 * lane + 1], 2);
    EXPECT_EQ(dst[128 + 2 * lane], 3);
    EXPECT_EQ(dst[256 + 2 * lane], 5);
    EXPECT_EQ(dst[256 + 2 * lane + 1], 0);  // the half unit of an odd count
  }
  EXPECT_EQ(dst[384], 0xEE);
}

// Kernels a and b have pools with equal bytes but must get separate copies, while two launches of
// a share one. Sharing therefore goes by kernel and not by content.
TEST_F(ArgTables, ConstantPoolsAreSharedByKernel) {
  const ozfix::Bytes pool = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  cl_program p = program({ozLayoutKernel("a", {argOf("n", "int", 4, kTwInt)}, {}, pool),
                          ozLayoutKernel("b", {argOf("n", "int", 4, kTwInt)}, {}, pool),
                          ozLayoutKernel("none", {argOf("n", "int", 4, kTwInt)})});
  cl_kernel a = kernel(p, "a"), bk = kernel(p, "b"), none = kernel(p, "none");
  for (cl_kernel k : {a, bk, none}) set(k, 0, 1);
  cl_batch_zrv b = batch("b");
  ASSERT_EQ(launch(b, a, {64}), CL_SUCCESS);
  ASSERT_EQ(launch(b, a, {64}), CL_SUCCESS);
  ASSERT_EQ(launch(b, bk, {64}), CL_SUCCESS);
  ASSERT_EQ(launch(b, none, {64}), CL_SUCCESS);
  ASSERT_EQ(finalize(b), kPreparedUpToTheTable);
  _HgcBuildInfo* h = hgc(b);
  ASSERT_EQ(h->kernel_count, 4u);
  // Kernels are sorted by name first, so the checks do not depend on the order in which the batch
  // holds its launches.
  std::vector<uint32_t> of_a, of_b, of_none;
  for (uint32_t k = 0; k < 4; ++k) {
    const std::string name = h->build_infos[k]->name();
    (name == "a" ? of_a : name == "b" ? of_b : of_none).push_back(k);
  }
  ASSERT_EQ(of_a.size(), 2u);
  EXPECT_NE(h->cpool_addrs[of_a[0]], 0u);
  EXPECT_EQ(h->cpool_addrs[of_a[0]], h->cpool_addrs[of_a[1]]);
  // The recorded size is the pool's own 9 bytes, not rounded up to the ring's alignment.
  EXPECT_EQ(h->cpool_sizes[of_a[0]], 9u);
  EXPECT_NE(h->cpool_addrs[of_b[0]], h->cpool_addrs[of_a[0]]);
  EXPECT_EQ(h->cpool_addrs[of_none[0]], 0u);
  EXPECT_EQ(h->cpool_sizes[of_none[0]], 0u);
  EXPECT_EQ(deviceBytes(h->cpool_addrs[of_a[0]], 9), pool);
  EXPECT_EQ(deviceBytes(h->cpool_addrs[of_b[0]], 9), pool);

  // Kernels without constant pools leave the Const_Pool ring alone.
  const uint32_t used = ring(OZ_RING_CONST_POOL)->used;
  cl_batch_zrv c = batch("c");
  ASSERT_EQ(launch(c, none, {64}), CL_SUCCESS);
  ASSERT_EQ(finalize(c), kPreparedUpToTheTable);
  EXPECT_EQ(hgc(c)->cpool_total, 0u);
  EXPECT_EQ(ring(OZ_RING_CONST_POOL)->used, used);
}

// The four sizes are 1, 2, 3 and 4 KB, so a size found in the wrong slot gives the buffer away.
// The table header starts with four words that identify the launch, followed by an address and a
// size for each buffer.
TEST_F(ArgTables, DebugBuffers) {
  ozCfgSetU32(CFG_KEY_DEBUG_PRINT_BUFFER_KB, 1);
  ozCfgSetU32(CFG_KEY_DEBUG_GLSU_DESC_KB, 2);
  ozCfgSetU32(CFG_KEY_DEBUG_DMA_DESC_KB, 3);
  ozCfgSetU32(CFG_KEY_DEBUG_RB_DESC_KB, 4);
  OzTableLayout l;
  l.print_buffer = 1;
  l.debug_desc = 1;
  cl_program p = program({ozLayoutKernel("dbg", {argOf("n", "int", 4, kTwInt)}, l, ozfix::Bytes(8, 1))});
  cl_kernel k = kernel(p, "dbg");
  set(k, 0, 1);
  cl_batch_zrv b = prepared(k, "b");
  _rt_opted_kernel* o = kernels(b)[0];
  const Bytes t = table(b);
  auto word = [&](size_t at) {
    uint32_t v = 0;
    memcpy(&v, t.data() + at, 4);
    return v;
  };
  EXPECT_EQ(word(0), rec(b)->batch_id);
  EXPECT_EQ(word(4), o->kernel_num);
  EXPECT_EQ(word(8), o->instance_id);
  EXPECT_EQ(word(12), 0u);
  const std::vector<kernel_debug_buffer>& blocks = sched(b)->dev_mem_blocks;
  // The loop below indexes this list, the replace list and the names by the same number, so the
  // order of the buffers is part of what is checked.
  ASSERT_EQ(blocks.size(), 4u);
  const char* names[] = {"print_buffer", "glsu_desc", "dma_desc", "rb_desc"};
  const std::vector<rt_buffer_info>& list = rec(b)->buffer_info.buffer_info_list;
  const uint32_t at = ringOffset(OZ_RING_ARGUMENT_TBL, tableAddr(b));
  const std::vector<uint32_t>& replace = rec(b)->buffer_info.buf_dup_info.replace_list;
  ASSERT_EQ(replace.size(), 4u);
  for (uint32_t d = 0; d < 4; ++d) {
    SCOPED_TRACE(names[d]);
    EXPECT_EQ(blocks[d].name, std::string("kernel_debug_") + names[d] + "_" + std::to_string(o->instance_id));
    // Buffer d has its address at 16 + 8d and its size 4 bytes later: the third, dma_desc, is at
    // 32 and 36, with 3 * 1024 bytes.
    EXPECT_EQ(word(16 + 8 * d), ozDevMemGetPa(blocks[d].mem));
    EXPECT_EQ(word(20 + 8 * d), (d + 1) * 1024u);
    // The address words are recorded for relocation and the size words are not. The kernel's one
    // argument is an int, so the list has exactly these four entries.
    EXPECT_EQ(replace[d], at + 16 + 8 * d);
    const rt_buffer_info& bi = list.at(d);
    EXPECT_EQ(bi.name, blocks[d].name);
    EXPECT_EQ(bi.pa, ozDevMemGetPa(blocks[d].mem));
    EXPECT_EQ(bi.kind, RT_BUFFER_KIND_MALLOC_ONLY);
    EXPECT_EQ(bi.debug_kind, d == 0 ? RT_BUFFER_DEBUG_PRINT : RT_BUFFER_DEBUG);
    EXPECT_EQ(bi.graph_id, rec(b)->batch_id);
    EXPECT_EQ(bi.kernel_id, o->kernel_num);
    EXPECT_EQ(bi.instance_id, o->instance_id);
    // The print buffer's entry carries the kernel's constant pool with its 8 bytes; the other
    // three must leave these fields 0.
    EXPECT_EQ(bi.cpool_addr, d == 0 ? hgc(b)->cpool_addrs[0] : 0u);
    EXPECT_EQ(bi.cpool_size, d == 0 ? 8u : 0u);
    EXPECT_EQ(bi.cpool_base, d == 0 ? ring(OZ_RING_CONST_POOL)->base : 0u);
  }
  // A debug buffer the device cannot give fails the preparation instead of being used.
  ozEngineFailNext("allocMem", 5, "no memory");
  // The allocation failure is already set up at this point. The steps up to prepareExec must still
  // succeed, so the error can be tied to the debug buffer.
  cl_batch_zrv c = batch("c");
  ASSERT_EQ(launch(c, k, {64}, {}, "y"), CL_SUCCESS);
  ASSERT_EQ(generate(c), CL_SUCCESS);
  ASSERT_EQ(prepareExec(c), CL_SUCCESS);
  LogCapture log;
  EXPECT_EQ(prepareBatch(c), CL_OUT_OF_RESOURCES);
  EXPECT_TRUE(log.has("[RT_ERROR][ozGetArgTblAddrInfo] debug buffer print_buffer of 1024 bytes cannot be allocated\n"))
      << log.dump();
  // Removes any failure still pending, so that it cannot hit an allocation made after this test.
  ozEngineClearFailures();
}

// The kernel has a constant pool, an argument table and private memory, so preparing it draws on
// all three rings. Filling one ring at a time must give that ring's own error code.
TEST_F(ArgTables, RingExhaustion) {
  cl_program p = program({ozLayoutKernel("k", {argOf("n", "int", 4, kTwInt)}, OzTableLayout{48, 64, 0, 0, 4, 0, 0, 0},
                                         ozfix::Bytes(16, 1))});
  cl_kernel k = kernel(p, "k");
  set(k, 0, 1);
  struct {
    uint32_t slot;
    cl_int code;
  } cases[] = {{OZ_RING_CONST_POOL, CL_OUT_OF_CPOOL_RING_BUFFER_RESOURCES_ZRV},
               {OZ_RING_ARGUMENT_TBL, CL_OUT_OF_ARGTBL_RING_BUFFER_RESOURCES_ZRV},
               {OZ_RING_PRIVATE_MEMORY, CL_OUT_OF_PRIVATE_RING_BUFFER_RESOURCES_ZRV}};
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    // Someone else holds the whole ring.
    _rt_batch_buffer_info holder;
    OzRingBuf* rb = ring(c.slot);
    LogCapture quiet(0);
    // Takes the largest blocks first and then halves the size down to 128, the alignment, so that
    // the leftover pieces are used up too. Stopping at a larger size could leave a gap big enough
    // for this small kernel.
    for (uint32_t chunk = 1u << 20; chunk >= 128; chunk /= 2)
      while (ozRingBufAcquire(rb, chunk, 128, holder)) {
      }
    cl_batch_zrv b = batch(("b" + std::to_string(i++)).c_str());
    ASSERT_EQ(launch(b, k, {64}), CL_SUCCESS);
    ASSERT_EQ(generate(b), CL_SUCCESS);
    ASSERT_EQ(prepareExec(b), CL_SUCCESS);
    EXPECT_EQ(prepareBatch(b), c.code);
    // Gives back all blocks collected in the holder. Otherwise the ring would still be full in the
    // next case, and its preparation could fail with the wrong code.
    ozRingBufRelease(holder);
  }
}

// CI tables have no header, so values start right after the structure area and the gap. The same
// kernel is then prepared a second time with an extra block, and the positions are compared with
// the plain layout.
TEST_F(ArgTables, CiTables) {
  CiFixtureFunc f = ciFunc("ci", {{"n", "int", kCiTyInt | 0x800, 0}, {"p", "int*", kCiTyGlobalPtr, 0}});
  cl_kernel k = ciKernel(f);
  cl_mem m = buffer(64);
  set(k, 0, 0x01020304);
  set(k, 1, m);
  _kernel_build_info* bi = rec(k)->build_info;
  // Copied before the extra block is set below, so it keeps describing the plain layout in both
  // halves of the test.
  const ozArgTableLayout l = ozArgTableLayoutOf(bi);
  ASSERT_EQ(l.header, 0u);
  // The int and the pointer take 4 bytes each.
  ASSERT_GE(l.values, 8u);
  cl_batch_zrv b = prepared(k, "b", kPreparedUpToTheTable, "c", {64});
  const Bytes t = table(b);
  ASSERT_EQ(t.size(), uint64_t{l.body});
  EXPECT_EQ(hgc(b)->pmem_sizes[0], kernels(b)[0]->private_size);  // no private block of its own
  const uint32_t v = l.structs + l.gap;
  EXPECT_EQ(Bytes(t.begin() + v, t.begin() + v + 4), le32(0x01020304));
  EXPECT_EQ(deviceWord(tableAddr(b) + v + 4), rtGetMemObjPA(getBuf(m)));
  const rt_argument_info* n = argInfo(b, "c:arg0");  // CI arguments are named by index
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->size, 4u);
  ASSERT_EQ(n->copies.size(), 1u);
  EXPECT_EQ(n->copies[0].dst_offset, ringOffset(OZ_RING_ARGUMENT_TBL, tableAddr(b)) + v);
  EXPECT_EQ(ozCiGetLocalMemOffset(bi), l.structs + l.gap + l.values);

  // With an extra block: its word first, its bytes after the last value.
  uint8_t* extra = static_cast<uint8_t*>(malloc(4));
  memcpy(extra, "XTRA", 4);
  bi->setPtr(OZ_KBI_CI_EXTRA_BLOCK, extra);
  bi->setU64(OZ_KBI_CI_EXTRA_BLOCK_SIZE, 4);
  bi->setU32(OZ_KBI_ARGTBL_CI_EXTRA, 4);
  // The kernel is prepared again because the first table was built before the extra block was set.
  cl_batch_zrv e = prepared(k, "e", kPreparedUpToTheTable, "c", {64});
  const Bytes te = table(e);
  ASSERT_EQ(te.size(), uint64_t{l.body} + 4);
  EXPECT_EQ(Bytes(te.begin(), te.begin() + 4), le32((l.body - 4) / 4));
  // The leading word moves everything by 4: the int from v to 4 + v, the pointer to 8 + v, and the
  // extra bytes follow at 12 + v.
  EXPECT_EQ(Bytes(te.begin() + 4 + v, te.begin() + 8 + v), le32(0x01020304));
  EXPECT_EQ(Bytes(te.begin() + 12 + v, te.begin() + 16 + v), Bytes({'X', 'T', 'R', 'A'}));
  EXPECT_EQ(ozCiGetLocalMemOffset(bi), l.structs + 4 + l.gap + l.values);
}

// The device model runs a kernel from a table these builders wrote, and hands it the values the
// application set.
struct ModelCall {
  // The bytes are copied while the kernel runs, and the test reads them once it is over. The raw
  // pointers are kept as well, to compare a buffer argument's address.
  std::vector<std::vector<uint8_t>> values;
  std::vector<void*> ptrs;
};
// Guards the list, which the kernel fills when the device model calls it and the test reads.
std::mutex g_model_mutex;
std::vector<ModelCall> g_model_calls;

OZ_HOST_KERNEL void ozbe_args_kernel(void* const* args, const uint32_t* sizes, uint32_t n, const size_t*, const size_t*,
                                     const size_t*, const size_t*, const size_t*) {
  ModelCall c;
  for (uint32_t i = 0; i < n; ++i) {
    c.ptrs.push_back(args[i]);
    const uint8_t* p = static_cast<const uint8_t*>(args[i]);
    // Copies at most 16 bytes, enough for the values tested here. For a buffer argument this takes
    // the start of its contents and not the whole buffer.
    c.values.emplace_back(p, p + (sizes[i] < 16 ? sizes[i] : 16));
  }
  std::lock_guard<std::mutex> lock(g_model_mutex);
  g_model_calls.push_back(c);
}

// Values start at 48 + 24 = 72 and the table ends at 92. The pointer takes 72, the widened char2
// 76, the structure's slot 80 and the packed short3 84 to 92. The long then wraps to 48 + 12 = 60
// and the int to 68, which fills the gap up to 72 exactly.
TEST_F(ArgTables, TheDeviceModelReadsTheTables) {
  const uint64_t kChar2 = kTwValue | kBit(3) | kBit(20);
  const uint64_t kShort3Packed = kTwValue | kBit(4) | kBit(21) | kBit(32);
  const uint64_t kLongSplit = kTwValue | kBit(6) | kBit(33);
  OzTableLayout l;
  l.header = 48;
  l.structs = 12;
  l.gap = 12;
  l.body = 24 + 20;  // S and 20 bytes of arguments: the last two wrap into the stack region
  l.private_per_lane = 24;
  ozfix::ArgDesc st = argOf("st", "struct s", 8, kTwStruct);
  st.value = 4;
  std::vector<ozfix::ArgDesc> args = {argOf("g", "int*", 8, kTwGlobalPtr), argOf("c2", "char2", 2, kChar2),
                                      st, argOf("s3", "short3", 8, kShort3Packed), argOf("q", "long", 8, kLongSplit),
                                      argOf("n", "int", 4, kTwInt)};
  // Tells the device model how to read the table back. It must carry the same sizes and the same
  // argument order as the layout the table is built from, or the model would decode the wrong
  // bytes.
  OzHostKernelLayout layout;
  layout.header_size = l.header;
  layout.body_size = l.body;
  layout.struct_size = l.structs;
  layout.gap_size = l.gap;
  for (const ozfix::ArgDesc& a : args) layout.args.push_back({a.type_word, a.size, a.value});
  ozfix::KernelDesc kd = ozLayoutKernel("ozbe_args_kernel", args, l);
  // The layout goes in with the kernel's code, so it has to be complete before this call.
  kd.code = ozHostKernelCode("ozbe_args_kernel", &layout);
  cl_program p = program({kd});
  cl_kernel k = kernel(p, "ozbe_args_kernel");
  cl_mem m = buffer(64);
  set(k, 0, m);
  const uint8_t c2[2] = {0x85, 0x07}, sv[8] = {9, 8, 7, 6, 5, 4, 3, 2}, s3[8] = {1, 0, 2, 0, 0xFD, 0xFF, 0, 0};
  const uint64_t q = 0x1122334455667788ull;
  ASSERT_EQ(clSetKernelArg(k, 1, 2, c2), CL_SUCCESS);
  ASSERT_EQ(clSetKernelArg(k, 2, 8, sv), CL_SUCCESS);
  ASSERT_EQ(clSetKernelArg(k, 3, 8, s3), CL_SUCCESS);
  ASSERT_EQ(clSetKernelArg(k, 4, 8, &q), CL_SUCCESS);
  set(k, 5, 0x0BADCAFE);
  cl_batch_zrv b = prepared(k, "b");
  _rt_opted_kernel* o = kernels(b)[0];
  const _kernel_build_info* bi = rec(k)->build_info;

  // `prepared` stops at the device table, so the test builds one itself, with a single kernel
  // record that points to the kernel's code and to the argument table under test.
  devtab::Arena arena;
  devtab::Table table(arena);
  devtab::Launch w;
  devtab::kernelRecord(table.kernel(), w, 1, ozDevMemGetPa(bi->devCodeInst()), true, bi->codeSize(), 0,
                       tableAddr(b), 0, o->kernel_num, o->instance_id);
  DeviceEngine* engine = g_ozelEngine;
  ASSERT_NE(engine, nullptr);
  // Drops older errors, so that those printed on a failure below come from this run.
  ozEngineClearDeviceErrors();
  devtab::SubCmdMems s = devtab::makeSubCmd(*engine, table.finish(0, rec(b)->batch_id));
  ASSERT_TRUE(s.ok);
  ASSERT_TRUE(devtab::runSubs(*engine, {devtab::Sub{1, IKUSYS_DEVICE_OZEL, &s, {}}}));
  // The device has to be idle before the command memory is freed and the recorded call is read, as
  // it may still be using the one and writing the other.
  ozEngineWaitDeviceIdle();
  devtab::freeSubCmd(*engine, s);
  std::string errors;
  for (const std::string& e : ozEngineDeviceErrors()) errors += e + "\n";
  std::lock_guard<std::mutex> lock(g_model_mutex);
  ASSERT_EQ(g_model_calls.size(), 1u) << errors;
  const ModelCall& c = g_model_calls[0];
  ASSERT_EQ(c.values.size(), 6u);
  // The kernel must receive the host address of the buffer's device memory, so the model has
  // translated the device address found in the table.
  EXPECT_EQ(c.ptrs[0], reinterpret_cast<void*>(static_cast<uintptr_t>(ozDevMemGetVa(
                           static_cast<const OzDevMem*>(getBuf(m)->dev_mem)))));
  // The table holds each char widened to 16 bits, yet the kernel sees the two original bytes.
  EXPECT_EQ(c.values[1], Bytes(c2, c2 + 2));
  EXPECT_EQ(c.values[2], Bytes(sv, sv + 8));
  EXPECT_EQ(c.values[3], Bytes(s3, s3 + 8));
  // Both halves of the long lie in the wrapped part of the table and must come back joined in the
  // right order.
  EXPECT_EQ(c.values[4], Bytes({0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11}));
  EXPECT_EQ(c.values[5], le32(0x0BADCAFE));
  // Leaves the global list empty, so a repeated run of this test again finds exactly one call.
  g_model_calls.clear();
}

}  // namespace
