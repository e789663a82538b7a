// Writes program binaries (containers and ASM binaries) from a description.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <utility>
#include <vector>

namespace ozfix {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kRecordSize = 562;
constexpr uint32_t kRecordVersion = 0x0C902C24;
constexpr uint32_t kHeaderSize = 36;

struct ArgDesc {
  std::string name;
  std::string type_name;
  uint64_t size = 4;
  uint64_t type_word = 0x80000;  // runtime type word
  uint32_t value = 0;            // per-argument value (structures)
};

// A record field the description sets directly, written after all others.
struct RecordWord {
  uint32_t offset;
  unsigned width;
  uint64_t value;
};

struct KernelDesc {
  std::string name;
  std::vector<ArgDesc> args;
  Bytes code;
  Bytes cpool;
  std::string log;
  Bytes elf;
  std::string aux_text;
  Bytes aux_data;
  uint64_t wg_size = 64;
  uint64_t pref_wg_multiple = 64;
  uint32_t toolchain = 0;
  uint32_t version = kRecordVersion;
  std::vector<RecordWord> words;
};

enum class Kind { kExecutable, kObject, kLibrary };

struct ProgramDesc {
  Kind kind = Kind::kExecutable;
  bool thin = false;
  std::string options;
  int32_t status = 0;
  uint32_t checksum = 0;
  uint32_t device_word = 0;
  std::vector<Bytes> binaries;  // an object or library carries exactly the first
  std::vector<KernelDesc> kernels;
};

Bytes writeProgramBinary(const ProgramDesc& desc);
Bytes writeAsmBinary(const Bytes& object);

// Where kernel record `index` starts in the container written for `desc`.
size_t kernelRecordOffset(const ProgramDesc& desc, size_t index);

// Little-endian field access, for tests that inspect or damage a written binary.
uint64_t loadLE(const Bytes& b, size_t off, unsigned width);
void storeLE(Bytes& b, size_t off, unsigned width, uint64_t v);

// Parses the text description (see progbin_main.cpp); an empty error text means success.
// A description holding an "asm" line describes an ASM binary.
bool parseDescription(const std::string& text, ProgramDesc* desc, Bytes* asm_object, bool* is_asm,
                      std::string* error);

// The seed corpus of the unpacker's fuzz target: small valid binaries of every kind.
std::vector<std::pair<std::string, Bytes>> seedCorpus();

}  // namespace ozfix
