// Modify information: the walk over a finalized batch's device command table that records where
// each movable address lies, and the DMA values the engine lets a run change.
#include "oz_modify_info.h"

#include <string.h>

#include <algorithm>
#include <vector>

#include "oz_dma_desc.h"
#include "oz_hal.h"
#include "rt_batch.h"
#include "rt_config.h"
#include "rt_debug.h"
#include "zrv_vpu_engine.h"

namespace {

// One of the three region lists, searchable by value. A list whose regions do not overlap (the
// usual case: blocks of one ring, distinct objects, TCM placed by a bump allocator) is searched
// by binary search; one with overlaps keeps the first-match scan in list order.
struct OzRegionList {
  // A half-open range [begin, end) that points back at its region in the batch's lists, so those
  // lists must not grow or shrink while an entry is in use.
  struct Entry {
    uint64_t begin, end;
    rt_batch_modify_info* region;
    uint32_t a, b;  // the region's indices for the log line
  };
  std::vector<Entry> entries;  // list order
  std::vector<Entry> sorted;   // by begin, when disjoint
  bool disjoint = true;

  // Empty regions are left out: they can contain no value, and the neighbour test in seal relies
  // on each entry having begin < end.
  void add(rt_batch_modify_info& r, uint32_t a, uint32_t b) {
    if (r.begin < r.end) entries.push_back({r.begin, r.end, &r, a, b});
  }
  // Runs after the last add and before the first find, because the binary search sees only what
  // was copied into sorted here.
  void seal() {
    sorted = entries;
    std::sort(sorted.begin(), sorted.end(), [](const Entry& x, const Entry& y) { return x.begin < y.begin; });
    // Comparing neighbours is enough once the entries are sorted by begin. Regions that merely
    // touch stay disjoint: for [0,16) and [16,32) the test is 16 >= 16. For [0,32) and [16,48) it
    // is 16 >= 32, which fails and leaves find on the list-order scan.
    for (size_t i = 1; i < sorted.size() && disjoint; ++i) disjoint = sorted[i].begin >= sorted[i - 1].end;
    if (!disjoint) sorted.clear();
  }
  const Entry* find(uint64_t v) const {
    if (!disjoint) {
      for (const Entry& e : entries)
        if (v >= e.begin && v < e.end) return &e;
      return nullptr;
    }
    // upper_bound yields the first region that starts after v, so only the one before it can hold
    // v. With [0x1000,0x1100) and [0x2000,0x2100), both 0x10F0 and 0x1200 step back to the first
    // region; 0x10F0 lies below its end and matches, 0x1200 does not.
    auto it = std::upper_bound(sorted.begin(), sorted.end(), v, [](uint64_t x, const Entry& e) { return x < e.begin; });
    if (it == sorted.begin()) return nullptr;
    --it;
    return v < it->end ? &*it : nullptr;
  }
};

// The owner ties the index to one buffer info, so that a lookup for another batch's info is not
// answered from these regions.
struct OzRegionIndex {
  const _rt_batch_buffer_info* owner = nullptr;
  OzRegionList ring, arg, tcm;
};

// The index of the batch walk running on this thread (the walk runs under the global API mutex,
// but keeping it per thread leaves other threads' direct calls on the plain scan).
thread_local const OzRegionIndex* t_index = nullptr;

// Builds the index for one buffer info and publishes it to this thread for the lifetime of the
// object. Recording places meanwhile is fine, since that grows a region's own places and does not
// move the region. Copying is deleted because t_index holds the address of index_.
class OzRegionIndexScope {
 public:
  explicit OzRegionIndexScope(_rt_batch_buffer_info& info) {
    index_.owner = &info;
    // Entries go in by the same nesting as the plain scan in ozUpdateModifyInfo, so a list with
    // overlaps gives the same first match either way.
    for (uint32_t u = 0; u < info.ring_buffer_modify_info_list.size(); ++u)
      for (uint32_t b = 0; b < info.ring_buffer_modify_info_list[u].size(); ++b)
        index_.ring.add(info.ring_buffer_modify_info_list[u][b], u, b);
    for (auto& e : info.arg_modify_info_list) index_.arg.add(e.second, e.first, 0);
    for (uint32_t t = 0; t < info.tcm_modify_info_list.size(); ++t) index_.tcm.add(info.tcm_modify_info_list[t], t, 0);
    index_.ring.seal();
    index_.arg.seal();
    index_.tcm.seal();
    // The previous index is put back by the destructor, so a nested scope does not leave the outer
    // one without its index.
    prev_ = t_index;
    t_index = &index_;
  }
  ~OzRegionIndexScope() { t_index = prev_; }
  OzRegionIndexScope(const OzRegionIndexScope&) = delete;
  OzRegionIndexScope& operator=(const OzRegionIndexScope&) = delete;

 private:
  OzRegionIndex index_;
  const OzRegionIndex* prev_ = nullptr;
};

// Copying into a zeroed 64-bit value zero-extends a 4-byte field on a little-endian host and puts
// no alignment demand on the field. The cap of 8 keeps the copy inside v.
uint64_t _ozFieldValue(const void* field, uint32_t size) {
  uint64_t v = 0;
  memcpy(&v, field, size < 8 ? size : 8);
  return v;
}

// The list numbers 0, 1 and 2 must stay in step with the array order and the offer calls in
// ozUpdateModifyInfo; 3 stands for no match.
void _ozFoundLine(int list, const std::string& path, uint32_t a, uint32_t b) {
  switch (list) {
    case 0: RT_INFO("Modify Info: %s is at ring_buffer_modify_info_list[%u][%u]\n", path.c_str(), a, b); break;
    case 1: RT_INFO("Modify Info: %s is at arg_modify_info_list[%u]\n", path.c_str(), a); break;
    case 2: RT_INFO("Modify Info: %s is at tcm_modify_info_list[%u]\n", path.c_str(), a); break;
    default: RT_INFO("Modify Info: %s is not at any modify_info_list\n", path.c_str()); break;
  }
}

// With paths false no text is joined, which spares the walk a string per field when nothing would
// log it.
std::string _ozPath(bool paths, const std::string& path, const char* suffix) {
  return paths ? path + suffix : std::string();
}
std::string _ozPath(bool paths, const std::string& path, const char* before, uint32_t n, const char* after) {
  return paths ? path + before + std::to_string(n) + after : std::string();
}

// The part of a descriptor list name after its first ':' (an unfilled name is "").
const char* _ozUpdateName(const _Ozel_PldDmaInfo& pld, uint32_t n) {
  // Without a names array, or for an index past the list, the name falls back to "". A name with
  // no colon is returned whole, and "a:b:c" gives "b:c".
  char** names = ozPldNames(&pld);
  const char* name = names && n < ozPldNum(&pld) && names[n] ? names[n] : "";
  const char* colon = strchr(name, ':');
  return colon ? colon + 1 : name;
}

// The engine's update entries of one descriptor as DMA values of the batch. An entry that reaches
// past its descriptor would let a run write outside it: it is dropped.
void _ozAddEngineUpdates(const char* func, uint8_t* desc, uint32_t desc_size, const char* name, uint32_t kind,
                         uint32_t dma_kind, _rt_batch_buffer_info& info) {
  std::vector<TaskUpdateInfo> updates;
  // A missing or failing engine costs only this descriptor's DMA values; the caller carries on
  // with the next descriptor.
  if (!masterEngine || !masterEngine->getTaskUpdateInfo(desc, name, kind, updates)) {
    RT_ERROR_AS(func, "masterEngine fail to getTaskUpdateInfo.\n");
    (void)ozEngineFailCode(func, masterEngine);
    return;
  }
  for (const TaskUpdateInfo& u : updates) {
    // The sum is formed in 64 bits so that a large offset cannot wrap past the check: 0xFFFFFFFC +
    // 8 is 0x100000004 here, but would be 4 in 32 bits. An entry ending exactly at the
    // descriptor's end is accepted.
    if (uint64_t{u.offset} + u.values[0] > desc_size) {
      RT_ERROR_AS(func, "update entry %s of %u bytes at offset %u lies outside the %u-byte descriptor\n",
                  u.name.c_str(), u.values[0], u.offset, desc_size);
      continue;
    }
    rt_dma_info d;
    // This is the host address inside the descriptor itself, so the descriptor must stay in place
    // for as long as the DMA value list is used.
    d.address = reinterpret_cast<uintptr_t>(desc + u.offset);
    d.name = u.name;
    d.value_size = u.values[0];
    d.region_base = u.values[1];
    d.region_length = u.values[2];
    d.type = dma_kind;
    d.arg_id = 0;
    info.dma_info_list.push_back(std::move(d));
  }
}

// Two separate numberings: the kDmaInfo values are stored as the type of a recorded entry, while
// the kUpdateKind values are what the engine is asked with. They are not interchangeable.
constexpr uint32_t kDmaInfoEdma = 2;
constexpr uint32_t kDmaInfoGlsu = 3;
constexpr uint32_t kUpdateKindGlsu = 0;
constexpr uint32_t kUpdateKindEdma = 1;

// Asked only after ozEdmaModifyBuilder has found no builder. For these types the descriptor's
// address fields are not matched against the regions; only the engine's update entries are taken.
bool _ozEngineUpdatedEdmaType(uint32_t type) {
  return type == oz_edma::kTypeHseWake || type == oz_edma::kTypeHseWait || (type >= 30 && type <= 33);
}

}  // namespace

namespace oz_hal {
namespace GetBatchInfo {

bool CheckAndUpdateModifyInfo(const std::string& path, void* field, uint32_t size, uint64_t value,
                              rt_batch_modify_info& region) {
  // The end is exclusive. For a region [0x1000,0x1100) the value 0x1040 is recorded with offset
  // 0x40, while 0x1100 is refused and may still match a later region.
  if (value < region.begin || value >= region.end) return false;
  rt_batch_modify_info::modify_info m;
  if (rtLogEnabled(RT_LOG_MASK_INFO)) m.name = path;
  m.field = field;
  m.field_size = size;
  m.offset = value - region.begin;
  // Appends without looking for duplicates, so a field offered twice is recorded twice.
  region.places.push_back(std::move(m));
  return true;
}

void RingBuffer(const std::string& path, _BufDupInfo& dup, _rt_batch_buffer_info& info) {
  if (dup.replace_list.empty()) return;
  // The words must lie in the argument-table blocks the batch holds: the entries are offsets from
  // that ring's base.
  const rt_ring_buffer_usage_info* table = nullptr;
  for (const rt_ring_buffer_usage_info& u : info.ring_buffer_usage_info)
    if (u.base == dup.arg_tbl_rb_ptr) table = &u;
  const bool paths = rtLogEnabled(RT_LOG_MASK_INFO);
  // When no usage entry has the argument table's base, table stays null and every offset is
  // reported and skipped.
  for (uint32_t n = 0; n < dup.replace_list.size(); ++n) {
    const uint64_t off = dup.replace_list[n];
    bool inside = false;
    // The whole 4-byte word must lie in a single block, given as start and length. For a block
    // (0x100, 0x40) offset 0x13C passes, as it ends at 0x140, and 0x13D does not. A word that
    // straddles two blocks is refused.
    for (size_t k = 0; table && k < table->blocks.size() && !inside; ++k)
      inside = off >= table->blocks[k].first && off + 4 <= table->blocks[k].first + table->blocks[k].second;
    if (!inside) {
      RT_ERROR_AS("RingBuffer", "replace_list[%u] offset 0x%lx lies outside the Argument_Tbl blocks\n", n,
                  static_cast<unsigned long>(off));
      continue;
    }
    void* field = reinterpret_cast<void*>(static_cast<uintptr_t>(dup.arg_tbl_rb_ptr + off));
    ozUpdateModifyInfo(_ozPath(paths, path, ".arg_tbl_rb_addr_info.offsets[", n, "]"), field, 4, info);
  }
}

// Offers the record's own memory addresses as 4-byte fields at their layout offsets, then walks
// both of its descriptor lists.
void OzelKnlInfo(const std::string& path, _Ozel_KnlInfo* knl, _rt_batch_buffer_info& info) {
  namespace K = oz_tab::knl;
  const bool paths = rtLogEnabled(RT_LOG_MASK_INFO);
  auto offer = [&](const std::string& p, const OzDescField& f) { ozUpdateModifyInfo(p, knl->bytes + f.offset, 4, info); };
  offer(_ozPath(paths, path, "->knl_inst_mem"), K::knl_inst_mem);
  // The record holds two sets whatever the key says.
  const uint32_t sets = std::min(rtCfgU32(CFG_KEY_TH_NUMBER), oz_tab::kSets);
  // A key of 1 offers set 0 only; a key of 5 still stops after sets 0 and 1.
  for (uint32_t j = 0; j < sets; ++j) {
    offer(_ozPath(paths, path, "->arg_tbls_mem[", j, "]"), K::arg_tbls_mem[j]);
    offer(_ozPath(paths, path, "->private_mems[", j, "]"), K::private_mems[j]);
    offer(_ozPath(paths, path, "->local_mems[", j, "]"), K::local_mems[j]);
    offer(_ozPath(paths, path, "->cq40_stack_mems[", j, "]"), K::cq40_stack_mems[j]);
  }
  offer(_ozPath(paths, path, "->const_pools_mem"), K::const_pools_mem);
  OzelPldDmaInfoEDMA(_ozPath(paths, path, "->pld_edma"), *knl->pldEdma(), info);
  OzelPldDmaInfoGLSU(_ozPath(paths, path, "->pld_glsu"), *knl->pldGlsu(), info);
}

void OzelCmdInfo(const std::string& path, _Ozel_CmdInfo* cmd, _rt_batch_buffer_info& info) {
  const bool paths = rtLogEnabled(RT_LOG_MASK_INFO);
  OzelPldDmaInfoEDMA(_ozPath(paths, path, "->pld_edma"), *cmd->pldEdma(), info);
  OzelPldDmaInfoGLSU(_ozPath(paths, path, "->pld_glsu"), *cmd->pldGlsu(), info);
}

void OzelPldDmaInfoEDMA(const std::string& path, _Ozel_PldDmaInfo& pld, _rt_batch_buffer_info& info) {
  auto* task = static_cast<_edmaTaskInfo_*>(ozPldTask(&pld));
  if (!task || ozEdmaTaskNum(task) == 0) return;
  edmaUnifyInfo** descs = ozEdmaTaskDescs(task);
  if (!descs) return;
  const bool paths = rtLogEnabled(RT_LOG_MASK_INFO);
  const uint32_t n_descs = ozEdmaTaskNum(task);
  for (uint32_t n = 0; n < n_descs; ++n) {
    edmaUnifyInfo* d = descs[n];
    // Empty slots are skipped without renumbering, so n remains the right index for both the path
    // and the update name.
    if (!d) continue;
    const uint32_t type = static_cast<uint32_t>(ozDescGet(d->bytes, oz_edma::desc_type));
    // A type with a builder has its address fields matched against the regions, and an
    // engine-updated type yields DMA values instead. Any other type is logged and the loop goes
    // on.
    if (OzEdmaModifyBuilder build = ozEdmaModifyBuilder(type)) {
      build(_ozPath(paths, path, ".dma_task_info[0]->edma_info[", n, "]"), d, info);
    } else if (_ozEngineUpdatedEdmaType(type)) {
      _ozAddEngineUpdates("OzelPldDmaInfoEDMA", d->bytes, oz_edma::kSize, _ozUpdateName(pld, n), kUpdateKindEdma,
                          kDmaInfoEdma, info);
    } else {
      RT_ERROR_AS("ozBranchUpdateEDMAModifyInfo", "error edma desc type\n");
    }
  }
}

void OzelPldDmaInfoGLSU(const std::string& path, _Ozel_PldDmaInfo& pld, _rt_batch_buffer_info& info) {
  auto* task = static_cast<_glsuTaskInfo_*>(ozPldTask(&pld));
  if (!task || ozGlsuTaskNum(task) == 0) return;
  GLSUDesc* descs = ozGlsuTaskDescs(task);
  if (!descs) return;
  const bool paths = rtLogEnabled(RT_LOG_MASK_INFO);
  const uint32_t n_descs = ozGlsuTaskNum(task);
  for (uint32_t n = 0; n < n_descs; ++n) {
    GLSUDesc& d = descs[n];
    // Unlike EDMA, each descriptor here goes both ways: its two addresses are offered to the
    // regions and the engine is also asked for its update entries.
    ozUpdateModifyInfo(_ozPath(paths, path, ".dma_task_info[0]->pst_desc_info[", n, "].srcAddr"),
                       d.bytes + oz_glsu::src_addr.offset, 4, info);
    ozUpdateModifyInfo(_ozPath(paths, path, ".dma_task_info[0]->pst_desc_info[", n, "].dstAddr"),
                       d.bytes + oz_glsu::dst_addr.offset, 4, info);
    _ozAddEngineUpdates("OzelPldDmaInfoGLSU", d.bytes, oz_glsu::kSize, _ozUpdateName(pld, n), kUpdateKindGlsu,
                        kDmaInfoGlsu, info);
  }
}

}  // namespace GetBatchInfo
}  // namespace oz_hal

void ozUpdateModifyInfo(const std::string& path, void* field, uint32_t size, _rt_batch_buffer_info& info) {
  if (!field || size == 0) return;
  const uint64_t v = _ozFieldValue(field, size);
  // The index is used only for the info it was built from. Both routes try ring, argument and TCM
  // regions in that order and stop at the first hit, so a field is recorded in one region at most.
  if (t_index && t_index->owner == &info) {
    const OzRegionList* lists[3] = {&t_index->ring, &t_index->arg, &t_index->tcm};
    for (int l = 0; l < 3; ++l) {
      if (const OzRegionList::Entry* e = lists[l]->find(v)) {
        // The result needs no check, because find has already established that v lies in the
        // region.
        oz_hal::GetBatchInfo::CheckAndUpdateModifyInfo(path, field, size, v, *e->region);
        _ozFoundLine(l, path, e->a, e->b);
        return;
      }
    }
    // A value outside every region is left unrecorded, so no region's move will touch the field.
    _ozFoundLine(3, path, 0, 0);
    return;
  }
  // Outside a batch walk: the lists in first-match order.
  auto offer = [&](int list, rt_batch_modify_info& r, uint32_t a, uint32_t b) {
    if (!oz_hal::GetBatchInfo::CheckAndUpdateModifyInfo(path, field, size, v, r)) return false;
    _ozFoundLine(list, path, a, b);
    return true;
  };
  for (uint32_t u = 0; u < info.ring_buffer_modify_info_list.size(); ++u)
    for (uint32_t b = 0; b < info.ring_buffer_modify_info_list[u].size(); ++b)
      if (offer(0, info.ring_buffer_modify_info_list[u][b], u, b)) return;
  for (auto& e : info.arg_modify_info_list)
    if (offer(1, e.second, e.first, 0)) return;
  for (uint32_t t = 0; t < info.tcm_modify_info_list.size(); ++t)
    if (offer(2, info.tcm_modify_info_list[t], t, 0)) return;
  _ozFoundLine(3, path, 0, 0);
}

void ozUpdateBatchModifyInfo(_rt_batch* batch) {
  if (!batch) return;
  _rt_batch_buffer_info& info = batch->buffer_info;
  // The modify lists must already hold their regions, since the index is a snapshot taken here.
  // Nothing in this walk clears earlier places or DMA values, so a second call would append them
  // again.
  OzRegionIndexScope index(info);
  const bool paths = rtLogEnabled(RT_LOG_MASK_INFO);
  // Done ahead of the table checks, so the argument-table words are recorded even for a batch
  // without a command table.
  oz_hal::GetBatchInfo::RingBuffer(paths ? "ptn_info" : "", info.buf_dup_info, info);
  _Ozel_BatchInfo* table = batch->batch_info.get();
  if (!table) return;
  const uint32_t n = table->cmdNum();
  uint16_t* types = table->cmdTypes();
  void** infos = table->cmdInfos();
  if (!types || !infos) return;
  auto cmd_path = [paths](uint32_t i, const char* type) {
    return paths ? "ozelBatchInfo->cmd_infos[" + std::to_string(i) + "](" + type + ")" : std::string();
  };
  for (uint32_t i = 0; i < n; ++i) {
    // Only known types are skipped for a null record; an unknown type still reaches the default
    // case and is logged.
    if (!infos[i] && (types[i] == oz_tab::kCmdDummy || types[i] == oz_tab::kCmdCopy || types[i] == oz_tab::kCmdKernel))
      continue;
    switch (types[i]) {
      case oz_tab::kCmdDummy:
        oz_hal::GetBatchInfo::OzelCmdInfo(cmd_path(i, "CL_COMMAND_DUMMY_ZRV"), static_cast<_Ozel_CmdInfo*>(infos[i]),
                                          info);
        break;
      case oz_tab::kCmdCopy:
        oz_hal::GetBatchInfo::OzelCmdInfo(cmd_path(i, "CL_COMMAND_COPY_BUFFER"), static_cast<_Ozel_CmdInfo*>(infos[i]),
                                          info);
        break;
      case oz_tab::kCmdKernel:
        oz_hal::GetBatchInfo::OzelKnlInfo(cmd_path(i, "CL_COMMAND_NDRANGE_KERNEL"),
                                          static_cast<_Ozel_KnlInfo*>(infos[i]), info);
        break;
      default:
        RT_ERROR("error cmd type\n");
        break;
    }
  }
}
