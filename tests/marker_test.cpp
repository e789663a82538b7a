// Markers, barriers and the wait-for-events command through the exported API: their refusals,
// what each waits for on in-order and out-of-order queues, and the deprecated forms. Unless a test
// says otherwise the pools run their tasks in the posting thread, so every walk has ended when an
// enqueue returns.
#define CL_USE_DEPRECATED_OPENCL_1_1_APIS
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <CL/cl.h>
#include <CL/cl_ext_zrv.h>

#include <ozel_config_control.h>

#include "log_capture.h"
#include "queue_fixture.h"
#include "rt_config.h"
#include "rt_event.h"
#include "rt_os.h"
#include "runtime_env.h"

namespace {

class MarkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ozTestEnsureRuntime();
    ozCfgSetU32(CFG_KEY_RUNTIME_FLAGS, runtimeFlags());
    ctx_ = qtest::makeContext();
    ASSERT_NE(ctx_, nullptr);
    in_order_ = qtest::makeQueue(ctx_);
    out_of_order_ = qtest::makeQueue(ctx_, CL_QUEUE_OUT_OF_ORDER_EXEC_MODE_ENABLE);
  }
  void TearDown() override {
    for (cl_event ev : events_) {
      EXPECT_EQ(clReleaseEvent(ev), CL_SUCCESS);
    }
    for (cl_command_queue q : {in_order_, out_of_order_}) {
      if (q) {
        EXPECT_EQ(clReleaseCommandQueue(q), CL_SUCCESS);
      }
    }
    for (cl_context c : {other_ctx_, ctx_}) {
      if (c) {
        EXPECT_EQ(clReleaseContext(c), CL_SUCCESS);
      }
    }
    ozCfgClear(CFG_KEY_RUNTIME_FLAGS);
  }

  virtual uint32_t runtimeFlags() const { return qtest::kInlinePools; }

  // Events the test keeps are released at its end.
  cl_event keep(cl_event ev) {
    EXPECT_NE(ev, nullptr);
    if (ev) events_.push_back(ev);
    return ev;
  }
  cl_event user(cl_context c = nullptr) {
    cl_int err = 1;
    cl_event ev = clCreateUserEvent(c ? c : ctx_, &err);
    EXPECT_EQ(err, CL_SUCCESS);
    return keep(ev);
  }
  cl_event failedUser() {
    cl_event ev = user();
    EXPECT_EQ(clSetUserEventStatus(ev, -5), CL_SUCCESS);
    return ev;
  }
  cl_event marker(cl_command_queue q, std::vector<cl_event> waits) {
    cl_event ev = nullptr;
    EXPECT_EQ(clEnqueueMarkerWithWaitList(q, static_cast<cl_uint>(waits.size()), waits.empty() ? nullptr : waits.data(),
                                          &ev),
              CL_SUCCESS);
    return keep(ev);
  }
  // The events a command still waits for, in order.
  static std::vector<cl_event> waitsOf(cl_event ev) {
    std::vector<cl_event> out;
    _rt_event* e = qtest::rec(ev);
    RT_EVENT_LOCK(e);
    for (_cl_event_node* n = e->wait_list->head; n; n = n->next) out.push_back(n->event);
    RT_EVENT_UNLOCK(e);
    return out;
  }
  static cl_uint commandType(cl_event ev) {
    cl_command_type t = 0;
    EXPECT_EQ(clGetEventInfo(ev, CL_EVENT_COMMAND_TYPE, sizeof t, &t, nullptr), CL_SUCCESS);
    return t;
  }

  cl_context ctx_ = nullptr;
  cl_context other_ctx_ = nullptr;
  cl_command_queue in_order_ = nullptr;
  cl_command_queue out_of_order_ = nullptr;
  std::vector<cl_event> events_;
};

TEST_F(MarkerTest, RefusalsQueueNothingAndReturnNoEvent) {
  other_ctx_ = qtest::makeContext();
  cl_command_queue q = in_order_;
  cl_event u = user();
  cl_event foreign = user(other_ctx_);
  cl_event failed = failedUser();
  cl_event with_null[2] = {u, nullptr};
  cl_command_queue no_queue = nullptr;
  struct Case {
    const char* what;
    std::function<cl_int(cl_event*)> call;
    cl_int want;
  } cases[] = {
      {"marker without event pointer", [&](cl_event*) { return clEnqueueMarker(q, nullptr); }, CL_INVALID_VALUE},
      {"marker on no queue", [&](cl_event* e) { return clEnqueueMarker(no_queue, e); }, CL_INVALID_COMMAND_QUEUE},
      {"marker list on no queue",
       [&](cl_event* e) { return clEnqueueMarkerWithWaitList(no_queue, 0, nullptr, e); }, CL_INVALID_COMMAND_QUEUE},
      {"list pointer with count 0", [&](cl_event* e) { return clEnqueueMarkerWithWaitList(q, 0, &u, e); },
       CL_INVALID_EVENT_WAIT_LIST},
      {"count without list", [&](cl_event* e) { return clEnqueueBarrierWithWaitList(q, 1, nullptr, e); },
       CL_INVALID_EVENT_WAIT_LIST},
      {"listed event of another context",
       [&](cl_event* e) { return clEnqueueMarkerWithWaitList(q, 1, &foreign, e); }, CL_INVALID_CONTEXT},
      {"listed event that failed", [&](cl_event* e) { return clEnqueueBarrierWithWaitList(q, 1, &failed, e); },
       CL_EXEC_STATUS_ERROR_FOR_EVENTS_IN_WAIT_LIST},
      {"deprecated barrier on no queue", [&](cl_event*) { return clEnqueueBarrier(no_queue); },
       CL_INVALID_COMMAND_QUEUE},
      {"wait for no events", [&](cl_event*) { return clEnqueueWaitForEvents(q, 0, &u); }, CL_INVALID_VALUE},
      {"wait without list", [&](cl_event*) { return clEnqueueWaitForEvents(q, 1, nullptr); }, CL_INVALID_VALUE},
      {"wait for a NULL entry", [&](cl_event*) { return clEnqueueWaitForEvents(q, 2, with_null); },
       CL_INVALID_EVENT},
      {"wait for an event of another context", [&](cl_event*) { return clEnqueueWaitForEvents(q, 1, &foreign); },
       CL_INVALID_CONTEXT},
      {"wait on no queue", [&](cl_event*) { return clEnqueueWaitForEvents(no_queue, 1, &u); },
       CL_INVALID_COMMAND_QUEUE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    cl_event ev = nullptr;
    EXPECT_EQ(c.call(&ev), c.want);
    EXPECT_EQ(ev, nullptr);
    EXPECT_EQ(qtest::queued(q), 0u);
  }
}

TEST_F(MarkerTest, OnAnEmptyQueueCompletesAtOnce) {
  for (cl_command_queue q : {in_order_, out_of_order_}) {
    cl_event m = marker(q, {});
    cl_event b = nullptr;
    ASSERT_EQ(clEnqueueBarrierWithWaitList(q, 0, nullptr, &b), CL_SUCCESS);
    keep(b);
    cl_event old = nullptr;
    ASSERT_EQ(clEnqueueMarker(q, &old), CL_SUCCESS);
    keep(old);
    for (cl_event ev : {m, b, old}) {
      EXPECT_EQ(qtest::status(ev), CL_COMPLETE);
      EXPECT_EQ(clWaitForEvents(1, &ev), CL_SUCCESS);
    }
    EXPECT_EQ(commandType(m), static_cast<cl_uint>(CL_COMMAND_MARKER));
    EXPECT_EQ(commandType(b), static_cast<cl_uint>(CL_COMMAND_BARRIER));
    EXPECT_EQ(commandType(old), static_cast<cl_uint>(CL_COMMAND_MARKER));
    EXPECT_EQ(qtest::queued(q), 0u);
  }
}

// Without a list a marker or barrier waits for every unfinished command of its queue, and for no
// finished one.
struct WholeQueueCase {
  const char* name;
  bool out_of_order;
  int maker;  // 0 marker with list, 1 barrier with list, 2 marker
};

class WholeQueue : public MarkerTest, public ::testing::WithParamInterface<WholeQueueCase> {};

TEST_P(WholeQueue, WaitsForEveryUnfinishedCommand) {
  cl_command_queue q = GetParam().out_of_order ? out_of_order_ : in_order_;
  cl_event done = marker(q, {});
  ASSERT_EQ(qtest::status(done), CL_COMPLETE);
  cl_event u1 = user();
  cl_event u2 = user();
  cl_event a = marker(q, {u1});
  cl_event b = marker(q, {u2});
  cl_event m = nullptr;
  switch (GetParam().maker) {
    case 0: ASSERT_EQ(clEnqueueMarkerWithWaitList(q, 0, nullptr, &m), CL_SUCCESS); break;
    case 1: ASSERT_EQ(clEnqueueBarrierWithWaitList(q, 0, nullptr, &m), CL_SUCCESS); break;
    default: ASSERT_EQ(clEnqueueMarker(q, &m), CL_SUCCESS); break;
  }
  keep(m);
  EXPECT_EQ(waitsOf(m), (std::vector<cl_event>{a, b}));
  EXPECT_EQ(qtest::refCount(m), 2u);  // the application's and the queue's
  EXPECT_EQ(qtest::status(m), CL_QUEUED);

  ASSERT_EQ(clSetUserEventStatus(u2, CL_COMPLETE), CL_SUCCESS);
  EXPECT_EQ(qtest::status(m), CL_QUEUED);
  ASSERT_EQ(clSetUserEventStatus(u1, CL_COMPLETE), CL_SUCCESS);
  EXPECT_EQ(clWaitForEvents(1, &m), CL_SUCCESS);
  for (cl_event ev : {a, b, m}) EXPECT_EQ(qtest::status(ev), CL_COMPLETE);
  EXPECT_EQ(qtest::queued(q), 0u);
  EXPECT_EQ(qtest::refCount(m), 1u);
}

INSTANTIATE_TEST_SUITE_P(Kinds, WholeQueue,
                         ::testing::Values(WholeQueueCase{"MarkerInOrder", false, 0},
                                           WholeQueueCase{"BarrierInOrder", false, 1},
                                           WholeQueueCase{"OldMarkerInOrder", false, 2},
                                           WholeQueueCase{"MarkerOutOfOrder", true, 0},
                                           WholeQueueCase{"BarrierOutOfOrder", true, 1},
                                           WholeQueueCase{"OldMarkerOutOfOrder", true, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

// A whole-queue marker or barrier already waits for everything before it, so a later one waits
// for it and for what came after it: N of them behind one blocked command make fewer than 2N
// links, the finish marker a few, and they still complete in order once the command is released.
TEST_P(WholeQueue, MarkersBehindMarkersStayLinear) {
  cl_command_queue q = GetParam().out_of_order ? out_of_order_ : in_order_;
  constexpr int kN = 3000;
  cl_event gate = user();
  marker(q, {gate});
  std::vector<cl_event> made;
  for (int i = 0; i < kN; ++i) {
    cl_event m = nullptr;
    switch (GetParam().maker) {
      case 0: ASSERT_EQ(clEnqueueMarkerWithWaitList(q, 0, nullptr, &m), CL_SUCCESS); break;
      case 1: ASSERT_EQ(clEnqueueBarrierWithWaitList(q, 0, nullptr, &m), CL_SUCCESS); break;
      default: ASSERT_EQ(clEnqueueMarker(q, &m), CL_SUCCESS); break;
    }
    made.push_back(keep(m));
  }
  size_t links = 0;
  for (cl_event m : made) links += waitsOf(m).size();
  EXPECT_LT(links, 2u * kN);
  EXPECT_EQ(waitsOf(made.back()), std::vector<cl_event>{made[kN - 2]});
  for (cl_event m : made) EXPECT_EQ(qtest::status(m), CL_QUEUED);

  ASSERT_EQ(clSetUserEventStatus(gate, CL_COMPLETE), CL_SUCCESS);
  ASSERT_EQ(clFinish(q), CL_SUCCESS);
  for (cl_event m : made) EXPECT_EQ(qtest::status(m), CL_COMPLETE);
  EXPECT_EQ(qtest::queued(q), 0u);
}

TEST_F(MarkerTest, WithAListWaitsForItsListOnly) {
  cl_event u1 = user();
  cl_event u2 = user();
  // Out of order: a marker behind a blocked command runs once its own list is done.
  cl_event a = marker(out_of_order_, {u1});
  cl_event m = marker(out_of_order_, {u2});
  EXPECT_EQ(waitsOf(m), (std::vector<cl_event>{u2}));
  ASSERT_EQ(clSetUserEventStatus(u2, CL_COMPLETE), CL_SUCCESS);
  EXPECT_EQ(qtest::status(m), CL_COMPLETE);
  EXPECT_EQ(qtest::status(a), CL_QUEUED);
  // In order: it still runs behind the blocked command.
  cl_event u3 = user();
  cl_event b = marker(in_order_, {u1});
  cl_event n = marker(in_order_, {u3});
  ASSERT_EQ(clSetUserEventStatus(u3, CL_COMPLETE), CL_SUCCESS);
  EXPECT_EQ(qtest::status(n), CL_QUEUED);
  ASSERT_EQ(clSetUserEventStatus(u1, CL_COMPLETE), CL_SUCCESS);
  for (cl_event ev : {a, b, n}) EXPECT_EQ(qtest::status(ev), CL_COMPLETE);
}

// A barrier that is not ready holds back every later command of an out-of-order queue, also
// when it is made by the deprecated call.
class BarrierKinds : public MarkerTest, public ::testing::WithParamInterface<bool> {};

TEST_P(BarrierKinds, HoldsBackLaterCommandsOfAnOutOfOrderQueue) {
  const bool deprecated = GetParam();
  cl_command_queue q = out_of_order_;
  cl_event u = user();
  cl_event a = marker(q, {u});
  LogCapture log(0x1);
  if (deprecated) {
    ASSERT_EQ(clEnqueueBarrier(q), CL_SUCCESS);
    EXPECT_TRUE(log.has("[RT_ERROR][rtEnqueueBarrier] This API has been deprecated!!!")) << log.dump();
  } else {
    ASSERT_EQ(clEnqueueBarrierWithWaitList(q, 0, nullptr, nullptr), CL_SUCCESS);
  }
  EXPECT_EQ(qtest::queued(q), 2u);
  cl_event later = marker(q, {});
  EXPECT_EQ(qtest::status(later), CL_QUEUED);
  ASSERT_EQ(clSetUserEventStatus(u, CL_COMPLETE), CL_SUCCESS);
  EXPECT_EQ(clWaitForEvents(1, &later), CL_SUCCESS);
  EXPECT_EQ(qtest::status(a), CL_COMPLETE);
  EXPECT_EQ(qtest::queued(q), 0u);
}

INSTANTIATE_TEST_SUITE_P(Barrier, BarrierKinds, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "Deprecated" : "WithWaitList"); });

TEST_F(MarkerTest, WaitForEventsHoldsBackAnInOrderQueue) {
  cl_event u1 = user();
  cl_event u2 = user();
  cl_event list[2] = {u1, u2};
  ASSERT_EQ(clEnqueueWaitForEvents(in_order_, 2, list), CL_SUCCESS);
  ASSERT_EQ(qtest::queued(in_order_), 1u);
  cl_event later = marker(in_order_, {});
  EXPECT_EQ(qtest::status(later), CL_QUEUED);
  ASSERT_EQ(clSetUserEventStatus(u1, CL_COMPLETE), CL_SUCCESS);
  EXPECT_EQ(qtest::status(later), CL_QUEUED);
  ASSERT_EQ(clSetUserEventStatus(u2, CL_COMPLETE), CL_SUCCESS);
  EXPECT_EQ(clWaitForEvents(1, &later), CL_SUCCESS);
  EXPECT_EQ(qtest::status(later), CL_COMPLETE);
  EXPECT_EQ(qtest::queued(in_order_), 0u);
}

// On an out-of-order queue too, nothing queued after a wait for events runs before the events
// completed.
TEST_F(MarkerTest, WaitForEventsHoldsBackAnOutOfOrderQueue) {
  cl_event u = user();
  ASSERT_EQ(clEnqueueWaitForEvents(out_of_order_, 1, &u), CL_SUCCESS);
  cl_event later = marker(out_of_order_, {});
  EXPECT_EQ(qtest::status(later), CL_QUEUED);
  ASSERT_EQ(clSetUserEventStatus(u, CL_COMPLETE), CL_SUCCESS);
  EXPECT_EQ(clWaitForEvents(1, &later), CL_SUCCESS);
  EXPECT_EQ(qtest::queued(out_of_order_), 0u);
}

// A listed event that already failed has released its waiters for good; the wait command takes
// its error over instead of waiting for it forever, and hands it on.
TEST_F(MarkerTest, WaitForAFailedEventPassesItsErrorOn) {
  cl_event u = user();
  cl_event failed = failedUser();
  cl_event head = marker(in_order_, {u});
  ASSERT_EQ(clEnqueueWaitForEvents(in_order_, 1, &failed), CL_SUCCESS);
  cl_event m = marker(in_order_, {});  // waits for both queued commands
  EXPECT_EQ(waitsOf(m).size(), 2u);
  ASSERT_EQ(clSetUserEventStatus(u, CL_COMPLETE), CL_SUCCESS);
  EXPECT_EQ(clWaitForEvents(1, &m), CL_EXEC_STATUS_ERROR_FOR_EVENTS_IN_WAIT_LIST);
  EXPECT_EQ(qtest::status(head), CL_COMPLETE);
  EXPECT_EQ(qtest::status(m), -5);
  EXPECT_EQ(clFinish(in_order_), CL_SUCCESS);
  EXPECT_EQ(qtest::queued(in_order_), 0u);
}

// A command of the queue that already failed (its end not yet taken out of the list) has released
// its waiters: a marker takes its error over instead of a link no one would undo.
TEST_F(MarkerTest, WholeQueueWaitTakesOverAFailureInsteadOfLinkingIt) {
  cl_command_queue q = out_of_order_;
  _rt_command_queue* rq = rtGetCmdQ(q);
  cl_int err = 1;
  cl_event failed = rtCreateCmdEvent(ctx_, q, CL_COMMAND_MARKER, &err);
  ASSERT_EQ(err, CL_SUCCESS);
  qtest::rec(failed)->cmd_exec_status = -5;
  auto* node = static_cast<_cl_event_node*>(rtMemAlloc(sizeof(_cl_event_node)));
  *node = {failed, nullptr, nullptr};
  RT_CMDQ_LOCK(rq);
  rq->event_list->head = rq->event_list->tail = node;
  RT_CMDQ_UNLOCK(rq);

  cl_event m = marker(q, {});
  EXPECT_TRUE(waitsOf(m).empty());
  EXPECT_EQ(clWaitForEvents(1, &m), CL_EXEC_STATUS_ERROR_FOR_EVENTS_IN_WAIT_LIST);
  EXPECT_EQ(qtest::status(m), -5);
  EXPECT_EQ(rtRemoveCmdFromQ(q, failed, 1), CL_SUCCESS);
  EXPECT_EQ(rtReleaseEvent(failed), CL_SUCCESS);
}

// The wait-for-events command belongs to the queue alone, and a completed listed event adds no
// link.
TEST_F(MarkerTest, WaitForEventsSkipsCompletedEvents) {
  cl_event done = user();
  ASSERT_EQ(clSetUserEventStatus(done, CL_COMPLETE), CL_SUCCESS);
  cl_event u = user();
  cl_event list[2] = {done, u};
  ASSERT_EQ(clEnqueueWaitForEvents(in_order_, 2, list), CL_SUCCESS);
  _rt_command_queue* q = rtGetCmdQ(in_order_);
  ASSERT_NE(q->event_list->head, nullptr);
  cl_event wfe = q->event_list->head->event;
  _rt_event* rec = qtest::rec(wfe);
  EXPECT_EQ(rec->cmd_type, static_cast<uint32_t>(CL_COMMAND_USER));
  EXPECT_EQ(rec->marker_kind, static_cast<uint32_t>(RT_EVENT_MARKER_WAIT_FOR_EVENTS));
  EXPECT_EQ(rec->ref_cnt, 1u);
  EXPECT_EQ(waitsOf(wfe), (std::vector<cl_event>{u}));
  ASSERT_EQ(clSetUserEventStatus(u, CL_COMPLETE), CL_SUCCESS);
  EXPECT_EQ(qtest::queued(in_order_), 0u);
}

TEST_F(MarkerTest, EnqueueLinesAndEntryLines) {
  LogCapture log(0x14);
  cl_event m = nullptr;
  ASSERT_EQ(clEnqueueMarkerWithWaitList(in_order_, 0, nullptr, &m), CL_SUCCESS);
  keep(m);
  char line[128];
  snprintf(line, sizeof line, "[RT_INFO] cmdq=%p, event=%p \n", static_cast<void*>(in_order_), static_cast<void*>(m));
  EXPECT_TRUE(log.has(line)) << log.dump();
  snprintf(line, sizeof line, "[RT_API] clEnqueueMarkerWithWaitList(%p, 0, (nil), %p)\n",
           static_cast<void*>(in_order_), static_cast<void*>(&m));
  EXPECT_TRUE(log.has(line)) << log.dump();
  snprintf(line, sizeof line, "[RT_API] clEnqueueBarrier(%p)\n", static_cast<void*>(in_order_));
  ASSERT_EQ(clEnqueueBarrier(in_order_), CL_SUCCESS);
  EXPECT_TRUE(log.has(line)) << log.dump();
}

// The same rules with the commands run by the worker threads.
class MarkerThreads : public MarkerTest {
 protected:
  uint32_t runtimeFlags() const override { return 0; }
};

TEST_F(MarkerThreads, WaitsAndBarriersHoldOnTheWorkers) {
  for (int round = 0; round < 20; ++round) {
    for (cl_command_queue q : {in_order_, out_of_order_}) {
      cl_event u = user();
      cl_event a = marker(q, {u});
      ASSERT_EQ(clEnqueueWaitForEvents(q, 1, &u), CL_SUCCESS);
      ASSERT_EQ(clEnqueueBarrier(q), CL_SUCCESS);
      cl_event m = nullptr;
      ASSERT_EQ(clEnqueueMarker(q, &m), CL_SUCCESS);
      keep(m);
      cl_event later = marker(q, {});
      EXPECT_EQ(qtest::status(later), CL_QUEUED);
      ASSERT_EQ(clSetUserEventStatus(u, CL_COMPLETE), CL_SUCCESS);
      EXPECT_EQ(clWaitForEvents(1, &later), CL_SUCCESS);
      EXPECT_EQ(clWaitForEvents(1, &m), CL_SUCCESS);
      EXPECT_EQ(qtest::status(a), CL_COMPLETE);
      qtest::drained(q);
      EXPECT_EQ(qtest::queued(q), 0u);
    }
  }
}

}  // namespace
