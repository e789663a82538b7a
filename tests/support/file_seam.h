// Tests' side of the file layer's seam: receives the texts that the debug and profiling writers
// compose, by file name, and can put them on disk. Also a scratch working directory, since those
// writers use paths relative to it.
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rt_file.h"

class TextSeam : public RtFileSeam {
 public:
  explicit TextSeam(bool persist = false) : persist_(persist) { rtSetFileSeam(this); }
  ~TextSeam() override {
    rtSetFileSeam(nullptr);
    for (auto& [name, slot] : slots_) free(slot);
  }
  TextSeam(const TextSeam&) = delete;
  TextSeam& operator=(const TextSeam&) = delete;

  char** target(const std::string& fileName, _rtOpenmode mode) override {
    char*& slot = slots_[fileName];
    // A file opened without append starts empty, as on disk.
    if (!(mode & RT_OPEN_APP)) {
      free(slot);
      slot = nullptr;
    }
    return &slot;
  }
  bool persisted(const std::string& fileName) override {
    closed_.push_back(fileName);
    if (!persist_) return false;
    FILE* f = fopen(fileName.c_str(), "w");
    if (!f) return false;
    const std::string t = text(fileName);
    const bool ok = fwrite(t.data(), 1, t.size(), f) == t.size();
    return fclose(f) == 0 && ok;
  }

  // The file's text as last handed over; empty when it was never written.
  std::string text(const std::string& fileName) const {
    auto it = slots_.find(fileName);
    return it == slots_.end() || !it->second ? std::string() : std::string(it->second);
  }
  bool has(const std::string& fileName) const { return slots_.count(fileName) != 0; }
  // Names in the order their texts were handed over, once per close.
  const std::vector<std::string>& closed() const { return closed_; }

 private:
  bool persist_;
  std::map<std::string, char*> slots_;
  std::vector<std::string> closed_;
};

// Runs the test in a fresh directory, removed afterwards.
class ScratchDir {
 public:
  ScratchDir() {
    char dir[] = "/tmp/ozel_scratch_XXXXXX";
    if (!mkdtemp(dir)) ADD_FAILURE() << "mkdtemp";
    path_ = dir;
    char cwd[4096];
    if (getcwd(cwd, sizeof(cwd))) old_ = cwd;
    if (chdir(path_.c_str()) != 0) ADD_FAILURE() << "chdir";
  }
  ~ScratchDir() {
    if (!old_.empty() && chdir(old_.c_str()) != 0) ADD_FAILURE() << "chdir back";
    const std::string cmd = "rm -rf '" + path_ + "'";
    if (system(cmd.c_str()) != 0) ADD_FAILURE() << "rm";
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_, old_;
};
