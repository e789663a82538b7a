// Hand-built device command tables and DMA descriptors for tests of the engine stand-in's device
// model, written byte by byte from the table layouts (not from the model's own reader).
#pragma once

#include <stdint.h>
#include <string.h>

#include <deque>
#include <initializer_list>
#include <string>
#include <vector>

#include <ozel_engine.h>
#include <ozel_engine_control.h>

namespace devtab {

// A little-endian record at a stable address.
class Rec {
 public:
  explicit Rec(size_t n) : b_(n, 0) {}
  uint8_t* data() { return b_.data(); }
  size_t size() const { return b_.size(); }
  uint64_t addr() { return reinterpret_cast<uintptr_t>(b_.data()); }
  Rec& u8(size_t off, uint8_t v) { return put(off, &v, 1); }
  Rec& u16(size_t off, uint16_t v) { return put(off, &v, 2); }
  Rec& u32(size_t off, uint32_t v) { return put(off, &v, 4); }
  Rec& u64(size_t off, uint64_t v) { return put(off, &v, 8); }
  Rec& put(size_t off, const void* p, size_t n) {
    memcpy(b_.data() + off, p, n);
    return *this;
  }

 private:
  std::vector<uint8_t> b_;
};

// Owns every record of one table, so their addresses stay put.
class Arena {
 public:
  Rec& make(size_t n) {
    recs_.emplace_back(n);
    return recs_.back();
  }

 private:
  std::deque<Rec> recs_;
};

struct Box {
  uint32_t addr;
  uint32_t size[4];
  uint32_t pitch[3];
};
// A contiguous run of n bytes.
inline Box line(uint32_t addr, uint32_t n) { return Box{addr, {n, 1, 1, 1}, {n, n, n}}; }

// edmaUnifyInfo type 0 (layout A): uc_fmt 0 copies, 1 fills with value.
inline void edmaCopy(Rec& d, const Box& src, const Box& dst, uint8_t fmt = 0, uint32_t value = 0) {
  d.u32(0, 0).u8(4, 0).u8(5, 0).u8(6, fmt).u32(7, src.addr);
  for (int i = 0; i < 4; ++i) d.u32(11 + 4 * i, src.size[i]).u32(43 + 4 * i, src.size[i]);
  for (int i = 0; i < 3; ++i) d.u32(27 + 4 * i, src.pitch[i]).u32(59 + 4 * i, dst.pitch[i]);
  d.u32(39, dst.addr).u32(88, value).u32(92, fmt == 0 ? 6 : fmt == 1 ? 7 : 0).u8(297, 1);
}
// edmaUnifyInfo layout D: type 17 wakes, 18 waits.
inline void edmaHse(Rec& d, uint32_t type, const std::vector<uint32_t>& ids) {
  d.u32(0, type).u8(4, static_cast<uint8_t>(type)).u32(6, static_cast<uint32_t>(ids.size()));
  size_t k = 0;
  for (int i = 0; i < 32; ++i) d.u32(10 + 4 * i, 0xFFFFFFFFu);
  for (uint32_t id : ids) d.u32(10 + 4 * k++, id);
  d.u32(138, 0);
}

// GLSUDesc: op 0 copies (word 0x74 = type, 6 for a copy), op 1 fills elem-byte values.
inline void glsu(uint8_t* d, const Box& src, const Box& dst, uint32_t op, uint32_t elem, uint32_t value,
                 uint32_t type_word) {
  auto w = [d](size_t off, uint32_t v) { memcpy(d + off, &v, 4); };
  w(0x08, src.addr);
  w(0x0C, dst.addr);
  w(0x10, elem);
  for (int i = 0; i < 4; ++i) w(0x14 + 4 * i, src.size[i]), w(0x34 + 4 * i, src.size[i]);
  for (int i = 0; i < 3; ++i) w(0x24 + 4 * i, src.pitch[i]), w(0x44 + 4 * i, dst.pitch[i]);
  w(0x30, src.pitch[2] * src.size[3]);
  w(0x50, dst.pitch[2] * src.size[3]);
  w(0x54, 1);
  w(0x58, value);
  w(0x64, 1);
  w(0x68, op);
  w(0x74, type_word);
}

// The device command table of one batch: kernels and copies in table order.
class Table {
 public:
  explicit Table(Arena& a) : a_(a), batch_(a.make(128)) {}

  Rec& batch() { return batch_; }
  // A copy (0x11F5) or dummy (0x213F) entry: _Ozel_CmdInfo.
  Rec& cmd(uint16_t type = 0x11F5) { return entry(type, 160); }
  // A kernel entry: _Ozel_KnlInfo.
  Rec& kernel() { return entry(0x11F0, 464); }

  // Descriptor lists (_Ozel_PldDmaInfo at off inside rec): EDMA descriptors by pointer, GLSU by
  // value.
  void edmaList(Rec& rec, size_t off, const std::vector<Rec*>& descs) {
    Rec& task = a_.make(13);
    Rec& array = a_.make(8 * descs.size() + 8);
    for (size_t i = 0; i < descs.size(); ++i) array.u64(8 * i, descs[i]->addr());
    task.u32(0, static_cast<uint32_t>(descs.size())).u64(4, array.addr());
    rec.u32(off, static_cast<uint32_t>(descs.size())).u64(off + 8, task.addr()).u64(off + 16, task.addr());
  }
  Rec& glsuList(Rec& rec, size_t off, size_t n) {
    Rec& task = a_.make(12);
    Rec& descs = a_.make(124 * n + 4);
    task.u32(0, static_cast<uint32_t>(n)).u64(4, descs.addr());
    rec.u32(off, static_cast<uint32_t>(n)).u64(off + 8, task.addr()).u64(off + 16, task.addr());
    return descs;
  }

  // The finished table: fills cmd_num and the arrays.
  void* finish(uint32_t batch_tag = 0x11, uint16_t graph_id = 3) {
    Rec& types = a_.make(2 * types_.size() + 2);
    Rec& infos = a_.make(8 * infos_.size() + 8);
    for (size_t i = 0; i < types_.size(); ++i) types.u16(2 * i, types_[i]), infos.u64(8 * i, infos_[i]);
    batch_.u32(0x00, batch_tag).u16(0x04, graph_id).u32(0x08, static_cast<uint32_t>(types_.size()));
    batch_.u64(0x18, types.addr()).u64(0x20, infos.addr());
    return batch_.data();
  }

 private:
  Rec& entry(uint16_t type, size_t n) {
    Rec& r = a_.make(n);
    types_.push_back(type);
    infos_.push_back(r.addr());
    return r;
  }

  Arena& a_;
  Rec& batch_;
  std::vector<uint16_t> types_;
  std::vector<uint64_t> infos_;
};

// Work sizes of a launch, in the host arrays the work information points to.
struct Launch {
  size_t offset[3] = {0, 0, 0};
  size_t global[3] = {1, 1, 1};
  size_t local[3] = {1, 1, 1};
};

// The kernel record (_Ozel_KnlInfo) of one launch: work sizes through host arrays, as the work
// information holds them.
inline void kernelRecord(Rec& k, Launch& w, uint32_t dim, uint32_t code, bool in_dram, uint64_t code_size,
                         uint16_t toolchain, uint32_t set0, uint32_t set1, uint32_t kernel_num = 5,
                         uint32_t instance_id = 9) {
  k.u32(0x000, kernel_num).u64(0x010, code_size).u32(0x018, code).u8(0x01C, in_dram ? 1 : 0).u16(0x01E, toolchain);
  k.u32(0x020, instance_id);
  k.u32(0x028, dim).u64(0x030, reinterpret_cast<uintptr_t>(w.offset)).u64(0x038, reinterpret_cast<uintptr_t>(w.global));
  k.u64(0x040, reinterpret_cast<uintptr_t>(w.local));
  for (int d = 0; d < 3; ++d) k.u64(0x058 + 8 * d, w.local[d] ? w.global[d] / w.local[d] : 0);
  k.u32(0x080, set0).u32(0x084, set1);
}

// Sub-command memories for one table on one engine: querySubCmdInfo, allocMem, fillDesc.
struct SubCmdMems {
  std::vector<ikusys_mem*> mems;
  std::vector<_SubCmdInfo> infos;
  bool ok = false;
};
inline SubCmdMems makeSubCmd(DeviceEngine& engine, void* table) {
  SubCmdMems s;
  std::vector<uint32_t> sizes;
  if (!engine.querySubCmdInfo({table}, sizes)) return s;
  s.infos.resize(sizes.size());
  std::vector<_SubCmdInfo*> raw;
  for (size_t i = 0; i < sizes.size(); ++i) {
    s.mems.push_back(engine.allocMem(sizes[i], 16, 2));
    memset(&s.infos[i], 0, sizeof(_SubCmdInfo));
    s.infos[i].mem = s.mems.back();
    raw.push_back(&s.infos[i]);
  }
  s.ok = engine.fillDesc({table}, raw);
  return s;
}

// One sub-command of a command: its id, device type, memories and dependencies.
struct Sub {
  uint32_t id;
  int32_t device_type;
  SubCmdMems* mems;
  std::vector<uint32_t> deps;
};
// Builds and runs one command; false when an engine call refused. The stamp parameters are set
// when stamp_addr is not 0.
inline bool runSubs(DeviceEngine& engine, const std::vector<Sub>& subs, uint32_t stamp_addr = 0,
                    uint32_t stamp_value = 0) {
  IkusysCmd* cmd = engine.initCmd();
  if (!cmd) return false;
  bool ok = true;
  for (const Sub& s : subs) {
    IkusysSubCmd* t = cmd->createSubCmd(s.device_type);
    if (!t) return false;
    t->subcmd_id = s.id;
    ok = ok && cmd->addSubCmd(t, s.mems->mems[0], 0) == 0 && cmd->addSubCmd(t, s.mems->mems[1], 1) == 0 &&
         cmd->setDependency(t, s.deps) == 0 && cmd->setSubCmdParam(t, IKUSYS_SUBCMD_PARAM_5, 1) == 0;
  }
  if (stamp_addr) {
    ok = ok && cmd->setCmdParam(IKUSYS_CMD_PARAM_STAMP_ADDR, stamp_addr) == 0 &&
         cmd->setCmdParam(IKUSYS_CMD_PARAM_STAMP_VALUE, stamp_value) == 0;
  }
  ok = ok && cmd->buildCmd() == 0 && engine.runCmd(cmd);
  engine.destroyCmd(cmd);
  return ok;
}
inline void freeSubCmd(DeviceEngine& engine, SubCmdMems& s) {
  for (ikusys_mem* m : s.mems) engine.freeMem(m);
  s.mems.clear();
}

}  // namespace devtab
