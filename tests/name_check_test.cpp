// The identifier rule for user-given names, the origin alignment of sub-objects and the look-up
// of a command in an optimised command list.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <CL/cl_ext_zrv.h>

#include "log_capture.h"
#include "rt_check.h"

namespace {

struct NameCase {
  const char* name;
  size_t length;
  bool valid;
};

// Names are given with the length the caller passes; text after it must not count.
const NameCase kNameCases[] = {
    {"buffer_0", 8, true},
    {"_", 1, true},
    {"a", 1, true},
    {"Z", 1, true},
    {"_9", 2, true},
    {"CamelCase_42", 12, true},
    {"0abc", 4, false},       // starts with a digit
    {"9", 1, false},
    {"a-b", 3, false},        // '-' after a valid start
    {"a b", 3, false},        // space after a valid start
    {"ab.", 3, false},
    {"-", 1, false},
    {"", 0, false},           // the first character is judged whatever the length
    {"0", 0, false},
    {"a", 0, true},
    {"a-b", 1, true},         // the only faulty character lies at length
    {"ab c", 2, true},        // ... and after it
    {"abc$", 3, true},
    {"a\x80", 2, false},      // bytes of 0x80 and above are no letters
    {"\xC3\xA9t\xC3\xA9", 5, false},
    {"x\xFF", 1, true},
};

TEST(NameCheck, IdentifierRuleTable) {
  for (const NameCase& c : kNameCases)
    EXPECT_EQ(rtIsStringValidForHGC(c.name, c.length), c.valid)
        << "name \"" << c.name << "\" length " << c.length;
}

TEST(NameCheck, LengthOneIsJudgedByTheFirstCharacterAlone) {
  for (int c = 1; c < 256; ++c) {
    char s[3] = {static_cast<char>(c), '-', 0};
    bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
    EXPECT_EQ(rtIsStringValidForHGC(s, 1), letter) << "first byte " << c;
  }
}

TEST(NameCheck, EveryCharacterUpToLengthIsExamined) {
  // A long valid name with one faulty character at each position in turn.
  std::string base(127, 'n');
  EXPECT_TRUE(rtIsStringValidForHGC(base.c_str(), base.size()));
  for (size_t pos = 1; pos < base.size(); ++pos) {
    std::string s = base;
    s[pos] = '#';
    EXPECT_FALSE(rtIsStringValidForHGC(s.c_str(), s.size())) << "fault at " << pos;
    EXPECT_TRUE(rtIsStringValidForHGC(s.c_str(), pos)) << "fault at " << pos << " beyond length";
  }
}

TEST(NameCheck, NullNameIsRejectedWithoutReading) { EXPECT_FALSE(rtIsStringValidForHGC(nullptr, 4)); }

struct AlignCase {
  _hdl_obj_type_ type;
  bool has_parent;
  uint64_t flags;
  uint64_t origin;
  cl_int expected;
  bool logs;
};

const AlignCase kAlignCases[] = {
    {HDL_TYPE_MEM_OBJ, true, 0, 8, CL_MISALIGNED_SUB_BUFFER_OFFSET, true},
    {HDL_TYPE_MEM_OBJ, true, CL_MEM_BYPASS_ALIGN_CHECK_ZRV, 8, CL_SUCCESS, false},
    {HDL_TYPE_MEM_OBJ, true, CL_MEM_READ_WRITE | CL_MEM_BYPASS_ALIGN_CHECK_ZRV, 1, CL_SUCCESS, false},
    {HDL_TYPE_MEM_OBJ, true, 0, 0, CL_SUCCESS, false},
    {HDL_TYPE_MEM_OBJ, true, 0, 32, CL_SUCCESS, false},
    {HDL_TYPE_MEM_OBJ, true, 0, 0xFFFFFFFFFFFFFFF0ull, CL_SUCCESS, false},
    {HDL_TYPE_MEM_OBJ, true, CL_MEM_READ_ONLY, 17, CL_MISALIGNED_SUB_BUFFER_OFFSET, true},
    {HDL_TYPE_LOM_RANGE, true, 0, 4, CL_MISALIGNED_SUB_BUFFER_OFFSET, true},
    {HDL_TYPE_LOM_RANGE, true, 0, 48, CL_SUCCESS, false},
    {HDL_TYPE_TCM_MEM_OBJ, true, 0, 15, CL_MISALIGNED_SUB_BUFFER_OFFSET, true},
    {HDL_TYPE_TCM_MEM_OBJ, true, CL_MEM_BYPASS_ALIGN_CHECK_ZRV, 15, CL_SUCCESS, false},
    // Another kind with a parent is refused before flags and origin are looked at.
    {HDL_TYPE_EVENT, true, 0, 0, CL_INVALID_MEM_OBJECT, false},
    {HDL_TYPE_EVENT, true, CL_MEM_BYPASS_ALIGN_CHECK_ZRV, 8, CL_INVALID_MEM_OBJECT, false},
    {HDL_TYPE_NONE, true, 0, 16, CL_INVALID_MEM_OBJECT, false},
    {HDL_TYPE_BATCH, true, 0, 8, CL_INVALID_MEM_OBJECT, false},
    // No parent: nothing to check, whatever the kind.
    {HDL_TYPE_EVENT, false, 0, 8, CL_SUCCESS, false},
    {HDL_TYPE_MEM_OBJ, false, 0, 3, CL_SUCCESS, false},
    {HDL_TYPE_NONE, false, 0, 1, CL_SUCCESS, false},
};

TEST(AlignCheck, OriginTable) {
  uint64_t parent_cell = 0x1000;  // never read: only its presence matters
  auto* parent = reinterpret_cast<_cl_mem*>(&parent_cell);
  for (const AlignCase& c : kAlignCases) {
    LogCapture log(0x1F);
    EXPECT_EQ(subBufferOffsetAlignCheck(c.type, c.has_parent ? parent : nullptr, c.flags, c.origin), c.expected)
        << "type " << c.type << " origin " << c.origin << " flags " << c.flags;
    std::vector<std::string> want;
    if (c.logs)
      want = {"[RT_ERROR][subBufferOffsetAlignCheck] Sub-buffer cl_buffer_region->origin is not aligned to 16\n",
              "[RT_ERROR][subBufferOffsetAlignCheck] Use CL_MEM_BYPASS_ALIGN_CHECK_ZRV flag to bypass alignment "
              "check.\n"};
    EXPECT_EQ(log.texts(), want) << "type " << c.type << " origin " << c.origin;
  }
}

TEST(AlignCheck, LinesFollowTheErrorBit) {
  uint64_t parent_cell = 0;
  LogCapture log(0x1E);
  EXPECT_EQ(subBufferOffsetAlignCheck(HDL_TYPE_MEM_OBJ, reinterpret_cast<_cl_mem*>(&parent_cell), 0, 8),
            CL_MISALIGNED_SUB_BUFFER_OFFSET);
  EXPECT_TRUE(log.texts().empty()) << log.dump();
}

// A list built as the optimizer adapter builds it: nodes appended with their position.
class OptedList {
 public:
  explicit OptedList(std::vector<uint32_t> types) : nodes_(types.size()) {
    list_ = {0, nullptr, nullptr};
    for (size_t i = 0; i < types.size(); ++i) {
      _rt_batch_opted_cmd_node& n = nodes_[i];
      n.cmd_type = types[i];
      n.index = list_.count++;
      n.prev = list_.last;
      n.next = nullptr;
      if (list_.last)
        list_.last->next = &n;
      else
        list_.first = &n;
      list_.last = &n;
    }
  }
  _rt_batch_opted_cmd_list* list() { return &list_; }
  _rt_batch_opted_cmd_node* node(size_t i) { return &nodes_[i]; }

 private:
  _rt_batch_opted_cmd_list list_;
  std::vector<_rt_batch_opted_cmd_node> nodes_;
};

constexpr uint32_t NDR = CL_COMMAND_NDRANGE_KERNEL;
constexpr uint32_t COPY = CL_COMMAND_COPY_BUFFER;
constexpr uint32_t WAIT = 0x2140;

TEST(OptedListLookUp, ByTypeCountsOnlyThatType) {
  OptedList l({COPY, COPY, NDR, WAIT, COPY, NDR});
  struct {
    uint32_t type, index;
    int node;  // -1: NULL
  } cases[] = {
      {NDR, 0, 2}, {NDR, 1, 5}, {NDR, 2, -1}, {COPY, 0, 0}, {COPY, 2, 4},
      {COPY, 3, -1}, {WAIT, 0, 3}, {WAIT, 1, -1}, {CL_COMMAND_TASK, 0, -1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(rtGetKernelNodeByIdFromOptedCmdList(l.list(), c.index, c.type), c.node < 0 ? nullptr : l.node(c.node))
        << "type 0x" << std::hex << c.type << " index " << std::dec << c.index;
}

TEST(OptedListLookUp, AnyTypeIsByPosition) {
  OptedList l({COPY, NDR, WAIT});
  EXPECT_EQ(rtGetKernelNodeByIdFromOptedCmdList(l.list(), 0, RT_OPTED_CMD_ANY_TYPE), l.node(0));
  EXPECT_EQ(rtGetKernelNodeByIdFromOptedCmdList(l.list(), 2, RT_OPTED_CMD_ANY_TYPE), l.node(2));
  EXPECT_EQ(rtGetKernelNodeByIdFromOptedCmdList(l.list(), 3, RT_OPTED_CMD_ANY_TYPE), nullptr);
  EXPECT_EQ(rtGetKernelNodeByIdFromOptedCmdList(l.list(), 100, RT_OPTED_CMD_ANY_TYPE), nullptr);
}

TEST(OptedListLookUp, AnyTypeStopsWhereTheChainEnds) {
  // The count claims more nodes than the links reach.
  OptedList l({NDR, NDR});
  l.list()->count = 5;
  EXPECT_EQ(rtGetKernelNodeByIdFromOptedCmdList(l.list(), 1, RT_OPTED_CMD_ANY_TYPE), l.node(1));
  EXPECT_EQ(rtGetKernelNodeByIdFromOptedCmdList(l.list(), 3, RT_OPTED_CMD_ANY_TYPE), nullptr);
}

TEST(OptedListLookUp, EmptyOrMissingListGivesNull) {
  OptedList l({});
  EXPECT_EQ(rtGetKernelNodeByIdFromOptedCmdList(l.list(), 0, NDR), nullptr);
  EXPECT_EQ(rtGetKernelNodeByIdFromOptedCmdList(l.list(), 0, RT_OPTED_CMD_ANY_TYPE), nullptr);
  EXPECT_EQ(rtGetKernelNodeByIdFromOptedCmdList(nullptr, 0, NDR), nullptr);
  EXPECT_EQ(rtGetKernelNodeByIdFromOptedCmdList(nullptr, 0, RT_OPTED_CMD_ANY_TYPE), nullptr);
}

}  // namespace
