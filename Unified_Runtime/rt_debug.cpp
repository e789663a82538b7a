// Logging, error names, elapsed time, call-path tracing, system tracing and fatal checks.
#include "rt_debug.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <android-base/logging.h>
#include <cutils/trace.h>

#include <set>
#include <sstream>

uint32_t g_systraceEnabled = 0;

namespace {
std::string _rtVFormat(const char* fmt, va_list args) {
  // Most lines fit a small buffer: format once there, and only measure and format again into an
  // exact allocation when they do not.
  char small[256];
  va_list first;
  va_copy(first, args);
  int n = vsnprintf(small, sizeof small, fmt, first);
  va_end(first);
  if (n < 0) return std::string();
  if (static_cast<size_t>(n) < sizeof small) return std::string(small, strnlen(small, static_cast<size_t>(n)));
  std::string out(static_cast<size_t>(n), '\0');
  va_list again;
  va_copy(again, args);
  vsnprintf(&out[0], static_cast<size_t>(n) + 1, fmt, again);
  va_end(again);
  // Up to the first NUL, as a %c of 0 would end the text.
  out.resize(strnlen(out.c_str(), out.size()));
  return out;
}
}  // namespace

std::string android_string_vformat(const char* fmt, va_list args) {
  // A line that cannot be built for want of memory is dropped: logging never fails its caller.
  try {
    return _rtVFormat(fmt, args);
  } catch (const std::bad_alloc&) {
    return std::string();
  }
}

std::string android_string_format(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  std::string out = android_string_vformat(fmt, args);
  va_end(args);
  return out;
}

void rtLogWrite(int priority, const std::string& line) {
  if (line.empty()) return;
  __android_log_write(priority, RT_LOG_TAG, line.c_str());
}

const char* rtGetErrorString(cl_int code) {
  static const char* const kStandard[] = {
      "CL_SUCCESS",
      "CL_DEVICE_NOT_FOUND",
      "CL_DEVICE_NOT_AVAILABLE",
      "CL_COMPILER_NOT_AVAILABLE",
      "CL_MEM_OBJECT_ALLOCATION_FAILURE",
      "CL_OUT_OF_RESOURCES",
      "CL_OUT_OF_HOST_MEMORY",
      "CL_PROFILING_INFO_NOT_AVAILABLE",
      "CL_MEM_COPY_OVERLAP",
      "CL_IMAGE_FORMAT_MISMATCH",
      "CL_IMAGE_FORMAT_NOT_SUPPORTED",
      "CL_BUILD_PROGRAM_FAILURE",
      "CL_MAP_FAILURE",
      "CL_MISALIGNED_SUB_BUFFER_OFFSET",
      "CL_EXEC_STATUS_ERROR_FOR_EVENTS_IN_WAIT_LIST",
      "CL_COMPILE_PROGRAM_FAILURE",
      "CL_LINKER_NOT_AVAILABLE",
      "CL_LINK_PROGRAM_FAILURE",
      "CL_DEVICE_PARTITION_FAILED",
      "CL_KERNEL_ARG_INFO_NOT_AVAILABLE",
  };
  static const char* const kInvalid[] = {
      "CL_INVALID_VALUE",
      "CL_INVALID_DEVICE_TYPE",
      nullptr,  // -32 has no name here
      "CL_INVALID_DEVICE",
      "CL_INVALID_CONTEXT",
      "CL_INVALID_QUEUE_PROPERTIES",
      "CL_INVALID_COMMAND_QUEUE",
      "CL_INVALID_HOST_PTR",
      "CL_INVALID_MEM_OBJECT",
      "CL_INVALID_IMAGE_FORMAT_DESCRIPTOR",
      "CL_INVALID_IMAGE_SIZE",
      "CL_INVALID_SAMPLER",
      "CL_INVALID_BINARY",
      "CL_INVALID_BUILD_OPTIONS",
      "CL_INVALID_PROGRAM",
      "CL_INVALID_PROGRAM_EXECUTABLE",
      "CL_INVALID_KERNEL_NAME",
      "CL_INVALID_KERNEL_DEFINITION",
      "CL_INVALID_KERNEL",
      "CL_INVALID_ARG_INDEX",
      "CL_INVALID_ARG_VALUE",
      "CL_INVALID_ARG_SIZE",
      "CL_INVALID_KERNEL_ARGS",
      "CL_INVALID_WORK_DIMENSION",
      "CL_INVALID_WORK_GROUP_SIZE",
      "CL_INVALID_WORK_ITEM_SIZE",
      "CL_INVALID_GLOBAL_OFFSET",
      "CL_INVALID_EVENT_WAIT_LIST",
      "CL_INVALID_EVENT",
      "CL_INVALID_OPERATION",
      "CL_INVALID_GL_OBJECT",
      "CL_INVALID_BUFFER_SIZE",
      "CL_INVALID_MIP_LEVEL",
      "CL_INVALID_GLOBAL_WORK_SIZE",
      "CL_INVALID_PROPERTY",
      "CL_INVALID_IMAGE_DESCRIPTOR",
      "CL_INVALID_COMPILER_OPTIONS",
      "CL_INVALID_LINKER_OPTIONS",
      "CL_INVALID_DEVICE_PARTITION_COUNT",
  };
  const char* name = nullptr;
  if (code <= 0 && code >= -19) {
    name = kStandard[-code];
  } else if (code <= -30 && code >= -68) {
    name = kInvalid[-30 - code];
  } else {
    switch (code) {
      case -500: name = "CL_INVALID_BATCH_OBJECT_ZRV"; break;
      case -501: name = "CL_INVALID_SCHEDULER_ZRV"; break;
      case -502: name = "CL_INVALID_MEM_AUTO_ALLOC_FAIL_ZRV"; break;
      case -504: name = "CL_INVALID_BATCH_GROUP_OBJECT_ZRV"; break;
      case -509: name = "CL_OUT_OF_CPOOL_RING_BUFFER_RESOURCES_ZRV"; break;
      case -510: name = "CL_OUT_OF_ARGTBL_RING_BUFFER_RESOURCES_ZRV"; break;
      case -511: name = "CL_OUT_OF_PRIVATE_RING_BUFFER_RESOURCES_ZRV"; break;
      case -540: name = "CL_INVALID_PATTERN_BINARY_ZRV"; break;
      case -701: name = "CL_INVALID_MEM_MODE_ZRV"; break;
      case -702: name = "CL_MISALIGNED_MEM_OBJECT_OFFSET_ZRV"; break;
      default: break;
    }
  }
  return name ? name : "(unknown)";
}

timeval timeNow() {
  timeval tv{};
  if (rtLogEnabled(RT_LOG_MASK_API)) gettimeofday(&tv, nullptr);
  return tv;
}

std::string formatDuration(timeval end, timeval start) {
  uint64_t us = static_cast<uint64_t>((static_cast<int64_t>(end.tv_sec) - start.tv_sec) * 1000000 +
                                      (static_cast<int64_t>(end.tv_usec) - start.tv_usec));
  float ms = static_cast<float>(static_cast<float>(us) / 1000.0);
  std::ostringstream out;
  out << ms << "ms";
  return out.str();
}

void rtReadAndroidProperty() { g_systraceEnabled = rtLogMask() & RT_LOG_MASK_SYSTRACE; }

static bool rtSystraceOn() { return g_systraceEnabled != 0 && (atrace_get_enabled_tags() & 1) != 0; }

void rtSystraceBegin(const char* name) {
  if (rtSystraceOn()) atrace_begin_body(name);
}

void rtSystraceEnd() {
  if (rtSystraceOn()) atrace_end_body();
}

// The trace state is kept per thread: the API thread and the workers trace their own call paths,
// so overlapping scopes on two threads never cut each other's path.
namespace {
struct TraceState {
  std::string funcFullPath;
  uint32_t depth = 0;
  int32_t loopMark = -1;
  std::set<std::string> seen;
};
TraceState& traceState() {
  static thread_local TraceState state;
  return state;
}
}  // namespace

LogFunc::LogFunc(const char* func, const char* file, int line) : suppressed_(0) {
  TraceState& t = traceState();
  t.funcFullPath += ",";
  if (func) t.funcFullPath += func;
  if (t.loopMark != -1 && t.seen.count(t.funcFullPath)) {
    suppressed_ = 1;
    return;
  }
  if (rtLogEnabled(RT_LOG_MASK_INFO)) {
    std::string indent(2 * static_cast<size_t>(t.depth), ' ');
    const char* fileText = file ? file : "";
    const char* slash = strrchr(fileText, '/');
    const char* base = slash ? slash + 1 : fileText;
    const char* suffix = t.loopMark != -1 ? "// repeating" : "";
    rtLogWrite(ANDROID_LOG_DEBUG,
               android_string_format("[%s] #%d %s%s  (%s:%d) %s\n", "RT_FUNC", static_cast<int>(t.depth),
                                     indent.c_str(), func ? func : "", base, line, suffix));
  }
  ++t.depth;
  if (t.loopMark != -1) t.seen.insert(t.funcFullPath);
}

LogFunc::~LogFunc() {
  TraceState& t = traceState();
  size_t comma = t.funcFullPath.rfind(',');
  if (comma == std::string::npos)
    rtFatal("Unified_Runtime/rt_debug", 66, RT_FATAL_TAG,
            "Check failed: funcFullPath.find(\",\") != string::npos ");
  t.funcFullPath.resize(comma);
  if (suppressed_) return;
  uint32_t before = t.depth;
  --t.depth;
  if (t.loopMark != -1 && static_cast<int64_t>(before) <= t.loopMark) {
    t.loopMark = -1;
    t.seen.clear();
  }
}

void rtLogFuncMarkLoop() {
  TraceState& t = traceState();
  if (t.loopMark == -1) t.loopMark = static_cast<int32_t>(t.depth);
}

std::string rtLogFuncPath() { return traceState().funcFullPath; }
uint32_t rtLogFuncDepth() { return traceState().depth; }
int32_t rtLogFuncLoopMark() { return traceState().loopMark; }

void rtFatal(const char* file, int line, const char* tag, const std::string& text) {
  {
    android::base::LogMessage msg(file, static_cast<unsigned int>(line), android::base::FATAL, tag, -1);
    msg.stream() << text;
  }
  abort();
}
