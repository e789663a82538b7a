// Argument patching. Not built yet: a run uses the argument values and TCM addresses recorded at
// finalization (or in the pattern binary), so nothing is rewritten.
#include "oz_arg_patch.h"

bool _ozUpdateArg(rt_batch_arg_map& /*args*/, std::map<uint32_t, uint64_t>& /*tcm_map*/, uint32_t /*cmd_type*/,
                  _rt_batch* /*batch*/, _rt_pattern* /*pattern*/, _PatternBin* /*binary*/) {
  return false;
}
