// Batch and pattern arguments: setting memory and value arguments with their checks and states,
// the references memory arguments hold, the address-range rule, and the listing queries.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "batch_env.h"
#include "log_capture.h"
#include "rt_lom_range.h"

namespace {

// The arguments a finalization gives a batch are set up directly here: finalization is not
// this family's.
class BatchArgs : public BatchEnv {
 protected:
  // The four arguments cover the setter's branches: id 0 is a memory object, id 1 a plain value of
  // 4 bytes, id 2 an address checked against a region, and id 3 has type 7, which the setter
  // refuses.
  void SetUp() override {
    BatchEnv::SetUp();
    b_ = batch("args");
    r_ = rec(b_);
    r_->args[0] = ozBatchArgOf("buf", 8, RT_BATCH_ARG_TYPE_MEM);
    r_->args[1] = ozBatchArgOf("val", 4, 1);
    r_->args[2] = ozBatchArgOf("addr", 4, 2);
    r_->args[3] = ozBatchArgOf("odd", 4, 7);
  }
  cl_int set(uint32_t id, size_t size, const void* value) { return rtSetBatchArg(b_, id, size, value); }
  // at() adds no entry for an unknown id, as operator[] would, so looking at an argument cannot
  // change the map under test.
  const _rt_batch_arg_info& arg(uint32_t id) { return r_->args.at(id); }

  cl_batch_zrv b_ = nullptr;
  // Record behind b_, used to plant arguments and regions directly. No test reads it after
  // releasing the batch.
  _rt_batch* r_ = nullptr;
};

TEST_F(BatchArgs, MemoryArguments) {
  cl_mem m = buffer(64);
  cl_mem none = nullptr;
  LogCapture log;
  // With 8-byte handles a size of 4 is refused before the value is taken, so the state below is
  // still the default.
  EXPECT_EQ(set(0, 4, &m), CL_INVALID_BATCH_ARG_VALUE_ZRV);
  EXPECT_TRUE(log.has("[RT_ERROR][rtSetBatchOrPatternArg] Arg ID(0) Arg Size should be sizeof(cl_mem)\n"))
      << log.dump();
  EXPECT_EQ(arg(0).state, RT_BATCH_ARG_DEFAULT);

  // A null pointer and a pointer to a null cl_mem mean the same thing: both give
  // RT_BATCH_ARG_NULL_MEM. The second form, further down, also clears the handle that was set in
  // between.
  EXPECT_EQ(set(0, sizeof(cl_mem), nullptr), CL_SUCCESS);
  EXPECT_EQ(arg(0).state, RT_BATCH_ARG_NULL_MEM);
  EXPECT_EQ(set(0, sizeof(cl_mem), &m), CL_SUCCESS);
  EXPECT_EQ(arg(0).state, RT_BATCH_ARG_MEM_SET);
  EXPECT_EQ(arg(0).value, m);
  EXPECT_EQ(set(0, sizeof(cl_mem), &none), CL_SUCCESS);
  EXPECT_EQ(arg(0).state, RT_BATCH_ARG_NULL_MEM);
  EXPECT_EQ(arg(0).value, nullptr);
}

TEST_F(BatchArgs, OnlyDramMemoryObjects) {
  // Both buffers are real memory objects of this context, so it is their placement in TCM or L1
  // that gets them refused.
  cl_mem tcm = buffer(64, CL_MEM_READ_WRITE | CL_MEM_ALLOC_ON_IKU_TCM_ZRV);
  cl_mem lom = buffer(64, CL_MEM_READ_WRITE | CL_MEM_ALLOC_ON_IKU_L1_ZRV);
  LogCapture log;
  EXPECT_EQ(set(0, sizeof(cl_mem), &tcm), CL_INVALID_MEM_OBJECT);
  EXPECT_EQ(set(0, sizeof(cl_mem), &lom), CL_INVALID_MEM_OBJECT);
  // A live runtime object of another kind: the handle is not null, so a null test alone would let
  // it through.
  cl_mem ctx_as_mem = reinterpret_cast<cl_mem>(ctx_);
  EXPECT_EQ(set(0, sizeof(cl_mem), &ctx_as_mem), CL_INVALID_MEM_OBJECT);
  EXPECT_EQ(log.count("[RT_ERROR][rtSetBatchOrPatternArg] Invalid Mem Object\n"), 3u) << log.dump();
  EXPECT_EQ(arg(0).state, RT_BATCH_ARG_DEFAULT);
}

// A memory argument holds its object: the application may release it after setting it.
TEST_F(BatchArgs, MemoryArgumentHoldsAReference) {
  cl_mem a = buffer(64);
  cl_mem b = buffer(64);
  EXPECT_EQ(set(0, sizeof(cl_mem), &a), CL_SUCCESS);
  // One reference is the application's and one is the argument's.
  EXPECT_EQ(memRefs(a), 2u);
  // Setting the same object again must have no net effect on the count. A setter that retained the
  // new value without dropping the old one would show 3 here.
  EXPECT_EQ(set(0, sizeof(cl_mem), &a), CL_SUCCESS);
  EXPECT_EQ(memRefs(a), 2u);
  EXPECT_EQ(set(0, sizeof(cl_mem), &b), CL_SUCCESS);
  EXPECT_EQ(memRefs(a), 1u);
  EXPECT_EQ(memRefs(b), 2u);
  {
    // A copy of the map (a group instance takes one) holds its own reference.
    rt_batch_arg_map copy = r_->args;
    // The application, the batch's map and the copy hold one each. The copy drops its own at the
    // end of this scope, which brings the count back to 2.
    EXPECT_EQ(memRefs(b), 3u);
    EXPECT_EQ(copy.at(0).value, b);
  }
  EXPECT_EQ(memRefs(b), 2u);
  EXPECT_EQ(rtReleaseBatch(b_), CL_SUCCESS);
  released(b_);
  // Releasing the batch destroys its arguments, which leaves only the application's reference.
  EXPECT_EQ(memRefs(b), 1u);
}

TEST_F(BatchArgs, ValueArguments) {
  const uint8_t bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  LogCapture log;
  // The two refusals have different codes: a size of 2 below the recorded 4 is an invalid value,
  // while a null pointer with a good size is reported as out of range.
  EXPECT_EQ(set(1, 2, bytes), CL_INVALID_BATCH_ARG_VALUE_ZRV);
  EXPECT_TRUE(log.has("[RT_ERROR][rtSetBatchOrPatternArg] Arg ID(1) Arg Size(2) should >= 4\n")) << log.dump();
  EXPECT_EQ(set(1, 4, nullptr), CL_BATCH_ARG_OUT_OF_RANGE_ZRV);
  EXPECT_TRUE(log.has("[RT_ERROR][rtSetBatchOrPatternArg] Arg ID(1) Arg arg_value should not be NULL\n"))
      << log.dump();
  EXPECT_EQ(arg(1).state, RT_BATCH_ARG_DEFAULT);
  // A larger size is taken; the recorded size of bytes is kept.
  EXPECT_EQ(set(1, 8, bytes), CL_SUCCESS);
  EXPECT_EQ(arg(1).state, RT_BATCH_ARG_BYTES_SET);
  // Eight bytes were offered, but only the recorded four, 1 to 4, are stored.
  EXPECT_EQ(arg(1).bytes, std::vector<uint8_t>(bytes, bytes + 4));
  // The value points into the argument's own bytes and not at the caller's array.
  EXPECT_EQ(arg(1).value, arg(1).bytes.data());
  // A copy points at its own bytes.
  rt_batch_arg_map copy = r_->args;
  // A plain member-by-member copy would leave value pointing into the source's vector, so copying
  // has to aim it at the new one.
  EXPECT_EQ(copy.at(1).value, copy.at(1).bytes.data());
  EXPECT_NE(copy.at(1).value, arg(1).value);
}

TEST_F(BatchArgs, UnknownIdsAndTypes) {
  const uint32_t v = 1;
  LogCapture log;
  // Id 9 is not in the map, while id 3 below is there and fails on its type.
  EXPECT_EQ(set(9, 4, &v), CL_INVALID_BATCH_ARG_ID_ZRV);
  EXPECT_TRUE(log.has("[RT_ERROR][rtSetBatchOrPatternArg] Invalid Arg ID(9)\n")) << log.dump();
  EXPECT_EQ(set(3, 4, &v), CL_INVALID_BATCH_ARG_TYPE_ZRV);
  EXPECT_TRUE(log.has("[RT_ERROR][rtSetBatchOrPatternArg] Invalid Batch Arg Type\n")) << log.dump();
  EXPECT_EQ(rtSetBatchArg(nullptr, 0, 4, &v), CL_INVALID_BATCH_OBJECT_ZRV);
}

// An address argument of a batch stays inside the region its finalization recorded.
TEST_F(BatchArgs, AddressArgumentsStayInTheirRegion) {
  LogCapture log;
  const uint32_t inside = 0x1010;
  EXPECT_EQ(set(2, 4, &inside), CL_BATCH_ARG_OUT_OF_RANGE_ZRV);  // no region recorded yet
  rt_dma_info dma{};
  dma.region_base = 0x1000;
  dma.region_length = 0x100;
  r_->buffer_info.dma_info_list.push_back(dma);
  // Ties argument 2 to the region just pushed, which is entry 0 of the list.
  r_->buffer_info.arg_modify_info_list[2].dma_info_index = 0;
  struct Case {
    uint32_t value;
    cl_int expected;
  };
  // Both ends are accepted: the base 0x1000 and base plus length, 0x1000 + 0x100 = 0x1100. One
  // below and one above are refused. The message gives the same limits in decimal, 4096 and 4352.
  for (const Case& c : {Case{0x0FFF, CL_BATCH_ARG_OUT_OF_RANGE_ZRV}, Case{0x1000, CL_SUCCESS},
                        Case{0x1100, CL_SUCCESS}, Case{0x1101, CL_BATCH_ARG_OUT_OF_RANGE_ZRV}})
    EXPECT_EQ(set(2, 4, &c.value), c.expected) << std::hex << c.value;
  EXPECT_TRUE(log.has("[RT_ERROR][rtSetBatchOrPatternArg] Arg ID(2) Arg arg_value should in 4096 ~ 4352 range\n"))
      << log.dump();
  // The last accepted value stays.
  uint32_t kept = 0;
  // The refused 0x1101 came after 0x1100, so this shows that a failed set does not touch the
  // stored bytes.
  memcpy(&kept, arg(2).bytes.data(), 4);
  EXPECT_EQ(kept, 0x1100u);
  // A pattern's argument has no region to check.
  rt_batch_arg_map pattern_args;
  pattern_args[0] = ozBatchArgOf("p", 4, 2);
  // The same type and value were refused above for a batch without a region. The null last
  // argument is what skips the check.
  EXPECT_EQ(rtSetBatchOrPatternArg(pattern_args, 0, 4, &inside, nullptr), CL_SUCCESS);
}

TEST_F(BatchArgs, ListingInIdOrder) {
  // The ids go in as 7, 2, 5, so a listing in insertion order would differ from the expected 2, 5,
  // 7.
  r_->args.clear();
  r_->args[7] = ozBatchArgOf("a", 8, RT_BATCH_ARG_TYPE_MEM);
  r_->args[2] = ozBatchArgOf("bb", 4, 1);
  r_->args[5] = ozBatchArgOf("c", 2, 3);
  EXPECT_EQ(info<cl_uint>(b_, CL_BATCH_NUM_ARGS_ZRV), 3u);
  char names[16];
  memset(names, 'x', sizeof names);
  size_t size = 0;
  ASSERT_EQ(rtGetBatchInfo(b_, CL_BATCH_ARG_NAMES_ZRV, sizeof names, names, &size), CL_SUCCESS);
  // The reported size counts the terminating null: six characters and the null make 7. The
  // explicit length keeps that null in the expected string.
  EXPECT_EQ(std::string(names, size), std::string("bb;c;a\0", 7));
  cl_uint ids[3] = {};
  ASSERT_EQ(rtGetBatchInfo(b_, CL_BATCH_ARG_IDS_ZRV, sizeof ids, ids, &size), CL_SUCCESS);
  EXPECT_EQ(size, sizeof ids);
  EXPECT_EQ(std::vector<cl_uint>(ids, ids + 3), (std::vector<cl_uint>{2, 5, 7}));
  cl_uint types[3] = {};
  ASSERT_EQ(rtGetBatchInfo(b_, CL_BATCH_ARG_TYPES_ZRV, sizeof types, types, &size), CL_SUCCESS);
  // Types and sizes follow the same order as the ids, so position 0 of each list describes id 2
  // and position 2 describes id 7.
  EXPECT_EQ(std::vector<cl_uint>(types, types + 3), (std::vector<cl_uint>{1, 3, 0}));
  cl_ulong sizes[3] = {};
  ASSERT_EQ(rtGetBatchInfo(b_, CL_BATCH_ARG_SIZES_ZRV, sizeof sizes, sizes, &size), CL_SUCCESS);
  EXPECT_EQ(std::vector<cl_ulong>(sizes, sizes + 3), (std::vector<cl_ulong>{4, 2, 8}));
  // A buffer one byte short is refused rather than filled in part.
  EXPECT_EQ(rtGetBatchInfo(b_, CL_BATCH_ARG_SIZES_ZRV, sizeof sizes - 1, sizes, &size), CL_INVALID_VALUE);
}

}  // namespace
