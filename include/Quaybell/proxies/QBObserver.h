// QBObserver.h — tells a client object that the database it reads has
// changed: once started, every change of the default service domain's
// database sends the delegate observerDidObserveDatabaseChange with the
// changed database as the thread's current context while it runs, on the
// observer's operation queue when it has one, else on the thread that
// reports the change.
//
// What it guarantees:
// - The delegate is held weakly, by the observer and by the registration; a
//   change in flight keeps neither alive, and once the observer or its
//   delegate is gone changes are dropped.
// - The delegate and queue are read once, at startObserving.
// - Misuse (starting twice, stopping without starting, changing the delegate
//   or queue while observing) is a programming error; the setter still sets.
// - Stopping, or deallocating an observing observer, removes the
//   registration; an observer can be started again.
// - One process-wide recursive lock guards every observer's state.
#pragma once

#include <mutex>

#include "Kelvane/KRString.h"
#include "Ostrabase/RZOperationQueue.h"
#include "Ostrabase/RZWeak.h"
#include "Quaybell/base/QBBase.h"

class QBObserver;
class _QBChangeObserver;

// The delegate's optional method, declared through respondsToDatabaseChanges.
class QB_EXPORT QBObserverDelegate : public RZObject {
  RZ_DECLARE_CLASS(QBObserverDelegate);

  // Whether the delegate implements observerDidObserveDatabaseChange (the
  // base: NO, and the message does nothing).
  virtual bool respondsToDatabaseChanges() const { return false; }
  virtual void observerDidObserveDatabaseChange(const QBObserver& observer) const;

 protected:
  QBObserverDelegate() = default;
};

class QB_EXPORT QBObserver final : public RZObject {
  RZ_DECLARE_CLASS(QBObserver);

  static kr::Ref<QBObserver> make();

  kr::Ref<const QBObserverDelegate> delegate() const;
  void setDelegate(const QBObserverDelegate* delegate) const;
  kr::Ref<const RZOperationQueue> queue() const;
  void setQueue(const RZOperationQueue* queue) const;
  kr::Ref<KRStringRef> name() const;
  void setName(KRStringRef name) const;
  bool isObserving() const;

  void startObserving() const;
  void stopObserving() const;

  // "<%@ %p>".
  KRStringRef copyDescription() const override;
  // "<%@ %p> \"%@\"" with the name; the description without one.
  KRStringRef copyDebugDescription() const override;

  // The lock of every observer (recursive).
  static std::recursive_mutex& observersLock();

 private:
  QBObserver() = default;
  ~QBObserver() override;
  void _configureCallbacks() const;
  void _tearDownCallbacks() const;

  mutable RZWeak<const QBObserverDelegate> delegate_;
  mutable kr::Ref<const RZOperationQueue> queue_;
  mutable kr::Ref<_QBChangeObserver> changeObserver_;
  mutable bool observing_ = false;
  mutable std::mutex nameLock_;  // guards name_; nothing nests inside
  mutable kr::Ref<KRStringRef> name_;
};
