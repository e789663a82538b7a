// Batch objects: creation and its checks, the name hash through the utility library, the ids
// shared with patterns, properties, information queries, retain and release, and the queue's
// implicit batch.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>


#include "batch_env.h"
#include "log_capture.h"
#include "oz_lazy_lib.h"
#include "rt_command_queue.h"
#include "rt_dl.h"
#include "rt_global.h"
#include "rt_utility_lib.h"

namespace {

uint32_t fnv1a(const std::string& s) {
  uint32_t h = 2166136261u;
  for (unsigned char c : s) {
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

// The stand-in's call counter (ozel_utility_control.h), reached through dlsym: the library is opened
// on demand.
uint32_t utilityCalls() {
  void* h = dlopen("libozel_clc_ozel_utility.zrv.so", RTLD_LAZY | RTLD_NOLOAD);
  if (!h) return 0;
  auto fn = reinterpret_cast<uint32_t (*)()>(dlsym(h, "ozUtilityChecksumCalls"));
  uint32_t n = fn ? fn() : 0;
  dlclose(h);
  return n;
}

class Batches : public BatchEnv {};

TEST_F(Batches, NameRulesAtCreation) {
  const std::string n127(127, 'a');
  const std::string n128(128, 'b');
  struct Case {
    const char* name;
    cl_int expected;
  };
  const Case cases[] = {{n127.c_str(), CL_SUCCESS}, {n128.c_str(), CL_INVALID_VALUE}, {"", CL_INVALID_VALUE},
                        {nullptr, CL_INVALID_VALUE}};
  for (const Case& c : cases) {
    cl_int err = 1;
    cl_batch_zrv b = rtCreateBatch(ctx_, device_, c.name, nullptr, &err);
    EXPECT_EQ(err, c.expected) << (c.name ? strlen(c.name) : 0);
    EXPECT_EQ(b != nullptr, c.expected == CL_SUCCESS);
    if (b) {
      EXPECT_EQ(info<cl_uint>(b, CL_BATCH_REFERENCE_COUNT_ZRV), 1u);
      EXPECT_EQ(rtReleaseBatch(b), CL_SUCCESS);
    }
  }
}

TEST_F(Batches, CreationChecksInOrder) {
  cl_int err = 1;
  uint64_t two = 2;
  EXPECT_EQ(rtCreateBatch(nullptr, device_, "b", nullptr, &err), nullptr);
  EXPECT_EQ(err, CL_INVALID_CONTEXT);
  // A context given as the device is not the device.
  EXPECT_EQ(rtCreateBatch(ctx_, reinterpret_cast<cl_device_id>(ctx_), "b", nullptr, &err), nullptr);
  EXPECT_EQ(err, CL_INVALID_DEVICE);
  EXPECT_EQ(rtCreateBatch(ctx_, device_, "b", &two, &err), nullptr);
  EXPECT_EQ(err, CL_INVALID_VALUE);

  uint64_t one = 1;
  cl_batch_zrv b = batch("b", &one);
  EXPECT_EQ(info<cl_ulong>(b, CL_BATCH_OPTIMIZE_ZRV), 1u);
  EXPECT_EQ(info<cl_context>(b, CL_BATCH_CONTEXT_ZRV), ctx_);
  EXPECT_EQ(info<cl_device_id>(b, CL_BATCH_DEVICE_ZRV), device_);
  EXPECT_EQ(info<cl_uint>(b, CL_BATCH_NUM_NODES_ZRV), 0u);
  EXPECT_EQ(rec(b)->implicit, 0);
  EXPECT_EQ(rec(b)->pattern_bin_stale, 1);
  EXPECT_EQ(rec(b)->scheduler.validate_status, RT_BATCH_VALIDATE_NEW);
  // The batch holds a context reference.
  EXPECT_EQ(contextRefs(), 2u);
}

TEST_F(Batches, DuplicateNameIsRefusedWithItsLine) {
  cl_batch_zrv first = batch("same");
  ASSERT_NE(first, nullptr);
  LogCapture log;
  cl_int err = 1;
  EXPECT_EQ(rtCreateBatch(ctx_, device_, "same", nullptr, &err), nullptr);
  EXPECT_EQ(err, CL_INVALID_VALUE);
  EXPECT_TRUE(log.has("[RT_ERROR][rtCheckBatchNameInContext] The batch name(same) is already used! \n"))
      << log.dump();
  // After the first goes, the name is free again.
  EXPECT_EQ(rtReleaseBatch(first), CL_SUCCESS);
  released(first);
  EXPECT_NE(batch("same"), nullptr);
}

// The library stays loaded for the life of the process once opened: this needs a fresh process,
// which ctest gives every test.
TEST_F(Batches, NameHashIsZeroWithoutTheUtilityLibrary) {
  rtDlSetSearchFolderForTest("/nonexistent-folder");
  cl_batch_zrv b = batch("no_library");
  EXPECT_EQ(rec(b)->name_hash, 0u);
  rtDlSetSearchFolderForTest(nullptr);
}

TEST_F(Batches, NameHashComesFromTheUtilityLibrary) {
  LogCapture log(0x10);
  cl_batch_zrv b = batch("hashed_batch");
  EXPECT_EQ(rec(b)->name_hash, fnv1a("hashed_batch"));
  EXPECT_TRUE(log.has(android_string_format("[RT_INFO] Batch Hash: 0x%x\n", fnv1a("hashed_batch")))) << log.dump();
}

// Threads that meet on the first use open the library once and all get the hash.
TEST_F(Batches, UtilityLibraryLoadsOnceUnderConcurrentFirstUse) {
  const std::string name = "concurrent";
  const uint32_t before = utilityCalls();
  std::vector<uint32_t> hashes(8, 0);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < hashes.size(); ++i)
    threads.emplace_back([&, i] {
      uint8_t out[4] = {0, 0, 0, 0};
      clc_bin_compute_checksum(reinterpret_cast<const uint8_t*>(name.data()), name.size(), out);
      hashes[i] = out[0] | out[1] << 8 | out[2] << 16 | static_cast<uint32_t>(out[3]) << 24;
    });
  for (auto& t : threads) t.join();
  for (uint32_t h : hashes) EXPECT_EQ(h, fnv1a(name));
  EXPECT_EQ(utilityCalls() - before, hashes.size());
}

TEST_F(Batches, IdsIncreaseAndWrapSkippingLiveIds) {
  pRtGbl->batch_id = 0;
  cl_batch_zrv zero = batch("zero");
  EXPECT_EQ(rec(zero)->batch_id, 0u);
  pRtGbl->batch_id = 65534;
  cl_batch_zrv a = batch("a");
  cl_batch_zrv b = batch("b");
  cl_batch_zrv c = batch("c");
  EXPECT_EQ(rec(a)->batch_id, 65534u);
  EXPECT_EQ(rec(b)->batch_id, 65535u);
  // 0 is still held by a live batch: the counter passes it.
  EXPECT_EQ(rec(c)->batch_id, 1u);
  EXPECT_EQ(pRtGbl->batch_id, 2u);
  // An id given back is taken again when the counter reaches it.
  EXPECT_EQ(rtReleaseBatch(zero), CL_SUCCESS);
  released(zero);
  pRtGbl->batch_id = 65535;
  cl_batch_zrv d = batch("d");
  EXPECT_EQ(rec(d)->batch_id, 0u);
}

// A creation that fails keeps nothing: no id, no name in the context, no context reference.
TEST_F(Batches, FailedCreationUndoesEverything) {
  _rt_context* c = rtGetContextObj(ctx_);
  _rt_named_obj_list* list = c->batch_list;
  pRtGbl->batch_id = 100;
  c->batch_list = nullptr;  // the context cannot list the batch
  cl_int err = 1;
  EXPECT_EQ(rtCreateBatch(ctx_, device_, "undone", nullptr, &err), nullptr);
  EXPECT_NE(err, CL_SUCCESS);
  c->batch_list = list;
  EXPECT_EQ(contextRefs(), 1u);
  EXPECT_EQ(rtContextAttachedCount(ctx_), 0u);
  // The id it took is free again.
  pRtGbl->batch_id = 100;
  cl_batch_zrv b = batch("undone");
  EXPECT_EQ(rec(b)->batch_id, 100u);

  // Every id in use: -5, and the name stays free.
  std::vector<uint16_t> taken;
  uint16_t id = 0;
  while (rtTakeBatchId(&id)) taken.push_back(id);
  EXPECT_EQ(taken.size(), 65535u);
  EXPECT_EQ(rtCreateBatch(ctx_, device_, "no_id", nullptr, &err), nullptr);
  EXPECT_EQ(err, CL_OUT_OF_RESOURCES);
  rtGiveBackBatchId(taken.back());
  EXPECT_NE(batch("no_id"), nullptr);
  taken.pop_back();
  for (uint16_t t : taken) rtGiveBackBatchId(t);
}

TEST_F(Batches, Properties) {
  cl_batch_zrv b = batch("props");
  LogCapture log;
  EXPECT_EQ(rtSetBatchProperty(b, CL_BATCH_BOOST_VALUE_ZRV, 100), CL_SUCCESS);
  EXPECT_EQ(rtSetBatchProperty(b, CL_BATCH_BOOST_VALUE_ZRV, 101), CL_INVALID_VALUE);
  EXPECT_TRUE(log.has("[RT_ERROR][rtSetBatchOrPatternProperty] CL_BATCH_BOOST_VALUE_ZRV property value should be "
                      "0~100.\n"))
      << log.dump();
  EXPECT_EQ(rtSetBatchProperty(b, CL_BATCH_SUBCMD_PARAM_1_ZRV, ~size_t{0}), CL_SUCCESS);
  EXPECT_EQ(rtSetBatchProperty(b, CL_BATCH_SUBCMD_PARAM_1_ZRV, 7), CL_SUCCESS);
  EXPECT_EQ(rtSetBatchProperty(b, CL_BATCH_SUBCMD_PARAM_2_ZRV, 8), CL_SUCCESS);
  EXPECT_EQ(rtSetBatchProperty(b, CL_BATCH_SUBCMD_PARAM_4_ZRV, 9), CL_SUCCESS);
  EXPECT_EQ(rtSetBatchProperty(b, 0x2224, 1), CL_INVALID_VALUE);
  EXPECT_TRUE(log.has("[RT_ERROR][rtSetBatchOrPatternProperty] Unknown cl_batch_property_type.\n")) << log.dump();
  const rt_subcmd_param_map expected = {{0, 100}, {1, 7}, {2, 8}, {4, 9}};
  EXPECT_EQ(rec(b)->properties, expected);
  EXPECT_EQ(rtSetBatchProperty(nullptr, CL_BATCH_BOOST_VALUE_ZRV, 1), CL_INVALID_BATCH_OBJECT_ZRV);
}

TEST_F(Batches, InformationSizesAndRefusals) {
  cl_batch_zrv b = batch("info");
  size_t size = 0;
  EXPECT_EQ(rtGetBatchInfo(b, CL_BATCH_NAME_ZRV, 0, nullptr, &size), CL_SUCCESS);
  EXPECT_EQ(size, 5u);
  char name[5] = {'x', 'x', 'x', 'x', 'x'};
  EXPECT_EQ(rtGetBatchInfo(b, CL_BATCH_NAME_ZRV, 4, name, nullptr), CL_INVALID_VALUE);
  EXPECT_EQ(name[0], 'x');
  EXPECT_EQ(rtGetBatchInfo(b, CL_BATCH_NAME_ZRV, 5, name, nullptr), CL_SUCCESS);
  EXPECT_STREQ(name, "info");

  EXPECT_EQ(info<cl_uint>(b, CL_BATCH_NUM_ARGS_ZRV), 0u);
  for (uint32_t p : std::vector<uint32_t>{CL_BATCH_ARG_NAMES_ZRV, CL_BATCH_ARG_TYPES_ZRV, CL_BATCH_ARG_IDS_ZRV, CL_BATCH_ARG_SIZES_ZRV,
                     0x2106u, 0x2107u, 0x20FFu, 0x2117u})
    EXPECT_EQ(rtGetBatchInfo(b, p, 64, name, &size), CL_INVALID_VALUE) << std::hex << p;
  for (uint32_t p = CL_BATCH_MEM_TOTAL_0_ZRV; p <= CL_BATCH_MEM_TOTAL_2_ZRV; ++p) EXPECT_EQ(info<cl_uint>(b, p), 0u);
  EXPECT_EQ(rtGetBatchInfo(nullptr, CL_BATCH_NAME_ZRV, 0, nullptr, &size), CL_INVALID_BATCH_OBJECT_ZRV);
}

// Finalization is another Part's: the schedule record is set as a finalization leaves it.
TEST_F(Batches, FinalizedOnlyQueries) {
  cl_batch_zrv b = batch("sched");
  cl_ulong v = 0;
  EXPECT_EQ(info<cl_uint>(b, CL_BATCH_FINALIZED_ZRV), 0u);
  for (uint32_t p : std::vector<uint32_t>{CL_BATCH_L1_PEAK_INFO_0_ZRV, CL_BATCH_L1_PEAK_INFO_3_ZRV, CL_BATCH_PATTERN_BINARY_ZRV,
                     CL_BATCH_SCHEDULE_INFO_ZRV})
    EXPECT_EQ(rtGetBatchInfo(b, p, sizeof v, &v, nullptr), CL_INVALID_SCHEDULER_ZRV) << std::hex << p;

  _rt_batch* r = rec(b);
  r->scheduler.validate_status = RT_BATCH_VALIDATE_FINALIZED;
  r->scheduler.l1_peak[0] = 11;
  r->scheduler.l1_peak[3] = 44;
  EXPECT_EQ(info<cl_uint>(b, CL_BATCH_FINALIZED_ZRV), 1u);
  EXPECT_EQ(info<cl_ulong>(b, CL_BATCH_L1_PEAK_INFO_0_ZRV), 11u);
  EXPECT_EQ(info<cl_ulong>(b, CL_BATCH_L1_PEAK_INFO_3_ZRV), 44u);
  char text[4] = {'x', 'x', 'x', 'x'};
  size_t size = 0;
  EXPECT_EQ(rtGetBatchInfo(b, CL_BATCH_SCHEDULE_INFO_ZRV, sizeof text, text, &size), CL_SUCCESS);
  EXPECT_EQ(size, 1u);
  EXPECT_EQ(text[0], '\0');

  // A multi-core batch outside a finalized group has no pattern binary of its own.
  r->related_batches.insert(r);
  EXPECT_EQ(rtGetBatchInfo(b, CL_BATCH_PATTERN_BINARY_ZRV, sizeof v, &v, nullptr), CL_INVALID_SCHEDULER_ZRV);
  r->related_batches.clear();
  r->scheduler.validate_status = RT_BATCH_VALIDATE_FAILED;
  EXPECT_EQ(info<cl_uint>(b, CL_BATCH_FINALIZED_ZRV), 0u);
}

TEST_F(Batches, RetainTwiceReleaseThreeTimes) {
  cl_batch_zrv b = batch("counted");
  released(b);
  EXPECT_EQ(rtRetainBatch(b), CL_SUCCESS);
  EXPECT_EQ(rtRetainBatch(b), CL_SUCCESS);
  EXPECT_EQ(info<cl_uint>(b, CL_BATCH_REFERENCE_COUNT_ZRV), 3u);
  EXPECT_EQ(rtReleaseBatch(b), CL_SUCCESS);
  EXPECT_EQ(rtReleaseBatch(b), CL_SUCCESS);
  EXPECT_TRUE(rtValidBatch(b));
  EXPECT_EQ(info<cl_uint>(b, CL_BATCH_REFERENCE_COUNT_ZRV), 1u);
  const uint64_t handle = rtHandleOf(b);
  EXPECT_EQ(rtReleaseBatch(b), CL_SUCCESS);
  EXPECT_FALSE(rtIsHandleValid(handle));
  EXPECT_EQ(contextRefs(), 1u);
  EXPECT_EQ(rtContextAttachedCount(ctx_), 0u);
  EXPECT_EQ(rtRetainBatch(nullptr), CL_INVALID_BATCH_OBJECT_ZRV);
}

TEST_F(Batches, ValidityLines) {
  LogCapture log;
  EXPECT_FALSE(rtValidBatch(nullptr));
  EXPECT_TRUE(log.has("[RT_ERROR][rtValidBatch] batch is NULL!!!\n")) << log.dump();
  log.clear();
  // A handle of another kind is refused without a line.
  EXPECT_FALSE(rtValidBatch(reinterpret_cast<cl_batch_zrv>(ctx_)));
  EXPECT_TRUE(log.texts().empty()) << log.dump();
}

// A teardown step that fails does not leave a registered batch behind: every step runs and the
// first failure is reported.
TEST_F(Batches, FailedTeardownStillFinishes) {
  cl_batch_zrv b = batch("zombie");
  released(b);
  const uint64_t handle = rtHandleOf(b);
  ASSERT_EQ(rtContextRemoveBatch(ctx_, b), CL_SUCCESS);  // the removal at release will fail
  LogCapture log;
  EXPECT_EQ(rtReleaseBatch(b), CL_INVALID_BATCH_OBJECT_ZRV);
  EXPECT_TRUE(log.has("[RT_ERROR][_rtDestroyBatch] rtContextRemoveBatch return fail \n")) << log.dump();
  EXPECT_TRUE(log.has("[RT_ERROR][rtReleaseBatch] _rtDestroyBatch returned fail CL_INVALID_VALUE \n")) << log.dump();
  EXPECT_FALSE(rtIsHandleValid(handle));
  EXPECT_EQ(contextRefs(), 1u);
}

// Related batches hold each other: a batch that goes leaves the sets of the others.
TEST_F(Batches, ReleasedBatchLeavesRelatedSets) {
  cl_batch_zrv a = batch("a");
  cl_batch_zrv b = batch("b");
  rec(a)->related_batches = {rec(b)};
  rec(b)->related_batches = {rec(a), rec(b)};
  EXPECT_EQ(rtReleaseBatch(b), CL_SUCCESS);
  released(b);
  EXPECT_TRUE(rec(a)->related_batches.empty());
}

TEST(ImplicitBatch, QueueHoldsARealBatch) {
  cl_device_id dev = ozTestDevice();
  cl_int err = 1;
  cl_context ctx = clCreateContext(nullptr, 1, &dev, nullptr, nullptr, &err);
  ASSERT_EQ(err, CL_SUCCESS);
  cl_command_queue q = clCreateCommandQueue(ctx, dev, 0, &err);
  ASSERT_EQ(err, CL_SUCCESS);
  cl_batch_zrv ib = rtGetCmdQ(q)->implicit_batch;
  ASSERT_TRUE(rtValidBatch(ib));
  _rt_batch* r = rtGetBatch(ib);
  EXPECT_EQ(r->implicit, 1);
  EXPECT_STREQ(r->name, "implicit_0");
  EXPECT_EQ(r->num_node, 0u);
  const uint64_t handle = rtHandleOf(ib);
  EXPECT_EQ(clReleaseCommandQueue(q), CL_SUCCESS);
  EXPECT_FALSE(rtIsHandleValid(handle));
  EXPECT_EQ(clReleaseContext(ctx), CL_SUCCESS);
}

}  // namespace
