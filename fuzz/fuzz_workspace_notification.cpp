// A distributed notification's user information (outside input: any process
// of the user may post it) through the workspace's decoding and checks: the
// first byte picks the notification name, the rest is the user information
// as a property list. Whatever it holds, the decoded notice keeps only
// values of the right kinds (plug-in bundles at absolute paths, one UUID per
// entry at most), an untrusted poster's notice is dropped, and a plug-in
// removal notice is delivered to an observer on the callback queue without
// a crash.
#include <unistd.h>

#include <cstdint>
#include <string>

#include "Kelvane/KRData.h"
#include "Kelvane/KRPropertyList.h"
#include "Kelvane/KRURL.h"
#include "Log/Sink.h"
#include "Quaybell/base/QBDefaults.h"
#include "Quaybell/proxies/QBApplicationWorkspace.h"
#include "Quaybell/proxies/QBApplicationWorkspaceRemoteObserver.h"
#include "Quaybell/proxies/QBHookwellProxy.h"
#include "FuzzCheck.h"

namespace {

constexpr const char* kNames[] = {
    "com.qbinstallprogress.appcontrols.cancel",     "com.qbinstallprogress.appcontrols.pause",
    "com.qbinstallprogress.appcontrols.prioritize", "com.qbinstallprogress.appcontrols.resume",
    "com.qbinstallprogress.networkusagechanged",    "com.orvane.Quaybell.pluginsregistered",
    "com.orvane.Quaybell.pluginsunregistered",      "com.orvane.Quaybell.pluginswillberemoved",
    "com.orvane.Quaybell.applicationStateChanged",  "com.example.unrelated",
};

// Counts the plug-ins it is told of, checking each.
class Counter final : public QBApplicationWorkspaceObserver {
 public:
  static kr::Ref<Counter> make() { return kr::Ref<Counter>::adopt(new Counter()); }
  QBWorkspaceObserverMethods implementedOptionalMethods() const override {
    return QBWorkspaceObserverPluginsWillUninstall | QBWorkspaceObserverPluginsDidUninstall;
  }
  void pluginsWillUninstall(KRArrayRef plugins) const override { count(plugins); }
  void pluginsDidUninstall(KRArrayRef plugins) const override { count(plugins); }
  mutable KRIndex seen = 0;

 private:
  void count(KRArrayRef plugins) const {
    check(plugins && KRArrayGetCount(plugins) > 0);
    for (KRIndex i = 0; i < KRArrayGetCount(plugins); ++i)
      check(rz::cast<QBHookwellProxy>(static_cast<const kr::Object*>(KRArrayGetValueAtIndex(plugins, i))));
    seen += KRArrayGetCount(plugins);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  static Log::CaptureSink* quiet = new Log::CaptureSink(Log::Level::Fault);
  static Counter* observer = [] {
    __QBDefaultsGetSharedInstance()->setHasServer(false);
    Counter* made = Counter::make().leak();
    QBApplicationWorkspace::_remoteObserver()->addLocalObserver(made);
    return made;
  }();
  quiet->clear();
  if (size == 0) return 0;
  kr::Ref<KRStringRef> name = kr::makeString(kNames[bytes[0] % (sizeof kNames / sizeof kNames[0])]);
  kr::Ref<KRDataRef> data = kr::adopt(KRDataCreate(nullptr, bytes + 1, static_cast<KRIndex>(size - 1)));
  kr::Ref<KRPropertyListRef> plist =
      kr::adopt(KRPropertyListCreateWithData(nullptr, data.get(), kKRPropertyListImmutable, nullptr, nullptr));
  // Anything that is not a dictionary stands for no user information.
  KRDictionaryRef info = plist && KRGetTypeID(plist.get()) == KRDictionaryGetTypeID()
                             ? static_cast<KRDictionaryRef>(static_cast<KRTypeRef>(plist.get()))
                             : nullptr;

  const QBWorkspaceNotice notice = QBDecodeWorkspaceNotification(name.get(), info);
  const KRIndex entries = info ? KRDictionaryGetCount(info) : 0;
  check(notice.uuids.size() <= size_t(entries));
  check(notice.plugins.size() <= notice.uuids.size());
  for (const auto& identifier : notice.identifiers) check(identifier && KRGetTypeID(identifier.get()) == KRStringGetTypeID());
  for (const QBWorkspaceNotice::PluginValues& p : notice.plugins) {
    check(p.uuid && p.bundleIdentifier && p.pluginIdentifier && p.version && p.bundleURL);
    kr::Ref<KRStringRef> path = kr::adopt(KRURLCopyFileSystemPath(p.bundleURL.get(), kKRURLPOSIXPathStyle));
    check(path && kr::utf8(path.get()).starts_with('/'));
  }

  // Another user's post changes nothing.
  const KRIndex before = observer->seen;
  QBApplicationWorkspaceNotificationCallback(QBApplicationWorkspace::defaultWorkspace(), name.get(), info,
                                             ::geteuid() + 1);
  QBApplicationWorkspace::callbackQueue().sync([] {});
  check(observer->seen == before);

  // A plug-in removal acts without the database: its proxies come from the
  // values, one per complete entry.
  if (notice.kind == QBWorkspaceNotice::Kind::pluginsUnregistered ||
      notice.kind == QBWorkspaceNotice::Kind::pluginsWillBeRemoved) {
    QBApplicationWorkspaceNotificationCallback(QBApplicationWorkspace::defaultWorkspace(), name.get(), info,
                                               ::geteuid());
    QBApplicationWorkspace::callbackQueue().sync([] {});
    check(observer->seen == before + KRIndex(notice.plugins.size()));
  }
  return 0;
}
