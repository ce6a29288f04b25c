// Stand-ins for platform answers: variants, feature flags, preferences,
// locale, main bundle, the machine's CPU type.
#include "base/QBPlatformQueries.h"

#include <strings.h>
#include <sys/utsname.h>
#include "Kelvane/KRLazyICU.h"
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "Dispatch/Once.h"
#include "Kelvane/KRArray.h"
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KREnvironment.h"
#include "Kelvane/KRNumber.h"
#include "Kelvane/KRPlaces.h"
#include "Kelvane/KRString.h"
#include "System/BundleLocator.h"
#include "base/QBCallerIdentity.h"
#include "base/QBSliceInfo.h"
#include "base/QBSmallFiles.h"

namespace Quaybell::platform {

namespace {

constexpr size_t kMaxPropertyListSize = 4 * 1024 * 1024;

// Only "1", "yes" and "true", in any letter case, switch on; an unset variable or any other text
// is off.
bool switchOn(const char* variable) {
  const char* v = kr::environment::value(variable);
  return v && (strcasecmp(v, "1") == 0 || strcasecmp(v, "yes") == 0 || strcasecmp(v, "true") == 0);
}

kr::Ref<KRDictionaryRef> readDictionary(const std::string& path) {
  return readDictionaryFile(path, kMaxPropertyListSize);
}

std::optional<std::string> userPreferencesFolder() {
  const std::vector<std::string> libraries =
      kr::places::searchPaths(kKRLibraryDirectory, kKRCurrentUserHomeDomainMask, true);
  if (libraries.empty()) return std::nullopt;
  return libraries.front() + "/Preferences";
}

// Cuts the encoding and modifier and turns underscores into hyphens: "de_DE.UTF-8@euro" becomes
// "de-DE".
std::string localizationCode(std::string_view posixLocale) {
  std::string code(posixLocale.substr(0, posixLocale.find_first_of(".@")));
  for (char& c : code)
    if (c == '_') c = '-';
  return code;
}

}  // namespace

// The argument is ignored here and in the next function, so every caller gets the same answer from
// the environment.
bool internalDiagnosticsEnabled(std::string_view) { return switchOn("QB_VARIANT_INTERNAL_DIAGNOSTICS"); }
bool usingEphemeralStorage(std::string_view) { return switchOn("QB_VARIANT_EPHEMERAL_STORAGE"); }

// The flags of one text of QB_FEATURE_FLAGS, as offsets into it.
struct FeatureFlags {
  // Positions count from the start of text and hold only for the text they were parsed from, so
  // text and flags must change together.
  struct Flag {
    size_t domain, domainLength, feature, featureLength;
    bool on;
  };
  std::string text;
  std::vector<Flag> flags;

  // "a/b=0,c/d" gives two flags: domain at 0 and feature at 2, off; then domain at 6 and feature
  // at 8, on. The entries are views into text, not into list, so text has to be assigned first.
  void parse(std::string_view list) {
    text.assign(list);
    flags.clear();
    std::string_view rest(text);
    while (!rest.empty()) {
      const size_t comma = rest.find(',');
      std::string_view entry = rest.substr(0, comma);
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      bool on = true;
      if (const size_t equals = entry.find('='); equals != std::string_view::npos) {
        // Only the exact value "0" turns a flag off; "a/b", "a/b=" and "a/b=false" are all on.
        on = entry.substr(equals + 1) != "0";
        entry = entry.substr(0, equals);
      }
      const size_t slash = entry.find('/');
      // An entry without a slash names no feature and is skipped. The value is already cut off, so
      // a slash after "=" does not count.
      if (slash == std::string_view::npos) continue;
      const size_t start = size_t(entry.data() - text.data());
      flags.push_back({start, slash, start + slash + 1, entry.size() - slash - 1, on});
    }
  }
};

bool featureFlagEnabled(std::string_view domain, std::string_view feature, bool unlisted) {
  const char* list = kr::environment::value("QB_FEATURE_FLAGS");
  if (!list) return unlisted;
  // Each thread keeps the flags of the last text it read and parses again
  // only when the variable holds another text.
  thread_local FeatureFlags parsed;
  const std::string_view current(list);
  // An empty variable equals the initial empty text, so nothing is parsed and every flag is
  // unlisted.
  if (current != parsed.text) parsed.parse(current);
  // The last entry of a flag wins.
  for (auto flag = parsed.flags.rbegin(); flag != parsed.flags.rend(); ++flag) {
    const std::string_view text(parsed.text);
    if (text.substr(flag->domain, flag->domainLength) == domain &&
        text.substr(flag->feature, flag->featureLength) == feature)
      return flag->on;
  }
  return unlisted;
}

std::optional<bool> preferenceBool(std::string_view domain, KRStringRef key) {
  // The domain becomes a file name, so a slash would lead out of the preferences folder. A leading
  // dot alone is allowed, as userDefaultBool() needs it for ".GlobalPreferences".
  if (domain.empty() || domain.find('/') != std::string_view::npos || domain == "." || domain == "..")
    return std::nullopt;
  const std::optional<std::string> folder = userPreferencesFolder();
  if (!folder) return std::nullopt;
  kr::Ref<KRDictionaryRef> dict = readDictionary(*folder + "/" + std::string(domain) + ".plist");
  return dict ? booleanMeaning(KRDictionaryGetValue(dict, key)) : std::nullopt;
}

// The main bundle's identifier if it is a string, else the process name, so a program without a
// bundle still has a domain.
std::string applicationDomain() {
  const kr::Object* identifier = mainBundleInfoValue(KRSTR("KRBundleIdentifier"));
  if (identifier && KRGetTypeID(identifier) == KRStringGetTypeID())
    return std::string(kr::utf8(static_cast<KRStringRef>(static_cast<const void*>(identifier))));
  return processName();
}

std::optional<bool> userDefaultBool(KRStringRef key) {
  // Tests whether there is an answer, not whether it is true: a stored false in the application's
  // own domain also wins over the global one.
  if (std::optional<bool> own = preferenceBool(applicationDomain(), key)) return own;
  return preferenceBool(".GlobalPreferences", key);
}

std::optional<std::string> localeCountryCode() {
  char country[ULOC_COUNTRY_CAPACITY] = {};
  UErrorCode status = U_ZERO_ERROR;
  const int32_t length = uloc_getCountry(uloc_getDefault(), country, sizeof country, &status);
  // A locale without a country, such as "en", succeeds with length 0 and is answered as none.
  if (U_FAILURE(status) || length <= 0) return std::nullopt;
  return std::string(country, static_cast<size_t>(length));
}

kr::Ref<KRArrayRef> preferredLanguages() {
  kr::Ref<KRMutableArrayRef> languages = kr::adopt(KRArrayCreateMutable(nullptr, 0, &kKRTypeArrayCallBacks));
  auto add = [&](std::string_view posix) {
    const std::string code = localizationCode(posix);
    // "C.UTF-8" has already been shortened to "C" here, so it is dropped like a plain "C".
    if (code.empty() || code == "C" || code == "POSIX") return;
    if (kr::Ref<KRStringRef> s = kr::makeString(code)) KRArrayAppendValue(languages, s.get());
  };
  // LANGUAGE is a colon-separated list in order of preference: "de_AT:de" adds "de-AT", then "de".
  if (const char* list = kr::environment::value("LANGUAGE")) {
    std::string_view rest(list);
    while (!rest.empty()) {
      const size_t colon = rest.find(':');
      add(rest.substr(0, colon));
      rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    }
  }
  if (KRArrayGetCount(languages) == 0) {
    for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
      const char* v = kr::environment::value(variable);
      // The first variable that is not empty decides, even when add() drops its value: LC_ALL=C
      // with LANG=fr_FR ends at the "en" fallback below.
      if (v && *v) {
        add(v);
        break;
      }
    }
  }
  if (KRArrayGetCount(languages) == 0) KRArrayAppendValue(languages, KRSTR("en"));
  return kr::Ref<KRArrayRef>(languages.get());
}

std::string mainBundlePath() {
  char executable[4096];
  const ssize_t n = readlink("/proc/self/exe", executable, sizeof executable - 1);
  if (n <= 0) return {};
  // readlink writes no terminating null, so the path is bounded by the returned length.
  return sys::enclosingBundlePath(std::string_view(executable, static_cast<size_t>(n)));
}

kr::Ref<KRDictionaryRef> readBundleInfoDictionary(const std::string& bundlePath) {
  kr::Ref<KRDictionaryRef> dict = readDictionary(bundlePath + "/Contents/Info.plist");
  // The nested Contents layout is tried first, then a bundle that keeps Info.plist at its top.
  return dict ? dict : readDictionary(bundlePath + "/Info.plist");
}

const kr::Object* mainBundleInfoValue(KRStringRef key) {
  static dispatch::OnceFlag once;
  static KRDictionaryRef info = nullptr;  // kept for the process
  dispatch::once(once, [] {
    const std::string bundle = mainBundlePath();
    // leak() gives up the reference without releasing it, so values handed out stay valid for the
    // process. If nothing was found, info stays null and later calls do not look again.
    if (!bundle.empty()) info = readBundleInfoDictionary(bundle).leak();
  });
  return info ? static_cast<const kr::Object*>(KRDictionaryGetValue(info, key)) : nullptr;
}

std::string processName() { return program_invocation_short_name; }

int32_t cpuTypeForMachineName(std::string_view machine) noexcept {
  if (machine == "x86_64") return kQBCPUTypeX86;  // the setting names the family
  // Must come before the "arm" prefix test, which would also match "arm64". "armv7l" falls through
  // to that test, and "ppc64le" to the ppc64 one.
  if (machine == "aarch64" || machine == "arm64") return kQBCPUTypeARM64;
  if (machine.starts_with("arm")) return kQBCPUTypeARM;
  if (machine.starts_with("ppc64")) return kCPUTypePPC64;
  if (machine == "ppc") return kCPUTypePPC;
  return 0;
}

int32_t cpuTypeForMachine(bool translated, int32_t reportedType) noexcept {
  // Translation overrides whatever machine was reported, even an unknown one.
  if (translated) return kQBCPUTypeARM64;
  // Turns the x86 family value that cpuTypeForMachineName() gives for "x86_64" into the 64-bit
  // type; other values, including 0 for unknown, pass unchanged.
  return reportedType == kQBCPUTypeX86 ? kQBCPUTypeX86_64 : reportedType;
}

}  // namespace Quaybell::platform

int32_t _QBGetCPUType(void) {
  static dispatch::OnceFlag once;
  static int32_t type = 0;
  dispatch::once(once, [] {
    struct utsname name;
    // If uname fails the reported type is 0, which is also the final answer unless the process is
    // translated.
    const int32_t reported = uname(&name) == 0 ? Quaybell::platform::cpuTypeForMachineName(name.machine) : 0;
    type = Quaybell::platform::cpuTypeForMachine(_QB_yix_is_current_process_translated(), reported);
  });
  return type;
}
