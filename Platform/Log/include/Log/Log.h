// Log.h — log handles, levels and the logging macros.
//
// A Handle names one (subsystem, category) pair. Handle::get makes the handle
// of a pair once and keeps it until the process ends: the reference it returns
// stays valid forever, and a handle may be used from any thread.
//
// Levels, lowest first: debug, info, default, error, fault. A message is
// written when its level is at or above the process's threshold, which is read
// from QB_LOG_LEVEL ("debug", "info", "default", "error", "fault" or "off";
// "default" when unset or not understood) when the library is loaded, and may
// be changed by setThreshold. Private data is redacted ("<private>") unless
// QB_LOG_PRIVATE is "1", "yes" or "true".
//
// Handle::enabled is one relaxed load of a process-wide byte. The QB_LOG_…
// macros test it before they evaluate their arguments, so a call whose level
// is off evaluates and formats nothing. Formatting happens on the calling
// thread; the formatted text goes to the installed sink (Log/Sink.h), standard
// error by default, as one line per message.
#pragma once

#include "Kelvane/KRBase.h"
#include "Log/Format.h"

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace Log {

enum class Level : uint8_t { Debug = 0, Info = 1, Default = 2, Error = 3, Fault = 4 };

// "Debug", "Info", "Default", "Error", "Fault".
KR_EXPORT const char* levelName(Level level) noexcept;
// "debug" … "fault" (any case) give a level; "off" and anything else give none.
KR_EXPORT std::optional<Level> parseLevel(std::string_view text) noexcept;

namespace detail {
// The lowest level that is written; 5 when logging is off.
KR_EXPORT extern std::atomic<uint8_t> gThreshold;
}  // namespace detail

class KR_EXPORT Handle {
 public:
  // The handle of (subsystem, category), made on first use; thread-safe.
  static const Handle& get(std::string_view subsystem, std::string_view category);

  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  const char* subsystem() const noexcept { return subsystem_.c_str(); }
  const char* category() const noexcept { return category_.c_str(); }

  bool enabled(Level level) const noexcept {
    return static_cast<uint8_t>(level) >= detail::gThreshold.load(std::memory_order_relaxed);
  }

  // Formats and writes the message when its level is enabled.
  template <class... A>
  void log(Level level, const char* format, const A&... args) const {
    if (!enabled(level)) return;
    const Arg list[] = {Arg(args)..., Arg()};
    write(level, format, list, sizeof...(A));
  }

  // Formats and writes the message without testing the level.
  void write(Level level, const char* format, const Arg* args, size_t count) const;

 private:
  Handle(std::string_view subsystem, std::string_view category);
  ~Handle() = default;

  std::string subsystem_;
  std::string category_;
};

// The threshold: nothing below it is written; none means logging is off.
KR_EXPORT std::optional<Level> threshold() noexcept;
KR_EXPORT void setThreshold(std::optional<Level> level) noexcept;
// Whether private and sensitive values are shown (privateDataShown() is
// declared in Log/Format.h).
KR_EXPORT void setPrivateDataShown(bool shown) noexcept;
// Reads QB_LOG_LEVEL and QB_LOG_PRIVATE again.
KR_EXPORT void reloadEnvironment() noexcept;

namespace detail {
inline const Handle& handleOf(const Handle& h) noexcept { return h; }
inline const Handle& handleOf(const Handle* h) noexcept { return *h; }
}  // namespace detail

}  // namespace Log

// QB_LOG_…(handle, format, arguments…): the handle is a `const Log::Handle&`
// or a pointer to one. The arguments are evaluated only when the level is on.
#define QB_LOG_WITH_LEVEL(handle, level, ...)                                  \
  do {                                                                         \
    const ::Log::Handle& qbLogHandle_ = ::Log::detail::handleOf(handle);       \
    if (qbLogHandle_.enabled(level)) qbLogHandle_.log((level), __VA_ARGS__);   \
  } while (0)
#define QB_LOG_DEBUG(handle, ...) QB_LOG_WITH_LEVEL(handle, ::Log::Level::Debug, __VA_ARGS__)
#define QB_LOG_INFO(handle, ...) QB_LOG_WITH_LEVEL(handle, ::Log::Level::Info, __VA_ARGS__)
#define QB_LOG_DEFAULT(handle, ...) QB_LOG_WITH_LEVEL(handle, ::Log::Level::Default, __VA_ARGS__)
#define QB_LOG_ERROR(handle, ...) QB_LOG_WITH_LEVEL(handle, ::Log::Level::Error, __VA_ARGS__)
#define QB_LOG_FAULT(handle, ...) QB_LOG_WITH_LEVEL(handle, ::Log::Level::Fault, __VA_ARGS__)
