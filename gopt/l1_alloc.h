// First-fit allocator over the device's L1 memory for one batch's schedule: a sorted free list,
// the used blocks by name, fixed system ranges and sub-buffers that share their parent's space.
#pragma once

#include <stdint.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "gopt_config.h"
#include "gopt_error.h"
#include "gopt_types.h"

namespace gopt {

struct L1MemBlock {
  uint32_t begin = 0;
  uint64_t size = 0;
  bool isSystem = false;
  uint64_t frontReserve = 0;
  uint64_t backReserve = 0;
  std::string parent;
  uint64_t refCount = 1;
};

enum L1AllocType : uint32_t {
  L1_ALLOC_FRONT = 0,
  L1_ALLOC_BACK = 1,
  L1_ALLOC_FRONT_RESERVE = 2,
  L1_ALLOC_BACK_RESERVE = 3,
};

class L1FreeList {
 public:
  explicit L1FreeList(const Config& config) : config_(config) {}

  void setCapacity(uint64_t capacity) { capacity_ = capacity; }
  uint64_t capacity() const { return capacity_; }
  // True and the removed block when one fits.
  bool popFrontFirstFit(uint64_t size, uint64_t alignment, L1MemBlock* out);
  bool popBackFirstFit(uint64_t size, uint64_t alignment, L1MemBlock* out);
  void removeManualSpace(uint32_t offset, uint64_t size);
  void coalesce();
  void reset();
  // Returns [begin, begin + size) to the list and merges it with its neighbours.
  void release(uint64_t begin, uint64_t size);
  const std::vector<L1MemBlock>& blocks() const { return blocks_; }
  uint64_t freeBytes() const { return freeBytes_; }
  const Config& config() const { return config_; }

 private:
  static bool fits(const L1MemBlock& b, uint64_t size, uint64_t alignment);

  uint64_t capacity_ = 0;
  std::vector<L1MemBlock> blocks_;
  const Config& config_;
  uint64_t freeBytes_ = 0;  // kept beside the list so usage samples need no walk
};

class L1UseMap {
 public:
  explicit L1UseMap(const Config& config) : config_(config) {}

  // Inserts a block under a name that is not in use.
  bool insert(const std::string& name, const L1MemBlock& block);
  L1MemBlock* find(const std::string& name);
  const L1MemBlock* find(const std::string& name) const;
  bool contains(const std::string& name) const { return used_.count(name) != 0; }
  // True and the removed entry, or false.
  bool free(const std::string& name, L1MemBlock* out);
  void clear();
  // Sums over the named entries (each counted once) and over the system entries among them.
  void calculateUsage(const std::vector<std::string>& names, uint64_t& named, uint64_t& system) const;
  uint64_t systemBytes() const { return systemBytes_; }
  size_t size() const { return used_.size(); }
  const Config& config() const { return config_; }

  // Entries in the order they were added, with their names.
  std::vector<std::pair<std::string, const L1MemBlock*>> inOrder() const;

 private:
  struct Entry {
    L1MemBlock block;
    uint64_t seq;
  };
  std::unordered_map<std::string, Entry> used_;
  const Config& config_;
  uint64_t nextSeq_ = 0;
  uint64_t systemBytes_ = 0;
};

class L1Alloc {
 public:
  explicit L1Alloc(const Config& config) : freeList_(config), useMap_(config), config_(config) {}

  void setupInfo(const OZEL2Info& info);
  void clear();
  ErrorCode allocBuffer(const std::string& name, uint64_t size, uint64_t alignment, uint32_t* offset,
                        L1AllocType kind);
  ErrorCode addSubBuffer(const std::string& name, uint64_t size, const std::string& parent, uint64_t offset,
                         uint32_t* out);
  ErrorCode addSystemBuffer(const std::string& name, uint64_t size, uint32_t offset);
  ErrorCode freeBuffer(const std::string& name);
  ErrorCode reset();
  void calculateUsage(const std::vector<std::string>& names, uint64_t& other, uint64_t& named, uint64_t& system,
                      uint64_t& free) const;
  void display(bool verbose) const;

  const L1FreeList& freeList() const { return freeList_; }
  const L1UseMap& useMap() const { return useMap_; }
  uint64_t capacity() const { return freeList_.capacity(); }

 private:
  L1FreeList freeList_;
  L1UseMap useMap_;
  const Config& config_;
  OZEL2Info info_;
};

// Checks of the allocator's invariants, for tests: an empty text when they hold, else what broke.
std::string checkL1Alloc(const L1Alloc& alloc);

}  // namespace gopt
