// Diagnostic services of the batch code: the TCM report of group finalization and the clean-up
// of the optimizer's debug files of a batch that never ran.
#include "rt_batch_log.h"

#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <unistd.h>

#include "rt_debug.h"
#include "rt_file.h"

namespace {

constexpr const char* kCleanUp = "_rtRemoveNoRunBatchOptimizerLog";
constexpr const char* kL1Info = "./ozel2_l1_info.txt";
constexpr const char* kL1InfoRelay = "./ozel2_l1_info_remove_relay.txt";

// The optimizer's debug files of one batch id: folder, name before the id, name after it.
struct OptimizerLogName {
  const char* folder;
  const char* stem;
  const char* ext;
};
constexpr OptimizerLogName kOptimizerLogNames[] = {
    {"./runtime_log/", "queue_origin_", ".dot"},
    {"./runtime_log/", "queue_", ".dot"},
    {"./debug_opt/dep_dots/", "dependencies_origin_", ".dot"},
    {"./debug_opt/dep_dots/", "dependencies_optimized_", ".dot"},
    {"./debug_opt/dep_dots_new/", "dependencies_origin_new_", ".dot"},
    {"./debug_opt/dep_dots_new/", "dependencies_optimized_new_", ".dot"},
    {"./debug_opt/dep_dots_new/", "dependencies_origin_full_", ".dot"},
    {"./debug_opt/dep_dots_new/", "dependencies_optimized_full_", ".dot"},
    {"./debug_opt/dep_dots_new/", "dependencies_origin_new_", ".svg"},
    {"./debug_opt/dep_dots_new/", "dependencies_optimized_new_", ".svg"},
    {"./runtime_log/", "cmd_dep_info_", ".csv"},
    {"./runtime_log/", "l1_mapping_", ".csv"},
    {"./runtime_log/", "l1_lifecycle_", ".dot"},
};

// Opens a relative folder level by level, never through a symbolic link: its descriptor, or -1
// with errno set.
int _rtOpenFolder(const std::string& folder) {
  int fd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  size_t pos = 0;
  while (fd >= 0 && pos < folder.size()) {
    size_t slash = folder.find('/', pos);
    if (slash == std::string::npos) slash = folder.size();
    const std::string part = folder.substr(pos, slash - pos);
    pos = slash + 1;
    if (part.empty() || part == ".") continue;
    const int next = openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const int err = errno;
    close(fd);
    errno = err;
    fd = next;
  }
  return fd;
}

// Unlinks the name inside its folder; a file or folder that is gone already is no failure.
bool _rtUnlinkInFolder(const std::string& folder, const std::string& name) {
  const int dir = _rtOpenFolder(folder);
  if (dir < 0) return errno == ENOENT;
  const bool ok = unlinkat(dir, name.c_str(), 0) == 0 || errno == ENOENT;
  close(dir);
  return ok;
}

bool _rtReadAll(int fd, std::string& out) {
  char buf[65536];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    out.append(buf, static_cast<size_t>(n));
  }
}

bool _rtWriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

// Every line of the text that is not the batch's ("<id>," at its start), each with a line end.
std::string _rtOtherBatchLines(const std::string& text, uint16_t batch_id) {
  const std::string prefix = std::to_string(batch_id) + ",";
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    if (text.compare(pos, prefix.size(), prefix) != 0) {
      out.append(text, pos, end - pos);
      out += '\n';
    }
    pos = end + 1;
  }
  return out;
}

// Takes the batch's lines out of the L1 information through a relay that only this call can
// have made, renamed over the text once it is complete.
void _rtFilterL1Info(uint16_t batch_id) {
  const int in = open(kL1Info, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (in < 0 && errno == ENOENT) return;
  std::string text;
  const bool read_ok = in >= 0 && _rtReadAll(in, text);
  if (in >= 0) close(in);
  // A relay of that name already there is someone else's: it is left as it is.
  const int out = read_ok ? open(kL1InfoRelay, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644) : -1;
  if (out < 0) {
    RT_ERROR_AS(kCleanUp, "rename %s fail\n", kL1InfoRelay);
    return;
  }
  bool ok = _rtWriteAll(out, _rtOtherBatchLines(text, batch_id));
  ok = close(out) == 0 && ok;
  if (!ok || rename(kL1InfoRelay, kL1Info) != 0) {
    unlink(kL1InfoRelay);
    RT_ERROR_AS(kCleanUp, "rename %s fail\n", kL1InfoRelay);
  }
}

const char* _rtTcmBufferTypeName(uint32_t type) {
  switch (type) {
    case 0: return "normal";
    case 1: return "shared";
    default: return "invalid";
  }
}

// "    BeginOffset=0x100, EndOffset=0x140, Size=40, ...": every number in hexadecimal.
std::string _rtTcmAllocLine(const rt_tcm_alloc_info& a) {
  std::string line = android_string_format("    BeginOffset=0x%" PRIx64 ", EndOffset=0x%" PRIx64 ", Size=%" PRIx64
                                           ", BufferType=%s, BufferName=%s, InstanceList=(",
                                           a.offset, a.offset + a.size, a.size, _rtTcmBufferTypeName(a.type),
                                           a.name.c_str());
  for (size_t i = 0; i < a.instances.size(); ++i)
    line += android_string_format(i ? ", %" PRIx64 : "%" PRIx64, a.instances[i]);
  return line + ")";
}

}  // namespace

void _rtLogTotalTCMInfo(bool as_error, size_t used, size_t total, const std::vector<rt_tcm_alloc_info>& allocs) {
  if (as_error) {
    RT_ERROR("Batch Group Update TCM information:\n");
    RT_ERROR("  Used TCM size = %zu, Total TCM size = %zu\n", used, total);
    RT_ERROR("  TCM buffer list:\n");
    for (const rt_tcm_alloc_info& a : allocs) RT_ERROR("%s\n", _rtTcmAllocLine(a).c_str());
    RT_ERROR("  TCM buffer list end\n");
    return;
  }
  if (!rtLogEnabled(RT_LOG_MASK_INFO)) return;
  RT_INFO("Batch Group Update TCM information:\n");
  RT_INFO("  Used TCM size = %zu, Total TCM size = %zu\n", used, total);
  RT_INFO("  TCM buffer list:\n");
  for (const rt_tcm_alloc_info& a : allocs) RT_INFO("%s\n", _rtTcmAllocLine(a).c_str());
  RT_INFO("  TCM buffer list end\n");
}

void _rtRemoveNoRunBatchOptimizerLog(uint16_t batch_id, uint8_t flag) {
  // Only files this process wrote are removed; while the texts are dropped there are none.
  if (!rtAnyWrittenFile()) return;
  const std::string id = std::to_string(batch_id);
  for (const OptimizerLogName& n : kOptimizerLogNames) {
    const std::string name = n.stem + id + n.ext;
    const std::string path = n.folder + name;
    // The files of a batch that ran stay, and stop being the batch's: a later batch with the
    // same id does not remove them.
    if (!rtForgetWrittenFile(path) || !flag) continue;
    if (!_rtUnlinkInFolder(n.folder, name)) RT_ERROR_AS(kCleanUp, "remove %s fail\n", path.c_str());
  }
  if (flag && rtIsWrittenFile(kL1Info)) _rtFilterL1Info(batch_id);
}
