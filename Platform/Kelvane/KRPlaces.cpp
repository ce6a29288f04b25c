// The places of the platform: the root folder, users' folders and the table of
// search paths.
#include "Kelvane/KRPlaces.h"

#include "Kelvane/KRArray.h"
#include "Kelvane/KREnvironment.h"
#include "Kelvane/KRString.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace kr::places {
namespace {

// One search path: a directory kind in one domain. User-domain paths begin
// with "~"; the others are absolute platform paths (put under the root).
struct SearchPath {
  KRSearchPathDirectory kind;
  // Exactly one domain bit: searchPaths compares this with ==, so an entry with two bits would
  // never match.
  KRSearchPathDomainMask domain;
  const char* path;
};

constexpr KRSearchPathDomainMask kUser = kKRUserDomainMask, kLocal = kKRLocalDomainMask,
                                 kNetwork = kKRNetworkDomainMask, kSystem = kKRSystemDomainMask;

// In domain order within each kind.
constexpr SearchPath kSearchPaths[] = {
    {kKRApplicationDirectory, kUser, "~/Applications"},
    {kKRApplicationDirectory, kLocal, "/Applications"},
    {kKRApplicationDirectory, kNetwork, "/Network/Applications"},
    {kKRApplicationDirectory, kSystem, "/System/Applications"},
    {kKRDemoApplicationDirectory, kUser, "~/Applications/Demos"},
    {kKRDemoApplicationDirectory, kLocal, "/Applications/Demos"},
    {kKRDemoApplicationDirectory, kNetwork, "/Network/Applications/Demos"},
    {kKRDeveloperApplicationDirectory, kUser, "~/Developer/Applications"},
    {kKRDeveloperApplicationDirectory, kLocal, "/Developer/Applications"},
    {kKRDeveloperApplicationDirectory, kNetwork, "/Network/Developer/Applications"},
    {kKRAdminApplicationDirectory, kUser, "~/Applications/Utilities"},
    {kKRAdminApplicationDirectory, kLocal, "/Applications/Utilities"},
    {kKRAdminApplicationDirectory, kNetwork, "/Network/Applications/Utilities"},
    {kKRAdminApplicationDirectory, kSystem, "/System/Applications/Utilities"},
    {kKRLibraryDirectory, kUser, "~/Library"},
    {kKRLibraryDirectory, kLocal, "/Library"},
    {kKRLibraryDirectory, kNetwork, "/Network/Library"},
    {kKRLibraryDirectory, kSystem, "/System/Library"},
    {kKRDeveloperDirectory, kUser, "~/Developer"},
    {kKRDeveloperDirectory, kLocal, "/Developer"},
    {kKRDeveloperDirectory, kNetwork, "/Network/Developer"},
    {kKRUserDirectory, kLocal, "/home"},
    {kKRUserDirectory, kNetwork, "/Network/Users"},
    {kKRDocumentationDirectory, kUser, "~/Library/Documentation"},
    {kKRDocumentationDirectory, kLocal, "/Library/Documentation"},
    {kKRDocumentationDirectory, kNetwork, "/Network/Library/Documentation"},
    {kKRDocumentationDirectory, kSystem, "/System/Library/Documentation"},
    {kKRDocumentDirectory, kUser, "~/Documents"},
    {kKRCoreServiceDirectory, kSystem, "/System/Library/Stratabase"},
    {kKRAutosavedInformationDirectory, kUser, "~/Library/Autosave Information"},
    {kKRDesktopDirectory, kUser, "~/Desktop"},
    {kKRCachesDirectory, kUser, "~/Library/Caches"},
    {kKRCachesDirectory, kLocal, "/Library/Caches"},
    {kKRCachesDirectory, kSystem, "/System/Library/Caches"},
    {kKRApplicationSupportDirectory, kUser, "~/Library/Application Support"},
    {kKRApplicationSupportDirectory, kLocal, "/Library/Application Support"},
    {kKRApplicationSupportDirectory, kNetwork, "/Network/Library/Application Support"},
    {kKRDownloadsDirectory, kUser, "~/Downloads"},
    {kKRInputMethodsDirectory, kUser, "~/Library/Input Methods"},
    {kKRInputMethodsDirectory, kLocal, "/Library/Input Methods"},
    {kKRInputMethodsDirectory, kNetwork, "/Network/Library/Input Methods"},
    {kKRInputMethodsDirectory, kSystem, "/System/Library/Input Methods"},
    {kKRMoviesDirectory, kUser, "~/Movies"},
    {kKRMusicDirectory, kUser, "~/Music"},
    {kKRPicturesDirectory, kUser, "~/Pictures"},
    {kKRPrinterDescriptionDirectory, kLocal, "/Library/Printers/PPDs"},
    {kKRPrinterDescriptionDirectory, kNetwork, "/Network/Library/Printers/PPDs"},
    {kKRPrinterDescriptionDirectory, kSystem, "/System/Library/Printers/PPDs"},
    {kKRSharedPublicDirectory, kUser, "~/Public"},
    {kKRPreferencePanesDirectory, kUser, "~/Library/PreferencePanes"},
    {kKRPreferencePanesDirectory, kLocal, "/Library/PreferencePanes"},
    {kKRPreferencePanesDirectory, kSystem, "/System/Library/PreferencePanes"},
    {kKRApplicationScriptsDirectory, kUser, "~/Library/Application Scripts"},
    {kKRTrashDirectory, kUser, "~/.Trash"},
};

// The kinds that the two collective kinds stand for, in order.
constexpr KRSearchPathDirectory kAllApplications[] = {kKRApplicationDirectory, kKRAdminApplicationDirectory,
                                                      kKRDeveloperApplicationDirectory, kKRDemoApplicationDirectory};
// For the user and local domains this gives ~/Library, ~/Developer, /Library, /Developer: the
// domain is the outer order and the kind the inner one.
constexpr KRSearchPathDirectory kAllLibraries[] = {kKRLibraryDirectory, kKRDeveloperDirectory};

// A privileged program (set-user-ID and the like) ignores the environment
// (Kelvane/KREnvironment.h): its caller must not move the platform's folders
// under it.
const char* absoluteEnv(const char* name) {
  const char* v = kr::environment::value(name);
  // An empty or relative value counts as unset, since a relative one would change its meaning with
  // the current folder.
  return v && v[0] == '/' ? v : nullptr;
}

// Takes the home from the user database; the HOME variable plays no part. An unknown user, a
// failed lookup and a home that is not absolute all give nullopt.
std::optional<std::string> passwdHome(uid_t uid) {
  // sysconf gives -1 when the system names no size, hence the fallback of 16384 bytes.
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? size_t(size) : 16384);
  passwd pw{}, *result = nullptr;
  // ERANGE means that the entry did not fit. The buffer doubles until it reaches 1 MiB, so from
  // 16384 bytes there are at most six doublings; if that is still too small, result stays null.
  while (getpwuid_r(uid, &pw, buf.data(), buf.size(), &result) == ERANGE && buf.size() < (1u << 20))
    buf.resize(buf.size() * 2);
  if (!result || !pw.pw_dir || pw.pw_dir[0] != '/') return std::nullopt;
  // pw_dir points into buf, so the text has to be copied out before buf is destroyed.
  return std::string(pw.pw_dir);
}

// The last slash is kept, so the root stays a path: "/a//" becomes "/a" and "///" becomes "/".
std::string withoutTrailingSlashes(std::string p) {
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

}  // namespace

// Empty when QB_ROOT is unset, not absolute or just "/", so the result can go straight in front of
// an absolute path without doubling the slash.
std::string rootPrefix() {
  const char* root = absoluteEnv("QB_ROOT");
  if (!root) return {};
  std::string r = withoutTrailingSlashes(root);
  return r == "/" ? std::string() : r;
}

// With QB_ROOT=/opt/q, "/tmp" becomes "/opt/q/tmp" and "/" becomes "/opt/q"; a relative path comes
// back unchanged. A path that already has the prefix would get it a second time, so apply this
// once.
std::string rooted(std::string_view absolutePath) {
  if (absolutePath.empty() || absolutePath[0] != '/') return std::string(absolutePath);
  std::string r = rootPrefix();
  if (r.empty()) return std::string(absolutePath);
  if (absolutePath == "/") return r;
  return r.append(absolutePath);
}

// The user database holds platform paths, so the home goes under the root: /home/a with
// QB_ROOT=/opt/q gives /opt/q/home/a.
std::optional<std::string> homeDirectory(uid_t uid) {
  auto home = passwdHome(uid);
  if (!home) return std::nullopt;
  return withoutTrailingSlashes(rooted(*home));
}

std::optional<std::string> currentHomeDirectory() { return homeDirectory(geteuid()); }

namespace {

// An XDG folder of the user: the variable's absolute value for the current
// effective user, else the default below the user's home.
std::optional<std::string> homeFolder(uid_t uid, const char* variable, std::string_view belowHome) {
  // The environment describes the user who runs this process, so it is not consulted for another
  // uid. Its value is used as it stands, without the root prefix, unlike the default below the
  // home.
  if (uid == geteuid())
    if (const char* xdg = absoluteEnv(variable)) return withoutTrailingSlashes(xdg);
  auto home = homeDirectory(uid);
  if (!home) return std::nullopt;
  return home->append(belowHome);
}

}  // namespace

std::optional<std::string> userDataDirectory(uid_t uid) { return homeFolder(uid, "XDG_DATA_HOME", "/.local/share"); }

std::optional<std::string> userStateDirectory(uid_t uid) { return homeFolder(uid, "XDG_STATE_HOME", "/.local/state"); }

namespace {

// A name of one path component, not "." or "..".
bool isFolderName(std::string_view name) {
  // The name gets joined to a folder path: a slash or ".." could lead elsewhere, and a NUL would
  // end the path early in a C call.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

}  // namespace

// Builds the path only; making the folder and checking its owner are left to the caller.
std::optional<std::string> privateFallbackDirectory(uid_t uid, std::string_view name) {
  if (!isFolderName(name)) return std::nullopt;
  auto state = userStateDirectory(uid);
  if (!state) return std::nullopt;
  // A state folder of "/" is dropped before joining, so the result is "/name" and not "//name".
  return (*state == "/" ? std::string() : *state) + "/" + std::string(name);
}

// For another user the path is put together without looking whether it exists;
// privateRuntimeFolder makes that test.
std::optional<std::string> runtimeDirectory(uid_t uid) {
  if (uid == geteuid())
    if (const char* xdg = absoluteEnv("XDG_RUNTIME_DIR")) return withoutTrailingSlashes(xdg);
  return rooted("/run/user/" + std::to_string(uid));
}

// Prefers the runtime folder and falls back to the state folder, for example
// /home/a/.local/state/pasteboards. Only the runtime form puts a prefix before the name. The
// choice is made on each call, so processes share a folder only while they get the same answer
// here.
std::optional<std::string> privateRuntimeFolder(uid_t uid, std::string_view name) {
  if (!isFolderName(name)) return std::nullopt;
  if (std::optional<std::string> runtime = runtimeDirectory(uid)) {
    struct stat st {};
    // The folder must exist, be a directory and belong to uid; if any of these fails, the fallback
    // is used instead of an error.
    if (::stat(runtime->c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == uid)
      return (*runtime == "/" ? std::string() : *runtime) + "/quaybell-" + std::string(name);
  }
  return privateFallbackDirectory(uid, name);
}

std::string temporaryDirectory() {
  // TMPDIR is taken as it stands, while the default goes under the root.
  if (const char* tmp = absoluteEnv("TMPDIR")) return withoutTrailingSlashes(tmp);
  return rooted("/tmp");
}

// Gives the paths domain by domain (user, local, network, system) and in table order within a
// kind. A kind without an entry in the chosen domains adds nothing, so the result may be empty.
std::vector<std::string> searchPaths(KRSearchPathDirectory directory, KRSearchPathDomainMask domainMask,
                                     bool expandTilde) {
  std::vector<std::string> out;
  // Done before the home lookup and the loop, because both test only the user-domain bit.
  if (domainMask & kKRCurrentUserHomeDomainMask) domainMask |= kKRUserDomainMask;
  auto addKind = [&](KRSearchPathDirectory kind, KRSearchPathDomainMask domain, const std::optional<std::string>& home) {
    for (const SearchPath& p : kSearchPaths) {
      if (p.kind != kind || p.domain != domain) continue;
      std::string path = p.path;
      if (path[0] == '~') {
        // Without expansion the user's entries keep their "~", while the other domains still get
        // the root prefix.
        if (!expandTilde) {
          out.push_back(path);
          continue;
        }
        // With no known home the user's entries are left out, so no result starts with an
        // unexpanded "~".
        if (!home) continue;
        // Drops just the "~" and keeps the slash: "~/Music" with the home /home/a gives
        // /home/a/Music.
        path = *home + path.substr(1);
      } else {
        path = rooted(path);
      }
      out.push_back(std::move(path));
    }
  };
  std::optional<std::string> home;
  // Looked up once for all kinds, and not at all when no path would need it.
  if (expandTilde && (domainMask & kKRUserDomainMask)) home = currentHomeDirectory();
  for (KRSearchPathDomainMask domain : {kUser, kLocal, kNetwork, kSystem}) {
    if (!(domainMask & domain)) continue;
    if (directory == kKRAllApplicationsDirectory) {
      for (auto kind : kAllApplications) addKind(kind, domain, home);
    } else if (directory == kKRAllLibrariesDirectory) {
      for (auto kind : kAllLibraries) addKind(kind, domain, home);
    } else {
      addKind(directory, domain, home);
    }
  }
  return out;
}

}  // namespace kr::places

// The caller owns the array and must release it.
KRArrayRef KRCopySearchPathsForDirectoriesInDomains(KRSearchPathDirectory directory, KRSearchPathDomainMask domainMask,
                                                     Boolean expandTilde) {
  KRMutableArrayRef array = KRArrayCreateMutable(nullptr, 0, &kKRTypeArrayCallBacks);
  for (const std::string& path : kr::places::searchPaths(directory, domainMask, expandTilde)) {
    kr::Ref<KRStringRef> s = kr::makeString(path);
    // A path that cannot become a string is skipped, so the array can be shorter than the list.
    // The local reference ends with each round, and the array's callbacks keep the string alive.
    if (s) KRArrayAppendValue(array, s.get());
  }
  return array;
}

KRStringRef KRCopyHomeDirectoryPath(void) {
  auto home = kr::places::currentHomeDirectory();
  // leak gives the reference to the caller, who must release the string; NULL means that no home
  // is known.
  return home ? kr::makeString(*home).leak() : nullptr;
}
