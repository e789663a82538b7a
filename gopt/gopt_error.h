// The optimizer's result codes and the error, warning and debug lines every optimizer class writes.
#pragma once

#include <stdint.h>

#include <string>
#include <type_traits>

namespace gopt {

struct Config;

enum ErrorCode : uint32_t {
  GOPT_SUCCESS = 0,
  GOPT_RT_ERROR = 1,
  GOPT_INVALID_KERNEL = 2,
  GOPT_INVALID_BUFFER = 3,
  GOPT_ONE_WG_OVER_L1_CAPACITY = 4,
  GOPT_L1_ALLOC_FAIL = 5,
  GOPT_DMA_ALLOC_FAIL = 6,
  GOPT_ARG_NOT_FOUND = 7,
  GOPT_TILE_NUM_DO_NOT_MATCH_GROUP_NUM = 8,
  GOPT_INVALID_VALUE = 9,
  GOPT_INVALID_LAYER = 10,
  GOPT_ENQUEUE_FAIL = 11,
  GOPT_ADD_BUFFER_FAIL = 12,
  GOPT_CMD_DEPENDENCIES_FAIL = 13,
  GOPT_INVALID_EVENT = 14,
  GOPT_SCHEDULE_FAIL = 15,
};

std::string getErrorString(ErrorCode code);

// Android log tags of the optimizer's lines.
constexpr const char* kTagEdma = "ozel_edma_s";
constexpr const char* kTagRuntime = "ozel_runtime";

// "[GOPT_ERR] <source>:<line> <code name>" on the standard error stream, always.
void errorLine(const char* source, int line, ErrorCode code);
// "[GOPT_WARN] <source>:<line> <code name>" on the standard output stream, always.
void warningLine(const char* source, int line, ErrorCode code);
// With log-mask bit 0x1: "[GOPT_ERR] <op>: err = <code name>, <message>" at priority error.
void logError(const Config& config, const char* tag, const char* op, ErrorCode code, const std::string& message);
// With log-mask bit 0x2: "[GOPT_WARN] <message>" at priority warn.
void logWarning(const Config& config, const char* tag, const std::string& message);
// Debug lines are built only when this holds (log-mask bit 0x40).
bool debugEnabled(const Config& config);
// With log-mask bit 0x40: "[GOPT_DBG] <text>" at priority info.
void logDebug(const Config& config, const char* tag, const std::string& text);
// A debug message without the prefix (allocator displays), written unconditionally.
void logDebugRaw(const char* tag, const std::string& text);

// An instance id as optimizer lines show it: decimal, or from 65536 on its low 16 bits followed
// by the full value in parentheses.
std::string jidText(uint32_t instanceId);

// Message text from pieces: strings as they are, numbers in decimal, bools as 0 or 1.
inline void catOne(std::string& out, const std::string& s) { out += s; }
inline void catOne(std::string& out, const char* s) { out += s; }
inline void catOne(std::string& out, char c) { out += c; }
template <typename T, typename = std::enable_if_t<std::is_arithmetic<T>::value>>
inline void catOne(std::string& out, T v) {
  if constexpr (std::is_same<T, bool>::value)
    out += v ? '1' : '0';
  else
    out += std::to_string(v);
}
template <typename... Parts>
std::string cat(const Parts&... parts) {
  std::string out;
  (catOne(out, parts), ...);
  return out;
}
// Lower-case hexadecimal without leading zeros.
std::string hex(uint64_t v);

}  // namespace gopt

// Reports a failure found at this line (both lines) and yields its code. Each file defines
// kGoptSource, its path below the source root.
#define GOPT_FAIL(config, tag, op, code, message)                                          \
  (::gopt::errorLine(kGoptSource, __LINE__, (code)),                                      \
   ::gopt::logError((config), (tag), (op), (code), (message)), (code))
// Passes on a code a callee already reported: the error line alone.
#define GOPT_PASS(code) (::gopt::errorLine(kGoptSource, __LINE__, (code)), (code))
