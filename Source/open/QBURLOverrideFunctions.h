// QBURLOverrideFunctions.h — the URL override functions: for a web URL that
// one of the platform's own applications (or a settings pane) shows better
// than a browser, the URL in that application's scheme that replaces it.
//
// What this file guarantees:
// - Every override function takes a State and answers the replacement URL
//   (owned) or null; none reports an error, none keeps state of its own.
// - The values that name the maker's services (hosts, schemes, path
//   prefixes, pane identifiers, the classroom application's name, where the
//   media store's pattern files lie) come from one configuration property
//   list of the platform, "<root>/System/Library/Stratabase/URLOverrides.plist",
//   read once per process. The file is outside input: at most 64 KiB, a
//   dictionary whose known keys hold strings (and "host-names" an array of at
//   most 256 strings), each at most 1,024 bytes; anything else makes the whole
//   configuration malformed, and a malformed or missing one gives no override
//   at all. A key that is absent or empty turns its function off.
// - A State reads its URL's components in place (no copies); checking a URL
//   that nothing overrides allocates nothing but the lower-cased host of a
//   web URL for the cloud host-name check.
// - The cloud host-name set is process-wide, replaced whole on every refresh
//   under one lock, refreshed at most once every 86400 seconds.
// - Any thread.
#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Kelvane/KRSet.h"
#include "Kelvane/KRURL.h"
#include "Log/Log.h"
#include "tables/QBHooks.h"

namespace Quaybell::URLOverrides {

// The maker-specific values of the override functions.
struct Configuration {
  std::string friendFindingHost, friendFindingScheme;  // "FriendFindingHost", "FriendFindingScheme"
  std::string deviceFindingHost, deviceFindingScheme;  // "DeviceFindingHost", "DeviceFindingScheme"
  std::string cloudSetupHost, cloudWebHost;            // "CloudSetupHost", "CloudWebHost"
  std::string emailSettingsPathPrefix;                 // "EmailSettingsPathPrefix"
  std::string familyEmailSettingsPathPrefix;           // "FamilyEmailSettingsPathPrefix"
  std::string desktopSettingsScheme;                   // "DesktopSettingsScheme"
  std::string familySharingPane, accountPane;          // "FamilySharingPane", "AccountPane"
  std::string handheldAccountNavigationURL;            // "HandheldAccountNavigationURL"
  std::string cloudPathFormat;                         // "CloudPathFormat": one "%@"
  std::string livePresentationPathPrefix;              // "LivePresentationPathPrefix"
  std::string liveScheme, secondLiveScheme;            // "LiveScheme", "SecondLiveScheme"
  std::string familyMessagesPath;                      // "FamilyMessagesPath"
  std::string familyScheme, familyMessagesHost;        // "FamilyScheme", "FamilyMessagesHost"
  std::string classroomName;                           // "ClassroomName"
  std::string mediaStoreCacheFile, mediaStorePatternFile;  // "MediaStoreCacheFile", "MediaStorePatternFile"
  std::vector<std::string> hostNames;                  // "host-names", lower-cased

  // The configuration of a parsed property list; none when it is malformed.
  static std::optional<Configuration> parse(KRTypeRef plist);
  // The configuration of property-list bytes; none when malformed or too big.
  static std::optional<Configuration> parseData(std::string_view bytes);
  // The platform's configuration, read once; null when missing or malformed.
  static const Configuration* platform();
};

inline constexpr size_t kMaxConfigurationSize = 64 * 1024;

// One URL being examined, split in place.
class State {
 public:
  // A State of an absolute URL; checkAvailable asks to keep only overrides
  // that an installed application can open. configuration null: the
  // platform's.
  State(KRURLRef url, bool checkAvailable, const Configuration* configuration = nullptr);

  KRURLRef url() const noexcept { return url_; }
  bool valid() const noexcept { return url_ && hasScheme_; }
  const Configuration* configuration() const noexcept { return configuration_; }

  std::optional<std::string_view> scheme() const noexcept { return piece(parts_.scheme); }
  std::optional<std::string_view> host() const noexcept;
  std::optional<std::string_view> path() const noexcept;  // none when empty
  std::optional<std::string_view> query() const noexcept { return piece(parts_.query); }
  std::optional<std::string_view> fragment() const noexcept { return piece(parts_.fragment); }
  // The value of the first query item whose name passes match, decoded.
  std::optional<std::string> queryItem(const std::function<bool(std::string_view)>& match) const;

  bool checkAvailable = false;
  bool isHTTP = false, isHTTPS = false;
  bool isMLDK = false;  // only when neither HTTP nor HTTPS
  bool isNimbrelHost = false;
  bool useHaldenOverrides = true;  // only tests set it false, for the handheld variants
  // Whether an installed application opens a URL (the default workspace's
  // answer; tests replace it).
  std::function<bool(KRURLRef)> applicationAvailable;

  // The host equals the lower-case host name given (ignoring case).
  bool hostIs(std::string_view name) const noexcept;
  bool pathHasCaseInsensitivePrefix(std::string_view prefix) const noexcept;
  // The fragment ends with ":nooverride".
  bool isNooverride() const noexcept;

  // A copy of the URL with some components replaced (a null optional keeps
  // the component, an empty one removes it).
  struct Changes {
    std::optional<std::string_view> scheme;
    std::optional<std::optional<std::string_view>> host, path, query, fragment;
  };
  kr::Ref<KRURLRef> copyWith(const Changes& changes) const;

 private:
  std::optional<std::string_view> piece(const kr::URL::Component& component) const noexcept;

  KRURLRef url_;
  std::string_view text_;
  kr::URL::Parts parts_{};
  bool hasScheme_ = false;
  size_t hostBegin_ = 0, hostSize_ = 0;  // inside the authority
  const Configuration* configuration_;
};

// The override functions, tried by the lookup in this order for web URLs.
struct Functions {
  static kr::Ref<KRURLRef> wyqURL(const State* state);
  static kr::Ref<KRURLRef> zorvURL(const State* state);
  static kr::Ref<KRURLRef> MelodeckStoreURL(const State* state);
  static kr::Ref<KRURLRef> NimbrelEmailPrefsURL(const State* state);
  static kr::Ref<KRURLRef> slidoraLiveURL(const State* state);
  static kr::Ref<KRURLRef> slidoraLiveURL_noFragment(const State* state);
  static kr::Ref<KRURLRef> NimbrelFamilyURL(const State* state);
  static kr::Ref<KRURLRef> NimbrelLessonaryURL(const State* state);
};

// The first override of a URL (owned), or null: the functions above for
// "http" and "https" URLs, none for any other scheme. With checkAvailable an
// override that no installed application opens counts as none.
kr::Ref<KRURLRef> copyOverride(State& state);
// The override of a URL, or null (the feature "disable_url_overrides" of
// "Quaybell" on, a URL that cannot be split, or nothing matches).
kr::Ref<KRURLRef> copyOverrideForURL(KRURLRef url, bool checkAvailable);

// The cloud host-name cache.
// Where the host names come from besides the files: the clock (seconds since
// the reference date) and the daemon's answer (none when the request
// failed). The open subsystem installs the real ones from its QBBodies.h;
// tests install their own (Quaybell::Hooks<NimbrelHostSources>). Absent:
// time 0 and no answer.
struct NimbrelHostSources {
  double (*now)() = [] { return 0.0; };
  std::optional<std::vector<std::string>> (*fromDaemon)() = [] { return std::optional<std::vector<std::string>>(); };
  static double referenceDateNow();
  static std::optional<std::vector<std::string>> nimbrelHostNamesFromDaemon();
};
using NimbrelHostSourcesHooks = Hooks<NimbrelHostSources>;

inline constexpr double kNimbrelHostNamesLifetime = 86400;
inline constexpr const char* kNimbrelHostNamesCacheFile =
    "/Library/Caches/com.orvane.skyledger/com.orvane.skyledger.quaybell.hostnames.plist";
inline constexpr const char* kNimbrelHostNamesSystemFile =
    "/System/Library/Stratabase/com.orvane.skyledger.quaybell.hostnames.plist";

// Keeps a lower-cased copy of the set as the cached set, for a day.
void storeNimbrelHostNames(KRSetRef hostNames);
// Whether the host (any case) is a cloud host. The cached set serves until a
// day after its fetch; a fetch runs under the cache's lock: in the daemon,
// and in a process without it, from the host-name files (a file counts only
// when the platform trusts it, Source/base/QBTrustedLibrary.h), else the
// configuration's built-in list; elsewhere from the daemon, where a failure
// keeps the cached set (and without one, the next test fetches again).
bool checkForNimbrelHost(std::string_view host, const Configuration* configuration);
// The lower-cased names of a host-name file's "host-names" array (strings
// only); none for a file that is missing, untrusted, malformed or without
// the array.
std::optional<std::vector<std::string>> getNimbrelHostNamesFromPlistAtPath(const std::string& absolutePath);
// The cached set (a copy), and forgetting it (tests).
std::vector<std::string> cachedNimbrelHostNames();
void resetNimbrelHostNames();

// The daemon's answer to the host-name request: the cache file's names, else
// the system file's, else the platform configuration's built-in list.
kr::Ref<KRSetRef> copyPlatformNimbrelHostNames();
kr::Ref<KRSetRef> _QBServer_GetNimbrelHostNames();

// Whether the case-insensitive pattern (at most 1 KiB) is found in the text
// within the matcher's time limit; a pattern that does not compile matches
// nothing.
bool patternSearchMatches(KRStringRef pattern, std::string_view text);
// The dictionary of a pattern file of the platform root, read only when the
// platform trusts the file; null otherwise.
kr::Ref<KRDictionaryRef> loadTrustedPatternFile(const std::string& absolutePath);

// subsystem "com.orvane.quaybell", category "urloverrides".
const Log::Handle& getLog();

}  // namespace Quaybell::URLOverrides

QB_HOOKS_CONTRACT(Quaybell::URLOverrides::NimbrelHostSources, now, fromDaemon);
