// HSE wait and wake ids written into device commands: the _Ozel_HseInfo of kernels and GLSU
// copies, the EDMA HSE descriptors, their lines, and the refusals (no room, no record, entries
// without an id). Bytes are read at their offsets.
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include <CL/cl_ext_zrv.h>

#include "log_capture.h"
#include "oz_dma_desc.h"
#include "oz_hal.h"
#include "oz_hse.h"
#include "rt_event.h"

namespace {

uint32_t u32At(const uint8_t* b, uint32_t off) {
  uint32_t v = 0;
  memcpy(&v, b + off, 4);
  return v;
}

// A direction of ids, each ready unless it is 0xFFFF (an entry that was never paired).
_rt_hse_one_direction direction(const std::vector<uint32_t>& vids, uint32_t cursor = 0) {
  _rt_hse_one_direction d;
  d.cursor = cursor;
  for (uint32_t v : vids) d.vids.push_back({nullptr, v != 0xFFFF, v});
  return d;
}

std::vector<uint32_t> ids(uint32_t n, uint32_t first) {
  std::vector<uint32_t> v;
  for (uint32_t i = 0; i < n; ++i) v.push_back(first + i);
  return v;
}

using CmdWriter = std::function<cl_int(_rt_hse_one_direction*, _Ozel_HseInfo*)>;

struct CmdCase {
  const char* name;
  CmdWriter writer;
  bool wait;
  std::vector<uint32_t> vids;
  uint32_t cursor;
  cl_int rc;
  std::vector<uint32_t> written;  // the ids in the record, in slot order
  std::vector<std::string> lines;
};

TEST(HseIds, CommandRecordsGetTheirIdsInEntryOrder) {
  const std::vector<CmdCase> cases = {
      {"kernel waiting on two events", ozGenOzelHSEWait, true, {14, 18}, 0, CL_SUCCESS, {14, 18},
       {"[RT_INFO] HSE RT2ENG: OzelCmdInfo.ozel_hse_info->wait_id[0] = 14\n",
        "[RT_INFO] HSE RT2ENG: OzelCmdInfo.ozel_hse_info->wait_id[1] = 18\n"}},
      {"GLSU copy waking one", ozGenGlsuHSEWake, false, {17}, 0, CL_SUCCESS, {17},
       {"[RT_INFO] HSE RT2ENG: GlsuCmdInfo.ozel_hse_info->wake_id[0] = 17\n"}},
      {"four waits fill the record", ozGenOzelHSEWait, true, {12, 13, 14, 15}, 0, CL_SUCCESS, {12, 13, 14, 15}, {}},
      {"entries from the cursor on", ozGenGlsuHSEWait, true, {12, 13, 14}, 1, CL_SUCCESS, {13, 14}, {}},
      {"an entry without an id is left out", ozGenOzelHSEWake, false, {15, 0xFFFF, 19}, 0, CL_SUCCESS, {15, 19},
       {"[RT_WARNING] HSE RT2ENG: OzelCmdInfo wake entry 1 has no vid (peer (nil)), not written\n",
        "[RT_INFO] HSE RT2ENG: OzelCmdInfo.ozel_hse_info->wake_id[1] = 19\n"}},
      {"five waits do not fit", ozGenOzelHSEWait, true, ids(5, 12), 0, CL_INVALID_VALUE, {},
       {"[RT_ERROR][ozGenCmdHSEWait] HSE RT2ENG: OzelCmdInfo has 5 wait ids, more than the 4 it holds\n"}},
      {"five wakes of which one has no id fit", ozGenOzelHSEWake, false, {12, 13, 0xFFFF, 14, 15}, 0, CL_SUCCESS,
       {12, 13, 14, 15}, {}},
  };
  for (const CmdCase& c : cases) {
    SCOPED_TRACE(c.name);
    _Ozel_HseInfo info{};
    _rt_hse_one_direction d = direction(c.vids, c.cursor);
    LogCapture log;
    EXPECT_EQ(c.writer(&d, &info), c.rc);
    for (const std::string& l : c.lines) EXPECT_TRUE(log.has(l)) << log.dump();
    const uint8_t* b = info.bytes;
    const uint32_t count_at = c.wait ? 0x00 : 0x1C, ids_at = c.wait ? 0x04 : 0x20;
    if (c.rc != CL_SUCCESS) {
      // Nothing written, and the cursor stays for a later try.
      EXPECT_EQ(std::vector<uint8_t>(b, b + 56), std::vector<uint8_t>(56, 0));
      EXPECT_EQ(d.cursor, c.cursor);
      continue;
    }
    EXPECT_EQ(u32At(b, count_at), c.written.size());
    for (uint32_t i = 0; i < c.written.size(); ++i) EXPECT_EQ(u32At(b, ids_at + 4 * i), c.written[i]);
    if (c.wait) {
      EXPECT_EQ(u32At(b, 0x14), 0u);
      EXPECT_EQ(b[0x18], 1);
      EXPECT_EQ(b[0x19], 1);
      EXPECT_EQ(u32At(b, 0x1C), 0u);  // the wake part is untouched
      EXPECT_EQ(b[0x30], 0);
    } else {
      EXPECT_EQ(b[0x30], 1);
      EXPECT_EQ(u32At(b, 0x00), 0u);  // the wait part is untouched
      EXPECT_EQ(b[0x18], 0);
    }
    EXPECT_EQ(d.cursor, c.vids.size());
  }
}

// A direction without entries leaves its part alone; entries with no record to hold them (a
// kernel that has no HSE dummy) are refused.
TEST(HseIds, EmptyDirectionsAndMissingRecords) {
  _Ozel_HseInfo info{};
  _rt_hse_one_direction none = direction({});
  {
    LogCapture log;
    EXPECT_EQ(ozGenOzelHSEWake(&none, &info), CL_SUCCESS);
    EXPECT_EQ(ozGenGlsuHSEWait(&none, nullptr), CL_SUCCESS);
    EXPECT_TRUE(log.has("[RT_INFO] HSE RT2ENG: num_wake == 0\n")) << log.dump();
    EXPECT_TRUE(log.has("[RT_INFO] HSE RT2ENG: num_wait == 0\n")) << log.dump();
    EXPECT_EQ(std::vector<uint8_t>(info.bytes, info.bytes + 56), std::vector<uint8_t>(56, 0));
    EXPECT_EQ(none.cursor, 0u);
  }
  {
    // Without log bit 4 the lines are not written.
    LogCapture log(0x0F);
    EXPECT_EQ(ozGenOzelHSEWait(&none, &info), CL_SUCCESS);
    EXPECT_FALSE(log.contains("num_wait")) << log.dump();
  }
  _rt_hse_one_direction two = direction({14, 18});
  LogCapture log;
  EXPECT_EQ(ozGenOzelHSEWait(&two, nullptr), CL_INVALID_VALUE);
  EXPECT_TRUE(log.has("[RT_ERROR][ozGenCmdHSEWait] HSE RT2ENG: OzelCmdInfo has 2 wait entries but no HSE record to "
                      "hold them\n"))
      << log.dump();
  EXPECT_EQ(two.cursor, 0u);
  EXPECT_EQ(ozGenEdmaHSEWake(&two, nullptr), CL_INVALID_VALUE);
}

// Layout D: type as u32 and u8, the count, the ids from byte 10, the word at 138 cleared; the
// slots past the count keep what the batch code preset.
TEST(HseIds, EdmaDescriptorsHoldUpTo32Ids) {
  auto preset = [](edmaUnifyInfo& d, uint32_t type, uint32_t n) {
    memset(d.bytes, 0xAB, sizeof d.bytes);
    memcpy(d.bytes, &type, 4);
    d.bytes[4] = static_cast<uint8_t>(type);
    memcpy(d.bytes + 6, &n, 4);
    const uint32_t ff = 0xFF;
    for (uint32_t i = 0; i < 32; ++i) memcpy(d.bytes + 10 + 4 * i, &ff, 4);
  };
  {
    edmaUnifyInfo d;
    preset(d, 17, 1);
    _rt_hse_one_direction wake = direction({14});
    LogCapture log;
    ASSERT_EQ(ozGenEdmaHSEWake(&wake, &d), CL_SUCCESS);
    EXPECT_EQ(u32At(d.bytes, 0), 17u);
    EXPECT_EQ(d.bytes[4], 17);
    EXPECT_EQ(u32At(d.bytes, 6), 1u);
    EXPECT_EQ(u32At(d.bytes, 10), 14u);
    EXPECT_EQ(u32At(d.bytes, 14), 0xFFu);  // preset
    EXPECT_EQ(u32At(d.bytes, 138), 0u);
    EXPECT_EQ(d.bytes[142], 0xAB);  // nothing past the cleared word
    EXPECT_EQ(wake.cursor, 1u);
    EXPECT_TRUE(log.has("[RT_INFO] HSE RT2ENG: EdmaCmdInfo wake_id[0] = 14\n")) << log.dump();
  }
  {
    // 32 ids, one of them never paired: 31 are written and counted, the preset word keeps 0xFF.
    edmaUnifyInfo d;
    preset(d, 18, 32);
    std::vector<uint32_t> v = ids(32, 100);
    v[5] = 0xFFFF;
    _rt_hse_one_direction wait = direction(v);
    LogCapture log;
    ASSERT_EQ(ozGenEdmaHSEWait(&wait, &d), CL_SUCCESS);
    EXPECT_EQ(u32At(d.bytes, 0), 18u);
    EXPECT_EQ(u32At(d.bytes, 6), 31u);
    EXPECT_EQ(u32At(d.bytes, 10 + 4 * 5), 106u);
    EXPECT_EQ(u32At(d.bytes, 10 + 4 * 30), 131u);
    EXPECT_EQ(u32At(d.bytes, 10 + 4 * 31), 0xFFu);
    EXPECT_TRUE(log.has("[RT_WARNING] HSE RT2ENG: EdmaCmdInfo wait entry 5 has no vid (peer (nil)), not written\n"))
        << log.dump();
  }
  {
    edmaUnifyInfo d;
    preset(d, 18, 33);
    const edmaUnifyInfo before = d;
    _rt_hse_one_direction wait = direction(ids(33, 1));
    LogCapture log;
    EXPECT_EQ(ozGenEdmaHSEWait(&wait, &d), CL_INVALID_VALUE);
    EXPECT_EQ(memcmp(d.bytes, before.bytes, sizeof d.bytes), 0);
    EXPECT_EQ(wait.cursor, 0u);
    EXPECT_TRUE(log.has("[RT_ERROR][ozGenEdmaHSEWait] HSE RT2ENG: EdmaCmdInfo has 33 wait ids, more than the 32 it "
                        "holds\n"))
        << log.dump();
  }
}

}  // namespace
