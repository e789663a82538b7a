// Test control surface of the libcutils stand-in.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#define OZCUTILS_EXPORT __attribute__((visibility("default")))

// A property set here wins over the environment; a NULL value removes the setting.
OZCUTILS_EXPORT void ozPropertySet(const char* key, const char* value);
OZCUTILS_EXPORT void ozTraceSetEnabledTags(uint64_t tags);
// Every begin ("B:<name>") and end ("E") call, in order.
OZCUTILS_EXPORT std::vector<std::string> ozTraceEvents();
OZCUTILS_EXPORT void ozTraceClear();
