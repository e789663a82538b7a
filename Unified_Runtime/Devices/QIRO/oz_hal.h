// The device command table of a batch (_Ozel_BatchInfo) and its records: one entry per device
// command with its event, its command type and its command information (_Ozel_KnlInfo for a
// kernel, _Ozel_CmdInfo for a copy or an HSE dummy), each with two descriptor lists
// (_Ozel_PldDmaInfo) over EDMA or GLSU tasks. The engine library reads all of them from memory by
// their byte offsets, so every record is a byte buffer written and read through the layout tables
// below, each checked at compile time to lie inside its record without overlaps. A vector is the
// standard three-pointer vector; pointers are 8 bytes; little-endian throughout.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include <CL/cl.h>

#include "oz_dma_desc.h"
#include "rt_batch_info.h"
#include "rt_debug.h"

struct _rt_batch;
struct _rt_event;
struct _rt_scheduler_info;
struct _rt_batch_opted_cmd_node;
struct _rt_cmd_copy_buffer_universal;
struct _HgcBuildInfo;

namespace oz_tab {

// Command types of the table.
constexpr uint16_t kCmdKernel = 0x11F0;
constexpr uint16_t kCmdCopy = 0x11F5;  // every copy, fill and DMA transform
constexpr uint16_t kCmdDummy = 0x213F;  // CL_COMMAND_DUMMY_ZRV
// kernel_num of the entries that are not kernels.
constexpr uint32_t kKernelNumCopy = 0xFFFF;
constexpr uint32_t kKernelNumDummy = 0xFFFE;
// Per-set arrays of a kernel command hold two argument sets.
constexpr uint32_t kSets = 2;

constexpr OzDescField field(const char* name, uint32_t offset, uint32_t width,
                            OzDescKind kind = OZ_DESC_UINT) {
  return OzDescField{name, offset, width, kind};
}

// A standard vector at offset at: begin, end, end of capacity.
constexpr uint32_t kVecSize = 24;
static_assert(sizeof(std::vector<int32_t>) == kVecSize && alignof(std::vector<int32_t>) <= 8,
              "the table's vectors are three pointers");
#define OZ_TAB_VEC(name, at)                                                                      \
  oz_tab::field(name ".begin", (at), 8, OZ_DESC_ADDR), oz_tab::field(name ".end", (at) + 8, 8, OZ_DESC_ADDR), \
      oz_tab::field(name ".cap", (at) + 16, 8, OZ_DESC_ADDR)

// _Ozel_PldDmaInfo, 32 bytes: both task pointers name one task (an _edmaTaskInfo_ in pld_edma, a
// _glsuTaskInfo_ in pld_glsu); names holds num pointers, each the name of the command the
// descriptor belongs to.
namespace pld {
constexpr uint32_t kSize = 32;
constexpr OzDescField num = field("num", 0x00, 4);
constexpr OzDescField task = field("dma_task_info[0]", 0x08, 8, OZ_DESC_ADDR);
constexpr OzDescField task2 = field("dma_task_info[1]", 0x10, 8, OZ_DESC_ADDR);
constexpr OzDescField names = field("names", 0x18, 8, OZ_DESC_ADDR);
constexpr OzDescField kAll[] = {num, task, task2, names};
static_assert(ozDescFieldsFit(kAll, kSize), "_Ozel_PldDmaInfo");
}  // namespace pld
#define OZ_TAB_PLD(name, at)                                                                       \
  oz_tab::field(name ".num", (at), 4), oz_tab::field(name ".dma_task_info[0]", (at) + 8, 8, OZ_DESC_ADDR), \
      oz_tab::field(name ".dma_task_info[1]", (at) + 16, 8, OZ_DESC_ADDR),                          \
      oz_tab::field(name ".names", (at) + 24, 8, OZ_DESC_ADDR)

// _edmaTaskInfo_ (13 bytes, packed): num, then a pointer to num descriptor pointers.
namespace edma_task {
constexpr uint32_t kSize = 13;
constexpr OzDescField num = field("num", 0, 4);
constexpr OzDescField edma_info = field("edma_info", 4, 8, OZ_DESC_ADDR);
constexpr OzDescField kAll[] = {num, edma_info};
static_assert(ozDescFieldsFit(kAll, kSize), "_edmaTaskInfo_");
}  // namespace edma_task
// _glsuTaskInfo_ (12 bytes, packed): num, then a pointer to num descriptors held by value.
namespace glsu_task {
constexpr uint32_t kSize = 12;
constexpr OzDescField num = field("num", 0, 4);
constexpr OzDescField pst_desc_info = field("pst_desc_info", 4, 8, OZ_DESC_ADDR);
constexpr OzDescField kAll[] = {num, pst_desc_info};
static_assert(ozDescFieldsFit(kAll, kSize), "_glsuTaskInfo_");
}  // namespace glsu_task

// _Ozel_HseInfo, 56 bytes: the HSE wait and wake ids of a command.
namespace hse {
constexpr uint32_t kSize = 56;
constexpr uint32_t kMaxIds = 4;
constexpr OzDescField num_wait = field("num_wait", 0x00, 4);
constexpr OzDescField wait_id[kMaxIds] = {field("wait_id[0]", 0x04, 4), field("wait_id[1]", 0x08, 4),
                                          field("wait_id[2]", 0x0C, 4), field("wait_id[3]", 0x10, 4)};
constexpr OzDescField wait_word = field("wait_word", 0x14, 4);
constexpr OzDescField wait_flag[2] = {field("wait_flag[0]", 0x18, 1), field("wait_flag[1]", 0x19, 1)};
constexpr OzDescField num_wake = field("num_wake", 0x1C, 4);
constexpr OzDescField wake_id[kMaxIds] = {field("wake_id[0]", 0x20, 4), field("wake_id[1]", 0x24, 4),
                                          field("wake_id[2]", 0x28, 4), field("wake_id[3]", 0x2C, 4)};
constexpr OzDescField wake_flag = field("wake_flag", 0x30, 1);
constexpr OzDescField kAll[] = {num_wait,   wait_id[0], wait_id[1],   wait_id[2],   wait_id[3], wait_word,
                                wait_flag[0], wait_flag[1], num_wake, wake_id[0], wake_id[1], wake_id[2],
                                wake_id[3], wake_flag};
static_assert(ozDescFieldsFit(kAll, kSize), "_Ozel_HseInfo");
}  // namespace hse
#define OZ_TAB_HSE(at)                                                                           \
  oz_tab::field("ozel_hse_info.num_wait", (at), 4), oz_tab::field("ozel_hse_info.wait_id", (at) + 0x04, 8), \
      oz_tab::field("ozel_hse_info.wait_id+8", (at) + 0x0C, 8), oz_tab::field("ozel_hse_info.wait_word", (at) + 0x14, 4), \
      oz_tab::field("ozel_hse_info.wait_flags", (at) + 0x18, 2), oz_tab::field("ozel_hse_info.num_wake", (at) + 0x1C, 4), \
      oz_tab::field("ozel_hse_info.wake_id", (at) + 0x20, 8), oz_tab::field("ozel_hse_info.wake_id+8", (at) + 0x28, 8), \
      oz_tab::field("ozel_hse_info.wake_flag", (at) + 0x30, 1)

// _Ozel_CmdInfo, 160 bytes: a copy or a dummy.
namespace cmd {
constexpr uint32_t kSize = 160;
constexpr OzDescField kernel_num = field("kernel_num", 0x00, 4);
constexpr OzDescField instance_id = field("instance_id", 0x04, 4);
constexpr OzDescField wait = field("wait", 0x08, 1);
constexpr OzDescField faf = field("faf", 0x09, 1);
constexpr uint32_t kNotify = 0x10;
constexpr uint32_t kPldEdma = 0x28;
constexpr uint32_t kPldGlsu = 0x48;
constexpr uint32_t kHse = 0x68;
constexpr OzDescField kAll[] = {kernel_num, instance_id, wait, faf, OZ_TAB_VEC("notify_list", kNotify),
                                OZ_TAB_PLD("pld_edma", kPldEdma), OZ_TAB_PLD("pld_glsu", kPldGlsu), OZ_TAB_HSE(kHse)};
static_assert(ozDescFieldsFit(kAll, kSize), "_Ozel_CmdInfo");
}  // namespace cmd

// The work information inside _Ozel_KnlInfo, 88 bytes (the rt_work_info of the launch).
namespace work {
constexpr uint32_t kSize = 88;
constexpr OzDescField work_dim = field("work_dim", 0, 4);
constexpr OzDescField global_offset = field("global_offset", 8, 8, OZ_DESC_ADDR);
constexpr OzDescField global_size = field("global_size", 16, 8, OZ_DESC_ADDR);
constexpr OzDescField local_size = field("local_size", 24, 8, OZ_DESC_ADDR);
constexpr OzDescField rcp_local[3] = {field("rcp_local[0]", 32, 4, OZ_DESC_FLOAT), field("rcp_local[1]", 36, 4, OZ_DESC_FLOAT),
                                      field("rcp_local[2]", 40, 4, OZ_DESC_FLOAT)};
constexpr OzDescField num_groups[3] = {field("num_groups[0]", 48, 8), field("num_groups[1]", 56, 8),
                                       field("num_groups[2]", 64, 8)};
constexpr OzDescField local_xy = field("local_xy", 72, 8);
constexpr OzDescField rcp_local_xy = field("rcp_local_xy", 80, 4, OZ_DESC_FLOAT);
constexpr OzDescField kAll[] = {work_dim,      global_offset, global_size,   local_size,    rcp_local[0],
                                rcp_local[1],  rcp_local[2],  num_groups[0], num_groups[1], num_groups[2],
                                local_xy,      rcp_local_xy};
static_assert(ozDescFieldsFit(kAll, kSize), "work information");
}  // namespace work

// _Ozel_KnlInfo, 464 bytes: a kernel launch.
namespace knl {
constexpr uint32_t kSize = 464;
constexpr OzDescField kernel_num = field("kernel_num", 0x000, 4);
constexpr OzDescField kernel_name = field("kernel_name", 0x008, 8, OZ_DESC_ADDR);
constexpr OzDescField instruct_size = field("instruct_size", 0x010, 8);
constexpr OzDescField knl_inst_mem = field("knl_inst_mem", 0x018, 4, OZ_DESC_ADDR);
constexpr OzDescField code_in_dram = field("code_in_dram", 0x01C, 1);
constexpr OzDescField toolchain = field("toolchain", 0x01E, 2);
constexpr OzDescField instance_id = field("instance_id", 0x020, 4);
constexpr uint32_t kWork = 0x028;
constexpr OzDescField arg_tbls_mem[kSets] = {field("arg_tbls_mem[0]", 0x080, 4, OZ_DESC_ADDR),
                                             field("arg_tbls_mem[1]", 0x084, 4, OZ_DESC_ADDR)};
constexpr OzDescField private_mems[kSets] = {field("private_mems[0]", 0x088, 4, OZ_DESC_ADDR),
                                             field("private_mems[1]", 0x08C, 4, OZ_DESC_ADDR)};
constexpr OzDescField local_mems[kSets] = {field("local_mems[0]", 0x090, 4, OZ_DESC_ADDR),
                                           field("local_mems[1]", 0x094, 4, OZ_DESC_ADDR)};
constexpr OzDescField cq40_stack_mems[kSets] = {field("cq40_stack_mems[0]", 0x098, 4, OZ_DESC_ADDR),
                                                field("cq40_stack_mems[1]", 0x09C, 4, OZ_DESC_ADDR)};
constexpr OzDescField const_pools_mem = field("const_pools_mem", 0x0A0, 4, OZ_DESC_ADDR);
constexpr OzDescField wait = field("wait", 0x0A4, 1);
constexpr OzDescField faf = field("faf", 0x0A5, 1);
constexpr uint32_t kNotify = 0x0A8;
constexpr uint32_t kPldEdma = 0x0C0;
constexpr uint32_t kPldGlsu = 0x0E0;
constexpr OzDescField async_desc_num = field("async_desc_num", 0x100, 4);
constexpr uint32_t kHse = 0x198;
constexpr OzDescField kAll[] = {kernel_num, kernel_name, instruct_size, knl_inst_mem, code_in_dram, toolchain,
                                instance_id, field("work_info", kWork, 8), field("work_info+8", kWork + 8, 8),
                                field("work_info+16", kWork + 16, 8), field("work_info+24", kWork + 24, 8),
                                field("work_info+32", kWork + 32, 8), field("work_info+40", kWork + 40, 8),
                                field("work_info+48", kWork + 48, 8), field("work_info+56", kWork + 56, 8),
                                field("work_info+64", kWork + 64, 8), field("work_info+72", kWork + 72, 8),
                                field("work_info+80", kWork + 80, 8), arg_tbls_mem[0], arg_tbls_mem[1],
                                private_mems[0], private_mems[1], local_mems[0], local_mems[1],
                                cq40_stack_mems[0], cq40_stack_mems[1], const_pools_mem, wait, faf,
                                OZ_TAB_VEC("notify_list", kNotify), OZ_TAB_PLD("pld_edma", kPldEdma),
                                OZ_TAB_PLD("pld_glsu", kPldGlsu), async_desc_num, OZ_TAB_HSE(kHse)};
static_assert(ozDescFieldsFit(kAll, kSize) && kWork + work::kSize <= arg_tbls_mem[0].offset, "_Ozel_KnlInfo");
}  // namespace knl

// _Ozel_BatchInfo, 128 bytes.
namespace batch {
constexpr uint32_t kSize = 128;
constexpr OzDescField batch_tag = field("batch_tag", 0x00, 4);
constexpr OzDescField graph_id = field("graph_id", 0x04, 2);
constexpr OzDescField cmd_num = field("cmd_num", 0x08, 4);
constexpr OzDescField events = field("_events", 0x10, 8, OZ_DESC_ADDR);
constexpr OzDescField cmd_type = field("cmd_type", 0x18, 8, OZ_DESC_ADDR);
constexpr OzDescField cmd_infos = field("cmd_infos", 0x20, 8, OZ_DESC_ADDR);
constexpr OzDescField name_hash = field("name_hash", 0x28, 4);
// buf_dup_info, the batch's _BufDupInfo (80 bytes from 0x30).
constexpr OzDescField dup_flag = field("buf_dup_info.flag", 0x30, 1);
constexpr OzDescField arg_tbl_rb_ptr = field("buf_dup_info.arg_tbl_rb_ptr", 0x38, 8, OZ_DESC_ADDR);
constexpr uint32_t kReplaceList = 0x40;  // vector of u32
constexpr OzDescField arg_tbl_rb_addr_info = field("buf_dup_info.arg_tbl_rb_addr_info", 0x58, 8, OZ_DESC_ADDR);
constexpr OzDescField pmem_rb_addr_info = field("buf_dup_info.pmem_rb_addr_info", 0x60, 8, OZ_DESC_ADDR);
constexpr uint32_t kDupList = 0x68;  // vector of _BufDupInfo::_DupCopyInfo (16 bytes each)
constexpr OzDescField kAll[] = {batch_tag, graph_id, cmd_num, events, cmd_type, cmd_infos, name_hash, dup_flag,
                                arg_tbl_rb_ptr, OZ_TAB_VEC("buf_dup_info.replace_list", kReplaceList),
                                arg_tbl_rb_addr_info, pmem_rb_addr_info, OZ_TAB_VEC("buf_dup_info.dup_list", kDupList)};
static_assert(ozDescFieldsFit(kAll, kSize), "_Ozel_BatchInfo");
static_assert(sizeof(_BufDupInfo::_DupCopyInfo) == 16, "a duplication entry is 16 bytes");
}  // namespace batch

}  // namespace oz_tab

// A failed allocation of the table is a fatal check naming the pointer.
#define OZ_TAB_CHECK(ptr, text)                                             \
  do {                                                                      \
    if (__builtin_expect((ptr) == nullptr, 0))                              \
      rtFatal(__FILE__, __LINE__, RT_FATAL_TAG, "Check failed: " text " "); \
  } while (0)

// ---- Records -------------------------------------------------------------------------------------
// A pointer held in a record field.
template <typename T>
T* ozTabPtr(const uint8_t* rec, const OzDescField& f) {
  return reinterpret_cast<T*>(static_cast<uintptr_t>(ozDescGet(rec, f)));
}
inline void ozTabPutPtr(uint8_t* rec, const OzDescField& f, const void* p) {
  const uint64_t v = reinterpret_cast<uintptr_t>(p);
  memcpy(rec + f.offset, &v, 8);
}

// Descriptor list and HSE id block: parts of a command information.
struct _Ozel_PldDmaInfo {
  uint8_t bytes[oz_tab::pld::kSize];
};
struct _Ozel_HseInfo {
  uint8_t bytes[oz_tab::hse::kSize];
};
struct _edmaTaskInfo_ {
  uint8_t bytes[oz_tab::edma_task::kSize];
};
struct _glsuTaskInfo_ {
  uint8_t bytes[oz_tab::glsu_task::kSize];
};

inline uint32_t ozPldNum(const _Ozel_PldDmaInfo* p) { return static_cast<uint32_t>(ozDescGet(p->bytes, oz_tab::pld::num)); }
inline void* ozPldTask(const _Ozel_PldDmaInfo* p) { return ozTabPtr<void>(p->bytes, oz_tab::pld::task); }
inline char** ozPldNames(const _Ozel_PldDmaInfo* p) { return ozTabPtr<char*>(p->bytes, oz_tab::pld::names); }
// num and both task pointers.
void ozPldSet(_Ozel_PldDmaInfo* p, uint32_t num, void* task);
inline void ozPldSetNames(_Ozel_PldDmaInfo* p, char** names) { ozTabPutPtr(p->bytes, oz_tab::pld::names, names); }

inline uint32_t ozEdmaTaskNum(const _edmaTaskInfo_* t) {
  return static_cast<uint32_t>(ozDescGet(t->bytes, oz_tab::edma_task::num));
}
inline edmaUnifyInfo** ozEdmaTaskDescs(const _edmaTaskInfo_* t) {
  return ozTabPtr<edmaUnifyInfo*>(t->bytes, oz_tab::edma_task::edma_info);
}
inline uint32_t ozGlsuTaskNum(const _glsuTaskInfo_* t) {
  return static_cast<uint32_t>(ozDescGet(t->bytes, oz_tab::glsu_task::num));
}
inline GLSUDesc* ozGlsuTaskDescs(const _glsuTaskInfo_* t) {
  return ozTabPtr<GLSUDesc>(t->bytes, oz_tab::glsu_task::pst_desc_info);
}
inline void ozEdmaTaskSet(_edmaTaskInfo_* t, uint32_t num, edmaUnifyInfo** descs) {
  memset(t->bytes, 0, sizeof t->bytes);
  memcpy(t->bytes + oz_tab::edma_task::num.offset, &num, 4);
  ozTabPutPtr(t->bytes, oz_tab::edma_task::edma_info, descs);
}
inline void ozGlsuTaskSet(_glsuTaskInfo_* t, uint32_t num, GLSUDesc* descs) {
  memset(t->bytes, 0, sizeof t->bytes);
  memcpy(t->bytes + oz_tab::glsu_task::num.offset, &num, 4);
  ozTabPutPtr(t->bytes, oz_tab::glsu_task::pst_desc_info, descs);
}
// Frees the pointer array and the task; the descriptors too when free_descs is set.
void ozFreeEdmaTask(_edmaTaskInfo_* task, bool free_descs);
// Frees the descriptor block and the task.
void ozFreeGlsuTask(_glsuTaskInfo_* task);

// A command information: zeroed bytes with the notify vector, both descriptor lists and the HSE
// id block placed at their offsets. Made with new, freed by rtFreeBatchCmd.
template <uint32_t Size, uint32_t NotifyAt, uint32_t EdmaAt, uint32_t GlsuAt, uint32_t HseAt>
struct OzCmdRecord {
  alignas(8) uint8_t bytes[Size];

  OzCmdRecord() {
    memset(bytes, 0, Size);
    new (bytes + NotifyAt) std::vector<int32_t>();
    new (bytes + EdmaAt) _Ozel_PldDmaInfo{};
    new (bytes + GlsuAt) _Ozel_PldDmaInfo{};
    new (bytes + HseAt) _Ozel_HseInfo{};
  }
  ~OzCmdRecord() { notifyList().~vector(); }
  OzCmdRecord(const OzCmdRecord&) = delete;
  OzCmdRecord& operator=(const OzCmdRecord&) = delete;

  std::vector<int32_t>& notifyList() { return *std::launder(reinterpret_cast<std::vector<int32_t>*>(bytes + NotifyAt)); }
  _Ozel_PldDmaInfo* pldEdma() { return std::launder(reinterpret_cast<_Ozel_PldDmaInfo*>(bytes + EdmaAt)); }
  _Ozel_PldDmaInfo* pldGlsu() { return std::launder(reinterpret_cast<_Ozel_PldDmaInfo*>(bytes + GlsuAt)); }
  _Ozel_HseInfo* hseInfo() { return std::launder(reinterpret_cast<_Ozel_HseInfo*>(bytes + HseAt)); }
  uint64_t get(const OzDescField& f) const { return ozDescGet(bytes, f); }
};
struct _Ozel_CmdInfo : OzCmdRecord<oz_tab::cmd::kSize, oz_tab::cmd::kNotify, oz_tab::cmd::kPldEdma,
                                   oz_tab::cmd::kPldGlsu, oz_tab::cmd::kHse> {};
struct _Ozel_KnlInfo : OzCmdRecord<oz_tab::knl::kSize, oz_tab::knl::kNotify, oz_tab::knl::kPldEdma,
                                   oz_tab::knl::kPldGlsu, oz_tab::knl::kHse> {
  const char* kernelName() const { return ozTabPtr<const char>(bytes, oz_tab::knl::kernel_name); }
};
static_assert(sizeof(_Ozel_CmdInfo) == oz_tab::cmd::kSize && sizeof(_Ozel_KnlInfo) == oz_tab::knl::kSize,
              "command information sizes");

// The device command table of one batch. The three arrays hold cmd_num entries each; entry i of
// each describes command i.
struct _Ozel_BatchInfo {
  alignas(8) uint8_t bytes[oz_tab::batch::kSize];

  _Ozel_BatchInfo();
  ~_Ozel_BatchInfo();  // frees what the table holds (rtFreeBatchInfo)
  _Ozel_BatchInfo(const _Ozel_BatchInfo&) = delete;
  _Ozel_BatchInfo& operator=(const _Ozel_BatchInfo&) = delete;

  uint64_t get(const OzDescField& f) const { return ozDescGet(bytes, f); }
  uint32_t cmdNum() const { return static_cast<uint32_t>(get(oz_tab::batch::cmd_num)); }
  _rt_event** events() const { return ozTabPtr<_rt_event*>(bytes, oz_tab::batch::events); }
  uint16_t* cmdTypes() const { return ozTabPtr<uint16_t>(bytes, oz_tab::batch::cmd_type); }
  void** cmdInfos() const { return ozTabPtr<void*>(bytes, oz_tab::batch::cmd_infos); }
  std::vector<uint32_t>& replaceList() {
    return *std::launder(reinterpret_cast<std::vector<uint32_t>*>(bytes + oz_tab::batch::kReplaceList));
  }
  std::vector<_BufDupInfo::_DupCopyInfo>& dupList() {
    return *std::launder(reinterpret_cast<std::vector<_BufDupInfo::_DupCopyInfo>*>(bytes + oz_tab::batch::kDupList));
  }
  // Copies the batch's duplicated-buffer information into buf_dup_info.
  void setBufDupInfo(const _BufDupInfo& d);
  // The arrays of n entries (zeroed; fatal checks); the previous ones are not freed.
  void allocArrays(uint32_t n);
  void setArrays(uint32_t n, _rt_event** events, uint16_t* types, void** infos);
};

// ---- Building the table ----------------------------------------------------------------------------
// The preload maps shared by the kernels of one table: code instance address "_inst" to its ITCM
// offset, constant-pool digest "_cpool" to its L1 address.
using OzPreloadMap = std::unordered_map<std::string, uint32_t>;

// One merge group of the table, keyed by its target's instance id.
struct MergeGroupInfo {
  std::vector<uint32_t> members;  // table indices, ascending
  uint32_t glsu_count = 0;
  uint64_t glsu_bytes = 0;
  uint32_t edma_count = 0;
  uint64_t edma_bytes = 0;
};
using OzMergeGroups = std::unordered_map<uint32_t, MergeGroupInfo>;
using OzInstanceIndex = std::unordered_map<uint32_t, uint32_t>;

// Fills the table from the batch's execution information and optimized command list. 0; -30 for
// a device copy whose descriptors were not filled (or went with a merged table before) or a value
// that does not fit its field; -501 for a merge group the table refuses (MergeCopy). A group
// whose target is a copy done on the host stays unmerged. Allocation failures are fatal checks. Called by ozPrepareBatchInfo under the batch-preparation
// mutex.
cl_int ozSetOzelBatchInfo(_rt_batch* batch, _rt_scheduler_info* sched, _Ozel_BatchInfo* info);

namespace oz_hal {
namespace SetBatch {
// Kernel node: fills command index from kernel knl_idx of the execution information and advances
// knl_idx.
cl_int CmdNdrKernel(_rt_event* event, uint32_t& knl_idx, _HgcBuildInfo* hgc, OzPreloadMap& inst_map,
                    OzPreloadMap& cpool_map, _rt_batch_opted_cmd_node* node, _Ozel_BatchInfo* info, uint32_t index);
// Copy node.
cl_int CmdCopyBuffer(_rt_batch* batch, _rt_event* event, _Ozel_BatchInfo* info, _rt_batch_opted_cmd_node* node,
                     _HgcBuildInfo* hgc, uint32_t& copies, uint32_t& fills, uint32_t index);
// HSE dummy node (only node, table, event and index are used).
void CmdHSEDummy(_rt_scheduler_info* sched, _rt_batch_opted_cmd_node* node, _Ozel_BatchInfo* info, _rt_event* event,
                 _HgcBuildInfo* hgc, uint32_t index, bool& unused, _glsuTaskInfo_*& unused_task);
}  // namespace SetBatch
}  // namespace oz_hal

// The copy's descriptor list: its EDMA descriptors (HSE wait, main, HSE wake) by pointer.
void CmdEDMAInfoToOZEL(_rt_cmd_copy_buffer_universal* rec, _Ozel_CmdInfo* info, char* name);
// The copy's one GLSU descriptor (the record's own, not a copy).
void CmdGLSUInfoToOZEL(_Ozel_CmdInfo* info, char* name, GLSUDesc* desc);
// Appends ":name:kernel_num:instance_id;" per kernel and per descriptor name of each copy.
void MakeCommandNameMapTable(_rt_scheduler_info* sched, _Ozel_BatchInfo* info);
// One GLSU descriptor per entry of non-zero size (passing over the first `skipped` zero-size
// ones); NULL when n is not above skipped.
_glsuTaskInfo_* ozSetGLSUPreloadInfo(uint32_t n, uint32_t skipped, const uint32_t* dst, const uint32_t* src,
                                     const uint32_t* sizes, const uint32_t* types);

// Copy merging: records each entry, then folds merged copies into their targets. MergeCopy
// checks every group first and refuses with -501, leaving the table whole, a target that is not
// in the table or is merged itself, a member that is not a copy, a GLSU member with HSE use, and
// a group whose descriptors differ from what was recorded. Merged members' events then name
// their target's command information, which owns their descriptors.
void MergeCopyPrepare(_Ozel_BatchInfo* info, uint32_t index, bool will_merge, int32_t merged_to,
                      OzMergeGroups& groups, uint32_t& merged, OzInstanceIndex& ids);
cl_int MergeCopy(_Ozel_BatchInfo* info, uint32_t merged, const std::vector<bool>& bits, const OzMergeGroups& groups,
                 const OzInstanceIndex& ids);
// Appends the descriptors of one command information (a copy or a kernel) to the destination
// lists at their indices, then releases its lists without freeing EDMA descriptors.
void _ozMergePldDmaInfo(_glsuTaskInfo_* glsuTask, char** glsuNames, uint32_t& glsuIndex, uint64_t& glsuOffset,
                        _edmaTaskInfo_* edmaTask, char** edmaNames, uint32_t& edmaIndex, uint16_t type,
                        void* cmd_info);

// Frees the table of a batch that goes on (its table is replaced): the copies keep their
// descriptors, and no event keeps a link into the table.
void ozDropBatchInfo(_Ozel_BatchInfo* info);

// ---- DMA descriptors of a copy command ------------------------------------------------------------
// The main descriptor (GLSU, or EDMA with an HSE wait before it and an HSE wake after it as the
// event's flags ask); allocation failures are fatal checks.
void ozAllocDmaDesc(_rt_cmd_copy_buffer_universal* rec, _rt_event* event);
// Frees the descriptors ozAllocDmaDesc made, for a command no device table took them from (a
// table frees those it holds).
void ozFreeDmaDesc(_rt_cmd_copy_buffer_universal* rec);
