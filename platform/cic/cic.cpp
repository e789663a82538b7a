// CI compiler stand-in. A "compile" turns a small declarative CI source text into compile
// outputs (functions with their arguments, code bytes, constant pool, local data and link
// words); lists of compile outputs travel in the byte format of ozel_cic_control.h; "linking" a
// kernel picks its function out of a list and hands back what the runtime reads of a real link.
//
// CI source: one directive a line ('#' starts a comment line).
//   kernel NAME [X Y Z]            starts a function (compile work-group size, default 0 0 0)
//   arg NAME TYPE_NAME WORD [SIZE] an argument: compiler type word, structure size
//   code HEX... / const HEX...     code / constant-pool bytes (blanks between digits allowed)
//   local SIZE [HEX...]            local-memory size and its initial data
//   private N / stack N / flags N / words W0 W1 W2
//   elf                            the linked kernel carries an ELF object
//   linkfail [TEXT]                linking the kernel fails, with TEXT as the message
//   linkmsg TEXT                   message of a successful link
//   line TEXT                      a source line handed out with the link output
//   msg TEXT / error TEXT          message or error text of the compile output; an error
//                                  makes the compile fail
#include <ozel_ci_compiler.h>
#include <ozel_cic_control.h>
#include <ozel_stub_bytes.h>
#include <ozel_stub_calls.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

// Turns source text or serialized bytes into Func records inside a ciCompileOut, the one model the
// later steps read. ciCompile fills them through compileSource, ciSerializeCompileOutList and
// _ciCreateKernelWithBinary through readCompileOut. Linking or opening a binary copies one Func
// into a ciLinkOut, whose getters hand out borrowed pointers, apart from the ELF object, which is
// a fresh copy. Calls that can be made to fail go through enter() on the shared g_stub. A context
// has to exist before compiling or serializing.
#define CI_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

OzStubCalls g_stub;

// False means that a failure planned with ozCicFailCall is due, and the caller must then return
// its failure result. The free and flush functions call it for the count alone and ignore the
// answer.
bool enter(const char* function) { return g_stub.enter(function); }

using Counted = OzStubCounted<g_stub>;
using ozstub::kAbsent;
using ozstub::Reader;
using ozstub::Text;
using ozstub::Writer;

struct Arg {
  std::string name, typeName;
  uint64_t type = 0;
  uint32_t structSize = 0;
};

// The form shared by the parser, the byte format and the link step. A new serialized field has to
// go into readFunc and writeFunc at the same position, or written lists would not read back.
struct Func {
  std::string name;
  int32_t wg[3] = {0, 0, 0};
  std::vector<Arg> args;
  std::vector<uint8_t> code, cpool, local;
  uint32_t localMem = 0, privateMem = 0, stack = 0, words[3] = {0, 0, 0}, flags = 0;
  uint32_t elf = 0, linkFail = 0;
  Text linkMsg;
  std::vector<std::string> lines;
};

void put32(uint8_t* p, size_t off, uint32_t v) { memcpy(p + off, &v, 4); }
void putPtr(uint8_t* p, size_t off, const void* v) { memcpy(p + off, &v, sizeof v); }

}  // namespace

struct ciCompContext : Counted {
  uint32_t options = 0;
};

// Serves both directions: a read stream uses data and size, borrowed from the caller, and a write
// stream uses alloc and out. The write flag tells which pair is valid.
struct ciStream : Counted {
  bool write = false;
  const uint8_t* data = nullptr;
  uint32_t size = 0;
  ciAllocFunc alloc = nullptr;
  Writer out;
};

struct ciCompileOut : Counted {
  Text output, message, error;
  std::vector<Func> funcs;
};

// Entries may be null. There is no destructor for them, so a list has to be released through
// ciFreeCompileOutList, which deletes the entries first.
struct ciCompileOutList : Counted {
  std::vector<ciCompileOut*> entries;
};

struct ciLinkOut : Counted {
  Func func;  // the linked kernel; empty after a failed link
  Text message;
  // Points into func.lines; kept as an array because the link information hands out a char**.
  std::vector<const char*> lines;
  ciCompileOut* binaryOut = nullptr;  // owned; set for outputs of a kernel binary
  ~ciLinkOut() { delete binaryOut; }
};

namespace {

// Takes the fields in exactly the order writeFunc writes them. Both loops also test r.ok(), so
// damaged input stops them early, and the result tells whether f is complete.
bool readFunc(Reader& r, Func& f) {
  f.name = r.text().text;
  for (int32_t& w : f.wg) w = static_cast<int32_t>(r.u32());
  uint32_t argc = r.count(24);
  for (uint32_t i = 0; i < argc && r.ok(); ++i) {
    Arg a;
    a.name = r.text().text;
    a.typeName = r.text().text;
    a.type = r.u64();
    a.structSize = r.u32();
    f.args.push_back(a);
  }
  f.code = r.blob();
  f.cpool = r.blob();
  f.local = r.blob();
  f.localMem = r.u32();
  f.privateMem = r.u32();
  f.stack = r.u32();
  for (uint32_t& w : f.words) w = r.u32();
  f.flags = r.u32();
  f.elf = r.u32();
  f.linkFail = r.u32();
  f.linkMsg = r.text();
  uint32_t lines = r.count(4);
  for (uint32_t i = 0; i < lines && r.ok(); ++i) f.lines.push_back(r.text().text);
  return r.ok();
}

// Returns an output the caller owns, or null when part of it could not be read; a half-filled one
// is deleted here.
ciCompileOut* readCompileOut(Reader& r) {
  ciCompileOut* co = new ciCompileOut;
  co->output = r.text();
  co->message = r.text();
  co->error = r.text();
  uint32_t n = r.count(64);
  for (uint32_t i = 0; i < n && r.ok(); ++i) {
    Func f;
    if (readFunc(r, f)) co->funcs.push_back(std::move(f));
  }
  if (!r.ok()) {
    delete co;
    return nullptr;
  }
  return co;
}

void writeFunc(Writer& w, const Func& f) {
  Text name;
  name.set(f.name);
  w.text(name);
  for (int32_t v : f.wg) w.u32(static_cast<uint32_t>(v));
  w.u32(static_cast<uint32_t>(f.args.size()));
  for (const Arg& a : f.args) {
    Text t;
    t.set(a.name);
    w.text(t);
    t.set(a.typeName);
    w.text(t);
    w.u64(a.type);
    w.u32(a.structSize);
  }
  w.blob(f.code);
  w.blob(f.cpool);
  w.blob(f.local);
  w.u32(f.localMem);
  w.u32(f.privateMem);
  w.u32(f.stack);
  for (uint32_t v : f.words) w.u32(v);
  w.u32(f.flags);
  w.u32(f.elf);
  w.u32(f.linkFail);
  w.text(f.linkMsg);
  w.u32(static_cast<uint32_t>(f.lines.size()));
  for (const std::string& l : f.lines) {
    Text t;
    t.set(l);
    w.text(t);
  }
}

void writeCompileOut(Writer& w, const ciCompileOut& co) {
  w.text(co.output);
  w.text(co.message);
  w.text(co.error);
  w.u32(static_cast<uint32_t>(co.funcs.size()));
  for (const Func& f : co.funcs) writeFunc(w, f);
}

// Consumes the four magic bytes and the u32 version. The buffer starts zeroed, so input too short
// to fill it cannot match.
bool checkMagic(Reader& r, const char* magic) {
  char m[4] = {0, 0, 0, 0};
  r.bytes(m, 4);
  uint32_t version = r.u32();
  return r.ok() && memcmp(m, magic, 4) == 0 && version == OZCIC_FORMAT_VERSION;
}

// The copy comes from strdup, so the caller releases it with free(). Only failure paths call this;
// after a success *msg still holds what the caller put there.
void setMsg(char** msg, const std::string& text) {
  if (msg) *msg = strdup(text.c_str());
}

// Call this once func is in its final place: the pointers refer to the strings inside func.lines,
// and reassigning func afterwards would leave them dangling.
void fillLinkOut(ciLinkOut* lo) {
  lo->lines.clear();
  for (const std::string& l : lo->func.lines) lo->lines.push_back(l.c_str());
}

// --- CI source ---------------------------------------------------------------------------------

bool parseHex(const std::string& digits, std::vector<uint8_t>& out) {
  // Blanks are dropped first, so digits pair up across them: "0a f f" gives the bytes 0x0a and
  // 0xff. An odd number of digits fails before anything is appended.
  std::string h;
  for (char c : digits)
    if (!isspace(static_cast<unsigned char>(c))) h += c;
  if (h.size() % 2) return false;
  for (size_t i = 0; i < h.size(); i += 2) {
    char* end = nullptr;
    std::string byte = h.substr(i, 2);
    unsigned long v = strtoul(byte.c_str(), &end, 16);
    if (*end) return false;
    // Appending lets several code or const lines build one block. Bytes ahead of a bad pair stay
    // in out, which does no harm because compileSource drops its functions after an error.
    out.push_back(static_cast<uint8_t>(v));
  }
  return true;
}

// Base 0 lets the prefix choose: "16" and "0x10" both give 16, while "010" gives 8. Trailing
// characters make it fail, but v has been overwritten by then.
bool parseU64(const std::string& s, uint64_t& v) {
  if (s.empty()) return false;
  char* end = nullptr;
  v = strtoull(s.c_str(), &end, 0);
  return *end == '\0';
}

bool parseI32(const std::string& s, int32_t& v) {
  if (s.empty()) return false;
  char* end = nullptr;
  long long x = strtoll(s.c_str(), &end, 0);
  v = static_cast<int32_t>(x);
  return *end == '\0';
}

// Cuts after the first occurrence of word, so word must be the first token of line. For "msg  two
// words" and "msg" it returns "two words"; with only blanks left it returns an empty string.
std::string restAfter(const std::string& line, const std::string& word) {
  size_t p = line.find(word);
  p = line.find_first_not_of(" \t", p + word.size());
  return p == std::string::npos ? std::string() : line.substr(p);
}

// Compiles source into co; returns false with co->error set when it cannot.
bool compileSource(const char* source, ciCompileOut* co) {
  std::istringstream in(source);
  std::string line, errors, messages;
  unsigned lineNo = 0;
  Func* f = nullptr;
  auto fail = [&](const std::string& why) {
    errors += "line " + std::to_string(lineNo) + ": " + why + "\n";
  };
  while (std::getline(in, line)) {
    ++lineNo;
    std::istringstream words(line);
    std::string d;
    if (!(words >> d) || d[0] == '#') continue;
    std::vector<std::string> a;
    for (std::string w; words >> w;) a.push_back(w);
    // Keeps the inner spacing that splitting into words loses, which matters for message and
    // source-line text.
    const std::string rest = restAfter(line, d);
    uint64_t v = 0;
    if (d == "kernel") {
      if (a.empty()) {
        fail("kernel without a name");
        continue;
      }
      co->funcs.emplace_back();
      // emplace_back may move the earlier functions in memory, so f is taken afresh for each
      // kernel.
      f = &co->funcs.back();
      f->name = a[0];
      for (size_t i = 0; i < 3 && i + 1 < a.size(); ++i)
        if (!parseI32(a[i + 1], f->wg[i])) fail("bad work-group size");
    } else if (d == "msg") {
      messages += rest;
    } else if (d == "error") {
      fail(rest);
    } else if (!f) {
      // msg and error are tested earlier and so work before the first kernel; the branches below
      // write through f and need one.
      fail("'" + d + "' outside a kernel");
    } else if (d == "arg") {
      Arg arg;
      if (a.size() < 3 || !parseU64(a[2], arg.type)) {
        fail("bad argument");
        continue;
      }
      arg.name = a[0];
      arg.typeName = a[1];
      if (a.size() > 3 && parseU64(a[3], v)) arg.structSize = static_cast<uint32_t>(v);
      f->args.push_back(arg);
    } else if (d == "code" || d == "const") {
      if (!parseHex(rest, d == "code" ? f->code : f->cpool)) fail("bad hex bytes");
    } else if (d == "local") {
      if (a.empty() || !parseU64(a[0], v)) {
        fail("bad local size");
        continue;
      }
      f->localMem = static_cast<uint32_t>(v);
      // "local 8 0a0b" has rest "8 0a0b" and a[0] "8", which leaves "0a0b" to parse: localMem
      // becomes 8 while local holds two bytes.
      if (!parseHex(restAfter(rest, a[0]), f->local)) fail("bad hex bytes");
    } else if (d == "private" || d == "stack" || d == "flags") {
      if (a.empty() || !parseU64(a[0], v)) {
        fail("bad number");
        continue;
      }
      (d == "private" ? f->privateMem : d == "stack" ? f->stack : f->flags) =
          static_cast<uint32_t>(v);
    } else if (d == "words") {
      for (size_t i = 0; i < 3; ++i)
        if (i < a.size() && parseU64(a[i], v)) f->words[i] = static_cast<uint32_t>(v);
    } else if (d == "elf") {
      f->elf = 1;
    } else if (d == "linkfail") {
      f->linkFail = 1;
      // linkfail and linkmsg share linkMsg, so a bare linkfail keeps the text of an earlier
      // linkmsg.
      if (!rest.empty()) f->linkMsg.set(rest);
    } else if (d == "linkmsg") {
      f->linkMsg.set(rest);
    } else if (d == "line") {
      // getline removed the line end, so it is put back here.
      f->lines.push_back(rest + "\n");
    } else {
      fail("unknown directive '" + d + "'");
    }
  }
  if (!messages.empty()) co->message.set(messages);
  if (!errors.empty()) {
    // A failed compile keeps its messages and errors but no functions, so nothing from it can be
    // linked.
    co->error.set(errors);
    co->funcs.clear();
    return false;
  }
  return true;
}

}  // namespace

CI_EXPORT int ciParseOptionAndInitializeCompiler(ciCompContext** ctx) {
  if (!ctx) return 0;
  if (!enter("ciParseOptionAndInitializeCompiler")) {
    *ctx = nullptr;
    return 0;
  }
  *ctx = new ciCompContext;
  return 1;
}

CI_EXPORT void ciFinalizeCompiler(ciCompContext** ctx) {
  enter("ciFinalizeCompiler");
  if (!ctx) return;
  // Deleting null does nothing, so a context whose initialization failed can be passed too.
  delete *ctx;
  *ctx = nullptr;
}

CI_EXPORT ciStream* ciCreateReadStream(const void* data, uint32_t size) {
  // Null data is accepted only with size 0; such a stream can be made, but reading a list from it
  // fails in checkMagic.
  if (!enter("ciCreateReadStream") || (!data && size)) return nullptr;
  ciStream* s = new ciStream;
  s->data = static_cast<const uint8_t*>(data);
  s->size = size;
  return s;
}

CI_EXPORT ciStream* ciCreateWriteStream(ciAllocFunc alloc) {
  if (!enter("ciCreateWriteStream") || !alloc) return nullptr;
  ciStream* s = new ciStream;
  s->write = true;
  s->alloc = alloc;
  return s;
}

CI_EXPORT void* ciFlushWriteStream(ciStream* stream, uint32_t* size) {
  enter("ciFlushWriteStream");
  if (size) *size = 0;
  if (!stream || !stream->write) return nullptr;
  const std::vector<uint8_t>& b = stream->out.out;
  // At least one byte is requested, so a null result means failure even for an empty stream. The
  // collected bytes are kept, and a second flush returns them again in a new buffer.
  void* p = stream->alloc(b.size() ? b.size() : 1);
  if (!p) return nullptr;
  if (!b.empty()) memcpy(p, b.data(), b.size());
  if (size) *size = static_cast<uint32_t>(b.size());
  return p;
}

CI_EXPORT void ciFreeReadWriteStream(ciStream* stream) {
  enter("ciFreeReadWriteStream");
  delete stream;
}

CI_EXPORT ciCompileOutList* ciNewCompileOutList(uint32_t count) {
  if (!enter("ciNewCompileOutList")) return nullptr;
  ciCompileOutList* l = new ciCompileOutList;
  l->entries.assign(count, nullptr);
  return l;
}

CI_EXPORT int ciSerializeCompileOutList(ciStream* stream, ciCompContext* ctx,
                                        ciCompileOutList* list, char** msg) {
  if (!enter("ciSerializeCompileOutList")) {
    setMsg(msg, "out of memory");
    return 0;
  }
  if (!stream || !list) {
    setMsg(msg, "no stream or list");
    return 0;
  }
  if (!ctx) {
    setMsg(msg, "compiler not initialized");
    return 0;
  }
  if (stream->write) {
    Writer& w = stream->out;
    w.bytes(OZCIC_LIST_MAGIC, 4);
    w.u32(OZCIC_FORMAT_VERSION);
    uint32_t n = 0;
    // Empty entries are left out of count and data alike, so positions can shift: A, null, B is
    // written with count 2 and read back as A, B.
    for (ciCompileOut* co : list->entries) n += co != nullptr;
    w.u32(n);
    for (ciCompileOut* co : list->entries)
      if (co) writeCompileOut(w, *co);
    return 1;
  }
  Reader r(stream->data, stream->size);
  if (!checkMagic(r, OZCIC_LIST_MAGIC)) {
    setMsg(msg, "not a CI compile-output list");
    return 0;
  }
  // The smallest encoded compile output takes 16 bytes: three string lengths and a function count,
  // four bytes each.
  uint32_t n = r.count(16);
  std::vector<ciCompileOut*> read;
  for (uint32_t i = 0; i < n && r.ok(); ++i) {
    ciCompileOut* co = readCompileOut(r);
    if (co) read.push_back(co);
  }
  // Leftover bytes count as damage too. Outputs wait in read until the whole input has passed, so
  // a failure leaves the list as it was.
  if (!r.ok() || !r.atEnd()) {
    for (ciCompileOut* co : read) delete co;
    setMsg(msg, "truncated or damaged CI compile-output list");
    return 0;
  }
  // Existing slots stay: a list made with count 2 that reads 3 outputs ends with 5 entries, the
  // new ones at indexes 2 to 4. The list now owns them.
  list->entries.insert(list->entries.end(), read.begin(), read.end());
  return 1;
}

CI_EXPORT uint32_t ciGetCompileOutCount(const ciCompileOutList* list) {
  return list ? static_cast<uint32_t>(list->entries.size()) : 0;
}

CI_EXPORT ciCompileOut* ciGetCompileOut(const ciCompileOutList* list, uint32_t index) {
  if (!list || index >= list->entries.size()) return nullptr;
  return list->entries[index];
}

// The list takes over out and will delete it, so one output must not sit in two slots or lists. To
// keep an entry beyond its list, fetch it with ciGetCompileOut and then set its slot to null.
CI_EXPORT int ciSetCompileOut(ciCompileOutList* list, uint32_t index, ciCompileOut* out) {
  if (!list || index >= list->entries.size()) return 0;
  list->entries[index] = out;
  return 1;
}

CI_EXPORT void ciFreeCompileOutList(ciCompileOutList** list) {
  enter("ciFreeCompileOutList");
  if (!list || !*list) return;
  for (ciCompileOut* co : (*list)->entries) delete co;
  delete *list;
  *list = nullptr;
}

CI_EXPORT void ciFreeCompileOut(ciCompileOut** out) {
  enter("ciFreeCompileOut");
  if (!out) return;
  delete *out;
  *out = nullptr;
}

CI_EXPORT void ciFreeLinkOut(ciLinkOut** out) {
  enter("ciFreeLinkOut");
  if (!out) return;
  delete *out;
  *out = nullptr;
}

CI_EXPORT int ciCompile(ciCompContext* ctx, const char* source, uint32_t option_count,
                        const char* const* options, uint32_t header_count,
                        const char* const* headers, ciCompileOutList** out) {
  (void)header_count;
  (void)headers;
  if (out) *out = nullptr;
  if (!enter("ciCompile") || !out) return 0;
  ciCompileOutList* list = new ciCompileOutList;
  ciCompileOut* co = new ciCompileOut;
  // The list is handed out before the arguments are checked so that the caller can read the error
  // text; it has to be freed after a failed compile as well.
  list->entries.push_back(co);
  *out = list;
  if (!ctx || !source) {
    co->error.set(!ctx ? "compiler not initialized" : "no source");
    return 0;
  }
  bool ok = compileSource(source, co);
  std::string text = "compiled " + std::to_string(co->funcs.size()) + " function(s); options:";
  for (uint32_t i = 0; options && i < option_count; ++i)
    text += std::string(" [") + (options[i] ? options[i] : "") + "]";
  co->output.set(text);
  return ok ? 1 : 0;
}

CI_EXPORT int ciLink(ciCompileOutList** list, const char* kernel_name, uint32_t reserved,
                     const void* reserved_ptr, ciLinkOut** out) {
  if (!out) return 0;
  *out = nullptr;
  if (!enter("ciLink")) return 0;
  ciLinkOut* lo = new ciLinkOut;
  *out = lo;
  if (!list || !*list || !kernel_name || reserved != 0 || reserved_ptr != nullptr) {
    lo->message.set("ci link: bad arguments");
    return 0;
  }
  // The first function with the name decides, in list order; if it is marked linkFail, later ones
  // with the same name are not tried.
  for (ciCompileOut* co : (*list)->entries) {
    if (!co) continue;
    for (const Func& f : co->funcs) {
      if (f.name != kernel_name) continue;
      lo->message = f.linkMsg;
      if (f.linkFail) return 0;
      // A copy, so the link output stays usable after the list is freed.
      lo->func = f;
      fillLinkOut(lo);
      return 1;
    }
  }
  lo->message.set(std::string("ci link: undefined kernel '") + kernel_name + "'");
  return 0;
}

CI_EXPORT int _ciCreateKernelWithBinary(const void* binary, size_t size, ciLinkOut** out) {
  if (!out) return 0;
  *out = nullptr;
  if (!enter("_ciCreateKernelWithBinary") || !binary) return 0;
  Reader r(static_cast<const uint8_t*>(binary), size);
  if (!checkMagic(r, OZCIC_BINARY_MAGIC)) return 0;
  ciCompileOut* co = readCompileOut(r);
  if (!co) return 0;
  if (co->funcs.empty() || !r.atEnd()) {
    delete co;
    return 0;
  }
  ciLinkOut* lo = new ciLinkOut;
  lo->func = co->funcs[0];
  lo->message = lo->func.linkMsg;
  // co stays alive beside the copied kernel and is deleted by ~ciLinkOut, so callers must not free
  // what ciGetBinaryCompileOut returns.
  lo->binaryOut = co;
  fillLinkOut(lo);
  *out = lo;
  return 1;
}

CI_EXPORT int ciGetLinkOutInfo(void* info, const ciLinkOut* out) {
  if (!info) return 0;
  uint8_t* p = static_cast<uint8_t*>(info);
  // Cleared before out is tested, so a failed call leaves zeros and null pointers, as do offsets
  // not filled below. info must have room for the full record.
  memset(p, 0, CI_LINK_INFO_SIZE);
  if (!out) return 0;
  const Func& f = out->func;
  put32(p, 0, static_cast<uint32_t>(f.code.size()));
  put32(p, 4, f.words[0]);
  put32(p, 8, f.words[1]);
  put32(p, 16, f.privateMem);
  put32(p, 20, f.localMem);
  put32(p, 28, f.stack);
  put32(p, 32, f.words[2]);
  // This field is one byte wide: flags of 0x101 would come out as 0x01.
  p[40] = static_cast<uint8_t>(f.flags);
  putPtr(p, 48, out->message.c());
  put32(p, 56, static_cast<uint32_t>(out->lines.size()));
  putPtr(p, 64, out->lines.empty() ? nullptr : out->lines.data());
  return 1;
}

namespace {
// An empty vector's data() need not be null, so null is chosen explicitly.
ciBuffer bufferOf(const std::vector<uint8_t>& v) {
  ciBuffer b = {v.empty() ? nullptr : v.data(), v.size()};
  return b;
}
}  // namespace

CI_EXPORT ciBuffer ciGetLinkOutInstrBuf(const ciLinkOut* out) {
  return out ? bufferOf(out->func.code) : ciBuffer{nullptr, 0};
}

CI_EXPORT ciBuffer ciGetLinkOutConstPool(const ciLinkOut* out) {
  return out ? bufferOf(out->func.cpool) : ciBuffer{nullptr, 0};
}

CI_EXPORT ciBuffer ciGetLinkOutLocal(const ciLinkOut* out) {
  return out ? bufferOf(out->func.local) : ciBuffer{nullptr, 0};
}

CI_EXPORT OZELELF* ciGetLinkOutELF(const ciLinkOut* out) {
  if (!out || !out->func.elf) return nullptr;
  const Func& f = out->func;
  struct Part {
    const char* name;
    uint32_t type, flags;
    const std::vector<uint8_t>* bytes;
    uint64_t size;
  };
  // .text is there even without code, while the other two appear only when they have content. .bss
  // carries the size from localMem and no bytes.
  std::vector<Part> parts = {{".text", 1, 0x6, &f.code, f.code.size()}};
  if (!f.cpool.empty()) parts.push_back({".rodata", 1, 0x2, &f.cpool, f.cpool.size()});
  if (f.localMem) parts.push_back({".bss", 8, 0x3, nullptr, f.localMem});
  OZELELF* elf = static_cast<OZELELF*>(calloc(1, sizeof(OZELELF)));
  OZELELFSection* s = static_cast<OZELELFSection*>(calloc(parts.size(), sizeof(OZELELFSection)));
  if (!elf || !s) {
    free(elf);
    free(s);
    return nullptr;
  }
  for (size_t i = 0; i < parts.size(); ++i) {
    strcpy(s[i].name, parts[i].name);
    s[i].type = parts[i].type;
    s[i].flags = parts[i].flags;
    s[i].size = parts[i].size;
    if (parts[i].bytes && parts[i].size) {
      s[i].data = static_cast<uint8_t*>(malloc(parts[i].size));
      if (!s[i].data) {
        // Only sections before i can hold data, and calloc left null in those without bytes, which
        // free() accepts.
        for (size_t j = 0; j < i; ++j) free(s[j].data);
        free(s);
        free(elf);
        return nullptr;
      }
      memcpy(s[i].data, parts[i].bytes->data(), parts[i].size);
    }
  }
  elf->magic = OZELELF_MAGIC;
  elf->machine = OZELELF_MACHINE_OZEL;
  elf->section_count = static_cast<uint32_t>(parts.size());
  elf->sections = s;
  return elf;
}

CI_EXPORT ciCompileOut* ciGetBinaryCompileOut(const ciLinkOut* out) {
  return out ? out->binaryOut : nullptr;
}

CI_EXPORT int ciGetCompileOutInfo(void* info, const ciCompileOut* out) {
  if (!info) return 0;
  uint8_t* p = static_cast<uint8_t*>(info);
  memset(p, 0, CI_COMPILE_OUT_INFO_SIZE);
  if (!out) return 0;
  put32(p, 0, static_cast<uint32_t>(out->funcs.size()));
  // Hands out the vector itself behind a void pointer, not an array of functions; its one use is
  // as the functions argument of ciGetFuncOutInfo. Argument lists work the same way with
  // ciGetArgOutInfo.
  putPtr(p, 8, out->funcs.empty() ? nullptr : &out->funcs);
  putPtr(p, 32, out->output.c());
  putPtr(p, 40, out->message.c());
  putPtr(p, 48, out->error.c());
  return 1;
}

CI_EXPORT int ciGetFuncOutInfo(void* info, const void* functions, uint32_t index) {
  if (!info) return 0;
  uint8_t* p = static_cast<uint8_t*>(info);
  memset(p, 0, CI_FUNC_INFO_SIZE);
  // The cast cannot be checked: functions must come from ciGetCompileOutInfo, and that compile
  // output must still exist.
  const std::vector<Func>* funcs = static_cast<const std::vector<Func>*>(functions);
  if (!funcs || index >= funcs->size()) return 0;
  const Func& f = (*funcs)[index];
  putPtr(p, 0, f.name.c_str());
  memcpy(p + 8, f.wg, sizeof f.wg);
  put32(p, 20, static_cast<uint32_t>(f.args.size()));
  putPtr(p, 24, f.args.empty() ? nullptr : &f.args);
  return 1;
}

CI_EXPORT int ciGetArgOutInfo(void* info, const void* arguments, uint32_t index) {
  if (!info) return 0;
  uint8_t* p = static_cast<uint8_t*>(info);
  memset(p, 0, CI_ARG_INFO_SIZE);
  const std::vector<Arg>* args = static_cast<const std::vector<Arg>*>(arguments);
  if (!args || index >= args->size()) return 0;
  const Arg& a = (*args)[index];
  putPtr(p, 0, a.name.c_str());
  putPtr(p, 8, a.typeName.c_str());
  memcpy(p + 16, &a.type, 8);
  put32(p, 24, a.structSize);
  return 1;
}

CI_EXPORT int32_t ciGetTySize(uint64_t type) {
  // The kind tests precede the scalar table because such words can still carry scalar bits: 0x405,
  // a pointer with scalar kind 5, is 8 bytes, not the 4 of a float.
  if ((type & 0xE00) == 0xE00) return 0;
  if ((type & 0xC00) == 0x400) return 8;
  if (type & (1u << 15)) return 4;
  if (type & 0x3F0000u) return 8;
  static const int32_t kScalar[9] = {0, 1, 2, 4, 8, 4, 2, 8, 1};
  static const int32_t kWidth[6] = {1, 2, 3, 4, 8, 16};
  // 0x35 has scalar 5 and width code 3, so 4 bytes times 4 elements gives 16. 0x9 lies outside the
  // scalar table and gives 0.
  uint64_t scalar = type & 0xF, width = (type >> 4) & 0x7;
  if (scalar > 8 || width > 5) return 0;
  return kScalar[scalar] * kWidth[width];
}

// The name must equal the string passed to enter(). After ozCicFailCall("ciLink", 2) the next
// ciLink works normally and the one after returns 0 with *out null.
void ozCicFailCall(const char* function, uint32_t nth) { g_stub.failCall(function, nth); }

uint32_t ozCicCallCount(const char* function) { return g_stub.callCount(function); }

// Counts objects derived from Counted, so ELF objects, flushed buffers and strdup'd messages are
// not included. One ciCompile adds 2: the list and its compile output.
int ozCicLiveObjects() { return g_stub.live.load(); }

void ozCicReset() { g_stub.reset(); }
