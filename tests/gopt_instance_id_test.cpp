// Instance ids handed out again along the final order: the commands, their merge and notify
// references, the debug lines and the dependency texts; and the copy-information trace.
#include <stdint.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gopt_graph.h"
#include "log_capture.h"

namespace {

// The InstanceIds tests build a graph, give its commands chosen ids by position, call
// resetInstanceId and then read back the ids, the references that hold them and the text labels.
// That call leaves the commands where they are and deals their existing ids out again in ascending
// order, so a test only has to set up a disorder first. For the texts, a slow but simple rewrite
// serves as the model in a randomised comparison. The CopyInformation tests use the same graph
// helper and compare the log line that CopyCmdInfoPrint writes for one copy.
std::vector<uint32_t> ids(GoptGraph& g) {
  std::vector<uint32_t> out;
  for (const auto& c : g.s().commands()) out.push_back(c->cmdInfo().instanceId());
  return out;
}

// Pairs ids with commands by position. v must not be longer than the command list; commands past
// its end keep the ids they had.
void setIds(GoptGraph& g, const std::vector<uint32_t>& v) {
  for (size_t i = 0; i < v.size(); ++i) g.s().commands()[i]->cmdInfo().setInstanceId(v[i]);
}

TEST(InstanceIds, HandedOutAgainInAscendingOrder) {
  GoptGraph g(goptConfig(gopt::kLogMaskGoptDebug));
  ASSERT_EQ(g.add("A; B; C; D"), gopt::GOPT_SUCCESS);
  // Position i gets the i-th smallest id: A goes from 5 to 3, B from 7 to 5, C from 3 to 7, and D
  // keeps 9. New ids are also old ids of other commands, so a reference mapped twice would end at
  // the wrong command.
  setIds(g, {5, 7, 3, 9});
  gopt::Commands& cmds = g.s().commands();
  cmds[3]->willMerge = 1;
  cmds[3]->mergedTo = 7;      // D runs inside B
  cmds[0]->notifyList = {3};  // A notifies C
  cmds[1]->notifyList = {42};  // an id no command has
  std::vector<std::string> texts{
      "a,jid=5\" b,jid=7. c,jid=3\" d,jid=55\" e,jid=9. f,jid=7x g jid=5. h,jid=5(65541)\" i,*jid=7.", "",
      ",jid=5.,jid=5\""};
  LogCapture cap;
  g.s().resetInstanceId(texts);
  EXPECT_EQ(ids(g), (std::vector<uint32_t>{3, 5, 7, 9}));
  EXPECT_EQ(cmds[3]->mergedTo, 5u) << "merged into the command that had 7";
  EXPECT_EQ(cmds[0]->notifyList, std::vector<uint32_t>{7}) << "C had 3";
  // An id that cannot be mapped keeps its place in the list but becomes 0.
  EXPECT_EQ(cmds[1]->notifyList, std::vector<uint32_t>{0});
  EXPECT_EQ(cmds[0]->mergedTo, 0u);
  // 7 -> 5 comes before 5 -> 3: the label that showed 7 stays at 5. ",jid=55" is another id,
  // "7x" and "jid=5" without the comma are no labels; a marked label only loses its mark.
  EXPECT_EQ(texts[0], "a,jid=3\" b,jid=5. c,jid=7\" d,jid=55\" e,jid=9. f,jid=7x g jid=5. h,jid=5(65541)\" i,jid=7.");
  EXPECT_EQ(texts[1], "");
  EXPECT_EQ(texts[2], ",jid=3.,jid=3\"");
  std::vector<std::string> lines;
  for (const OzLogLine& l : cap.lines()) {
    EXPECT_EQ(l.tag, "ozel_edma_s");
    EXPECT_EQ(l.priority, 4);
    lines.push_back(l.text);
  }
  // The lines follow the command order, and D gets none because its id stays 9.
  EXPECT_EQ(lines, (std::vector<std::string>{"[GOPT_DBG] change Instance ID from: 5 to: 3\n",
                                             "[GOPT_DBG] change Instance ID from: 7 to: 5\n",
                                             "[GOPT_DBG] change Instance ID from: 3 to: 7\n"}));
}

// Ids are permuted, not packed, so the gap between 2 and 10 stays. The debug bit is set to make
// the empty log meaningful: a change would have written a line.
TEST(InstanceIds, AscendingBatchIsLeftAloneAndSilent) {
  GoptGraph g(goptConfig(gopt::kLogMaskGoptDebug));
  ASSERT_EQ(g.add("A; K1<-A; B<-K1"), gopt::GOPT_SUCCESS);
  setIds(g, {2, 10, 11});
  g.s().commands()[0]->notifyList = {10};
  std::vector<std::string> texts{"x,jid=2\" y,jid=10."};
  LogCapture cap;
  g.s().resetInstanceId(texts);
  EXPECT_EQ(ids(g), (std::vector<uint32_t>{2, 10, 11}));
  EXPECT_EQ(g.s().commands()[0]->notifyList, std::vector<uint32_t>{10});
  EXPECT_EQ(texts[0], "x,jid=2\" y,jid=10.");
  EXPECT_TRUE(cap.lines().empty()) << cap.dump();
}

TEST(InstanceIds, HighIdsKeepTheirJidTextInLinesAndTexts) {
  GoptGraph g(goptConfig(gopt::kLogMaskGoptDebug));
  ASSERT_EQ(g.add("A; B"), gopt::GOPT_SUCCESS);
  // 0x10001 is 65537, which does not fit in 16 bits, so its label shows the low 16 bits and then
  // the whole id: 1(65537). The two commands swap ids, so both label forms have to be found and
  // written.
  setIds(g, {0x10001, 2});
  std::vector<std::string> texts{"\"A\" [id=\"kid=65535,jid=1(65537)\"]; \"B\" [label=\"\\N\\nkid=65535,jid=2.\"]"};
  LogCapture cap;
  g.s().resetInstanceId(texts);
  EXPECT_EQ(ids(g), (std::vector<uint32_t>{2, 0x10001}));
  EXPECT_EQ(texts[0], "\"A\" [id=\"kid=65535,jid=2\"]; \"B\" [label=\"\\N\\nkid=65535,jid=1(65537).\"]");
  EXPECT_TRUE(cap.has("[GOPT_DBG] change Instance ID from: 1(65537) to: 2\n")) << cap.dump();
  EXPECT_TRUE(cap.has("[GOPT_DBG] change Instance ID from: 2 to: 1(65537)\n"));
}

// The texts are rewritten in one pass; it gives what rewriting them once per changed id with
// marks gives.
std::string markedRewrite(std::string text, const std::vector<std::pair<uint32_t, uint32_t>>& changes) {
  // The search resumes behind the inserted text, so one call does not scan its own replacements.
  auto replaceAll = [&](const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
      text.replace(at, from.size(), to);
  };
  // The mark hides a finished label from later changes. With 5 to 3 and then 3 to 7, ",jid=5."
  // becomes ",*jid=3.", which the second change no longer matches; without the mark it would end
  // as 7.
  for (const auto& [old, fresh] : changes) {
    // The closing character belongs to the match, so id 5 does not hit the start of 55 or
    // 5(65541).
    for (const char* end : {"\"", "."})
      replaceAll(",jid=" + gopt::jidText(old) + end, ",*jid=" + gopt::jidText(fresh) + end);
  }
  // Marks may come off only after the last change. This also strips marks the input already had.
  replaceAll(",*jid=", ",jid=");
  return text;
}

TEST(InstanceIds, OnePassRewriteEqualsTheMarkedRewrite) {
  std::mt19937 rng(9);
  const char* const pieces[] = {",jid=", ",*jid=", "jid=", ",", "\"", ".", "(", ")", "x", "1", "7", "65541", "5(65541)"};
  for (int round = 0; round < 400; ++round) {
    const size_t n = 1 + rng() % 12;
    GoptGraph g;
    ASSERT_EQ(g.add(goptCopies(n)), gopt::GOPT_SUCCESS);
    std::vector<uint32_t> v;
    for (size_t i = 0; i < n; ++i) {
      const uint32_t pick = rng() % 4;
      // About a quarter of the ids is 65536 to 65551 for the long label form, about a quarter
      // repeats an earlier id, and the rest is 0 to 15. The emptiness test avoids a modulo by zero
      // on the first command.
      v.push_back(pick == 0 ? 65536 + rng() % 16 : pick == 1 && !v.empty() ? v[rng() % v.size()] : rng() % 16);
    }
    setIds(g, v);
    std::vector<uint32_t> sorted = v;
    std::sort(sorted.begin(), sorted.end());
    // Kept in command order, because the first change of a repeated id decides. {7, 7, 3, 1} sorts
    // to {1, 3, 7, 7}, and a label with 7 becomes 1, not 3.
    std::vector<std::pair<uint32_t, uint32_t>> changes;
    for (size_t i = 0; i < n; ++i)
      if (v[i] != sorted[i]) changes.emplace_back(v[i], sorted[i]);
    std::string text;
    for (int k = 0; k < 30; ++k) {
      if (rng() % 3 == 0)
        text += ",jid=" + gopt::jidText(v[rng() % n]) + (rng() % 2 ? "\"" : ".");
      else
        text += pieces[rng() % (sizeof(pieces) / sizeof(pieces[0]))];
    }
    std::vector<std::string> texts{text};
    g.s().resetInstanceId(texts);
    ASSERT_EQ(texts[0], markedRewrite(text, changes)) << text;
    const std::vector<uint32_t> after = ids(g);
    // Equal neighbours pass is_sorted, as repeated ids require.
    ASSERT_TRUE(std::is_sorted(after.begin(), after.end()));
  }
}

TEST(InstanceIds, MergeAndNotifyReferencesFollowTheirCommands) {
  std::mt19937 rng(31);
  for (int round = 0; round < 100; ++round) {
    const size_t n = 2 + rng() % 30;
    GoptGraph g;
    ASSERT_EQ(g.add(goptCopies(n)), gopt::GOPT_SUCCESS);
    std::vector<uint32_t> v(n);
    // These ids are distinct and not 0, so a name looked up by id is unambiguous. For example, i =
    // 2 gives 7 and i = 3 gives 10 + 65536 = 65546.
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint32_t>(i * 3 + 1 + (i % 2) * 65536);
    std::shuffle(v.begin(), v.end(), rng);
    setIds(g, v);
    gopt::Commands& cmds = g.s().commands();
    // Names do not change with the ids, so they are recorded while the old ids still resolve and
    // compared with where the new ids lead.
    std::vector<std::string> mergedTo(n), notified(n);
    for (size_t i = 0; i < n; ++i) {
      const size_t t = rng() % n, u = rng() % n;
      if (rng() % 2) {
        cmds[i]->willMerge = 1;
        cmds[i]->mergedTo = v[t];
        mergedTo[i] = g.nameOf(v[t]);
      }
      cmds[i]->notifyList = {v[u]};
      notified[i] = g.nameOf(v[u]);
    }
    std::vector<std::string> texts(3);
    g.s().resetInstanceId(texts);
    const std::vector<uint32_t> after = ids(g);
    ASSERT_TRUE(std::is_sorted(after.begin(), after.end()));
    for (size_t i = 0; i < n; ++i) {
      if (cmds[i]->willMerge) {
        ASSERT_EQ(g.nameOf(cmds[i]->mergedTo), mergedTo[i]);
      }
      ASSERT_EQ(g.nameOf(cmds[i]->notifyList[0]), notified[i]);
    }
  }
}

// ---- Copy information.

TEST(CopyInformation, DramToAnL1Buffer) {
  // A DRAM buffer prints by name alone, an L1 buffer with address and size, and both destinations
  // share one line in the order given.
  GoptGraph g(goptConfig(gopt::kLogMaskGoptDebug));
  ASSERT_EQ(g.s().addMemBuffer("S", gopt::BUFFER_DRAM, 64, 16, "", 0, true, false, 1), gopt::GOPT_SUCCESS);
  ASSERT_EQ(g.s().addSystemBuffer(4096, "D", gopt::BUFFER_L1, 256, true, true, 2), gopt::GOPT_SUCCESS);
  ASSERT_EQ(g.s().addMemBuffer("P", gopt::BUFFER_L1_SUB, 32, 16, "D", 0x30, true, true, 3), gopt::GOPT_SUCCESS);
  ASSERT_EQ(g.add("cp src=S dst=D dst=P"), gopt::GOPT_SUCCESS);
  LogCapture cap;
  g.s().CopyCmdInfoPrint(*g.s().commands()[0]);
  // P is not placed yet: its own offset is 0, its offset in the parent 0x30.
  ASSERT_EQ(cap.lines().size(), 1u);
  EXPECT_EQ(cap.lines()[0].tag, "ozel_edma_s");
  EXPECT_EQ(cap.lines()[0].text, "[GOPT_DBG] cp: Src dram=S; Dst L1=D, addr=0x1000, size=256; Dst L1=P, addr=0x30, size=32;\n");
}

TEST(CopyInformation, AnUnregisteredNamePrintsAsDram) {
  GoptGraph g(goptConfig(gopt::kLogMaskGoptDebug));
  ASSERT_EQ(g.s().addSystemBuffer(0x100, "L", gopt::BUFFER_L1, 16, true, true, 2), gopt::GOPT_SUCCESS);
  // Built directly instead of through g.add, so the printer meets a source name that g has not
  // registered.
  gopt::CopyBuffer copy(0, {}, "cp", {"nowhere"}, {"L"}, gopt::CmdInfo::make(1, 0, false, false, false));
  LogCapture cap;
  g.s().CopyCmdInfoPrint(copy);
  ASSERT_EQ(cap.lines().size(), 1u);
  EXPECT_EQ(cap.lines()[0].text, "[GOPT_DBG] cp: Src dram=nowhere; Dst L1=L, addr=0x100, size=16;\n");
}

TEST(CopyInformation, NothingWithoutTheDebugBit) {
  GoptGraph g;
  ASSERT_EQ(g.add("cp"), gopt::GOPT_SUCCESS);
  LogCapture cap;
  g.s().CopyCmdInfoPrint(*g.s().commands()[0]);
  EXPECT_TRUE(cap.lines().empty());
}

}  // namespace
