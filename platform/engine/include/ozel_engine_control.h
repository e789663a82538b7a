// Test control surface of the engine-library stand-in. The pattern library records its calls in
// the same ordered record, so one list shows the order across both libraries.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "ozel_engine.h"

struct OzEngineCall {
  std::string object;  // "Ozel_EdmaEngine", "IPatternEngine(OzelEngine)", "PatternManager", ...
  std::string op;      // "create", "allocMem", "deleteInstance", ...
  std::string args;    // the arguments as text, ", "-separated
  std::string text() const { return object + "::" + op + "(" + args + ")"; }
};

// The next call of op fails: op is an operation name ("getSession") or object-qualified
// ("OzelEngine::getSession", with the object's label). The failing call reports code through
// getLastError and text through getErrorText. At first use the variable OZEL_ENGINE_FAIL
// ("op[:code[:text]]") injects one such failure, so start-up can be made to fail.
OZENGINE_EXPORT void ozEngineFailNext(const char* op, int32_t code, const char* text);
OZENGINE_EXPORT void ozEngineClearFailures();
// Every call made since the last clear, in order.
OZENGINE_EXPORT std::vector<OzEngineCall> ozEngineCalls();
OZENGINE_EXPORT void ozEngineClearCalls();
// Called with every call as it is recorded (NULL: none), on the calling thread, so a test can
// look at the caller's state at that moment.
typedef void (*OzEngineCallHook)(const OzEngineCall& call);
OZENGINE_EXPORT void ozEngineSetCallHook(OzEngineCallHook hook);
// Engine objects, sessions and memory objects that exist now.
OZENGINE_EXPORT int ozEngineLiveObjects();
OZENGINE_EXPORT int ozEngineLiveSessions();
OZENGINE_EXPORT size_t ozEngineLiveMems();

// Used by the pattern-library stand-in: record a call; take an injected failure of op.
OZENGINE_EXPORT void ozEngineRecordCall(const std::string& object, const char* op, const std::string& args);
OZENGINE_EXPORT bool ozEngineTakeFailure(const std::string& object, const char* op, int32_t* code);
