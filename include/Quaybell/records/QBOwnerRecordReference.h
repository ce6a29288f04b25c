// QBOwnerRecordReference.h — the weak reference that a record made by its
// owner keeps to that owner (a claim's claiming bundle, a service's declaring
// bundle): it never keeps the owner alive, copies of the record carry it and
// archives do not.
//
// What it guarantees: set and loaded under the records' property lock, so a
// record shared between threads reads a whole reference or none; loading
// answers null once the owner is gone; isSet tells whether an owner was ever
// given, whether or not it still lives.
#pragma once

#include <mutex>

#include "Ostrabase/RZWeak.h"
#include "Quaybell/records/QBRecord.h"

namespace Quaybell::Record {

class OwnerRecordReference {
 public:
  kr::Ref<QBRecord> load() const {
    std::lock_guard<dispatch::RecursiveLock> guard(propertyLock());
    return owner_.load();
  }
  // The owner as a record of class T, or null (gone, or of another class).
  template <class T>
  kr::Ref<T> loadAs() const {
    kr::Ref<QBRecord> owner = load();
    const T* typed = rz::cast<T>(owner.get());
    return kr::Ref<T>(const_cast<T*>(typed));
  }
  bool isSet() const {
    std::lock_guard<dispatch::RecursiveLock> guard(propertyLock());
    return !owner_.isEmpty();
  }
  void set(const QBRecord* owner) {
    std::lock_guard<dispatch::RecursiveLock> guard(propertyLock());
    owner_ = RZWeak<QBRecord>(const_cast<QBRecord*>(owner));
  }
  void copyTo(OwnerRecordReference& other) const {
    std::lock_guard<dispatch::RecursiveLock> guard(propertyLock());
    other.owner_ = owner_;
  }

 private:
  RZWeak<QBRecord> owner_;
};

}  // namespace Quaybell::Record
