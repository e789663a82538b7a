// The byte format the compiler stand-ins use for their lists: little-endian u32 and u64 words,
// texts as a u32 length (kAbsent for no text) and their bytes, blobs as a u32 length and bytes.
#pragma once

#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

namespace ozstub {

constexpr uint32_t kAbsent = 0xFFFFFFFFu;

// A text that may be absent, which is not the same as empty.
struct Text {
  bool present = false;
  std::string text;
  const char* c() const { return present ? text.c_str() : nullptr; }
  void set(const std::string& t) {
    present = true;
    text = t;
  }
};

// Reads a list; after the first short read ok() is false and every later read yields nothing.
class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : p_(data), n_(size) {}
  bool ok() const { return ok_; }
  bool atEnd() const { return pos_ == n_; }
  bool bytes(void* dst, size_t len) {
    if (!ok_ || len > n_ - pos_) return ok_ = false;
    if (len) memcpy(dst, p_ + pos_, len);
    pos_ += len;
    return true;
  }
  uint32_t u32() {
    uint32_t v = 0;
    bytes(&v, 4);
    return v;
  }
  uint64_t u64() {
    uint64_t v = 0;
    bytes(&v, 8);
    return v;
  }
  Text text() {
    Text t;
    uint32_t len = u32();
    if (!ok_ || len == kAbsent) return t;
    if (len > n_ - pos_) {
      ok_ = false;
      return t;
    }
    t.set(std::string(reinterpret_cast<const char*>(p_ + pos_), len));
    pos_ += len;
    return t;
  }
  std::vector<uint8_t> blob() {
    uint32_t len = u32();
    if (!ok_ || len > n_ - pos_) {
      ok_ = false;
      return {};
    }
    std::vector<uint8_t> v(p_ + pos_, p_ + pos_ + len);
    pos_ += len;
    return v;
  }
  // A count of items each at least min_item bytes long must fit in what is left.
  uint32_t count(size_t minItem) {
    uint32_t c = u32();
    if (ok_ && minItem && c > (n_ - pos_) / minItem) ok_ = false;
    return ok_ ? c : 0;
  }

 private:
  const uint8_t* p_;
  size_t n_;
  size_t pos_ = 0;
  bool ok_ = true;
};

class Writer {
 public:
  std::vector<uint8_t> out;
  void bytes(const void* p, size_t len) {
    const uint8_t* b = static_cast<const uint8_t*>(p);
    out.insert(out.end(), b, b + len);
  }
  void u32(uint32_t v) { bytes(&v, 4); }
  void u64(uint64_t v) { bytes(&v, 8); }
  void text(const Text& t) {
    if (!t.present) return u32(kAbsent);
    u32(static_cast<uint32_t>(t.text.size()));
    bytes(t.text.data(), t.text.size());
  }
  void text(const std::string& s) {
    Text t;
    t.set(s);
    text(t);
  }
  void blob(const std::vector<uint8_t>& v) {
    u32(static_cast<uint32_t>(v.size()));
    bytes(v.data(), v.size());
  }
};

}  // namespace ozstub
