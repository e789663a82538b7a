// Call counting, failure injection and live-object counting for the compiler stand-ins. Each
// stand-in keeps one OzStubCalls of its own; its control functions forward to it.
#pragma once

#include <stdint.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>

class OzStubCalls {
 public:
  // Counts the call; false when the test plan says this call fails.
  bool enter(const char* function) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++calls_[function];
    auto it = failAt_.find(function);
    if (it == failAt_.end()) return true;
    if (--it->second != 0) return true;
    failAt_.erase(it);
    return false;
  }

  // The nth next call of function fails; 0 takes the plan back.
  void failCall(const char* function, uint32_t nth) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!function) return;
    if (nth == 0)
      failAt_.erase(function);
    else
      failAt_[function] = nth;
  }

  uint32_t callCount(const char* function) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = calls_.find(function ? function : "");
    return it == calls_.end() ? 0 : it->second;
  }

  // Forgets the counts and the plan; the live-object count stays.
  void reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.clear();
    failAt_.clear();
  }

  std::atomic<int> live{0};

 private:
  std::mutex mutex_;
  std::map<std::string, uint32_t> calls_;
  std::map<std::string, uint32_t> failAt_;
};

// A member that keeps S.live counting the objects holding it.
template <OzStubCalls& S>
struct OzStubCounted {
  OzStubCounted() { S.live.fetch_add(1, std::memory_order_relaxed); }
  OzStubCounted(const OzStubCounted&) { S.live.fetch_add(1, std::memory_order_relaxed); }
  ~OzStubCounted() { S.live.fetch_sub(1, std::memory_order_relaxed); }
};
