// Events.
#pragma once

#include <CL/cl.h>

cl_int rtReleaseEvent(cl_event event);
