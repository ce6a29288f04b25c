// The settings store's base: the shared store, change observers, the
// base answers, and the configuration that carries the listener's endpoint.
#include "settings/QBSettingsStore.h"

#include <unistd.h>

#include "Dispatch/Once.h"
#include "Quaybell/base/QBDefaults.h"
#include "Quaybell/base/QBErrors.h"
#include "Quaybell/base/QBLogging.h"
#include "base/QBAssertions.h"
#include "settings/QBClientSettingsStore.h"
#include "settings/QBServerSettingsStore.h"
#include "settings/QBSettingsSupport.h"

// Gives the process one settings store, tells observers when the settings change, and carries a
// listener's endpoint as a coded object. The shared store is a client or a server subclass, picked
// once; the base answers what a subclass leaves alone, either by refusing with an error or by
// raising. Each observer is a notification registration whose deliveries run on the store's one
// serial queue. That same queue guards the observer set and the tokens, so adding, removing,
// copying the set and destroying the store all pass through a sync on it.
RZ_REGISTER_CLASS(QBSettingsStoreConfiguration, RZObject);
RZ_REGISTER_CLASS(QBSettingsStore, RZObject);
RZ_REGISTER_CLASS(_QBSettingStoreChangeObserver, RZObject);

namespace {

const Log::Handle& log() { return *_QBExtensionsLog(); }

}  // namespace

namespace Quaybell::settings {

kr::Ref<KRStringRef> settingsUpdateNotificationName() {
  // The user is looked up on each call, so the name follows the effective user of that moment; an
  // observer stays with the name it was registered under.
  return __QBDefaultsGetSharedInstance()->settingsUpdateNotificationNameForUserID(::geteuid());
}

}  // namespace Quaybell::settings

// ---- QBSettingsStoreConfiguration ------------------------------------------------------

kr::Ref<QBSettingsStoreConfiguration> QBSettingsStoreConfiguration::initWithEndpoint(
    const RZDWQListenerEndpoint* endpoint) {
  // Without an endpoint there is no configuration at all, so a caller has only the null result to
  // test.
  if (!endpoint) return nullptr;
  return kr::Ref<QBSettingsStoreConfiguration>::adopt(
      new QBSettingsStoreConfiguration(kr::Ref<const RZDWQListenerEndpoint>(endpoint)));
}

kr::Ref<const QBSettingsStoreConfiguration> QBSettingsStoreConfiguration::initWithCoder(RZCoder& coder) {
  const RZDWQListenerEndpoint* endpoint =
      rz::cast<RZDWQListenerEndpoint>(coder.decodeObjectOfClass(RZDWQListenerEndpoint::staticClass(), KRSTR("endpoint")).get());
  return endpoint ? kr::Ref<const QBSettingsStoreConfiguration>(initWithEndpoint(endpoint)) : nullptr;
}

void QBSettingsStoreConfiguration::encodeWithCoder(RZCoder& coder) const {
  // The key must stay equal to the one initWithCoder reads, or decoding finds no endpoint and
  // answers null.
  coder.encodeObject(endpoint_.get(), KRSTR("endpoint"));
}

// ---- QBSettingsStore ----------------------------------------------------------------------

QBSettingsStore* QBSettingsStore::sharedInstance() {
  static dispatch::OnceFlag once;
  static QBSettingsStore* shared = nullptr;
  // Threads that arrive during the first call wait here until shared is set, so none of them
  // returns null or builds a second store.
  dispatch::once(once, [] {
    // A client where a daemon serves this process; otherwise the process
    // owns the database (the daemon itself, or a process without one).
    kr::Ref<QBSettingsStore> store;
    if (__QBDefaultsGetSharedInstance()->hasServer())
      store = _QBClientSettingsStore::init();
    else
      store = _QBServerSettingsStore::init();
    // The static pointer takes over the only reference, so the shared store lives until the
    // process ends and its destructor does not run.
    shared = store.leak();
  });
  return shared;
}

QBSettingsStore::QBSettingsStore()
    : observerQueue_(dispatch::Queue::serial("com.orvane.quaybell._QBSettingsInProcessStore.notification")),
      observerSet_(kr::adopt(KRSetCreateMutable(nullptr, 0, &kKRTypeSetCallBacks))) {}

QBSettingsStore::~QBSettingsStore() {
  // Observers still registered stop with their store.
  observerQueue_.sync([&] {
    KRSetApplyFunction(
        observerSet_.get(),
        [](const void* value, void*) {
          auto* observer = const_cast<_QBSettingStoreChangeObserver*>(
              rz::cast<_QBSettingStoreChangeObserver>(static_cast<const kr::Object*>(value)));
          // The handler shares the slot, so a delivery still queued behind this sync finds it
          // empty and runs nothing, even after the observer is gone.
          observer->slot_->clear();
          observer->notifyToken_.cancel();
        },
        nullptr);
    KRSetRemoveAllValues(observerSet_.get());
  });
}

uint8_t QBSettingsStore::userElectionForExtensionKey(KRStringRef) {
  Quaybell::raiseAssertionFailure("-[QBSettingsStore userElectionForExtensionKey:]", "QBSettingsStore.cpp",
                                  "abstract method called");
}

// A store that does not override the two setters is read-only: they change nothing, return false
// and report kQBPermissionErr if the caller passed an error.
bool QBSettingsStore::setUserElection(uint8_t, KRStringRef, kr::Ref<const RZError>* error) {
  if (error) *error = QB_SETTINGS_ERROR(kQBPermissionErr);
  return false;
}

bool QBSettingsStore::resetUserElectionsWithError(kr::Ref<const RZError>* error) {
  if (error) *error = QB_SETTINGS_ERROR(kQBPermissionErr);
  return false;
}

kr::Ref<const QBSettingsStoreConfiguration> QBSettingsStore::settingsStoreConfigurationForProcessWithAuditToken(
    const audit_token_t*) {
  Quaybell::raiseAssertionFailure("-[QBSettingsStore settingsStoreConfigurationForProcessWithAuditToken:]",
                                  "QBSettingsStore.cpp", "abstract method called");
}

kr::Ref<const RZObject> QBSettingsStore::addChangeObserver(std::function<void()> block) {
  kr::Ref<_QBSettingStoreChangeObserver> observer =
      kr::Ref<_QBSettingStoreChangeObserver>::adopt(new _QBSettingStoreChangeObserver(std::move(block)));
  kr::Ref<KRStringRef> name = Quaybell::settings::settingsUpdateNotificationName();
  std::shared_ptr<_QBSettingStoreChangeObserver::Slot> slot = observer->slot_;
  // Deliveries run on this serial queue, so registering inside the sync holds the first one back
  // until the token is stored and the observer is in the set.
  observerQueue_.sync([&] {
    // The handler captures the slot and not the observer: the observer owns the token, and a
    // handler owning the observer would close a cycle.
    observer->notifyToken_ =
        Quaybell::notifyd::NotifyToken::RegisterDispatch(name.get(), observerQueue_, [slot, name] {
          // Skips the log line for an observer already removed. run looks at the block again under
          // the lock, so a clear between the two calls still stops it.
          if (slot->empty()) return;
          QB_LOG_DEBUG(log(), "NotifyToken::Received(%{public}@)", name);
          slot->run();
        });
    KRSetAddValue(observerSet_.get(), observer.get());
  });
  return kr::Ref<const RZObject>(observer.get());
}

void QBSettingsStore::removeChangeObserver(const RZObject* object) {
  const _QBSettingStoreChangeObserver* observer = rz::cast<_QBSettingStoreChangeObserver>(object);
  // The cast gives null for a null object as well as for a wrong class, so both raise; null is
  // described as "Unexpected class (null)".
  if (!observer) {
    char description[256];
    std::snprintf(description, sizeof description, "Unexpected class %s",
                  object ? std::string(kr::utf8(object->rzClass()->nameString())).c_str() : "(null)");
    Quaybell::raiseAssertionFailure("-[QBSettingsStore removeChangeObserver:]", "QBSettingsStore.cpp", description);
  }
  auto* changed = const_cast<_QBSettingStoreChangeObserver*>(observer);
  // The set may hold the last other reference, so this one keeps the observer alive until the end
  // of the call.
  kr::Ref<const RZObject> keep(observer);
  changed->slot_->clear();
  observerQueue_.sync([&] {
    changed->notifyToken_.cancel();
    KRSetRemoveValue(observerSet_.get(), changed);
  });
}

kr::Ref<KRSetRef> QBSettingsStore::observerSet() const {
  // A snapshot: observers added or removed afterwards do not show in it.
  return observerQueue_.sync([&] { return kr::adopt(KRSetCreateCopy(nullptr, observerSet_.get())); });
}
