// libFuzzer target for the engine stand-in's device readers: the device command table reader
// (querySubCmdInfo / fillDesc), the executor of sub-command streams and DMA descriptors, and the
// host kernel code and argument-table reader, the pattern stand-in's binary reader, and single EDMA
// or GLSU descriptors (copies, fills, colour and format conversions, merges, splits, rotations,
// flips, swaps, pads, transposes, user modes) on small device memories. The first
// byte picks the reader; the rest is its input. Properties: no reader crashes, hangs or leaks; a
// table that sizes also fills, into exactly the sizes it asked for; a pattern binary that reads
// writes back in a form that reads back to the same pattern.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "device_exec.h"
#include "device_layout.h"
#include "device_table.h"
#include "kernel_code.h"
#include "pattern_binary.h"

namespace {

constexpr uint64_t kHostBase = 0x10000;  // where the input appears to the table reader

// Small device memories at the real bases; the tail of the input fills them.
class FakeBus : public ozdev::Bus {
 public:
  explicit FakeBus(const uint8_t* seed, size_t n) {
    for (Region& r : regions_) {
      r.bytes.assign(4096, 0);
      if (n) memcpy(r.bytes.data(), seed, n < 4096 ? n : 4096);
    }
  }
  bool resolve(uint32_t addr, uint64_t len, ozdev::Span* out, std::string* why) override {
    for (Region& r : regions_) {
      if (addr < r.base || addr - r.base >= r.bytes.size()) continue;
      const uint64_t off = addr - r.base;
      if (len > r.bytes.size() - off) break;
      out->host = r.bytes.data() + off;
      out->avail = r.bytes.size() - off;
      return true;
    }
    *why = "outside";
    return false;
  }

 private:
  struct Region {
    uint32_t base;
    std::vector<uint8_t> bytes;
  };
  Region regions_[4] = {{0x40000000, {}}, {ozdev::kL1Base, {}}, {ozdev::kItcmBase, {}}, {ozdev::kTcmBase, {}}};
};

void noKernel(void* const*, const uint32_t*, uint32_t, const size_t*, const size_t*, const size_t*, const size_t*,
              const size_t*) {}
// Any name runs the empty kernel: the fuzzer never reaches dlsym.
OzHostKernelFn resolveAny(const char*) { return noKernel; }

const ozdev::ExecLimits kLimits{4096, 1u << 20};

void runStream(const std::vector<uint8_t>& m0, const std::vector<uint8_t>& m1, int32_t type, FakeBus& bus) {
  ozdev::RunSub sub;
  sub.id = 1;
  sub.device_type = type;
  sub.mem[0] = m0.data();
  sub.mem[1] = m1.data();
  sub.size[0] = m0.size();
  sub.size[1] = m1.size();
  ozdev::Executor ex(bus, resolveAny, kLimits);
  std::string why;
  ex.run({sub}, &why);
}

void tables(bool ozel, const uint8_t* data, size_t size) {
  ozdev::BufferView host(kHostBase, data, size);
  ozdev::StreamOut sizing;
  std::string why;
  const bool sized = ozel ? ozdev::compileOzelTable(host, kHostBase, sizing, &why)
                          : ozdev::compileEdmaTask(host, kHostBase, sizing, &why);
  if (!sized) return;
  std::vector<uint8_t> m0(sizing.opsSize()), m1(sizing.dataSize() < 16 ? 16 : sizing.dataSize());
  ozdev::StreamOut out(m0.data(), m0.size(), m1.data(), m1.size());
  const bool filled = ozel ? ozdev::compileOzelTable(host, kHostBase, out, &why)
                           : ozdev::compileEdmaTask(host, kHostBase, out, &why);
  if (!filled || out.opsSize() != m0.size() || out.dataSize() != sizing.dataSize()) abort();
  FakeBus bus(data, size);
  runStream(m0, m1, ozel ? IKUSYS_DEVICE_OZEL : IKUSYS_DEVICE_EDMA, bus);
}

void rawStream(const uint8_t* data, size_t size) {
  const size_t half = size / 2;
  std::vector<uint8_t> m0(data, data + half), m1(data + half, data + size);
  FakeBus bus(data, size);
  runStream(m0, m1, size && (data[0] & 1) ? IKUSYS_DEVICE_EDMA : IKUSYS_DEVICE_OZEL, bus);
}

// Code bytes, then a 2-byte length split: the rest is the argument table.
void kernelArgs(const uint8_t* data, size_t size) {
  if (size < 3) return;
  const size_t code_len = (data[0] | (data[1] << 8)) % (size - 2);
  const uint8_t* code = data + 2;
  ozdev::HostKernelCode hk;
  std::string why;
  if (!ozdev::parseHostKernelCode(code, code_len, &hk, &why)) return;
  const uint8_t* table = code + code_len;
  const size_t table_len = size - 2 - code_len;
  FakeBus bus(table, table_len);
  ozdev::ArgValues out;
  for (uint16_t toolchain = 0; toolchain < 2; ++toolchain)
    ozdev::decodeArgs(bus, table, table_len, toolchain, hk.layout, ozdev::TableOwner{3, 5, 9}, &out, &why);
}

void patternBinary(const uint8_t* data, size_t size) {
  ozpt::Pattern p;
  std::string why;
  if (!ozpt::parse(data, size, &p, &why)) return;
  // What reads writes back in its own form, which reads back to the same pattern.
  const std::vector<uint8_t> once = ozpt::serialize(p);
  ozpt::Pattern q;
  if (!ozpt::parse(once.data(), once.size(), &q, &why) || ozpt::serialize(q) != once) abort();
}

// One descriptor: the first byte picks the EDMA (even) or the GLSU (odd), the rest is the
// descriptor, zero-padded; the device memories hold the input again.
void descriptor(const uint8_t* data, size_t size) {
  if (size < 1) return;
  const bool edma = (data[0] & 1) == 0;
  std::vector<uint8_t> d(edma ? ozdev::edma::kSize : ozdev::glsu::kSize, 0);
  memcpy(d.data(), data + 1, size - 1 < d.size() ? size - 1 : d.size());
  FakeBus bus(data, size);
  ozdev::Executor ex(bus, resolveAny, kLimits);
  std::string why;
  bool blocked = false;
  if (edma)
    ex.edma(d.data(), &blocked, &why);
  else
    ex.glsu(d.data(), &why);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t mode = data[0] % 6;
  ++data;
  --size;
  switch (mode) {
    case 0: tables(true, data, size); break;
    case 1: tables(false, data, size); break;
    case 2: rawStream(data, size); break;
    case 3: kernelArgs(data, size); break;
    case 4: patternBinary(data, size); break;
    default: descriptor(data, size); break;
  }
  return 0;
}
