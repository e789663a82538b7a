// Small tools of the optimizer: command names, folders for debug files, and the debug writers.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "gopt_cmd.h"
#include "gopt_config.h"
#include "gopt_error.h"
#include "gopt_ordered_map.h"
#include "gopt_types.h"

namespace gopt {

using BufferMap = OrderedMap<std::string, MemBuffer>;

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

 private:
  const Config& config_;
};

}  // namespace gopt
