// ozel_progbin: writes a program binary from a text description.
//
//   ozel_progbin DESCRIPTION OUTPUT   one binary
//   ozel_progbin --seeds DIRECTORY     the fuzz seed corpus
//
// Description lines ('#' starts a comment):
//   kind executable|object|library     thin 0|1          options TEXT       status N
//   binary HEX                         (an embedded binary; an object or library holds one)
//   asm HEX                            (write an ASM binary of this object instead)
//   kernel NAME                        starts a kernel; the lines below belong to it:
//     arg NAME TYPE_NAME SIZE TYPE_WORD [VALUE]
//     code HEX   cpool HEX   elf HEX   aux_data HEX   log TEXT   aux_text TEXT
//     toolchain N   version N
#include <stdio.h>

#include <fstream>
#include <iostream>
#include <sstream>

#include "progbin_writer.h"

namespace {

bool writeFile(const std::string& path, const ozfix::Bytes& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--seeds") {
    for (const auto& seed : ozfix::seedCorpus()) {
      const std::string path = std::string(argv[2]) + "/" + seed.first;
      if (!writeFile(path, seed.second)) {
        std::cerr << "cannot write " << path << "\n";
        return 1;
      }
    }
    return 0;
  }
  if (argc != 3) {
    std::cerr << "usage: " << argv[0] << " DESCRIPTION OUTPUT | --seeds DIRECTORY\n";
    return 2;
  }
  std::ifstream in(argv[1]);
  if (!in) {
    std::cerr << "cannot read " << argv[1] << "\n";
    return 1;
  }
  std::stringstream text;
  text << in.rdbuf();
  ozfix::ProgramDesc desc;
  ozfix::Bytes object;
  bool is_asm = false;
  std::string error;
  if (!ozfix::parseDescription(text.str(), &desc, &object, &is_asm, &error)) {
    std::cerr << argv[1] << ": " << error << "\n";
    return 1;
  }
  if (!writeFile(argv[2], is_asm ? ozfix::writeAsmBinary(object) : ozfix::writeProgramBinary(desc))) {
    std::cerr << "cannot write " << argv[2] << "\n";
    return 1;
  }
  return 0;
}
