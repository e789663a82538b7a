// printf into a std::string, for the engine stand-in's call record and error texts.
#pragma once

#include <stdarg.h>
#include <stdio.h>

#include <string>

namespace ozdev {

inline std::string format(const char* f, ...) __attribute__((format(printf, 1, 2)));
inline std::string format(const char* f, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, f);
  vsnprintf(buf, sizeof buf, f, ap);
  va_end(ap);
  return buf;
}

}  // namespace ozdev
