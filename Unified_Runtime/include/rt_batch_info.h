// A batch's (or batch instance's) record of the device memory it holds for its runs: its
// ring-buffer blocks, the buffers, TCM buffers and arguments the back end describes, and the
// modify lists through which each run patches the addresses recorded at finalization.
#pragma once

#include <stdint.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

struct OzRingBuf;

// Relocation of argument tables copied for another run.
struct _BufDupInfo {
  struct _DupCopyInfo {
    uint32_t src_offset;  // from arg_tbl_rb_addr_info
    uint32_t dst_offset;  // from pmem_rb_addr_info
    uint64_t size;
  };
  uint8_t flag = 0;
  uint64_t arg_tbl_rb_ptr = 0;
  std::vector<uint32_t> replace_list;
  uint64_t arg_tbl_rb_addr_info = 0;
  uint64_t pmem_rb_addr_info = 0;
  std::vector<_DupCopyInfo> dup_list;
};

// The blocks one owner holds in one ring buffer.
struct rt_ring_buffer_usage_info {
  OzRingBuf* ring_buffer;
  uint64_t base;  // the ring buffer's host base
  uint32_t pa;    // the ring buffer's device base
  std::vector<std::pair<uint64_t, uint64_t>> blocks;  // (offset from base, length), header included
};

// A buffer of the batch as the back end describes it to the pattern library.
struct rt_buffer_info {
  uint32_t pa;
  std::string name;
  uint64_t size;
  uint32_t kind;  // 1 IO_Buffer, 3 RecordedBuffer, 4 MallocOnlyBuffer
  uint8_t is_arg;
  uint32_t arg_id;
};

// A TCM buffer of the batch.
struct rt_tcm_info {
  uint32_t pa;  // RT_TCM_DEVICE_BASE + offset
  std::string name;
  uint64_t size;
  uint8_t shared;
};

// A batch argument as the argument tables hold it.
struct rt_argument_info {
  std::string name;
  uint64_t value_size;
  uint32_t arg_id;
};

// An address held in a DMA descriptor, with the region a batch argument of kind 2 or 3 must stay
// inside.
struct rt_dma_info {
  uint64_t address;
  std::string name;
  uint64_t value_size;
  uint64_t region_base;
  uint64_t region_length;
  uint32_t type;  // 2 EDMA, 3 GLSU
  uint32_t arg_id;
};

// One patchable address region and the places that hold an address inside it.
struct rt_batch_modify_info {
  struct modify_info {
    std::string name;  // kept only with log-mask bit 4
    void* field;
    uint32_t field_size;
    uint64_t offset;  // of the held value from begin
  };
  uint64_t begin = 0;
  uint64_t end = 0;  // exclusive
  std::vector<modify_info> places;
  uint64_t argument_info_index = 0;
  uint64_t dma_info_index = 0;
  uint8_t flag = 0;
  uint64_t base = 0;
};

struct _rt_batch_buffer_info {
  _BufDupInfo buf_dup_info;
  std::vector<rt_ring_buffer_usage_info> ring_buffer_usage_info;
  std::vector<rt_buffer_info> buffer_info_list;
  std::vector<rt_tcm_info> tcm_info_list;
  std::vector<rt_argument_info> argument_info_list;
  std::vector<rt_dma_info> dma_info_list;
  std::vector<std::vector<rt_batch_modify_info>> ring_buffer_modify_info_list;
  std::map<uint32_t, rt_batch_modify_info> arg_modify_info_list;
  std::vector<rt_batch_modify_info> tcm_modify_info_list;
};
