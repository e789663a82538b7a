/*
 * Ties log capture to an object's lifetime: the constructor sets the mask before capturing starts,
 * and the destructor stops capturing before clearing it. The object keeps no lines; queries read
 * the captured ones anew.
 */
#include "log_capture.h"

#include <ozel_config_control.h>

LogCapture::LogCapture(uint32_t mask) {
  ozCfgSetU32(0, mask);
  ozLogSetQuiet(true);
  ozLogCaptureStart();
}

LogCapture::~LogCapture() {
  ozLogCaptureStop();
  ozLogSetQuiet(false);
  ozCfgClear(0);
}

std::vector<OzLogLine> LogCapture::lines() const { return ozLogCaptured(); }

std::vector<std::string> LogCapture::texts() const {
  std::vector<std::string> out;
  for (const OzLogLine& l : ozLogCaptured()) out.push_back(l.text);
  return out;
}

bool LogCapture::has(const std::string& text) const { return count(text) > 0; }

bool LogCapture::contains(const std::string& part) const {
  for (const OzLogLine& l : ozLogCaptured())
    if (l.text.find(part) != std::string::npos) return true;
  return false;
}

// Compares whole texts, so a captured "x\n" does not count for "x".
size_t LogCapture::count(const std::string& text) const {
  size_t n = 0;
  for (const OzLogLine& l : ozLogCaptured())
    if (l.text == text) ++n;
  return n;
}

void LogCapture::clear() { ozLogCaptureClear(); }

std::string LogCapture::dump() const {
  std::string out;
  // The empty check comes first because back() on an empty string is undefined.
  for (const OzLogLine& l : ozLogCaptured()) out += l.tag + ": " + l.text + (l.text.empty() || l.text.back() != '\n' ? "\n" : "");
  return out;
}
