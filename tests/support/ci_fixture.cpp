/*
 * Serializes fixture structs into one flat byte vector: magic, format version, then records, with
 * strings, blobs and lists preceded by a 32-bit count. Both entry points go through compileOut and
 * func, so changing the field order there changes both formats. Fields carry no tags; order alone
 * identifies them.
 */
#include "ci_fixture.h"

#include <cstring>

#include <ozel_cic_control.h>

namespace {

struct Out {
  std::vector<uint8_t> b;
  void bytes(const void* p, size_t n) {
    const uint8_t* c = static_cast<const uint8_t*>(p);
    b.insert(b.end(), c, c + n);
  }
  // Copies the value's in-memory bytes, so the output follows the host's byte order.
  void u32(uint32_t v) { bytes(&v, 4); }
  void u64(uint64_t v) { bytes(&v, 8); }
  void str(const std::string& s) {
    u32(static_cast<uint32_t>(s.size()));
    bytes(s.data(), s.size());
  }
  // An absent string is a lone length of 0xFFFFFFFF, distinct from a present but empty one, whose
  // length is 0.
  void opt(const std::optional<std::string>& s) {
    if (s)
      str(*s);
    else
      u32(0xFFFFFFFFu);
  }
  void blob(const std::vector<uint8_t>& v) {
    u32(static_cast<uint32_t>(v.size()));
    bytes(v.data(), v.size());
  }
};

void func(Out& o, const CiFixtureFunc& f) {
  o.str(f.name);
  for (int32_t w : f.wg) o.u32(static_cast<uint32_t>(w));
  o.u32(static_cast<uint32_t>(f.args.size()));
  for (const CiFixtureArg& a : f.args) {
    o.str(a.name);
    o.str(a.typeName);
    o.u64(a.type);
    o.u32(a.structSize);
  }
  o.blob(f.code);
  o.blob(f.cpool);
  o.blob(f.local);
  o.u32(f.localMem);
  o.u32(f.privateMem);
  o.u32(f.stack);
  for (uint32_t w : f.words) o.u32(w);
  o.u32(f.flags);
  o.u32(f.elf ? 1 : 0);
  o.u32(f.linkFail ? 1 : 0);
  o.opt(f.linkMsg);
  o.u32(static_cast<uint32_t>(f.lines.size()));
  for (const std::string& l : f.lines) o.str(l);
}

void compileOut(Out& o, const CiFixtureCompileOut& c) {
  o.opt(c.output);
  o.opt(c.message);
  o.opt(c.error);
  o.u32(static_cast<uint32_t>(c.funcs.size()));
  for (const CiFixtureFunc& f : c.funcs) func(o, f);
}

}  // namespace

std::vector<uint8_t> ciFixtureList(const std::vector<CiFixtureCompileOut>& outs) {
  Out o;
  o.bytes(OZCIC_LIST_MAGIC, 4);
  o.u32(OZCIC_FORMAT_VERSION);
  o.u32(static_cast<uint32_t>(outs.size()));
  for (const CiFixtureCompileOut& c : outs) compileOut(o, c);
  return o.b;
}

std::vector<uint8_t> ciFixtureBinary(const CiFixtureFunc& kernel) {
  Out o;
  o.bytes(OZCIC_BINARY_MAGIC, 4);
  o.u32(OZCIC_FORMAT_VERSION);
  // The three texts stay absent, so three 0xFFFFFFFF words and a function count of 1 precede the
  // kernel; no output count is written, unlike in a list.
  CiFixtureCompileOut c;
  c.funcs.push_back(kernel);
  compileOut(o, c);
  return o.b;
}
