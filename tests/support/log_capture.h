// Captures the log lines written while it lives, and sets the log mask for the test.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include <ozel_log_control.h>

#include "rt_debug.h"

class LogCapture {
 public:
  // mask: the log mask (configuration key 0) while the capture lives.
  explicit LogCapture(uint32_t mask = 0x1F);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<OzLogLine> lines() const;
  // The texts of the lines under the runtime's tag, in order.
  std::vector<std::string> texts() const;
  // True when some line's text equals the given text exactly.
  bool has(const std::string& text) const;
  // True when some line's text contains the given part.
  bool contains(const std::string& part) const;
  size_t count(const std::string& text) const;
  void clear();
  // All captured texts, one per line, for failure messages.
  std::string dump() const;
};
