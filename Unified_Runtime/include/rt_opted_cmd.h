// The optimized command list a batch's finalization builds for the back end: one node per
// command, in the optimizer's order, each holding the record of its kernel launch or copy with
// the addresses and preload transfers the optimizer chose. The optimizer adapter builds it; the
// batch frees it.
#pragma once

#include <stdint.h>

#include <memory>
#include <utility>
#include <vector>

#include <CL/cl.h>
#include <CL/cl_ext_zrv.h>

// Asks rtGetKernelNodeByIdFromOptedCmdList for the index-th node whatever its command type.
constexpr uint32_t RT_OPTED_CMD_ANY_TYPE = 0x1209;
// The node placed before a kernel that waits on an HSE event. It shares its number with the
// batch-group command type, which is another thing.
constexpr uint32_t RT_OPTED_CMD_HSE_DUMMY = 0x2140;

// Argument sets an optimized kernel has room for.
constexpr uint32_t RT_OPTED_ARG_SETS = 2;

// The runtime's memory types of preload transfers.
enum rt_opted_mem_type : uint32_t {
  RT_OPTED_MEM_L1 = 0,
  RT_OPTED_MEM_ITCM = 1,
  RT_OPTED_MEM_TCM = 2,
  RT_OPTED_MEM_DRAM = 3,
};

// Batch command types the optimizer and the back end tell apart.
inline bool rtIsBatchFillCmd(uint32_t type) {
  return type == CL_COMMAND_FILL_BUFFER || type == CL_COMMAND_FILL_BUFFER_4D_ZRV;
}
inline bool rtIsBatchCopyCmd(uint32_t type) {
  return type == CL_COMMAND_COPY_BUFFER || type == CL_COMMAND_COPY_BUFFER_RECT ||
         type == CL_COMMAND_COPY_BUFFER_4D_ZRV ||
         (type >= CL_COMMAND_COPY_BUFFER_COLORCVT_ZRV && type <= CL_COMMAND_COPY_BUFFER_USERDEF_ZRV);
}

// The preload transfers of one command. Every array has room for all of the optimizer's
// descriptors; the first count entries are filled, and only they own their name and address.
struct _descs_info {
  uint32_t count = 0;
  uint64_t* sizes = nullptr;
  uint32_t* src_types = nullptr;
  uint32_t* dst_types = nullptr;
  char** names = nullptr;
  uint32_t** dst_addrs = nullptr;

  _descs_info() = default;
  _descs_info(const _descs_info&) = delete;
  _descs_info& operator=(const _descs_info&) = delete;
  ~_descs_info() { clear(); }
  // Frees the filled entries and the arrays; count becomes 0.
  void clear();
};

// A kernel argument placed in L1: bound to a LOM range, or local memory of one argument set.
struct _rt_opted_arg {
  char* arg_name = nullptr;
  char* buf_name = nullptr;
  uint32_t offset = 0;  // in L1, not a device address
  uint32_t size = 0;    // low 32 bits
  uint64_t buf_id = 0;

  _rt_opted_arg() = default;
  _rt_opted_arg(const _rt_opted_arg&) = delete;
  _rt_opted_arg& operator=(const _rt_opted_arg&) = delete;
  _rt_opted_arg(_rt_opted_arg&& o) noexcept { *this = std::move(o); }
  _rt_opted_arg& operator=(_rt_opted_arg&& o) noexcept;
  ~_rt_opted_arg();
};

// One kernel launch. Sets beyond the launch's argument-set count keep 0 and empty lists.
struct _rt_opted_kernel {
  uint32_t instance_id = 0;
  char* name = nullptr;  // kernel name ':' ND-range name
  uint32_t kernel_num = 0;
  char* kernel_name = nullptr;
  uint8_t resident = 0;
  uint8_t ping = 0;
  uint8_t pong = 0;
  uint8_t next_code_in_dram = 0;
  std::vector<_rt_opted_arg> l1_args;
  std::vector<_rt_opted_arg> local_args[RT_OPTED_ARG_SETS];
  uint32_t local_mem_addr[RT_OPTED_ARG_SETS] = {0, 0};    // device addresses
  uint32_t private_mem_addr[RT_OPTED_ARG_SETS] = {0, 0};  // device addresses
  uint32_t private_size = 0;
  uint32_t stack_addr[RT_OPTED_ARG_SETS] = {0, 0};  // device addresses
  _descs_info descs;
  bool wait_compute = false;
  std::vector<int32_t> notify_list;  // instance ids

  _rt_opted_kernel() = default;
  _rt_opted_kernel(const _rt_opted_kernel&) = delete;
  _rt_opted_kernel& operator=(const _rt_opted_kernel&) = delete;
  ~_rt_opted_kernel();
};

// One copy or fill.
struct _rt_opted_cmd {
  uint32_t instance_id = 0;
  char* name = nullptr;
  _descs_info descs;
  bool wait_compute = false;
  std::vector<int32_t> notify_list;

  _rt_opted_cmd() = default;
  _rt_opted_cmd(const _rt_opted_cmd&) = delete;
  _rt_opted_cmd& operator=(const _rt_opted_cmd&) = delete;
  ~_rt_opted_cmd();
};

struct _rt_batch_opted_cmd_node {
  // Keeps the command record alive; the record frees its own strings and transfers when the
  // last owner goes, so the back end may keep it past the list.
  std::shared_ptr<void> owner;
  void* command;     // _rt_opted_kernel or _rt_opted_cmd
  uint32_t cmd_type;  // CL_COMMAND_NDRANGE_KERNEL, CL_COMMAND_COPY_BUFFER or RT_OPTED_CMD_HSE_DUMMY
  uint32_t index;     // the list's count when the node was appended
  bool will_merge;
  int32_t merged_to;
  void* batch_cmd_node;  // the batch's _rt_batch_cmd_node, linked by the back end
  _rt_batch_opted_cmd_node* prev;
  _rt_batch_opted_cmd_node* next;
};

struct _rt_batch_opted_cmd_list {
  uint32_t count;
  _rt_batch_opted_cmd_node* first;
  _rt_batch_opted_cmd_node* last;
};

// The name of an optimized node's record, NULL for a node without one.
inline const char* rtOptedCmdName(const _rt_batch_opted_cmd_node* node) {
  if (!node || !node->command) return nullptr;
  if (node->cmd_type == CL_COMMAND_COPY_BUFFER) return static_cast<const _rt_opted_cmd*>(node->command)->name;
  if (node->cmd_type == CL_COMMAND_NDRANGE_KERNEL || node->cmd_type == RT_OPTED_CMD_HSE_DUMMY)
    return static_cast<const _rt_opted_kernel*>(node->command)->name;
  return nullptr;
}
