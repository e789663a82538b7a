/*
 * Turns result codes into names and writes diagnostics to two places: the standard streams,
 * whatever the log mask says, and the Android log, where a mask bit gates errors, warnings and
 * debug lines, with logDebugRaw ungated. GOPT_FAIL writes to both for one failure, while GOPT_PASS
 * adds the stream line alone, so a code handed up through callers leaves a trail of source
 * positions but one log message. No state is kept here; the mask is read from the Config on each
 * call.
 */
#include "gopt_error.h"

#include <stdio.h>

#include <android/log.h>

#include "gopt_config.h"

namespace gopt {

std::string getErrorString(ErrorCode code) {
  // Indexed by the code's value, so the order must match ErrorCode: 13 gives the fourteenth entry,
  // GOPT_CMD_DEPENDENCIES_FAIL.
  static const char* const kNames[] = {
      "GOPT_SUCCESS",
      "GOPT_RT_ERROR",
      "GOPT_INVALID_KERNEL",
      "GOPT_INVALID_BUFFER",
      "GOPT_ONE_WG_OVER_L1_CAPACITY",
      "GOPT_L1_ALLOC_FAIL",
      "GOPT_DMA_ALLOC_FAIL",
      "GOPT_ARG_NOT_FOUND",
      "GOPT_TILE_NUM_DO_NOT_MATCH_GROUP_NUM",
      "GOPT_INVALID_VALUE",
      "GOPT_INVALID_LAYER",
      "GOPT_ENQUEUE_FAIL",
      "GOPT_ADD_BUFFER_FAIL",
      "GOPT_CMD_DEPENDENCIES_FAIL",
      "GOPT_INVALID_EVENT",
      "GOPT_SCHEDULE_FAIL",
  };
  if (code < sizeof(kNames) / sizeof(kNames[0])) return kNames[code];
  return "NO_MATCHED_ERROR_CODE";
}

void errorLine(const char* source, int line, ErrorCode code) {
  fprintf(stderr, "[GOPT_ERR] %s:%d %s\n", source, line, getErrorString(code).c_str());
}

void warningLine(const char* source, int line, ErrorCode code) {
  fprintf(stdout, "[GOPT_WARN] %s:%d %s\n", source, line, getErrorString(code).c_str());
  fflush(stdout);
}

void logError(const Config& config, const char* tag, const char* op, ErrorCode code, const std::string& message) {
  if (!(config.logMask & kLogMaskError)) return;
  std::string text = cat("[GOPT_ERR] ", op, ": err = ", getErrorString(code), ", ", message, "\n");
  __android_log_write(ANDROID_LOG_ERROR, tag, text.c_str());
}

void logWarning(const Config& config, const char* tag, const std::string& message) {
  if (!(config.logMask & kLogMaskWarning)) return;
  std::string text = "[GOPT_WARN] " + message + "\n";
  __android_log_write(ANDROID_LOG_WARN, tag, text.c_str());
}

bool debugEnabled(const Config& config) { return (config.logMask & kLogMaskGoptDebug) != 0; }

void logDebug(const Config& config, const char* tag, const std::string& text) {
  if (!debugEnabled(config)) return;
  std::string line = "[GOPT_DBG] " + text + "\n";
  __android_log_write(ANDROID_LOG_INFO, tag, line.c_str());
}

void logDebugRaw(const char* tag, const std::string& text) {
  std::string line = text + "\n";
  __android_log_write(ANDROID_LOG_INFO, tag, line.c_str());
}

std::string jidText(uint32_t instanceId) {
  if (instanceId < 65536) return std::to_string(instanceId);
  // The low half comes first: 65541 is shown as 5(65541).
  return cat(instanceId & 0xFFFFu, "(", instanceId, ")");
}

std::string hex(uint64_t v) {
  // A 64-bit value needs at most 16 digits and the terminator, so 24 bytes suffice.
  char buf[24];
  snprintf(buf, sizeof(buf), "%llx", static_cast<unsigned long long>(v));
  return buf;
}

}  // namespace gopt
