// Engine-library stand-in. Device memory is host memory; each memory object gets a unique
// non-zero device address. Every call is recorded, and any named call can be made to fail once.
#include <ozel_engine.h>
#include <ozel_engine_control.h>

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <mutex>
#include <set>

struct ikusys_session {
  int refs;
};

namespace {

struct Failure {
  std::string op;
  int32_t code;
  std::string text;
};

// Never destroyed: the runtime tears down from an exit handler, after ordinary statics may be gone.
struct State {
  std::mutex mutex;
  std::vector<OzEngineCall> calls;
  std::vector<Failure> failures;
  std::map<int32_t, std::string> texts;  // texts of injected codes
  std::set<ikusys_mem*> mems;
  std::set<ikusys_session*> sessions;
  int objects = 0;
  uint32_t next_iova = 0x10000000;
  bool env_read = false;
  OzEngineCallHook hook = nullptr;
};

State& state() {
  static State* s = new State();
  return *s;
}

std::string fmt(const char* f, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char* f, ...) {
  char buf[256];
  va_list ap;
  va_start(ap, f);
  vsnprintf(buf, sizeof buf, f, ap);
  va_end(ap);
  return buf;
}

void readEnvLocked(State& s) {
  if (s.env_read) return;
  s.env_read = true;
  const char* v = getenv("OZEL_ENGINE_FAIL");
  if (!v || !*v) return;
  std::string want(v);
  Failure f{want, OZENGINE_ERR_INVALID_ARG, "injected failure"};
  size_t c1 = want.find(':', want.find("::") == std::string::npos ? 0 : want.find("::") + 2);
  if (c1 != std::string::npos) {
    f.op = want.substr(0, c1);
    std::string rest = want.substr(c1 + 1);
    size_t c2 = rest.find(':');
    f.code = static_cast<int32_t>(strtol(rest.substr(0, c2).c_str(), nullptr, 0));
    if (c2 != std::string::npos) f.text = rest.substr(c2 + 1);
  }
  s.texts[f.code] = f.text;
  s.failures.push_back(f);
}

uint32_t roundUp(uint64_t v, uint64_t a) { return static_cast<uint32_t>((v + a - 1) / a * a); }

ikusys_mem* newMem(uint64_t size, uint32_t alignment, uint32_t flags, int fd) {
  uint64_t align = alignment < 16 ? 16 : alignment;
  if (align & (align - 1)) return nullptr;
  uint64_t bytes = size == 0 ? align : (size + align - 1) / align * align;
  if (size > 0xFFFFFFFFull) return nullptr;
  void* host = aligned_alloc(align, bytes);
  if (!host) return nullptr;
  memset(host, 0, bytes);
  auto* m = new ikusys_mem();
  m->va = reinterpret_cast<uintptr_t>(host);
  m->size = static_cast<uint32_t>(size);
  m->align = static_cast<uint32_t>(align);
  m->flags = flags;
  m->fd = fd;
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  // Device addresses are never reused and never 0; they wrap past the top back to the start.
  if (s.next_iova > 0xF0000000u) s.next_iova = 0x10000000;
  m->iova = s.next_iova;
  s.next_iova += roundUp(bytes, 0x1000);
  s.mems.insert(m);
  return m;
}

bool dropMem(ikusys_mem* m) {
  State& s = state();
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!m || !s.mems.erase(m)) return false;
  }
  free(reinterpret_cast<void*>(static_cast<uintptr_t>(m->va)));
  delete m;
  return true;
}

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
    default: return "unknown error";
  }
}

}  // namespace

const char* const OzelEngine::NAME = "OzelEngine";
const char* const Ozel_EdmaEngine::NAME = "Ozel_EdmaEngine";

void ozEngineRecordCall(const std::string& object, const char* op, const std::string& args) {
  State& s = state();
  OzEngineCallHook hook = nullptr;
  OzEngineCall call{object, op, args};
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    readEnvLocked(s);
    s.calls.push_back(call);
    hook = s.hook;
  }
  if (hook) hook(call);
}

void ozEngineSetCallHook(OzEngineCallHook hook) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.hook = hook;
}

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

size_t ozEngineLiveMems() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.mems.size();
}

DeviceEngine::DeviceEngine(const char* name, const char* label)
    : name_(name ? name : ""), label_(label ? label : name_) {
  {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    ++s.objects;
  }
  ozEngineRecordCall(label_, "create", name_);
}

DeviceEngine::~DeviceEngine() {
  // A session still held goes with its engine.
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  dropSessionLocked(s, session_);
  --s.objects;
}

void DeviceEngine::deleteInstance(DeviceEngine* engine) {
  if (!engine) return;
  ozEngineRecordCall(engine->label(), "deleteInstance", "");
  delete engine;
}

bool DeviceEngine::enter(const char* op, const std::string& args) {
  ozEngineRecordCall(label_, op, args);
  int32_t code = 0;
  if (ozEngineTakeFailure(label_, op, &code)) {
    last_error_ = code;
    return false;
  }
  return true;
}

ikusys_mem* DeviceEngine::allocMem(uint64_t size, uint32_t alignment, uint32_t flags) {
  if (!enter("allocMem", fmt("%llu, %u, %u", static_cast<unsigned long long>(size), alignment, flags)))
    return nullptr;
  ikusys_mem* m = newMem(size, alignment, flags, -1);
  if (!m) last_error_ = OZENGINE_ERR_NO_MEMORY;
  return m;
}

bool DeviceEngine::freeMem(ikusys_mem* mem) {
  if (!enter("freeMem", fmt("%p", static_cast<void*>(mem)))) return false;
  if (!dropMem(mem)) {
    last_error_ = OZENGINE_ERR_UNKNOWN_MEM;
    return false;
  }
  return true;
}

ikusys_mem* DeviceEngine::importMem(int fd, uint32_t size) {
  if (!enter("importMem", fmt("%d, %u", fd, size))) return nullptr;
  if (fd < 0) {
    last_error_ = OZENGINE_ERR_INVALID_ARG;
    return nullptr;
  }
  ikusys_mem* m = newMem(size, 0, 0, fd);
  if (!m) last_error_ = OZENGINE_ERR_NO_MEMORY;
  return m;
}

bool DeviceEngine::unimportMem(ikusys_mem* mem) {
  if (!enter("unimportMem", fmt("%p", static_cast<void*>(mem)))) return false;
  if (!dropMem(mem)) {
    last_error_ = OZENGINE_ERR_UNKNOWN_MEM;
    return false;
  }
  return true;
}

const char* DeviceEngine::getErrorText(int32_t code) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  auto it = s.texts.find(code);
  return it != s.texts.end() ? it->second.c_str() : builtinText(code);
}

int32_t DeviceEngine::getLastError() { return last_error_; }

ikusys_session* DeviceEngine::setupSession(ikusys_session* share) {
  if (!enter("setupSession", fmt("%p", static_cast<void*>(share)))) return nullptr;
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (share && !s.sessions.count(share)) {
    last_error_ = OZENGINE_ERR_NO_SESSION;
    return nullptr;
  }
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

ikusys_session* DeviceEngine::getSession() {
  if (!enter("getSession", "")) return nullptr;
  if (!session_) last_error_ = OZENGINE_ERR_NO_SESSION;
  return session_;
}
