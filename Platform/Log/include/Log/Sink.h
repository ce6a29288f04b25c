// Sink.h — where formatted log messages go.
//
// One sink is installed per process; with none installed, each message is
// written to standard error as one line:
//   2025-01-02 03:04:05.678901+0100 qbd[1234:1240] [com.orvane.quaybell:db] <Error> text
// (local time with its offset, program name, process and thread IDs,
// subsystem:category, level, text), in a single write so that lines of
// different threads and processes do not interleave.
//
// Sink::write may be called from any thread at once, and only for levels that
// are enabled. setSink waits until no thread is inside the previous sink, so a
// sink may be destroyed as soon as it is no longer installed.
#pragma once

#include "Log/Log.h"

#include <ctime>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace Log {

struct Record {
  const Handle& handle;
  Level level;
  std::string_view text;  // the formatted message, valid during the call
  timespec time;          // CLOCK_REALTIME when the message was logged
};

class KR_EXPORT Sink {
 public:
  virtual ~Sink();
  virtual void write(const Record& record) noexcept = 0;
};

// Installs a sink (null: standard error) and returns the previous one (null
// for standard error).
KR_EXPORT Sink* setSink(Sink* sink) noexcept;

// The standard-error line of a record, with its final newline.
KR_EXPORT std::string standardErrorLine(const Record& record);

// A sink that keeps every message, for tests. It installs itself and lowers
// the threshold (debug by default) while it lives; the destructor puts back
// the previous sink and threshold. Thread-safe.
class KR_EXPORT CaptureSink final : public Sink {
 public:
  struct Entry {
    std::string subsystem;
    std::string category;
    Level level;
    std::string text;
  };

  explicit CaptureSink(std::optional<Level> threshold = Level::Debug);
  ~CaptureSink() override;
  CaptureSink(const CaptureSink&) = delete;
  CaptureSink& operator=(const CaptureSink&) = delete;

  void write(const Record& record) noexcept override;
  std::vector<Entry> entries() const;
  // The texts alone, in order.
  std::vector<std::string> texts() const;
  void clear();

 private:
  mutable std::mutex lock_;  // guards entries_
  std::vector<Entry> entries_;
  Sink* previous_;
  std::optional<Level> previousThreshold_;
};

}  // namespace Log
