// Memory-backed file layer: stream classes and the C-style face over in-memory text.
#include "rt_file.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <new>

#include "rt_debug.h"

struct _rt_file {
  std::stringstream text;
  char** target;
  _rtOpenmode mode;
};

namespace {
// The text is always read back at close, so the in-memory stream is opened for both directions
// whatever the caller asked for.
std::ios_base::openmode streamMode(_rtOpenmode mode) {
  std::ios_base::openmode m = std::ios_base::in | std::ios_base::out;
  if (mode & RT_OPEN_APP) m |= std::ios_base::app;
  if (mode & RT_OPEN_BINARY) m |= std::ios_base::binary;
  if (mode & RT_OPEN_TRUNC) m |= std::ios_base::trunc;
  return m;
}

// Every hand-over buffer comes from this one realloc call; kept out of the optimizer's sight so a
// NULL start is not turned into a malloc (tests make this call fail).
#if defined(__clang__)
__attribute__((noinline))
#else
__attribute__((noipa))
#endif
char* resizeBuffer(char* old, size_t size) {
  return static_cast<char*>(realloc(old, size));
}

void emptyStream(std::stringstream& text) {
  text.clear();
  text.str(std::string());
}

// Hands the text to the target (nothing without one). 0, or -1 when the text could not be read
// back or the buffer could not be allocated; the target then keeps what it held.
int handOver(std::stringstream& text, char** target, _rtOpenmode mode, const char* who,
             const char* allocFailText) {
  if (!target) return 0;

  text.seekg(0, std::ios_base::end);
  const std::streamoff end = text.tellg();
  if (end < 0) {
    // A failed stream cannot say what it holds; its text is dropped.
    emptyStream(text);
    return -1;
  }
  text.seekg(0, std::ios_base::beg);
  const uint64_t size = static_cast<uint64_t>(end);

  char* old = *target;
  uint64_t offset = 0;
  char* buffer = nullptr;
  if (mode & RT_OPEN_APP) {
    offset = old ? strlen(old) : 0;
    if (size < SIZE_MAX - 1 - offset) buffer = resizeBuffer(old, offset + size + 1);
  } else if (size < SIZE_MAX - 1) {
    buffer = resizeBuffer(nullptr, size + 1);
  }
  if (!buffer) {
    RT_ERROR_AS(who, "%s", allocFailText);
    return -1;
  }
  // Released only once the new buffer exists, so a failed allocation leaves the target usable.
  if (!(mode & RT_OPEN_APP) && (mode & RT_OPEN_TRUNC)) free(old);

  text.read(buffer + offset, static_cast<std::streamsize>(size));
  const uint64_t got = static_cast<uint64_t>(text.gcount());
  const int rc = got == size ? 0 : -1;
  buffer[offset + got] = '\0';
  *target = buffer;
  emptyStream(text);
  return rc;
}
}  // namespace

namespace {
std::atomic<RtFileSeam*> g_fileSeam{nullptr};
}  // namespace

void rtSetFileSeam(RtFileSeam* seam) { g_fileSeam.store(seam); }
RtFileSeam* rtGetFileSeam() { return g_fileSeam.load(); }

void RtOfstream::open(const char* /*name*/, _rtOpenmode mode, char** target) {
  text_ = std::stringstream(streamMode(mode));
  mode_ = mode;
  target_ = target;
}

void RtOfstream::close() { handOver(text_, target_, mode_, "close", "Error realloc memory!!\n"); }

RtOfstream& RtOfstream::operator<<(std::streambuf* source) {
  if (target_ && source && source->sgetc() != std::char_traits<char>::eof()) text_ << source;
  return *this;
}

void RtIfstream::open(const char* /*name*/, _rtOpenmode mode, char** source) {
  text_ = std::stringstream(streamMode(mode));
  if (source && *source) text_.str(*source);
  // Reads through the stream itself come from the in-memory text, never from a file.
  std::ios::rdbuf(text_.rdbuf());
  source_ = source;
  mode_ = mode;
}

std::streambuf* RtIfstream::rdbuf() const { return source_ ? text_.rdbuf() : nullptr; }

void RtIfstream::close() {
  emptyStream(text_);
  std::ifstream::clear();
}

_rtOpenmode rtOpenModeOf(const char* mode) {
  static const struct {
    const char* text;
    int bits;
  } kModes[] = {
      {"r", RT_OPEN_IN | RT_OPEN_OUT},
      {"w", RT_OPEN_IN | RT_OPEN_OUT},
      {"r+", RT_OPEN_IN | RT_OPEN_OUT},
      {"a", RT_OPEN_IN | RT_OPEN_OUT | RT_OPEN_APP},
      {"a+", RT_OPEN_IN | RT_OPEN_OUT | RT_OPEN_APP},
      {"rb", RT_OPEN_IN | RT_OPEN_OUT | RT_OPEN_BINARY},
      {"wb", RT_OPEN_IN | RT_OPEN_OUT | RT_OPEN_BINARY},
      {"r+b", RT_OPEN_IN | RT_OPEN_OUT | RT_OPEN_BINARY},
      {"ab", RT_OPEN_IN | RT_OPEN_OUT | RT_OPEN_BINARY | RT_OPEN_APP},
      {"a+b", RT_OPEN_IN | RT_OPEN_OUT | RT_OPEN_BINARY | RT_OPEN_APP},
      {"w+", RT_OPEN_IN | RT_OPEN_OUT | RT_OPEN_TRUNC},
      {"w+b", RT_OPEN_IN | RT_OPEN_OUT | RT_OPEN_BINARY | RT_OPEN_TRUNC},
  };
  if (!mode) return RT_OPEN_IN | RT_OPEN_OUT;
  for (const auto& m : kModes)
    if (strcmp(mode, m.text) == 0) return static_cast<_rtOpenmode>(m.bits);
  RT_ERROR_AS("rtOpenBase", "Invalid open mode for rtFOpen");
  return RT_OPEN_IN | RT_OPEN_OUT;
}

_rt_file* rtOpenBase(_rt_fopen_args /*args*/, const char* mode, char** target) {
  if (!mode) return nullptr;
  const _rtOpenmode bits = rtOpenModeOf(mode);
  _rt_file* file = new (std::nothrow) _rt_file{std::stringstream(streamMode(bits)), target, bits};
  if (!file) RT_ERROR("file record allocation failed\n");
  return file;
}

_rt_file* rtFOpenInit(_rt_fopen_args args) { return rtOpenBase(args, args.mode, args.target); }

std::string string_format(const char* fmt, va_list args) { return android_string_vformat(fmt, args); }

int rtVFPrintf(_rt_file* file, const char* fmt, va_list args) {
  if (!file) return RT_FAIL(-1, "file is NULL\n");
  if (!file->target) return 0;
  if (!fmt) return RT_FAIL(-1, "format is NULL\n");
  file->text << string_format(fmt, args);
  return file->text.fail() ? -1 : 0;
}

int rtFPrintf(_rt_file* file, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  int rc = rtVFPrintf(file, fmt, args);
  va_end(args);
  return rc;
}

int rtFClose(_rt_file* file) {
  if (!file) return RT_FAIL(-1, "file is NULL\n");
  int rc = handOver(file->text, file->target, file->mode, "rtFClose", "Failed to realloc memory!!\n");
  delete file;
  return rc;
}
