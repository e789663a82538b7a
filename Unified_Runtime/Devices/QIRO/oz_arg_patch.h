// Argument patching: the current argument values and TCM addresses of an instance written into
// the batch's recorded device tables, or into a pattern instance's binary, before a run.
#pragma once

#include <stdint.h>

#include <map>

#include "rt_batch_arg.h"

struct _rt_batch;
struct _rt_pattern;
struct _PatternBin;

// True when anything was rewritten (the caller then makes the sub-command again).
bool _ozUpdateArg(rt_batch_arg_map& args, std::map<uint32_t, uint64_t>& tcm_map, uint32_t cmd_type, _rt_batch* batch,
                  _rt_pattern* pattern, _PatternBin* binary);
