// Benchmarks whose debug outputs make folders run in a fresh working directory, removed at exit.
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

class OzBenchScratchDir {
 public:
  explicit OzBenchScratchDir(const char* prefix) {
    std::string dir = std::string("/tmp/") + prefix + "_XXXXXX";
    if (mkdtemp(&dir[0]) && chdir(dir.c_str()) == 0) path_ = dir;
  }
  ~OzBenchScratchDir() {
    if (path_.empty() || chdir("/tmp") != 0) return;
    const std::string cmd = "rm -rf '" + path_ + "'";
    if (system(cmd.c_str()) != 0) fprintf(stderr, "could not remove %s\n", path_.c_str());
  }
  OzBenchScratchDir(const OzBenchScratchDir&) = delete;
  OzBenchScratchDir& operator=(const OzBenchScratchDir&) = delete;

 private:
  std::string path_;
};
