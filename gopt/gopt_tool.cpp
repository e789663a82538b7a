/*
 * Turns commands into names, log lines and debug files. The functions that produce files share one
 * path: they test a bit of config_.debugFlags, make the folder, and compose through writeText,
 * which reports whether the text reached the disk. printDependencies adds two things to this: it
 * keeps the graph text in a string owned by the caller from one call to the next, and for one
 * flavour it runs the external dot program on the written file. Switched-off output counts as
 * success, so callers need no test of their own.
 */
#include "gopt_tool.h"

#include <errno.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <unordered_set>

#include "rt_debug.h"

// POSIX leaves this declaration to the program. It is handed to the child so that the renderer
// sees the same environment as this process.
extern char** environ;

namespace gopt {

namespace {
constexpr const char* kGoptSource = "gopt/gopt_tool";
// Source lines of the dependency-graph errors, as the tools report them.
constexpr int kLineTooComplicated = 417;
constexpr int kLineRenderFailed = 421;

// The trailing slash is needed: printMemoryInfo appends the file name directly.
constexpr const char* kRuntimeLogFolder = "./runtime_log/";
// Graphs from this many commands on are not rendered.
constexpr size_t kRenderLimit = 10000;

// Runs the renderer with an argument vector and waits for it: its exit status, or -1 when it
// could not be started or did not exit.
int runRenderer(const std::vector<std::string>& args) {
  // The entries point into the strings of args, which must stay unchanged until the spawn returns.
  // The list ends with a null pointer, as the exec family requires.
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawnp searches PATH and returns an error number instead of setting errno. No shell is
  // involved, so spaces or quotes in a file name reach the renderer as they are.
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  // A signal can interrupt the wait before the child has ended; without the retry the child would
  // be left unreaped and its status lost.
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
}  // namespace

std::string dotEscape(const std::string& name) {
  if (std::none_of(name.begin(), name.end(), [](char ch) {
        // Plain char may be signed. Without the cast, the bytes of a UTF-8 name from 0x80 up would
        // be negative, fall below 0x20 and be taken for control characters.
        const unsigned char u = static_cast<unsigned char>(ch);
        return ch == '"' || ch == '\\' || u < 0x20 || u == 0x7f;
      }))
    return name;
  std::string out;
  out.reserve(name.size() + 8);
  for (char ch : name) {
    const unsigned char u = static_cast<unsigned char>(ch);
    if (ch == '"' || ch == '\\') {
      out += '\\';
      out += ch;
    } else if (u < 0x20 || u == 0x7f) {
      char buf[8];
      // A tab becomes \x09: four characters and the terminator, well within the buffer.
      snprintf(buf, sizeof(buf), "\\x%02x", u);
      out += buf;
    } else {
      out += ch;
    }
  }
  return out;
}

// Doubling the backslash keeps the result unambiguous: a name holding a real line feed and one
// holding a backslash followed by 'n' still come out differently.
std::string lineText(const std::string& name) {
  if (name.find_first_of("\r\n\\") == std::string::npos) return name;
  std::string out;
  out.reserve(name.size() + 4);
  for (char ch : name) {
    if (ch == '\n')
      out += "\\n";
    else if (ch == '\r')
      out += "\\r";
    else if (ch == '\\')
      out += "\\\\";
    else
      out += ch;
  }
  return out;
}

// Returns a reference to the string inside the command, so it must not be kept longer than the
// command. For a copy shortName has no effect.
const std::string& Utility::getCmdName(const EnqueueCmd& cmd, bool shortName) {
  if (cmd.isEnqueueNdr()) {
    const NDR& ndr = static_cast<const NDR&>(cmd);
    return shortName ? ndr.ndrName : ndr.fullName;
  }
  // The kind is checked before the downcast, which would be undefined for an object of another
  // type.
  RT_CHECK_AT(cmd.isEnqueueCopyBuffer(), kGoptSource, __LINE__, kTagRuntime);
  return static_cast<const CopyBuffer&>(cmd).name;
}

// For "./debug_opt/dep_dots/" it skips ".", makes "./debug_opt", then "./debug_opt/dep_dots", and
// skips the empty part after the last slash. The empty part before the slash of an absolute path
// is skipped too.
ErrorCode DebugTool::makeFolder(const std::string& path) {
  // Each level by mkdir(2): the path never passes through a shell. A level that exists counts
  // only as a directory of its own, never through a symbolic link.
  std::string prefix;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t slash = path.find('/', pos);
    if (slash == std::string::npos) slash = path.size();
    prefix.assign(path, 0, slash);
    const std::string part = path.substr(pos, slash - pos);
    pos = slash + 1;
    if (part.empty() || part == ".") continue;
    if (mkdir(prefix.c_str(), 0755) == 0) continue;
    struct stat st;
    // Creating first and looking afterwards means that a folder made by another process in the
    // meantime is accepted. errno is tested before lstat can overwrite it.
    if (errno == EEXIST && lstat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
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

// The template is defined here and not in the header, so it can be instantiated in this source
// file only.
template <typename Compose>
bool DebugTool::writeText(const std::string& fileName, _rtOpenmode mode, Compose compose) {
  RtFileSeam* seam = rtGetFileSeam();
  char** target = seam ? seam->target(fileName, mode) : nullptr;
  RtOfstream out(fileName.c_str(), mode, target);
  // Without a target the stream would drop the text: nothing is composed.
  if (target) compose(out);
  out.close();
  // The stream is closed before the question is put, so that the answer covers the whole text. A
  // target that is not null implies a seam, which makes the second call valid without a test.
  return target && seam->persisted(fileName);
}

// Writes the heading row. printKernelL1Info appends to the file, so for the same file name this
// has to run first. The name is used as given, without the folder in front, unlike in
// printMemoryInfo.
int DebugTool::printPreKernelL1Info(const std::string& fileName) {
  if (!(config_.debugFlags & kDebugFlagL1Info)) return 0;
  if (makeFolder(kRuntimeLogFolder) != GOPT_SUCCESS) return 1;
  writeText(fileName, RT_OPEN_OUT, [](RtOfstream& out) { out << "# GraphId, KernelNdr, L1Name, Address, Size" << "\n"; });
  return 0;
}

int DebugTool::printKernelL1Info(const OZEL2Info& info, const Commands& commands, uint32_t graphId,
                                 const std::string& fileName) {
  if (!(config_.debugFlags & kDebugFlagL1Info)) return 0;
  if (makeFolder(kRuntimeLogFolder) != GOPT_SUCCESS) return 1;
  writeText(fileName, RT_OPEN_OUT | RT_OPEN_APP, [&](RtOfstream& out) {
    // A buffer shared by several kernels is listed once per call, under the first kernel that uses
    // it. The sets are local, so the next graph lists it again.
    std::unordered_set<std::string> l1Printed, constantPrinted;
    for (const auto& c : commands) {
      if (!c->isEnqueueNdr()) continue;
      const NDR& ndr = static_cast<const NDR&>(*c);
      const Kernel& k = ndr.kernel;
      const std::string ndrName = lineText(ndr.fullName);
      auto item = [&](const std::string& name, uint64_t offset, uint64_t size) {
        out << graphId << "," << ndrName << "," << name << ",0x" << hex(offset) << "," << size << "\n";
      };
      for (const KArgMem& a : ndr.smem.l1)
        if (l1Printed.insert(a.bufferName).second) item(lineText(a.bufferName), a.offset, a.size);
      for (const KArgMem& a : ndr.smem.constant)
        if (constantPrinted.insert(a.bufferName).second) item("s_carg_" + lineText(a.bufferName), a.offset, a.size);
      // Names run argument first, then set: ns_larg_1_0 is argument 1 of set 0. The address tables
      // may be shorter than argSetCount or localArgs, so each index is checked before use.
      for (size_t i = 0; i < ndr.localArgs.size(); ++i)
        for (uint32_t t = 0; t < ndr.argSetCount && t < ndr.localArgAddrs.size(); ++t)
          if (i < ndr.localArgAddrs[t].size())
            item(cat("ns_larg_", i, "_", t), ndr.localArgAddrs[t][i], ndr.localArgs[i].size);
      // Saturates at UINT64_MAX, so an absurd size shows as huge instead of wrapping to a small
      // number.
      const uint64_t privateSize = satMul(k.privateSizePerLane, info.laneCount);
      for (uint32_t t = 0; t < ndr.argSetCount && t < ndr.addrs.size(); ++t) {
        if (k.localSize != 0) item(cat("ns_lmem_", t), ndr.addrs[t].localMem, k.localSize);
        if (privateSize != 0) item(cat("ns_pmem_", t), ndr.addrs[t].privateMem, privateSize);
      }
    }
  });
  return 0;
}

int DebugTool::printMemoryInfo(const std::string& usageText, const std::string& fileName) {
  if (!(config_.debugFlags & kDebugFlagL1Info)) return 0;
  if (makeFolder(kRuntimeLogFolder) != GOPT_SUCCESS) return 1;
  writeText(std::string(kRuntimeLogFolder) + fileName, RT_OPEN_OUT, [&](RtOfstream& out) { out << usageText; });
  return 0;
}

const char* DebugTool::readmeText() {
  return "======= Folder ========\n"
         "dep_dots_new : for user debugging purposes\n"
         "dep_dots     : for Kivoscope Profiler tool use only, user should not read this\n"
         "\n"
         "\n"
         "======= Files =========\n"
         "*.svg : dependency graph files, double click it to open in browser (ctrl +/- to zoom in/out to proper "
         "size)\n"
         "*.dot : dependency graph in DOT language (source code)\n"
         "\n"
         "dependencies_origin_new_0    : origin means the dependency user specified through runtime API \n"
         "                               clBatchCopyBufferAdvanceZRV, clBatchNDRangeKernelZRV event_wait_list "
         "parameter.\n"
         "dependencies_optimized_new_0 : the result of runtime resolved dependency and optimzed/rescheduled the "
         "execution order.\n";
}

// The text parameter acts as a cache. An empty one is composed here; one already filled is written
// as it stands, whatever flavour is passed. With flavour 2 or no graph name the call stops after
// composing and leaves the text to the caller.
int DebugTool::printDependencies(const BufferMap& buffers, const Commands& commands, int flavour,
                                 std::string& text, const std::string& graphName) {
  if (!(config_.debugFlags & kDebugFlagDependencyGraphs)) return 0;
  const std::string folder = flavour == 0 ? "./debug_opt/dep_dots/" : "./debug_opt/dep_dots_new/";
  if (makeFolder(folder) != GOPT_SUCCESS) return 1;
  if (text.empty()) {
    writeText("./debug_opt/README.txt", RT_OPEN_OUT, [](RtOfstream& out) { out << readmeText(); });
    if (!dependencyText(buffers, commands, flavour, text)) return 1;
  }
  if (flavour == 2 || graphName.empty()) return 0;
  const bool onDisk = writeText(folder + graphName + ".dot", RT_OPEN_OUT, [&](RtOfstream& out) { out << text; });
  // Cleared even when the write failed, so the next call composes the graph afresh.
  text.clear();
  // Only a graph that reached the disk can be rendered.
  if (flavour != 1 || !onDisk) return 0;
  return renderSvg(folder, graphName, commands.size());
}

int DebugTool::renderSvg(const std::string& folder, const std::string& graphName, size_t commandCount) {
  const std::string dot = folder + graphName + ".dot";
  const std::string svg = folder + graphName + ".svg";
  const std::vector<std::string> args = {"dot", "-T", "svg", dot, "-o", svg};
  // 9999 commands are still rendered, 10000 are not. The .dot file stays on disk, and the message
  // gives the command for rendering it by hand.
  if (commandCount >= kRenderLimit) {
    errorLine(kGoptSource, kLineTooComplicated, GOPT_RT_ERROR);
    logError(config_, kTagRuntime, "printDependencies", GOPT_RT_ERROR,
             cat("a failure to make the file: ", svg, "\n", "because ", dot,
                 " is too complicated\nnot suitable to run:\n", "dot -T svg ", dot, " -o ", svg));
    return 1;
  }
  // A renderer that could not start, was killed by a signal or exited with a nonzero status is
  // treated alike.
  if (runRenderer(args) != 0) {
    errorLine(kGoptSource, kLineRenderFailed, GOPT_RT_ERROR);
    logError(config_, kTagRuntime, "printDependencies", GOPT_RT_ERROR, "a failure to make the file: " + svg);
    return 1;
  }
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
