// The optimised command list a batch's finalization builds for the back end: one node per
// command, in the optimizer's order. The optimizer adapter builds and destroys it.
#pragma once

#include <stdint.h>

#include <memory>

// Asks rtGetKernelNodeByIdFromOptedCmdList for the index-th node whatever its command type.
constexpr uint32_t RT_OPTED_CMD_ANY_TYPE = 0x1209;

struct _rt_batch_opted_cmd_node {
  std::shared_ptr<void> owner;  // keeps the command record alive
  void* command;                // _rt_opted_kernel or _rt_opted_cmd
  uint32_t cmd_type;            // CL_COMMAND_NDRANGE_KERNEL, CL_COMMAND_COPY_BUFFER, or 0x2140
  uint32_t index;               // position in the list
  bool will_merge;
  int32_t merged_to;
  void* batch_cmd_node;  // the batch's command node, linked by the back end
  _rt_batch_opted_cmd_node* prev;
  _rt_batch_opted_cmd_node* next;
};

struct _rt_batch_opted_cmd_list {
  uint32_t count;
  _rt_batch_opted_cmd_node* first;
  _rt_batch_opted_cmd_node* last;
};
