// Argument patching: the current argument values and TCM addresses of an instance written into
// the batch's recorded device tables, or into a pattern instance's binary, before a run.
#pragma once

#include <stdint.h>

#include <map>

#include <CL/cl.h>

#include "rt_batch_arg.h"

struct _rt_batch;
struct _rt_pattern;
struct _PatternBin;
struct ikusys_mem;

// True when anything was rewritten (the caller then makes the sub-command again). Each argument's
// places are written only when its value differs from what the last run wrote.
bool _ozUpdateArg(rt_batch_arg_map& args, std::map<uint32_t, uint64_t>& tcm_map, uint32_t cmd_type, _rt_batch* batch,
                  _rt_pattern* pattern, _PatternBin* binary);

// A pattern takes a memory argument as the engine's memory object of the whole allocation, which
// a sub-buffer shares with its parent: -38 for a sub-buffer that does not start at its parent's
// start.
cl_int _ozCheckPatternArgMem(const rt_batch_arg_map& args);

// The engine memory object behind a DRAM memory object's device memory (a host-pointer buffer's
// shadow, a sub-buffer's parent's), NULL when it has none.
const ikusys_mem* ozMemArgEngineMem(cl_mem memobj);
