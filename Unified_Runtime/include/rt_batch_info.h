// A batch's (or batch instance's) record of the device memory it holds for its runs: its
// ring-buffer blocks first; the batch and back-end code adds its buffer, argument and modify
// lists after them.
#pragma once

#include <stdint.h>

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

struct _rt_batch_buffer_info {
  _BufDupInfo buf_dup_info;
  std::vector<rt_ring_buffer_usage_info> ring_buffer_usage_info;
};
