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
    // Buffers with id 0 get no node line here; an edge that names one makes DOT create a plain
    // node.
    if (b.id == 0) continue;
    out += cat("    ", quoted(name), " [style=filled, color=ghostwhite, id=\"mid=", b.id, "\", comment=\"R=", b.readable,
               ",W=", b.writable, "\"];\n");
  }
}

// Leaves cluster_dependencies open on purpose: the command clusters and edges go inside it, and
// dependencyText writes its closing brace. The invisible edges only fix the stacking order of the
// legend entries.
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

// The kid/jid text is used twice, in the visible label and as the node's id attribute. "\N" is
// DOT's escape for the node's own name. Kernel launches return early; the rest handles copies.
void nodeText(const EnqueueCmd& c, const std::string& name, std::string& out) {
  const CmdInfo& info = c.cmdInfo();
  std::string kid = "kid=";
  kid += std::to_string(c.isEnqueueNdr() ? info.kernelNumber() : kCopyKernelNumber);
  kid += ",jid=";
  kid += jidText(info.instanceId());
  out += "    ";
  out += name;
  out += " [label=\"\\N\\n";
  out += kid;
  out += '.';
  if (c.isEnqueueNdr()) {
    const NDR& ndr = static_cast<const NDR&>(c);
    out += "\\nkernel=";
    out += dotEscape(ndr.kernel.name);
    const std::pair<uint8_t, const char*> preloads[] = {{ndr.preloadConstPool, "ConstPool"},
                                                        {ndr.preloadArgTable, "ArgTable"},
                                                        {ndr.preloadPrivateMem, "PrivateMem"},
                                                        {ndr.preloadKernelInstruction, "KernelInstruction"}};
    bool first = true;
    for (const auto& [set, word] : preloads) {
      if (!set) continue;
      // The first preload that is set writes the heading and later ones a comma, so ConstPool and
      // PrivateMem give "preload=ConstPool,PrivateMem" and none leaves the line out.
      out += first ? "\\npreload=" : ",";
      out += word;
      first = false;
    }
    // Unused dimensions hold 1 and do not change the product: global sizes 64, 4, 1 print as 256.
    uint64_t global = 1, local = 1;
    for (size_t d = 0; d < 3; ++d) {
      global = satMul(global, ndr.globalSizes[d]);
      local = satMul(local, ndr.localSizes[d]);
    }
    out += cat("\", style=filled, color=yellow, id=\"", kid, "\", comment=\"global=", global, ",local=", local,
               "\"];\n");
    return;
  }
  if (c.waitCompute) out += "\\nneed_wait_compute_done";
  // Shows only the first entry of the notify list.
  if (!c.notifyList.empty()) out += cat("\\nFAF_before:jid=", jidText(c.notifyList.front()), ".");
  if (c.willMerge) out += cat("\\nmerged_to:jid=", jidText(c.mergedTo), ".");
  // These colours must match legendText: pink for GLSU and cyan for EDMA, with the light shade for
  // a copy that is merged into another.
  const char* color = info.onOzel() ? (c.willMerge ? "lightpink" : "hotpink") : (c.willMerge ? "lightcyan" : "cyan");
  out += "\", style=filled, color=";
  out += color;
  out += ", id=\"";
  out += kid;
  out += "\"];\n";
}

// Quoted command names by position, made once per text.
class QuotedNames {
 public:
  explicit QuotedNames(const Commands& commands) : commands_(commands) {
    names_.reserve(commands.size());
    for (const auto& c : commands) names_.push_back(quoted(Utility::getCmdName(*c, false)));
  }
  const std::string& of(const EnqueueCmd& c) {
    // The address comparison is needed because a stale position can still be in range and would
    // then pick another command's name.
    if (c.position < commands_.size() && commands_[c.position].get() == &c) return names_[c.position];
    // A command whose position field is stale: named the long way.
    spare_ = quoted(Utility::getCmdName(c, false));
    return spare_;
  }

 private:
  const Commands& commands_;
  std::vector<std::string> names_;
  std::string spare_;
};

void edge(std::string& out, const std::string& from, const std::string& to) {
  out += "    ";
  out += from;
  out += " -> ";
  out += to;
}

// Buffer edges are drawn without arrowheads; the direction of access is only in the comment
// attribute, where R and W stand for read and write.
void bufferEdgesText(const EnqueueCmd& c, const std::string& from, std::string& out) {
  auto toBuffer = [&](const std::string& buffer, const char* access) {
    edge(out, from, quoted(buffer));
    out += " [dir=none, comment=\"";
    out += access;
    out += "\"];\n";
  };
  if (c.isEnqueueNdr()) {
    const NDR& ndr = static_cast<const NDR&>(c);
    for (const KArgMem& a : ndr.smem.constant) toBuffer(a.bufferName, "R=1,W=0");
    for (const KArgMem& a : ndr.smem.l1) toBuffer(a.bufferName, "R=1,W=1");
    for (const KArgMem& a : ndr.smem.global) toBuffer(a.bufferName, "R=1,W=1");
    // The local arguments are repeated for each argument set: 2 arguments and 3 sets give 6 edges,
    // and a launch with no sets gives none.
    for (uint32_t t = 0; t < ndr.argSetCount; ++t)
      for (const KArgMem& a : ndr.localArgs) toBuffer(a.bufferName, "R=1,W=1");
    return;
  }
  const CopyBuffer& copy = static_cast<const CopyBuffer&>(c);
  for (const std::string& b : copy.sources) toBuffer(b, "R=1,W=0");
  for (const std::string& b : copy.destinations) toBuffer(b, "R=0,W=1");
}

void dependencyEdgesText(const EnqueueCmd& c, QuotedNames& names, std::string& out) {
  const std::string& from = names.of(c);
  for (const EnqueueCmd& d : c.dependencies) {
    // Compared by address. If the same command is both previousHse and previousNdr, red wins.
    const char* color = &d == c.previousHse ? "red" : &d == c.previousNdr ? "orange" : nullptr;
    if (color) {
      out += "    edge [color=";
      out += color;
      out += "];\n";
    }
    edge(out, from, names.of(d));
    out += ";\n";
    // An "edge [...]" statement sets the default for all edges that follow, so black has to be
    // restored after each coloured one.
    if (color) out += "    edge [color=black];\n";
  }
}
}  // namespace

// Flavour 0 is the profiler's text, 1 the user's with legend and clusters, 2 the one with clusters
// and buffers. The text is assembled locally and handed over at the end, so a false return leaves
// the caller's string untouched.
bool DebugTool::dependencyText(const BufferMap& buffers, const Commands& commands, int flavour, std::string& text) {
  // Merge clusters: each command that runs on its own owns one, numbered in command order; a
  // merged copy joins its target's.
  std::unordered_map<uint32_t, uint64_t> groups;
  if (flavour != 0) {
    groups.reserve(commands.size());
    uint64_t number = 0;
    for (const auto& c : commands) {
      if (c->willMerge) continue;
      // Two unmerged commands with the same instance id would share a cluster, so this is refused.
      // Example: A, B merged to A, then C gives A number 0 and C number 1, and B is later drawn in
      // 0.
      if (!groups.emplace(c->cmdInfo().instanceId(), number++).second) {
        errorLine(kGoptSource, kLineGroupTaken, GOPT_RT_ERROR);
        logError(config_, kTagEdma, "printDependencies", GOPT_RT_ERROR, "cluster_instance_id should not exist!");
        return false;
      }
    }
    // Needs its own pass, since a merged copy may stand before its target in the list.
    for (const auto& c : commands) {
      if (c->willMerge && !groups.count(c->mergedTo)) {
        errorLine(kGoptSource, kLineGroupMissing, GOPT_RT_ERROR);
        logError(config_, kTagEdma, "printDependencies", GOPT_RT_ERROR, "cluster_instance_id should exist!");
        return false;
      }
    }
  }

  QuotedNames names(commands);
  std::string out;
  out.reserve(256 * commands.size() + 2048);
  out += flavour == 0 ? "/* version: 1.0 (for Kivoscope Profiler use only) */\n" : "/* version: 1.1 (for user debugging) */\n";
  out += "digraph {\n";
  if (flavour == 2) buffersText(buffers, out);
  if (flavour == 1) legendText(out);

  // Edges are collected apart and written after the nodes, so each node is declared with its
  // attributes, in its own cluster, before an edge mentions it.
  std::string edges;
  size_t edgeCount = 0;
  for (const auto& c : commands) edgeCount += c->dependencies.size();
  edges.reserve(edgeCount * 32 + 64);
  for (const auto& c : commands) {
    if (flavour == 0) {
      nodeText(*c, names.of(*c), out);
      continue;
    }
    // The checks above make sure the key exists; operator[] would otherwise quietly insert group
    // 0.
    const uint64_t group = groups[c->willMerge ? c->mergedTo : c->cmdInfo().instanceId()];
    // DOT treats subgraphs of the same name as one, so a merged copy lands in its target's box
    // although each command writes its own block.
    out += cat("  subgraph cluster_", group, " {\n  label=\"#", group,
               ".\"; style=rounded; color=lightgrey; bgcolor=lightgrey;\n");
    nodeText(*c, names.of(*c), out);
    out += "  }\n";
    if (flavour == 2) bufferEdgesText(*c, names.of(*c), edges);
  }
  for (const auto& c : commands) dependencyEdgesText(*c, names, edges);

  if (flavour == 1) {
    out += "  subgraph cluster_edge {\n";
    // The first brace below closes cluster_edge, the second the cluster_dependencies that
    // legendText opened.
    out += edges;
    out += "  }\n  }\n";
    out += "  \"kernel cmd\" -> \"cluster legend anchor\" [style=invis];\n";
    // Ties the first command to the anchor that shares a rank with the legend's; an empty list has
    // no command to tie.
    if (!commands.empty()) out += cat("  ", names.of(*commands.front()), " -> \"cluster dependencies anchor\" [style=invis];\n");
  } else {
    out += edges;
  }
  out += "}\n";
  text = std::move(out);
  return true;
}

}  // namespace gopt
