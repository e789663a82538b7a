/*
 * Derives the sizes, reciprocals and group counts of one launch from its recorded command. The
 * size arrays are pointed to rather than copied, so the command must outlive the result.
 */
#include "oz_work_info.h"

#include "rt_ndrange_cmd.h"

namespace {
// Single precision from the unsigned 64-bit size, as the device computes it.
float reciprocal(uint64_t v) { return v ? 1.0f / static_cast<float>(v) : 0.0f; }
}  // namespace

rt_work_info rtSetupWorkInfoFromCmd(const _rt_cmd_ndrange_kernel* cmd) {
  rt_work_info w;
  if (!cmd) return w;
  w.work_dim = cmd->work_dim;
  w.global_offset = cmd->offset;
  w.global_size = cmd->global;
  w.local_size = cmd->local;
  for (int i = 0; i < 3; ++i) {
    w.rcp_local[i] = reciprocal(cmd->local[i]);
    w.num_groups[i] = cmd->local[i] ? cmd->global[i] / cmd->local[i] : 0;
  }
  // Widened before multiplying, so the product is 64-bit.
  w.local_xy = uint64_t{cmd->local[0]} * cmd->local[1];
  w.rcp_local_xy = reciprocal(w.local_xy);
  return w;
}
