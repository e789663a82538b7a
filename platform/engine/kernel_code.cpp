// Host kernel code and argument tables, read the way the runtime's argument-table builders lay
// them out.
#include "kernel_code.h"

#include <stdio.h>
#include <string.h>

#include "device_layout.h"
#include "device_text.h"

namespace ozdev {

namespace {

constexpr char kPrefix[] = "host:";
constexpr char kLayoutMagic[8] = {'O', 'Z', 'H', 'K', 'L', 'A', 'Y', '1'};
constexpr uint32_t kMaxName = 255;
constexpr uint32_t kMaxArgs = 256;
constexpr uint64_t kMaxArgSize = 1u << 16;

namespace lay {
constexpr uint32_t kHeaderSize = 40;
constexpr Field magic{"magic", 0, 8};
constexpr Field header_size{"H", 8, 4};
constexpr Field body_size{"B", 12, 4};
constexpr Field struct_size{"Z", 16, 4};
constexpr Field gap_size{"G", 20, 4};
constexpr Field value_size{"V", 24, 4};
constexpr Field ci_extra_size{"X", 28, 4};
constexpr Field ci_extra_block{"extra block", 32, 4};
constexpr Field num_args{"args", 36, 4};
constexpr Field header[] = {magic,    header_size,   body_size,      struct_size, gap_size,
                            value_size, ci_extra_size, ci_extra_block, num_args};
static_assert(fieldsFit(header, kHeaderSize), "layout header");
constexpr uint32_t kArgSize = 20;
constexpr Field type_word{"type", 0, 8};
constexpr Field size{"size", 8, 8};
constexpr Field struct_offset{"struct offset", 16, 4};
constexpr Field arg[] = {type_word, size, struct_offset};
static_assert(fieldsFit(arg, kArgSize), "layout argument");
}  // namespace lay

// Type-word bits (runtime layout).
bool isPointer(uint64_t t) { return (t & 0xC00) == 0x400; }
bool isStruct(uint64_t t) { return (t & 0xE00) == 0xE00; }
constexpr uint64_t kUnsigned = 1ull << 0;
constexpr uint64_t kChar = 1ull << 3;
constexpr uint64_t kShort = 1ull << 4;
constexpr uint64_t kLong = 1ull << 6;
constexpr uint64_t kPacked = 1ull << 32;  // two narrow elements share one unit
constexpr uint64_t kSplit = 1ull << 33;   // a 64-bit element as two 4-byte halves

// Bytes of one unit of the argument in the table.
uint32_t unitSize(uint64_t t) {
  if (isPointer(t) || isStruct(t)) return 4;
  if (t & kChar) return 2;
  if (t & kShort) return (t & kPacked) ? 4 : 2;
  if (t & kLong) return (t & kSplit) ? 4 : 8;
  return 4;
}

uint32_t vectorWidth(uint64_t t) {
  static const uint32_t widths[] = {2, 3, 4, 8, 16};
  for (int b = 0; b < 5; ++b)
    if (t & (1ull << (20 + b))) return widths[b];
  return 1;
}

}  // namespace

bool parseHostKernelCode(const uint8_t* code, uint64_t len, HostKernelCode* out, std::string* why) {
  const size_t plen = strlen(kPrefix);
  const void* nul = memchr(code, 0, len);
  if (len < plen || memcmp(code, kPrefix, plen) != 0 || !nul) {
    *why = "the code is not a host kernel text (\"host:NAME\" and a NUL)";
    return false;
  }
  const size_t text = static_cast<const uint8_t*>(nul) - code;
  if (text == plen || text - plen > kMaxName) {
    *why = format("the host kernel text names no function or one longer than %u bytes", kMaxName);
    return false;
  }
  out->name.assign(reinterpret_cast<const char*>(code) + plen, text - plen);
  out->layout = OzHostKernelLayout();
  const uint8_t* p = code + text + 1;
  const uint64_t left = len - text - 1;
  if (left < sizeof kLayoutMagic || memcmp(p, kLayoutMagic, sizeof kLayoutMagic) != 0) return true;
  if (left < lay::kHeaderSize) {
    *why = "the code's argument layout is cut short";
    return false;
  }
  OzHostKernelLayout& l = out->layout;
  l.header_size = static_cast<uint32_t>(get(p, lay::header_size));
  l.body_size = static_cast<uint32_t>(get(p, lay::body_size));
  l.struct_size = static_cast<uint32_t>(get(p, lay::struct_size));
  l.gap_size = static_cast<uint32_t>(get(p, lay::gap_size));
  l.value_size = static_cast<uint32_t>(get(p, lay::value_size));
  l.ci_extra_size = static_cast<uint32_t>(get(p, lay::ci_extra_size));
  l.ci_extra_block = static_cast<uint32_t>(get(p, lay::ci_extra_block));
  const uint32_t n = static_cast<uint32_t>(get(p, lay::num_args));
  if (n > kMaxArgs || uint64_t{n} * lay::kArgSize > left - lay::kHeaderSize) {
    *why = format("the code's argument layout declares %u arguments that it does not hold", n);
    return false;
  }
  for (uint32_t i = 0; i < n; ++i) {
    const uint8_t* r = p + lay::kHeaderSize + i * lay::kArgSize;
    OzHostKernelArg a{get(r, lay::type_word), get(r, lay::size), static_cast<uint32_t>(get(r, lay::struct_offset))};
    if (a.size > kMaxArgSize) {
      *why = format("argument %u of the code's layout has size %llu", i, static_cast<unsigned long long>(a.size));
      return false;
    }
    l.args.push_back(a);
  }
  return true;
}

uint64_t argTableSize(const OzHostKernelLayout& l, uint16_t toolchain) {
  return uint64_t{l.header_size} + l.body_size + (toolchain ? l.ci_extra_size : 0);
}

namespace {

// One table being read: its bytes, the bus for addresses, the argument being read.
class TableReader {
 public:
  TableReader(Bus& bus, const uint8_t* t, uint64_t n, const OzHostKernelLayout& l, ArgValues* out, std::string* why)
      : bus_(bus), t_(t), n_(n), l_(l), out_(out), why_(why) {}

  bool fail(uint32_t i, const std::string& text) {
    *why_ = format("argument %u: ", i) + text;
    return false;
  }
  bool unit(uint32_t i, int64_t at, uint32_t len) {
    const uint64_t lim = limit_ < n_ ? limit_ : n_;
    if (at >= 0 && static_cast<uint64_t>(at) <= lim && len <= lim - static_cast<uint64_t>(at)) {
      out_->ranges.emplace_back(at, at + len);
      return true;
    }
    if (lim < n_)
      return fail(i, format("%u bytes at table offset %lld lie outside the stack region ending at %llu", len,
                            static_cast<long long>(at), static_cast<unsigned long long>(lim)));
    return fail(i, format("%u bytes at table offset %lld lie outside the %llu-byte table", len,
                          static_cast<long long>(at), static_cast<unsigned long long>(n_)));
  }
  uint64_t word(int64_t at, uint32_t len) const {
    uint64_t v = 0;
    memcpy(&v, t_ + at, len);
    return v;
  }
  // A pointer slot: the host bytes behind its device address.
  bool pointer(uint32_t i, int64_t at) {
    if (!unit(i, at, 4)) return false;
    const uint32_t addr = static_cast<uint32_t>(word(at, 4));
    if (addr == 0) {
      out_->ptrs[i] = nullptr;
      out_->sizes[i] = 0;
      return true;
    }
    Span s;
    std::string reason;
    if (!bus_.resolve(addr, 1, &s, &reason)) return fail(i, reason);
    out_->ptrs[i] = s.host;
    out_->sizes[i] = static_cast<uint32_t>(s.avail > UINT32_MAX ? UINT32_MAX : s.avail);
    return true;
  }
  // A structure's copy in the structure area.
  bool structure(uint32_t i, uint64_t area) {
    const OzHostKernelArg& a = l_.args[i];
    const uint64_t at = area + a.struct_offset;
    if (!unit(i, static_cast<int64_t>(at), static_cast<uint32_t>(a.size))) return false;
    value(i).assign(t_ + at, t_ + at + a.size);
    return true;
  }
  std::vector<uint8_t>& value(uint32_t i) {
    std::vector<uint8_t>& v = out_->values[i];
    v.assign(l_.args[i].size, 0);
    out_->ptrs[i] = v.data();
    out_->sizes[i] = static_cast<uint32_t>(v.size());
    return v;
  }

  bool openclC(const TableOwner& owner);
  bool ci();
  bool covered(int64_t at, int64_t len) const {
    for (const auto& r : out_->ranges)
      if (r.first < at + len && at < r.second) return true;
    return false;
  }

 private:
  uint64_t limit_ = UINT64_MAX;                    // end of the region the cursor may read in
  Bus& bus_;
  const uint8_t* t_;
  uint64_t n_;
  const OzHostKernelLayout& l_;
  ArgValues* out_;
  std::string* why_;
};

// OpenCL C: header H, then the stack region S = Z + G (the structure copies at H + their
// structure offsets, room for arguments after them), then the arguments from H + S onward, each
// aligned to its unit. When the cursor reaches the table's end it goes on once at H + Z, up to
// H + S; with no room there (S = 0 included) the table does not fit the layout.
bool TableReader::openclC(const TableOwner& owner) {
  const int64_t H = l_.header_size;
  const int64_t Z = l_.struct_size;
  const int64_t S = Z + l_.gap_size;
  const int64_t T = static_cast<int64_t>(n_);
  const uint32_t n = static_cast<uint32_t>(l_.args.size());
  int64_t p = H + S;
  bool armed = true;
  auto wrap = [&]() {
    if (!armed || p != T) return;
    armed = false;
    p = H + Z;
    limit_ = static_cast<uint64_t>(H + S);
  };
  auto align = [&](uint32_t a) { p = (p + a - 1) / a * a; };
  for (uint32_t i = 0; i < n; ++i) {
    const uint64_t t = l_.args[i].type_word;
    if (isStruct(t) || isPointer(t)) {
      wrap();
      align(4);
      if (isStruct(t) ? !(unit(i, p, 4) && structure(i, static_cast<uint64_t>(H))) : !pointer(i, p)) return false;
      p += 4;
      continue;
    }
    if ((t & kLong) && !(t & kSplit)) return fail(i, "a 64-bit value is not split into halves (bit 33)");
    const uint32_t c = unitSize(t);
    uint32_t count = vectorWidth(t);
    // Two narrow elements per unit; a 3-wide vector ends with a half-used unit.
    if (t & kPacked) count = (count + 1) / 2;
    if (t & kSplit) count *= 2;
    std::vector<uint8_t>& v = value(i);
    uint64_t voff = 0;
    for (uint32_t u = 0; u < count; ++u) {
      wrap();
      if (u == 0) align(c);
      if (!unit(i, p, c)) return false;
      const uint8_t* src = t_ + p;
      uint32_t take = c;
      if ((t & kChar) && !(t & kPacked)) {
        take = 1;
        // The byte sits in a 2-byte unit, sign- or zero-extended.
        const uint8_t ext = (t & kUnsigned) || !(src[0] & 0x80) ? 0x00 : 0xFF;
        if (src[1] != ext)
          return fail(i, format("unit %u at table offset %lld is not the extended byte 0x%02x", u,
                                static_cast<long long>(p), src[0]));
      } else if (t & kChar) {
        take = 2;
      } else if ((t & kShort) && !(t & kPacked)) {
        take = 2;
      }
      if (voff + take > v.size()) {
        // The half-used last unit of a packed 3-wide vector.
        if (!(t & kPacked) || voff >= v.size()) return fail(i, format("%u units do not fit its %zu value bytes", count, v.size()));
        take = static_cast<uint32_t>(v.size() - voff);
      }
      memcpy(v.data() + voff, src, take);
      voff += take;
      p += c;
    }
  }
  // The header names the launch, in the words no argument was written over.
  if (H >= 12 && n_ >= 12) {
    const uint32_t want[3] = {owner.graph_id, owner.kernel_num, owner.instance_id};
    for (uint32_t w = 0; w < 3; ++w) {
      if (covered(4 * w, 4)) continue;
      const uint32_t got = static_cast<uint32_t>(word(4 * w, 4));
      if (got != want[w]) {
        static const char* const names[3] = {"graph id", "kernel id", "instance id"};
        *why_ = format("the argument table's header holds %s %u, the launch's is %u", names[w], got, want[w]);
        return false;
      }
    }
  }
  return true;
}

// CI: [u32 (B - 4) / 4 when the extra block exists] structures (Z bytes), a gap (G), then the
// values (V bytes) one after another: pointers as 4 aligned bytes, other values as 4 bytes (8
// for a 64-bit value without bit 33).
bool TableReader::ci() {
  uint64_t start = 0;
  if (l_.ci_extra_block) {
    if (n_ < 4) return fail(0, "the table has no room for the extra block's word");
    const uint32_t want = l_.body_size >= 4 ? (l_.body_size - 4) / 4 : 0;
    const uint32_t got = static_cast<uint32_t>(word(0, 4));
    if (got != want) {
      *why_ = format("the CI table starts with %u, not (B - 4) / 4 = %u", got, want);
      return false;
    }
    start = 4;
  }
  const uint64_t vstart = start + l_.struct_size + l_.gap_size;
  const uint64_t vend = vstart + l_.value_size;
  uint64_t p = vstart;
  const uint32_t n = static_cast<uint32_t>(l_.args.size());
  for (uint32_t i = 0; i < n; ++i) {
    const uint64_t t = l_.args[i].type_word;
    if (isPointer(t)) {
      p = (p + 3) / 4 * 4;
      if (p + 4 > vend) return fail(i, "the value area is full");
      if (!pointer(i, static_cast<int64_t>(p))) return false;
      p += 4;
      continue;
    }
    const uint32_t c = (t & kLong) ? unitSize(t) : 4;
    if (p + c > vend) return fail(i, "the value area is full");
    if (!unit(i, static_cast<int64_t>(p), c)) return false;
    if (isStruct(t)) {
      if (!structure(i, start)) return false;
    } else {
      std::vector<uint8_t>& v = value(i);
      if (!v.empty()) memcpy(v.data(), t_ + p, v.size() < c ? v.size() : c);
    }
    p += c;
  }
  return true;
}

}  // namespace

bool decodeArgs(Bus& bus, const uint8_t* table, uint64_t table_len, uint16_t toolchain, const OzHostKernelLayout& layout,
                const TableOwner& owner, ArgValues* out, std::string* why) {
  const size_t n = layout.args.size();
  // A reused out keeps its value buffers' capacity; every value is rewritten before it is used.
  out->ptrs.assign(n, nullptr);
  out->sizes.assign(n, 0);
  out->values.resize(n);
  out->ranges.clear();
  TableReader r(bus, table, table_len, layout, out, why);
  return toolchain == 0 ? r.openclC(owner) : r.ci();
}

}  // namespace ozdev

std::vector<uint8_t> ozHostKernelCode(const char* name, const OzHostKernelLayout* layout) {
  using namespace ozdev;
  const std::string text = std::string(kPrefix) + (name ? name : "");
  std::vector<uint8_t> out(text.begin(), text.end());
  out.push_back(0);
  if (!layout) return out;
  uint8_t h[lay::kHeaderSize] = {};
  memcpy(h, kLayoutMagic, sizeof kLayoutMagic);
  put(h, lay::header_size, layout->header_size);
  put(h, lay::body_size, layout->body_size);
  put(h, lay::struct_size, layout->struct_size);
  put(h, lay::gap_size, layout->gap_size);
  put(h, lay::value_size, layout->value_size);
  put(h, lay::ci_extra_size, layout->ci_extra_size);
  put(h, lay::ci_extra_block, layout->ci_extra_block);
  put(h, lay::num_args, layout->args.size());
  out.insert(out.end(), h, h + sizeof h);
  for (const OzHostKernelArg& a : layout->args) {
    uint8_t r[lay::kArgSize] = {};
    put(r, lay::type_word, a.type_word);
    put(r, lay::size, a.size);
    put(r, lay::struct_offset, a.struct_offset);
    out.insert(out.end(), r, r + sizeof r);
  }
  return out;
}
