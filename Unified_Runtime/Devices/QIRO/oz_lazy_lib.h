// A maker's library opened on first use, with its entry points looked up by name and cached.
// Callers that may run on any thread read the handle and the entries without the mutex, so both
// are atomics; opening, looking up and closing take the mutex and check again.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <mutex>
#include <type_traits>

struct OzLazyLib {
  constexpr OzLazyLib(const char* file, std::atomic<void*>* entries, size_t entry_count)
      : file(file), entries(entries), entry_count(entry_count), handle(nullptr), users(0) {}

  const char* file;
  std::atomic<void*>* entries;  // one per function, NULL until resolved
  size_t entry_count;
  std::mutex mutex;             // guards opening, lookups, closing and the users count
  std::atomic<void*> handle;
  uint32_t users;               // calls in progress
};

void ozLazyLibAddUser(OzLazyLib& lib, int delta);
// The entry, opening the library (lazy binding, the runtime's folder first) and looking the
// symbol up when it is not cached. NULL when the library or the symbol is missing.
void* ozLazyLibResolve(OzLazyLib& lib, size_t index, const char* symbol);
// Closes the library when it is open and has no users, clearing the handle and every entry.
void ozLazyLibCloseIfUnused(OzLazyLib& lib);
bool ozLazyLibIsOpen(const OzLazyLib& lib);

// Calls one function of the library as Fn, counting a user around the call. Without the
// library or the symbol nothing is called and the result is 0 (or nothing).
template <typename Fn, typename... Args>
auto ozLazyCall(OzLazyLib& lib, size_t index, const char* symbol, Args... args)
    -> decltype(static_cast<Fn*>(nullptr)(args...)) {
  using R = decltype(static_cast<Fn*>(nullptr)(args...));
  ozLazyLibAddUser(lib, 1);
  void* entry = ozLazyLibResolve(lib, index, symbol);
  if constexpr (std::is_void_v<R>) {
    if (entry) reinterpret_cast<Fn*>(entry)(args...);
    ozLazyLibAddUser(lib, -1);
  } else {
    R result{};
    if (entry) result = reinterpret_cast<Fn*>(entry)(args...);
    ozLazyLibAddUser(lib, -1);
    return result;
  }
}
