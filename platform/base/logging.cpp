// Writes "<file>:<line> <text>" under the message's tag through liblog, then aborts for FATAL.
#include <android-base/logging.h>
#include <android/log.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>

namespace android {
namespace base {

// Holds a message's origin and its streamed text on the heap from construction until the
// destructor, where all the output happens. A temporary LogMessage therefore logs at the end of
// its full expression.
struct LogMessage::Impl {
  std::string file;
  unsigned int line;
  LogSeverity severity;
  std::string tag;
  int error;
  std::ostringstream text;
};

namespace {
int toPriority(LogSeverity s) {
  switch (s) {
    case VERBOSE: return ANDROID_LOG_VERBOSE;
    case DEBUG: return ANDROID_LOG_DEBUG;
    case INFO: return ANDROID_LOG_INFO;
    case WARNING: return ANDROID_LOG_WARN;
    case ERROR: return ANDROID_LOG_ERROR;
    // FATAL_WITHOUT_ABORT and FATAL both land here; they part only in the destructor, which aborts
    // for FATAL alone.
    default: return ANDROID_LOG_FATAL;
  }
}
}  // namespace

LogMessage::LogMessage(const char* file, unsigned int line, LogSeverity severity, const char* tag,
                       int error)
    : impl_(new Impl{file ? file : "", line, severity, tag ? tag : "", error, {}}) {
  // libbase's default tag is the program's name.
  if (impl_->tag.empty()) impl_->tag = program_invocation_short_name;
}

LogMessage::~LogMessage() {
  std::string msg = impl_->file + ":" + std::to_string(impl_->line) + " " + impl_->text.str();
  if (impl_->error > 0) msg += std::string(": ") + strerror(impl_->error);
  msg += "\n";
  __android_log_write(toPriority(impl_->severity), impl_->tag.c_str(), msg.c_str());
  // Read before the delete, because the severity lives in impl_ and is still needed once that is
  // gone.
  bool fatal = impl_->severity == FATAL;
  delete impl_;
  if (fatal) abort();
}

std::ostream& LogMessage::stream() { return impl_->text; }

}  // namespace base
}  // namespace android
