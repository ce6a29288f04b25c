// Log handles, the threshold and the privacy switch.
#include "Log/Log.h"

#include "Deliver.h"
#include "TextBuffer.h"

#include "Kelvane/KREnvironment.h"

#include <cstdlib>
#include <mutex>
#include <strings.h>
#include <unordered_map>

namespace Log {

namespace {
// Keeps the process-wide logging settings and the table of handles, and turns a log call into a
// delivered record. The threshold and the privacy switch are atomics, first set from the
// environment at load time and changeable later. Handle::get gives one lasting handle for each
// pair of subsystem and category; Handle::write formats with the current privacy setting and
// passes the record to deliver.
constexpr uint8_t kOff = 5;
std::atomic<bool> gShowPrivate{false};

bool equalsIgnoringCase(std::string_view a, const char* b) {
  // The sizes are compared first because `a` need not end in a NUL.
  return a.size() == std::strlen(b) && strncasecmp(a.data(), b, a.size()) == 0;
}

// Handles live until the process ends: they are never freed, so the references
// handed out stay valid even while other libraries' destructors run.
struct HandleTable {
  std::mutex lock;  // guards handles
  std::unordered_map<std::string, const Handle*> handles;
};
HandleTable& handleTable() {
  static auto* table = new HandleTable;
  return *table;
}
}  // namespace

namespace detail {
// Holds a Level or kOff. The constant initialiser takes effect before loadEnvironment runs, so it
// cannot overwrite what that stores.
std::atomic<uint8_t> gThreshold{static_cast<uint8_t>(Level::Default)};
}  // namespace detail

const char* levelName(Level level) noexcept {
  switch (level) {
    case Level::Debug: return "Debug";
    case Level::Info: return "Info";
    case Level::Default: return "Default";
    case Level::Error: return "Error";
    case Level::Fault: return "Fault";
  }
  return "Default";
}

std::optional<Level> parseLevel(std::string_view text) noexcept {
  for (Level l : {Level::Debug, Level::Info, Level::Default, Level::Error, Level::Fault})
    if (equalsIgnoringCase(text, levelName(l))) return l;
  return std::nullopt;
}

std::optional<Level> threshold() noexcept {
  uint8_t t = detail::gThreshold.load(std::memory_order_relaxed);
  if (t >= kOff) return std::nullopt;
  return static_cast<Level>(t);
}

void setThreshold(std::optional<Level> level) noexcept {
  detail::gThreshold.store(level ? static_cast<uint8_t>(*level) : kOff, std::memory_order_relaxed);
}

bool privateDataShown() noexcept { return gShowPrivate.load(std::memory_order_relaxed); }
void setPrivateDataShown(bool shown) noexcept { gShowPrivate.store(shown, std::memory_order_relaxed); }

void reloadEnvironment() noexcept {
  // A privileged program keeps its defaults (Kelvane/KREnvironment.h).
  const char* level = kr::environment::value("QB_LOG_LEVEL");
  // "off" must be tested first: parseLevel does not know it, and the fallback would turn it into
  // Default, as it does for an unset or misspelt level.
  if (level && equalsIgnoringCase(level, "off")) setThreshold(std::nullopt);
  else setThreshold(parseLevel(level ? level : "").value_or(Level::Default));
  const char* shown = kr::environment::value("QB_LOG_PRIVATE");
  setPrivateDataShown(shown && (equalsIgnoringCase(shown, "1") || equalsIgnoringCase(shown, "yes") ||
                                equalsIgnoringCase(shown, "true")));
}

// Read when the library is loaded, before any library that logs runs its own
// initialisers.
__attribute__((constructor)) static void loadEnvironment() { reloadEnvironment(); }

Handle::Handle(std::string_view subsystem, std::string_view category) : subsystem_(subsystem), category_(category) {}

const Handle& Handle::get(std::string_view subsystem, std::string_view category) {
  std::string key;
  key.reserve(subsystem.size() + 1 + category.size());
  // The NUL keeps pairs apart that would otherwise join to the same key, such as "ab" with "c" and
  // "a" with "bc".
  key.append(subsystem).push_back('\0');
  key.append(category);
  HandleTable& table = handleTable();
  std::lock_guard guard(table.lock);
  const Handle*& slot = table.handles[key];
  // A new slot starts out null. Filling it under the lock gives concurrent callers the same
  // handle.
  if (!slot) slot = new Handle(subsystem, category);
  return *slot;
}

void Handle::write(Level level, const char* format, const Arg* args, size_t count) const {
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  TextBuffer text;
  formatInto(text, format, args, count, privateDataShown());
  // The record's text points into the local buffer, so a sink that keeps it must copy it. The
  // threshold is not consulted here.
  deliver(Record{*this, level, text.view(), now});
}

}  // namespace Log
