// Device thread of the engine stand-in.
#include "device.h"

#include <dlfcn.h>
#include <stdio.h>
#include <string.h>

#include "device_text.h"

namespace ozdev {

namespace {

// Runs submitted jobs one at a time, in order, on a thread that starts with the first job and
// stops when no engines are left. A job executes over a bus and then has its stamp written, which
// tells the host that it is done; errors and run counts are recorded after that. mutex_ guards the
// queue and the records, while run_mutex_ keeps host access to device memory apart from a running
// job. Code here releases one of the two before taking the other.
OzHostKernelFn defaultResolver(const char* name) {
  return reinterpret_cast<OzHostKernelFn>(dlsym(RTLD_DEFAULT, name));
}

// Writes a u32 the host may be spinning on.
bool storeWord(Bus& bus, uint32_t addr, uint32_t value, std::string* why) {
  Span s;
  // The atomic store below needs an aligned word, so this is tested before the address is
  // resolved.
  if (addr % 4 != 0) {
    *why = "the stamp address is not 4-byte aligned";
    return false;
  }
  if (!bus.resolve(addr, 4, &s, why)) return false;
  __atomic_store_n(reinterpret_cast<uint32_t*>(s.host), value, __ATOMIC_RELEASE);
  return true;
}

}  // namespace

Device& Device::get() {
  // Never destroyed; the thread is stopped when the last engine object goes.
  static Device* d = new Device();
  return *d;
}

void Device::submit(std::unique_ptr<Job> job) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back(std::move(job));
    if (!thread_.joinable()) {
      stop_ = false;
      thread_ = std::thread([this] { loop(); });
      return;  // the new thread finds the job
    }
  }
  // Outside the lock: the woken thread does not wait for it. The device object is never destroyed.
  work_.notify_one();
}

void Device::waitIdle() {
  std::unique_lock<std::mutex> lock(mutex_);
  // Both tests are needed: a running job has already left the queue. A host kernel must not wait
  // here, because busy_ stays true until that kernel returns.
  idle_.wait(lock, [this] { return queue_.empty() && !busy_; });
}

void Device::enginesLeft(int live) {
  std::thread stopping;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (live > 0 || !thread_.joinable()) return;
    stop_ = true;
    work_.notify_one();
    // A thread cannot join itself, so the device thread is detached instead.
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();  // a host kernel deleting the last engine: the loop ends by itself
      return;
    }
    stopping = std::move(thread_);
  }
  // Joined without the lock, since loop() needs mutex_ to finish. Jobs still queued are run first.
  stopping.join();
}

void Device::loop() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    work_.wait(lock, [this] { return stop_ || !queue_.empty(); });
    if (queue_.empty()) break;  // stopping, and nothing left to run
    std::unique_ptr<Job> job = std::move(queue_.front());
    queue_.pop_front();
    busy_ = true;
    // Running without the lock lets other threads, and the job itself, submit more work meanwhile.
    lock.unlock();
    runJob(*job);
    // The job is destroyed before busy_ clears, so whoever returns from waitIdle() finds its
    // resources already released.
    job.reset();
    lock.lock();
    busy_ = false;
    idle_.notify_all();
  }
  idle_.notify_all();
}

void Device::runJob(Job& job) {
  std::string why, fail_text;
  OzHostKernelResolver resolver;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The resolver is copied once per job; a change made during a run takes effect with the next
    // one.
    resolver = resolver_ ? resolver_ : defaultResolver;
    if (!fail_next_.empty()) {
      fail_text = fail_next_.front();
      fail_next_.erase(fail_next_.begin());
    }
  }
  std::vector<std::string> texts;
  bool ok = true;
  {
    std::lock_guard<std::mutex> run(run_mutex_);
    AddressSpace::get().refreshFixed();
    RunBus bus;
    for (MemRec* r : job.held) bus.hold(r);
    job.held.clear();
    // An injected failure skips execution but still reaches the stamp code, so a host waiting on
    // the stamp is not left hanging.
    if (!fail_text.empty()) {
      ok = false;
      texts.push_back(fail_text);
    } else {
      Executor ex(bus, resolver);
      ok = ex.run(job.subs, &why);
      if (!ok) texts.push_back(why);
    }
    if (job.stamp) {
      std::string reason;
      if (!ok) {
        Span s;
        std::string ignored;
        // The failed-run word is written only when it shares the stamp word's memory, and before
        // the stamp: whoever sees the stamp must also see that the run failed.
        if (bus.resolve(job.stamp_addr, 8, &s, &ignored)) storeWord(bus, job.stamp_addr + 4, job.stamp_value, &ignored);
      }
      if (!storeWord(bus, job.stamp_addr, job.stamp_value, &reason)) {
        ok = false;
        texts.push_back(format("stamp at 0x%x: ", job.stamp_addr) + reason);
      }
    }
  }
  // This comes after the stamp, so a host that has only seen the stamp may still read old counts
  // and errors; waitIdle() closes that gap. A run that fails and also cannot write its stamp adds
  // two texts but counts as one failure.
  std::lock_guard<std::mutex> lock(mutex_);
  ++runs_;
  if (!ok) ++failed_;
  errors_.insert(errors_.end(), texts.begin(), texts.end());
}

void Device::addError(const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  errors_.push_back(text);
}

std::vector<std::string> Device::errors() {
  std::lock_guard<std::mutex> lock(mutex_);
  return errors_;
}

void Device::clearErrors() {
  std::lock_guard<std::mutex> lock(mutex_);
  errors_.clear();
}

uint64_t Device::runs() {
  std::lock_guard<std::mutex> lock(mutex_);
  return runs_;
}

uint64_t Device::failedRuns() {
  std::lock_guard<std::mutex> lock(mutex_);
  return failed_;
}

void Device::failNextRun(const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  // An empty text is replaced because runJob() takes an empty fail_text to mean that no failure is
  // planned.
  fail_next_.push_back(text.empty() ? std::string("injected run failure") : text);
}

void Device::setResolver(OzHostKernelResolver resolver) {
  std::lock_guard<std::mutex> lock(mutex_);
  resolver_ = resolver;
}

bool Device::access(uint32_t addr, void* buf, size_t len, bool write) {
  waitIdle();
  // A job submitted after the wait may already be running; this lock keeps the copy from
  // overlapping it.
  std::lock_guard<std::mutex> run(run_mutex_);
  AddressSpace::get().refreshFixed();
  RunBus bus;
  Span s;
  std::string why;
  if (!bus.resolve(addr, len, &s, &why)) return false;
  if (write)
    memcpy(s.host, buf, len);
  else
    memcpy(buf, s.host, len);
  return true;
}

}  // namespace ozdev

void ozEngineWaitDeviceIdle() { ozdev::Device::get().waitIdle(); }
std::vector<std::string> ozEngineDeviceErrors() { return ozdev::Device::get().errors(); }
void ozEngineClearDeviceErrors() { ozdev::Device::get().clearErrors(); }
uint64_t ozEngineDeviceRuns() { return ozdev::Device::get().runs(); }
uint64_t ozEngineDeviceFailedRuns() { return ozdev::Device::get().failedRuns(); }
void ozEngineFailNextRun(const char* text) { ozdev::Device::get().failNextRun(text ? text : ""); }
void ozEngineSetKernelResolver(OzHostKernelResolver resolver) { ozdev::Device::get().setResolver(resolver); }
bool ozEngineDeviceRead(uint32_t address, void* out, size_t len) {
  return ozdev::Device::get().access(address, out, len, false);
}
bool ozEngineDeviceWrite(uint32_t address, const void* data, size_t len) {
  return ozdev::Device::get().access(address, const_cast<void*>(data), len, true);
}
