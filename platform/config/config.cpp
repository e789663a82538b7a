// Configuration stand-in. Values come from the file named by OZEL_CONFIG, one "key = value" a
// line (key as hex, decimal or CFG_KEY_ name; '#' starts a comment; text keys take the rest of
// the line), over a table of defaults that suit the device. The file is read once, on first use,
// which may be before main: the runtime starts from a load-time constructor.
#include <ozel_config.h>
#include <ozel_config_control.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace {

constexpr uint32_t kKeyCount = 256;

struct KeyName {
  uint32_t key;
  const char* name;
};

const KeyName kNames[] = {
    {0x00, "CFG_KEY_LOG_MASK"},
    {0x01, "CFG_KEY_PROFILE_DUMP"},
    {0x02, "CFG_KEY_DEBUG_DUMP"},
    {0x03, "CFG_KEY_DEVICE_DRY_RUN"},
    {0x05, "CFG_KEY_PATTERN_CAPTURE"},
    {0x11, "CFG_KEY_DUMP_KERNEL_SOURCE"},
    {0x12, "CFG_KEY_DUMP_COMPILE_INFO"},
    {0x13, "CFG_KEY_DUMP_KERNEL_ASM"},
    {0x14, "CFG_KEY_DUMP_KERNEL_ELF"},
    {0x15, "CFG_KEY_DUMP_DIR"},
    {0x18, "CFG_KEY_PATTERN_CAPTURE_ALT"},
    {0x1a, "CFG_KEY_CPOOL_RING_SIZE_KB"},
    {0x1b, "CFG_KEY_ARGTBL_RING_SIZE_KB"},
    {0x1c, "CFG_KEY_LOCAL_RING_SIZE_KB"},
    {0x1d, "CFG_KEY_PRIVATE_RING_SIZE_KB"},
    {0x1e, "CFG_KEY_DEBUG_PRINT_BUFFER_KB"},
    {0x1f, "CFG_KEY_DEBUG_GLSU_DESC_KB"},
    {0x20, "CFG_KEY_DEBUG_DMA_DESC_KB"},
    {0x21, "CFG_KEY_DEBUG_RB_DESC_KB"},
    {0x22, "CFG_KEY_KERNEL_SIZE_LIMIT_KB"},
    {0x23, "CFG_KEY_KERNEL_IN_DRAM_IS_ERROR"},
    {0x25, "CFG_KEY_RUNTIME_FLAGS"},
    {0x26, "CFG_KEY_FILL_NEW_DEVICE_MEMORY"},
    {0x27, "CFG_KEY_L1_ALLOC_ORDER"},
    {0x28, "CFG_KEY_PRELOAD_DESC_ENABLE"},
    {0x29, "CFG_KEY_PRELOAD_L1_DESC_ENABLE"},
    {0x2a, "CFG_KEY_ITCM_PRELOAD_ENABLE"},
    {0x2b, "CFG_KEY_MERGE_COPY_ENABLE"},
    {0x2c, "CFG_KEY_MERGE_COPY_POST_PROCESS"},
    {0x2d, "CFG_KEY_SCHEDULE_CHECK"},
    {0x2e, "CFG_KEY_KERNEL_INSTANCE_DEDUP"},
    {0x30, "CFG_KEY_EDMA_VIA_OZEL"},
    {0x31, "CFG_KEY_BATCH_ID_BY_ADDRESS"},
    {0x33, "CFG_KEY_CI_STACK_SIZE_OVERRIDE"},
    {0x34, "CFG_KEY_CI_STACK_SIZE"},
    {0x3b, "CFG_KEY_GOPT_DEBUG_FLAGS"},
    {0x4b, "CFG_KEY_GLOBAL_MEM_SIZE"},
    {0x4c, "CFG_KEY_TCM_SIZE"},
    {0x4d, "CFG_KEY_STAMP_BUFFER_SIZE"},
    {0x4f, "CFG_KEY_DEVICE_INFO_2312"},
    {0x50, "CFG_KEY_DEVICE_INFO_2311"},
    {0x51, "CFG_KEY_TH_NUMBER"},
    {0x52, "CFG_KEY_STRUCT_ARG_OFFSET_DIVISOR"},
    {0x53, "CFG_KEY_ITCM_SIZE"},
    {0x55, "CFG_KEY_MAX_L1_SIZE"},
    {0x59, "CFG_KEY_ITCM_RESERVED_SIZE"},
    {0x5a, "CFG_KEY_SYSTEM_RV_USE_SIZE"},
    {0x5b, "CFG_KEY_SYSTEM_DRIVER_USE_SIZE"},
    {0xf0, "CFG_KEY_USERDEF_KEY"},
};

// Keys whose value is a text rather than a number.
bool isTextKey(uint32_t key) { return key == 0x15; }

struct Default {
  uint32_t key;
  uint32_t value;
};

// Unset keys answer these; every key not listed answers 0. Kept in step with the README.
const Default kDefaults[] = {
    {0x00, 0x3},         // log mask: errors and warnings
    {0x1a, 1024},        // constant-pool ring, KiB
    {0x1b, 1024},        // argument-table ring, KiB
    {0x1c, 1024},        // local ring, KiB
    {0x1d, 1024},        // private ring, KiB
    {0x22, 256},         // kernel code size limit, KiB
    {0x4b, 0x40000000},  // global memory: 1 GiB
    {0x4c, 0x100000},    // TCM: 1 MiB
    {0x4d, 4096},        // completion-stamp buffer, bytes
    {0x51, 1},           // argument-table sets per kernel
    {0x52, 1},           // structure-argument offset divisor
    {0x53, 0x20000},     // ITCM: 128 KiB
    {0x55, 0x40000},     // L1: 256 KiB
};

std::atomic<uint32_t> g_values[kKeyCount];  // what readers get
uint32_t g_baseValues[kKeyCount];             // defaults overlaid by the file
std::string g_texts[kKeyCount];
std::string g_baseTexts[kKeyCount];
std::atomic<bool> g_loaded{false};
std::mutex g_mutex;  // guards loading, the texts and the handle count
int g_openHandles = 0;
int g_handleTag = 0;

bool parseNumber(const std::string& s, uint32_t* out) {
  if (s.empty() || s[0] == '-') return false;
  char* end = nullptr;
  errno = 0;
  unsigned long long v = strtoull(s.c_str(), &end, 0);
  if (errno || *end != '\0' || v > 0xFFFFFFFFull) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

bool parseKey(const std::string& s, uint32_t* out) {
  for (const KeyName& n : kNames)
    if (s == n.name) {
      *out = n.key;
      return true;
    }
  return parseNumber(s, out) && *out < kKeyCount;
}

std::string trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

// One line of the file into the base tables; false when it cannot be parsed.
bool applyLine(const std::string& raw) {
  std::string line = trim(raw);
  if (line.empty() || line[0] == '#') return true;
  size_t eq = line.find('=');
  uint32_t key = 0;
  if (eq == std::string::npos || !parseKey(trim(line.substr(0, eq)), &key)) return false;
  std::string rest = line.substr(eq + 1);
  if (isTextKey(key)) {
    g_baseTexts[key] = trim(rest);
    return true;
  }
  size_t hash = rest.find('#');
  if (hash != std::string::npos) rest.resize(hash);
  uint32_t value = 0;
  if (!parseNumber(trim(rest), &value)) return false;
  g_baseValues[key] = value;
  return true;
}

void readFileLocked() {
  const char* path = getenv("OZEL_CONFIG");
  if (!path || !*path) return;
  FILE* f = fopen(path, "r");
  if (!f) {
    fprintf(stderr, "ozel_config: cannot read %s: %s\n", path, strerror(errno));
    return;
  }
  char* buf = nullptr;
  size_t cap = 0;
  unsigned lineNo = 0;
  while (getline(&buf, &cap, f) >= 0) {
    ++lineNo;
    if (!applyLine(buf))
      fprintf(stderr, "ozel_config: %s:%u: cannot parse \"%s\"\n", path, lineNo, trim(buf).c_str());
  }
  free(buf);
  fclose(f);
}

void restoreKeyLocked(uint32_t key) {
  g_values[key].store(g_baseValues[key], std::memory_order_relaxed);
  g_texts[key] = g_baseTexts[key];
}

void loadLocked() {
  for (uint32_t k = 0; k < kKeyCount; ++k) {
    g_baseValues[k] = 0;
    g_baseTexts[k].clear();
  }
  for (const Default& d : kDefaults) g_baseValues[d.key] = d.value;
  readFileLocked();
  for (uint32_t k = 0; k < kKeyCount; ++k) restoreKeyLocked(k);
  g_loaded.store(true, std::memory_order_release);
}

inline void ensureLoaded() {
  if (__builtin_expect(!g_loaded.load(std::memory_order_acquire), 0)) {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!g_loaded.load(std::memory_order_relaxed)) loadLocked();
  }
}

}  // namespace

extern "C" __attribute__((visibility("default"))) void* cfgCreate(void) {
  ensureLoaded();
  std::lock_guard<std::mutex> lock(g_mutex);
  ++g_openHandles;
  return &g_handleTag;
}

extern "C" __attribute__((visibility("default"))) void cfgDestroy(void* handle) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (handle == &g_handleTag && g_openHandles > 0) --g_openHandles;
}

extern "C" __attribute__((visibility("default"))) uint32_t cfgReadKeyU32(uint32_t key) {
  ensureLoaded();
  return key < kKeyCount ? g_values[key].load(std::memory_order_relaxed) : 0;
}

extern "C" __attribute__((visibility("default"))) const char* cfgReadKeyStr(uint32_t key) {
  ensureLoaded();
  std::lock_guard<std::mutex> lock(g_mutex);
  if (key >= kKeyCount) return "";
  return g_texts[key].c_str();
}

void ozCfgSetU32(uint32_t key, uint32_t value) {
  ensureLoaded();
  if (key < kKeyCount) g_values[key].store(value, std::memory_order_relaxed);
}

void ozCfgSetStr(uint32_t key, const char* value) {
  ensureLoaded();
  std::lock_guard<std::mutex> lock(g_mutex);
  if (key < kKeyCount) g_texts[key] = value ? value : "";
}

void ozCfgClear(uint32_t key) {
  ensureLoaded();
  std::lock_guard<std::mutex> lock(g_mutex);
  if (key < kKeyCount) restoreKeyLocked(key);
}

void ozCfgReset() {
  std::lock_guard<std::mutex> lock(g_mutex);
  loadLocked();
}

int ozCfgOpenHandles() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_openHandles;
}
