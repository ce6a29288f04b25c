#include "QBToolLog.h"

#include <atomic>
#include <cstdio>

namespace qbtool {

namespace {

std::atomic<bool> gQuiet{false};

// Drops every line: the sink once a failure's line said it all.
class DroppedLog final : public Log::Sink {
 public:
  void write(const Log::Record&) noexcept override {}
};

}  // namespace

void setQuietLog(bool quiet) { gQuiet.store(quiet, std::memory_order_relaxed); }

HeldLog::HeldLog() {
  if (!gQuiet.load(std::memory_order_relaxed)) return;
  previous_ = Log::setSink(this);
  installed_ = true;
}

HeldLog::~HeldLog() {
  if (!installed_) return;
  // No thread is inside this sink once another one is installed.
  if (discarded_) {
    static DroppedLog* const dropped = new DroppedLog;  // for the rest of the process
    Log::setSink(dropped);
    return;
  }
  Log::setSink(previous_);
  for (const std::string& line : lines_) std::fputs(line.c_str(), stderr);
}

void HeldLog::write(const Log::Record& record) noexcept {
  try {
    std::lock_guard guard(lock_);
    lines_.push_back(Log::standardErrorLine(record));
  } catch (...) {
    // Out of memory: the line is lost, as a line the log cannot format.
  }
}

void HeldLog::discard() {
  std::lock_guard guard(lock_);
  lines_.clear();
  discarded_ = true;
}

}  // namespace qbtool
