// Constant pools and argument tables in the ring buffers, written in the device's encoding:
// memory objects as 32-bit device addresses, by-value arguments in 2- or 4-byte units,
// structures as copies plus an address, and for OpenCL C kernels a header with debug buffers and
// a stack region broadcast into private memory. Every write stays inside its block.
//
// OpenCL C table of T = H + B bytes:
//   [0, H)          header (graph id, kernel id, instance id, 0, four debug buffers)
//   [H, H + Z)      structure copies, at their structure offsets
//   [H + Z, H + S)  the rest of the stack region (S = Z + G), where arguments go once the cursor
//                   reaches the table's end
//   [H + S, T)      arguments, each aligned to its unit
// The stack region [H, H + S) is broadcast to the top of the private block, where a structure
// argument's address points.
#include "oz_arg_table.h"

#include <string.h>

#include <string>
#include <vector>

#include <CL/cl_ext_zrv.h>

#include "oz_arg_encoding.h"
#include "oz_build_fields.h"
#include "oz_compiler.h"
#include "oz_exec_info.h"
#include "oz_gopt.h"
#include "oz_memory.h"
#include "oz_profile.h"
#include "oz_ringbuf.h"
#include "oz_runtime.h"
#include "rt_batch.h"
#include "rt_config.h"
#include "rt_debug.h"
#include "rt_device.h"
#include "rt_kernel.h"
#include "rt_lom_range.h"
#include "rt_mem.h"
#include "rt_opted_cmd.h"

// Takes the function name to print as a parameter, so a helper can log under a name other than its
// own.
#define OZ_INFO_AS(name, fmt, ...) \
  RT_LOG_LINE(RT_LOG_MASK_INFO, ANDROID_LOG_DEBUG, "[%s][%s] " fmt, "RT_INFO", (name), ##__VA_ARGS__)

namespace {

// The helpers report errors under the name of the public entry point that called for the table.
constexpr const char* kTableFn = "ozGetArgTblAddrInfo";
constexpr uint64_t kRingAlign = 128;

uint64_t _ozHost(const void* p) { return reinterpret_cast<uintptr_t>(p); }

// A block from a ring buffer, zeroed, with its device address.
uint8_t* _ozTakeBlock(uint32_t slot, uint64_t size, _rt_batch_buffer_info& bi, uint32_t* pa) {
  // Returns nullptr when the ring does not exist, the size does not fit 32 bits or the ring has no
  // room; each caller turns that into the error code of its own ring. The device address is the
  // ring's device base plus the block's host offset: a block 0x400 past the host base lies 0x400
  // past rb->pa.
  OzRingBuf* rb = pCLGbl ? pCLGbl->ring_buf[slot] : nullptr;
  if (!rb || size > UINT32_MAX) return nullptr;
  const uint64_t host = ozRingBufAcquire(rb, static_cast<uint32_t>(size), kRingAlign, bi);
  if (!host) return nullptr;
  auto* p = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(host));
  // Gaps, padding and header words that the table writers skip rely on being 0, and a ring block
  // may hold bytes of earlier use.
  memset(p, 0, size);
  *pa = rb->pa + static_cast<uint32_t>(host - rb->base);
  return p;
}

uint64_t _ozRingBase(uint32_t slot) {
  OzRingBuf* rb = pCLGbl ? pCLGbl->ring_buf[slot] : nullptr;
  return rb ? rb->base : 0;
}

// A build record without a size table gives 0, which makes _ozReadValue produce zeros only.
uint64_t _ozArgSize(const _kernel_build_info* b, uint32_t i) {
  const uint64_t* sizes = b->argSizes();
  return sizes ? sizes[i] : 0;
}

// The ND-range name of the launch: its name after the first ':'.
std::string _ozNdrName(const _rt_opted_kernel* o) {
  // A launch named "g:conv" gives "conv"; a name without a colon is used whole, and a null one
  // becomes empty.
  const char* name = o && o->name ? o->name : "";
  const char* colon = strchr(name, ':');
  return colon ? colon + 1 : name;
}

// The table being written: where it lies in its ring and what the argument records need.
struct ArgTable {
  // Lives only while one table is written. Positions are passed around as offsets from base, and
  // turned into ring offsets when they are recorded for later use.
  uint8_t* base;
  uint64_t size;
  uint32_t pa;
  uint64_t ring_base;  // Argument_Tbl's host base
  const _kernel_build_info* build;
  const _rt_opted_kernel* opted;
  // Which of the optimized kernel's argument sets this table is for; it selects the __local
  // offsets.
  uint32_t set;
  _rt_batch_buffer_info& bi;

  // Records of many tables share the same lists, so they count from the ring's base: table offset
  // 0x10 in a table that starts 0x400 into the ring is recorded as 0x410.
  uint32_t ringOffset(uint64_t table_offset) const {
    return static_cast<uint32_t>(_ozHost(base) + table_offset - ring_base);
  }
  // Records where the bytes of a by-value argument landed. Batch patching later rewrites the
  // argument through these pieces without knowing how it was encoded, so they must match what was
  // written.
  void addArgInfo(uint32_t i, uint32_t size, std::vector<rt_argument_info::copy_info> copies) const {
    rt_argument_info a;
    a.base = ring_base;
    a.name = _ozNdrName(opted) + ":" + ozKbiArgName(build, i);
    a.size = size;
    a.copies = std::move(copies);
    bi.argument_info_list.push_back(std::move(a));
  }
};

// Notes a 4-byte device address in the table so that it can be found and replaced later. place is
// an offset in this table; the list keeps the ring offset.
void _ozSaveReplaceAddr(const ArgTable& t, uint64_t place, uint32_t addr, uint32_t size, bool debug) {
  _BufDupInfo& dup = t.bi.buf_dup_info;
  // The first address sets the base that all replace_list offsets count from.
  if (!dup.arg_tbl_rb_ptr) {
    dup.arg_tbl_rb_ptr = t.ring_base;
    OZ_INFO_AS("_PtnSaveReplaceAddr", "[PTN] arg_tbl_rb_ptr:0x%lx \n", static_cast<unsigned long>(t.ring_base));
  }
  const uint32_t rb_offset = t.ringOffset(place);
  dup.replace_list.push_back(rb_offset);
  if (debug)
    OZ_INFO_AS("_PtnSaveReplaceAddr",
               "[PTN] replace debug buffer addr:0x%08x, size=%u, arg_tbl_rb_offset=0x%X, arg_tbl_offset=0x%X \n", addr,
               size, rb_offset, static_cast<uint32_t>(place));
  else
    OZ_INFO_AS("_PtnSaveReplaceAddr",
               "[PTN] replace addr:0x%08x, size=%u, arg_tbl_rb_offset=0x%X, arg_tbl_offset=0x%X \n", addr, size,
               rb_offset, static_cast<uint32_t>(place));
}

// Only reports: the two pointers are printed and never dereferenced, so both may lie past the
// table.
cl_int _ozWriteOutside(const ArgTable& t, uint64_t at, uint64_t bound) {
  return RT_FAIL_AS(kTableFn, CL_INVALID_ARG_VALUE,
                    "Prepare Argument table error!\n arg_tbl_write_ptr = %p\n wrap_around_bound = %p\n",
                    static_cast<void*>(t.base + at), static_cast<void*>(t.base + bound));
}

// n bytes of the value from offset off, zeros past its size.
void _ozReadValue(const uint8_t* value, uint64_t value_size, uint64_t off, uint8_t* out, uint32_t n) {
  // Zeroing first makes short values well defined: 4 bytes read at offset 4 of a 6-byte value give
  // its last 2 bytes and two zeros.
  memset(out, 0, n);
  // Also keeps the subtraction below from wrapping around.
  if (off >= value_size) return;
  const uint64_t have = value_size - off;
  memcpy(out, value + off, have < n ? have : n);
}

// Allocates one debug buffer, returns its address and size for the header, and records it for
// relocation and for the buffer list. When the buffer is not wanted the outputs are left alone, so
// the header words keep the 0 they started with.
cl_int _ozPrepareOneDebugInfo(bool wanted, bool is_print, uint64_t size, const char* debug_name, uint32_t* addr,
                              uint32_t* size_out, uint64_t place, _cl_device* device, _rt_scheduler_info* sched,
                              _HgcBuildInfo* hgc, uint32_t k, const _rt_opted_kernel* opted, const ArgTable& t) {
  if (!wanted) return CL_SUCCESS;
  auto* mem = static_cast<OzDevMem*>(device && device->ops.AllocDevMem ? device->ops.AllocDevMem(size, 0) : nullptr);
  if (!mem) return RT_FAIL_AS(kTableFn, CL_OUT_OF_RESOURCES, "debug buffer %s of %llu bytes cannot be allocated\n",
                              debug_name, static_cast<unsigned long long>(size));
  // The scheduler's list takes the block at once, so it stays tracked even if a later step of the
  // table fails. The instance id in the name, as in kernel_debug_dma_desc_3, tells the buffers of
  // different launches apart.
  sched->dev_mem_blocks.push_back({mem, std::string("kernel_debug_") + debug_name + "_" +
                                            std::to_string(opted->instance_id)});
  *addr = ozDevMemGetPa(mem);
  *size_out = ozDevMemGetSize(mem);
  // Only a place inside the header that is copied into the table holds the address.
  if (place + 4 <= t.build->u32(OZ_KBI_ARGTBL_HEADER)) _ozSaveReplaceAddr(t, place, *addr, *size_out, true);
  rt_buffer_info b;
  b.va = ozDevMemGetVa(mem);
  b.pa = *addr;
  // Relies on the push_back above having made this block the last one in the list.
  b.name = sched->dev_mem_blocks.back().name;
  b.size = *size_out;
  b.kind = RT_BUFFER_KIND_MALLOC_ONLY;
  b.debug_kind = is_print ? RT_BUFFER_DEBUG_PRINT : RT_BUFFER_DEBUG;
  b.graph_id = hgc->graph_id;
  b.kernel_id = opted->kernel_num;
  b.instance_id = opted->instance_id;
  // The print buffer's record also carries the location of the kernel's constant pool. A kernel
  // index past the lists gives 0 for address or size.
  if (is_print) {
    b.cpool_base = _ozRingBase(OZ_RING_CONST_POOL);
    b.cpool_addr = k < hgc->cpool_addrs.size() ? hgc->cpool_addrs[k] : 0;
    b.cpool_size = k < hgc->cpool_sizes.size() ? hgc->cpool_sizes[k] : 0;
  }
  t.bi.buffer_info_list.push_back(std::move(b));
  return CL_SUCCESS;
}

}  // namespace

// Shared by the table writer and by batch patching, so both resolve an object to the same address.
// The object's lock is held from the state check until the address is read.
cl_int _ozMemObjAddress(_rt_mem* mem, bool is_image, uint32_t* addr, uint32_t* size) {
  if (RT_MUTEX_LOCK(&mem->mutex) != 0) return CL_INVALID_KERNEL_ARGS;
  bool done = false;
  // Memory not yet prepared holds no descriptor; reading it as one would give a wild address.
  cl_int rc = mem->dev_state != RT_MEM_DEV_READY ? CL_INVALID_KERNEL_ARGS
                                                 : ozGetMemObjInfos(mem, is_image, addr, size, &done);
  RT_MUTEX_UNLOCK(&mem->mutex);
  return rc;
}

namespace {

// Does nothing unless argument dumping is enabled; when it is, a failed dump fails the whole
// argument table.
cl_int _ozDumpArg(uint64_t id, const std::string& arg, const char* buffer, uint32_t addr, uint32_t size) {
  if (!pCLGbl || !pCLGbl->kernel_arg_dump_enable) return CL_SUCCESS;
  OZ_ERR_CODE e = ozDumpArgInfoToKernelArgInfoFileStart(id, arg.c_str(), buffer, addr, size);
  if (e != OZ_OK)
    return RT_FAIL_AS("_ozCopyArgPtr", CL_INVALID_KERNEL_ARGS,
                      "ozDumpArgInfoToKernelArgInfoFileStart return fail (%s)\n", ozGetErrorString(e));
  return CL_SUCCESS;
}

// The u32 a pointer argument is written as; memory objects' places are recorded for relocation.
cl_int _ozPointerValue(const ArgTable& t, uint32_t i, uint64_t w, const void* value, uint64_t place, uint32_t* out) {
  const char* fn = "_ozCopyArgPtr";
  *out = 0;
  // value points to the stored handle, not to memory contents. An argument never set gives a null
  // handle.
  cl_mem obj = value ? *static_cast<cl_mem const*>(value) : nullptr;
  const std::string arg = ozKbiArgName(t.build, i);
  // The kinds are tested in order, and each finds its address differently: buffers through their
  // device memory, __constant also through an L1 range, __fast_global and __local by argument name
  // in the optimized kernel.
  if (ozIsKernelArgGlobalAndNotImplicit(w) || ozIsKernelArgConstant(w)) {
    if (_rt_mem* mem = getBuf(obj)) {
      uint32_t size = 0;
      if (_ozMemObjAddress(mem, ozIsKernelArgImage(w), out, &size) != CL_SUCCESS)
        return RT_FAIL_AS(fn, CL_INVALID_KERNEL_ARGS, "ozGetMemObjInfos return fail!\n");
      // Only these DRAM addresses are recorded for replacement; the L1 addresses below are
      // returned without a record.
      _ozSaveReplaceAddr(t, place, *out, size, false);
      return _ozDumpArg(ozGoptBufferId(obj, false), arg, mem->name, *out, size);
    }
    if (ozIsKernelArgConstant(w)) {
      if (_rt_lom_range* r = getL1(obj)) {
        *out = RT_L1_DEVICE_BASE + r->l1_offset + static_cast<uint32_t>(r->parent_offset);
        return _ozDumpArg(ozGoptBufferId(obj, true), arg, r->name, *out, static_cast<uint32_t>(r->size));
      }
    }
    // A null handle, or one that is neither a buffer nor a matching L1 range, is written as 0 and
    // is no error.
    return CL_SUCCESS;
  }
  if (ozIsKernelArgFastGlobalOrImplicit(w)) {
    _rt_lom_range* r = getL1(obj);
    // Not set, so the argument stays 0. Once a range is set, the optimized kernel must have an
    // entry of the same name, otherwise the table fails.
    if (!r) return CL_SUCCESS;
    for (const _rt_opted_arg& a : t.opted->l1_args)
      if (a.arg_name && arg == a.arg_name) {
        *out = RT_L1_DEVICE_BASE + a.offset;
        return _ozDumpArg(ozGoptBufferId(obj, true), arg, r->name, *out, static_cast<uint32_t>(r->size));
      }
    return RT_FAIL_AS(fn, CL_INVALID_KERNEL_ARGS, "prepared __fast_global failed!\n");
  }
  // A __local argument has no memory object to ask, so its L1 offset comes from the set's own
  // list, matched by name.
  if (ozIsKernelArgLocal(w)) {
    for (const _rt_opted_arg& a : t.opted->local_args[t.set])
      if (a.arg_name && arg == a.arg_name) {
        *out = RT_L1_DEVICE_BASE + a.offset;
        return CL_SUCCESS;
      }
    return RT_FAIL_AS(fn, CL_INVALID_KERNEL_ARGS, "prepared __local failed!\n");
  }
  return RT_FAIL_AS(fn, CL_INVALID_KERNEL_ARGS, "Invalid Argument Type!\n");
}

// One pointer argument at the aligned cursor, inside [0, bound); the cursor moves past it.
cl_int _ozCopyArgPtr(const ArgTable& t, uint32_t i, uint64_t w, const void* value, uint64_t& p, uint64_t bound,
                     uint64_t& written) {
  // Rounds up to 4 bytes, so 5 becomes 8. It must come before the value is resolved, because
  // _ozPointerValue records p as the place of the address.
  p = (p + 3) & ~uint64_t{3};
  if (p + 4 > bound) return _ozWriteOutside(t, p, bound);
  uint32_t v = 0;
  cl_int rc = _ozPointerValue(t, i, w, value, p, &v);
  if (rc != CL_SUCCESS) return rc;
  memcpy(t.base + p, &v, 4);
  written = 4;
  p += 4;
  return CL_SUCCESS;
}

// The cursor of an OpenCL C table: forward from H + S to T, then once into the stack region after
// the structure copies.
struct Cursor {
  // Table offsets: p is the next byte to write and end the limit of the range in use, first the
  // arguments' range and after the wrap the stack region's.
  uint64_t p, end;
  // True until the single wrap has been used; a second arrival at the end is then an error instead
  // of overwriting arguments already placed.
  bool armed = true;
  uint64_t wrap_to, wrap_end;

  // Before each argument and unit. False when the cursor has no room left to go to.
  bool room(const ArgTable& t, uint64_t c, cl_int* rc) {
    // The jump happens only when the cursor stands exactly at the end. With H = 48, Z = 32, S = 48
    // and T = 160 the cursor runs from 96 to 160, then continues from 80 up to 96.
    if (armed && p == end) {
      armed = false;
      p = wrap_to;
      end = wrap_end;
    }
    // With c = 0 this test only lets the wrap happen; a real size also checks that the unit fits.
    if (p + c > end) {
      *rc = _ozWriteOutside(t, p, end);
      return false;
    }
    return true;
  }
  void align(uint64_t a) { p = (p + a - 1) / a * a; }
};

// Writes the value unit by unit, widening narrow elements, and records which table bytes hold real
// value bytes. Two positions advance side by side: voff in the caller's value and cur.p in the
// table.
cl_int _ozCopyArgValue(const ArgTable& t, uint32_t i, uint64_t w, const uint8_t* value, Cursor& cur) {
  const char* fn = "_ozCopyArgValue";
  if (!value) return RT_FAIL_AS(fn, CL_INVALID_ARG_VALUE, "Argument storage error!\n");
  const uint32_t c = _ozGetCoArgSize(w, RT_TOOLCHAIN_OPENCL_C);
  // A 64-bit element is accepted only when its type word asks for two 4-byte halves.
  if ((w & OZ_ARG_LONG) && !(w & OZ_ARG_SPLIT))
    return RT_FAIL_AS(fn, CL_INVALID_ARG_VALUE, "Not support argument type \"long\".\n");
  uint32_t units = ozArgVectorWidth(w);
  // Two narrow elements per unit; an odd count (3-wide vectors) ends with a half unit.
  if (w & OZ_ARG_PACKED) units = (units + 1) / 2;
  // The type word fixes the count: a packed 3-wide char vector takes (3 + 1) / 2 = 2 units of 2
  // bytes, and a split 2-wide 64-bit vector takes 4 units of 4 bytes.
  if (w & OZ_ARG_SPLIT) units *= 2;
  const uint64_t vsize = _ozArgSize(t.build, i);
  std::vector<rt_argument_info::copy_info> copies;
  copies.reserve(units);
  uint64_t voff = 0;
  cl_int rc = CL_SUCCESS;
  for (uint32_t u = 0; u < units; ++u) {
    // Room is checked before and after aligning, because aligning can itself bring the cursor to
    // the end: from 158, aligning to 4 gives 160, and with T = 160 the second check then wraps.
    if (!cur.room(t, 0, &rc)) return rc;
    if (u == 0) cur.align(c);
    if (!cur.room(t, c, &rc)) return rc;
    uint8_t* dst = t.base + cur.p;
    uint32_t read = c;
    if ((w & OZ_ARG_CHAR) && !(w & OZ_ARG_PACKED)) {
      uint8_t b = 0;
      _ozReadValue(value, vsize, voff, &b, 1);
      // The high byte repeats the sign unless the type is unsigned: 0x80 is stored as 80 FF when
      // signed and as 80 00 when unsigned.
      const uint8_t ext = (w & OZ_ARG_UNSIGNED) || !(b & 0x80) ? 0x00 : 0xFF;
      memset(dst, ext, c);
      dst[0] = b;
      read = 1;
    } else if ((w & OZ_ARG_SHORT) && !(w & OZ_ARG_PACKED)) {
      uint8_t s[2] = {0, 0};
      _ozReadValue(value, vsize, voff, s, 2);
      const uint8_t ext = (w & OZ_ARG_UNSIGNED) || !(s[1] & 0x80) ? 0x00 : 0xFF;
      memset(dst, ext, c);
      memcpy(dst, s, 2);
      read = 2;
    } else {
      // Packed pairs, 4-byte elements and split halves are copied as they are. A split 64-bit
      // element puts value bytes 0 to 3 in one unit and 4 to 7 in the next.
      _ozReadValue(value, vsize, voff, dst, c);
    }
    // Counts only bytes that exist in the value. A 3-byte value in 2-byte units keeps 2 and then
    // 1; the padding byte is not recorded, so a later patch does not treat it as part of the
    // value.
    const uint64_t kept = voff >= vsize ? 0 : (vsize - voff < read ? vsize - voff : read);
    if (kept) copies.push_back({voff, t.ringOffset(cur.p), kept});
    // The value advances by what was read and the table by a full unit: 1 and 2 bytes for an
    // unpacked char.
    voff += read;
    cur.p += c;
  }
  t.addArgInfo(i, static_cast<uint32_t>(vsize), std::move(copies));
  return CL_SUCCESS;
}

// Takes a table block and a private block, then writes header, structure copies and arguments in
// that order, and broadcasts the stack region at the end. Every failure returns at once with the
// error of the step that failed.
cl_int _ozOpenclCTable(_cl_device* device, _rt_scheduler_info* sched, _HgcBuildInfo* hgc, _rt_opted_kernel* opted,
                       _ArgTblInfo& info, uint32_t k, uint32_t j, _rt_batch_buffer_info& bi) {
  _kernel_build_info* b = hgc->build_infos[k];
  const ozArgTableLayout l = ozArgTableLayoutOf(b);
  const uint64_t T = uint64_t{l.header} + l.body;
  const uint64_t P = uint64_t{l.private_per_lane} * OZ_STACK_LANES;
  uint32_t table_pa = 0, priv_pa = 0;
  uint8_t* table = _ozTakeBlock(OZ_RING_ARGUMENT_TBL, T, bi, &table_pa);
  if (!table) return CL_OUT_OF_ARGTBL_RING_BUFFER_RESOURCES_ZRV;
  uint8_t* priv = _ozTakeBlock(OZ_RING_PRIVATE_MEMORY, P, bi, &priv_pa);
  if (!priv) return CL_OUT_OF_PRIVATE_RING_BUFFER_RESOURCES_ZRV;
  // Filled as soon as both blocks exist; the caller reads the device addresses and sizes of table
  // and private memory from here.
  info = {table_pa, static_cast<uint32_t>(T), priv_pa, static_cast<uint32_t>(P)};
  const ArgTable t{table, T, table_pa, _ozRingBase(OZ_RING_ARGUMENT_TBL), b, opted, j, bi};
  const uint64_t H = l.header, Z = l.structs, S = uint64_t{l.structs} + l.gap;
  // After this check the header, the structure area and the wrap range all lie inside the table,
  // and the cursor's starting point H + S is not past its end.
  if (H + S > T) return _ozWriteOutside(t, H + S, T);

  // Words 0 to 3 identify the launch; words 4 to 11 are an address and size pair for each of the
  // four debug buffers.
  uint32_t tpl[OZ_ARGTBL_HEADER_TEMPLATE / 4] = {hgc->graph_id, opted->kernel_num, opted->instance_id, 0};
  struct Debug {
    bool wanted, print;
    uint32_t key;
    const char* name;
  } debug[] = {{ozKbiPrintBuffer(b), true, CFG_KEY_DEBUG_PRINT_BUFFER_KB, "print_buffer"},
               {ozKbiDebugDesc(b), false, CFG_KEY_DEBUG_GLSU_DESC_KB, "glsu_desc"},
               {ozKbiDebugDesc(b), false, CFG_KEY_DEBUG_DMA_DESC_KB, "dma_desc"},
               {ozKbiDebugDesc(b), false, CFG_KEY_DEBUG_RB_DESC_KB, "rb_desc"}};
  // The byte place 16 + 8 * d and the word index 4 + 2 * d name the same spot: for d = 2 they are
  // byte 32 and word 8. Changing one means changing the other, or the relocation record points at
  // the wrong word.
  for (uint32_t d = 0; d < 4; ++d) {
    cl_int rc = _ozPrepareOneDebugInfo(debug[d].wanted, debug[d].print, uint64_t{rtCfgU32(debug[d].key)} * 1024,
                                       debug[d].name, &tpl[4 + 2 * d], &tpl[5 + 2 * d], 16 + 8 * d, device, sched, hgc,
                                       k, opted, t);
    if (rc != CL_SUCCESS) return rc;
  }
  // Copied after the loop has filled in the debug addresses. A header shorter than the template
  // gets only its first H bytes; in a longer one the remainder stays 0.
  memcpy(table, tpl, H < sizeof tpl ? H : sizeof tpl);

  uint64_t struct_size = 0;
  const uint64_t* types = hgc->knl_user_infos[k].arg_types;
  uint8_t* const* values = hgc->knl_user_infos[k].arg_values;
  cl_int rc = _ozCopyStructToArgTbl(table + H, b, types, values, opted, bi, struct_size);
  if (rc != CL_SUCCESS) return rc;

  // Arguments start behind the stack region. If they fill the space up to T, the cursor goes on in
  // the part of the stack region after the structure copies.
  Cursor cur{H + S, T, true, H + Z, H + S};
  const uint32_t divisor = rtCfgU32(CFG_KEY_STRUCT_ARG_OFFSET_DIVISOR);
  const uint32_t* struct_offsets = ozKbiStructOffsets(b);
  const uint32_t argc = hgc->knl_user_infos[k].arg_count;
  for (uint32_t i = 0; i < argc; ++i) {
    const uint64_t w = types ? types[i] : 0;
    if (ozIsKernelArgStruct(w)) {
      if (!cur.room(t, 0, &rc)) return rc;
      cur.align(4);
      if (!cur.room(t, 4, &rc)) return rc;
      // A structure is passed as an address relative to the top of private memory, in units of the
      // divisor. With private memory at 0x8000, P = 0x1000, a divisor of 64 and structure offset
      // 0x10, the word is 0x9000 / 64 + 0x10 = 0x250. A divisor of 0 leaves just the offset.
      const uint64_t top = uint64_t{opted->private_mem_addr[j]} + P;
      const uint32_t v = (struct_offsets ? struct_offsets[i] : 0) + (divisor ? static_cast<uint32_t>(top / divisor) : 0);
      memcpy(table + cur.p, &v, 4);
      cur.p += 4;
    } else if (ozIsKernelArgPtr(w)) {
      // The wrap has to happen here, since _ozCopyArgPtr sees only a position and a bound and
      // cannot move to the other range.
      if (!cur.room(t, 0, &rc)) return rc;
      uint64_t written = 0;
      rc = _ozCopyArgPtr(t, i, w, values ? values[i] : nullptr, cur.p, cur.end, written);
      if (rc != CL_SUCCESS) return rc;
    } else {
      rc = _ozCopyArgValue(t, i, w, values ? values[i] : nullptr, cur);
      if (rc != CL_SUCCESS) return rc;
    }
  }

  // The stack region to every lane's stack at the top of the private block.
  const uint64_t rows = (S + 1) / 2;
  // Each 2 bytes of the region take one row across all lanes, so S = 5 needs 3 rows. The check
  // also keeps P - rows * OZ_STACK_ROW below from wrapping around.
  if (rows * OZ_STACK_ROW > P)
    return RT_FAIL_AS(kTableFn, CL_INVALID_ARG_VALUE,
                      "stack region of %llu bytes does not fit private memory of %llu bytes\n",
                      static_cast<unsigned long long>(S), static_cast<unsigned long long>(P));
  uint8_t* stack = priv + (P - rows * OZ_STACK_ROW);
  // Must follow the argument loop, because wrapped arguments are written into this region too and
  // would otherwise not reach the lanes.
  ozCopyArgToStack(stack, table + H, S);
  _BufDupInfo& dup = bi.buf_dup_info;
  // The bases are taken once, by the first table of the batch; later entries are offsets from the
  // same two rings.
  if (!dup.arg_tbl_rb_addr_info && !dup.pmem_rb_addr_info) {
    dup.arg_tbl_rb_addr_info = t.ring_base;
    dup.pmem_rb_addr_info = _ozRingBase(OZ_RING_PRIVATE_MEMORY);
  }
  // Lets _ozBroadcastStacks repeat this copy after a patch changes bytes of the region.
  dup.dup_list.push_back({t.ringOffset(H), static_cast<uint32_t>(_ozHost(stack) - dup.pmem_rb_addr_info), S});
  return CL_SUCCESS;
}

// Lays out an optional leading word, the structure copies, a gap, the values and an optional extra
// block, in that order. There is no header, no wrap and no broadcast, so the private memory fields
// of info are 0.
cl_int _ozCiTable(_HgcBuildInfo* hgc, _rt_opted_kernel* opted, _ArgTblInfo& info, uint32_t k, uint32_t j,
                  _rt_batch_buffer_info& bi) {
  _kernel_build_info* b = hgc->build_infos[k];
  const ozArgTableLayout l = ozArgTableLayoutOf(b);
  const uint64_t T = uint64_t{l.header} + l.ci_extra + l.body;
  uint32_t table_pa = 0;
  uint8_t* table = _ozTakeBlock(OZ_RING_ARGUMENT_TBL, T, bi, &table_pa);
  if (!table) return CL_OUT_OF_ARGTBL_RING_BUFFER_RESOURCES_ZRV;
  info = {table_pa, static_cast<uint32_t>(T), 0, 0};
  const ArgTable t{table, T, table_pa, _ozRingBase(OZ_RING_ARGUMENT_TBL), b, opted, j, bi};
  const void* extra = ozKbiCiExtraBlock(b);
  uint64_t start = 0;
  if (extra) {
    if (T < 4) return _ozWriteOutside(t, 4, T);
    // Counts the 4-byte words of the body after this one: a body of 68 bytes gives 16. A body
    // under 4 bytes gives 0 instead of wrapping around.
    const uint32_t words = l.body >= 4 ? (l.body - 4) / 4 : 0;
    memcpy(table, &words, 4);
    start = 4;
  }
  if (start + l.structs > T) return _ozWriteOutside(t, start + l.structs, T);
  const uint64_t* types = hgc->knl_user_infos[k].arg_types;
  uint8_t* const* values = hgc->knl_user_infos[k].arg_values;
  uint64_t struct_size = 0;
  cl_int rc = _ozCopyStructToArgTbl(table + start, b, types, values, opted, bi, struct_size);
  if (rc != CL_SUCCESS) return rc;
  // The same sum as ozCiGetLocalMemOffset, up to the end of the values; the two have to change
  // together.
  const uint64_t vstart = start + l.structs + l.gap;
  const uint64_t vend = vstart + l.values;
  if (vend > T) return _ozWriteOutside(t, vend, T);
  uint64_t p = vstart;
  const uint32_t argc = hgc->knl_user_infos[k].arg_count;
  for (uint32_t i = 0; i < argc; ++i) {
    const uint64_t w = types ? types[i] : 0;
    const uint8_t* value = values ? values[i] : nullptr;
    // Pointers use the same writer as OpenCL C tables, with the end of the value area as their
    // bound.
    if (ozIsKernelArgPtr(w)) {
      uint64_t written = 0;
      rc = _ozCopyArgPtr(t, i, w, value, p, vend, written);
      if (rc != CL_SUCCESS) return rc;
      continue;
    }
    if (!value) return RT_FAIL_AS("_ozCiCopyArgValue", CL_INVALID_ARG_VALUE, "Argument storage error!\n");
    // Values that are not 64-bit take a full 4 bytes here, even char and short, for which
    // _ozGetCoArgSize would give 2.
    const uint32_t c = (w & OZ_ARG_LONG) ? _ozGetCoArgSize(w, RT_TOOLCHAIN_CODELINE) : 4;
    if (p + c > vend) return _ozWriteOutside(t, p, vend);
    // CI value copies are rounded up to 4 bytes.
    _ozReadValue(value, (_ozArgSize(b, i) + 3) & ~uint64_t{3}, 0, table + p, c);
    t.addArgInfo(i, c, {{0, t.ringOffset(p), c}});
    p += c;
  }
  if (extra) {
    const uint64_t n = ozKbiCiExtraBlockSize(b);
    // n is compared with T first, so that T - n cannot wrap around. The block follows the last
    // value written, at p, which can be before vend.
    if (n > T || p > T - n) return _ozWriteOutside(t, p + n, T);
    memcpy(table + p, extra, n);
  }
  return CL_SUCCESS;
}

}  // namespace

// The size, and in OpenCL C tables the alignment, of one unit. Char gives 2 whether a unit holds
// one widened element or a packed pair; short gives 2, or 4 for a pair; a split 64-bit element
// counts as 4-byte halves.
uint32_t _ozGetCoArgSize(uint64_t type, _toolchain_type toolchain) {
  if (ozIsKernelArgPtr(type) || ozIsKernelArgStruct(type)) return 4;
  if (type & OZ_ARG_CHAR) return 2;
  if (type & OZ_ARG_SHORT) return (type & OZ_ARG_PACKED) ? 4 : 2;
  if (!(type & OZ_ARG_LONG) || (type & OZ_ARG_SPLIT)) return 4;
  // Only logs; 8 is still returned, and _ozCopyArgValue rejects such a type itself.
  if (toolchain == RT_TOOLCHAIN_OPENCL_C) RT_ERROR("Not support argument type about \"long\" type.\n");
  return 8;
}

// Spreads the source over rows, each row repeating one 2-byte unit for every lane. Bytes A B C
// give a row of A B pairs and a row of C 0 pairs. dst must have room for (n + 1) / 2 rows of
// OZ_STACK_ROW bytes.
void ozCopyArgToStack(void* dst, const void* src, uint64_t n) {
  auto* d = static_cast<uint8_t*>(dst);
  const auto* s = static_cast<const uint8_t*>(src);
  for (uint64_t off = 0; off < n; off += 2, d += OZ_STACK_ROW) {
    // An odd count ends with a half unit, padded with 0.
    const uint8_t unit[2] = {s[off], off + 1 < n ? s[off + 1] : uint8_t{0}};
    for (uint32_t lane = 0; lane < OZ_STACK_LANES; ++lane) memcpy(d + 2 * lane, unit, 2);
  }
}

// The end of the value area in the table _ozCiTable writes: structures of 32 bytes, the leading
// word of 4, a gap of 12 and values of 16 give 64.
uint32_t ozCiGetLocalMemOffset(const _kernel_build_info* build) {
  const ozArgTableLayout l = ozArgTableLayoutOf(build);
  return l.structs + (ozKbiCiExtraBlock(build) ? 4 : 0) + l.gap + l.values;
}

// Copies each by-value structure to its own offset in the structure area at dst and records it as
// one piece, so a batch patch can rewrite it. dst must lie in the argument table ring, because the
// recorded offset is taken from that ring's base.
cl_int _ozCopyStructToArgTbl(uint8_t* dst, const _kernel_build_info* build, const uint64_t* types,
                             uint8_t* const* values, const _rt_opted_kernel* opted, _rt_batch_buffer_info& bi,
                             uint64_t& size) {
  const uint64_t Z = build->u32(OZ_KBI_ARGTBL_STRUCT);
  // Reported even when there is nothing to copy.
  size = Z;
  const uint32_t argc = build->argCount();
  if (Z == 0 || argc == 0 || !types) return CL_SUCCESS;
  const uint32_t* offsets = ozKbiStructOffsets(build);
  const uint64_t ring_base = _ozRingBase(OZ_RING_ARGUMENT_TBL);
  for (uint32_t i = 0; i < argc; ++i) {
    if (!ozIsKernelArgStruct(types[i])) continue;
    const uint64_t off = offsets ? offsets[i] : 0;
    const uint64_t n = _ozArgSize(build, i);
    // The whole copy must lie inside the structure area, not only its start.
    if (off > Z || n > Z - off) return RT_FAIL(CL_INVALID_VALUE, "arg_write is out of boundary.\n");
    if (!values || !values[i]) return RT_FAIL(CL_INVALID_ARG_VALUE, "Argument storage error!\n");
    memcpy(dst + off, values[i], n);
    rt_argument_info a;
    a.base = ring_base;
    a.name = _ozNdrName(opted) + ":" + ozKbiArgName(build, i);
    a.size = static_cast<uint32_t>(n);
    a.copies.push_back({0, static_cast<uint32_t>(_ozHost(dst) + off - ring_base), n});
    bi.argument_info_list.push_back(std::move(a));
  }
  return CL_SUCCESS;
}

// Kernels with the same name and key share one constant pool block. table is the memory between
// calls for the kernels of one graph: each call fills entry k, and later calls search it. Entries
// not filled yet must have a null name, which the search skips.
cl_int ozGetKnlCpoolInfo(_HgcBuildInfo* hgc, uint32_t k, _CPOOLEXTInfo* table, uint32_t* addr, uint32_t* size,
                         _rt_batch_buffer_info& buffer_info) {
  if (!hgc || !table || k >= hgc->kernel_count) return CL_INVALID_VALUE;
  const _kernel_build_info* r = hgc->build_infos[k];
  _CPOOLEXTInfo& mine = table[k];
  const char* name = r ? r->name() : nullptr;
  const uint8_t* key = r ? ozKbiKey(r) : nullptr;
  if (name) {
    // Entry k itself is searched too, so a repeated call for the same kernel finds its earlier
    // block and takes no new one.
    for (uint32_t e = 0; e < hgc->kernel_count; ++e) {
      const _CPOOLEXTInfo& other = table[e];
      if (!other.name || strcmp(other.name, name) != 0 || memcmp(other.key, key, sizeof other.key) != 0) continue;
      mine = {name, {}, other.addr, other.size};
      memcpy(mine.key, key, sizeof mine.key);
      *addr = other.addr;
      *size = other.size;
      return CL_SUCCESS;
    }
  }
  mine = {name, {}, 0, 0};
  if (key) memcpy(mine.key, key, sizeof mine.key);
  const uint64_t s = r ? r->cpoolSize() : 0;
  // A kernel without constants succeeds with address and size 0 and takes nothing from the ring.
  if (s != 0) {
    uint32_t pa = 0;
    uint8_t* block = _ozTakeBlock(OZ_RING_CONST_POOL, s, buffer_info, &pa);
    if (!block) return CL_OUT_OF_CPOOL_RING_BUFFER_RESOURCES_ZRV;
    // A pool with a size but no contents keeps the zeros of the fresh block.
    if (r->cpool()) memcpy(block, r->cpool(), s);
    mine.addr = pa;
    mine.size = static_cast<uint32_t>(s);
  }
  *addr = mine.addr;
  *size = mine.size;
  return CL_SUCCESS;
}

// Checks the indices once for both table writers, which use k and j without further tests, then
// picks the layout by toolchain. The result goes into the object info points to. device and sched
// matter only for OpenCL C, where debug buffers may be allocated.
cl_int ozGetArgTblAddrInfo(_cl_device* device, _rt_scheduler_info* sched, _HgcBuildInfo* hgc, _rt_opted_kernel* opted,
                           std::shared_ptr<_ArgTblInfo> info, uint32_t k, uint32_t j, _rt_batch_buffer_info& buffer_info) {
  // The optimized kernel holds two sets.
  if (!hgc || !opted || !info || k >= hgc->kernel_count || !hgc->build_infos[k] || j >= RT_OPTED_ARG_SETS)
    return CL_INVALID_VALUE;
  switch (hgc->build_infos[k]->toolchain()) {
    case RT_TOOLCHAIN_OPENCL_C:
      return _ozOpenclCTable(device, sched, hgc, opted, *info, k, j, buffer_info);
    case RT_TOOLCHAIN_CODELINE:
      return _ozCiTable(hgc, opted, *info, k, j, buffer_info);
    default:
      return RT_FAIL(CL_INVALID_KERNEL, "Unkown Toolchain Type.\n");
  }
}
