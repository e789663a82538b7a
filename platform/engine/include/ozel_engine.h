// The maker's engine library: the OZEL and EDMA engines, their IKU-system session and device
// memory. This stand-in keeps device memory in host memory and hands out unique device addresses.
#pragma once

#include <stdint.h>

#include <string>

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

  // Device memory. flags: 0 ordinary, 8 kernel code, 4 host-mapped.
  virtual ikusys_mem* allocMem(uint64_t size, uint32_t alignment, uint32_t flags);
  virtual bool freeMem(ikusys_mem* mem);
  virtual ikusys_mem* importMem(int fd, uint32_t size);
  virtual bool unimportMem(ikusys_mem* mem);

  virtual const char* getErrorText(int32_t code);
  virtual int32_t getLastError();

  // The IKU-system session: a new one for NULL, else the given one shared.
  virtual ikusys_session* setupSession(ikusys_session* share);
  virtual void releaseSession();
  virtual ikusys_session* getSession();

 protected:
  // Records a call, and reports whether an injected failure takes it (setting the last error).
  bool enter(const char* op, const std::string& args);
  void setError(int32_t code) { last_error_ = code; }

 private:
  std::string name_;
  std::string label_;
  ikusys_session* session_ = nullptr;
  int32_t last_error_ = OZENGINE_OK;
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
