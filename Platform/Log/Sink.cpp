// The installed sink, the standard-error line and the capturing sink.
#include "Log/Sink.h"

#include "Deliver.h"
#include "TextBuffer.h"

#include <cerrno>
#include <cstdio>
#include <shared_mutex>
#include <unistd.h>

namespace Log {

namespace {
// Writers hold the lock shared while they are inside the sink; setSink takes
// it exclusively, so that it returns only when the old sink is out of use.
// Never destroyed: messages may be logged while the process exits.
struct Installed {
  std::shared_mutex lock;  // guards sink
  Sink* sink = nullptr;
};
Installed& installed() {
  static auto* i = new Installed;
  return *i;
}

void appendLine(TextBuffer& out, const Record& r) {
  struct tm local;
  localtime_r(&r.time.tv_sec, &local);
  char stamp[64];
  size_t n = strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  n += static_cast<size_t>(std::snprintf(stamp + n, sizeof stamp - n, ".%06ld", r.time.tv_nsec / 1000));
  n += strftime(stamp + n, sizeof stamp - n, "%z", &local);
  out.append(stamp, n);
  char ids[64];
  int m = std::snprintf(ids, sizeof ids, "[%d:%d] [", static_cast<int>(getpid()), static_cast<int>(gettid()));
  out.push(' ');
  out.append(program_invocation_short_name);
  out.append(ids, static_cast<size_t>(m));
  out.append(r.handle.subsystem());
  out.push(':');
  out.append(r.handle.category());
  out.append("] <");
  out.append(levelName(r.level));
  out.append("> ");
  out.append(r.text);
  out.push('\n');
}

void writeStandardError(const Record& r) noexcept {
  try {
    TextBuffer line;
    appendLine(line, r);
    std::string_view rest = line.view();
    while (!rest.empty()) {
      ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      rest.remove_prefix(static_cast<size_t>(n));
    }
  } catch (...) {
    // Out of memory for the line: the message is dropped.
  }
}
}  // namespace

Sink::~Sink() = default;

Sink* setSink(Sink* sink) noexcept {
  Installed& i = installed();
  std::unique_lock guard(i.lock);
  Sink* previous = i.sink;
  i.sink = sink;
  return previous;
}

void deliver(const Record& record) noexcept {
  Installed& i = installed();
  std::shared_lock guard(i.lock);
  if (i.sink) i.sink->write(record);
  else writeStandardError(record);
}

std::string standardErrorLine(const Record& record) {
  TextBuffer line;
  appendLine(line, record);
  return std::string(line.view());
}

CaptureSink::CaptureSink(std::optional<Level> level) : previousThreshold_(threshold()) {
  previous_ = setSink(this);
  setThreshold(level);
}

CaptureSink::~CaptureSink() {
  setSink(previous_);
  setThreshold(previousThreshold_);
}

void CaptureSink::write(const Record& r) noexcept {
  try {
    Entry e{r.handle.subsystem(), r.handle.category(), r.level, std::string(r.text)};
    std::lock_guard guard(lock_);
    entries_.push_back(std::move(e));
  } catch (...) {
    // Out of memory: the entry is dropped.
  }
}

std::vector<CaptureSink::Entry> CaptureSink::entries() const {
  std::lock_guard guard(lock_);
  return entries_;
}

std::vector<std::string> CaptureSink::texts() const {
  std::lock_guard guard(lock_);
  std::vector<std::string> out;
  out.reserve(entries_.size());
  for (const Entry& e : entries_) out.push_back(e.text);
  return out;
}

void CaptureSink::clear() {
  std::lock_guard guard(lock_);
  entries_.clear();
}

}  // namespace Log
