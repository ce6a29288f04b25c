// QBToolLog.h — the library's log in qbtool. The tool is quiet by default:
// only the library's errors reach standard error. Around a request whose
// failure the tool reports itself in one line (no daemon answers), the
// library's lines are held back: dropped when the tool's line says it all,
// written as they were otherwise.
#pragma once

#include "Log/Sink.h"

#include <mutex>
#include <string>
#include <vector>

namespace qbtool {

// Whether the tool is quiet (set once by main, before any request).
void setQuietLog(bool quiet);

// Holds the library's log lines while it lives, when the tool is quiet (and
// lets them through as they come otherwise). Writes what it holds to
// standard error when it ends, unless discard() dropped it: then the
// library's lines are dropped for the rest of the process, which is about to
// end with the tool's line (the library's threads may still report the
// missing daemon after the request returned).
class HeldLog final : public Log::Sink {
 public:
  HeldLog();
  ~HeldLog() override;
  HeldLog(const HeldLog&) = delete;
  HeldLog& operator=(const HeldLog&) = delete;

  void write(const Log::Record& record) noexcept override;
  // The lines held so far, and any later ones, are not written: the tool's
  // own line says it.
  void discard();

 private:
  bool installed_ = false;
  bool discarded_ = false;
  Log::Sink* previous_ = nullptr;
  std::mutex lock_;  // guards lines_
  std::vector<std::string> lines_;
};

}  // namespace qbtool
