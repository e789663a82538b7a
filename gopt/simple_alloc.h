// Bump allocator over the two small memories the preload planning fills during one run: the
// device's instruction memory "ITCM" (after its reserved part) and the on-chip "TCM". Space is
// never given back; offsets count from the start of their location.
#pragma once

#include <stdint.h>

#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "gopt_config.h"
#include "gopt_error.h"
#include "gopt_types.h"

namespace gopt {

constexpr const char* kLocationItcm = "ITCM";
constexpr const char* kLocationTcm = "TCM";

struct SimpleBuffer {
  std::string name;
  uint64_t offset = 0;
  uint64_t size = 0;  // the aligned size of a buffer, the requested size of a sub-buffer
  bool isSub = false;
};

class SimpleAlloc {
 public:
  SimpleAlloc(const Config& config, const OZEL2Info& info);

  // size rounded up to the location's alignment; saturates below 2^63 instead of wrapping, so two
  // rounded sizes still add up without overflow.
  uint64_t getAlignedSize(uint64_t size, const std::string& location) const;
  ErrorCode allocBuffer(const std::string& name, uint32_t* offset, uint64_t size, const std::string& location);
  // Records a sub-buffer of an earlier buffer of the location and answers the parent's offset.
  ErrorCode addSubBuffer(const std::string& name, uint32_t* offset, uint64_t size, const std::string& location,
                         const std::string& parent, uint64_t parentOffset);
  void simpleBufferDisplay(const std::string& location, bool verbose) const;

  // Bytes still free in the location, 0 for a name outside the table.
  uint64_t remaining(const std::string& location) const;
  const std::vector<SimpleBuffer>* buffers(const std::string& location) const;

 private:
  uint64_t alignment(const std::string& location) const;

  struct Space {
    uint64_t next = 0;  // below 2^32: the capacities are u32
    uint64_t remaining = 0;
  };
  std::unordered_map<std::string, Space> locations_;
  std::unordered_map<std::string, std::vector<SimpleBuffer>> buffers_;
  const Config& config_;
  const OZEL2Info& info_;
};

}  // namespace gopt
