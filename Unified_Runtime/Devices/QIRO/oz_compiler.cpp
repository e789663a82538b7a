// The OpenCL C compiler library binding and the builds over it, built-in kernels, the helpers
// shared with the CI build and the back end's error names.
#include "oz_compiler.h"

#include <pthread.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "oz_lazy_lib.h"
#include "oz_workgroup.h"
#include "rt_config.h"
#include "rt_debug.h"
#include "rt_file.h"
#include "rt_os.h"

// Works in place: outer blanks go first, then one pair of double quotes. Blanks inside the quotes
// stay, so ` "a b" ` becomes `a b`. A null text comes straight back.
char* trimSpaceAndQuote(char* text) {
  if (!text) return text;
  size_t len = strlen(text);
  size_t b = 0;
  while (b < len && isspace(static_cast<unsigned char>(text[b]))) ++b;
  while (len > b && isspace(static_cast<unsigned char>(text[len - 1]))) --len;
  // The length test keeps a lone quote character, which is both first and last, from being
  // stripped twice; it stays as it is.
  if (len - b >= 2 && text[b] == '"' && text[len - 1] == '"') {
    ++b;
    --len;
  }
  // Source and target overlap when the start moved, hence memmove. The NUL is not part of the
  // moved bytes and is written afterwards.
  memmove(text, text + b, len - b);
  text[len - b] = '\0';
  return text;
}

// Not every blank separates arguments. A new one starts at a word that begins with '-', or at the
// first word after an argument that itself began with '-'. So `-I my dir -g` gives `-I`, `my dir`
// and `-g`: the value keeps its inner blank because `my` has no leading dash.
std::vector<std::string> ozSplitBuildOptions(const char* text) {
  std::vector<std::string> args;
  std::string cur;
  auto blank = [](char c) { return isspace(static_cast<unsigned char>(c)) != 0; };
  // Trimming needs a writable, NUL-terminated buffer, so the text is copied first. An argument
  // that is empty after trimming is dropped, which is why null or blank input gives an empty
  // vector.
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
    // Tests the state of the argument collected so far, so it must run before the next block sets
    // curDash for the word that starts here.
    if (!blank(c) && blank(prev) && curHasText && (c == '-' || curDash)) push(), curHasText = false;
    if (!blank(c) && !curHasText) {
      curHasText = true;
      curDash = c == '-';
    }
    cur += c;
  }
  // The loop pushes an argument when the next one begins, so the last one is still pending here.
  push();
  return args;
}

// Numbers its files per extension within the process: the first two "cl" dumps are clsrc0.cl and
// clsrc1.cl, while the first "cli" dump is clsrc0.cli.
void ozPrintShaderSrc(const char* text, const char* ext) {
  static std::mutex counterMutex;
  static std::map<std::string, int> counters;
  int n;
  {
    // The lock covers just the counter. Threads can then write at the same time, as each holds a
    // different number for its extension.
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
  // The text goes through "%s" because kernel source may itself contain percent signs, which would
  // otherwise be read as format directives.
  rtFPrintf(file, "%s", text ? text : "");
  rtFClose(file);
}

// ---- Error names --------------------------------------------------------------------------------

const char* ozGetErrorString(uint32_t code) {
  // Returns string literals, so the caller must not free them. An unlisted code still gives a
  // printable text, never null.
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

// ---- Library binding ----------------------------------------------------------------------------

namespace {

// Each value is a slot in g_qkEntries. A new entry point has to go before QK_ENTRY_COUNT, which
// sizes that array.
enum QkEntry : size_t {
  QK_FREE_COMP_CONTEXT,
  QK_FREE_COMPILE_OUT_LIST,
  QK_COMPILE_BITCODE,
  QK_COMPILE,
  QK_GET_COMPILE_OUT,
  QK_GET_COMPILE_OUT_INFO,
  QK_CREATE_WRITE_STREAM,
  QK_SERIALIZE_COMPILE_OUT_LIST,
  QK_FLUSH_WRITE_STREAM,
  QK_FREE_READ_WRITE_STREAM,
  QK_GET_FUNC_OUT_INFO,
  QK_GET_ARG_OUT_INFO,
  QK_GET_TY_SIZE,
  QK_NEW_COMPILE_OUT_LIST,
  QK_SET_COMPILE_OUT,
  QK_PARSE_OPTION_AND_INITIALIZE,
  QK_GET_COMP_CONTEXT_INFO,
  QK_CREATE_READ_STREAM,
  QK_FREE_MSG,
  QK_ENTRY_COUNT,
};

std::atomic<void*> g_qkEntries[QK_ENTRY_COUNT];
OzLazyLib g_qkLib("libozel_clc_cl_compiler.so", g_qkEntries, QK_ENTRY_COUNT);

// The macro takes both the function type and the symbol name from fn, so fn must be spelled
// exactly as the library exports it. The entry must be the slot for that same function, or a
// cached pointer of another type would be called.
#define QK_CALL(fn, entry, ...) ozLazyCall<decltype(fn)>(g_qkLib, entry, #fn, __VA_ARGS__)

// The compiler context, made on first use. The compiler mutex guards its creation and release
// and the busy count; builds read the pointer while they count as busy, so it cannot go away.
std::atomic<CompContext*> g_compContext{nullptr};
// A default mutex is not recursive. BusyScope and ozLoadCompiler each take and release it in turn,
// so neither may be used by code that already holds it.
pthread_mutex_t g_compilerMutex = PTHREAD_MUTEX_INITIALIZER;
uint32_t g_busy = 0;

// Counts one build, compile or link in progress for its scope.
class BusyScope {
 public:
  BusyScope() { change(1); }
  ~BusyScope() { change(-1); }
  // A copy would run the destructor a second time and take the busy count down twice for one
  // build.
  BusyScope(const BusyScope&) = delete;
  BusyScope& operator=(const BusyScope&) = delete;

 private:
  static void change(int delta) {
    RT_MUTEX_LOCK(&g_compilerMutex);
    // Adding -1 to the unsigned count wraps round to a subtraction: 1 + 0xFFFFFFFF is 0.
    g_busy += delta;
    RT_MUTEX_UNLOCK(&g_compilerMutex);
  }
};

}  // namespace

extern "C" {

// This wrapper and those below define the library's names in the runtime itself. They have to go
// through QK_CALL, since a plain call by name from inside would just call the wrapper again.
void qkFreeCompContext(CompContext* ctx) { QK_CALL(qkFreeCompContext, QK_FREE_COMP_CONTEXT, ctx); }

void qkFreeCompileOutList(qkCompileOutList* list) {
  QK_CALL(qkFreeCompileOutList, QK_FREE_COMPILE_OUT_LIST, list);
}

int qkCompileBitcode(CompContext* ctx, const void* bitcode, size_t size, uint32_t arg_count,
                     const char* const* args, qkCompileOutList** out) {
  return QK_CALL(qkCompileBitcode, QK_COMPILE_BITCODE, ctx, bitcode, size, arg_count, args, out);
}

int qkCompile(CompContext* ctx, const char* source, uint32_t arg_count, const char* const* args,
              uint32_t header_count, const char* const* headers, qkCompileOutList** out) {
  return QK_CALL(qkCompile, QK_COMPILE, ctx, source, arg_count, args, header_count, headers, out);
}

qkCompileOut* qkGetCompileOut(const qkCompileOutList* list, uint32_t index) {
  return QK_CALL(qkGetCompileOut, QK_GET_COMPILE_OUT, list, index);
}

int qkGetCompileOutInfo(void* info, const qkCompileOut* out) {
  return QK_CALL(qkGetCompileOutInfo, QK_GET_COMPILE_OUT_INFO, info, out);
}

qkStream* qkCreateWriteStream(qkAllocFunc alloc) {
  return QK_CALL(qkCreateWriteStream, QK_CREATE_WRITE_STREAM, alloc);
}

int qkSerializeCompileOutList(qkStream* stream, CompContext* ctx, qkCompileOutList* list,
                              char** msg) {
  return QK_CALL(qkSerializeCompileOutList, QK_SERIALIZE_COMPILE_OUT_LIST, stream, ctx, list, msg);
}

void* qkFlushWriteStream(qkStream* stream, uint32_t* size) {
  return QK_CALL(qkFlushWriteStream, QK_FLUSH_WRITE_STREAM, stream, size);
}

void qkFreeReadWriteStream(qkStream* stream) {
  QK_CALL(qkFreeReadWriteStream, QK_FREE_READ_WRITE_STREAM, stream);
}

int qkGetFuncOutInfo(void* info, const void* functions, uint32_t index) {
  return QK_CALL(qkGetFuncOutInfo, QK_GET_FUNC_OUT_INFO, info, functions, index);
}

int qkGetArgOutInfo(void* info, const void* arguments, uint32_t index) {
  return QK_CALL(qkGetArgOutInfo, QK_GET_ARG_OUT_INFO, info, arguments, index);
}

int32_t qkGetTySize(uint64_t mask) { return QK_CALL(qkGetTySize, QK_GET_TY_SIZE, mask); }

qkCompileOutList* qkNewCompileOutList(uint32_t count) {
  return QK_CALL(qkNewCompileOutList, QK_NEW_COMPILE_OUT_LIST, count);
}

int qkSetCompileOut(qkCompileOutList* list, uint32_t index, qkCompileOut* out) {
  return QK_CALL(qkSetCompileOut, QK_SET_COMPILE_OUT, list, index, out);
}

}  // extern "C"

// The acquire load pairs with the release store in ozLoadCompiler, so a thread that sees the
// pointer also sees the finished context. It gives null before the first load and after an unload.
CompContext* ozCompilerContext() { return g_compContext.load(std::memory_order_acquire); }
OzLazyLib& ozCompilerLibrary() { return g_qkLib; }

// Checks the pointer without the lock, then again under it, so one context is made however many
// threads arrive together. A failure is not remembered: the next call tries again.
cl_int ozLoadCompiler() {
  if (g_compContext.load(std::memory_order_acquire)) return CL_SUCCESS;
  RT_MUTEX_LOCK(&g_compilerMutex);
  // Another thread may have made the context while this one waited for the mutex; without this
  // second look a second context would replace the first.
  if (g_compContext.load(std::memory_order_relaxed)) {
    RT_MUTEX_UNLOCK(&g_compilerMutex);
    return CL_SUCCESS;
  }
  CompContext* ctx = nullptr;
  const int made = QK_CALL(qkParseOptionAndInitializeCompiler, QK_PARSE_OPTION_AND_INITIALIZE, &ctx);
  if (made == 1) {
    g_compContext.store(ctx, std::memory_order_release);
    RT_MUTEX_UNLOCK(&g_compilerMutex);
    return CL_SUCCESS;
  }
  // The first three pointers in the block are the output, message and error texts. They are logged
  // before ctx is freed, since they may belong to it.
  uint8_t info[QK_CONTEXT_INFO_SIZE] = {};
  QK_CALL(qkGetCompContextInfo, QK_GET_COMP_CONTEXT_INFO, static_cast<void*>(info),
          static_cast<const CompContext*>(ctx));
  const char* texts[3];
  memcpy(texts, info, sizeof texts);
  RT_ERROR_AS("ozLoadCompiler", "-> Fail to initialize compiler!\n");
  if (texts[0]) RT_ERROR_AS("ozLoadCompiler", "-> outStr: %s\n", texts[0]);
  if (texts[1]) RT_ERROR_AS("ozLoadCompiler", "-> msgStr: %s\n", texts[1]);
  if (texts[2]) RT_ERROR_AS("ozLoadCompiler", "-> errStr: %s\n", texts[2]);
  if (ctx) qkFreeCompContext(ctx);
  // Comes after the last library call on this path, because the library may be closed here and the
  // calls above run its code.
  ozLazyLibCloseIfUnused(g_qkLib);
  RT_MUTEX_UNLOCK(&g_compilerMutex);
  return CL_COMPILER_NOT_AVAILABLE;
}

// Returns CL_SUCCESS even when builds are in progress and the context stays, so success does not
// tell the caller that the compiler is gone.
cl_int ozUnloadCompiler(uint32_t unused) {
  (void)unused;
  if (!g_compContext.load(std::memory_order_acquire)) return CL_SUCCESS;
  RT_MUTEX_LOCK(&g_compilerMutex);
  CompContext* ctx = g_compContext.load(std::memory_order_relaxed);
  // Builds raise the busy count before they load the compiler or read the context, so a count of
  // zero under the mutex means no build is using this pointer.
  if (ctx && g_busy == 0) {
    qkFreeCompContext(ctx);
    // A later build makes a fresh context rather than using the freed one.
    g_compContext.store(nullptr, std::memory_order_release);
  }
  RT_MUTEX_UNLOCK(&g_compilerMutex);
  return CL_SUCCESS;
}

// ---- Builds -------------------------------------------------------------------------------------

namespace {

// Reads a field of a raw information block through memcpy, which avoids alignment and aliasing
// trouble. The offset is not checked, so off plus the size of T must lie within the block.
template <typename T>
T rd(const uint8_t* info, size_t off) {
  T v;
  memcpy(&v, info + off, sizeof v);
  return v;
}

// The text must not be null; callers pass "" in its place. The copy includes the NUL, and the
// result is null when memory runs out.
char* copyText(const char* text) {
  const size_t n = strlen(text);
  char* p = static_cast<char*>(rtMemAlloc(n + 1));
  if (p) memcpy(p, text, n + 1);
  return p;
}

// The old log is freed first, so it must be null or heap memory, and text must not point into it.
// When the copy fails, the log is left null.
void setResultLog(oz_build_result* result, const char* text) {
  free(result->log);
  result->log = copyText(text);
  if (!result->log) RT_ERROR("Failed to allocate memory for error message!\n");
}

// "<prefix> <options>": NULL when out of memory.
char* joinOptions(const char* prefix, const char** options) {
  const char* p = prefix ? prefix : "";
  // Only the first string behind options is used. With no prefix and no options the joined text is
  // a single space, which splits into no arguments.
  const char* o = options && *options ? *options : "";
  // The two extra bytes are the space and the NUL: "-a" and "-b" need 2 + 1 + 2 + 1 = 6.
  const size_t n = strlen(p) + 1 + strlen(o) + 1;
  char* text = static_cast<char*>(rtMemAlloc(n));
  if (text) snprintf(text, n, "%s %s", p, o);
  return text;
}

// "\n[Err] : ..\n[Msg] : ..\n[Out] : ..\n" from the compile-output information; an empty
// message of a successful compile reads as the given success text.
char* composeLog(const uint8_t* info, bool compiled, const char* success) {
  const char* err = rd<const char*>(info, 0);
  const char* msg = rd<const char*>(info, 8);
  const char* out = rd<const char*>(info, 16);
  if (compiled && (!msg || !*msg)) msg = success;
  const char* fmt = "\n[Err] : %s\n[Msg] : %s\n[Out] : %s\n";
  // The format's own length already counts its three "%s" marks, so this is a slight overestimate
  // and the log is not cut short.
  const size_t cap = strlen(fmt) + (err ? strlen(err) : 0) + (msg ? strlen(msg) : 0) +
                     (out ? strlen(out) : 0) + 1;
  char* log = static_cast<char*>(rtMemAlloc(cap));
  if (log) snprintf(log, cap, fmt, err ? err : "", msg ? msg : "", out ? out : "");
  return log;
}

// Serializes the list into bytes allocated with rtMemAlloc.
uint32_t serializeList(qkCompileOutList* list, void** bytes, uint32_t* size) {
  // Passing rtMemAlloc to the stream makes the flushed bytes ordinary runtime memory, which the
  // callers later release with free.
  qkStream* ws = qkCreateWriteStream(rtMemAlloc);
  char* msg = nullptr;
  uint32_t ret = OZ_OK;
  // Here zero means failure, unlike the compile calls, where nothing but 1 counts as success.
  if (!ws || !qkSerializeCompileOutList(ws, ozCompilerContext(), list, &msg)) {
    ret = 0x10306;  // serializing the compile output failed
  } else {
    uint32_t n = 0;
    void* out = qkFlushWriteStream(ws, &n);
    if (!out) {
      ret = 0x10306;
    } else {
      *bytes = out;
      *size = n;
    }
  }
  if (msg) QK_CALL(qkFreeMsg, QK_FREE_MSG, msg);
  if (ws) qkFreeReadWriteStream(ws);
  return ret;
}

// One compiler record for one function of a compile output.
uint32_t makeKernel(const void* functions, uint32_t index, _oz_kernel** out) {
  uint8_t fn[QK_FUNC_INFO_SIZE] = {};
  qkGetFuncOutInfo(fn, functions, index);
  // Zeroed memory matters: a record abandoned halfway has null pointers and a zero count for
  // whatever was not filled in. It is handed out through *out at once, so that the caller can free
  // it after a later failure.
  _oz_kernel* k = static_cast<_oz_kernel*>(calloc(1, sizeof(_oz_kernel)));
  if (!k) return OZ_COMPILER_OUT_OF_MEMORY;
  *out = k;
  const char* name = rd<const char*>(fn, 0);
  k->name = copyText(name ? name : "");
  if (!k->name) return OZ_COMPILER_OUT_OF_MEMORY;
  // This length counts the NUL while the argument name lengths below do not: a kernel named "add"
  // gets 4, an argument named "add" gets 3.
  k->name_len = strlen(k->name) + 1;
  for (int d = 0; d < 3; ++d) {
    // The three sizes are 32-bit values at offsets 24, 28 and 32. A negative one becomes 0, since
    // a plain conversion of -1 would give 2^64 - 1.
    const int32_t wg = rd<int32_t>(fn, 24 + 4 * d);
    k->compile_wg_size[d] = wg < 0 ? 0 : static_cast<uint64_t>(wg);
  }
  k->wg_size = static_cast<uint64_t>(ozMaxWorkgroupSize());
  k->pref_wg_multiple = static_cast<uint64_t>(ozMaxWorkgroupSize());
  const uint32_t argc = rd<uint32_t>(fn, 8);
  const void* args = rd<const void*>(fn, 16);
  if (!argc) return OZ_OK;
  // calloc leaves every name entry null, so a failure partway through the loop leaves no wild
  // pointers among the arg_count entries.
  k->arg_names = static_cast<char**>(calloc(argc, sizeof(char*)));
  k->arg_type_names = static_cast<char**>(calloc(argc, sizeof(char*)));
  // The count goes in only with the name arrays, which free their entries by it.
  if (!k->arg_names || !k->arg_type_names) return OZ_COMPILER_OUT_OF_MEMORY;
  k->arg_count = argc;
  k->arg_name_lens = static_cast<uint64_t*>(calloc(argc, sizeof(uint64_t)));
  k->arg_type_name_lens = static_cast<uint64_t*>(calloc(argc, sizeof(uint64_t)));
  k->arg_types = static_cast<uint64_t*>(calloc(argc, sizeof(uint64_t)));
  k->co_arg_sizes = static_cast<uint64_t*>(calloc(argc, sizeof(uint64_t)));
  k->arg_sizes = static_cast<uint64_t*>(calloc(argc, sizeof(uint64_t)));
  k->arg_values = static_cast<uint32_t*>(calloc(argc, sizeof(uint32_t)));
  if (!k->arg_name_lens || !k->arg_type_name_lens || !k->arg_types || !k->co_arg_sizes ||
      !k->arg_sizes || !k->arg_values)
    return OZ_COMPILER_OUT_OF_MEMORY;
  for (uint32_t i = 0; i < argc; ++i) {
    uint8_t arg[QK_ARG_INFO_SIZE] = {};
    qkGetArgOutInfo(arg, args, i);
    const char* argName = rd<const char*>(arg, 0);
    const char* typeName = rd<const char*>(arg, 8);
    k->arg_names[i] = copyText(argName ? argName : "");
    k->arg_type_names[i] = copyText(typeName ? typeName : "");
    if (!k->arg_names[i] || !k->arg_type_names[i]) return OZ_COMPILER_OUT_OF_MEMORY;
    k->arg_name_lens[i] = strlen(k->arg_names[i]);
    k->arg_type_name_lens[i] = strlen(k->arg_type_names[i]);
    const uint64_t mask = rd<uint64_t>(arg, 16);
    ozTranslateArgType(mask, &k->arg_types[i]);
    // All three bits 0x200, 0x400 and 0x800 must be set; a mask of 0x600 has two of them and is
    // not taken as a struct.
    const bool isStruct = (mask & 0xE00) == 0xE00;
    // A struct's size comes from the argument information, other sizes from the library by type
    // mask. 64 bits hold both the full unsigned range and a negative answer, which the next line
    // turns into 0.
    const int64_t size = isStruct ? int64_t(rd<uint32_t>(arg, 24)) : int64_t(qkGetTySize(mask));
    k->co_arg_sizes[i] = size > 0 ? static_cast<uint64_t>(size) : 0;
    // Needs arg_types[i] and co_arg_sizes[i], so it has to follow both the type translation and
    // the size step.
    ozTranslateArgSize(k->co_arg_sizes[i], k->arg_types[i], &k->arg_sizes[i]);
    if (isStruct) k->arg_values[i] = rd<uint32_t>(arg, 28);
  }
  return OZ_OK;
}

// Appends one compiler record per function of the output.
uint32_t makeKernels(const qkCompileOut* co, std::vector<_oz_kernel*>& kernels) {
  uint8_t info[QK_COMPILE_OUT_INFO_SIZE] = {};
  qkGetCompileOutInfo(info, co);
  const void* functions = rd<const void*>(info, 32);
  // With no function table the count is taken as 0, and the output simply adds no records.
  const uint32_t count = functions ? rd<uint32_t>(info, 24) : 0;
  for (uint32_t f = 0; f < count; ++f) {
    _oz_kernel* k = nullptr;
    const uint32_t ret = makeKernel(functions, f, &k);
    // The record is stored before the result is checked, so a half-built one reaches the caller's
    // list and is freed with the others.
    if (k) kernels.push_back(k);
    if (ret != OZ_OK) return ret;
  }
  return OZ_OK;
}

// kernel_mem_free comes before free because the record holds the pointers to its own memory.
// Clearing the list makes a second call do nothing, which the callers rely on.
void freeKernelList(std::vector<_oz_kernel*>& kernels) {
  for (_oz_kernel* k : kernels) {
    k->kernel_mem_free();
    free(k);
  }
  kernels.clear();
}

// Hands the records to the result as an array; frees them when the array cannot be made.
uint32_t storeKernels(std::vector<_oz_kernel*>& kernels, oz_build_result* result) {
  // An output without functions counts as success and leaves the result's kernel fields as they
  // were.
  if (kernels.empty()) return OZ_OK;
  auto** array = static_cast<_oz_kernel**>(calloc(kernels.size(), sizeof(_oz_kernel*)));
  if (!array) {
    freeKernelList(kernels);
    return OZ_COMPILER_OUT_OF_MEMORY;
  }
  for (size_t i = 0; i < kernels.size(); ++i) array[i] = kernels[i];
  result->kernels = array;
  result->kernel_count = static_cast<uint32_t>(kernels.size());
  // The result owns the records now. Without this, the caller's freeKernelList would free records
  // that the result still points to.
  kernels.clear();
  return OZ_OK;
}

// Compiles the SPIR bitcode when there is some, else the source; 1 on success. A failure is
// logged under fn.
int runCompile(const void* spir, size_t spir_size, const char* source, const std::vector<const char*>& argv,
               uint32_t header_count, const char** headers, qkCompileOutList** list, const char* fn) {
  // The context must already be loaded, and the caller must hold a BusyScope until the compile
  // returns. Headers play no part in the bitcode path.
  CompContext* ctx = ozCompilerContext();
  const uint32_t argc = static_cast<uint32_t>(argv.size());
  int compiled;
  if (spir) {
    compiled = qkCompileBitcode(ctx, spir, spir_size, argc, argv.data(), list);
  } else {
    if (rtCfgU32(CFG_KEY_DUMP_KERNEL_SOURCE)) ozPrintShaderSrc(source, "cl");
    compiled = qkCompile(ctx, source, argc, argv.data(), header_count, headers, list);
  }
  if (compiled != 1) RT_ERROR_AS(fn, "-> Fail to compile!\n");
  return compiled;
}

}  // namespace

// The status starts as CL_BUILD_ERROR and turns to success at the very end, so each early return
// reports a failed build. The log is filled in for failed compiles too, to carry the compiler's
// messages.
uint32_t ozBuildCL(const char* prefix, const char* source, const char** options, const void* spir,
                   size_t spir_size, oz_build_result* result) {
  if (!result) return OZ_COMPILER_INVALID_PARAM;
  // Must come before ozLoadCompiler: otherwise an unload on another thread could free the context
  // between loading and use.
  BusyScope busy;
  result->status = CL_BUILD_ERROR;
  if (ozLoadCompiler() != CL_SUCCESS) {
    setResultLog(result, "Failed to load compiler when building program!");
    return OZ_COMPILER_LOAD_ERROR;
  }
  RT_INFO("Cl_compiler with dlopen\n");
  if (!spir && !source) return RT_FAIL(OZ_COMPILER_INVALID_PARAM, "No source to build!\n");
  char* joined = joinOptions(prefix, options);
  if (!joined) return OZ_COMPILER_BUILD_ERROR;
  const std::vector<std::string> args = ozSplitBuildOptions(joined);
  free(joined);
  // argv holds pointers into the strings of args, so args must stay alive and unchanged until the
  // compile is over.
  std::vector<const char*> argv;
  for (const std::string& a : args) argv.push_back(a.c_str());

  qkCompileOutList* list = nullptr;
  const int compiled = runCompile(spir, spir_size, source, argv, 0, nullptr, &list, __func__);
  uint32_t ret = compiled == 1 ? OZ_OK : OZ_COMPILER_BUILD_ERROR;
  // The output belongs to list, so makeKernels has to read it before the list is freed below.
  const qkCompileOut* co = qkGetCompileOut(list, 0);
  uint8_t info[QK_COMPILE_OUT_INFO_SIZE] = {};
  qkGetCompileOutInfo(info, co);
  if (rtCfgU32(CFG_KEY_DUMP_COMPILE_INFO)) ozPrintShaderSrc(rd<const char*>(info, 16), "cli");
  free(result->log);
  result->log = composeLog(info, compiled == 1, "Built success");
  // A compile error keeps its own code; running out of memory for the log is reported only when
  // the compile itself worked.
  if (!result->log && ret == OZ_OK) ret = OZ_COMPILER_OUT_OF_MEMORY;

  if (ret == OZ_OK) ret = serializeList(list, &result->program_binary, &result->program_binary_size);
  std::vector<_oz_kernel*> kernels;
  if (ret == OZ_OK) ret = makeKernels(co, kernels);
  if (ret == OZ_OK) ret = storeKernels(kernels, result);
  // After storeKernels the list is already empty. This call matters when makeKernels stopped early
  // and left records behind.
  freeKernelList(kernels);
  qkFreeCompileOutList(list);
  // Any failure also drops the binary, so a failed build does not leave one without its kernels.
  // program_binary must therefore be null or heap memory on entry.
  if (ret != OZ_OK) {
    free(result->program_binary);
    result->program_binary = nullptr;
    result->program_binary_size = 0;
    return ret;
  }
  result->status = CL_BUILD_SUCCESS;
  return OZ_OK;
}

uint32_t ozCompileCL(const char* prefix, const char* source, const char** options,
                     uint32_t header_count, const char** headers, const void* spir,
                     size_t spir_size, void** binary, uint32_t* binary_size, char** log,
                     size_t* log_length) {
  BusyScope busy;
  // Takes ownership of text. The old *log is freed, so it must be null or heap memory on entry.
  // The length leaves out the NUL.
  auto setLog = [log, log_length](char* text) {
    if (log) {
      free(*log);
      *log = text;
    } else {
      free(text);
    }
    if (log_length) *log_length = text ? strlen(text) : 0;
  };
  if (ozLoadCompiler() != CL_SUCCESS) {
    setLog(copyText("Failed to load compiler when compiling program!"));
    return OZ_COMPILER_LOAD_ERROR;
  }
  RT_INFO("Cl_compiler with dlopen\n");
  if (!spir && !source) return RT_FAIL(OZ_COMPILER_INVALID_PARAM, "No source to compile!\n");
  char* joined = joinOptions(prefix, options);
  if (!joined) return OZ_COMPILER_OUT_OF_MEMORY;
  // Cut at blanks and newlines only; the re-entrant form, as builds may run on several threads.
  std::vector<const char*> argv;
  // strtok_r cuts joined by writing NULs into it, and argv points at the pieces.
  char* save = nullptr;
  for (char* t = strtok_r(joined, " \n", &save); t; t = strtok_r(nullptr, " \n", &save))
    argv.push_back(t);

  qkCompileOutList* list = nullptr;
  const int compiled =
      runCompile(spir, spir_size, source, argv, headers ? header_count : 0, headers, &list, __func__);
  // Has to wait until the compile is over, because the arguments are pieces of this buffer.
  free(joined);
  uint32_t ret = compiled == 1 ? OZ_OK : OZ_COMPILER_BUILD_ERROR;
  uint8_t info[QK_COMPILE_OUT_INFO_SIZE] = {};
  qkGetCompileOutInfo(info, qkGetCompileOut(list, 0));
  if (rtCfgU32(CFG_KEY_DUMP_COMPILE_INFO)) ozPrintShaderSrc(rd<const char*>(info, 16), "cli");
  char* text = composeLog(info, compiled == 1, "Compiled success");
  if (!text && ret == OZ_OK) ret = OZ_COMPILER_OUT_OF_MEMORY;
  setLog(text);
  if (ret == OZ_OK) {
    void* bytes = nullptr;
    uint32_t size = 0;
    ret = serializeList(list, &bytes, &size);
    // The bytes go to the caller only when both output pointers are given; otherwise they are
    // freed. After a failed serialization bytes is still null and free does nothing.
    if (ret == OZ_OK && binary && binary_size) {
      *binary = bytes;
      *binary_size = size;
    } else {
      free(bytes);
    }
  }
  qkFreeCompileOutList(list);
  return ret;
}

// Reads each binary back into an output list, gathers the outputs in one list and makes kernel
// records from it. The result receives kernels, a log and a status, but no program binary. A count
// of 0 links to an empty success.
uint32_t ozLinkCL(uint32_t count, void* const* binaries, const uint32_t* sizes, const char* options,
                  oz_build_result* result) {
  (void)options;
  if (!result) return OZ_COMPILER_INVALID_PARAM;
  BusyScope busy;
  result->status = CL_BUILD_ERROR;
  if (ozLoadCompiler() != CL_SUCCESS) {
    setResultLog(result, "Failed to load compiler when linking program!");
    return OZ_COMPILER_LOAD_ERROR;
  }
  if (count && (!binaries || !sizes)) return OZ_COMPILER_INVALID_PARAM;
  CompContext* ctx = ozCompilerContext();
  // Each input's list keeps owning its outputs; the gathered list only borrows them.
  std::vector<qkCompileOutList*> inputs;
  std::vector<qkCompileOut*> outputs;
  uint32_t ret = OZ_OK;
  for (uint32_t i = 0; ret == OZ_OK && i < count; ++i) {
    qkStream* stream =
        QK_CALL(qkCreateReadStream, QK_CREATE_READ_STREAM, static_cast<const void*>(binaries[i]),
                sizes[i]);
    // The list starts empty and is filled by qkSerializeCompileOutList, the same call that writes
    // lists; here it is given a read stream.
    qkCompileOutList* list = qkNewCompileOutList(0);
    // Stored at once, so the list is freed at the end even if reading its input fails.
    if (list) inputs.push_back(list);
    char* msg = nullptr;
    if (!stream || !list) {
      ret = OZ_COMPILER_OUT_OF_MEMORY;
    } else if (!qkSerializeCompileOutList(stream, ctx, list, &msg)) {
      RT_ERROR("-> [ozLinkCL] Error: %s\n", msg ? msg : "");
      ret = 0x10307;  // reading a link input failed
    } else {
      // A list answers NULL past its last output.
      for (uint32_t j = 0; qkCompileOut* co = qkGetCompileOut(list, j); ++j) outputs.push_back(co);
    }
    if (msg) QK_CALL(qkFreeMsg, QK_FREE_MSG, msg);
    if (stream) qkFreeReadWriteStream(stream);
  }
  qkCompileOutList* all = nullptr;
  if (ret == OZ_OK) {
    all = qkNewCompileOutList(static_cast<uint32_t>(outputs.size()));
    if (!all) ret = OZ_COMPILER_OUT_OF_MEMORY;
    for (size_t i = 0; all && i < outputs.size(); ++i)
      qkSetCompileOut(all, static_cast<uint32_t>(i), outputs[i]);
  }
  std::vector<_oz_kernel*> kernels;
  for (size_t i = 0; ret == OZ_OK && i < outputs.size(); ++i)
    ret = makeKernels(qkGetCompileOut(all, static_cast<uint32_t>(i)), kernels);
  // One line per kernel with its argument count right-aligned in ten columns. It must be built
  // before storeKernels, which empties the list on success.
  std::string log;
  for (const _oz_kernel* k : kernels)
    log += android_string_format("%s: %10d\n", k->name, static_cast<int>(k->arg_count));
  if (ret == OZ_OK) ret = storeKernels(kernels, result);
  freeKernelList(kernels);
  // Empties the slots before the gathered list is freed. The outputs belong to the input lists,
  // and freeing them through both would be a double free.
  for (size_t i = 0; all && i < outputs.size(); ++i)
    qkSetCompileOut(all, static_cast<uint32_t>(i), nullptr);
  qkFreeCompileOutList(all);
  for (qkCompileOutList* list : inputs) qkFreeCompileOutList(list);
  // On failure the log stays as it was on entry, and the status remains CL_BUILD_ERROR.
  if (ret != OZ_OK) return ret;
  setResultLog(result, log.c_str());
  result->status = CL_BUILD_SUCCESS;
  return OZ_OK;
}

// ---- Built-in kernels ---------------------------------------------------------------------------

uint32_t ozGetBuiltInKernelType(const char* name) {
  // Returns 0 for every name, which ozPrepareBuiltInProgram reads as an unknown kernel.
  RT_ERROR("Not support built in type for kernel function name(%s)!\n", name ? name : "(null)");
  return 0;
}

// Succeeds when no names are asked for; any real request ends in an error, with the status left at
// CL_BUILD_ERROR. The kernels pointer is overwritten without being freed, so an earlier array must
// be released beforehand.
uint32_t ozPrepareBuiltInProgram(const char** names, uint32_t count, oz_build_result* result) {
  if (!result) return OZ_COMPILER_INVALID_PARAM;
  result->status = CL_BUILD_ERROR;
  result->kernel_count = 0;
  result->kernels = nullptr;
  setResultLog(result, "\n[Err] : \n[Msg] : \n[Out] : \n");
  if (!count || !names) {
    result->status = CL_BUILD_SUCCESS;
    return OZ_OK;
  }
  auto** kernels = static_cast<_oz_kernel**>(calloc(count, sizeof(_oz_kernel*)));
  if (kernels) kernels[0] = static_cast<_oz_kernel*>(calloc(1, sizeof(_oz_kernel)));
  if (!kernels || !kernels[0]) {
    free(kernels);
    RT_ERROR("Out of memory, create kernel_build_info fail(%s)!\n",
             ozGetErrorString(OZ_COMPILER_OUT_OF_MEMORY));
    return OZ_COMPILER_OUT_OF_MEMORY;
  }
  uint32_t ret = OZ_OK;
  // Looking at the first name is enough to reject the request, since no name has a type.
  if (ozGetBuiltInKernelType(names[0]) == 0) {
    RT_ERROR("Unknown built in type!");
    ret = OZ_COMPILER_INVALID_PARAM;
  }
  // No built-in kernel exists, so no record is ever completed.
  ozFreeKernels(kernels, count);
  return ret;
}

// The length leaves out the NUL: it reports 0, yet ozGetSupportedBuiltInKernelString needs a
// buffer of at least 1 byte.
cl_int ozGetSupportedBuiltInKernelStringLen(size_t* length) {
  if (length) *length = 0;
  return CL_SUCCESS;
}

cl_int ozGetSupportedBuiltInKernelString(size_t size, char* text) {
  // A null text succeeds whatever the size, as there is nothing to write.
  if (!text) return CL_SUCCESS;
  // The empty text still needs its NUL.
  if (size < 1) return CL_INVALID_VALUE;
  text[0] = '\0';
  return CL_SUCCESS;
}
