// The extension point the running process serves: the record found through
// the process's bundle record and kept, and the identifier its main bundle
// declares, read without the database.
#include <unistd.h>

#include <mutex>

#include "Kelvane/KRDictionary.h"
#include "Quaybell/base/QBLogging.h"
#include "Quaybell/database/QBSession.h"
#include "Quaybell/records/QBApplicationExtensionRecord.h"
#include "Quaybell/records/QBExtensionPointRecord.h"
#include "System/LoaderPlatform.h"
#include "base/QBPlatformQueries.h"

namespace {

// The process runs as a WenOS application on the desktop: never here.
constexpr bool kKRMZEnabled = false;

std::mutex gCurrentLock;  // guards gCurrent; nothing nests inside (the record is looked up outside it)
kr::Ref<const QBExtensionPointRecord> gCurrent;  // guarded by gCurrentLock

// The extension of a path's last component, without the dot.
std::string_view pathExtension(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  // With trailing slashes already removed, "/Apps/Share.appex/" gives the last component
  // "Share.appex" and then the extension "appex".
  const size_t slash = path.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const size_t dot = last.rfind('.');
  // A dot at index 0 starts a hidden name rather than an extension, so ".appex" yields an empty
  // view, as does a name without a dot.
  return dot == std::string_view::npos || dot == 0 ? std::string_view() : last.substr(dot + 1);
}

bool equalsIgnoringASCIICase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // Folds just A to Z, so the result does not depend on the locale: "AppEx" equals "appex",
    // while bytes outside ASCII must match exactly.
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

uint32_t QBExtensionPointRecord::platformForCurrentProcess() noexcept {
  // As the constant is false, the loader's active platform is what gets returned.
  return kKRMZEnabled ? 6u : dyld_get_active_platform();
}

kr::Ref<QBExtensionPointRecord> QBExtensionPointRecord::initWithIdentifier(KRStringRef identifier,
                                                                           const QBRecord* parentAppRecord,
                                                                           kr::Ref<const RZError>* outError) {
  return initWithIdentifier(identifier, platformForCurrentProcess(), parentAppRecord, outError);
}

kr::Ref<const QBExtensionPointRecord> QBExtensionPointRecord::extensionPointRecordForCurrentProcess() {
  {
    // The inner scope releases the lock before the lookup. std::mutex is not recursive, so holding
    // it down to the second lock_guard below would block this thread on itself.
    std::lock_guard<std::mutex> hold(gCurrentLock);
    if (gCurrent) return gCurrent;
  }
  // A null result is not stored, so a later call tries the lookup again.
  if (!_QBCurrentProcessMayMapDatabase()) return nullptr;
  kr::Ref<QBBundleRecord> bundle = QBBundleRecord::bundleRecordForCurrentProcess();
  if (const auto* extension = rz::cast<QBApplicationExtensionRecord>(bundle.get())) {
    if (kr::Ref<QBExtensionPointRecord> point = extension->extensionPointRecord()) {
      std::lock_guard<std::mutex> hold(gCurrentLock);
      // Two threads that both found gCurrent empty can each get here, and the later store stays.
      // The returned reference is copied before the lock is released.
      gCurrent = kr::Ref<const QBExtensionPointRecord>(point.get());
      return gCurrent;
    }
  } else {
    // Also reached when a bundle record exists but is not an application extension's. An extension
    // record without an extension point returns null with no message.
    QB_LOG_INFO(_QBExtensionsLog(), "Bundle record not found for current process %d", int(getpid()));
  }
  return nullptr;
}

void QBExtensionPointRecord::setExtensionPointRecordForCurrentProcess(const QBExtensionPointRecord* record) {
  std::lock_guard<std::mutex> hold(gCurrentLock);
  // Passing null clears the kept record, so the next request goes back to the lookup.
  gCurrent = kr::Ref<const QBExtensionPointRecord>(record);
}

bool QBExtensionPointRecord::isCurrentProcessAnApplicationExtension() {
  // True needs both a declared identifier and a main bundle path ending in the appex extension,
  // since identifierForCurrentProcess checks the two.
  return identifierForCurrentProcess() != nullptr;
}

kr::Ref<KRStringRef> QBExtensionPointRecord::identifierForCurrentProcess() {
  const std::string bundle = Quaybell::platform::mainBundlePath();
  if (bundle.empty()) return nullptr;
  return _identifierForBundle(bundle, Quaybell::platform::mainBundleInfoValue(KRSTR("RZExtension")));
}

kr::Ref<KRStringRef> QBExtensionPointRecord::_identifierForBundle(std::string_view bundlePath,
                                                                  const kr::Object* extensionSection) {
  // The section comes from the bundle's own information and may be of another type, so its type ID
  // is checked before the cast; the value inside is checked the same way.
  if (!extensionSection || extensionSection->typeID() != KRDictionaryGetTypeID()) return nullptr;
  const void* value = KRDictionaryGetValue(static_cast<KRDictionaryRef>(static_cast<const void*>(extensionSection)),
                                           KRSTR("RZExtensionPointIdentifier"));
  if (!value || KRGetTypeID(value) != KRStringGetTypeID()) return nullptr;
  // The dictionary keeps ownership of the value, so it is wrapped with the plain constructor and
  // not with adopt.
  kr::Ref<KRStringRef> identifier(static_cast<KRStringRef>(value));
  QB_LOG_DEBUG(_QBDefaultLog(), "Found extension point identifier %{public}@ for the current process",
               identifier.get());
  const std::string_view extension = pathExtension(bundlePath);
  // The declared key alone is not enough: "Share.appex" returns its identifier, while "Share.app"
  // with the same key logs the suppression and returns null.
  if (equalsIgnoringASCIICase(extension, "appex")) return identifier;
  kr::Ref<KRStringRef> shown = kr::makeString(extension);
  QB_LOG_DEBUG(_QBDefaultLog(),
               "Suppressing returning extension point identifier %{public}@ because the current process is not an app "
               "extension (path extension is %{public}@)",
               identifier.get(), shown.get());
  return nullptr;
}
