#include "gopt_tool.h"

#include <errno.h>
#include <sys/stat.h>

#include "rt_debug.h"

namespace gopt {

namespace {
constexpr const char* kGoptSource = "gopt/gopt_tool";
}  // namespace

const std::string& Utility::getCmdName(const EnqueueCmd& cmd, bool shortName) {
  if (cmd.isEnqueueNdr()) {
    const NDR& ndr = static_cast<const NDR&>(cmd);
    return shortName ? ndr.ndrName : ndr.fullName;
  }
  RT_CHECK_AT(cmd.isEnqueueCopyBuffer(), kGoptSource, __LINE__, kTagRuntime);
  return static_cast<const CopyBuffer&>(cmd).name;
}

ErrorCode DebugTool::makeFolder(const std::string& path) {
  // Each level by mkdir(2): the path never passes through a shell.
  std::string prefix;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t slash = path.find('/', pos);
    if (slash == std::string::npos) slash = path.size();
    prefix.assign(path, 0, slash);
    const std::string part = path.substr(pos, slash - pos);
    pos = slash + 1;
    if (part.empty() || part == ".") continue;
    if (mkdir(prefix.c_str(), 0777) == 0) continue;
    struct stat st;
    if (errno == EEXIST && stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    errorLine(kGoptSource, __LINE__, GOPT_RT_ERROR);
    logError(config_, kTagRuntime, "makeFolder", GOPT_RT_ERROR, "a failure to make the folder: " + path);
    return GOPT_RT_ERROR;
  }
  return GOPT_SUCCESS;
}

ErrorCode DebugTool::printLayerIndex(const Commands& commands, const std::vector<uint64_t>& layerIndex) {
  if (!debugEnabled(config_)) return GOPT_SUCCESS;
  std::string line = "EnqueueCmds index layer(summation area):";
  for (uint64_t v : layerIndex) line += cat(" ", v);
  logDebug(config_, kTagRuntime, line);
  for (uint64_t p = 0; p < commands.size(); ++p)
    logDebug(config_, kTagRuntime,
             cat("EnqueueIndex=", p, ", Id=", commands[p]->id, ", name=", Utility::getCmdName(*commands[p], false)));
  return GOPT_SUCCESS;
}

// Not built yet: the L1 information, L1 usage and dependency-graph writers compose nothing.
int DebugTool::printPreKernelL1Info(const std::string& fileName) {
  (void)fileName;
  return 0;
}

int DebugTool::printKernelL1Info(const OZEL2Info& info, const Commands& commands, uint32_t graphId,
                                 const std::string& fileName) {
  (void)info;
  (void)commands;
  (void)graphId;
  (void)fileName;
  return 0;
}

int DebugTool::printMemoryInfo(const std::string& usageText, const std::string& fileName) {
  (void)usageText;
  (void)fileName;
  return 0;
}

int DebugTool::printDependencies(const BufferMap& buffers, const Commands& commands, int flavour,
                                 std::string& text, const std::string& graphName) {
  (void)buffers;
  (void)commands;
  (void)flavour;
  (void)text;
  (void)graphName;
  return 0;
}

int DebugTool::printQueue(const std::string& fileName) {
  (void)fileName;
  return 0;
}

int DebugTool::printL1LifeCycle(const std::string& fileName) {
  (void)fileName;
  return 0;
}

int DebugTool::printCmdDependencyInfo(const std::string& fileName) {
  (void)fileName;
  return 0;
}

int DebugTool::printL1Mapping(const std::string& fileName) {
  (void)fileName;
  return 0;
}

}  // namespace gopt
