// The stand-ins for the log, fatal-message, property, trace and configuration libraries.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <android/log.h>
#include <cutils/properties.h>
#include <ozel_config.h>
#include <ozel_config_control.h>
#include <ozel_cutils_control.h>

namespace {
// The process id keeps test processes that run at the same time from sharing a file.
std::string tempPath(const char* name) {
  return std::string(::testing::TempDir()) + name + std::to_string(getpid());
}

// Returns the whole file with its line ends. A file that cannot be opened gives an empty string,
// which then fails the comparison in the caller.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}
}  // namespace

TEST(LogStandIn, WritesPriorityLetterTagAndTextToOzelLog) {
  std::string path = tempPath("ozel_log");
  // Removes a leftover from an earlier process with the same id, whose lines would otherwise stand
  // before the expected ones.
  unlink(path.c_str());
  setenv("OZEL_LOG", path.c_str(), 1);
  __android_log_write(ANDROID_LOG_ERROR, "ozel_runtime_s", "[RT_ERROR][f] x\n");
  __android_log_write(ANDROID_LOG_DEBUG, "t", "d\n");
  __android_log_write(ANDROID_LOG_VERBOSE, "t", "v\n");
  __android_log_write(ANDROID_LOG_FATAL, "t", "f\n");
  // The variable is looked up again for later writes: the next line must not reach the file, and
  // the comparison below would show it if it did.
  unsetenv("OZEL_LOG");
  __android_log_write(ANDROID_LOG_INFO, "t", "to stderr\n");
  EXPECT_EQ(readFile(path), "E/ozel_runtime_s: [RT_ERROR][f] x\nD/t: d\nV/t: v\nF/t: f\n");
  unlink(path.c_str());
}

TEST(PropertyStandIn, SetterThenEnvironmentThenDefault) {
  char value[PROPERTY_VALUE_MAX];
  // The return value is the length of the text, so "0" gives 1 and "true" gives 4.
  EXPECT_EQ(property_get("ro.vendor.zrv_ozel_security_support", value, "0"), 1);
  EXPECT_STREQ(value, "0");
  // The environment name is the property name with its dots turned into underscores.
  setenv("ro_vendor_zrv_ozel_security_support", "1", 1);
  property_get("ro.vendor.zrv_ozel_security_support", value, "0");
  EXPECT_STREQ(value, "1");
  // The environment still says "1" here, so reading "true" shows that the setter wins. Passing
  // null below removes the set value again.
  ozPropertySet("ro.vendor.zrv_ozel_security_support", "true");
  EXPECT_EQ(property_get("ro.vendor.zrv_ozel_security_support", value, "0"), 4);
  EXPECT_STREQ(value, "true");
  ozPropertySet("ro.vendor.zrv_ozel_security_support", nullptr);
  unsetenv("ro_vendor_zrv_ozel_security_support");
  property_get("ro.vendor.zrv_ozel_security_support", value, nullptr);
  EXPECT_STREQ(value, "");
}

TEST(ConfigStandIn, DefaultsWithoutFile) {
  unsetenv("OZEL_CONFIG");
  // The file is read on reset, so a change to OZEL_CONFIG takes effect only after this call.
  ozCfgReset();
  EXPECT_EQ(cfgReadKeyU32(0x00), 0x3u);
  EXPECT_EQ(cfgReadKeyU32(0x1a), 1024u);
  EXPECT_EQ(cfgReadKeyU32(0x4b), 0x40000000u);
  EXPECT_EQ(cfgReadKeyU32(0x25), 0u);
  EXPECT_EQ(cfgReadKeyU32(0x1000), 0u);
  EXPECT_STREQ(cfgReadKeyStr(0x15), "");
}

TEST(ConfigStandIn, FileKeysByNumberAndNameWithBadLinesReported) {
  std::string path = tempPath("ozel_cfg");
  {
    std::ofstream out(path);
    // Comments and blank lines count towards the reported line numbers, which is why the three bad
    // lines are 7, 8 and 9. The valid line after them shows that reading goes on.
    out << "# a comment\n"
           "0x00 = 0x1f\n"
           "\n"
           "37 = 256   # decimal key, trailing comment\n"
           "CFG_KEY_TCM_SIZE = 4096\n"
           "CFG_KEY_DUMP_DIR = /data/local/tmp/dump dir\n"
           "not a line\n"
           "0x4d = -1\n"
           "CFG_KEY_UNKNOWN = 1\n"
           "0x1b=8\n";
  }
  setenv("OZEL_CONFIG", path.c_str(), 1);
  ::testing::internal::CaptureStderr();
  ozCfgReset();
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(cfgReadKeyU32(0x00), 0x1fu);
  // The file gives this key as decimal 37, which is 0x25.
  EXPECT_EQ(cfgReadKeyU32(0x25), 256u);
  EXPECT_EQ(cfgReadKeyU32(0x4c), 4096u);
  EXPECT_EQ(cfgReadKeyU32(0x1b), 8u);
  EXPECT_EQ(cfgReadKeyU32(0x4d), 4096u);  // the bad line left the default
  EXPECT_STREQ(cfgReadKeyStr(0x15), "/data/local/tmp/dump dir");
  EXPECT_NE(err.find(path + ":7: cannot parse \"not a line\""), std::string::npos) << err;
  EXPECT_NE(err.find(path + ":8: cannot parse \"0x4d = -1\""), std::string::npos) << err;
  EXPECT_NE(err.find(path + ":9: cannot parse \"CFG_KEY_UNKNOWN = 1\""), std::string::npos) << err;

  // Overrides for a test, and back to the file's value.
  ozCfgSetU32(0x4c, 7);
  EXPECT_EQ(cfgReadKeyU32(0x4c), 7u);
  // Clearing removes only the override, so the file's 4096 returns and not the built-in default.
  ozCfgClear(0x4c);
  EXPECT_EQ(cfgReadKeyU32(0x4c), 4096u);
  ozCfgSetStr(0x15, "x");
  EXPECT_STREQ(cfgReadKeyStr(0x15), "x");
  ozCfgClear(0x15);
  EXPECT_STREQ(cfgReadKeyStr(0x15), "/data/local/tmp/dump dir");

  // Unset first and then reset, so that later tests in this process start from the defaults.
  unsetenv("OZEL_CONFIG");
  ozCfgReset();
  unlink(path.c_str());
}

TEST(ConfigStandIn, UnreadableFileIsReportedOnce) {
  setenv("OZEL_CONFIG", "/nonexistent/ozel.cfg", 1);
  ::testing::internal::CaptureStderr();
  ozCfgReset();
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("cannot read /nonexistent/ozel.cfg"), std::string::npos) << err;
  // An unreadable file leaves the defaults in force.
  EXPECT_EQ(cfgReadKeyU32(0x00), 0x3u);
  unsetenv("OZEL_CONFIG");
  ozCfgReset();
}

TEST(ConfigStandIn, HandlesAreCounted) {
  // Compared with a starting count, as handles may already be open.
  int before = ozCfgOpenHandles();
  void* h = cfgCreate();
  EXPECT_NE(h, nullptr);
  EXPECT_EQ(ozCfgOpenHandles(), before + 1);
  cfgDestroy(h);
  EXPECT_EQ(ozCfgOpenHandles(), before);
}
