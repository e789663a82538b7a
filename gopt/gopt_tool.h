// Small tools of the optimizer: command names, folders for debug files, and the debug writers.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "rt_file.h"

#include "gopt_cmd.h"
#include "gopt_config.h"
#include "gopt_error.h"
#include "gopt_ordered_map.h"
#include "gopt_types.h"

namespace gopt {

using BufferMap = OrderedMap<std::string, MemBuffer>;

// Names from outside in debug texts. The inside of a DOT string: double quote and backslash
// escaped by a backslash, control characters written as a backslash, 'x' and two hex digits.
std::string dotEscape(const std::string& name);
// A name in a line-based text: CR and LF written as backslash 'r' and 'n', a backslash doubled,
// so that no name starts a line of its own.
std::string lineText(const std::string& name);

class Utility {
 public:
  // A kernel launch's ND-range name (shortName) or full name; a copy's name.
  static const std::string& getCmdName(const EnqueueCmd& cmd, bool shortName);
};

class DebugTool {
 public:
  explicit DebugTool(const Config& config) : config_(config) {}

  // Makes the folder and every missing parent; an existing folder is no failure.
  ErrorCode makeFolder(const std::string& path);
  ErrorCode printLayerIndex(const Commands& commands, const std::vector<uint64_t>& layerIndex);

  // Debug files: each returns 0, or 1 when its folder cannot be made.
  int printPreKernelL1Info(const std::string& fileName);
  int printKernelL1Info(const OZEL2Info& info, const Commands& commands, uint32_t graphId,
                        const std::string& fileName);
  int printMemoryInfo(const std::string& usageText, const std::string& fileName);
  int printDependencies(const BufferMap& buffers, const Commands& commands, int flavour, std::string& text,
                        const std::string& graphName);
  // Writers that compose nothing: the queue and L1 life-cycle graphs, the dependency and L1
  // mapping tables.
  int printQueue(const std::string& fileName);
  int printL1LifeCycle(const std::string& fileName);
  int printCmdDependencyInfo(const std::string& fileName);
  int printL1Mapping(const std::string& fileName);

  // The README of the dependency-graph folders.
  static const char* readmeText();
  // The graph text of the commands in one flavour (0 profiler, 1 user, 2 full); false, with the
  // error lines, when the commands cannot be grouped.
  bool dependencyText(const BufferMap& buffers, const Commands& commands, int flavour, std::string& text);

 private:
  // Composes a text through the file layer; true when it reached the disk.
  template <typename Compose>
  bool writeText(const std::string& fileName, _rtOpenmode mode, Compose compose);
  // Renders a .dot that reached the disk to SVG: 0, or 1 with the error lines.
  int renderSvg(const std::string& folder, const std::string& graphName, size_t commandCount);

  const Config& config_;
};

}  // namespace gopt
