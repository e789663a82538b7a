// Program binary writer, built from the container layout.
#include "progbin_writer.h"

#include <ctype.h>
#include <stdlib.h>
#include <string.h>

#include <sstream>

namespace ozfix {

// Builds the value from the highest byte down, so the bytes 34 12 at width 2 give 0x1234. The i--
// > 0 test lets the unsigned counter stop after index 0 instead of wrapping. Reading past the end
// throws std::out_of_range through at().
uint64_t loadLE(const Bytes& b, size_t off, unsigned width) {
  uint64_t v = 0;
  for (unsigned i = width; i-- > 0;) v = (v << 8) | b.at(off + i);
  return v;
}

// Overwrites bytes that already exist and never grows the buffer; a field that runs past the end
// throws partway, after the earlier bytes were changed. Bits of v above the width are dropped.
void storeLE(Bytes& b, size_t off, unsigned width, uint64_t v) {
  for (unsigned i = 0; i < width; ++i, v >>= 8) b.at(off + i) = static_cast<uint8_t>(v);
}

namespace {

// Record offsets used by the writer.
enum : uint32_t {
  // Offsets count from the start of a record, not of the container. Several are not multiples of 8
  // (kLog is 342), so fields go through the byte-wise storeLE. The last field ends at 558 + 4 =
  // 562, which is kRecordSize; moving it means changing that constant too.
  kNameLen = 0, kName = 8, kArgCount = 20, kArgSizes = 24, kArgTypes = 40, kCodeSize = 56,
  kCode = 64, kWgSize = 72, kPrefWg = 80, kCpoolSize = 232, kCpoolSize2 = 240, kCpool = 248,
  kTypeNameLens = 272, kTypeNames = 280, kNameLens = 288, kNames = 296, kValues = 304,
  kLogLen = 334, kLog = 342, kElf = 406, kElfSize = 414, kToolchain = 446, kAuxText = 506,
  kAuxTextLen = 514, kAuxData = 522, kAuxDataSize = 530, kVersion = 558,
};

// The source must not lie inside out, because the insert may reallocate the storage being read.
void append(Bytes& out, const void* p, size_t n) {
  const auto* b = static_cast<const uint8_t*>(p);
  out.insert(out.end(), b, b + n);
}
void appendLE(Bytes& out, unsigned width, uint64_t v) {
  for (unsigned i = 0; i < width; ++i, v >>= 8) out.push_back(static_cast<uint8_t>(v));
}

// Repeats the layout arithmetic of writeProgramBinary for executables, so the two must change
// together. With 6 bytes of options and binaries of 10 and 12 bytes, records start at 36 + 6 + 8 +
// 22 = 72, or at 42 when thin.
size_t recordBase(const ProgramDesc& d) {
  size_t pos = kHeaderSize + d.options.size();
  if (!d.thin) {
    pos += 4 * d.binaries.size();
    for (const Bytes& b : d.binaries) pos += b.size();
  }
  return pos;
}

// Expects a zeroed record at rec and adds the variable-length data at the end of out. The record
// is addressed by offset rather than by pointer, since each append may move the buffer.
void writeKernel(Bytes& out, size_t rec, const KernelDesc& k, bool thin) {
  auto set = [&](uint32_t off, unsigned w, uint64_t v) { storeLE(out, rec + off, w, v); };
  // Call this just before appending a payload: it stores the current end of the container as an
  // absolute position. An empty payload still gets one, equal to the start of whatever follows.
  auto mark = [&](uint32_t off) { set(off, 8, out.size()); };
  const uint64_t n = k.args.size();
  set(kNameLen, 8, k.name.size() + 1);
  set(kArgCount, 4, n);
  set(kCodeSize, 8, k.code.size());
  set(kWgSize, 8, k.wg_size);
  set(kPrefWg, 8, k.pref_wg_multiple);
  set(kCpoolSize, 8, k.cpool.size());
  set(kCpoolSize2, 8, k.cpool.size());
  set(kLogLen, 8, thin ? 0 : k.log.size());
  set(kElfSize, 8, k.elf.size());
  set(kToolchain, 4, k.toolchain);
  set(kAuxTextLen, 8, k.aux_text.size());
  set(kAuxDataSize, 8, k.aux_data.size());
  set(kVersion, 4, k.version);
  for (const RecordWord& w : k.words) set(w.offset, w.width, w.value);

  mark(kName);
  // The length field counts one terminator, but a second zero byte follows it: "k" has length 2
  // and takes 3 bytes.
  append(out, k.name.c_str(), k.name.size() + 1);
  out.push_back(0);
  mark(kArgSizes);
  for (const ArgDesc& a : k.args) appendLE(out, 8, a.size);
  mark(kArgTypes);
  for (const ArgDesc& a : k.args) appendLE(out, 8, a.type_word);
  mark(kCode);
  append(out, k.code.data(), k.code.size());
  mark(kCpool);
  append(out, k.cpool.data(), k.cpool.size());
  mark(kTypeNameLens);
  // Names are packed without terminators, so these lengths are what separates one from the next.
  for (const ArgDesc& a : k.args) appendLE(out, 8, a.type_name.size());
  mark(kTypeNames);
  for (const ArgDesc& a : k.args) append(out, a.type_name.data(), a.type_name.size());
  mark(kNameLens);
  for (const ArgDesc& a : k.args) appendLE(out, 8, a.name.size());
  mark(kNames);
  for (const ArgDesc& a : k.args) append(out, a.name.data(), a.name.size());
  mark(kValues);
  for (const ArgDesc& a : k.args) appendLE(out, 4, a.value);
  mark(kLog);
  // A thin container has log length 0 and no log bytes, so kLog and kElf hold the same position.
  // Otherwise the stored length leaves out the terminator added here.
  if (!thin) {
    append(out, k.log.data(), k.log.size());
    out.push_back(0);
  }
  mark(kElf);
  append(out, k.elf.data(), k.elf.size());
  mark(kAuxText);
  append(out, k.aux_text.data(), k.aux_text.size());
  mark(kAuxData);
  append(out, k.aux_data.data(), k.aux_data.size());
}

}  // namespace

// Pure arithmetic that writes nothing and does not check index against the number of kernels.
size_t kernelRecordOffset(const ProgramDesc& d, size_t index) {
  return recordBase(d) + kRecordSize * index;
}

Bytes writeProgramBinary(const ProgramDesc& d) {
  Bytes out;
  const char* magic = d.kind == Kind::kExecutable ? "QKEE" : d.kind == Kind::kObject ? "QKOJ" : "QKLB";
  const bool exe = d.kind == Kind::kExecutable;
  append(out, magic, 4);
  appendLE(out, 8, 0);  // total size, filled at the end
  appendLE(out, 4, d.checksum);
  appendLE(out, 4, d.device_word);
  appendLE(out, 4, static_cast<uint32_t>(d.status));
  appendLE(out, 4, d.options.size());
  // An object or library always declares one binary, even if the description has none; it is then
  // written with size 0.
  appendLE(out, 4, exe ? (d.thin ? 0 : d.binaries.size()) : 1);
  appendLE(out, 4, exe ? d.kernels.size() : 0);
  append(out, d.options.data(), d.options.size());
  if (!exe) {
    const Bytes empty;
    const Bytes& b = d.binaries.empty() ? empty : d.binaries[0];
    appendLE(out, 4, b.size());
    append(out, b.data(), b.size());
  } else {
    if (!d.thin) {
      for (const Bytes& b : d.binaries) appendLE(out, 4, b.size());
      for (const Bytes& b : d.binaries) append(out, b.data(), b.size());
    }
    const size_t base = out.size();
    // All records are reserved before any payload is appended, which keeps them contiguous at a
    // fixed stride. The zero fill also gives unset fields their value.
    out.resize(base + kRecordSize * d.kernels.size(), 0);
    for (size_t i = 0; i < d.kernels.size(); ++i)
      writeKernel(out, base + kRecordSize * i, d.kernels[i], d.thin);
  }
  // Rounds up to a multiple of 4: 50 bytes become 53 & ~3 = 52. This must precede the size store,
  // which counts the padding.
  out.resize((out.size() + 3) & ~size_t{3}, 0);
  storeLE(out, 4, 8, out.size());
  return out;
}

Bytes writeAsmBinary(const Bytes& object) {
  Bytes out;
  // Length 4 takes in the string's terminating zero, making an 8-byte header with the size that
  // follows.
  append(out, "ASM", 4);
  appendLE(out, 4, object.size());
  append(out, object.data(), object.size());
  return out;
}

namespace {

// Whitespace is dropped before pairing, so digits may be grouped freely. Bytes are added to out
// without clearing it, and those before a bad pair stay there on failure. Empty text succeeds and
// adds nothing.
bool parseHex(const std::string& text, Bytes* out) {
  std::string digits;
  for (char c : text)
    if (!isspace(static_cast<unsigned char>(c))) digits += c;
  if (digits.size() % 2) return false;
  for (size_t i = 0; i < digits.size(); i += 2) {
    char* end = nullptr;
    const std::string byte = digits.substr(i, 2);
    const unsigned long v = strtoul(byte.c_str(), &end, 16);
    // A non-hex character such as the g in "7g" stops strtoul early and leaves end short of the
    // terminator.
    if (*end) return false;
    out->push_back(static_cast<uint8_t>(v));
  }
  return true;
}

// Takes what follows the key on the line, without leading blanks; trailing ones are kept.
std::string rest(std::istringstream& in) {
  std::string s;
  std::getline(in, s);
  const size_t start = s.find_first_not_of(" \t");
  return start == std::string::npos ? std::string() : s.substr(start);
}

}  // namespace

// Reads one key per line, with kernel keys applying to the latest "kernel" line. On failure desc
// keeps what was parsed before the bad line.
bool parseDescription(const std::string& text, ProgramDesc* desc, Bytes* asm_object, bool* is_asm,
                      std::string* error) {
  *desc = ProgramDesc();
  *is_asm = false;
  std::istringstream lines(text);
  std::string line;
  int no = 0;
  auto fail = [&](const std::string& why) {
    *error = "line " + std::to_string(no) + ": " + why;
    return false;
  };
  while (std::getline(lines, line)) {
    ++no;
    std::istringstream in(line);
    std::string key;
    if (!(in >> key) || key[0] == '#') continue;
    // Fetched again for each line, because adding a kernel can reallocate the vector and
    // invalidate an older pointer.
    KernelDesc* k = desc->kernels.empty() ? nullptr : &desc->kernels.back();
    if (key == "kind") {
      const std::string v = rest(in);
      if (v == "executable") desc->kind = Kind::kExecutable;
      else if (v == "object") desc->kind = Kind::kObject;
      else if (v == "library") desc->kind = Kind::kLibrary;
      else return fail("unknown kind " + v);
    } else if (key == "thin") {
      desc->thin = rest(in) == "1";
    } else if (key == "options") {
      desc->options = rest(in);
    } else if (key == "status") {
      // Base 0 accepts decimal, 0x and leading-zero octal forms, as for the other numeric keys.
      desc->status = static_cast<int32_t>(strtol(rest(in).c_str(), nullptr, 0));
    } else if (key == "binary") {
      Bytes b;
      if (!parseHex(rest(in), &b)) return fail("bad hex");
      desc->binaries.push_back(b);
    } else if (key == "asm") {
      if (!parseHex(rest(in), asm_object)) return fail("bad hex");
      *is_asm = true;
    } else if (key == "kernel") {
      desc->kernels.emplace_back();
      desc->kernels.back().name = rest(in);
    } else if (!k) {
      // Program-wide keys are matched above, so everything from here on may use k without a null
      // check.
      return fail(key + " before any kernel");
    } else if (key == "arg") {
      ArgDesc a;
      std::string size, word, value;
      // Fields split on whitespace, so a type such as "struct pt" can't be given here. Numbers are
      // read as strings first so that strtoull can accept a 0x prefix.
      if (!(in >> a.name >> a.type_name >> size >> word)) return fail("arg NAME TYPE SIZE WORD [VALUE]");
      a.size = strtoull(size.c_str(), nullptr, 0);
      a.type_word = strtoull(word.c_str(), nullptr, 0);
      if (in >> value) a.value = static_cast<uint32_t>(strtoul(value.c_str(), nullptr, 0));
      k->args.push_back(a);
    } else if (key == "code" || key == "cpool" || key == "elf" || key == "aux_data") {
      Bytes b;
      // Parsing into a local means a repeated key replaces the earlier bytes, whereas repeated
      // "asm" lines accumulate.
      if (!parseHex(rest(in), &b)) return fail("bad hex");
      (key == "code" ? k->code : key == "cpool" ? k->cpool : key == "elf" ? k->elf : k->aux_data) = b;
    } else if (key == "log") {
      k->log = rest(in);
    } else if (key == "aux_text") {
      k->aux_text = rest(in);
    } else if (key == "toolchain") {
      k->toolchain = static_cast<uint32_t>(strtoul(rest(in).c_str(), nullptr, 0));
    } else if (key == "version") {
      k->version = static_cast<uint32_t>(strtoul(rest(in).c_str(), nullptr, 0));
    } else {
      return fail("unknown key " + key);
    }
  }
  error->clear();
  return true;
}

std::vector<std::pair<std::string, Bytes>> seedCorpus() {
  std::vector<std::pair<std::string, Bytes>> seeds;
  const Bytes obj = {0x7f, 'E', 'L', 'F', 1, 2, 3, 4, 5, 6};

  ProgramDesc object;
  object.kind = Kind::kObject;
  object.binaries = {obj};
  seeds.emplace_back("object.bin", writeProgramBinary(object));

  ProgramDesc library = object;
  library.kind = Kind::kLibrary;
  library.options = "-cl-fast-relaxed-math";
  seeds.emplace_back("library.bin", writeProgramBinary(library));

  // With no options or binaries, the single record starts right after the 36-byte header.
  ProgramDesc one;
  KernelDesc k;
  k.name = "k";
  k.code = Bytes(16, 0xA5);
  one.kernels = {k};
  seeds.emplace_back("one_kernel.bin", writeProgramBinary(one));

  ProgramDesc full;
  full.options = "-DN=4";
  full.binaries = {obj, Bytes(12, 0x11)};
  KernelDesc vadd;
  vadd.name = "vadd";
  vadd.args = {{"a", "float*", 8, 0x2080400, 0},
               {"b", "float*", 8, 0x2080400, 0},
               {"n", "int", 4, 0x80000, 0},
               {"s", "struct pt", 12, 0x80E00, 12}};
  vadd.code = Bytes(40, 0x3C);
  vadd.cpool = {1, 2, 3, 4, 5, 6, 7, 8};
  vadd.log = "built vadd";
  vadd.elf = Bytes(24, 0x7F);
  vadd.aux_text = "aux";
  vadd.aux_data = {9, 8, 7};
  // Has no arguments or payloads, which covers zero lengths beside a fully populated kernel.
  KernelDesc empty;
  empty.name = "empty";
  full.kernels = {vadd, empty};
  seeds.emplace_back("two_kernels.bin", writeProgramBinary(full));
  // Reuses the same description, so this seed differs from the previous one only by what thin
  // leaves out: the binaries and the logs.
  full.thin = true;
  seeds.emplace_back("two_kernels_thin.bin", writeProgramBinary(full));

  seeds.emplace_back("asm.bin", writeAsmBinary(obj));
  seeds.emplace_back("bitcode.bin", Bytes{'B', 'C', 0xC0, 0xDE});
  return seeds;
}

}  // namespace ozfix
