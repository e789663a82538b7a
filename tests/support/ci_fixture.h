// Writes the CI compiler stand-in's byte formats (ozel_cic_control.h): compile-output lists
// (link inputs of a CI program) and linked CI kernel binaries.
#pragma once

#include <stdint.h>

#include <optional>
#include <string>
#include <vector>

struct CiFixtureArg {
  std::string name;
  std::string typeName;
  uint64_t type = 0;  // compiler type word
  uint32_t structSize = 0;
};

struct CiFixtureFunc {
  std::string name;
  int32_t wg[3] = {0, 0, 0};
  std::vector<CiFixtureArg> args;
  std::vector<uint8_t> code, cpool, local;
  uint32_t localMem = 0, privateMem = 0, stack = 0, words[3] = {0, 0, 0}, flags = 0;
  bool elf = false;
  bool linkFail = false;
  std::optional<std::string> linkMsg;
  std::vector<std::string> lines;
};

struct CiFixtureCompileOut {
  std::optional<std::string> output, message, error;
  std::vector<CiFixtureFunc> funcs;
};

std::vector<uint8_t> ciFixtureList(const std::vector<CiFixtureCompileOut>& outs);
std::vector<uint8_t> ciFixtureBinary(const CiFixtureFunc& kernel);

// Compiler type words of common argument kinds (ozel_ci_compiler.h).
constexpr uint64_t kCiTyChar = 0x1, kCiTyInt = 0x3, kCiTyShort3 = 0x22, kCiTyFloat4 = 0x35;
constexpr uint64_t kCiTyGlobalPtr = 0x400 | 0x3 | (1ull << 27);  // int*, global
constexpr uint64_t kCiTyStruct = 0xE00;
constexpr uint64_t kCiTySampler = 1ull << 15;
