// The work information of a kernel launch as the device's kernel command carries it: sizes,
// their reciprocals and group counts, derived from the recorded ND-range command.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct _rt_cmd_ndrange_kernel;

struct rt_work_info {
  uint32_t work_dim = 0;
  const size_t* global_offset = nullptr;  // the command's three values
  const size_t* global_size = nullptr;
  const size_t* local_size = nullptr;
  float rcp_local[3] = {0, 0, 0};  // 1 / local[i]; 0 for a local size of 0
  uint64_t num_groups[3] = {0, 0, 0};  // global[i] / local[i]; 0 for a local size of 0
  uint64_t local_xy = 0;  // local[0] x local[1]
  float rcp_local_xy = 0;
};

rt_work_info rtSetupWorkInfoFromCmd(const _rt_cmd_ndrange_kernel* cmd);
