/*
 * Finds the folder of the binary that holds this code through dladdr, and loads libraries by bare
 * name from there before falling back to the loader's own search. A name with a slash goes
 * straight to dlopen. A folder set for tests replaces the whole candidate list, under a mutex that
 * guards both the flag and the path.
 */
#include "rt_dl.h"

#include <dlfcn.h>

#include <mutex>
#include <vector>

namespace {

std::mutex g_overrideMutex;
bool g_overridden = false;
std::string g_overrideFolder;

std::string folderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

}  // namespace

std::string rtRuntimeFolder() {
  Dl_info info;
  if (!dladdr(reinterpret_cast<void*>(&rtRuntimeFolder), &info) || !info.dli_fname) return {};
  return folderOf(info.dli_fname);
}

void rtDlSetSearchFolderForTest(const char* folder) {
  std::lock_guard<std::mutex> lock(g_overrideMutex);
  g_overridden = folder != nullptr;
  g_overrideFolder = folder ? folder : "";
}

void* rtLoadLibraryBesideRuntime(const char* name, int flags) {
  if (!name || !*name) return nullptr;
  std::string n(name);
  if (n.find('/') != std::string::npos) return dlopen(name, flags);

  std::vector<std::string> candidates;
  {
    std::lock_guard<std::mutex> lock(g_overrideMutex);
    if (g_overridden) candidates.push_back(g_overrideFolder + "/" + n);
  }
  // An override leaves no fallback. Otherwise a runtime in /a/bin tries /a/bin/x, then /a/lib/x,
  // then plain x.
  if (candidates.empty()) {
    std::string dir = rtRuntimeFolder();
    if (!dir.empty()) {
      candidates.push_back(dir + "/" + n);
      // The runtime's objects linked into an executable of a build tree: the libraries lie in
      // ../lib beside bin/.
      if (dir.size() >= 4 && dir.compare(dir.size() - 4, 4, "/bin") == 0)
        candidates.push_back(folderOf(dir) + "/lib/" + n);
    }
    candidates.push_back(n);
  }
  for (const std::string& path : candidates) {
    void* handle = dlopen(path.c_str(), flags);
    if (handle) return handle;
  }
  return nullptr;
}
