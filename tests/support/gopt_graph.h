// Optimizer graphs for tests, built from text such as "K1; K2<-K1; C1<-K2 wake": each item is a
// command in registration order, 'K...' a launch of the kernel "k" (full name "k:K1"), anything
// else a copy; "<-" lists the commands it waits for; the words after it set flags of its tag
// (wait, wake: HSE; glsu: a copy on the GLSU engine) or name a copy's buffers (src=A, dst=B).
// Handles are fake: the optimizer never dereferences them.
#pragma once

#include <stdint.h>

#include <algorithm>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gopt_schedule.h"

inline cl_event goptFakeEvent(uint64_t i) { return reinterpret_cast<cl_event>(static_cast<uintptr_t>(0x10000 + 16 * i)); }
inline cl_kernel goptFakeKernel(uint64_t i) {
  return reinterpret_cast<cl_kernel>(static_cast<uintptr_t>(0x90000 + 16 * i));
}

// A device description with room to work in: 512 KiB of L1, the adapter's alignments.
inline gopt::OZEL2Info goptTestInfo(uint32_t l1Size = 0x80000, uint32_t threads = 1) {
  gopt::OZEL2Info info;
  info.threadCount = threads;
  info.l1Size = l1Size;
  info.l1Capacity = l1Size;
  info.l1Alignment = 16;
  info.privateAlignment = 256;
  info.itcmCapacity = 0x10000;
  info.itcmAlignment = 32;
  info.tcmCapacity = 0x10000;
  info.tcmAlignment = 16;
  return info;
}

// A configuration with the given log mask and debug flags.
inline gopt::Config goptConfig(uint32_t logMask, uint32_t debugFlags = 0) {
  gopt::Config c;
  c.logMask = logMask;
  c.debugFlags = debugFlags;
  return c;
}

// n copies without dependencies: "C0; C1; ...".
inline std::string goptCopies(size_t n) {
  std::string text;
  for (size_t i = 0; i < n; ++i) text += (i ? "; C" : "C") + std::to_string(i);
  return text;
}

class GoptGraph {
 public:
  explicit GoptGraph(gopt::Config config = {}, gopt::OZEL2Info info = goptTestInfo())
      : config_(config), s_(std::make_unique<gopt::Scheduler>(config_)) {
    s_->setupInfo(info);
  }

  gopt::Scheduler& s() { return *s_; }
  const gopt::Config& config() const { return config_; }

  // Registers the kernel "k" once (program size 64, no memory of its own).
  gopt::ErrorCode ensureKernel() {
    if (kernelReady_) return gopt::GOPT_SUCCESS;
    uint8_t key[16] = {0};
    gopt::ErrorCode rc = s_->createKernel(goptFakeKernel(0), "k", 0x1000, key);
    if (rc == gopt::GOPT_SUCCESS) rc = s_->setKernelMemSize(goptFakeKernel(0), 0, 0, 0, false, 0, true, 0, true, 0, 64);
    kernelReady_ = rc == gopt::GOPT_SUCCESS;
    return rc;
  }

  gopt::ErrorCode add(const std::string& text) {
    std::stringstream items(text);
    std::string item;
    while (std::getline(items, item, ';')) {
      std::stringstream words(item);
      std::string head, word;
      if (!(words >> head)) continue;
      bool wait = false, wake = false, glsu = false;
      std::vector<std::string> sources, destinations;
      while (words >> word) {
        if (word == "wait") wait = true;
        else if (word == "wake") wake = true;
        else if (word == "glsu") glsu = true;
        else if (word.compare(0, 4, "src=") == 0) sources.push_back(word.substr(4));
        else if (word.compare(0, 4, "dst=") == 0) destinations.push_back(word.substr(4));
        else ADD_FAILURE() << "unknown flag " << word;
      }
      std::string name = head, deps;
      size_t arrow = head.find("<-");
      if (arrow != std::string::npos) {
        name = head.substr(0, arrow);
        deps = head.substr(arrow + 2);
      }
      std::vector<cl_event> wl;
      std::stringstream ds(deps);
      std::string d;
      while (std::getline(ds, d, ',')) {
        auto it = events_.find(d);
        if (it == events_.end()) {
          ADD_FAILURE() << "unknown dependency " << d;
          return gopt::GOPT_INVALID_EVENT;
        }
        wl.push_back(it->second);
      }
      const uint64_t idx = events_.size();
      cl_event ev = goptFakeEvent(idx);
      const uint32_t instance = static_cast<uint32_t>(idx + 1);
      gopt::ErrorCode rc;
      if (name[0] == 'K') {
        rc = ensureKernel();
        if (rc != gopt::GOPT_SUCCESS) return rc;
        gopt::CmdInfo info = gopt::CmdInfo::make(instance, 7, true, wait, wake);
        rc = s_->addNdr(ev, "k:" + name, goptFakeKernel(0), 0, nullptr, nullptr, nullptr, info, wl.size(),
                        wl.empty() ? nullptr : wl.data());
      } else {
        gopt::CmdInfo info = gopt::CmdInfo::make(instance, 0, glsu, wait, wake);
        rc = s_->addCopyBuffer(ev, name, sources, destinations, info, wl.size(), wl.empty() ? nullptr : wl.data());
      }
      if (rc != gopt::GOPT_SUCCESS) return rc;
      events_[name] = ev;
    }
    return gopt::GOPT_SUCCESS;
  }

  cl_event event(const std::string& name) const { return events_.at(name); }

  // The commands (names joined by ',') that start and end a buffer's use.
  gopt::ErrorCode life(const std::string& buffer, const std::string& starts, const std::string& ends) {
    std::vector<cl_event> s = events(starts), e = events(ends);
    return s_->addBufferLifeCycles(buffer, s.data(), e.data(), s.size(), e.size());
  }
  std::vector<cl_event> events(const std::string& names) const {
    std::vector<cl_event> out;
    std::stringstream ss(names);
    std::string n;
    while (std::getline(ss, n, ',')) out.push_back(events_.at(n));
    return out;
  }

  // Short names in list order, joined by blanks.
  std::string order() const {
    std::string out;
    for (const auto& c : s_->commands()) {
      if (!out.empty()) out += ' ';
      out += gopt::Utility::getCmdName(*c, true);
    }
    return out;
  }

  // The short name of the command that carries an instance id, "?" when none does.
  std::string nameOf(uint32_t instance) const {
    for (const auto& c : s_->commands())
      if (c->cmdInfo().instanceId() == instance) return gopt::Utility::getCmdName(*c, true);
    return "?";
  }

  // The synchronisation results in list order, joined by "; ": each command's short name, then
  // " wc" for the wait-compute flag, " merge=T" for a copy merged into T, " notify=N,M" for its
  // notify list.
  std::string sync() const {
    std::string out;
    for (const auto& c : s_->commands()) {
      if (!out.empty()) out += "; ";
      out += gopt::Utility::getCmdName(*c, true);
      if (c->waitCompute) out += " wc";
      if (c->willMerge) out += " merge=" + nameOf(c->mergedTo);
      for (size_t i = 0; i < c->notifyList.size(); ++i) out += (i ? "," : " notify=") + nameOf(c->notifyList[i]);
    }
    return out;
  }

  // "name<-dep,dep" for each command with dependencies, in list order, joined by "; ".
  std::string dependencies() const {
    std::string out;
    for (const auto& c : s_->commands()) {
      if (c->dependencies.empty()) continue;
      if (!out.empty()) out += "; ";
      out += gopt::Utility::getCmdName(*c, true) + "<-";
      for (size_t i = 0; i < c->dependencies.size(); ++i)
        out += (i ? "," : "") + gopt::Utility::getCmdName(c->dependencies[i].get(), true);
    }
    return out;
  }

 private:
  gopt::Config config_;
  std::unique_ptr<gopt::Scheduler> s_;
  std::map<std::string, cl_event> events_;
  bool kernelReady_ = false;
};

// A random graph in the text form above: n commands, about a third of them kernels ("K<i>"), the
// copies on GLSU ("G<i>") or EDMA ("E<i>"), a few with HSE flags; each waits for up to maxDeps
// earlier commands, mostly near ones.
template <typename Rng>
std::string goptRandomGraph(Rng& rng, size_t n, size_t maxDeps = 3, unsigned hsePercent = 5) {
  std::string text;
  std::vector<std::string> names;
  for (size_t i = 0; i < n; ++i) {
    const unsigned kind = rng() % 3;
    std::string name = (kind == 0 ? "K" : kind == 1 ? "G" : "E") + std::to_string(i);
    std::string item = name;
    if (i > 0) {
      const size_t deps = rng() % (maxDeps + 1);
      std::vector<size_t> chosen;
      for (size_t d = 0; d < deps; ++d) {
        const size_t span = rng() % 4 == 0 ? i : std::min<size_t>(i, 6);
        const size_t j = i - 1 - rng() % span;
        if (std::find(chosen.begin(), chosen.end(), j) == chosen.end()) chosen.push_back(j);
      }
      for (size_t d = 0; d < chosen.size(); ++d) item += (d ? "," : "<-") + names[chosen[d]];
    }
    if (kind == 1) item += " glsu";
    if (rng() % 100 < hsePercent) item += rng() % 2 ? " wait" : " wake";
    names.push_back(name);
    text += (text.empty() ? "" : "; ") + item;
  }
  return text;
}

inline std::string goptJoin(const std::vector<uint64_t>& v) {
  std::string out;
  for (uint64_t x : v) out += (out.empty() ? "" : " ") + std::to_string(x);
  return out;
}
