// QBApplicationWorkspace.h — the façade of the older object interface: one
// shared object through which a client asks about installed applications and
// plug-ins, opens URLs and applications, changes default applications and
// watches install, uninstall, plug-in and application-state events.
//
// What it guarantees:
// - The workspace holds no state: any instance behaves like the shared one.
//   Its operations are spread over stateless mixins (the headers
//   QBApplicationWorkspace+<Name>.h), from which it derives.
// - defaultWorkspace(), callbackQueue(), the remote observer and the
//   subscriber counts are made once, on first use, thread-safely, and live
//   until the process ends.
// - The callback queue is serial: the observer events queued on it run one at
//   a time, in submission order.
// - Observers: addObserver holds the observer weakly (an observer released
//   without removeObserver stops receiving events) and subscribes, once per
//   name and process, to the distributed notifications whose events it
//   answers (its declared methods, QBApplicationWorkspaceObserver.h); a
//   name's subscription lasts exactly while its count is above 0. Adding an
//   observer twice raises its counts twice; removing one never added logs a
//   fault per name and leaves the counts at 0.
// - Distributed notifications act only when their poster is this user or
//   root (QBApplicationWorkspaceRemoteObserver.h).
#pragma once

#include <cstdint>
#include <functional>

#include "Dispatch/Queue.h"
#include "Kelvane/KRNumber.h"
#include "Kelvane/KRSet.h"
#include "Kelvane/KRString.h"
#include "Kelvane/KRUUID.h"
#include "Ostrabase/RZClass.h"
#include "Ostrabase/RZObject.h"
#include "Quaybell/base/QBBase.h"
#include "Quaybell/proxies/QBApplicationWorkspace+DefaultApps.h"
#include "Quaybell/proxies/QBApplicationWorkspace+DeprecatedEnumeration.h"
#include "Quaybell/proxies/QBApplicationWorkspace+DeprecatedURLQueries.h"
#include "Quaybell/proxies/QBApplicationWorkspace+Maintenance.h"
#include "Quaybell/proxies/QBApplicationWorkspace+Open.h"
#include "Quaybell/proxies/QBApplicationWorkspace+Queries.h"
#include "Quaybell/proxies/QBApplicationWorkspace+Registration.h"
#include "Quaybell/proxies/QBApplicationWorkspace+URLQueries.h"

class QBApplicationWorkspaceRemoteObserver;

// RZObject stays the first base, so the workspace and its object pointer
// are one address; the mixins are empty.
class QB_EXPORT QBApplicationWorkspace : public RZObject,
                                         public QBApplicationWorkspaceQueries,
                                         public QBApplicationWorkspaceURLQueries,
                                         public QBApplicationWorkspaceDeprecatedURLQueries,
                                         public QBApplicationWorkspaceDeprecatedEnumeration,
                                         public QBApplicationWorkspaceOpen,
                                         public QBApplicationWorkspaceDefaultApps,
                                         public QBApplicationWorkspaceRegistration,
                                         public QBApplicationWorkspaceMaintenance {
  RZ_DECLARE_CLASS(QBApplicationWorkspace);

  // The shared workspace (never null; lives for the process).
  static QBApplicationWorkspace* defaultWorkspace();
  // The serial queue "com.orvane.quaybell.clientcallbacks" on which queued
  // observer events run.
  static const dispatch::Queue& callbackQueue();
  // The process's remote observer, the fan-out point of every event.
  static QBApplicationWorkspaceRemoteObserver* _remoteObserver();
  QBApplicationWorkspaceRemoteObserver* remoteObserver() const { return _remoteObserver(); }

  // Starts or stops delivering events to the observer (any object; only a
  // QBApplicationWorkspaceObserver answers events). Null is ignored.
  void addObserver(const RZObject* observer) const;
  void removeObserver(const RZObject* observer) const;

  // The current system mode, or null (a failed request of a client is
  // logged).
  kr::Ref<KRStringRef> systemMode() const;
  // Through each pointer that is not null: the database's lineage
  // identifier and its change sequence number (null for 0); both null when
  // no database context can be opened.
  void getKnowledgeUUID(kr::Ref<KRUUIDRef>* outUUID, kr::Ref<KRNumberRef>* outSequenceNumber) const;
  // The active managed-configuration restriction identifiers (empty here).
  static kr::Ref<KRSetRef> activeRuleforgeRestrictionUUIDs();

  QBApplicationWorkspace() noexcept = default;
  ~QBApplicationWorkspace() override = default;
};

// ---- The per-name subscriber counts of the distributed notifications ----

// Changes the name's count to mutation(count) under the counts' lock;
// the 0→1 change subscribes this process to the name, the →0 change ends the
// subscription.
QB_EXPORT void mutateSubscriberCountForNotificationName(KRStringRef name,
                                                        const std::function<uint32_t(uint32_t)>& mutation);
QB_EXPORT void subscribeToQBAWDistributedNotification(KRStringRef name);
// Count − 1; at 0 it stays 0 and a fault is logged.
QB_EXPORT void unsubscribeFromQBAWDistributedNotification(KRStringRef name);
// Calls action with each distributed-notification name whose event the
// observer answers, in the fixed order of the names.
QB_EXPORT void performWithQBAWDistributedNotificationNameBasedOnObserverConformance(
    const RZObject* observer, const std::function<void(KRStringRef name)>& action);

namespace Quaybell::Proxies {
// The current count of the name (0 without an entry), and whether this
// process observes the name now.
QB_EXPORT uint32_t subscriberCountForNotificationName(KRStringRef name);
QB_EXPORT bool isSubscribedToNotificationName(KRStringRef name);
}  // namespace Quaybell::Proxies
