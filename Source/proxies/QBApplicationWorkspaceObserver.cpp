// The workspace observer's base: its UUID, its declared optional methods and
// the events it answers with a debug log.
#include "Quaybell/proxies/QBApplicationWorkspaceObserver.h"

#include <mutex>

#include "Kelvane/KRNumber.h"
#include "Quaybell/base/QBLogging.h"
#include "base/QBSecureCoding.h"

// Supplies the default behaviour of a workspace observer: it holds an identifying UUID, reports
// which events it answers, and writes a debug line for the events it handles. Senders ask
// respondsTo before delivering; it maps an event to a declaration bit and tests that bit against
// implementedOptionalMethods. The UUID is the only state kept here, read and replaced under one
// process-wide lock, and it is also what encoding writes and decoding restores.
RZ_REGISTER_CLASS(QBApplicationWorkspaceObserver, RZObject);

namespace {

std::mutex& uuidLock() {
  // Allocated once and not deleted, so the mutex still exists if an observer is used while static
  // objects are being destroyed. One lock serves all instances, so hold it only for the pointer
  // copy.
  static auto* lock = new std::mutex;
  return *lock;
}

// The optional events and the bit that declares each.
QBWorkspaceObserverMethods bitOf(QBWorkspaceObserverEvent event) {
  // A result of 0 means that no declaration is needed. An optional event that lacks a case here
  // would fall to the default and be reported as answered by every observer.
  switch (event) {
    case QBWorkspaceObserverEvent::pluginsDidInstall: return QBWorkspaceObserverPluginsDidInstall;
    case QBWorkspaceObserverEvent::pluginsWillUninstall: return QBWorkspaceObserverPluginsWillUninstall;
    case QBWorkspaceObserverEvent::pluginsDidUninstall: return QBWorkspaceObserverPluginsDidUninstall;
    case QBWorkspaceObserverEvent::observeLaunchProhibitedApps: return QBWorkspaceObserverObserveLaunchProhibitedApps;
    case QBWorkspaceObserverEvent::databaseWasRebuilt: return QBWorkspaceObserverDatabaseWasRebuilt;
    case QBWorkspaceObserverEvent::helperPlaceholdersInstalled: return QBWorkspaceObserverHelperPlaceholdersInstalled;
    case QBWorkspaceObserverEvent::helperPlaceholdersUninstalled:
      return QBWorkspaceObserverHelperPlaceholdersUninstalled;
    default: return 0;  // answered by the base
  }
}

// The text must be a string literal, because it is joined to its neighbours at compile time. The
// value fills %@, so it has to be an object; events carrying a bool or two arrays write their own
// log lines.
#define QB_LOG_EVENT(text, value) QB_LOG_DEBUG(_QBInstallLog(), "QBApplicationWorkspaceObserver " text " %@", (value))

}  // namespace

QBApplicationWorkspaceObserver::QBApplicationWorkspaceObserver() : uuid_(kr::adopt(KRUUIDCreate(nullptr))) {}
QBApplicationWorkspaceObserver::~QBApplicationWorkspaceObserver() = default;

kr::Ref<QBApplicationWorkspaceObserver> QBApplicationWorkspaceObserver::make() {
  return kr::Ref<QBApplicationWorkspaceObserver>::adopt(new QBApplicationWorkspaceObserver());
}

// The returned reference is made before the guard unlocks, so the caller's UUID stays valid even
// if setUuid replaces the member straight afterwards.
kr::Ref<KRUUIDRef> QBApplicationWorkspaceObserver::uuid() const {
  std::lock_guard<std::mutex> guard(uuidLock());
  return uuid_;
}

void QBApplicationWorkspaceObserver::setUuid(KRUUIDRef uuid) const {
  std::lock_guard<std::mutex> guard(uuidLock());
  uuid_ = kr::Ref<KRUUIDRef>(uuid);
}

bool QBApplicationWorkspaceObserver::respondsTo(QBWorkspaceObserverEvent event) const {
  const QBWorkspaceObserverMethods bit = bitOf(event);
  // For pluginsDidInstall the answer is true only if its bit is declared; for
  // applicationsDidInstall bitOf gives 0 and the answer is true without looking at the
  // declarations.
  return bit == 0 || (implementedOptionalMethods() & bit);
}

// Needed beside respondsTo, which answers true for fleetwardPolicyDidChange whether or not a
// subclass overrides it. This separate bit tells the two cases apart.
bool QBApplicationWorkspaceObserver::actuallyOverridesYBRObserverMethod() const {
  // The base declares nothing, so it never overrides its own method.
  return implementedOptionalMethods() & QBWorkspaceObserverOverridesFleetwardPolicyDidChange;
}

void QBApplicationWorkspaceObserver::applicationInstallsDidStart(KRArrayRef p) const { QB_LOG_EVENT("applicationInstallsDidStart", p); }
void QBApplicationWorkspaceObserver::applicationInstallsDidChange(KRArrayRef p) const { QB_LOG_EVENT("applicationInstallsDidChange", p); }
void QBApplicationWorkspaceObserver::applicationInstallsDidUpdateIcon(KRArrayRef p) const {
  QB_LOG_EVENT("applicationInstallsDidUpdateIcon", p);
}
void QBApplicationWorkspaceObserver::applicationsDidInstall(KRArrayRef p) const { QB_LOG_EVENT("applicationsDidInstall", p); }
void QBApplicationWorkspaceObserver::applicationsWillInstall(KRArrayRef p) const { QB_LOG_EVENT("applicationsWillInstall", p); }
void QBApplicationWorkspaceObserver::applicationsWillUninstall(KRArrayRef p) const { QB_LOG_EVENT("applicationsWillUninstall", p); }
void QBApplicationWorkspaceObserver::applicationsDidFailToInstall(KRArrayRef p) const {
  QB_LOG_EVENT("applicationsDidFailToInstall", p);
}
void QBApplicationWorkspaceObserver::applicationsDidFailToUninstall(KRArrayRef p) const {
  QB_LOG_EVENT("applicationsDidFailToUninstall", p);
}
void QBApplicationWorkspaceObserver::applicationsDidUninstall(KRArrayRef p) const { QB_LOG_EVENT("applicationsDidUninstall", p); }
// Either array may be null: it is then counted as 0 without calling KRArrayGetCount. The casts to
// int match the %d in the format.
void QBApplicationWorkspaceObserver::applicationInstallsArePrioritized(KRArrayRef prioritized, KRArrayRef paused) const {
  QB_LOG_DEBUG(_QBInstallLog(), "Currently %d prioritized installs: %@",
               int(prioritized ? KRArrayGetCount(prioritized) : 0), prioritized);
  QB_LOG_DEBUG(_QBInstallLog(), "Currently %d paused installs: %@", int(paused ? KRArrayGetCount(paused) : 0), paused);
}
void QBApplicationWorkspaceObserver::applicationInstallsDidPause(KRArrayRef p) const { QB_LOG_EVENT("applicationInstallsDidPause", p); }
void QBApplicationWorkspaceObserver::applicationInstallsDidResume(KRArrayRef p) const { QB_LOG_EVENT("applicationInstallsDidResume", p); }
void QBApplicationWorkspaceObserver::applicationInstallsDidCancel(KRArrayRef p) const { QB_LOG_EVENT("applicationInstallsDidCancel", p); }
void QBApplicationWorkspaceObserver::applicationInstallsDidPrioritize(KRArrayRef p) const {
  QB_LOG_EVENT("applicationInstallsDidPrioritize", p);
}
void QBApplicationWorkspaceObserver::applicationStateDidChange(KRArrayRef p) const { QB_LOG_EVENT("applicationStateDidChange", p); }
void QBApplicationWorkspaceObserver::applicationIconDidChange(KRArrayRef p) const { QB_LOG_EVENT("applicationIconDidChange", p); }
void QBApplicationWorkspaceObserver::networkUsageChanged(bool inUse) const {
  QB_LOG_DEBUG(_QBInstallLog(), "QBApplicationWorkspaceObserver networkUsageChanged to %s", inUse ? "YES" : "NO");
}
void QBApplicationWorkspaceObserver::fleetwardPolicyDidChange(const kr::Object* policy) const {
  QB_LOG_EVENT("fleetwardPolicyDidChange", policy);
}
void QBApplicationWorkspaceObserver::applicationsDidChangePersonas(KRArrayRef p) const {
  QB_LOG_EVENT("applicationsDidChangePersonas", p);
}

// The key must stay the same as the one decodeObserverBase reads. Going through uuid() takes the
// lock, so a concurrent setUuid cannot disturb the read.
void QBApplicationWorkspaceObserver::encodeWithCoder(RZCoder& coder) const {
  coder.encodeObject(rz::object(uuid().get()), KRSTR("uuid"));
}

// Restores the shared part of an observer and reports success. On a coder error the observer's
// UUID is left untouched and the caller has to discard the object.
bool QBApplicationWorkspaceObserver::decodeObserverBase(RZCoder& coder, const QBApplicationWorkspaceObserver& observer) {
  kr::Ref<const kr::Object> uuid = qb_decodeObjectOfClass(coder, RZClass::uuid(), KRSTR("uuid"));
  if (coder.error()) return false;
  // Written without the lock, which holds only while the observer is still private to the decoding
  // call. The cast checks nothing itself; it relies on the class requested from the decoder above.
  observer.uuid_ = kr::Ref<KRUUIDRef>(static_cast<KRUUIDRef>(static_cast<const void*>(uuid.get())));
  return true;
}

// Uses the Decoded constructor because the default one would generate a fresh UUID. When decoding
// fails, the local reference drops the partly built observer and the caller gets null.
kr::Ref<const QBApplicationWorkspaceObserver> QBApplicationWorkspaceObserver::initWithCoder(RZCoder& coder) {
  kr::Ref<QBApplicationWorkspaceObserver> observer =
      kr::Ref<QBApplicationWorkspaceObserver>::adopt(new QBApplicationWorkspaceObserver(Decoded{}));
  if (!decodeObserverBase(coder, *observer)) return nullptr;
  return observer;
}
