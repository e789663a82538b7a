// Program messages of the software pool: build, compile, link, code generation and the program
// notify. Nothing in the exported interface posts them.
#pragma once

#include <stdint.h>

#include <CL/cl.h>

#include "rt_event.h"

// Posts one code-generation message for the kernel named by kernel_name (a char* as u64).
cl_int rtGenerateCode(cl_program program, uint64_t kernel_name);

cl_int rtSwExecBuildCmd(_rt_msg msg);
cl_int rtSwExecCompileCmd(_rt_msg msg);
cl_int rtSwExecLinkCmd(_rt_msg msg);
cl_int rtSwExecGenCodeCmd(_rt_msg msg);
cl_int rtSwCbBuildNotify(_rt_msg msg);
