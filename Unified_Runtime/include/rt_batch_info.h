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

// Buffer kinds as the pattern library numbers them.
enum rt_buffer_kind : uint32_t {
  RT_BUFFER_KIND_NOT_RECORD = 0,
  RT_BUFFER_KIND_IO = 1,
  RT_BUFFER_KIND_RING = 2,
  RT_BUFFER_KIND_RECORDED = 3,
  RT_BUFFER_KIND_MALLOC_ONLY = 4,
};
enum rt_buffer_debug_kind : uint32_t {
  RT_BUFFER_DEBUG_NONE = 0,
  RT_BUFFER_DEBUG = 1,
  RT_BUFFER_DEBUG_PRINT = 2,
};

// A buffer of the batch as the back end describes it to the pattern library.
struct rt_buffer_info {
  uint64_t va = 0;
  uint32_t pa = 0;
  std::string name;
  uint64_t size = 0;
  uint32_t kind = RT_BUFFER_KIND_NOT_RECORD;  // rt_buffer_kind
  uint32_t debug_kind = RT_BUFFER_DEBUG_NONE;
  uint32_t graph_id = 0;  // debug buffers
  uint32_t kernel_id = 0;
  uint32_t instance_id = 0;
  uint64_t cpool_base = 0;  // print buffer: the Const_Pool ring's host base and the kernel's pool
  uint64_t cpool_addr = 0;
  uint32_t cpool_size = 0;
  uint8_t is_arg = 0;  // bound to a batch argument
  uint32_t arg_id = 0;
};

// A TCM buffer of the batch or pattern.
struct rt_tcm_info {
  uint64_t pa = 0;  // RT_TCM_DEVICE_BASE + offset
  std::string name;
  uint64_t size = 0;
  uint8_t shared = 0;
  uint64_t last_patched = 0;
  uint32_t id = 0;
};

// One argument's value as the argument tables hold it: where each piece of the value lies.
struct rt_argument_info {
  struct copy_info {
    uint64_t value_offset;
    uint32_t dst_offset;  // from base
    uint64_t size;
  };
  uint64_t base = 0;  // host base of the Argument_Tbl ring
  std::string name;   // ND-range name ':' argument name
  uint32_t size = 0;
  std::vector<copy_info> copies;
  uint32_t arg_id = 0;  // the batch argument it belongs to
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
  uint8_t flag = 0;  // set once a run wrote the argument's places
  uint64_t base = 0;
  // What the last run wrote: a memory argument's device address, a value argument's bytes (a
  // value set again may reuse the same storage, so the pointer alone does not tell a change).
  uint64_t last_value = 0;
  std::vector<uint8_t> last_bytes;
  // A value argument's bytes as finalization recorded them, kept by the first write, so that an
  // instance that keeps the recorded value gets it back after another instance's value.
  std::vector<uint8_t> recorded_bytes;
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
  // buf_dup_info.dup_list indices by source offset, made by the first run that patches: a run
  // broadcasts only the stack regions it rewrote.
  std::vector<uint32_t> dup_by_source;
};
