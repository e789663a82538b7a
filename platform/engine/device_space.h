// The device's address space: DRAM allocations (host memory with unique device addresses) and
// the fixed L1, ITCM and TCM memories the model owns.
#pragma once

#include <stdint.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "ozel_engine.h"

namespace ozdev {

// One DRAM allocation. It outlives its free while a run holds it (pins), as a driver keeps the
// pages of a job; a freed allocation no longer resolves.
struct MemRec {
  uint32_t iova = 0;
  uint32_t size = 0;   // bytes the device may touch
  uint64_t span = 0;   // address space it takes, guard page included
  uint64_t bytes = 0;  // host bytes; counted against the limit unless imported
  uint8_t* host = nullptr;
  ikusys_mem* rec = nullptr;  // NULL once freed
  std::atomic<bool> freed{false};  // rec cleared: readable without the space's mutex
  int pins = 0;
  bool imported = false;
};

// Host bytes behind a device address.
struct Span {
  uint8_t* host = nullptr;
  uint64_t avail = 0;  // bytes from there to the end of the allocation or memory
};

// How the executor reaches device memory: the address space of the process, or a test's own.
class Bus {
 public:
  virtual ~Bus() = default;
  // [addr, addr + len) inside one allocation or fixed memory: its host bytes; else false and why.
  virtual bool resolve(uint32_t addr, uint64_t len, Span* out, std::string* why) = 0;
};

class AddressSpace {
 public:
  static AddressSpace& get();

  // A new allocation, or NULL with the engine error in *err.
  ikusys_mem* alloc(uint64_t size, uint32_t alignment, uint32_t flags, int fd, int32_t* err);
  // Forgets a live allocation; false when m is not one.
  bool release(ikusys_mem* m);
  // The live allocation of m, held until unpin; NULL when m is not live.
  MemRec* pin(ikusys_mem* m);
  void unpin(MemRec* r);
  size_t liveCount();
  uint64_t usedBytes();
  // The allocation that contains a host address: its device address for that byte and the bytes
  // left; false when no live allocation does.
  bool findHost(uint64_t host, uint32_t* iova, uint64_t* avail);

  // Resolves a device address; the DRAM allocation it lies in is pinned once into pins and
  // named in *hit (NULL for the fixed memories).
  bool resolve(uint32_t addr, uint64_t len, Span* out, std::unordered_set<MemRec*>* pins, std::string* why,
               MemRec** hit = nullptr);

  // Sizes the fixed memories from the configuration, keeping their contents. Only while no run
  // executes (the device holds its run lock).
  void refreshFixed();

 private:
  AddressSpace();
  struct Fixed {
    const char* name;
    uint32_t base;
    uint32_t key;
    uint32_t cap;  // never more: the next region starts there
    std::vector<uint8_t> bytes;
  };
  bool findGapLocked(uint64_t span, uint32_t* at);
  void dropLocked(MemRec* r);

  std::mutex mutex_;
  std::map<uint32_t, MemRec*> by_iova_;  // every allocation that takes address space
  std::unordered_map<ikusys_mem*, MemRec*> by_rec_;  // the live ones
  std::map<uint64_t, MemRec*> by_host_;
  uint64_t used_ = 0;
  uint32_t cursor_;
  Fixed fixed_[3];
};

// A Bus over the process's address space that pins what it resolves for one run.
class RunBus : public Bus {
 public:
  ~RunBus() override;
  bool resolve(uint32_t addr, uint64_t len, Span* out, std::string* why) override;
  // Keeps r (pinned by the caller) until the run ends.
  void hold(MemRec* r);

 private:
  std::unordered_set<MemRec*> pins_;
  // The allocations resolved last, all pinned by this run: a kernel launch resolves its code,
  // argument table and buffers, mostly the same few allocations again and again.
  static constexpr size_t kRecent = 8;
  MemRec* recent_[kRecent] = {};
  size_t next_ = 0;
};

}  // namespace ozdev
