// Shared compiler helpers. The OpenCL C compiler binding and its build operations join this
// file; until then it holds what the CI build needs of them.
#include "oz_compiler.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

#include "rt_config.h"
#include "rt_debug.h"
#include "rt_file.h"

char* trimSpaceAndQuote(char* text) {
  if (!text) return text;
  size_t len = strlen(text);
  size_t b = 0;
  while (b < len && isspace(static_cast<unsigned char>(text[b]))) ++b;
  while (len > b && isspace(static_cast<unsigned char>(text[len - 1]))) --len;
  if (len - b >= 2 && text[b] == '"' && text[len - 1] == '"') {
    ++b;
    --len;
  }
  memmove(text, text + b, len - b);
  text[len - b] = '\0';
  return text;
}

std::vector<std::string> ozSplitBuildOptions(const char* text) {
  std::vector<std::string> args;
  std::string cur;
  auto blank = [](char c) { return isspace(static_cast<unsigned char>(c)) != 0; };
  auto push = [&]() {
    std::vector<char> buf(cur.begin(), cur.end());
    buf.push_back('\0');
    trimSpaceAndQuote(buf.data());
    if (buf[0]) args.emplace_back(buf.data());
    cur.clear();
  };
  char prev = ' ';
  bool curDash = false;  // the current argument started with '-'
  bool curHasText = false;
  for (const char* p = text ? text : ""; *p; prev = *p++) {
    const char c = *p;
    if (!blank(c) && blank(prev) && curHasText && (c == '-' || curDash)) push(), curHasText = false;
    if (!blank(c) && !curHasText) {
      curHasText = true;
      curDash = c == '-';
    }
    cur += c;
  }
  push();
  return args;
}

void ozPrintShaderSrc(const char* text, const char* ext) {
  static std::mutex counterMutex;
  static std::map<std::string, int> counters;
  int n;
  {
    std::lock_guard<std::mutex> lock(counterMutex);
    n = counters[ext ? ext : ""]++;
  }
  char path[512];
  const char* folder = cfgReadKeyStr(CFG_KEY_DUMP_DIR);
  if (snprintf(path, sizeof path, "%s/clsrc%d.%s", folder ? folder : "", n, ext ? ext : "") < 0) {
    RT_ERROR("snprintf fail \n");
    return;
  }
  _rt_file* file = rtFOpenInit({path, "wb", nullptr});
  if (!file) {
    RT_ERROR("rtFOpen failed! \n File Path : %s\n", path);
    return;
  }
  rtFPrintf(file, "%s", text ? text : "");
  rtFClose(file);
}

const char* ozGetErrorString(uint32_t code) {
  switch (code) {
    case OZ_OK: return "OZ_OK";
    case OZ_ERROR: return "OZ_ERROR";
    case OZ_FILE_OPEN_ERROR: return "OZ_FILE_OPEN_ERROR";
    case OZ_FILE_CLOSE_ERROR: return "OZ_FILE_CLOSE_ERROR";
    case OZ_FILE_READ_ERROR: return "OZ_FILE_READ_ERROR";
    case OZ_FILE_WRITE_ERROR: return "OZ_FILE_WRITE_ERROR";
    case OZ_FILE_PRINTF_ERROR: return "OZ_FILE_PRINTF_ERROR";
    case OZ_FILE_END: return "OZ_FILE_END";
    case OZ_DEVMEM_RESERVE_ERROR: return "OZ_DEVMEM_RESERVE_ERROR";
    case OZ_DEVMEM_NOT_ENOUGH: return "OZ_DEVMEM_NOT_ENOUGH";
    case OZ_COMPILER_BUILD_ERROR: return "OZ_COMPILER_BUILD_ERROR";
    case OZ_COMPILER_LOAD_ERROR: return "OZ_COMPILER_LOAD_ERROR";
    case OZ_COMPILER_UNLOAD_ERROR: return "OZ_COMPILER_UNLOAD_ERROR";
    case OZ_COMPILER_INVALID_OPTIONS: return "OZ_COMPILER_INVALID_OPTIONS";
    case OZ_COMPILER_INVALID_PARAM: return "OZ_COMPILER_INVALID_PARAM";
    case OZ_COMPILER_OUT_OF_MEMORY: return "OZ_COMPILER_OUT_OF_MEMORY";
    case OZ_UNDEF: return "OZ_UNDEF";
    default: return "(Unknown error code)";
  }
}

// No compiler context is made yet, so there is nothing to release.
cl_int ozUnloadCompiler(uint32_t /*unused*/) { return 0; }
