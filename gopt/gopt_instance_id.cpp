// Instance ids after reordering, and the copy-information trace of the address resolution.
#include "gopt_schedule.h"

namespace gopt {

void Scheduler::resetInstanceId(std::vector<std::string>& dependencyTexts) {
  // Not built yet: commands keep the instance ids they were registered with.
  (void)dependencyTexts;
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
