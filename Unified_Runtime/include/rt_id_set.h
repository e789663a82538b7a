// The u16 ids that live batches, patterns and batch groups hold. The back end keys per-object
// state by such an id, so a counter that wraps must not hand out an id still held. Objects can
// give ids back on worker threads (a run's release may be the last), so the set has its own
// mutex; the counter itself moves under the API mutex.
#pragma once

#include <stdint.h>

#include <bitset>
#include <mutex>

class RtIdSet {
 public:
  // The first id from *counter on that no live object holds; *counter moves past it. False when
  // all 65536 are held.
  bool take(uint16_t* counter, uint16_t* id) {
    std::lock_guard<std::mutex> lock(mutex_);
    uint16_t candidate = *counter;
    for (uint32_t tries = 0; tries < 65536; ++tries, ++candidate) {
      if (live_.test(candidate)) continue;
      live_.set(candidate);
      *counter = static_cast<uint16_t>(candidate + 1);
      *id = candidate;
      return true;
    }
    return false;
  }
  void giveBack(uint16_t id) {
    std::lock_guard<std::mutex> lock(mutex_);
    live_.reset(id);
  }

 private:
  std::mutex mutex_;
  std::bitset<65536> live_;
};
