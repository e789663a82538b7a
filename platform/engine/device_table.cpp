// Reader of the runtime's device command table, written from the table's byte layouts.
#include "device_table.h"

#include <stdio.h>

#include "device_layout.h"
#include "device_text.h"

namespace ozdev {

namespace {

// Flattens the runtime's linked command structures into a stream of fixed-size operation records
// plus a separate block of their data. Walk follows the host pointers through HostView, checks
// counts and pointers on the way, and passes each piece to StreamOut::add; finish then writes the
// header from the totals. Without output buffers the same walk only counts, which gives the sizes
// for a later walk that writes. Both walks must therefore make the same add calls in the same
// order. The limits here bound the loops and buffers that counts read from the table can drive.
constexpr uint32_t kMaxOps = 1u << 20;
constexpr uint64_t kMaxData = 1ull << 30;
constexpr uint32_t kMaxCmds = 1u << 20;
constexpr uint32_t kMaxDescs = 1u << 16;
constexpr uint64_t kMaxNotify = 1u << 16;
constexpr uint64_t kMaxDupEntries = 1u << 20;

// One table walk: the view, the output and the place it is at, for error texts.
class Walk {
 public:
  Walk(const HostView& host, StreamOut& out, std::string* why) : host_(host), out_(out), why_(why) {}

  // Returns false in every case, so callers can return its result directly. A negative cmd_ means
  // the walk is outside a command, and the text then starts with where_.
  bool fail(const std::string& text) {
    *why_ = (cmd_ < 0 ? std::string(where_) : format("command %lld (type 0x%X): ", cmd_, type_)) + text;
    return false;
  }
  // The place named in failures; composed only when one happens.
  void at(const char* where) {
    // Keeps the pointer and not a copy, so the text must outlive the walk; the callers pass
    // literals.
    where_ = where;
    cmd_ = -1;
  }
  // Takes precedence over where_ until the next call of at resets cmd_.
  void atCommand(uint32_t i, uint16_t type) {
    cmd_ = i;
    type_ = type;
  }
  bool read(uint64_t addr, void* buf, size_t len, const char* what) {
    if (host_.read(addr, buf, len)) return true;
    return cannotRead(addr, len, what);
  }
  // Bytes that only go into the stream: a sizing walk needs to know only that they can be read.
  bool take(uint64_t addr, void* buf, size_t len, const char* what) {
    // In a sizing walk buf stays untouched, so nothing may be decided from its contents. Pointers
    // and counts that steer the walk go through read instead.
    if (!out_.sizing()) return read(addr, buf, len, what);
    return host_.readable(addr, len) || cannotRead(addr, len, what);
  }
  bool cannotRead(uint64_t addr, size_t len, const char* what) {
    return fail(format("%s at 0x%llx cannot be read (%zu bytes)", what, static_cast<unsigned long long>(addr), len));
  }
  // Puts the current place in front of the reason that StreamOut gives.
  bool add(uint16_t kind, uint32_t cmd, const void* bytes, uint32_t len, uint32_t count) {
    std::string reason;
    if (out_.add(kind, cmd, bytes, len, count, &reason)) return true;
    return fail(reason);
  }

  bool vector(const uint8_t* rec, const Field& f, uint32_t elem, uint64_t max, const char* what);
  bool hse(uint32_t cmd, const uint8_t* info, bool wait);
  bool list(uint32_t cmd, const uint8_t* info, bool glsu, const char* what);
  bool edmaDescs(uint32_t cmd, uint64_t array, uint32_t num);
  bool kernel(uint32_t cmd, uint64_t addr);
  bool copyOrDummy(uint32_t cmd, uint64_t addr);
  bool text(uint64_t addr, char* out, size_t cap);
  bool dupInfo(const uint8_t* b);
  bool device(uint64_t host, uint32_t* iova, const char* what) {
    if (host_.deviceAddress(host, iova)) return true;
    return fail(format("%s (0x%llx) is not in device memory", what, static_cast<unsigned long long>(host)));
  }

 private:
  const HostView& host_;
  StreamOut& out_;
  std::string* why_;
  const char* where_ = "";
  long long cmd_ = -1;
  unsigned type_ = 0;
};

// A vector's three pointers must describe whole elements; its contents are not read.
bool Walk::vector(const uint8_t* rec, const Field& f, uint32_t elem, uint64_t max, const char* what) {
  const uint8_t* v = rec + f.offset;
  const uint64_t b = get(v, vec::begin), e = get(v, vec::end), c = get(v, vec::cap);
  // An empty vector may have null pointers, and its capacity is then not looked at.
  if (b == 0 && e == 0) return true;
  // The order matters: e < b is ruled out before the unsigned subtraction. With begin 0x1000, end
  // 0x1010 and 4-byte entries there are 4 entries; an end of 0x1012 leaves 18 bytes and fails.
  // dupInfo relies on this check when it computes its buffer sizes.
  if (b == 0 || e < b || c < e || (e - b) % elem != 0 || (e - b) / elem > max)
    return fail(format("%s is not a vector of %u-byte entries (begin 0x%llx, end 0x%llx, capacity 0x%llx)", what,
                       elem, static_cast<unsigned long long>(b), static_cast<unsigned long long>(e),
                       static_cast<unsigned long long>(c)));
  return true;
}

// Writes the wait or the wake ids of a command as one operation, and none when the count is zero.
bool Walk::hse(uint32_t cmd, const uint8_t* info, bool wait) {
  const Field& count = wait ? hse::num_wait : hse::num_wake;
  const Field& ids = wait ? hse::wait_id : hse::wake_id;
  const uint32_t n = static_cast<uint32_t>(get(info, count));
  if (n == 0) return true;
  // Must come before the loop, since out has room for kMaxIds entries.
  if (n > hse::kMaxIds) return fail(format("ozel_hse_info.%s is %u, above %u", count.name, n, hse::kMaxIds));
  uint32_t out[hse::kMaxIds];
  for (uint32_t i = 0; i < n; ++i) out[i] = static_cast<uint32_t>(getAt(info, ids, i));
  return add(wait ? stream::kWait : stream::kWake, cmd, out, 4 * n, n);
}

bool Walk::edmaDescs(uint32_t cmd, uint64_t array, uint32_t num) {
  uint8_t desc[edma::kSize];
  for (uint32_t n = 0; n < num; ++n) {
    uint64_t p = 0;
    // The array holds pointers, not descriptors, so entry 2 is the 8 bytes at array + 16. It is
    // read in a sizing walk too, because the pointer has to be followed.
    if (!read(array + 8ull * n, &p, 8, "edma_info entry")) return false;
    if (p == 0) return fail(format("edma_info[%u] is NULL", n));
    if (!take(p, desc, sizeof desc, "EDMA descriptor")) return false;
    if (!add(stream::kEdma, cmd, desc, sizeof desc, 1)) return false;
  }
  return true;
}

// Adds one operation per descriptor of a GLSU or EDMA list. The count is stored both in the list
// and in its task, and the two must agree before any descriptor is read.
bool Walk::list(uint32_t cmd, const uint8_t* info, bool glsu, const char* what) {
  const uint32_t num = static_cast<uint32_t>(get(info, pld::num));
  const uint64_t task = get(info, pld::task), task2 = get(info, pld::task2);
  // The second task pointer may be null or repeat the first; a different task is refused.
  if (task2 != 0 && task2 != task)
    return fail(format("%s.dma_task_info[1] (0x%llx) is not dma_task_info[0] (0x%llx)", what,
                       static_cast<unsigned long long>(task2), static_cast<unsigned long long>(task)));
  if (task == 0) {
    // A list without a task is valid only when it is empty.
    if (num != 0) return fail(format("%s.num is %u but it has no task", what, num));
    return true;
  }
  if (num > kMaxDescs) return fail(format("%s.num is %u, above %u", what, num, kMaxDescs));
  if (glsu) {
    uint8_t t[glsu_task::kSize];
    if (!read(task, t, sizeof t, "_glsuTaskInfo_")) return false;
    const uint32_t tnum = static_cast<uint32_t>(get(t, glsu_task::num));
    if (tnum != num) return fail(format("%s.num is %u but its task holds %u", what, num, tnum));
    const uint64_t descs = get(t, glsu_task::pst_desc_info);
    if (num && descs == 0) return fail(format("%s task has no descriptors", what));
    uint8_t d[glsu::kSize];
    for (uint32_t n = 0; n < num; ++n) {
      // GLSU descriptors lie back to back, unlike the EDMA ones, which are reached through an
      // array of pointers. When sizing, d holds no data here, which is fine because add copies
      // bytes only when it has buffers.
      if (!take(descs + uint64_t{glsu::kSize} * n, d, sizeof d, "GLSU descriptor")) return false;
      if (!add(stream::kGlsu, cmd, d, sizeof d, 1)) return false;
    }
    return true;
  }
  uint8_t t[edma_task::kSize];
  if (!read(task, t, sizeof t, "_edmaTaskInfo_")) return false;
  const uint32_t tnum = static_cast<uint32_t>(get(t, edma_task::num));
  if (tnum != num) return fail(format("%s.num is %u but its task holds %u", what, num, tnum));
  const uint64_t array = get(t, edma_task::edma_info);
  if (num && array == 0) return fail(format("%s task has no descriptor array", what));
  return edmaDescs(cmd, array, num);
}

// A NUL-terminated text read byte by byte, so nothing past its end is touched; cut to cap - 1.
bool Walk::text(uint64_t addr, char* out, size_t cap) {
  out[0] = 0;
  if (addr == 0) return true;
  // A sizing walk does not need the text, only that it can be read.
  if (out_.sizing() ? host_.readableText(addr, cap) : host_.readText(addr, out, cap)) return true;
  // Where it stops: the first byte that cannot be read.
  size_t n = 0;
  char ch = 1;
  while (n + 1 < cap && host_.read(addr + n, &ch, 1) && ch != 0) ++n;
  // Reads the byte where the scan stopped once more, so that the error names its address and not
  // the start of the name.
  return read(addr + n, &ch, 1, "kernel_name");
}

// Gathers the launch parameters, which are spread over the kernel info and what it points to, into
// one flat record. The record needs no host pointers to the work sizes or the name, as their
// contents are copied in.
bool Walk::kernel(uint32_t cmd, uint64_t addr) {
  uint8_t k[knl::kSize];
  if (!read(addr, k, sizeof k, "_Ozel_KnlInfo")) return false;
  if (!vector(k, knl::notify_list, 4, kMaxNotify, "notify_list")) return false;
  const uint8_t* work = k + knl::work_info.offset;
  // Zeroed first, so bytes that no field fills, such as those after a short name, have a fixed
  // value in the stream.
  uint8_t l[stream::launch::kSize] = {};
  namespace L = stream::launch;
  put(l, L::kernel_num, get(k, knl::kernel_num));
  put(l, L::instance_id, get(k, knl::instance_id));
  put(l, L::instruct_size, get(k, knl::instruct_size));
  put(l, L::code, get(k, knl::knl_inst_mem));
  put(l, L::code_in_dram, get(k, knl::code_in_dram));
  put(l, L::toolchain, get(k, knl::toolchain));
  put(l, L::work_dim, get(work, work::work_dim));
  const struct {
    const Field& ptr;
    const Field& dst;
    // Offsets may be missing and then count as 0, 0, 0; the global and local sizes must be
    // present.
    bool needed;
  } sizes[] = {{work::offsets, L::offset, false}, {work::global, L::global, true}, {work::local, L::local, true}};
  for (const auto& s : sizes) {
    const uint64_t p = get(work, s.ptr);
    uint64_t v[3] = {0, 0, 0};
    if (p == 0 && s.needed) return fail(format("work_info.%s is NULL", s.ptr.name));
    if (p != 0 && !take(p, v, sizeof v, s.ptr.name)) return false;
    memcpy(l + s.dst.offset, v, sizeof v);
  }
  // These blocks are copied whole with the width of the source field, so the matching launch
  // fields must be at least as wide and laid out alike.
  memcpy(l + L::groups.offset, work + work::groups.offset, work::groups.width);
  memcpy(l + L::arg_tbl.offset, k + knl::arg_tbls_mem.offset, knl::arg_tbls_mem.width);
  memcpy(l + L::private_mem.offset, k + knl::private_mems.offset, knl::private_mems.width);
  memcpy(l + L::local_mem.offset, k + knl::local_mems.offset, knl::local_mems.width);
  memcpy(l + L::stack_mem.offset, k + knl::cq40_stack_mems.offset, knl::cq40_stack_mems.width);
  put(l, L::const_pool, get(k, knl::const_pools_mem));
  if (!text(get(k, knl::kernel_name), reinterpret_cast<char*>(l + L::name.offset), L::kNameBytes)) return false;

  const uint8_t* h = k + knl::ozel_hse_info.offset;
  // The chain fixes the stream order: waits, GLSU, EDMA, the kernel itself, then wakes, and it
  // stops at the first failure. Two wait ids, one GLSU descriptor, three EDMA descriptors and one
  // wake id make 1 + 1 + 3 + 1 + 1 = 7 operations.
  return hse(cmd, h, true) && list(cmd, k + knl::pld_glsu.offset, true, "pld_glsu") &&
         list(cmd, k + knl::pld_edma.offset, false, "pld_edma") && add(stream::kKernel, cmd, l, sizeof l, 1) &&
         hse(cmd, h, false);
}

// Follows the order of kernel without a launch in the middle. A command with no ids and empty
// lists succeeds and adds no operation.
bool Walk::copyOrDummy(uint32_t cmd, uint64_t addr) {
  uint8_t c[cmd::kSize];
  if (!read(addr, c, sizeof c, "_Ozel_CmdInfo")) return false;
  if (!vector(c, cmd::notify_list, 4, kMaxNotify, "notify_list")) return false;
  const uint8_t* h = c + cmd::ozel_hse_info.offset;
  return hse(cmd, h, true) && list(cmd, c + cmd::pld_glsu.offset, true, "pld_glsu") &&
         list(cmd, c + cmd::pld_edma.offset, false, "pld_edma") && hse(cmd, h, false);
}

// The replace and duplication lists of buf_dup_info, as device addresses, for a replay.
bool Walk::dupInfo(const uint8_t* b) {
  const uint8_t* rep = b + batch::replace_list.offset;
  const uint64_t rb = get(rep, vec::begin), re = get(rep, vec::end);
  // The base address is looked up only when there are entries, so an empty list may come with an
  // unset pointer.
  if (rb != re) {
    uint32_t base = 0;
    if (!device(get(b, batch::arg_tbl_rb_ptr), &base, "buf_dup_info.arg_tbl_rb_ptr")) return false;
    // Both pointers were checked by vector in compileOzelTable, so the difference is a whole
    // number of 4-byte entries and within kMaxDupEntries.
    std::vector<uint32_t> offs((re - rb) / 4);
    if (!read(rb, offs.data(), 4 * offs.size(), "buf_dup_info.replace entries")) return false;
    // Turns offsets into device addresses: with base 0x40001000, offset 0x20 becomes 0x40001020.
    for (uint32_t& o : offs) o += base;
    if (!add(stream::kSlots, 0, offs.data(), static_cast<uint32_t>(4 * offs.size()), static_cast<uint32_t>(offs.size())))
      return false;
  }
  const uint8_t* dup = b + batch::dup_list.offset;
  const uint64_t db = get(dup, vec::begin), de = get(dup, vec::end);
  if (db != de) {
    uint32_t src = 0, dst = 0;
    if (!device(get(b, batch::arg_tbl_rb_addr_info), &src, "buf_dup_info.arg_tbl_rb_addr_info") ||
        !device(get(b, batch::pmem_rb_addr_info), &dst, "buf_dup_info.pmem_rb_addr_info"))
      return false;
    // A host entry takes 16 bytes: a 4-byte source offset, a 4-byte destination offset and an
    // 8-byte length.
    const size_t n = (de - db) / 16;
    std::vector<uint8_t> raw(16 * n);
    if (!read(db, raw.data(), raw.size(), "buf_dup_info.dup entries")) return false;
    std::vector<uint32_t> out;
    for (size_t i = 0; i < n; ++i) {
      uint32_t s_off, d_off;
      uint64_t bytes;
      memcpy(&s_off, &raw[16 * i], 4);
      memcpy(&d_off, &raw[16 * i + 4], 4);
      memcpy(&bytes, &raw[16 * i + 8], 8);
      // The stream keeps the length in 32 bits, so a larger one is refused before the cast would
      // cut it.
      if (bytes > UINT32_MAX) return fail("a buf_dup_info.dup entry copies more than 4 GiB");
      out.insert(out.end(), {src + s_off, dst + d_off, static_cast<uint32_t>(bytes)});
    }
    // The count is in entries, not words: each entry becomes three words, so 5 entries give 60
    // bytes and a count of 5.
    if (!add(stream::kDups, 0, out.data(), static_cast<uint32_t>(4 * out.size()), static_cast<uint32_t>(n))) return false;
  }
  return true;
}

}  // namespace

// Also the offset at which the next record goes, which is how add uses it before it raises
// op_count_.
uint64_t StreamOut::opsSize() const { return stream::kHeaderSize + uint64_t{stream::kOpSize} * op_count_; }

// Appends one record and its data. The totals change only at the end, so a refused operation
// leaves them as they were.
bool StreamOut::add(uint16_t kind, uint32_t cmd, const void* bytes, uint32_t len, uint32_t count, std::string* why) {
  if (op_count_ >= kMaxOps || cmd > 0xFFFF) {
    *why = format("more than %u device operations", kMaxOps);
    return false;
  }
  // Data starts on an 8-byte boundary: after 13 used bytes the next piece goes to 16.
  const uint64_t at = (data_used_ + 7) & ~uint64_t{7};
  if (at + len > kMaxData) {
    *why = "more than 1 GiB of sub-command data";
    return false;
  }
  const uint64_t op_at = opsSize();
  if (ops_) {
    // The buffers were sized by an earlier walk, and the table may have grown since, so both ends
    // are checked before anything is written.
    if (op_at + stream::kOpSize > ops_cap_ || at + len > data_cap_) {
      *why = "the sub-command memories are smaller than the table needs (changed since querySubCmdInfo?)";
      return false;
    }
    uint8_t* op = ops_ + op_at;
    memset(op, 0, stream::kOpSize);
    put(op, stream::op_kind, kind);
    put(op, stream::op_cmd, cmd);
    put(op, stream::op_data, at);
    put(op, stream::op_len, len);
    put(op, stream::op_count_field, count);
    // Clears the alignment gap, so no leftover bytes of the caller's buffer end up in the stream.
    if (at > data_used_) memset(data_ + data_used_, 0, at - data_used_);
    memcpy(data_ + at, bytes, len);
  }
  ++op_count_;
  data_used_ = at + len;
  return true;
}

// Has to run after the last add, because the header records the final operation count and data
// size. A sizing walk has no header to write and just succeeds.
bool StreamOut::finish(uint16_t engine, uint32_t batch_tag, uint32_t graph_id, uint32_t name_hash, std::string* why) {
  if (!ops_) return true;
  // The checks in add do not cover a table without operations, which still needs room for the
  // header.
  if (ops_cap_ < stream::kHeaderSize) {
    *why = "the sub-command memory is smaller than the stream header";
    return false;
  }
  memset(ops_, 0, stream::kHeaderSize);
  put(ops_, stream::magic, stream::kMagic);
  put(ops_, stream::version, stream::kVersion);
  put(ops_, stream::engine, engine);
  put(ops_, stream::op_count, op_count_);
  put(ops_, stream::data_used, data_used_);
  put(ops_, stream::batch_tag, batch_tag);
  put(ops_, stream::graph_id, graph_id);
  put(ops_, stream::name_hash, name_hash);
  return true;
}

// Reads the batch header, checks its vectors, walks the commands in table order and adds the
// replay lists last. On failure the stream has no header, since finish is not reached or stops
// before writing it.
bool compileOzelTable(const HostView& host, uint64_t table, StreamOut& out, std::string* why) {
  Walk w(host, out, why);
  w.at("_Ozel_BatchInfo: ");
  uint8_t b[batch::kSize];
  if (!w.read(table, b, sizeof b, "_Ozel_BatchInfo")) return false;
  const uint32_t n = static_cast<uint32_t>(get(b, batch::cmd_num));
  if (n > kMaxCmds) return w.fail(format("cmd_num is %u, above %u", n, kMaxCmds));
  if (!w.vector(b, batch::replace_list, 4, kMaxDupEntries, "buf_dup_info.replace") ||
      !w.vector(b, batch::dup_list, 16, kMaxDupEntries, "buf_dup_info.dup"))
    return false;
  const uint64_t types = get(b, batch::cmd_type), infos = get(b, batch::cmd_infos);
  for (uint32_t i = 0; i < n; ++i) {
    // Goes back to the batch as the place, or a failed read of this entry would be blamed on the
    // previous command.
    w.at("_Ozel_BatchInfo: ");
    uint16_t type = 0;
    uint64_t info = 0;
    // Types and infos are parallel arrays with 2-byte and 8-byte entries: command 3 has its type
    // at types + 6 and its pointer at infos + 24.
    if (!w.read(types + 2ull * i, &type, 2, "cmd_type entry") || !w.read(infos + 8ull * i, &info, 8, "cmd_infos entry"))
      return false;
    w.atCommand(i, type);
    if (info == 0) return w.fail("cmd_infos entry is NULL");
    bool ok = false;
    switch (type) {
      case kCmdKernel: ok = w.kernel(i, info); break;
      case kCmdCopy:
      case kCmdDummy: ok = w.copyOrDummy(i, info); break;
      default: return w.fail("unknown command type");
    }
    if (!ok) return false;
  }
  w.at("_Ozel_BatchInfo: ");
  if (!w.dupInfo(b)) return false;
  w.at("");
  return out.finish(1, static_cast<uint32_t>(get(b, batch::batch_tag)), static_cast<uint32_t>(get(b, batch::graph_id)),
                    static_cast<uint32_t>(get(b, batch::name_hash)), why);
}

// Compiles a bare EDMA task that belongs to no command table, so its operations all carry command
// 0. A task with num 0 is valid and gives a stream with just a header.
bool compileEdmaTask(const HostView& host, uint64_t task, StreamOut& out, std::string* why) {
  Walk w(host, out, why);
  w.at("_edmaTaskInfo_: ");
  uint8_t t[edma_task::kSize];
  if (!w.read(task, t, sizeof t, "_edmaTaskInfo_")) return false;
  const uint32_t num = static_cast<uint32_t>(get(t, edma_task::num));
  if (num > kMaxDescs) return w.fail(format("num is %u, above %u", num, kMaxDescs));
  const uint64_t array = get(t, edma_task::edma_info);
  if (num && array == 0) return w.fail("edma_info is NULL");
  if (!w.edmaDescs(0, array, num)) return false;
  w.at("");
  // The engine value is 2 here and 1 for a command table, which tells the two kinds of stream
  // apart; the batch fields have no source and stay 0.
  return out.finish(2, 0, 0, 0, why);
}

}  // namespace ozdev
