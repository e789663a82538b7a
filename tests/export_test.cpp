// The built library as an application loads it: exactly the built API is exported, each
// function under its version node, and start-up and tear-down run at load and unload.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <stdio.h>

#include <fstream>
#include <map>
#include <sstream>

#include <ozel_pattern_control.h>

#include "log_capture.h"

namespace {
// Examines the built library from outside, through its symbol table and through dlopen. The
// expected list and the nm output are read into maps of the same shape, name to version node, so
// that one comparison finds missing, extra and misplaced symbols alike. The load tests compare the
// count of live engine objects before, during and after a load. They need each earlier handle
// closed, because start-up runs only when the library is really loaded afresh.
std::map<std::string, std::string> expectedExports() {
  std::map<std::string, std::string> out;
  std::ifstream in(OZEL_EXPORTS_FILE);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream words(line);
    std::string name, node;
    words >> name >> node;
    out[name] = node;
  }
  return out;
}

// Defined dynamic symbols of the library, name to version node, as nm reads the ELF tables.
std::map<std::string, std::string> dynamicSymbols() {
  std::map<std::string, std::string> out;
  std::string cmd = std::string("nm -D --defined-only --with-symbol-versions ") + OZEL_RUNTIME_SO;
  FILE* p = popen(cmd.c_str(), "r");
  // An empty map cannot pass for success, since the caller first asserts that the expected one is
  // not empty.
  if (!p) return out;
  char buf[512];
  while (fgets(buf, sizeof buf, p)) {
    std::istringstream words(buf);
    std::string addr, type, sym;
    words >> addr >> type >> sym;
    if (type == "A") continue;  // the version nodes themselves
    size_t at = sym.find('@');
    std::string name = sym.substr(0, at);
    // Skips one or two @ signs: "f@@V1" and "f@V1" both give name f and node V1. A symbol without
    // a version gets an empty node.
    std::string node = at == std::string::npos ? "" : sym.substr(sym.find_first_not_of('@', at));
    out[name] = node;
  }
  pclose(p);
  return out;
}
}  // namespace

TEST(Exports, ExactlyTheBuiltApiUnderItsNodes) {
  std::map<std::string, std::string> expected = expectedExports();
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(dynamicSymbols(), expected);
}

TEST(Exports, VersionedLookUp) {
  void* lib = dlopen(OZEL_RUNTIME_SO, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  EXPECT_NE(dlvsym(lib, "clVersionZRV", "OZEL_RUNTIME_ZRV_1.1.3"), nullptr);
  // The right name under the wrong node must not resolve.
  EXPECT_EQ(dlvsym(lib, "clVersionZRV", "OZEL_RUNTIME_ZRV"), nullptr);
  for (const auto& [name, node] : expectedExports()) EXPECT_NE(dlvsym(lib, name.c_str(), node.c_str()), nullptr) << name;
  EXPECT_EQ(dlsym(lib, "clrtInitialize"), nullptr);
  EXPECT_EQ(dlsym(lib, "rtRuntimeInit"), nullptr);
  auto version = reinterpret_cast<void (*)()>(dlvsym(lib, "clVersionZRV", "OZEL_RUNTIME_ZRV_1.1.3"));
  version();
  dlclose(lib);
}

TEST(Exports, LoadStartsAndUnloadTearsDown) {
  // The test process may hold engines of its own, so only differences from this count matter.
  int objects = ozEngineLiveObjects();
  ozEngineClearCalls();
  void* lib = dlopen(OZEL_RUNTIME_SO, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  // The loaded copy made its own engines.
  EXPECT_EQ(ozEngineLiveObjects(), objects + 2);
  auto test = reinterpret_cast<cl_int (*)()>(dlsym(lib, "clTest"));
  ASSERT_NE(test, nullptr);
  EXPECT_EQ(test(), 0);
  dlclose(lib);
  // RTLD_NOLOAD yields a handle only if the library is still resident, so null proves that the
  // close unloaded it.
  EXPECT_EQ(dlopen(OZEL_RUNTIME_SO, RTLD_NOW | RTLD_NOLOAD), nullptr);
  EXPECT_EQ(ozEngineLiveObjects(), objects);
  EXPECT_EQ(ozEngineCalls().back().text(), "PatternManager::deleteInstance()");
}

TEST(Exports, StartupFailureIsLoggedAndUnloadStillTearsDown) {
  int objects = ozEngineLiveObjects();
  LogCapture log(RT_LOG_MASK_ERROR);
  // Has to be armed before dlopen, because start-up runs inside that call.
  ozEngineFailNext("IPatternEngine(Ozel_EdmaEngine)::getSession", 3, "refused");
  void* lib = dlopen(OZEL_RUNTIME_SO, RTLD_NOW | RTLD_LOCAL);
  // A failed start-up does not make the load itself fail.
  ASSERT_NE(lib, nullptr) << dlerror();
  EXPECT_EQ(log.texts(), (std::vector<std::string>{"[RT_ERROR][zrvEngineInit] get ozel_edmaEngine section failed.\n",
                                                   "[RT_ERROR][my_load] clrtInitialize fail\n"}));
  auto release = reinterpret_cast<cl_int (*)(void*)>(dlsym(lib, "clReleaseDevice"));
  EXPECT_EQ(release(nullptr), 0);
  dlclose(lib);
  EXPECT_EQ(ozEngineLiveObjects(), objects);
}
