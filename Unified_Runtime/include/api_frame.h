// The exported-call frame. Every exported function is one line naming its entry-line argument
// format, its runtime function and its arguments:
//
//   RT_API_EXPORT cl_int CL_API_CALL clFinish(cl_command_queue q) { RT_API_CALL(rtFinish, "%p", q); }
//
// The frame writes the entry line, holds the API mutex around the runtime call, writes the
// elapsed and error lines and reports lock failures (-720, -721). The result class follows from
// the runtime function: cl_int; an object with errcode_ret (the last cl_int* argument); or a
// pointer. The entry-line format is checked against the argument types at compile time.
#pragma once

#include <errno.h>
#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include <array>
#include <atomic>
#include <new>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include <CL/cl.h>
#include <CL/cl_ext_zrv.h>

#include "rt_debug.h"
#include "rt_global.h"
#include "rt_handle.h"

#define RT_API_EXPORT extern "C" __attribute__((visibility("default")))

// ---- The API mutex ------------------------------------------------------------------------
// How many times this thread holds the API mutex. Initial-exec: the frame reads it on every call.
extern __thread uint32_t t_rtApiHoldDepth __attribute__((tls_model("initial-exec")));
// The failure paths, with their lines; they return the code.
int rtApiLockFailed(const char* name, int line, int rc);
int rtApiUnlockFailed(const char* name, int line, int rc);
// Lock and unlock with the frame's failure lines (name: the exported function, line: its site).
// A missing mutex (start-up failed) is a lock failure. 0 on success.
inline int rtApiLock(const char* name, int line) {
  pthread_mutex_t* m = pRtGbl ? pRtGbl->mutex : nullptr;
  const int rc = m ? pthread_mutex_lock(m) : EINVAL;
  if (__builtin_expect(rc != 0, 0)) return rtApiLockFailed(name, line, rc);
  ++t_rtApiHoldDepth;
  return 0;
}
inline int rtApiUnlock(const char* name, int line) {
  pthread_mutex_t* m = pRtGbl ? pRtGbl->mutex : nullptr;
  const int rc = m ? pthread_mutex_unlock(m) : EINVAL;
  if (__builtin_expect(rc != 0, 0)) return rtApiUnlockFailed(name, line, rc);
  if (t_rtApiHoldDepth > 0) --t_rtApiHoldDepth;
  return 0;
}
// How many times this thread holds the API mutex.
uint32_t rtApiHoldDepth();
// Releases every hold this thread has on the API mutex, for a blocking wait that other
// exported calls must be able to pass; returns the depth to hand back to rtApiMutexReacquire.
uint32_t rtApiMutexReleaseForWait();
void rtApiMutexReacquire(uint32_t depth);

class RtApiWaitRelease {
 public:
  RtApiWaitRelease() : depth_(rtApiMutexReleaseForWait()) {}
  ~RtApiWaitRelease() { rtApiMutexReacquire(depth_); }
  RtApiWaitRelease(const RtApiWaitRelease&) = delete;
  RtApiWaitRelease& operator=(const RtApiWaitRelease&) = delete;

 private:
  uint32_t depth_;
};

// Non-zero while a worker thread's final context release has left the pools and ring buffers for
// an application thread to stop; the next exported call does it.
extern std::atomic<uint32_t> g_rtDeferredWork;
void rtRunDeferredWork();

// The handle type of an API object; 0 for NULL or an unregistered handle. For the functions that
// choose their runtime function by the object's kind.
template <typename ApiObj>
inline _hdl_obj_type_ rtApiHandleType(ApiObj obj) {
  return obj ? rtGetHandleType(rtHandleOf(obj)) : HDL_TYPE_NONE;
}

namespace rt_api {

// ---- Entry-line formats, checked at compile time ---------------------------------------------
enum class Kind { Int32, Int64, Pointer, String };

template <typename T>
constexpr Kind kindOf() {
  using U = std::remove_cv_t<T>;
  if constexpr (std::is_pointer_v<U> &&
                (std::is_same_v<std::remove_cv_t<std::remove_pointer_t<U>>, char>))
    return Kind::String;
  else if constexpr (std::is_pointer_v<U> || std::is_null_pointer_v<U>)
    return Kind::Pointer;
  else if constexpr (std::is_enum_v<U>)
    return sizeof(U) == 8 ? Kind::Int64 : Kind::Int32;
  else {
    static_assert(std::is_integral_v<U>, "entry-line arguments are integers or pointers");
    static_assert(sizeof(U) == 4 || sizeof(U) == 8, "entry-line integers are 32 or 64 bits");
    return sizeof(U) == 8 ? Kind::Int64 : Kind::Int32;
  }
}

// The conversion at each '%' of an argument format, as the kind it accepts.
struct Spec {
  bool ok;
  Kind kind;
  bool str;  // "%s"
};

constexpr size_t specCount(const char* f) {
  size_t n = 0;
  for (size_t i = 0; f[i]; ++i)
    if (f[i] == '%') ++n;
  return n;
}

constexpr Spec specAt(const char* f, size_t index) {
  size_t n = 0;
  for (size_t i = 0; f[i]; ++i) {
    if (f[i] != '%') continue;
    if (n++ != index) continue;
    const char* c = f + i + 1;
    if (c[0] == 'p') return {true, Kind::Pointer, false};
    if (c[0] == 's') return {true, Kind::String, true};
    if (c[0] == 'd' || c[0] == 'u' || c[0] == 'x') return {true, Kind::Int32, false};
    if ((c[0] == 'z' && c[1] == 'u') || (c[0] == 'l' && c[1] == 'x')) return {true, Kind::Int64, false};
    return {false, Kind::Int32, false};
  }
  return {false, Kind::Int32, false};
}

template <typename... A>
constexpr bool formatMatches(const char* f) {
  constexpr std::array<Kind, sizeof...(A)> kinds{kindOf<A>()...};
  if (specCount(f) != kinds.size()) return false;
  for (size_t i = 0; i < kinds.size(); ++i) {
    Spec s = specAt(f, i);
    if (!s.ok) return false;
    // A text may also be shown by its address.
    bool fits = s.kind == kinds[i] || (s.kind == Kind::Pointer && kinds[i] == Kind::String);
    if (!fits) return false;
  }
  return true;
}

// One argument as the entry line prints it: pointers as const void*, a "%s" text that may be
// NULL as "(null)".
template <bool Str, typename T>
inline auto shown(T v) {
  using U = std::remove_cv_t<T>;
  if constexpr (Str)
    return v ? static_cast<const char*>(v) : "(null)";
  else if constexpr (std::is_pointer_v<U>)
    return (const void*)v;
  else if constexpr (std::is_null_pointer_v<U>)
    return static_cast<const void*>(nullptr);
  else if constexpr (std::is_enum_v<U>)
    return static_cast<std::underlying_type_t<U>>(v);
  else
    return v;
}

template <typename Fmt, typename... A, size_t... I>
inline void entryLine(const char* name, std::index_sequence<I...>, A... a) {
  rtLogWrite(ANDROID_LOG_INFO,
             android_string_format(Fmt::entry(), "RT_API", name, shown<specAt(Fmt::args(), I).str>(a)...));
}

template <typename Fmt, typename... A>
inline void logEntry(const char* name, A... a) {
  if (__builtin_expect(rtLogEnabled(RT_LOG_MASK_API), 0))
    entryLine<Fmt>(name, std::index_sequence_for<A...>{}, a...);
}

// The entry line when the mask read for the call has bit 2.
template <typename Fmt, typename... A>
inline void logEntryWith(uint32_t mask, const char* name, A... a) {
  if (__builtin_expect((mask & RT_LOG_MASK_API) != 0, 0))
    entryLine<Fmt>(name, std::index_sequence_for<A...>{}, a...);
}

// ---- Result classes --------------------------------------------------------------------------
template <typename... A>
constexpr size_t lastErrcodeIndex() {
  constexpr std::array<bool, sizeof...(A) + 1> is{std::is_same_v<A, cl_int*>..., false};
  size_t found = sizeof...(A);
  for (size_t i = 0; i < sizeof...(A); ++i)
    if (is[i]) found = i;
  return found;
}

enum class Result { Int, Object, Pointer };

template <typename R, typename... A>
constexpr Result resultOf() {
  if constexpr (std::is_same_v<R, cl_int>)
    return Result::Int;
  else {
    static_assert(std::is_pointer_v<R>, "exported functions return cl_int, an object or a pointer");
    return lastErrcodeIndex<A...>() < sizeof...(A) ? Result::Object : Result::Pointer;
  }
}

template <size_t N, typename... A>
inline cl_int* errcodeOf(A... a) {
  if constexpr (N < sizeof...(A))
    return std::get<N>(std::tuple<A...>(a...));
  else
    return nullptr;
}

void logElapsed(const char* name, timeval t0);
// Inside a catch block: logs the exception in flight and gives the code it becomes.
cl_int logException(const char* name);
void logError(const char* name, cl_int code);
void logLockFail(const char* name);
void logUnlockFail(const char* name);

struct NoTrace {
  static constexpr bool traced = false;
};
struct Traced {
  static constexpr bool traced = true;
};

// A system-trace section "[OZEL RT] <name>" around the runtime call, for the functions that have one.
class TraceSection {
 public:
  TraceSection(bool on, const char* name);
  ~TraceSection();
  TraceSection(const TraceSection&) = delete;
  TraceSection& operator=(const TraceSection&) = delete;

 private:
  bool on_;
};

// The frame around one runtime call.
template <typename Fmt, typename Trace, typename Fn, typename... A>
inline auto call(const char* name, int line, Fn&& fn, A... a) {
  static_assert(formatMatches<A...>(Fmt::args()), "entry-line format does not match the arguments");
  using R = decltype(fn(a...));
  constexpr Result kind = resultOf<R, A...>();
  cl_int* errcode = errcodeOf<lastErrcodeIndex<A...>()>(a...);
  (void)errcode;

  // The mask is read once for the frame's own lines (entry, start time, elapsed): nothing is
  // formatted or timed for lines that will not be written.
  const uint32_t mask = rtLogMask();
  logEntryWith<Fmt>(mask, name, a...);
  if (rtApiLock(name, line) != 0) {
    logLockFail(name);
    if constexpr (kind == Result::Int) {
      return static_cast<R>(CL_MUTEX_LOCK_FAIL);
    } else {
      if constexpr (kind == Result::Object)
        if (errcode) *errcode = CL_MUTEX_LOCK_FAIL;
      return static_cast<R>(nullptr);
    }
  }
  if (__builtin_expect(g_rtDeferredWork.load(std::memory_order_acquire) != 0, 0)) rtRunDeferredWork();
  const bool api_lines = __builtin_expect((mask & RT_LOG_MASK_API) != 0, 0);
  timeval t0 = {};
  if (api_lines) t0 = timeNow();
  R result;
  // No C++ exception leaves an exported function: one that escapes the runtime function becomes
  // its failure (-6 for an allocation, -5 otherwise), with the API mutex still given back.
  try {
    if constexpr (Trace::traced) {
      TraceSection section(true, name);
      result = fn(a...);
    } else {
      result = fn(a...);
    }
  } catch (...) {
    const cl_int code = logException(name);
    if constexpr (kind == Result::Int) {
      result = code;
    } else {
      if constexpr (kind == Result::Object)
        if (errcode) *errcode = code;
      result = static_cast<R>(nullptr);
    }
  }
  if (api_lines) logElapsed(name, t0);
  if constexpr (kind == Result::Int) {
    if (result != CL_SUCCESS) logError(name, result);
  } else if constexpr (kind == Result::Object) {
    if (errcode && *errcode != CL_SUCCESS) logError(name, *errcode);
  }
  if (rtApiUnlock(name, line) != 0) {
    logUnlockFail(name);
    if constexpr (kind == Result::Int) {
      return static_cast<R>(CL_MUTEX_UNLOCK_FAIL);
    } else if constexpr (kind == Result::Object) {
      if (errcode) *errcode = CL_MUTEX_UNLOCK_FAIL;
    }
  }
  return result;
}

// A check made before the frame (no entry line, no mutex); a non-zero code is the call's report.
template <typename Fmt, typename Trace, typename Check, typename Fn, typename... A>
inline auto checkedCall(const char* name, int line, Check&& check, Fn&& fn, A... a) {
  using R = decltype(fn(a...));
  constexpr Result kind = resultOf<R, A...>();
  cl_int code = check();
  if (code != CL_SUCCESS) {
    if constexpr (kind == Result::Int) {
      return static_cast<R>(code);
    } else {
      if constexpr (kind == Result::Object) {
        cl_int* errcode = errcodeOf<lastErrcodeIndex<A...>()>(a...);
        if (errcode) *errcode = code;
      }
      return static_cast<R>(nullptr);
    }
  }
  return call<Fmt, Trace>(name, line, std::forward<Fn>(fn), a...);
}

// The entry line alone: no mutex and no runtime call.
template <typename Fmt, typename R, typename... A>
inline R entryOnly(const char* name, R result, A... a) {
  static_assert(formatMatches<A...>(Fmt::args()), "entry-line format does not match the arguments");
  logEntry<Fmt>(name, a...);
  return result;
}

}  // namespace rt_api

// The entry-line format as compile-time text, in a local type the frame is instantiated with.
#define RT_API_FMT_(fmt)                                                   \
  struct RtApiFmt_ {                                                       \
    static constexpr const char* args() { return fmt; }                    \
    static constexpr const char* entry() { return "[%s] %s(" fmt ")\n"; }  \
  }

// The frame around fn(args...).
#define RT_API_CALL(fn, fmt, ...) \
  RT_API_FMT_(fmt);               \
  return ::rt_api::call<RtApiFmt_, ::rt_api::NoTrace>(__func__, __LINE__, fn, ##__VA_ARGS__)
// The same inside a system-trace section "[OZEL RT] <name>".
#define RT_API_CALL_TRACED(fn, fmt, ...) \
  RT_API_FMT_(fmt);                      \
  return ::rt_api::call<RtApiFmt_, ::rt_api::Traced>(__func__, __LINE__, fn, ##__VA_ARGS__)
// check() before the frame: a non-zero code is reported at once, without entry line or mutex.
#define RT_API_CALL_CHECKED(check, fn, fmt, ...) \
  RT_API_FMT_(fmt);                              \
  return ::rt_api::checkedCall<RtApiFmt_, ::rt_api::NoTrace>(__func__, __LINE__, check, fn, ##__VA_ARGS__)
// The entry line only, then result.
#define RT_API_ENTRY_ONLY(result, fmt, ...) \
  RT_API_FMT_(fmt);                         \
  return ::rt_api::entryOnly<RtApiFmt_>(__func__, result, ##__VA_ARGS__)
