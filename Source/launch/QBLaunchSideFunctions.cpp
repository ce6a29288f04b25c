// QBLaunchSideFunctions.cpp — run-time lookups of the launch road and the
// usage message.
#include "launch/QBLaunchSideFunctions.h"

#include <dlfcn.h>
#include <errno.h>

#include <atomic>
#include <mutex>
#include <vector>
#include <string>

#include "Dispatch/Queue.h"
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRString.h"
#include "Quaybell/base/QBLogging.h"
#include "System/Personarch.h"
#include "base/QBTrustedLibrary.h"
#include "filesystem/FSNode.h"

namespace {

using Quaybell::openTrustedLibrary;
using Quaybell::TrustedLibraryFailure;

// The platform's mode values: 5 lazy binding with local symbols, 2 binding
// at once.
constexpr int kLazyLocal = RTLD_LAZY | RTLD_LOCAL;
constexpr int kNow = RTLD_NOW | RTLD_LOCAL;

// One library and the functions found in it. The handle and the addresses
// are set once and only ever replaced by the same value; a failed open
// leaves the handle unset so that the next use tries again.
struct RunTimeLibrary {
  // Kept as a bare pointer, not copied, so the text has to outlive the object; the instances below
  // are given constants or literals.
  const char* path;
  int mode;
  std::atomic<void*> handle{nullptr};
  std::mutex opening;  // orders opening and closing the library (handle); dlopen and dlclose run under it

  // Returns the open handle, or null with the reason in `error`. The handle is tested again under
  // the lock because another thread may have opened the library while this one waited; without
  // that second test the library would be opened twice and `forget` would close it once. The
  // release store pairs with the acquire loads that skip the lock.
  void* open(std::string* error = nullptr) {
    if (void* h = handle.load(std::memory_order_acquire)) return h;
    std::lock_guard<std::mutex> guard(opening);
    if (void* h = handle.load(std::memory_order_acquire)) return h;
    void* opened = openTrustedLibrary(path, mode, nullptr, error);
    handle.store(opened, std::memory_order_release);
    return opened;
  }
  // Looks a name up only in a library that `open` has already opened; otherwise it returns null
  // and leaves `error` untouched. The pending `dlerror` text is cleared first, so that what is
  // read after a failure belongs to this `dlsym`.
  void* find(const char* name, std::string* error = nullptr) {
    void* h = handle.load(std::memory_order_acquire);
    if (!h) return nullptr;
    (void)::dlerror();
    void* address = ::dlsym(h, name);
    if (!address && error) {
      const char* text = ::dlerror();
      *error = text ? text : "";
    }
    return address;
  }
  // The handle is taken out before the library is closed, so a later `open` loads it afresh.
  // Addresses found earlier may dangle after this, so whoever cached them must drop them too.
  void forget() {
    std::lock_guard<std::mutex> guard(opening);
    if (void* h = handle.exchange(nullptr)) ::dlclose(h);
  }
};

RunTimeLibrary gKettlerun{kQBKettlerunFrameworkPath, kLazyLocal};
RunTimeLibrary gTillcore{
    "/System/Library/PrivateFrameworks/Tillworks.framework/Frameworks/Tillcore.framework/Versions/Current/Tillcore",
    kLazyLocal};
RunTimeLibrary gPolicyleaf{"/System/Library/PrivateFrameworks/Policyleaf.framework/Policyleaf", kNow};
RunTimeLibrary gPictorix{
    "/System/Library/Frameworks/Deskumbra.framework/Versions/A/Frameworks/Pictorix.framework/Versions/A/Pictorix",
    kLazyLocal};

using IsRuntimeInstalled = bool (*)();
using RequestRuntimeInstall = void (*)(KRDictionaryRef request);
using SendTillagentEvent = void (*)(int32_t event, KRStringRef path);
using IsAppManagedAtURL = bool (*)(KRURLRef url, KRStringRef bundleIdentifier);
using CurrentEventTimestamp = uint64_t (*)();

// Both stay null until `_QBLoadKettlerunFramework` finds them. They are stored one at a time, so
// the first can be set while the second is still null; each user tests its own pointer.
std::atomic<IsRuntimeInstalled> gIsRuntimeInstalled{nullptr};
std::atomic<RequestRuntimeInstall> gRequestRuntimeInstall{nullptr};

// A function found once per process (also when it is missing).
template <class Function>
struct OnceLookup {
  std::once_flag once;
  Function function = nullptr;
  // Concurrent first callers wait here until the one lookup is finished, then all read the same
  // result. A failed open is remembered as well: although the library itself could be opened
  // again, this object keeps answering null.
  Function get(RunTimeLibrary& library, const char* name) {
    std::call_once(once, [&] {
      if (library.open()) function = reinterpret_cast<Function>(library.find(name));
    });
    return function;
  }
};

// Held by pointer because a `once_flag` cannot be rearmed: the reset below starts over by putting
// new objects in place.
OnceLookup<SendTillagentEvent>* gSendTillagentEvent = new OnceLookup<SendTillagentEvent>;
OnceLookup<IsAppManagedAtURL>* gIsAppManaged = new OnceLookup<IsAppManagedAtURL>;
std::once_flag* gTimestampOnce = new std::once_flag;
std::atomic<CurrentEventTimestamp> gTimestamp{nullptr};

std::mutex gUsageLock;  // guards the two functions below; nothing nests inside (they run after it is let go)
std::function<const char*()> gProgramName;
std::function<void(const char*, const char*)> gUsageSender;

}  // namespace

bool _QBLoadKettlerunFramework() {
  if (gKettlerun.handle.load(std::memory_order_acquire)) return true;
  std::string error;
  if (!gKettlerun.open(&error)) {
    const std::string path = kr::places::rooted(kQBKettlerunFrameworkPath);
    QB_LOG_ERROR(_QBDefaultLog(), "Error loading framework %s: %s\n", path.c_str(), error.c_str());
    return false;
  }
  for (const char* name : {"QKIsRuntimeInstalled", "QKRequestRuntimeInstall"}) {
    void* address = gKettlerun.find(name, &error);
    if (!address) {
      QB_LOG_ERROR(_QBDefaultLog(), "Error loading symbol %s: %s\n", name, error.c_str());
      return false;
    }
    // The third letter tells the two names apart: "QKIsRuntimeInstalled" has 'I' there,
    // "QKRequestRuntimeInstall" has 'R'. A further name in the list would need a different test.
    if (name[2] == 'I')
      gIsRuntimeInstalled.store(reinterpret_cast<IsRuntimeInstalled>(address));
    else
      gRequestRuntimeInstall.store(reinterpret_cast<RequestRuntimeInstall>(address));
  }
  return true;
}

// Loads nothing itself. Without the framework or its function the answer is true, so false comes
// only from the framework's own function.
bool _QBIsJavaInstalled() {
  const IsRuntimeInstalled installed = gIsRuntimeInstalled.load();
  return !gKettlerun.handle.load(std::memory_order_acquire) || !installed || installed();
}

// Does nothing unless the framework was loaded beforehand and the function found. A null node
// still sends a request, with an empty dictionary; a missing name or URL just leaves its key out.
void _QBRequestRuntimeInstall(const FSNode* appNode) {
  const RequestRuntimeInstall request = gRequestRuntimeInstall.load();
  if (!gKettlerun.handle.load(std::memory_order_acquire) || !request) return;
  kr::Ref<KRMutableDictionaryRef> details = kr::adopt(
      KRDictionaryCreateMutable(nullptr, 0, &kKRTypeDictionaryKeyCallBacks, &kKRTypeDictionaryValueCallBacks));
  if (appNode) {
    if (kr::Ref<KRStringRef> name = appNode->nameWithError(nullptr))
      KRDictionarySetValue(details.get(), KRSTR("kQKRuntimeInstallRequestIdentifier"), name.get());
    if (KRURLRef url = appNode->URL()) KRDictionarySetValue(details.get(), KRSTR("kQKRuntimeInstallRequestAppURL"), url);
  }
  request(details.get());
}

void _SendTillagentEvent(int32_t event, KRStringRef path) {
  if (const SendTillagentEvent send = gSendTillagentEvent->get(gTillcore, "SendTillagentEvent")) send(event, path);
}

// Answers false when the library or the function is missing, the same as for an application that
// is not managed.
bool initZV_ManagedAppsIsAppManagedAtURL(KRURLRef url, KRStringRef bundleIdentifier) {
  const IsAppManagedAtURL managed = gIsAppManaged->get(gPolicyleaf, "ZV_ManagedAppsIsAppManagedAtURL");
  return managed && managed(url, bundleIdentifier);
}

std::shared_ptr<PZUserManager> PZUserPersonaAttributesFunction() { return PZUserManager::sharedManager(); }

// Opens the library on first use but caches no address; a caller that asks often should keep the
// result, as the timestamp function does.
void* __KRLookupPictorixFunction(const char* name) { return gPictorix.open() ? gPictorix.find(name) : nullptr; }

// Returns 0 when the function cannot be found, and that failure is kept by the once flag too.
uint64_t PXSCurrentEventTimestamp() {
  std::call_once(*gTimestampOnce, [] {
    gTimestamp.store(reinterpret_cast<CurrentEventTimestamp>(__KRLookupPictorixFunction("PXSCurrentEventTimestamp")));
  });
  const CurrentEventTimestamp timestamp = gTimestamp.load();
  return timestamp ? timestamp() : 0;
}

void _QBLogAppLaunchMethod() {
  std::function<const char*()> programName;
  std::function<void(const char*, const char*)> send;
  {
    // Both functions are copied under the lock and called after it is released, so a replacement
    // that calls the setter below does not deadlock.
    std::lock_guard<std::mutex> guard(gUsageLock);
    programName = gProgramName;
    send = gUsageSender;
  }
  const char* name = programName ? programName() : program_invocation_short_name;
  if (!name || !*name || std::string_view(name) == "Shelfrow") return;
  if (!send) return;  // no message-tracing library on this platform
  // The block owns a copy of the name, since it may run after the pointer returned by
  // `programName` has stopped being valid.
  dispatch::globalQueue(-2L).async([send, signature = std::string(name)] {
    send("com.orvane.usage.newui.applaunchmethod", signature.c_str());
  });
}

namespace Quaybell::Launch {

// Replaces both functions together. An empty `programName` brings back the process's own short
// name, and an empty `send` stops the message.
void setUsageMessageForTesting(std::function<const char*()> programName,
                               std::function<void(const char* domain, const char* signature)> send) {
  std::lock_guard<std::mutex> guard(gUsageLock);
  gProgramName = std::move(programName);
  gUsageSender = std::move(send);
}

void resetRunTimeLookupsForTesting() {
  // The cached addresses are cleared before the library is closed, so that later calls see null
  // rather than an address in an unloaded library.
  gIsRuntimeInstalled.store(nullptr);
  gRequestRuntimeInstall.store(nullptr);
  gKettlerun.forget();
  gTillcore.forget();
  gPolicyleaf.forget();
  gPictorix.forget();
  // The lookups replaced stay allocated (a call may still be using one) and
  // reachable, kept in a list of their own.
  struct Retired {
    std::vector<void*> lookups;
  };
  static Retired* retired = new Retired;
  retired->lookups.push_back(gSendTillagentEvent);
  retired->lookups.push_back(gIsAppManaged);
  retired->lookups.push_back(gTimestampOnce);
  gSendTillagentEvent = new OnceLookup<SendTillagentEvent>;
  gIsAppManaged = new OnceLookup<IsAppManagedAtURL>;
  // With a new flag, the next timestamp call looks the function up again.
  gTimestampOnce = new std::once_flag;
  gTimestamp.store(nullptr);
}

}  // namespace Quaybell::Launch
