// The device executor: runs the sub-command streams of one run on device memory.
#pragma once

#include <stdint.h>

#include <map>
#include <string>
#include <vector>

#include "device_space.h"
#include "kernel_code.h"
#include "ozel_engine_control.h"

namespace ozdev {

struct ExecLimits {
  uint64_t max_work_items = 1ull << 32;  // per kernel launch
  uint64_t max_dma_bytes = 1ull << 32;   // per descriptor
};

// One sub-command of a run: its stream (the host bytes of its two memories) and the positions,
// in the run's list, of the sub-commands it waits for (all earlier in the list).
struct RunSub {
  uint32_t id = 0;
  int32_t device_type = 0;
  const uint8_t* mem[2] = {nullptr, nullptr};
  uint64_t size[2] = {0, 0};
  std::vector<size_t> deps;
};

class Executor {
 public:
  Executor(Bus& bus, OzHostKernelResolver resolver, ExecLimits limits = ExecLimits())
      : bus_(bus), resolver_(resolver), limits_(limits) {}

  // Runs every sub-command in dependency order; false with the first failure's text.
  bool run(const std::vector<RunSub>& subs, std::string* why);

  // The executors of single operations. blocked: an HSE wait whose ids were not all woken
  // earlier in the run (each wake is taken by one wait).
  bool edma(const uint8_t* desc, bool* blocked, std::string* why);
  bool glsu(const uint8_t* desc, std::string* why);
  bool kernel(const uint8_t* launch, uint32_t graph_id, std::string* why);

 private:
  struct Stream;
  bool open(const RunSub& sub, Stream* s, std::string* why);
  // Runs from the stream's position until it ends, blocks or fails.
  bool step(Stream& s, bool* blocked, std::string* why);
  bool waitIds(const uint8_t* ids, uint32_t n, bool* blocked);
  void wakeIds(const uint8_t* ids, uint32_t n);
  // The parsed code and function at a code address, parsed again whenever its bytes differ from
  // those parsed (code memory can be rewritten between launches); NULL with the reason.
  struct Code {
    std::vector<uint8_t> bytes;
    HostKernelCode parsed;
    OzHostKernelFn fn = nullptr;
  };
  const Code* codeAt(const uint8_t* bytes, uint64_t len, uint32_t addr, std::string* why);

  Bus& bus_;
  OzHostKernelResolver resolver_;
  ExecLimits limits_;
  // Wakes not yet taken by a wait, per HSE id: a wait takes one wake of each id it lists.
  std::map<uint32_t, uint32_t> woken_;
  uint32_t blocked_on_ = 0;
  std::map<uint32_t, Code> codes_;  // by code address, for this run
  ArgValues sets_[2];               // reused by every launch of the run
};

}  // namespace ozdev
