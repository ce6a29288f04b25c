// QBDBHeader.h — the engine's side of the header record: the running system
// it is compared with, the stored form of a build, and the text fields.
//
// The running system's values are computed once per process; tests may
// replace them (setRunningSystemForTesting).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "Quaybell/database/QBDBHeader.h"

namespace Quaybell::DBHeader {

// What the header compares with: the running system.
struct RunningSystem {
  QBVersionNumber version;
  std::string build;            // as the system gives it (any length); empty when unknown
  std::string modelCode;        // "HWModelStr/ProductType", either part optional
  std::string quellselVersion;  // the developer-directory selection version
};
// The running system, computed once (or the replacement below).
const RunningSystem& runningSystem();
// Replaces the running system for the rest of the process (tests); nullopt
// goes back to the real one.
void setRunningSystemForTesting(std::optional<RunningSystem> system);

// The form in which a build is stored and compared: the build itself when it
// has at most 15 bytes, else its first 6 bytes, "~" and 8 hexadecimal digits
// of a hash of the whole text (15 bytes), so that a long build still fits
// the record and a database seeded for it counts as seeded.
std::string storedBuildForm(std::string_view build);

// A NUL-terminated field as text (at most size - 1 bytes up to its NUL).
std::string_view fieldText(const char* field, size_t size) noexcept;
// Stores text in a field, cut to size - 1 bytes at a character boundary and
// NUL-padded.
void setFieldText(char* field, size_t size, std::string_view text) noexcept;

}  // namespace Quaybell::DBHeader
