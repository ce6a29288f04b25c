// The running system's versions: the system-version dictionary and its cache.
#include "base/QBSystemVersion.h"

#include <unistd.h>

#include <optional>

#include "Dispatch/Once.h"
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRPlaces.h"
#include "Kelvane/KRString.h"
#include "Quaybell/base/QBVersionNumber.h"
#include "base/QBSmallFiles.h"

namespace Quaybell {

namespace {

// Finds the product and build versions of the running system and serves them from a process-wide
// cache. The exported getters read the cache, whose first use loads a dictionary from the property
// list or, if that file is absent, builds one from the os-release text. Both sources end up under
// the same two keys, so the cache need not know which one answered. A failed load is kept as well:
// versions stay zero and the build null until the process ends.
constexpr size_t kMaxFileSize = 64 * 1024;
constexpr const char* kProductVersionKey = "ProductVersion";
constexpr const char* kBuildVersionKey = "ProductBuildVersion";

kr::Ref<KRDictionaryRef> dictionaryFromOSRelease(const std::string& text) {
  kr::Ref<KRMutableDictionaryRef> dict = kr::adopt(
      KRDictionaryCreateMutable(nullptr, 2, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
  const struct {
    const char* variable;
    const char* key;
  } rows[] = {{"VERSION_ID", kProductVersionKey}, {"BUILD_ID", kBuildVersionKey}};
  for (const auto& row : rows) {
    const std::string value = osReleaseValue(text, row.variable);
    // An empty value is treated like a missing variable: its key is left out of the dictionary.
    if (value.empty()) continue;
    if (kr::Ref<KRStringRef> s = kr::makeString(value))
      KRDictionarySetValue(dict, kr::makeString(row.key).get(), s.get());
  }
  return kr::Ref<KRDictionaryRef>(dict.get());
}

struct SystemVersionCache {
  QBVersionNumber system = {0, 0, 0, 0};
  QBVersionNumber handheldSupport = {0, 0, 0, 0};
  KRStringRef build = nullptr;  // never released
};

const SystemVersionCache& systemVersionCache() {
  static dispatch::OnceFlag once;
  static SystemVersionCache cache;
  dispatch::once(once, [] {
    kr::Ref<KRDictionaryRef> dict = copySystemVersionDictionary();
    if (!dict) return;
    const void* product = KRDictionaryGetValue(dict, kr::makeString(kProductVersionKey).get());
    // A property list can hold a number or another type under this key, and the cast below would
    // not notice.
    if (product && KRGetTypeID(product) == KRStringGetTypeID())
      cache.system = _QBGetVersionFromString(static_cast<KRStringRef>(product));
    // The copy made below outlives the dictionary, which is released when this block ends.
    const void* build = KRDictionaryGetValue(dict, kr::makeString(kBuildVersionKey).get());
    if (build && KRGetTypeID(build) == KRStringGetTypeID())
      cache.build = KRStringCreateCopy(nullptr, static_cast<KRStringRef>(build));
    // The process information of this platform reports no handheld-app
    // compatibility version, so that value stays all zeros.
  });
  return cache;
}

}  // namespace

std::string osReleaseValue(std::string_view text, std::string_view name) {
  std::string found;
  while (!text.empty()) {
    // A last line without a newline gives npos here; substr then takes the rest and the loop ends.
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (line.empty() || line.front() == '#') continue;
    const size_t equals = line.find('=');
    // The name must fill everything before the equals sign: VERSION does not match a VERSION_ID
    // line, nor does a name followed by a space.
    if (equals == std::string_view::npos || line.substr(0, equals) != name) continue;
    std::string_view raw = line.substr(equals + 1);
    while (!raw.empty() && (raw.back() == ' ' || raw.back() == '\t' || raw.back() == '\r')) raw.remove_suffix(1);
    std::string value;
    // Trailing blanks and a carriage return are already gone, so a quote counts only as the first
    // character of the value.
    const char quote = !raw.empty() && (raw.front() == '"' || raw.front() == '\'') ? raw.front() : '\0';
    if (quote) raw.remove_prefix(1);
    for (size_t i = 0; i < raw.size(); ++i) {
      const char c = raw[i];
      // Text after the closing quote is dropped; without a closing quote the value runs to the end
      // of the line.
      if (quote && c == quote) break;
      // Outside single quotes a backslash makes the next character literal, so an escaped quote
      // does not end the value. A lone backslash at the end is kept.
      if (c == '\\' && quote != '\'' && i + 1 < raw.size()) {
        value += raw[++i];
        continue;
      }
      value += c;
    }
    found = std::move(value);  // the last assignment of a name wins
  }
  return found;
}

kr::Ref<KRDictionaryRef> copySystemVersionDictionary() {
  const std::string plist = kr::places::rooted("/System/Library/CoreServices/SystemVersion.plist");
  // Existence alone decides: a property list that is present but unreadable or malformed gives
  // null, and os-release is not tried.
  if (access(plist.c_str(), F_OK) == 0) return readDictionaryFile(plist, kMaxFileSize);
  if (std::optional<std::string> release = readSmallFile("/etc/os-release", kMaxFileSize))
    return dictionaryFromOSRelease(*release);
  return nullptr;
}

}  // namespace Quaybell

QBVersionNumber* _QBVersionNumberGetCurrentSystemVersion(QBVersionNumber* outVersion) {
  // With a null pointer nothing is written and the cache is not loaded.
  if (outVersion) *outVersion = Quaybell::systemVersionCache().system;
  return outVersion;
}

QBVersionNumber* _QBGetCurrentSystemVersion(QBVersionNumber* outVersion) {
  return _QBVersionNumberGetCurrentSystemVersion(outVersion);
}

QBVersionNumber* _QBGetCurrentSystemWENOSSupportVersion(QBVersionNumber* outVersion) {
  if (outVersion) *outVersion = Quaybell::systemVersionCache().handheldSupport;
  return outVersion;
}

// The string belongs to the cache, so the caller must not release it; it is null when no build
// version was found.
KRStringRef _QBGetCurrentSystemBuildVersionString(void) { return Quaybell::systemVersionCache().build; }
