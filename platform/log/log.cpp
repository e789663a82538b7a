// Writes each line as "<P>/<tag>: <text>" to the file named by OZEL_LOG (appended), else to
// standard error. P is V, D, I, W, E or F for priorities 2 to 7.
#include <android/log.h>
#include <ozel_log_control.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

std::mutex g_mutex;
std::atomic<bool> g_capturing{false};
bool g_quiet = false;
std::vector<OzLogLine>* g_lines = nullptr;
FILE* g_file = nullptr;
std::string* g_filePath = nullptr;

char priorityLetter(int prio) {
  static const char kLetters[] = "??VDIWEF";
  return (prio >= 0 && prio <= 7) ? kLetters[prio] : '?';
}

// The file follows OZEL_LOG as it is at each write, so a process may point it elsewhere.
FILE* sink() {
  const char* env = getenv("OZEL_LOG");
  std::string path = env ? env : "";
  if (!g_filePath) g_filePath = new std::string();
  if (path != *g_filePath) {
    if (g_file) fclose(g_file);
    g_file = nullptr;
    *g_filePath = path;
    if (!path.empty()) {
      g_file = fopen(path.c_str(), "a");
      if (!g_file) fprintf(stderr, "liblog: cannot open OZEL_LOG file %s, writing to stderr\n", path.c_str());
    }
  }
  return g_file ? g_file : stderr;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int __android_log_write(int prio, const char* tag,
                                                                           const char* text) {
  if (!tag) tag = "";
  if (!text) text = "";
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_capturing.load(std::memory_order_relaxed)) {
    if (!g_lines) g_lines = new std::vector<OzLogLine>();
    g_lines->push_back({prio, tag, text});
    if (g_quiet) return 1;
  }
  FILE* out = sink();
  fprintf(out, "%c/%s: %s", priorityLetter(prio), tag, text);
  fflush(out);
  return 1;
}

void ozLogCaptureStart() {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (!g_lines) g_lines = new std::vector<OzLogLine>();
  g_lines->clear();
  g_capturing = true;
}

void ozLogCaptureStop() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_capturing = false;
}

std::vector<OzLogLine> ozLogCaptured() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_lines ? *g_lines : std::vector<OzLogLine>();
}

void ozLogCaptureClear() {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_lines) g_lines->clear();
}

void ozLogSetQuiet(bool quiet) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_quiet = quiet;
}
