// Memory-backed files for debug and profiling texts. Nothing reaches the file system: a file's text
// stays in memory, and closing the file hands it to a malloc'ed buffer stored through the caller's
// char** target. A file opened without a target composes nothing.
#pragma once

#include <stdarg.h>

#include <fstream>
#include <sstream>
#include <streambuf>
#include <string>
#include <type_traits>

// The values of the standard stream open modes.
enum _rtOpenmode : int {
  RT_OPEN_APP = 1,      // close appends to the text the target already holds
  RT_OPEN_BINARY = 4,
  RT_OPEN_IN = 8,
  RT_OPEN_OUT = 16,
  RT_OPEN_TRUNC = 32,   // close releases the target's old buffer
};

inline _rtOpenmode operator|(_rtOpenmode a, _rtOpenmode b) {
  return static_cast<_rtOpenmode>(static_cast<int>(a) | static_cast<int>(b));
}

// Output file stream whose own file is never opened.
class RtOfstream : public std::ofstream {
 public:
  RtOfstream() = default;
  RtOfstream(const char* name, _rtOpenmode mode, char** target = nullptr) { open(name, mode, target); }

  void open(const char* name, _rtOpenmode mode = RT_OPEN_OUT, char** target = nullptr);
  bool is_open() const { return true; }
  void close();

  template <typename T>
  RtOfstream& operator<<(const T& value) {
    if constexpr (std::is_convertible_v<const T&, std::streambuf*>) {
      return *this << static_cast<std::streambuf*>(value);
    } else {
      if (target_) text_ << value;
      return *this;
    }
  }
  RtOfstream& operator<<(std::ostream& (*manip)(std::ostream&)) {
    if (target_) manip(text_);
    return *this;
  }
  RtOfstream& operator<<(std::ios_base& (*manip)(std::ios_base&)) {
    if (target_) manip(text_);
    return *this;
  }
  // Copying an absent or empty source copies nothing and leaves the stream good.
  RtOfstream& operator<<(std::streambuf* source);

 private:
  std::stringstream text_;
  char** target_ = nullptr;
  _rtOpenmode mode_ = RT_OPEN_OUT;
};

// Input file stream whose own file is never opened; reads come from the source text given at
// open.
class RtIfstream : public std::ifstream {
 public:
  RtIfstream() = default;
  RtIfstream(const char* name, _rtOpenmode mode, char** source = nullptr) { open(name, mode, source); }

  void open(const char* name, _rtOpenmode mode = RT_OPEN_IN, char** source = nullptr);
  // The in-memory text's buffer when a source was given, NULL otherwise.
  std::streambuf* rdbuf() const;
  void close();

 private:
  std::stringstream text_;
  char** source_ = nullptr;
  _rtOpenmode mode_ = RT_OPEN_IN;
};

// Test seam for the writers that open their files without a caller buffer (debug and profiling
// texts). The runtime installs none, so those texts are dropped; a test installs one to receive
// each text, and may put it on disk.
class RtFileSeam {
 public:
  virtual ~RtFileSeam() = default;
  // The caller buffer for the text of fileName opened with mode, or NULL to drop it.
  virtual char** target(const std::string& fileName, _rtOpenmode mode) = 0;
  // The text of fileName was handed over; true when it now lies on disk under that name.
  virtual bool persisted(const std::string& fileName) = 0;
};
// NULL removes the seam.
void rtSetFileSeam(RtFileSeam* seam);
RtFileSeam* rtGetFileSeam();

// C-style face: like fopen, fprintf and fclose.
struct _rt_file;

struct _rt_fopen_args {
  const char* file_name;
  const char* mode;
  char** target;
};

_rt_file* rtFOpenInit(_rt_fopen_args args);
// NULL only when the mode string is NULL (or the record cannot be allocated).
_rt_file* rtOpenBase(_rt_fopen_args args, const char* mode, char** target);
// The open-mode bits of a mode string, as rtOpenBase maps it; an unknown one gives in|out after
// an error line.
_rtOpenmode rtOpenModeOf(const char* mode);

std::string string_format(const char* fmt, va_list args);
// 0, or -1 when the file's stream has failed; without a target nothing is formatted.
int rtVFPrintf(_rt_file* file, const char* fmt, va_list args);
int rtFPrintf(_rt_file* file, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// Hands the text over and frees the file: 0, or -1 when the text could not be handed over.
int rtFClose(_rt_file* file);
