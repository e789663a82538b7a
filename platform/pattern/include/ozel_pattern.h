// The maker's pattern library: the pattern manager, the pattern-recording engine wrapper and the
// pattern player. This stand-in records a batch's sub-command memories and the device memory they
// use into a pattern binary, and replays a binary in memory of its own with its arguments and TCM
// addresses patched in.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <utility>
#include <vector>

#include "ozel_engine.h"

#define OZPATTERN_EXPORT __attribute__((visibility("default")))

// Results of the pattern library (int results and error out-arguments).
enum ozpattern_error : int {
  OZPATTERN_OK = 0,
  OZPATTERN_ERR_FORMAT = 1,      // not a pattern binary this library reads
  OZPATTERN_ERR_NO_MEMORY = 2,   // device or host memory for a replay
  OZPATTERN_ERR_NO_SESSION = 3,
  OZPATTERN_ERR_UNKNOWN_ID = 4,  // no argument or TCM buffer of that id
  OZPATTERN_ERR_BAD_SIZE = 5,
  OZPATTERN_ERR_STATE = 6,       // recording calls out of order
  OZPATTERN_ERR_UNKNOWN_BINARY = 7,
  OZPATTERN_ERR_INJECTED = 8,
};

// One device buffer described to the pattern library. Buffer kinds: 0 NotRecord, 1 IO_Buffer,
// 2 RingBuffer, 3 RecordedBuffer, 4 MallocOnlyBuffer, 5 TCM, 6 shared TCM (for TCM entries the
// address is the TCM device address).
struct PatternBufferInfo {
  uint64_t address = 0;  // host address
  std::string name;
  uint32_t size = 0;
  uint32_t kind = 0;
  uint32_t debug_kind = 0;  // 0 ordinary buffer, 1 debug buffer, 2 print buffer
  uint32_t graph_id = 0;
  uint32_t kernel_id = 0;
  uint32_t instance_id = 0;
  uint8_t debug_flag = 0;
  uint64_t cpool_base = 0;  // print buffer: the Const_Pool ring buffer's host base
  uint64_t cpool_addr = 0;  // and the kernel's constant pool there
  uint32_t cpool_size = 0;
};

// Where one kernel argument's value lies in an argument table: offsets from the Argument_Tbl ring
// buffer's host base.
struct KernelArgInfo {
  struct KernelArgCopyInfo {
    uint32_t value_offset;
    uint32_t dst_offset;
    uint32_t size;
  };
  uint64_t base = 0;
  std::string name;
  uint32_t size = 0;
  std::vector<KernelArgCopyInfo> copies;
};

// A replayable pattern binary (opaque).
struct _PatternBin;

// An argument of a pattern binary. type 0: a memory object, to be set before a run; 1 to 3: a
// value recorded in the binary, which may be set. The descriptions of a recording carry no ids:
// the arguments are numbered from 0, first the IO_Buffer entries (debug kind 0) in the order they
// were described (type 0, named and sized as the buffer), then the kernel arguments of
// setKernelArgInfo in their order (type 1, their recorded value read from the ring bytes).
struct PatternArgInfo {
  const char* name;
  size_t name_len;
  uint64_t size;
  uint32_t id;
  uint32_t type;
};

// A TCM buffer of a pattern binary.
struct PatternTCMInfo {
  const char* name;
  size_t name_len;
  uint64_t size;
  uint32_t id;
};

struct PatternCmdParam {
  int32_t type;  // ikusys_subcmd_param_type
  uint64_t value;
};
static_assert(sizeof(PatternCmdParam) == 16, "a pattern command parameter is 16 bytes");

// One engine command of a pattern.
struct PatternCmd {
  std::vector<uint64_t> mems;  // the sub-command memory objects (ikusys_mem*), at least two
  uint64_t device_type = 0;    // low u32: ikusys_device_type
  std::vector<uint32_t> dependencies;  // indices of the pattern's commands this one waits for
  std::vector<uint32_t> pack_keys;     // multi-core keys (none in this stand-in)
  std::vector<PatternCmdParam> params;
};

class OZPATTERN_EXPORT PatternManager {
 public:
  PatternManager();
  virtual ~PatternManager();
  PatternManager(const PatternManager&) = delete;
  PatternManager& operator=(const PatternManager&) = delete;

  static void deleteInstance(PatternManager* manager);

  std::string GetVersion();
  // Describes device buffers; while recording, the buffers of the batch being recorded.
  void setPatternBufferInfo(const std::vector<PatternBufferInfo>& buffers);
  // How many bytes of a ring buffer (by its host base) the batch being recorded uses.
  void setMemUsageAmount(uint64_t ring_base, uint32_t used);
  void setKernelArgInfo(const std::vector<KernelArgInfo>& args);
  void ptSetGoldenBuffer(uint32_t device_address);
  void ptSetDirtyBuffer(uint32_t device_address);

  // Recording, in this order: setPatternInformation, StartRecord, the descriptions above,
  // EndRecord, ptGetPatternBinary. The binary stays the caller's until ptFreePatternBinary.
  bool setPatternInformation(const void* info, size_t size);
  bool StartRecord();
  bool EndRecord(DeviceEngine* engine, const std::vector<_SubCmdInfo*>& subcmds, ikusys_device_type type,
                 const std::vector<std::pair<ikusys_subcmd_param_type, uint64_t>>& params);
  bool ptGetPatternBinary(char*& binary, size_t& size);
  // Frees a binary that ptGetPatternBinary handed out; false for any other.
  bool ptFreePatternBinary(char* binary, bool flag);

  // TCM buffers of a binary, and the device address a run gives one of them.
  std::vector<PatternTCMInfo> GetTCMInfo(_PatternBin* bin, int& error);
  std::vector<PatternTCMInfo> GetSharedTCMInfo(_PatternBin* bin, int& error);
  int SetTCMInfo(_PatternBin* bin, uint32_t id, size_t size, const void* data);

  const std::vector<PatternBufferInfo>& bufferInfos() const { return buffers_; }

 private:
  friend struct PatternManagerPeek;  // the test control surface
  struct Recording;
  std::vector<PatternBufferInfo> buffers_;
  Recording* rec_;
};

// An engine whose work the pattern library can record: built over an engine kind
// (OzelEngine::NAME, Ozel_EdmaEngine::NAME) and the pattern manager; deleted with
// DeviceEngine::deleteInstance.
class OZPATTERN_EXPORT IPatternEngine : public DeviceEngine {
 public:
  IPatternEngine(const char* engine_name, PatternManager* manager);
  ~IPatternEngine() override;

  // Device memory of the engine's ordinary kind.
  ikusys_mem* memAlloc(uint64_t size, uint32_t alignment = 16);

  PatternManager* manager() const { return manager_; }

 private:
  PatternManager* manager_;
};

class OZPATTERN_EXPORT ozelPlayer {
 public:
  ozelPlayer();
  virtual ~ozelPlayer();
  ozelPlayer(const ozelPlayer&) = delete;
  ozelPlayer& operator=(const ozelPlayer&) = delete;

  // A replayable copy of a pattern binary, in device memory of its own; NULL with error set.
  _PatternBin* CreatePatternBinary(const char* binary, int size, int& error, ikusys_session* session);
  int ClosePatternBinary(_PatternBin* bin);
  // The 16 bytes of pattern information recorded with the binary.
  const void* getPatternInformation(_PatternBin* bin, size_t& length, int& error);
  std::vector<PatternArgInfo> GetPatternInfo(_PatternBin* bin, int& error);
  // An argument's value for the next run: a memory object's 36-byte engine record (8 zero bytes
  // for none), or a value of the argument's size.
  int SetPatternInfo(_PatternBin* bin, uint32_t id, size_t size, const void* data);
  // The engine commands of the binary with everything set so far applied; UpdatePattern applies
  // later changes to the same commands.
  std::vector<PatternCmd> GetPatternCmds(_PatternBin* bin, int& error);
  int UpdatePattern(_PatternBin* bin);
};
