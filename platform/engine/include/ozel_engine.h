// The maker's engine library: the OZEL and EDMA engines, their IKU-system session, device memory
// and IKU-system commands. This stand-in keeps device memory in host memory, hands out unique
// device addresses and runs commands on a small device model (ozel_engine_control.h).
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#define OZENGINE_EXPORT __attribute__((visibility("default")))

// The IKU-system session an engine runs in; engines may share one.
struct ikusys_session;

// An engine memory object. Callers rely on the first two fields: the host address through which
// the memory is read and written, then its 32-bit device address. 36 bytes.
struct __attribute__((packed, aligned(4))) ikusys_mem {
  uint64_t va;
  uint32_t iova;
  uint32_t size;
  uint32_t align;
  uint32_t flags;
  int32_t fd;  // dma-buf of an imported object, -1 otherwise
  uint32_t reserved[2];
};
static_assert(sizeof(ikusys_mem) == 36, "engine memory record is 36 bytes");

// Engine error codes reported by getLastError.
enum ozengine_error : int32_t {
  OZENGINE_OK = 0,
  OZENGINE_ERR_INVALID_ARG = 1,
  OZENGINE_ERR_NO_MEMORY = 2,
  OZENGINE_ERR_NO_SESSION = 3,
  OZENGINE_ERR_UNKNOWN_MEM = 4,
  OZENGINE_ERR_BAD_TABLE = 5,    // a device table the engine cannot read
  OZENGINE_ERR_UNKNOWN_CMD = 6,  // a command or sub-command object the engine did not make
  OZENGINE_ERR_NOT_BUILT = 7,    // a command run before buildCmd, or changed after it
  OZENGINE_ERR_BAD_DEPENDENCY = 8,
};

// IKU-system device types of sub-commands.
enum ikusys_device_type : int32_t {
  IKUSYS_DEVICE_EDMA = 4,
  IKUSYS_DEVICE_OZEL = 6,
};

// Sub-command parameters. The engine keeps them with the sub-command; none changes what the
// device model executes.
enum ikusys_subcmd_param_type : int32_t {
  IKUSYS_SUBCMD_PARAM_BOOST = 0,  // CL_BATCH_BOOST_VALUE_ZRV, 0..100
  IKUSYS_SUBCMD_PARAM_1 = 1,
  IKUSYS_SUBCMD_PARAM_2 = 2,
  IKUSYS_SUBCMD_PARAM_TCM_USED = 3,  // TCM bytes the batch uses
  IKUSYS_SUBCMD_PARAM_4 = 4,
  IKUSYS_SUBCMD_PARAM_5 = 5,  // set to 1 for every sub-command the runtime adds
};

// Command parameters.
enum ikusys_cmd_param_type : int32_t {
  IKUSYS_CMD_PARAM_PRIORITY = 0,  // CL_BATCH_GROUP_PRIORITY_ZRV, 0..31
  IKUSYS_CMD_PARAM_UID = 3,       // the submitting process's user id
  // Completion stamp (see ozel_engine_control.h for the protocol): the device address of the
  // stamp word, and the value the device writes there when a run of the command has ended.
  // Both may be set or changed after buildCmd; each run uses the values set when it was started.
  IKUSYS_CMD_PARAM_STAMP_ADDR = 0x100,
  IKUSYS_CMD_PARAM_STAMP_VALUE = 0x101,
};

// One sub-command memory as the engine fills it: 88 bytes, all zero when the caller makes it
// except the memory object at offset 24. fillDesc writes the rest.
struct _SubCmdInfo {
  uint32_t engine;       // 1 OZEL, 2 EDMA: the stream kind written into the memory
  uint32_t index;        // position in the sub-command's list of memories
  uint64_t used;         // bytes of the memory that the stream uses
  uint32_t iova;         // the memory's device address
  uint32_t reserved0;
  ikusys_mem* mem;       // the engine memory object that holds the memory
  uint64_t reserved[7];
};
static_assert(sizeof(_SubCmdInfo) == 88, "_SubCmdInfo is 88 bytes");
static_assert(__builtin_offsetof(_SubCmdInfo, mem) == 24, "the memory object sits at offset 24");

// One field of a DMA descriptor that a re-run may change (getTaskUpdateInfo): the field's byte
// offset in the descriptor, the number of value bytes it receives, and the range its value must
// stay inside (base .. base + length, both included).
struct TaskUpdateInfo {
  std::string name;
  uint32_t offset;
  uint32_t values[3];  // value bytes, range base, range length
};

class DeviceEngine;
class IkusysCmd;

// A sub-command of an IKU-system command. The caller writes the sub-command id.
class OZENGINE_EXPORT IkusysSubCmd {
 public:
  uint32_t subcmd_id = 0;

  int32_t deviceType() const { return device_type_; }

 private:
  friend class IkusysCmd;
  friend class DeviceEngine;
  explicit IkusysSubCmd(int32_t device_type) : device_type_(device_type) {}
  IkusysSubCmd(const IkusysSubCmd&) = delete;
  IkusysSubCmd& operator=(const IkusysSubCmd&) = delete;
  ~IkusysSubCmd() = default;

  int32_t device_type_;
  ikusys_mem* mem_[2] = {nullptr, nullptr};
  std::vector<uint32_t> deps_;
  std::vector<std::pair<int32_t, uint64_t>> params_;
  bool deps_set_ = false;
};

// One IKU-system command, made by an engine's initCmd and destroyed by its destroyCmd. Results
// are 0 on success, else an ozengine_error also reported by the engine's getLastError.
class OZENGINE_EXPORT IkusysCmd {
 public:
  virtual IkusysSubCmd* createSubCmd(int32_t device_type);
  virtual int32_t addSubCmd(IkusysSubCmd* sub, ikusys_mem* mem, uint32_t index);
  // ids: sub-command ids of sub-commands of this command that this one waits for.
  virtual int32_t setDependency(IkusysSubCmd* sub, const std::vector<uint32_t>& ids);
  virtual int32_t setSubCmdParam(IkusysSubCmd* sub, ikusys_subcmd_param_type type, uint64_t value);
  // The two sub-commands run together as one multi-core job.
  virtual int32_t packCmd(IkusysSubCmd* first, IkusysSubCmd* other);
  virtual int32_t setCmdParam(ikusys_cmd_param_type type, uint64_t value);
  virtual int32_t buildCmd();

  DeviceEngine* engine() const { return engine_; }

 protected:
  virtual ~IkusysCmd();

 private:
  friend class DeviceEngine;
  explicit IkusysCmd(DeviceEngine* engine) : engine_(engine) {}
  IkusysCmd(const IkusysCmd&) = delete;
  IkusysCmd& operator=(const IkusysCmd&) = delete;
  bool enter(const char* op, const std::string& args);
  int32_t fail(int32_t code, const std::string& text);
  bool owns(const IkusysSubCmd* sub) const;

  DeviceEngine* engine_;
  std::vector<IkusysSubCmd*> subs_;
  std::vector<std::pair<IkusysSubCmd*, IkusysSubCmd*>> packs_;
  std::vector<std::pair<int32_t, uint64_t>> params_;
  bool built_ = false;
};

class OZENGINE_EXPORT DeviceEngine {
 public:
  // name: the engine kind (OzelEngine::NAME, Ozel_EdmaEngine::NAME); label: how the object
  // names itself in the call record (the kind when NULL).
  explicit DeviceEngine(const char* name, const char* label = nullptr);
  virtual ~DeviceEngine();
  DeviceEngine(const DeviceEngine&) = delete;
  DeviceEngine& operator=(const DeviceEngine&) = delete;

  static void deleteInstance(DeviceEngine* engine);

  const std::string& name() const { return name_; }
  const std::string& label() const { return label_; }

  // IKU-system commands. runCmd hands a built command to the device and returns at once; true
  // when the device accepted it. The command may be destroyed, and its memories freed, while
  // the device still runs it: the run keeps what it uses.
  virtual IkusysCmd* initCmd();
  virtual bool destroyCmd(IkusysCmd* cmd);
  virtual bool runCmd(IkusysCmd* cmd);

  // Device memory. flags: 0 ordinary, 8 kernel code, 4 host-mapped.
  virtual ikusys_mem* allocMem(uint64_t size, uint32_t alignment, uint32_t flags);
  virtual bool freeMem(ikusys_mem* mem);
  virtual ikusys_mem* importMem(int fd, uint32_t size);
  virtual bool unimportMem(ikusys_mem* mem);

  // Sub-command memories for one device table: an _Ozel_BatchInfo for the OZEL engine, an
  // _edmaTaskInfo_ for the EDMA engine, read by address. querySubCmdInfo gives the sizes of
  // the memories the table needs, fillDesc writes them (one _SubCmdInfo per size, in order).
  virtual bool querySubCmdInfo(const std::vector<void*>& tables, std::vector<uint32_t>& sizes);
  virtual bool fillDesc(const std::vector<void*>& tables, const std::vector<_SubCmdInfo*>& infos);
  // The fields of one DMA descriptor that a re-run may change. kind: 1 EDMA, 0 GLSU.
  virtual bool getTaskUpdateInfo(const void* desc, const char* name, uint32_t kind,
                                 std::vector<TaskUpdateInfo>& updates);

  virtual const char* getErrorText(int32_t code);
  virtual int32_t getLastError();

  // The IKU-system session: a new one for NULL, else the given one shared.
  virtual ikusys_session* setupSession(ikusys_session* share);
  virtual void releaseSession();
  virtual ikusys_session* getSession();

 protected:
  // Records a call, and reports whether an injected failure takes it (setting the last error).
  bool enter(const char* op, const std::string& args);
  // Sets the last error with a text of its own, reported by getErrorText on this thread.
  void setError(int32_t code, const std::string& text = std::string());

 private:
  friend class IkusysCmd;
  std::string name_;
  std::string label_;
  ikusys_session* session_ = nullptr;
  int32_t last_error_ = OZENGINE_OK;  // read and written atomically
};

class OZENGINE_EXPORT OzelEngine : public DeviceEngine {
 public:
  static const char* const NAME;
  explicit OzelEngine(const char* name = NAME) : DeviceEngine(name) {}
};

class OZENGINE_EXPORT Ozel_EdmaEngine : public DeviceEngine {
 public:
  static const char* const NAME;
  explicit Ozel_EdmaEngine(const char* name = NAME) : DeviceEngine(name) {}
};
