// QBPlatformQueries.h — the platform's answers that the base utilities ask
// for and that Linux has no service for, each given by a small stand-in.
//
// - Variant checks: the internal-diagnostics and ephemeral-storage answers of
//   a subsystem come from QB_VARIANT_INTERNAL_DIAGNOSTICS and
//   QB_VARIANT_EPHEMERAL_STORAGE ("1", "yes" or "true" turn them on); the
//   platform's configuration sets them for its processes.
// - Feature flags: QB_FEATURE_FLAGS lists "Domain/feature" entries separated
//   by commas, each on unless written "Domain/feature=0"; any other flag is off.
// - Preferences: Boolean values of a preferences domain are read from
//   <user preferences folder>/<domain>.plist; the user defaults of the process
//   are its application domain, then ".GlobalPreferences".
// - The locale is the C library's (LC_ALL, LC_MESSAGES, LANG) through ICU;
//   preferred languages come from LANGUAGE, else from the locale.
// - The main bundle is the bundle folder that holds the running executable.
// - The machine's CPU type comes from the kernel's machine name (uname).
// Every function is thread-safe and reads its source afresh at each call,
// except _QBGetCPUType (Quaybell/base/QBPlatformQueries.h), which asks once
// per process.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "Kelvane/KRBase.h"
#include "Quaybell/base/QBPlatformQueries.h"

namespace Quaybell::platform {

bool internalDiagnosticsEnabled(std::string_view subsystem);
bool usingEphemeralStorage(std::string_view subsystem);
// `unlisted`: the answer for a flag QB_FEATURE_FLAGS does not name (a flag
// that is on by default).
bool featureFlagEnabled(std::string_view domain, std::string_view feature, bool unlisted = false);

// The domain's Boolean value for key; none when absent or not a Boolean (or
// a number).
std::optional<bool> preferenceBool(std::string_view domain, KRStringRef key);
// The application's own domain: the main bundle's identifier, else the
// process name.
std::string applicationDomain();
// The user default: the application domain, then the global domain.
std::optional<bool> userDefaultBool(KRStringRef key);

// The locale's country code ("CN"), or none.
std::optional<std::string> localeCountryCode();
// Language codes in order of preference ("en-GB", "fr"); at least one ("en").
kr::Ref<KRArrayRef> preferredLanguages();

// The running executable's bundle folder (empty when it is in none) and a
// value of its Info dictionary (borrowed from a dictionary read once).
std::string mainBundlePath();
// A bundle folder's Info dictionary (Contents/Info.plist, else Info.plist at
// its top), or null.
kr::Ref<KRDictionaryRef> readBundleInfoDictionary(const std::string& bundlePath);
const kr::Object* mainBundleInfoValue(KRStringRef key);

std::string processName();

// The CPU type the kernel's machine name stands for, as the platform's
// hardware setting reports it (7 for x86-64 machines); 0 for a name it does
// not know.
int32_t cpuTypeForMachineName(std::string_view machine) noexcept;
// _QBGetCPUType's rule: ARM64 when translated, otherwise the reported type
// with 7 turned into x86-64.
int32_t cpuTypeForMachine(bool translated, int32_t reportedType) noexcept;

}  // namespace Quaybell::platform
