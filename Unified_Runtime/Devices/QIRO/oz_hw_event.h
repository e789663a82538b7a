// In-flight device jobs, completion stamps, the release of what a run held, and the device-cache
// flush.
#pragma once

#include <stdint.h>

#include <CL/cl.h>

struct _rt_event;
struct _rt_cmd_ndrange_kernel;

// Lists a submitted command event as in flight. A run that cannot be listed could never complete
// through the finish loop: its stamp is awaited and its resources released here, and the error
// is returned (the worker then completes the event with it).
cl_int ozAddHwEvent(cl_event event);
// Completes every in-flight event, oldest first.
void ozFinishAllHwEvent();
void ozFlushHwCache();

// Stamps: the counter names the value the next engine run carries, starting at 1; the device
// writes each run's value into the stamp word when the run ends.
void ozInitStamp();
uint32_t ozGetStamp();
// Spins until the device word has reached the stamp (wrap-safe); a long wait is logged once.
void ozWaitStamp(uint32_t stamp);
// The wrap-safe comparison of the waits: the device word is at or past the stamp.
inline bool ozStampReached(uint32_t device_word, uint32_t stamp) {
  return static_cast<int32_t>(device_word - stamp) >= 0;
}
// True when the run that carried the stamp ended as failed on the device: the engine writes the
// stamp of a failed run into the word after the stamp word as well.
bool ozStampRunFailed(uint32_t stamp);
// CL_COMPLETE, or -531 (logged) when the device failed the run with this stamp.
cl_int ozDeviceRunStatus(cl_event event, uint32_t stamp);
// The stamp for a new run, taken with the run mutex held so that runs are accepted in stamp
// order; ozCommitStamp moves the counter on once the device accepted the run.
uint32_t ozNextRunStamp();
void ozCommitStamp();

// Releases what a device run of the event held (by its command type) and frees its argument
// block.
void ozFreeHwRes(cl_event event, _rt_event* record);
// The release of a kernel command's memory-object arguments after its run.
void rtReleaseUsedMemObj(_rt_cmd_ndrange_kernel* cmd, cl_event event);
