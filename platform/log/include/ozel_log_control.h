// Test control surface of the liblog stand-in: capture the written lines in memory.
#pragma once

#include <string>
#include <vector>

struct OzLogLine {
  int priority;
  std::string tag;
  std::string text;
};

#define OZLOG_EXPORT __attribute__((visibility("default")))

OZLOG_EXPORT void ozLogCaptureStart();
OZLOG_EXPORT void ozLogCaptureStop();
// The lines written since the capture started (also while it still runs).
OZLOG_EXPORT std::vector<OzLogLine> ozLogCaptured();
OZLOG_EXPORT void ozLogCaptureClear();
// While true, captured lines are not also written to the file or standard error.
OZLOG_EXPORT void ozLogSetQuiet(bool quiet);
