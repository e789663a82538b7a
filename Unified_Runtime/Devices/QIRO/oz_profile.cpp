// Profiling texts over the back end's file operations. Their files are opened without a caller
// buffer, so a print formats nothing and the texts go nowhere; what lasts is the folder, the
// error lines and the kernel-argument document, which grows in memory while the switch is on.
#include "oz_profile.h"

#include <stdarg.h>
#include <sys/stat.h>

#include <string>

#include "gopt_error.h"
#include "gopt_tool.h"
#include "oz_build_fields.h"
#include "oz_compiler.h"
#include "oz_exec_info.h"
#include "oz_file.h"
#include "oz_runtime.h"
#include "rt_build_info.h"
#include "rt_debug.h"
#include "rt_file.h"

namespace {

constexpr const char* kProgramInfoFile = "./ozel2_program_info.txt";
constexpr const char* kRuntimeLogFolder = "./runtime_log/";
// The folder's own name: with the slash a symbolic link would be followed.
constexpr const char* kRuntimeLogName = "./runtime_log";
constexpr const char* kKernelArgInfoFile = "./runtime_log/ozel2_kernel_arg_info.json";

// The process's kernel-argument state; batch finalization runs under the global API mutex, so
// one thread at a time uses it.
struct KernelArgState {
  std::string document;  // every batch so far, without its closing
  std::string kernels;   // the current batch's kernels not yet in the document
  std::string args;      // the current kernel's arguments not yet in the kernel text
  bool first_batch = true;
  bool first_kernel = true;
  bool first_arg = true;
};

KernelArgState& _ozArgState() {
  static KernelArgState* state = new KernelArgState();  // lives to the end of the process
  return *state;
}

void _ozPrintFail(const char* fn, OZ_ERR_CODE rc) {
  RT_ERROR_AS(fn, "ozFilePrintf return fail (%s)\n", ozGetErrorString(rc));
}

OZ_ERR_CODE _ozFileFail(const char* fn, const char* path, const char* step, OZ_ERR_CODE rc) {
  RT_ERROR_AS(fn, "%s %s failed (%s)!\n", path, step, ozGetErrorString(rc));
  return rc;
}

// A name inside a JSON string: quote and backslash escaped, control characters as \uXXXX (the
// short forms for the common ones); NULL is empty.
std::string _ozJsonText(const char* name) {
  std::string out;
  if (!name) return out;
  for (const char* p = name; *p; ++p) {
    const unsigned char u = static_cast<unsigned char>(*p);
    switch (*p) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (u < 0x20) {
          char buf[8];
          snprintf(buf, sizeof buf, "\\u%04x", u);
          out += buf;
        } else {
          out += *p;
        }
    }
  }
  return out;
}

// A name in a program-information line, where a line break would start a forged line.
std::string _ozLineText(const char* name) { return name ? gopt::lineText(name) : std::string(); }

void _ozMember(std::string& out, int indent, const char* key, const std::string& value, bool last = false) {
  out.append(static_cast<size_t>(indent), ' ');
  out += '"';
  out += key;
  out += "\" : \"";
  out += value;
  out += last ? "\"\n" : "\",\n";
}

// "./runtime_log/" exists as a folder of its own afterwards, or the failure is logged.
OZ_ERR_CODE _ozMakeRuntimeLogFolder(const char* fn) {
  OZ_ERR_CODE rc = ozFolderCreate(kRuntimeLogFolder);
  struct stat st;
  // A symbolic link is never taken for the folder.
  if (rc != OZ_OK && lstat(kRuntimeLogName, &st) == 0 && S_ISDIR(st.st_mode)) rc = OZ_OK;
  if (rc != OZ_OK) return _ozFileFail(fn, kRuntimeLogFolder, "folder create", rc);
  return OZ_OK;
}

// One program-information line: open for append, print, close. The file is closed on every path.
OZ_ERR_CODE _ozProgramInfoLine(const char* fn, const char* format, ...) __attribute__((format(printf, 2, 3)));
OZ_ERR_CODE _ozProgramInfoLine(const char* fn, const char* format, ...) {
  if (!pCLGbl) return OZ_ERROR;
  void* file = nullptr;
  OZ_ERR_CODE rc = ozFileOpen(&file, kProgramInfoFile, "ab");
  pCLGbl->prog_info_file = static_cast<_rt_file*>(file);
  if (rc != OZ_OK) return _ozFileFail(fn, kProgramInfoFile, "file open", rc);
  va_list args;
  va_start(args, format);
  OZ_ERR_CODE printed = ozFileVPrintf(file, format, args);
  va_end(args);
  if (printed != OZ_OK) _ozPrintFail(fn, printed);
  rc = ozCloseProgramInfoFile();
  return printed != OZ_OK ? printed : rc;
}

}  // namespace

OZ_ERR_CODE ozOpenProgramInfoFile() {
  const char* fn = "ozOpenProgramInfoFile";
  if (!pCLGbl) return OZ_ERROR;
  void* file = nullptr;
  OZ_ERR_CODE rc = ozFileOpen(&file, kProgramInfoFile, "wb");
  pCLGbl->prog_info_file = static_cast<_rt_file*>(file);
  if (rc != OZ_OK) return _ozFileFail(fn, kProgramInfoFile, "file open", rc);
  static const char* const kHeaders[] = {
      "# Process_ID, Thread_ID, GRAPH, Graph_ID, Graph_Name,\n",
      "# Process_ID, Thread_ID, KERNEL, Kernel_ID, Kernel_Name, Graph_ID, Kernel_Instance_ID, Kernel_Instance_Name\n",
      "# Process_ID, Thread_ID, CMD, Graph_id, Cmd_Instance_ID, Cmd_Instance_Name\n",
  };
  for (const char* header : kHeaders) {
    rc = ozFilePrintf(file, "%s", header);
    if (rc != OZ_OK) {
      RT_ERROR_AS(fn, "ozFilePrintf return failed (%s)!\n", ozGetErrorString(rc));
      // The handle is not left open behind a failed line.
      ozCloseProgramInfoFile();
      return rc;
    }
  }
  rc = ozCloseProgramInfoFile();
  if (rc != OZ_OK) return rc;
  return ozOpenKernelArgInfoFile();
}

OZ_ERR_CODE ozCloseProgramInfoFile() {
  if (!pCLGbl || !pCLGbl->prog_info_file) return OZ_OK;
  OZ_ERR_CODE rc = ozFileClose(pCLGbl->prog_info_file);
  // The file record is gone after a close whatever it answers, so the handle goes too.
  pCLGbl->prog_info_file = nullptr;
  if (rc != OZ_OK) return _ozFileFail("ozCloseProgramInfoFile", kProgramInfoFile, "file close", rc);
  return OZ_OK;
}

OZ_ERR_CODE ozOpenKernelArgInfoFile() {
  const char* fn = "ozOpenKernelArgInfoFile";
  OZ_ERR_CODE rc = _ozMakeRuntimeLogFolder(fn);
  if (rc != OZ_OK) return rc;
  void* file = nullptr;
  rc = ozFileOpen(&file, kKernelArgInfoFile, "wb");
  if (rc != OZ_OK) return _ozFileFail(fn, kKernelArgInfoFile, "file open", rc);
  if (file) {
    rc = ozFileClose(file);
    if (rc != OZ_OK) _ozFileFail(fn, kKernelArgInfoFile, "file close", rc);
  }
  KernelArgState& s = _ozArgState();
  s.first_batch = s.first_kernel = s.first_arg = true;
  s.document.clear();
  s.kernels.clear();
  s.args.clear();
  return rc;
}

OZ_ERR_CODE ozDumpBatchInfoToProgramInfoFile(const _HgcBuildInfo* info, const char* batch_name) {
  if (!info) return OZ_ERROR;
  return _ozProgramInfoLine("ozDumpBatchInfoToProgramInfoFile", "PID-%03d,TID-%03d,GRAPH,%03d,%s,\n",
                            static_cast<int>(info->process_id), static_cast<int>(info->thread_id),
                            static_cast<int>(info->graph_id), _ozLineText(batch_name).c_str());
}

OZ_ERR_CODE ozDumpKernelInfoToProgramInfoFile(const _kernel_build_info* build, uint32_t instance_id,
                                              uint32_t kernel_id, uint16_t graph_id, const char* instance_name) {
  const char* fn = "ozDumpKernelInfoToProgramInfoFile";
  const int pid = build ? static_cast<int>(build->u32(KBI_PID)) : 0;
  const int tid = build ? static_cast<int>(build->u32(KBI_TID)) : 0;
  const std::string kernel = _ozLineText(build ? build->name() : nullptr);
  const std::string instance = _ozLineText(instance_name);
  if (instance_id < 65536)
    return _ozProgramInfoLine(fn, "PID-%03d,TID-%03d,KERNEL,%03u,%s,%03u,%03u,%s\n", pid, tid, kernel_id,
                              kernel.c_str(), unsigned{graph_id}, instance_id, instance.c_str());
  return _ozProgramInfoLine(fn, "PID-%03d,TID-%03d,KERNEL,%03u,%s,%03u,%03u(%u),%s\n", pid, tid, kernel_id,
                            kernel.c_str(), unsigned{graph_id}, instance_id & 0xFFFFu, instance_id, instance.c_str());
}

OZ_ERR_CODE ozDumpCommandInfoToProgramInfoFile(uint16_t graph_id, uint32_t instance_id, const char* cmd_name) {
  const char* fn = "ozDumpCommandInfoToProgramInfoFile";
  const std::string name = _ozLineText(cmd_name);
  if (instance_id < 65536)
    return _ozProgramInfoLine(fn, "PID-000,TID-000,COMMAND,%03u,%03u,%s\n", unsigned{graph_id}, instance_id,
                              name.c_str());
  return _ozProgramInfoLine(fn, "PID-000,TID-000,COMMAND,%03u,%03u(%u),%s\n", unsigned{graph_id},
                            instance_id & 0xFFFFu, instance_id, name.c_str());
}

OZ_ERR_CODE ozDumpGraphIDToKernelArgInfoFileStart(uint16_t graph_id) {
  KernelArgState& s = _ozArgState();
  if (s.first_batch) {
    s.document = "[\n";
  } else {
    s.document += s.kernels;
    s.document += "\n  },\n";
    s.kernels.clear();
  }
  s.document += "  {\n";
  _ozMember(s.document, 4, "Graph_ID", std::to_string(graph_id));
  s.document += "    \"Kernels\": [";
  s.first_batch = false;
  s.first_kernel = true;
  return OZ_OK;
}

OZ_ERR_CODE ozDumpKernelInfoToKernelArgInfoFileStart(const char* kernel_name, uint32_t kernel_id,
                                                     const char* ndr_name, uint32_t instance_id) {
  KernelArgState& s = _ozArgState();
  if (s.first_kernel) {
    s.kernels = "\n";
  } else {
    s.kernels += s.args;
    s.kernels += ",\n";
    s.args.clear();
  }
  s.kernels += "      {\n";
  _ozMember(s.kernels, 8, "Kernel_Name", _ozJsonText(kernel_name));
  _ozMember(s.kernels, 8, "Kernel_ID", std::to_string(kernel_id));
  _ozMember(s.kernels, 8, "NDR_Name", _ozJsonText(ndr_name));
  _ozMember(s.kernels, 8, "Instance_ID", gopt::jidText(instance_id));
  s.kernels += "        \"info\" : [";
  s.first_kernel = false;
  s.first_arg = true;
  return OZ_OK;
}

OZ_ERR_CODE ozDumpArgInfoToKernelArgInfoFileStart(uint64_t mem_id, const char* arg_name, const char* buf_name,
                                                  uint32_t buf_addr, uint32_t buf_size) {
  KernelArgState& s = _ozArgState();
  if (!s.first_arg) s.args += ",";
  s.args += "\n          {\n";
  _ozMember(s.args, 12, "mid", std::to_string(mem_id));
  _ozMember(s.args, 12, "Arg_Name", _ozJsonText(arg_name));
  _ozMember(s.args, 12, "Buf_Name", _ozJsonText(buf_name));
  _ozMember(s.args, 12, "Buf_Addr", "0x" + gopt::hex(buf_addr));
  _ozMember(s.args, 12, "Buf_Size", std::to_string(buf_size), true);
  s.args += "          }";
  s.first_arg = false;
  return OZ_OK;
}

OZ_ERR_CODE ozDumpArgInfoToKernelArgInfoFileEnd() {
  KernelArgState& s = _ozArgState();
  s.args += "\n        ]";
  s.args += "\n      }";
  return OZ_OK;
}

OZ_ERR_CODE ozDumpKernelInfoToKernelArgInfoFileEnd() {
  KernelArgState& s = _ozArgState();
  s.kernels += s.args;
  s.kernels += "\n    ]";
  s.args.clear();
  return OZ_OK;
}

OZ_ERR_CODE ozDumpGraphIDToKernelArgInfoFileEnd() {
  const char* fn = "ozDumpGraphIDToKernelArgInfoFileEnd";
  KernelArgState& s = _ozArgState();
  s.document += s.kernels;
  s.kernels.clear();
  OZ_ERR_CODE rc = _ozMakeRuntimeLogFolder(fn);
  if (rc != OZ_OK) return rc;
  void* file = nullptr;
  rc = ozFileOpen(&file, kKernelArgInfoFile, "wb");
  if (rc != OZ_OK) return _ozFileFail(fn, kKernelArgInfoFile, "file open", rc);
  // Without a caller buffer the print formats nothing, so the growing document costs no copy.
  OZ_ERR_CODE printed = ozFilePrintf(file, "%s\n  }\n]\n", s.document.c_str());
  if (printed != OZ_OK) _ozPrintFail(fn, printed);
  rc = ozFileClose(file);
  if (rc != OZ_OK) _ozFileFail(fn, kKernelArgInfoFile, "file close", rc);
  return printed != OZ_OK ? printed : rc;
}
