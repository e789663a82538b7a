// Engine-library stand-in: engine objects, sessions, device memory, the call record and injected
// failures. Every call is recorded, and any named call can be made to fail once.
#include <ozel_engine.h>
#include <ozel_engine_control.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "device.h"
#include "device_space.h"
#include "device_text.h"
#include "engine_state.h"

// One engine-system session that several engines may hold at once. refs is the number of engines
// holding it, changes only under the State mutex, and the session is deleted when it reaches zero.
struct ikusys_session {
  int refs;
};

namespace ozengine {

// Allocated once and never deleted, so an engine destroyed during static destruction can still
// lock the mutex inside.
State& state() {
  static State* s = new State();
  return *s;
}

namespace {

// The caller holds s.mutex. The variable has the form op[:code[:text]] and is read once; env_read
// is set before the checks, so an unset variable is not looked up again either.
void readEnvLocked(State& s) {
  if (s.env_read) return;
  s.env_read = true;
  const char* v = getenv("OZEL_ENGINE_FAIL");
  if (!v || !*v) return;
  std::string want(v);
  Failure f{want, OZENGINE_ERR_INVALID_ARG, "injected failure"};
  // The search for the code's colon starts behind a "::", so a qualified name stays whole. In
  // "OzelEngine::allocMem:5:no room" the "::" is at 10, the search starts at 12 and finds the
  // colon at 20, giving op "OzelEngine::allocMem", code 5 and text "no room".
  size_t c1 = want.find(':', want.find("::") == std::string::npos ? 0 : want.find("::") + 2);
  if (c1 != std::string::npos) {
    f.op = want.substr(0, c1);
    std::string rest = want.substr(c1 + 1);
    size_t c2 = rest.find(':');
    // Base 0 lets the code be decimal or 0x hexadecimal. Without a second colon the whole rest is
    // the code and the default text stays.
    f.code = static_cast<int32_t>(strtol(rest.substr(0, c2).c_str(), nullptr, 0));
    if (c2 != std::string::npos) f.text = rest.substr(c2 + 1);
  }
  // The text is kept by code, apart from the failure, because getErrorText is asked for it after
  // the failure has been consumed.
  s.texts[f.code] = f.text;
  s.failures.push_back(f);
}

// The caller holds s.mutex. Gives up one reference and nulls the holder's own pointer, so a second
// drop does nothing. The last reference also takes the session out of the live set, which
// setupSession uses to check a shared pointer.
void dropSessionLocked(State& s, ikusys_session*& held) {
  if (!held) return;
  if (--held->refs == 0) {
    s.sessions.erase(held);
    delete held;
  }
  held = nullptr;
}

const char* builtinText(int32_t code) {
  switch (code) {
    case OZENGINE_OK: return "no error";
    case OZENGINE_ERR_INVALID_ARG: return "invalid argument";
    case OZENGINE_ERR_NO_MEMORY: return "out of device memory";
    case OZENGINE_ERR_NO_SESSION: return "no IKU-system session";
    case OZENGINE_ERR_UNKNOWN_MEM: return "unknown memory object";
    case OZENGINE_ERR_BAD_TABLE: return "bad device table";
    case OZENGINE_ERR_UNKNOWN_CMD: return "unknown command object";
    case OZENGINE_ERR_NOT_BUILT: return "command not built";
    case OZENGINE_ERR_BAD_DEPENDENCY: return "bad sub-command dependency";
    default: return "unknown error";
  }
}

// The text of the last failure with a text of its own, per thread: the runtime asks for it
// right after the failing call, and other threads fail meanwhile.
struct Detail {
  const DeviceEngine* engine = nullptr;
  int32_t code = 0;
  std::string text;
};
// Each setError overwrites this, even with an empty text, so an older text is not reported for a
// newer failure.
thread_local Detail t_detail;

}  // namespace
}  // namespace ozengine

using namespace ozengine;

const char* const OzelEngine::NAME = "OzelEngine";
const char* const Ozel_EdmaEngine::NAME = "Ozel_EdmaEngine";

// Appends the call to the record and then runs the hook, if one is set. It locks the State mutex
// itself, so callers must not hold it.
void ozEngineRecordCall(const std::string& object, const char* op, const std::string& args) {
  State& s = state();
  OzEngineCallHook hook = nullptr;
  OzEngineCall call{object, op, args};
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    readEnvLocked(s);
    hook = s.hook;
    // The hook still needs the call after the lock is gone, so it is copied here and moved only
    // when there is no hook.
    if (hook)
      s.calls.push_back(call);
    else
      s.calls.push_back(std::move(call));
  }
  // Runs unlocked, since the mutex is not recursive and a hook that asks for ozEngineCalls would
  // otherwise deadlock.
  if (hook) hook(call);
}

void ozEngineSetCallHook(OzEngineCallHook hook) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.hook = hook;
}

// Consumes the oldest queued failure that matches, so two entries for one operation fail two calls
// in turn. An entry matches by bare name, such as "buildCmd", or qualified, as
// "IkusysCmd::buildCmd". Without a match *code is left alone.
bool ozEngineTakeFailure(const std::string& object, const char* op, int32_t* code) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  readEnvLocked(s);
  for (auto it = s.failures.begin(); it != s.failures.end(); ++it) {
    if (it->op == op || it->op == object + "::" + op) {
      *code = it->code;
      s.failures.erase(it);
      return true;
    }
  }
  return false;
}

void ozEngineFailNext(const char* op, int32_t code, const char* text) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  readEnvLocked(s);
  s.failures.push_back(Failure{op ? op : "", code, text ? text : ""});
  s.texts[code] = text ? text : "";
}

void ozEngineClearFailures() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  // Reading the environment first makes sure its failure is dropped too; otherwise the next
  // recorded call would queue it after the clear.
  readEnvLocked(s);
  s.failures.clear();
}

std::vector<OzEngineCall> ozEngineCalls() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.calls;
}

void ozEngineClearCalls() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.calls.clear();
}

int ozEngineLiveObjects() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.objects;
}

int ozEngineLiveSessions() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  return static_cast<int>(s.sessions.size());
}

size_t ozEngineLiveMems() { return ozdev::AddressSpace::get().liveCount(); }

size_t ozEngineLiveCmds() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.cmds.size();
}

uint64_t ozEngineUsedBytes() { return ozdev::AddressSpace::get().usedBytes(); }

// Members are initialised in declaration order, so name_ has to be declared before label_ for the
// fallback to work.
DeviceEngine::DeviceEngine(const char* name, const char* label)
    : name_(name ? name : ""), label_(label ? label : name_) {
  {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    ++s.objects;
  }
  // Outside the block above, because recording takes the same mutex.
  ozEngineRecordCall(label_, "create", name_);
}

DeviceEngine::~DeviceEngine() {
  int left = 0;
  {
    // A session still held goes with its engine.
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    dropSessionLocked(s, session_);
    // Copied under the lock, as the shared count may change again once it is released.
    left = --s.objects;
  }
  // The device stops with the last engine, after the runs it accepted.
  ozdev::Device::get().enginesLeft(left);
}

void DeviceEngine::deleteInstance(DeviceEngine* engine) {
  if (!engine) return;
  ozEngineRecordCall(engine->label(), "deleteInstance", "");
  delete engine;
}

// Common start of the engine's calls. The call is recorded before a failure is looked for, so a
// call made to fail still shows in the record. It locks the State mutex, so it has to run before
// the caller does.
bool DeviceEngine::enter(const char* op, const std::string& args) {
  ozEngineRecordCall(label_, op, args);
  int32_t code = 0;
  if (ozEngineTakeFailure(label_, op, &code)) {
    setError(code);
    return false;
  }
  return true;
}

// The code belongs to the engine and is visible to all threads, while the text is kept for the
// calling thread only. Takes no mutex, so it may be called with State locked.
void DeviceEngine::setError(int32_t code, const std::string& text) {
  __atomic_store_n(&last_error_, code, __ATOMIC_RELAXED);
  t_detail.engine = this;
  t_detail.code = code;
  t_detail.text = text;
}

ikusys_mem* DeviceEngine::allocMem(uint64_t size, uint32_t alignment, uint32_t flags) {
  if (!enter("allocMem", ozdev::format("%llu, %u, %u", static_cast<unsigned long long>(size), alignment, flags)))
    return nullptr;
  int32_t err = OZENGINE_OK;
  ikusys_mem* m = ozdev::AddressSpace::get().alloc(size, alignment, flags, -1, &err);
  if (!m) setError(err);
  return m;
}

bool DeviceEngine::freeMem(ikusys_mem* mem) {
  if (!enter("freeMem", ozdev::format("%p", static_cast<void*>(mem)))) return false;
  if (!ozdev::AddressSpace::get().release(mem)) {
    setError(OZENGINE_ERR_UNKNOWN_MEM);
    return false;
  }
  return true;
}

ikusys_mem* DeviceEngine::importMem(int fd, uint32_t size) {
  if (!enter("importMem", ozdev::format("%d, %u", fd, size))) return nullptr;
  // Checked here because allocMem passes -1 in the same argument for memory without a descriptor.
  if (fd < 0) {
    setError(OZENGINE_ERR_INVALID_ARG);
    return nullptr;
  }
  int32_t err = OZENGINE_OK;
  ikusys_mem* m = ozdev::AddressSpace::get().alloc(size, 0, 0, fd, &err);
  if (!m) setError(err);
  return m;
}

bool DeviceEngine::unimportMem(ikusys_mem* mem) {
  if (!enter("unimportMem", ozdev::format("%p", static_cast<void*>(mem)))) return false;
  if (!ozdev::AddressSpace::get().release(mem)) {
    setError(OZENGINE_ERR_UNKNOWN_MEM);
    return false;
  }
  return true;
}

// Looks first for this thread's own text for the same engine and code, then for an injected text,
// then for the built-in one. The pointer refers to stored text and holds only until that text is
// replaced, for instance by this thread's next setError.
const char* DeviceEngine::getErrorText(int32_t code) {
  if (t_detail.engine == this && t_detail.code == code && !t_detail.text.empty()) return t_detail.text.c_str();
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  auto it = s.texts.find(code);
  return it != s.texts.end() ? it->second.c_str() : builtinText(code);
}

int32_t DeviceEngine::getLastError() { return __atomic_load_n(&last_error_, __ATOMIC_RELAXED); }

ikusys_session* DeviceEngine::setupSession(ikusys_session* share) {
  if (!enter("setupSession", ozdev::format("%p", static_cast<void*>(share)))) return nullptr;
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (share && !s.sessions.count(share)) {
    setError(OZENGINE_ERR_NO_SESSION);
    return nullptr;
  }
  // The new reference is taken before the old one is dropped. An engine sharing the session it
  // already holds alone goes from 1 to 2 and back to 1; the other order would delete the session
  // first.
  if (share) ++share->refs;
  dropSessionLocked(s, session_);
  if (share) {
    session_ = share;
  } else {
    session_ = new ikusys_session{1};
    s.sessions.insert(session_);
  }
  return session_;
}

void DeviceEngine::releaseSession() {
  ozEngineRecordCall(label_, "releaseSession", "");
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  dropSessionLocked(s, session_);
}

// Hands out the pointer without adding a reference, so it is good only while some engine holds the
// session.
ikusys_session* DeviceEngine::getSession() {
  if (!enter("getSession", "")) return nullptr;
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (!session_) setError(OZENGINE_ERR_NO_SESSION);
  return session_;
}
