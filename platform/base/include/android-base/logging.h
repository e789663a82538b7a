// Android libbase, the fatal-message part the runtime uses.
#pragma once

#include <ostream>

namespace android {
namespace base {

enum LogSeverity { VERBOSE, DEBUG, INFO, WARNING, ERROR, FATAL_WITHOUT_ABORT, FATAL };

// Collects a streamed message; the destructor writes it and, for FATAL, aborts.
class __attribute__((visibility("default"))) LogMessage {
 public:
  LogMessage(const char* file, unsigned int line, LogSeverity severity, const char* tag, int error);
  ~LogMessage();
  LogMessage(const LogMessage&) = delete;
  LogMessage& operator=(const LogMessage&) = delete;

  std::ostream& stream();

 private:
  struct Impl;
  Impl* impl_;
};

}  // namespace base
}  // namespace android
