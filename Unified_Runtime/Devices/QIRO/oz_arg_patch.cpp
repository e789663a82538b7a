// Argument patching: before a run, the instance's argument values and TCM addresses go into the
// places finalization recorded (batches) or into the leased pattern binary (patterns).
#include "oz_arg_patch.h"

#include <string.h>

#include <algorithm>
#include <utility>
#include <vector>

#include <CL/cl_ext_zrv.h>

#include "oz_arg_table.h"
#include "oz_memory.h"
#include "rt_batch.h"
#include "rt_debug.h"
#include "rt_mem.h"
#include "rt_os.h"
#include "rt_pattern.h"
#include "zrv_vpu_engine.h"

namespace {

// Matches only arguments a user has set, to an object or to NULL. One still at its recorded value
// is in state RT_BATCH_ARG_DEFAULT and reaches the batch path by a separate test in _ozUpdateArg.
bool _ozIsMemArg(const _rt_batch_arg_info& a) {
  return a.type == RT_BATCH_ARG_TYPE_MEM && (a.state == RT_BATCH_ARG_NULL_MEM || a.state == RT_BATCH_ARG_MEM_SET);
}
bool _ozIsValueArg(const _rt_batch_arg_info& a) {
  return a.type >= 1 && a.type <= 3 && a.state == RT_BATCH_ARG_BYTES_SET;
}

// The result starts at 0 and at most 8 bytes are copied in, so on a little-endian host a narrow
// field reads as a zero-extended number. Only the log line in _ozPatchPlaces uses it.
uint64_t _ozReadPlace(const rt_batch_modify_info::modify_info& p) {
  uint64_t v = 0;
  memcpy(&v, p.field, std::min<uint32_t>(p.field_size, 8));
  return v;
}
// A field narrower than 8 bytes takes the low bytes of v on a little-endian host: a 4-byte field
// given 0x120000000 holds 0x20000000.
void _ozWritePlace(const rt_batch_modify_info::modify_info& p, uint64_t v) {
  memcpy(p.field, &v, std::min<uint32_t>(p.field_size, 8));
}

// Host byte ranges a patch wrote: the stack regions broadcast from them are refreshed.
using OzWritten = std::vector<std::pair<uint64_t, uint64_t>>;  // (address, length)

// Writes value (+ each place's offset unless raw) into every place of a region, with its line.
void _ozPatchPlaces(const char* list, uint32_t index, const rt_batch_modify_info& region, uint64_t value, bool raw,
                    OzWritten& written) {
  const bool log = rtLogEnabled(RT_LOG_MASK_INFO);
  for (const rt_batch_modify_info::modify_info& p : region.places) {
    const uint64_t before = log ? _ozReadPlace(p) : 0;
    // Each place may point into the object at its own offset: value 0x1000 with offset 0x40 is
    // written as 0x1040, while raw writes 0x1000 itself.
    const uint64_t now = raw ? value : value + p.offset;
    _ozWritePlace(p, now);
    // The range recorded must match what _ozWritePlace wrote, because _ozBroadcastStacks finds the
    // stack regions to refresh from these ranges alone.
    written.push_back({reinterpret_cast<uintptr_t>(p.field), std::min<uint32_t>(p.field_size, 8)});
    RT_INFO("Modify Info: %s[%u] update value from (%lu) to (%lu) at %s\n", list, index,
            static_cast<unsigned long>(before), static_cast<unsigned long>(now), p.name.c_str());
  }
}

// The device address a memory argument stands for: 0 for NULL, else the address commands use.
bool _ozMemArgAddress(const _rt_batch_arg_info& a, uint64_t* value) {
  *value = 0;
  // NULL counts as success with address 0, so the caller can tell it from an object whose address
  // cannot be had.
  if (a.state == RT_BATCH_ARG_NULL_MEM) return true;
  _rt_mem* mem = rtMemRecord(static_cast<cl_mem>(a.value));
  uint32_t addr = 0, size = 0;
  if (!mem || _ozMemObjAddress(mem, false, &addr, &size) != CL_SUCCESS) return false;
  *value = addr;
  return true;
}

// The value bytes a run writes: at most the recorded size.
std::vector<uint8_t> _ozValueBytes(const _rt_batch_arg_info& a) {
  // The recorded size can exceed the bytes held; taking the smaller keeps the copy inside a.bytes.
  const size_t n = static_cast<size_t>(std::min<uint64_t>(a.size, a.bytes.size()));
  return std::vector<uint8_t>(a.bytes.begin(), a.bytes.begin() + static_cast<ptrdiff_t>(n));
}

// ---- Batches ----------------------------------------------------------------------------------------
bool _ozPatchBatchArg(_rt_batch* batch, uint32_t id, const _rt_batch_arg_info& a, OzWritten& written) {
  // Works in two steps: decide from the entry's memory of the last run whether anything must
  // change, then write and update that memory. It returns true only after a write, and the early
  // returns leave the entry describing what the tables still hold.
  _rt_batch_buffer_info& bi = batch->buffer_info;
  // Finalization made an entry for every argument it made; an entry made here would name list
  // entry 0 as this argument's and patch another argument's places.
  auto found = bi.arg_modify_info_list.find(id);
  if (found == bi.arg_modify_info_list.end()) return false;
  rt_batch_modify_info& entry = found->second;
  // An argument left at its recorded value needs writing only after another instance's value.
  const bool recorded = a.state == RT_BATCH_ARG_DEFAULT;
  if (a.type == RT_BATCH_ARG_TYPE_MEM) {
    if (entry.places.empty()) return false;
    uint64_t value = entry.begin;  // the recorded object's address
    if (!recorded && !_ozMemArgAddress(a, &value)) {
      RT_ERROR_AS("_ozUpdateArg", "arg_id(%u) memory object has no device address\n", id);
      return false;
    }
    // Once flag is set, the last written value decides; before that, the recorded address is still
    // in place. Say 0x1000 was recorded and one instance writes 0x2000: a later instance left at
    // its default compares 0x1000 with 0x2000 and writes 0x1000 back, and its next run finds them
    // equal and writes nothing.
    if (entry.flag ? value == entry.last_value : recorded) return false;
    // NULL is written as 0 everywhere: an offset would make it look like a valid address.
    _ozPatchPlaces("arg_modify_info_list", id, entry, value, a.state == RT_BATCH_ARG_NULL_MEM, written);
    entry.flag = 1;
    entry.last_value = value;
    return true;
  }
  if (recorded && !entry.flag) return false;
  // recorded_bytes is filled by the first patch below, the same one that sets flag, so it is there
  // whenever a recorded value has to be restored.
  std::vector<uint8_t> bytes = recorded ? entry.recorded_bytes : _ozValueBytes(a);
  if (entry.flag && bytes == entry.last_bytes) return false;
  // Type 1 values lie in an argument table, perhaps in several pieces listed by the table writer.
  // The other value types go into a single field of a DMA record.
  if (a.type == 1) {
    if (entry.argument_info_index >= bi.argument_info_list.size()) return false;
    const rt_argument_info& info = bi.argument_info_list[entry.argument_info_index];
    if (info.copies.empty()) return false;
    // dst_offset counts from the host base of the argument table ring, not from the start of one
    // kernel's table.
    auto at = [&info](const rt_argument_info::copy_info& c) {
      return reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(info.base + c.dst_offset));
    };
    // The recorded value must be saved before the loop below overwrites it. It is put together
    // again from its pieces by value offset; bytes that no piece covers stay 0.
    if (!entry.flag) {
      entry.recorded_bytes.assign(static_cast<size_t>(a.size), 0);
      for (const rt_argument_info::copy_info& c : info.copies)
        if (c.value_offset < a.size)
          memcpy(entry.recorded_bytes.data() + c.value_offset, at(c),
                 static_cast<size_t>(std::min<uint64_t>(c.size, a.size - c.value_offset)));
    }
    for (const rt_argument_info::copy_info& c : info.copies) {
      // Pieces past the bytes held are left as recorded.
      if (c.value_offset >= bytes.size()) continue;
      // The last piece may be cut short: a 4-byte piece at value offset 4 of a 6-byte value copies
      // 2 bytes.
      const uint64_t n = std::min<uint64_t>(c.size, bytes.size() - c.value_offset);
      memcpy(at(c), bytes.data() + c.value_offset, static_cast<size_t>(n));
      // A piece can lie in the stack region, as structure copies do, and then private memory holds
      // a copy of it that must be broadcast again.
      written.push_back({info.base + c.dst_offset, n});
    }
    RT_INFO("Modify Info: argument_info_list[arg_modify_info_list[%u].argument_info_index] update user value\n", id);
  } else {
    if (entry.dma_info_index >= bi.dma_info_list.size()) return false;
    const rt_dma_info& d = bi.dma_info_list[entry.dma_info_index];
    auto* field = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(d.address));
    // As for tables, the first patch keeps the whole recorded field so that a later default
    // instance can get it back.
    if (!entry.flag) entry.recorded_bytes.assign(field, field + d.value_size);
    const uint64_t n = std::min<uint64_t>(d.value_size, bytes.size());
    memcpy(field, bytes.data(), static_cast<size_t>(n));
    RT_INFO("Modify Info: dma_info_list[arg_modify_info_list[%u].dma_info_index] update user value\n", id);
  }
  // Set only now that the bytes are written; setting it earlier would make the next run compare
  // with a value that never reached the table.
  entry.flag = 1;
  entry.last_bytes = std::move(bytes);
  entry.last_value = reinterpret_cast<uintptr_t>(a.value);
  return true;
}

// The map is keyed by position in tcm_info_list. All buffers are visited, not only the mapped
// ones, since one without a map entry may have to return to its recorded address.
bool _ozPatchBatchTcm(_rt_batch* batch, const std::map<uint32_t, uint64_t>& tcm_map, OzWritten& written) {
  _rt_batch_buffer_info& bi = batch->buffer_info;
  bool changed = false;
  for (uint32_t i = 0; i < bi.tcm_info_list.size(); ++i) {
    rt_tcm_info& t = bi.tcm_info_list[i];
    auto it = tcm_map.find(i);
    // Without a map entry the recorded address t.pa is wanted, which undoes an address left by
    // another instance.
    const uint64_t addr = it != tcm_map.end() ? it->second : t.pa;
    if (addr == t.last_patched) continue;
    if (i < bi.tcm_modify_info_list.size()) _ozPatchPlaces("tcm_modify_info_list", i, bi.tcm_modify_info_list[i], addr, false, written);
    t.last_patched = addr;
    changed = true;
  }
  return changed;
}

// The argument tables' stack regions that hold a rewritten byte go again into private memory,
// in list order; the others still hold what was broadcast from them.
void _ozBroadcastStacks(_rt_batch* batch, const OzWritten& written) {
  _rt_batch_buffer_info& bi = batch->buffer_info;
  const _BufDupInfo& dup = bi.buf_dup_info;
  if (dup.dup_list.empty()) return;
  std::vector<uint32_t>& order = bi.dup_by_source;
  // The sorted order is kept in the batch between runs and rebuilt only when the number of regions
  // changes, so the source offsets of existing regions must not change once it is built.
  if (order.size() != dup.dup_list.size()) {
    order.resize(dup.dup_list.size());
    for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&dup](uint32_t x, uint32_t y) {
      return dup.dup_list[x].src_offset < dup.dup_list[y].src_offset;
    });
  }
  uint64_t longest = 0;
  for (const _BufDupInfo::_DupCopyInfo& d : dup.dup_list) longest = std::max(longest, d.size);
  std::vector<uint32_t> hit;
  for (const auto& w : written) {
    if (w.second == 0 || w.first < dup.arg_tbl_rb_addr_info) continue;
    // Both ends become offsets from the argument table base, the unit src_offset uses.
    const uint64_t lo = w.first - dup.arg_tbl_rb_addr_info, hi = lo + w.second;  // [lo, hi)
    // Regions starting before hi; those starting more than the longest region before lo end
    // before it.
    auto it = std::lower_bound(order.begin(), order.end(), hi,
                               [&dup](uint32_t i, uint64_t v) { return dup.dup_list[i].src_offset < v; });
    // Walks back from the first region that starts at or after hi. Take regions [0, 64), [100,
    // 120) and [200, 210) and a write to [110, 114): the walk begins below 200, hits the region at
    // 100 because 120 > 110, and stops at 0 because 0 + 64 <= 110.
    while (it != order.begin()) {
      --it;
      const _BufDupInfo::_DupCopyInfo& d = dup.dup_list[*it];
      if (d.src_offset + longest <= lo) break;
      if (d.src_offset + d.size > lo) hit.push_back(*it);
    }
  }
  // Several writes can touch one region. Sorting the indices and dropping repeats broadcasts each
  // region once and restores list order, which the search by offset lost.
  std::sort(hit.begin(), hit.end());
  hit.erase(std::unique(hit.begin(), hit.end()), hit.end());
  for (uint32_t i : hit) {
    const _BufDupInfo::_DupCopyInfo& d = dup.dup_list[i];
    const uint64_t dst = dup.pmem_rb_addr_info + d.dst_offset;
    const uint64_t src = dup.arg_tbl_rb_addr_info + d.src_offset;
    ozCopyArgToStack(reinterpret_cast<void*>(static_cast<uintptr_t>(dst)),
                     reinterpret_cast<const void*>(static_cast<uintptr_t>(src)), d.size);
    RT_INFO("Modify Info: update pmem_rb_addr_info(address=0x%lx) dup(size=%zu) 64 times form "
            "arg_tbl_rb_addr_info(0x%lx)\n",
            static_cast<unsigned long>(dst), static_cast<size_t>(d.size), static_cast<unsigned long>(src));
  }
}

// ---- Patterns ---------------------------------------------------------------------------------------
void _ozPatternSetFail(uint32_t id) { RT_ERROR_AS("_ozUpdateArg", "pattern set arg_id(%u) info fail\n", id); }

// Hands the value to the pattern player, which places it in the binary. A failure is logged and
// not returned, so the remaining arguments are still tried.
void _ozPatchPatternArg(_PatternBin* binary, uint32_t id, const _rt_batch_arg_info& a) {
  int rc = 0;
  if (_ozIsMemArg(a)) {
    _rt_mem* mem = a.state == RT_BATCH_ARG_MEM_SET ? rtMemRecord(static_cast<cl_mem>(a.value)) : nullptr;
    // The engine object covers the whole allocation and carries no origin, so a sub-buffer
    // starting elsewhere would silently become its parent's start.
    if (mem && mem->parent && mem->origin != 0) {
      RT_ERROR_AS("_ozUpdateArg", "arg_id(%u) sub-buffer at origin %zu cannot be given to a pattern\n", id, mem->origin);
      return;
    }
    const ikusys_mem* em = a.state == RT_BATCH_ARG_MEM_SET ? ozMemArgEngineMem(static_cast<cl_mem>(a.value)) : nullptr;
    static const uint8_t kNone[8] = {0};
    rc = em ? g_patternPlayer->SetPatternInfo(binary, id, sizeof(ikusys_mem), em)
            : g_patternPlayer->SetPatternInfo(binary, id, sizeof kNone, kNone);
  } else {
    rc = g_patternPlayer->SetPatternInfo(binary, id, static_cast<size_t>(a.size), a.value);
  }
  if (rc != 0) _ozPatternSetFail(id);
}

void _ozPatchPatternTcm(_rt_pattern* pattern, _PatternBin* binary, const std::map<uint32_t, uint64_t>& tcm_map) {
  for (const auto& e : tcm_map) {
    if (e.first >= pattern->tcm_info_list.size()) {
      RT_ERROR_AS("_ozUpdateArg", "TCM map index %u is outside the pattern's %zu TCM buffers\n", e.first,
                  pattern->tcm_info_list.size());
      // One bad index skips only its own entry; the rest of the map is still applied.
      continue;
    }
    const uint32_t id = pattern->tcm_info_list[e.first].id;
    // SetTCMInfo is given a 4-byte value here, so only the low 32 bits of the mapped address reach
    // the binary.
    const uint32_t low = static_cast<uint32_t>(e.second);
    if (g_patternManager->SetTCMInfo(binary, id, sizeof low, &low) != 0) _ozPatternSetFail(id);
  }
}

}  // namespace

const ikusys_mem* ozMemArgEngineMem(cl_mem memobj) {
  _rt_mem* mem = rtMemRecord(memobj);
  // The lock keeps flags, state and device memory pointer consistent with each other while one is
  // chosen. No reference is taken, so the caller must keep the memory object alive while it uses
  // the result.
  if (!mem || RT_MUTEX_LOCK(&mem->mutex) != 0) return nullptr;
  const OzDevMem* dm = nullptr;
  if (mem->flags & CL_MEM_USE_HOST_PTR)
    dm = mem->shadow_dev_mem;
  else if (!(mem->flags & CL_MEM_ALLOC_ON_IKU_TCM_ZRV) && mem->dev_state == RT_MEM_DEV_READY)
    dm = static_cast<const OzDevMem*>(mem->dev_mem);
  RT_MUTEX_UNLOCK(&mem->mutex);
  return dm ? static_cast<const ikusys_mem*>(dm->engine_mem) : nullptr;
}

// Applies the same sub-buffer test as _ozPatchPatternArg but returns an error code, where the
// patch step can only log. A sub-buffer at origin 0 passes, since it starts where its parent does.
cl_int _ozCheckPatternArgMem(const rt_batch_arg_map& args) {
  for (const auto& e : args) {
    const _rt_batch_arg_info& a = e.second;
    if (a.type != RT_BATCH_ARG_TYPE_MEM || a.state != RT_BATCH_ARG_MEM_SET) continue;
    _rt_mem* mem = rtMemRecord(static_cast<cl_mem>(a.value));
    if (mem && mem->parent && mem->origin != 0)
      return RT_FAIL(CL_INVALID_MEM_OBJECT,
                     "pattern arg(id=%u, name=%s) is a sub-buffer at origin %zu: a pattern takes whole buffers\n",
                     e.first, a.name.c_str(), mem->origin);
  }
  return CL_SUCCESS;
}

// Arguments are written first, then TCM addresses, and the stack regions are broadcast last, once
// for all writes. For a pattern there is no comparison with earlier values: whatever is set is
// sent again and reported as a change.
bool _ozUpdateArg(rt_batch_arg_map& args, std::map<uint32_t, uint64_t>& tcm_map, uint32_t cmd_type, _rt_batch* batch,
                  _rt_pattern* pattern, _PatternBin* binary) {
  const bool is_batch = cmd_type == CL_COMMAND_BATCH_ZRV && batch;
  const bool is_pattern = cmd_type == CL_COMMAND_PATTERN_ZRV && pattern;
  bool changed = false;
  OzWritten written;
  for (const auto& e : args) {
    const _rt_batch_arg_info& a = e.second;
    const bool set = _ozIsMemArg(a) || _ozIsValueArg(a);
    // A batch's recorded value may have been overwritten by another instance's run.
    const bool recorded = a.state == RT_BATCH_ARG_DEFAULT && a.type <= 3;
    if (!set && !(is_batch && recorded)) continue;
    if (is_batch) {
      // The call stands left of the || on purpose: with changed first, short-circuiting would skip
      // every argument after the first one that changed.
      changed = _ozPatchBatchArg(batch, e.first, a, written) || changed;
    } else if (is_pattern) {
      _ozPatchPatternArg(binary, e.first, a);
      changed = true;
    } else {
      RT_ERROR("error cmd_type\n");
    }
  }
  // Runs even with an empty map, because buffers may need their recorded addresses back.
  if (is_batch) changed = _ozPatchBatchTcm(batch, tcm_map, written) || changed;
  if (is_pattern) {
    _ozPatchPatternTcm(pattern, binary, tcm_map);
    if (!tcm_map.empty()) changed = true;
  }
  // The broadcast reads the argument tables, so it has to follow both argument and TCM writes;
  // done earlier, it would copy old bytes into private memory.
  if (is_batch && changed) {
    _ozBroadcastStacks(batch, written);
    batch->pattern_bin_stale = 1;
  }
  return changed;
}
