// Helpers of the DWQ tests: owned values and descriptor checks (temporary
// folders and environment changes come from the System tests' helpers).
#pragma once

#include "DWQ/DWQBase.h"
#include "Platform/System/SystemTestSupport.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace dwqtest {

namespace fs = std::filesystem;

// An owned value, released at scope end.
using Obj = kr::Ref<dwq::Value>;
inline Obj own(dwq_object_t object) { return Obj::adopt(object); }

inline std::string describe(dwq_object_t object) {
  char* text = dwq_copy_description(object);
  std::string s(text);
  free(text);
  return s;
}

using systest::ScopedEnv;
using systest::TempDir;

// The identity (device, inode) of the file behind a descriptor.
inline std::pair<dev_t, ino_t> fileIdentity(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return {0, 0};
  return {st.st_dev, st.st_ino};
}

// Whether a pipe's read end sees end-of-file (every write end closed),
// without waiting.
inline bool pipeAtEOF(int readEnd) {
  int flags = fcntl(readEnd, F_GETFL);
  fcntl(readEnd, F_SETFL, flags | O_NONBLOCK);
  char c;
  ssize_t n = read(readEnd, &c, 1);
  fcntl(readEnd, F_SETFL, flags);
  return n == 0;
}

// Events of a connection, kept for the test to take in order. Shared with
// the handler, so a late event never reaches a test that has ended.
class EventLog {
 public:
  static std::shared_ptr<EventLog> make() { return std::make_shared<EventLog>(); }

  void push(dwq_object_t event) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(Obj(event));
    ready_.notify_all();
  }
  // The next event, or null after `timeoutMs`.
  Obj next(int timeoutMs = 10000) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!ready_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return !events_.empty(); })) return Obj();
    Obj e = std::move(events_.front());
    events_.pop_front();
    return e;
  }
  size_t size() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Obj> events_;
};

inline std::function<void(dwq_object_t)> logTo(const std::shared_ptr<EventLog>& log) {
  return [log](dwq_object_t event) { log->push(event); };
}

}  // namespace dwqtest
