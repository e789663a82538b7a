// Instance ids after reordering, and the copy-information trace of the address resolution.
#include <algorithm>
#include <unordered_map>

#include "gopt_dpch.h"
#include "gopt_schedule.h"

namespace gopt {

namespace {

bool isJidChar(char ch) { return (ch >= '0' && ch <= '9') || ch == '(' || ch == ')'; }

// The instance id whose jid text is exactly the token, if any.
bool parseJid(const std::string& text, size_t begin, size_t end, uint32_t& id) {
  const size_t open = static_cast<size_t>(std::find(text.begin() + begin, text.begin() + end, '(') - text.begin());
  size_t from = begin, to = end;
  if (open < end) {
    if (text[end - 1] != ')') return false;
    from = open + 1;
    to = end - 1;
  }
  if (to <= from || to - from > 10) return false;
  uint64_t v = 0;
  for (size_t k = from; k < to; ++k) {
    if (text[k] < '0' || text[k] > '9') return false;
    v = v * 10 + static_cast<uint64_t>(text[k] - '0');
  }
  if (v > UINT32_MAX) return false;
  id = static_cast<uint32_t>(v);
  return text.compare(begin, end - begin, jidText(id)) == 0;
}

// Rewrites every ",jid=<old>" label that ends in a double quote or a full stop to its new id, in
// one pass; a label is rewritten at most once, from the id it had. Labels already marked
// ",*jid=" lose their mark.
std::string rewriteJids(const std::string& text, const std::unordered_map<uint32_t, uint32_t>& changes) {
  static const std::string kLabel = ",jid=";
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  size_t pos = 0;
  for (;;) {
    const size_t at = text.find("jid=", pos);
    if (at == std::string::npos) break;
    const size_t after = at + 4;
    if (at >= 2 && text[at - 1] == '*' && text[at - 2] == ',') {
      out.append(text, pos, at - 1 - pos);
      out += "jid=";
      pos = after;
      continue;
    }
    if (at == 0 || text[at - 1] != ',') {
      out.append(text, pos, after - pos);
      pos = after;
      continue;
    }
    size_t end = after;
    while (end < text.size() && isJidChar(text[end])) ++end;
    uint32_t old = 0;
    auto change = changes.end();
    if (end < text.size() && (text[end] == '"' || text[end] == '.') && parseJid(text, after, end, old))
      change = changes.find(old);
    out.append(text, pos, after - pos);
    if (change != changes.end())
      out += jidText(change->second);
    else
      out.append(text, after, end - after);
    pos = end;
  }
  out.append(text, pos, std::string::npos);
  return out;
}

}  // namespace

void Scheduler::resetInstanceId(std::vector<std::string>& dependencyTexts) {
  std::vector<uint32_t> ids;
  ids.reserve(commands_.size());
  for (const auto& c : commands_)
    if (knownCommand(*c)) ids.push_back(commandInstanceId(*c));
  std::sort(ids.begin(), ids.end());

  std::unordered_map<uint32_t, uint32_t> map;       // old -> new, the last command of an id wins
  std::unordered_map<uint32_t, uint32_t> relabel;   // old -> new for the texts, the first change wins
  map.reserve(ids.size());
  size_t next = 0;
  for (auto& c : commands_) {
    if (!knownCommand(*c)) continue;
    const uint32_t fresh = ids[next++];
    const uint32_t old = commandInstanceId(*c);
    map[old] = fresh;
    if (old == fresh) continue;
    c->cmdInfo().setInstanceId(fresh);
    if (debugEnabled(config_))
      logDebug(config_, kTagEdma, cat("change Instance ID from: ", jidText(old), " to: ", jidText(fresh)));
    relabel.emplace(old, fresh);
  }

  auto lookUp = [&](uint32_t old) {
    auto it = map.find(old);
    return it == map.end() ? 0u : it->second;
  };
  for (auto& c : commands_) {
    c->mergedTo = lookUp(c->mergedTo);
    for (uint32_t& n : c->notifyList) n = lookUp(n);
  }
  for (std::string& text : dependencyTexts)
    if (!text.empty()) text = rewriteJids(text, relabel);
}

void Scheduler::CopyCmdInfoPrint(const EnqueueCmd& copy) {
  if (!debugEnabled(config_) || !copy.isEnqueueCopyBuffer()) return;
  const CopyBuffer& c = static_cast<const CopyBuffer&>(copy);
  std::string text = c.name + ":";
  auto describe = [&](const std::vector<std::string>& names, const char* l1Word, const char* dramWord) {
    for (const std::string& n : names) {
      const MemBuffer* b = buffers_.find(n);
      if (b && isL1BufferType(b->type))
        text += cat(l1Word, n, ", addr=0x", hex(static_cast<uint64_t>(b->offset) + b->parentOffset), ", size=", b->size,
                    ";");
      else
        text += cat(dramWord, n, ";");
    }
  };
  describe(c.sources, " Src L1=", " Src dram=");
  describe(c.destinations, " Dst L1=", " Dst dram=");
  logDebug(config_, kTagEdma, text);
}

}  // namespace gopt
