// The batch described to the optimizer: its memory objects and LOM ranges as optimizer buffers,
// its commands in recording order, and the life cycles of its LOM ranges.
#include <string.h>

#include <CL/cl_ext_zrv.h>

#include "oz_gopt.h"
#include "rt_accelerator.h"
#include "rt_batch.h"
#include "rt_config.h"
#include "rt_context.h"
#include "rt_copy_cmd.h"
#include "rt_debug.h"
#include "rt_kernel.h"
#include "rt_lom_range.h"
#include "rt_mem.h"
#include "rt_ndrange_cmd.h"
#include "rt_os.h"
#include "rt_resource_list.h"

namespace {

// Alignment request bits 35 (32 bytes) to 40 (1024 bytes) of the memory flags.
constexpr uint32_t kAlignFirstBit = 35;
constexpr uint32_t kAlignLastBit = 40;
constexpr uint32_t kDefaultAlignment = 16;
// This applies to ranges whose address the application chose. CL_MEM_BYPASS_ALIGN_CHECK_ZRV on the
// range waives it.
constexpr uint64_t kManualOffsetAlignment = 16;
// With this bit in its type word, an argument's value is a handle to a parameter map rather than
// to one memory object, so _ozKernelUses has to look at the map's entries instead of the value
// itself.
constexpr uint64_t kArgParamMap = 1ull << 36;

// Both types share the _rt_mem record, which is why getBuf can cast either of them to it.
bool _ozIsMemType(_hdl_obj_type_ t) { return t == HDL_TYPE_MEM_OBJ || t == HDL_TYPE_TCM_MEM_OBJ; }

bool _ozReadable(cl_mem_flags f) { return (f & (CL_MEM_READ_WRITE | CL_MEM_READ_ONLY)) != 0; }
bool _ozWritable(cl_mem_flags f) { return (f & (CL_MEM_READ_WRITE | CL_MEM_WRITE_ONLY)) != 0; }

// Gives NULL for a NULL batch, for a context handle that no longer validates and for a context
// without an optimizer. ozAddBufferToGopt turns each of these into CL_INVALID_CONTEXT.
gopt::GOPT* _ozBatchOptimizer(_rt_batch* batch) {
  if (!batch || !rtValidContext(batch->context)) return nullptr;
  _rt_context* ctx = rtGetContextObj(batch->context);
  return ctx ? static_cast<gopt::GOPT*>(ctx->gopt) : nullptr;
}

// Whatever the optimizer's code was, the caller gets CL_INVALID_SCHEDULER_ZRV. The code itself
// survives only in the log, under the name passed in fn.
cl_int _ozRegisterFailed(const char* fn, const char* what, gopt::ErrorCode rc) {
  RT_ERROR_AS(fn, "%s", what);
  RT_ERROR_AS(fn, "GOPT_RET_ERR: %d\n", static_cast<int>(rc));
  return CL_INVALID_SCHEDULER_ZRV;
}

// A NULL list counts as empty. The walk has no early exit, so a callback that can fail must keep
// its own status and return at once after the first failure. The next link is read after fn
// returns, so fn must not free the node it is called for.
template <typename Fn>
void _ozForEach(_rt_resource_list* list, Fn fn) {
  for (_rt_resource_node* n = list ? list->first : nullptr; n; n = n->next) fn(static_cast<cl_mem>(n->obj));
}

const char* _ozText(const char* s) { return s ? s : ""; }

// The manual range [offset, offset + size) against the device's L1 and the fixed ranges.
cl_int _ozCheckManualRange(const _rt_lom_range* r) {
  const char* fn = "AddLOMInfoToGopt";
  const uint64_t offset = r->app_l1_offset;
  // An offset of 40 leaves 40 % 16 = 8 and is refused, while 48 passes.
  if (!(r->flags & CL_MEM_BYPASS_ALIGN_CHECK_ZRV) && offset % kManualOffsetAlignment != 0)
    return RT_FAIL_AS(fn, CL_MISALIGNED_MEM_OBJECT_OFFSET_ZRV, "buffer(%s): offset(%zu) %% L1 alignment(%u) != 0\n",
                      _ozText(r->name), static_cast<size_t>(offset), static_cast<unsigned>(kManualOffsetAlignment));
  const uint64_t max = rtCfgU32(CFG_KEY_MAX_L1_SIZE);
  // The size is tested first so that max - r->size cannot wrap below zero, and no sum is formed
  // that could overflow. With a maximum of 4096 and a size of 1024, offset 3072 still fits and
  // 3073 does not.
  if (r->size > max || offset > max - r->size)
    return RT_FAIL_AS(fn, CL_INVALID_VALUE, "buffer(%s): offset(%zu) + size(%zu) > MAX_L1_SIZE(%zu)\n",
                      _ozText(r->name), static_cast<size_t>(offset), static_cast<size_t>(r->size),
                      static_cast<size_t>(max));
  // The system ranges lie from offset 0 on; the optimizer would place both over the same bytes.
  const uint64_t system_end = ozL1SystemRangesEnd();
  // An offset equal to system_end is accepted, since the end is exclusive.
  if (offset < system_end)
    return RT_FAIL_AS(fn, CL_INVALID_VALUE, "buffer(%s): offset(%zu) lies in the system L1 ranges below 0x%zx\n",
                      _ozText(r->name), static_cast<size_t>(offset), static_cast<size_t>(system_end));
  return CL_SUCCESS;
}

// The handle of a memory operand or argument value, 0 for none.
uint64_t _ozMemHandle(cl_mem mem) { return rtHandleOf(mem); }

// Whether the object is the resource or lies inside it (a sub-buffer or sub-range of it).
bool _ozIsOrInside(cl_mem mem, cl_mem resource) {
  const uint64_t want = _ozMemHandle(resource);
  // The object itself and up to three ancestors are compared, by handle. The bound also ends the
  // walk if parent links should ever form a loop.
  for (int depth = 0; mem && depth < 4; ++depth) {
    if (_ozMemHandle(mem) == want) return true;
    _hdl_obj_type_ type = HDL_TYPE_NONE;
    void* obj = nullptr;
    // The handle is validated before its record is read. A handle that does not validate counts as
    // no match rather than as an error.
    if (!rtIsHandleValidWithType(_ozMemHandle(mem), &type, &obj)) return false;
    if (type == HDL_TYPE_LOM_RANGE)
      mem = static_cast<_rt_lom_range*>(obj)->parent;
    else if (_ozIsMemType(type))
      mem = static_cast<_rt_mem*>(obj)->parent;
    else
      return false;
  }
  return false;
}

// Answers for a kernel launch by testing each argument that can name memory. A launch without
// build info, arguments or type words is reported as not using the resource.
bool _ozKernelUses(_rt_event* event, cl_mem resource) {
  auto* cmd = static_cast<_rt_cmd_ndrange_kernel*>(event->args);
  if (!cmd || !cmd->build_info || cmd->arg_count == 0 || !cmd->arg_values) return false;
  const uint64_t* types = ozCmdArgTypes(cmd);
  if (!types) return false;
  for (uint32_t i = 0; i < cmd->arg_count; ++i) {
    const uint64_t w = types[i];
    // A local argument stores a byte size where others store a handle, so it has to be skipped
    // before the value is read as a pointer.
    if (ozIsKernelArgLocal(w) || !cmd->arg_values[i]) continue;
    void* value = *reinterpret_cast<void**>(cmd->arg_values[i]);
    // The map bit is tested before the pointer and image kinds, because here the value must be
    // resolved as a map and not as a memory object.
    if (w & kArgParamMap) {
      auto* map = static_cast<_rt_param_map*>(rtGetValidParamMapObj(value, HDL_TYPE_PARAM_MAP));
      if (!map) return false;
      for (uint32_t e = 0; e < map->count && map->entries; ++e)
        if (_ozIsOrInside(map->entries[e], resource)) return true;
    } else if ((ozIsKernelArgPtr(w) || ozIsKernelArgImage(w)) && _ozIsOrInside(static_cast<cl_mem>(value), resource)) {
      return true;
    }
  }
  return false;
}

// Every masked operand counts: a copy with several sources or destinations uses each of them.
bool _ozCopyUses(const _rt_cmd_copy_buffer_universal* copy, cl_mem resource) {
  const uint32_t dsts = copy->num_dst < 8 ? copy->num_dst : 8;
  // Mask bits beyond the operand count are dropped. With three destinations the limit is (1 << 3)
  // - 1 = 7, so a mask of 0x0A leaves 0x02 and just destination 1 is looked at.
  const uint32_t dst_bits = copy->dst_mask & ((1u << dsts) - 1);
  // An empty destination mask is logged but is no failure, and the sources below are still tested.
  if (dst_bits == 0) RT_ERROR_AS("ozBranchBatchDoesCmdUseResource", "without any output buffer of out_ch_mask.\n");
  for (uint32_t i = 0; i < copy->num_src && i < 8; ++i)
    if ((copy->src_mask >> i & 1) && _ozIsOrInside(copy->rt_src_buf[i].mem, resource)) return true;
  for (uint32_t i = 0; i < dsts; ++i)
    if ((dst_bits >> i & 1) && _ozIsOrInside(copy->rt_dst_buf[i].mem, resource)) return true;
  return false;
}

}  // namespace

const uint64_t* ozCmdArgTypes(const _rt_cmd_ndrange_kernel* cmd) {
  if (!cmd) return nullptr;
  _rt_kernel* k = rtGetKernelRecord(cmd->kernel);
  // The kernel's words are taken if they cover each recorded argument, because callers index the
  // result up to cmd->arg_count. Otherwise the build's own words serve, and without build info the
  // result is NULL, which callers have to handle.
  if (k && k->arg_types && k->arg_count >= cmd->arg_count) return k->arg_types;
  return cmd->build_info ? cmd->build_info->argTypes() : nullptr;
}

uint32_t _ozGetBufferAlign(_hdl_obj_type_ type, cl_mem mem) {
  if (!mem) return 0;
  cl_mem_flags flags = 0;
  // The type passed in selects the lookup. If the handle turns out to be of another kind, the
  // lookup gives NULL and the alignment is 1.
  if (_ozIsMemType(type)) {
    _rt_mem* m = getBuf(mem);
    if (!m) return 1;
    flags = m->flags;
  } else if (type == HDL_TYPE_LOM_RANGE) {
    _rt_lom_range* r = getL1(mem);
    if (!r) return 1;
    flags = r->flags;
  } else {
    return 1;
  }
  // The scan runs from the largest request down, so the strictest one wins. With bits 36 and 38
  // both set, bit 38 is met first and gives 32 << 3 = 256.
  for (uint32_t bit = kAlignLastBit; bit >= kAlignFirstBit; --bit)
    if (flags >> bit & 1) return 32u << (bit - kAlignFirstBit);
  return kDefaultAlignment;
}

// Gives NULL for a NULL or stale handle and for an object of another type, so callers can also use
// it to ask what kind of object they hold.
_rt_mem* getBuf(cl_mem mem) {
  _hdl_obj_type_ type = HDL_TYPE_NONE;
  void* obj = nullptr;
  if (!mem || !rtIsHandleValidWithType(rtHandleOf(mem), &type, &obj) || !_ozIsMemType(type)) return nullptr;
  return static_cast<_rt_mem*>(obj);
}

_rt_lom_range* getL1(cl_mem mem) {
  return static_cast<_rt_lom_range*>(rtGetObjOfType(rtHandleOf(mem), HDL_TYPE_LOM_RANGE));
}

// The last decimal digit keeps the two kinds apart: handle 7 gives 71 as a LOM range and 72 as a
// memory object.
uint64_t ozGoptBufferId(cl_mem mem, bool lom_range) { return rtHandleOf(mem) * 10 + (lom_range ? 1 : 2); }

// The memory objects of one resource list; a sub-buffer is registered under its parent only where
// the list's buffers have a sub-buffer type (TCM).
cl_int _ozAddMemObjects(_rt_resource_list* list, gopt::GOPT* optimizer, gopt::BufferType whole, bool subs,
                        const char* fn, const char* what) {
  // Holds the first failure. Since _ozForEach visits the remaining nodes anyway, the test of rc in
  // the callback is what keeps them from being registered after it.
  cl_int rc = CL_SUCCESS;
  _ozForEach(list, [&](cl_mem m) {
    _rt_mem* mem = getBuf(m);
    if (rc != CL_SUCCESS || !mem) return;
    const uint32_t align = _ozGetBufferAlign(whole == gopt::BUFFER_TCM ? HDL_TYPE_TCM_MEM_OBJ : HDL_TYPE_MEM_OBJ, m);
    // The parent is passed to the optimizer by name together with the origin inside it. If the
    // parent does not resolve, the object is registered as a whole buffer of its own.
    _rt_mem* parent = subs && mem->parent ? getBuf(mem->parent) : nullptr;
    const bool rd = _ozReadable(mem->flags), wr = _ozWritable(mem->flags);
    gopt::ErrorCode g = parent ? optimizer->addSubBuffer(gopt::BUFFER_TCM_SUB, _ozText(mem->name), mem->size, align,
                                                         _ozText(parent->name), mem->origin, rd, wr,
                                                         ozGoptBufferId(m, false))
                               : optimizer->addBuffer(whole, _ozText(mem->name), mem->size, align, rd, wr,
                                                      ozGoptBufferId(m, false));
    if (g != gopt::GOPT_SUCCESS) rc = _ozRegisterFailed(fn, what, g);
  });
  return rc;
}

// Sub-buffers get no special treatment here: each DRAM object is registered as a whole buffer with
// its own size and alignment.
cl_int AddDRAMInfoToGopt(_rt_batch* batch, gopt::GOPT* optimizer) {
  return _ozAddMemObjects(batch->res_dram, optimizer, gopt::BUFFER_DRAM, false, __func__,
                          "GOPT add used dram buffer Failed\n");
}

cl_int AddTCMInfoToGopt(_rt_batch* batch, gopt::GOPT* optimizer) {
  return _ozAddMemObjects(batch->res_tcm, optimizer, gopt::BUFFER_TCM, true, __func__,
                          "GOPT add used tcm buffer Failed\n");
}

// Registers each range in one of three ways: at a fixed address if the application chose it,
// inside its parent if it is a sub-range, and otherwise as a buffer with a size and an alignment
// but no address. The manual flag is tested first, so a sub-range that carries it is registered by
// its address.
cl_int AddLOMInfoToGopt(_rt_batch* batch, gopt::GOPT* optimizer) {
  cl_int rc = CL_SUCCESS;
  _ozForEach(batch->res_lom, [&](cl_mem m) {
    _rt_lom_range* r = getL1(m);
    if (rc != CL_SUCCESS || !r) return;
    const bool rd = _ozReadable(r->flags), wr = _ozWritable(r->flags);
    const uint64_t id = ozGoptBufferId(m, true);
    gopt::ErrorCode g;
    if (r->flags & CL_MEM_MANUAL_ADDR_MODE_ZRV) {
      rc = _ozCheckManualRange(r);
      if (rc != CL_SUCCESS) return;
      // The narrowing to 32 bits loses nothing, because _ozCheckManualRange has just held the
      // offset to a maximum that is itself a 32-bit value.
      g = optimizer->addSystemBuffer(static_cast<uint32_t>(r->app_l1_offset), gopt::BUFFER_L1, _ozText(r->name),
                                     r->size, rd, wr, id);
    } else if (_rt_lom_range* parent = r->parent ? getL1(r->parent) : nullptr) {
      g = optimizer->addSubBuffer(gopt::BUFFER_L1_SUB, _ozText(r->name), r->size,
                                  _ozGetBufferAlign(HDL_TYPE_LOM_RANGE, m), _ozText(parent->name), r->parent_offset,
                                  rd, wr, id);
    } else {
      g = optimizer->addBuffer(gopt::BUFFER_L1, _ozText(r->name), r->size, _ozGetBufferAlign(HDL_TYPE_LOM_RANGE, m),
                               rd, wr, id);
    }
    if (g != gopt::GOPT_SUCCESS) rc = _ozRegisterFailed("AddLOMInfoToGopt", "GOPT add used L1 buffer Failed\n", g);
  });
  return rc;
}

// Works in three stages: the buffers, then the commands in recording order, then the life cycles.
// The later stages refer to buffers by name, so the registrations come first. The first failure
// ends the run and leaves what was already added in the optimizer.
cl_int ozAddBufferToGopt(_rt_batch* batch) {
  gopt::GOPT* optimizer = _ozBatchOptimizer(batch);
  if (!optimizer) return CL_INVALID_CONTEXT;
  cl_int rc = AddDRAMInfoToGopt(batch, optimizer);
  if (rc == CL_SUCCESS) rc = AddTCMInfoToGopt(batch, optimizer);
  if (rc == CL_SUCCESS) rc = AddLOMInfoToGopt(batch, optimizer);
  if (rc != CL_SUCCESS) return rc;

  // Lives across the whole loop so that launches which share kernel code add their constant pool
  // to the demand once per batch.
  std::unordered_set<std::string> keys;
  std::map<cl_mem, _lifecycle> lifecycles;
  for (_rt_batch_cmd_node* node = batch->cmd_list ? batch->cmd_list->first : nullptr; node; node = node->next) {
    _rt_event* ev = rtGetEventRecord(node->event);
    // The handlers below read through ev->args without a test of their own, so a command without
    // arguments has to stop here.
    if (!ev || !ev->args) return CL_INVALID_EVENT;
    cl_event* waits = nullptr;
    uint32_t count = 0;
    rc = rtGetEventWaitEventArray(ev, &waits, &count);
    if (rc != CL_SUCCESS) return rc;
    // A count without an array means that the array could not be allocated.
    if (count && !waits) return CL_OUT_OF_HOST_MEMORY;
    const uint32_t type = ev->cmd_type;
    // The cast is made before the command type is known. The pointer goes to the copy and fill
    // handlers alone, so a launch's arguments are not read through it.
    auto* copy = static_cast<_rt_cmd_copy_buffer_universal*>(ev->args);
    if (type == CL_COMMAND_NDRANGE_KERNEL)
      rc = oz_gopt::AddBuffer::CmdNdrKernel(optimizer, batch, ev, node, count, waits, keys);
    else if (rtIsBatchCopyCmd(type))
      rc = oz_gopt::AddBuffer::CmdCopyBufferAdvance(optimizer, ev, node, count, waits, copy);
    else if (rtIsBatchFillCmd(type))
      rc = oz_gopt::AddBuffer::CmdFillBuffer(optimizer, ev, node, count, waits, copy);
    else
      rc = RT_FAIL_AS("ozBranchAddBufferToGopt", CL_INVALID_VALUE, "CMD type %x is unknown to AddBufferToGopt\n", type);
    // This function owns the wait array. It is freed before rc is looked at so that a failed
    // command does not leak it.
    free(waits);
    if (rc != CL_SUCCESS) return rc;
  }
  return AddBufferLifeCyclesToGopt(batch, lifecycles, optimizer);
}

cl_int AddBufferLifeCyclesToGopt(_rt_batch* batch, std::map<cl_mem, _lifecycle>& map, gopt::GOPT* optimizer) {
  const uint32_t n = batch->num_node;
  _rt_resource_list* lom = batch->res_lom;
  // The computation works on the command nodes and the LOM list, and learns through
  // ozBatchDoesCmdUseResource which command touches which range. An absent list is passed with a
  // count of 0.
  if (!rtComputeResourceLifeCycles(batch->cmd_list ? batch->cmd_list->first : nullptr, n, lom,
                                   lom ? lom->count : 0, rtGetEventWaitEventList, rtGetEventNotifyEventList,
                                   ozBatchDoesCmdUseResource, &map))
    return RT_FAIL(CL_INVALID_SCHEDULER_ZRV, "RT comput resource life cycles Failed\n");
  cl_int rc = CL_SUCCESS;
  _ozForEach(lom, [&](cl_mem m) {
    _rt_lom_range* r = getL1(m);
    // A manual range has its address already and was registered as a system buffer, so no life
    // cycle is given for it.
    if (rc != CL_SUCCESS || !r || (r->flags & CL_MEM_MANUAL_ADDR_MODE_ZRV)) return;
    // Indexing creates an empty record if the computation left none for this range, in which case
    // both counts below are 0.
    _lifecycle& lc = map[m];
    gopt::ErrorCode g = optimizer->addBufferLifeCycles(_ozText(r->name), lc.start.data(), lc.end.data(),
                                                       lc.start.size(), lc.end.size());
    if (g != gopt::GOPT_SUCCESS) rc = _ozRegisterFailed("AddBufferLifeCyclesToGopt", "GOPT add L1 buffer life cycles Failed\n", g);
  });
  return rc;
}

bool ozBatchDoesCmdUseResource(_rt_event* event, cl_mem resource) {
  if (!event || !resource) return false;
  const uint32_t type = event->cmd_type;
  if (type == CL_COMMAND_NDRANGE_KERNEL) return _ozKernelUses(event, resource);
  auto* copy = static_cast<_rt_cmd_copy_buffer_universal*>(event->args);
  // A fill has one destination, in slot 0. Its source slot holds the pattern and must not be taken
  // for a memory operand.
  if (rtIsBatchFillCmd(type)) return copy && copy->num_dst && _ozIsOrInside(copy->rt_dst_buf[0].mem, resource);
  if (rtIsBatchCopyCmd(type)) return copy && _ozCopyUses(copy, resource);
  RT_CHECK(0);
  return false;
}
