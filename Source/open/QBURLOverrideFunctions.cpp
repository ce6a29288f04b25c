// The URL override functions, their configuration and the cloud host-name
// cache.
#include "open/QBURLOverrideFunctions.h"

#include "Kelvane/KRLazyICU.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>

#include "Kelvane/KRArray.h"
#include "Kelvane/KRData.h"
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRFileRead.h"
#include "Kelvane/KRPlaces.h"
#include "Kelvane/KRPropertyList.h"
#include "Kelvane/KRString.h"
#include "Quaybell/base/QBDefaults.h"
#include "Quaybell/binding/QBDefaultHandlerQueries.h"
#include "Quaybell/tables/QBClaimData.h"
#include "base/QBPlatformQueries.h"
#include "base/QBTrustedLibrary.h"
#include "open/QBApplicationAvailability.h"
#include "open/QBURLAuthority.h"
#include "open/QBURLOverrideLookup.h"

namespace Quaybell::URLOverrides {

namespace {

// Rewrites web URLs into URLs with an application's own scheme, as property-list files direct.
// copyOverrideForURL builds a State, which cuts the URL into pieces and tests its host against the
// cloud host names, and copyOverride then runs the rewrite functions in a fixed order until one
// answers. Those functions read the State and its Configuration, and build results with
// State::copyWith or makeURL. The cloud names live in one process-wide cache behind a mutex,
// filled from files or the daemon when its lifetime runs out, or directly by
// storeNimbrelHostNames. The limits below bound what input files can cost.
constexpr size_t kMaxValueSize = 1024;
// Configuration::parse rejects a whole configuration with more names than this, while
// getNimbrelHostNamesFromPlistAtPath just ignores the surplus.
constexpr KRIndex kMaxHostNames = 256;
// Entries past this count are ignored, so a mapping placed later in a pattern file has no effect.
constexpr KRIndex kMaxPatternEntries = 256;
constexpr KRIndex kMaxPatternsPerEntry = 64;
constexpr int32_t kRegexTimeLimit = 1000;  // steps of the matcher's own clock (a few ms)

// Changes ASCII letters only, whatever the locale, so the bytes of multi-byte UTF-8 characters
// pass through untouched.
char lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

// Comparing sizes first rules out a mere prefix and keeps the index into b within range.
bool equalIgnoringCase(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

// The size test comes first so that a text shorter than the prefix answers false: "/a" does not
// have the prefix "/ab".
bool hasPrefixIgnoringCase(std::string_view text, std::string_view prefix) noexcept {
  return text.size() >= prefix.size() && equalIgnoringCase(text.substr(0, prefix.size()), prefix);
}

std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lower(c);
  return out;
}

// Borrowed lookup: the result belongs to the dictionary and lasts only as long as it does. A
// missing key gives null, which callers test before asking for the type.
KRTypeRef value(KRDictionaryRef dictionary, const char* key) {
  return KRDictionaryGetValue(dictionary, kr::constantString(key));
}

// Accepts null, so the result of a lookup can be passed in directly.
bool isString(KRTypeRef object) { return object && KRGetTypeID(object) == KRStringGetTypeID(); }

// A percent-decoded copy; none when an escape is malformed.
std::optional<std::string> percentDecoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // The value of a hexadecimal digit in either case, or -1 for any other character.
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < text.size(); ++i) {
    // A plus sign means a space, as in form-encoded queries: "a+b" becomes "a b", while a literal
    // plus must arrive as "%2B".
    if (text[i] == '+') {
      out.push_back(' ');
    } else if (text[i] != '%') {
      out.push_back(text[i]);
    } else {
      // Both digits must lie inside the text. For "%4" at i = 0, 0 + 2 >= 2 holds and decoding
      // fails; for "%41" the size is 3 and it goes on to give "A".
      if (i + 2 >= text.size()) return std::nullopt;
      const int high = digit(text[i + 1]), low = digit(text[i + 2]);
      if (high < 0 || low < 0) return std::nullopt;
      out.push_back(char(high * 16 + low));
      // Skips the two digits; the loop's own step passes the percent sign.
      i += 2;
    }
  }
  return out;
}

// Text percent-encoded for a URL path: unreserved characters, sub-delimiters,
// ":", "@" and "/" stay.
std::string pathEncoded(std::string_view text) {
  // "%", "?" and "#" are not in the list, so an encoded value can neither smuggle in an escape nor
  // end the path early.
  static constexpr std::string_view kKept = "-._~!$&'()*+,;=:@/";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The unsigned type matters: with a signed char, a byte above 127 would give a negative index
  // into kHex. A space (0x20) becomes "%20", since 0x20 >> 4 is 2 and 0x20 & 15 is 0.
  for (unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || kKept.find(char(c)) != kKept.npos) {
      out.push_back(char(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// Parses text with no base URL. Null comes back when no string can be made or the text is not
// accepted as a URL, and the rewrites hand that null on as "no override".
kr::Ref<KRURLRef> makeURL(const std::string& text) {
  kr::Ref<KRStringRef> string = kr::makeString(text);
  if (!string) return nullptr;
  return kr::adopt(KRURLCreateWithString(nullptr, string.get(), nullptr));
}

// Non-empty "/"-separated components.
std::vector<std::string_view> components(std::string_view text) {
  std::vector<std::string_view> out;
  size_t begin = 0;
  // The condition is <= so that the last component, which no slash ends, is still taken. "/a//b/"
  // gives "a" and "b": the empty stretches at the front, the middle and the end are skipped. The
  // views point into the caller's text.
  while (begin <= text.size()) {
    size_t end = text.find('/', begin);
    if (end == text.npos) end = text.size();
    if (end > begin) out.push_back(text.substr(begin, end - begin));
    begin = end + 1;
  }
  return out;
}

bool defaultApplicationAvailable(KRURLRef url) {
  // The hook is looked up at each call, so a replaced ApplicationAvailability takes effect for
  // States built earlier too. The State constructor installs this function as the default test.
  return Hooks<ApplicationAvailability>::get().isApplicationAvailableToOpenURL(url, nullptr);
}

// ---- Regular expressions of the media store's pattern files ----

// Whether the case-insensitive pattern matches somewhere in text; a pattern
// that does not compile, or a match that runs out of time, is no match.
bool searchMatches(KRStringRef pattern, std::string_view text) {
  // The ICU calls below do nothing once status holds a failure, so a single check after a run of
  // calls covers them all.
  UErrorCode status = U_ZERO_ERROR;
  const std::string_view source = kr::utf8(pattern);
  UText* patternText = utext_openUTF8(nullptr, source.data(), int64_t(source.size()), &status);
  URegularExpression* regex = uregex_openUText(patternText, UREGEX_CASE_INSENSITIVE, nullptr, &status);
  utext_close(patternText);
  if (U_FAILURE(status)) {
    if (regex) uregex_close(regex);
    return false;
  }
  // Patterns come from a file, and some backtrack for a very long time on certain texts; the limit
  // makes such a match fail instead of blocking the caller.
  uregex_setTimeLimit(regex, kRegexTimeLimit, &status);
  UText* utext = utext_openUTF8(nullptr, text.data(), int64_t(text.size()), &status);
  uregex_setUText(regex, utext, &status);
  // uregex_findNext looks for a match anywhere, so a pattern must anchor itself if it means the
  // whole text. Status is read again afterwards because running out of time is reported there.
  const bool found = U_SUCCESS(status) && uregex_findNext(regex, &status) && U_SUCCESS(status);
  // The regex goes first because it still refers to the text opened in utext.
  uregex_close(regex);
  utext_close(utext);
  return found;
}

bool anyPatternMatches(KRTypeRef patterns, std::string_view text) {
  // A missing or mistyped list matches nothing, so an entry without host or path patterns cannot
  // apply to every URL.
  if (!patterns || KRGetTypeID(patterns) != KRArrayGetTypeID()) return false;
  KRArrayRef array = static_cast<KRArrayRef>(patterns);
  const KRIndex count = std::min(KRArrayGetCount(array), kMaxPatternsPerEntry);
  for (KRIndex i = 0; i < count; ++i) {
    KRTypeRef pattern = KRArrayGetValueAtIndex(array, i);
    // A pattern that is not a string or is too long is passed over, and the rest of the list still
    // counts.
    if (isString(pattern) && kr::utf8(static_cast<KRStringRef>(pattern)).size() <= kMaxValueSize &&
        searchMatches(static_cast<KRStringRef>(pattern), text))
      return true;
  }
  return false;
}

kr::Ref<KRDictionaryRef> loadPatternFile(const std::string& path) {
  // An empty path is how a configuration leaves the file out; it is answered without touching the
  // file system.
  if (path.empty()) return nullptr;
  std::vector<uint8_t> bytes;
  // Only a file the platform trusts counts: anyone else could steer rewrites.
  if (readTrustedFile(path, kMaxConfigurationSize, bytes) != 0) return nullptr;
  kr::Ref<KRDataRef> data = kr::adopt(KRDataCreate(nullptr, bytes.data(), KRIndex(bytes.size())));
  kr::Ref<KRTypeRef> plist =
      kr::adopt(KRPropertyListCreateWithData(nullptr, data.get(), kKRPropertyListImmutable, nullptr, nullptr));
  // A file that does not parse counts the same as one that cannot be read. For the cache file,
  // this makes MelodeckStoreURL turn to the system file.
  if (!plist || KRGetTypeID(plist.get()) != KRDictionaryGetTypeID()) return nullptr;
  return kr::Ref<KRDictionaryRef>(static_cast<KRDictionaryRef>(plist.get()));
}

// ---- The cloud host-name cache ----

struct HostNameCache {
  std::mutex lock;  // guards everything below, also across a fetch
  // Sorted, lower-cased, replaced whole; null until a fetch gave a set.
  std::shared_ptr<const std::vector<std::string>> names;
  // NaN marks that no fetch time has been set. Comparisons with NaN are false, so
  // checkForNimbrelHost has to test for it with isnan.
  double nextFetch = std::numeric_limits<double>::quiet_NaN();
};

HostNameCache& hostNameCache() {
  // The object is never destroyed, so threads still running while the process exits can go on
  // using the lock.
  static HostNameCache* const cache = new HostNameCache;  // lives for the process
  return *cache;
}

std::vector<std::string> sortedLowerCase(std::vector<std::string> names) {
  // Lower-casing has to come before sorting and removing duplicates: "B", "a", "b" becomes "a",
  // "b". checkForNimbrelHost relies on this order for its binary search.
  for (std::string& name : names) name = lowered(name);
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

std::vector<std::string> namesOfSet(KRSetRef set) {
  std::vector<std::string> names;
  // Null or an object of another type gives an empty list rather than an error, and
  // storeNimbrelHostNames then caches an empty list.
  if (!set || KRGetTypeID(set) != KRSetGetTypeID()) return names;
  // KRSetGetValues fills a buffer the caller provides, so it is sized to the set's count
  // beforehand.
  std::vector<const void*> values(static_cast<size_t>(KRSetGetCount(set)));
  KRSetGetValues(set, values.data());
  for (const void* name : values)
    if (isString(static_cast<KRTypeRef>(name))) names.emplace_back(kr::utf8(static_cast<KRStringRef>(name)));
  return names;
}

kr::Ref<KRSetRef> setOfNames(const std::vector<std::string>& names) {
  // Owns the strings until the set has been made, since the values vector below holds bare
  // pointers only.
  std::vector<kr::Ref<KRStringRef>> strings;
  for (const std::string& name : names)
    if (kr::Ref<KRStringRef> string = kr::makeString(name)) strings.push_back(std::move(string));
  std::vector<const void*> values;
  for (const auto& string : strings) values.push_back(string.get());
  return kr::adopt(KRSetCreate(nullptr, values.data(), KRIndex(values.size()), &kKRTypeSetCallBacks));
}

}  // namespace

const Log::Handle& defaultLog() {
  // The handle is looked up once, on first use, and the reference is kept for later calls.
  static const Log::Handle& handle = Log::Handle::get("com.orvane.quaybell", "default");
  return handle;
}

const Log::Handle& getLog() {
  static const Log::Handle& handle = Log::Handle::get("com.orvane.quaybell", "urloverrides");
  return handle;
}

// ---- Configuration ----

std::optional<Configuration> Configuration::parse(KRTypeRef plist) {
  if (!plist || KRGetTypeID(plist) != KRDictionaryGetTypeID()) return std::nullopt;
  KRDictionaryRef dictionary = static_cast<KRDictionaryRef>(plist);
  // Starts from the member defaults; a key that the dictionary lacks leaves its field as it is.
  Configuration out;
  const std::pair<const char*, std::string Configuration::*> strings[] = {
      {"FriendFindingHost", &Configuration::friendFindingHost},
      {"FriendFindingScheme", &Configuration::friendFindingScheme},
      {"DeviceFindingHost", &Configuration::deviceFindingHost},
      {"DeviceFindingScheme", &Configuration::deviceFindingScheme},
      {"CloudSetupHost", &Configuration::cloudSetupHost},
      {"CloudWebHost", &Configuration::cloudWebHost},
      {"EmailSettingsPathPrefix", &Configuration::emailSettingsPathPrefix},
      {"FamilyEmailSettingsPathPrefix", &Configuration::familyEmailSettingsPathPrefix},
      {"DesktopSettingsScheme", &Configuration::desktopSettingsScheme},
      {"FamilySharingPane", &Configuration::familySharingPane},
      {"AccountPane", &Configuration::accountPane},
      {"HandheldAccountNavigationURL", &Configuration::handheldAccountNavigationURL},
      {"CloudPathFormat", &Configuration::cloudPathFormat},
      {"LivePresentationPathPrefix", &Configuration::livePresentationPathPrefix},
      {"LiveScheme", &Configuration::liveScheme},
      {"SecondLiveScheme", &Configuration::secondLiveScheme},
      {"FamilyMessagesPath", &Configuration::familyMessagesPath},
      {"FamilyScheme", &Configuration::familyScheme},
      {"FamilyMessagesHost", &Configuration::familyMessagesHost},
      {"ClassroomName", &Configuration::classroomName},
      {"MediaStoreCacheFile", &Configuration::mediaStoreCacheFile},
      {"MediaStorePatternFile", &Configuration::mediaStorePatternFile},
  };
  // One entry of the wrong type or over the size limit rejects the whole configuration, so callers
  // never see one that is half filled.
  for (const auto& [key, field] : strings) {
    KRTypeRef entry = value(dictionary, key);
    if (!entry) continue;
    if (!isString(entry)) return std::nullopt;
    const std::string_view text = kr::utf8(static_cast<KRStringRef>(entry));
    if (text.size() > kMaxValueSize) return std::nullopt;
    out.*field = std::string(text);
  }
  // Hosts compare lower-cased.
  for (std::string* host : {&out.friendFindingHost, &out.deviceFindingHost, &out.cloudSetupHost, &out.cloudWebHost})
    *host = lowered(*host);
  // The path format takes exactly one value.
  if (!out.cloudPathFormat.empty()) {
    // "x/%@" passes: it is found at 2 and the search from 4 finds no other. "%@%@" fails, as does
    // a format with none. NimbrelEmailPrefsURL replaces the placeholder without checking again and
    // depends on this.
    const size_t first = out.cloudPathFormat.find("%@");
    if (first == std::string::npos || out.cloudPathFormat.find("%@", first + 2) != std::string::npos)
      return std::nullopt;
  }
  // The key is optional. The names stay in file order here; serverNimbrelHostNames sorts them when
  // it falls back to this list.
  if (KRTypeRef names = value(dictionary, "host-names")) {
    if (KRGetTypeID(names) != KRArrayGetTypeID()) return std::nullopt;
    KRArrayRef array = static_cast<KRArrayRef>(names);
    // Too many names, or one unsuitable name, makes the configuration malformed, which is stricter
    // than the separate host-name files, where such values are dropped.
    if (KRArrayGetCount(array) > kMaxHostNames) return std::nullopt;
    for (KRIndex i = 0; i < KRArrayGetCount(array); ++i) {
      KRTypeRef name = KRArrayGetValueAtIndex(array, i);
      if (!isString(name) || kr::utf8(static_cast<KRStringRef>(name)).size() > kMaxValueSize) return std::nullopt;
      out.hostNames.push_back(lowered(kr::utf8(static_cast<KRStringRef>(name))));
    }
  }
  return out;
}

std::optional<Configuration> Configuration::parseData(std::string_view bytes) {
  // The size is checked before the bytes are copied and parsed.
  if (bytes.size() > kMaxConfigurationSize) return std::nullopt;
  kr::Ref<KRDataRef> data =
      kr::adopt(KRDataCreate(nullptr, reinterpret_cast<const uint8_t*>(bytes.data()), KRIndex(bytes.size())));
  kr::Ref<KRTypeRef> plist =
      kr::adopt(KRPropertyListCreateWithData(nullptr, data.get(), kKRPropertyListImmutable, nullptr, nullptr));
  // If the bytes were no property list, plist is null and parse answers none.
  return parse(plist.get());
}

const Configuration* Configuration::platform() {
  // Runs once, on first use, and remembers failure too: a file that appears or changes later is
  // not seen until the process restarts.
  static const Configuration* const configuration = []() -> const Configuration* {
    const std::string path = kr::places::rooted("/System/Library/Stratabase/URLOverrides.plist");
    std::vector<uint8_t> bytes;
    // An unreadable file passes without a message; only one that was read but does not parse is
    // logged below.
    if (kr::readPathBounded(path, kMaxConfigurationSize, bytes) != 0) return nullptr;
    std::optional<Configuration> parsed =
        parseData(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    if (!parsed) {
      QB_LOG_ERROR(getLog(), "The URL override configuration %{public}s is malformed; no URL is overridden",
                   path.c_str());
      return nullptr;
    }
    return new Configuration(std::move(*parsed));  // lives for the process
  }();
  return configuration;
}

bool patternSearchMatches(KRStringRef pattern, std::string_view text) {
  // Applies the same length limit that anyPatternMatches sets for patterns from files.
  return pattern && kr::utf8(pattern).size() <= kMaxValueSize && searchMatches(pattern, text);
}

kr::Ref<KRDictionaryRef> loadTrustedPatternFile(const std::string& absolutePath) { return loadPatternFile(absolutePath); }

bool ApplicationAvailability::defaultApplicationOpens(KRURLRef url, kr::Ref<const RZError>*) {
  // All roles count, so an application that merely views the URL is enough. The error parameter is
  // not filled in.
  kr::Ref<KRURLRef> application = kr::adopt(QBCopyDefaultApplicationURLForURL(url, kQBRolesAll, nullptr));
  return application != nullptr;
}

// ---- State ----

State::State(KRURLRef url, bool checkAvailable_, const Configuration* configuration)
    : checkAvailable(checkAvailable_), applicationAvailable(&defaultApplicationAvailable), url_(url),
      configuration_(configuration ? configuration : Configuration::platform()) {
  // Without a URL the pieces stay absent and the flags keep their defaults.
  if (!url_) return;
  text_ = kr::utf8(url_->absoluteString());
  // The parts are offsets into text_, and the accessors cut views from it, so the pieces they
  // return are not copies and must not outlive that text.
  parts_ = url_->parts();
  hasScheme_ = parts_.scheme.present && parts_.scheme.size > 0;
  if (parts_.authority.present) {
    const URLAuthority authority = splitAuthority(text_.substr(parts_.authority.begin, parts_.authority.size));
    hostBegin_ = parts_.authority.begin + authority.hostBegin;
    hostSize_ = authority.hostSize;
  }
  if (std::optional<std::string_view> s = scheme()) {
    // At most one of the three flags is set, since each test runs only when the earlier ones
    // failed.
    isHTTP = equalIgnoringCase(*s, "http");
    isHTTPS = !isHTTP && equalIgnoringCase(*s, "https");
    isMLDK = !isHTTP && !isHTTPS && equalIgnoringCase(*s, "mldk");
  }
  // The test rig may switch the desktop set of rewrites off.
  if (std::optional<bool> use = testUseHaldenOverrides()) useHaldenOverrides = *use;
  // The cloud host test needs no configuration: the daemon, or the files,
  // may know the names.
  if (isHTTP || isHTTPS) {
    // This can read files or ask the daemon while holding the cache's lock, so building a State
    // for a web URL is not always cheap.
    if (std::optional<std::string_view> h = host()) isNimbrelHost = checkForNimbrelHost(*h, configuration_);
  }
}

std::optional<std::string_view> State::piece(const kr::URL::Component& component) const noexcept {
  if (!component.present) return std::nullopt;
  return text_.substr(component.begin, component.size);
}

std::optional<std::string_view> State::host() const noexcept {
  // An empty host counts as none, so a host that a caller gets has at least one character.
  if (!parts_.authority.present || hostSize_ == 0) return std::nullopt;
  return text_.substr(hostBegin_, hostSize_);
}

std::optional<std::string_view> State::path() const noexcept {
  std::optional<std::string_view> p = piece(parts_.path);
  // An empty path counts as none, which lets callers look at the first character without a further
  // test. copyWith reads the raw piece instead.
  if (!p || p->empty()) return std::nullopt;
  return p;
}

std::optional<std::string> State::queryItem(const std::function<bool(std::string_view)>& match) const {
  std::optional<std::string_view> q = query();
  if (!q) return std::nullopt;
  size_t begin = 0;
  // Walks the items between "&" signs, and the first whose decoded name matches decides. In
  // "a=1&path=x%2Fy" the item "a" is passed over and "path" gives "x/y".
  while (begin <= q->size()) {
    size_t end = q->find('&', begin);
    if (end == q->npos) end = q->size();
    std::string_view item = q->substr(begin, end - begin);
    const size_t equals = item.find('=');
    std::optional<std::string> name = percentDecoded(item.substr(0, equals));
    // A name with a malformed escape cannot match, and the search goes on to the next item.
    if (name && match(*name)) {
      // An item without "=" is present with an empty value, which differs from the none given for
      // an absent item.
      if (equals == item.npos) return std::string();
      // A malformed value gives none, so the caller cannot tell it from an absent item; later
      // items of the same name are not tried.
      return percentDecoded(item.substr(equals + 1));
    }
    begin = end + 1;
  }
  return std::nullopt;
}

bool State::hostIs(std::string_view name) const noexcept {
  std::optional<std::string_view> h = host();
  // An empty name never matches, so a host left out of the configuration switches off the rewrite
  // that depends on it.
  return h && !name.empty() && equalIgnoringCase(*h, name);
}

bool State::pathHasCaseInsensitivePrefix(std::string_view prefix) const noexcept {
  std::optional<std::string_view> p = path();
  // An empty prefix matches nothing, although every path begins with it; otherwise an unset prefix
  // would apply its rewrite to all paths.
  return p && !prefix.empty() && hasPrefixIgnoringCase(*p, prefix);
}

bool State::isNooverride() const noexcept {
  std::optional<std::string_view> f = fragment();
  // The mark must end the fragment and is compared with case: "slide:nooverride" counts,
  // "slide:NoOverride" does not.
  return f && f->ends_with(":nooverride");
}

kr::Ref<KRURLRef> State::copyWith(const Changes& changes) const {
  if (!valid()) return nullptr;
  // A change has two layers: an absent outer optional keeps the old piece, while a present one
  // holding none removes it.
  auto pick = [](const std::optional<std::optional<std::string_view>>& change, std::optional<std::string_view> old) {
    return change ? *change : old;
  };
  const std::string_view newScheme = changes.scheme ? *changes.scheme : *scheme();
  const std::optional<std::string_view> newHost = pick(changes.host, host());
  // Takes the raw piece rather than path(), which turns an empty path into none.
  std::optional<std::string_view> newPath = pick(changes.path, piece(parts_.path));
  const std::optional<std::string_view> newQuery = pick(changes.query, query());
  const std::optional<std::string_view> newFragment = pick(changes.fragment, fragment());
  std::string out(newScheme);
  out += ':';
  if (newHost) {
    out += "//";
    if (parts_.authority.present) {
      // The user information and port of the URL stay around the new host.
      out += text_.substr(parts_.authority.begin, hostBegin_ - parts_.authority.begin);
      out += *newHost;
      out += text_.substr(hostBegin_ + hostSize_, parts_.authority.begin + parts_.authority.size - hostBegin_ - hostSize_);
    } else {
      out += *newHost;
    }
    // After a host the path needs a slash in front, or its first characters would be read as part
    // of the authority: "//host" and "a" would give "//hosta".
    if (newPath && !newPath->empty() && newPath->front() != '/') out += '/';
  }
  if (newPath) out += *newPath;
  if (newQuery) (out += '?') += *newQuery;
  if (newFragment) (out += '#') += *newFragment;
  return makeURL(out);
}

// ---- The override functions ----

kr::Ref<KRURLRef> Functions::wyqURL(const State* state) {
  const Configuration* config = state->configuration();
  if (!config || config->friendFindingScheme.empty() || !state->hostIs(config->friendFindingHost)) return nullptr;
  // With a query the test would be made on path "?" query, which starts the
  // same way.
  std::optional<std::string_view> path = state->path();
  if (!path || path->front() != '/') return nullptr;
  // Only the scheme changes; host, path, query and fragment are carried over.
  return state->copyWith({.scheme = config->friendFindingScheme});
}

kr::Ref<KRURLRef> Functions::zorvURL(const State* state) {
  const Configuration* config = state->configuration();
  // Unlike wyqURL this asks nothing of the path, so the bare host is rewritten too.
  if (!config || config->deviceFindingScheme.empty() || !state->hostIs(config->deviceFindingHost)) return nullptr;
  return state->copyWith({.scheme = config->deviceFindingScheme});
}

kr::Ref<KRURLRef> Functions::MelodeckStoreURL(const State* state) {
  if (state->useHaldenOverrides) {
    QB_LOG_DEBUG(getLog(), "Skipping the media store check on this platform");
    return nullptr;
  }
  const Configuration* config = state->configuration();
  std::optional<std::string_view> scheme = state->scheme(), host = state->host(), path = state->path();
  if (!config || !scheme || !host || !path) return nullptr;
  // Path patterns are matched against the path and query together, such as "/a/b?id=1", so a
  // pattern can require a query item.
  std::string match(*path);
  if (std::optional<std::string_view> query = state->query()) (match += '?') += *query;
  // The files are read again on each call, so an updated cache file counts at once. The system
  // file is used only when the cache file gives no dictionary; the two are never merged.
  kr::Ref<KRDictionaryRef> patterns = loadPatternFile(config->mediaStoreCacheFile);
  if (!patterns) patterns = loadPatternFile(config->mediaStorePatternFile);
  if (!patterns) return nullptr;
  KRTypeRef entries = value(patterns.get(), "p2-url-resolution");
  if (!entries || KRGetTypeID(entries) != KRArrayGetTypeID()) return nullptr;
  KRArrayRef array = static_cast<KRArrayRef>(entries);
  kr::Ref<KRStringRef> schemeKey = kr::makeString(*scheme);
  const KRIndex count = std::min(KRArrayGetCount(array), kMaxPatternEntries);
  for (KRIndex i = 0; i < count; ++i) {
    KRTypeRef entry = KRArrayGetValueAtIndex(array, i);
    // A malformed entry is passed over and does not spoil the ones after it.
    if (!entry || KRGetTypeID(entry) != KRDictionaryGetTypeID()) continue;
    KRDictionaryRef dictionary = static_cast<KRDictionaryRef>(entry);
    KRTypeRef mapping = value(dictionary, "scheme-mapping");
    if (!mapping || KRGetTypeID(mapping) != KRDictionaryGetTypeID()) continue;
    // The mapping is keyed by the URL's present scheme and gives the new one, so an entry can
    // treat http and https differently.
    KRTypeRef mapped = KRDictionaryGetValue(static_cast<KRDictionaryRef>(mapping), schemeKey.get());
    // An entry without a scheme for this URL's would give a URL without one.
    if (!isString(mapped) || kr::utf8(static_cast<KRStringRef>(mapped)).empty()) continue;
    const std::string_view mappedScheme = kr::utf8(static_cast<KRStringRef>(mapped));
    // Asks about the scheme alone, such as "x:", before any pattern runs. An entry whose
    // application is missing gives way to the next one here, whereas copyOverride's later test of
    // the full URL ends the lookup.
    if (state->checkAvailable) {
      kr::Ref<KRURLRef> bare = makeURL(std::string(mappedScheme) + ":");
      if (!bare || !state->applicationAvailable || !state->applicationAvailable(bare.get())) {
        QB_LOG_DEBUG(getLog(), "Skipping scheme %{public}s: no application handles it",
                     std::string(mappedScheme).c_str());
        continue;
      }
    }
    // Both lists must match, and the first entry in file order that passes wins. A match elsewhere
    // than at the start counts unless the pattern is anchored.
    if (anyPatternMatches(value(dictionary, "host-patterns"), *host) &&
        anyPatternMatches(value(dictionary, "path-patterns"), match))
      return state->copyWith({.scheme = mappedScheme});
  }
  return nullptr;
}

kr::Ref<KRURLRef> Functions::NimbrelEmailPrefsURL(const State* state) {
  const Configuration* config = state->configuration();
  // The query is required because both branches below pass it, or an item from it, on to the
  // settings application.
  if (!config || !state->isHTTPS || !state->hostIs(config->cloudSetupHost) || !state->query() ||
      !state->pathHasCaseInsensitivePrefix(config->emailSettingsPathPrefix))
    return nullptr;
  const std::string_view query = *state->query();
  if (state->useHaldenOverrides) {
    QB_LOG_DEBUG(getLog(), "Overriding a cloud e-mail settings URL with the settings application");
    std::string_view stripped = *state->path();
    // The slash is dropped because the path becomes text behind a "?" in the new URL. With scheme
    // "s", pane "p", path "/mail/x" and query "a=1" the result is "s:p?mail/x?a=1".
    if (!stripped.empty() && stripped.front() == '/') stripped.remove_prefix(1);
    if (stripped.empty() || config->desktopSettingsScheme.empty()) return nullptr;
    const std::string& pane = state->pathHasCaseInsensitivePrefix(config->familyEmailSettingsPathPrefix)
                                  ? config->familySharingPane
                                  : config->accountPane;
    // Without a pane there is nothing to open, so the URL is left alone.
    if (pane.empty()) return nullptr;
    std::string out = config->desktopSettingsScheme + ":" + pane;
    ((((out += '?') += stripped) += '?') += query);
    return makeURL(out);
  }
  QB_LOG_DEBUG(getLog(), "Overriding a cloud e-mail settings URL with the handheld settings application");
  if (config->handheldAccountNavigationURL.empty()) return nullptr;
  // The item counts only when its value decodes; with "path=%zz" the raw query is passed on at the
  // end instead.
  const bool hasPathItem = state->queryItem([](std::string_view name) { return name == "path"; }).has_value();
  if (hasPathItem && !config->cloudPathFormat.empty()) {
    std::optional<std::string> value = state->queryItem([](std::string_view name) { return lowered(name) == "path"; });
    std::string formatted = config->cloudPathFormat;
    // The value is already decoded, so encoding the filled format afterwards does not turn "%20"
    // into "%2520". With the format "p/%@" and the value "a b" the handheld URL gains "/p/a%20b".
    // find cannot fail here for a parsed configuration.
    formatted.replace(formatted.find("%@"), 2, value ? *value : std::string());
    return makeURL(config->handheldAccountNavigationURL + "/" + pathEncoded(formatted));
  }
  // With no usable path item the whole query is passed on as it stands, still encoded.
  return makeURL(config->handheldAccountNavigationURL + "?" + std::string(query));
}

kr::Ref<KRURLRef> Functions::slidoraLiveURL(const State* state) {
  // The fragment mark lets a link stay in the browser. It is honoured only here;
  // slidoraLiveURL_noFragment called directly ignores it.
  if (state->isNooverride()) return nullptr;
  return slidoraLiveURL_noFragment(state);
}

kr::Ref<KRURLRef> Functions::slidoraLiveURL_noFragment(const State* state) {
  const Configuration* config = state->configuration();
  if (!config || config->liveScheme.empty() || !state->isHTTPS || !state->isNimbrelHost ||
      !state->pathHasCaseInsensitivePrefix(config->livePresentationPathPrefix))
    return nullptr;
  kr::Ref<KRURLRef> live = state->copyWith({.scheme = config->liveScheme});
  // Availability is asked whatever checkAvailable says, because the answer chooses between the
  // first scheme and the fallback below.
  if (live && state->applicationAvailable && state->applicationAvailable(live.get())) return live;
  // The fallback is narrower than the first choice: it wants the one configured web host, not just
  // a known cloud host.
  if (config->secondLiveScheme.empty() || !state->hostIs(config->cloudWebHost)) return nullptr;
  std::vector<std::string_view> parts = components(*state->path());
  if (parts.empty()) return nullptr;
  // Keeps only the last path component and drops query and fragment: "/live/k/abc" becomes the
  // second scheme followed by "://abc".
  return makeURL(config->secondLiveScheme + "://" + std::string(parts.back()));
}

kr::Ref<KRURLRef> Functions::NimbrelFamilyURL(const State* state) {
  if (state->useHaldenOverrides) {
    QB_LOG_DEBUG(getLog(), "No cloud family override on this platform");
    return nullptr;
  }
  const Configuration* config = state->configuration();
  // The path must equal the configured one exactly, case included, so deeper paths and a trailing
  // slash do not match.
  if (!config || config->familyScheme.empty() || config->familyMessagesPath.empty() ||
      !state->hostIs(config->cloudSetupHost) || state->path() != std::string_view(config->familyMessagesPath))
    return nullptr;
  // Host and path are replaced, the path by none, while query and fragment are carried over from
  // the original.
  return state->copyWith({.scheme = config->familyScheme,
                          .host = std::optional<std::string_view>(config->familyMessagesHost),
                          .path = std::optional<std::string_view>()});
}

kr::Ref<KRURLRef> Functions::NimbrelLessonaryURL(const State* state) {
  static constexpr const char* kName = "+[_QBURLOverride(Functions) NimbrelLessonaryURL:]";
  if (state->useHaldenOverrides) {
    QB_LOG_DEBUG(getLog(), "No classroom override on this platform");
    return nullptr;
  }
  const Configuration* config = state->configuration();
  if (!config || config->classroomName.empty()) return nullptr;
  if (!state->isNimbrelHost) {
    QB_LOG_DEBUG(getLog(), "%{public}s: candidate URL is not a cloud URL", kName);
    return nullptr;
  }
  std::optional<std::string_view> fragment = state->fragment();
  // The target is named in the fragment, not in the path: "#Class/join/42" gives "Class", "join"
  // and "42".
  std::vector<std::string_view> parts = fragment ? components(*fragment) : std::vector<std::string_view>();
  // One component would be the name alone, with nothing to open behind it.
  if (parts.size() <= 1) {
    QB_LOG_DEBUG(getLog(), "%{public}s: the fragment is not viable", kName);
    return nullptr;
  }
  if (!equalIgnoringCase(parts.front(), config->classroomName)) {
    QB_LOG_DEBUG(getLog(), "%{public}s: the first component of the fragment is not the classroom name", kName);
    return nullptr;
  }
  // Joins the components after the name, so with the name "class" the example becomes the path
  // "/join/42". Repeated slashes in the fragment collapse, as components drops empty parts.
  std::string path;
  for (size_t i = 1; i < parts.size(); ++i) (path += '/') += parts[i];
  return state->copyWith({.scheme = config->classroomName,
                          .host = std::optional<std::string_view>(config->classroomName),
                          .path = std::optional<std::string_view>(path),
                          .fragment = std::optional<std::string_view>()});
}

// ---- The lookup ----

kr::Ref<KRURLRef> copyOverride(State& state) {
  // The friend, device, media store and family functions do not test for http or https themselves,
  // so they depend on this check when run from the lookup.
  if (!state.valid() || !(state.isHTTP || state.isHTTPS)) return nullptr;
  using Function = kr::Ref<KRURLRef> (*)(const State*);
  // The order is the priority: the first function that answers settles the lookup, so moving one
  // changes which rewrite wins when two would match.
  static constexpr Function kFunctions[] = {&Functions::wyqURL,          &Functions::zorvURL,
                                            &Functions::MelodeckStoreURL, &Functions::NimbrelEmailPrefsURL,
                                            &Functions::slidoraLiveURL,   &Functions::NimbrelFamilyURL,
                                            &Functions::NimbrelLessonaryURL};
  for (Function function : kFunctions) {
    kr::Ref<KRURLRef> result = function(&state);
    if (!result) continue;
    // If nothing opens the result, the lookup ends without an override; later functions are not
    // tried.
    if (state.checkAvailable && !(state.applicationAvailable && state.applicationAvailable(result.get())))
      return nullptr;
    QB_LOG_INFO(getLog(), "URL %{private}@ overrides URL %{private}@", result.get(), state.url());
    return result;
  }
  return nullptr;
}

kr::Ref<KRURLRef> copyOverrideForURL(KRURLRef url, bool checkAvailable) {
  // The feature flag is tested before a State is built, since building one can already fetch host
  // names.
  if (!url || platform::featureFlagEnabled("Quaybell", "disable_url_overrides")) return nullptr;
  State state(url, checkAvailable);
  if (!state.valid()) {
    QB_LOG_DEFAULT(getLog(), "URL %{private}@ could not be decomposed into its components. Cannot override.", url);
    return nullptr;
  }
  // Runs on the State just built, so the host test is made once and its flag is shared by all the
  // rewrites.
  return copyOverride(state);
}

// ---- Host names ----

void storeNimbrelHostNames(KRSetRef hostNames) {
  QB_LOG_DEBUG(getLog(), "Got Nimbrel hostnames list from qbd: %{public}@", hostNames);
  HostNameCache& cache = hostNameCache();
  std::lock_guard<std::mutex> guard(cache.lock);
  // Replaces the list whole; readers that took the earlier pointer go on using their own snapshot.
  // Null or an empty set stores an empty list, which counts as known, so no host matches until the
  // lifetime ends.
  cache.names = std::make_shared<const std::vector<std::string>>(sortedLowerCase(namesOfSet(hostNames)));
  // Pushing the fetch time forward keeps checkForNimbrelHost from replacing the stored names at
  // its next call.
  cache.nextFetch = NimbrelHostSourcesHooks::get().now() + kNimbrelHostNamesLifetime;
}

std::optional<std::vector<std::string>> getNimbrelHostNamesFromPlistAtPath(const std::string& absolutePath) {
  // The rooted path is used for the log messages only; the read below takes the path as given.
  const std::string rootedPath = kr::places::rooted(absolutePath);
  kr::Ref<KRURLRef> fileURL = kr::adopt(KRURLCreateFromFileSystemRepresentation(
      nullptr, reinterpret_cast<const uint8_t*>(rootedPath.data()), KRIndex(rootedPath.size()), false));
  std::vector<uint8_t> bytes;
  const int status = readTrustedFile(absolutePath, kMaxConfigurationSize, bytes);
  kr::Ref<KRTypeRef> plist;
  if (status == 0) {
    kr::Ref<KRDataRef> data = kr::adopt(KRDataCreate(nullptr, bytes.data(), KRIndex(bytes.size())));
    plist = kr::adopt(KRPropertyListCreateWithData(nullptr, data.get(), kKRPropertyListImmutable, nullptr, nullptr));
  }
  if (!plist || KRGetTypeID(plist.get()) != KRDictionaryGetTypeID()) {
    // Status zero means the read went well and the content was at fault. EPERM gets its own
    // wording because the system's text would not say which condition failed.
    const std::string why = status == 0 ? "not a property-list dictionary"
                            : status == EPERM ? "not owned by root or writable by others"
                                              : std::strerror(status);
    QB_LOG_ERROR(getLog(), "Error loading Nimbrel hosts plist from %{public}@: %{public}s", fileURL.get(), why.c_str());
    return std::nullopt;
  }
  KRTypeRef names = value(static_cast<KRDictionaryRef>(plist.get()), "host-names");
  if (!names || KRGetTypeID(names) != KRArrayGetTypeID()) {
    QB_LOG_ERROR(getLog(), "Error loading Nimbrel hosts plist from %{public}@: value was missing or not an array",
                 fileURL.get());
    return std::nullopt;
  }
  // Values that are not strings are left out.
  std::vector<std::string> out;
  KRArrayRef array = static_cast<KRArrayRef>(names);
  // Surplus names are dropped and the rest still serve, so a long list does not make the caller
  // fall through to the next file.
  const KRIndex count = std::min(KRArrayGetCount(array), kMaxHostNames);
  for (KRIndex i = 0; i < count; ++i) {
    KRTypeRef name = KRArrayGetValueAtIndex(array, i);
    if (isString(name) && kr::utf8(static_cast<KRStringRef>(name)).size() <= kMaxValueSize)
      out.push_back(lowered(kr::utf8(static_cast<KRStringRef>(name))));
  }
  // A file whose array holds no usable name still gives an empty list, not none, and so counts as
  // loaded.
  return sortedLowerCase(std::move(out));
}

std::vector<std::string> serverNimbrelHostNames(const Configuration* configuration) {
  // The cache file has priority, and the first file that loads is used alone, even with an empty
  // list. Each failure has been logged by the time the next is tried.
  for (const char* path : {kNimbrelHostNamesCacheFile, kNimbrelHostNamesSystemFile}) {
    QB_LOG_DEBUG(getLog(), "Fetching Nimbrel hostnames from %{public}s", kr::places::rooted(path).c_str());
    if (std::optional<std::vector<std::string>> names = getNimbrelHostNamesFromPlistAtPath(path)) return *names;
  }
  QB_LOG_DEBUG(getLog(), "Nimbrel hostnames were not loaded from a plist; hardcoded list used");
  // The configuration's own names are the last resort; without a configuration the list is empty
  // and no host is a cloud host.
  return sortedLowerCase(configuration ? configuration->hostNames : std::vector<std::string>());
}

bool checkForNimbrelHost(std::string_view host, const Configuration* configuration) {
  HostNameCache& cache = hostNameCache();
  std::shared_ptr<const std::vector<std::string>> names;
  {
    // Held through the fetch, so threads that arrive meanwhile wait and then find the fresh names
    // instead of each fetching. A slow daemon therefore delays them all.
    std::lock_guard<std::mutex> guard(cache.lock);
    const NimbrelHostSources& sources = NimbrelHostSourcesHooks::get();
    const double now = sources.now();
    // A fetch is due when there are no names, no time has been set, or the time has passed; at
    // exactly nextFetch the old names still serve.
    if (!cache.names || std::isnan(cache.nextFetch) || now > cache.nextFetch) {
      const auto* defaults = __QBDefaultsGetSharedInstance();
      // The server, or a process without one, reads the files itself, since it has no daemon to
      // ask.
      if (defaults->isServer() || !defaults->hasServer()) {
        QB_LOG_DEBUG(getLog(), "Getting server-side Nimbrel hostnames list");
        cache.names = std::make_shared<const std::vector<std::string>>(serverNimbrelHostNames(configuration));
      } else {
        QB_LOG_DEBUG(getLog(), "Getting Nimbrel hostnames list from qbd");
        // A failed request keeps what the cache held.
        if (std::optional<std::vector<std::string>> fetched = sources.fromDaemon()) {
          kr::Ref<KRSetRef> set = setOfNames(*fetched);
          QB_LOG_DEBUG(defaultLog(), "Got Nimbrel hostnames list from qbd: %{public}@", set.get());
          cache.names = std::make_shared<const std::vector<std::string>>(sortedLowerCase(std::move(*fetched)));
        }
      }
      // Set after a failed request too. With older names those serve for another lifetime; with
      // none, the missing list makes the next call ask again.
      cache.nextFetch = now + kNimbrelHostNamesLifetime;
    }
    // Taking a reference under the lock lets the search below run without it, even if another
    // thread replaces the list meanwhile.
    names = cache.names;
  }
  if (!names || host.empty()) return false;
  // The names are sorted lower-cased, so the host is compared lower-cased in
  // place, without a copy.
  auto less = [](std::string_view a, std::string_view b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                        [](char x, char y) { return lower(x) < lower(y); });
  };
  // Finds the first name not below the host, which need not be the host itself. With "a.example"
  // and "c.example", the host "B.example" lands on "c.example", and the comparison below then
  // answers false.
  auto found = std::lower_bound(names->begin(), names->end(), host,
                                [&](const std::string& name, std::string_view h) { return less(name, h); });
  return found != names->end() && equalIgnoringCase(*found, host);
}

std::vector<std::string> cachedNimbrelHostNames() {
  HostNameCache& cache = hostNameCache();
  std::lock_guard<std::mutex> guard(cache.lock);
  // Reports what is held now and never fetches, so before the first fetch the list is empty.
  return cache.names ? *cache.names : std::vector<std::string>();  // a copy
}

void resetNimbrelHostNames() {
  HostNameCache& cache = hostNameCache();
  std::lock_guard<std::mutex> guard(cache.lock);
  // Clears names and time together, as after process start, so the next check fetches. Searches
  // under way keep the list they hold.
  cache.names.reset();
  cache.nextFetch = std::numeric_limits<double>::quiet_NaN();
}

// Goes past the cache: the files are read at each call, and what they give is not stored.
kr::Ref<KRSetRef> copyPlatformNimbrelHostNames() { return setOfNames(serverNimbrelHostNames(Configuration::platform())); }

kr::Ref<KRSetRef> _QBServer_GetNimbrelHostNames() { return copyPlatformNimbrelHostNames(); }

}  // namespace Quaybell::URLOverrides
