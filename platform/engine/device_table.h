// The engine's reader of the runtime's device tables: turns an _Ozel_BatchInfo or an
// _edmaTaskInfo_ into the model's sub-command stream (device_layout.h). querySubCmdInfo sizes the
// stream and fillDesc writes it through the same path.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

namespace ozdev {

// Host memory the tables live in, read by address. The process view trusts non-NULL pointers
// (the runtime's tables are in this process); a test or fuzz view reads from a buffer.
class HostView {
 public:
  virtual ~HostView() = default;
  // Copies len bytes at addr; false when the view has no such bytes.
  virtual bool read(uint64_t addr, void* out, size_t len) const = 0;
  // The device address of a host address in device memory; false when it is none.
  virtual bool deviceAddress(uint64_t host, uint32_t* iova) const {
    (void)host;
    (void)iova;
    return false;
  }
  // Whether read(addr, ..., len) would succeed, for a walk that only sizes its output.
  virtual bool readable(uint64_t addr, size_t len) const {
    uint8_t scratch[512];
    for (size_t at = 0; at < len; at += sizeof scratch) {
      const size_t n = len - at < sizeof scratch ? len - at : sizeof scratch;
      if (!read(addr + at, scratch, n)) return false;
    }
    return len != 0 || read(addr, scratch, 0);
  }
  // A NUL-terminated text at addr, cut to cap - 1 bytes, read without touching a byte past its
  // NUL; false when a byte cannot be read.
  virtual bool readText(uint64_t addr, char* out, size_t cap) const {
    size_t n = 0;
    for (; n + 1 < cap; ++n) {
      char ch = 0;
      if (!read(addr + n, &ch, 1)) return false;
      if (ch == 0) break;
      out[n] = ch;
    }
    out[n] = 0;
    return true;
  }
  // Whether readText(addr, ..., cap) would succeed.
  virtual bool readableText(uint64_t addr, size_t cap) const {
    char scratch[256];
    std::vector<char> big(cap > sizeof scratch ? cap : 0);
    return readText(addr, big.empty() ? scratch : big.data(), cap);
  }
};

class ProcessView : public HostView {
 public:
  bool read(uint64_t addr, void* out, size_t len) const override {
    if (addr == 0) return false;
    if (len) memcpy(out, reinterpret_cast<const void*>(static_cast<uintptr_t>(addr)), len);
    return true;
  }
  bool readable(uint64_t addr, size_t) const override { return addr != 0; }
  bool readableText(uint64_t addr, size_t cap) const override { return addr != 0 && cap != 0; }
  bool readText(uint64_t addr, char* out, size_t cap) const override {
    if (addr == 0 || cap == 0) return false;
    const char* p = reinterpret_cast<const char*>(static_cast<uintptr_t>(addr));
    const size_t n = strnlen(p, cap - 1);
    memcpy(out, p, n);
    out[n] = 0;
    return true;
  }
};

// A byte buffer that appears at a fake base address.
class BufferView : public HostView {
 public:
  BufferView(uint64_t base, const uint8_t* data, size_t size) : base_(base), data_(data), size_(size) {}
  bool read(uint64_t addr, void* out, size_t len) const override {
    if (addr < base_ || addr - base_ > size_ || len > size_ - (addr - base_)) return false;
    if (len) memcpy(out, data_ + (addr - base_), len);
    return true;
  }

 private:
  uint64_t base_;
  const uint8_t* data_;
  size_t size_;
};

// Where the stream goes: two memories with their capacities, or nowhere (sizing).
class StreamOut {
 public:
  StreamOut() = default;  // sizing only
  StreamOut(uint8_t* ops, uint64_t ops_cap, uint8_t* data, uint64_t data_cap)
      : ops_(ops), ops_cap_(ops_cap), data_(data), data_cap_(data_cap) {}

  // Appends one operation with its data bytes; false with the reason when it does not fit.
  bool add(uint16_t kind, uint32_t cmd, const void* bytes, uint32_t len, uint32_t count, std::string* why);
  // Writes the header; the sizes of both memories.
  bool finish(uint16_t engine, uint32_t batch_tag, uint32_t graph_id, uint32_t name_hash, std::string* why);
  uint64_t opsSize() const;
  uint64_t dataSize() const { return data_used_; }
  bool sizing() const { return ops_ == nullptr; }

 private:
  uint8_t* ops_ = nullptr;
  uint64_t ops_cap_ = 0;
  uint8_t* data_ = nullptr;
  uint64_t data_cap_ = 0;
  uint32_t op_count_ = 0;
  uint64_t data_used_ = 0;
};

// Both false with the reason (naming the command and field) when the table cannot be read.
bool compileOzelTable(const HostView& host, uint64_t table, StreamOut& out, std::string* why);
bool compileEdmaTask(const HostView& host, uint64_t task, StreamOut& out, std::string* why);

}  // namespace ozdev
