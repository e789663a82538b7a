// Pattern-library stand-in: the pattern manager (descriptions, recording, TCM of binaries), the
// pattern engine wrapper and the player (replayable binaries). Calls go into the engine
// stand-in's call record, and ozEngineFailNext makes any of them fail.
#include <ozel_pattern.h>
#include <ozel_pattern_control.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <set>

#include "pattern_binary.h"

namespace {

// Turns a recorded batch into a self-contained binary and makes that binary runnable again at
// other addresses. EndRecord copies the sub-command images and the buffers described since
// StartRecord, asks ozEngineStreamRelocations where addresses lie, and serializes the result.
// createBin parses such a binary and allocates device memory for it; the setters then store only
// arguments and TCM addresses. GetPatternCmds and UpdatePattern run apply, which rewrites the
// recorded bytes and patches them, so a setter has no effect until one of them is called. One
// process-wide mutex guards the shared state and the managers' recordings.
struct State {
  std::mutex mutex;
  std::string version = "OZEL-PATTERN-STANDIN-1.0";
  int managers = 0;
  int players = 0;
  std::vector<uint32_t> golden, dirty;
  std::set<_PatternBin*> bins;
  std::set<char*> handed_out;  // binaries of ptGetPatternBinary not yet freed
  // Consumed and cleared by the next GetPatternInfo that succeeds; a failing call leaves it
  // pending.
  std::vector<uint32_t> next_arg_types;
  // 0 means that no override is pending, so a length of 0 cannot be requested.
  size_t next_info_length = 0;
};
// Allocated once and never destroyed, so managers and players that are destroyed during process
// exit can still take the mutex.
State& state() {
  static State* s = new State();
  return *s;
}
// The longest text is "0x", 16 digits and the NUL, 19 bytes, which fits the buffer.
std::string hex(uint64_t v) {
  char buf[24];
  snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
  return buf;
}
std::string engineLabel(const char* name) { return std::string("IPatternEngine(") + (name ? name : "") + ")"; }

// Records the call; true when an injected failure takes it.
bool injected(const char* object, const char* op, const std::string& args) {
  // Recorded before the failure is looked up, so a call that is made to fail still appears in the
  // record.
  ozEngineRecordCall(object, op, args);
  // The injected code is dropped: callers answer with false or OZPATTERN_ERR_INJECTED whatever its
  // value.
  int32_t code = 0;
  return ozEngineTakeFailure(object, op, &code);
}

// The same, when recording the call cannot allocate: the call is then neither recorded nor failed.
template <typename Args>
bool injectedSafe(const char* object, const char* op, Args args) {
  // args is a callable so that building the text also happens inside the try. This lets
  // ClosePatternBinary go on to free a binary when host memory is short.
  try {
    return injected(object, op, args());
  } catch (const std::bad_alloc&) {
    return false;
  }
}

}  // namespace

// A replayable binary: the parsed pattern and the device memory of this copy.
struct _PatternBin {
  // The names and the information pointer given to callers point into this, so they are valid
  // until the binary is closed.
  ozpt::Pattern p;
  // Same indices as p.regions, which copyHost, moved and apply rely on.
  std::vector<ikusys_mem*> region_mem;  // NULL for IO regions (the application's buffers)
  // Same indices as p.images, and without NULL entries.
  std::vector<ikusys_mem*> image_mem;
  std::map<uint32_t, uint32_t> io_base;  // memory argument id -> its device address for the next run
  // Argument id to the value set for it; an argument without an entry uses its recorded value.
  std::map<uint32_t, std::vector<uint8_t>> values;
  // TCM id to the device address set for it; without an entry the recorded address stays in use.
  std::map<uint32_t, uint32_t> tcm_addr;
  // Rebuilt by apply, always with the same memory objects.
  std::vector<PatternCmd> cmds;
};

namespace {

uint8_t* hostOf(const ikusys_mem* m) { return reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(m->va)); }

// Looks the pointer up without dereferencing it, so a closed or foreign pointer is answered with
// false.
bool liveBin(_PatternBin* bin) {
  std::lock_guard<std::mutex> lock(state().mutex);
  return bin && state().bins.count(bin);
}

// Also used for a half-built binary, whose region_mem may hold NULL where an allocation failed.
// The binary must not be in State::bins any more, as the object is deleted here.
void freeBin(_PatternBin* bin) {
  for (ikusys_mem* m : bin->region_mem)
    if (m) ozEngineFreeDeviceMem(m);
  for (ikusys_mem* m : bin->image_mem) ozEngineFreeDeviceMem(m);
  delete bin;
}

// The host bytes of this copy behind a recorded device address (in a region with bytes).
uint8_t* copyHost(_PatternBin* b, uint32_t addr, uint64_t len) {
  // The whole range must lie in one region. For a region recorded at 0x1000, address 0x1010 gives
  // byte 0x10 of this copy's memory for it.
  const int i = ozpt::regionWithBytes(b->p, addr, len);
  return i < 0 ? nullptr : hostOf(b->region_mem[i]) + (addr - b->p.regions[i].iova);
}

// Where a recorded device address lies in this run.
uint32_t moved(_PatternBin* b, uint32_t v) {
  // 0 stands for no address and must not be matched against a region or TCM buffer.
  if (v == 0) return 0;
  for (size_t i = 0; i < b->p.regions.size(); ++i) {
    const ozpt::Region& g = b->p.regions[i];
    // Written as a difference so that g.iova + g.size, which could wrap in 32 bits, is never
    // formed. The first region that contains the address decides.
    if (v < g.iova || v - g.iova >= g.size) continue;
    // The offset into the region is kept: recorded at 0x1000 and now at 0x8000, 0x1010 becomes
    // 0x8010.
    if (g.kind != ozpt::kIo) return b->region_mem[i]->iova + (v - g.iova);
    for (const ozpt::Arg& a : b->p.args) {
      if (a.type != 0 || a.region != i) continue;
      auto it = b->io_base.find(a.id);
      // The argument has not been set yet, so the recorded address is left in place.
      if (it == b->io_base.end()) return v;
      // An argument set to none must give plain 0 even for an address inside the buffer; adding
      // the offset would make a small address that looks real.
      return it->second == 0 ? 0 : it->second + (v - g.iova);
    }
    return v;
  }
  // TCM buffers have no region or memory in this copy; their new address comes from SetTCMInfo.
  for (const ozpt::Tcm& t : b->p.tcms) {
    if (v < t.addr || v - t.addr >= t.size) continue;
    auto it = b->tcm_addr.find(t.id);
    return it == b->tcm_addr.end() ? v : it->second + (v - t.addr);
  }
  // An address outside everything recorded is passed through unchanged.
  return v;
}

// Uses memcpy because address words can lie at odd offsets, such as 7 in an EDMA descriptor. The
// word must still hold its recorded value: moved maps recorded addresses, so a second pass over
// the same word would look up an address that was already moved.
void relocate(_PatternBin* b, uint8_t* word) {
  uint32_t v = 0;
  memcpy(&v, word, 4);
  v = moved(b, v);
  memcpy(word, &v, 4);
}

// Writes the recording into this copy's memory with every value and address of this run: the
// same result however often it is applied.
void apply(_PatternBin* b) {
  const ozpt::Pattern& p = b->p;
  for (size_t i = 0; i < p.regions.size(); ++i) {
    // IO regions have no memory here, so the application's buffer is neither cleared nor
    // overwritten.
    if (!b->region_mem[i]) continue;
    uint8_t* h = hostOf(b->region_mem[i]);
    // Regions recorded without bytes start each run zeroed, not with what the last run left there.
    if (p.regions[i].bytes.empty())
      memset(h, 0, p.regions[i].size);
    else
      memcpy(h, p.regions[i].bytes.data(), p.regions[i].size);
  }
  for (size_t i = 0; i < p.images.size(); ++i) memcpy(hostOf(b->image_mem[i]), p.images[i].data(), p.images[i].size());
  for (const ozpt::Arg& a : p.args) {
    // Memory objects have no bytes to copy; they take effect through moved when the address words
    // are patched.
    if (a.type == 0) continue;
    auto it = b->values.find(a.id);
    const std::vector<uint8_t>& v = it == b->values.end() ? a.value : it->second;
    // A value may be scattered over several places. c.dst is the device address at recording time,
    // so copyHost finds the matching byte of this copy.
    for (const ozpt::Copy& c : a.copies) memcpy(copyHost(b, c.dst, c.size), v.data() + c.value_offset, c.size);
  }
  // Restoring the images above is what makes this repeatable: each slot holds its recorded address
  // again before it is moved.
  for (const ozpt::Slot& s : p.slots) relocate(b, hostOf(b->image_mem[s.image]) + s.offset);
  // Here s is the recorded device address of the word, so two lookups are needed: copyHost finds
  // the word, and relocate moves the address stored in it.
  for (uint32_t s : p.device_slots) relocate(b, copyHost(b, s, 4));
  // Each 2-byte unit of the argument table becomes a 128-byte row: one copy per lane.
  for (const ozpt::Dup& d : p.dups) {
    const uint8_t* src = copyHost(b, d.src, d.bytes);
    // Rounds up to whole units: 5 bytes make 3 units and 384 bytes of rows. The 64-bit sum keeps
    // large sizes from wrapping. This step comes last because the source must already hold this
    // run's values and addresses.
    uint8_t* dst = copyHost(b, d.dst, (uint64_t{d.bytes} + 1) / 2 * 128);
    for (uint32_t k = 0; k < d.bytes; k += 2, dst += 128) {
      // An odd byte count leaves half a unit at the end, which is filled with 0.
      const uint8_t unit[2] = {src[k], k + 1 < d.bytes ? src[k + 1] : uint8_t{0}};
      for (int lane = 0; lane < 64; ++lane) memcpy(dst + 2 * lane, unit, 2);
    }
  }
  PatternCmd cmd;
  // The command carries the memory objects themselves, in image order, so commands handed out
  // earlier see what a later apply writes.
  for (ikusys_mem* m : b->image_mem) cmd.mems.push_back(reinterpret_cast<uintptr_t>(m));
  cmd.device_type = static_cast<uint32_t>(p.device_type);
  cmd.params = p.params;
  b->cmds = {cmd};
}

}  // namespace

// ---- PatternManager ----

struct PatternManager::Recording {
  // Set before StartRecord, which therefore does not clear it.
  uint8_t info[16] = {};
  // A recording is open while started is true and ended is false; descriptions that arrive at
  // other times do not enter it.
  bool started = false;
  bool ended = false;
  std::vector<PatternBufferInfo> buffers;
  std::map<uint64_t, uint32_t> usage;  // ring host base -> bytes used
  std::vector<KernelArgInfo> args;
  // Filled by a successful EndRecord and empty otherwise, which ptGetPatternBinary checks.
  std::vector<uint8_t> binary;
};

PatternManager::PatternManager() : rec_(new Recording()) {
  {
    std::lock_guard<std::mutex> lock(state().mutex);
    ++state().managers;
  }
  ozEngineRecordCall("PatternManager", "create", "");
}

PatternManager::~PatternManager() {
  delete rec_;
  std::lock_guard<std::mutex> lock(state().mutex);
  --state().managers;
}

// NULL is ignored and leaves no entry in the call record.
void PatternManager::deleteInstance(PatternManager* manager) {
  if (!manager) return;
  ozEngineRecordCall("PatternManager", "deleteInstance", "");
  delete manager;
}

std::string PatternManager::GetVersion() {
  ozEngineRecordCall("PatternManager", "GetVersion", "");
  std::lock_guard<std::mutex> lock(state().mutex);
  return state().version;
}

void PatternManager::setPatternBufferInfo(const std::vector<PatternBufferInfo>& buffers) {
  std::string args;
  for (const PatternBufferInfo& b : buffers)
    args += (args.empty() ? "{" : ", {") + hex(b.address) + ", " + b.name + ", " + std::to_string(b.size) + ", " +
            std::to_string(b.kind) + "}";
  ozEngineRecordCall("PatternManager", "setPatternBufferInfo", args);
  std::lock_guard<std::mutex> lock(state().mutex);
  // Runs describe the same buffers again: one entry per buffer.
  for (const PatternBufferInfo& b : buffers) {
    // Address, name and kind identify a buffer; a new size or other detail replaces the old entry.
    auto same = std::find_if(buffers_.begin(), buffers_.end(), [&b](const PatternBufferInfo& o) {
      return o.address == b.address && o.name == b.name && o.kind == b.kind;
    });
    if (same != buffers_.end())
      *same = b;
    else
      buffers_.push_back(b);
  }
  // The recording keeps repeated entries and their order, since EndRecord numbers the arguments by
  // it. buffers_ above is updated whether or not a recording is open.
  if (rec_->started && !rec_->ended) rec_->buffers.insert(rec_->buffers.end(), buffers.begin(), buffers.end());
}

void PatternManager::setMemUsageAmount(uint64_t ring_base, uint32_t used) {
  ozEngineRecordCall("PatternManager", "setMemUsageAmount", hex(ring_base) + ", " + std::to_string(used));
  std::lock_guard<std::mutex> lock(state().mutex);
  if (!rec_->started || rec_->ended) return;
  uint32_t& u = rec_->usage[ring_base];
  // Keeps the largest amount reported for a ring: 256 followed by 128 stays 256. A new entry
  // starts at 0.
  u = std::max(u, used);
}

void PatternManager::setKernelArgInfo(const std::vector<KernelArgInfo>& args) {
  std::string text;
  for (const KernelArgInfo& a : args) text += (text.empty() ? "" : ", ") + a.name;
  ozEngineRecordCall("PatternManager", "setKernelArgInfo", text);
  std::lock_guard<std::mutex> lock(state().mutex);
  if (rec_->started && !rec_->ended) rec_->args.insert(rec_->args.end(), args.begin(), args.end());
}

void PatternManager::ptSetGoldenBuffer(uint32_t device_address) {
  ozEngineRecordCall("PatternManager", "ptSetGoldenBuffer", hex(device_address));
  std::lock_guard<std::mutex> lock(state().mutex);
  state().golden.push_back(device_address);
}

void PatternManager::ptSetDirtyBuffer(uint32_t device_address) {
  ozEngineRecordCall("PatternManager", "ptSetDirtyBuffer", hex(device_address));
  std::lock_guard<std::mutex> lock(state().mutex);
  state().dirty.push_back(device_address);
}

bool PatternManager::setPatternInformation(const void* info, size_t size) {
  if (injected("PatternManager", "setPatternInformation", std::to_string(size))) return false;
  // The size must be exactly the 16 bytes of the field; shorter information is refused, not
  // padded.
  if (!info || size != sizeof rec_->info) return false;
  std::lock_guard<std::mutex> lock(state().mutex);
  memcpy(rec_->info, info, size);
  return true;
}

bool PatternManager::StartRecord() {
  if (injected("PatternManager", "StartRecord", "")) return false;
  std::lock_guard<std::mutex> lock(state().mutex);
  // A recording that never ended (its caller failed on the way) is dropped.
  rec_->started = true;
  // Reopens the recording even after a finished one. The old binary is dropped, but copies from
  // ptGetPatternBinary are separate memory and stay valid.
  rec_->ended = false;
  rec_->buffers.clear();
  rec_->usage.clear();
  rec_->args.clear();
  rec_->binary.clear();
  return true;
}

namespace {

// Device range of a host address in engine memory.
bool deviceRange(uint64_t host, uint64_t size, uint32_t* iova) {
  // Fails for host address 0, for an address outside engine memory, and when fewer than size bytes
  // are available from there. With size 0 it only translates the address.
  uint64_t avail = 0;
  return host && ozEngineHostToDevice(host, iova, &avail) && size <= avail;
}

}  // namespace

// Builds the pattern from the open recording and keeps its serialized form for ptGetPatternBinary.
// The buffers are read now, so their contents must be as the replay needs them. A false return
// leaves the recording open, with ended still false.
bool PatternManager::EndRecord(DeviceEngine* engine, const std::vector<_SubCmdInfo*>& subcmds, ikusys_device_type type,
                               const std::vector<std::pair<ikusys_subcmd_param_type, uint64_t>>& params) {
  if (injected("PatternManager", "EndRecord",
               (engine ? engine->label() : std::string("(null)")) + ", " + std::to_string(subcmds.size()) + ", " +
                   std::to_string(type)))
    return false;
  std::lock_guard<std::mutex> lock(state().mutex);
  Recording& rec = *rec_;
  // Two memories are the minimum because the first is read as the operation stream and the second
  // as its data.
  if (!rec.started || rec.ended || subcmds.size() < 2) return false;
  ozpt::Pattern p;
  memcpy(p.info, rec.info, sizeof p.info);
  p.device_type = type;
  for (const auto& kv : params) p.params.push_back(PatternCmdParam{kv.first, kv.second});
  for (const _SubCmdInfo* si : subcmds) {
    uint32_t iova = 0;
    // The device address is not used here; the call checks that the whole memory lies in engine
    // memory before it is read.
    if (!si || !si->mem || !deviceRange(si->mem->va, si->mem->size, &iova)) return false;
    const uint8_t* h = hostOf(si->mem);
    p.images.emplace_back(h, h + si->mem->size);
  }
  OzStreamRelocations rel;
  if (!ozEngineStreamRelocations(p.images[0].data(), p.images[0].size(), p.images[1].data(), p.images[1].size(), &rel))
    return false;
  // The offsets count from the start of the data stream, which is image 1.
  for (uint32_t off : rel.data_slots) p.slots.push_back(ozpt::Slot{1, off});
  p.device_slots = rel.device_slots;
  for (const auto& d : rel.dups) p.dups.push_back(ozpt::Dup{d.src, d.dst, d.bytes});

  // The rings the run used, then the batch's buffers.
  auto addRegion = [&p](uint32_t kind, uint32_t iova, uint32_t size, const std::string& name, const uint8_t* bytes) {
    // A range with the same start and size is stored once, and the first entry keeps its kind and
    // bytes. Rings are added first, so they win over a buffer with the same range.
    for (const ozpt::Region& g : p.regions)
      if (g.iova == iova && g.size == size) return;
    ozpt::Region g;
    g.kind = kind;
    g.iova = iova;
    g.size = size;
    g.name = name;
    // Without bytes the region records only its place and size.
    if (bytes) g.bytes.assign(bytes, bytes + size);
    p.regions.push_back(std::move(g));
  };
  // Only the used part of a ring is recorded: a reported use of 4096 gives a 4096-byte region
  // whatever the ring's full size.
  for (const auto& u : rec.usage) {
    uint32_t iova = 0;
    if (!deviceRange(u.first, u.second, &iova)) return false;
    addRegion(ozpt::kRing, iova, u.second, "ring@" + hex(iova),
              reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(u.first)));
  }
  // Shared by both loops below, so kernel arguments continue the numbering: two IO buffers take 0
  // and 1, and the first kernel argument takes 2.
  uint32_t next_id = 0;
  for (const PatternBufferInfo& b : rec.buffers) {
    // The address is already a device address, so it is not translated. Ids are positions in one
    // list that ordinary and shared TCM buffers share, separate from argument ids.
    if (b.kind == 5 || b.kind == 6) {
      p.tcms.push_back(ozpt::Tcm{static_cast<uint32_t>(p.tcms.size()), static_cast<uint32_t>(b.address), b.size,
                                 b.kind == 6, b.name});
      continue;
    }
    // Debug and print buffers do not count as IO or recorded, whatever their kind.
    const bool io = b.kind == 1 && b.debug_kind == 0;
    const bool recorded = b.kind == 3 && b.debug_kind == 0;
    // Skips ordinary buffers of the remaining kinds, such as 0 and 2. A debug buffer passes and
    // becomes malloc-only: kind 1 with debug_kind 2 gets zeroed memory in a replay and no
    // argument.
    if (!io && !recorded && b.kind != 4 && b.debug_kind == 0) continue;
    uint32_t iova = 0;
    if (!deviceRange(b.address, b.size, &iova)) return false;
    addRegion(io ? ozpt::kIo : recorded ? ozpt::kRecorded : ozpt::kMallocOnly, iova, b.size, b.name,
              recorded ? reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(b.address)) : nullptr);
    if (io) {
      ozpt::Arg a;
      a.id = next_id++;
      a.type = 0;
      a.size = b.size;
      a.name = b.name;
      // Searched by address because addRegion may have found the range already present, so the
      // last region need not be this one.
      for (size_t i = 0; i < p.regions.size(); ++i)
        if (p.regions[i].iova == iova && p.regions[i].kind == ozpt::kIo) a.region = static_cast<uint32_t>(i);
      p.args.push_back(std::move(a));
    }
  }
  for (const KernelArgInfo& k : rec.args) {
    uint32_t base = 0;
    // Size 0 because only the base is translated here; each copy is checked against the recorded
    // regions below.
    if (!deviceRange(k.base, 0, &base)) return false;
    ozpt::Arg a;
    a.id = next_id++;
    a.type = 1;
    a.size = k.size;
    a.name = k.name;
    // Bytes of the value that no copy covers stay 0.
    a.value.assign(k.size, 0);
    for (const KernelArgInfo::KernelArgCopyInfo& c : k.copies) {
      const uint32_t dst = base + c.dst_offset;
      // The value is read from recorded bytes, so the argument table's ring must have been
      // reported through setMemUsageAmount with enough bytes to cover it.
      const int r = ozpt::regionWithBytes(p, dst, c.size);
      // The last test subtracts so that it cannot wrap: for an 8-byte argument, offset 4 with size
      // 8 fails because 8 exceeds the 4 left.
      if (r < 0 || c.value_offset > k.size || c.size > k.size - c.value_offset) return false;
      memcpy(a.value.data() + c.value_offset, p.regions[r].bytes.data() + (dst - p.regions[r].iova), c.size);
      a.copies.push_back(ozpt::Copy{c.value_offset, dst, c.size});
    }
    p.args.push_back(std::move(a));
  }
  rec.binary = ozpt::serialize(p);
  // What a replay needs must hold together, as it will when the binary is read back.
  ozpt::Pattern check;
  std::string why;
  if (!ozpt::parse(rec.binary.data(), rec.binary.size(), &check, &why)) {
    // Cleared so that a binary that cannot be replayed is not kept.
    rec.binary.clear();
    return false;
  }
  rec.ended = true;
  return true;
}

bool PatternManager::ptGetPatternBinary(char*& binary, size_t& size) {
  if (injected("PatternManager", "ptGetPatternBinary", "")) return false;
  std::lock_guard<std::mutex> lock(state().mutex);
  if (!rec_->ended || rec_->binary.empty()) return false;
  // Every call returns a new copy, which the caller owns and must give back through
  // ptFreePatternBinary.
  char* copy = static_cast<char*>(malloc(rec_->binary.size()));
  if (!copy) return false;
  memcpy(copy, rec_->binary.data(), rec_->binary.size());
  state().handed_out.insert(copy);
  binary = copy;
  size = rec_->binary.size();
  return true;
}

// The flag goes into the call record and has no other effect.
bool PatternManager::ptFreePatternBinary(char* binary, bool flag) {
  char buf[64];
  snprintf(buf, sizeof buf, "%p, %d", static_cast<void*>(binary), flag ? 1 : 0);
  if (injected("PatternManager", "ptFreePatternBinary", buf)) return false;
  std::lock_guard<std::mutex> lock(state().mutex);
  // Erasing the pointer first makes a second free of it, or one of a foreign pointer, return false
  // without reaching free. The set is shared by the process, so another manager may free the
  // binary.
  if (!binary || !state().handed_out.erase(binary)) return false;
  free(binary);
  return true;
}

namespace {

// The TCM buffers of a binary that are shared, or those that are not.
std::vector<PatternTCMInfo> tcmInfos(const char* op, _PatternBin* bin, bool shared, int& error) try {
  std::vector<PatternTCMInfo> out;
  error = injected("PatternManager", op, hex(reinterpret_cast<uintptr_t>(bin))) ? OZPATTERN_ERR_INJECTED
          : liveBin(bin)                                                       ? OZPATTERN_OK
                                                                               : OZPATTERN_ERR_UNKNOWN_BINARY;
  if (error) return out;
  // The names are pointers into the binary, so the result must not be used after
  // ClosePatternBinary.
  for (const ozpt::Tcm& t : bin->p.tcms)
    if (t.shared == shared) out.push_back(PatternTCMInfo{t.name.c_str(), t.name.size(), t.size, t.id});
  return out;
} catch (const std::bad_alloc&) {
  error = OZPATTERN_ERR_NO_MEMORY;
  return {};
}

}  // namespace

std::vector<PatternTCMInfo> PatternManager::GetTCMInfo(_PatternBin* bin, int& error) {
  return tcmInfos("GetTCMInfo", bin, false, error);
}

std::vector<PatternTCMInfo> PatternManager::GetSharedTCMInfo(_PatternBin* bin, int& error) {
  return tcmInfos("GetSharedTCMInfo", bin, true, error);
}

int PatternManager::SetTCMInfo(_PatternBin* bin, uint32_t id, size_t size, const void* data) {
  if (injected("PatternManager", "SetTCMInfo", hex(reinterpret_cast<uintptr_t>(bin)) + ", " + std::to_string(id)))
    return OZPATTERN_ERR_INJECTED;
  if (!liveBin(bin)) return OZPATTERN_ERR_UNKNOWN_BINARY;
  // The data is one 32-bit device address.
  if (size != 4 || !data) return OZPATTERN_ERR_BAD_SIZE;
  const bool known = std::any_of(bin->p.tcms.begin(), bin->p.tcms.end(), [id](const ozpt::Tcm& t) { return t.id == id; });
  if (!known) return OZPATTERN_ERR_UNKNOWN_ID;
  uint32_t addr = 0;
  memcpy(&addr, data, 4);
  // Only stored; the next GetPatternCmds or UpdatePattern writes it into the streams.
  bin->tcm_addr[id] = addr;
  return OZPATTERN_OK;
}

// ---- IPatternEngine ----

IPatternEngine::IPatternEngine(const char* engine_name, PatternManager* manager)
    : DeviceEngine(engine_name, engineLabel(engine_name).c_str()), manager_(manager) {}

IPatternEngine::~IPatternEngine() = default;

ikusys_mem* IPatternEngine::memAlloc(uint64_t size, uint32_t alignment) {
  char buf[64];
  snprintf(buf, sizeof buf, "%llu, %u", static_cast<unsigned long long>(size), alignment);
  ozEngineRecordCall(label(), "memAlloc", buf);
  return allocMem(size, alignment, 0);
}

// ---- ozelPlayer ----

ozelPlayer::ozelPlayer() {
  {
    std::lock_guard<std::mutex> lock(state().mutex);
    ++state().players;
  }
  ozEngineRecordCall("ozelPlayer", "create", "");
}

ozelPlayer::~ozelPlayer() {
  ozEngineRecordCall("ozelPlayer", "delete", "");
  std::lock_guard<std::mutex> lock(state().mutex);
  --state().players;
}

namespace {

_PatternBin* createBin(const char* binary, int size, int& error, ikusys_session* session) {
  if (injected("ozelPlayer", "CreatePatternBinary", std::to_string(size))) {
    error = OZPATTERN_ERR_INJECTED;
    return nullptr;
  }
  // The session is only tested for NULL; the memory comes from ozEngineAllocDeviceMem, which does
  // not take it.
  if (!session) {
    error = OZPATTERN_ERR_NO_SESSION;
    return nullptr;
  }
  // Deletes the object on the early returns and exceptions below. It does not free device memory,
  // so once that exists a failure must go through freeBin.
  std::unique_ptr<_PatternBin> owner(new _PatternBin());
  _PatternBin* bin = owner.get();
  std::string why;
  // The sign is checked first, since a negative size would become a huge one in the cast.
  if (!binary || size <= 0 ||
      !ozpt::parse(reinterpret_cast<const uint8_t*>(binary), static_cast<size_t>(size), &bin->p, &why)) {
    error = OZPATTERN_ERR_FORMAT;
    return nullptr;
  }
  // Room first: from here on only the device memory can fail, and it is given back.
  bin->region_mem.reserve(bin->p.regions.size());
  bin->image_mem.reserve(bin->p.images.size());
  bool ok = true;
  for (const ozpt::Region& g : bin->p.regions) {
    // An IO region gets a NULL entry to keep the indices aligned with p.regions.
    ikusys_mem* m = g.kind == ozpt::kIo ? nullptr : ozEngineAllocDeviceMem(g.size, nullptr);
    ok = ok && (g.kind == ozpt::kIo || m);
    bin->region_mem.push_back(m);
  }
  for (const auto& img : bin->p.images) {
    // After a failed region no image is allocated; the loop ends at its first step.
    ikusys_mem* m = ok ? ozEngineAllocDeviceMem(img.size(), nullptr) : nullptr;
    if (!m) {
      ok = false;
      break;
    }
    bin->image_mem.push_back(m);
  }
  if (ok) {
    // Caught here and not left to the caller, because unwinding would delete the object without
    // giving back its device memory.
    try {
      std::lock_guard<std::mutex> lock(state().mutex);
      state().bins.insert(bin);
    } catch (const std::bad_alloc&) {
      ok = false;
    }
  }
  if (!ok) {
    // Ownership is released because freeBin deletes the object itself.
    freeBin(owner.release());
    error = OZPATTERN_ERR_NO_MEMORY;
    return nullptr;
  }
  error = OZPATTERN_OK;
  return owner.release();
}

}  // namespace

// A failed host allocation is an error, as every failure of this library.
_PatternBin* ozelPlayer::CreatePatternBinary(const char* binary, int size, int& error, ikusys_session* session) {
  try {
    return createBin(binary, size, error, session);
  } catch (const std::bad_alloc&) {
    error = OZPATTERN_ERR_NO_MEMORY;
    return nullptr;
  }
}

int ozelPlayer::ClosePatternBinary(_PatternBin* bin) {
  // An injected failure returns before anything is freed, so the binary stays open and can be
  // closed later.
  if (injectedSafe("ozelPlayer", "ClosePatternBinary", [bin] { return hex(reinterpret_cast<uintptr_t>(bin)); }))
    return OZPATTERN_ERR_INJECTED;
  {
    std::lock_guard<std::mutex> lock(state().mutex);
    // Taking the pointer out of the set decides who frees it: of two calls with the same pointer,
    // only the first reaches freeBin.
    if (!bin || !state().bins.erase(bin)) return OZPATTERN_ERR_UNKNOWN_BINARY;
  }
  freeBin(bin);
  return OZPATTERN_OK;
}

const void* ozelPlayer::getPatternInformation(_PatternBin* bin, size_t& length, int& error) {
  // Set first so that every error return reports length 0.
  length = 0;
  if (injectedSafe("ozelPlayer", "getPatternInformation", [bin] { return hex(reinterpret_cast<uintptr_t>(bin)); })) {
    error = OZPATTERN_ERR_INJECTED;
    return nullptr;
  }
  if (!liveBin(bin)) {
    error = OZPATTERN_ERR_UNKNOWN_BINARY;
    return nullptr;
  }
  error = OZPATTERN_OK;
  length = sizeof bin->p.info;
  std::lock_guard<std::mutex> lock(state().mutex);
  // A pending override changes only the reported length; the returned pointer still refers to 16
  // bytes.
  if (state().next_info_length) length = state().next_info_length;
  state().next_info_length = 0;
  return bin->p.info;
}

std::vector<PatternArgInfo> ozelPlayer::GetPatternInfo(_PatternBin* bin, int& error) try {
  std::vector<PatternArgInfo> out;
  error = injected("ozelPlayer", "GetPatternInfo", hex(reinterpret_cast<uintptr_t>(bin))) ? OZPATTERN_ERR_INJECTED
          : liveBin(bin)                                                                  ? OZPATTERN_OK
                                                                                          : OZPATTERN_ERR_UNKNOWN_BINARY;
  if (error) return out;
  for (const ozpt::Arg& a : bin->p.args) out.push_back(PatternArgInfo{a.name.c_str(), a.name.size(), a.size, a.id, a.type});
  std::lock_guard<std::mutex> lock(state().mutex);
  // Overrides the leading arguments: two types given for three arguments leave the third as it is,
  // and surplus types are ignored.
  for (size_t i = 0; i < out.size() && i < state().next_arg_types.size(); ++i) out[i].type = state().next_arg_types[i];
  state().next_arg_types.clear();
  return out;
} catch (const std::bad_alloc&) {
  error = OZPATTERN_ERR_NO_MEMORY;
  return {};
}

// Checks the value and stores it; device memory changes at the next GetPatternCmds or
// UpdatePattern. Setting an argument again replaces its earlier value.
int ozelPlayer::SetPatternInfo(_PatternBin* bin, uint32_t id, size_t size, const void* data) {
  if (injected("ozelPlayer", "SetPatternInfo",
               hex(reinterpret_cast<uintptr_t>(bin)) + ", " + std::to_string(id) + ", " + std::to_string(size)))
    return OZPATTERN_ERR_INJECTED;
  if (!liveBin(bin)) return OZPATTERN_ERR_UNKNOWN_BINARY;
  auto a = std::find_if(bin->p.args.begin(), bin->p.args.end(), [id](const ozpt::Arg& x) { return x.id == id; });
  if (a == bin->p.args.end()) return OZPATTERN_ERR_UNKNOWN_ID;
  if (!data) return OZPATTERN_ERR_BAD_SIZE;
  if (a->type == 0) {
    // A memory object's engine record, or 8 zero bytes for none.
    if (size != sizeof(ikusys_mem) && size != 8) return OZPATTERN_ERR_BAD_SIZE;
    uint32_t iova = 0;
    // The device address is the 4 bytes at offset 8 of the record. For the 8-byte form the data is
    // not read and the address stays 0.
    if (size == sizeof(ikusys_mem)) memcpy(&iova, static_cast<const uint8_t*>(data) + 8, 4);
    bin->io_base[id] = iova;
    return OZPATTERN_OK;
  }
  // No shorter value is accepted, because apply copies from it at offsets checked against the
  // argument's full size.
  if (size != a->size) return OZPATTERN_ERR_BAD_SIZE;
  const uint8_t* d = static_cast<const uint8_t*>(data);
  bin->values[id].assign(d, d + size);
  return OZPATTERN_OK;
}

std::vector<PatternCmd> ozelPlayer::GetPatternCmds(_PatternBin* bin, int& error) {
  if (injected("ozelPlayer", "GetPatternCmds", hex(reinterpret_cast<uintptr_t>(bin)))) {
    error = OZPATTERN_ERR_INJECTED;
    return {};
  }
  if (!liveBin(bin)) {
    error = OZPATTERN_ERR_UNKNOWN_BINARY;
    return {};
  }
  // Applied on every call, so the commands reflect all that was set before it and any bytes a run
  // changed are restored.
  apply(bin);
  error = OZPATTERN_OK;
  return bin->cmds;
}

// Returns no commands: those from GetPatternCmds name the same memory objects, whose contents are
// rewritten here.
int ozelPlayer::UpdatePattern(_PatternBin* bin) {
  if (injected("ozelPlayer", "UpdatePattern", hex(reinterpret_cast<uintptr_t>(bin)))) return OZPATTERN_ERR_INJECTED;
  if (!liveBin(bin)) return OZPATTERN_ERR_UNKNOWN_BINARY;
  apply(bin);
  return OZPATTERN_OK;
}

void ozPatternSetVersion(const char* version) {
  std::lock_guard<std::mutex> lock(state().mutex);
  state().version = version ? version : "";
}

int ozPatternLiveManagers() {
  std::lock_guard<std::mutex> lock(state().mutex);
  return state().managers;
}

int ozPatternLivePlayers() {
  std::lock_guard<std::mutex> lock(state().mutex);
  return state().players;
}

int ozPatternLiveBinaries() {
  std::lock_guard<std::mutex> lock(state().mutex);
  return static_cast<int>(state().bins.size());
}

std::vector<uint32_t> ozPatternGoldenBuffers() {
  std::lock_guard<std::mutex> lock(state().mutex);
  return state().golden;
}

std::vector<uint32_t> ozPatternDirtyBuffers() {
  std::lock_guard<std::mutex> lock(state().mutex);
  return state().dirty;
}

// Replaces types that are still pending; an empty list cancels them.
void ozPatternReportArgTypesOnce(const std::vector<uint32_t>& types) {
  std::lock_guard<std::mutex> lock(state().mutex);
  state().next_arg_types = types;
}

void ozPatternReportInformationLengthOnce(size_t length) {
  std::lock_guard<std::mutex> lock(state().mutex);
  state().next_info_length = length;
}

// Recording is private to PatternManager, whose friend declaration names this struct. The caller
// must hold the state mutex.
struct PatternManagerPeek {
  static bool recording(const PatternManager* m) { return m->rec_->started && !m->rec_->ended; }
};

bool ozPatternRecording(const PatternManager* manager) {
  if (!manager) return false;
  std::lock_guard<std::mutex> lock(state().mutex);
  return PatternManagerPeek::recording(manager);
}
