// IKU-system commands of the engine stand-in: building them, sub-command memories from device
// tables, and handing runs to the device.
#include <ozel_engine.h>
#include <ozel_engine_control.h>

#include <string.h>

#include <algorithm>
#include <map>
#include <mutex>

#include "device.h"
#include "device_layout.h"
#include "device_space.h"
#include "device_table.h"
#include "device_text.h"
#include "engine_state.h"

using namespace ozengine;

namespace {

// The object name for every command's calls, in the record and when matching injected failures.
const char* const kCmdObject = "IkusysCmd";

// Formats ids for the call record: 3 and 5 give "[3, 5]", an empty list "[]".
std::string idList(const std::vector<uint32_t>& ids) {
  std::string out = "[";
  for (size_t i = 0; i < ids.size(); ++i) out += (i ? ", " : "") + std::to_string(ids[i]);
  return out + "]";
}

// Looks the pointer up without reading through it, so a destroyed command can be tested too. The
// answer holds only for the moment, as the lock is released on return.
bool liveCmd(const IkusysCmd* cmd) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  return cmd && s.cmds.count(cmd);
}

// Which device table an engine object reads.
enum class TableKind { kNone, kOzel, kEdma };
// Compares the engine's name, not its label, so a label can be chosen freely without changing
// which table is read.
TableKind tableKind(const std::string& name) {
  if (name == OzelEngine::NAME) return TableKind::kOzel;
  if (name == Ozel_EdmaEngine::NAME) return TableKind::kEdma;
  return TableKind::kNone;
}

// The runtime's tables in this process, with the engine's own memory for host-to-device lookups.
class EngineView : public ozdev::ProcessView {
 public:
  bool deviceAddress(uint64_t host, uint32_t* iova) const override {
    uint64_t avail = 0;
    return ozdev::AddressSpace::get().findHost(host, iova, &avail);
  }
};

// Anything but kOzel is read as an EDMA task, so callers must turn kNone away first.
bool compile(TableKind kind, void* table, ozdev::StreamOut& out, std::string* why) {
  EngineView host;
  const uint64_t addr = reinterpret_cast<uintptr_t>(table);
  return kind == TableKind::kOzel ? ozdev::compileOzelTable(host, addr, out, why)
                                  : ozdev::compileEdmaTask(host, addr, out, why);
}

}  // namespace

// ---- IkusysCmd ----

IkusysCmd::~IkusysCmd() {
  for (IkusysSubCmd* sub : subs_) delete sub;
}

// Works like DeviceEngine::enter, but under the shared command name, and stores an injected code
// in the owning engine, where callers fetch it with getLastError.
bool IkusysCmd::enter(const char* op, const std::string& args) {
  ozEngineRecordCall(kCmdObject, op, args);
  int32_t code = 0;
  if (ozEngineTakeFailure(kCmdObject, op, &code)) {
    engine_->setError(code);
    return false;
  }
  return true;
}

int32_t IkusysCmd::fail(int32_t code, const std::string& text) {
  engine_->setError(code, text);
  return code;
}

// Compares addresses only, so a foreign pointer is never read through. The methods below call it
// before they touch subcmd_id.
bool IkusysCmd::owns(const IkusysSubCmd* sub) const {
  return sub && std::find(subs_.begin(), subs_.end(), sub) != subs_.end();
}

IkusysSubCmd* IkusysCmd::createSubCmd(int32_t device_type) {
  if (!enter("createSubCmd", std::to_string(device_type))) return nullptr;
  if (device_type != IKUSYS_DEVICE_OZEL && device_type != IKUSYS_DEVICE_EDMA) {
    fail(OZENGINE_ERR_INVALID_ARG, ozdev::format("device type %d is neither OZEL (6) nor EDMA (4)", device_type));
    return nullptr;
  }
  if (built_) {
    fail(OZENGINE_ERR_INVALID_ARG, "the command is built");
    return nullptr;
  }
  // The vector holds pointers, so those handed out earlier stay valid when it grows.
  subs_.push_back(new IkusysSubCmd(device_type));
  return subs_.back();
}

int32_t IkusysCmd::addSubCmd(IkusysSubCmd* sub, ikusys_mem* mem, uint32_t index) {
  // Worked out before the call is recorded, because the record wants the id; a foreign sub-command
  // is recorded as 0.
  const bool mine = owns(sub);
  if (!enter("addSubCmd", ozdev::format("%u, %p, %u", mine ? sub->subcmd_id : 0, static_cast<void*>(mem), index)))
    return engine_->getLastError();
  if (!mine) return fail(OZENGINE_ERR_UNKNOWN_CMD, "the sub-command is not one of this command's");
  if (built_) return fail(OZENGINE_ERR_INVALID_ARG, "the command is built");
  if (index > 1) return fail(OZENGINE_ERR_INVALID_ARG, ozdev::format("memory index %u is neither 0 nor 1", index));
  // Pinning serves only as a test that the memory is live. No pin is kept, so the memory may be
  // freed later, and runCmd pins it again for each run.
  ozdev::MemRec* r = ozdev::AddressSpace::get().pin(mem);
  if (!r) return fail(OZENGINE_ERR_UNKNOWN_MEM, "the memory object is not a live engine memory");
  ozdev::AddressSpace::get().unpin(r);
  sub->mem_[index] = mem;
  return OZENGINE_OK;
}

// Accepts only ids of sub-commands created before this one, which rules out cycles. With ids 1, 2,
// 3 in that order, 2 may wait for 1 but not for itself or 3. The whole list is checked before it
// is stored, so a refused call keeps the former dependencies.
int32_t IkusysCmd::setDependency(IkusysSubCmd* sub, const std::vector<uint32_t>& ids) {
  const bool mine = owns(sub);
  if (!enter("setDependency", ozdev::format("%u, ", mine ? sub->subcmd_id : 0) + idList(ids))) return engine_->getLastError();
  if (!mine) return fail(OZENGINE_ERR_UNKNOWN_CMD, "the sub-command is not one of this command's");
  if (built_) return fail(OZENGINE_ERR_INVALID_ARG, "the command is built");
  // owns has succeeded by now, so self is a real position and not the end.
  const auto self = std::find(subs_.begin(), subs_.end(), sub);
  for (uint32_t id : ids) {
    const bool earlier = std::any_of(subs_.begin(), self, [id](const IkusysSubCmd* s) { return s->subcmd_id == id; });
    if (!earlier)
      return fail(OZENGINE_ERR_BAD_DEPENDENCY,
                  ozdev::format("sub-command %u waits for %u, which is no earlier sub-command of the command", sub->subcmd_id, id));
  }
  sub->deps_ = ids;
  sub->deps_set_ = true;
  return OZENGINE_OK;
}

int32_t IkusysCmd::setSubCmdParam(IkusysSubCmd* sub, ikusys_subcmd_param_type type, uint64_t value) {
  const bool mine = owns(sub);
  if (!enter("setSubCmdParam", ozdev::format("%u, %d, %llu", mine ? sub->subcmd_id : 0, static_cast<int>(type),
                                   static_cast<unsigned long long>(value))))
    return engine_->getLastError();
  if (!mine) return fail(OZENGINE_ERR_UNKNOWN_CMD, "the sub-command is not one of this command's");
  sub->params_.emplace_back(type, value);
  return OZENGINE_OK;
}

int32_t IkusysCmd::packCmd(IkusysSubCmd* first, IkusysSubCmd* other) {
  const bool mine = owns(first) && owns(other);
  if (!enter("packCmd", ozdev::format("%u, %u", mine ? first->subcmd_id : 0, mine ? other->subcmd_id : 0)))
    return engine_->getLastError();
  if (!mine || first == other) return fail(OZENGINE_ERR_UNKNOWN_CMD, "packCmd needs two sub-commands of the command");
  if (built_) return fail(OZENGINE_ERR_INVALID_ARG, "the command is built");
  packs_.emplace_back(first, other);
  return OZENGINE_OK;
}

// Allowed after buildCmd as well, and runCmd reads the list anew for each run, so the stamp can
// change between runs. Values are appended, and the last one of a type wins.
int32_t IkusysCmd::setCmdParam(ikusys_cmd_param_type type, uint64_t value) {
  if (!enter("setCmdParam", ozdev::format("%d, %llu", static_cast<int>(type), static_cast<unsigned long long>(value))))
    return engine_->getLastError();
  params_.emplace_back(type, value);
  return OZENGINE_OK;
}

// Repeats the dependency check over complete sub-commands only, since memories may be added after
// setDependency. If 2 waits for 1 and 1 lacks a memory, setDependency accepts it but the build
// fails. Ids must also be unique here, because runCmd finds sub-commands by id.
int32_t IkusysCmd::buildCmd() {
  if (!enter("buildCmd", "")) return engine_->getLastError();
  // A sub-command without both memories was never completely added: it is left out.
  std::vector<uint32_t> seen;
  for (const IkusysSubCmd* sub : subs_) {
    if (!sub->mem_[0] || !sub->mem_[1]) continue;
    if (std::find(seen.begin(), seen.end(), sub->subcmd_id) != seen.end())
      return fail(OZENGINE_ERR_BAD_DEPENDENCY, ozdev::format("two sub-commands have the id %u", sub->subcmd_id));
    // The sub-command's own id joins the list only after this loop, so waiting for itself fails
    // too.
    for (uint32_t d : sub->deps_)
      if (std::find(seen.begin(), seen.end(), d) == seen.end())
        return fail(OZENGINE_ERR_BAD_DEPENDENCY,
                    ozdev::format("sub-command %u waits for %u, which the command does not hold", sub->subcmd_id, d));
    seen.push_back(sub->subcmd_id);
  }
  // From here on createSubCmd, addSubCmd, setDependency and packCmd refuse, which keeps the order
  // checked above in force for runCmd.
  built_ = true;
  return OZENGINE_OK;
}

// ---- commands on the engine ----

IkusysCmd* DeviceEngine::initCmd() {
  if (!enter("initCmd", "")) return nullptr;
  auto* cmd = new IkusysCmd(this);
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  // Registration is what lets runCmd and destroyCmd recognise the command.
  s.cmds.insert(cmd);
  return cmd;
}

bool DeviceEngine::destroyCmd(IkusysCmd* cmd) {
  if (!enter("destroyCmd", ozdev::format("%p", static_cast<void*>(cmd)))) return false;
  {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Erasing is both the check and the claim: of two threads destroying one command, only one
    // gets past this line to the delete.
    if (!cmd || !s.cmds.erase(cmd)) {
      setError(OZENGINE_ERR_UNKNOWN_CMD, "destroyCmd of a command this engine library did not make");
      return false;
    }
  }
  delete cmd;
  return true;
}

// Copies what the device needs from the command into a job: host addresses, sizes, dependencies
// and the stamp. The memories stay pinned in job->held when the job is submitted; a failure before
// that undoes the pins here.
bool DeviceEngine::runCmd(IkusysCmd* cmd) {
  if (!enter("runCmd", ozdev::format("%p", static_cast<void*>(cmd)))) return false;
  if (!liveCmd(cmd)) {
    setError(OZENGINE_ERR_UNKNOWN_CMD, "runCmd of a command this engine library did not make");
    return false;
  }
  if (!cmd->built_) {
    setError(OZENGINE_ERR_NOT_BUILT, "runCmd of a command that was not built");
    return false;
  }
  auto job = std::make_unique<ozdev::Job>();
  ozdev::AddressSpace& space = ozdev::AddressSpace::get();
  // Maps a sub-command id to its index in job->subs. Incomplete sub-commands are skipped, so this
  // can differ from the index in subs_: with 7 incomplete, 8 complete and 9 waiting for 8, 8 gets
  // index 0, 9 gets 1, and the dependency becomes 0.
  std::map<uint32_t, size_t> position;
  for (const IkusysSubCmd* sub : cmd->subs_) {
    if (!sub->mem_[0] || !sub->mem_[1]) continue;
    ozdev::RunSub rs;
    rs.id = sub->subcmd_id;
    rs.device_type = sub->device_type_;
    for (int i = 0; i < 2; ++i) {
      ozdev::MemRec* r = space.pin(sub->mem_[i]);
      if (!r) {
        // Releases the pins of this and the earlier sub-commands, as the job will not reach the
        // device.
        for (ozdev::MemRec* h : job->held) space.unpin(h);
        setError(OZENGINE_ERR_UNKNOWN_MEM, ozdev::format("memory %d of sub-command %u was freed", i, sub->subcmd_id));
        return false;
      }
      job->held.push_back(r);
      rs.mem[i] = r->host;
      rs.size[i] = r->size;
    }
    // operator[] would give index 0 for an unknown id, so this relies on buildCmd having found
    // each dependency among the earlier complete sub-commands.
    for (uint32_t d : sub->deps_) rs.deps.push_back(position[d]);
    // Taken before the push_back, when the size is still the index this sub-command will get.
    position[rs.id] = job->subs.size();
    job->subs.push_back(std::move(rs));
  }
  // The address alone switches the stamp on; a value without an address has no effect on that
  // flag. Both are cut to their low 32 bits.
  for (const auto& p : cmd->params_) {
    if (p.first == IKUSYS_CMD_PARAM_STAMP_ADDR) {
      job->stamp = true;
      job->stamp_addr = static_cast<uint32_t>(p.second);
    } else if (p.first == IKUSYS_CMD_PARAM_STAMP_VALUE) {
      job->stamp_value = static_cast<uint32_t>(p.second);
    }
  }
  ozdev::Device::get().submit(std::move(job));
  return true;
}

// ---- sub-command memories from device tables ----

bool DeviceEngine::querySubCmdInfo(const std::vector<void*>& tables, std::vector<uint32_t>& sizes) {
  if (!enter("querySubCmdInfo", ozdev::format("%p", tables.empty() ? nullptr : tables[0]))) return false;
  const TableKind kind = tableKind(name_);
  if (kind == TableKind::kNone || tables.size() != 1) {
    setError(OZENGINE_ERR_INVALID_ARG, kind == TableKind::kNone ? "this engine reads no device tables"
                                                                : "querySubCmdInfo takes one device table");
    return false;
  }
  ozdev::StreamOut out;
  std::string why;
  if (!compile(kind, tables[0], out, &why)) {
    // The reason goes to the device's errors as well, since the thread's own text lasts only until
    // its next setError.
    ozdev::Device::get().addError("querySubCmdInfo: " + why);
    setError(OZENGINE_ERR_BAD_TABLE, why);
    return false;
  }
  // The data memory is never empty, so both memories exist.
  sizes = {static_cast<uint32_t>(out.opsSize()), static_cast<uint32_t>(std::max<uint64_t>(out.dataSize(), 16))};
  return true;
}

// Compiles the table into infos[0] for operations and infos[1] for data. The memories' real sizes
// are the limits, so one that is too small makes the compile fail instead of being overrun.
bool DeviceEngine::fillDesc(const std::vector<void*>& tables, const std::vector<_SubCmdInfo*>& infos) {
  if (!enter("fillDesc", ozdev::format("%p, %zu", tables.empty() ? nullptr : tables[0], infos.size()))) return false;
  const TableKind kind = tableKind(name_);
  if (kind == TableKind::kNone || tables.size() != 1 || infos.size() < 2 || !infos[0] || !infos[1]) {
    setError(OZENGINE_ERR_INVALID_ARG, "fillDesc takes one device table and two sub-command memories");
    return false;
  }
  ozdev::AddressSpace& space = ozdev::AddressSpace::get();
  // Both pins are tried before either is checked, and each one obtained is released at the single
  // exit below, whatever happened between.
  ozdev::MemRec* m0 = space.pin(infos[0]->mem);
  ozdev::MemRec* m1 = space.pin(infos[1]->mem);
  bool ok = m0 && m1;
  std::string why = ok ? "" : "a sub-command memory is not a live engine memory";
  if (ok) {
    ozdev::StreamOut out(m0->host, m0->size, m1->host, m1->size);
    ok = compile(kind, tables[0], out, &why);
    // The infos are filled in only after the whole stream is written, so a failed call leaves them
    // as they were, though the memories may hold part of a stream.
    if (ok) {
      const uint64_t used[2] = {out.opsSize(), out.dataSize()};
      for (int i = 0; i < 2; ++i) {
        infos[i]->engine = kind == TableKind::kOzel ? 1 : 2;
        infos[i]->index = static_cast<uint32_t>(i);
        infos[i]->used = used[i];
        infos[i]->iova = i == 0 ? m0->iova : m1->iova;
      }
    }
  }
  if (m0) space.unpin(m0);
  if (m1) space.unpin(m1);
  if (!ok) {
    ozdev::Device::get().addError("fillDesc: " + why);
    // The records are already unpinned here; the pointers are only tested for null, to tell a dead
    // memory from a bad table.
    setError(m0 && m1 ? OZENGINE_ERR_BAD_TABLE : OZENGINE_ERR_UNKNOWN_MEM, why);
  }
  return ok;
}

namespace {
// Guards only the resolver pointer; the resolver itself runs without it.
std::mutex g_update_mutex;
OzTaskUpdateResolver g_update_resolver = nullptr;
}  // namespace

void ozEngineSetTaskUpdateResolver(OzTaskUpdateResolver resolver) {
  std::lock_guard<std::mutex> lock(g_update_mutex);
  g_update_resolver = resolver;
}

// Lists the descriptor fields that may change between runs, as name, byte offset and value range,
// and appends them to updates. The descriptor must not be null; getTaskUpdateInfo checks that
// before it calls a resolver.
bool ozEngineModelTaskUpdates(const void* desc, const char* name, uint32_t kind, std::vector<TaskUpdateInfo>& updates) {
  const std::string base = name ? name : "";
  const uint8_t* d = static_cast<const uint8_t*>(desc);
  if (kind == 0) {
    // A GLSU fill's value may change between runs.
    namespace G = ozdev::glsu;
    if (ozdev::get(d, G::op) == 1) {
      const uint32_t elem = static_cast<uint32_t>(ozdev::get(d, G::elem_size));
      const uint32_t bytes = elem == 1 || elem == 2 ? elem : 4;
      // Four bytes are handled apart because shifting a 32-bit value by 32 is undefined. One byte
      // gives 0xFF, two give 0xFFFF.
      const uint32_t range = bytes == 4 ? 0xFFFFFFFFu : (1u << (8 * bytes)) - 1;
      updates.push_back(TaskUpdateInfo{base + ":fill_value", G::const_value.offset, {bytes, 0, range}});
    }
    return true;
  }
  // The address words of the user-defined modes (each source and destination takes two words
  // after the type word: address, pitch); HSE descriptors and the other types have none.
  const uint32_t type = static_cast<uint32_t>(ozdev::get(d, ozdev::edma::type));
  // Also keeps the index into kUserModes within its four modes.
  if (type >= ozdev::xform::kUser0 && type < ozdev::xform::kUser0 + 4) {
    const ozdev::xform::UserMode& m = ozdev::xform::kUserModes[type - ozdev::xform::kUser0];
    for (uint32_t i = 0; i < m.src + m.dst; ++i) {
      const bool src = i < m.src;
      const std::string field = (src ? ":src_addr" : ":dst_addr") + std::to_string(src ? i : i - m.src);
      // Sources come first, then destinations, in the word order userMode reads. With two sources
      // and one destination, src_addr0 is at byte 4, src_addr1 at 12 and dst_addr0 at 20.
      updates.push_back(TaskUpdateInfo{base + field, 4 * (1 + 2 * i), {4, 0, 0xFFFFFFFFu}});
    }
  }
  return true;
}

// Without a resolver the call succeeds with an empty list. Refused arguments leave the caller's
// list untouched, while a resolver's refusal empties it, so no partial entries get out.
bool DeviceEngine::getTaskUpdateInfo(const void* desc, const char* name, uint32_t kind,
                                     std::vector<TaskUpdateInfo>& updates) {
  if (!enter("getTaskUpdateInfo", ozdev::format("%p, %s, %u", desc, name ? name : "(null)", kind))) return false;
  if (!desc || kind > 1) {
    setError(OZENGINE_ERR_INVALID_ARG, "getTaskUpdateInfo needs a descriptor and kind 0 (GLSU) or 1 (EDMA)");
    return false;
  }
  updates.clear();
  OzTaskUpdateResolver resolver = nullptr;
  {
    std::lock_guard<std::mutex> lock(g_update_mutex);
    // Copied so that the resolver runs unlocked and may itself call ozEngineSetTaskUpdateResolver.
    resolver = g_update_resolver;
  }
  if (resolver && !resolver(desc, name, kind, updates)) {
    updates.clear();
    setError(OZENGINE_ERR_INVALID_ARG, "getTaskUpdateInfo: the descriptor has no update information");
    return false;
  }
  return true;
}
