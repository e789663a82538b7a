// The engine stand-in's recorded calls as texts, oldest first.
#pragma once

#include <string>
#include <vector>

#include <ozel_engine_control.h>

inline std::vector<std::string> ozEngineCallTexts() {
  std::vector<std::string> out;
  for (const OzEngineCall& c : ozEngineCalls()) out.push_back(c.text());
  return out;
}
