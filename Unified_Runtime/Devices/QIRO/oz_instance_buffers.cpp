// Ring-buffer copies of one instance, and the run's memory described to the pattern library.
#include "oz_instance_buffers.h"

#include <string.h>

#include <algorithm>
#include <vector>

#include "oz_hal.h"
#include "oz_memory.h"
#include "oz_ringbuf.h"
#include "oz_runtime.h"
#include "rt_batch.h"
#include "rt_debug.h"
#include "rt_enqueue.h"
#include "rt_handle.h"
#include "rt_mem.h"
#include "rt_os.h"
#include "zrv_vpu_engine.h"

namespace {

OzRingBuf* _ozRing(uint32_t slot) { return pCLGbl ? pCLGbl->ring_buf[slot] : nullptr; }

// Argument tables and private memory are per run; constant pools and local memory are shared.
bool _ozIsCopiedRing(const OzRingBuf* rb) {
  return rb && (rb == _ozRing(OZ_RING_ARGUMENT_TBL) || rb == _ozRing(OZ_RING_PRIVATE_MEMORY));
}

cl_int _ozRingShortCode(const OzRingBuf* rb) {
  if (rb == _ozRing(OZ_RING_ARGUMENT_TBL)) return CL_OUT_OF_ARGTBL_RING_BUFFER_RESOURCES_ZRV;
  if (rb == _ozRing(OZ_RING_PRIVATE_MEMORY)) return CL_OUT_OF_PRIVATE_RING_BUFFER_RESOURCES_ZRV;
  return CL_OUT_OF_RESOURCES;
}

uint64_t _ozReadField(const void* field, uint32_t size) {
  uint64_t v = 0;
  memcpy(&v, field, size < 8 ? size : 8);
  return v;
}

bool _ozInBlock(uint64_t at, uint64_t offset, uint64_t length) { return at >= offset && at - offset < length; }

struct _OzMovedBlock {
  uint64_t offset;
  uint64_t length;
  uint64_t delta;
};

// The host address of a memory argument's device memory as the pattern library knows it; 0 when
// it has none (not prepared, or TCM, which has no host mapping).
uint64_t _ozArgHostAddress(cl_mem memobj) {
  _rt_mem* mem = rtMemRecord(memobj);
  if (!mem || RT_MUTEX_LOCK(&mem->mutex) != 0) return 0;
  uint64_t va = 0;
  if (mem->flags & CL_MEM_USE_HOST_PTR) {
    va = mem->shadow_dev_mem ? ozDevMemGetVa(mem->shadow_dev_mem) : 0;
  } else if (!(mem->flags & CL_MEM_ALLOC_ON_IKU_TCM_ZRV) && mem->dev_state == RT_MEM_DEV_READY && mem->dev_mem) {
    va = ozDevMemGetVa(static_cast<OzDevMem*>(mem->dev_mem));
  }
  if (va && mem->parent) va += mem->origin;
  RT_MUTEX_UNLOCK(&mem->mutex);
  return va;
}

void _ozSkipBufferLine(const char* name) {
  RT_INFO("Modify Info: skip send buffer(%s) information to pattern, is same buffer or NULL(0)\n", name);
}

PatternBufferInfo _ozBufferEntry(uint64_t address, const std::string& name, uint64_t size, uint32_t kind) {
  PatternBufferInfo p;
  p.address = address;
  p.name = name;
  p.size = static_cast<uint32_t>(size);
  p.kind = kind;
  return p;
}

// One ordinary buffer of the batch, by what it is bound to.
void _ozAddOrdinaryBuffer(const rt_buffer_info& b, const rt_batch_arg_map& args, std::set<uint64_t>& reported,
                          std::vector<PatternBufferInfo>& out) {
  auto it = b.is_arg ? args.find(b.arg_id) : args.end();
  const _rt_batch_arg_info* arg = it == args.end() ? nullptr : &it->second;
  if (arg && arg->state == RT_BATCH_ARG_MEM_SET) {
    auto memobj = static_cast<cl_mem>(arg->value);
    _rt_mem* mem = rtMemRecord(memobj);
    // Only DRAM and TCM objects have memory to describe; anything else goes as a NULL buffer.
    const uint64_t va = mem ? _ozArgHostAddress(memobj) : 0;
    const std::string name = mem && mem->name ? mem->name : "NULL buffer";
    if (va == 0 || reported.count(va)) {
      _ozSkipBufferLine(name.c_str());
      return;
    }
    _ozCheckBufferPAList(reported, va);
    out.push_back(_ozBufferEntry(va, name, mem->size, b.kind));
    return;
  }
  if (arg && arg->state == RT_BATCH_ARG_NULL_MEM) {
    _ozSkipBufferLine("NULL buffer");
    return;
  }
  if (arg && arg->state != RT_BATCH_ARG_DEFAULT) RT_ERROR_AS("_ozSendPatternBufferInformation", "error arg_ptr_type\n");
  _ozCheckBufferPAList(reported, b.va);
  out.push_back(_ozBufferEntry(b.va, b.name, b.size, b.kind));
}

}  // namespace

void _ozCheckBufferPAList(std::set<uint64_t>& reported, uint64_t address) {
  if (!reported.insert(address).second) RT_ERROR("buffer should not exist\n");
}

bool _ozDupRingBuffer(_rt_batch* batch, _rt_batch_buffer_info& dst, int& error) {
  error = CL_SUCCESS;
  const _rt_batch_buffer_info& src = batch->buffer_info;
  dst.argument_info_list = src.argument_info_list;
  _Ozel_BatchInfo* table = batch->batch_info.get();
  const _BufDupInfo& dup = src.buf_dup_info;
  const bool log_values = rtLogEnabled(RT_LOG_MASK_INFO);
  bool copied = false;

  for (uint32_t i = 0; i < src.ring_buffer_usage_info.size(); ++i) {
    const rt_ring_buffer_usage_info& u = src.ring_buffer_usage_info[i];
    if (!_ozIsCopiedRing(u.ring_buffer)) continue;
    // The ring's blocks by offset, each with where its copy went: the lists below find the block
    // of each of their entries by search, so the copy grows with blocks plus entries.
    std::vector<_OzMovedBlock> moved;
    moved.reserve(u.blocks.size());
    for (uint32_t j = 0; j < u.blocks.size(); ++j) {
      const uint64_t offset = u.blocks[j].first;
      const uint64_t length = u.blocks[j].second;
      const uint64_t host = ozRingBufAcquire(u.ring_buffer, static_cast<uint32_t>(length), OZ_RING_BUF_ALIGN, dst);
      if (!host) {
        error = _ozRingShortCode(u.ring_buffer);
        return false;
      }
      copied = true;
      const uint64_t delta = host - u.base;
      memcpy(reinterpret_cast<void*>(static_cast<uintptr_t>(host)),
             reinterpret_cast<const void*>(static_cast<uintptr_t>(u.base + offset)), length);
      moved.push_back({offset, length, delta});

      if (i < src.ring_buffer_modify_info_list.size() && j < src.ring_buffer_modify_info_list[i].size()) {
        for (const rt_batch_modify_info::modify_info& place : src.ring_buffer_modify_info_list[i][j].places) {
          const uint32_t size = place.field_size < 8 ? place.field_size : 8;
          const uint64_t before = log_values ? _ozReadField(place.field, size) : 0;
          const uint64_t value = u.pa + delta + place.offset;
          memcpy(place.field, &value, size);
          RT_INFO("Modify Info: ring_buffer_modify_info_list[%u][%u] update value from (%lu) to (%lu) at %s\n", i, j,
                  static_cast<unsigned long>(before), static_cast<unsigned long>(log_values ? value : 0),
                  place.name.c_str());
        }
      }
    }
    std::sort(moved.begin(), moved.end(),
              [](const _OzMovedBlock& a, const _OzMovedBlock& b) { return a.offset < b.offset; });
    // An offset inside a copied block: its place in the copy; the offset itself otherwise. The
    // lists mostly go through the blocks in order, so the block found last and the one after it
    // are tried before a search.
    size_t hint = 0;
    auto relocate = [&moved, &hint](uint64_t at, uint32_t* out) {
      const _OzMovedBlock* b = nullptr;
      for (size_t k = hint; k < hint + 2 && k < moved.size(); ++k)
        if (_ozInBlock(at, moved[k].offset, moved[k].length)) {
          b = &moved[k];
          hint = k;
          break;
        }
      if (!b) {
        auto it = std::upper_bound(moved.begin(), moved.end(), at,
                                   [](uint64_t v, const _OzMovedBlock& m) { return v < m.offset; });
        if (it == moved.begin()) return;
        --it;
        if (!_ozInBlock(at, it->offset, it->length)) return;
        b = &*it;
        hint = static_cast<size_t>(it - moved.begin());
      }
      *out = static_cast<uint32_t>(at + b->delta - b->offset);
    };

    // The instance's argument list: value pieces inside a block land in its copy.
    for (size_t k = 0; k < src.argument_info_list.size(); ++k) {
      const rt_argument_info& a = src.argument_info_list[k];
      if (a.base != u.base) continue;
      for (size_t m = 0; m < a.copies.size(); ++m)
        relocate(a.copies[m].dst_offset, &dst.argument_info_list[k].copies[m].dst_offset);
    }
    if (!table) continue;
    // The device table's relocation lists name argument-table words and broadcast ranges by their
    // offset from the ring's base: those inside a block move to its copy.
    std::vector<uint32_t>& replace = table->replaceList();
    std::vector<_BufDupInfo::_DupCopyInfo>& dups = table->dupList();
    if (u.base == dup.arg_tbl_rb_ptr)
      for (size_t k = 0; k < dup.replace_list.size() && k < replace.size(); ++k)
        relocate(dup.replace_list[k], &replace[k]);
    for (size_t k = 0; k < dup.dup_list.size() && k < dups.size(); ++k) {
      const _BufDupInfo::_DupCopyInfo& d = dup.dup_list[k];
      if (u.base == dup.arg_tbl_rb_addr_info) relocate(d.src_offset, &dups[k].src_offset);
      if (u.base == dup.pmem_rb_addr_info) relocate(d.dst_offset, &dups[k].dst_offset);
    }
  }
  return copied;
}

void _ozSendPatternRingBufferInformation(const _rt_batch_buffer_info& batch_info, const _rt_batch_buffer_info& dst) {
  auto report = [](const rt_ring_buffer_usage_info& u) {
    for (const auto& block : u.blocks)
      g_patternManager->setMemUsageAmount(u.base, static_cast<uint32_t>(block.first + block.second));
  };
  rtHwResLock();
  for (const rt_ring_buffer_usage_info& u : batch_info.ring_buffer_usage_info)
    if (!_ozIsCopiedRing(u.ring_buffer)) report(u);
  for (const rt_ring_buffer_usage_info& u : dst.ring_buffer_usage_info)
    if (_ozIsCopiedRing(u.ring_buffer)) report(u);
  rtHwResUnlock();
}

void _ozSendPatternBufferInformation(const std::vector<rt_buffer_info>& buffers, const rt_batch_arg_map& args,
                                     const std::vector<rt_tcm_info>& tcm, rt_send_buffer_type type) {
  std::vector<PatternBufferInfo> out;
  std::set<uint64_t> reported;
  if (type == RT_SEND_BUFFER_ORDINARY) {
    for (const rt_buffer_info& b : buffers)
      if (b.debug_kind == RT_BUFFER_DEBUG_NONE) _ozAddOrdinaryBuffer(b, args, reported, out);
    for (const rt_tcm_info& t : tcm) out.push_back(_ozBufferEntry(t.last_patched, t.name, t.size, t.shared ? 6 : 5));
  } else {
    for (const rt_buffer_info& b : buffers) {
      if (b.debug_kind != RT_BUFFER_DEBUG && b.debug_kind != RT_BUFFER_DEBUG_PRINT) continue;
      PatternBufferInfo p = _ozBufferEntry(b.va, b.name, b.size, b.kind);
      p.debug_kind = b.debug_kind;
      p.graph_id = b.graph_id;
      p.kernel_id = b.kernel_id;
      p.instance_id = b.instance_id;
      p.debug_flag = 1;
      if (b.debug_kind == RT_BUFFER_DEBUG_PRINT) {
        p.cpool_base = b.cpool_base;
        p.cpool_addr = b.cpool_addr;
        p.cpool_size = b.cpool_size;
      }
      _ozCheckBufferPAList(reported, b.va);
      out.push_back(std::move(p));
    }
  }
  // The pattern manager is one object for every thread that prepares a run.
  rtHwResLock();
  g_patternManager->setPatternBufferInfo(out);
  rtHwResUnlock();
}

void _ozSendPatternArgumentInformation(const std::vector<rt_argument_info>& args) {
  std::vector<KernelArgInfo> out;
  out.reserve(args.size());
  for (const rt_argument_info& a : args) {
    KernelArgInfo k;
    k.base = a.base;
    k.name = a.name;
    k.size = a.size;
    for (const rt_argument_info::copy_info& c : a.copies)
      k.copies.push_back({static_cast<uint32_t>(c.value_offset), c.dst_offset, static_cast<uint32_t>(c.size)});
    out.push_back(std::move(k));
  }
  rtHwResLock();
  g_patternManager->setKernelArgInfo(out);
  rtHwResUnlock();
}
