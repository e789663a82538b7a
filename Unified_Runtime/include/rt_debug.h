// Logging, error names, elapsed time, call-path tracing, system tracing and fatal checks.
#pragma once

#include <stdarg.h>
#include <stdint.h>
#include <sys/time.h>

#include <string>

#include <CL/cl.h>
#include <android/log.h>

#include "rt_config.h"

#define RT_LOG_TAG "ozel_runtime_s"
#define RT_FATAL_TAG "ozel_edma_s"

enum rt_log_mask : uint32_t {
  RT_LOG_MASK_ERROR = 0x1,
  RT_LOG_MASK_WARNING = 0x2,
  RT_LOG_MASK_API = 0x4,
  RT_LOG_MASK_SYSTRACE = 0x8,
  RT_LOG_MASK_INFO = 0x10,
  RT_LOG_MASK_GOPT_DEBUG = 0x40,
};

std::string android_string_format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string android_string_vformat(const char* fmt, va_list args);

const char* rtGetErrorString(cl_int code);
timeval timeNow();
std::string formatDuration(timeval end, timeval start);

// The log mask, read afresh at every log site.
inline uint32_t rtLogMask() { return cfgReadKeyU32(CFG_KEY_LOG_MASK); }
inline bool rtLogEnabled(uint32_t bit) { return (rtLogMask() & bit) != 0; }
// One line under the runtime's tag.
void rtLogWrite(int priority, const std::string& line);

// A line is built only when its mask bit is set. An expression, so it can stand in a comma
// expression (RT_FAIL) as well as alone.
#define RT_LOG_LINE(bit, prio, ...)                                      \
  (__builtin_expect(rtLogEnabled(bit), 0)                                \
       ? rtLogWrite((prio), android_string_format(__VA_ARGS__))          \
       : (void)0)

// "[RT_ERROR][<name>] text": name is the function that found the error.
#define RT_ERROR_AS(name, fmt, ...) \
  RT_LOG_LINE(RT_LOG_MASK_ERROR, ANDROID_LOG_ERROR, "[%s][%s] " fmt, "RT_ERROR", (name), ##__VA_ARGS__)
#define RT_ERROR(fmt, ...) RT_ERROR_AS(__func__, fmt, ##__VA_ARGS__)
#define RT_WARN(fmt, ...) \
  RT_LOG_LINE(RT_LOG_MASK_WARNING, ANDROID_LOG_WARN, "[%s] " fmt, "RT_WARNING", ##__VA_ARGS__)
#define RT_INFO(fmt, ...) \
  RT_LOG_LINE(RT_LOG_MASK_INFO, ANDROID_LOG_DEBUG, "[%s] " fmt, "RT_INFO", ##__VA_ARGS__)
// "[RT_INFO][<name>] text", for the information lines that name their function.
#define RT_INFO_AS(name, fmt, ...) \
  RT_LOG_LINE(RT_LOG_MASK_INFO, ANDROID_LOG_DEBUG, "[%s][%s] " fmt, "RT_INFO", (name), ##__VA_ARGS__)
#define RT_THREAD(fmt, ...) \
  RT_LOG_LINE(RT_LOG_MASK_INFO, ANDROID_LOG_DEBUG, "[%s] " fmt, "RT_THREAD", ##__VA_ARGS__)
#define RT_API_LINE(fmt, ...) \
  RT_LOG_LINE(RT_LOG_MASK_API, ANDROID_LOG_INFO, "[%s] " fmt, "RT_API", ##__VA_ARGS__)

// Logs an error line and yields the code, so a check and its line read as one statement:
//   if (!ok) return RT_FAIL(CL_INVALID_VALUE, "bad size %zu\n", size);
#define RT_FAIL_AS(name, code, fmt, ...) (RT_ERROR_AS(name, fmt, ##__VA_ARGS__), (code))
#define RT_FAIL(code, fmt, ...) RT_FAIL_AS(__func__, code, fmt, ##__VA_ARGS__)

// System-trace switch: log mask AND 8, cached once at start-up.
extern uint32_t g_systraceEnabled;
void rtReadAndroidProperty();
void rtSystraceBegin(const char* name);
void rtSystraceEnd();

// A system-trace section for one scope; both ends test the switch and the enabled tags.
class RtSystraceScope {
 public:
  explicit RtSystraceScope(const char* name) { rtSystraceBegin(name); }
  ~RtSystraceScope() { rtSystraceEnd(); }
  RtSystraceScope(const RtSystraceScope&) = delete;
  RtSystraceScope& operator=(const RtSystraceScope&) = delete;
};

// Call-path tracing: one object per traced scope.
class LogFunc {
 public:
  LogFunc(const char* func, const char* file, int line);
  ~LogFunc();
  LogFunc(const LogFunc&) = delete;
  LogFunc& operator=(const LogFunc&) = delete;

 private:
  uint8_t suppressed_;
};
#define RT_LOG_FUNC() LogFunc _rt_log_func_scope(__func__, __FILE__, __LINE__)
#define RT_LOG_FUNC_AS(name) LogFunc _rt_log_func_scope((name), __FILE__, __LINE__)

// Marks the current depth as a loop's, when no loop is marked: call it before a LogFunc inside
// the loop body.
void rtLogFuncMarkLoop();
// Test access to the process-wide trace state.
std::string rtLogFuncPath();
uint32_t rtLogFuncDepth();
int32_t rtLogFuncLoopMark();

// Fatal checks: one line under "ozel_edma_s" (or libbase's default tag), then abort.
[[noreturn]] void rtFatal(const char* file, int line, const char* tag, const std::string& text);
#define RT_CHECK_AT(expr, file, line, tag) \
  do {                                     \
    if (__builtin_expect(!(expr), 0))      \
      rtFatal((file), (line), (tag), "Check failed: " #expr " "); \
  } while (0)
#define RT_CHECK(expr) RT_CHECK_AT(expr, __FILE__, __LINE__, RT_FATAL_TAG)
#define RT_CHECK_NOTNULL_AT(expr, file, line, tag)                                                \
  do {                                                                                            \
    if (__builtin_expect((expr) == nullptr, 0))                                                   \
      rtFatal((file), (line), (tag),                                                              \
              "Check failed: (" #expr ") != nullptr ((" #expr ")=(null), nullptr=(null)) ");      \
  } while (0)
#define RT_CHECK_NOTNULL(expr) RT_CHECK_NOTNULL_AT(expr, __FILE__, __LINE__, RT_FATAL_TAG)
