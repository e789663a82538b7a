// Interim context calls used by the events until the context record and its lists land; the
// context work replaces this file.
#pragma once

#include <stdint.h>

#include <CL/cl.h>

bool rtValidContext(cl_context context);
cl_int rtContextAddEvent(cl_context context, cl_event event);
cl_int rtContextRemoveEvent(cl_context context, cl_event event);
cl_int rtContextAddImplicitEnqueueEvent(cl_context context, cl_event event, uint32_t command_type);
cl_int rtContextRemoveImplicitEnqueueEvent(cl_context context, cl_event event);
cl_int rtContextFindCmdFromImplicitEvent(cl_context context, cl_event event, uint32_t* command_type);
