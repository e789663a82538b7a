// Properties come from a test setter, else from the environment variable named after the
// property with dots replaced by underscores. Trace sections are only recorded.
#include <cutils/properties.h>
#include <cutils/trace.h>
#include <ozel_cutils_control.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

namespace {
// Answers property reads from an in-memory map, then the environment, then the caller's default,
// and appends trace begins and ends to one event list that is handed out as a copy. One mutex
// guards the map, the list and the tag mask, so calls from several threads are recorded in the
// order they get the lock. The tag mask is only stored and returned; it does not filter what is
// recorded.
std::mutex g_mutex;
// Allocated on first use and never freed, so the map also serves calls made from load-time
// constructors or exit handlers.
std::map<std::string, std::string>& props() {
  static auto* m = new std::map<std::string, std::string>();
  return *m;
}
std::vector<std::string>& events() {
  static auto* v = new std::vector<std::string>();
  return *v;
}
uint64_t g_tags = 0;

// A text of 92 or more characters is cut to 91 plus the NUL, and the cut length is returned.
int copyOut(char* value, const char* text) {
  size_t n = strlen(text);
  if (n >= PROPERTY_VALUE_MAX) n = PROPERTY_VALUE_MAX - 1;
  memcpy(value, text, n);
  value[n] = '\0';
  return static_cast<int>(n);
}
}  // namespace

extern "C" __attribute__((visibility("default"))) int property_get(const char* key, char* value,
                                                                    const char* default_value) {
  if (!value) return 0;
  if (key) {
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = props().find(key);
    // A property set to an empty text still counts as set: the result is "" and 0, not
    // default_value.
    if (it != props().end()) return copyOut(value, it->second.c_str());
    std::string env = key;
    for (char& c : env)
      if (c == '.') c = '_';
    if (const char* v = getenv(env.c_str())) return copyOut(value, v);
  }
  return copyOut(value, default_value ? default_value : "");
}

extern "C" __attribute__((visibility("default"))) uint64_t atrace_get_enabled_tags(void) {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_tags;
}

extern "C" __attribute__((visibility("default"))) void atrace_begin_body(const char* name) {
  std::lock_guard<std::mutex> lock(g_mutex);
  events().push_back(std::string("B:") + (name ? name : ""));
}

extern "C" __attribute__((visibility("default"))) void atrace_end_body(void) {
  std::lock_guard<std::mutex> lock(g_mutex);
  events().push_back("E");
}

void ozPropertySet(const char* key, const char* value) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (!key) return;
  if (value)
    props()[key] = value;
  else
    props().erase(key);
}

void ozTraceSetEnabledTags(uint64_t tags) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_tags = tags;
}

std::vector<std::string> ozTraceEvents() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return events();
}

void ozTraceClear() {
  std::lock_guard<std::mutex> lock(g_mutex);
  events().clear();
}
