// QBApplicationWorkspaceRemoteObserver.h — the fan-out point of the
// workspace's events: one per process (QBApplicationWorkspace's
// _remoteObserver), holding the caller's observers weakly and passing each
// event to those that answer it.
//
// What it guarantees:
// - The table of local observers is guarded by the remote observer's
//   monitor; every delivery iterates a snapshot taken under it, so an
//   observer may add or remove observers from inside an event.
// - Events that carry a transaction label run on the workspace's callback
//   queue, with a DWQ transaction open from submission until the block has
//   run; the others run on the caller's thread. The distributed-notification
//   callbacks always hop to the callback queue.
// - Filtered delivery leaves out launch-prohibited applications, except for
//   observers that declare observeLaunchProhibitedApps (they get the full
//   list, even an empty one); the others get nothing when the filtered list
//   is empty.
// - applicationsDidInstall delivers only applications that are still
//   installed with their bundle folder present; one that is not is left out
//   and recorded as a failed install step.
// - Distributed notifications act only when the kernel names their poster as
//   this user or root; anything else is logged and dropped. Their user
//   information is outside input: entries of the wrong kind are skipped, and
//   a plug-in proxy made from notification values is on the system partition
//   only when its bundle lies on the root volume.
// - Secure-codable under "uuid"; a decoded remote observer carries its
//   identity only (no table, no queue: currentObserverCount answers 0).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Dispatch/Queue.h"
#include "Kelvane/KRArray.h"
#include "Kelvane/KRDictionary.h"
#include "Kelvane/KRURL.h"
#include "Kelvane/KRUUID.h"
#include "Ostrabase/RZClass.h"
#include "Ostrabase/RZCoder.h"
#include "Ostrabase/RZObject.h"
#include "Quaybell/base/QBBase.h"
#include "Quaybell/proxies/QBApplicationWorkspaceObserver.h"

class QBApplicationWorkspace;

class QB_EXPORT QBApplicationWorkspaceRemoteObserver final : public RZObject {
  RZ_DECLARE_CLASS(QBApplicationWorkspaceRemoteObserver);

  // init: a fresh UUID, an empty table, the progress-subscriptions queue.
  static kr::Ref<QBApplicationWorkspaceRemoteObserver> make();
  static kr::Ref<const QBApplicationWorkspaceRemoteObserver> initWithCoder(RZCoder& coder);
  void encodeWithCoder(RZCoder& coder) const override;

  kr::Ref<KRUUIDRef> uuid() const;
  bool isObservingqbd() const;
  void setObservingqbd(bool observing) const;

  // ---- The local observers ----
  void addLocalObserver(const RZObject* observer) const;
  void removeLocalObserver(const RZObject* observer) const;
  // The live observers, in table order.
  std::vector<kr::Ref<const RZObject>> localObservers() const;
  size_t currentObserverCount() const;

  // ---- Delivery ----
  // Sends the event with apps (filtered of launch-prohibited applications
  // when asked) to each local observer that answers it; whether one did.
  bool messageObserversWithSelector(QBWorkspaceObserverEvent event, KRArrayRef apps, bool filterLaunchProhibited) const;
  bool messageObserversWithSelector(QBWorkspaceObserverEvent event, KRArrayRef apps) const {
    return messageObserversWithSelector(event, apps, true);
  }
  // Sends an event without argument (databaseWasRebuilt).
  bool messageObserversWithSelector(QBWorkspaceObserverEvent event) const;
  // Whether this object answers the event (it answers every event).
  bool respondsTo(QBWorkspaceObserverEvent) const { return true; }

  // ---- The events ----
  void applicationInstallsDidStart(KRArrayRef proxies) const;
  void applicationInstallsDidChange(KRArrayRef bundleIdentifiers) const;
  void applicationInstallsDidUpdateIcon(KRArrayRef proxies) const;
  void applicationsWillInstall(KRArrayRef proxies) const;
  void applicationsDidInstall(KRArrayRef proxies) const;
  void pluginsDidInstall(KRArrayRef plugins) const;
  void applicationsDidFailToInstall(KRArrayRef proxies) const;
  void applicationsWillUninstall(KRArrayRef proxies) const;
  void pluginsWillUninstall(KRArrayRef plugins) const;
  void applicationsDidUninstall(KRArrayRef proxies) const;
  void pluginsDidUninstall(KRArrayRef plugins) const;
  void applicationsDidFailToUninstall(KRArrayRef proxies) const;
  void applicationInstallsArePrioritized(KRArrayRef prioritized, KRArrayRef paused) const;
  void applicationInstallsDidPause(KRArrayRef proxies) const;
  void applicationInstallsDidResume(KRArrayRef proxies) const;
  void applicationInstallsDidCancel(KRArrayRef proxies) const;
  void applicationInstallsDidPrioritize(KRArrayRef proxies) const;
  void applicationStateDidChange(KRArrayRef proxies) const;
  void applicationIconDidChange(KRArrayRef proxies) const;
  void networkUsageChanged(bool usingNetwork) const;
  void fleetwardPolicyDidChange(KRArrayRef proxies) const;
  void applicationsDidChangePersonas(KRArrayRef proxies) const;
  void databaseWasRebuilt() const;

 private:
  struct Table;
  QBApplicationWorkspaceRemoteObserver(bool decoded);
  ~QBApplicationWorkspaceRemoteObserver() override;

  mutable std::mutex uuidLock_;  // guards uuid_; nothing nests inside
  mutable kr::Ref<KRUUIDRef> uuid_;
  std::unique_ptr<Table> table_;  // none when decoded
  std::optional<dispatch::Queue> progressSubscriptionsQueue_;
  mutable std::atomic<bool> observingqbd_{false};
};

// The items of the array that are not launch-prohibited applications, in
// order (RZArray's arrayByFilteringLaunchProhibitedAppsFrom:).
QB_EXPORT kr::Ref<KRArrayRef> arrayByFilteringLaunchProhibitedAppsFrom(KRArrayRef items);
// The application proxies of the array whose record is a helper
// placeholder, in order.
QB_EXPORT kr::Ref<KRArrayRef> filterProxiesForHelperPlaceholders(KRArrayRef items);
// Runs block on the callback queue inside a DWQ transaction named label.
QB_EXPORT void dispatchAsyncToCallbackQueueWithTransaction(const char* label, dispatch::Block block);

// ---- Distributed notifications ----

// What one notification asks for, decoded and checked without touching the
// database.
struct QB_EXPORT QBWorkspaceNotice {
  enum class Kind : uint8_t {
    none,  // a name this workspace does not handle
    installsCancelled,
    installsPaused,
    installsPrioritized,
    installsResumed,
    networkUsageChanged,
    pluginsRegistered,
    pluginsUnregistered,
    pluginsWillBeRemoved,
    applicationStateChanged,
  };
  // The values of a plug-in that is going or gone; its bundle URL is a
  // directory URL of an absolute path.
  struct PluginValues {
    kr::Ref<KRUUIDRef> uuid;
    kr::Ref<KRStringRef> bundleIdentifier, pluginIdentifier, effectiveIdentifier, version;
    kr::Ref<KRURLRef> bundleURL;
  };
  Kind kind = Kind::none;
  // Install controls: the bundle identifiers of "QBApplicationProxiesList";
  // state changes: the keys of the user information (strings only).
  std::vector<kr::Ref<KRStringRef>> identifiers;
  bool usingNetwork = false;
  // The plug-in notifications: every key that is a UUID string.
  std::vector<kr::Ref<KRUUIDRef>> uuids;
  // Unregistered or going: the entries with all four values.
  std::vector<PluginValues> plugins;
  // Entries skipped because they were of the wrong kind.
  size_t skipped = 0;
};
QB_EXPORT QBWorkspaceNotice QBDecodeWorkspaceNotification(KRStringRef name, KRDictionaryRef userInfo);

// Whether a notification posted by that user is acted on: this user or root.
QB_EXPORT bool QBWorkspaceNotificationSenderIsTrusted(uid_t sender);

// The callback of every subscription: drops a notification of an untrusted
// poster, else routes it (install controls and network usage, plug-ins,
// application state) to the workspace's remote observer through the
// callback queue.
QB_EXPORT void QBApplicationWorkspaceNotificationCallback(const QBApplicationWorkspace* workspace, KRStringRef name,
                                                          KRDictionaryRef userInfo, uid_t sender);
QB_EXPORT void QBApplicationWorkspacePluginsChangedCallback(const QBApplicationWorkspace* workspace,
                                                            const QBWorkspaceNotice& notice);
QB_EXPORT void QBApplicationStateChangedCallback(const QBApplicationWorkspace* workspace, KRStringRef name,
                                                 KRDictionaryRef userInfo, const QBWorkspaceNotice& notice);
