// Command-queue test helpers: a context and queues on the one device, queue commands made and
// linked the way the enqueue functions do, user events completed the way the application does,
// and waits that need no timing.
#pragma once

#include <gtest/gtest.h>

#include <pthread.h>

#include <vector>

#include <CL/cl.h>
#include <CL/cl_ext_zrv.h>

#include <ozel_config_control.h>

#include "rt_command_queue.h"
#include "rt_config.h"
#include "rt_event.h"
#include "rt_exec.h"
#include "rt_os.h"
#include "rt_worker.h"

namespace qtest {

inline cl_device_id device() {
  cl_platform_id p = nullptr;
  EXPECT_EQ(clGetPlatformIDs(1, &p, nullptr), CL_SUCCESS);
  cl_device_id d = nullptr;
  EXPECT_EQ(clGetDeviceIDs(p, CL_DEVICE_TYPE_ALL, 1, &d, nullptr), CL_SUCCESS);
  return d;
}

inline cl_context makeContext() {
  cl_device_id d = device();
  cl_int err = 1;
  cl_context c = clCreateContext(nullptr, 1, &d, nullptr, nullptr, &err);
  EXPECT_EQ(err, CL_SUCCESS);
  return c;
}

inline cl_command_queue makeQueue(cl_context c, cl_command_queue_properties props = 0) {
  cl_int err = 1;
  cl_command_queue q = clCreateCommandQueue(c, device(), props, &err);
  EXPECT_EQ(err, CL_SUCCESS);
  return q;
}

inline _rt_event* rec(cl_event ev) { return rtGetEventRecord(ev); }

inline int32_t status(cl_event ev) {
  _rt_event* e = rec(ev);
  RT_EVENT_LOCK(e);
  int32_t s = e->cmd_exec_status;
  RT_EVENT_UNLOCK(e);
  return s;
}

inline uint32_t refCount(cl_event ev) {
  _rt_event* e = rec(ev);
  RT_EVENT_LOCK(e);
  uint32_t n = e->ref_cnt;
  RT_EVENT_UNLOCK(e);
  return n;
}

// Makes waiter wait for awaited unless that already finished, as the enqueue functions link
// wait lists.
inline void link(cl_event waiter, cl_event awaited) {
  _rt_event* a = rec(awaited);
  _rt_event* w = rec(waiter);
  RT_EVENT_LOCK(a);
  if (a->cmd_exec_status <= 0) {
    RT_EVENT_UNLOCK(a);
    return;
  }
  RT_EVENT_LOCK(w);
  ASSERT_EQ(rtAddEventToList(awaited, w->wait_list), CL_SUCCESS);
  RT_EVENT_UNLOCK(w);
  ASSERT_EQ(rtAddEventToList(waiter, a->notify_list), CL_SUCCESS);
  RT_EVENT_UNLOCK(a);
}

// A queue command of the given type waiting for waits; the caller gets a reference of its own.
inline cl_event enqueue(cl_command_queue q, uint32_t type, std::vector<cl_event> waits = {}) {
  cl_int err = 1;
  cl_event ev = rtCreateCmdEvent(rtGetCmdQ(q)->context, q, type, &err);
  EXPECT_EQ(err, CL_SUCCESS);
  for (cl_event w : waits) link(ev, w);
  EXPECT_EQ(rtPushCmdToQ(q, ev, 1), CL_SUCCESS);
  return ev;
}

// An application's user event: no queue, submitted until its status is set.
inline cl_event userEvent(cl_context c) {
  cl_int err = 1;
  cl_event ev = rtCreateUserEvent(c, &err);
  EXPECT_EQ(err, CL_SUCCESS);
  return ev;
}

// Completes a user event and releases its waiters, as clSetUserEventStatus does.
inline void setUserStatus(cl_event ev, int32_t s) {
  _rt_event* e = rec(ev);
  RT_EVENT_LOCK(e);
  e->cmd_exec_status = s;
  RT_EVENT_SIGNAL(e);
  RT_EVENT_UNLOCK(e);
  rtEmitNotifyEvents(ev, e->notify_list);
}

inline void wait(cl_event ev) {
  _rt_event* e = rec(ev);
  RT_EVENT_LOCK(e);
  while (e->cmd_exec_status > 0) {
    e->signaled = 0;
    RT_COND_WAIT(e->cond, e->mutex);
  }
  RT_EVENT_UNLOCK(e);
}

inline void addCallback(cl_event ev, int32_t type, rt_event_notify_fn fn, void* data) {
  _rt_event* e = rec(ev);
  RT_EVENT_LOCK(e);
  ASSERT_EQ(rtEventPushCallback(e, fn, type, data), CL_SUCCESS);
  RT_EVENT_UNLOCK(e);
}

inline size_t queued(cl_command_queue q) {
  _rt_command_queue* r = rtGetCmdQ(q);
  RT_CMDQ_LOCK(r);
  size_t n = 0;
  for (_cl_event_node* p = r->event_list->head; p; p = p->next) ++n;
  RT_CMDQ_UNLOCK(r);
  return n;
}

inline uint32_t useCount(cl_command_queue q) { return rtCmdQUseCount(rtGetCmdQ(q)); }

// Waits until every drain task of the queue has ended.
inline void drained(cl_command_queue q) {
  while (useCount(q) != 0) sched_yield();
}

constexpr uint32_t kInlinePools = 1u << 8;  // key 0x25: tasks run in the posting thread

}  // namespace qtest
