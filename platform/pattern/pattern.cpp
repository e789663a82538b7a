// Pattern-library stand-in.
#include <ozel_pattern.h>
#include <ozel_pattern_control.h>

#include <stdio.h>

#include <mutex>

namespace {
struct State {
  std::mutex mutex;
  std::string version = "OZEL-PATTERN-STANDIN-1.0";
  int managers = 0;
  int players = 0;
  std::vector<uint32_t> golden, dirty;
};
State& state() {
  static State* s = new State();
  return *s;
}
std::string hex(uint32_t v) {
  char buf[16];
  snprintf(buf, sizeof buf, "0x%x", v);
  return buf;
}
std::string engineLabel(const char* name) { return std::string("IPatternEngine(") + (name ? name : "") + ")"; }
}  // namespace

PatternManager::PatternManager() {
  {
    std::lock_guard<std::mutex> lock(state().mutex);
    ++state().managers;
  }
  ozEngineRecordCall("PatternManager", "create", "");
}

PatternManager::~PatternManager() {
  std::lock_guard<std::mutex> lock(state().mutex);
  --state().managers;
}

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
  for (const PatternBufferInfo& b : buffers) {
    char buf[64];
    snprintf(buf, sizeof buf, "{0x%llx, ", static_cast<unsigned long long>(b.address));
    args += (args.empty() ? "" : ", ") + std::string(buf) + b.name + ", " + std::to_string(b.size) + ", " +
            std::to_string(b.kind) + "}";
  }
  ozEngineRecordCall("PatternManager", "setPatternBufferInfo", args);
  buffers_.insert(buffers_.end(), buffers.begin(), buffers.end());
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

bool PatternManager::ptFreePatternBinary(char* binary, bool flag) {
  char buf[64];
  snprintf(buf, sizeof buf, "%p, %d", static_cast<void*>(binary), flag ? 1 : 0);
  ozEngineRecordCall("PatternManager", "ptFreePatternBinary", buf);
  int32_t code = 0;
  if (ozEngineTakeFailure("PatternManager", "ptFreePatternBinary", &code)) return false;
  // This stand-in records no pattern binaries yet, so none of them is its own to free; a
  // missing binary is refused as the library would.
  return binary != nullptr;
}

IPatternEngine::IPatternEngine(const char* engine_name, PatternManager* manager)
    : DeviceEngine(engine_name, engineLabel(engine_name).c_str()), manager_(manager) {}

IPatternEngine::~IPatternEngine() = default;

ikusys_mem* IPatternEngine::memAlloc(uint64_t size, uint32_t alignment) {
  char buf[64];
  snprintf(buf, sizeof buf, "%llu, %u", static_cast<unsigned long long>(size), alignment);
  ozEngineRecordCall(label(), "memAlloc", buf);
  return allocMem(size, alignment, 0);
}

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

std::vector<uint32_t> ozPatternGoldenBuffers() {
  std::lock_guard<std::mutex> lock(state().mutex);
  return state().golden;
}

std::vector<uint32_t> ozPatternDirtyBuffers() {
  std::lock_guard<std::mutex> lock(state().mutex);
  return state().dirty;
}
