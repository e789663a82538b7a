// Flush and finish of a command queue.
#pragma once

#include <CL/cl.h>

cl_int rtFlush(cl_command_queue queue);
cl_int rtFinish(cl_command_queue queue);
