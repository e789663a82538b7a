// Loading the maker's libraries that the runtime opens on demand.
#pragma once

#include <string>

// Opens a library by file name: first from the folder the runtime itself was loaded from (and,
// when that folder is a build's bin/, its sibling lib/), then through the default search path.
// A name with a '/' is opened as given. NULL when it cannot be opened.
void* rtLoadLibraryBesideRuntime(const char* name, int flags);

// The folder of the object holding the runtime's code; empty when it cannot be found.
std::string rtRuntimeFolder();

// Tests: when folder is given, libraries are looked for in that folder only (no default search
// path); NULL restores the normal search.
void rtDlSetSearchFolderForTest(const char* folder);
