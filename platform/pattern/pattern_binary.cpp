// Pattern binaries of the pattern stand-in.
#include "pattern_binary.h"

#include <set>

#include <ozel_stub_bytes.h>

namespace ozpt {

namespace {

constexpr uint32_t kMagic = 0x54505A4F;  // "OZPT"
constexpr uint32_t kVersion = 1;

}  // namespace

// Returns the lowest-numbered match. A range must lie wholly in one region, so one spanning two
// adjacent regions yields -1, and regions without bytes are passed over. A zero length is accepted
// even at the very end of a region.
int regionWithBytes(const Pattern& p, uint32_t addr, uint64_t len) {
  for (size_t i = 0; i < p.regions.size(); ++i) {
    const Region& r = p.regions[i];
    if (r.bytes.empty() || addr < r.iova) continue;
    // Cannot wrap, since the line above skipped regions that start after addr. The length is then
    // compared with what is left after off, not added to it: with 256 bytes at 0x1000, addr 0x10F0
    // gives off 240, so len 16 fits and 17 does not.
    const uint64_t off = addr - r.iova;
    if (off <= r.bytes.size() && len <= r.bytes.size() - off) return static_cast<int>(i);
  }
  return -1;
}

// Writes the fields without checking them; parse does that. The order and widths here are the
// format, so a change must be mirrored in parse and calls for a new kVersion.
std::vector<uint8_t> serialize(const Pattern& p) {
  ozstub::Writer w;
  w.u32(kMagic);
  w.u32(kVersion);
  w.bytes(p.info, sizeof p.info);
  w.u32(static_cast<uint32_t>(p.device_type));
  w.u32(static_cast<uint32_t>(p.params.size()));
  for (const PatternCmdParam& c : p.params) w.u32(static_cast<uint32_t>(c.type)), w.u64(c.value);
  w.u32(static_cast<uint32_t>(p.images.size()));
  for (const auto& img : p.images) w.blob(img);
  w.u32(static_cast<uint32_t>(p.slots.size()));
  for (const Slot& s : p.slots) w.u32(s.image), w.u32(s.offset);
  w.u32(static_cast<uint32_t>(p.device_slots.size()));
  for (uint32_t s : p.device_slots) w.u32(s);
  w.u32(static_cast<uint32_t>(p.dups.size()));
  for (const Dup& d : p.dups) w.u32(d.src), w.u32(d.dst), w.u32(d.bytes);
  w.u32(static_cast<uint32_t>(p.regions.size()));
  for (const Region& r : p.regions) {
    w.u32(r.kind);
    w.u32(r.iova);
    w.u32(r.size);
    w.text(r.name);
    w.blob(r.bytes);
  }
  w.u32(static_cast<uint32_t>(p.args.size()));
  for (const Arg& a : p.args) {
    w.u32(a.id);
    w.u32(a.type);
    w.u64(a.size);
    w.text(a.name);
    w.u32(a.region);
    w.u32(static_cast<uint32_t>(a.copies.size()));
    for (const Copy& c : a.copies) w.u32(c.value_offset), w.u32(c.dst), w.u32(c.size);
    w.blob(a.value);
  }
  w.u32(static_cast<uint32_t>(p.tcms.size()));
  for (const Tcm& t : p.tcms) {
    w.u32(t.id);
    w.u32(t.addr);
    w.u64(t.size);
    w.u32(t.shared ? 1 : 0);
    w.text(t.name);
  }
  return w.out;
}

// Fills a local Pattern and moves it to *out only after the last check, so a failed parse leaves
// *out untouched. The reason goes to *why, which must not be null, and is written only on failure.
bool parse(const uint8_t* data, size_t size, Pattern* out, std::string* why) {
  ozstub::Reader r(data, size);
  Pattern p;
  auto fail = [why](const char* text) {
    *why = text;
    return false;
  };
  if (r.u32() != kMagic || r.u32() != kVersion) return fail("not a pattern binary of this library");
  r.bytes(p.info, sizeof p.info);
  p.device_type = static_cast<int32_t>(r.u32());
  // The number given to count equals the smallest encoding of one element, here a u32 and a u64,
  // so 12. Keep it in step when a field is added.
  for (uint32_t n = r.count(12); n; --n) {
    PatternCmdParam c;
    c.type = static_cast<int32_t>(r.u32());
    c.value = r.u64();
    p.params.push_back(c);
  }
  for (uint32_t n = r.count(4); n; --n) p.images.push_back(r.blob());
  // Braces evaluate their initialisers left to right, so the reads follow the field order;
  // ordinary call arguments would not promise that.
  for (uint32_t n = r.count(8); n; --n) p.slots.push_back(Slot{r.u32(), r.u32()});
  for (uint32_t n = r.count(4); n; --n) p.device_slots.push_back(r.u32());
  for (uint32_t n = r.count(12); n; --n) p.dups.push_back(Dup{r.u32(), r.u32(), r.u32()});
  for (uint32_t n = r.count(20); n; --n) {
    Region g;
    g.kind = r.u32();
    g.iova = r.u32();
    g.size = r.u32();
    g.name = r.text().text;
    g.bytes = r.blob();
    p.regions.push_back(std::move(g));
  }
  for (uint32_t n = r.count(32); n; --n) {
    Arg a;
    a.id = r.u32();
    a.type = r.u32();
    a.size = r.u64();
    a.name = r.text().text;
    a.region = r.u32();
    for (uint32_t c = r.count(12); c; --c) a.copies.push_back(Copy{r.u32(), r.u32(), r.u32()});
    a.value = r.blob();
    p.args.push_back(std::move(a));
  }
  for (uint32_t n = r.count(24); n; --n) {
    Tcm t;
    t.id = r.u32();
    t.addr = r.u32();
    t.size = r.u64();
    t.shared = r.u32() != 0;
    t.name = r.text().text;
    p.tcms.push_back(std::move(t));
  }
  // The loops above do not test for read errors, so this one check covers them all and must come
  // before the contents are judged.
  if (!r.ok() || !r.atEnd()) return fail("the pattern binary is cut short or has bytes after its end");

  // The parts must fit together, so a replay writes only inside its own memory.
  if (p.images.size() < 2) return fail("a pattern command needs two sub-command memories");
  if (p.device_type != IKUSYS_DEVICE_OZEL && p.device_type != IKUSYS_DEVICE_EDMA) return fail("unknown device type");
  // The offset is compared with the size before the subtraction, which would otherwise wrap. In a
  // 64-byte memory, offset 60 leaves room for the 4-byte address and 61 does not.
  for (const Slot& s : p.slots)
    if (s.image >= p.images.size() || s.offset > p.images[s.image].size() || p.images[s.image].size() - s.offset < 4)
      return fail("an address slot lies outside its sub-command memory");
  for (const Region& g : p.regions) {
    if (g.kind < kIo || g.kind > kMallocOnly) return fail("unknown region kind");
    const bool has_bytes = g.kind == kRing || g.kind == kRecorded;
    if (has_bytes ? g.bytes.size() != g.size : !g.bytes.empty()) return fail("a region's bytes do not match its size");
    // Widened to 64 bits so the sum cannot wrap. Ending exactly at 4 GiB is allowed: 0xFFFFF000 +
    // 0x1000 passes.
    if (uint64_t{g.iova} + g.size > 0x100000000ull) return fail("a region runs past the device address space");
  }
  for (uint32_t s : p.device_slots)
    if (regionWithBytes(p, s, 4) < 0) return fail("an argument-table slot lies outside the recorded memory");
  // Every two source bytes, or a last odd one, take 128 bytes at the destination: 5 or 6 bytes
  // need 384.
  for (const Dup& d : p.dups)
    if (regionWithBytes(p, d.src, d.bytes) < 0 || regionWithBytes(p, d.dst, (uint64_t{d.bytes} + 1) / 2 * 128) < 0)
      return fail("a private-memory broadcast lies outside the recorded memory");
  std::set<uint32_t> ids;
  for (const Arg& a : p.args) {
    if (!ids.insert(a.id).second) return fail("two arguments share an id");
    if (a.type > 3) return fail("unknown argument type");
    if (a.type == 0) {
      if (a.region >= p.regions.size() || p.regions[a.region].kind != kIo || !a.copies.empty() || !a.value.empty())
        return fail("a memory argument without its buffer");
      continue;
    }
    if (a.value.size() != a.size) return fail("a recorded value does not match its argument's size");
    for (const Copy& c : a.copies)
      if (c.value_offset > a.size || c.size > a.size - c.value_offset || regionWithBytes(p, c.dst, c.size) < 0)
        return fail("a value copy lies outside its value or the recorded memory");
  }
  // Arguments and TCM buffers have separate id spaces, so the same id may appear once in each.
  ids.clear();
  for (const Tcm& t : p.tcms)
    if (!ids.insert(t.id).second) return fail("two TCM buffers share an id");
  *out = std::move(p);
  return true;
}

}  // namespace ozpt
