// The device of the engine stand-in: a thread that runs accepted commands one after another,
// writes their completion stamps and keeps the device error list.
#pragma once

#include <stdint.h>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "device_exec.h"
#include "device_space.h"

namespace ozdev {

// One accepted run: a snapshot of the command as it was when runCmd took it.
struct Job {
  std::vector<RunSub> subs;
  std::vector<MemRec*> held;  // the sub-command memories, pinned by runCmd
  bool stamp = false;
  uint32_t stamp_addr = 0;
  uint32_t stamp_value = 0;
};

class Device {
 public:
  static Device& get();

  void submit(std::unique_ptr<Job> job);
  void waitIdle();
  // Called with the number of engine objects left; the thread stops (after its queue) at 0.
  void enginesLeft(int live);

  void addError(const std::string& text);
  std::vector<std::string> errors();
  void clearErrors();
  uint64_t runs();
  uint64_t failedRuns();
  void failNextRun(const std::string& text);
  void setResolver(OzHostKernelResolver resolver);
  bool access(uint32_t addr, void* buf, size_t len, bool write);

 private:
  Device() = default;
  void loop();
  void runJob(Job& job);

  std::mutex mutex_;
  std::condition_variable work_;
  std::condition_variable idle_;
  std::deque<std::unique_ptr<Job>> queue_;
  bool busy_ = false;
  bool stop_ = false;
  std::thread thread_;
  std::mutex run_mutex_;  // held while a run executes, and by direct memory accesses
  std::vector<std::string> errors_;
  uint64_t runs_ = 0;
  uint64_t failed_ = 0;
  std::vector<std::string> fail_next_;
  OzHostKernelResolver resolver_ = nullptr;
};

}  // namespace ozdev
