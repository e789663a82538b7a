// The argument values and TCM addresses of a pattern instance, set into its leased binary
// through the pattern library before a run.
#pragma once

#include <stdint.h>

#include <map>

#include "rt_batch_arg.h"

struct _rt_pattern;
struct _PatternBin;

// In ascending id order: memory arguments (state 0 or 1) as their engine memory record (8 zero
// bytes for none), value arguments (state 2) as their bytes; then every TCM map entry as the
// low 32 bits of its address, under the id of the pattern's TCM buffer of that index. A refusal
// of the library is only logged. True when anything was set.
bool _ozUpdatePatternArg(rt_batch_arg_map& args, const std::map<uint32_t, uint64_t>& tcm_map, _rt_pattern* pattern,
                         _PatternBin* binary);
