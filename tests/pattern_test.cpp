// Patterns: creation from a pattern binary with the library's answers checked, the argument and
// TCM records, the information query, the references of the application, groups and runs; and
// recording a finalized batch into a pattern binary that a pattern then replays.
#include <gtest/gtest.h>

#include <limits.h>
#include <stdint.h>
#include <string.h>

#include <mutex>
#include <string>
#include <vector>

#include <ozel_pattern_control.h>

#include "engine_calls.h"
#include "log_capture.h"
#include "oz_batch_pattern.h"
#include "rt_batch_arg.h"
#include "rt_batch_finalize.h"
#include "run_env.h"

namespace {

// out[i] = in[i] + add
OZ_HOST_KERNEL void ozpat_add(void* const* args, const uint32_t*, uint32_t n, const size_t* gid, const size_t*,
                              const size_t*, const size_t*, const size_t*) {
  // A call whose argument count is not three returns before touching args, so the output buffer
  // keeps its bytes and the test that reads it back sees the difference.
  if (n != 3) return;
  int32_t add;
  memcpy(&add, args[2], 4);
  static_cast<int32_t*>(args[1])[gid[0]] = static_cast<const int32_t*>(args[0])[gid[0]] + add;
}

// Filters the engine's call log by name. The "::" before and the "(" after bound the name, so
// "runCmd" does not match a longer name that contains it. The log builds up over a test, so the
// tests call ozEngineClearCalls first when a count must cover one stretch.
std::vector<std::string> callsOf(const std::string& op) {
  std::vector<std::string> out;
  for (const std::string& t : ozEngineCallTexts())
    if (t.find("::" + op + "(") != std::string::npos) out.push_back(t);
  return out;
}

// What a recording describes beyond the EDMA copy it records: memory arguments (IO buffers),
// recorded values (kernel arguments over a ring of their own) and TCM buffers.
struct BinarySpec {
  std::vector<std::string> io;
  std::vector<std::pair<std::string, uint32_t>> values;  // name, size
  std::vector<std::string> tcm, shared_tcm;
  // Travels as 16 raw bytes with the binary and comes back as the pattern's info[0] and info[1].
  // The creation test changes the second word to show that both are carried.
  uint64_t info[2] = {0x1111, 0};
};

// Adds to RunEnv two ways to get a pattern binary: recordBinary drives the pattern library
// directly with invented descriptions, while addBatch or ioCopyBatch followed by query lets the
// runtime record a finalized batch.
class PatternTest : public RunEnv {
 protected:
  // A pattern binary recorded by the pattern library from an EDMA copy batch's sub-command and
  // the descriptions of spec.
  std::vector<char> recordBinary(const BinarySpec& spec) {
    // The copy is there because EndRecord needs a real sub-command; the buffers of spec.io are
    // separate memory that this copy does not touch. recorded_ gives the batches the names rec0,
    // rec1 and so on, so one test can record several binaries.
    cl_mem src = buffer(64), dst = buffer(64);
    _rt_batch* b = rec(edmaBatch(("rec" + std::to_string(recorded_++)).c_str(), src, dst, 64));
    EXPECT_EQ(ozGenEDMASubCmd(b), CL_SUCCESS);
    // Holds the places of the recorded values. The sizes in spec.values must add up to at most 256
    // bytes, as nothing below checks the running offset.
    ikusys_mem* ring = mem(256);
    auto va = [](ikusys_mem* m) { return m->va; };
    std::vector<PatternBufferInfo> bufs;
    // Each IO buffer gets device memory of its own, so no two share an address. The size of 32
    // given here is what the information query later returns for a memory argument.
    for (const std::string& n : spec.io) {
      PatternBufferInfo p;
      p.address = va(mem(32));
      p.name = n;
      p.size = 32;
      p.kind = 1;
      bufs.push_back(p);
    }
    // TCM addresses are plain numbers with no allocation behind them, spaced by the buffer size so
    // that they do not overlap. With one buffer of either sort, the unshared one gets 0x2000000
    // and the shared one 0x2000100.
    uint32_t tcm_addr = 0x2000000;
    // Unshared buffers are described first with kind 5, then shared ones with kind 6. The address
    // runs on across both passes.
    for (int shared = 0; shared < 2; ++shared)
      for (const std::string& n : shared ? spec.shared_tcm : spec.tcm) {
        PatternBufferInfo p;
        p.address = tcm_addr;
        tcm_addr += 0x100;
        p.name = n;
        p.size = 0x100;
        p.kind = shared ? 6 : 5;
        bufs.push_back(p);
      }
    std::vector<KernelArgInfo> kargs;
    uint32_t off = 0;
    // Values are packed one after another in the ring without padding: two values of 4 bytes get
    // offsets 0 and 4, and a 4-byte value followed by an 8-byte one gets 0 and 4 as well.
    for (const auto& v : spec.values) {
      KernelArgInfo k;
      k.base = va(ring);
      k.name = v.first;
      k.size = v.second;
      k.copies.push_back({0, off, v.second});
      off += v.second;
      kargs.push_back(k);
    }
    // The library's steps are order-bound: the information words come before StartRecord, the
    // memory amount, buffers and arguments are described while the recording is open, and
    // EndRecord closes it over the sub-command. g_patternManager is global, so a recording left
    // open here would carry into later ones.
    EXPECT_TRUE(g_patternManager->setPatternInformation(spec.info, sizeof spec.info));
    EXPECT_TRUE(g_patternManager->StartRecord());
    g_patternManager->setMemUsageAmount(va(ring), 256);
    g_patternManager->setPatternBufferInfo(bufs);
    g_patternManager->setKernelArgInfo(kargs);
    EXPECT_TRUE(g_patternManager->EndRecord(g_ozel_edmaEngine, b->subcmd.toRawPtr(), IKUSYS_DEVICE_EDMA, {}));
    char* bin = nullptr;
    size_t size = 0;
    EXPECT_TRUE(g_patternManager->ptGetPatternBinary(bin, size));
    // The bytes are copied before the library's own buffer is freed on the next line; the returned
    // vector does not depend on the library any more.
    std::vector<char> out(bin, bin + size);
    EXPECT_TRUE(g_patternManager->ptFreePatternBinary(bin, false));
    // The sub-command was generated by hand above, without finalizing the batch, so it is also
    // freed by hand, once EndRecord has read it.
    EXPECT_EQ(rtFreeBatchSubcmd(b), CL_SUCCESS);
    return out;
  }
  cl_batch_zrv create(const std::vector<char>& bin, const char* name, int* err) {
    return rtCreatePattern(ctx, bin.size(), bin.data(), name, err);
  }
  // The batch's pattern binary through the information query.
  cl_int query(cl_batch_zrv b, std::vector<char>* out = nullptr) {
    // The first call asks for the size alone and already causes the recording, so query(b) without
    // a vector is enough to test whether a batch can be recorded. The second call fetches the
    // bytes of that same recording.
    size_t size = 0;
    cl_int rc = rtGetBatchInfo(b, CL_BATCH_PATTERN_BINARY_ZRV, 0, nullptr, &size);
    if (rc != CL_SUCCESS || !out) return rc;
    out->assign(size, 0);
    return rtGetBatchInfo(b, CL_BATCH_PATTERN_BINARY_ZRV, size, out->data(), nullptr);
  }
  // A finalized batch of one add kernel over two IO buffers and an int.
  cl_batch_zrv addBatch(const char* name, size_t n, cl_mem* in, cl_mem* out, int32_t add) {
    // The three descriptions follow the order in which ozpat_add reads args: input, output, then
    // the addend by value. The two buffers below carry the IO flag, which makes them memory
    // arguments of the recorded binary.
    cl_kernel k = hostKernel("ozpat_add", {argOf("in", "int*", 8, kTwGlobalPtr), argOf("out", "int*", 8, kTwGlobalPtr),
                                           argOf("add", "int", 4, kTwInt)});
    *in = buffer(n * 4, CL_MEM_READ_WRITE | CL_MEM_BATCH_INPUT_OUTPUT_ZRV);
    *out = buffer(n * 4, CL_MEM_READ_WRITE | CL_MEM_BATCH_INPUT_OUTPUT_ZRV);
    set(k, 0, *in);
    set(k, 1, *out);
    set(k, 2, add);
    // The arguments are set before the launch and the batch is finalized after it. The caller gets
    // a batch that is ready to be enqueued or queried, with the buffers handed back through in and
    // out.
    cl_batch_zrv b = batch(name);
    EXPECT_EQ(launch(b, k, {n}), CL_SUCCESS);
    EXPECT_EQ(rtFinalizeBatch(b), CL_SUCCESS);
    return b;
  }
  // A finalized batch of one EDMA copy between two IO buffers (memory arguments of its binary).
  cl_batch_zrv ioCopyBatch(const char* name, size_t n, cl_mem* src, cl_mem* dst) {
    // Without the IO flag the buffers would not be declared as arguments of the binary, and a
    // pattern made from it could not be pointed at other memory.
    const cl_mem_flags io = CL_MEM_READ_WRITE | CL_MEM_BATCH_INPUT_OUTPUT_ZRV;
    *src = buffer(n, io);
    *dst = buffer(n, io);
    cl_batch_zrv b = batch(name);
    EXPECT_EQ(copy(b, *src, *dst, n), CL_SUCCESS);
    EXPECT_EQ(rtFinalizeBatch(b), CL_SUCCESS);
    return b;
  }
  cl_int runPattern(cl_batch_zrv p, std::vector<cl_event> waits = {}, cl_event* ev = nullptr) {
    // OpenCL wait lists pair a count of zero with a null pointer, so an empty vector must not pass
    // its data() pointer.
    return rtEnqueueBatch(q, p, static_cast<uint32_t>(waits.size()), waits.empty() ? nullptr : waits.data(), ev);
  }
  // A handle still registered with its kind (the object's own cell is gone with it).
  static bool live(uint64_t h, _hdl_obj_type_ type) {
    // Works on the handle's number, so it can be asked after the object was destroyed. The tests
    // therefore save rtHandleOf(p) before the release. A number found under another kind, or
    // without a record, counts as gone.
    _hdl_obj_type_ found = HDL_TYPE_NONE;
    void* record = nullptr;
    return rtIsHandleValidWithType(h, &found, &record) && found == type && record;
  }
  static cl_uint memRefs(cl_mem m) { return ozMemInfo<cl_uint>(m, CL_MEM_REFERENCE_COUNT); }
  // Engine memory a recording describes; freed with the test.
  ikusys_mem* mem(uint64_t size) {
    ikusys_mem* m = ozEngineAllocDeviceMem(size, nullptr);
    EXPECT_NE(m, nullptr);
    // Kept until TearDown, because a recording's descriptions refer to these addresses for as long
    // as the test may use them.
    mems_.push_back(m);
    return m;
  }
  void TearDown() override {
    // The engine memory goes back before the base fixture's own teardown runs.
    for (ikusys_mem* m : mems_) ozEngineFreeDeviceMem(m);
    RunEnv::TearDown();
  }
  std::vector<ikusys_mem*> mems_;
  int recorded_ = 0;
};

// ---- Creation -----------------------------------------------------------------------------------

TEST_F(PatternTest, CreationTakesTheBinarysArgumentsTcmBuffersAndInformation) {
  // One entry of each sort is enough to show where it ends up: IO buffers and values become
  // arguments, TCM buffers go to a list of their own.
  BinarySpec spec;
  spec.io = {"a"};
  spec.values = {{"bb", 4}};
  spec.tcm = {"t0"};
  spec.shared_tcm = {"s0"};
  spec.info[1] = 0x2222;
  // Starting from 1, which is not CL_SUCCESS, proves that the creation wrote the code. The other
  // tests do the same.
  int err = 1;
  cl_batch_zrv p = create(recordBinary(spec), "pat", &err);
  ASSERT_EQ(err, CL_SUCCESS);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(rtGetHandleType(rtHandleOf(p)), HDL_TYPE_PATTERN);
  EXPECT_TRUE(rtValidPattern(p));
  _rt_pattern* r = rtGetPattern(p);
  EXPECT_EQ(r->ref_cnt, 1u);
  EXPECT_STREQ(r->name, "pat");
  EXPECT_EQ(r->info[0], 0x1111u);
  EXPECT_EQ(r->info[1], 0x2222u);
  EXPECT_NE(r->own_bin, nullptr);
  // Memory arguments come first and values after them, and the position is the argument's id. The
  // two TCM buffers are not counted.
  ASSERT_EQ(r->args.size(), 2u);
  EXPECT_EQ(r->args[0].name, "a");
  EXPECT_EQ(r->args[0].type, RT_BATCH_ARG_TYPE_MEM);
  // A memory argument has no usable default, so it starts as not set and must be given before a
  // run. The value below starts with its recorded default and may be left alone.
  EXPECT_EQ(r->args[0].state, RT_BATCH_ARG_NOT_SET);
  EXPECT_EQ(r->args[1].name, "bb");
  EXPECT_EQ(r->args[1].type, 1u);
  EXPECT_EQ(r->args[1].state, RT_BATCH_ARG_DEFAULT);
  ASSERT_EQ(r->tcm_info_list.size(), 2u);
  EXPECT_EQ(r->tcm_info_list[0].name, "t0");
  EXPECT_EQ(r->tcm_info_list[0].shared, 0);
  EXPECT_EQ(r->tcm_info_list[1].name, "s0");
  EXPECT_EQ(r->tcm_info_list[1].shared, 1);
  // The addresses described at recording, such as 0x2000000, are not taken over: a new pattern has
  // no TCM address yet and has patched none. The size is kept.
  for (const rt_tcm_info& t : r->tcm_info_list) {
    EXPECT_EQ(t.pa, 0u);
    EXPECT_EQ(t.last_patched, 0u);
    EXPECT_EQ(t.size, 0x100u);
  }
  // Ids are shared with batches.
  cl_batch_zrv b = batch("after");
  // Ids are 16 bits wide. The cast makes the comparison hold at the wrap as well, where 65535 is
  // followed by 0.
  EXPECT_EQ(static_cast<uint16_t>(r->id + 1), rec(b)->batch_id);

  // The information query.
  uint32_t count = 0;
  uint16_t small = 0;
  size_t ret = 0;
  EXPECT_EQ(rtGetPatternInfo(p, CL_BATCH_NUM_ARGS_ZRV, 4, &count, &ret), CL_SUCCESS);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(ret, 4u);
  // Two bytes cannot hold the 4-byte count, so the query refuses instead of cutting the answer
  // short.
  EXPECT_EQ(rtGetPatternInfo(p, CL_BATCH_NUM_ARGS_ZRV, 2, &small, nullptr), CL_INVALID_VALUE);
  char names[16] = {};
  EXPECT_EQ(rtGetPatternInfo(p, CL_BATCH_ARG_NAMES_ZRV, sizeof names, names, &ret), CL_SUCCESS);
  // Names are joined with ';' and closed with a terminator that counts towards the size: "a;bb" is
  // 4 characters, plus 1 gives 5. The comparison below takes 5 bytes explicitly so that the
  // terminator is checked too.
  EXPECT_EQ(ret, 5u);
  EXPECT_EQ(std::string(names, 5), std::string("a;bb\0", 5));
  uint32_t words[2] = {};
  EXPECT_EQ(rtGetPatternInfo(p, CL_BATCH_ARG_TYPES_ZRV, sizeof words, words, nullptr), CL_SUCCESS);
  EXPECT_EQ(words[0], 0u);
  EXPECT_EQ(words[1], 1u);
  EXPECT_EQ(rtGetPatternInfo(p, CL_BATCH_ARG_IDS_ZRV, sizeof words, words, nullptr), CL_SUCCESS);
  EXPECT_EQ(words[0], 0u);
  EXPECT_EQ(words[1], 1u);
  uint64_t sizes[2] = {};
  EXPECT_EQ(rtGetPatternInfo(p, CL_BATCH_ARG_SIZES_ZRV, sizeof sizes, sizes, &ret), CL_SUCCESS);
  // Sizes are 64-bit, unlike the 32-bit types and ids: 2 arguments times 8 bytes give 16.
  EXPECT_EQ(ret, 16u);
  EXPECT_EQ(sizes[0], 32u);
  EXPECT_EQ(sizes[1], 4u);
  // Eight bytes would hold the first size but not the second; a part of the array is not given.
  EXPECT_EQ(rtGetPatternInfo(p, CL_BATCH_ARG_SIZES_ZRV, 8, sizes, nullptr), CL_INVALID_VALUE);
  // These parameters are refused for a pattern although the first and third are batch queries by
  // name. The 64 passed as size is larger than names, which is harmless as long as the refusal
  // comes before any write.
  for (uint32_t param : {CL_BATCH_NAME_ZRV, CL_BATCH_REFERENCE_COUNT_ZRV, CL_BATCH_PATTERN_BINARY_ZRV, 0x2113})
    EXPECT_EQ(rtGetPatternInfo(p, param, 64, names, nullptr), CL_INVALID_VALUE) << std::hex << param;
  // The handle's kind is checked, so a real batch is refused in the same way as a null handle.
  EXPECT_EQ(rtGetPatternInfo(b, CL_BATCH_NUM_ARGS_ZRV, 4, &count, nullptr), CL_INVALID_BATCH_OBJECT_ZRV);
  EXPECT_EQ(rtGetPatternInfo(nullptr, CL_BATCH_NUM_ARGS_ZRV, 4, &count, nullptr), CL_INVALID_BATCH_OBJECT_ZRV);
  releasePattern(p);
}

TEST_F(PatternTest, APatternWithoutArgumentsAnswersACountOfZeroAndNoArrays) {
  int err = 1;
  cl_batch_zrv p = create(recordBinary({}), "bare", &err);
  ASSERT_EQ(err, CL_SUCCESS);
  // Starts at 7 so that the zero below must have been written by the query.
  uint32_t count = 7;
  EXPECT_EQ(rtGetPatternInfo(p, CL_BATCH_NUM_ARGS_ZRV, 4, &count, nullptr), CL_SUCCESS);
  EXPECT_EQ(count, 0u);
  char buf[16];
  // The 16-byte buffer has room to spare, so the refusal comes from the lack of arguments and not
  // from the size.
  for (uint32_t param : {CL_BATCH_ARG_NAMES_ZRV, CL_BATCH_ARG_TYPES_ZRV, CL_BATCH_ARG_IDS_ZRV, CL_BATCH_ARG_SIZES_ZRV})
    EXPECT_EQ(rtGetPatternInfo(p, param, sizeof buf, buf, nullptr), CL_INVALID_VALUE) << std::hex << param;
  releasePattern(p);
}

TEST_F(PatternTest, DeclaredArgumentTypesGiveTheirRuntimeTypesAndStates) {
  BinarySpec spec;
  spec.io = {"m"};
  spec.values = {{"v1", 4}, {"v5", 4}};
  // Recorded before the type report is armed below, so that the report is used up by the creation
  // under test.
  const std::vector<char> bin = recordBinary(spec);
  LogCapture log(0x1);
  // Replaces the argument types the library declares, once: the memory argument reports 0, v1
  // reports 1 and v5 reports 5.
  ozPatternReportArgTypesOnce({0, 1, 5});
  int err = 1;
  cl_batch_zrv p = create(bin, "types", &err);
  ASSERT_EQ(err, CL_SUCCESS);
  const rt_batch_arg_map& a = rtGetPattern(p)->args;
  EXPECT_EQ(a.at(0).type, 0u);
  EXPECT_EQ(a.at(0).state, RT_BATCH_ARG_NOT_SET);
  EXPECT_EQ(a.at(1).type, 1u);
  EXPECT_EQ(a.at(1).state, RT_BATCH_ARG_DEFAULT);
  // The declared type 5 becomes runtime type 4 and logs one error line, yet the creation succeeds
  // and the argument still has its default. Types 0 and 1 map to themselves without a line.
  EXPECT_EQ(a.at(2).type, 4u);
  EXPECT_EQ(a.at(2).state, RT_BATCH_ARG_DEFAULT);
  EXPECT_EQ(log.count("[RT_ERROR][_rtPatternArgType2RuntimeArgType] error pattern_arg_type!!!\n"), 1u) << log.dump();
  // A memory argument never set fails the run; set, it runs.
  cl_event ev = nullptr;
  // The enqueue itself succeeds, since the unset argument is found only when the run is prepared.
  // The refusal shows up as the event's status.
  ASSERT_EQ(runPattern(p, {}, &ev), CL_SUCCESS);
  clWaitForEvents(1, &ev);
  EXPECT_EQ(status(ev), CL_INVALID_BATCH_ARG_TYPE_ZRV);
  EXPECT_EQ(clReleaseEvent(ev), CL_SUCCESS);
  cl_mem m = buffer(32);
  // Only the memory argument is set; v1 and v5 run on their recorded defaults.
  EXPECT_EQ(rtSetPatternArg(p, 0, sizeof m, &m), CL_SUCCESS);
  EXPECT_EQ(rtSetPatternArg(nullptr, 0, sizeof m, &m), CL_INVALID_BATCH_OBJECT_ZRV);
  // The ids of this pattern are 0 to 2.
  EXPECT_EQ(rtSetPatternArg(p, 9, sizeof m, &m), CL_INVALID_BATCH_ARG_ID_ZRV);
  ASSERT_EQ(runPattern(p, {}, &ev), CL_SUCCESS);
  clWaitForEvents(1, &ev);
  EXPECT_EQ(status(ev), CL_COMPLETE);
  EXPECT_EQ(clReleaseEvent(ev), CL_SUCCESS);
  releasePattern(p);
}

TEST_F(PatternTest, NamesAndBinariesAreCheckedBeforeAnythingIsMade) {
  const std::vector<char> bin = recordBinary({});
  // Taken after recordBinary, which makes objects of its own, so that the later comparison sees
  // just what this test creates.
  const size_t handles = rtLiveHandleCount();
  const int binaries = ozPatternLiveBinaries();
  // Made after the handle count was taken, which is why the check below expects one more. Its name
  // is then refused for a pattern, as patterns and batches share one set of names.
  cl_batch_zrv taken = batch("taken");
  struct Case {
    std::string name;
    bool null_name;
    const char* binary;
    size_t size;
    cl_int code;
  };
  // These sit on both sides of the length limit: 127 characters are accepted at the end of the
  // test, 128 are refused. With its terminator the longer name would need 129 bytes.
  const std::string n127(127, 'x'), n128(128, 'y');
  const std::vector<Case> cases = {
      {"", false, bin.data(), bin.size(), CL_INVALID_VALUE},
      {"", true, bin.data(), bin.size(), CL_INVALID_VALUE},
      {n128, false, bin.data(), bin.size(), CL_INVALID_VALUE},
      {"taken", false, bin.data(), bin.size(), CL_INVALID_VALUE},
      {"nobin", false, nullptr, bin.size(), CL_INVALID_VALUE},
      {"empty", false, bin.data(), 0, CL_INVALID_VALUE},
      // Refused before the bytes are read: a size the library's int cannot hold.
      {"huge", false, bin.data(), static_cast<size_t>(INT_MAX) + 1, CL_INVALID_VALUE},
      {"cut", false, bin.data(), bin.size() - 1, CL_INVALID_PATTERN_BINARY_ZRV},
  };
  // A wrong name, null pointer or unusable size gives CL_INVALID_VALUE; a binary that is short by
  // one byte gets as far as the library and gives the pattern binary code.
  for (const Case& c : cases) {
    int err = 1;
    EXPECT_EQ(rtCreatePattern(ctx, c.size, c.binary, c.null_name ? nullptr : c.name.c_str(), &err), nullptr) << c.name;
    EXPECT_EQ(err, c.code) << c.name;
  }
  int err = 1;
  EXPECT_EQ(rtCreatePattern(nullptr, bin.size(), bin.data(), "noctx", &err), nullptr);
  EXPECT_EQ(err, CL_INVALID_CONTEXT);
  // No refused creation may leave a handle or an open library binary behind.
  EXPECT_EQ(rtLiveHandleCount(), handles + 1);  // the batch only
  EXPECT_EQ(ozPatternLiveBinaries(), binaries);
  // The error pointer is optional, so a null one must not stop a valid creation.
  cl_batch_zrv p = rtCreatePattern(ctx, bin.size(), bin.data(), n127.c_str(), nullptr);
  ASSERT_NE(p, nullptr);
  releasePattern(p);
  EXPECT_EQ(rtReleaseBatch(taken), CL_SUCCESS);
  // Tells the fixture's object list that the test has released the batch itself.
  objs_.released(taken);
}

TEST_F(PatternTest, ALibraryRefusalAtCreationGives540ItsLineAndLeavesNothing) {
  BinarySpec spec;
  spec.io = {"a"};
  spec.tcm = {"t"};
  spec.shared_tcm = {"s"};
  // The spec has an IO buffer and both sorts of TCM buffer, so that every information step in the
  // cases has something to read.
  const std::vector<char> bin = recordBinary(spec);
  struct Case {
    const char* fail;  // injected failure, or NULL for an information length of 15
    const char* line;
  };
  const Case cases[] = {
      {"ozelPlayer::CreatePatternBinary", "Invalid Batch Binary Create\n"},
      {"ozelPlayer::getPatternInformation", "Invalid Batch Binary Create\n"},
      {nullptr, "Invalid Batch Binary Create\n"},
      {"ozelPlayer::GetPatternInfo", "Invalid Batch Binary Get IO Info\n"},
      {"PatternManager::GetTCMInfo", "Invalid Batch Binary Get TCM Info\n"},
      {"PatternManager::GetSharedTCMInfo", "Invalid Batch Binary Get shared TCM Info\n"},
  };
  // Baselines for the whole loop. A creation that fails after the library has opened the binary
  // must close it again to get back to them.
  const size_t handles = rtLiveHandleCount();
  const int binaries = ozPatternLiveBinaries();
  for (const Case& c : cases) {
    const std::string what = c.fail ? c.fail : "length 15";
    // A fresh capture for each case, so that the exact comparison of texts() below proves one
    // error line and no more.
    LogCapture log(0x1);
    if (c.fail)
      ozEngineFailNext(c.fail, 0, nullptr);
    else
      ozPatternReportInformationLengthOnce(15);
    int err = 1;
    EXPECT_EQ(create(bin, "refused", &err), nullptr) << what;
    EXPECT_EQ(err, CL_INVALID_PATTERN_BINARY_ZRV) << what;
    EXPECT_EQ(log.texts(), std::vector<std::string>{std::string("[RT_ERROR][rtCreatePattern] ") + c.line}) << what;
    EXPECT_EQ(rtLiveHandleCount(), handles) << what;
    EXPECT_EQ(ozPatternLiveBinaries(), binaries) << what;
  }
  // A binary that cannot be closed is still let go.
  LogCapture log(0x1);
  // Two failures are armed together: the first sends the creation into its cleanup, the second
  // makes the close in that cleanup fail. Only the handle count is checked afterwards, as the
  // library still counts a binary it would not close.
  ozEngineFailNext("PatternManager::GetTCMInfo", 0, nullptr);
  ozEngineFailNext("ozelPlayer::ClosePatternBinary", 0, nullptr);
  int err = 1;
  EXPECT_EQ(create(bin, "refused", &err), nullptr);
  EXPECT_TRUE(log.has("[RT_ERROR][rtCreatePattern] Invalid Pattern Binary Close\n")) << log.dump();
  EXPECT_EQ(rtLiveHandleCount(), handles);
}

TEST_F(PatternTest, CutOrCorruptedBinariesAreRefused) {
  BinarySpec spec;
  spec.io = {"a", "b"};
  spec.values = {{"v", 8}};
  spec.tcm = {"t"};
  const std::vector<char> bin = recordBinary(spec);
  const size_t handles = rtLiveHandleCount();
  // The offsets run from the first byte to the last four and serve twice: as the length a binary
  // is cut to, and as the place of one changed byte in a binary of full length.
  for (size_t cut : {size_t{1}, size_t{4}, size_t{8}, size_t{24}, bin.size() / 2, bin.size() - 4})
    for (bool corrupt : {false, true}) {
      std::vector<char> bad(bin.begin(), bin.begin() + static_cast<long>(corrupt ? bin.size() : cut));
      // XOR with a nonzero value always changes the byte; 0x00 becomes 0x5A, for example.
      if (corrupt) bad[cut] = static_cast<char>(bad[cut] ^ 0x5A);
      int err = 1;
      cl_batch_zrv p = create(bad, "bad", &err);
      // Flipped bytes inside a recorded region's data are a valid binary; nothing else is.
      if (p) {
        // A shortened binary must never be accepted, wherever the cut falls.
        EXPECT_TRUE(corrupt);
        releasePattern(p);
        continue;
      }
      EXPECT_EQ(err, CL_INVALID_PATTERN_BINARY_ZRV) << cut << " " << corrupt;
    }
  EXPECT_EQ(rtLiveHandleCount(), handles);
}

// ---- References -------------------------------------------------------------------------------

TEST_F(PatternTest, TheApplicationsLastReleaseDestroysThePatternWhateverElseHeldIt) {
  // After a run through its implicit group: the pattern and the group go.
  cl_batch_zrv p = pattern("run", 64);
  // Saved as a number, because p itself may not be asked once the pattern is gone.
  uint64_t h = rtHandleOf(p);
  ASSERT_EQ(runPattern(p), CL_SUCCESS);
  ASSERT_EQ(clFinish(q), CL_SUCCESS);
  // The run made this group and the pattern caches it, so later runs use it again.
  cl_batch_group_zrv implicit = rtGetPattern(p)->implicit_group;
  ASSERT_NE(implicit, nullptr);
  uint64_t gh = rtHandleOf(implicit);
  releasePattern(p);
  EXPECT_FALSE(live(h, HDL_TYPE_PATTERN));
  EXPECT_FALSE(live(gh, HDL_TYPE_BATCH_GROUP));

  // Retained twice: the third release goes.
  p = pattern("twice", 64);
  h = rtHandleOf(p);
  // Together with the reference from creation, the two retains make three, which the three
  // releases below use up.
  ASSERT_EQ(rtRetainPattern(p), CL_SUCCESS);
  ASSERT_EQ(rtRetainPattern(p), CL_SUCCESS);
  ASSERT_EQ(runPattern(p), CL_SUCCESS);
  ASSERT_EQ(clFinish(q), CL_SUCCESS);
  releasePattern(p);
  releasePattern(p);
  ASSERT_TRUE(live(h, HDL_TYPE_PATTERN));
  // The cached group is kept as long as the application still has a reference, so the pattern can
  // go on running through it.
  EXPECT_NE(rtGetPattern(p)->implicit_group, nullptr);
  releasePattern(p);
  EXPECT_FALSE(live(h, HDL_TYPE_PATTERN));

  // With a run in flight: the cached group is dropped, the pattern stays until the run ends.
  p = pattern("flight", 64);
  h = rtHandleOf(p);
  ASSERT_EQ(runPattern(p), CL_SUCCESS);
  ASSERT_EQ(clFinish(q), CL_SUCCESS);
  gh = rtHandleOf(rtGetPattern(p)->implicit_group);
  // The user event holds the second run in the queue, so the release below is certain to come
  // while that run is outstanding.
  cl_event gate = clCreateUserEvent(ctx, nullptr);
  cl_event ev = nullptr;
  ASSERT_EQ(runPattern(p, {gate}, &ev), CL_SUCCESS);
  releasePattern(p);
  ASSERT_TRUE(live(h, HDL_TYPE_PATTERN));
  EXPECT_EQ(rtGetPattern(p)->implicit_group, nullptr);
  EXPECT_TRUE(live(gh, HDL_TYPE_BATCH_GROUP));  // the queued run holds it
  EXPECT_EQ(clSetUserEventStatus(gate, CL_COMPLETE), CL_SUCCESS);
  ASSERT_EQ(clFinish(q), CL_SUCCESS);
  EXPECT_EQ(status(ev), CL_COMPLETE);
  EXPECT_EQ(clReleaseEvent(ev), CL_SUCCESS);
  EXPECT_EQ(clReleaseEvent(gate), CL_SUCCESS);
  // The application's reference went earlier, so the end of the run gives up the last hold on both
  // the pattern and its group.
  EXPECT_FALSE(live(h, HDL_TYPE_PATTERN));
  EXPECT_FALSE(live(gh, HDL_TYPE_BATCH_GROUP));

  // In another group as well: the implicit group goes at the application's release, the pattern
  // with the other group.
  p = pattern("other", 64);
  h = rtHandleOf(p);
  cl_batch_group_zrv g = group("other_group");
  addPattern(g, p);
  ASSERT_EQ(rtFinalizeBatchGroup(g), CL_SUCCESS);
  ASSERT_EQ(runPattern(p), CL_SUCCESS);
  ASSERT_EQ(clFinish(q), CL_SUCCESS);
  gh = rtHandleOf(rtGetPattern(p)->implicit_group);
  releasePattern(p);
  ASSERT_TRUE(live(h, HDL_TYPE_PATTERN));
  EXPECT_FALSE(live(gh, HDL_TYPE_BATCH_GROUP));
  // The remaining reference is that of the other group, which drops it when it is released below.
  EXPECT_EQ(rtGetPattern(p)->ref_cnt, 1u);
  EXPECT_EQ(rtReleaseBatchGroup(g), CL_SUCCESS);
  releasedGroup(g);
  EXPECT_FALSE(live(h, HDL_TYPE_PATTERN));
}

TEST_F(PatternTest, ADestructionThatFailsStillFinishesAndGives500) {
  const int binaries = ozPatternLiveBinaries();
  cl_batch_zrv p = pattern("close", 64);
  uint64_t h = rtHandleOf(p);
  LogCapture log(0x1);
  // Armed right before the release, so that the close done by the pattern's destruction is the one
  // that fails.
  ozEngineFailNext("ozelPlayer::ClosePatternBinary", 0, nullptr);
  // The implicit group is released in a call of its own before the pattern, and that call succeeds
  // for a pattern that was never run. The error then belongs to rtReleasePattern alone.
  EXPECT_EQ(rtReleasePatternImplicitBatchGroup(p), CL_SUCCESS);
  EXPECT_EQ(rtReleasePattern(p), CL_INVALID_BATCH_OBJECT_ZRV);
  EXPECT_TRUE(log.has("[RT_ERROR][_rtDestroyPattern] Invalid Pattern Binary Close\n")) << log.dump();
  EXPECT_TRUE(log.has("[RT_ERROR][rtReleasePattern] _rtDestroyPattern returned fail CL_INVALID_BATCH_OBJECT_ZRV \n"));
  EXPECT_FALSE(live(h, HDL_TYPE_PATTERN));
  EXPECT_EQ(ozPatternLiveBinaries(), binaries + 1);  // the one the library would not close

  // An argument still marked as holding a run's reference: the reference is given back.
  BinarySpec spec;
  spec.io = {"m"};
  p = create(recordBinary(spec), "held", nullptr);
  ASSERT_NE(p, nullptr);
  h = rtHandleOf(p);
  cl_mem m = buffer(32);
  ASSERT_EQ(rtSetPatternArg(p, 0, sizeof m, &m), CL_SUCCESS);
  // Read after the argument was set, so this number already includes the argument's own reference.
  const cl_uint refs = memRefs(m);
  // This retain plays the part of a run's reference, and the flag below says that it is owed. From
  // refs, the retain gives refs + 1 and the destruction takes two, which leaves refs - 1.
  ASSERT_EQ(clRetainMemObject(m), CL_SUCCESS);
  rtGetPattern(p)->args[0].arg_need_release = 1;
  log.clear();
  EXPECT_EQ(rtReleasePatternImplicitBatchGroup(p), CL_SUCCESS);
  // The destruction completes and gives the reference back, but still reports that it found the
  // argument in this state.
  EXPECT_EQ(rtReleasePattern(p), CL_INVALID_BATCH_OBJECT_ZRV);
  EXPECT_FALSE(live(h, HDL_TYPE_PATTERN));
  EXPECT_EQ(memRefs(m), refs - 1);  // the run's and the argument's references both went
  // What is not a pattern is refused.
  cl_batch_zrv b = batch("not_a_pattern");
  for (cl_batch_zrv x : {b, static_cast<cl_batch_zrv>(nullptr)}) {
    EXPECT_EQ(rtReleasePattern(x), CL_INVALID_BATCH_OBJECT_ZRV);
    EXPECT_EQ(rtRetainPattern(x), CL_INVALID_BATCH_OBJECT_ZRV);
    EXPECT_EQ(rtRetainPatternRef(x), CL_INVALID_BATCH_OBJECT_ZRV);
    EXPECT_EQ(rtReleasePatternImplicitBatchGroup(x), CL_INVALID_BATCH_OBJECT_ZRV);
    EXPECT_EQ(rtSetPatternProperty(x, 0, 0), CL_INVALID_BATCH_OBJECT_ZRV);
  }
  // The refused calls, a retain and a release among them, must not have moved the count of the
  // batch they were given.
  EXPECT_EQ(rec(b)->ref_cnt, 1u);
}

// ---- Recording ------------------------------------------------------------------------------------

TEST_F(PatternTest, ABatchRecordedAndReplayedAsAPatternGivesTheBatchsBytesWithNewArguments) {
  constexpr size_t kN = 64;
  cl_mem in = nullptr, out = nullptr;
  cl_batch_zrv b = addBatch("addb", kN, &in, &out, 5);
  // The input is 1, 2, 3 and so on; with the addend 5 the output starts at 6 and keeps the step of
  // 1.
  write(in, ints(kN, 1, 1));
  // The batch itself.
  ASSERT_EQ(rtEnqueueBatch(q, b, 0, nullptr, nullptr), CL_SUCCESS);
  ASSERT_EQ(clFinish(q), CL_SUCCESS);
  ASSERT_EQ(read(out, kN * 4), ints(kN, 6, 1));

  // The recording gives the run's own copies of the argument-table blocks; the table's fields
  // follow them only through the ring places of the modify information.
  bool places = false;
  // At least one block must have places, or the replay below would not exercise the patching of
  // the argument table.
  for (const auto& ring : rec(b)->buffer_info.ring_buffer_modify_info_list)
    for (const rt_batch_modify_info& block : ring) places = places || !block.places.empty();
  ASSERT_TRUE(places);
  std::vector<char> bin;
  ozEngineClearCalls();
  ASSERT_EQ(query(b, &bin), CL_SUCCESS);
  // The size call and the fetch inside query share one recording.
  EXPECT_EQ(callsOf("EndRecord").size(), 1u);
  // The batch goes before the pattern is created, so the replay must get along with the bytes of
  // the binary alone.
  ASSERT_EQ(rtReleaseBatch(b), CL_SUCCESS);
  objs_.released(b);

  int err = 1;
  cl_batch_zrv p = create(bin, "addp", &err);
  ASSERT_EQ(err, CL_SUCCESS);
  const rt_batch_arg_map& args = rtGetPattern(p)->args;
  ASSERT_EQ(args.size(), 3u);
  EXPECT_EQ(args.at(0).type, 0u);
  EXPECT_EQ(args.at(1).type, 0u);
  EXPECT_EQ(args.at(2).type, 1u);
  cl_mem in2 = buffer(kN * 4, CL_MEM_READ_WRITE | CL_MEM_BATCH_INPUT_OUTPUT_ZRV);
  cl_mem out2 = buffer(kN * 4, CL_MEM_READ_WRITE | CL_MEM_BATCH_INPUT_OUTPUT_ZRV);
  write(in2, ints(kN, 100, 3));
  write(out2, ints(kN, 0, 0));
  const int32_t add = 7;
  ASSERT_EQ(rtSetPatternArg(p, 0, sizeof in2, &in2), CL_SUCCESS);
  ASSERT_EQ(rtSetPatternArg(p, 1, sizeof out2, &out2), CL_SUCCESS);
  ASSERT_EQ(rtSetPatternArg(p, 2, sizeof add, &add), CL_SUCCESS);
  // Cleared once for both runs, so that the counts at the end cover the pair.
  ozEngineClearCalls();
  ASSERT_EQ(runPattern(p), CL_SUCCESS);
  ASSERT_EQ(clFinish(q), CL_SUCCESS);
  // The new input starts at 100 with step 3 and the new addend is 7, so the output starts at 107.
  // The recorded addend 5 would have given 105.
  EXPECT_EQ(read(out2, kN * 4), ints(kN, 107, 3));
  EXPECT_EQ(read(out, kN * 4), ints(kN, 6, 1));  // the batch's own buffer is not touched

  // The second run replays the engine command kept for the implicit group.
  write(in2, ints(kN, -50, 1));
  ASSERT_EQ(runPattern(p), CL_SUCCESS);
  ASSERT_EQ(clFinish(q), CL_SUCCESS);
  // -50 + 7 = -43: the addend set before the first run still holds, and the changed input bytes
  // are read anew.
  EXPECT_EQ(read(out2, kN * 4), ints(kN, -43, 1));
  // Two runs with a single initCmd show that the second used the command built by the first.
  EXPECT_EQ(callsOf("initCmd").size(), 1u);
  EXPECT_EQ(callsOf("runCmd").size(), 2u);
  releasePattern(p);
}

// The same with an EDMA copy, whose descriptors hold the addresses of its memory arguments.
TEST_F(PatternTest, ARecordedCopyReplaysOnNewMemoryArgumentsAndKeepsItsCommand) {
  constexpr size_t kN = 256;
  cl_mem src = nullptr, dst = nullptr;
  cl_batch_zrv b = ioCopyBatch("copyb", kN, &src, &dst);
  write(src, bytes(kN, 3));
  ASSERT_EQ(rtEnqueueBatch(q, b, 0, nullptr, nullptr), CL_SUCCESS);
  ASSERT_EQ(clFinish(q), CL_SUCCESS);
  ASSERT_EQ(read(dst, kN), bytes(kN, 3));
  std::vector<char> bin;
  ASSERT_EQ(query(b, &bin), CL_SUCCESS);
  ASSERT_EQ(rtReleaseBatch(b), CL_SUCCESS);
  objs_.released(b);

  cl_batch_zrv p = create(bin, "copyp", nullptr);
  ASSERT_NE(p, nullptr);
  ASSERT_EQ(rtGetPattern(p)->args.size(), 2u);
  const cl_mem_flags io = CL_MEM_READ_WRITE | CL_MEM_BATCH_INPUT_OUTPUT_ZRV;
  cl_mem src2 = buffer(kN, io), dst2 = buffer(kN, io);
  write(src2, bytes(kN, 40));
  // The old destination is cleared, so a replay that still wrote to the recorded address would
  // show up in the check after the run.
  write(dst, bytes(kN, 0));
  ASSERT_EQ(rtSetPatternArg(p, 0, sizeof src2, &src2), CL_SUCCESS);
  ASSERT_EQ(rtSetPatternArg(p, 1, sizeof dst2, &dst2), CL_SUCCESS);
  ozEngineClearCalls();
  ASSERT_EQ(runPattern(p), CL_SUCCESS);
  ASSERT_EQ(clFinish(q), CL_SUCCESS);
  EXPECT_EQ(read(dst2, kN), bytes(kN, 40));
  EXPECT_EQ(read(dst, kN), bytes(kN, 0));
  // Second run: new bytes, the kept engine command.
  write(src2, bytes(kN, 77));
  ASSERT_EQ(runPattern(p), CL_SUCCESS);
  ASSERT_EQ(clFinish(q), CL_SUCCESS);
  EXPECT_EQ(read(dst2, kN), bytes(kN, 77));
  // The command is built once although the input changed in between, because the argument buffers
  // are the same and the copy reads their bytes at run time.
  EXPECT_EQ(callsOf("initCmd").size(), 1u);
  EXPECT_EQ(callsOf("runCmd").size(), 2u);
  releasePattern(p);
  EXPECT_EQ(memRefs(src2), 1u);  // the argument's references went with the pattern and its group
}

// The kept command belongs to the binary it was built on: a run that leased another builds its
// own and keeps none.
TEST_F(PatternTest, AnImplicitGroupKeepsTheCommandOfItsFirstBinaryOnly) {
  cl_batch_zrv p = pattern("kept", 64);
  _rt_pattern* r = rtGetPattern(p);
  ASSERT_EQ(runPattern(p), CL_SUCCESS);
  ASSERT_EQ(clFinish(q), CL_SUCCESS);
  // The implicit group holds this single pattern, so its first event leads to the instance that
  // keeps the command.
  _rt_batch_instance* inst = rtGroupEventInstance(rtGetBatchGroup(r->implicit_group)->getEventList().at(0));
  ASSERT_NE(inst, nullptr);
  IkusysCmd* kept = inst->kept_cmd;
  ASSERT_NE(kept, nullptr);
  ASSERT_EQ(r->pool.size(), 1u);
  EXPECT_EQ(inst->kept_cmd_binary, r->pool[0].binary);
  // Another binary first in the pool, as when an earlier run still held the first one.
  int error = 1;
  // Built from the pattern's own bytes in the same engine session, so it is equal in content and
  // differs from the first one in identity alone.
  _PatternBin* other = g_patternPlayer->CreatePatternBinary(static_cast<const char*>(r->binary),
                                                           static_cast<int>(r->binary_size), error,
                                                           masterEngine->getSession());
  ASSERT_EQ(error, 0);
  // A run leases from the front of the pool, so the next one gets this binary and cannot use the
  // command kept for the first.
  r->pool.insert(r->pool.begin(), _rt_ikusys_pattern_bin{0, other, nullptr});
  ozEngineClearCalls();
  ASSERT_EQ(runPattern(p), CL_SUCCESS);
  ASSERT_EQ(clFinish(q), CL_SUCCESS);
  // One command is built on the other binary and destroyed after the run; the kept one stays where
  // it was.
  EXPECT_EQ(callsOf("initCmd").size(), 1u);
  EXPECT_EQ(callsOf("destroyCmd").size(), 1u);
  EXPECT_EQ(inst->kept_cmd, kept);
  // The first binary again: its kept command runs.
  ozEngineClearCalls();
  ASSERT_EQ(runPattern(p), CL_SUCCESS);
  ASSERT_EQ(clFinish(q), CL_SUCCESS);
  EXPECT_EQ(callsOf("initCmd").size(), 0u);
  EXPECT_EQ(callsOf("runCmd").size(), 1u);
  // The other binary's command is already destroyed at this point, so the release must lower the
  // count by exactly one.
  const size_t cmds = ozEngineLiveCmds();
  releasePattern(p);
  EXPECT_EQ(ozEngineLiveCmds(), cmds - 1);  // the kept command went with its instance
}

TEST_F(PatternTest, ASecondQueryReusesTheKeptBinary) {
  cl_mem in = nullptr, out = nullptr;
  cl_batch_zrv b = addBatch("twoq", 16, &in, &out, 1);
  std::vector<char> first, second;
  ozEngineClearCalls();
  ASSERT_EQ(query(b, &first), CL_SUCCESS);
  ASSERT_EQ(query(b, &second), CL_SUCCESS);
  EXPECT_EQ(first, second);
  // The two queries make four information calls between them, and one recording answers them all.
  EXPECT_EQ(callsOf("StartRecord").size(), 1u);
  EXPECT_EQ(callsOf("EndRecord").size(), 1u);
  EXPECT_EQ(rec(b)->pattern_bin_stale, 0);
  // Marked stale (as changed arguments mark it), the batch is recorded again and the binary it
  // kept is freed.
  rec(b)->pattern_bin_stale = 1;
  // The size call records again and clears the mark, so the fetch that follows uses the new
  // binary: the total goes from 1 to 2 and not to 3.
  ASSERT_EQ(query(b, &second), CL_SUCCESS);
  EXPECT_EQ(callsOf("EndRecord").size(), 2u);
  EXPECT_EQ(callsOf("ptFreePatternBinary").size(), 1u);
  // Its optimizer files now stay at its release.
  EXPECT_EQ(rec(b)->scheduler.opt_log_flag, 0);
}

// Recording rewrites what the workers preparing the batch's runs use: the two take turns.
TEST_F(PatternTest, ABatchIsRecordedWhileItsRunsAreInFlight) {
  constexpr size_t kN = 512;
  // IO buffers: the recording keeps none of their bytes, which the runs write meanwhile.
  cl_mem src = nullptr, dst = nullptr;
  cl_batch_zrv b = ioCopyBatch("busy", kN, &src, &dst);
  write(src, bytes(kN, 9));
  std::vector<char> first, bin;
  // The runs are not waited for inside the loop, so the recordings overlap with their preparation.
  // Marking the batch stale in each round forces a new recording; otherwise the kept binary would
  // answer from the second round on.
  for (int i = 0; i < 16; ++i) {
    ASSERT_EQ(rtEnqueueBatch(q, b, 0, nullptr, nullptr), CL_SUCCESS);
    {
      // The mark is set under the lock that guards the preparation of runs, and the lock is given
      // back before the query so that the recording can take its turn.
      std::lock_guard<std::mutex> hold(rec(b)->run_prep_mutex);
      rec(b)->pattern_bin_stale = 1;
    }
    ASSERT_EQ(query(b, &bin), CL_SUCCESS);
    if (first.empty()) first = bin;
    // The bytes are not compared, only the size, which must not depend on how far the runs have
    // got.
    EXPECT_EQ(bin.size(), first.size());
  }
  ASSERT_EQ(clFinish(q), CL_SUCCESS);
  EXPECT_EQ(read(dst, kN), bytes(kN, 9));
}

TEST_F(PatternTest, TheEngineFollowsTheCommandsAndKey0x30) {
  struct Case {
    uint32_t key;
    // The end of the logged EndRecord call, where the engine is the last argument: 4 with the key
    // at 0, 6 with the key at 1.
    const char* type;
  };
  for (const Case& c : {Case{0, ", 4)"}, Case{1, ", 6)"}}) {
    ozCfgSetU32(CFG_KEY_EDMA_VIA_OZEL, c.key);
    cl_mem src = buffer(64), dst = buffer(64);
    cl_batch_zrv b = batch(("edma" + std::to_string(c.key)).c_str());
    // The copy asks for CL_DMA_EDMA outright in both rounds, so the configuration key is the one
    // thing that differs.
    const cl_copy_buffer_desc_zrv d{CL_COPY_CMD_DESC_COPY_BUF_ZRV, CL_DMA_EDMA, src, dst, 0, 0, 64};
    ASSERT_EQ(rtBatchCopyBufferAdvance(b, CL_COMMAND_COPY_BUFFER, &d, 0, nullptr, nullptr, nullptr), CL_SUCCESS);
    ASSERT_EQ(rtFinalizeBatch(b), CL_SUCCESS);
    // Cleared after the finalize, so that the single EndRecord found below comes from the query.
    ozEngineClearCalls();
    ASSERT_EQ(query(b), CL_SUCCESS) << c.key;
    ASSERT_EQ(callsOf("EndRecord").size(), 1u);
    EXPECT_NE(callsOf("EndRecord")[0].find(c.type), std::string::npos) << callsOf("EndRecord")[0];
  }
  // The configuration outlives the test, so the key is put back for those that follow.
  ozCfgClear(CFG_KEY_EDMA_VIA_OZEL);

  // Stand-alone EDMA without descriptors, and commands done on the host, are refused.
  LogCapture log(0x1);
  cl_mem src = buffer(16), dst = buffer(16);
  cl_batch_zrv e = edmaBatch("nodesc", src, dst, 16);
  // The batch is complete until its descriptors are taken away here; the recording then has
  // nothing to describe and refuses with its own line.
  rec(e)->dma_desc_info.clear();
  EXPECT_EQ(query(e), CL_INVALID_VALUE);
  EXPECT_TRUE(log.has("[RT_ERROR][rtPreparePatternBinary] Single eDMA directly triggered but without assigning "
                      "dma_desc_info.\n"))
      << log.dump();
  EXPECT_EQ(query(hostBatch("host")), CL_INVALID_VALUE);
  EXPECT_EQ(ozPrepareBatchPatternBinary(rec(edmaBatch("wexa", src, dst, 16)), 3), CL_INVALID_VALUE);
}

TEST_F(PatternTest, ARefusedRecordingGivesItsCodeAndBalancesReferences) {
  cl_mem in = nullptr, out = nullptr;
  cl_batch_zrv b = addBatch("refused", 16, &in, &out, 1);
  cl_mem other = buffer(64, CL_MEM_READ_WRITE | CL_MEM_BATCH_INPUT_OUTPUT_ZRV);
  // Gives the batch a changed argument, so the recording has to deal with a buffer other than the
  // one used at launch. Its reference count shows whether a refused recording gives back what it
  // took.
  ASSERT_EQ(rtSetBatchArg(b, 0, sizeof other, &other), CL_SUCCESS);
  const cl_uint refs = memRefs(other);
  struct Case {
    const char* fail;
    cl_int code;
  };
  // The failures follow the order of the recording's steps, so each case gets one step further
  // before it stops. Failing to get the finished binary is reported as lack of host memory, the
  // others as an invalid value.
  for (const Case& c : {Case{"PatternManager::setPatternInformation", CL_INVALID_VALUE},
                        Case{"PatternManager::StartRecord", CL_INVALID_VALUE},
                        Case{"PatternManager::EndRecord", CL_INVALID_VALUE},
                        Case{"PatternManager::ptGetPatternBinary", CL_OUT_OF_HOST_MEMORY}}) {
    ozEngineFailNext(c.fail, 0, nullptr);
    EXPECT_EQ(query(b), c.code) << c.fail;
    EXPECT_EQ(memRefs(other), refs) << c.fail;
    // A refused recording keeps no binary, so the next query records again and does not return a
    // half-made one.
    EXPECT_EQ(rec(b)->pattern_bin, nullptr) << c.fail;
  }
  // The recording left open by the failed end is dropped by the next one.
  ozEngineFailNext("PatternManager::EndRecord", 0, nullptr);
  EXPECT_EQ(query(b), CL_INVALID_VALUE);
  // The failed end leaves the library's recording open. The next query must drop it before it
  // starts its own, and the flag is down again once that query succeeds.
  EXPECT_TRUE(ozPatternRecording(g_patternManager));
  std::vector<char> bin;
  EXPECT_EQ(query(b, &bin), CL_SUCCESS);
  EXPECT_FALSE(ozPatternRecording(g_patternManager));
  EXPECT_EQ(memRefs(other), refs);
  // The binary declares what the batch's arguments are.
  int err = 1;
  cl_batch_zrv p = create(bin, "declared", &err);
  ASSERT_EQ(err, CL_SUCCESS);
  EXPECT_EQ(rtGetPattern(p)->args.size(), rec(b)->args.size());
  releasePattern(p);
}

TEST_F(PatternTest, TheIdentityIsTheNamesBytesOrTheRecordsAddress) {
  cl_mem src = buffer(16), dst = buffer(16);
  for (uint32_t by_address : {0u, 1u}) {
    ozCfgSetU32(CFG_KEY_BATCH_ID_BY_ADDRESS, by_address);
    for (const char* name : {"abc", "abcdefghij"}) {
      // The suffix keeps the names of the second round apart from those of the first, whose
      // batches still exist.
      const std::string n = std::string(name) + (by_address ? "1" : "");
      cl_batch_zrv b = edmaBatch(n.c_str(), src, dst, 16);
      std::vector<char> bin;
      ASSERT_EQ(query(b, &bin), CL_SUCCESS);
      cl_batch_zrv p = create(bin, ("p_" + n).c_str(), nullptr);
      ASSERT_NE(p, nullptr);
      // Starts at zero because a short name fills just part of it: "abc" sets three bytes and the
      // other five stay zero, while "abcdefghij" is cut to "abcdefgh".
      uint64_t want = 0;
      if (by_address)
        want = reinterpret_cast<uint64_t>(rec(b));
      else
        memcpy(&want, n.c_str(), std::min<size_t>(8, n.size()));
      EXPECT_EQ(rtGetPattern(p)->info[0], want) << n;
      // The second word does not depend on the key: it is the batch's related_id_sum in both
      // rounds.
      EXPECT_EQ(rtGetPattern(p)->info[1], rec(b)->related_id_sum) << n;
      releasePattern(p);
    }
  }
  ozCfgClear(CFG_KEY_BATCH_ID_BY_ADDRESS);
}

}  // namespace
