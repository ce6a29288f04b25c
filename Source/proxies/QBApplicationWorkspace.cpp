// The workspace's infrastructure: its shared instance and callback queue,
// the process's remote observer, adding and removing observers with the
// per-name subscriber counts of the distributed notifications they need,
// and the system mode, knowledge identifier and restriction identifiers.
#include "Quaybell/proxies/QBApplicationWorkspace.h"

#include <dlfcn.h>

#include <map>
#include <mutex>
#include <string>

#include "Notify/NotifyPayload.h"
#include "Quaybell/base/QBDefaults.h"
#include "Quaybell/base/QBLogging.h"
#include "Quaybell/database/QBContext.h"
#include "Quaybell/database/QBDBHeader.h"
#include "Quaybell/proxies/QBApplicationWorkspaceObserver.h"
#include "Quaybell/proxies/QBApplicationWorkspaceRemoteObserver.h"
#include "Quaybell/proxies/QBPlugInQueryWithQueryDictionary.h"
#include "Quaybell/security/QBApplicationRestrictionsManager.h"
#include "Quaybell/security/QBYBRSupport.h"
#include "base/QBTrustedLibrary.h"
#include "proxies/QBWorkspaceSystemMode.h"
#include "proxies/QBBodies.h"

// Ties workspace observers to the distributed notifications they need. Adding an observer raises a
// count for each notification name its declared events call for; the first subscriber to a name
// registers a payload observer and the last one to leave removes it. Deliveries arrive on a
// private serial queue and go to QBApplicationWorkspaceNotificationCallback, while the observers
// themselves are handed to the remote observer. The counts are process-wide and not kept per
// observer, so each add must be matched by one remove. The remaining methods answer queries from
// the restrictions manager, a request or a database context.
RZ_REGISTER_CLASS(QBApplicationWorkspace, RZObject);

namespace {

// The plug-in query dictionaries' restriction gate asks the workspace for
// the system mode.
void installSystemModeSource() {
  Quaybell::Proxies::setSystemModeSource([] { return QBApplicationWorkspace::defaultWorkspace()->systemMode(); });
}

}  // namespace

namespace {

// The distributed notifications an observer may need, each with the event
// that makes it need the name, in the order they are tested.
struct NotificationRow {
  QBWorkspaceObserverEvent event;
  const char* name;
};
// Each name here also needs a row in kNames of the notification code, or its deliveries would
// decode to no kind and be dropped. An observer that answers several events is subscribed once for
// each matching row.
constexpr NotificationRow kNotificationRows[] = {
    {QBWorkspaceObserverEvent::applicationInstallsDidCancel, "com.qbinstallprogress.appcontrols.cancel"},
    {QBWorkspaceObserverEvent::applicationInstallsDidPause, "com.qbinstallprogress.appcontrols.pause"},
    {QBWorkspaceObserverEvent::applicationInstallsDidPrioritize, "com.qbinstallprogress.appcontrols.prioritize"},
    {QBWorkspaceObserverEvent::applicationInstallsDidResume, "com.qbinstallprogress.appcontrols.resume"},
    {QBWorkspaceObserverEvent::networkUsageChanged, "com.qbinstallprogress.networkusagechanged"},
    {QBWorkspaceObserverEvent::pluginsDidInstall, "com.orvane.Quaybell.pluginsregistered"},
    {QBWorkspaceObserverEvent::pluginsDidUninstall, "com.orvane.Quaybell.pluginsunregistered"},
    {QBWorkspaceObserverEvent::pluginsWillUninstall, "com.orvane.Quaybell.pluginswillberemoved"},
    {QBWorkspaceObserverEvent::applicationStateDidChange, "com.orvane.Quaybell.applicationStateChanged"},
};

// Whether the object answers the event: only workspace observers answer
// events, by what they declare.
bool answers(const RZObject* object, QBWorkspaceObserverEvent event) {
  const auto* observer = rz::cast<QBApplicationWorkspaceObserver>(object);
  return observer && observer->respondsTo(event);
}

// The monitor of the workspace object: every instance stands for the shared
// one, so there is one.
std::recursive_mutex& workspaceMonitor() {
  // Recursive, so a thread already inside add or remove can enter again without deadlock. It is
  // never deleted, so it stays usable during static destruction at exit.
  static auto* monitor = new std::recursive_mutex;
  return *monitor;
}

// The subscriber counts, each with the payload observer of its name while
// the count is above 0.
struct Subscription {
  uint32_t count = 0;
  // -1 means no live registration. That goes with a count of 0, but also with a higher count when
  // registering failed.
  int observer = -1;
};
struct Subscriptions {
  std::mutex lock;  // guards byName; registering and removing the notification observer run under it
  std::map<std::string, Subscription> byName;
};
Subscriptions& subscriptions() {
  static auto* state = new Subscriptions;
  return *state;
}

// The queue on which the notify layer hands over deliveries; the callback
// only hops from there to the callback queue.
const dispatch::Queue& deliveryQueue() {
  static const auto* queue = new dispatch::Queue(dispatch::Queue::serial("com.orvane.quaybell.workspacenotifications"));
  return *queue;
}

// Called with the subscriptions lock held. Returns the token that later removes the observer, or
// -1 when registration failed.
int startObserving(const std::string& name) {
  int observer = -1;
  const uint32_t status = notify_add_payload_observer(
      name.c_str(), deliveryQueue(),
      [](const notify_payload_t& payload) {
        kr::Ref<KRStringRef> delivered = kr::makeString(payload.name);
        QBApplicationWorkspaceNotificationCallback(QBApplicationWorkspace::defaultWorkspace(), delivered.get(),
                                                   payload.userInfo, payload.sender);
      },
      &observer);
  if (status != NOTIFY_STATUS_OK)
    QB_LOG_ERROR(_QBInstallLog(), "could not register for distributed notification %{public}s: status %u",
                 name.c_str(), status);
  return status == NOTIFY_STATUS_OK ? observer : -1;
}

// The device-management library, loaded once with immediate binding.
bool deviceManagementLoaded() {
  // A failed load is remembered too: the static handle stays null and no later call tries again.
  static void* const handle = Quaybell::openTrustedLibraryLogged(
      "/System/Library/PrivateFrameworks/Fleetward.framework/Fleetward", RTLD_NOW | RTLD_LOCAL);
  return handle != nullptr;
}

bool wantsPolicyChanges(const RZObject* object) {
  if (const auto* observer = rz::cast<QBApplicationWorkspaceObserver>(object))
    return observer->actuallyOverridesYBRObserverMethod();
  return false;  // no other object answers fleetwardPolicyDidChange
}

}  // namespace

QBApplicationWorkspace* QBApplicationWorkspace::defaultWorkspace() {
  // Never released: the shared workspace is also the observer object of the
  // process's distributed-notification subscriptions.
  static QBApplicationWorkspace* const shared = new QBApplicationWorkspace();
  return shared;
}

const dispatch::Queue& QBApplicationWorkspace::callbackQueue() {
  // Serial, so blocks put on it run one at a time and in the order they were queued.
  static const dispatch::Queue* const queue =
      new dispatch::Queue(dispatch::Queue::serial("com.orvane.quaybell.clientcallbacks"));
  return *queue;
}

QBApplicationWorkspaceRemoteObserver* QBApplicationWorkspace::_remoteObserver() {
  // The reference given up by leak() is never released, so the pointer stays valid for the life of
  // the process.
  static QBApplicationWorkspaceRemoteObserver* const remote = QBApplicationWorkspaceRemoteObserver::make().leak();
  return remote;
}

// ---- Subscriber counts ------------------------------------------------------------------------------

void mutateSubscriberCountForNotificationName(KRStringRef name, const std::function<uint32_t(uint32_t)>& mutation) {
  if (!name || !mutation) return;
  const std::string key(kr::utf8(name));
  Subscriptions& state = subscriptions();
  // Held across the mutation and any registering, so the count and the registration change
  // together. The mutex is not recursive: a mutation that calls back into the functions that take
  // this lock would deadlock.
  std::lock_guard<std::mutex> guard(state.lock);
  Subscription& entry = state.byName[key];
  const uint32_t before = entry.count;
  const uint32_t after = mutation(before);
  // Only crossing zero touches the registration. Counts going 0, 1, 2, 1, 0 register at the first
  // step, do nothing at the two middle ones, and unregister at the last.
  if (before != after) {
    if (before == 0) {
      QB_LOG_DEFAULT(_QBInstallLog(), "registering for distributed notification %@ in this process", name);
      entry.observer = startObserving(key);
    } else if (after == 0) {
      QB_LOG_DEFAULT(_QBInstallLog(), "unregistering for distributed notification %@ in this process", name);
      // A failed registration left -1 here, and then there is nothing to remove.
      if (entry.observer >= 0) (void)notify_remove_payload_observer(entry.observer);
      entry.observer = -1;
    }
  }
  // Stored even when registration failed, so that the matching unsubscribe still balances.
  entry.count = after;
}

void subscribeToQBAWDistributedNotification(KRStringRef name) {
  mutateSubscriberCountForNotificationName(name, [](uint32_t count) { return count + 1; });
}

void unsubscribeFromQBAWDistributedNotification(KRStringRef name) {
  mutateSubscriberCountForNotificationName(name, [name](uint32_t count) -> uint32_t {
    // At 0 the count stays 0. Before and after are then equal, so the extra call logs a fault and
    // leaves the registration alone.
    if (count > 0) return count - 1;
    QB_LOG_FAULT(_QBDefaultLog(),
                 "Subscriber count negative overflow for %@. Some caller may have over-unsubscribed its QBAW "
                 "observer, or neglected to add it in the first place.",
                 name);
    return 0;
  });
}

void performWithQBAWDistributedNotificationNameBasedOnObserverConformance(
    const RZObject* observer, const std::function<void(KRStringRef name)>& action) {
  // Subscribing and unsubscribing both walk these rows, so an observer must answer the same events
  // when it is removed as when it was added, or the counts no longer match.
  for (const NotificationRow& row : kNotificationRows)
    if (answers(observer, row.event)) action(kr::constantString(row.name));
}

uint32_t Quaybell::Proxies::subscriberCountForNotificationName(KRStringRef name) {
  if (!name) return 0;
  Subscriptions& state = subscriptions();
  std::lock_guard<std::mutex> guard(state.lock);
  // Uses find rather than the subscript operator, so asking about an unknown name does not create
  // an entry for it.
  auto found = state.byName.find(std::string(kr::utf8(name)));
  return found == state.byName.end() ? 0 : found->second.count;
}

bool Quaybell::Proxies::isSubscribedToNotificationName(KRStringRef name) {
  if (!name) return false;
  Subscriptions& state = subscriptions();
  std::lock_guard<std::mutex> guard(state.lock);
  auto found = state.byName.find(std::string(kr::utf8(name)));
  // Tests the token, not the count: with one subscriber whose registration failed, the count query
  // gives 1 and this gives false.
  return found != state.byName.end() && found->second.observer >= 0;
}

// ---- Observers ----------------------------------------------------------------------------------------

void QBApplicationWorkspace::addObserver(const RZObject* observer) const {
  if (!observer) return;
  QB_LOG_INFO(_QBDefaultLog(), "QBApplicationWorkspace: adding observer %s @ %p", observer->rzClass()->name(),
              static_cast<const void*>(observer));
  performWithQBAWDistributedNotificationNameBasedOnObserverConformance(observer, &subscribeToQBAWDistributedNotification);

  if (deviceManagementLoaded() && wantsPolicyChanges(observer)) {
    // Once per process; the registration is never removed.
    static std::once_flag once;
    std::call_once(once, [] {
      // The handler captures no observer. It looks up the shared remote observer when a change
      // arrives, so it does not depend on the life of the observer that caused the registration.
      if (Quaybell::YBRSupport::NotificationCenter* center = _QBGetYBRNotificationCenter())
        (void)center->addObserver([](KRArrayRef proxies, KRSetRef) {
          QBApplicationWorkspace::_remoteObserver()->fleetwardPolicyDidChange(proxies);
        });
    });
  }

  if (QBApplicationWorkspaceRemoteObserver* remote = remoteObserver()) {
    // Covers both calls, so a removal on another thread cannot come between them.
    std::lock_guard<std::recursive_mutex> guard(workspaceMonitor());
    remote->setObservingqbd(true);
    remote->addLocalObserver(observer);
  }
}

void QBApplicationWorkspace::removeObserver(const RZObject* observer) const {
  if (!observer) return;
  QB_LOG_INFO(_QBDefaultLog(), "QBApplicationWorkspace: removing observer %s @ %p", observer->rzClass()->name(),
              static_cast<const void*>(observer));
  std::lock_guard<std::recursive_mutex> guard(workspaceMonitor());
  // The observer leaves the remote observer before its counts drop, the reverse of the order in
  // addObserver. The counts drop whether or not it was ever added.
  if (QBApplicationWorkspaceRemoteObserver* remote = remoteObserver()) remote->removeLocalObserver(observer);
  performWithQBAWDistributedNotificationNameBasedOnObserverConformance(observer,
                                                                       &unsubscribeFromQBAWDistributedNotification);
}

// ---- Infrastructure queries ---------------------------------------------------------------------------

kr::Ref<KRStringRef> QBApplicationWorkspace::systemMode() const {
  // The server process reads the mode from its own restrictions manager; other processes have to
  // request it.
  if (_QBDefaults::sharedInstance()->isServer()) {
    QBApplicationRestrictionsManager* manager = QBApplicationRestrictionsManager::sharedInstance();
    return manager ? manager->systemMode() : nullptr;
  }
  kr::Ref<const RZError> error;
  kr::Ref<KRStringRef> mode = Quaybell::Proxies::requestSystemMode(&error);
  // An error wins over any mode returned with it, so callers see either a mode obtained without
  // error or null.
  if (error) {
    QB_LOG_ERROR(_QBDefaultLog(), "Failed to get system mode with error: %@", error.get());
    return nullptr;
  }
  return mode;
}

void QBApplicationWorkspace::getKnowledgeUUID(kr::Ref<KRUUIDRef>* outUUID,
                                              kr::Ref<KRNumberRef>* outSequenceNumber) const {
  if (!outUUID && !outSequenceNumber) return;
  kr::Ref<KRUUIDRef> uuid;
  kr::Ref<KRNumberRef> sequence;
  QBContext context;
  // Zero means success, and only then is there a context to read and destroy.
  if (_QBContextInit(&context) == 0) {
    uuid = kr::adopt(_QBDatabaseCopyCacheGUID(context.db.get()));
    const uint64_t number = _QBDatabaseGetSequenceNumber(context.db.get());
    // A sequence number of 0 is reported as null, not as a number object holding 0.
    if (number != 0) sequence = kr::adopt(_KRNumberCreateWithUInt64(nullptr, number));
    _QBContextDestroy(&context);
  }
  // Written even when the context could not be opened, so the caller's old values are replaced by
  // null and not left in place.
  if (outUUID) *outUUID = std::move(uuid);
  if (outSequenceNumber) *outSequenceNumber = std::move(sequence);
}

kr::Ref<KRSetRef> QBApplicationWorkspace::activeRuleforgeRestrictionUUIDs() {
  return QBApplicationRestrictionsManager::activeRestrictionIdentifiers();
}

void Quaybell::Installation::installApplicationWorkspace() {
  ::installSystemModeSource();
}
