// A context for the event tests, and small views of an event record.
#pragma once

#include <gtest/gtest.h>

#include <pthread.h>

#include "rt_event.h"
#include "rt_handle.h"
#include "runtime_env.h"

namespace event_test {

// The record behind a cell, also once the event is no longer valid (for a callback that runs
// during the release).
inline _rt_event* recordOf(cl_event ev) {
  return reinterpret_cast<_rt_event*>(static_cast<uintptr_t>(rtHandleOf(ev)));
}

// True when nobody holds the event's mutex.
inline bool mutexFree(_rt_event* rec) {
  if (pthread_mutex_trylock(rec->mutex) != 0) return false;
  pthread_mutex_unlock(rec->mutex);
  return true;
}

class EventEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    ozTestEnsureRuntime();
    ctxCell_.handle = rtAllocateHandle(&ctxRecord_, HDL_TYPE_CONTEXT);
    ctx_ = reinterpret_cast<cl_context>(&ctxCell_);
  }
  void TearDown() override { rtReleaseHandle(ctxCell_.handle); }

  cl_event userEvent() {
    cl_int err = 1;
    cl_event ev = rtCreateUserEvent(ctx_, &err);
    EXPECT_EQ(err, CL_SUCCESS);
    return ev;
  }
  cl_event cmdEvent(uint32_t type) {
    cl_int err = 1;
    cl_event ev = rtCreateCmdEvent(ctx_, nullptr, type, &err);
    EXPECT_EQ(err, CL_SUCCESS);
    return ev;
  }

  cl_context ctx_ = nullptr;

 private:
  struct Cell {
    uint64_t handle;
  } ctxCell_{};
  uint64_t ctxRecord_[4] = {};
};

}  // namespace event_test
