// OpenCL C compiler stand-in. It makes no code: a "compile" reads the kernel functions of an
// OpenCL C text (their names, required work-group sizes and parameters) and reports them as
// compile outputs with the type masks of ozel_clc_compiler.h. Function bodies and other
// declarations are skipped. Structure parameters are sized from the structure definitions in
// the text. "#error TEXT" makes the compile fail; "#warning TEXT" becomes the message.
// Compile-output lists travel as "QKCL" version 1, u32 count, then per output: str error,
// str message, str output, u32 function count and per function str name, i32[3] work-group
// size, u32 argument count and per argument str name, str type name, u64 mask, u32 structure
// size, u32 structure word (str: u32 length, 0xFFFFFFFF for an absent text, then the bytes).
#include <ozel_clc_compiler.h>
#include <ozel_clc_control.h>
#include <ozel_stub_bytes.h>
#include <ozel_stub_calls.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

// C linkage keeps the names unmangled and default visibility exports them, so the entry points can
// be found with dlsym.
#define QK_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Shared by the whole library: it counts calls per function name, decides which call has to fail,
// and holds the live-object count that the Counted types and newMsg feed.
OzStubCalls g_stub;

// Counts the call; false means this call was chosen to fail. Functions that have no way to report
// failure call it for the count and ignore the result.
bool enter(const char* function) { return g_stub.enter(function); }

using Counted = OzStubCounted<g_stub>;
using ozstub::kAbsent;
using ozstub::Reader;
using ozstub::Text;
using ozstub::Writer;

// One kernel parameter. structSize and structWord stay 0 unless the parameter is a structure
// passed by value.
struct Arg {
  std::string name, typeName;
  uint64_t mask = 0;
  uint32_t structSize = 0, structWord = 0;
};

// One kernel signature. wg stays 0, 0, 0 when no reqd_work_group_size attribute is given.
struct Func {
  std::string name;
  int32_t wg[3] = {0, 0, 0};
  std::vector<Arg> args;
};

// These copy through memcpy because the caller's record is plain bytes with no promised alignment;
// values land in host byte order.
void put32(uint8_t* p, size_t off, uint32_t v) { memcpy(p + off, &v, 4); }
void put64(uint8_t* p, size_t off, uint64_t v) { memcpy(p + off, &v, 8); }
void putPtr(uint8_t* p, size_t off, const void* v) { memcpy(p + off, &v, sizeof v); }

}  // namespace

struct CompContext : Counted {
  Text output, message, error;
};

// The write flag decides which half is in use: a read stream borrows data and size, a write stream
// collects into out and needs alloc when it is flushed.
struct qkStream : Counted {
  bool write = false;
  const uint8_t* data = nullptr;
  uint32_t size = 0;
  qkAllocFunc alloc = nullptr;
  Writer out;
};

// The address of funcs is handed out as the function table, so the vector must not change once a
// caller has queried it.
struct qkCompileOut : Counted {
  Text error, message, output;
  std::vector<Func> funcs;
};

// Entries may be null. The list owns them by convention: qkFreeCompileOutList deletes them, while
// deleting the list alone would leak them.
struct qkCompileOutList : Counted {
  std::vector<qkCompileOut*> entries;
};

namespace {

// ---- OpenCL C reading ---------------------------------------------------------------------------

struct Token {
  std::string text;
  unsigned line;
};

struct Source {
  std::vector<Token> tokens;
  std::string errors, warnings;
};

// Splits the text into words (letters, digits, underscores), quoted literals and single
// characters, so "float4*" gives "float4" and "*". Macros are not expanded: a directive is
// consumed to the end of its line and only #error and #warning leave a trace.
void lex(const char* text, Source& src) {
  unsigned line = 1;
  const char* p = text;
  bool lineStart = true;
  while (*p) {
    const char c = *p;
    if (c == '\n') {
      ++line;
      ++p;
      lineStart = true;
      continue;
    }
    // Leaves lineStart alone, so an indented '#' still begins a directive.
    if (isspace(static_cast<unsigned char>(c))) {
      ++p;
      continue;
    }
    if (lineStart && c == '#') {
      const char* e = strchr(p, '\n');
      std::string directive(p + 1, e ? e : p + strlen(p));
      if (directive.rfind("error", 0) == 0)
        src.errors += "line " + std::to_string(line) + ": error:" + directive.substr(5) + "\n";
      else if (directive.rfind("warning", 0) == 0)
        src.warnings += "line " + std::to_string(line) + ": warning:" + directive.substr(7) + "\n";
      // Stops on the newline rather than after it, so the newline branch counts the line and sets
      // lineStart again.
      p = e ? e : p + strlen(p);
      continue;
    }
    lineStart = false;
    if (c == '/' && p[1] == '/') {
      while (*p && *p != '\n') ++p;
      continue;
    }
    if (c == '/' && p[1] == '*') {
      p += 2;
      while (*p && !(p[0] == '*' && p[1] == '/')) {
        // Lines inside the comment still count, or later error messages would give wrong line
        // numbers. An unclosed comment runs to the end of the text.
        if (*p == '\n') ++line;
        ++p;
      }
      if (*p) p += 2;
      continue;
    }
    if (isalnum(static_cast<unsigned char>(c)) || c == '_') {
      const char* b = p;
      while (isalnum(static_cast<unsigned char>(*p)) || *p == '_') ++p;
      src.tokens.push_back({std::string(b, p), line});
      continue;
    }
    if (c == '"' || c == '\'') {
      // A literal becomes one token, so braces and parentheses inside it can't upset the depth
      // counting in skipBlock and skipParens. A backslash takes the next character with it, so an
      // escaped quote doesn't end the literal.
      const char* b = p++;
      while (*p && *p != c && *p != '\n') p += (*p == '\\' && p[1]) ? 2 : 1;
      if (*p == c) ++p;
      src.tokens.push_back({std::string(b, p), line});
      continue;
    }
    src.tokens.push_back({std::string(1, c), line});
    ++p;
  }
}

struct Scalar {
  const char* name;
  uint32_t kind;  // mask bits 0-3
  uint32_t size;
  bool isUnsigned;
};

// size_t has the same kind, size and sign as ulong, so their masks are equal and only the type
// name tells them apart.
const Scalar kScalars[] = {
    {"char", 1, 1, false},  {"uchar", 1, 1, true},  {"short", 2, 2, false}, {"ushort", 2, 2, true},
    {"int", 3, 4, false},   {"uint", 3, 4, true},   {"long", 4, 8, false},  {"ulong", 4, 8, true},
    {"float", 5, 4, false}, {"half", 6, 2, false},  {"double", 7, 8, false}, {"bool", 8, 1, false},
    {"size_t", 4, 8, true},
};
// The index is the width code stored in mask bits 4-6: code 3 means 4 elements, code 5 means 16.
const uint32_t kWidths[] = {1, 2, 3, 4, 8, 16};
// Indexed by scalar kind; entry 0 makes a mask without a scalar kind come out as size 0. It must
// agree with the sizes in kScalars.
const uint32_t kScalarSize[9] = {0, 1, 2, 4, 8, 4, 2, 8, 1};

// A scalar or vector type name: its mask bits and size.
bool scalarType(const std::string& name, uint64_t& mask, uint32_t& size) {
  // Matches a table name as a prefix and requires the rest to be empty or a vector width. "uint3"
  // gives kind 3, width code 2 and the unsigned bit: mask 0x123, size 16. On false, mask and size
  // are left untouched.
  for (const Scalar& s : kScalars) {
    const size_t n = strlen(s.name);
    if (name.compare(0, n, s.name) != 0) continue;
    const std::string rest = name.substr(n);
    uint32_t widthCode = 0;
    if (!rest.empty()) {
      bool found = false;
      // Starts at 1 because a width of one is written without a number: "int1" is not a type.
      for (uint32_t w = 1; w < 6; ++w)
        if (rest == std::to_string(kWidths[w])) widthCode = w, found = true;
      if (!found) continue;
    }
    mask = s.kind | (widthCode << 4) | (s.isUnsigned ? 0x100u : 0u);
    // A three-element vector takes the room of four.
    const uint32_t elems = kWidths[widthCode] == 3 ? 4 : kWidths[widthCode];
    size = s.size * elems;
    return true;
  }
  return false;
}

// align starts at 1 so that rounding up never divides by zero, even for a structure without
// members.
struct StructDef {
  uint32_t size = 0, align = 1;
};

// Single forward pass over the tokens with one cursor, i_, which the helpers advance. Structures
// must be defined before the kernel that uses them, as structs_ fills along the way. An error is
// recorded and parsing goes on, so one run can report several.
class Parser {
 public:
  Parser(Source& src, qkCompileOut* out) : src_(src), t_(src.tokens), out_(out) {}

  void run() {
    while (i_ < t_.size()) {
      const std::string& w = t_[i_].text;
      if (w == "__kernel" || w == "kernel") {
        kernel();
      } else if (w == "typedef" && peek(1) == "struct") {
        // Steps over "typedef" because structDef expects the cursor on "struct".
        ++i_;
        structDef(true);
      } else if (w == "struct" && peek(2) == "{") {
        structDef(false);
      } else if (w == "{") {
        // Bodies of ordinary functions are jumped over whole, so nothing inside them is taken for
        // a kernel or structure definition.
        skipBlock();
      } else {
        ++i_;
      }
    }
  }

 private:
  // Past the end it returns an empty string. The lexer makes no empty tokens, so empty reliably
  // means end of text.
  const std::string& peek(size_t ahead) const {
    static const std::string none;
    return i_ + ahead < t_.size() ? t_[i_ + ahead].text : none;
  }
  // At the end of the text, the last token's line is the best position to report.
  unsigned lineNo() const { return i_ < t_.size() ? t_[i_].line : (t_.empty() ? 1 : t_.back().line); }
  void fail(const std::string& why) {
    src_.errors += "line " + std::to_string(lineNo()) + ": error: " + why + "\n";
  }
  // Advances only on a match. On a mismatch the error is recorded and the cursor stays, so the
  // caller can recover from that token.
  bool expect(const char* text) {
    if (peek(0) == text) {
      ++i_;
      return true;
    }
    fail(std::string("expected '") + text + "'");
    return false;
  }
  // The cursor must be on "{". It ends just after the matching "}", or at the end of the text,
  // without an error, if there is none.
  void skipBlock() {
    int depth = 0;
    for (; i_ < t_.size(); ++i_) {
      if (t_[i_].text == "{") ++depth;
      if (t_[i_].text == "}" && --depth == 0) {
        ++i_;
        return;
      }
    }
  }
  // Skips to just after the closing parenthesis matching the one at the cursor.
  bool skipParens() {
    int depth = 0;
    for (; i_ < t_.size(); ++i_) {
      if (t_[i_].text == "(") ++depth;
      if (t_[i_].text == ")" && --depth == 0) {
        ++i_;
        return true;
      }
    }
    return false;
  }
  static bool isNumber(const std::string& s) {
    return !s.empty() && isdigit(static_cast<unsigned char>(s[0]));
  }

  // __attribute__((reqd_work_group_size(X, Y, Z))) and other attributes, which are skipped.
  void attribute(Func& f) {
    // Steps over the whole attribute first, then searches the tokens between start and the new
    // cursor, so unknown attributes cost nothing.
    ++i_;
    const size_t start = i_;
    if (!skipParens()) return fail("unterminated attribute");
    // With the name at j, "(" is at j+1, the three numbers at j+2, j+4 and j+6 with commas
    // between, and ")" at j+7. The bound keeps all of these inside the attribute.
    for (size_t j = start; j + 7 < i_; ++j) {
      if (t_[j].text != "reqd_work_group_size") continue;
      const size_t n[3] = {j + 2, j + 4, j + 6};
      for (int d = 0; d < 3; ++d) {
        if (!isNumber(t_[n[d]].text)) return fail("bad reqd_work_group_size");
        // Base 0 accepts decimal, hex and octal, and a suffix is ignored: "64u" gives 64.
        f.wg[d] = static_cast<int32_t>(strtol(t_[n[d]].text.c_str(), nullptr, 0));
      }
    }
  }

  // Reads one signature into a local Func that reaches the output only once the whole signature is
  // accepted. Errors go through skipToEnd, so run() resumes after the faulty kernel.
  void kernel() {
    ++i_;
    Func f;
    while (peek(0) == "__attribute__") attribute(f);
    if (!expect("void")) return skipToEnd();
    while (peek(0) == "__attribute__") attribute(f);
    const std::string& name = peek(0);
    if (name.empty() || !(isalpha(static_cast<unsigned char>(name[0])) || name[0] == '_'))
      return fail("expected a kernel name"), skipToEnd();
    f.name = name;
    ++i_;
    if (!expect("(")) return skipToEnd();
    // "(void)" means no parameters; skipping "void" leaves the cursor on ")", and the loop below
    // doesn't run.
    if (peek(0) == "void" && peek(1) == ")") ++i_;
    while (peek(0) != ")") {
      Arg a;
      // Also ends the loop when the text runs out: param then finds no type and fails.
      if (!param(a)) return skipToEnd();
      f.args.push_back(a);
      if (peek(0) == ",") ++i_;
      else if (peek(0) != ")") return fail("expected ',' or ')'"), skipToEnd();
    }
    ++i_;
    // A prototype ending in ";" is recorded just like a definition with a body.
    if (peek(0) == "{") skipBlock();
    else if (!expect(";")) return;
    out_->funcs.push_back(f);
  }

  void skipToEnd() {
    while (i_ < t_.size() && t_[i_].text != "{" && t_[i_].text != ";") ++i_;
    if (i_ < t_.size() && t_[i_].text == "{") skipBlock();
  }

  // Reads one parameter and stops on the "," or ")" after it, leaving that for kernel().
  // Qualifiers may come in any order. "__global const float4* in" collects bits 27 and 32, turns
  // type mask 0x35 into 0x435 for the pointer, and ends as mask 0x108000435 with type name
  // "float4*".
  bool param(Arg& a) {
    uint64_t mask = 0;
    uint32_t pointers = 0;
    std::string typeName;
    bool haveType = false;
    uint64_t typeMask = 0;
    uint32_t structSize = 0, structAlign = 0;
    bool isStruct = false, isUnsigned = false;
    for (; i_ < t_.size(); ++i_) {
      const std::string& w = t_[i_].text;
      if (w == "," || w == ")") break;
      if (w == "__global" || w == "global") mask |= 1ull << 27;
      else if (w == "__local" || w == "local") mask |= 1ull << 28;
      else if (w == "__constant" || w == "constant") mask |= 1ull << 29;
      else if (w == "__private" || w == "private") continue;
      else if (w == "const") mask |= 1ull << 32;
      else if (w == "restrict" || w == "__restrict") mask |= 1ull << 33;
      else if (w == "volatile") mask |= 1ull << 34;
      else if (w == "__read_only" || w == "read_only") mask |= 1ull << 20;
      else if (w == "__write_only" || w == "write_only") mask |= 1ull << 21;
      else if (w == "__read_write" || w == "read_write") mask |= 3ull << 20;
      else if (w == "unsigned") isUnsigned = true;
      else if (w == "*") ++pointers;
      else if (haveType) {
        // Once the type is known, the first word that isn't a qualifier or "*" is the name. A
        // second one is an error, which also rejects array forms such as "int a[4]".
        if (!a.name.empty()) return fail("unexpected '" + w + "'"), false;
        a.name = w;
      } else if (w == "struct") {
        // Moves to the tag; the loop's own increment then passes it.
        ++i_;
        const std::string& s = peek(0);
        auto it = structs_.find(s);
        if (it == structs_.end()) return fail("unknown structure '" + s + "'"), false;
        typeName = "struct " + s;
        structSize = it->second.size;
        structAlign = it->second.align;
        isStruct = haveType = true;
      } else if (structs_.count(w)) {
        // structs_ holds tags and typedef aliases alike, and is consulted before the built-in type
        // names.
        typeName = w;
        structSize = structs_[w].size;
        structAlign = structs_[w].align;
        isStruct = haveType = true;
      } else if (w == "sampler_t") {
        typeName = w, typeMask = 1ull << 15, haveType = true;
      } else if (w == "image1d_t" || w == "image2d_t" || w == "image3d_t" ||
                 w == "image2d_array_t") {
        // The number of the mask bit for this image dimension, not a mask.
        const uint32_t bit = w == "image1d_t" ? 16 : w == "image2d_t" ? 17 : w == "image3d_t" ? 18 : 19;
        typeName = w, typeMask = 1ull << bit, haveType = true;
      } else {
        std::string ty = w;
        // Joins "unsigned int" into "uint", so the table lookup sets the unsigned bit and the
        // reported type name is the short one.
        if (isUnsigned) ty = ty == "char" || ty == "short" || ty == "int" || ty == "long" ? "u" + ty : ty;
        uint32_t size = 0;
        if (!scalarType(ty, typeMask, size)) return fail("unknown type '" + w + "'"), false;
        typeName = ty, haveType = true;
      }
    }
    if (!haveType) return fail("parameter without a type"), false;
    if (a.name.empty()) a.name = "";
    if (isStruct) typeMask = 0xE00;
    // A pointer keeps the scalar, width and sign bits of what it points to and gains 0x400; a
    // structure pointer keeps just 0x400. The number of stars shows in the type name alone, as the
    // mask has a single pointer kind.
    if (pointers) {
      if (!(mask & (7ull << 27))) return fail("pointer parameter '" + a.name + "' without an address space"), false;
      typeMask = (isStruct ? 0 : typeMask & 0x1FF) | 0x400;
      for (uint32_t p = 0; p < pointers; ++p) typeName += "*";
    } else if (isStruct) {
      // Only a by-value structure carries its layout; the structure word is its alignment.
      a.structSize = structSize;
      a.structWord = structAlign;
    }
    // An image with no access qualifier counts as read-only. Pointers don't get here with image
    // bits, since those were masked off above.
    if ((typeMask & (0xFull << 16)) && !(mask & (3ull << 20))) mask |= 1ull << 20;  // read_only
    a.mask = typeMask | mask;
    a.typeName = typeName;
    return true;
  }

  // struct NAME { members }; or typedef struct [NAME] { members } ALIAS;
  void structDef(bool isTypedef) {
    // Lays members out as they are read. For { char c; int4 v; float f[2]; } c ends at 1, v is
    // placed at 16 and ends at 32, f ends at 40, and the final rounding to alignment 16 gives 48.
    ++i_;  // struct
    std::string name;
    if (peek(0) != "{") name = t_[i_++].text;
    if (!expect("{")) return skipToEnd();
    StructDef def;
    while (i_ < t_.size() && peek(0) != "}") {
      uint64_t mask = 0;
      uint32_t size = 0;
      std::string ty = peek(0);
      if (ty == "unsigned") {
        ++i_;
        ty = "u" + peek(0);
      }
      if (structs_.count(ty)) {
        size = structs_[ty].size;
      } else if (!scalarType(ty, mask, size)) {
        // The structure is then not registered, so a later kernel that uses it reports an error
        // too.
        fail("unknown member type '" + ty + "'");
        return skipBlockRest();
      }
      // Scalars and vectors align to their own size; a nested structure brings the alignment
      // worked out for it.
      uint32_t align = structs_.count(ty) ? structs_[ty].align : size;
      // Type and name are taken as one token each, so what follows must be an array size or ";".
      i_ += 2;  // type, member name
      uint32_t count = 1;
      if (peek(0) == "[" && isNumber(peek(1)) && peek(2) == "]") {
        count = static_cast<uint32_t>(strtoul(peek(1).c_str(), nullptr, 0));
        i_ += 3;
      }
      if (!expect(";")) return skipBlockRest();
      // Rounds the offset up to the member's alignment, then adds the member; array elements are
      // packed at their size.
      def.size = (def.size + align - 1) / align * align + size * count;
      if (align > def.align) def.align = align;
    }
    ++i_;  // }
    // Pads the tail so that consecutive elements of an array of this structure stay aligned.
    def.size = (def.size + def.align - 1) / def.align * def.align;
    // A tag and an alias can both name the same layout; a later definition of a name replaces the
    // earlier one.
    if (!name.empty()) structs_[name] = def;
    if (isTypedef && i_ < t_.size() && peek(0) != ";") structs_[t_[i_++].text] = def;
    expect(";");
  }
  // Recovery inside a structure: continues just after the next "}".
  void skipBlockRest() {
    while (i_ < t_.size() && t_[i_].text != "}") ++i_;
    if (i_ < t_.size()) ++i_;
  }

  Source& src_;
  // Refers to the tokens inside src_, so they must not change while the parser is alive.
  const std::vector<Token>& t_;
  qkCompileOut* out_;
  size_t i_ = 0;
  std::map<std::string, StructDef> structs_;
};

// Lexing finishes before parsing starts, so #error texts come ahead of parser errors in the joined
// error text. Warnings alone don't fail the compile.
bool compile(const char* source, uint32_t argc, const char* const* args, uint32_t headers,
             qkCompileOut* co) {
  Source src;
  lex(source, src);
  Parser(src, co).run();
  if (!src.warnings.empty()) co->message.set(src.warnings);
  if (!src.errors.empty()) {
    co->error.set(src.errors);
    // A failed compile reports no kernels, even those parsed without trouble, and the output text
    // below then says 0.
    co->funcs.clear();
  }
  std::string text = "compiled " + std::to_string(co->funcs.size()) + " kernel(s); options:";
  // A null argument array is skipped and a null entry prints as "[]". Options are echoed, not
  // interpreted.
  for (uint32_t i = 0; args && i < argc; ++i)
    text += std::string(" [") + (args[i] ? args[i] : "") + "]";
  if (headers) text += "; headers: " + std::to_string(headers);
  co->output.set(text);
  return src.errors.empty();
}

// ---- Lists --------------------------------------------------------------------------------------

void writeCompileOut(Writer& w, const qkCompileOut& co) {
  // Field order must match readCompileOut exactly; the format has no tags to resynchronise on.
  w.text(co.error);
  w.text(co.message);
  w.text(co.output);
  w.u32(static_cast<uint32_t>(co.funcs.size()));
  for (const Func& f : co.funcs) {
    w.text(f.name);
    for (int32_t v : f.wg) w.u32(static_cast<uint32_t>(v));
    w.u32(static_cast<uint32_t>(f.args.size()));
    for (const Arg& a : f.args) {
      w.text(a.name);
      w.text(a.typeName);
      w.u64(a.mask);
      w.u32(a.structSize);
      w.u32(a.structWord);
    }
  }
}

// Returns a new output owned by the caller, or null if the reader ran short.
qkCompileOut* readCompileOut(Reader& r) {
  qkCompileOut* co = new qkCompileOut;
  co->error = r.text();
  co->message = r.text();
  co->output = r.text();
  // The smallest function record is 20 bytes: name length 4, work-group size 12, argument count 4.
  // A count too large for the remaining bytes fails at once instead of driving a long loop.
  const uint32_t n = r.count(20);
  for (uint32_t i = 0; i < n && r.ok(); ++i) {
    Func f;
    f.name = r.text().text;
    for (int32_t& v : f.wg) v = static_cast<int32_t>(r.u32());
    // The smallest argument is 24 bytes: two text lengths, the 8-byte mask and two words.
    const uint32_t argc = r.count(24);
    for (uint32_t j = 0; j < argc && r.ok(); ++j) {
      Arg a;
      a.name = r.text().text;
      a.typeName = r.text().text;
      a.mask = r.u64();
      a.structSize = r.u32();
      a.structWord = r.u32();
      f.args.push_back(a);
    }
    co->funcs.push_back(f);
  }
  // A failed read sticks in the reader, so one check here covers all the reads above.
  if (!r.ok()) {
    delete co;
    return nullptr;
  }
  return co;
}

// A plain char buffer isn't a Counted object, so it is counted by hand here and uncounted in
// qkFreeMsg. Null if the copy can't be allocated.
char* newMsg(const std::string& text) {
  char* m = strdup(text.c_str());
  if (m) g_stub.live.fetch_add(1, std::memory_order_relaxed);
  return m;
}

}  // namespace

QK_EXPORT int qkParseOptionAndInitializeCompiler(CompContext** ctx) {
  if (!ctx) return 0;
  *ctx = new CompContext;
  // The context exists before this test, so a failing call can still hand back its error text; the
  // caller frees it either way.
  if (!enter("qkParseOptionAndInitializeCompiler")) {
    (*ctx)->output.set("qk compiler stand-in");
    (*ctx)->error.set("cannot initialize the compiler");
    return 0;
  }
  return 1;
}

QK_EXPORT void qkFreeCompContext(CompContext* ctx) {
  enter("qkFreeCompContext");
  delete ctx;
}

QK_EXPORT int qkGetCompContextInfo(void* info, const CompContext* ctx) {
  if (!info) return 0;
  uint8_t* p = static_cast<uint8_t*>(info);
  // Clearing first means a null context still leaves a record of null pointers, though the call
  // returns 0.
  memset(p, 0, QK_CONTEXT_INFO_SIZE);
  if (!ctx) return 0;
  putPtr(p, 0, ctx->output.c());
  putPtr(p, 8, ctx->message.c());
  putPtr(p, 16, ctx->error.c());
  return 1;
}

namespace {

// Common path of both compile entry points. A list with one output is handed over before the
// arguments are checked, so every later failure has an error text to put in it; *out stays null
// when the call was chosen to fail.
int compileInto(const char* function, CompContext* ctx, const char* source, uint32_t argc,
                const char* const* args, uint32_t headers, qkCompileOutList** out) {
  if (out) *out = nullptr;
  if (!enter(function) || !out) return 0;
  qkCompileOutList* list = new qkCompileOutList;
  qkCompileOut* co = new qkCompileOut;
  list->entries.push_back(co);
  *out = list;
  if (!ctx || !source) {
    co->error.set(!ctx ? "compiler not initialized" : "no source");
    return 0;
  }
  return compile(source, argc, args, headers, co) ? 1 : 0;
}

}  // namespace

QK_EXPORT int qkCompile(CompContext* ctx, const char* source, uint32_t arg_count,
                        const char* const* args, uint32_t header_count,
                        const char* const* headers, qkCompileOutList** out) {
  // Without a header array the count is taken as 0. Headers affect just the output text; their
  // contents aren't read.
  return compileInto("qkCompile", ctx, source, arg_count, args, headers ? header_count : 0, out);
}

QK_EXPORT int qkCompileBitcode(CompContext* ctx, const void* bitcode, size_t size,
                               uint32_t arg_count, const char* const* args,
                               qkCompileOutList** out) {
  static const uint8_t kMagic[4] = {'B', 'C', 0xC0, 0xDE};
  std::string text;
  const bool isBitcode = bitcode && size >= 4 && memcmp(bitcode, kMagic, 4) == 0;
  // The copy supplies the terminating zero that lex relies on and the raw bytes may lack. A zero
  // byte within the data ends the source early.
  if (isBitcode) text.assign(static_cast<const char*>(bitcode) + 4, size - 4);
  int ok = compileInto("qkCompileBitcode", ctx, isBitcode ? text.c_str() : nullptr, arg_count,
                       args, 0, out);
  // The null source passed above has already set another error, which this more exact text
  // replaces. *out is null if the call was made to fail.
  if (!isBitcode && out && *out) (*out)->entries[0]->error.set("not a bitcode module");
  return ok;
}

QK_EXPORT qkStream* qkCreateReadStream(const void* data, uint32_t size) {
  // A null pointer is accepted when size is 0, giving an empty stream.
  if (!enter("qkCreateReadStream") || (!data && size)) return nullptr;
  qkStream* s = new qkStream;
  s->data = static_cast<const uint8_t*>(data);
  s->size = size;
  return s;
}

QK_EXPORT qkStream* qkCreateWriteStream(qkAllocFunc alloc) {
  if (!enter("qkCreateWriteStream") || !alloc) return nullptr;
  qkStream* s = new qkStream;
  s->write = true;
  s->alloc = alloc;
  return s;
}

QK_EXPORT void* qkFlushWriteStream(qkStream* stream, uint32_t* size) {
  if (size) *size = 0;
  if (!enter("qkFlushWriteStream") || !stream || !stream->write) return nullptr;
  // The bytes stay in the stream, so a second flush returns everything written since its creation.
  const std::vector<uint8_t>& b = stream->out.out;
  // Asks for at least one byte, so an empty stream still yields a buffer and null is left to mean
  // failure.
  void* p = stream->alloc(b.size() ? b.size() : 1);
  if (!p) return nullptr;
  if (!b.empty()) memcpy(p, b.data(), b.size());
  if (size) *size = static_cast<uint32_t>(b.size());
  return p;
}

QK_EXPORT void qkFreeReadWriteStream(qkStream* stream) {
  enter("qkFreeReadWriteStream");
  delete stream;
}

// The stream's kind sets the direction. ctx has to be non-null but is not used otherwise, and *msg
// is written on failure alone.
QK_EXPORT int qkSerializeCompileOutList(qkStream* stream, CompContext* ctx,
                                        qkCompileOutList* list, char** msg) {
  auto failWith = [msg](const char* text) {
    if (msg) *msg = newMsg(text);
    return 0;
  };
  if (!enter("qkSerializeCompileOutList")) return failWith("out of memory");
  if (!stream || !list) return failWith("no stream or list");
  if (!ctx) return failWith("compiler not initialized");
  if (stream->write) {
    Writer& w = stream->out;
    w.bytes(OZCLC_LIST_MAGIC, 4);
    w.u32(OZCLC_FORMAT_VERSION);
    uint32_t n = 0;
    // Null entries are left out of the count and of the records below; both loops must skip the
    // same ones or the list can't be read back.
    for (qkCompileOut* co : list->entries) n += co != nullptr;
    w.u32(n);
    for (qkCompileOut* co : list->entries)
      if (co) writeCompileOut(w, *co);
    return 1;
  }
  Reader r(stream->data, stream->size);
  char magic[4] = {0, 0, 0, 0};
  r.bytes(magic, 4);
  const uint32_t version = r.u32();
  if (!r.ok() || memcmp(magic, OZCLC_LIST_MAGIC, 4) != 0 || version != OZCLC_FORMAT_VERSION)
    return failWith("not an OpenCL C compile-output list");
  // The smallest output is 16 bytes: three text lengths and a function count.
  const uint32_t n = r.count(16);
  std::vector<qkCompileOut*> read;
  for (uint32_t i = 0; i < n && r.ok(); ++i) {
    qkCompileOut* co = readCompileOut(r);
    if (co) read.push_back(co);
  }
  // Bytes left over count as damage too. Outputs are held aside until this check passes, so a bad
  // stream leaves the caller's list unchanged.
  if (!r.ok() || !r.atEnd()) {
    for (qkCompileOut* co : read) delete co;
    return failWith("truncated or damaged compile-output list");
  }
  // Appends after the existing entries, null ones included; the list now owns the new outputs.
  list->entries.insert(list->entries.end(), read.begin(), read.end());
  return 1;
}

QK_EXPORT void qkFreeMsg(char* msg) {
  enter("qkFreeMsg");
  if (!msg) return;
  g_stub.live.fetch_sub(1, std::memory_order_relaxed);
  free(msg);
}

QK_EXPORT qkCompileOutList* qkNewCompileOutList(uint32_t count) {
  if (!enter("qkNewCompileOutList")) return nullptr;
  qkCompileOutList* l = new qkCompileOutList;
  // The slots start null and are filled with qkSetCompileOut.
  l->entries.assign(count, nullptr);
  return l;
}

QK_EXPORT uint32_t qkGetCompileOutCount(const qkCompileOutList* list) {
  return list ? static_cast<uint32_t>(list->entries.size()) : 0;
}

// The output still belongs to the list; detach it by setting the slot to NULL if it has to outlive
// the list.
QK_EXPORT qkCompileOut* qkGetCompileOut(const qkCompileOutList* list, uint32_t index) {
  if (!list || index >= list->entries.size()) return nullptr;
  return list->entries[index];
}

QK_EXPORT int qkSetCompileOut(qkCompileOutList* list, uint32_t index, qkCompileOut* out) {
  if (!list || index >= list->entries.size()) return 0;
  // The list takes over the new output, and the caller must keep hold of the old one to free it.
  // An output placed in two slots would be deleted twice.
  list->entries[index] = out;
  return 1;
}

QK_EXPORT void qkFreeCompileOutList(qkCompileOutList* list) {
  enter("qkFreeCompileOutList");
  if (!list) return;
  for (qkCompileOut* co : list->entries) delete co;
  delete list;
}

QK_EXPORT int qkGetCompileOutInfo(void* info, const qkCompileOut* out) {
  if (!info) return 0;
  uint8_t* p = static_cast<uint8_t*>(info);
  memset(p, 0, QK_COMPILE_OUT_INFO_SIZE);
  if (!out) return 0;
  putPtr(p, 0, out->error.c());
  putPtr(p, 8, out->message.c());
  putPtr(p, 16, out->output.c());
  put32(p, 24, static_cast<uint32_t>(out->funcs.size()));
  // The table is the address of the vector itself, opaque to callers, and goes to
  // qkGetFuncOutInfo.
  putPtr(p, 32, out->funcs.empty() ? nullptr : &out->funcs);
  return 1;
}

QK_EXPORT int qkGetFuncOutInfo(void* info, const void* functions, uint32_t index) {
  if (!info) return 0;
  uint8_t* p = static_cast<uint8_t*>(info);
  memset(p, 0, QK_FUNC_INFO_SIZE);
  // The cast is unchecked: functions must be the table pointer from qkGetCompileOutInfo, whose
  // output must still be alive.
  const std::vector<Func>* funcs = static_cast<const std::vector<Func>*>(functions);
  if (!funcs || index >= funcs->size()) return 0;
  const Func& f = (*funcs)[index];
  putPtr(p, 0, f.name.c_str());
  put32(p, 8, static_cast<uint32_t>(f.args.size()));
  putPtr(p, 16, f.args.empty() ? nullptr : &f.args);
  memcpy(p + 24, f.wg, sizeof f.wg);
  return 1;
}

QK_EXPORT int qkGetArgOutInfo(void* info, const void* arguments, uint32_t index) {
  if (!info) return 0;
  uint8_t* p = static_cast<uint8_t*>(info);
  memset(p, 0, QK_ARG_INFO_SIZE);
  // As with functions, this must be the argument table that qkGetFuncOutInfo returned.
  const std::vector<Arg>* args = static_cast<const std::vector<Arg>*>(arguments);
  if (!args || index >= args->size()) return 0;
  const Arg& a = (*args)[index];
  putPtr(p, 0, a.name.c_str());
  putPtr(p, 8, a.typeName.c_str());
  put64(p, 16, a.mask);
  put32(p, 24, a.structSize);
  put32(p, 28, a.structWord);
  return 1;
}

// Kinds are tested before the scalar bits because a pointer keeps those of its target: 0x435 is 8
// bytes as a pointer, not 16 as a float4. For a plain 0x123 (uint3) the result is 4 * 4 = 16.
QK_EXPORT int32_t qkGetTySize(uint64_t mask) {
  if ((mask & 0xE00) == 0xE00) return 0;
  if ((mask & 0xC00) == 0x400) return 8;
  if (mask & (1u << 15)) return 4;
  if (mask & (0xFull << 16)) return 8;
  const uint64_t scalar = mask & 0xF, width = (mask >> 4) & 0x7;
  if (scalar > 8 || width > 5) return 0;
  const uint32_t elems = kWidths[width] == 3 ? 4 : kWidths[width];
  return static_cast<int32_t>(kScalarSize[scalar] * elems);
}

// This and the functions below get their C linkage and visibility from the declarations in
// ozel_clc_control.h.
void ozClcFailCall(const char* function, uint32_t nth) { g_stub.failCall(function, nth); }

uint32_t ozClcCallCount(const char* function) { return g_stub.callCount(function); }

int ozClcLiveObjects(void) { return g_stub.live.load(); }

void ozClcReset(void) { g_stub.reset(); }
