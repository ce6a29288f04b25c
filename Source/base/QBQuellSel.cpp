// The developer-directory selection library, opened on first use.
#include "base/QBQuellSel.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>

#include "Kelvane/KRPlaces.h"
#include "Kelvane/KRString.h"
#include "Quaybell/base/QBCallerIdentity.h"
#include "Quaybell/base/QBDefaults.h"
#include "Quaybell/base/QBLogging.h"
#include "System/Sandbox.h"
#include "base/QBHookSlot.h"
#include "base/QBTrustedLibrary.h"

namespace Quaybell::QuellSel {

namespace {

using GetDeveloperDirPath = bool (*)(char* buffer, size_t size, bool* flag1, bool* flag2, bool* flag3);
using DeveloperDirMatchesPath = bool (*)(const char* developerDirectory, const char* bundlePath);
using BundleIsDeveloperTool = bool (*)(const char* bundleIdentifier);
using GetVersion = const char* (*)();

constexpr size_t kPathBufferSize = 1024;

// The static is set once, under the language's initialization guard, and a null handle is kept
// too: a library that could not be opened at the first call is not tried again in this process.
void* library() {
  static void* const handle =
      openTrustedLibrary(kr::places::rooted("/usr/lib/libquellsel.so"), RTLD_LAZY | RTLD_LOCAL);
  return handle;
}

template <class Function>
using Symbol = LibrarySymbol<Function, &library>;

Symbol<GetDeveloperDirPath> gGetDeveloperDirPath("quellsel_get_developer_dir_path");
Symbol<DeveloperDirMatchesPath> gDeveloperDirMatchesPath("quellsel_developer_dir_matches_path");
Symbol<BundleIsDeveloperTool> gBundleIsDeveloperTool("quellsel_bundle_is_developer_tool");
Symbol<GetVersion> gGetVersion("quellsel_get_version");

// Constant-initialized, so the slot exists before any static object of another source file could
// install an asker.
constinit HookSlot<DaemonDirectoryAsker> gAsker;

// No function, a refusal by the library and an empty path all give null, so a caller cannot tell
// them apart.
kr::Ref<KRURLRef> libraryDirectory() {
  GetDeveloperDirPath get = gGetDeveloperDirPath.get();
  if (!get) return nullptr;
  char buffer[kPathBufferSize] = {};
  bool flags[3] = {};
  if (!get(buffer, sizeof buffer, &flags[0], &flags[1], &flags[2])) return nullptr;
  // The length below is found by searching for the terminator, so this bounds the search: a path
  // that fills all 1024 bytes is cut to 1023.
  buffer[sizeof buffer - 1] = '\0';  // whatever the library wrote
  const size_t length = std::char_traits<char>::length(buffer);
  if (length == 0) return nullptr;
  return kr::adopt(KRURLCreateFromFileSystemRepresentation(nullptr, reinterpret_cast<const uint8_t*>(buffer),
                                                           KRIndex(length), true));
}

}  // namespace

bool currentProcessMustUseQBD() {
  static const bool mustUse = [] {
    if (__QBDefaultsGetSharedInstance()->isServer()) return false;
    if (!_QBIsCurrentProcessSandboxed(nullptr)) return false;
    const std::string link = kr::places::rooted("/var/db/forgebench_select_link");
    // Any nonzero result counts, so a check that fails sends the process to the daemon just as a
    // denial does.
    return sandbox_check(::getpid(), "file-read-data", SANDBOX_FILTER_PATH, link.c_str()) != 0;
  }();
  return mustUse;
}

// A process that must ask the daemon gets null while no asker is installed; it does not fall back
// to the library.
kr::Ref<KRURLRef> getSelectedDeveloperDirectoryURL() {
  if (currentProcessMustUseQBD()) {
    DaemonDirectoryAsker asker = gAsker.get();
    return asker ? asker() : nullptr;
  }
  return libraryDirectory();
}

// The null tests come before the call, so the library never receives a null path from here.
bool developerDirectoryMatchesPath(const char* developerDirectory, const char* bundlePath) {
  DeveloperDirMatchesPath matches = gDeveloperDirMatchesPath.get();
  return matches && developerDirectory && bundlePath && matches(developerDirectory, bundlePath);
}

void setDaemonDirectoryAsker(DaemonDirectoryAsker asker) { gAsker.set(std::move(asker)); }

}  // namespace Quaybell::QuellSel

using namespace Quaybell::QuellSel;

Boolean _QBBundleIdentifierIsDeveloperTool(KRStringRef bundleIdentifier) {
  if (!bundleIdentifier) return false;
  BundleIsDeveloperTool isTool = gBundleIsDeveloperTool.get();
  if (!isTool) return false;
  const std::string identifier(kr::utf8(bundleIdentifier));
  return isTool(identifier.c_str());
}

// The caller owns the returned string and must release it; null means that the function or its
// answer is absent.
KRStringRef _QBGetQuellselVersion(void) {
  GetVersion get = gGetVersion.get();
  const char* version = get ? get() : nullptr;
  return version ? kr::makeString(version).leak() : nullptr;
}

// Goes straight to the library without asking currentProcessMustUseQBD, so the answer never
// depends on the asker. The caller owns the URL.
KRURLRef _QBServer_GetSelectedDeveloperDirectoryURL(void) { return libraryDirectory().leak(); }
