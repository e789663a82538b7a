// Another thread holding the API mutex while it lives, so a test can show that a call does not
// wait for it (a call that does never returns).
#pragma once

#include <pthread.h>

#include <atomic>
#include <thread>

#include "rt_global.h"

class ApiMutexHolder {
 public:
  ApiMutexHolder()
      : holder_([this] {
          pthread_mutex_lock(pRtGbl->mutex);
          held_ = true;
          while (!done_) std::this_thread::yield();
          pthread_mutex_unlock(pRtGbl->mutex);
        }) {
    while (!held_) std::this_thread::yield();
  }
  ~ApiMutexHolder() {
    done_ = true;
    holder_.join();
  }
  ApiMutexHolder(const ApiMutexHolder&) = delete;
  ApiMutexHolder& operator=(const ApiMutexHolder&) = delete;

 private:
  std::atomic<bool> held_{false}, done_{false};
  std::thread holder_;
};
