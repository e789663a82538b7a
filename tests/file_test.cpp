// Memory-backed file layer: the mode table, the hand-over at close, the stream classes.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "log_capture.h"
#include "rt_file.h"

// This test binary's realloc wins over libc's for the runtime code linked into it, so a hand-over
// can be made to find no memory.
static bool g_failRealloc = false;
extern "C" void* realloc(void* p, size_t n) {
  using Fn = void* (*)(void*, size_t);
  static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "realloc"));
  if (g_failRealloc) return nullptr;
  return real(p, n);
}

namespace {
char* dup(const char* s) { return strdup(s); }

// The bytes of the target, its NUL included.
std::string bytesWithNul(const char* p) { return std::string(p, strlen(p) + 1); }
}  // namespace

TEST(FileMode, TableAndHandOverOfEveryModeString) {
  struct Case {
    const char* mode;
    int bits;
    const char* after;  // the target's text after "ab" is written to a target holding "xy"
    bool known = true;
  } cases[] = {
      {"r", 24, "ab"},    {"w", 24, "ab"},     {"r+", 24, "ab"},         {"a", 25, "xyab"},
      {"a+", 25, "xyab"}, {"rb", 28, "ab"},    {"wb", 28, "ab"},         {"r+b", 28, "ab"},
      {"ab", 29, "xyab"}, {"a+b", 29, "xyab"}, {"w+", 56, "ab"},         {"w+b", 60, "ab"},
      {"x", 24, "ab", false}, {"", 24, "ab", false}, {"wb+", 24, "ab", false}, {"W", 24, "ab", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    LogCapture log(RT_LOG_MASK_ERROR);
    EXPECT_EQ(rtOpenModeOf(c.mode), c.bits);

    char* target = dup("xy");
    char* old = target;
    _rt_file* f = rtFOpenInit({"./some_dump.txt", c.mode, &target});
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(rtFPrintf(f, "%c%s", 'a', "b"), 0);
    EXPECT_EQ(rtFClose(f), 0);
    EXPECT_EQ(bytesWithNul(target), std::string(c.after) + '\0');
    // Without app or trunc the old buffer is simply replaced and stays the caller's.
    if (!(c.bits & (RT_OPEN_APP | RT_OPEN_TRUNC))) free(old);
    free(target);

    const std::string invalid = "[RT_ERROR][rtOpenBase] Invalid open mode for rtFOpen";
    // Once from rtOpenModeOf, once from the open.
    EXPECT_EQ(log.count(invalid), c.known ? 0u : 2u) << log.dump();
    EXPECT_EQ(log.texts().size(), c.known ? 0u : 2u) << log.dump();
  }
}

TEST(FileMode, NullModeStringGivesNoFile) {
  char* target = nullptr;
  EXPECT_EQ(rtFOpenInit({"./a.txt", nullptr, &target}), nullptr);
  EXPECT_EQ(rtOpenBase({"./a.txt", "w", &target}, nullptr, &target), nullptr);
}

TEST(FileHandOver, WriteAppendTruncate) {
  struct Case {
    const char* mode;
    const char* before;  // nullptr: the target holds NULL
    std::string after;
  } cases[] = {
      {"w", nullptr, std::string("abcd\0", 5)},
      {"a", "xy", std::string("xyabcd\0", 7)},
      {"a", nullptr, std::string("abcd\0", 5)},
      {"w+", "old text", std::string("abcd\0", 5)},  // the old buffer is released (ASan checks)
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    char* target = c.before ? dup(c.before) : nullptr;
    char* old = target;
    _rt_file* f = rtFOpenInit({"./x.txt", c.mode, &target});
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(rtFPrintf(f, "ab"), 0);
    EXPECT_EQ(rtFPrintf(f, "%c%c", 'c', 'd'), 0);
    EXPECT_EQ(rtFClose(f), 0);
    ASSERT_NE(target, nullptr);
    if (strcmp(c.mode, "w") == 0) {
      EXPECT_NE(target, old);
    }
    EXPECT_EQ(bytesWithNul(target), c.after);
    free(target);
  }
}

TEST(FileHandOver, EmptyTextGivesAnEmptyString) {
  char* target = nullptr;
  _rt_file* f = rtFOpenInit({"./empty.txt", "w", &target});
  EXPECT_EQ(rtFClose(f), 0);
  ASSERT_NE(target, nullptr);
  EXPECT_EQ(target[0], '\0');
  free(target);
}

TEST(FileHandOver, NoTargetComposesNothing) {
  LogCapture log(0x1F);
  _rt_file* f = rtFOpenInit({"./ozel2_program_info.txt", "w", nullptr});
  ASSERT_NE(f, nullptr);
  // Formatting this would read through a wild pointer: it shows that nothing is formatted.
  EXPECT_EQ(rtFPrintf(f, "%s", reinterpret_cast<const char*>(1)), 0);
  EXPECT_EQ(rtFClose(f), 0);
  EXPECT_TRUE(log.texts().empty()) << log.dump();
}

TEST(FileHandOver, NullFileIsRefused) {
  LogCapture log(RT_LOG_MASK_ERROR);
  EXPECT_EQ(rtFPrintf(nullptr, "x"), -1);
  EXPECT_EQ(rtFClose(nullptr), -1);
  EXPECT_EQ(log.texts(), (std::vector<std::string>{"[RT_ERROR][rtVFPrintf] file is NULL\n",
                                                   "[RT_ERROR][rtFClose] file is NULL\n"}));
}

TEST(FileHandOver, FailedAllocationLeavesTheTarget) {
  struct Case {
    const char* mode;
    const char* before;
  } cases[] = {{"w", "kept"}, {"a", "kept"}, {"w+", "kept"}, {"w", nullptr}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    LogCapture log(RT_LOG_MASK_ERROR);
    char* target = c.before ? dup(c.before) : nullptr;
    char* old = target;
    _rt_file* f = rtFOpenInit({"./x.txt", c.mode, &target});
    ASSERT_EQ(rtFPrintf(f, "new"), 0);
    g_failRealloc = true;
    int rc = rtFClose(f);
    g_failRealloc = false;
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(target, old);
    if (c.before) {
      EXPECT_STREQ(target, c.before);  // even with trunc the old text is still there
    }
    EXPECT_EQ(log.texts(), std::vector<std::string>{"[RT_ERROR][rtFClose] Failed to realloc memory!!\n"});
    free(target);
  }
}

TEST(RtOfstream, WritesValuesAndManipulatorsAndReopensAfterClose) {
  char* target = nullptr;
  RtOfstream out;
  out.open("./ozel2_l1_info.txt", RT_OPEN_OUT, &target);
  EXPECT_TRUE(out.is_open());
  out << "ab" << 12 << std::endl << std::hex << 255 << ' ' << std::dec << 16 << std::string("!");
  out.close();
  ASSERT_NE(target, nullptr);
  EXPECT_EQ(bytesWithNul(target), std::string("ab12\nff 16!\0", 12));

  // The stream was emptied: what follows goes to the next hand-over, in a new buffer.
  char* first = target;
  out << "x";
  out.close();
  EXPECT_NE(target, first);
  EXPECT_EQ(bytesWithNul(target), std::string("x\0", 2));
  free(first);
  free(target);

  // In append mode a reopened stream adds to what the target holds.
  target = dup("old:");
  out.open("./again.txt", RT_OPEN_OUT | RT_OPEN_APP, &target);
  out << "one";
  out.close();
  out << ",two";
  out.close();
  EXPECT_STREQ(target, "old:one,two");
  free(target);
}

TEST(RtOfstream, NoTargetKeepsNothing) {
  RtOfstream out("./debug_opt/README", RT_OPEN_OUT);
  EXPECT_TRUE(out.is_open());
  out << "text" << 1 << std::endl << std::hex << 2;
  out.close();  // nothing to hand over, nothing happens

  // A later open with a target starts from an empty text.
  char* target = nullptr;
  out.open("./debug_opt/README", RT_OPEN_OUT, &target);
  out << "z";
  out.close();
  EXPECT_STREQ(target, "z");
  free(target);
}

TEST(RtOfstream, FailedAllocationKeepsTargetAndText) {
  LogCapture log(RT_LOG_MASK_ERROR);
  char* target = dup("kept");
  char* old = target;
  RtOfstream out("./x.txt", RT_OPEN_OUT | RT_OPEN_TRUNC, &target);
  out << "new";
  g_failRealloc = true;
  out.close();
  g_failRealloc = false;
  EXPECT_EQ(target, old);
  EXPECT_STREQ(target, "kept");
  EXPECT_EQ(log.texts(), std::vector<std::string>{"[RT_ERROR][close] Error realloc memory!!\n"});
  // The text was not lost: the next close hands it over (and, with trunc, releases "kept").
  out.close();
  EXPECT_STREQ(target, "new");
  free(target);
}

TEST(RtIfstream, SourceTextIsReadAndCopied) {
  char text[] = "1,first\n2,second\n";
  char* source = text;
  RtIfstream in("./ozel2_l1_info.txt", RT_OPEN_IN, &source);
  ASSERT_NE(in.rdbuf(), nullptr);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  EXPECT_EQ(lines, (std::vector<std::string>{"1,first", "2,second"}));
  in.close();
  EXPECT_TRUE(in.good());

  // Copying the source's buffer into an output stream copies the whole text.
  in.open("./ozel2_l1_info.txt", RT_OPEN_IN, &source);
  char* target = nullptr;
  RtOfstream out("./copy.txt", RT_OPEN_OUT, &target);
  out << in.rdbuf();
  out.close();
  EXPECT_STREQ(target, text);
  free(target);
}

TEST(RtIfstream, NoSourceReadsNothingAndCopiesNothing) {
  RtIfstream in;
  in.open("./ozel2_l1_info.txt", RT_OPEN_IN, nullptr);
  EXPECT_EQ(in.rdbuf(), nullptr);
  std::string line;
  EXPECT_FALSE(std::getline(in, line));
  in.close();

  // A source that holds NULL reads as empty.
  char* none = nullptr;
  in.open("./ozel2_l1_info.txt", RT_OPEN_IN, &none);
  EXPECT_FALSE(std::getline(in, line));

  // Neither an absent nor an empty source spoils the output stream it is copied into.
  char* target = nullptr;
  RtOfstream out("./ozel2_l1_info_remove_relay.txt", RT_OPEN_OUT, &target);
  RtIfstream noSource("./a.txt", RT_OPEN_IN, nullptr);
  out << noSource.rdbuf() << in.rdbuf() << "after";
  out.close();
  EXPECT_STREQ(target, "after");
  free(target);
}
