// The database change observer over the database layer's change-observer
// registration.
#include "Quaybell/proxies/QBObserver.h"

#include "Log/Log.h"
#include "Quaybell/base/QBLogging.h"
#include "Quaybell/database/QBDatabaseContext.h"
#include "base/QBAssertions.h"
#include "database/QBDatabase.h"
#include "database/QBDatabaseContext.h"
#include "database/QBMapDBDomain.h"

// Turns the database layer's change callbacks into one message to a weakly held delegate.
// startObserving registers a callback; when it fires, the message is sent directly, or from an
// operation if a queue is set, with the changed database as the current context while it runs.
// stopObserving and the destructor remove the registration. Delegate and queue must be set before
// startObserving, because the callback captures both at that moment. One lock shared by the
// observers of the process guards delegate, queue and observing state, while the name has a lock
// of its own.
RZ_REGISTER_CLASS(QBObserverDelegate, RZObject);
RZ_REGISTER_CLASS(QBObserver, RZObject);

namespace {

const Log::Handle& observerLog() {
  return Log::Handle::get("com.orvane.quaybell", "observer");
}

void misuse(const char* function, const char* description) {
  Quaybell::raiseAssertionFailure(function, "QBObserver", description);
}

}  // namespace

void QBObserverDelegate::observerDidObserveDatabaseChange(const QBObserver&) const {}

// The lock is recursive because setup calls into the delegate while holding it, and a delegate
// that read an observer property there would otherwise deadlock. It is not deleted, so it stays
// usable during static destruction.
std::recursive_mutex& QBObserver::observersLock() {
  static auto* lock = new std::recursive_mutex;
  return *lock;
}

kr::Ref<QBObserver> QBObserver::make() { return kr::Ref<QBObserver>::adopt(new QBObserver()); }

QBObserver::~QBObserver() { _tearDownCallbacks(); }

kr::Ref<const QBObserverDelegate> QBObserver::delegate() const {
  std::lock_guard<std::recursive_mutex> guard(observersLock());
  return delegate_.load();
}

void QBObserver::setDelegate(const QBObserverDelegate* delegate) const {
  std::lock_guard<std::recursive_mutex> guard(observersLock());
  if (observing_) misuse("-[QBObserver setDelegate:]", "Attempting to set an observer's delegate while it is already observing.");
  delegate_ = RZWeak<const QBObserverDelegate>(delegate);
}

kr::Ref<const RZOperationQueue> QBObserver::queue() const {
  std::lock_guard<std::recursive_mutex> guard(observersLock());
  return queue_;
}

void QBObserver::setQueue(const RZOperationQueue* queue) const {
  std::lock_guard<std::recursive_mutex> guard(observersLock());
  if (observing_) misuse("-[QBObserver setQueue:]", "Attempting to set an observer's queue while it is already observing.");
  queue_ = kr::Ref<const RZOperationQueue>(queue);
}

kr::Ref<KRStringRef> QBObserver::name() const {
  std::lock_guard<std::mutex> guard(nameLock_);
  return name_;
}

// Copies the string before locking, so a mutable string changed later by the caller does not alter
// the name and the lock covers just the assignment. A null name clears it.
void QBObserver::setName(KRStringRef name) const {
  kr::Ref<KRStringRef> copy = name ? kr::adopt(KRStringCreateCopy(nullptr, name)) : nullptr;
  std::lock_guard<std::mutex> guard(nameLock_);
  name_ = copy;
}

bool QBObserver::isObserving() const {
  std::lock_guard<std::recursive_mutex> guard(observersLock());
  return observing_;
}

void QBObserver::startObserving() const {
  std::lock_guard<std::recursive_mutex> guard(observersLock());
  if (observing_) misuse("-[QBObserver startObserving]", "Already invoked -startObserving on this observer.");
  _configureCallbacks();
  // Set even when _configureCallbacks logged a problem and registered nothing, so a matching
  // stopObserving is still accepted and simply finds nothing to remove.
  observing_ = true;
}

void QBObserver::stopObserving() const {
  std::lock_guard<std::recursive_mutex> guard(observersLock());
  if (!observing_)
    misuse("-[QBObserver stopObserving]", "Invoked -stopObserving on this observer without first invoking -startObserving.");
  _tearDownCallbacks();
  observing_ = false;
}

namespace {

// The delegate's message with the changed database as the thread's context.
void deliver(const RZWeak<const QBObserver>& weakObserver, const RZWeak<const QBObserverDelegate>& weakDelegate,
             QBContext* context) {
  // Either object may be gone by the time a queued operation runs. The strong references taken
  // here keep both alive until the message returns.
  kr::Ref<const QBObserver> observer = weakObserver.load();
  kr::Ref<const QBObserverDelegate> delegate = weakDelegate.load();
  if (!observer || !delegate) return;
  _QBDatabaseContextAccessContextUsingBlock(context, [&] { delegate->observerDidObserveDatabaseChange(*observer); });
}

}  // namespace

void QBObserver::_configureCallbacks() const {
  kr::Ref<const QBObserverDelegate> delegate = delegate_.load();
  kr::Ref<const RZOperationQueue> queue = queue_;
  RZWeak<const QBObserver> weakSelf(this);
  const _QBDServiceDomain* domain = _QBDServiceDomain::defaultServiceDomain();
  Quaybell::Database::Context scoped(_QBDatabaseContextGetCurrentContext());
  Quaybell::Database::Context opened;
  // Reuses the thread's current context if there is one; otherwise a context is opened for the
  // length of this call.
  QBContext* context = scoped.current() ? scoped.current() : opened._get(domain, 0);
  if (!context) {
    QB_LOG_ERROR(observerLog(), "Failed to start observing database changes: %@", opened.error());
    return;
  }
  if (!delegate || !delegate->respondsToDatabaseChanges()) {
    QB_LOG_DEBUG(observerLog(),
                 "Delegate %@ does not respond to -observerDidObserveDatabaseChange:, will not notify it of anything.",
                 delegate.get());
    return;
  }
  // The callback holds observer and delegate weakly. A strong capture of the observer would keep
  // its destructor, which removes the registration, from running.
  RZWeak<const QBObserverDelegate> weakDelegate(delegate);
  _QBChangeObserver* token = _QBContextAddChangeObserver(
      context, domain, [weakSelf, weakDelegate, queue](QBContext* changed) {
        if (!queue) {
          deliver(weakSelf, weakDelegate, changed);
          return;
        }
        // The operation may run after the callback has returned, so it keeps a reference to the
        // database instead of the context pointer and builds its own context around it.
        kr::Ref<_QBDatabase> database = changed ? changed->db : nullptr;
        queue->addOperationWithBlock([weakSelf, weakDelegate, database] {
          QBContext held;
          held.db = database;
          deliver(weakSelf, weakDelegate, &held);
        });
      });
  changeObserver_ = kr::Ref<_QBChangeObserver>(token);
}

void QBObserver::_tearDownCallbacks() const {
  // Makes a second call do nothing, as when the destructor follows stopObserving.
  if (!changeObserver_) return;
  _QBContextRemoveChangeObserver(changeObserver_.get());
  changeObserver_ = nullptr;
}

KRStringRef QBObserver::copyDescription() const {
  return KRStringCreateWithFormat(nullptr, nullptr, KRSTR("<%@ %p>"), rzClass()->nameString(),
                                  static_cast<const void*>(this));
}

KRStringRef QBObserver::copyDebugDescription() const {
  kr::Ref<KRStringRef> label = name();
  if (!label) return copyDescription();
  return KRStringCreateWithFormat(nullptr, nullptr, KRSTR("<%@ %p> \"%@\""), rzClass()->nameString(),
                                  static_cast<const void*>(this), label.get());
}
