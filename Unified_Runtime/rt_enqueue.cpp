// The standard enqueue path of host-executed commands: wait lists and the rectangle arithmetic.
#include "rt_enqueue.h"

#include <stdlib.h>

#include "rt_command_queue.h"
#include "rt_debug.h"
#include "rt_handle.h"
#include "rt_event.h"
#include "rt_mem.h"
#include "rt_os.h"
#include "rt_wait.h"

// Fills a zero pitch with the tightly packed value and checks a given one. Row pitches must be
// settled first, since each slice pitch is measured against region[1] rows of them: region {16, 4,
// 2} with zero pitches gives row 16 and slice 64.
cl_int rtRectApplyPitches(_rt_rect_geometry* g) {
  const uint64_t* r = g->region;
  if (g->buffer_row_pitch == 0) g->buffer_row_pitch = r[0];
  else if (g->buffer_row_pitch < r[0]) return RT_FAIL(CL_INVALID_VALUE, "buffer_row_pitch is smaller than region[0]\n");
  if (g->host_row_pitch == 0) g->host_row_pitch = r[0];
  else if (g->host_row_pitch < r[0]) return RT_FAIL(CL_INVALID_VALUE, "host_row_pitch is smaller than region[0]\n");

  struct Side {
    uint64_t row;
    uint64_t* slice;
    const char* name;
  } sides[2] = {{g->buffer_row_pitch, &g->buffer_slice_pitch, "buffer_slice_pitch"},
                {g->host_row_pitch, &g->host_slice_pitch, "host_slice_pitch"}};
  for (Side& s : sides) {
    uint64_t plane = 0;
    // An overflowing plane refuses only a slice pitch that has to be derived from it. A given one
    // fails when it is both below the plane and no multiple of the row: for row 16 and plane 64,
    // 40 is refused and 48 passes.
    bool fits = rtMulU64(s.row, r[1], &plane);
    if (*s.slice == 0) {
      if (!fits) return RT_FAIL(CL_INVALID_VALUE, "%s overflows\n", s.name);
      *s.slice = plane;
    } else if (fits && *s.slice < plane && (s.row == 0 || *s.slice % s.row != 0)) {
      return RT_FAIL(CL_INVALID_VALUE, "%s is invalid\n", s.name);
    }
  }
  return CL_SUCCESS;
}

// One past the last byte a side of the rectangle touches:
// origin[0] + region[0] + (origin[1] + region[1] - 1) x row + (origin[2] + region[2] - 1) x slice.
static bool _rtRectEnd(const uint64_t origin[3], const uint64_t region[3], uint64_t row, uint64_t slice,
                       uint64_t* end) {
  uint64_t x, y, z, ry, rz, e;
  // A zero region would make region - 1 wrap below, so it is refused first. For origin {4, 1, 0},
  // region {8, 2, 2}, row 16 and slice 64 the parts are x = 12, ry = 32 and rz = 64, so the end is
  // 108.
  if (region[0] == 0 || region[1] == 0 || region[2] == 0) return false;
  if (!rtAddU64(origin[0], region[0], &x)) return false;
  if (!rtAddU64(origin[1], region[1] - 1, &y) || !rtMulU64(y, row, &ry)) return false;
  if (!rtAddU64(origin[2], region[2] - 1, &z) || !rtMulU64(z, slice, &rz)) return false;
  if (!rtAddU64(x, ry, &e) || !rtAddU64(e, rz, &e)) return false;
  *end = e;
  return true;
}

// The pitches must already be filled in by rtRectApplyPitches. The buffer side may end exactly at
// buffer_size; the host side has no known size, so only overflow is checked there.
cl_int rtRectCheckBounds(const _rt_rect_geometry* g, uint64_t buffer_size) {
  uint64_t end = 0;
  if (!_rtRectEnd(g->buffer_origin, g->region, g->buffer_row_pitch, g->buffer_slice_pitch, &end) ||
      end > buffer_size)
    return RT_FAIL(CL_INVALID_VALUE, "the region is out of the buffer\n");
  if (!_rtRectEnd(g->host_origin, g->region, g->host_row_pitch, g->host_slice_pitch, &end))
    return RT_FAIL(CL_INVALID_VALUE, "the host region overflows\n");
  return CL_SUCCESS;
}

// Leaves 0 in *end when the sums overflow, because _rtRectEnd writes its result only on success.
void rtRectHostEnd(const _rt_rect_geometry* g, uint64_t* end) {
  *end = 0;
  _rtRectEnd(g->host_origin, g->region, g->host_row_pitch, g->host_slice_pitch, end);
}

// Offsets are computed here without overflow checks, so the geometry must have passed
// rtRectCheckBounds. Origin {4, 1, 0}, region {8, 2, 2}, row 16 and slice 64 visit offsets 20, 36,
// 84 and 100. The first row that fails ends the walk, with the earlier rows already handled.
cl_int rtRectForEachRow(const _rt_rect_geometry* g, rt_rect_row_fn row, void* ctx) {
  const uint64_t* bo = g->buffer_origin;
  const uint64_t* ho = g->host_origin;
  uint64_t buffer_base = bo[0] + bo[1] * g->buffer_row_pitch + bo[2] * g->buffer_slice_pitch;
  uint64_t host_base = ho[0] + ho[1] * g->host_row_pitch + ho[2] * g->host_slice_pitch;
  for (uint64_t z = 0; z < g->region[2]; ++z) {
    uint64_t b = buffer_base + z * g->buffer_slice_pitch;
    uint64_t h = host_base + z * g->host_slice_pitch;
    for (uint64_t y = 0; y < g->region[1]; ++y) {
      cl_int ret = row(b, h, g->region[0], ctx);
      if (ret != CL_SUCCESS) return ret;
      b += g->buffer_row_pitch;
      h += g->host_row_pitch;
    }
  }
  return CL_SUCCESS;
}

// ---- Wait lists ----------------------------------------------------------------------------------

cl_int rtCheckEventWaitList(cl_command_queue queue, cl_uint num_events_in_wait_list,
                            const cl_event* event_wait_list, bool blocking) {
  (void)blocking;
  if ((num_events_in_wait_list == 0) != (event_wait_list == nullptr))
    return RT_FAIL(CL_INVALID_EVENT_WAIT_LIST, "event_wait_list and num_events_in_wait_list do not match\n");
  _rt_command_queue* q = rtGetCmdQ(queue);
  if (!q) return CL_INVALID_COMMAND_QUEUE;
  for (cl_uint i = 0; i < num_events_in_wait_list; ++i) {
    cl_event e = event_wait_list[i];
    if (!e || !rtValidEvent(e)) return RT_FAIL(CL_INVALID_EVENT_WAIT_LIST, "invalid event in wait list\n");
    _rt_event* ev = rtGetEventRecord(e);
    // Context and status are read under one hold of the event's lock, and the verdict waits in ret
    // so that a single unlock serves every outcome.
    RT_EVENT_LOCK(ev);
    cl_int ret = CL_SUCCESS;
    // A context that is gone may share its address with a new one.
    if (ev->context != q->context || rtEventContextGone(ev))
      ret = RT_FAIL(CL_INVALID_CONTEXT, "event and command queue are in different contexts\n");
    else if (ev->cmd_exec_status < 0)
      ret = RT_FAIL(CL_EXEC_STATUS_ERROR_FOR_EVENTS_IN_WAIT_LIST, "event in wait list has failed\n");
    RT_EVENT_UNLOCK(ev);
    if (ret != CL_SUCCESS) return ret;
  }
  return CL_SUCCESS;
}

// Links both ways: an unfinished event goes into this event's wait_list, and this event into that
// one's notify_list. A failure part way leaves the earlier links in place; rtEnqueueHostCmd
// answers it with _rtUndo, which calls rtCleanupEventWaitList.
cl_int rtSetupWaitList(cl_event event, cl_uint num_events_in_wait_list, const cl_event* event_wait_list) {
  if (!event_wait_list) return CL_SUCCESS;
  _rt_event* self = rtGetEventRecord(event);
  if (!self) return CL_INVALID_EVENT;
  for (cl_uint i = 0; i < num_events_in_wait_list; ++i) {
    cl_event e = event_wait_list[i];
    _rt_event* ev = rtGetEventRecord(e);
    if (!ev) continue;
    RT_EVENT_LOCK(ev);
    // ev stays locked from this test until both lists are written, so a completion recorded under
    // that lock cannot fall in between and leave a wait on a finished event. The lock order is ev,
    // then self.
    if (ev->cmd_exec_status != CL_COMPLETE) {
      RT_EVENT_LOCK(self);
      cl_int ret = rtAddEventToList(e, self->wait_list);
      RT_EVENT_UNLOCK(self);
      if (ret != CL_SUCCESS) {
        RT_EVENT_UNLOCK(ev);
        return ret;
      }
      ret = rtAddEventToList(event, ev->notify_list);
      RT_EVENT_UNLOCK(ev);
      if (ret != CL_SUCCESS) return ret;
    } else {
      RT_EVENT_UNLOCK(ev);
    }
  }
  return CL_SUCCESS;
}

// ---- The common sequence -------------------------------------------------------------------------

namespace {

// What the sequence has done so far, for the undo of a failure.
struct Progress {
  cl_event event = nullptr;
  void* args = nullptr;
  uint32_t listed = 0;     // objects whose pending list holds the event
  uint32_t retained = 0;   // objects retained
  bool held = false;        // the blocking wait's own references on the event and the object
};

// Takes the event out of a memory object's pending-command list.
void _rtUnlistEvent(cl_mem memobj, cl_event event) {
  _rt_mem* mem = rtMemRecord(memobj);
  if (!mem) return;
  if (RT_MUTEX_LOCK(&mem->mutex) != 0) return;
  rtRemoveEventFromList(event, mem->events);
  RT_MUTEX_UNLOCK(&mem->mutex);
}

// Reverses the steps recorded in p, whose counts limit each loop to the part of the array already
// handled. The reference from the event's creation is dropped last, since the earlier steps still
// use the event.
cl_int _rtUndo(const _rt_host_cmd& c, Progress& p, cl_int code) {
  for (uint32_t i = 0; i < p.listed; ++i) _rtUnlistEvent(c.listed[i], p.event);
  for (uint32_t i = 0; i < p.retained; ++i) rtReleaseMemObject(c.retained[i]);
  if (p.held) {
    rtReleaseMemObject(c.wait_mem);
    rtReleaseEvent(p.event);
  }
  cl_int result = rtCleanupEventWaitList(p.event) | code;
  // free_args runs once: on the caller's record while no copy exists, otherwise on the copy, which
  // carries the same pointers. It must follow the release loop above, since for migrations
  // c.retained is the very list it frees.
  if (!p.args && c.free_args) c.free_args(const_cast<void*>(c.args));
  if (p.args) {
    if (c.free_args) c.free_args(p.args);
    free(p.args);
    _rt_event* ev = rtGetEventRecord(p.event);
    if (ev) {
      ev->args = nullptr;
      ev->args_size = 0;
    }
  }
  return result | rtReleaseEvent(p.event);
}

}  // namespace

// Builds the command completely before rtPushCmdToQ, because the queue may run it from then on.
// The event record gets a heap copy of the arguments, so c.args may point to a caller's local.
cl_int rtEnqueueHostCmd(const _rt_host_cmd& c, cl_event* event_out) {
  _rt_command_queue* q = rtGetCmdQ(c.queue);
  if (!q) return CL_INVALID_COMMAND_QUEUE;
  Progress p;
  cl_int err = CL_SUCCESS;
  p.event = rtCreateCmdEvent(q->context, c.queue, c.cmd_type, &err);
  if (!p.event) {
    if (c.free_args) c.free_args(const_cast<void*>(c.args));
    return err;
  }
  if (err != CL_SUCCESS) return _rtUndo(c, p, err);

  p.args = rtMemAlloc(c.args_size);
  if (!p.args) return _rtUndo(c, p, CL_OUT_OF_HOST_MEMORY);
  rtMemSet(p.args, 0, c.args_size);
  rtMemCpy(p.args, c.args, c.args_size);
  _rt_event* ev = rtGetEventRecord(p.event);
  ev->args_size = c.args_size;
  ev->args = p.args;

  err = rtSetupWaitList(p.event, c.num_events, c.wait_list);
  if (err != CL_SUCCESS) return _rtUndo(c, p, err);

  if (c.after_setup) {
    err = c.after_setup(p.event, p.args, c.ctx);
    if (err != CL_SUCCESS) return _rtUndo(c, p, err);
  }

  _rt_mem* wait_mem = c.blocking ? rtMemRecord(c.wait_mem) : nullptr;
  _rt_cond_wakeup done = {};
  if (wait_mem) {
    // The wait borrows the memory object's own mutex and condition, so that object has to live
    // until the wake-up.
    done.mutex = &wait_mem->mutex;
    done.cond = &wait_mem->cond;
    done.done = 0;
    // A new event is not yet complete, so the callback is always registered, never run here.
    err = rtSetEventCallback(p.event, CL_COMPLETE, rtCondCallback, &done);
    if (err != CL_SUCCESS) return _rtUndo(c, p, err);
  }

  for (uint32_t i = 0; i < c.num_listed; ++i) {
    _rt_mem* mem = rtMemRecord(c.listed[i]);
    if (!mem || RT_MUTEX_LOCK(&mem->mutex) != 0) continue;
    err = rtAddEventToList(p.event, mem->events);
    RT_MUTEX_UNLOCK(&mem->mutex);
    if (err != CL_SUCCESS) return _rtUndo(c, p, err);
    p.listed = i + 1;
  }

  if (c.info_line) c.info_line(c.queue, p.event, c.info_mem);

  for (uint32_t i = 0; i < c.num_retained; ++i) {
    err = rtRetainMemObject(c.retained[i]);
    if (err != CL_SUCCESS) return _rtUndo(c, p, err);
    p.retained = i + 1;
  }

  // The wait below gives the API mutex back, and reads the event after its completion, when the
  // queue may have dropped it: the event and the object stay held until then.
  if (wait_mem) {
    err = rtRetainMemObject(c.wait_mem);
    if (err != CL_SUCCESS) return _rtUndo(c, p, err);
    err = rtRetainEvent(p.event);
    if (err != CL_SUCCESS) {
      // held is still false here, so _rtUndo would not drop the object reference just taken.
      rtReleaseMemObject(c.wait_mem);
      return _rtUndo(c, p, err);
    }
    p.held = true;
  }

  err = rtPushCmdToQ(c.queue, p.event, event_out ? 1 : 0);
  if (err != CL_SUCCESS) return _rtUndo(c, p, err);

  cl_int result = CL_SUCCESS;
  if (wait_mem) {
    RT_INFO("main thread is waiting ReadBuffer finished. \n");
    // Other exported calls (a user event's status among them) may run while this one waits.
    rtWaitForWakeup(&done);
    RT_EVENT_LOCK(ev);
    int32_t status = ev->cmd_exec_status;
    int32_t inherited = ev->propagated_error;
    RT_EVENT_UNLOCK(ev);
    rtReleaseEvent(p.event);
    rtReleaseMemObject(c.wait_mem);
    // A failure with a non-zero propagated_error is reported as a wait-list error; otherwise the
    // command's own status is returned unchanged, so -5 stays -5. The event is still handed out
    // below in both cases.
    if (status < 0) result = inherited != 0 ? CL_EXEC_STATUS_ERROR_FOR_EVENTS_IN_WAIT_LIST : status;
  }
  if (event_out) *event_out = p.event;
  return result;
}

