// Argument patching. The batch path is not built yet: a batch run uses the argument values and
// TCM addresses recorded at finalization, so nothing of a batch is rewritten.
#include "oz_arg_patch.h"

#include "oz_pattern_arg.h"

bool _ozUpdateArg(rt_batch_arg_map& args, std::map<uint32_t, uint64_t>& tcm_map, uint32_t cmd_type,
                  _rt_batch* /*batch*/, _rt_pattern* pattern, _PatternBin* binary) {
  if (cmd_type == CL_COMMAND_PATTERN_ZRV && pattern && binary) return _ozUpdatePatternArg(args, tcm_map, pattern, binary);
  return false;
}
