// Per-instance preparation of a batch-group run: the instance's argument memory, its own
// ring-buffer copies, the pattern-capture reports and its engine sub-command; for a pattern, the
// binary it leases for the run.
#pragma once

#include <stdint.h>

#include <vector>

#include <CL/cl.h>

#include "rt_batch_arg.h"

struct _rt_batch_instance;
struct _rt_pattern;
struct _rt_ikusys_pattern_bin;

cl_int ozPrepareOZELSubCmd(cl_event event, _rt_batch_instance* instance);
cl_int ozPrepareEDMASubCmd(cl_event event, _rt_batch_instance* instance);
cl_int ozPreparePatternSubCmd(cl_event event, _rt_batch_instance* instance, std::vector<uint32_t>& engines);

// Every memory argument (state 1) gets device memory and a reference for the run
// (arg_need_release); an argument never set (state 4) fails with -541. Arguments retained before
// a failure stay retained: the run's release gives them back.
cl_int _ozCheckAndSetupArgMemPtr(rt_batch_arg_map& args, cl_device_id device);

// The pattern-binary pool: a lease for one run (the pattern's own binary first, then the oldest
// returned one, else a new one), and its return at the end of the run. A lease that cannot be
// made gives -30 (the pattern's bytes are refused) or -6.
cl_int ozLeasePatternBinary(_rt_pattern* pattern, _rt_ikusys_pattern_bin* lease);
void ozReturnPatternBinary(_rt_pattern* pattern, _rt_ikusys_pattern_bin* lease);
// Closes a binary of the pool with its command list.
bool ozClosePatternBinary(_rt_ikusys_pattern_bin* lease);
