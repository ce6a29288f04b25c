// The enumeration of application identities over an application
// enumeration.
#include "Quaybell/records/QBApplicationIdentityEnumerator.h"

#include "Ostrabase/RZWeak.h"
#include "Quaybell/records/QBApplicationRecord.h"
#include "records/QBRecordContext.h"

// Walks application records and hands out their identities one at a time, flattening the identity
// array of each record into one sequence. The factory opens the context captured by the
// constructor and builds the record enumeration on it. Errors of that enumeration are forwarded to
// this enumerator's own handler.
RZ_REGISTER_CLASS(QBApplicationIdentityEnumerator, QBEnumerator);

QBApplicationIdentityEnumerator::QBApplicationIdentityEnumerator()
    : context_(std::make_unique<Quaybell::Database::Context>(_QBDatabaseContextGetCurrentContext())) {}

QBApplicationIdentityEnumerator::~QBApplicationIdentityEnumerator() {
  // The record enumeration releases its database before the context does.
  records_ = nullptr;
}

kr::Ref<QBApplicationIdentityEnumerator> QBApplicationIdentityEnumerator::initWithAppEnumerationOptions(
    QBApplicationEnumerationOptions options) {
  kr::Ref<QBApplicationIdentityEnumerator> made =
      kr::Ref<QBApplicationIdentityEnumerator>::adopt(new QBApplicationIdentityEnumerator());
  QBContext* context = Quaybell::Record::openContext(*made->context_, &made->contextError_);
  // The object is returned even when opening failed. Without records_, nextObject reports the
  // stored contextError_ and ends.
  if (!context) return made;
  made->records_ = _QBApplicationRecordEnumerator::initWithContext(context, nullptr, options);
  // This object owns records_, which holds the handler, so a strong capture would form a cycle and
  // neither would be freed.
  RZWeak<QBApplicationIdentityEnumerator> weak(made.get());
  made->records_->setErrorHandler([weak](const RZError* error) {
    if (kr::Ref<QBApplicationIdentityEnumerator> self = weak.load()) self->fireErrorHandler(error);
  });
  return made;
}

kr::Ref<const kr::Object> QBApplicationIdentityEnumerator::nextObject() {
  if (!records_) {
    fireErrorHandler(contextError_.get());
    return nullptr;
  }
  for (;;) {
    // The index moves on before accepts is asked, so a rejected identity is passed over once. A
    // null or empty array falls through to the next record.
    while (identities_ && nextIdentity_ < KRArrayGetCount(identities_.get())) {
      const auto* identity = static_cast<const kr::Object*>(KRArrayGetValueAtIndex(identities_.get(), nextIdentity_++));
      if (accepts(identity)) return kr::Ref<const kr::Object>(identity);
    }
    currentRecord_ = records_->nextObject();
    const auto* record = rz::cast<QBApplicationRecord>(currentRecord_.get());
    if (!record) {
      identities_ = nullptr;
      return nullptr;
    }
    identities_ = record->identities();
    nextIdentity_ = 0;
  }
}

kr::Ref<QBEnumerator> QBApplicationIdentity::enumeratorWithOptions(QBApplicationEnumerationOptions options) {
  return kr::Ref<QBEnumerator>(QBApplicationIdentityEnumerator::initWithAppEnumerationOptions(options).get());
}
