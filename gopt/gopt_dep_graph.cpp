// Dependency graphs in the DOT language: the profiler's flavour, the user's flavour with its
// legend and merge clusters, and the full flavour with buffers.
#include <unordered_map>

#include "gopt_tool.h"

namespace gopt {

namespace {
constexpr const char* kGoptSource = "gopt/gopt_tool";
constexpr int kLineGroupTaken = 180;
constexpr int kLineGroupMissing = 186;

std::string quoted(const std::string& name) { return '"' + dotEscape(name) + '"'; }

void buffersText(const BufferMap& buffers, std::string& out) {
  for (const auto& [name, b] : buffers) {
    if (b.id == 0) continue;
    out += cat("    ", quoted(name), " [style=filled, color=ghostwhite, id=\"mid=", b.id, "\", comment=\"R=", b.readable,
               ",W=", b.writable, "\"];\n");
  }
}

void legendText(std::string& out) {
  out +=
      "  rankdir=BT; labelloc=b;\n"
      "  {rank=same; \"cluster legend anchor\" [style=invis]; \"cluster dependencies anchor\" [style=invis];}\n"
      "  subgraph cluster_legend {\n"
      "    \"kernel cmd\" [style=filled, color=yellow];\n"
      "    \"GLSU cmd\" [style=filled, color=hotpink];\n"
      "    \"merged GLSU cmd\" [style=filled, color=lightpink];\n"
      "    \"EDMA cmd\" [style=filled, color=cyan];\n"
      "    \"merged EDMA cmd\" [style=filled, color=lightcyan];\n"
      "    subgraph cluster_group {\n"
      "    style=rounded; color=lightgrey; bgcolor=lightgrey;\n"
      "      \"merged group\" [style=filled, color=lightgrey];\n"
      "    }\n"
      "    \"merged group\" -> \"merged EDMA cmd\" [style=invis];\n"
      "    \"merged EDMA cmd\" -> \"EDMA cmd\" [style=invis];\n"
      "    \"EDMA cmd\" -> \"merged GLSU cmd\" [style=invis];\n"
      "    \"merged GLSU cmd\" -> \"GLSU cmd\" [style=invis];\n"
      "    \"GLSU cmd\" -> \"kernel cmd\" [style=invis];\n"
      "  }\n"
      "  subgraph cluster_dependencies {\n"
      "  style=invis;\n";
}

void nodeText(const EnqueueCmd& c, std::string& out) {
  const CmdInfo& info = c.cmdInfo();
  const std::string jid = jidText(info.instanceId());
  if (c.isEnqueueNdr()) {
    const NDR& ndr = static_cast<const NDR&>(c);
    const std::string kid = cat("kid=", info.kernelNumber(), ",jid=", jid);
    std::string label = cat("\\N\\n", kid, ".\\nkernel=", dotEscape(ndr.kernel.name));
    const std::pair<uint8_t, const char*> preloads[] = {{ndr.preloadConstPool, "ConstPool"},
                                                        {ndr.preloadArgTable, "ArgTable"},
                                                        {ndr.preloadPrivateMem, "PrivateMem"},
                                                        {ndr.preloadKernelInstruction, "KernelInstruction"}};
    bool first = true;
    for (const auto& [set, word] : preloads) {
      if (!set) continue;
      label += first ? "\\npreload=" : ",";
      label += word;
      first = false;
    }
    uint64_t global = 1, local = 1;
    for (size_t d = 0; d < 3; ++d) {
      global = satMul(global, ndr.globalSizes[d]);
      local = satMul(local, ndr.localSizes[d]);
    }
    out += cat("    ", quoted(ndr.fullName), " [label=\"", label, "\", style=filled, color=yellow, id=\"", kid,
               "\", comment=\"global=", global, ",local=", local, "\"];\n");
    return;
  }
  const CopyBuffer& copy = static_cast<const CopyBuffer&>(c);
  const std::string kid = cat("kid=", kCopyKernelNumber, ",jid=", jid);
  std::string label = cat("\\N\\n", kid, ".");
  if (c.waitCompute) label += "\\nneed_wait_compute_done";
  if (!c.notifyList.empty()) label += cat("\\nFAF_before:jid=", jidText(c.notifyList.front()), ".");
  if (c.willMerge) label += cat("\\nmerged_to:jid=", jidText(c.mergedTo), ".");
  const char* color = info.onOzel() ? (c.willMerge ? "lightpink" : "hotpink") : (c.willMerge ? "lightcyan" : "cyan");
  out += cat("    ", quoted(copy.name), " [label=\"", label, "\", style=filled, color=", color, ", id=\"", kid, "\"];\n");
}

void bufferEdgesText(const EnqueueCmd& c, std::string& out) {
  const std::string from = "    " + quoted(Utility::getCmdName(c, false)) + " -> ";
  auto edge = [&](const std::string& buffer, const char* access) {
    out += cat(from, quoted(buffer), " [dir=none, comment=\"", access, "\"];\n");
  };
  if (c.isEnqueueNdr()) {
    const NDR& ndr = static_cast<const NDR&>(c);
    for (const KArgMem& a : ndr.smem.constant) edge(a.bufferName, "R=1,W=0");
    for (const KArgMem& a : ndr.smem.l1) edge(a.bufferName, "R=1,W=1");
    for (const KArgMem& a : ndr.smem.global) edge(a.bufferName, "R=1,W=1");
    for (uint32_t t = 0; t < ndr.argSetCount; ++t)
      for (const KArgMem& a : ndr.localArgs) edge(a.bufferName, "R=1,W=1");
    return;
  }
  const CopyBuffer& copy = static_cast<const CopyBuffer&>(c);
  for (const std::string& b : copy.sources) edge(b, "R=1,W=0");
  for (const std::string& b : copy.destinations) edge(b, "R=0,W=1");
}

void dependencyEdgesText(const EnqueueCmd& c, std::string& out) {
  const std::string from = "    " + quoted(Utility::getCmdName(c, false)) + " -> ";
  for (const EnqueueCmd& d : c.dependencies) {
    const char* color = &d == c.previousHse ? "red" : &d == c.previousNdr ? "orange" : nullptr;
    if (color) out += cat("    edge [color=", color, "];\n");
    out += cat(from, quoted(Utility::getCmdName(d, false)), ";\n");
    if (color) out += "    edge [color=black];\n";
  }
}
}  // namespace

bool DebugTool::dependencyText(const BufferMap& buffers, const Commands& commands, int flavour, std::string& text) {
  // Merge clusters: each command that runs on its own owns one, numbered in command order; a
  // merged copy joins its target's.
  std::unordered_map<uint32_t, uint64_t> groups;
  if (flavour != 0) {
    groups.reserve(commands.size());
    uint64_t number = 0;
    for (const auto& c : commands) {
      if (c->willMerge) continue;
      if (!groups.emplace(c->cmdInfo().instanceId(), number++).second) {
        errorLine(kGoptSource, kLineGroupTaken, GOPT_RT_ERROR);
        logError(config_, kTagEdma, "printDependencies", GOPT_RT_ERROR, "cluster_instance_id should not exist!");
        return false;
      }
    }
    for (const auto& c : commands) {
      if (c->willMerge && !groups.count(c->mergedTo)) {
        errorLine(kGoptSource, kLineGroupMissing, GOPT_RT_ERROR);
        logError(config_, kTagEdma, "printDependencies", GOPT_RT_ERROR, "cluster_instance_id should exist!");
        return false;
      }
    }
  }

  std::string out;
  out.reserve(256 * commands.size() + 2048);
  out += flavour == 0 ? "/* version: 1.0 (for Kivoscope Profiler use only) */\n" : "/* version: 1.1 (for user debugging) */\n";
  out += "digraph {\n";
  if (flavour == 2) buffersText(buffers, out);
  if (flavour == 1) legendText(out);

  std::string edges;
  for (const auto& c : commands) {
    if (flavour == 0) {
      nodeText(*c, out);
      continue;
    }
    const uint64_t group = groups[c->willMerge ? c->mergedTo : c->cmdInfo().instanceId()];
    out += cat("  subgraph cluster_", group, " {\n  label=\"#", group,
               ".\"; style=rounded; color=lightgrey; bgcolor=lightgrey;\n");
    nodeText(*c, out);
    out += "  }\n";
    if (flavour == 2) bufferEdgesText(*c, edges);
  }
  for (const auto& c : commands) dependencyEdgesText(*c, edges);

  if (flavour == 1) {
    out += "  subgraph cluster_edge {\n";
    out += edges;
    out += "  }\n  }\n";
    out += "  \"kernel cmd\" -> \"cluster legend anchor\" [style=invis];\n";
    if (!commands.empty())
      out += cat("  ", quoted(Utility::getCmdName(*commands.front(), false)),
                 " -> \"cluster dependencies anchor\" [style=invis];\n");
  } else {
    out += edges;
  }
  out += "}\n";
  text = std::move(out);
  return true;
}

}  // namespace gopt
