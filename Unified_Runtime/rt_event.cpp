// Events. Placeholder until the event records exist: an event is a registered cell of handle
// type 4, and its final release drops the registration.
#include "rt_event.h"

#include "rt_handle.h"

cl_int rtReleaseEvent(cl_event event) {
  uint64_t hdl = rtHandleOf(event);
  if (!event || rtGetHandleType(hdl) != HDL_TYPE_EVENT) return CL_INVALID_EVENT;
  return rtReleaseHandle(hdl);
}
