// The maker's pattern library: the pattern manager, the pattern-recording engine wrapper and the
// pattern player. This stand-in keeps what it is told and records every call.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "ozel_engine.h"

#define OZPATTERN_EXPORT __attribute__((visibility("default")))

// One device buffer described to the pattern library.
struct PatternBufferInfo {
  uint64_t address;  // host address
  std::string name;
  uint32_t size;
  uint32_t kind;  // 0 NotRecord, 1 IO_Buffer, 2 RingBuffer, 3 RecordedBuffer, 4 MallocOnlyBuffer
  uint32_t words[4];
  uint8_t flag;
};

class OZPATTERN_EXPORT PatternManager {
 public:
  PatternManager();
  virtual ~PatternManager();
  PatternManager(const PatternManager&) = delete;
  PatternManager& operator=(const PatternManager&) = delete;

  static void deleteInstance(PatternManager* manager);

  std::string GetVersion();
  void setPatternBufferInfo(const std::vector<PatternBufferInfo>& buffers);
  void ptSetGoldenBuffer(uint32_t device_address);
  void ptSetDirtyBuffer(uint32_t device_address);
  // Frees a recorded pattern binary (one that ptGetPatternBinary handed out); false when the
  // library refuses.
  bool ptFreePatternBinary(char* binary, bool flag);

  const std::vector<PatternBufferInfo>& bufferInfos() const { return buffers_; }

 private:
  std::vector<PatternBufferInfo> buffers_;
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
};
