// Device executor of the engine stand-in: DMA descriptors, HSE waits and wakes, host kernels.
#include "device_exec.h"

#include <stdio.h>
#include <string.h>

#include "device_box.h"
#include "device_channel.h"
#include "device_color.h"
#include "device_geometry.h"
#include "device_layout.h"
#include "device_text.h"
#include "device_user.h"
#include "kernel_code.h"

namespace ozdev {

namespace {

// Runs one run's sub-command streams against device memory. Each stream is opened and checked
// first; passes then step those whose dependencies are done. A step executes operations until the
// stream ends, fails or meets a wait short of wakes, and a later pass resumes at that wait. Wake
// counts are shared by all streams, so one stream can unblock another. Kernel launches call
// functions of the host process, which reach their launch's details through this thread-local
// pointer, null outside a launch.
thread_local const OzHostKernelEnv* t_env = nullptr;

// Row k of the source goes to row k of the destination, src.size[0] bytes each, so callers must
// have found the two boxes' sizes equal; the pitches may differ.
bool copyBox(Bus& bus, const Box& src, const Box& dst, uint64_t max_bytes, std::string* why) {
  uint8_t *s = nullptr, *d = nullptr;
  if (!locateBox(bus, src, "source", max_bytes, &s, why) || !locateBox(bus, dst, "destination", max_bytes, &d, why))
    return false;
  // Rows in the same order on both sides.
  std::vector<uint64_t> rows;
  eachRow(src, [&](uint64_t off) { rows.push_back(off); });
  size_t k = 0;
  eachRow(dst, [&](uint64_t off) { memmove(d + off, s + rows[k++], src.size[0]); });
  return true;
}

// The pattern restarts at each row's first byte: a 6-byte row with the pattern a b c d gets a b c
// d a b. plen must not be 0, as x is taken modulo it.
bool fillBox(Bus& bus, const Box& dst, const uint8_t* pattern, uint32_t plen, uint64_t max_bytes, std::string* why) {
  uint8_t* d = nullptr;
  if (!locateBox(bus, dst, "destination", max_bytes, &d, why)) return false;
  eachRow(dst, [&](uint64_t off) {
    for (uint32_t x = 0; x < dst.size[0]; ++x) d[off + x] = pattern[x % plen];
  });
  return true;
}

bool sameSizes(const Box& a, const Box& b) { return memcmp(a.size, b.size, sizeof a.size) == 0; }

}  // namespace

// Returns true even when it blocks: the outcome is in *blocked, which is only set here and is
// cleared by the step loop. An empty list is satisfied at once.
bool Executor::waitIds(const uint8_t* ids, uint32_t n, bool* blocked) {
  // All or nothing: the wait takes its wakes only once every id it lists has one.
  std::map<uint32_t, uint32_t> need;
  // An id listed twice asks for two wakes: ids 5, 5, 7 need two of 5 and one of 7.
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t id = 0;
    memcpy(&id, ids + 4 * i, 4);
    ++need[id];
  }
  // This pass only checks. With one wake of 5 and three of 7 held, the list 5, 5, 7 blocks on 5
  // and the wakes of 7 stay available to other waits.
  for (const auto& w : need) {
    auto it = woken_.find(w.first);
    if (it == woken_.end() || it->second < w.second) {
      *blocked = true;
      blocked_on_ = w.first;
      return true;
    }
  }
  // The check above proved that each count is large enough, so the unsigned subtraction cannot
  // wrap. An entry that drops to 0 stays in the map and counts as missing.
  for (const auto& w : need) woken_[w.first] -= w.second;
  return true;
}

// Wakes add up, so one that comes before its wait is kept until a wait takes it.
void Executor::wakeIds(const uint8_t* ids, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t id = 0;
    memcpy(&id, ids + 4 * i, 4);
    ++woken_[id];
  }
}

bool Executor::edma(const uint8_t* desc, bool* blocked, std::string* why) {
  const uint32_t type = static_cast<uint32_t>(get(desc, edma::type));
  if (type == edma::kHseWake || type == edma::kHseWait) {
    const uint32_t n = static_cast<uint32_t>(get(desc, edma::hse_count));
    if (get(desc, edma::hse_type) != type || n > edma::kHseMaxIds) {
      *why = format("EDMA HSE descriptor type %u has type byte %u and count %u", type,
                    static_cast<unsigned>(get(desc, edma::hse_type)), n);
      return false;
    }
    const uint8_t* ids = desc + edma::hse_id.offset;
    if (type == edma::kHseWait) return waitIds(ids, n, blocked);
    wakeIds(ids, n);
    return true;
  }
  if (type == cvt::kTable || type == cvt::k565 || type == cvt::k420To444)
    return colorConvert(bus_, desc, type, limits_.max_dma_bytes, why);
  if (type == xform::kUnpack || type == xform::kPack || type == xform::kMerge || type == xform::kSplit)
    return channelTransform(bus_, desc, type, limits_.max_dma_bytes, why);
  if (type == xform::kRotate || type == xform::kFlip || type == xform::kSwap || type == xform::kPad)
    return geometryTransform(bus_, desc, type, limits_.max_dma_bytes, why);
  if (type >= xform::kUser0 && type < xform::kUser0 + 4) return userMode(bus_, desc, type, limits_.max_dma_bytes, why);
  if (type != 0) {
    *why = format("EDMA descriptor type %u is not modelled", type);
    return false;
  }
  const uint32_t fmt = static_cast<uint32_t>(get(desc, edma::uc_fmt));
  const uint32_t op = static_cast<uint32_t>(get(desc, edma::op_word));
  // The operation word must follow the format: 6 for a copy (format 0), 7 for a fill (format 1).
  if (get(desc, edma::uc_desc_type) != 0 || fmt > 1 || op != 6 + fmt) {
    *why = format("EDMA copy descriptor has uc_desc_type %u, uc_fmt %u and operation word %u",
                  static_cast<unsigned>(get(desc, edma::uc_desc_type)), fmt, op);
    return false;
  }
  const Box src = boxOf(desc, edma::src_addr, edma::src_size, edma::src_pitch);
  const Box dst = boxOf(desc, edma::dst_addr, edma::dst_size, edma::dst_pitch);
  // A fill is held to this too, although its source memory is neither located nor read.
  if (!sameSizes(src, dst)) {
    *why = "EDMA copy descriptor's destination region differs from its source region";
    return false;
  }
  if (fmt == 0) return copyBox(bus_, src, dst, limits_.max_dma_bytes, why);
  uint8_t pattern[4];
  memcpy(pattern, desc + edma::fill_value.offset, 4);
  return fillBox(bus_, dst, pattern, 4, limits_.max_dma_bytes, why);
}

// Operation 0 copies or pads, 1 fills and 2 transposes.
bool Executor::glsu(const uint8_t* desc, std::string* why) {
  const uint32_t elem = static_cast<uint32_t>(get(desc, glsu::elem_size));
  const uint32_t op = static_cast<uint32_t>(get(desc, glsu::op));
  const uint32_t word = static_cast<uint32_t>(get(desc, glsu::op_word));
  Box src = boxOf(desc, glsu::src_addr, glsu::src_region, glsu::src_pitch);
  Box dst = boxOf(desc, glsu::dst_addr, glsu::dst_region, glsu::dst_pitch);
  // A transpose leaves before the equal-size test below, because its destination has a shape of
  // its own.
  if (op == 2) return glsuTranspose(bus_, desc, limits_.max_dma_bytes, why);
  if (op > 2) {
    *why = format("GLSU operation %u is not modelled", op);
    return false;
  }
  // A copy whose element is wider than a byte or that has borders pads.
  if (op == 0 && (elem != 1 || get(desc, glsu::borders) != 0)) return glsuPad(bus_, desc, limits_.max_dma_bytes, why);
  const bool copy_word = word == 6 || (word >= 2 && word <= 5);
  // A copy that gets this far has element size 1 and no borders, so only its word can still fail.
  // A fill's element must fit the 4-byte pattern.
  if ((op == 0 && (elem != 1 || !copy_word)) || (op == 1 && ((elem != 1 && elem != 2 && elem != 4) || word != 7))) {
    *why = format("GLSU descriptor has operation %u, element size %u and operation word %u", op, elem, word);
    return false;
  }
  if (!sameSizes(src, dst)) {
    *why = "GLSU descriptor's destination region differs from its source region";
    return false;
  }
  // A pitch[2] of 4096 with a region[3] of 3 must be stated as 12288. The source's region[3]
  // serves both products because the sizes were just found equal.
  const uint64_t src_total = uint64_t{src.pitch[2]} * src.size[3], dst_total = uint64_t{dst.pitch[2]} * src.size[3];
  // The words hold the whole products: one that does not fit 32 bits is never a valid word.
  if (get(desc, glsu::src_total) != src_total || get(desc, glsu::dst_total) != dst_total) {
    *why = format("GLSU descriptor's words 0x30 and 0x50 (%u, %u) are not pitch[2] x region[3] (%llu, %llu)",
                  static_cast<unsigned>(get(desc, glsu::src_total)), static_cast<unsigned>(get(desc, glsu::dst_total)),
                  static_cast<unsigned long long>(src_total), static_cast<unsigned long long>(dst_total));
    return false;
  }
  if (op == 0) return copyBox(bus_, src, dst, limits_.max_dma_bytes, why);
  // Region[0] counts bytes: 12 bytes hold three 4-byte elements, while 10 would end inside one.
  if (src.size[0] % elem != 0) {
    *why = format("GLSU fill region[0] (%u) is not a multiple of the element size %u", src.size[0], elem);
    return false;
  }
  uint8_t pattern[4];
  memcpy(pattern, desc + glsu::const_value.offset, 4);
  // Only the first elem bytes of the constant are repeated.
  return fillBox(bus_, dst, pattern, elem, limits_.max_dma_bytes, why);
}

// The result points into the map. It survives the addition of other addresses, but a later call
// for the same address with different bytes replaces what it points to.
const Executor::Code* Executor::codeAt(const uint8_t* bytes, uint64_t len, uint32_t addr, std::string* why) {
  auto it = codes_.find(addr);
  if (it != codes_.end() && it->second.bytes.size() == len && memcmp(it->second.bytes.data(), bytes, len) == 0)
    return &it->second;
  Code c;
  if (!parseHostKernelCode(bytes, len, &c.parsed, why)) {
    *why = format("code at 0x%x: ", addr) + *why;
    return nullptr;
  }
  c.fn = resolver_ ? resolver_(c.parsed.name.c_str()) : nullptr;
  if (!c.fn) {
    *why = "the code names function \"" + c.parsed.name + "\", which the process does not define";
    return nullptr;
  }
  c.bytes.assign(bytes, bytes + len);
  // Stored only after parsing and lookup have both succeeded, so a failure leaves any earlier
  // entry for this address as it was.
  Code& kept = codes_[addr];
  kept = std::move(c);
  return &kept;
}

// Whatever can be refused is checked before the first work item runs, so a failed launch has not
// called the kernel function.
bool Executor::kernel(const uint8_t* l, uint32_t graph_id, std::string* why) {
  namespace L = stream::launch;
  auto fail = [&](const std::string& text) {
    // The extra zero byte ends the name even when it fills all of its field.
    char name[L::kNameBytes + 1] = {};
    memcpy(name, l + L::name.offset, L::kNameBytes);
    *why = format("kernel %s (instance %u): ", name, static_cast<unsigned>(get(l, L::instance_id))) + text;
    return false;
  };
  const uint32_t code = static_cast<uint32_t>(get(l, L::code));
  const bool in_dram = get(l, L::code_in_dram) != 0;
  const uint64_t code_size = get(l, L::instruct_size);
  // In ITCM the field is an offset from kItcmBase, and this bound keeps the sum below kL1Base. In
  // DRAM it is the address itself.
  if (!in_dram && code >= kL1Base - kItcmBase) return fail(format("ITCM offset 0x%x lies beyond the ITCM", code));
  if (code_size == 0 || code_size > (16u << 20)) return fail(format("instruct size %llu", static_cast<unsigned long long>(code_size)));
  const uint32_t code_addr = in_dram ? code : kItcmBase + code;
  Span cs;
  std::string reason;
  if (!bus_.resolve(code_addr, code_size, &cs, &reason)) return fail("code: " + reason);
  const Code* c = codeAt(cs.host, code_size, code_addr, &reason);
  if (!c) return fail(reason);
  const HostKernelCode& hk = c->parsed;
  OzHostKernelFn fn = c->fn;

  const uint32_t dim = static_cast<uint32_t>(get(l, L::work_dim));
  if (dim < 1 || dim > 3) return fail(format("work dimension %u", dim));
  size_t off[3], gsize[3], lsize[3], groups[3];
  unsigned __int128 items = 1;
  for (uint32_t d = 0; d < 3; ++d) {
    // An unused dimension becomes one group of one item at offset 0, so the loops below pass
    // through it once.
    if (d >= dim) {
      off[d] = 0;
      gsize[d] = lsize[d] = groups[d] = 1;
      continue;
    }
    off[d] = getAt(l, L::offset, d);
    gsize[d] = getAt(l, L::global, d);
    lsize[d] = getAt(l, L::local, d);
    groups[d] = getAt(l, L::groups, d);
    // The zero test comes first because the modulo would divide by it. Global 64 with local 16
    // must state 4 groups; global 60 is refused. Global 0 with 0 groups passes and runs nothing.
    if (lsize[d] == 0 || gsize[d] % lsize[d] != 0 || groups[d] != gsize[d] / lsize[d])
      return fail(format("dimension %u: global %zu, local %zu and %zu groups do not agree", d, gsize[d], lsize[d],
                         groups[d]));
    items *= gsize[d];
  }
  // Kept in 128 bits, 2^22 x 2^22 x 2^22 = 2^66 is refused; a 64-bit product would wrap to 0 and
  // pass.
  if (items > limits_.max_work_items) return fail("more work items than the device runs in one launch");

  const uint16_t toolchain = static_cast<uint16_t>(get(l, L::toolchain));
  const uint64_t tsize = argTableSize(hk.layout, toolchain);
  const TableOwner owner{graph_id, static_cast<uint32_t>(get(l, L::kernel_num)),
                         static_cast<uint32_t>(get(l, L::instance_id))};
  ArgValues* sets = sets_;
  const uint32_t nsets = getAt(l, L::arg_tbl, 1) != 0 ? 2 : 1;
  for (uint32_t s = 0; s < nsets && (tsize || !hk.layout.args.empty()); ++s) {
    const uint32_t at = static_cast<uint32_t>(getAt(l, L::arg_tbl, s));
    Span ts;
    if (!bus_.resolve(at, tsize, &ts, &reason)) return fail(format("argument table of set %u: ", s) + reason);
    if (!decodeArgs(bus_, ts.host, tsize, toolchain, hk.layout, owner, &sets[s], &reason))
      return fail(format("argument table of set %u at 0x%x: ", s, at) + reason);
  }

  OzHostKernelEnv env{};
  env.kernel_num = owner.kernel_num;
  env.instance_id = owner.instance_id;
  env.work_dim = dim;
  env.const_pool_addr = static_cast<uint32_t>(get(l, L::const_pool));
  env.global_offset = off;
  if (env.const_pool_addr) {
    Span ps;
    // Only the first byte is asked for, since no pool size is read from the launch; the kernel
    // gets the span's avail as the length.
    if (!bus_.resolve(env.const_pool_addr, 1, &ps, &reason)) return fail("constant pool: " + reason);
    env.const_pool = ps.host;
    env.const_pool_bytes = ps.avail;
  }
  // The previous pointer is put back afterwards, so a launch nested in a kernel function on this
  // thread leaves the outer one its own environment.
  const OzHostKernelEnv* outer = t_env;
  t_env = &env;
  size_t group[3], lid[3], gid[3];
  uint64_t linear = 0;
  for (group[2] = 0; group[2] < groups[2]; ++group[2])
    for (group[1] = 0; group[1] < groups[1]; ++group[1])
      for (group[0] = 0; group[0] < groups[0]; ++group[0], ++linear) {
        // With two argument sets, groups 0, 2, 4 use set 0 and groups 1, 3, 5 use set 1, counted
        // across all dimensions with dimension 0 fastest.
        const ArgValues& a = sets[linear % nsets];
        env.arg_set = static_cast<uint32_t>(linear % nsets);
        for (lid[2] = 0; lid[2] < lsize[2]; ++lid[2])
          for (lid[1] = 0; lid[1] < lsize[1]; ++lid[1])
            for (lid[0] = 0; lid[0] < lsize[0]; ++lid[0]) {
              // Offset 10, group 2 of local size 16 and local id 3 give 10 + 32 + 3 = 45.
              for (int d = 0; d < 3; ++d) gid[d] = off[d] + group[d] * lsize[d] + lid[d];
              fn(a.ptrs.data(), a.sizes.data(), static_cast<uint32_t>(a.ptrs.size()), gid, gsize, lid, lsize, group);
            }
      }
  t_env = outer;
  return true;
}

// The pointers refer to the RunSub's host bytes, which must stay in place until the run ends.
// After opening, only pc changes.
struct Executor::Stream {
  uint32_t id = 0;
  uint16_t engine = 0;
  uint32_t graph_id = 0;
  const uint8_t* ops = nullptr;
  const uint8_t* data = nullptr;
  uint64_t data_size = 0;
  uint32_t count = 0;
  uint32_t pc = 0;
};

bool Executor::open(const RunSub& sub, Stream* s, std::string* why) {
  const uint8_t* m0 = sub.mem[0];
  if (!m0 || !sub.mem[1] || sub.size[0] < stream::kHeaderSize || get(m0, stream::magic) != stream::kMagic ||
      get(m0, stream::version) != stream::kVersion) {
    *why = "memory 0 holds no sub-command stream";
    return false;
  }
  s->id = sub.id;
  s->engine = static_cast<uint16_t>(get(m0, stream::engine));
  const int32_t want = s->engine == 1 ? IKUSYS_DEVICE_OZEL : s->engine == 2 ? IKUSYS_DEVICE_EDMA : -1;
  if (want != sub.device_type) {
    *why = format("a stream of engine %u runs as device type %d", s->engine, sub.device_type);
    return false;
  }
  s->count = static_cast<uint32_t>(get(m0, stream::op_count));
  // The size test above makes the subtraction safe from wrapping, and the product is formed in 64
  // bits.
  if (uint64_t{s->count} * stream::kOpSize > sub.size[0] - stream::kHeaderSize ||
      get(m0, stream::data_used) > sub.size[1]) {
    *why = "the stream is larger than its memories";
    return false;
  }
  s->graph_id = static_cast<uint32_t>(get(m0, stream::graph_id));
  s->ops = m0 + stream::kHeaderSize;
  s->data = sub.mem[1];
  s->data_size = get(m0, stream::data_used);
  s->pc = 0;
  return true;
}

bool Executor::step(Stream& s, bool* blocked, std::string* why) {
  *blocked = false;
  for (; s.pc < s.count; ++s.pc) {
    const uint8_t* op = s.ops + uint64_t{s.pc} * stream::kOpSize;
    const uint32_t kind = static_cast<uint32_t>(get(op, stream::op_kind));
    const uint64_t at = get(op, stream::op_data), len = get(op, stream::op_len), n = get(op, stream::op_count_field);
    const uint32_t cmd = static_cast<uint32_t>(get(op, stream::op_cmd));
    const uint8_t* d = s.data + at;
    // Cases that read d call this first. Testing the offset before subtracting avoids a wrap: with
    // 100 bytes of data and offset 96, a need of 8 fails against the 4 left.
    auto need = [&](uint64_t bytes) {
      if (at <= s.data_size && bytes <= s.data_size - at && len >= bytes) return true;
      *why = format("command %u: operation %u reads past the stream's data", cmd, s.pc);
      return false;
    };
    std::string reason;
    bool ok = true;
    if (s.engine == 2 && kind != stream::kEdma && kind != stream::kSlots && kind != stream::kDups) {
      *why = format("command %u: operation kind %u in an EDMA stream", cmd, kind);
      return false;
    }
    switch (kind) {
      case stream::kWait:
        if (!need(4 * n)) return false;
        waitIds(d, static_cast<uint32_t>(n), blocked);
        break;
      case stream::kWake:
        if (!need(4 * n)) return false;
        wakeIds(d, static_cast<uint32_t>(n));
        break;
      case stream::kEdma:
        if (!need(edma::kSize)) return false;
        ok = edma(d, blocked, &reason);
        break;
      case stream::kGlsu:
        if (!need(glsu::kSize)) return false;
        ok = glsu(d, &reason);
        break;
      case stream::kKernel:
        if (!need(stream::launch::kSize)) return false;
        ok = kernel(d, s.graph_id, &reason);
        break;
      case stream::kSlots:
      case stream::kDups:
        break;  // for replays only
      default:
        *why = format("command %u: unknown operation kind %u", cmd, kind);
        return false;
    }
    if (!ok) {
      *why = format("command %u: ", cmd) + reason;
      return false;
    }
    // Returning before pc advances leaves it on the wait, so the next step tries the wait again
    // without repeating earlier operations.
    if (*blocked) return true;
  }
  return true;
}

bool Executor::run(const std::vector<RunSub>& subs, std::string* why) {
  std::vector<Stream> streams(subs.size());
  std::string reason;
  for (size_t i = 0; i < subs.size(); ++i) {
    if (!open(subs[i], &streams[i], &reason)) {
      *why = format("sub-command %u: ", subs[i].id) + reason;
      return false;
    }
  }
  for (size_t i = 0; i < subs.size(); ++i) {
    // Dependencies that only point backwards cannot form a cycle, and the first unfinished
    // sub-command is always ready.
    for (size_t d : subs[i].deps) {
      if (d >= i) {
        *why = format("sub-command %u depends on one added after it", subs[i].id);
        return false;
      }
    }
  }
  std::vector<bool> done(subs.size(), false);
  size_t left = subs.size();
  while (left) {
    bool progress = false;
    uint32_t stuck = 0;
    // done is updated during the pass, so a chain of dependencies in list order can finish in a
    // single pass.
    for (size_t i = 0; i < subs.size(); ++i) {
      if (done[i]) continue;
      bool ready = true;
      for (size_t d : subs[i].deps) ready = ready && done[d];
      if (!ready) continue;
      const uint32_t pc = streams[i].pc;
      bool blocked = false;
      if (!step(streams[i], &blocked, &reason)) {
        *why = format("sub-command %u: ", subs[i].id) + reason;
        return false;
      }
      if (!blocked) {
        done[i] = true;
        --left;
        progress = true;
      } else {
        // A stream that moved before blocking counts as progress, because it may have woken ids
        // that a stream tried earlier in this pass waits for.
        progress = progress || streams[i].pc != pc;
        stuck = subs[i].id;
      }
    }
    // If no stream finished or moved, the wake counts are unchanged and another pass would end the
    // same way. Both stuck and blocked_on_ come from the last stream that blocked.
    if (!progress) {
      *why = format("sub-command %u waits for HSE id %u, which nothing in the run wakes", stuck, blocked_on_);
      return false;
    }
  }
  return true;
}

}  // namespace ozdev

// The result points at a local of the running launch, so a kernel function must not keep it after
// the launch ends.
const OzHostKernelEnv* ozHostKernelEnv() { return ozdev::t_env; }
