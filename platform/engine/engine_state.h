// Process-wide state of the engine stand-in shared by its source files: the call record, the
// injected failures, sessions, engine objects and commands.
#pragma once

#include <stdint.h>

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "ozel_engine_control.h"

namespace ozengine {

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
  std::set<ikusys_session*> sessions;
  std::set<const IkusysCmd*> cmds;
  int objects = 0;
  bool env_read = false;
  OzEngineCallHook hook = nullptr;
};

State& state();

}  // namespace ozengine
